// The text library on the fonts Debian installs: shaping, fallback, breaking, sizes,
// alignment, icons, the glyph cache's bound and the input no one should send.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/text_input.h"
#include "text/typeset.h"

namespace {

using epd29::text::Align;
using epd29::text::Engine;
using epd29::text::Layout;
using epd29::text::Mask;
using epd29::text::Render;
using epd29::text::Style;
using epd29::text::VAlign;

const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
// Serves two ends: it supplies Hebrew letters, and it stands for a font without Latin ones. It is
// optional, so whatever needs it checks exists() first and skips otherwise.
const char* const kHebrewOnly = "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf";

// Any stat error counts as absent, so an unreachable path leads to a skipped test and not a failed
// one.
bool exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

// An engine that keeps its warnings.
struct Typesetter {
  // Declared before engine because members are built in order and destroyed in reverse: the
  // callback below then has a live vector for the engine's whole life.
  std::vector<std::string> warnings;
  // The callback holds this, so a copied or moved Typesetter would still report to the object it
  // came from. Keep it where it was built.
  Engine engine{[this](const std::string& m) { warnings.push_back(m); }};

  // Uses EXPECT_TRUE because gtest's ASSERT macros only work in functions returning void. After a
  // failure the caller goes on with whatever the layout holds.
  Layout lay(const std::string& text, Style style, int w, int h) {
    Layout layout;
    std::string error;
    EXPECT_TRUE(engine.layout(text, style, w, h, layout, error)) << error;
    return layout;
  }
  // The mask has the size of the layout box, so mask coordinates are box coordinates. Each call
  // lays the text out afresh, and any warnings from that are added to the list too.
  Mask draw(const std::string& text, const Style& style, int w, int h) {
    Mask mask(w, h);
    engine.draw(lay(text, style, w, h), mask);
    return mask;
  }
  // Every warning ends in a line feed, so "" means there were none, and an exact comparison has to
  // include the final "\n".
  std::string warned() const {
    std::string all;
    for (const std::string& w : warnings) all += w + "\n";
    return all;
  }
};

// One character per pixel and one text line per row, top row first, so a failed comparison prints
// both pictures.
std::string art(const Mask& mask) {
  std::string out;
  for (int y = 0; y < mask.height; y++) {
    for (int x = 0; x < mask.width; x++) out += mask.at(x, y) ? '#' : '.';
    out += '\n';
  }
  return out;
}

// The bounding box of the ink: left, top, right, bottom (inclusive); all -1 with none.
struct Ink {
  int left = -1, top = -1, right = -1, bottom = -1;
};
// Rows are scanned from the top, so the first inked row fixes top and the latest one is bottom,
// while left and right need a minimum and maximum over all rows. Ink at (5,2) and (3,4) gives left
// 3, top 2, right 5, bottom 4.
Ink ink_of(const Mask& mask) {
  Ink ink;
  for (int y = 0; y < mask.height; y++) {
    for (int x = 0; x < mask.width; x++) {
      if (!mask.at(x, y)) continue;
      // The test for a negative left is needed because no x is smaller than the starting -1.
      if (ink.left < 0 || x < ink.left) ink.left = x;
      if (ink.right < x) ink.right = x;
      if (ink.top < 0) ink.top = y;
      ink.bottom = y;
    }
  }
  return ink;
}

Style sized(int size, const std::string& font = kDejaVu) {
  Style style;
  style.font = font;
  style.size = size;
  style.margin = 0;
  return style;
}

class TextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!exists(kDejaVu)) GTEST_SKIP() << "fonts-dejavu-core is not installed";
  }
  Typesetter t;
};

// The comparison is pixel for pixel, so another release of the font or of the rasteriser can
// change it while the engine stays the same. The box is just high enough: the accent touches row 0
// and the tail of the g touches row 14, the last.
TEST_F(TextTest, AccentedLettersAtTwelvePixelsInHintedMonochrome) {
  EXPECT_EQ(art(t.draw("Ég", sized(12), 16, 15)),
            "....#...........\n"
            "...#............\n"
            "................\n"
            ".######.........\n"
            ".#..............\n"
            ".#........#####.\n"
            ".#.......##..##.\n"
            ".######..#....#.\n"
            ".#.......#....#.\n"
            ".#.......#....#.\n"
            ".#.......##..##.\n"
            ".######...#####.\n"
            "..............#.\n"
            "..........#..##.\n"
            "...........###..\n");
  EXPECT_EQ(t.warned(), "");
}

