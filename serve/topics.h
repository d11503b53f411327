// The topic table: one row for each topic and page of the sign. The same rows say what is
// subscribed to, which handler a message goes to, and which HTTP routes there are, so that a
// new input is one row and one handler.
#ifndef EPD_SERVE_TOPICS_H
#define EPD_SERVE_TOPICS_H

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serve/service.h"

namespace epdtool::serve {

// What MQTT does with a row.
enum class Way {
  None,   // HTTP only
  In,     // epd/NAME/<name>
  InAll,  // epd/NAME/<name> and epd/all/<name>
  Out,    // published by the sign, retained
};
enum class Http { None, Post, Get };

struct Topic {
  const char* name;  // the topic's last component, and the HTTP path after '/'
  Way way;
  Http http;
  Outcome (Service::*take)(const Message&);  // for an input
  Page (Service::*read)();                   // for a GET
};

const std::vector<Topic>& topics();

// The row whose input `topic` is for a sign of `prefix` ("epd/NAME"); null for a topic that is
// none of its own.
const Topic* input_topic(std::string_view topic, const std::string& prefix);

// The topic filters a sign of `prefix` subscribes to.
std::vector<std::string> subscriptions(const std::string& prefix);

}  // namespace epdtool::serve

#endif
