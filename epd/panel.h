// A panel session: one panel on its wiring, with its link (GPIO chip, lines and SPI channel),
// its fault, whether it is awake, the picture it shows and the hook its messages go to. The C
// names of "epd/2in9_epd.h" are thin forms over default_panel(); a program, a tool or a binding
// makes sessions of its own, which share nothing with the default one or each other.
//
// A session prints nothing: its messages (progress, the detail of a failure, the fault) go to
// its log hook, which is empty, so silent, until set_log gives one. Faults are kept as the C
// names keep them: after the first, nothing more is sent or waited for until open() again.
#ifndef EPD_PANEL_H
#define EPD_PANEL_H

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "epd/2in9_epd.h"
#include "epd/wiring.h"
#include "hal/lgpio_port.h"

namespace epd29 {

enum class Refresh {
  Full = EPD_REFRESH_FULL,
  Fast = EPD_REFRESH_FAST,
  Partial = EPD_REFRESH_PARTIAL
};
// "full", "fast", "partial".
const char* refresh_name(Refresh refresh);
// The same names back; false for any other text.
bool parse_refresh(const std::string& text, Refresh& refresh);

using Frame = std::array<uint8_t, EPD_FRAME_BYTES>;

class Panel {
 public:
  explicit Panel(const Wiring& wiring = Wiring{});
  // Leaves the panel as shutdown() does when the session still holds the hardware.
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  const Wiring& wiring() const { return wiring_; }
  // The link of every later exchange (EPD_LINK_BYTE by default); it stays across open().
  void set_link(EpdLink link) { link_ = link; }
  EpdLink link() const { return link_; }
  // Where the messages go from now on; an empty hook drops them.
  void set_log(PanelLog hook) { port_->set_log(std::move(hook)); }

  // The first fault since open(), and its message (without a line feed; "" when none).
  EpdFault fault() const { return fault_; }
  const char* fault_message() const { return fault_message_; }
  bool ok() const { return fault_ == EPD_FAULT_NONE; }
  // Woken by a reset pulse and not sent to sleep since.
  bool awake() const { return awake_; }
  // Whether the session holds its GPIO chip or SPI channel.
  bool holds_hardware() const { return port_->chip_open() || port_->spi_open(); }

  // Checks the wiring, opens the GPIO chip, claims the three lines and opens the SPI channel.
  void open();
  // Leaves the panel asleep and releases the hardware, at any time and after any fault,
  // without waiting on the busy line (as EPD_Shutdown).
  void shutdown();
  // Releases the hardware without a word to the panel (as Gpio_unexport).
  void release() { port_->release(); }

  // One whole-screen refresh (see EPD_Show). `frame` and `previous` may be shown().
  bool show(const uint8_t* frame, Refresh refresh, const uint8_t* previous = nullptr);
  // The picture the panel is known to show: the frame of this session's last good show(), or
  // what set_shown() said; nullptr when unknown (after open(), a fault, or any other refresh).
  const uint8_t* shown() const { return shown_known_ ? shown_.data() : nullptr; }
  // Tells the session what the panel shows (a picture another process left, say); nullptr
  // forgets it.
  void set_shown(const uint8_t* frame);

  // The driver's steps, as the C names of "epd/2in9_epd.h" take them.
  void wait_busy();
  void command(uint8_t value);
  void data(uint8_t value);
  void data(const uint8_t* bytes, uint32_t count);
  void setup_full();
  void setup_fast();
  void setup_drawing();
  void update_full();
  void update_fast();
  void update_partial();
  void display(const uint8_t* frame);       // into the first RAM plane, full refresh
  void display_fast(const uint8_t* frame);  // into the first RAM plane, fast refresh
  void clear_white();
  void deep_sleep();
  void base_map(const uint8_t* frame);
  void write_second_ram(const uint8_t* frame);
  void partial_frame(const uint8_t* previous, const uint8_t* frame);
  void partial_window(uint32_t x, uint32_t y, const uint8_t* data, uint32_t rows, uint32_t width);
  void partial_windows(const uint32_t xs[5], const uint32_t ys[5], const uint8_t* const data[5],
                       uint32_t rows, uint32_t width);

  Port& port() { return *port_; }

 private:
  friend Panel& default_panel();
  struct Default {};
  explicit Panel(Default);

  void fail(EpdFault kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
  const char* line_name(int32_t pin) const;
  bool sending();
  void set_line(int32_t pin, int32_t level);
  void transfer(const uint8_t* bytes, uint32_t count);
  void send_byte(uint8_t value, int32_t dc_level);
  void send_data(const uint8_t* bytes, uint32_t count);
  void send(uint8_t code, std::initializer_list<uint8_t> bytes = {});
  void driver_output_control(uint8_t gate_scan);
  void reset_pulse();
  void write_frame(uint8_t ram, const uint8_t* frame);
  void trigger(uint8_t option);
  void full_setup(uint8_t gate_scan, bool update_control_1);
  void send_window(uint32_t x, uint32_t y_start, uint32_t y_end, const uint8_t* bytes,
                   uint32_t rows, uint32_t width);
  void partial_preamble();

  Wiring wiring_;
  Port own_port_;
  Port* port_;
  EpdLink link_ = EPD_LINK_BYTE;
  EpdFault fault_ = EPD_FAULT_NONE;
  char fault_message_[320] = "";
  bool shut_ = false;   // set by every fault: nothing more is sent or waited for
  bool awake_ = false;  // what shutdown() has to undo
  bool shown_known_ = false;
  Frame shown_{};
};

// The session of the C names: the fixed wiring, the default port (Gpio_handle, SPI_handle)
// and its printing hook.
Panel& default_panel();

}  // namespace epd29

#endif
