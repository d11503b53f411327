// Shapes: dots, lines, rectangles and circles. Small canvases use rotation 0 without a mirror,
// so that canvas and buffer coordinates agree and the pictures read as drawn. Every dot of
// size 1 sets the pixel one left of and one above its position.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "gui/epd_gui.h"
#include "tests/gui_testing.h"

using guitest::art;
using guitest::blank;
using guitest::Canvas;
using guitest::DemoCanvas;
using guitest::Point;
using guitest::Points;

namespace {

Points sorted(Points p) {
  std::sort(p.begin(), p.end());
  p.erase(std::unique(p.begin(), p.end()), p.end());
  return p;
}

// Black buffer pixels of a small canvas, sorted by (x, y).
Points drawn(const Canvas& canvas) { return sorted(canvas.black_pixels()); }

TEST(Point, FourSizesSpread) {
  Canvas canvas(24, 8, 0, FLIP_NONE);
  Gui_Draw_Point(2, 2, COLOR_BLACK, 1, PT_SPREAD);
  Gui_Draw_Point(6, 3, COLOR_BLACK, 2, PT_SPREAD);
  Gui_Draw_Point(12, 4, COLOR_BLACK, 3, PT_SPREAD);
  Gui_Draw_Point(20, 5, COLOR_BLACK, 4, PT_SPREAD);
  EXPECT_EQ(art({
                "........................",
                ".#..###..#####..#######.",
                "....###..#####..#######.",
                "....###..#####..#######.",
                ".........#####..#######.",
                ".........#####..#######.",
                "................#######.",
                "................#######.",
            }),
            canvas.picture());
}

TEST(Point, FourSizesCorner) {
  Canvas canvas(24, 8, 0, FLIP_NONE);
  Gui_Draw_Point(2, 2, COLOR_BLACK, 1, PT_CORNER);
  Gui_Draw_Point(6, 3, COLOR_BLACK, 2, PT_CORNER);
  Gui_Draw_Point(12, 4, COLOR_BLACK, 3, PT_CORNER);
  Gui_Draw_Point(20, 5, COLOR_BLACK, 4, static_cast<PointStyle>(7));  // any other style
  EXPECT_EQ(art({
                "........................",
                ".#......................",
                ".....##.................",
                ".....##....###..........",
                "...........###.....####.",
                "...........###.....####.",
                "...................####.",
                "...................####.",
            }),
            canvas.picture());
}

// The entry test is inclusive (a coordinate equal to Width or Height passes), the square is
// clipped pixel by pixel, and positions left of or above the canvas wrap and are dropped.
TEST(Point, EntryTestAndClipping) {
  struct Case {
    uint16_t x, y;
    uint32_t size;
    PointStyle style;
    Points expected;
  };
  // One case a line, each with its reason.
  // clang-format off
  const Case cases[] = {
      {12, 8, 1, PT_SPREAD, {{11, 7}}},  // at (Width, Height): the last pixel
      {12, 8, 2, PT_CORNER, {{11, 7}}},
      {13, 1, 2, PT_SPREAD, {}},  // x > Width: nothing, though the square reaches in
      {12, 9, 2, PT_SPREAD, {}},  // y > Height
      {0, 0, 2, PT_SPREAD, {{0, 0}}},
      {0, 0, 1, PT_SPREAD, {}},
      {1, 0, 1, PT_CORNER, {}},
      {3, 3, 0, PT_SPREAD, {}},  // size 0 draws nothing in either style
      {3, 3, 0, PT_CORNER, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "(" << c.x << ", " << c.y << ") size " << c.size << " style " << c.style);
    Canvas canvas(12, 8, 0, FLIP_NONE);
    Gui_Draw_Point(c.x, c.y, COLOR_BLACK, c.size, c.style);
    EXPECT_EQ(c.expected, drawn(canvas));
    EXPECT_TRUE(canvas.guard_intact());
  }
}

// Each line is drawn one to the right and one below the listed end points, so that its size-1
// dots set exactly the listed pixels.
TEST(Line, Walks) {
  struct Case {
    Point from, to;
    LineStyle style;
    Points expected;
  };
  const Case cases[] = {
      {{0, 0}, {2, 1}, LN_SOLID, {{0, 0}, {1, 1}, {2, 1}}},
      {{0, 0}, {3, 1}, LN_SOLID, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {{2, 1}, {0, 0}, LN_SOLID, {{0, 0}, {1, 0}, {2, 1}}},  // backwards is another walk
      {{0, 0}, {1, 3}, LN_SOLID, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
      {{3, 0}, {0, 3}, LN_SOLID, {{0, 3}, {1, 2}, {2, 1}, {3, 0}}},
      {{0, 0}, {3, 0}, LN_SOLID, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}},
      {{0, 3}, {0, 0}, LN_SOLID, {{0, 0}, {0, 1}, {0, 2}, {0, 3}}},
      {{4, 2}, {4, 2}, LN_SOLID, {{4, 2}}},
      // Dotted: steps 3, 6, 9, ... counted from 1 at the start point.
      {{0, 5}, {9, 5}, LN_DOTTED, {{2, 5}, {5, 5}, {8, 5}}},
      {{0, 0}, {1, 1}, LN_DOTTED, {}},
      {{4, 2}, {4, 2}, LN_DOTTED, {}},
      {{0, 0}, {9, 0}, static_cast<LineStyle>(2), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.from.first << ", " << c.from.second << ") -> ("
                                    << c.to.first << ", " << c.to.second << ") style " << c.style);
    Canvas canvas(12, 8, 0, FLIP_NONE);
    Gui_Draw_Line(c.from.first + 1, c.from.second + 1, c.to.first + 1, c.to.second + 1, COLOR_BLACK,
                  1, c.style);
    EXPECT_EQ(c.expected, drawn(canvas));
  }
}

TEST(Line, WidthIsTheDotSize) {
  Canvas canvas(10, 6, 0, FLIP_NONE);
  Gui_Draw_Line(3, 3, 6, 3, COLOR_BLACK, 2, LN_SOLID);
  EXPECT_EQ(art({
                "..........",
                ".######...",
                ".######...",
                ".######...",
                "..........",
                "..........",
            }),
            canvas.picture());
}

TEST(Line, DiagonalsOfTheTestPage) {
  Points down, up;
  for (int k = 0; k <= 40; ++k) {
    down.emplace_back(14 + k, 9 + k);
    up.emplace_back(54 - k, 9 + k);
  }
  {
    DemoCanvas canvas;
    Gui_Draw_Line(15, 10, 55, 50, COLOR_BLACK, 1, LN_SOLID);
    EXPECT_EQ(sorted(down), canvas.canvas_black_pixels());
  }
  {
    DemoCanvas canvas;
    Gui_Draw_Line(55, 10, 15, 50, COLOR_BLACK, 1, LN_SOLID);
    EXPECT_EQ(sorted(up), canvas.canvas_black_pixels());
  }
}

TEST(Rectangle, OutlineAndFilled) {
  {
    Canvas canvas(10, 8, 0, FLIP_NONE);
    Gui_Draw_Rectangle(2, 2, 7, 6, COLOR_BLACK, SHAPE_OUTLINE, 1);
    EXPECT_EQ(art({
                  "..........",
                  ".######...",
                  ".#....#...",
                  ".#....#...",
                  ".#....#...",
                  ".######...",
                  "..........",
                  "..........",
              }),
              canvas.picture());
  }
  {
    // Rows yStart to yEnd - 1: the filled one stops a row short of the outline.
    Canvas canvas(10, 8, 0, FLIP_NONE);
    Gui_Draw_Rectangle(2, 2, 7, 6, COLOR_BLACK, SHAPE_FILLED, 1);
    EXPECT_EQ(art({
                  "..........",
                  ".######...",
                  ".######...",
                  ".######...",
                  ".######...",
                  "..........",
                  "..........",
                  "..........",
              }),
              canvas.picture());
  }
}

TEST(Rectangle, EdgeCases) {
  const std::string empty = blank(10, 8);
  const std::string outline = art({
      "..........",
      ".######...",
      ".#....#...",
      ".#....#...",
      ".#....#...",
      ".######...",
      "..........",
      "..........",
  });
  struct Case {
    const char* name;
    uint16_t x0, y0, x1, y1;
    FillMode fill;
    std::string expected;
  };
  const Case cases[] = {
      {"filled, yStart = yEnd", 2, 3, 7, 3, SHAPE_FILLED, empty},
      {"outline, yStart = yEnd", 2, 3, 7, 3, SHAPE_OUTLINE,
       art({"..........", "..........", ".######...", "..........", "..........", "..........",
            "..........", ".........."})},
      {"xEnd past the width", 2, 2, 11, 6, SHAPE_OUTLINE, empty},
      {"yEnd past the height", 2, 2, 7, 9, SHAPE_FILLED, empty},
      {"xEnd at the width, clipped", 2, 2, 10, 3, SHAPE_FILLED,
       art({"..........", ".#########", "..........", "..........", "..........", "..........",
            "..........", ".........."})},
      {"another fill value draws the outline", 2, 2, 7, 6, static_cast<FillMode>(7), outline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas(10, 8, 0, FLIP_NONE);
    Gui_Draw_Rectangle(c.x0, c.y0, c.x1, c.y1, COLOR_BLACK, c.fill, 1);
    EXPECT_EQ(c.expected, canvas.picture());
  }
}

TEST(Rectangle, SquaresOfTheTestPage) {
  Points outline, filled;
  for (int x = 14; x <= 54; ++x) {
    for (int y = 4; y <= 44; ++y) {
      if (x == 14 || x == 54 || y == 4 || y == 44) outline.emplace_back(x, y);
    }
  }
  for (int x = 89; x <= 129; ++x) {
    for (int y = 4; y <= 43; ++y) filled.emplace_back(x, y);
  }
  {
    DemoCanvas canvas;
    Gui_Draw_Rectangle(15, 5, 55, 45, COLOR_BLACK, SHAPE_OUTLINE, 1);
    EXPECT_EQ(outline, canvas.canvas_black_pixels());
  }
  {
    DemoCanvas canvas;
    Gui_Draw_Rectangle(90, 5, 130, 45, COLOR_BLACK, SHAPE_FILLED, 1);
    EXPECT_EQ(filled, canvas.canvas_black_pixels());
  }
  {
    DemoCanvas canvas;
    Gui_Draw_Rectangle(90, 5, 297, 45, COLOR_BLACK, SHAPE_FILLED, 1);
    EXPECT_EQ(Points{}, canvas.canvas_black_pixels()) << "not even the part inside";
  }
}

// The circles on a 9 x 9 canvas are centred at (5, 5), so their size-1 dots centre on (4, 4).
TEST(Circle, SmallRadii) {
  struct Case {
    uint16_t radius;
    FillMode fill;
    std::string expected;
  };
  const Case cases[] = {
      {0, SHAPE_OUTLINE, blank(9, 9)},
      {0, SHAPE_FILLED, blank(9, 9)},
      {1, SHAPE_OUTLINE,
       art({".........", ".........", ".........", "....#....", "...#.#...", "....#....",
            ".........", ".........", "........."})},
      {1, SHAPE_FILLED,
       art({".........", ".........", ".........", "....#....", "...###...", "....#....",
            ".........", ".........", "........."})},
      // Radius 3 walks only (0, 3) and (1, 3): the diagonals (+-2, +-2) stay empty.
      {3, SHAPE_OUTLINE,
       art({
           ".........",
           "...###...",
           ".........",
           ".#.....#.",
           ".#.....#.",
           ".#.....#.",
           ".........",
           "...###...",
           ".........",
       })},
      {3, SHAPE_FILLED,
       art({
           ".........",
           "...###...",
           "...###...",
           ".#######.",
           ".#######.",
           ".#######.",
           "...###...",
           "...###...",
           ".........",
       })},
      {3, static_cast<FillMode>(2), blank(9, 9)},  // nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "radius " << c.radius << " fill " << c.fill);
    Canvas canvas(9, 9, 0, FLIP_NONE);
    Gui_Draw_Circle(5, 5, c.radius, COLOR_BLACK, c.fill, 1);
    EXPECT_EQ(c.expected, canvas.picture());
  }
}

// The 13 steps (x, y) of the walk for radius 18.
const Point kRadius18Steps[] = {{0, 18}, {1, 18}, {2, 18}, {3, 18},  {4, 18},  {5, 17}, {6, 17},
                                {7, 17}, {8, 16}, {9, 16}, {10, 15}, {11, 14}, {12, 13}};

// The size-1 pixels of a radius-18 circle at (cx, cy) made of the steps above, clipped to the
// demo canvas: each step's eight mirror images, and for the filled one every (x, s) with
// x <= s <= y as well.
Points radius18(int cx, int cy, bool filled) {
  Points out;
  for (const Point& step : kRadius18Steps) {
    const int a = step.first;
    for (int b = filled ? a : step.second; b <= step.second; ++b) {
      for (const Point& d : {Point{a, b}, Point{b, a}}) {
        for (int sx : {-1, 1}) {
          for (int sy : {-1, 1}) {
            const int x = cx + sx * d.first - 1;
            const int y = cy + sy * d.second - 1;
            if (x >= 0 && x < DemoCanvas::kWidth && y >= 0 && y < DemoCanvas::kHeight) {
              out.emplace_back(x, y);
            }
          }
        }
      }
    }
  }
  return sorted(out);
}

TEST(Circle, CirclesOfTheTestPage) {
  {
    DemoCanvas canvas;
    Gui_Draw_Circle(170, 25, 18, COLOR_BLACK, SHAPE_OUTLINE, 1);
    EXPECT_EQ(radius18(170, 25, false), canvas.canvas_black_pixels());
  }
  {
    DemoCanvas canvas;
    Gui_Draw_Circle(226, 25, 18, COLOR_BLACK, SHAPE_FILLED, 1);
    EXPECT_EQ(radius18(226, 25, true), canvas.canvas_black_pixels());
  }
}

TEST(Circle, CentreBeyondTheCanvasPrintsAndDrawsNothing) {
  const std::string message = "ERR:circle center point out of screen area!\r\n";
  struct Case {
    uint16_t x, y;
    bool refused;
  };
  const Case cases[] = {
      {297, 25, true}, {25, 129, true}, {0xFFFF, 0, true}, {296, 25, false}, {25, 128, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "centre (" << c.x << ", " << c.y << ")");
    DemoCanvas canvas;
    testing::internal::CaptureStdout();
    Gui_Draw_Circle(c.x, c.y, 18, COLOR_BLACK, SHAPE_OUTLINE, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.refused) {
      EXPECT_EQ(message, out);
      EXPECT_EQ(Points{}, canvas.canvas_black_pixels());
    } else {
      EXPECT_EQ("", out);
      EXPECT_EQ(radius18(c.x, c.y, false), canvas.canvas_black_pixels());
    }
  }
}

// Size 0 is outside the range of dot sizes. Every shape draws nothing for it, and promptly
// (a spread dot's bound 2 * size - 2 would otherwise wrap to about four billion).
TEST(DotSizeZero, DrawsNothing) {
  Canvas canvas(12, 8, 0, FLIP_NONE);
  Gui_Draw_Point(5, 5, COLOR_BLACK, 0, PT_SPREAD);
  Gui_Draw_Line(1, 1, 10, 6, COLOR_BLACK, 0, LN_SOLID);
  Gui_Draw_Rectangle(1, 1, 10, 6, COLOR_BLACK, SHAPE_OUTLINE, 0);
  Gui_Draw_Rectangle(1, 1, 10, 6, COLOR_BLACK, SHAPE_FILLED, 0);
  Gui_Draw_Circle(6, 4, 3, COLOR_BLACK, SHAPE_OUTLINE, 0);
  Gui_Draw_Circle(6, 4, 3, COLOR_BLACK, SHAPE_FILLED, 0);
  EXPECT_EQ(Points{}, drawn(canvas));
}

// Shapes reaching past every edge, under every rotation and mirror, stay inside the buffer.
TEST(Shapes, ClippedAtEveryEdge) {
  for (uint16_t rotate : {0, 90, 180, 270}) {
    for (uint8_t mirror = FLIP_NONE; mirror <= FLIP_XY; ++mirror) {
      SCOPED_TRACE(testing::Message() << "rotate " << rotate << " mirror " << int(mirror));
      Canvas canvas(10, 6, rotate, mirror);
      const uint16_t w = Image.Width;
      const uint16_t h = Image.Height;
      Gui_Draw_Point(w, h, COLOR_BLACK, 4, PT_SPREAD);
      Gui_Draw_Point(0, 0, COLOR_BLACK, 4, PT_CORNER);
      Gui_Draw_Line(0, 0, w, h, COLOR_BLACK, 3, LN_SOLID);
      Gui_Draw_Rectangle(0, 0, w, h, COLOR_BLACK, SHAPE_FILLED, 3);
      Gui_Draw_Circle(w, h, 9, COLOR_BLACK, SHAPE_FILLED, 2);
      EXPECT_TRUE(canvas.guard_intact());
      for (int row = 0; row < 6; ++row) {
        EXPECT_EQ(0x3F, canvas.data()[row * 2 + 1] & 0x3F) << "padding of row " << row;
      }
    }
  }
}

}  // namespace
