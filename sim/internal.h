// Internals of the virtual panel, shared by its source files and by nothing else: the compact
// record, the protocol decoder, the observers of the controller (frames and faults, PNG files,
// the trace, the run report) and the one struct that holds every piece of state, so that
// reset() can put all of it back.
#ifndef EPD_SIM_INTERNAL_H
#define EPD_SIM_INTERNAL_H

#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "virtual_panel.h"

namespace vpanel::detail {

constexpr int kGpioCount = 54;  // lines 0..53

// "0x4E" (prefix) or "4E".
std::string hex(unsigned value, bool prefix = true);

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

// One recorded call, without a heap block of its own: bytes and texts live in the record's
// arena. Event is its public, roomier form, made only when a test asks for record().
struct Packed {
  Op op;
  int8_t dc = -1;
  uint8_t nargs = 0;
  uint8_t nreals = 0;
  bool text = false;  // the arena bytes are Event::text, not Event::bytes
  int32_t args[4] = {};
  int32_t result = 0;
  uint32_t length = 0;  // of the bytes in the arena
  uint64_t offset = 0;  // where they start, counted from the session's first byte
  uint64_t repeat = 1;
  uint64_t time_ns = 0;
  double reals[2] = {};
};

class Recorder {
 public:
  void clear(std::size_t limit);
  // Records a call (folding a repeat of the last one) and returns its position.
  std::size_t add(const Packed& event, const void* bytes, std::size_t length);
  Packed* last() { return events_.empty() ? nullptr : &events_.back(); }
  std::size_t next_position() const { return start_ + events_.size(); }
  std::size_t start() const { return start_; }
  const std::vector<Packed>& events() const { return events_; }
  const uint8_t* bytes(const Packed& event) const {
    return arena_.data() + (event.offset - arena_start_);
  }
  const std::vector<Event>& materialized();

 private:
  void trim();
  std::size_t limit_ = 0;
  std::size_t start_ = 0;  // position of events_[0]
  std::vector<Packed> events_;
  uint64_t arena_start_ = 0;  // offset of arena_[0]
  std::vector<uint8_t> arena_;
  std::vector<Event> public_;  // record(): events_ from public_start_ on, made on demand
  std::size_t public_start_ = 0;
};

// Receives the protocol steps a ProtocolDecoder finds.
class StepSink {
 public:
  virtual void step(const Step& step) = 0;

 protected:
  ~StepSink() = default;
};

// The one decoder from the record to the protocol: fed the recorded calls in order, it hands
// each step to its sink once the step is complete: a command of fixed length with its last
// data byte (surplus bytes are stray data), a RAM write when the next step begins or at
// flush(). Unknown commands keep every data byte that follows.
class ProtocolDecoder {
 public:
  explicit ProtocolDecoder(StepSink& sink);
  void feed(const Packed& event, std::size_t position, const uint8_t* bytes);
  void flush();  // hands over the command being received, if any
  void restart();

 private:
  void emit(Step::Kind kind, std::size_t position);
  StepSink& sink_;
  Step pending_{};
  bool in_command_ = false;
  int length_ = -1;            // of the command being received, from the table; -1 unknown or any
  bool busy_waiting_ = false;  // the last step was a busy wait: further reads extend it
};

// The text trace (EPD_SIM_TRACE): one line per protocol step and per note (frame shown, wake,
// violation), each written as soon as it is known, with its record position. A trace that
// cannot be written is reported on stderr once and in the summary.
class TraceWriter final : public StepSink {
 public:
  TraceWriter() : decoder_(*this) {}
  void open(const std::string& path);
  bool active() const { return fd_ >= 0; }
  void feed(const Packed& event, std::size_t position, const uint8_t* bytes) {
    decoder_.feed(event, position, bytes);
  }
  void note(std::size_t position, const std::string& text);
  void close();
  const std::string& error() const { return error_; }  // empty while all is written
  bool wrote() const { return wrote_; }                // a line reached the file
  void step(const Step& step) override;

