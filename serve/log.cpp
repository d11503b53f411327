#include "serve/log.h"

#include <cstdio>
#include <ctime>

#include "picture/picture.h"

namespace epdtool::serve {

// One line each: topics, option names and values, text and file names from the network or the
// command line may hold line feeds or a terminal's escape codes, which are shown escaped.
void say(const std::string& text) {
  std::fprintf(stderr, "epd: %s\n", picture::printable(text).c_str());
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace epdtool::serve
