// What the virtual panel costs, beside the figures it must stay under:
//   - a busy-line read in the driver's tight poll, beside an empty function call (the floor),
//     and from it the virtual panel's processor time in a demo run with realistic timing;
//   - heap allocations per recorded call once the record has grown, and in a whole demo run;
//   - the demo program itself in fast mode, with and without pictures: wall time, processor
//     time and peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lgpio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>

#include "app/demo.h"
#include "epd/2in9_epd.h"
#include "hal/lgpio_port.h"
#include "virtual_panel.h"

// Every heap allocation of this program is counted. (GCC takes the free() below for a
// mismatch, not seeing that the operator new above is the one that allocated.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<uint64_t> allocations{0};
}
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The panel's lines claimed and its channel open, the controller out of reset.
struct Link {
  int chip = lgGpiochipOpen(0);
  int spi = -1;
  Link() {
    lgGpioClaimOutput(chip, 0, vpanel::kResetPin, 1);
    lgGpioClaimOutput(chip, 0, vpanel::kDcPin, 0);
    lgGpioClaimInput(chip, LG_SET_PULL_UP, vpanel::kBusyPin);
    spi = lgSpiOpen(0, 0, 8000000, 0);
  }
  void send(uint8_t byte, int dc) {
    lgGpioWrite(chip, vpanel::kDcPin, dc);
    const char b = static_cast<char>(byte);
    lgSpiWrite(spi, &b, 1);
  }
};

__attribute__((noinline)) int empty_read(int handle, int gpio) {
  benchmark::DoNotOptimize(handle);
  return gpio & 1;
}

// The floor: what any function call in the poll costs.
void BM_PollFloor_EmptyCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(empty_read(1, 24));
}
BENCHMARK(BM_PollFloor_EmptyCall);