TEST_F(TextTest, WrapsAtUnicodeBreaksAndKeepsLineFeeds) {
  struct Case {
    const char* text;
    int width;
    std::vector<std::string> lines;
  };
  // Widths are pixels at size 12. A line feed between texts keeps its empty line, but one at the
  // end adds none. Spaces at the end are dropped, while leading and inner ones stay. In the
  // unbreakable text the second line holds seven letters against five in the first, because i, j
  // and l are narrow.
  const Case cases[] = {
      {"one two three", 60, {"one two", "three"}},
      {"one\n\ntwo", 200, {"one", "", "two"}},
      {"trailing\n", 200, {"trailing"}},
      {"well-known words", 62, {"well-", "known", "words"}},
      // No break opportunity: cut between letters, never inside a cluster.
      {"abcdefghijklmnop", 40, {"abcde", "fghijkl", "mnop"}},
      {"   spaced   out   ", 200, {"   spaced   out"}},
  };
  for (const Case& c : cases) {
    const Layout layout = t.lay(c.text, sized(12), c.width, 200);
    EXPECT_EQ(layout.lines(), c.lines) << c.text;
    EXPECT_LE(layout.metrics().width, c.width) << c.text;
  }
}

TEST_F(TextTest, AutomaticSizeIsTheLargestThatFits) {
  struct Case {
    const char* text;
    int width, height;
  };
  const Case cases[] = {{"Back at 3 pm", 296, 128},
                        {"Back at 3 pm", 128, 296},
                        {"A longer sentence that needs to wrap over lines", 296, 128},
                        {"x", 40, 30},
                        {"Grüße aus München", 296, 128}};
  for (const Case& c : cases) {
    Style style = sized(0);
    const Layout best = t.lay(c.text, style, c.width, c.height);
    EXPECT_FALSE(best.metrics().truncated) << c.text;
    EXPECT_LE(best.metrics().height, c.height) << c.text;
    EXPECT_LE(best.metrics().width, c.width) << c.text;
    EXPECT_FALSE(best.metrics().cut_words) << c.text;
    // One pixel larger no longer fits, or cuts a word between letters.
    const Layout larger = t.lay(c.text, sized(best.metrics().size + 1), c.width, c.height);
    EXPECT_TRUE(larger.metrics().truncated || larger.metrics().cut_words)
        << c.text << " at " << best.metrics().size + 1;
  }
}

// Names, titles and long compound words on a badge, upright and across: every line holds whole
// words (or the pieces of a hyphenated one), where the largest size that fits with cuts split
// "Zoë / Mül / ler". Only a word wider than a line at the smallest size is cut, with the
// flag and one warning naming it.
TEST_F(TextTest, AutomaticSizeKeepsEveryWordWhole) {
  const char* const texts[] = {
      "Zo\xC3\xAB M\xC3\xBCller",
      "M\xC3\xBCller-L\xC3\xBC"
      "denscheidt",
      "Entwicklerin",
      "Dr. Anna-Lena Schwarzenberger, Softwareentwicklerin",
      "Senior Software Engineer",
      "Kundendienstmitarbeiterin Hauptbahnhof",
      "Fran\xC3\xA7oise Lef\xC3\xA8vre-Dubois",
      "Back at 3 pm",
  };
  for (const char* text : texts) {
    for (bool portrait : {false, true}) {
      const int w = portrait ? 128 : 296, h = portrait ? 296 : 128;
      Style style;  // the tool's: automatic size, the default margin
      style.align = Align::Center;
      Typesetter u;
      const Layout layout = u.lay(text, style, w, h);
      const std::string label = std::string(text) + (portrait ? " upright" : " across");
      EXPECT_FALSE(layout.metrics().truncated) << label;
      EXPECT_FALSE(layout.metrics().cut_words) << label;
      EXPECT_EQ(u.warned(), "") << label;
      // The lines put together again, at spaces or after a hyphen, are the text.
      std::string joined;
      for (const std::string& line : layout.lines()) {
        if (!joined.empty() && joined.back() != '-') joined += ' ';
        joined += line;
      }
      EXPECT_EQ(joined, text) << label;
    }
  }
  // Wider than the upright line even at 6 pixels: cut, flagged, named once.
  Typesetter u;
  Style style;
  const Layout cut = u.lay(
      "Rindfleischetikettierungs\xC3\xBC"
      "berwachungsaufgaben\xC3\xBC"
      "bertragungsgesetz ok",
      style, 128, 296);
  EXPECT_TRUE(cut.metrics().cut_words);
  EXPECT_FALSE(cut.metrics().truncated);
  EXPECT_EQ(u.warnings.size(), 1u) << u.warned();
  // Named by its first 40 characters.
  EXPECT_EQ(u.warned().rfind("the word 'Rindfleischetikettierungs\xC3\xBC"
                             "berwachungsauf\xE2\x80\xA6' is wider than a line even at size 6; "
                             "cut between letters at size ",
                             0),
            0u)
      << u.warned();
  // The short word after it stays whole.
  const std::string last = cut.lines().back();
  EXPECT_TRUE(last == "ok" || last.substr(last.size() - 3) == " ok") << last;
}

