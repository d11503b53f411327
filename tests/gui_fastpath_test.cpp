// The fast paths against the per-pixel reference: the same operation drawn both ways on two
// copies of one buffer must leave the very same bytes, padding bits and guard bytes included.
// First thousands of random operations on random canvases, then a table of arguments far
// larger than the canvas, which the fast paths cut down to the part they can change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fonts/fonts.h"
#include "gui/epd_gui.h"
#include "tests/gui_testing.h"
#include "tests/reference/gui_reference.h"

using guitest::art;
using guitest::Canvas;
using guitest::TestFont;

namespace {

struct Geometry {
  uint16_t width;  // buffer pixels
  uint16_t height;
  uint16_t rotate;  // given to Image_Init
  uint8_t mirror;
  uint16_t rotateAfter;  // set with Gui_SetRotate afterwards (Width and Height stay), or 0xFFFF
};

std::string describe(const Geometry& g) {
  std::ostringstream out;
  out << g.width << " x " << g.height << " buffer, rotate " << g.rotate << ", mirror "
      << int{g.mirror};
  if (g.rotateAfter != 0xFFFF) out << ", then Gui_SetRotate(" << g.rotateAfter << ")";
  return out.str();
}

// One operation, drawn with the fast path or with the per-pixel reference.
struct Op {
  std::string text;
  std::function<void(bool fast)> draw;
};

// Two canvases of the same geometry and the same starting bytes, one for each form.
class Pair {
 public:
  Pair(const Geometry& g, const std::vector<uint8_t>& start)
      : g_(g),
        fast_(std::make_unique<Canvas>(g.width, g.height, g.rotate, g.mirror)),
        reference_(std::make_unique<Canvas>(g.width, g.height, g.rotate, g.mirror)) {
    std::memcpy(fast_->data(), start.data(), fast_->size());
    std::memcpy(reference_->data(), start.data(), reference_->size());
    if (g.rotateAfter != 0xFFFF) Gui_SetRotate(g.rotateAfter);
  }

  // Draws the operation both ways; an empty string when the buffers agree, else a report.
  std::string run(const Op& op) {
    Gui_SelectImage(fast_->data());
    op.draw(true);
    Gui_SelectImage(reference_->data());
    op.draw(false);
    const size_t size = fast_->size() + Canvas::kGuard;
    if (std::memcmp(fast_->data(), reference_->data(), size) == 0) return "";
    size_t first = 0;
    while (fast_->data()[first] == reference_->data()[first]) ++first;
    std::ostringstream out;
    out << op.text << " on a " << describe(g_) << ": the buffers differ first at byte " << first
        << (first >= fast_->size() ? " (behind the buffer)" : "") << "\n"
        << side_by_side(first);
    return out.str();
  }

 private:
  // The buffer rows of both, "fast" left, "per-pixel" right; for a large buffer only the rows
  // around the first difference.
  std::string side_by_side(size_t firstByte) const {
    const int rowBytes = fast_->row_bytes();
    const int shownWidth = std::min<int>(g_.width, 96);
    const int X0 = std::min<int>(std::max<int>(static_cast<int>(firstByte % rowBytes) * 8 - 40, 0),
                                 g_.width - shownWidth);
    const int Y = static_cast<int>(std::min<size_t>(firstByte / rowBytes, g_.height - 1u));
    const int Y0 = std::max(0, Y - 12);
    const int rows = std::min<int>(g_.height - Y0, 25);
    std::istringstream a(fast_->picture(X0, Y0, shownWidth, rows));
    std::istringstream b(reference_->picture(X0, Y0, shownWidth, rows));
    std::ostringstream out;
    out << "buffer columns " << X0 << ".." << X0 + shownWidth - 1 << ", rows " << Y0 << ".."
        << Y0 + rows - 1 << "\n"
        << std::string(static_cast<size_t>(shownWidth) - 4, ' ') << "fast | per-pixel\n";
    std::string left;
    std::string right;
    while (std::getline(a, left) && std::getline(b, right)) out << left << " | " << right << "\n";
    return out.str();
  }

