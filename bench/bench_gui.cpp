// How long drawing takes on the demo's canvas (a 128 x 296 buffer seen as 296 x 128): the
// whole test page, a full clear, one string, and the shapes that cost the most pixel writes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "app/demo.h"
#include "fonts/fonts.h"
#include "gui/epd_gui.h"

namespace {

uint8_t frame[4736];

void demo_canvas() { Image_Init(frame, 128, 296, 90, COLOR_WHITE); }

void BM_TestPage(benchmark::State& state) {
  demo_canvas();
  for (auto _ : state) {
    draw_test_page();
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_TestPage);

void BM_Clear(benchmark::State& state) {
  demo_canvas();
  for (auto _ : state) {
    Gui_Clear(COLOR_WHITE);
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof frame);
}
BENCHMARK(BM_Clear);

// The same 296 x 128 pixels one at a time, for comparison with the whole-byte clear.
void BM_ClearWindowsWholeCanvas(benchmark::State& state) {
  demo_canvas();
  for (auto _ : state) {
    Gui_ClearWindows(0, 0, Image.Width, Image.Height, COLOR_WHITE);
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 296 * 128);
}
BENCHMARK(BM_ClearWindowsWholeCanvas);

// A string in each font; the painted background writes every pixel of every cell.
void BM_String(benchmark::State& state) {
  const FontDesc* fonts[] = {&Font8, &Font12, &Font16, &Font20, &Font24};
  const FontDesc* font = fonts[state.range(0)];
  const uint16_t background = state.range(1) != 0 ? COLOR_BLACK : COLOR_WHITE;
  demo_canvas();
  Gui_Clear(COLOR_WHITE);
  for (auto _ : state) {
    Gui_Draw_Str(0, 0, "TOLVANIRE", font, background, COLOR_BLACK);
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 9);  // characters
  state.SetLabel(std::to_string(font->GlyphWidth) + " x " + std::to_string(font->GlyphHeight) +
                 (state.range(1) != 0 ? ", painted" : ", transparent"));
}
BENCHMARK(BM_String)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}});

// The filled disc is the shape with the most overdraw: every run is drawn eight times.
void BM_FilledCircle(benchmark::State& state) {
  demo_canvas();
  const auto radius = static_cast<uint16_t>(state.range(0));
  for (auto _ : state) {
    Gui_Draw_Circle(148, 64, radius, COLOR_BLACK, SHAPE_FILLED, 1);
    benchmark::DoNotOptimize(frame);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilledCircle)->Arg(18)->Arg(60);

}  // namespace
