// The panel controller as the driver expects it, on its own: bytes with their data/command
// level, edges of the reset line and reads of the busy line go in, each with the time they
// happen; it keeps the RAM planes, registers, address counters, busy period and deep sleep.
// What happens (a command run, a frame shown, a fault, a wake from deep sleep) goes out to
// its observers. It knows nothing of lgpio, the record or files.
//
// Each command is one row of one table (code, data length, name, handler), and the update
// options of 0x22 are decoded in one place, decode_update(). To add a command: a row in
// kCommands in controller.cpp and, if it changes state, a handler beside the others.
#ifndef EPD_SIM_CONTROLLER_H
#define EPD_SIM_CONTROLLER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vpanel {

using Clock = std::chrono::steady_clock;

// Controller RAM geometry: 16 bytes across (X address 0..15) by 296 rows (Y address 0..295).
constexpr int kRamBytesPerRow = 16;
constexpr int kRamRows = 296;
constexpr int kPlaneBytes = kRamBytesPerRow * kRamRows;  // 4736

// How long the busy line stays high after a software reset (0x12) or a master activation
// (0x20).
enum class Busy {
  Instant,    // a few reads, for tests
  Realistic,  // about as long as a real panel: full 2 s, fast 1.5 s, partial 0.4 s
  Stuck,      // the line is stuck high once raised (the controller itself still takes bytes)
};

// The kinds of frame, as the frame files name them.
enum class FrameKind {
  Full,     // a full refresh that loads the temperature or the waveform
  Fast,     // a full refresh without loads
  Partial,  // display mode 2
};
const char* frame_kind_name(FrameKind kind);  // "full", "fast", "partial"

// What the option byte of 0x22 asks the master activation 0x20 to do.
struct UpdateOptions {
  bool display;              // 0x04: the panel shows the black/white plane (a frame)
  bool partial;              // 0x08: in display mode 2
  bool loads;                // 0x20 or 0x10: loads the temperature or the waveform first
  FrameKind kind;            // meaningful when display is set
  Clock::duration duration;  // about how long a real panel is busy with it
};
UpdateOptions decode_update(uint8_t option);

// Controller registers.
struct Registers {
  uint8_t data_entry;       // 0x11
  uint8_t x_start, x_end;   // 0x44
  uint16_t y_start, y_end;  // 0x45
  uint8_t x_counter;        // 0x4E and the running X address
  uint16_t y_counter;       // 0x4F and the running Y address
  uint16_t gates;           // 0x01 first two bytes: gate lines - 1
  uint8_t scan;             // 0x01 third byte
  uint8_t border;           // 0x3C
  uint8_t update1[2];       // 0x21
  uint8_t update2;          // 0x22
  uint8_t temp_sensor;      // 0x18
  uint8_t temperature[2];   // 0x1A
};

// A part of the black/white plane written since the last frame: RAM X bytes x_low..x_high
// and rows y_low..y_high, all inclusive.
struct RamWindow {
  int x_low, x_high, y_low, y_high;
  bool operator==(const RamWindow& o) const {
    return x_low == o.x_low && x_high == o.x_high && y_low == o.y_low && y_high == o.y_high;
  }
};

class PanelController;

// Receives what the controller does. Each call comes while the byte or edge that caused it
// is being handled.
class PanelObserver {
 public:
  virtual void command_run(const PanelController&, uint8_t /*code*/) {}
  // The master activation showed the black/white plane; windows() still says what changed.
  virtual void frame_shown(const PanelController&, const UpdateOptions&) {}
  virtual void fault(const std::string& /*what*/) {}
  virtual void woke(const PanelController&) {}

 protected:
  ~PanelObserver() = default;
};

class PanelController {
 public:
  // A row of the command table.
  static constexpr int kAnyLength = -1;  // the RAM writes: data until the next command
  struct Command {
    uint8_t code;
    int length;
    const char* name;
    void (PanelController::*run)();  // once the data is complete; nullptr for the RAM writes
  };
  static const Command* find(uint8_t code);  // nullptr for an unknown code
  static const Command* table_begin();
  static const Command* table_end();

  explicit PanelController(Busy busy = Busy::Instant);

  void add_observer(PanelObserver* observer);
  // Power-on: registers at their defaults, both planes black, awake, idle, out of reset.
  void power_on();

  // One byte from the bus; `data` is the level of the data/command line (high: data).
  void byte(uint8_t value, bool data, Clock::time_point now);
  // The reset line was driven to `low`.
  void reset_line(bool low, Clock::time_point now);
  // The level a read of the busy line sees at `now` (an instant busy period counts reads).
  bool read_busy(Clock::time_point now);
  // Until when the busy line stays high without reads or bytes changing it: the end of a
  // realistic busy period, Clock::time_point::max() when stuck, or now (no promise).
  Clock::time_point busy_steady_until(Clock::time_point now) const;

  const Registers& registers() const { return regs_; }
  const std::vector<uint8_t>& bw() const { return bw_; }
  const std::vector<uint8_t>& red() const { return red_; }
  const std::vector<RamWindow>& windows() const { return windows_; }
  const std::vector<uint8_t>& data() const { return data_; }  // of the command being run
  bool asleep() const { return asleep_; }
  bool used() const { return used_; }  // accepted a byte since power-on

 private:
  bool busy(Clock::time_point now) const;
  void raise_busy(Clock::duration realistic, Clock::time_point now);
  void refuse(const char* why, uint8_t value, bool data);
  void fault(const std::string& what);
  void end_command();
  void start_window();
  void ram_write(std::vector<uint8_t>& plane, uint8_t value);
  void register_defaults();

  // Handlers, one per command that changes state.
  void driver_output_control();
  void deep_sleep();
  void data_entry_mode();
  void software_reset();
  void temperature_sensor();
  void temperature_register();
  void master_activation();
  void update_control_1();
  void update_control_2();
  void border_waveform();
  void ram_x_window();
  void ram_y_window();
  void ram_x_counter();
  void ram_y_counter();

  static const Command kTable[];

  Busy busy_mode_;
  std::vector<PanelObserver*> observers_;
  Registers regs_{};
  std::vector<uint8_t> bw_, red_;
  std::vector<RamWindow> windows_;  // of bw_, since the last frame
  bool asleep_ = false;
  bool used_ = false;
  bool reset_low_ = false;
  const Command* command_ = nullptr;  // the command being received
  bool unknown_ = false;  // the last command byte was unknown: its data is dropped unreported
  std::vector<uint8_t> data_;
  bool stuck_ = false;
  int busy_reads_ = 0;              // Busy::Instant: reads left that still see it high
  Clock::time_point busy_until_{};  // Busy::Realistic
  Clock::time_point now_{};         // of the byte being handled
};

}  // namespace vpanel

#endif