  Geometry g_;
  std::unique_ptr<Canvas> fast_;
  std::unique_ptr<Canvas> reference_;
};

// ---------------------------------------------------------------------------------------------
// Random operations

class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}

  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(engine_); }
  bool chance(int percent) { return below(100) < static_cast<uint32_t>(percent); }
  template <typename T>
  T pick(std::initializer_list<T> values) {
    return values.begin()[below(static_cast<uint32_t>(values.size()))];
  }

  // A coordinate for a canvas side: mostly on or just past it, sometimes just below 65536,
  // where sums wrap back to 0.
  uint16_t coord(uint16_t side) {
    const uint32_t kind = below(10);
    if (kind < 7) return static_cast<uint16_t>(below(side + 4u));
    if (kind < 8) return static_cast<uint16_t>(65530 + below(6));
    if (kind < 9) return static_cast<uint16_t>(below(3));
    return static_cast<uint16_t>(below(65536));
  }
  // Near a canvas side only: for operations whose walk is long when the arguments are far apart.
  uint16_t near(uint16_t side) { return static_cast<uint16_t>(below(side + 3u)); }
  uint32_t size() {
    if (chance(80)) return below(5);  // 0 to 4
    return 5 + below(12);
  }
  uint16_t color() { return pick<uint16_t>({COLOR_BLACK, COLOR_WHITE, 1, 0x100, 0xFE}); }
  uint8_t byte() { return static_cast<uint8_t>(below(256)); }

 private:
  std::mt19937 engine_;
};

Geometry random_geometry(Random& rnd) {
  Geometry g{};
  if (rnd.chance(5)) {
    g = {128, 296, 90, FLIP_X, 0xFFFF};  // the demo's canvas
  } else {
    g.width = static_cast<uint16_t>(1 + rnd.below(40));
    g.height = static_cast<uint16_t>(1 + rnd.below(40));
    g.rotate = rnd.pick<uint16_t>({0, 90, 180, 270});
    g.mirror = static_cast<uint8_t>(rnd.below(4));
    g.rotateAfter = 0xFFFF;
  }
  // A rotation set afterwards keeps the canvas size, so that parts of it miss the buffer.
  if (rnd.chance(25)) g.rotateAfter = rnd.pick<uint16_t>({0, 90, 180, 270});
  return g;
}

std::string args(std::initializer_list<long long> values) {
  std::ostringstream out;
  out << "(";
  const char* sep = "";
  for (long long v : values) {
    out << sep << v;
    sep = ", ";
  }
  out << ")";
  return out.str();
}

// Fonts for the text operations: the built-in ones, and small made-up ones of odd sizes, one
// of them wider than the word-at-a-time path takes, inked at random.
struct Fonts {
  TestFont tiny{1, 1};
  TestFont odd{9, 5};
  TestFont tall{3, 19};
  TestFont wide{61, 3};

  explicit Fonts(Random& rnd) {
    for (TestFont* f : {&tiny, &odd, &tall, &wide}) {
      const FontDesc* d = f->get();
      for (int c = kFontFirstChar; c <= kFontLastChar; ++c) {
        for (int r = 0; r < d->GlyphHeight; ++r) {
          for (int k = 0; k < d->GlyphWidth; ++k) {
            if (rnd.chance(40)) f->ink(static_cast<char>(c), k, r);
          }
        }
      }
    }
  }
  const FontDesc* pick(Random& rnd) const {
    const FontDesc* all[] = {&Font8,     &Font12,   &Font16,    &Font20,   &Font24,
                             tiny.get(), odd.get(), tall.get(), wide.get()};
    return all[rnd.below(9)];
  }
};

// The text as a C string literal, other bytes than printable ASCII as \xNN.
std::string escaped(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\x%02X", c);
      out += code;
    }
  }
  return out + "\"";
}

std::string font_name(const FontDesc* f) {
  return std::to_string(f->GlyphWidth) + "x" + std::to_string(f->GlyphHeight) + " font";
}

