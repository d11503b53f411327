// The link of a panel session: the panel's three lines and its SPI channel as a controller's
// command sequences use them (a command, its data, a reset pulse, a wait on the busy line), and
// the session's fault. A fault is kept as the C names keep it: after the first, nothing more
// is sent or waited for until the session opens again. A controller (epd/controller.h) only
// ever talks to the panel through a link; the link knows nothing of any controller's commands.
#ifndef EPD29_EPD_LINK_H
#define EPD29_EPD_LINK_H

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "epd/2in9_epd.h"
#include "epd/wiring.h"
#include "hal/lgpio_port.h"

namespace epd29 {

// The environment setting that starts every session's busy bound elsewhere than
// EPD_BUSY_TIMEOUT_MS: a whole number of milliseconds from 1 to kMaxBusyTimeoutMs.
constexpr const char* kBusyTimeoutSetting = "EPD_BUSY_TIMEOUT_MS";
constexpr int32_t kMaxBusyTimeoutMs = 600000;

class Link {
 public:
  // The busy bound starts as kBusyTimeoutSetting says, else EPD_BUSY_TIMEOUT_MS.
  Link(const Wiring& wiring, Port& port);
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The bound on one busy wait (EPD_BUSY_TIMEOUT_MS unless set; at least 1 ms).
  void set_busy_timeout(std::chrono::milliseconds bound);
  std::chrono::milliseconds busy_timeout() const { return busy_timeout_; }
  // The value of kBusyTimeoutSetting when it is not one (for a warning), else "".
  const std::string& bad_setting() const { return bad_setting_; }

  // Starts afresh after open(): no fault, asleep.
  void restart();
  void fail(EpdFault kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Whether the link may carry the next call: no fault so far, and the lines and the channel
  // open (so that no call goes out with a handle this session does not hold).
  bool sending();
  // Whether a fault has shut the link: nothing more goes out.
  bool shut() const { return shut_; }
  // Lets shutdown() send the deep-sleep command after a busy fault.
  void reopen_for_shutdown() { shut_ = false; }
  void close_after_shutdown() { shut_ = fault_ != EPD_FAULT_NONE; }

  EpdFault fault() const { return fault_; }
  const char* fault_message() const { return fault_message_; }
  const char* line_name(int32_t pin) const;

  // One command byte, and its data as the link sends them: byte by byte, or after one
  // data/command write in transfers that spidev accepts.
  void command(uint8_t code) { send_byte(code, 0); }
  void data(const uint8_t* bytes, uint32_t count);
  void send(uint8_t code, std::initializer_list<uint8_t> bytes = {}) {
    command(code);
    data(bytes.begin(), static_cast<uint32_t>(bytes.size()));
  }
  // Data bytes that each want a pause of `spin` (delay_xms counts) before them, so each is a
  // transfer of its own on both links.
  void paced_data(const uint8_t* bytes, uint32_t count, uint32_t spin);
  // The reset line low then high, `spin` after each: the panel is awake afterwards.
  void reset_pulse(uint32_t spin);
  // Waits until the busy line is low, up to the bound; after a fault, not at all.
  void wait_busy();
  // A controller's display update is about to show what its RAM holds: the picture the
  // session knew is no longer known to be on the panel.
  void refreshing() { picture_known_ = false; }
  // The deep-sleep command went out: `spin` after it, and the panel sleeps.
  void fell_asleep(uint32_t spin);

  EpdLink mode() const { return mode_; }
  void set_mode(EpdLink mode) { mode_ = mode; }
  bool awake() const { return awake_; }
  void set_awake(bool awake) { awake_ = awake; }
  // Set by the session after a refresh it made; cleared by refreshing() and by every fault.
  bool picture_known() const { return picture_known_; }
  void set_picture_known(bool known) { picture_known_ = known; }

  const Wiring& wiring() const { return wiring_; }
  Port& port() { return *port_; }
  const Port& port() const { return *port_; }

 private:
  void set_line(int32_t pin, int32_t level);
  void transfer(const uint8_t* bytes, uint32_t count);
  void send_byte(uint8_t value, int32_t dc_level);

  Wiring wiring_;
  Port* port_;
  EpdLink mode_ = EPD_LINK_BYTE;
  std::chrono::milliseconds busy_timeout_{EPD_BUSY_TIMEOUT_MS};
  std::string bad_setting_;
  EpdFault fault_ = EPD_FAULT_NONE;
  char fault_message_[320] = "";
  bool shut_ = false;   // set by every fault: nothing more is sent or waited for
  bool awake_ = false;  // what shutdown() has to undo
  bool picture_known_ = false;
};

}  // namespace epd29

#endif
