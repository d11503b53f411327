// A short busy bound for the tests that wait it out on a busy line that never drops: the
// default session's for the time of one test, and the value the messages then name.
#ifndef EPD_TESTS_BUSY_BOUND_H
#define EPD_TESTS_BUSY_BOUND_H

#include <chrono>
#include <string>

#include "epd/panel.h"

namespace testing_busy {

constexpr std::chrono::milliseconds kBound{50};
// What the environment setting is given for a program the test runs.
inline const char* const kBoundText = "50";

class ShortBusyBound {
 public:
  ShortBusyBound() { epd29::default_panel().set_busy_timeout(kBound); }
  ~ShortBusyBound() {
    epd29::default_panel().set_busy_timeout(std::chrono::milliseconds(EPD_BUSY_TIMEOUT_MS));
  }
  ShortBusyBound(const ShortBusyBound&) = delete;
  ShortBusyBound& operator=(const ShortBusyBound&) = delete;
};

}  // namespace testing_busy

#endif
