/*
 * Turns the description of a sign into MQTT discovery messages and keeps track of which of them
 * are out. The free functions build ids, topics and JSON payloads from a Sign alone; Discovery
 * adds the state, namely the sign, the topics last published and a count of removals, all under
 * one mutex. Publishing compares the new set of topics with the last one and empties those that
 * dropped out. Retained messages coming in from the broker are held against the same list, so
 * leftovers of an earlier run go the same way.
 */
#include "serve/homeassistant.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace epdtool::serve::homeassistant {

namespace {

using nlohmann::json;

// The ranges are spelt out so that the locale plays no part; the bytes of a UTF-8 character beyond
// ASCII all fail the test.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// FNV-1a: a stable short checksum, the same on every processor.
uint32_t checksum(const std::string& text) {
  uint32_t hash = 2166136261u;
  // The bytes are taken as unsigned: a negative char would be sign-extended and change the upper
  // bits too. The multiplication wraps modulo 2^32, as the algorithm wants.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// Entity ids in Home Assistant are lower case letters, digits and '_'.
std::string slug(const std::string& text) {
  // A run of other characters gives a single '_': "Living  Room-2" becomes "living_room_2".
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (out.empty() || out.back() != '_') {
      out += '_';
    }
  }
  return out;
}

// An entity before the common part is added: config holds only what is particular to it, and the
// last loop of configurations fills in ids, availability and device.
struct Entity {
  const char* component;  // Home Assistant's platform: text, button, select, ...
  std::string object;     // the entity's part of its ids and topic
  json config;
};

}  // namespace

// Works byte by byte, so an accented letter of two UTF-8 bytes gives two '_'. Changing the result
// for a name would make Home Assistant see a new device and leave the old topics unmatched.
std::string device_id(const std::string& name) {
  std::string id;
  bool replaced = false;
  for (char c : name) {
    if (plain(c)) {
      id += c;
    } else {
      id += '_';
      replaced = true;
    }
  }
  // A name of plain characters stays readable without a checksum: "hall" gives "epd29_hall". An
  // empty name has nothing else to show, and gives "epd29__811c9dc5".
  if (replaced || id.empty()) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "_%08x", static_cast<unsigned>(checksum(name)));
    id += tail;
  }
  return "epd29_" + id;
}

// Each '+' stands for exactly one topic level, first the component and then the object.
// is_configuration must accept the same topics.
std::string configuration_filter(const Sign& sign) {
  return sign.prefix + "/+/" + device_id(sign.name) + "/+/config";
}

// For "homeassistant/text/epd29_hall/message/config", inner is "text/epd29_hall/message", which
// splits into the component "text" and the object "message".
bool is_configuration(const Sign& sign, const std::string& topic) {
  const std::string head = sign.prefix + "/";
  const std::string middle = "/" + device_id(sign.name) + "/";
  const std::string tail = "/config";
  if (topic.compare(0, head.size(), head) != 0) return false;
  // Head and tail may share a slash, as in "homeassistant/config"; without this test the length
  // computed for inner would wrap below zero.
  if (topic.size() < head.size() + middle.size() + tail.size()) return false;
  if (topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) return false;
  const std::string inner = topic.substr(head.size(), topic.size() - head.size() - tail.size());
  // inner is "COMPONENT/DEVICE/OBJECT": one word on each side of the device id.
  const std::size_t at = inner.find(middle);
  if (at == std::string::npos || at == 0) return false;
  const std::string component = inner.substr(0, at);
  const std::string object = inner.substr(at + middle.size());
  return component.find('/') == std::string::npos && !object.empty() &&
         object.find('/') == std::string::npos;
}

std::string status_topic(const Sign& sign) { return sign.prefix + "/status"; }