 private:
  void line(std::size_t position, const std::string& text);
  ProtocolDecoder decoder_;
  int fd_ = -1;
  bool wrote_ = false;
  std::string path_;
  std::string error_;
};

// What the virtual panel keeps of each frame and fault: the observer of the controller that
// fills State::frames and State::violations, writes the frame files and notes both in the
// trace.
class Keeper final : public PanelObserver {
 public:
  void frame_shown(const PanelController& panel, const UpdateOptions& update) override;
  void fault(const std::string& what) override;
  void woke(const PanelController& panel) override;
};

struct State {
  bool started = false;       // reset() or program mode has configured the panel
  bool program_mode = false;  // configured from the environment, checked at exit
  Config config;
  Clock::time_point start{};  // of the session
  Clock::time_point now{};    // of the call being handled, as recorded
  Recorder record;
  std::vector<Violation> violations;  // with a bounded record, the first kMaxKeptViolations
  uint64_t violation_count = 0;       // all of them
  std::vector<std::string> pending_violations;  // of the call being handled, until recorded
  bool recorded = false;  // the call being handled is in the record, at `current`
  std::size_t current = 0;
  std::vector<Frame> frames;
  std::map<int, Handle> handles;
  int next_handle = 1;
  std::array<Line, kGpioCount> lines{};
  PanelController panel;
  Keeper keeper;
  TraceWriter trace;
  std::size_t serial_next = 0;  // next byte of config.serial_rx to deliver
  uint64_t spi_writes = 0;      // lgSpiWrite calls so far, for Config::spi_writes_fail_from
  uint64_t spi_transfers = 0;   // lgSpiWrite calls that sent their bytes
  uint64_t spi_bytes = 0;
  uint64_t panel_bytes = 0;     // of them, those on the panel's channel
  uint64_t steady_granted = 0;  // reads the last grant of Steady allowed
  Clock::time_point steady_since{};
  double read_ns = 1000;  // estimated time between two reads of the poll
  bool png_failure_reported = false;
  std::vector<std::string> file_problems;  // reported on stderr as they happen, for the report
};

// The last part of a path: "epd-frames/01-fast.png" -> "01-fast.png".
inline std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

State& state();

// Busy-line reads answered without the clock: while the controller promises the line stays
// as it is, a read of the driver's tight poll costs a counter step. Plain data, set up before
// any code runs, so the hot path touches nothing else. Any other call ends it.
struct Steady {
  uint64_t reads = 0;  // left before the clock is read again
  int handle = -1;
  int gpio = -1;  // the panel's busy line
  int level = 0;
  uint64_t* repeat = nullptr;  // of the record's last event, the read being repeated
};
extern Steady steady;

// The session's Config::wiring, as plain data that the calls on every byte read directly.
extern PanelWiring wired;

// Configures the panel from the environment on the first call of a program that never called
// reset(). Every lg* function and the board test call it first.
void start_if_needed();

// A fault found while handling the current call, noted against it.
void violation(const std::string& what);
void add_violation(std::size_t position, const std::string& what);

// True for an SPI handle (open or closed) on the panel's bus and channel.
bool on_panel_channel(int handle);

// Writes a file through `write` under a temporary name beside `path`, then renames it into
// place; a symbolic link at `path` is left alone (and the write fails). False on failure,
// with `error` saying why.
bool replace_file(const std::string& path, const std::function<bool(std::FILE*)>& write,
                  std::string* error);

// Output (preview.cpp, report.cpp).
void write_frame_files(Frame& frame, int number);
bool prepare_out_dir(const std::string& dir, std::string& error);
bool write_report(std::string& file);  // index.html beside the frames; the file written
// A file problem (a symbolic link in the way, a write that failed): on stderr once each.
void report_file_problem(const std::string& what);

}  // namespace vpanel::detail

#endif
