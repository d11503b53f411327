// The layout library: the 12-element dashboard of bench/layout-dashboard.json rendered once
// the fonts are loaded (goal: under 2 ms); python/bench/bench_layout.py prints it beside the
// same drawing done with PIL's ImageDraw, and epd29.Layout.render from Python.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "layout/layout.h"

namespace {

std::string dashboard() {
  std::ifstream in(EPD_SOURCE_DIR "/bench/layout-dashboard.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void BM_LayoutDashboard(benchmark::State& state) {
  epd29::layout::Layout layout;
  const epd29::layout::Result parsed = layout.parse(dashboard(), epd29::layout::Format::Json);
  if (!parsed) {
    state.SkipWithError(parsed.text().c_str());
    return;
  }
  epd29::text::Engine engine;
  epd29::Canvas canvas = layout.canvas();
  layout.render(canvas, engine);  // the fonts load and the glyphs render before the clock
  int value = 0;
  for (auto _ : state) {
    layout.set("temp", std::to_string(15 + value++ % 10));  // a value changes, as on a sign
    layout.render(canvas, engine);
    benchmark::DoNotOptimize(canvas.data());
  }
  state.counters["elements"] = 12;
}
BENCHMARK(BM_LayoutDashboard)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
