#include "cli/panel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "epd/2in9_epd.h"
#include "hal/lgpio_port.h"

namespace epdtool {

namespace {

// The stack prints its progress on standard output, which the tool keeps for data; while the
// stack runs that goes nowhere, and a fault comes back through the driver's fault message.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, 1);
    if (null >= 0) ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

bool ok() { return EPD_Fault() == EPD_FAULT_NONE; }

// The driver's message without its own "EPD: ", which would follow the tool's "epd: ".
std::string fault_message() {
  std::string message = EPD_FaultMessage();
  const std::string prefix = "EPD: ";
  if (message.compare(0, prefix.size(), prefix) == 0) message.erase(0, prefix.size());
  return message.empty() ? "the panel failed" : message;
}

// The efficient link: block transfers and an idle busy wait (the demo keeps the byte link).
void open_link() {
  EPD_SetLink(EPD_LINK_BLOCK);
  EPD_GPIO_Init();
}

// Deep sleep and release after a good run; after a fault, what the link still allows.
bool finish(std::string& error) {
  if (ok()) {
    EPD_DeepSleep();
    Gpio_unexport();
    return true;
  }
  error = fault_message();
  EPD_Shutdown();
  return false;
}

// The fast set-up leaves the controller's Y address counting up from row 0, where the full
// set-up counts down from row 295: the frame goes row by row in the opposite order, so that
// the picture lands the same way up.
std::vector<uint8_t> rows_reversed(const uint8_t* frame) {
  constexpr int row_bytes = EPD_WIDTH / 8;
  std::vector<uint8_t> out(frame, frame + EPD_FRAME_BYTES);
  for (int row = 0; row < EPD_HEIGHT; row++) {
    std::copy_n(frame + (EPD_HEIGHT - 1 - row) * row_bytes, row_bytes, &out[row * row_bytes]);
  }
  return out;
}

}  // namespace

const char* refresh_name(Refresh refresh) {
  switch (refresh) {
    case Refresh::Full: return "full";
    case Refresh::Fast: return "fast";
    case Refresh::Partial: return "partial";
  }
  return "?";
}

bool panel_show(const uint8_t* frame, const uint8_t* previous, Refresh refresh,
                std::string& error) {
  QuietStdout quiet;
  open_link();
  if (ok()) {
    switch (refresh) {
      case Refresh::Full:
        EPD_HW_Init();
        if (ok()) EPD_WhiteScreen_ALL(frame);
        break;
      case Refresh::Fast:
        EPD_HW_Init_Fast();
        if (ok()) EPD_WhiteScreen_ALL_Fast(rows_reversed(frame).data());
        break;
      case Refresh::Partial:
        EPD_HW_Init();
        if (ok()) EPD_Dis_Part_Frame(previous, frame);
        break;
    }
  }
  return finish(error);
}

bool panel_sleep(std::string& error) {
  QuietStdout quiet;
  open_link();
  // The set-up's reset pulse wakes a panel that is asleep already and its busy wait lets a
  // refresh still running end, so the sleep command always reaches a controller that takes it.
  if (ok()) EPD_HW_Init();
  return finish(error);
}

}  // namespace epdtool
