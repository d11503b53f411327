// Home Assistant's MQTT discovery for a sign: the retained configurations that make one sign
// appear in Home Assistant as a device with its entities, and the empty messages that take them
// away again. Pure: it builds topics and payloads and sends nothing; serve publishes them.
#ifndef EPD_SERVE_HOMEASSISTANT_H
#define EPD_SERVE_HOMEASSISTANT_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace epdtool::serve::homeassistant {

// A value a layout waits for, as an entity: numbers become `number` entities, the rest `text`.
struct Value {
  std::string key;
  bool numeric = false;
};

// What the configurations say of a sign.
struct Sign {
  std::string name;                      // the sign's name, as in its topics
  std::string base;                      // its topics' stem, "epd/NAME"
  std::string prefix = "homeassistant";  // the discovery prefix
  std::string version;                   // the software's version
  std::string configuration_url;         // its web page; empty where it has none
  std::vector<std::string> dithers;      // the choices of the dither option
  std::vector<std::string> refreshes;    // the choices of the refresh option
  std::vector<Value> values;             // the layout's placeholders, if it has a layout
};

struct Message {
  std::string topic;
  std::string payload;  // empty: removes the retained configuration
};

// The id that names the sign's device and entities: its name with anything beyond letters,
// digits, '_' and '-' replaced, and then a short checksum of the name, so that two names that
// differ only there do not share a device.
std::string device_id(const std::string& name);

// The configurations of every entity of `sign`, in a fixed order, each to be published
// retained.
std::vector<Message> configurations(const Sign& sign);

// The topic filter under which all of the sign's configurations live (to find the ones a
// broker still keeps from an earlier run), and whether `topic` is one of them.
std::string configuration_filter(const Sign& sign);
bool is_configuration(const Sign& sign, const std::string& topic);

// The topic on which Home Assistant announces itself ("online" when it starts).
std::string status_topic(const Sign& sign);

// Discovery on a sign's MQTT link: what it subscribes to beyond its inputs, the configurations
// published once the subscriptions hold and again whenever Home Assistant starts, and the
// clean-up of configurations the broker still keeps that the sign no longer has (all of them
// when discovery is off). Publishes through `publish` (topic, payload, retained).
class Discovery {
 public:
  using Publish = std::function<void(const std::string&, const std::string&)>;

  // `on` false: only removes what an earlier run left.
  Discovery(Sign sign, bool on, Publish publish);

  std::vector<std::string> subscriptions() const;
  // The subscriptions hold: the configurations go out.
  void connected();
  // A message on one of discovery's own topics (true), or none of its business (false).
  bool take(const std::string& topic, const std::string& payload, bool retained);
  // The layout's values changed: the entities follow.
  void set_values(std::vector<Value> values);
  // Empty retained messages for every configuration this sign has published or found.
  void remove_all();
  // How many configurations were removed so far (for --homeassistant-remove's report).
  std::size_t removed() const;

 private:
  void publish_all();

  mutable std::mutex mutex_;
  Sign sign_;
  const bool on_;
  Publish publish_;
  std::vector<std::string> published_;  // the topics of the configurations now out
  std::size_t removed_ = 0;
};

}  // namespace epdtool::serve::homeassistant

#endif