Op random_op(Random& rnd, const Fonts& fonts) {
  const uint16_t w = Image.Width;
  const uint16_t h = Image.Height;
  switch (rnd.below(9)) {
    case 0: {
      const uint16_t c = rnd.pick<uint16_t>({COLOR_BLACK, COLOR_WHITE, 0x0F, 0x1A5});
      return {"Gui_Clear" + args({c}), [=](bool fast) { (fast ? Gui_Clear : Gui_Ref_Clear)(c); }};
    }
    case 1: {
      const uint16_t x0 = rnd.coord(w), y0 = rnd.coord(h), c = rnd.color();
      // The reference walks every pixel of the window, so its far corner stays near the canvas.
      const uint16_t x1 = rnd.near(w), y1 = rnd.near(h);
      return {"Gui_ClearWindows" + args({x0, y0, x1, y1, c}), [=](bool fast) {
                (fast ? Gui_ClearWindows : Gui_Ref_ClearWindows)(x0, y0, x1, y1, c);
              }};
    }
    case 2: {
      const uint16_t x = rnd.coord(w), y = rnd.coord(h), c = rnd.color();
      const uint32_t size = rnd.size();
      const auto style = static_cast<PointStyle>(rnd.pick<uint32_t>({PT_SPREAD, PT_CORNER, 5}));
      return {"Gui_Draw_Point" + args({x, y, c, size, style}), [=](bool fast) {
                (fast ? Gui_Draw_Point : Gui_Ref_Draw_Point)(x, y, c, size, style);
              }};
    }
    case 3:
    case 4: {
      // Straight lines half of the time, to reach the run path; long walks only with width 1.
      const uint16_t x0 = rnd.coord(w), y0 = rnd.coord(h);
      uint16_t x1 = rnd.coord(w), y1 = rnd.coord(h);
      if (rnd.chance(25)) x1 = x0;
      if (rnd.chance(25)) y1 = y0;
      const bool far = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) > 200;
      const uint32_t width = far ? rnd.below(2) : rnd.size();
      const auto style =
          static_cast<LineStyle>(rnd.pick<uint32_t>({LN_SOLID, LN_SOLID, LN_DOTTED, 2}));
      const uint16_t c = rnd.color();
      return {"Gui_Draw_Line" + args({x0, y0, x1, y1, c, width, style}), [=](bool fast) {
                (fast ? Gui_Draw_Line : Gui_Ref_Draw_Line)(x0, y0, x1, y1, c, width, style);
              }};
    }
    case 5: {
      const uint16_t x0 = rnd.near(w), y0 = rnd.near(h), x1 = rnd.near(w), y1 = rnd.near(h);
      const auto fill = static_cast<FillMode>(rnd.pick<uint32_t>({SHAPE_OUTLINE, SHAPE_FILLED, 2}));
      const uint32_t width = rnd.size();
      const uint16_t c = rnd.color();
      return {"Gui_Draw_Rectangle" + args({x0, y0, x1, y1, c, fill, width}), [=](bool fast) {
                (fast ? Gui_Draw_Rectangle : Gui_Ref_Draw_Rectangle)(x0, y0, x1, y1, c, fill,
                                                                     width);
              }};
    }
    case 6: {
      // Centres on the canvas (one beyond only prints a message, tested elsewhere).
      const uint16_t x = rnd.near(w) % (w + 1u), y = rnd.near(h) % (h + 1u);
      const auto fill = static_cast<FillMode>(rnd.pick<uint32_t>({SHAPE_OUTLINE, SHAPE_FILLED, 3}));
      const uint16_t radius =
          static_cast<uint16_t>(rnd.chance(97) ? rnd.below(50) : 40000 + rnd.below(25536));
      // A huge filled circle takes the reference minutes; a huge outline only a moment.
      const bool huge = radius >= 40000;
      const uint32_t width = huge ? 1 : rnd.size() % 4;
      const auto shape = huge ? SHAPE_OUTLINE : fill;
      const uint16_t c = rnd.color();
      return {"Gui_Draw_Circle" + args({x, y, radius, c, shape, width}), [=](bool fast) {
                (fast ? Gui_Draw_Circle : Gui_Ref_Draw_Circle)(x, y, radius, c, shape, width);
              }};
    }
    case 7: {
      const uint16_t x = rnd.coord(w), y = rnd.coord(h), bg = rnd.color(), fg = rnd.color();
      const uint8_t ch = rnd.chance(80) ? static_cast<uint8_t>(0x20 + rnd.below(95)) : rnd.byte();
      const FontDesc* font = fonts.pick(rnd);
      return {
          "Gui_Draw_Char" + args({x, y, ch}) + " " + font_name(font) + args({bg, fg}),
          [=](bool fast) { (fast ? Gui_Draw_Char : Gui_Ref_Draw_Char)(x, y, ch, font, bg, fg); }};
    }
    default: {
      const uint16_t x = rnd.coord(w), y = rnd.coord(h), bg = rnd.color(), fg = rnd.color();
      std::string text;
      for (uint32_t n = rnd.below(12); n > 0; --n) {
        text += static_cast<char>(rnd.chance(90) ? 0x20 + rnd.below(95) : 1 + rnd.below(255));
      }
      const FontDesc* font = fonts.pick(rnd);
      return {"Gui_Draw_Str" + args({x, y}) + " " + escaped(text) + " " + font_name(font) +
                  args({bg, fg}),
              [=](bool fast) {
                (fast ? Gui_Draw_Str : Gui_Ref_Draw_Str)(x, y, text.c_str(), font, bg, fg);
              }};
    }
  }
}

