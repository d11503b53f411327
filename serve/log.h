// What epd serve tells its operator: one line on standard error for each event, "epd: " first.
#ifndef EPD_SERVE_LOG_H
#define EPD_SERVE_LOG_H

#include <string>

namespace epdtool::serve {

void say(const std::string& text);

// The time now in UTC, as the status gives it: 2027-01-03T11:38:23Z.
std::string utc_now();

}  // namespace epdtool::serve

#endif
