// How long drawing takes on the demo's canvas (a 128 x 296 buffer seen as 296 x 128). Each
// operation with a fast path runs twice, as "fast" and as "per-pixel" (the reference walk that
// writes every pixel through Gui_SetPixel), so the gain is read off one run. BM_Form draws the
// same things through the C names on the default canvas and on an epd29::Canvas of its own,
// side by side. Rows with a goal
// carry it as the counter goal_us: a fixed figure, set in advance, that the fast path must
// stay at or under. Gui_Clear's goal is relative: within 2x of memset, which runs beside it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "app/demo.h"
#include "fonts/fonts.h"
#include "gui/canvas.h"
#include "gui/epd_gui.h"
#include "tests/reference/gui_reference.h"

namespace {

uint8_t frame[4736];

void demo_canvas() {
  Image_Init(frame, 128, 296, 90, COLOR_WHITE);
  Gui_Clear(COLOR_WHITE);
}

void settle() {
  benchmark::DoNotOptimize(frame);
  benchmark::ClobberMemory();
}

// Marks a row as the fast path or the per-pixel reference, with the figures it is read against.
void mark(benchmark::State& state, bool fast, double goalUs) {
  state.SetLabel(fast ? "fast" : "per-pixel");
  if (goalUs > 0) state.counters["goal_us"] = goalUs;
}

// Arg 0 runs the fast path, 1 the per-pixel reference.
bool fast_path(const benchmark::State& state) { return state.range(0) == 0; }

// The demo's own test page (app/demo.cpp), drawn by the public operations.
void BM_TestPage(benchmark::State& state) {
  demo_canvas();
  for (auto _ : state) {
    draw_test_page();
    settle();
  }
  mark(state, true, 15);
}
BENCHMARK(BM_TestPage);

// Gui_Clear beside memset on the same buffer: the goal is within 2x of memset.
void BM_Clear(benchmark::State& state) {
  demo_canvas();
  for (auto _ : state) {
    if (fast_path(state)) {
      Gui_Clear(COLOR_WHITE);
    } else {
      Gui_Ref_Clear(COLOR_WHITE);
    }
    settle();
  }
  mark(state, fast_path(state), 0.07);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof frame);
}
BENCHMARK(BM_Clear)->Arg(0)->Arg(1);

void BM_Memset(benchmark::State& state) {
  demo_canvas();
  for (auto _ : state) {
    std::memset(frame, 0xFF, sizeof frame);
    settle();
  }
  state.SetLabel("memset, Gui_Clear's yardstick");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sizeof frame);
}
BENCHMARK(BM_Memset);

// A 107 x 40 rectangle: columns 10..116, rows 10..49 filled; the outline also has row 50.
void BM_FilledRectangle107x40(benchmark::State& state) {
  demo_canvas();
  const auto draw = fast_path(state) ? Gui_Draw_Rectangle : Gui_Ref_Draw_Rectangle;
  for (auto _ : state) {
    draw(11, 11, 117, 51, COLOR_BLACK, SHAPE_FILLED, 1);
    settle();
  }
  mark(state, fast_path(state), 0.5);
}
BENCHMARK(BM_FilledRectangle107x40)->Arg(0)->Arg(1);

void BM_RectangleOutline107x40(benchmark::State& state) {
  demo_canvas();
  const auto draw = fast_path(state) ? Gui_Draw_Rectangle : Gui_Ref_Draw_Rectangle;
  for (auto _ : state) {
    draw(11, 11, 117, 50, COLOR_BLACK, SHAPE_OUTLINE, 1);
    settle();
  }
  mark(state, fast_path(state), 0.18);
}
BENCHMARK(BM_RectangleOutline107x40)->Arg(0)->Arg(1);

// The test page's filled circle, radius 18.
void BM_FilledCircle18(benchmark::State& state) {
  demo_canvas();
  const auto draw = fast_path(state) ? Gui_Draw_Circle : Gui_Ref_Draw_Circle;
  for (auto _ : state) {
    draw(226, 25, 18, COLOR_BLACK, SHAPE_FILLED, 1);
    settle();
  }
  mark(state, fast_path(state), 3.2);
}
BENCHMARK(BM_FilledCircle18)->Arg(0)->Arg(1);

void BM_OutlineCircle18(benchmark::State& state) {
  demo_canvas();
  const auto draw = fast_path(state) ? Gui_Draw_Circle : Gui_Ref_Draw_Circle;
  for (auto _ : state) {
    draw(170, 25, 18, COLOR_BLACK, SHAPE_OUTLINE, 1);
    settle();
  }
  mark(state, fast_path(state), 0);
}
BENCHMARK(BM_OutlineCircle18)->Arg(0)->Arg(1);

