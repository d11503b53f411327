// The panel controller as the driver expects it: command parsing, registers, the two RAM
// planes with their address counters, the busy line, the reset line and deep sleep. It sees
// only bytes with their data/command level and the reset line's level; everything it finds
// wrong is a protocol violation, and a byte it cannot take is dropped, as a real controller
// would drop or mishandle it.
#include <algorithm>
#include <string>

#include "internal.h"

namespace vpanel::detail {

namespace {

constexpr uint8_t kSoftwareReset = 0x12;
constexpr uint8_t kMasterActivation = 0x20;
constexpr uint8_t kWriteBw = 0x24;
constexpr uint8_t kWriteRed = 0x26;

// Option bits of 0x22 that decide what 0x20 does and for how long.
constexpr uint8_t kLoadTemperature = 0x20;
constexpr uint8_t kLoadWaveform = 0x10;
constexpr uint8_t kDisplayMode2 = 0x08;
constexpr uint8_t kDisplay = 0x04;

// Data-entry mode bits of 0x11.
constexpr uint8_t kXIncrements = 0x01;
constexpr uint8_t kYIncrements = 0x02;
constexpr uint8_t kYFirst = 0x04;

// An instant busy line is high for this many reads: enough that a driver which does not wait
// for it, or which reads it only once, is caught.
constexpr int kInstantBusyReads = 2;

// Realistic busy times, close to what the panel takes.
constexpr auto kSoftwareResetTime = std::chrono::milliseconds(10);
constexpr auto kPartialTime = std::chrono::milliseconds(400);
constexpr auto kFastTime = std::chrono::milliseconds(1500);  // display, no loads
constexpr auto kFullTime = std::chrono::milliseconds(2000);
constexpr auto kLoadOnlyTime = std::chrono::milliseconds(200);

const CommandInfo kCommands[] = {
    {0x01, 3, "driver output control"},
    {0x10, 1, "deep sleep mode"},
    {0x11, 1, "data entry mode"},
    {0x12, 0, "software reset"},
    {0x18, 1, "temperature sensor"},
    {0x1A, 2, "temperature register"},
    {0x20, 0, "master activation"},
    {0x21, 2, "display update control 1"},
    {0x22, 1, "display update control 2"},
    {0x24, kAnyLength, "write black/white RAM"},
    {0x26, kAnyLength, "write second RAM"},
    {0x3C, 1, "border waveform"},
    {0x44, 2, "RAM X window"},
    {0x45, 4, "RAM Y window"},
    {0x4E, 1, "RAM X counter"},
    {0x4F, 2, "RAM Y counter"},
};

std::string hex(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// The registers a software reset puts back; the others keep what was last written.
void register_defaults(Registers& regs) {
  regs.data_entry = kXIncrements | kYIncrements;
  regs.x_start = 0;
  regs.x_end = kRamBytesPerRow - 1;
  regs.y_start = 0;
  regs.y_end = kRamRows - 1;
  regs.x_counter = 0;
  regs.y_counter = 0;
  regs.gates = kRamRows - 1;
  regs.scan = 0;
}

void raise_busy(Clock::duration realistic) {
  Controller& panel = state().panel;
  switch (state().config.busy) {
    case Busy::Instant:
      panel.busy_reads = kInstantBusyReads;
      break;
    case Busy::Realistic:
      panel.busy_until = state().now + realistic;
      break;
    case Busy::Stuck:
      // A fault of the line, not of the controller: the controller itself is done at once.
      panel.stuck = true;
      break;
  }
}

// Whether the controller is working, and so refuses bytes.
bool busy_now() {
  const Controller& panel = state().panel;
  return panel.busy_reads > 0 || state().now < panel.busy_until;
}

Clock::duration activation_time(uint8_t option) {
  if (!(option & kDisplay)) return kLoadOnlyTime;
  if (option & kDisplayMode2) return kPartialTime;
  if (option & (kLoadTemperature | kLoadWaveform)) return kFullTime;
  return kFastTime;
}

// One counter step in `step`'s direction; leaving the window [low, high] wraps to its other
// end. Returns whether it wrapped, which moves the other counter.
bool advance(int& counter, int step, int low, int high) {
  counter += step;
  if (counter >= low && counter <= high) return false;
  counter = step > 0 ? low : high;
  return true;
}

void ram_write(std::vector<uint8_t>& plane, uint8_t byte) {
  Registers& regs = state().panel.regs;
  int x = regs.x_counter;
  int y = regs.y_counter;
  // Counters set outside the RAM write nothing, but still move.
  if (x < kRamBytesPerRow && y < kRamRows) plane[y * kRamBytesPerRow + x] = byte;

  const int x_step = regs.data_entry & kXIncrements ? 1 : -1;
  const int y_step = regs.data_entry & kYIncrements ? 1 : -1;
  const int x_low = std::min(regs.x_start, regs.x_end), x_high = std::max(regs.x_start, regs.x_end);
  const int y_low = std::min(regs.y_start, regs.y_end), y_high = std::max(regs.y_start, regs.y_end);
  if (regs.data_entry & kYFirst) {
    if (advance(y, y_step, y_low, y_high)) advance(x, x_step, x_low, x_high);
  } else {
    if (advance(x, x_step, x_low, x_high)) advance(y, y_step, y_low, y_high);
  }
  regs.x_counter = static_cast<uint8_t>(x);
  regs.y_counter = static_cast<uint16_t>(y);
}

void master_activation() {
  State& s = state();
  const uint8_t option = s.panel.regs.update2;
  raise_busy(activation_time(option));
  if (!(option & kDisplay)) return;
  Frame frame;
  frame.partial = option & kDisplayMode2;
  frame.option = option;
  frame.bw = s.panel.bw;
  frame.event = s.current;
  write_frame_files(frame, static_cast<int>(s.frames.size()) + 1);
  char note[96];
  std::snprintf(note, sizeof note, "frame %02zu shown (%s)%s%s", s.frames.size() + 1,
                frame_kind(option), frame.file.empty() ? "" : ": ", frame.file.c_str());
  trace_note(s.current, note);
  s.frames.push_back(std::move(frame));
}

// Runs a command whose data is complete.
void execute(uint8_t code, const std::vector<uint8_t>& d) {
  Controller& panel = state().panel;
  Registers& regs = panel.regs;
  switch (code) {
    case 0x01:
      regs.gates = static_cast<uint16_t>(d[0] | d[1] << 8);
      regs.scan = d[2];
      break;
    case 0x10:
      // Modes 1 and 2 sleep; mode 0 is normal operation.
      if (d[0] & 0x03) panel.asleep = true;
      break;
    case 0x11:
      regs.data_entry = d[0];
      break;
    case kSoftwareReset:
      register_defaults(regs);
      raise_busy(kSoftwareResetTime);
      break;
    case 0x18:
      regs.temp_sensor = d[0];
      break;
    case 0x1A:
      regs.temperature[0] = d[0];
      regs.temperature[1] = d[1];
      break;
    case kMasterActivation:
      master_activation();
      break;
    case 0x21:
      regs.update1[0] = d[0];
      regs.update1[1] = d[1];
      break;
    case 0x22:
      regs.update2 = d[0];
      break;
    case 0x3C:
      regs.border = d[0];
      break;
    case 0x44:
      regs.x_start = d[0];
      regs.x_end = d[1];
      break;
    case 0x45:
      regs.y_start = static_cast<uint16_t>(d[0] | d[1] << 8);
      regs.y_end = static_cast<uint16_t>(d[2] | d[3] << 8);
      break;
    case 0x4E:
      regs.x_counter = d[0];
      break;
    case 0x4F:
      regs.y_counter = static_cast<uint16_t>(d[0] | d[1] << 8);
      break;
  }
}

void end_command(Controller& panel) {
  panel.command = nullptr;
  panel.unknown = false;
  panel.data.clear();
}

}  // namespace

const CommandInfo* find_command(uint8_t code) {
  for (const CommandInfo& info : kCommands) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

void power_on(Controller& panel) {
  panel = Controller{};
  register_defaults(panel.regs);
  // Power-on RAM is black, so that a frame the driver never wrote shows as such.
  panel.bw.assign(kPlaneBytes, 0x00);
  panel.red.assign(kPlaneBytes, 0x00);
}

void panel_byte(uint8_t byte, bool data) {
  Controller& panel = state().panel;
  const std::string what = (data ? "data byte " : "command ") + hex(byte);
  if (panel.reset_low) return violation(what + " while the reset line is low");
  if (panel.asleep) return violation(what + " while asleep");
  if (busy_now()) return violation(what + " while busy");
  panel.used = true;

  if (!data) {
    end_command(panel);
    panel.command = find_command(byte);
    if (!panel.command) {
      panel.unknown = true;
      return violation("unknown command " + hex(byte));
    }
    if (panel.command->length == 0) execute(byte, panel.data);
    return;
  }

  if (panel.unknown) return;  // already reported with its command byte
  if (!panel.command) return violation(what + " with no command before it");
  const CommandInfo& command = *panel.command;
  if (command.code == kWriteBw) return ram_write(panel.bw, byte);
  if (command.code == kWriteRed) return ram_write(panel.red, byte);
  // A complete command stays current, so that a surplus byte can be named.
  if (static_cast<int>(panel.data.size()) == command.length) {
    return violation(what + " beyond the " + std::to_string(command.length) + " that " +
                     hex(command.code) + " takes");
  }
  panel.data.push_back(byte);
  if (static_cast<int>(panel.data.size()) == command.length) execute(command.code, panel.data);
}

void panel_reset_line(bool low) {
  State& s = state();
  Controller& panel = s.panel;
  const bool rising = panel.reset_low && !low;
  if (low != panel.reset_low) trace_note(s.current, low ? "reset low" : "reset high");
  panel.reset_low = low;
  // Reset breaks off whatever command was being received, and whatever the controller was
  // busy with; a busy line stuck high stays stuck.
  if (low) {
    end_command(panel);
    panel.busy_reads = 0;
    panel.busy_until = Clock::time_point{};
  }
  if (rising && panel.asleep) {
    panel.asleep = false;
    trace_note(s.current, "wakes from deep sleep");
  }
}

int busy_read() {
  Controller& panel = state().panel;
  const bool high = panel.stuck || busy_now();
  if (panel.busy_reads > 0) panel.busy_reads--;
  return high ? 1 : 0;
}

}  // namespace vpanel::detail
