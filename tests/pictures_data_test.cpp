// The committed pictures and clock glyphs, read the way the panel shows them: what the clock
// relies on (the base map's frame, the glyphs' ink boxes) and what a reader would notice at
// once (a blank or inverted picture, an upside-down or mirrored digit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/pictures.h"

namespace {

constexpr int kColumns = 296, kLines = 128;

// A set bit is white; these return true for black ink.
bool bit_ink(const uint8_t* bytes, int row, int row_bytes, int bit) {
  return (bytes[row * row_bytes + bit / 8] & (0x80 >> (bit % 8))) == 0;
}
// Pictures shown after the fast set-up: frame row r is column 295 - r.
bool fast_ink(const uint8_t* frame, int c, int l) { return bit_ink(frame, 295 - c, 16, l); }
// The base map, shown after the full set-up: frame row r is column r.
bool basemap_ink(int c, int l) { return bit_ink(gImage_basemap, c, 16, l); }
// A glyph upright: row i is column i, bit x is line x.
bool glyph_ink(const uint8_t* glyph, int i, int x) { return bit_ink(glyph, i, 8, x); }

struct Box {
  int c0, l0, c1, l1;
};

// The columns and lines of a glyph's ink, or c0 > c1 when it has none.
Box glyph_ink_box(const uint8_t* glyph) {
  Box b{32, 64, -1, -1};
  for (int i = 0; i < 32; i++) {
    for (int x = 0; x < 64; x++) {
      if (!glyph_ink(glyph, i, x)) continue;
      b = Box{std::min(b.c0, i), std::min(b.l0, x), std::max(b.c1, i), std::max(b.l1, x)};
    }
  }
  return b;
}

// Black pixels of the base map in an area, as "(c,l)" strings so a failure names them.
std::vector<std::string> black_in(int c0, int l0, int c1, int l1) {
  std::vector<std::string> found;
  for (int c = c0; c <= c1; c++)
    for (int l = l0; l <= l1; l++)
      if (basemap_ink(c, l))
        found.push_back("(" + std::to_string(c) + "," + std::to_string(l) + ")");
  return found;
}

std::string glyph_art(const uint8_t* glyph, int c0, int l0, int c1, int l1) {
  std::string art;
  for (int x = l0; x <= l1; x++) {
    for (int i = c0; i <= c1; i++) art += glyph_ink(glyph, i, x) ? '#' : '.';
    art += '\n';
  }
  return art;
}

TEST(Pictures, ArraysHaveTheLayoutsTheDriverSends) {
  EXPECT_EQ(sizeof gImage_0, 4736u);
  EXPECT_EQ(sizeof gImage_1, 4736u);
  EXPECT_EQ(sizeof gImage_basemap, 4736u);
  EXPECT_EQ(sizeof Num, 10u * 256u);
  EXPECT_EQ(sizeof gImage_numdot, 256u);
}

TEST(Pictures, ShowPictureIsMostlyWhiteAndSecondMostlyBlack) {
  long white0 = 0, black1 = 0;
  for (int c = 0; c < kColumns; c++) {
    for (int l = 0; l < kLines; l++) {
      white0 += !fast_ink(gImage_0, c, l);
      black1 += fast_ink(gImage_1, c, l);
    }
  }
  const long all = long{kColumns} * kLines;
  EXPECT_GT(white0, all * 3 / 4) << "gImage_0 is black content on white";
  EXPECT_LT(white0, all) << "gImage_0 is blank";
  EXPECT_GT(black1, all * 3 / 4) << "gImage_1 is white content on black";
  EXPECT_LT(black1, all) << "gImage_1 is blank";
}

// Each of the three lines starts with a diamond bullet, so the leftmost column of content
// holds just the three diamonds' single-pixel tips. Shown in the wrong row order the picture
// is mirrored, and that column holds the end of a line of text instead.
TEST(Pictures, BulletsStandLeftOfTheirLines) {
  struct Case {
    const char* name;
    const uint8_t* frame;
    bool content_is_black;
    int c0, l0, c1, l1;  // where the lines are, clear of the title or the border
  };
  const Case cases[] = {{"gImage_0", gImage_0, true, 0, 50, kColumns - 1, kLines - 1},
                        {"gImage_1", gImage_1, false, 8, 8, kColumns - 9, kLines - 9}};
  for (const Case& k : cases) {
    auto content = [&](int c, int l) { return fast_ink(k.frame, c, l) == k.content_is_black; };
    int left = k.c0;
    auto column_empty = [&](int c) {
      for (int l = k.l0; l <= k.l1; l++)
        if (content(c, l)) return false;
      return true;
    };
    while (left <= k.c1 && column_empty(left)) left++;
    ASSERT_LE(left, k.c1) << k.name << " has no lines";
    std::string column;
    for (int l = k.l0; l <= k.l1; l++)
      if (content(left, l)) column += std::to_string(l) + (content(left, l + 1) ? "+" : " ");
    EXPECT_EQ(std::count(column.begin(), column.end(), ' '), 3)
        << k.name << ", column " << left << ", lines with content: " << column;
    EXPECT_EQ(column.find('+'), std::string::npos)
        << k.name << ", column " << left << ", lines with content: " << column;
  }
}

// The underline's ends are not symmetric (27 from the left, 25 from the right), so a base map
// stored in the other row order shows here too.
TEST(PicturesBaseMap, UnderlineRunsFromColumn27To270OnLine30) {
  for (int c = 27; c <= 270; c++) EXPECT_TRUE(basemap_ink(c, 30)) << "column " << c;
  EXPECT_FALSE(basemap_ink(26, 30));
  EXPECT_FALSE(basemap_ink(271, 30));
  EXPECT_TRUE(black_in(0, 29, kColumns - 1, 29).empty());
  EXPECT_TRUE(black_in(0, 31, kColumns - 1, 33).empty());
}

TEST(PicturesBaseMap, TitleStaysInItsBox) {
  Box b{kColumns, kLines, -1, -1};
  for (int c = 0; c < kColumns; c++) {
    for (int l = 0; l < 30; l++) {
      if (!basemap_ink(c, l)) continue;
      b = Box{std::min(b.c0, c), std::min(b.l0, l), std::max(b.c1, c), std::max(b.l1, l)};
    }
  }
  EXPECT_EQ(b.c0, 73);
  EXPECT_EQ(b.c1, 222);
  EXPECT_EQ(b.l0, 9);
  EXPECT_EQ(b.l1, 24);
}

// The clock area is the white inside of the frame's 7-pixel border: lines 41..93, columns
// 30..259, apart from the rounding of its two top corners.
TEST(PicturesBaseMap, ClockAreaIsWhiteInsideItsBorderAndBar) {
  EXPECT_EQ(black_in(35, 41, 254, 93), std::vector<std::string>{});
  EXPECT_EQ(black_in(30, 46, 259, 93), std::vector<std::string>{});
  for (int c = 35; c <= 254; c++) {
    EXPECT_TRUE(basemap_ink(c, 40)) << "top border, column " << c;
    EXPECT_TRUE(basemap_ink(c, 34)) << "top border, column " << c;
    EXPECT_FALSE(basemap_ink(c, 33)) << "above the frame, column " << c;
  }
  for (int l = 46; l <= 93; l++) {
    EXPECT_TRUE(basemap_ink(29, l) && basemap_ink(23, l)) << "left border, line " << l;
    EXPECT_TRUE(basemap_ink(260, l) && basemap_ink(266, l)) << "right border, line " << l;
    EXPECT_FALSE(basemap_ink(22, l) || basemap_ink(267, l)) << "outside the frame, line " << l;
  }
  for (int c = 23; c <= 266; c++)
    for (int l = 94; l <= 97; l++) EXPECT_TRUE(basemap_ink(c, l)) << "bar at " << c << "," << l;
}

struct GlyphCase {
  const char* name;
  const uint8_t* glyph;
};

std::vector<GlyphCase> all_glyphs() {
  static const char* names[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  std::vector<GlyphCase> cases;
  for (int d = 0; d < 10; d++) cases.push_back({names[d], Num + d * kGlyphBytes});
  cases.push_back({"colon", gImage_numdot});
  return cases;
}

// Column 1 of two windows is overwritten by the next window's column 0, and the windows
// overlap the frame's borders: ink anywhere but columns 2..29, lines 10..54 would be cut.
TEST(PicturesGlyphs, InkStaysInColumns2To29AndLines10To54) {
  for (const GlyphCase& g : all_glyphs()) {
    const Box b = glyph_ink_box(g.glyph);
    ASSERT_LE(b.c0, b.c1) << g.name << " has no ink";
    EXPECT_GE(b.c0, 2) << g.name;
    EXPECT_LE(b.c1, 29) << g.name;
    EXPECT_GE(b.l0, 10) << g.name;
    EXPECT_LE(b.l1, 54) << g.name;
  }
}

TEST(PicturesGlyphs, TenDigitsDiffer) {
  for (int a = 0; a < 10; a++)
    for (int b = a + 1; b < 10; b++)
      EXPECT_NE(std::vector<uint8_t>(Num + a * 256, Num + a * 256 + 256),
                std::vector<uint8_t>(Num + b * 256, Num + b * 256 + 256))
          << "digits " << a << " and " << b;
}

// A seven is wide at the top and narrow at the bottom, its stem ending left of centre:
// an upside-down or mirrored glyph layout fails one or the other.
TEST(PicturesGlyphs, SevenReadsUpright) {
  const uint8_t* seven = Num + 7 * kGlyphBytes;
  const Box b = glyph_ink_box(seven);
  auto ink_in_line = [&](int x, int& sum_columns) {
    int n = 0;
    sum_columns = 0;
    for (int i = 0; i < 32; i++)
      if (glyph_ink(seven, i, x)) {
        n++;
        sum_columns += i;
      }
    return n;
  };
  int top_sum = 0, bottom_sum = 0;
  const int top = ink_in_line(b.l0, top_sum), bottom = ink_in_line(b.l1, bottom_sum);
  EXPECT_GT(top, 3 * bottom);
  EXPECT_LT(bottom_sum / bottom, 15) << "the stem should end left of centre";
}

TEST(PicturesGlyphs, ColonIsTwoRoundDotsInTheirBoxes) {
  const std::string dot =
      "..#####..\n"
      ".#######.\n"
      "#########\n"
      "#########\n"
      "#########\n"
      "#########\n"
      ".#######.\n"
      "..#####..\n";
  EXPECT_EQ(glyph_art(gImage_numdot, 11, 24, 19, 31), dot);
  EXPECT_EQ(glyph_art(gImage_numdot, 11, 47, 19, 54), dot);
  long ink = 0;
  for (int i = 0; i < 32; i++)
    for (int x = 0; x < 64; x++) ink += glyph_ink(gImage_numdot, i, x);
  EXPECT_EQ(ink, 2 * 60) << "ink outside the two dots";
}

}  // namespace