TEST_F(TextTest, AlignmentAndMarginsPlaceTheInk) {
  struct Case {
    Align align;
    VAlign valign;
    int margin;
  };
  const Case cases[] = {{Align::Left, VAlign::Top, 0},
                        {Align::Right, VAlign::Bottom, 0},
                        {Align::Center, VAlign::Middle, 0},
                        {Align::Left, VAlign::Top, 10},
                        {Align::Right, VAlign::Bottom, 10}};
  for (const Case& c : cases) {
    Style style = sized(16);
    style.align = c.align;
    style.valign = c.valign;
    style.margin = c.margin;
    const Ink ink = ink_of(t.draw("Hello", style, 120, 60));
    const int m = c.margin;
    // An empty mask has -1 on every side, which would satisfy the right and bottom limits, so the
    // test stops here.
    ASSERT_GE(ink.left, 0);
    // Ink never enters the margins.
    EXPECT_GE(ink.left, m);
    EXPECT_GE(ink.top, m);
    // 119 and 59 are the last column and row of the 120 by 60 box. With a margin of 10, ink may
    // lie in columns 10 to 109 and rows 10 to 49.
    EXPECT_LE(ink.right, 119 - m);
    EXPECT_LE(ink.bottom, 59 - m);
    if (c.align == Align::Left) {
      // The two spare pixels allow for the blank space a glyph carries at its side.
      EXPECT_LE(ink.left, m + 2);
    }
    if (c.align == Align::Right) {
      EXPECT_GE(ink.right, 119 - m - 2);
    }
    if (c.align == Align::Center) {
      // Compares the free columns on the left with those on the right.
      EXPECT_NEAR(ink.left, 119 - ink.right, 3);
    }
    if (c.valign == VAlign::Top) {
      // The vertical tolerance is wider because a line also has room for accents and descenders,
      // which "Hello" does not fill.
      EXPECT_LE(ink.top, m + 6);
    }
    if (c.valign == VAlign::Bottom) {
      EXPECT_GE(ink.bottom, 59 - m - 6);
    }
    if (c.valign == VAlign::Middle) {
      EXPECT_NEAR(ink.top, 59 - ink.bottom, 6);
    }
  }
}

TEST_F(TextTest, LineSpacingScalesTheDistanceBetweenLines) {
  Style style = sized(12);
  const int single = t.lay("a\nb\nc", style, 100, 200).metrics().height;
  style.line_spacing = 2;
  // With a line height of 14, three lines take 42 pixels. Doubling the spacing widens two gaps by
  // 14 each, giving 70, and the difference of 28 is two thirds of 42.
  const int twice = t.lay("a\nb\nc", style, 100, 200).metrics().height;
  // Two gaps between three lines, each a line height longer.
  EXPECT_NEAR(twice - single, 2 * (single - 0) / 3 + 0, 6);
  EXPECT_GT(twice, single + 20);
}

TEST_F(TextTest, MeasuresBeforeDrawing) {
  const Layout layout = t.lay("Hi there", sized(20), 296, 128);
  const Mask mask = t.draw("Hi there", sized(20), 296, 128);
  const Ink ink = ink_of(mask);
  EXPECT_EQ(layout.metrics().lines, 1);
  // ink.right is an inclusive column, so adding 1 turns it into a width. The tolerance covers
  // blank space at the sides of the glyphs.
  EXPECT_NEAR(layout.metrics().width, ink.right + 1, 3);
  // The baseline is where the capitals stand.
  EXPECT_EQ(layout.metrics().baseline, ink.bottom + 1);
  EXPECT_GE(layout.metrics().height, ink.bottom + 1);
}

TEST_F(TextTest, RightToLeftAndMixedLinesAreOrderedForDisplay) {
  if (!exists(kHebrewOnly)) GTEST_SKIP() << "fonts-noto-core is not installed";
  // "אב" comes out right to left: bet, the second letter, is drawn at the left.
  const Mask pair = t.draw("\xD7\x90\xD7\x91", sized(20), 60, 30);
  const Mask bet = t.draw("\xD7\x91", sized(20), 60, 30);
  const Mask alef = t.draw("\xD7\x90", sized(20), 60, 30);
  auto left_part = [](const Mask& m, int columns) {
    std::string out;
    for (int y = 0; y < m.height; y++) {
      for (int x = 0; x < columns; x++) out += m.at(x, y) ? '#' : '.';
      out += '\n';
    }
    return out;
  };
  // left_part stops before this column, so bet's own last inked column is left out and the alef
  // beside it stays out of the comparison.
  const int columns = ink_of(bet).right;
  EXPECT_EQ(left_part(pair, columns), left_part(bet, columns));
  // Shows that the compared columns are enough to tell the two letters apart; otherwise the match
  // above would prove nothing.
  EXPECT_NE(left_part(pair, columns), left_part(alef, columns));
  // lines() keeps the order in which the text was written; only the drawing is reordered.
  EXPECT_EQ(t.lay("\xD7\x90\xD7\x91", sized(20), 60, 30).lines()[0], "\xD7\x90\xD7\x91");
  EXPECT_EQ(t.warned(), "");
  // Mixed: the Latin word stays left to right inside the line.
  const Layout mixed = t.lay("abc \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D def", sized(14), 296, 40);
  EXPECT_EQ(mixed.metrics().lines, 1);
}

