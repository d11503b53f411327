// The sign's MQTT link: connects (and reconnects) to the broker, subscribes to the topic
// table's inputs, hands each message to the service and publishes the status and the
// availability. Its network loop runs on a thread of its own and never decodes.
#ifndef EPD_SERVE_MQTT_H
#define EPD_SERVE_MQTT_H

#include <memory>

#include "serve/service.h"
#include "serve/settings.h"

namespace epdtool::serve {

class MqttLink {
 public:
  MqttLink(const Config& config, Service& service);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  // Sets up the client and starts connecting; -1 to go on, or an exit status.
  int start();
  // Publishes the last status and "offline", then disconnects.
  void finish();
  // --homeassistant-remove: connects under an id of its own (the sign may be running), removes
  // every configuration of the sign that the broker keeps, and disconnects; the exit status.
  int remove_discovery();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace epdtool::serve

#endif
