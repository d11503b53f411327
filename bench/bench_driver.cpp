// What the driver costs, in both links: the spin delay per count; the lgpio calls of every
// panel operation, counted from the virtual panel's record (the byte link is the baseline,
// the goals are printed beside); and the processor time of a refresh against its wall time,
// with the panel's realistic busy times and real sleeps.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "epd/2in9_epd.h"
#include "hal/lgpio_port.h"
#include "virtual_panel.h"

namespace {

const char* link_name(EpdLink link) { return link == EPD_LINK_BYTE ? "byte" : "block"; }

// A fresh virtual panel with the link open; the start-up's lines are not wanted here.
void start_panel(const vpanel::Config& config, EpdLink link) {
  Gpio_release();
  vpanel::reset(config);
  EPD_SetLink(link);
  std::fflush(stdout);
  const int saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  EPD_GPIO_Init();
  std::fflush(stdout);
  dup2(saved, 1);
  close(null);
  close(saved);
}

// lgpio calls in the record from `from` to `to`, folded runs counted call by call. The C
// library's usleep is not lgpio's.
uint64_t lgpio_calls(std::size_t from, std::size_t to) {
  uint64_t calls = 0;
  const auto& record = vpanel::record();
  for (std::size_t i = from; i < to; i++) {
    if (record[i].op != vpanel::Op::Usleep) calls += record[i].repeat;
  }
  return calls;
}

// Where the transfer of a full-screen operation ends: at the data/command write of the update
// trigger's first command.
std::size_t transfer_end(std::size_t from) {
  for (const vpanel::Command& c : vpanel::commands(from)) {
    if (c.code == 0x22) return c.event - 1;
  }
  return vpanel::record().size();
}

std::vector<uint8_t> frame(EPD_FRAME_BYTES, 0x5A);
std::vector<uint8_t> glyph(256, 0xA5);

void five_windows() {
  EPD_Dis_Part_myself(32, 92, glyph.data(), 32, 124, glyph.data(), 32, 164, glyph.data(), 32, 206,
                      glyph.data(), 32, 238, glyph.data(), 32, 64);
}

struct PanelOperation {
  const char* name;
  void (*prepare)();  // the set-up it belongs with, not counted
  void (*run)();
  bool full_screen;  // also report the transfer alone, without its update trigger
  int goal;          // the block link's goal in lgpio calls, or 0
};

const PanelOperation kOperations[] = {
    {"full_setup", [] {}, EPD_HW_Init, false, 0},
    {"fast_setup", [] {}, EPD_HW_Init_Fast, false, 0},
    {"drawing_setup", [] {}, EPD_HW_Init_GUI, false, 0},
    {"WhiteScreen_ALL", EPD_HW_Init, [] { EPD_WhiteScreen_ALL(frame.data()); }, true, 5},
    {"WhiteScreen_ALL_Fast", EPD_HW_Init_Fast, [] { EPD_WhiteScreen_ALL_Fast(frame.data()); }, true,
     5},
    {"Display", EPD_HW_Init_GUI, [] { EPD_Display(frame.data()); }, true, 5},
    {"WhiteScreen_White", EPD_HW_Init, EPD_WhiteScreen_White, true, 5},
    {"base_map", EPD_HW_Init, [] { EPD_SetRAMValue_BaseMap(frame.data()); }, false, 0},
    {"one_window", EPD_HW_Init, [] { EPD_Dis_Part(32, 92, glyph.data(), 32, 64); }, false, 0},
    {"five_windows", EPD_HW_Init, five_windows, false, 120},
    {"deep_sleep", EPD_HW_Init, EPD_DeepSleep, false, 0},
};

void BM_LgpioCalls(benchmark::State& state, const PanelOperation& op, EpdLink link) {
  uint64_t calls = 0, transfer = 0;
  for (auto _ : state) {
    state.PauseTiming();
    start_panel(vpanel::Config{}, link);  // instant busy line: a few reads per wait
    op.prepare();
    const std::size_t from = vpanel::record().size();
    state.ResumeTiming();
    op.run();
    state.PauseTiming();
    calls = lgpio_calls(from, vpanel::record().size());
    transfer = lgpio_calls(from, transfer_end(from));
    state.ResumeTiming();
  }
  EPD_SetLink(EPD_LINK_BYTE);
  state.counters["calls"] = static_cast<double>(calls);
  if (op.full_screen) state.counters["transfer_calls"] = static_cast<double>(transfer);
  if (op.goal != 0 && link == EPD_LINK_BLOCK) state.counters["goal"] = op.goal;
}

// Processor time of the whole process against wall time over the iterations of `work`, in
// percent.
template <typename Work>
double processor_percent(benchmark::State& state, Work work) {
  double cpu_s = 0, wall_s = 0;
  for (auto _ : state) {
    timespec cpu0, cpu1;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    const auto wall0 = std::chrono::steady_clock::now();
    work();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu_s += (cpu1.tv_sec - cpu0.tv_sec) + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e9;
  }
  return 100.0 * cpu_s / wall_s;
}

// A refresh that waits on a busy line as long as the panel's.
void BM_RefreshProcessorTime(benchmark::State& state, void (*refresh)(), EpdLink link) {
  vpanel::Config config;
  config.busy = vpanel::Busy::Realistic;
  config.real_sleep = true;
  start_panel(config, link);
  EPD_HW_Init();
  EPD_WhiteScreen_White();
  state.counters["cpu_percent"] = processor_percent(state, refresh);
  state.counters["goal_percent"] = 2;
  state.counters["faults"] = EPD_Fault();
  EPD_SetLink(EPD_LINK_BYTE);
}

// The floor of the idle wait on this machine: nothing but 1 ms sleeps for as long as a partial
// refresh, no lgpio and no virtual panel.
void BM_BareSleepsProcessorTime(benchmark::State& state) {
  state.counters["cpu_percent"] = processor_percent(state, [] {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(400)) {
      timespec pause{0, EPD_BUSY_POLL_MS * 1000000L};
      nanosleep(&pause, nullptr);
    }
  });
}

void BM_SpinDelay(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) delay_xms(count);
}

const bool registered = [] {
  for (EpdLink link : {EPD_LINK_BYTE, EPD_LINK_BLOCK}) {
    for (const PanelOperation& op : kOperations) {
      benchmark::RegisterBenchmark(
          (std::string("BM_LgpioCalls/") + op.name + "/" + link_name(link)).c_str(), BM_LgpioCalls,
          op, link)
          ->Unit(benchmark::kMicrosecond)
          ->Iterations(5);
    }
  }
  struct Refresh {
    const char* name;
    void (*run)();
    int iterations;
  };
  for (EpdLink link : {EPD_LINK_BYTE, EPD_LINK_BLOCK}) {
    for (const Refresh& refresh :
         {Refresh{"full", EPD_WhiteScreen_White, 2}, Refresh{"five_windows", five_windows, 4}}) {
      benchmark::RegisterBenchmark(
          (std::string("BM_RefreshProcessorTime/") + refresh.name + "/" + link_name(link)).c_str(),
          BM_RefreshProcessorTime, refresh.run, link)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(refresh.iterations)
          ->UseRealTime()
          ->MeasureProcessCPUTime();
    }
  }
  benchmark::RegisterBenchmark("BM_RefreshProcessorTime/bare_1ms_sleeps",
                               BM_BareSleepsProcessorTime)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(4)
      ->UseRealTime()
      ->MeasureProcessCPUTime();
  benchmark::RegisterBenchmark("BM_SpinDelay", BM_SpinDelay)->Arg(0)->Arg(1)->Arg(10)->Arg(100);
  return true;
}();

}  // namespace