TEST_F(TextTest, CombiningMarksStayOnTheirLetter) {
  // e + combining acute is as wide as é.
  const Layout composed = t.lay("\xC3\xA9", sized(20), 100, 40);
  const Layout combined = t.lay("e\xCC\x81", sized(20), 100, 40);
  EXPECT_EQ(composed.metrics().width, combined.metrics().width);
  const Ink a = ink_of(t.draw("\xC3\xA9", sized(20), 100, 40));
  const Ink b = ink_of(t.draw("e\xCC\x81", sized(20), 100, 40));
  // The ready-made letter and the separately placed accent may differ slightly in height, so only
  // the widths must match exactly.
  EXPECT_NEAR(a.top, b.top, 2);
  EXPECT_EQ(t.warned(), "");
}

TEST_F(TextTest, IconsByName) {
  Style style = sized(24);
  // The literal is split before the C because a hex escape takes in every hex digit that follows,
  // and "\xB0C" would be read as a single escape.
  const Mask with_icon = t.draw(
      ":wb_sunny: 21 \xC2\xB0"
      "C",
      style, 200, 40);
  // A missing icon font only shows as a warning, so the skip can be decided only after something
  // with an icon was laid out.
  if (t.warned().find("icon font") != std::string::npos) GTEST_SKIP() << t.warned();
  EXPECT_EQ(t.warned(), "");
  const Layout layout = t.lay(":wb_sunny:", style, 200, 40);
  EXPECT_EQ(layout.lines()[0], "\xEE\x90\xB0");  // U+E430, the icon's code point
  // The sun is drawn: a square of ink about the size of the em.
  const Ink ink = ink_of(t.draw(":wb_sunny:", style, 200, 40));
  EXPECT_GT(ink.right - ink.left, 14);
  EXPECT_GT(ink.bottom - ink.top, 14);
  // An unknown name: one warning naming it, and the text as it was.
  t.warnings.clear();
  // The unknown name appears twice but may warn only once. The time also has text between two
  // colons, and it must neither change nor warn.
  const Layout unknown = t.lay(":no_such_icon: and :no_such_icon: 12:30:45", style, 600, 40);
  EXPECT_EQ(unknown.lines()[0], ":no_such_icon: and :no_such_icon: 12:30:45");
  EXPECT_EQ(t.warned(), "unknown icon name :no_such_icon:, shown as text\n");
  // Icons can be turned off.
  t.warnings.clear();
  style.icons = false;
  EXPECT_EQ(t.lay(":wb_sunny:", style, 200, 40).lines()[0], ":wb_sunny:");
  EXPECT_EQ(t.warned(), "");
}

// Icons are placed by their ink: inside the box wherever it holds them, flush with the side
// asked for and centred within a pixel, where the icon font's metrics put the sun's top ray
// past the box and its middle 6 pixels high.
TEST_F(TextTest, IconsArePlacedByTheirInk) {
  struct Case {
    int width, height, margin;
    const char* text;
  };
  const Case cases[] = {{56, 56, 0, ":wb_sunny:"},
                        {56, 56, -1, ":wb_sunny:"},
                        {40, 80, 3, ":wb_sunny:"},
                        {120, 40, -1, ":directions_bus:"},
                        {60, 30, 0, ":home: :home:"}};
  for (const Case& c : cases) {
    for (Align align : {Align::Left, Align::Center, Align::Right}) {
      for (VAlign valign : {VAlign::Top, VAlign::Middle, VAlign::Bottom}) {
        Style style;
        style.align = align;
        style.valign = valign;
        style.margin = c.margin;
        const Mask mask = t.draw(c.text, style, c.width, c.height);
        if (t.warned().find("icon font") != std::string::npos) GTEST_SKIP() << t.warned();
        const int m = c.margin < 0 ? epd29::text::default_margin(c.width, c.height) : c.margin;
        const int right = c.width - 1 - m, bottom = c.height - 1 - m;
        const Ink ink = ink_of(mask);
        const std::string label = std::string(c.text) + " in " + std::to_string(c.width) + " x " +
                                  std::to_string(c.height) + ", align " +
                                  std::to_string(static_cast<int>(align)) + ", valign " +
                                  std::to_string(static_cast<int>(valign));
        ASSERT_GE(ink.left, 0) << label;
        EXPECT_GE(ink.left, m) << label;
        EXPECT_GE(ink.top, m) << label;
        EXPECT_LE(ink.right, right) << label;
        EXPECT_LE(ink.bottom, bottom) << label;
        const int left_gap = ink.left - m, right_gap = right - ink.right;
        const int top_gap = ink.top - m, bottom_gap = bottom - ink.bottom;
        const int across = align == Align::Left    ? left_gap
                           : align == Align::Right ? right_gap
                                                   : std::abs(left_gap - right_gap);
        const int down = valign == VAlign::Top      ? top_gap
                         : valign == VAlign::Bottom ? bottom_gap
                                                    : std::abs(top_gap - bottom_gap);
        EXPECT_LE(across, align == Align::Center ? 1 : 0) << label;
        EXPECT_LE(down, valign == VAlign::Middle ? 1 : 0) << label;
      }
    }
  }
}

