/*
 * Carries a controller's commands, data, reset pulses and busy waits to the panel through the
 * port, and keeps the session's first fault. Line writes and SPI transfers both ask sending()
 * first, so a command sequence can run on after a fault without checking each step: the remaining
 * calls do nothing. Whether the link is shut is held apart from the fault itself, which lets a
 * shutdown reopen the link while the fault stays on record. Only restart() clears the fault.
 */
#include "epd/link.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "util/numbers.h"

namespace epd29 {

Link::Link(const Wiring& wiring, Port& port) : wiring_(wiring), port_(&port) {
  const char* text = std::getenv(kBusyTimeoutSetting);
  if (text == nullptr) return;
  const std::string value = text;
  long long ms = 0;
  if (util::parse_whole(value, 1, kMaxBusyTimeoutMs, ms)) {
    busy_timeout_ = std::chrono::milliseconds(ms);
  } else {
    // Shown in a message: anything but printable ASCII becomes '?'.
    for (const char c : value.substr(0, 40)) bad_setting_ += (c >= ' ' && c <= '~') ? c : '?';
    // An empty bad_setting_ means there is nothing to warn about, so a setting that is present but
    // empty needs visible text here.
    if (bad_setting_.empty()) bad_setting_ = "''";
  }
}

void Link::set_busy_timeout(std::chrono::milliseconds bound) {
  busy_timeout_ = std::max(bound, std::chrono::milliseconds(1));
}

// The link mode, the busy bound and bad_setting_ survive a restart.
void Link::restart() {
  fault_ = EPD_FAULT_NONE;
  fault_message_[0] = '\0';
  shut_ = false;
  awake_ = false;
  picture_known_ = false;
}

void Link::fail(EpdFault kind, const char* format, ...) {
  shut_ = true;
  picture_known_ = false;  // what a failed exchange left on the panel is anyone's guess
  // The first fault is the one reported: a later one, such as during a reopened shutdown, still
  // shuts the link but neither replaces the message nor logs again.
  if (fault_ != EPD_FAULT_NONE) return;
  fault_ = kind;
  va_list args;
  va_start(args, format);
  vsnprintf(fault_message_, sizeof fault_message_, format, args);
  va_end(args);
  port_->log(EPD_LOG_ERROR, fault_message_);
}

const char* Link::line_name(int32_t pin) const {
  if (pin == wiring_.reset) return "reset";
  if (pin == wiring_.dc) return "data/command";
  if (pin == wiring_.busy) return "busy";
  return "unknown";
}

bool Link::sending() {
  if (shut_) return false;
  if (!port_->chip_open() || !port_->spi_open()) {
    fail(EPD_FAULT_LINK,
         "EPD: the panel's link is not open: EPD_GPIO_Init opens it, Gpio_unexport closes it");
    return false;
  }
  return true;
}

void Link::set_line(int32_t pin, int32_t level) {
  if (!sending() || port_->write(pin, level)) return;
  const LgpioFault layer = port_->fault();
  if (layer.failure == LGPIO_FAILURE_WRITE) {
    fail(EPD_FAULT_LINE_WRITE,
         "EPD: cannot set GPIO %d, the panel's %s line: %s; nothing more is sent to the panel",
         layer.pin, line_name(layer.pin), error_text(layer.error));
  }
}

void Link::transfer(const uint8_t* bytes, uint32_t count) {
  if (!sending()) return;
  const int sent = port_->spi_write(bytes, static_cast<int>(count));
  // A short count is a fault like a negative one, because the rest of the transfer is not retried.
  if (sent == static_cast<int>(count)) return;
  if (sent < 0) {
    fail(EPD_FAULT_SPI_WRITE, "EPD: SPI write to the panel failed: %s; nothing more is sent",
         error_text(sent));
  } else {
    fail(EPD_FAULT_SPI_WRITE,
         "EPD: SPI write to the panel sent %d of %u bytes; nothing more "
         "is sent",
         sent, static_cast<unsigned>(count));
  }
}

// The byte link's one step: the data/command level, then the byte on its own.
void Link::send_byte(uint8_t value, int32_t dc_level) {
  // A fault raised here shuts the link, so transfer() then drops the byte instead of sending it at
  // the wrong level.
  set_line(wiring_.dc, dc_level);
  transfer(&value, 1);
}

void Link::data(const uint8_t* bytes, uint32_t count) {
  if (mode_ == EPD_LINK_BYTE) {
    for (uint32_t i = 0; i < count; i++) send_byte(bytes[i], 1);
    return;
  }
  // A command without data, such as send(SW_RESET), leaves the data/command line alone.
  if (count == 0) return;
  set_line(wiring_.dc, 1);
  constexpr uint32_t MAX_TRANSFER = EPD_MAX_TRANSFER;
  for (uint32_t sent = 0; sent < count; sent += MAX_TRANSFER) {
    transfer(bytes + sent, std::min(count - sent, MAX_TRANSFER));
  }
}

void Link::paced_data(const uint8_t* bytes, uint32_t count, uint32_t spin) {
  if (shut_) return;  // no pauses for bytes that will not be sent
  if (mode_ == EPD_LINK_BLOCK) set_line(wiring_.dc, 1);
  for (uint32_t i = 0; i < count; i++) {
    delay_xms(spin);
    if (mode_ == EPD_LINK_BYTE) {
      send_byte(bytes[i], 1);
    } else {
      transfer(&bytes[i], 1);
    }
  }
}

void Link::reset_pulse(uint32_t spin) {
  if (!sending()) return;
  set_line(wiring_.reset, 0);
  delay_xms(spin);
  set_line(wiring_.reset, 1);
  delay_xms(spin);
  // Set only if both levels went out; Panel::sleep() and shutdown() send the deep-sleep command
  // only while this is true.
  if (!shut_) awake_ = true;
}

void Link::fell_asleep(uint32_t spin) {
  if (shut_) return;
  awake_ = false;
  delay_xms(spin);
}

void Link::wait_busy() {
  // After a fault, the panel is not waited for again: one bound in all, not one per wait.
  if (!sending()) return;
  using Clock = std::chrono::steady_clock;
  // The bound applies to each wait, so a set-up with three waits may take nearly three times as
  // long without a fault.
  const auto deadline = Clock::now() + busy_timeout_;
  for (;;) {
    // Reading before checking the deadline accepts a line that has gone low even when the time is
    // just up.
    const uint8_t level = port_->read(wiring_.busy);
    if (level == 0) return;
    if (level == LGPIO_READ_FAILED) {
      fail(EPD_FAULT_BUSY_UNREADABLE,
           "EPD: cannot read the panel's busy line (GPIO %d); not waiting for it",
           static_cast<int>(wiring_.busy));
      return;
    }
    if (Clock::now() >= deadline) {
      fail(EPD_FAULT_BUSY_TIMEOUT,
           "EPD: the panel's busy line (GPIO %d) stayed high for %lld ms; giving up the wait",
           static_cast<int>(wiring_.busy), static_cast<long long>(busy_timeout_.count()));
      return;
    }
    // The block link sleeps between reads, while the byte link polls without a pause.
    if (mode_ == EPD_LINK_BLOCK) delay(EPD_BUSY_POLL_MS);
  }
}

}  // namespace epd29
