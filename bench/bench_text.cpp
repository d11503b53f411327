// The text library: laying out and drawing a five-line dashboard with an icon once the fonts
// are loaded (python/bench/bench_text.py prints it beside PIL's ImageDraw.text for the same
// lines), the glyph cache's size after text made to fill it, and a letter with thousands of
// combining marks beside HarfBuzz shaping them all, as the layout once did at every size.
#include <benchmark/benchmark.h>
#if EPD_BENCH_SHAPING
#include <hb-ft.h>
#include <hb.h>
#endif

#include <string>
#include <vector>

#include "text/typeset.h"

namespace {

using epd29::text::Engine;
using epd29::text::Layout;
using epd29::text::Mask;
using epd29::text::Style;

// The lines bench_text.py gives PIL, with the icon's name where PIL draws its code point.
const std::vector<std::string> kDashboard = {
    ":wb_sunny: 21 \xC2\xB0"
    "C M\xC3\xBC"
    "nchen",
    "Mo 24. Dezember", "Bus 12: 3 min, 15 min", "Grüße von Zuhause", "Akku 87 % \xC2\xB7 WLAN ok"};

void BM_TextDashboard(benchmark::State& state) {
  Engine engine;
  Style style;
  style.font = "DejaVu Sans";
  style.size = 20;
  Mask mask(296, 128);
  std::string error;
  Layout layout;
  // The fonts load, and the glyphs are rendered, before the clock starts.
  for (const std::string& line : kDashboard) engine.layout(line, style, 296, 128, layout, error);
  for (auto _ : state) {
    std::fill(mask.ink.begin(), mask.ink.end(), 0);
    int y = 0;
    for (const std::string& line : kDashboard) {
      engine.layout(line, style, 296, 128 - y, layout, error);
      engine.draw(layout, mask, 0, y);
      y += 25;
    }
    benchmark::DoNotOptimize(mask.ink.data());
  }
}
BENCHMARK(BM_TextDashboard)->Unit(benchmark::kMicrosecond);

// The same five lines as one block, at the largest size that fits the panel.
void BM_TextDashboardAutoSize(benchmark::State& state) {
  Engine engine;
  Style style;
  std::string text;
  for (const std::string& line : kDashboard) text += line + "\n";
  Mask mask(296, 128);
  std::string error;
  Layout layout;
  engine.layout(text, style, 296, 128, layout, error);
  for (auto _ : state) {
    engine.layout(text, style, 296, 128, layout, error);
    engine.draw(layout, mask);
    benchmark::DoNotOptimize(mask.ink.data());
  }
  state.counters["size"] = layout.metrics().size;
}
BENCHMARK(BM_TextDashboardAutoSize)->Unit(benchmark::kMicrosecond);

// Thousands of distinct ideographs at a large size: the cache must stay under its bound.
void BM_TextGlyphCacheBound(benchmark::State& state) {
  Engine engine;
  Style style;
  style.size = static_cast<int>(state.range(0));
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 3000; c++) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  std::size_t most = 0;
  Mask mask(2000, 2000);
  std::string error;
  Layout layout;
  for (auto _ : state) {
    engine.layout(text, style, 2000, 2000, layout, error);
    engine.draw(layout, mask);
    most = std::max(most, engine.cache_bytes());
  }
  state.counters["cache_bytes"] = static_cast<double>(most);
  state.counters["bound_bytes"] = static_cast<double>(epd29::text::kGlyphCacheBytes);
}
BENCHMARK(BM_TextGlyphCacheBound)->Arg(24)->Arg(96)->Unit(benchmark::kMillisecond)->Iterations(2);

// 'a' and n combining acute accents (U+0301), as UTF-8 and as code points.
std::string marks_text(int n) {
  std::string text = "a";
  for (int i = 0; i < n; i++) text += "\xCC\x81";
  return text;
}

// The whole automatic layout of the text: linear in n, as the marks past 30 are left out (the
// time per mark falls as n grows).
void BM_TextCombiningMarks(benchmark::State& state) {
  Engine engine([](const std::string&) {});
  const std::string text = marks_text(static_cast<int>(state.range(0)));
  Style style;
  std::string error;
  Layout layout;
  for (auto _ : state) engine.layout(text, style, 296, 128, layout, error);
  state.counters["marks"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TextCombiningMarks)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(37887)
    ->Unit(benchmark::kMillisecond);

#if EPD_BENCH_SHAPING
// Before: HarfBuzz shaping every mark, once (the layout did it at each of the ten or so sizes
// its search tried): quadratic in n, 20,000 marks took the whole layout 7.5 s.
void BM_TextCombiningMarksShapedWhole(benchmark::State& state) {
  FT_Library ft = nullptr;
  FT_Face face = nullptr;
  if (FT_Init_FreeType(&ft) ||
      FT_New_Face(ft, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face)) {
    state.SkipWithError("DejaVu Sans is not installed");
    return;
  }
  FT_Set_Pixel_Sizes(face, 0, 40);
  hb_font_t* font = hb_ft_font_create_referenced(face);
  hb_buffer_t* buffer = hb_buffer_create();
  std::vector<hb_codepoint_t> text(1, 'a');
  text.resize(static_cast<std::size_t>(state.range(0)) + 1, 0x0301);
  for (auto _ : state) {
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_codepoints(buffer, text.data(), static_cast<int>(text.size()), 0,
                             static_cast<int>(text.size()));
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);
  }
  state.counters["marks"] = static_cast<double>(state.range(0));
  hb_buffer_destroy(buffer);
  hb_font_destroy(font);
  FT_Done_Face(face);
  FT_Done_FreeType(ft);
}
BENCHMARK(BM_TextCombiningMarksShapedWhole)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
#endif

}  // namespace

BENCHMARK_MAIN();
