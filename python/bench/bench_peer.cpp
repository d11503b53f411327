// The C++ side of the Python benchmark: the same drawing calls and the same full-screen show
// as python/bench/bench_epd29.py makes through the module, straight on the stack. The script
// runs it; alone it is a plain Google Benchmark program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "epd/2in9_epd.h"
#include "gui/canvas.h"
#include "gui/epd_gui.h"
#include "virtual_panel.h"

namespace {

// The module's default canvas, an epd29::Canvas as each Python Canvas is: the panel seen
// landscape.
epd29::Canvas canvas() { return epd29::Canvas(EPD_HEIGHT, EPD_WIDTH, 90); }

void BM_Pixel(benchmark::State& state) {
  epd29::Canvas c = canvas();
  for (auto _ : state) {
    c.set_pixel(10, 10, COLOR_BLACK);
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_Pixel);

void BM_Line(benchmark::State& state) {
  epd29::Canvas c = canvas();
  for (auto _ : state) {
    c.draw_line(10, 10, 200, 100, COLOR_BLACK, 1, LN_SOLID);
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_Line);

void BM_Text(benchmark::State& state) {
  epd29::Canvas c = canvas();
  for (auto _ : state) {
    c.draw_str(10, 10, "Hello, panel", &Font16, COLOR_WHITE, COLOR_BLACK);
    benchmark::DoNotOptimize(c.data());
  }
}
BENCHMARK(BM_Text);

// A full refresh of a drawn picture on the virtual panel (busy for a few reads), as
// Panel.show(canvas) does it: full set-up, frame, update. Opening and closing are not timed.
void BM_ShowFull(benchmark::State& state) {
  epd29::Canvas c = canvas();
  c.draw_rectangle(1, 1, 296, 128, COLOR_BLACK, SHAPE_OUTLINE, 1);
  c.draw_str(20, 40, "A picture", &Font24, COLOR_WHITE, COLOR_BLACK);
  c.draw_circle(240, 64, 40, COLOR_BLACK, SHAPE_FILLED, 1);
  // The fastest single show as well: other work on the machine only ever adds time.
  double best_ns = 1e18;
  for (auto _ : state) {
    state.PauseTiming();
    vpanel::reset();
    EPD_SetLink(EPD_LINK_BLOCK);
    EPD_GPIO_Init();
    EPD_HW_Init();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    EPD_HW_Init();
    EPD_WhiteScreen_ALL(c.data());
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    best_ns = std::min(best_ns, took.count());
    state.PauseTiming();
    EPD_Shutdown();
    state.ResumeTiming();
  }
  state.counters["best_ns"] = best_ns;
  std::fflush(stdout);
}
BENCHMARK(BM_ShowFull)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
