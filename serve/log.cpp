/*
 * Writes the operator's messages to standard error and formats the current UTC time.
 */
#include "serve/log.h"

#include <cstdio>
#include <ctime>

namespace epdtool::serve {

void say(const std::string& text) { std::fprintf(stderr, "epd: %s\n", text.c_str()); }

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // Fills the caller's own struct, so threads do not share one.
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace epdtool::serve