std::vector<Message> configurations(const Sign& sign) {
  const std::string id = device_id(sign.name);
  const std::string status = sign.base + "/status";
  // json::array makes the identifiers a list even though there is only one.
  json device = {{"identifiers", json::array({id})},
                 {"name", sign.name},
                 {"model", "2.9-inch e-paper sign, 128 x 296"},
                 {"sw_version", sign.version}};
  if (!sign.configuration_url.empty()) device["configuration_url"] = sign.configuration_url;

  std::vector<Entity> entities;
  // Home Assistant's text entities hold at most 255 characters; longer text goes to the text
  // topic directly.
  entities.push_back({"text",
                      "message",
                      {{"name", "Message"},
                       {"command_topic", sign.base + "/text"},
                       {"max", 255},
                       {"mode", "text"}}});
  entities.push_back(
      {"button",
       "clear",
       {{"name", "Clear"}, {"command_topic", sign.base + "/clear"}, {"payload_press", "clear"}}});
  for (const Value& value : sign.values) {
    // Keys reach a template below; only plain ones are offered (a layout's names are).
    bool usable = !value.key.empty();
    for (char c : value.key) usable = usable && plain(c);
    if (!usable) continue;
    // The brackets matter: in a template, value_json.values would find the dictionary's own
    // method, and a key with '-' would read as a subtraction.
    const std::string state = "{{ value_json['values']['" + value.key + "'] }}";
    json config = {{"name", value.key},
                   {"command_topic", sign.base + "/set/" + value.key},
                   {"state_topic", status},
                   {"value_template", state}};
    if (value.numeric) {
      // A layout says nothing of a value's range: a box takes any number.
      config["min"] = -1e9;
      config["max"] = 1e9;
      config["step"] = 0.001;
      config["mode"] = "box";
      // The "value_" prefix keeps a layout's value called "message" apart from the fixed entity of
      // that name. Only the id is slugged; the command topic and the template use the key as it
      // is.
      entities.push_back({"number", "value_" + slug(value.key), config});
    } else {
      config["max"] = 255;
      entities.push_back({"text", "value_" + slug(value.key), config});
    }
  }
  // Both selects send to the one options topic, each with a JSON object that holds just its own
  // key. tojson adds the quotes around the choice.
  entities.push_back({"select",
                      "dither",
                      {{"name", "Dither"},
                       {"command_topic", sign.base + "/options"},
                       {"command_template", "{\"dither\": {{ value | tojson }}}"},
                       {"options", sign.dithers},
                       {"state_topic", status},
                       {"value_template", "{{ value_json.options.dither }}"},
                       {"entity_category", "config"}}});
  entities.push_back({"select",
                      "refresh",
                      {{"name", "Refresh"},
                       {"command_topic", sign.base + "/options"},
                       {"command_template", "{\"refresh\": {{ value | tojson }}}"},
                       {"options", sign.refreshes},
                       {"state_topic", status},
                       {"value_template", "{{ value_json.options.refresh }}"},
                       {"entity_category", "config"}}});
  entities.push_back(
      {"image",
       "panel",
       {{"name", "Panel"}, {"image_topic", sign.base + "/frame"}, {"content_type", "image/png"}}});
  entities.push_back({"sensor",
                      "updated",
                      {{"name", "Last update"},
                       {"state_topic", status},
                       {"value_template", "{{ value_json.updated }}"},
                       {"device_class", "timestamp"}}});
  entities.push_back({"sensor",
                      "partials",
                      {{"name", "Partial refreshes in a row"},
                       {"state_topic", status},
                       {"value_template", "{{ value_json.partials }}"},
                       {"state_class", "measurement"},
                       {"entity_category", "diagnostic"}}});
  // With total_increasing, Home Assistant takes a smaller number as a counter that began again,
  // not as a negative amount.
  entities.push_back({"sensor",
                      "refreshes",
                      {{"name", "Refreshes"},
                       {"state_topic", status},
                       {"value_template", "{{ value_json.refreshes }}"},
                       {"state_class", "total_increasing"},
                       {"entity_category", "diagnostic"}}});
  // A problem while the last thing that happened was a refusal or a failure of the panel: the
  // status keeps its last error after later updates succeed, its `problem` says whether.
  entities.push_back(
      {"binary_sensor",
       "problem",
       {{"name", "Problem"},
        {"state_topic", status},
        {"value_template", "{{ 'ON' if value_json.problem else 'OFF' }}"},
        {"device_class", "problem"},
        {"json_attributes_topic", status},
        {"json_attributes_template",
         "{{ {'reason': value_json.error.reason if value_json.error else none} | tojson }}"}}});

  std::vector<Message> out;
  for (Entity& entity : entities) {
    json& config = entity.config;
    // For a sign named "Hall-2" the text entity gets the unique id "epd29_hall_2_message", while
    // its topic keeps the device id unslugged, as "epd29_Hall-2", which is the form
    // is_configuration looks for.
    const std::string object = slug(id) + "_" + entity.object;
    config["unique_id"] = object;
    config["default_entity_id"] = std::string(entity.component) + "." + object;
    config["availability_topic"] = sign.base + "/availability";
    config["device"] = device;
    out.push_back(
        {sign.prefix + "/" + entity.component + "/" + id + "/" + entity.object + "/config",
         config.dump(-1, ' ', false, json::error_handler_t::replace)});
  }
  return out;
}

