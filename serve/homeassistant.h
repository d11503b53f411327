// Home Assistant's MQTT discovery for a sign: the retained configurations that make one sign
// appear in Home Assistant as a device with its entities, and the empty messages that take them
// away again. Pure: it builds topics and payloads and sends nothing; serve publishes them.
#ifndef EPD_SERVE_HOMEASSISTANT_H
#define EPD_SERVE_HOMEASSISTANT_H

#include <string>
#include <vector>

namespace epdserve {
namespace homeassistant {

// A value a layout waits for, as an entity: numbers become `number` entities, the rest `text`.
struct Value {
  std::string key;
  bool numeric = false;
};

// What the configurations say of a sign.
struct Sign {
  std::string name;               // the sign's name, as in its topics
  std::string base;               // its topics' stem, "epd/NAME"
  std::string prefix = "homeassistant";  // the discovery prefix
  std::string version;            // the software's version
  std::string configuration_url;  // its web page; empty where it has none
  std::vector<std::string> dithers;    // the choices of the dither option
  std::vector<std::string> refreshes;  // the choices of the refresh option
  std::vector<Value> values;           // the layout's placeholders, if it has a layout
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

}  // namespace homeassistant
}  // namespace epdserve

#endif
