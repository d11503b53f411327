// The panel controller model (see controller.h). Everything it finds wrong is a fault sent to
// its observers; a byte it cannot take is dropped, as a real controller would drop or
// mishandle it.
#include "controller.h"

#include <algorithm>
#include <cstdio>

namespace vpanel {

namespace {

// Option bits of 0x22 that decide what 0x20 does and for how long.
constexpr uint8_t kLoadTemperature = 0x20;
constexpr uint8_t kLoadWaveform = 0x10;
constexpr uint8_t kDisplayMode2 = 0x08;
constexpr uint8_t kDisplay = 0x04;

// Data-entry mode bits of 0x11.
constexpr uint8_t kXIncrements = 0x01;
constexpr uint8_t kYIncrements = 0x02;
constexpr uint8_t kYFirst = 0x04;

// Deep-sleep modes 1 and 2 sleep; mode 0 is normal operation.
constexpr uint8_t kSleepModes = 0x03;

// An instant busy line is high for this many reads: enough that a driver which does not wait
// for it, or which reads it only once, is caught.
constexpr int kInstantBusyReads = 2;

// Realistic busy times, close to what the panel takes.
constexpr auto kSoftwareResetTime = std::chrono::milliseconds(10);
constexpr auto kPartialTime = std::chrono::milliseconds(400);
constexpr auto kFastTime = std::chrono::milliseconds(1500);  // display, no loads
constexpr auto kFullTime = std::chrono::milliseconds(2000);
constexpr auto kLoadOnlyTime = std::chrono::milliseconds(200);

}  // namespace

using C = PanelController;
const C::Command PanelController::kTable[] = {
    {0x01, 3, "driver output control", &C::driver_output_control},
    {0x10, 1, "deep sleep mode", &C::deep_sleep},
    {0x11, 1, "data entry mode", &C::data_entry_mode},
    {0x12, 0, "software reset", &C::software_reset},
    {0x18, 1, "temperature sensor", &C::temperature_sensor},
    {0x1A, 2, "temperature register", &C::temperature_register},
    {0x20, 0, "master activation", &C::master_activation},
    {0x21, 2, "display update control 1", &C::update_control_1},
    {0x22, 1, "display update control 2", &C::update_control_2},
    {0x24, C::kAnyLength, "write black/white RAM", nullptr},
    {0x26, C::kAnyLength, "write second RAM", nullptr},
    {0x3C, 1, "border waveform", &C::border_waveform},
    {0x44, 2, "RAM X window", &C::ram_x_window},
    {0x45, 4, "RAM Y window", &C::ram_y_window},
    {0x4E, 1, "RAM X counter", &C::ram_x_counter},
    {0x4F, 2, "RAM Y counter", &C::ram_y_counter},
};

namespace {

constexpr uint8_t kWriteBw = 0x24;
constexpr uint8_t kWriteRed = 0x26;

uint16_t word(uint8_t low, uint8_t high) { return static_cast<uint16_t>(low | high << 8); }

// One counter step in `step`'s direction; leaving the window [low, high] wraps to its other
// end. Returns whether it wrapped, which moves the other counter.
bool advance(int& counter, int step, int low, int high) {
  counter += step;
  if (counter >= low && counter <= high) return false;
  counter = step > 0 ? low : high;
  return true;
}

}  // namespace

const char* frame_kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::Full: return "full";
    case FrameKind::Fast: return "fast";
    case FrameKind::Partial: return "partial";
  }
  return "?";
}

UpdateOptions decode_update(uint8_t option) {
  UpdateOptions u{};
  u.display = option & kDisplay;
  u.partial = option & kDisplayMode2;
  u.loads = option & (kLoadTemperature | kLoadWaveform);
  u.kind = u.partial ? FrameKind::Partial : u.loads ? FrameKind::Full : FrameKind::Fast;
  u.duration = !u.display  ? Clock::duration(kLoadOnlyTime)
               : u.partial ? Clock::duration(kPartialTime)
               : u.loads   ? Clock::duration(kFullTime)
                           : Clock::duration(kFastTime);
  return u;
}

const PanelController::Command* PanelController::find(uint8_t code) {
  for (const Command& command : kTable) {
    if (command.code == code) return &command;
  }
  return nullptr;
}
const PanelController::Command* PanelController::table_begin() { return std::begin(kTable); }
const PanelController::Command* PanelController::table_end() { return std::end(kTable); }