Discovery::Discovery(Sign sign, bool on, Publish publish)
    : sign_(std::move(sign)), on_(on), publish_(std::move(publish)) {}

// The filter is subscribed to even when discovery is off, since that is how leftovers are found;
// the status topic matters only to a sign that publishes.
std::vector<std::string> Discovery::subscriptions() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> out = {configuration_filter(sign_)};
  if (on_) out.push_back(status_topic(sign_));
  return out;
}

// The caller must hold mutex_. The publish callback runs under it too, so it must not call back
// into this object.
void Discovery::publish_all() {
  std::vector<std::string> now;
  for (const Message& message : configurations(sign_)) {
    publish_(message.topic, message.payload);
    now.push_back(message.topic);
  }
  // Entities the sign no longer has (a layout's value gone) are taken away.
  for (const std::string& topic : published_) {
    if (std::find(now.begin(), now.end(), topic) == now.end()) {
      publish_(topic, "");
      removed_++;
    }
  }
  // Replaced only after the comparison above, which needs the old list. On the first call that
  // list is empty and nothing is taken away.
  published_ = std::move(now);
}

void Discovery::connected() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (on_) publish_all();
}

bool Discovery::take(const std::string& topic, const std::string& payload, bool retained) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (topic == status_topic(sign_)) {
    // Other payloads, such as "offline", are consumed without any action.
    if (on_ && payload == "online") publish_all();
    return true;
  }
  if (!is_configuration(sign_, topic)) return false;
  // What the broker kept from before: a configuration the sign does not have now goes. Its own
  // messages come back live (not retained) and are left alone.
  if (retained && !payload.empty() &&
      std::find(published_.begin(), published_.end(), topic) == published_.end()) {
    // While nothing has been published, as when discovery is off, each retained configuration of
    // this sign ends here. The empty message may come back through the subscription; the payload
    // test above keeps it from being answered again.
    publish_(topic, "");
    removed_++;
  }
  return true;
}

void Discovery::set_values(std::vector<Value> values) {
  std::lock_guard<std::mutex> hold(mutex_);
  sign_.values = std::move(values);
  // An empty list means that nothing is out yet: the values are only stored, and connected()
  // publishes them later.
  if (on_ && !published_.empty()) publish_all();
}

// Joins the configurations the sign would have now with those it has published, each topic once,
// so this works in a run that never published anything.
void Discovery::remove_all() {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const Message& message : configurations(sign_)) {
    if (std::find(published_.begin(), published_.end(), message.topic) == published_.end()) {
      published_.push_back(message.topic);
    }
  }
  for (const std::string& topic : published_) {
    publish_(topic, "");
    removed_++;
  }
  // With the list empty, a later set_values publishes nothing until connected() runs again.
  published_.clear();
}

// Counts the empty messages sent, whether or not the broker still kept something under the topic.
std::size_t Discovery::removed() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return removed_;
}

}  // namespace epdtool::serve::homeassistant
