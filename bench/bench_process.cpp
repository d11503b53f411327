// The epd tool as a whole process: wall-clock time and peak resident size of each run, beside
// the tool as it was before libvips (bench/build-before makes it) and beside its peers doing
// the same job, in one run, so that the goals stated against that tool read off one table.
//
//   bench/build-before && build/bench/epd_bench_process
//
// Each "Process/..." case spawns every contender through epd_bench_spawn (see spawn.c for why)
// with standard input, output and error on /dev/null, one warm-up run each, then the timed
// runs in turns (tool, before, peers, tool, ...) so that a change in the machine's load falls
// on all alike. `ms` is the median of the runs (`min_ms` the fastest, `cpu_ms` the median of
// user and system time, which libvips's threads can make more than `ms`); `peak_MB` is the
// highest ru_maxrss of the runs (MiB), as wait4 reports it for that child. Ratios are ours
// over before's; a peer's lead is its time over ours. (Google Benchmark's own CPU column is the
// benchmark's, not the tool's.)
//
// The before tool is EPD_BEFORE_TOOL, else build/bench/before/epd; where neither is there, the
// figures against it are skipped with a message. Peers, where installed, resize the picture to
// fit 296 x 128 on white and dither it to 1 bit with Floyd-Steinberg, as `epd render` does:
//   convert IN -resize 296x128 -background white -gravity center -extent 296x128
//           -dither FloydSteinberg -monochrome OUT.png                  (ImageMagick)
//   python3 fit.py IN OUT.png  (PIL: thumbnail, on a white 296 x 128 page, convert("1"))
// The panel is the virtual one, its frames, the state file and the config folder in a temporary
// folder; `render -o` and `text -o` do not touch the panel at all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_pictures.h"
#include "tests/heif_grid.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path the_folder;      // the temporary folder: pictures, outputs, frames, state
std::string the_spawn;    // epd_bench_spawn
std::string the_tool;     // this build's epd
std::string the_before;   // the tool before libvips, or empty
std::string the_convert;  // ImageMagick's convert, or empty
std::string the_python;   // a python3 with PIL, or empty
int the_runs_override = 0;

// One run as epd_bench_spawn saw it.
struct Run {
  int status = -1;
  double ms = 0;
  double mb = 0;
  double cpu_ms = 0;  // user and system
};

// The last line said on standard error: the message, even after a traceback.
std::string last_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last.empty() ? "(nothing on standard error)" : last;
}

// Runs `command` once through epd_bench_spawn; its standard error goes to `err_file` (empty:
// /dev/null). False, with `error`, where the run could not be made or read.
bool spawn_once(const std::vector<std::string>& command, const std::string& err_file, Run& run,
                std::string& error) {
  std::vector<std::string> args = {the_spawn};
  if (!err_file.empty()) args.insert(args.end(), {"-e", err_file});
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, the_spawn.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    error = the_spawn + ": " + std::strerror(rc);
    return false;
  }
  std::string out;
  char buffer[256];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  long long ns = 0;
  long kb = 0;
  long long cpu = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%d %lld %ld %lld", &code, &ns, &kb, &cpu) != 4) {
    error = "epd_bench_spawn failed on " + command[0];
    return false;
  }
  run.status = code;
  run.ms = static_cast<double>(ns) / 1e6;
  run.mb = static_cast<double>(kb) / 1024.0;
  run.cpu_ms = static_cast<double>(cpu) / 1e6;
  return true;
}

// Whether `command` runs and exits with 0 (its output discarded).
bool runs_cleanly(const std::vector<std::string>& command) {
  Run run;
  std::string error;
  return spawn_once(command, "", run, error) && run.status == 0;
}

struct Contender {
  std::string who;  // "epd", "before", "convert", "PIL"
  std::vector<std::string> command;
  int runs;
};

