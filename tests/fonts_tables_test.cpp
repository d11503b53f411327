// The five built-in font tables: layout, the rows callers rely on, and the vertical metrics of
// every glyph. The tables are generated; these tests hold whatever the generator writes to the
// layout the drawing library reads.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fonts/fonts.h"

namespace {

struct Metrics {
  int cap_top, digit_top, x_top, baseline, descender_bottom, underscore_top, underscore_bottom;
};

struct FontCase {
  const char* name;
  const FontDesc* font;
  const uint8_t* table;
  size_t table_bytes;  // sizeof the table as declared
  int width, height;
  int bytes_per_row, bytes_per_glyph, table_size;
  int offset_A, offset_tilde;
  Metrics m;
};

const FontCase kFonts[] = {
    {"Font8",
     &Font8,
     Font8_Table,
     sizeof Font8_Table,
     5,
     8,
     1,
     8,
     760,
     264,
     752,
     {0, 0, 2, 5, 7, 7, 7}},
    {"Font12",
     &Font12,
     Font12_Table,
     sizeof Font12_Table,
     7,
     12,
     1,
     12,
     1140,
     396,
     94 * 12,
     {1, 1, 3, 8, 10, 11, 11}},
    {"Font16",
     &Font16,
     Font16_Table,
     sizeof Font16_Table,
     11,
     16,
     2,
     32,
     3040,
     33 * 32,
     94 * 32,
     {2, 1, 4, 10, 13, 15, 15}},
    {"Font20",
     &Font20,
     Font20_Table,
     sizeof Font20_Table,
     14,
     20,
     2,
     40,
     3800,
     33 * 40,
     94 * 40,
     {2, 1, 5, 13, 17, 18, 19}},
    {"Font24",
     &Font24,
     Font24_Table,
     sizeof Font24_Table,
     17,
     24,
     3,
     72,
     6840,
     33 * 72,
     94 * 72,
     {3, 2, 6, 16, 21, 22, 23}},
};

std::string name_of(const testing::TestParamInfo<FontCase>& info) { return info.param.name; }
void PrintTo(const FontCase& c, std::ostream* os) { *os << c.name; }

// One row of a glyph as ASCII art, '#' ink and '.' paper, read bit by bit the way the drawing
// library reads it.
std::string row_art(const uint8_t* row, int width) {
  std::string s;
  for (int k = 0; k < width; ++k) s += (row[k / 8] >> (7 - k % 8)) & 1 ? '#' : '.';
  return s;
}

std::string glyph_art(const FontDesc& f, int c) {
  std::string s;
  const int bpr = font_bytes_per_row(f.GlyphWidth);
  for (int r = 0; r < f.GlyphHeight; ++r)
    s += row_art(font_glyph(f, c) + r * bpr, f.GlyphWidth) + "\n";
  return s;
}

// First and last row with ink, -1 for both in an empty glyph.
void ink_rows(const FontDesc& f, int c, int& first, int& last) {
  first = last = -1;
  for (int r = 0; r < f.GlyphHeight; ++r)
    for (int k = 0; k < f.GlyphWidth; ++k)
      if (font_ink(f, c, k, r)) {
        if (first < 0) first = r;
        last = r;
      }
}

std::string quoted(int c) { return std::string("'") + static_cast<char>(c) + "'"; }

class FontTable : public testing::TestWithParam<FontCase> {};

TEST_P(FontTable, DescriptorAndSizesMatchTheLayout) {
  const FontCase& t = GetParam();
  EXPECT_EQ(t.font->Table, t.table);
  EXPECT_EQ(t.font->GlyphWidth, t.width);
  EXPECT_EQ(t.font->GlyphHeight, t.height);
  EXPECT_EQ(font_bytes_per_row(t.width), t.bytes_per_row);
  EXPECT_EQ(font_bytes_per_glyph(t.width, t.height), t.bytes_per_glyph);
  EXPECT_EQ(font_table_size(t.width, t.height), t.table_size);
  EXPECT_EQ(t.table_bytes, static_cast<size_t>(t.table_size));
  EXPECT_EQ(font_of_size(t.height), t.font) << "the lookup by size finds the font";
}

// The sizes are the cell heights, largest first, and nothing between them is a font.
TEST(FontSizes, NameEveryFontOnceAndNothingElse) {
  int last = 1000;
  for (const int size : kFontSizes) {
    EXPECT_LT(size, last);
    last = size;
    ASSERT_NE(font_of_size(size), nullptr) << size;
    EXPECT_EQ(font_of_size(size)->GlyphHeight, size);
  }
  EXPECT_EQ(sizeof kFontSizes / sizeof kFontSizes[0], 5u);
  for (const int other : {-24, 0, 7, 9, 10, 14, 17, 23, 25, 32, 65536 + 8}) {
    EXPECT_EQ(font_of_size(other), nullptr) << other;
  }
}

TEST_P(FontTable, CapitalAAndTildeStartWhereCallersLookForThem) {
  const FontCase& t = GetParam();
  EXPECT_EQ(font_glyph(*t.font, 'A') - t.table, t.offset_A);
  EXPECT_EQ(font_glyph(*t.font, '~') - t.table, t.offset_tilde);
  // The tilde is the last glyph: it ends exactly where the table ends.
  EXPECT_EQ(t.offset_tilde + t.bytes_per_glyph, t.table_size);
}

TEST_P(FontTable, SpaceIsEmptyAndEveryOtherGlyphHasInk) {
  const FontCase& t = GetParam();
  for (int i = 0; i < t.bytes_per_glyph; ++i) EXPECT_EQ(t.table[i], 0) << "space byte " << i;
  for (int c = kFontFirstChar + 1; c <= kFontLastChar; ++c) {
    int first, last;
    ink_rows(*t.font, c, first, last);
    EXPECT_GE(first, 0) << quoted(c) << " is blank";
  }
}

TEST_P(FontTable, BitsPastTheCellWidthAreClearInEveryRow) {
  const FontCase& t = GetParam();
  const int spare = t.bytes_per_row * 8 - t.width;
  const uint8_t mask = static_cast<uint8_t>((1u << spare) - 1);
  for (int at = t.bytes_per_row - 1; at < t.table_size; at += t.bytes_per_row)
    ASSERT_EQ(t.table[at] & mask, 0) << quoted(kFontFirstChar + at / t.bytes_per_glyph) << " row "
                                     << (at % t.bytes_per_glyph) / t.bytes_per_row;
}

// Capitals, digits and the x-height letters stand on the baseline and reach exactly their top
// row, so that mixed text lines up.
TEST_P(FontTable, LettersAndDigitsStandInTheirRows) {
  const FontCase& t = GetParam();
  struct Group {
    const char* chars;
    int top;
  };
  const Group groups[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", t.m.cap_top},
      {"0123456789", t.m.digit_top},
      {"acemnorsuvwxz", t.m.x_top},
  };
  for (const Group& g : groups)
    for (const char* p = g.chars; *p; ++p) {
      int first, last;
      ink_rows(*t.font, *p, first, last);
      EXPECT_EQ(first, g.top) << quoted(*p) << "\n" << glyph_art(*t.font, *p);
      EXPECT_EQ(last, t.m.baseline) << quoted(*p) << "\n" << glyph_art(*t.font, *p);
    }
}

// Only the underscore reaches below the lowest descender row, and it stands on its own rows.
TEST_P(FontTable, DescendersAndUnderscoreKeepTheirRows) {
  const FontCase& t = GetParam();
  for (int c = kFontFirstChar + 1; c <= kFontLastChar; ++c) {
    if (c == '_') continue;
    int first, last;
    ink_rows(*t.font, c, first, last);
    EXPECT_LE(last, t.m.descender_bottom) << quoted(c) << "\n" << glyph_art(*t.font, c);
  }
  for (const char* p = "gjpqy"; *p; ++p) {
    int first, last;
    ink_rows(*t.font, *p, first, last);
    EXPECT_GT(last, t.m.baseline) << quoted(*p) << " has no descender\n" << glyph_art(*t.font, *p);
  }
  int first, last;
  ink_rows(*t.font, '_', first, last);
  EXPECT_EQ(first, t.m.underscore_top);
  EXPECT_EQ(last, t.m.underscore_bottom);
}

INSTANTIATE_TEST_SUITE_P(AllFonts, FontTable, testing::ValuesIn(kFonts), name_of);

// Rows that callers know byte for byte. Compared as bytes, and shown as pictures on a mismatch.
struct TellingRows {
  const FontDesc* font;
  const char* name;
  char c;
  int first_row;
  std::vector<uint8_t> bytes;  // whole rows, top first
};

const TellingRows kTelling[] = {
    {&Font8, "Font8", 'A', 0, {0x60, 0x20, 0x50, 0x70, 0x88, 0xD8, 0x00, 0x00}},
    {&Font12,
     "Font12",
     'A',
     0,
     {0x00, 0x30, 0x10, 0x28, 0x28, 0x28, 0x7C, 0x44, 0xEE, 0x00, 0x00, 0x00}},
    {&Font12,
     "Font12",
     '0',
     0,
     {0x00, 0x38, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x38, 0x00, 0x00, 0x00}},
    {&Font16, "Font16", 'A', 0, {0x00, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x0F, 0x00, 0x09, 0x00, 0x19,
                                 0x80, 0x19, 0x80, 0x1F, 0x80, 0x30, 0xC0, 0x30, 0xC0, 0x79, 0xE0,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {&Font24,
     "Font24",
     'A',
     0,
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x80, 0x00}},
    {&Font24, "Font24", 'A', 15, {0xFC, 0x7F, 0x00, 0xFC, 0x7F, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
};

TEST(FontTellingRows, MatchByteForByte) {
  for (const TellingRows& t : kTelling) {
    const int bpr = font_bytes_per_row(t.font->GlyphWidth);
    const uint8_t* start = font_glyph(*t.font, t.c) + t.first_row * bpr;
    std::vector<uint8_t> actual(start, start + t.bytes.size());
    std::string want_art, got_art;
    for (size_t at = 0; at < t.bytes.size(); at += bpr) {
      want_art += row_art(&t.bytes[at], t.font->GlyphWidth) + "\n";
      got_art += row_art(&actual[at], t.font->GlyphWidth) + "\n";
    }
    SCOPED_TRACE(std::string(t.name) + " " + quoted(t.c) + " from row " +
                 std::to_string(t.first_row));
    EXPECT_EQ(want_art, got_art);
    EXPECT_EQ(t.bytes, actual);
  }
}

}  // namespace
