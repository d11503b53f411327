// A panel session: one panel on its wiring, with its link (GPIO chip, lines and SPI channel),
// its fault, whether it is awake, the picture it shows and the hook its messages go to. The C
// names of "epd/2in9_epd.h" are thin forms over default_panel(); a program, a tool or a binding
// makes sessions of its own, which share nothing with the default one or each other.
//
// The session runs its panel model's controller (epd/controller.h), whose command sequences
// it does not know itself; its steps are the session's own: open, wake, show, sleep, shut down.
//
// A session prints nothing: its messages (progress, the detail of a failure, the fault) go to
// its log hook, which is empty, so silent, until set_log gives one. Faults are kept as the C
// names keep them: after the first, nothing more is sent or waited for until open() again.
#ifndef EPD_PANEL_H
#define EPD_PANEL_H

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "epd/2in9_epd.h"
#include "epd/link.h"
#include "epd/model.h"
#include "epd/wiring.h"
#include "hal/lgpio_port.h"

namespace epd29 {

static_assert(static_cast<int>(Refresh::Full) == EPD_REFRESH_FULL &&
                  static_cast<int>(Refresh::Fast) == EPD_REFRESH_FAST &&
                  static_cast<int>(Refresh::Partial) == EPD_REFRESH_PARTIAL,
              "a refresh is the same number in C");
// "full", "fast", "partial".
const char* refresh_name(Refresh refresh);
// The same names back; false for any other text.
bool parse_refresh(const std::string& text, Refresh& refresh);

using Frame = std::array<uint8_t, EPD_FRAME_BYTES>;

class Controller;

class Panel {
 public:
  explicit Panel(const Wiring& wiring = Wiring{});
  // Leaves the panel as shutdown() does when the session still holds the hardware.
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  const Wiring& wiring() const { return link_.wiring(); }
  const PanelModel& model() const { return kModel; }
  // The link of every later exchange (EPD_LINK_BYTE by default); it stays across open().
  void set_link(EpdLink link) { link_.set_mode(link); }
  EpdLink link() const { return link_.mode(); }
  // How long one wait on the busy line may take before it is a fault (EPD_BUSY_TIMEOUT_MS
  // unless set; at least 1 ms); it stays across open().
  void set_busy_timeout(std::chrono::milliseconds bound) { link_.set_busy_timeout(bound); }
  std::chrono::milliseconds busy_timeout() const { return link_.busy_timeout(); }
  // Where the messages go from now on; an empty hook drops them.
  void set_log(PanelLog hook) { port_->set_log(std::move(hook)); }

  // The first fault since open(), and its message (without a line feed; "" when none).
  EpdFault fault() const { return link_.fault(); }
  const char* fault_message() const { return link_.fault_message(); }
  bool ok() const { return link_.fault() == EPD_FAULT_NONE; }
  // Woken by a reset pulse and not sent to sleep since.
  bool awake() const { return link_.awake(); }
  // Whether the session holds its GPIO chip or SPI channel.
  bool holds_hardware() const { return port_->chip_open() || port_->spi_open(); }

  // Checks the wiring, opens the GPIO chip, claims the three lines and opens the SPI channel.
  void open();
  // Wakes the panel (a reset pulse and the full set-up) and lets a refresh still running end,
  // so that the panel takes the next command, whatever state it was left in. True unless the
  // session has a fault.
  bool wake();
  // One whole-screen refresh (see EPD_Show). `frame` and `previous` may be shown().
  bool show(const uint8_t* frame, Refresh refresh, const uint8_t* previous = nullptr);
  // Deep sleep for an awake panel; a panel asleep already is sent nothing (it would not take
  // the command). True unless the session has a fault.
  bool sleep();
  // Leaves the panel asleep and releases the hardware, at any time and after any fault,
  // without waiting on the busy line (as EPD_Shutdown).
  void shutdown();
  // Releases the hardware without a word to the panel (as Gpio_unexport).
  void release() { port_->release(); }

  // The picture the panel is known to show: the frame of this session's last good show(), or
  // what set_shown() said; nullptr when unknown (after open(), a fault, or any other refresh).
  const uint8_t* shown() const { return link_.picture_known() ? shown_.data() : nullptr; }
  // Tells the session what the panel shows (a picture another process left, say); nullptr
  // forgets it.
  void set_shown(const uint8_t* frame);

 private:
  friend Panel& default_panel();
  friend struct DefaultSteps;  // the C names' road to the default session's link
  struct Default {};
  explicit Panel(Default);

  Port own_port_;
  Port* port_;
  Link link_;
  const Controller* controller_;
  Frame shown_{};
};

// The session of the C names: the fixed wiring, the default port (Gpio_handle, SPI_handle)
// and its printing hook.
Panel& default_panel();

}  // namespace epd29

#endif
