#include "cli/panel.h"

#include <cstdio>

namespace epdtool {

namespace {

// The driver's text without its own "EPD: ", which would follow the tool's "epd: ", and
// without the line ends some of its lines carry.
std::string plain(const char* line) {
  std::string text = line;
  const std::string prefix = "EPD: ";
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  const std::size_t end = text.find_last_not_of(" \r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

// A session on the efficient link (block transfers and an idle busy wait; the demo keeps the
// byte link) whose warnings go to standard error. Progress stays out of a tool run from cron;
// the fault is the error the caller reports, so it is not said twice.
class Session {
 public:
  explicit Session(const epd29::Wiring& wiring) : panel_(wiring) {
    panel_.set_link(EPD_LINK_BLOCK);
    panel_.set_log([](epd29::LogLevel level, const char* line) {
      if (level == EPD_LOG_WARNING) std::fprintf(stderr, "epd: %s\n", plain(line).c_str());
    });
    panel_.open();
  }

  epd29::Panel& panel() { return panel_; }

  // Deep sleep and release after a good run; after a fault, what the link still allows.
  bool finish(std::string& error) {
    if (panel_.ok()) {
      panel_.sleep();
      panel_.release();
      return true;
    }
    error = plain(panel_.fault_message());
    if (error.empty()) error = "the panel failed";
    if (panel_.fault() == EPD_FAULT_BUSY_TIMEOUT) {
      // What a panel on other lines, or none at all, looks like from here.
      const epd29::Wiring& w = panel_.wiring();
      error += "; is the panel wired as this run expects (reset GPIO " + std::to_string(w.reset) +
               ", data/command GPIO " + std::to_string(w.dc) + ", busy GPIO " +
               std::to_string(w.busy) + ", SPI " + epd29::spi_text(w.spi_bus, w.spi_channel) +
               ") and powered?";
    }
    panel_.shutdown();
    return false;
  }

 private:
  epd29::Panel panel_;
};

}  // namespace

bool panel_show(const uint8_t* frame, const uint8_t* previous, Refresh refresh, std::string& error,
                const epd29::Wiring& wiring) {
  Session session(wiring);
  if (session.panel().ok()) session.panel().show(frame, refresh, previous);
  return session.finish(error);
}

bool panel_sleep(std::string& error, const epd29::Wiring& wiring) {
  Session session(wiring);
  // The set-up's reset pulse wakes a panel that is asleep already and its busy wait lets a
  // refresh still running end, so the sleep command always reaches a controller that takes it.
  if (session.panel().ok()) session.panel().wake();
  return session.finish(error);
}

}  // namespace epdtool
