// A session of the virtual panel: from reset() (tests) or from the first lgpio call of a
// program that never called it (program mode, configured from the environment, checked and
// summed up at exit) to the next reset. Also what tests read back, and the Keeper, the
// observer that turns what the controller does into frames and violations.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal.h"

namespace vpanel {

namespace detail {

State& state() {
  static State s;
  return s;
}

Steady steady;
PanelWiring wired;

void violation(const std::string& what) {
  State& s = state();
  if (s.recorded) {
    add_violation(s.current, what);
  } else {
    s.pending_violations.push_back(what);
  }
}

void add_violation(std::size_t position, const std::string& what) {
  State& s = state();
  // A folded call repeats its fault with every repetition; one note of it is enough.
  if (!s.violations.empty() && s.violations.back().event == position &&
      s.violations.back().what == what) {
    return;
  }
  s.violation_count++;
  s.trace.note(position, "violation: " + what);
  // A program that goes wrong on every call keeps the first ones and counts the rest.
  constexpr std::size_t kMaxKeptViolations = 1000;
  if (s.config.record_limit > 0 && s.violations.size() >= kMaxKeptViolations) return;
  s.violations.push_back(Violation{position, what});
}

void report_file_problem(const std::string& what) {
  State& s = state();
  for (const std::string& seen : s.file_problems) {
    if (seen == what) return;
  }
  s.file_problems.push_back(what);
  std::fprintf(stderr, "virtual panel: %s\n", what.c_str());
}

void Keeper::frame_shown(const PanelController& panel, const UpdateOptions& update) {
  State& s = state();
  Frame frame;
  frame.kind = update.kind;
  frame.partial = update.partial;
  frame.option = panel.registers().update2;
  frame.windows = panel.windows();
  frame.event = s.current;
  frame.time_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.now - s.start).count());
  frame.refresh_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(update.duration).count());
  frame.bw = panel.bw();
  const int number = static_cast<int>(s.frames.size()) + 1;
  write_frame_files(frame, number);
  if (!s.config.keep_planes) frame.bw = std::vector<uint8_t>{};
  char note[64];
  std::snprintf(note, sizeof note, "frame %02d shown (%s)", number, frame_kind_name(frame.kind));
  s.trace.note(s.current, note + (frame.file.empty() ? "" : ": " + frame.file));
  s.frames.push_back(std::move(frame));
}

void Keeper::fault(const std::string& what) { violation(what); }

void Keeper::woke(const PanelController&) {
  State& s = state();
  s.trace.note(s.current, "wakes from deep sleep");
}

namespace {

void begin_session(const Config& config) {
  State& s = state();
  s.trace.close();
  s.started = true;
  s.program_mode = false;
  s.config = config;
  s.start = s.now = Clock::now();
  s.record.clear(config.record_limit);
  s.violations.clear();
  s.violation_count = 0;
  s.pending_violations.clear();
  s.recorded = false;
  s.current = 0;
  s.frames.clear();
  s.handles.clear();
  s.next_handle = 1;
  s.lines = {};
  s.panel = PanelController(config.busy);
  s.panel.add_observer(&s.keeper);
  s.serial_next = 0;
  s.spi_writes = s.spi_transfers = s.spi_bytes = s.panel_bytes = 0;
  steady = Steady{};
  wired = config.wiring;
  s.steady_granted = 0;
  s.read_ns = 1000;
  s.png_failure_reported = false;
  s.file_problems.clear();
  s.trace.open(config.trace_path);
}

std::string report_file;  // index.html once written at exit

// The exit status of a strict run that broke the protocol: apart from the 0, 1 and 2 that
// programs of the stack use.
constexpr int kStrictExitStatus = 3;

void at_exit() {
  State& s = state();
  if (!s.program_mode) return;
  if (s.panel.used() && !s.panel.asleep()) {
    add_violation(s.record.next_position(),
                  "the panel was left awake: no deep sleep after it was used");
  }
  s.trace.close();
  if (!s.config.out_dir.empty()) write_report(report_file);
  std::fprintf(stderr, "%s\n", summary().c_str());
  if (s.config.strict && s.violation_count > 0) {
    // As the sanitizers do: the run's own status gives way to one that says the stack broke
    // the protocol. What the program wrote is flushed first; later exit handlers do not run.
    std::fflush(nullptr);
    std::_Exit(kStrictExitStatus);
  }
}

}  // namespace