// Standard output of the stack's messages goes nowhere while it is alive.
struct Quiet {
  int saved;
  Quiet() {
    std::fflush(stdout);
    saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

// A panel whose busy line is held high. A stuck line answers like a long realistic refresh,
// without ever dropping under the benchmark.
int hold_busy_line_high() {
  vpanel::Config config;
  config.busy = vpanel::Busy::Stuck;
  config.record_limit = 1 << 14;
  vpanel::reset(config);
  Link link;
  link.send(0x12, 0);
  return link.chip;
}

// A read of the busy line, as the tight poll makes it.
void BM_BusyRead_HeldHigh(benchmark::State& state) {
  const int chip = hold_busy_line_high();
  for (auto _ : state) benchmark::DoNotOptimize(lgGpioRead(chip, vpanel::kBusyPin));
}
BENCHMARK(BM_BusyRead_HeldHigh);

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The busy time of a demo run, from its record: each software reset (10 ms) and each master
// activation, as long as its option makes a real panel take.
double demo_busy_seconds() {
  double seconds = 0;
  uint8_t option = 0;
  for (const vpanel::Command& c : vpanel::commands()) {
    if (c.code == 0x12) seconds += 0.010;
    if (c.code == 0x22 && !c.data.empty()) option = c.data[0];
    if (c.code == 0x20) {
      seconds += std::chrono::duration<double>(vpanel::decode_update(option).duration).count();
    }
  }
  return seconds;
}

// The virtual panel's processor time in a demo run with realistic timing: the reads the
// driver's tight poll makes in the run's busy time, times what the virtual panel spends on
// each, plus everything else it does, which the processor time of a whole fast run bounds
// (the stack's own share of that included).
void BM_RealisticRun_VirtualPanelCpu(benchmark::State& state) {
  double busy_seconds = 0, fast_cpu = 0, reads_per_second = 0, read_ns = 0, floor_ns = 0;
  for (auto _ : state) {
    {
      Quiet quiet;
      Gpio_release();
      vpanel::reset(vpanel::Config{});
      const double start = cpu_seconds();
      demo_run();
      fast_cpu = cpu_seconds() - start;
      busy_seconds = demo_busy_seconds();

      // The driver's own poll on a realistic partial refresh (0.4 s).
      vpanel::Config config;
      config.busy = vpanel::Busy::Realistic;
      config.record_limit = 1 << 14;
      Gpio_release();
      vpanel::reset(config);
      EPD_SetLink(EPD_LINK_BYTE);  // the demo's link and its tight poll
      EPD_GPIO_Init();
      EPD_HW_Init();  // out of reset, so that the refresh below is taken
    }
    Epaper_Write_Command(0x22);
    Epaper_Write_Data(0xFF);
    Epaper_Write_Command(0x20);
    const std::size_t mark = vpanel::record_start() + vpanel::record().size();
    const auto wall_start = std::chrono::steady_clock::now();
    Epaper_READBUSY();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    uint64_t reads = 0;
    const auto& record = vpanel::record();
    for (std::size_t i = mark - vpanel::record_start(); i < record.size(); i++) {
      if (record[i].op == vpanel::Op::GpioRead) reads += record[i].repeat;
    }
    reads_per_second = static_cast<double>(reads) / wall;

    // What the virtual panel spends on one of those reads, alone.
    const int chip = hold_busy_line_high();
    constexpr int kReads = 50000000;
    const double start = cpu_seconds();
    for (int i = 0; i < kReads; i++) benchmark::DoNotOptimize(lgGpioRead(chip, 24));
    read_ns = (cpu_seconds() - start) / kReads * 1e9;
    // The call itself is the caller's, whatever lgpio answers it.
    const double floor_start = cpu_seconds();
    for (int i = 0; i < kReads; i++) benchmark::DoNotOptimize(empty_read(chip, 24));
    floor_ns = (cpu_seconds() - floor_start) / kReads * 1e9;
  }
  const double run_reads = reads_per_second * busy_seconds;
  state.counters["busy_s_per_run"] = busy_seconds;
  state.counters["reads_per_run"] = run_reads;
  state.counters["poll_ns_per_read"] = 1e9 / reads_per_second;
  state.counters["vpanel_ns_per_read"] = read_ns;
  state.counters["call_floor_ns"] = floor_ns;
  state.counters["fast_run_cpu_s"] = fast_cpu;
  // With the call counted as the virtual panel's, and without.
  state.counters["vpanel_cpu_s_per_run"] = run_reads * read_ns / 1e9 + fast_cpu;
  state.counters["vpanel_cpu_s_beyond_call"] = run_reads * (read_ns - floor_ns) / 1e9 + fast_cpu;
  state.counters["goal_cpu_s"] = 1.0;
}
BENCHMARK(BM_RealisticRun_VirtualPanelCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// Heap allocations per recorded call, once the record's storage has grown: the driver's
// data/command write and one-byte transfer, over and over.
void BM_RecordCall_Allocations(benchmark::State& state) {
  vpanel::Config config;
  config.record_limit = 1 << 14;
  vpanel::reset(config);
  Link link;
  link.send(0x24, 0);
  for (int i = 0; i < 100000; i++) link.send(0xAA, 1);  // grows the storage
  const uint64_t before = allocations.load();
  uint64_t calls = 0;
  for (auto _ : state) {
    link.send(0x55, 1);
    calls += 2;
  }
  state.counters["allocations_per_call"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(calls);
  state.counters["goal"] = 0;
}
BENCHMARK(BM_RecordCall_Allocations);

// Heap allocations of a whole fast demo run set up as a program's (bounded record, no planes
// kept, pictures written). Before the one model: 178,721.
void BM_DemoRun_Allocations(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "epd-bench-frames";
  std::filesystem::create_directories(dir);
  uint64_t used = 0;
  Quiet quiet;
  for (auto _ : state) {
    vpanel::Config config;
    config.out_dir = dir.string();
    config.record_limit = 1 << 14;
    config.keep_planes = false;
    Gpio_release();
    vpanel::reset(config);
    const uint64_t before = allocations.load();
    demo_run();
    used = allocations.load() - before;
  }
  state.counters["allocations"] = static_cast<double>(used);
  state.counters["before"] = 178721;
}
BENCHMARK(BM_DemoRun_Allocations)->Iterations(3)->Unit(benchmark::kMillisecond);

// The demo program as a user runs it, in fast mode: wall and processor time and peak memory.
struct ProgramRun {
  double wall_s, cpu_s, max_rss_mb;
};

// A child's peak memory counts what the process was before its exec, and a fork of this
// benchmark is as large as the benchmark. So the demo is started from a fresh copy of this
// program that does nothing else: asked by kMeasure in its environment, it starts the program
// named there, waits for it and writes "wall cpu max_rss_kB" to the descriptor kResultFd.
constexpr const char* kMeasure = "EPD_BENCH_MEASURE";
constexpr int kResultFd = 3;

ProgramRun spawn_and_wait(const char* program, char* const envp[]) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>(program), nullptr};
    execve(program, argv, envp);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return {wall, cpu, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

const bool measured_child = [] {
  const char* program = std::getenv(kMeasure);
  if (!program) return false;
  const std::string time = std::string("EPD_SIM_TIME=") + std::getenv("EPD_SIM_TIME");
  const std::string out = std::string("EPD_SIM_OUT=") + std::getenv("EPD_SIM_OUT");
  char* const envp[] = {const_cast<char*>(time.c_str()), const_cast<char*>(out.c_str()), nullptr};
  const ProgramRun run = spawn_and_wait(program, envp);
  char text[96];
  const int n = std::snprintf(text, sizeof text, "%f %f %f", run.wall_s, run.cpu_s, run.max_rss_mb);
  if (write(kResultFd, text, static_cast<std::size_t>(n)) != n) _exit(1);
  _exit(0);
}();

ProgramRun run_demo_program(bool pictures) {
  const std::string program = std::string(EPD_BENCH_BINARY_DIR) + "/epd_demo";
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "epd-bench-program";
  std::filesystem::create_directories(dir);
  int result[2];
  if (pipe(result) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    dup2(result[1], kResultFd);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    const std::string measure = std::string(kMeasure) + "=" + program;
    const std::string out = pictures ? "EPD_SIM_OUT=epd-frames" : "EPD_SIM_OUT=-";
    char* const argv[] = {const_cast<char*>("epd_bench"), nullptr};
    char* const envp[] = {const_cast<char*>(measure.c_str()),
                          const_cast<char*>("EPD_SIM_TIME=fast"), const_cast<char*>(out.c_str()),
                          nullptr};
    execve("/proc/self/exe", argv, envp);
    _exit(127);
  }
  close(result[1]);
  char text[96] = {};
  const ssize_t n = read(result[0], text, sizeof text - 1);
  close(result[0]);
  waitpid(pid, nullptr, 0);
  ProgramRun run{};
  if (n > 0) std::sscanf(text, "%lf %lf %lf", &run.wall_s, &run.cpu_s, &run.max_rss_mb);
  return run;
}

void BM_DemoProgram_Fast(benchmark::State& state) {
  const bool pictures = state.range(0) != 0;
  ProgramRun run{};  // the means of the runs, and the largest peak
  for (auto _ : state) {
    const ProgramRun one = run_demo_program(pictures);
    run.wall_s += one.wall_s / static_cast<double>(state.max_iterations);
    run.cpu_s += one.cpu_s / static_cast<double>(state.max_iterations);
    run.max_rss_mb = std::max(run.max_rss_mb, one.max_rss_mb);
  }
  state.SetLabel(pictures ? "with pictures" : "no pictures");
  state.counters["wall_s"] = run.wall_s;
  state.counters["cpu_s"] = run.cpu_s;
  state.counters["max_rss_MB"] = run.max_rss_mb;
  state.counters["goal_wall_s"] = 0.1;
  state.counters["goal_rss_MB"] = 8;
}
BENCHMARK(BM_DemoProgram_Fast)->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
