// Text: characters, strings and their wrapping, numbers and the time of day. Most cases use
// small fonts made here, which keeps the pictures small and lets a glyph mark where its cell
// went; the BuiltInFonts cases read the fonts the system ships.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "fonts/fonts.h"
#include "gui/epd_gui.h"
#include "tests/gui_testing.h"

using guitest::art;
using guitest::blank;
using guitest::Canvas;
using guitest::DemoCanvas;
using guitest::Point;
using guitest::Points;
using guitest::TestFont;

namespace {

std::string inverted(std::string picture) {
  for (char& c : picture) {
    if (c == '#') {
      c = '.';
    } else if (c == '.') {
      c = '#';
    }
  }
  return picture;
}

// ---------------------------------------------------------------------------------------------
// The built-in fonts

const std::string kFont12A = art({
    ".......",
    "..##...",
    "...#...",
    "..#.#..",
    "..#.#..",
    "..#.#..",
    ".#####.",
    ".#...#.",
    "###.###",
    ".......",
    ".......",
    ".......",
});

TEST(BuiltInFonts, Font12CapitalAOnWhiteWritesOnlyItsInk) {
  Canvas canvas(8, 13, 0, FLIP_NONE);
  Gui_Draw_Char(0, 0, 'A', &Font12, COLOR_WHITE, COLOR_BLACK);
  EXPECT_EQ(kFont12A, canvas.picture(0, 0, 7, 12));
  EXPECT_EQ(22u, canvas.black_pixels().size());
}

TEST(BuiltInFonts, Font12CapitalAOnBlackWritesTheWholeCell) {
  {
    Canvas canvas(8, 13, 0, FLIP_NONE);
    Gui_Draw_Char(0, 0, 'A', &Font12, COLOR_BLACK, COLOR_WHITE);
    EXPECT_EQ(inverted(kFont12A), canvas.picture(0, 0, 7, 12));
    EXPECT_EQ(62u, canvas.black_pixels().size());
  }
  {
    // On a black buffer the 22 ink pixels show that they were written too.
    Canvas canvas(8, 13, 0, FLIP_NONE, 0x00);
    Gui_Draw_Char(0, 0, 'A', &Font12, COLOR_BLACK, COLOR_WHITE);
    EXPECT_EQ(inverted(kFont12A), canvas.picture(0, 0, 7, 12));
    EXPECT_EQ(8u * 13 - 22, canvas.black_pixels().size());
  }
}

// Two bytes a row, through the demo's rotation: the capital A of the test page's second string.
TEST(BuiltInFonts, Font16CapitalAOnTheDemoCanvas) {
  DemoCanvas canvas;
  Gui_Draw_Char(140, 50, 'A', &Font16, COLOR_WHITE, COLOR_BLACK);
  EXPECT_EQ(art({
                "...........",
                "...........",
                "..######...",
                "....####...",
                "....#..#...",
                "...##..##..",
                "...##..##..",
                "...######..",
                "..##....##.",
                "..##....##.",
                ".####..####",
                "...........",
                "...........",
                "...........",
                "...........",
                "...........",
            }),
            canvas.canvas_picture(140, 50, 11, 16));
  EXPECT_EQ(42u, canvas.canvas_black_pixels().size());
  EXPECT_TRUE(canvas.canvas_black(143, 55));
}

// ---------------------------------------------------------------------------------------------
// Characters

TEST(DrawChar, BackgroundRule) {
  TestFont font(5, 6);
  font.glyph('A', {
                      ".##..",
                      "#..#.",
                      "####.",
                      "#..#.",
                      "#..#.",
                  });
  const std::string ink = art({
      ".......",
      "..##...",
      ".#..#..",
      ".####..",
      ".#..#..",
      ".#..#..",
      ".......",
      ".......",
  });
  // The same glyph with its whole cell painted: only the ink stays white.
  const std::string cell = art({
      ".......",
      ".#..##.",
      "..##.#.",
      ".....#.",
      "..##.#.",
      "..##.#.",
      ".#####.",
      ".......",
  });
  struct Case {
    const char* name;
    uint8_t fill;
    uint16_t background, foreground;
    std::string expected;
  };
  const Case cases[] = {
      {"0x00FF leaves the background", 0xFF, 0x00FF, COLOR_BLACK, ink},
      {"0x00FF on black", 0x00, 0x00FF, COLOR_WHITE, inverted(ink)},
      {"black is painted", 0xFF, COLOR_BLACK, COLOR_WHITE, cell},
      {"1 paints white", 0x00, 1, COLOR_BLACK, inverted(cell)},
      {"0x01FF is not 0x00FF", 0x00, 0x01FF, COLOR_BLACK, inverted(cell)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas(7, 8, 0, FLIP_NONE, c.fill);
    Gui_Draw_Char(1, 1, 'A', font.get(), c.background, c.foreground);
    EXPECT_EQ(c.expected, canvas.picture());
  }
}

TEST(DrawChar, GlyphRowsOfSeveralBytes) {
  TestFont font(11, 3);
  font.glyph('W', {
                      "#.........#",
                      ".#.......#.",
                      "..#######..",
                  });
  Canvas canvas(12, 3, 0, FLIP_NONE);
  Gui_Draw_Char(0, 0, 'W', font.get(), COLOR_WHITE, COLOR_BLACK);
  Gui_Draw_Char(0, 0, 'V', font.get(), COLOR_WHITE, COLOR_BLACK);  // blank glyph: no ink
  EXPECT_EQ(art({
                "#.........#.",
                ".#.......#..",
                "..#######...",
            }),
            canvas.picture());
}

TEST(DrawChar, StartPointTestedThenClippedAtTheEdges) {
  TestFont font(5, 6);
  struct Case {
    uint16_t x, y;
    std::string expected;
  };
  const Case cases[] = {
      {4, 5,
       art({"......", "......", "......", "......", "......", "....##", "....##", "....##",
            "....##"})},
      {6, 0, blank(6, 9)},  // at the edge: passes the test, every pixel clipped
      {7, 0, blank(6, 9)},
      {0xFFFE, 0, blank(6, 9)},  // left of the canvas: beyond it in 16 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    Canvas canvas(6, 9, 0, FLIP_NONE);
    Gui_Draw_Char(c.x, c.y, ' ', font.get(), COLOR_BLACK, COLOR_WHITE);
    EXPECT_EQ(c.expected, canvas.picture());
    EXPECT_TRUE(canvas.guard_intact());
  }
}

// Codes without a glyph never reach the table (the test font's table is exactly 95 glyphs on
// the heap, so the sanitizer sees any read past it) and draw a blank cell.
TEST(DrawChar, CodesWithoutAGlyphDrawABlankCell) {
  TestFont font(5, 6);
  for (int c = 0x20; c <= 0x7E; ++c) {
    for (int k = 0; k < 5; ++k) font.ink(static_cast<char>(c), k, 0);  // ink everywhere else
  }
  const std::string cell = art({
      ".......",
      ".#####.",
      ".#####.",
      ".#####.",
      ".#####.",
      ".#####.",
      ".#####.",
      ".......",
  });
  for (int code : {0x00, 0x01, 0x0A, 0x0D, 0x1F, 0x7F, 0x80, 0xC0, 0xFF}) {
    SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code);
    {
      Canvas canvas(7, 8, 0, FLIP_NONE);
      Gui_Draw_Char(1, 1, static_cast<uint8_t>(code), font.get(), COLOR_BLACK, COLOR_WHITE);
      EXPECT_EQ(cell, canvas.picture());
    }
    {
      Canvas canvas(7, 8, 0, FLIP_NONE);
      Gui_Draw_Char(1, 1, static_cast<uint8_t>(code), font.get(), COLOR_WHITE, COLOR_BLACK);
      EXPECT_EQ(blank(7, 8), canvas.picture());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(DrawStr, CodesWithoutAGlyphKeepTheAdvance) {
  TestFont font(3, 2);
  font.glyph('I', {"#..", "#.."});
  Canvas canvas(21, 2, 0, FLIP_NONE);
  // A line feed is no line break either.
  Gui_Draw_Str(0, 0, "I\nI\x7FI\xFFI", font.get(), COLOR_WHITE, COLOR_BLACK);
  EXPECT_EQ(art({"#.....#.....#.....#..", "#.....#.....#.....#.."}), canvas.picture());
}

TEST(DrawStr, EmptyStringDrawsNothing) {
  TestFont font(5, 6);
  font.glyph(' ', {"#####"});
  Canvas canvas(7, 8, 0, FLIP_NONE);
  Gui_Draw_Str(1, 1, "", font.get(), COLOR_BLACK, COLOR_BLACK);
  EXPECT_EQ(blank(7, 8), canvas.picture());
}

// Where each character's cell lands, on a canvas 296 wide and 128 high. The font has the
// cell of Font12 or Font24; only 'X' has ink, one pixel in its top-left corner, so a string
// of spaces with one 'X' shows where that character went.
TEST(DrawStr, LineAndPageWrap) {
  struct Case {
    const char* name;
    uint16_t glyphWidth, glyphHeight;
    uint16_t x, y;
    Points expected;  // the cell of each character, in order
  };
  const Case cases[] = {
      {"abcd at (280, 10)", 7, 12, 280, 10, {{280, 10}, {287, 10}, {280, 22}, {287, 22}}},
      {"a cell may end on the right edge", 7, 12, 282, 0, {{282, 0}, {289, 0}, {282, 12}}},
      {"a cell may end on the bottom edge", 7, 12, 0, 116, {{0, 116}, {7, 116}}},
      {"18 Font24 cells from (0, 100): the 18th page-wraps onto the second",
       17,
       24,
       0,
       100,
       {{0, 100},
        {17, 100},
        {34, 100},
        {51, 100},
        {68, 100},
        {85, 100},
        {102, 100},
        {119, 100},
        {136, 100},
        {153, 100},
        {170, 100},
        {187, 100},
        {204, 100},
        {221, 100},
        {238, 100},
        {255, 100},
        {272, 100},
        {17, 100}}},
      {"Font24 from (0, 110): no room below, every cell page-wraps",
       17,
       24,
       0,
       110,
       {{17, 110}, {51, 110}, {85, 110}, {119, 110}}},
      {"a start column with no room: down the same column",
       7,
       12,
       292,
       0,
       {{292, 12}, {292, 24}, {292, 36}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFont font(c.glyphWidth, c.glyphHeight);
    font.ink('X', 0, 0);
    for (size_t k = 0; k < c.expected.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "character " << k + 1);
      Canvas canvas(296, 128, 0, FLIP_NONE);
      std::string text(c.expected.size(), ' ');
      text[k] = 'X';
      Gui_Draw_Str(c.x, c.y, text.c_str(), font.get(), COLOR_WHITE, COLOR_BLACK);
      EXPECT_EQ(Points{c.expected[k]}, canvas.black_pixels());
    }
  }
}

// The wrap tests compare full sums: on a canvas 65535 wide, 65534 + 2 does not fit, although
// in 16 bits it would wrap to 0 and seem to.
TEST(DrawStr, WrapTestsDoNotWrapAt16Bits) {
  TestFont font(2, 1);
  font.ink('X', 0, 0);
  Canvas canvas(65535, 2, 0, FLIP_NONE);
  Gui_Draw_Str(65534, 0, "X", font.get(), COLOR_WHITE, COLOR_BLACK);
  EXPECT_EQ((Points{{65534, 1}}), canvas.black_pixels());
}

// ---------------------------------------------------------------------------------------------
// Numbers

// Digits of three columns and a gap.
void digit_font(TestFont& font) {
  font.glyph('0', {"###", "#.#", "#.#", "#.#", "###"});
  font.glyph('1', {".#.", "##.", ".#.", ".#.", "###"});
  font.glyph('2', {"###", "..#", "###", "#..", "###"});
  font.glyph('3', {"###", "..#", ".##", "..#", "###"});
  font.glyph('4', {"#.#", "#.#", "###", "..#", "..#"});
  font.glyph('5', {"###", "#..", "###", "..#", "###"});
  font.glyph('6', {"###", "#..", "###", "#.#", "###"});
  font.glyph('7', {"###", "..#", "..#", ".#.", ".#."});
  font.glyph('8', {"###", "#.#", "###", "#.#", "###"});
  font.glyph('9', {"###", "#.#", "###", "..#", "###"});
  font.glyph('-', {"...", "...", "###", "...", "..."});
}

TEST(DrawNum, MostSignificantDigitFirst) {
  TestFont font(4, 5);
  digit_font(font);
  Canvas canvas(16, 5, 0, FLIP_NONE);
  Gui_Draw_Num(0, 0, 123, font.get(), COLOR_WHITE, COLOR_BLACK);
  EXPECT_EQ(art({
                ".#..###.###.....",
                "##....#...#.....",
                ".#..###..##.....",
                ".#..#.....#.....",
                "###.###.###.....",
            }),
            canvas.picture());
}

// A number draws as the string of its decimal digits; 0 and negative values included.
TEST(DrawNum, DrawsTheDecimalText) {
  TestFont font(4, 5);
  digit_font(font);
  struct Case {
    int32_t value;
    const char* text;
  };
  const Case cases[] = {
      {123, "123"},
      {7, "7"},
      {10, "10"},
      {1000000000, "1000000000"},
      {0, "0"},
      {-7, "-7"},
      {-120, "-120"},
      {INT32_MAX, "2147483647"},
      {INT32_MIN, "-2147483648"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Canvas expected(48, 5, 0, FLIP_NONE);
    Gui_Draw_Str(1, 0, c.text, font.get(), COLOR_WHITE, COLOR_BLACK);
    const std::string picture = expected.picture();
    ASSERT_NE(blank(48, 5), picture);

    Canvas canvas(48, 5, 0, FLIP_NONE);
    Gui_Draw_Num(1, 0, c.value, font.get(), COLOR_WHITE, COLOR_BLACK);
    EXPECT_EQ(picture, canvas.picture());
  }
}

TEST(DrawNum, StartBeyondTheCanvasDrawsNothing) {
  TestFont font(4, 5);
  digit_font(font);
  Canvas canvas(48, 5, 0, FLIP_NONE);
  Gui_Draw_Num(49, 0, 8, font.get(), COLOR_BLACK, COLOR_BLACK);
  Gui_Draw_Num(0, 6, 8, font.get(), COLOR_BLACK, COLOR_BLACK);
  EXPECT_EQ(blank(48, 5), canvas.picture());
}

// ---------------------------------------------------------------------------------------------
// Time of day

// A font whose characters tell themselves apart by one ink pixel in their first column: the
// colon in row 0, digit d in row d + 1.
void time_font(TestFont& font) {
  font.ink(':', 0, 0);
  for (int d = 0; d < 10; ++d) font.ink(static_cast<char>('0' + d), 0, d + 1);
}

struct Cell {
  int offset;
  char c;
  bool operator==(const Cell& o) const { return offset == o.offset && c == o.c; }
};

std::ostream& operator<<(std::ostream& os, const Cell& cell) {
  return os << "{" << cell.offset << ", '" << cell.c << "'}";
}

// The cells drawn at (x0, y0) by the time font, in order of their x offset.
std::vector<Cell> cells(const Canvas& canvas, int x0, int y0) {
  std::vector<Cell> out;
  for (const Point& p : canvas.black_pixels()) {
    const int row = p.second - y0;
    out.push_back({p.first - x0, row == 0 ? ':' : static_cast<char>('0' + row - 1)});
  }
  std::sort(out.begin(), out.end(),
            [](const Cell& a, const Cell& b) { return a.offset < b.offset; });
  return out;
}

TEST(DrawTime, CellOffsetsForTheFiveCellWidths) {
  struct Case {
    const char* font;
    uint16_t width;
    int offsets[8];
  };
  const Case cases[] = {
      {"Font8", 5, {0, 5, 8, 12, 17, 21, 25, 30}},
      {"Font12", 7, {0, 7, 11, 17, 24, 30, 35, 42}},
      {"Font16", 11, {0, 11, 18, 27, 38, 47, 55, 66}},
      {"Font20", 14, {0, 14, 24, 35, 49, 60, 70, 84}},
      {"Font24", 17, {0, 17, 29, 42, 59, 72, 85, 102}},
  };
  const TimeDesc time = {{0, 0, 0, 0}, 12, 34, 56};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.font);
    TestFont font(c.width, 11);
    time_font(font);
    Canvas canvas(296, 128, 0, FLIP_NONE);
    Gui_draw_time(3, 2, &time, font.get(), COLOR_WHITE, COLOR_BLACK);
    const char text[] = "12:34:56";
    std::vector<Cell> expected;
    for (int i = 0; i < 8; ++i) expected.push_back({c.offsets[i], text[i]});
    EXPECT_EQ(expected, cells(canvas, 3, 2));
  }
}

// Two digits a field; a field of 100 or more is drawn modulo 100.
TEST(DrawTime, Digits) {
  struct Case {
    uint8_t hour, min, sec;
    const char* text;
  };
  const Case cases[] = {
      {9, 5, 0, "09:05:00"},
      {23, 59, 59, "23:59:59"},
      {100, 0, 7, "00:00:07"},
      {255, 100, 199, "55:00:99"},
  };
  const int offsets[8] = {0, 7, 11, 17, 24, 30, 35, 42};
  TestFont font(7, 11);
  time_font(font);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TimeDesc time = {{0xAA, 0xBB, 0xCC, 0xDD}, c.hour, c.min, c.sec};
    Canvas canvas(296, 128, 0, FLIP_NONE);
    Gui_draw_time(0, 0, &time, font.get(), COLOR_WHITE, COLOR_BLACK);
    std::vector<Cell> expected;
    for (int i = 0; i < 8; ++i) expected.push_back({offsets[i], c.text[i]});
    EXPECT_EQ(expected, cells(canvas, 0, 0));
  }
}

}  // namespace