TEST(FastPaths, RandomOperationsMatchThePerPixelWalk) {
  constexpr uint32_t kCanvases = 600;
  constexpr int kOpsPerCanvas = 25;
  Random rnd(20261222);
  const Fonts fonts(rnd);
  for (uint32_t n = 0; n < kCanvases; ++n) {
    const Geometry g = random_geometry(rnd);
    std::vector<uint8_t> start((g.width + 7u) / 8u * g.height);
    for (uint8_t& b : start) b = rnd.byte();  // both colours, and ink in the padding bits
    Pair pair(g, start);
    // Now and then a rotation or mirror that is not valid: both forms draw nothing.
    if (rnd.chance(3)) Image.Mirror = 4;
    if (rnd.chance(3)) Image.Rotate = 45;
    for (int i = 0; i < kOpsPerCanvas; ++i) {
      const Op op = random_op(rnd, fonts);
      const std::string failure = pair.run(op);
      if (!failure.empty()) {
        ADD_FAILURE() << "canvas " << n << ", operation " << i << ": " << failure;
        return;  // one picture is enough; later operations start from different buffers
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Arguments far beyond the canvas

// A canvas 65535 wide and 2 high: almost every 16-bit coordinate lies on it, so a dot or a
// circle that reaches past 0 wraps back onto its far end, where the limits must find it.
constexpr Geometry kWide{65535, 2, 0, FLIP_NONE, 0xFFFF};
constexpr Geometry kWideTurned{2, 65535, 90, FLIP_X, 0xFFFF};  // the same seen through rotation
constexpr Geometry kSmall{7, 3, 0, FLIP_X, 0xFFFF};

TEST(FastPaths, HugeArgumentsDrawWhatThePerPixelWalkDraws) {
  // Each case is cheap enough for the reference on its canvas, yet reaches far past it.
  static TestFont wideFont(70, 3);
  for (int k = 0; k < 70; k += 3) wideFont.ink('A', k, k % 3);
  const struct Case {
    const char* name;
    Geometry g;
    std::function<void(bool)> draw;
  } cases[] = {
      {"dot of size 300", kSmall,
       [](bool f) { (f ? Gui_Draw_Point : Gui_Ref_Draw_Point)(1, 1, 0, 300, PT_SPREAD); }},
      {"corner dot of size 2000", kSmall,
       [](bool f) { (f ? Gui_Draw_Point : Gui_Ref_Draw_Point)(7, 3, 0, 2000, PT_CORNER); }},
      {"dot reaching below 0 onto the far end", kWide,
       [](bool f) { (f ? Gui_Draw_Point : Gui_Ref_Draw_Point)(2, 1, 0, 5, PT_SPREAD); }},
      {"dot reaching past 65535 onto the start", kWide,
       [](bool f) { (f ? Gui_Draw_Point : Gui_Ref_Draw_Point)(65534, 2, 0, 4, PT_SPREAD); }},
      {"corner dot past 65535", kWideTurned,
       [](bool f) { (f ? Gui_Draw_Point : Gui_Ref_Draw_Point)(65535, 1, 0, 5, PT_CORNER); }},
      {"2-pixel line of width 200", kSmall,
       [](bool f) { (f ? Gui_Draw_Line : Gui_Ref_Draw_Line)(3, 1, 4, 2, 0, 200, LN_SOLID); }},
      {"straight 2-pixel line of width 200", kSmall,
       [](bool f) { (f ? Gui_Draw_Line : Gui_Ref_Draw_Line)(3, 1, 4, 1, 0, 200, LN_SOLID); }},
      {"line from the far corner of the coordinates", kSmall,
       [](bool f) { (f ? Gui_Draw_Line : Gui_Ref_Draw_Line)(65535, 65535, 0, 0, 0, 2, LN_SOLID); }},
      {"dotted line across all coordinates", kSmall,
       [](bool f) {
         (f ? Gui_Draw_Line : Gui_Ref_Draw_Line)(0, 65535, 65535, 2, 0, 1, LN_DOTTED);
       }},
      {"line of width 3 wrapping onto the far end", kWide,
       [](bool f) { (f ? Gui_Draw_Line : Gui_Ref_Draw_Line)(1, 0, 900, 2, 0, 3, LN_SOLID); }},
      {"filled rectangle of width 300", kSmall,
       [](bool f) {
         (f ? Gui_Draw_Rectangle : Gui_Ref_Draw_Rectangle)(1, 1, 6, 3, 0, SHAPE_FILLED, 300);
       }},
      {"outline of width 50 on the wide canvas", kWide,
       [](bool f) {
         (f ? Gui_Draw_Rectangle : Gui_Ref_Draw_Rectangle)(3, 0, 40, 2, 0, SHAPE_OUTLINE, 50);
       }},
      {"filled circle of radius 300", kSmall,
       [](bool f) { (f ? Gui_Draw_Circle : Gui_Ref_Draw_Circle)(3, 1, 300, 0, SHAPE_FILLED, 1); }},
      {"circle of radius 65535", kSmall,
       [](bool f) {
         (f ? Gui_Draw_Circle : Gui_Ref_Draw_Circle)(3, 1, 65535, 0, SHAPE_OUTLINE, 1);
       }},
      {"circle of radius 65535 wrapping round", kWide,
       [](bool f) {
         (f ? Gui_Draw_Circle : Gui_Ref_Draw_Circle)(9, 1, 65535, 0, SHAPE_OUTLINE, 1);
       }},
      {"wide circle of radius 40000 wrapping round", kWideTurned,
       [](bool f) {
         (f ? Gui_Draw_Circle : Gui_Ref_Draw_Circle)(100, 2, 40000, 0, SHAPE_OUTLINE, 2);
       }},
      {"filled circle wrapping onto the far end", kWide,
       [](bool f) { (f ? Gui_Draw_Circle : Gui_Ref_Draw_Circle)(1, 1, 400, 0, SHAPE_FILLED, 1); }},
      {"filled circles reaching just round below 0", kWide,
       [](bool f) {
         // Radius 4 stays clear of the wrap; 5 and 6 reach round to 65534 and 65533. A larger
         // radius would cover those pixels again with the general walk.
         for (uint16_t radius = 4; radius <= 6; ++radius) {
           (f ? Gui_Draw_Circle : Gui_Ref_Draw_Circle)(4, 1, radius, 0, SHAPE_FILLED, 1);
         }
       }},
      {"filled circles reaching just round past 65535", kWideTurned,
       [](bool f) {
         for (uint16_t radius = 3; radius <= 6; ++radius) {
           (f ? Gui_Draw_Circle : Gui_Ref_Draw_Circle)(65531, 1, radius, 0, SHAPE_FILLED, 1);
         }
       }},
      {"filled circle of width 3 near the start", kWideTurned,
       [](bool f) {
         (f ? Gui_Draw_Circle : Gui_Ref_Draw_Circle)(65530, 0, 60, 0, SHAPE_FILLED, 3);
       }},
      {"window of 2000 x 2000", kSmall,
       [](bool f) { (f ? Gui_ClearWindows : Gui_Ref_ClearWindows)(0, 0, 2000, 2000, 0); }},
      {"window to the end of the wide canvas", kWide,
       [](bool f) { (f ? Gui_ClearWindows : Gui_Ref_ClearWindows)(65000, 1, 65535, 65535, 0); }},
      {"cell wrapping past 65535 onto the start", kWide,
       [](bool f) {
         (f ? Gui_Draw_Char : Gui_Ref_Draw_Char)(65500, 0, 'A', wideFont.get(), 0, 0xFF);
       }},
      {"string wrapping on the turned canvas", kWideTurned,
       [](bool f) {
         (f ? Gui_Draw_Str : Gui_Ref_Draw_Str)(65520, 0, "AAA", wideFont.get(), 0xFF, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> start((c.g.width + 7u) / 8u * c.g.height, 0xFF);
    Pair pair(c.g, start);
    const std::string failure = pair.run({c.name, c.draw});
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
}

// The circle walk stops after the last step whose dots can still pass the entry test: every
// radius from each corner and edge of a small canvas, where that step is the canvas's edge.
TEST(FastPaths, CircleWalkStopsWhereNothingMoreLands) {
  // Thick dots reach back from a step past the edge only on a canvas about as wide as high.
  const Geometry geometries[] = {
      {7, 3, 0, FLIP_NONE, 0xFFFF}, {3, 7, 0, FLIP_NONE, 0xFFFF}, {5, 5, 0, FLIP_NONE, 0xFFFF}};
  for (const Geometry& g : geometries) {
    const uint16_t w = g.width, h = g.height;
    const uint16_t centres[][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}, {2, 0}, {0, 1}, {w, 2}, {2, h}};
    for (const auto& centre : centres) {
      const uint16_t cx = centre[0], cy = centre[1];
      for (uint16_t radius = 0; radius <= 24; ++radius) {
        for (const FillMode fill : {SHAPE_OUTLINE, SHAPE_FILLED}) {
          for (const uint32_t width : {1u, 2u, 3u}) {
            Pair pair(g, std::vector<uint8_t>(g.height, 0xFF));
            const Op op{"Gui_Draw_Circle" + args({cx, cy, radius, 0, fill, width}), [=](bool f) {
                          (f ? Gui_Draw_Circle : Gui_Ref_Draw_Circle)(cx, cy, radius, 0, fill,
                                                                      width);
                        }};
            const std::string failure = pair.run(op);
            if (!failure.empty()) ADD_FAILURE() << failure;
          }
        }
      }
    }
  }
}

// Every rectangle, outlined and filled, on canvases whose rotation was changed after Image_Init:
// the canvas then reaches past the buffer, which cuts the shapes where no corner is.
TEST(FastPaths, EveryRectangleWhereTheBufferCutsTheCanvas) {
  const Geometry geometries[] = {{9, 5, 90, FLIP_X, 0}, {5, 9, 0, FLIP_X, 90}};
  for (const Geometry& base : geometries) {
    for (uint8_t mirror = FLIP_NONE; mirror <= FLIP_XY; ++mirror) {
      Geometry g = base;
      g.mirror = mirror;
      Pair pair(g, std::vector<uint8_t>((g.width + 7u) / 8u * g.height, 0x5A));
      const uint16_t w = Image.Width, h = Image.Height;
      for (uint16_t x0 = 0; x0 <= w; ++x0) {
        for (uint16_t y0 = 0; y0 <= h; ++y0) {
          for (uint16_t x1 = 0; x1 <= w; ++x1) {
            for (uint16_t y1 = 0; y1 <= h; ++y1) {
              for (const auto& [fill, width] : {std::pair<FillMode, uint32_t>{SHAPE_OUTLINE, 1},
                                                {SHAPE_OUTLINE, 2},
                                                {SHAPE_FILLED, 1}}) {
                const uint16_t c = (x0 + y1) % 2 != 0 ? COLOR_WHITE : COLOR_BLACK;
                const Op op{"Gui_Draw_Rectangle" + args({x0, y0, x1, y1, c, fill, width}),
                            [=](bool f) {
                              (f ? Gui_Draw_Rectangle : Gui_Ref_Draw_Rectangle)(x0, y0, x1, y1, c,
                                                                                fill, width);
                            }};
                const std::string failure = pair.run(op);
                if (!failure.empty()) {
                  ADD_FAILURE() << failure;
                  return;
                }
              }
            }
          }
        }
      }
    }
  }
}

// Glyphs go to the buffer a word at a time, reading and writing back up to 8 bytes. On
// buffers of exactly their size (so that the address sanitizer sees any byte past the end), text
// in the last rows and columns of every rotation and mirror stays inside and draws what the
// per-pixel walk draws.
TEST(FastPaths, TextAtTheEndOfAnExactlySizedBuffer) {
  for (uint16_t rotate : {0, 90, 180, 270}) {
    for (uint8_t mirror = FLIP_NONE; mirror <= FLIP_XY; ++mirror) {
      std::vector<uint8_t> fast(4736, 0xFF);
      std::vector<uint8_t> reference(4736, 0xFF);
      Image_Init(fast.data(), 128, 296, rotate, COLOR_WHITE);
      Gui_SetMirror(mirror);
      const uint16_t w = Image.Width, h = Image.Height;
      for (const FontDesc* font : {&Font8, &Font12, &Font16, &Font20, &Font24}) {
        for (const uint16_t bg : {COLOR_WHITE, COLOR_BLACK}) {
          for (const auto& [x, y] :
               {std::pair<int, int>{w - font->GlyphWidth, h - font->GlyphHeight},
                {w - 3, h - 2},
                {0, h - font->GlyphHeight},
                {w - font->GlyphWidth, 0}}) {
            const auto cx = static_cast<uint16_t>(x), cy = static_cast<uint16_t>(y);
            Gui_SelectImage(fast.data());
            Gui_Draw_Char(cx, cy, 'W', font, bg, COLOR_BLACK);
            Gui_SelectImage(reference.data());
            Gui_Ref_Draw_Char(cx, cy, 'W', font, bg, COLOR_BLACK);
          }
        }
      }
      EXPECT_EQ(reference, fast) << "rotate " << rotate << ", mirror " << int{mirror};
    }
  }
}

// The issue's largest arguments: the reference would take seconds to minutes, but what it
// draws is plain: each reaches every coordinate of the canvas.
TEST(FastPaths, ArgumentsCoveringAllCoordinatesFillTheCanvas) {
  const struct Case {
    const char* name;
    std::function<void()> draw;
  } cases[] = {
      {"dot of size 65536", [] { Gui_Draw_Point(1, 1, COLOR_BLACK, 65536, PT_SPREAD); }},
      {"dot of size UINT32_MAX", [] { Gui_Draw_Point(7, 3, COLOR_BLACK, UINT32_MAX, PT_SPREAD); }},
      {"corner dot of size 65536", [] { Gui_Draw_Point(0, 0, COLOR_BLACK, 65536, PT_CORNER); }},
      {"2-pixel line of width 100000",
       [] { Gui_Draw_Line(1, 1, 2, 2, COLOR_BLACK, 100000, LN_SOLID); }},
      {"window 65535 x 65535", [] { Gui_ClearWindows(0, 0, 65535, 65535, COLOR_BLACK); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas(7, 3, 0, FLIP_X);
    c.draw();
    EXPECT_EQ(art({"#######", "#######", "#######"}), canvas.picture());
    EXPECT_TRUE(canvas.guard_intact());
  }
}

}  // namespace