PanelController::PanelController(Busy busy) : busy_mode_(busy) {
  data_.reserve(8);
  windows_.reserve(8);
  power_on();
}

void PanelController::add_observer(PanelObserver* observer) { observers_.push_back(observer); }

void PanelController::power_on() {
  regs_ = Registers{};
  register_defaults();
  // Power-on RAM is black, so that a frame the driver never wrote shows as such.
  bw_.assign(kPlaneBytes, 0x00);
  red_.assign(kPlaneBytes, 0x00);
  windows_.clear();
  asleep_ = used_ = reset_low_ = unknown_ = stuck_ = false;
  command_ = nullptr;
  data_.clear();
  busy_reads_ = 0;
  busy_until_ = Clock::time_point{};
}

// The registers a software reset puts back; the others keep what was last written.
void PanelController::register_defaults() {
  regs_.data_entry = kXIncrements | kYIncrements;
  regs_.x_start = 0;
  regs_.x_end = kRamBytesPerRow - 1;
  regs_.y_start = 0;
  regs_.y_end = kRamRows - 1;
  regs_.x_counter = 0;
  regs_.y_counter = 0;
  regs_.gates = kRamRows - 1;
  regs_.scan = 0;
}

bool PanelController::busy(Clock::time_point now) const {
  return busy_reads_ > 0 || now < busy_until_;
}

void PanelController::raise_busy(Clock::duration realistic, Clock::time_point now) {
  switch (busy_mode_) {
    case Busy::Instant: busy_reads_ = kInstantBusyReads; break;
    case Busy::Realistic: busy_until_ = now + realistic; break;
    case Busy::Stuck:
      // A fault of the line, not of the controller: the controller itself is done at once.
      stuck_ = true;
      break;
  }
}

bool PanelController::read_busy(Clock::time_point now) {
  const bool high = stuck_ || busy(now);
  if (busy_reads_ > 0) busy_reads_--;
  return high;
}

Clock::time_point PanelController::busy_steady_until(Clock::time_point now) const {
  if (stuck_) return Clock::time_point::max();
  if (busy_reads_ == 0 && now < busy_until_) return busy_until_;
  return now;
}

void PanelController::fault(const std::string& what) {
  for (PanelObserver* o : observers_) o->fault(what);
}

// The text is built only when there is a fault to report: bytes are the hot path.
void PanelController::refuse(const char* why, uint8_t value, bool data) {
  char text[48];
  std::snprintf(text, sizeof text, "%s 0x%02X %s", data ? "data byte" : "command", value, why);
  fault(text);
}

void PanelController::end_command() {
  command_ = nullptr;
  unknown_ = false;
  data_.clear();
}

void PanelController::byte(uint8_t value, bool data, Clock::time_point now) {
  now_ = now;
  if (reset_low_) return refuse("while the reset line is low", value, data);
  if (asleep_) return refuse("while asleep", value, data);
  if (busy(now)) return refuse("while busy", value, data);
  used_ = true;

  if (!data) {
    end_command();
    command_ = find(value);
    if (!command_) {
      unknown_ = true;
      char text[32];
      std::snprintf(text, sizeof text, "unknown command 0x%02X", value);
      return fault(text);
    }
    if (command_->code == kWriteBw) start_window();
    if (command_->length == 0) {
      (this->*command_->run)();
      for (PanelObserver* o : observers_) o->command_run(*this, value);
    }
    return;
  }

  if (unknown_) return;  // already reported with its command byte
  if (!command_) return refuse("with no command before it", value, data);
  const Command& command = *command_;
  if (command.code == kWriteBw) return ram_write(bw_, value);
  if (command.code == kWriteRed) return ram_write(red_, value);
  // A complete command stays current, so that a surplus byte can be named.
  if (static_cast<int>(data_.size()) == command.length) {
    char text[64];
    std::snprintf(text, sizeof text, "data byte 0x%02X beyond the %d that 0x%02X takes", value,
                  command.length, command.code);
    return fault(text);
  }
  data_.push_back(value);
  if (static_cast<int>(data_.size()) == command.length) {
    (this->*command.run)();
    for (PanelObserver* o : observers_) o->command_run(*this, command.code);
  }
}