struct Figures {
  bool ok = false;
  int status = 0;   // where not ok: its exit status, or -1 where it could not be run
  std::string why;  // where not ok
  std::vector<double> ms, cpu_ms;
  double peak_mb = 0;

  static double median_of(std::vector<double> sorted) {
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  double median() const { return median_of(ms); }
  double fastest() const { return *std::min_element(ms.begin(), ms.end()); }
};

// Each contender once to warm up (and to see that it can do the job), then the timed runs in
// turns.
std::vector<Figures> measure(const std::vector<Contender>& contenders) {
  std::vector<Figures> figures(contenders.size());
  const std::string err_file = (the_folder / "stderr.txt").string();
  auto failed = [&](std::size_t i, const Run& run, const std::string& error, bool spawned) {
    figures[i].ok = false;
    figures[i].status = spawned ? run.status : -1;
    figures[i].why =
        !spawned ? error : "exit status " + std::to_string(run.status) + ": " + last_line(err_file);
  };
  for (std::size_t i = 0; i < contenders.size(); i++) {
    Run run;
    std::string error;
    const bool spawned = spawn_once(contenders[i].command, err_file, run, error);
    if (!spawned || run.status != 0) {
      failed(i, run, error, spawned);
      continue;
    }
    figures[i].ok = true;
  }
  int most = 0;
  for (const Contender& c : contenders) most = std::max(most, c.runs);
  for (int k = 0; k < most; k++) {
    for (std::size_t i = 0; i < contenders.size(); i++) {
      if (!figures[i].ok || k >= contenders[i].runs) continue;
      Run run;
      std::string error;
      if (!spawn_once(contenders[i].command, "", run, error) || run.status != 0) {
        // Once more with its standard error kept, to say why.
        const bool spawned = spawn_once(contenders[i].command, err_file, run, error);
        failed(i, run, error, spawned);
        continue;
      }
      figures[i].ms.push_back(run.ms);
      figures[i].cpu_ms.push_back(run.cpu_ms);
      figures[i].peak_mb = std::max(figures[i].peak_mb, run.mb);
    }
  }
  return figures;
}

// A row of the summary printed at the end.
struct Row {
  std::string figure, value, before, ratio, goal, verdict, then;
};
std::vector<Row> the_summary;

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string verdict(bool met) { return met ? "met" : "short"; }

struct Case {
  std::string name;               // after "Process/"
  std::vector<std::string> args;  // the tool's, OUT standing for its output file
  fs::path input;                 // the picture given to the peers; empty: no peers
  int runs;
  int peer_runs;
  double goal_ratio;             // time at most this times before's; 0: none
  double goal_ms;                // time under this; 0: none
  double goal_mb;                // peak resident size under this; 0: none
  bool leads;                    // the lead over the peers is a goal
  std::string then_ms, then_mb;  // before's figures as noted when it was current
  // Further peers doing the decoder's part of the job (IN and OUT stand for the picture and
  // an output file), each with the most our time may be of theirs (0: no goal).
  struct Peer {
    std::string who;
    std::vector<std::string> command;
    double goal_ratio;
  };
  std::vector<Peer> peers = {};
};

std::vector<std::string> with_output(std::vector<std::string> args, const std::string& out) {
  for (std::string& a : args) {
    if (a == "OUT") a = out;
  }
  return args;
}

int runs_of(int runs) { return the_runs_override > 0 ? the_runs_override : runs; }

// The peers' own lead goals: ImageMagick was 20 to 35 times slower and PIL 5 to 9 times on the
// JPEG; the lead is kept while it stays at least the lower end.
constexpr double kConvertLead = 20, kPilLead = 5;

void peer_rows(const Case& c, const std::vector<Figures>& figures, std::size_t first_peer,
               double ms);

void BM_Process(benchmark::State& state, const Case& c) {
  if (c.args.empty() || (c.args.size() > 1 && c.args[1].empty())) {
    state.SkipWithError("the test picture could not be made");
    return;
  }
  const std::string out = (the_folder / "out").string();
  std::vector<Contender> contenders = {
      {"epd", with_output(c.args, out + "-epd.png"), runs_of(c.runs)}};
  contenders[0].command.insert(contenders[0].command.begin(), the_tool);
  const std::size_t none = static_cast<std::size_t>(-1);
  std::size_t before = none, convert = none, pil = none;
  if (!the_before.empty()) {
    before = contenders.size();
    contenders.push_back({"before", with_output(c.args, out + "-before.png"), runs_of(c.runs)});
    contenders.back().command.insert(contenders.back().command.begin(), the_before);
  }
  // The whole-job peers only where the case times them: one with no timed runs has no figures.
  if (!c.input.empty() && !the_convert.empty() && runs_of(c.peer_runs) > 0) {
    convert = contenders.size();
    contenders.push_back({"convert",
                          {the_convert, c.input.string(), "-resize", "296x128", "-background",
                           "white", "-gravity", "center", "-extent", "296x128", "-dither",
                           "FloydSteinberg", "-monochrome", out + "-convert.png"},
                          runs_of(c.peer_runs)});
  }
  if (!c.input.empty() && !the_python.empty() && runs_of(c.peer_runs) > 0) {
    pil = contenders.size();
    contenders.push_back(
        {"PIL",
         {the_python, "-I", (the_folder / "fit.py").string(), c.input.string(), out + "-pil.png"},
         runs_of(c.peer_runs)});
  }

  const std::size_t first_peer = contenders.size();
  for (const Case::Peer& peer : c.peers) {
    std::vector<std::string> command = peer.command;
    for (std::string& a : command) {
      if (a == "IN") a = c.input.string();
      if (a == "OUT") a = out + "-peer.png";
    }
    contenders.push_back({peer.who, command, runs_of(c.runs)});
  }

  std::vector<Figures> figures;
  for (auto _ : state) {
    figures = measure(contenders);
    state.SetIterationTime(figures[0].ok ? figures[0].median() / 1000 : 0);
  }
  const Figures& ours = figures[0];
  if (!ours.ok) {
    state.SkipWithError(("epd: " + ours.why).c_str());
    the_summary.push_back({c.name, "failed", "", "", "", "short", ours.why});
    return;
  }
  const double ms = ours.median();
  state.counters["ms"] = ms;
  state.counters["min_ms"] = ours.fastest();
  state.counters["cpu_ms"] = Figures::median_of(ours.cpu_ms);
  state.counters["peak_MB"] = ours.peak_mb;
  state.counters["runs"] = static_cast<double>(ours.ms.size());

  // Before's columns: its figure, or why there is none.
  const Figures* was = before != none && figures[before].ok ? &figures[before] : nullptr;
  std::string no_before;
  if (the_before.empty()) {
    no_before = "no tool";
  } else if (!was) {
    const int status = figures[before].status;
    no_before = status > 0 ? "exit " + std::to_string(status) : "failed";
  }
  if (before != none && !was)
    std::fprintf(stderr, "bench: %s: the before tool could not: %s\n", c.name.c_str(),
                 figures[before].why.c_str());
  if (was) {
    state.counters["before_ms"] = was->median();
    state.counters["before_MB"] = was->peak_mb;
    state.counters["ratio"] = ms / was->median();
    state.counters["MB_ratio"] = ours.peak_mb / was->peak_mb;
  }
  if (c.goal_ratio > 0) state.counters["goal_ratio"] = c.goal_ratio;
  if (c.goal_ms > 0) state.counters["goal_ms"] = c.goal_ms;
  if (c.goal_mb > 0) state.counters["goal_MB"] = c.goal_mb;

  // The time's row: against before's time, or against a time of its own.
  Row time{c.name + " time",
           format("%.1f ms", ms) + format(" (min %.1f)", ours.fastest()),
           was ? format("%.1f ms", was->median()) : no_before,
           was ? format("%.2fx", ms / was->median()) : "",
           "",
           "",
           c.then_ms};
  if (c.goal_ratio > 0) {
    time.goal = format("<= %.1fx before", c.goal_ratio);
    time.verdict = was ? verdict(ms <= c.goal_ratio * was->median()) : "unknown";
  } else if (c.goal_ms > 0) {
    time.goal = format("< %.0f ms", c.goal_ms);
    time.verdict = verdict(ms < c.goal_ms);
  }
  the_summary.push_back(time);
  Row memory{c.name + " peak RSS",
             format("%.1f MB", ours.peak_mb),
             was ? format("%.1f MB", was->peak_mb) : no_before,
             was ? format("%.2fx", ours.peak_mb / was->peak_mb) : "",
             "",
             "",
             c.then_mb};
  if (c.goal_mb > 0) {
    memory.goal = format("< %.0f MB", c.goal_mb);
    memory.verdict = verdict(ours.peak_mb < c.goal_mb);
  }
  the_summary.push_back(memory);

  // The peers: their figures, their lead over us and over before.
  for (std::size_t i : {convert, pil}) {
    if (i == none) continue;
    const std::string& who = contenders[i].who;
    if (!figures[i].ok) {
      std::fprintf(stderr, "bench: %s: %s could not: %s\n", c.name.c_str(), who.c_str(),
                   figures[i].why.c_str());
      const int status = figures[i].status;
      the_summary.push_back({c.name + " " + who + " lead",
                             status > 0 ? "exit " + std::to_string(status) : "failed", "", "", "",
                             "", ""});
      continue;
    }
    const double peer = figures[i].median();
    state.counters[who + "_ms"] = peer;
    state.counters[who + "_MB"] = figures[i].peak_mb;
    state.counters[who + "_lead"] = peer / ms;
    if (was) state.counters[who + "_lead_before"] = peer / was->median();
    Row lead{c.name + " " + who + " lead",
             format("%.1fx", peer / ms) + format(" (%.0f ms)", peer),
             was ? format("%.1fx", peer / was->median()) : no_before,
             "",
             "",
             "",
             ""};
    if (c.leads) {
      const double goal = who == "convert" ? kConvertLead : kPilLead;
      lead.goal = format(">= %.0fx", goal);
      lead.verdict = verdict(peer / ms >= goal);
      lead.then = who == "convert" ? "20-35x" : "5-9x";
    }
    the_summary.push_back(lead);
  }
  peer_rows(c, figures, first_peer, ms);
}

// The rows of a case's further peers: their time and peak, ours over theirs, and the goal.
void peer_rows(const Case& c, const std::vector<Figures>& figures, std::size_t first_peer,
               double ms) {
  for (std::size_t k = 0; k < c.peers.size(); k++) {
    const Case::Peer& peer = c.peers[k];
    const Figures& f = figures[first_peer + k];
    if (!f.ok) {
      std::fprintf(stderr, "bench: %s: %s could not: %s\n", c.name.c_str(), peer.who.c_str(),
                   f.why.c_str());
      the_summary.push_back({c.name + " vs " + peer.who, "failed", "", "", "", "", ""});
      continue;
    }
    Row row{
        c.name + " vs " + peer.who,
        format("%.1f ms", ms) + format(" vs %.1f", f.median()) + format(" (%.0f MB)", f.peak_mb),
        "",
        format("%.2fx", ms / f.median()),
        "",
        "",
        ""};
    if (peer.goal_ratio > 0) {
      row.goal = format("<= %.1fx theirs", peer.goal_ratio);
      row.verdict = verdict(ms <= peer.goal_ratio * f.median());
    }
    the_summary.push_back(row);
  }
}

void print_summary() {
  if (the_summary.empty()) return;
  std::fprintf(stderr, "\n%-36s %-26s %-12s %-7s %-16s %-7s %s\n", "figure", "now", "before",
               "ratio", "goal", "", "noted before");
  for (const Row& r : the_summary) {
    std::fprintf(stderr, "%-36s %-26s %-12s %-7s %-16s %-7s %s\n", r.figure.c_str(),
                 r.value.c_str(), r.before.c_str(), r.ratio.c_str(), r.goal.c_str(),
                 r.verdict.c_str(), r.then.c_str());
  }
  std::fprintf(stderr,
               "(ms: median of the runs; MB: the highest ru_maxrss of the runs, MiB; a lead is "
               "the peer's time over the tool's, before's column the same over before's)\n");
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// `name` in PATH, or empty.
std::string in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (end > start && executable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

// The first of `candidates` that exists, else `name` from PATH.
std::string find_program(const std::vector<std::string>& candidates, const std::string& name) {
  for (const std::string& c : candidates) {
    if (executable(c)) return c;
  }
  return in_path(name);
}

const char* const kPilScript = R"(import sys
from PIL import Image

W, H = 296, 128
with Image.open(sys.argv[1]) as image:
    image.thumbnail((W, H))  # what PIL's users call: it lets the JPEG decoder shrink first
    image = image.convert("L")
    page = Image.new("L", (W, H), 255)
    page.paste(image, ((W - image.width) // 2, (H - image.height) // 2))
    page.convert("1").save(sys.argv[2])  # Floyd-Steinberg, PIL's default
)";

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (vips_init(argv[0]) != 0) return 1;
  char folder_template[] = "/tmp/epd-bench-process-XXXXXX";
  if (!::mkdtemp(folder_template)) {
    std::perror("bench: mkdtemp");
    return 1;
  }
  the_folder = folder_template;
  for (const char* sub : {"frames", "state", "config"}) fs::create_directories(the_folder / sub);
  // The tool's panel, state file and config in the temporary folder, never the user's.
  ::setenv("EPD_SIM_OUT", (the_folder / "frames").c_str(), 1);
  ::setenv("EPD_SIM_TIME", "fast", 1);
  ::setenv("XDG_STATE_HOME", (the_folder / "state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (the_folder / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (the_folder / "cache").c_str(), 1);  // the families remembered
  if (const char* runs = std::getenv("EPD_BENCH_RUNS")) the_runs_override = std::atoi(runs);

  the_spawn = EPD_BENCH_SPAWN;
  the_tool = EPD_BENCH_TOOL;
  const char* before_env = std::getenv("EPD_BEFORE_TOOL");
  const std::string before =
      before_env && *before_env ? before_env : EPD_BENCH_BINARY_DIR "/bench/before/epd";
  if (executable(before)) {
    the_before = before;
    std::fprintf(stderr, "bench: before is %s\n", before.c_str());
  } else {
    std::fprintf(stderr,
                 "bench: no before tool at %s (run bench/build-before, or set EPD_BEFORE_TOOL): "
                 "its figures, the ratios and the goals against it are skipped\n",
                 before.c_str());
  }

  std::string source;
  const std::vector<uint8_t> jpeg = benchpictures::large_jpeg(source);
  const fs::path jpeg_path = the_folder / "photo-4000x3000.jpg";
  benchpictures::write_bytes(jpeg_path, jpeg);
  std::fprintf(stderr, "bench: the 4000 x 3000 JPEG is %s, %zu bytes\n", source.c_str(),
               jpeg.size());
  auto made = [&](const char* name, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) {
      std::fprintf(stderr, "bench: libvips could not make %s\n", name);
      return std::string();
    }
    const fs::path path = the_folder / name;
    benchpictures::write_bytes(path, bytes);
    return path.string();
  };
  const std::string png_small =
      made("screen-296x128.png", benchpictures::remade(jpeg, 296, 128, ".png"));
  const std::string png1080 =
      made("photo-1920x1080.png", benchpictures::remade(jpeg, 1920, 1080, ".png"));
  const std::string heic =
      made("photo-6000x4000.heic", benchpictures::remade(jpeg, 6000, 4000, ".heic[Q=80]"));
  auto large = [&](const char* name, int side, bool noisy) {
    const fs::path path = the_folder / name;
    const auto start = Clock::now();
    if (!benchpictures::write_large_png(path, side, side, noisy)) {
      std::fprintf(stderr, "bench: %s could not be written\n", path.c_str());
      return std::string();
    }
    std::fprintf(stderr, "bench: %s: %.1f MB, made in %.1f s\n", name,
                 static_cast<double>(fs::file_size(path)) / 1e6,
                 std::chrono::duration<double>(Clock::now() - start).count());
    return path.string();
  };
  const std::string webp =
      made("photo-4000x3000.webp", benchpictures::remade(jpeg, 4000, 3000, ".webp[Q=80]"));
  const std::string avif =
      made("photo-4000x3000.avif", benchpictures::remade(jpeg, 4000, 3000, ".avif[Q=50,speed=8]"));
  const std::string tiff_tiles =
      made("photo-8000x8000-tiles.tif",
           benchpictures::remade(jpeg, 8000, 8000, ".tif[tile,compression=deflate]"));
  const std::string tiff_strips =
      made("photo-8000x8000-strips.tif",
           benchpictures::remade(jpeg, 8000, 8000, ".tif[compression=deflate]"));
  // A phone's picture: 4032 x 3024 in a grid of 512 x 512 HEVC tiles (see tests/heif_grid.h).
  const std::string grid = made("phone-4032x3024-grid.heic", [&] {
    const std::vector<uint8_t> rgb = benchpictures::remade_rgb(jpeg, 4032, 3024);
    return rgb.empty() ? rgb : heifgrid::grid_heic(rgb, 4032, 3024, 512, 60);
  }());
  const std::string png8000 = large("noisy-8000x8000.png", 8000, true);
  const std::string png20000 = large("smooth-20000x20000.png", 20000, false);

  the_convert = find_program({"/usr/bin/convert"}, "convert");
  if (!the_convert.empty() && !runs_cleanly({the_convert, "-version"})) the_convert.clear();
  if (the_convert.empty())
    std::fprintf(stderr, "bench: ImageMagick's convert is not installed: no figures of it\n");
  the_python = find_program({"/usr/bin/python3"}, "python3");
  if (!the_python.empty() && !runs_cleanly({the_python, "-I", "-c", "import PIL"}))
    the_python.clear();
  if (the_python.empty())
    std::fprintf(stderr, "bench: no python3 with PIL (python3-pil): no figures of it\n");
  { std::ofstream(the_folder / "fit.py") << kPilScript; }
  // The decoders' peers: libvips's own thumbnail to the view's size, and the formats' own tools
  // decoding at a scale (their floor), where installed.
  const std::string vips = find_program({"/usr/bin/vips"}, "vips");
  const std::string djpeg = find_program({"/usr/bin/djpeg"}, "djpeg");
  const std::string dwebp = find_program({"/usr/bin/dwebp"}, "dwebp");
  std::vector<Case::Peer> thumbnail, jpeg_floor, webp_floor;
  if (!vips.empty())
    thumbnail = {
        {"vips thumbnail", {vips, "thumbnail", "IN", "OUT", "296", "--height", "128"}, 1.0}};
  if (!djpeg.empty())
    jpeg_floor = {{"djpeg -scale 1/8", {djpeg, "-scale", "1/8", "-outfile", "OUT", "IN"}, 1.3}};
  if (!dwebp.empty())
    webp_floor = {{"dwebp -scale", {dwebp, "-scale", "592", "444", "-yuv", "IN", "-o", "OUT"}, 0}};
  for (const char* missing : {vips.empty() ? "vips (libvips-tools)" : nullptr,
                              djpeg.empty() ? "djpeg (libjpeg-turbo-progs)" : nullptr,
                              dwebp.empty() ? "dwebp (webp)" : nullptr}) {
    if (missing) std::fprintf(stderr, "bench: %s is not installed: no figures of it\n", missing);
  }
  auto with = [](std::vector<Case::Peer> a, const std::vector<Case::Peer>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  static std::vector<Case> cases = {
      {"render/jpeg_4000x3000",
       {"render", jpeg_path.string(), "-o", "OUT"},
       jpeg_path,
       11,
       5,
       1.2,
       0,
       64,
       true,
       "29 ms",
       "6 MB",
       with(thumbnail, jpeg_floor)},
      {"render/png_1920x1080",
       {"render", png1080, "-o", "OUT"},
       png1080,
       11,
       5,
       0.5,
       0,
       0,
       false,
       "70-100 ms",
       ""},
      // Its YCbCr 4:2:0 planes are 36 MB (34.3 MiB); the goal is those and a fifth.
      {"render/heic_6000x4000",
       {"render", heic, "-o", "OUT"},
       heic,
       5,
       3,
       0,
       1000,
       41.2,
       false,
       "",
       "264 MB",
       thumbnail},
      {"render/heic_grid_4032x3024",
       {"render", grid, "-o", "OUT"},
       grid,
       5,
       0,
       0,
       0,
       64,
       false,
       "",
       "",
       thumbnail},
      {"render/avif_4000x3000",
       {"render", avif, "-o", "OUT"},
       avif,
       5,
       0,
       0,
       0,
       64,
       false,
       "",
       "",
       thumbnail},
      {"render/webp_4000x3000",
       {"render", webp, "-o", "OUT"},
       webp,
       7,
       0,
       0,
       0,
       32,
       false,
       "210 ms",
       "126 MB",
       with(thumbnail, webp_floor)},
      {"render/tiff_8000x8000_tiles",
       {"render", tiff_tiles, "-o", "OUT"},
       tiff_tiles,
       3,
       0,
       0,
       0,
       64,
       false,
       "",
       "",
       thumbnail},
      {"render/tiff_8000x8000_strips",
       {"render", tiff_strips, "-o", "OUT"},
       tiff_strips,
       3,
       0,
       0,
       0,
       64,
       false,
       "",
       "",
       thumbnail},
      {"render/png_8000x8000_noisy",
       {"render", png8000, "-o", "OUT"},
       "",
       5,
       0,
       0,
       0,
       64,
       false,
       "",
       ""},
      {"render/png_20000x20000",
       {"render", png20000, "-o", "OUT"},
       "",
       3,
       0,
       0,
       0,
       64,
       false,
       "",
       ""},
      {"text", {"text", "Back at 3 pm", "-o", "OUT"}, "", 21, 0, 2, 0, 0, false, "8.5 ms", ""},
      // A family named: looked up through fontconfig by the first run, then remembered (the
      // peer is the same command told of no cache folder, through env, which costs it a little
      // more than an exec).
      {"text/family",
       {"text", "--font", "DejaVu Sans", "Hi", "-o", "OUT"},
       "",
       21,
       0,
       0,
       0,
       0,
       false,
       "",
       "",
       {{"epd, no families remembered",
         {"/usr/bin/env", "-u", "XDG_CACHE_HOME", "-u", "HOME", the_tool, "text", "--font",
          "DejaVu Sans", "Hi", "-o", "OUT"},
         0.7}}},
      {"render/png_296x128",
       {"render", png_small, "-o", "OUT"},
       "",
       21,
       0,
       1.3,
       0,
       0,
       false,
       "5.9 ms",
       ""},
      {"version", {"--version"}, "", 21, 0, 1.3, 0, 0, false, "5 ms", ""},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(("Process/" + c.name).c_str(), BM_Process, c)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  fs::remove_all(the_folder);
  vips_shutdown();
  return 0;
}