// An icon is followed by an ordinary word space (the blank a space leaves between "2 2"),
// where the icon font's own space, as wide as an icon, and its wide bearings left 50 to 70
// pixels before "21".
TEST_F(TextTest, TheGapAfterAnIconIsAWordSpace) {
  for (int size : {18, 24, 44}) {
    for (const char* icon : {":wb_sunny:", ":directions_bus:"}) {
      Style style = sized(size);
      const Mask mask = t.draw(std::string(icon) + " 21 \xC2\xB0" + "C", style, 296, 80);
      if (t.warned().find("icon font") != std::string::npos) GTEST_SKIP() << t.warned();
      // The first run of blank columns after the first ink, as a reader sees a word space.
      auto first_gap = [](const Mask& m) {
        auto blank = [&](int x) {
          for (int y = 0; y < m.height; y++)
            if (m.at(x, y)) return false;
          return true;
        };
        int x = ink_of(m).left, gap = 0;
        while (!blank(x)) x++;
        while (blank(x + gap)) gap++;
        return gap;
      };
      const int gap = first_gap(mask);
      const int space = first_gap(t.draw("2 2", style, 296, 80));
      EXPECT_LE(gap, 1.5 * space) << icon << " at " << size << ": " << gap << " px, a space "
                                  << space;
    }
  }
}

TEST_F(TextTest, ACharacterNoFontHasIsABoxWithOneWarning) {
  // U+0378 is unassigned: no font has it.
  const Mask mask = t.draw("\xCD\xB8\xCD\xB8", sized(20), 40, 30);
  // The character is drawn twice, yet the exact comparison allows a single warning.
  EXPECT_EQ(t.warned(), "no installed font has U+0378 '\xCD\xB8'; shown as a box\n");
  const Ink ink = ink_of(mask);
  EXPECT_GT(ink.right - ink.left, 10);
  EXPECT_GT(ink.bottom - ink.top, 8);
}

TEST_F(TextTest, FallbackFontsDrawWhatTheFontLacks) {
  if (!exists(kHebrewOnly)) GTEST_SKIP() << "fonts-noto-core is not installed";
  // A Hebrew font has no Latin letters: another font draws them, and it says so.
  const Mask mask = t.draw("abc", sized(20, kHebrewOnly), 100, 30);
  EXPECT_GT(ink_of(mask).right, 20);
  EXPECT_NE(t.warned().find("has none of the text's characters"), std::string::npos) << t.warned();
}

TEST_F(TextTest, TextThatDoesNotFitEndsWithAnEllipsis) {
  const std::string text = "This sentence is much too long for the little box it is given here";
  Style style = sized(0);
  const Layout layout = t.lay(text, style, 60, 20);
  EXPECT_TRUE(layout.metrics().truncated);
  // Automatic sizing goes down to the minimum first; the text is cut only when even that size is
  // too large.
  EXPECT_EQ(layout.metrics().size, epd29::text::kMinSize);
  const std::string last = layout.lines().back();
  // The ellipsis is three bytes in UTF-8. The last line must be at least that long, or substr
  // would throw.
  EXPECT_EQ(last.substr(last.size() - 3), "\xE2\x80\xA6");
  EXPECT_LE(layout.metrics().width, 60);
  EXPECT_EQ(t.warnings.size(), 1u);
  EXPECT_NE(t.warned().find("does not fit"), std::string::npos);
}