// Each write of the black/white plane starts a window of its own; one never written to is
// reused, and past a bound the windows merge into one, so a driver that never shows a frame
// cannot make them grow.
void PanelController::start_window() {
  constexpr std::size_t kMaxWindows = 64;
  if (!windows_.empty() && windows_.back().x_low < 0) return;
  if (windows_.size() < kMaxWindows) {
    windows_.push_back(RamWindow{-1, -1, -1, -1});
    return;
  }
  RamWindow all = windows_.front();
  for (const RamWindow& w : windows_) {
    all = RamWindow{std::min(all.x_low, w.x_low), std::max(all.x_high, w.x_high),
                    std::min(all.y_low, w.y_low), std::max(all.y_high, w.y_high)};
  }
  windows_.assign(1, all);
  windows_.push_back(RamWindow{-1, -1, -1, -1});
}

void PanelController::ram_write(std::vector<uint8_t>& plane, uint8_t value) {
  int x = regs_.x_counter;
  int y = regs_.y_counter;
  // Counters set outside the RAM write nothing, but still move.
  if (x < kRamBytesPerRow && y < kRamRows) {
    plane[y * kRamBytesPerRow + x] = value;
    if (&plane == &bw_) {
      RamWindow& w = windows_.back();
      if (w.x_low < 0) w = RamWindow{x, x, y, y};
      w = RamWindow{std::min(w.x_low, x), std::max(w.x_high, x), std::min(w.y_low, y),
                    std::max(w.y_high, y)};
    }
  }

  const int x_step = regs_.data_entry & kXIncrements ? 1 : -1;
  const int y_step = regs_.data_entry & kYIncrements ? 1 : -1;
  const int x_low = std::min(regs_.x_start, regs_.x_end);
  const int x_high = std::max(regs_.x_start, regs_.x_end);
  const int y_low = std::min(regs_.y_start, regs_.y_end);
  const int y_high = std::max(regs_.y_start, regs_.y_end);
  if (regs_.data_entry & kYFirst) {
    if (advance(y, y_step, y_low, y_high)) advance(x, x_step, x_low, x_high);
  } else {
    if (advance(x, x_step, x_low, x_high)) advance(y, y_step, y_low, y_high);
  }
  regs_.x_counter = static_cast<uint8_t>(x);
  regs_.y_counter = static_cast<uint16_t>(y);
}

void PanelController::reset_line(bool low, Clock::time_point now) {
  now_ = now;
  const bool rising = reset_low_ && !low;
  reset_low_ = low;
  // Reset breaks off whatever command was being received, and whatever the controller was
  // busy with; a busy line stuck high stays stuck.
  if (low) {
    end_command();
    busy_reads_ = 0;
    busy_until_ = Clock::time_point{};
  }
  // The rising edge wakes it from deep sleep with registers and RAM as they were.
  if (rising && asleep_) {
    asleep_ = false;
    for (PanelObserver* o : observers_) o->woke(*this);
  }
}

void PanelController::driver_output_control() {
  regs_.gates = word(data_[0], data_[1]);
  regs_.scan = data_[2];
}
void PanelController::deep_sleep() {
  if (data_[0] & kSleepModes) asleep_ = true;
}
void PanelController::data_entry_mode() { regs_.data_entry = data_[0]; }
void PanelController::software_reset() {
  register_defaults();
  raise_busy(kSoftwareResetTime, now_);
}
void PanelController::temperature_sensor() { regs_.temp_sensor = data_[0]; }
void PanelController::temperature_register() {
  regs_.temperature[0] = data_[0];
  regs_.temperature[1] = data_[1];
}
void PanelController::master_activation() {
  const UpdateOptions update = decode_update(regs_.update2);
  raise_busy(update.duration, now_);
  if (!update.display) return;
  // Nothing written shows as no window; a window never written to is dropped.
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [](const RamWindow& w) { return w.x_low < 0; }),
                 windows_.end());
  for (PanelObserver* o : observers_) o->frame_shown(*this, update);
  windows_.clear();
}
void PanelController::update_control_1() {
  regs_.update1[0] = data_[0];
  regs_.update1[1] = data_[1];
}
void PanelController::update_control_2() { regs_.update2 = data_[0]; }
void PanelController::border_waveform() { regs_.border = data_[0]; }
void PanelController::ram_x_window() {
  regs_.x_start = data_[0];
  regs_.x_end = data_[1];
}
void PanelController::ram_y_window() {
  regs_.y_start = word(data_[0], data_[1]);
  regs_.y_end = word(data_[2], data_[3]);
}
void PanelController::ram_x_counter() { regs_.x_counter = data_[0]; }
void PanelController::ram_y_counter() { regs_.y_counter = word(data_[0], data_[1]); }

}  // namespace vpanel