void start_if_needed() {
  State& s = state();
  if (s.started) return;
  Config config;
  std::string error;
  if (!config_from_env(config, error) ||
      (!config.out_dir.empty() && !prepare_out_dir(config.out_dir, error))) {
    std::fprintf(stderr, "virtual panel: %s\n", error.c_str());
    std::exit(2);
  }
  begin_session(config);
  s.program_mode = true;
  std::atexit(at_exit);
}

}  // namespace detail

using detail::state;

void reset(const Config& config) {
  detail::begin_session(config);
  if (!config.out_dir.empty()) {
    std::string error;  // a folder that cannot be made shows as frames without a file
    detail::prepare_out_dir(config.out_dir, error);
  }
}

const Config& config() { return state().config; }
const std::vector<Frame>& frames() { return state().frames; }
const std::vector<Violation>& violations() { return state().violations; }

LineState line(int gpio) {
  if (gpio < 0 || gpio >= detail::kGpioCount) return LineState{};
  return state().lines[gpio].state;
}

const PanelController& controller() { return state().panel; }
Registers registers() { return state().panel.registers(); }
const uint8_t* ram_bw() { return state().panel.bw().data(); }
const uint8_t* ram_red() { return state().panel.red().data(); }
bool asleep() { return state().panel.asleep(); }
bool awake_after_use() { return state().panel.used() && !state().panel.asleep(); }

std::string summary() {
  const detail::State& s = state();
  std::string text = "virtual panel: ";
  const std::size_t n = s.frames.size();
  if (n == 0) {
    text += "no frames shown";
  } else {
    text += std::to_string(n) + (n == 1 ? " frame" : " frames");
    if (s.config.out_dir.empty()) {
      text += " (no pictures written)";
    } else {
      std::string dir = s.config.out_dir;
      if (dir.back() != '/') dir += '/';
      text += " in " + dir;
      const std::string first = s.frames.front().file, last = s.frames.back().file;
      std::string files;
      if (first.empty() || last.empty()) {
        files = "not all could be written";
      } else {
        files = detail::base_name(first) + (n > 1 ? " .. " + detail::base_name(last) : "");
      }
      if (!detail::report_file.empty()) files += ", " + detail::base_name(detail::report_file);
      text += " (" + files + ")";
    }
  }
  text += ", " + std::to_string(s.spi_transfers) +
          (s.spi_transfers == 1 ? " SPI transfer, " : " SPI transfers, ") +
          std::to_string(s.spi_bytes) + (s.spi_bytes == 1 ? " byte" : " bytes");
  if (!s.config.trace_path.empty()) {
    if (s.trace.error().empty()) {
      text += ", trace in " + s.config.trace_path;
    } else {
      text += ", trace " + s.config.trace_path +
              (s.trace.wrote() ? " incomplete (" : " not written (") + s.trace.error() + ")";
    }
  }

  // A program that talked to lines or a channel the panel is not on: say where it is.
  if (s.spi_transfers > 0 && s.panel_bytes == 0) {
    const PanelWiring& w = s.config.wiring;
    text += ", nothing reached the panel (it is wired to reset GPIO " + std::to_string(w.reset) +
            ", data/command GPIO " + std::to_string(w.dc) + ", busy GPIO " +
            std::to_string(w.busy) + ", SPI " + std::to_string(w.spi_bus) + "." +
            std::to_string(w.spi_channel) + ")";
  }

  // The first few faults say where to look; the count says how many there are.
  constexpr std::size_t kListed = 3;
  const uint64_t faults = s.violation_count;
  if (faults == 0) return text + ", no protocol violations";
  text += ", " + std::to_string(faults) +
          (faults == 1 ? " protocol violation: " : " protocol violations: ");
  for (std::size_t i = 0; i < s.violations.size() && i < kListed; i++) {
    if (i > 0) text += "; ";
    text += "#" + std::to_string(s.violations[i].event) + " " + s.violations[i].what;
  }
  if (faults > kListed) text += "; ...";
  return text;
}

}  // namespace vpanel
