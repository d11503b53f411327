// Home Assistant's discovery configurations of a sign, as built: the ids its names give, the
// topics that are the sign's own, and what the layout's values become. (Their keys are checked
// against the documented schema, and their effect on the panel, against a real broker in
// tests/serve_web/test_homeassistant.py.)
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "serve/homeassistant.h"

namespace ha = epdtool::serve::homeassistant;

namespace {

ha::Sign sign_named(const std::string& name) {
  ha::Sign sign;
  sign.name = name;
  sign.base = "epd/" + name;
  sign.version = "1.2.3";
  sign.dithers = {"auto", "fs"};
  sign.refreshes = {"auto", "full"};
  return sign;
}

TEST(HomeAssistant, NamesGiveIdsThatStayApart) {
  struct Case {
    const char* name;
    const char* id;
  } cases[] = {
      {"kitchen", "epd29_kitchen"},
      {"Room-2_b", "epd29_Room-2_b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ha::device_id(c.name), c.id) << c.name;
  // Names that differ only where a character had to be replaced keep ids of their own.
  std::set<std::string> ids;
  for (const char* name : {"a.b", "a:b", "a b", "a_b", "café"}) ids.insert(ha::device_id(name));
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(ha::device_id("a.b").rfind("epd29_a_b_", 0), 0u);
}

TEST(HomeAssistant, OnlyTheSignsOwnConfigurationTopicsAreItsOwn) {
  const ha::Sign sign = sign_named("hall");
  EXPECT_EQ(ha::configuration_filter(sign), "homeassistant/+/epd29_hall/+/config");
  struct Case {
    const char* topic;
    bool own;
  } cases[] = {
      {"homeassistant/text/epd29_hall/message/config", true},
      {"homeassistant/sensor/epd29_hall/updated/config", true},
      {"homeassistant/text/epd29_hall2/message/config", false},
      {"homeassistant/text/epd29_hall/message/state", false},
      {"homeassistant/text/epd29_hall//config", false},
      {"homeassistant//epd29_hall/message/config", false},
      {"other/text/epd29_hall/message/config", false},
      {"homeassistant/a/b/epd29_hall/message/config", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ha::is_configuration(sign, c.topic), c.own) << c.topic;
  for (const ha::Message& m : ha::configurations(sign)) {
    EXPECT_TRUE(ha::is_configuration(sign, m.topic)) << m.topic;
  }
}

TEST(HomeAssistant, ValuesBecomeNumbersOrTextsWithTheirOwnTopics) {
  ha::Sign sign = sign_named("desk");
  sign.values = {{"temperature", true}, {"city", false}, {"bad key", false}};
  sign.configuration_url = "http://desk.local:8080/";
  std::map<std::string, nlohmann::json> by_topic;
  for (const ha::Message& m : ha::configurations(sign)) {
    by_topic[m.topic] = nlohmann::json::parse(m.payload);
  }
  const auto& number = by_topic.at("homeassistant/number/epd29_desk/value_temperature/config");
  EXPECT_EQ(number["command_topic"], "epd/desk/set/temperature");
  EXPECT_EQ(number["value_template"], "{{ value_json['values']['temperature'] }}");
  EXPECT_EQ(number["device"]["configuration_url"], "http://desk.local:8080/");
  const auto& text = by_topic.at("homeassistant/text/epd29_desk/value_city/config");
  EXPECT_EQ(text["command_topic"], "epd/desk/set/city");
  // A key that could not be written into a template safely gets no entity.
  for (const auto& [topic, config] : by_topic) {
    EXPECT_EQ(topic.find("bad"), std::string::npos) << topic;
  }
}

}  // namespace
