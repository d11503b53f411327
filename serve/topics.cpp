/*
 * Matches incoming MQTT topics to rows of one static table and builds the subscription filters
 * from the same rows. Both walks select on the row's way, so a topic that is subscribed to is also
 * one that finds its handler.
 */
#include "serve/topics.h"

namespace epdtool::serve {

const std::vector<Topic>& topics() {
  // Built on the first call and kept until exit, so the row pointers that input_topic returns stay
  // valid.
  static const std::vector<Topic> table = {
      {"image", Way::InAll, Http::Post, &Service::take_image, nullptr},
      {"text", Way::InAll, Http::Post, &Service::take_text, nullptr},
      {"clear", Way::In, Http::Post, &Service::take_clear, nullptr},
      {"options", Way::In, Http::Post, &Service::take_options, nullptr},
      {"layout", Way::In, Http::Post, &Service::take_layout, nullptr},
      // One value of the layout: the last component is its name.
      {"set/+", Way::In, Http::Post, &Service::take_set, nullptr},
      {"status", Way::Out, Http::Get, nullptr, &Service::read_status},
      {"availability", Way::Out, Http::None, nullptr, nullptr},
      {"frame", Way::Out, Http::None, nullptr, nullptr},
      {"frame.png", Way::None, Http::Get, nullptr, &Service::read_frame},
      {"layout.json", Way::None, Http::Get, nullptr, &Service::read_layout},
  };
  return table;
}

const Topic* input_topic(std::string_view topic, const std::string& prefix) {
  static constexpr std::string_view all = "epd/all/";
  for (const Topic& row : topics()) {
    // Skipping the other rows means a returned row has a non-null take.
    if (row.way != Way::In && row.way != Way::InAll) continue;
    const std::string_view name = row.name;
    const auto ends_in = [&](std::string_view head) {
      // Also fails for a topic shorter than head, which keeps the next substr from throwing
      // out_of_range.
      if (topic.substr(0, head.size()) != head) return false;
      const std::string_view rest = topic.substr(head.size());
      if (name.size() >= 2 && name.substr(name.size() - 2) == "/+") {
        // "set/+": one more level, not empty, with no further '/'.
        const std::string_view stem = name.substr(0, name.size() - 1);
        // With prefix epd/door, epd/door/set/title leaves "title" after the stem "set/" and
        // matches; "set/" and "set/a/b" do not.
        return rest.size() > stem.size() && rest.substr(0, stem.size()) == stem &&
               rest.substr(stem.size()).find('/') == std::string_view::npos;
      }
      return rest == name;
    };
    if (ends_in(prefix + "/")) return &row;
    // epd/all/clear therefore gives null, as clear is In only.
    if (row.way == Way::InAll && ends_in(all)) return &row;
  }
  return nullptr;
}

std::vector<std::string> subscriptions(const std::string& prefix) {
  std::vector<std::string> own, all;
  for (const Topic& row : topics()) {
    if (row.way == Way::In || row.way == Way::InAll) own.push_back(prefix + "/" + row.name);
    if (row.way == Way::InAll) all.push_back(std::string("epd/all/") + row.name);
  }
  own.insert(own.end(), all.begin(), all.end());
  return own;
}

}  // namespace epdtool::serve