// 40 characters of the 17 x 24 font with the background painted.
void BM_Text40Font24Painted(benchmark::State& state) {
  demo_canvas();
  const auto draw = fast_path(state) ? Gui_Draw_Str : Gui_Ref_Draw_Str;
  const char* text = "The quick brown fox jumps over a lazy do";  // 40 characters
  for (auto _ : state) {
    draw(0, 0, text, &Font24, COLOR_BLACK, COLOR_WHITE);
    settle();
  }
  mark(state, fast_path(state), 37);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 40);
}
BENCHMARK(BM_Text40Font24Painted)->Arg(0)->Arg(1);

// A string in each font, with the background left alone or painted.
void BM_String(benchmark::State& state) {
  const FontDesc* fonts[] = {&Font8, &Font12, &Font16, &Font20, &Font24};
  const FontDesc* font = fonts[state.range(1)];
  const uint16_t background = state.range(2) != 0 ? COLOR_BLACK : COLOR_WHITE;
  const auto draw = fast_path(state) ? Gui_Draw_Str : Gui_Ref_Draw_Str;
  demo_canvas();
  for (auto _ : state) {
    draw(0, 0, "TOLVANIRE", font, background, COLOR_BLACK);
    settle();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 9);  // characters
  state.SetLabel(std::string(fast_path(state) ? "fast, " : "per-pixel, ") +
                 std::to_string(font->GlyphWidth) + " x " + std::to_string(font->GlyphHeight) +
                 (state.range(2) != 0 ? ", painted" : ", transparent"));
}
BENCHMARK(BM_String)->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}, {0, 1}});

// Lines of width 1 along each canvas axis, the whole canvas across.
void BM_HorizontalLine(benchmark::State& state) {
  demo_canvas();
  const auto draw = fast_path(state) ? Gui_Draw_Line : Gui_Ref_Draw_Line;
  for (auto _ : state) {
    draw(1, 64, 296, 64, COLOR_BLACK, 1, LN_SOLID);
    settle();
  }
  mark(state, fast_path(state), 0);
}
BENCHMARK(BM_HorizontalLine)->Arg(0)->Arg(1);

void BM_VerticalLine(benchmark::State& state) {
  demo_canvas();
  const auto draw = fast_path(state) ? Gui_Draw_Line : Gui_Ref_Draw_Line;
  for (auto _ : state) {
    draw(148, 1, 148, 128, COLOR_BLACK, 1, LN_SOLID);
    settle();
  }
  mark(state, fast_path(state), 0);
}
BENCHMARK(BM_VerticalLine)->Arg(0)->Arg(1);

// The test page's four dots, sizes 1 to 4.
void BM_Dots(benchmark::State& state) {
  demo_canvas();
  const auto draw = fast_path(state) ? Gui_Draw_Point : Gui_Ref_Draw_Point;
  for (auto _ : state) {
    draw(3, 1, COLOR_BLACK, 1, PT_SPREAD);
    draw(3, 15, COLOR_BLACK, 2, PT_SPREAD);
    draw(5, 40, COLOR_BLACK, 3, PT_SPREAD);
    draw(5, 55, COLOR_BLACK, 4, PT_SPREAD);
    settle();
  }
  mark(state, fast_path(state), 0);
}
BENCHMARK(BM_Dots)->Arg(0)->Arg(1);

void BM_ClearWindowsWholeCanvas(benchmark::State& state) {
  demo_canvas();
  const auto clear = fast_path(state) ? Gui_ClearWindows : Gui_Ref_ClearWindows;
  for (auto _ : state) {
    clear(0, 0, Image.Width, Image.Height, COLOR_BLACK);
    settle();
  }
  mark(state, fast_path(state), 0);
}
BENCHMARK(BM_ClearWindowsWholeCanvas)->Arg(0)->Arg(1);

// Arguments that ask for far more than the canvas holds. Only the pixels that can land on the
// canvas are visited, so each takes well under a millisecond (goal_us); the per-pixel walk
// would take seconds to minutes and is not run.
void BM_HugeArguments(benchmark::State& state) {
  demo_canvas();
  const int which = static_cast<int>(state.range(0));
  for (auto _ : state) {
    switch (which) {
      case 0: Gui_Draw_Point(1, 1, COLOR_BLACK, 65536, PT_SPREAD); break;
      case 1: Gui_Draw_Point(148, 64, COLOR_BLACK, UINT32_MAX, PT_SPREAD); break;
      case 2: Gui_Draw_Line(100, 50, 101, 51, COLOR_BLACK, 100000, LN_SOLID); break;
      case 3: Gui_Draw_Circle(148, 64, 65535, COLOR_BLACK, SHAPE_FILLED, 1); break;
      case 4: Gui_ClearWindows(0, 0, 65535, 65535, COLOR_BLACK); break;
      // Beyond the cases: the longest walks the arguments allow.
      case 5: Gui_Draw_Line(65535, 65535, 0, 0, COLOR_BLACK, 1, LN_SOLID); break;
      case 6: Gui_Draw_Circle(148, 64, 65535, COLOR_BLACK, SHAPE_OUTLINE, 1); break;
      case 7: Gui_Draw_Point(148, 64, COLOR_BLACK, UINT32_MAX, PT_CORNER); break;
      default: break;
    }
    settle();
  }
  const char* names[] = {"point 65536 at (1, 1)",     "point UINT32_MAX",
                         "2-step line, width 100000", "filled circle r 65535",
                         "ClearWindows to 65535",     "line (65535, 65535)-(0, 0)",
                         "outline circle r 65535",    "corner point UINT32_MAX"};
  state.SetLabel(names[which]);
  state.counters["goal_us"] = 1000;
}
BENCHMARK(BM_HugeArguments)->DenseRange(0, 7);

