#include "serve/topics.h"

namespace epdtool::serve {

const std::vector<Topic>& topics() {
  static const std::vector<Topic> table = {
      {"image", Way::InAll, Http::Post, &Service::take_image, nullptr},
      {"text", Way::InAll, Http::Post, &Service::take_text, nullptr},
      {"clear", Way::In, Http::Post, &Service::take_clear, nullptr},
      {"options", Way::In, Http::Post, &Service::take_options, nullptr},
      {"status", Way::Out, Http::Get, nullptr, &Service::read_status},
      {"availability", Way::Out, Http::None, nullptr, nullptr},
      {"frame", Way::Out, Http::None, nullptr, nullptr},
      {"frame.png", Way::None, Http::Get, nullptr, &Service::read_frame},
  };
  return table;
}

const Topic* input_topic(std::string_view topic, const std::string& prefix) {
  static constexpr std::string_view all = "epd/all/";
  for (const Topic& row : topics()) {
    if (row.way != Way::In && row.way != Way::InAll) continue;
    const std::string_view name = row.name;
    const auto ends_in = [&](std::string_view head) {
      return topic.size() == head.size() + name.size() && topic.substr(0, head.size()) == head &&
             topic.substr(head.size()) == name;
    };
    if (ends_in(prefix + "/")) return &row;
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
