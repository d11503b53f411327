// A session of the virtual panel: from reset() (tests) or from the first lgpio call of a
// program that never called it (program mode, configured from the environment and checked at
// exit) to the next reset. Also what tests read back: the record, frames, violations, lines,
// registers and RAM.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "internal.h"

namespace vpanel {

namespace detail {

State& state() {
  static State s = [] {
    State fresh;
    power_on(fresh.panel);
    return fresh;
  }();
  return s;
}

void violation(std::string what) { state().pending_violations.push_back(std::move(what)); }

void add_violation(std::size_t event, const std::string& what) {
  State& s = state();
  // A folded call repeats its fault with every repetition; one note of it is enough.
  if (!s.violations.empty() && s.violations.back().event == event &&
      s.violations.back().what == what) {
    return;
  }
  s.violations.push_back(Violation{event, what});
  trace_note(event, "violation: " + what);
}

namespace {

void begin_session(const Config& config) {
  trace_close();
  State& s = state();
  s = State{};
  s.started = true;
  s.config = config;
  power_on(s.panel);
  trace_open(config.trace_path);
}

// Creates the frame folder and removes the frames an earlier run left in it, and nothing else.
bool prepare_out_dir(const std::string& dir, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    error = "EPD_SIM_OUT is '" + dir + "', which is not a folder that can be created (" +
            (ec ? ec.message() : "a file of that name exists") +
            "); use a folder path, or \"-\" for no pictures";
    return false;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    if (entry.is_regular_file(ec) && is_frame_file(entry.path().filename().string())) {
      fs::remove(entry.path(), ec);
    }
  }
  return true;
}

void at_exit() {
  State& s = state();
  if (!s.program_mode) return;
  if (awake_after_use()) {
    add_violation(s.record.size(), "the panel was left awake: no deep sleep after it was used");
  }
  trace_close();
  std::fprintf(stderr, "%s\n", summary().c_str());
}

std::string base_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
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
    std::error_code ec;  // a folder that cannot be made shows as frames without a file
    std::filesystem::create_directories(config.out_dir, ec);
  }
}

const Config& config() { return state().config; }
const std::vector<Event>& record() { return state().record; }
const std::vector<Frame>& frames() { return state().frames; }
const std::vector<Violation>& violations() { return state().violations; }

LineState line(int gpio) {
  if (gpio < 0 || gpio >= detail::kGpioCount) return LineState{};
  return state().lines[gpio].state;
}

Registers registers() { return state().panel.regs; }
const uint8_t* ram_bw() { return state().panel.bw.data(); }
const uint8_t* ram_red() { return state().panel.red.data(); }
bool asleep() { return state().panel.asleep; }
bool awake_after_use() { return state().panel.used && !state().panel.asleep; }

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
      if (first.empty() || last.empty()) {
        text += " (not all could be written)";
      } else {
        text +=
            " (" + detail::base_name(first) + (n > 1 ? " .. " + detail::base_name(last) : "") + ")";
      }
    }
  }
  if (!s.config.trace_path.empty()) text += ", trace in " + s.config.trace_path;

  // The first few faults say where to look; the count says how many there are.
  constexpr std::size_t kListed = 3;
  const std::size_t faults = s.violations.size();
  if (faults == 0) return text + ", no protocol violations";
  text += ", " + std::to_string(faults) +
          (faults == 1 ? " protocol violation: " : " protocol violations: ");
  for (std::size_t i = 0; i < faults && i < kListed; i++) {
    if (i > 0) text += "; ";
    text += "#" + std::to_string(s.violations[i].event) + " " + s.violations[i].what;
  }
  if (faults > kListed) text += "; ...";
  return text;
}

}  // namespace vpanel