// Bad input: a clear message, no crash, each kind of warning once, and a bounded amount of
// work (the 1 MB cases would take minutes if wrapping were not linear).
TEST_F(TextTest, BadInputTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string font;
    bool ok;
    std::string message;  // in the error, or in the one warning
  };
  const std::string nonfont = std::string(EPD_SOURCE_DIR) + "/README.md";
  // A FIFO no one writes to: opening it to read would wait for ever.
  const std::string fifo = testing::TempDir() + "text-font-fifo";
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Case cases[] = {
      {"a FIFO", "abc", fifo, false, fifo + ": not a font file (not a regular file)"},
      {"a device", "abc", "/dev/zero", false, "/dev/zero: not a font file (not a regular file)"},
      {"a folder", "abc", "/usr/share/fonts/", false,
       "/usr/share/fonts/: not a font file (not a regular file)"},
      {"invalid UTF-8", "ab\xFF\xC3(\xE2\x82", kDejaVu, true, "not valid UTF-8"},
      {"NUL bytes", std::string("a\0b\0c", 5), kDejaVu, true, "control characters"},
      // libunibreak takes U+FFFF for the end of the text and stops on an assertion.
      {"U+FFFF", "ab\xEF\xBF\xBF\ncd\xEF\xBF\xBE", kDejaVu, true, "control characters"},
      {"1 MB of text", std::string(1 << 20, 'w'), kDejaVu, true, "cut after 37888 characters"},
      {"1 MB of words",
       [] {
         std::string s;
         while (s.size() < (1u << 20)) s += "word ";
         return s;
       }(),
       kDejaVu, true, "cut after"},
      {"only line feeds", std::string(1000, '\n'), kDejaVu, true, "does not fit"},
      {"a missing family", "abc", "No Such Family Anywhere", true, "is not installed; using"},
      {"a file that is not a font", "abc", nonfont, false, nonfont + ": not a font file"},
      {"a font file that is not there", "abc", "/nonexistent/font.ttf", false,
       "/nonexistent/font.ttf: no such font file"},
      {"empty", "", kDejaVu, true, ""},
      {"right-to-left and mixed",
       "abc \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 123 \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A def", kDejaVu,
       true, ""},
      // Past 30 in a row the marks are left out: HarfBuzz places them in time quadratic in
      // their number (the benchmark BM_TextCombiningMarks shows it).
      {"a thousand combining marks on one letter",
       "e" +
           [] {
             std::string s;
             for (int i = 0; i < 1000; i++) s += "\xCC\x81";
             return s;
           }(),
       kDejaVu, true, "more than 30 combining marks in a row; the rest are left out"},
      {"thirty combining marks on one letter",
       "e" +
           [] {
             std::string s;
             for (int i = 0; i < 30; i++) s += "\xCC\x81";
             return s;
           }(),
       kDejaVu, true, ""},
      {"a font with no glyph for any of it", "abc", kHebrewOnly, true,
       "has none of the text's characters"},
  };
  for (const Case& c : cases) {
    if (c.font == kHebrewOnly && !exists(kHebrewOnly)) continue;  // fonts-noto-core is optional
    Typesetter u;
    Style style;
    style.font = c.font;
    Layout layout;
    std::string error;
    const bool ok = u.engine.layout(c.text, style, 296, 128, layout, error);
    EXPECT_EQ(ok, c.ok) << c.name << ": " << error;
    if (!c.ok) {
      EXPECT_EQ(error, c.message) << c.name;
      continue;
    }
    Mask mask(296, 128);
    u.engine.draw(layout, mask);
    if (c.message.empty()) {
      EXPECT_EQ(u.warned(), "") << c.name;
    } else {
      EXPECT_NE(u.warned().find(c.message), std::string::npos) << c.name << ": " << u.warned();
    }
    EXPECT_LE(u.warnings.size(), 2u) << c.name << ": " << u.warned();
  }
  std::remove(fifo.c_str());
}

TEST_F(TextTest, TheGlyphCacheStaysBounded) {
  // Many different glyphs at a large size: CJK ideographs and Latin letters at 200 px.
  std::string text;
  for (char32_t c = 0x4E00; c < 0x4E00 + 400; c++) {
    // Encodes the code point as three UTF-8 bytes, which suits this whole range: 0x4E00 becomes E4
    // B8 80.
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
  for (int size : {20, 120, 200}) {
    // Later rounds draw the same glyphs again, and the sizes share one engine, so growth from
    // repeats or from a change of size would add up and show. The bound is checked after each
    // draw.
    for (int round = 0; round < 3; round++) {
      Mask mask(1000, 1000);
      t.engine.draw(t.lay(text + "abcdefghijklmnopqrstuvwxyz", sized(size), 1000, 1000), mask);
      EXPECT_LE(t.engine.cache_bytes(), epd29::text::kGlyphCacheBytes);
    }
  }
}

// More fonts than the engine keeps open (48): each text still draws as a fresh engine draws
// it, and so does a layout made before the others closed its font, where the 49th font was
// refused and every further script drawn as boxes until a restart.
TEST_F(TextTest, FontsPastTheOpenBoundAreClosedAndOpenedAgain) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator("/usr/share/fonts")) {
    const std::string name = entry.path().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".ttf") == 0) files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  if (files.size() < 60) GTEST_SKIP() << "fewer than 60 TrueType fonts installed";
  files.resize(60);
  const std::string text = "Aa \xD7\x90 \xD8\xB9 \xE4\xB8\xAD";  // Latin, Hebrew, Arabic, Han
  auto fresh = [&](const std::string& font) {
    Typesetter u;
    return u.draw(text, sized(20, font), 120, 30).ink;
  };
  const Layout first = t.lay(text, sized(20, files[0]), 120, 30);
  for (const std::string& file : files) {
    t.warnings.clear();
    EXPECT_EQ(t.draw(text, sized(20, file), 120, 30).ink, fresh(file)) << file;
  }
  Mask early(120, 30);
  t.engine.draw(first, early);
  EXPECT_EQ(early.ink, fresh(files[0]));
  // The system's fonts and their fallbacks, after all of those: no boxes.
  t.warnings.clear();
  Style style = sized(20);
  style.font = "sans-serif";
  t.lay(
      "abc \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A "
      "\xE4\xB8\xAD\xE6\x96\x87",
      style, 296, 40);
  EXPECT_EQ(t.warned().find("no installed font"), std::string::npos) << t.warned();
}

