// How long the driver's own work takes on this machine: the spin delay per count, and one
// full-screen transfer against the virtual panel (whose bookkeeping is included).
#include <benchmark/benchmark.h>

#include <vector>

#include "epd/2in9_epd.h"
#include "virtual_panel.h"

static void BM_SpinDelay(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) delay_xms(count);
}
BENCHMARK(BM_SpinDelay)->Arg(0)->Arg(1)->Arg(10)->Arg(100);

static void BM_WhiteScreenTransfer(benchmark::State& state) {
  vpanel::reset();
  EPD_GPIO_Init();
  EPD_HW_Init();
  for (auto _ : state) EPD_WhiteScreen_White();
}
// The record keeps every call, so the count of runs is kept small.
BENCHMARK(BM_WhiteScreenTransfer)->Unit(benchmark::kMillisecond)->Iterations(30);