// The test page of the demo as a program with a canvas of its own draws it.
void test_page_on(epd29::Canvas& c) {
  c.clear(COLOR_WHITE);
  c.draw_point(3, 1, COLOR_BLACK, 1, PT_SPREAD);
  c.draw_point(3, 15, COLOR_BLACK, 2, PT_SPREAD);
  c.draw_point(5, 40, COLOR_BLACK, 3, PT_SPREAD);
  c.draw_point(5, 55, COLOR_BLACK, 4, PT_SPREAD);
  c.draw_line(15, 10, 55, 50, COLOR_BLACK, 1, LN_SOLID);
  c.draw_line(55, 10, 15, 50, COLOR_BLACK, 1, LN_SOLID);
  c.draw_rectangle(15, 5, 55, 45, COLOR_BLACK, SHAPE_OUTLINE, 1);
  c.draw_rectangle(90, 5, 130, 45, COLOR_BLACK, SHAPE_FILLED, 1);
  c.draw_circle(170, 25, 18, COLOR_BLACK, SHAPE_OUTLINE, 1);
  c.draw_circle(226, 25, 18, COLOR_BLACK, SHAPE_FILLED, 1);
  c.draw_str(60, 50, "abcdefg", &Font12, COLOR_WHITE, COLOR_BLACK);
  c.draw_str(140, 50, "ABCabc012345", &Font16, COLOR_WHITE, COLOR_BLACK);
  c.draw_str(80, 75, "2.9\" E-Paper", &Font20, COLOR_WHITE, COLOR_BLACK);
  c.draw_str(70, 100, "TOLVANIRE", &Font24, COLOR_WHITE, COLOR_BLACK);
}

// One drawing, range(0), through the C names on the default canvas (range(1) 0) or on an
// epd29::Canvas (1). Both must draw the same bytes; the row ends with an error where not.
void draw_form(int which, bool object, epd29::Canvas& canvas) {
  switch (which) {
    case 0:
      if (object)
        test_page_on(canvas);
      else
        draw_test_page();
      break;
    case 1:
      if (object)
        canvas.set_pixel(10, 10, COLOR_BLACK);
      else
        Gui_SetPixel(10, 10, COLOR_BLACK);
      break;
    case 2:
      if (object)
        canvas.draw_line(10, 10, 200, 100, COLOR_BLACK, 1, LN_SOLID);
      else
        Gui_Draw_Line(10, 10, 200, 100, COLOR_BLACK, 1, LN_SOLID);
      break;
    case 3:
      if (object)
        canvas.draw_str(10, 10, "Hello, panel", &Font16, COLOR_WHITE, COLOR_BLACK);
      else
        Gui_Draw_Str(10, 10, "Hello, panel", &Font16, COLOR_WHITE, COLOR_BLACK);
      break;
    default:
      if (object)
        canvas.draw_circle(226, 25, 18, COLOR_BLACK, SHAPE_FILLED, 1);
      else
        Gui_Draw_Circle(226, 25, 18, COLOR_BLACK, SHAPE_FILLED, 1);
      break;
  }
}

void BM_Form(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const bool object = state.range(1) != 0;
  demo_canvas();
  epd29::Canvas canvas(296, 128, 90);
  for (auto _ : state) {
    draw_form(which, object, canvas);
    benchmark::DoNotOptimize(canvas.data());
    settle();
  }
  const char* names[] = {"test page", "pixel", "line", "text, 16", "filled circle 18"};
  state.SetLabel(std::string(names[which]) + (object ? ", epd29::Canvas" : ", C names"));
  // Once each on white, outside the timing: the two forms must agree.
  demo_canvas();
  canvas.clear(COLOR_WHITE);
  draw_form(which, false, canvas);
  draw_form(which, true, canvas);
  if (canvas.size() != sizeof frame || std::memcmp(canvas.data(), frame, sizeof frame) != 0) {
    state.SkipWithError("the C names and epd29::Canvas drew different bytes");
  }
}
BENCHMARK(BM_Form)->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}});

}  // namespace