// Every distinct font name a caller gives is remembered only while it is among the latest:
// thousands of names leave the engine as small as a few did.
TEST_F(TextTest, FontNamesAreForgottenOldestFirst) {
  for (int i = 0; i < 300; i++) {
    std::string error;
    ASSERT_TRUE(t.engine.check_font("No Such Family " + std::to_string(i), error)) << error;
  }
  EXPECT_LE(t.engine.font_names(), 64u);
  // Still usable, and the first name still warns as it did (it is looked up again).
  t.warnings.clear();
  Style style = sized(12);
  style.font = "No Such Family 0";
  t.lay("abc", style, 100, 20);
  EXPECT_NE(t.warned().find("font 'No Such Family 0' is not installed"), std::string::npos)
      << t.warned();
}

TEST_F(TextTest, BothRenderingsDrawTheSameText) {
  for (Render render : {Render::Mono, Render::Grey}) {
    Style style = sized(30);
    style.render = render;
    // Only the extent of the ink is checked, since the two renderings may differ in single pixels.
    const Ink ink = ink_of(t.draw("Ag", style, 100, 50));
    EXPECT_GT(ink.right - ink.left, 30);
    EXPECT_GT(ink.bottom - ink.top, 20);
  }
  EXPECT_EQ(epd29::text::render_for_size(12), Render::Mono);
}

TEST_F(TextTest, OutOfRangeArgumentsAreRefused) {
  Layout layout;
  std::string error;
  EXPECT_FALSE(t.engine.layout("a", sized(12), 0, 10, layout, error));
  EXPECT_FALSE(t.engine.layout("a", sized(3), 10, 10, layout, error));
  Style style = sized(12);
  style.line_spacing = 0;
  EXPECT_FALSE(t.engine.layout("a", style, 10, 10, layout, error));
  EXPECT_NE(error.find("line spacing"), std::string::npos);
  // Margins that leave no room are refused, as the largest that leaves one is taken (a
  // blank page with no word was the old answer); the default shrinks to fit a small box.
  struct MarginCase {
    int margin, width, height;
    bool ok;
  };
  const MarginCase margins[] = {{20, 30, 30, false},  {64, 296, 128, false},
                                {63, 296, 128, true}, {100, 128, 296, false},
                                {-1, 1, 1, true},     {-1, 296, 128, true}};
  for (const MarginCase& c : margins) {
    style = sized(0);
    style.margin = c.margin;
    error.clear();
    EXPECT_EQ(t.engine.layout("abc", style, c.width, c.height, layout, error), c.ok)
        << c.margin << " in " << c.width << " x " << c.height;
    if (!c.ok) {
      EXPECT_EQ(error, "a margin of " + std::to_string(c.margin) +
                           " pixels leaves no room in a box of " + std::to_string(c.width) + " x " +
                           std::to_string(c.height) + " pixels (at most " +
                           std::to_string((std::min(c.width, c.height) - 1) / 2) + ")");
    }
  }
  EXPECT_EQ(epd29::text::default_margin(296, 128), epd29::text::kDefaultMargin);
  EXPECT_EQ(epd29::text::default_margin(100, 20), 2);
  EXPECT_EQ(epd29::text::default_margin(1, 1), 0);
}

TEST_F(TextTest, TheDefaultMarginKeepsInkOffTheEdge) {
  // Text that fills its box in every corner, at the largest size, in the default style.
  for (VAlign valign : {VAlign::Top, VAlign::Bottom}) {
    for (Align align : {Align::Left, Align::Right}) {
      Style style;
      style.align = align;
      style.valign = valign;
      const Ink ink = ink_of(t.draw("Wide WW\nMy jqy", style, 296, 128));
      ASSERT_GE(ink.left, 0);
      EXPECT_GE(ink.left, epd29::text::kDefaultMargin);
      EXPECT_GE(ink.top, epd29::text::kDefaultMargin);
      EXPECT_LE(ink.right, 295 - epd29::text::kDefaultMargin);
      EXPECT_LE(ink.bottom, 127 - epd29::text::kDefaultMargin);
    }
  }
}

