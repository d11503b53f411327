// Internals of the virtual panel, shared by its source files and by nothing else: the one
// struct that holds every piece of its state (so that reset() can put all of it back), and the
// hooks between the board (lgpio surface), the controller model and the output (trace, PNGs).
#ifndef EPD_SIM_INTERNAL_H
#define EPD_SIM_INTERNAL_H

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "virtual_panel.h"

namespace vpanel::detail {

using Clock = std::chrono::steady_clock;

constexpr int kGpioCount = 54;  // lines 0..53

// What a handle stands for. Handles come from one counter per session, so a value never names
// two things, and a closed one stays known: using it is then a fault of the caller, not a
// stray number.
enum class Device { Chip, Spi, Serial, I2c };
struct Handle {
  Device device;
  int number = 0;   // GPIO chip, SPI bus or I2C bus
  int channel = 0;  // SPI channel
  bool open = true;
};

struct Line {
  LineState state;
  int owner = 0;  // the chip handle that claimed it; closing that chip releases the line
};

// A controller command: its code, how many data bytes it takes, a short name for the trace.
constexpr int kAnyLength = -1;
struct CommandInfo {
  uint8_t code;
  int length;  // kAnyLength for the RAM writes
  const char* name;
};
const CommandInfo* find_command(uint8_t code);  // nullptr for an unknown code

struct Controller {
  Registers regs{};
  std::vector<uint8_t> bw, red;  // kPlaneBytes each
  bool asleep = false;
  bool used = false;       // accepted a byte since power-on
  bool reset_low = false;  // the reset line is driven low: the bus is ignored
  // The command being received.
  const CommandInfo* command = nullptr;
  bool unknown = false;  // the last command byte was unknown: its data is dropped unreported
  std::vector<uint8_t> data;
  // Busy line.
  bool stuck = false;              // Busy::Stuck, once raised
  int busy_reads = 0;              // Busy::Instant: reads left that still see it high
  Clock::time_point busy_until{};  // Busy::Realistic
};

// The text record, written while the bytes arrive. A command's line is written once its data
// is complete (or, for the RAM writes, when something else happens), so that notes such as a
// frame shown land after the command that caused them.
struct Trace {
  std::FILE* file = nullptr;
  bool pending = false;
  Command command{};
};

struct State {
  bool started = false;       // reset() or program mode has configured the panel
  bool program_mode = false;  // configured from the environment, checked at exit
  Config config;
  std::vector<Event> record;
  std::vector<Violation> violations;
  std::vector<std::string> pending_violations;  // of the call being handled
  std::size_t current = 0;  // record index of the call being handled (calls that cannot fold)
  Clock::time_point now{};  // the time of the call being handled, as recorded
  std::vector<Frame> frames;
  std::map<int, Handle> handles;
  int next_handle = 1;
  std::array<Line, kGpioCount> lines{};
  Controller panel;
  std::size_t serial_next = 0;  // next byte of config.serial_rx to deliver
  uint64_t spi_writes = 0;      // lgSpiWrite calls so far, for Config::spi_writes_fail_from
  Trace trace;
  bool png_failure_reported = false;
};

State& state();

// Configures the panel from the environment on the first call of a program that never called
// reset(). Every lg* function and usleep call it first.
void start_if_needed();

// Noted against the call being handled; the record index is assigned when the call is recorded.
void violation(std::string what);
void add_violation(std::size_t event, const std::string& what);

// True for an SPI handle (open or closed) on the panel's bus and channel.
bool on_panel_channel(int handle);

// Controller model (controller.cpp).
void power_on(Controller& panel);
void panel_byte(uint8_t byte, bool data);  // one SPI byte on the panel's channel
void panel_reset_line(bool low);           // the reset line was driven
int busy_read();                           // the level a read of the busy line sees

// Output (decode.cpp, preview.cpp).
void trace_open(const std::string& path);
void trace_byte(std::size_t event, uint8_t byte, bool data);
void trace_note(std::size_t event, const std::string& text);
void trace_close();
const char* frame_kind(uint8_t option);
void write_frame_files(Frame& frame, int number);

}  // namespace vpanel::detail

#endif