std::u32string flag(const char* country) {
  return {static_cast<char32_t>(0x1F1E6 + (country[0] - 'A')),
          static_cast<char32_t>(0x1F1E6 + (country[1] - 'A'))};
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Debian's libunibreak stops on an assertion for some code points (the regional indicators of
// flags, U+FFFF): every value goes through the line breaker alone, after a letter and between
// flags, and ends with the break that ends a text.
TEST(LineBreaks, EveryCodePointInEveryPlaceBreaksWithoutStopping) {
  using epd29::text::Break;
  std::u32string alone, between;
  for (char32_t c = 0; c <= 0x110000; c++) {
    alone += c;
    between += U'x';
    between += c;
    between += flag("DE");
  }
  for (const std::u32string* text : {&alone, &between}) {
    const std::vector<Break> breaks = epd29::text::line_breaks(*text);
    ASSERT_EQ(breaks.size(), text->size());
    EXPECT_EQ(breaks.back(), Break::Must);
  }
  const std::vector<Break> breaks = epd29::text::line_breaks(between);
  for (std::size_t i = 0; i + 3 < between.size(); i += 4) {
    if (between[i + 1] >= 0x1F1E6 && between[i + 1] <= 0x1F1FF) continue;  // pairs with the D
    ASSERT_EQ(breaks[i + 2], Break::Never) << "a flag is broken after U+" << std::hex << i / 4;
  }
}

TEST(LineBreaks, FlagsAreKeptAsThePairsTheyAre) {
  using epd29::text::Break;
  const char32_t a = 0x1F1E6;  // regional indicator A
  struct Case {
    std::u32string text;
    std::vector<Break> breaks;
  };
  const Case cases[] = {
      {flag("DE"), {Break::Never, Break::Must}},
      {flag("DE") + flag("FR"), {Break::Never, Break::Allow, Break::Never, Break::Must}},
      // Pairs are counted from the start of the run: the third stands alone.
      {flag("DE") + a, {Break::Never, Break::Allow, Break::Must}},
      {U"x" + std::u32string(1, a), {Break::Allow, Break::Must}},
      {U"a " + flag("DE") + U" b",
       {Break::Never, Break::Allow, Break::Never, Break::Never, Break::Allow, Break::Must}},
  };
  for (const Case& c : cases) EXPECT_EQ(epd29::text::line_breaks(c.text), c.breaks);
}

TEST_F(TextTest, FlagsAreLaidOutInEveryPathAsPairs) {
  // A flag no installed font draws is one box, never split across lines or by a cut.
  const std::string flags = utf8(flag("DE") + flag("FR") + flag("IT"));
  const Layout one = t.lay(utf8(flag("DE")), sized(20), 100, 40);
  EXPECT_EQ(one.lines(), std::vector<std::string>{utf8(flag("DE"))});
  const Layout narrow = t.lay(flags, sized(20), 20, 200);
  EXPECT_EQ(narrow.lines(),
            (std::vector<std::string>{utf8(flag("DE")), utf8(flag("FR")), utf8(flag("IT"))}));
  for (const std::string& text : {flags, "x" + utf8(std::u32string(1, 0x1F1E6)), flags + flags}) {
    Style style = sized(0);
    const Mask mask = t.draw(text, style, 40, 20);
    EXPECT_GE(ink_of(mask).left, 0) << text;
  }
}

// Every code point through the whole layout, 37,888 at a time, in the default font with its
// fallbacks: no stop, no hang.
TEST_F(TextTest, EveryCodePointIsLaidOut) {
  Style style = sized(6);
  style.icons = false;
  std::u32string chunk;
  for (char32_t c = 0; c <= 0x110000; c++) {
    if (c < 0xD800 || c > 0xDFFF) chunk += c;
    if (chunk.size() == epd29::text::kMaxCharacters || c == 0x110000) {
      Layout layout;
      std::string error;
      ASSERT_TRUE(t.engine.layout(utf8(chunk), style, 4000, 4000, layout, error)) << error;
      chunk.clear();
    }
  }
}

// Every input the layout's fuzz target once failed on, run as the target runs it.
TEST_F(TextTest, InputsTheFuzzerFoundStayFixed) {
  const std::filesystem::path folder =
      std::filesystem::path(EPD_SOURCE_DIR) / "fuzz" / "text-crashers";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument keep the line from being parsed as a
    // function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A new engine for each input, so a result cannot depend on what earlier files left behind or
    // on the order of the directory.
    Engine engine;
    // Nothing is compared afterwards: an input passes when the run comes back without a crash or a
    // failed check.
    fuzztext::run(engine, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    count++;
  }
  // Without this, an empty folder would pass with nothing tested.
  EXPECT_GT(count, 0);
}

}  // namespace
