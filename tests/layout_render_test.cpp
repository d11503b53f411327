// Each element type drawn by a layout against the same thing drawn directly by the drawing,
// text and picture libraries, or against its pixels written out where no library draws it.
#include <gtest/gtest.h>
#include <qrencode.h>

#include <cmath>
#include <string>
#include <vector>

#include "layout_testing.h"
#include "text/typeset.h"

namespace {

using epd29::Canvas;
using epd29::layout::Code;
using epd29::layout::Format;
using epd29::layout::Layout;
using epd29::layout::Result;
using layouttest::art;
using layouttest::ink;
using layouttest::ink_box;
using layouttest::same;
using picture::View;

// Draws small documents through Layout and compares the frames with references: a canvas drawn
// directly, rows written out as text, a formula, or counts of ink. with() here also takes
// top-level fields, put before the elements. Where a frame is enough, draw() turns a document into
// a View with the fixture's engine, blank() gives the reference canvas and same() compares the
// two. Tests that must set values, look at a Result or pick the canvas call parse and render
// themselves. Box corners are inclusive, which the expected sizes rely on.
std::string with(const std::string& elements, const std::string& top = "") {
  return "{" + top + (top.empty() ? "" : ", ") + R"("elements": [)" + elements + "]}";
}

// googletest makes a new fixture per test, so engine_ is shared by the draws inside one test and
// by no others. SetUp puts the zone at UTC first, whatever an earlier test left.
class LayoutRender : public ::testing::Test {
 protected:
  void SetUp() override { layouttest::utc(); }
  View draw(const std::string& doc, Layout* keep = nullptr) {
    return layouttest::render(doc, engine_, keep);
  }
  // The panel seen landscape as the drawing library draws it.
  static Canvas blank() { return Canvas(296, 128, 90); }
  static View view(const Canvas& c) { return layouttest::view_of(c, false); }
  epd29::text::Engine engine_;
};

// The drawing library's dots sit one pixel up and left of the point they are given, and its
// filled rectangle covers columns xStart - 1 .. xEnd - 1 and rows yStart - 1 .. yEnd - 2, so
// the same shapes are drawn there from one pixel further right and down.
TEST_F(LayoutRender, LinesAndRectanglesOfWidthOneAreTheDrawingLibrarys) {
  struct Case {
    const char* element;
    std::function<void(Canvas&)> reference;
  };
  // For the filled box, columns 10 to 100 need 11 to 101 and rows 10 to 60 need 11 to 62, since
  // the library stops two rows short of yEnd. Lines and the outline are simply moved by one.
  const std::vector<Case> cases = {
      {R"({"type": "line", "box": [10, 20, 200, 20]})",
       [](Canvas& c) { c.draw_line(11, 21, 201, 21, COLOR_BLACK, 1, LN_SOLID); }},
      {R"({"type": "line", "box": [50, 5, 50, 120]})",
       [](Canvas& c) { c.draw_line(51, 6, 51, 121, COLOR_BLACK, 1, LN_SOLID); }},
      {R"({"type": "line", "box": [7, 100, 250, 3]})",
       [](Canvas& c) { c.draw_line(8, 101, 251, 4, COLOR_BLACK, 1, LN_SOLID); }},
      {R"({"type": "rectangle", "box": [10, 10, 100, 60], "fill": "black"})",
       [](Canvas& c) { c.draw_rectangle(11, 11, 101, 62, COLOR_BLACK, SHAPE_FILLED, 1); }},
      {R"({"type": "rectangle", "box": [20, 30, 280, 120]})",
       [](Canvas& c) { c.draw_rectangle(21, 31, 281, 121, COLOR_BLACK, SHAPE_OUTLINE, 1); }},
  };
  for (const Case& c : cases) {
    Canvas want = blank();
    c.reference(want);
    EXPECT_TRUE(same(draw(with(c.element)), view(want), "shape")) << c.element;
  }
}

TEST_F(LayoutRender, WideLinesAndRoundedRectangles) {
  const View v = draw(with(R"({"type": "rectangle", "box": [0, 0, 11, 7], "radius": 3},
                              {"type": "rectangle", "box": [14, 0, 25, 7], "radius": 3, "width": 2, "fill": "black"},
                              {"type": "line", "box": [1, 10, 9, 12], "width": 3})"));
  // The corners given to art are inclusive: 26 columns by 14 rows. The line runs from (1, 10) to
  // (9, 12), and its width of 3 carries ink one pixel further, to columns 0 to 10 and rows 9 to
  // 13.
  EXPECT_EQ(art(v, 0, 0, 25, 13),
            "..########......########..\n"
            ".#........#....##########.\n"
            "#..........#..############\n"
            "#..........#..############\n"
            "#..........#..############\n"
            "#..........#..############\n"
            ".#........#....##########.\n"
            "..########......########..\n"
            "..........................\n"
            "####......................\n"
            "########..................\n"
            "###########...............\n"
            "..#########...............\n"
            "......#####...............\n");
}

TEST_F(LayoutRender, CirclesHoldThePixelsWithinHalfAPixelOfTheirRadius) {
  for (int r : {0, 1, 4, 11, 40}) {
    const View filled = draw(with(R"({"type": "circle", "x": 148, "y": 64, "radius": )" +
                                  std::to_string(r) + R"(, "fill": "black"})"));
    const View ring = draw(with(R"({"type": "circle", "x": 148, "y": 64, "radius": )" +
                                std::to_string(r) + R"(, "width": 2})"));
    for (int y = 0; y < 128; y++) {
      for (int x = 0; x < 296; x++) {
        const int d2 = (x - 148) * (x - 148) + (y - 64) * (y - 64);
        // Half a pixel over r, squared, is r * r + r + 0.25, and d2 is whole, so the quarter can
        // go. Radius 0 is one pixel; radius 1 allows d2 up to 2, which takes in the diagonals and
        // makes a 3 by 3 square.
        const bool in = d2 <= r * r + r;
        // A ring 2 wide is the disc less the disc of radius r - 2. The r >= 2 test matters: for
        // radius 1 the formula alone gives a bound of 0 and would punch out the centre, and for
        // radius 0 a bound of 2 would take the only pixel.
        const bool in_inner = r >= 2 && d2 <= (r - 2) * (r - 2) + (r - 2);
        ASSERT_EQ(ink(filled, x, y), in) << "radius " << r << " at " << x << "," << y;
        ASSERT_EQ(ink(ring, x, y), in && !in_inner) << "ring " << r << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(LayoutRender, TextIsTheTextLibrarysInItsBoxOrAtItsAnchor) {
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  // In a box: exactly the library's layout of the same box.
  {
    epd29::text::Style style;
    style.margin = 0;
    style.font = font;
    style.size = 0;
    style.align = epd29::text::Align::Center;
    style.valign = epd29::text::VAlign::Bottom;
    epd29::text::Layout laid;
    std::string error;
    // The box [20, 30, 170, 110] includes its last column and row, so it is 151 by 81.
    ASSERT_TRUE(engine_.layout("Back at 3 pm, with cake", style, 151, 81, laid, error)) << error;
    Canvas want = blank();
    engine_.draw_spans(laid, 20, 30, 296, 128, [&](int y, int x0, int x1) {
      for (int x = x0; x < x1; x++) want.set_pixel(x, y, COLOR_BLACK);
    });
    EXPECT_TRUE(same(
        draw(with(R"({"type": "text", "value": "Back at 3 pm, with cake", "box": [20, 30, 170, 110],
                                  "size": "auto", "align": "center", "valign": "bottom", "font": ")" +
                  font + "\"}")),
        view(want), "text-box"));
  }
  // At a point: the line's box placed by the anchor, the baseline for "s".
  epd29::text::Style style;
  style.margin = 0;
  style.font = font;
  style.size = 20;
  epd29::text::Layout laid;
  std::string error;
  ASSERT_TRUE(engine_.layout("Hg 21°", style, 4096, 4096, laid, error));
  const epd29::text::Metrics m = laid.metrics();
  struct Anchor {
    const char* name;
    int left, top;  // where the box's corner goes for the point (150, 60)
  };
  // The first letter sets the horizontal place and the second the vertical, with s for the
  // baseline. Halves are whole-number divisions: a width of 61 moves the box left by 30, and
  // rounding the other way would put the text one pixel off.
  const std::vector<Anchor> anchors = {{"lt", 150, 60},
                                       {"mm", 150 - m.width / 2, 60 - m.height / 2},
                                       {"rb", 150 - m.width, 60 - m.height},
                                       {"ls", 150, 60 - m.baseline},
                                       {"ms", 150 - m.width / 2, 60 - m.baseline}};
  for (const Anchor& a : anchors) {
    Canvas want = blank();
    engine_.draw_spans(laid, a.left, a.top, 296, 128, [&](int y, int x0, int x1) {
      for (int x = x0; x < x1; x++) want.set_pixel(x, y, COLOR_BLACK);
    });
    EXPECT_TRUE(same(
        draw(with(
            std::string(
                R"({"type": "text", "value": "Hg 21°", "x": 150, "y": 60, "size": 20, "anchor": ")") +
            a.name + R"(", "font": ")" + font + "\"}")),
        view(want), std::string("anchor-") + a.name))
        << a.name;
  }
}

TEST_F(LayoutRender, BuiltInFontsAreTheDrawingLibrarysWhereverTheyFall) {
  Canvas want = blank();
  want.draw_str(10, 20, "Kitchen 21C", &Font16, COLOR_WHITE, COLOR_BLACK);
  // At the right edge, anchored there: the same glyphs, ending at x 295.
  const int w = 5 * Font12.GlyphWidth;
  // Glyph cells have one width per font, so five characters take w pixels. The anchor point (296,
  // 128) is one past the last column and row, so the last cell ends at (295, 127).
  want.draw_str(296 - w, 128 - Font12.GlyphHeight, "12:30", &Font12, COLOR_WHITE, COLOR_BLACK);
  EXPECT_TRUE(
      same(draw(with(R"({"type": "text", "value": "Kitchen 21C", "x": 10, "y": 20, "font": 16},
                                {"type": "text", "value": "12:30", "x": 296, "y": 128, "anchor": "rb", "font": 12})")),
           view(want), "bitmap"));
  // White on black: only the glyphs' ink, never their cells, over what lies below.
  const View inverted =
      draw(with(R"({"type": "rectangle", "box": [0, 0, 295, 127], "fill": "black"},
                                     {"type": "text", "value": "I", "x": 100, "y": 50, "font": 24, "color": "white"})"));
  // The panel was filled with black first, so the pixels that are not ink belong to the letter.
  // Fewer than half a cell's area shows that the cell itself was not painted white.
  const int white = 296 * 128 - ink_box(inverted).pixels;
  EXPECT_GT(white, 20);
  EXPECT_LT(white, Font24.GlyphWidth * Font24.GlyphHeight / 2);
}

TEST_F(LayoutRender, IconsArePlacedByTheirInkAndNeverCut) {
  struct Case {
    const char* at;                // x, y and anchor
    int left, top, right, bottom;  // -1: not checked
  };
  const std::vector<Case> cases = {
      {R"("x": 0, "y": 0, "anchor": "lt")", 0, 0, -1, -1},
      {R"("x": 296, "y": 128, "anchor": "rb")", -1, -1, 295, 127},
      {R"("x": -80, "y": -80)", 0, 0, -1, -1},  // moved in, not cut
      {R"("x": 400, "y": 300, "anchor": "lt")", -1, -1, 295, 127},
  };
  // The whole icon, well inside the panel, is the measure for the cases below: an icon that keeps
  // this number of ink pixels at an edge or corner has lost nothing there.
  const View whole = draw(with(
      R"({"type": "icon", "value": "wb_sunny", "x": 148, "y": 64, "anchor": "mm", "size": 48})"));
  const layouttest::Box centred = ink_box(whole);
  ASSERT_GT(centred.pixels, 200);
  EXPECT_LE(std::abs((centred.left + centred.right) / 2 - 148), 1);
  EXPECT_LE(std::abs((centred.top + centred.bottom) / 2 - 64), 1);
  for (const Case& c : cases) {
    const layouttest::Box b = ink_box(draw(
        with(std::string(R"({"type": "icon", "value": "wb_sunny", "size": 48, )") + c.at + "}")));
    EXPECT_EQ(b.pixels, centred.pixels) << c.at;
    if (c.left >= 0) {
      EXPECT_EQ(b.left, c.left) << c.at;
    }
    if (c.top >= 0) {
      EXPECT_EQ(b.top, c.top) << c.at;
    }
    if (c.right >= 0) {
      EXPECT_EQ(b.right, c.right) << c.at;
    }
    if (c.bottom >= 0) {
      EXPECT_EQ(b.bottom, c.bottom) << c.at;
    }
  }
}

// A PNG of a test pattern as base64 and as a file, and the pipeline's render of it in a box.
TEST_F(LayoutRender, PicturesAreThePipelinesRenderInTheirBox) {
  View pattern;
  pattern.width = 40;
  pattern.height = 30;
  for (int y = 0; y < 30; y++) {
    for (int x = 0; x < 40; x++) pattern.white.push_back((x / 5 + y / 5) % 2);
  }
  const std::vector<uint8_t> png = picture::encode_png(pattern);
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  // Three bytes make a 24-bit number that is cut into four digits of 6 bits. At the end, missing
  // bytes count as zero and = stands for the digits they leave unused: a single last byte gives
  // two digits and ==.
  for (std::size_t i = 0; i < png.size(); i += 3) {
    uint32_t n = png[i] << 16;
    if (i + 1 < png.size()) n |= png[i + 1] << 8;
    if (i + 2 < png.size()) n |= png[i + 2];
    base64 += digits[n >> 18 & 63];
    base64 += digits[n >> 12 & 63];
    base64 += i + 1 < png.size() ? digits[n >> 6 & 63] : '=';
    base64 += i + 2 < png.size() ? digits[n & 63] : '=';
  }
  picture::Options options;
  options.width = 80;
  options.height = 60;
  options.fit = picture::Fit::Stretch;
  View fitted;
  std::string error;
  ASSERT_TRUE(picture::render(png.data(), png.size(), options, fitted, error)) << error;
  Canvas want = blank();
  for (int y = 0; y < 60; y++) {
    for (int x = 0; x < 80; x++) {
      if (!fitted.white[y * 80 + x]) want.set_pixel(100 + x, 30 + y, COLOR_BLACK);
    }
  }
  EXPECT_TRUE(same(
      draw(with(R"({"type": "picture", "box": [100, 30, 179, 89], "fit": "stretch", "data": ")" +
                base64 + "\"}")),
      view(want), "picture-data"));

  const std::string dir = std::string(EPD_BINARY_DIR) + "/layout-picture";
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  ASSERT_TRUE(picture::write_file(png, dir + "/pattern.png", error)) << error;
  {
    std::FILE* f = std::fopen((dir + "/sign.json").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        with(
            R"({"type": "picture", "box": [100, 30, 179, 89], "fit": "stretch", "file": "pattern.png"})")
            .c_str(),
        f);
    std::fclose(f);
  }
  Layout layout;
  // load() accepts the file field that a plain parse refuses, and the relative name pattern.png is
  // found beside sign.json.
  const Result loaded = layout.load(dir + "/sign.json");
  ASSERT_TRUE(loaded) << loaded.text();
  Canvas canvas = layout.canvas();
  ASSERT_TRUE(layout.render(canvas, engine_, layouttest::kNow));
  EXPECT_TRUE(same(view(canvas), view(want), "picture-file"));

  // Bad data fails the render with the field's path; what came before stays drawn.
  Layout bad;
  // Parsing does not decode the picture, so the bad base64 is accepted here and surfaces in
  // render().
  ASSERT_TRUE(bad.parse(
      with(R"({"type": "line", "box": [0, 0, 9, 0]}, {"type": "picture", "data": "not base64!"})"),
      Format::Json));
  canvas = bad.canvas();
  const Result r = bad.render(canvas, engine_, layouttest::kNow);
  EXPECT_EQ(r.code, Code::Picture);
  EXPECT_EQ(r.path, "$.elements[1].data");
  EXPECT_TRUE(ink(view(canvas), 5, 0));
}

TEST_F(LayoutRender, QrCodesAreModuleExact) {
  const std::string data = "WIFI:T:WPA;S:Guests;P:welcome;;";
  // Version 0 lets libqrencode take the smallest version that holds the data. Level M has to match
  // what the layout uses when the document names no level. The result must be released with
  // QRcode_free.
  QRcode* code = QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M);
  ASSERT_NE(code, nullptr);
  const int n = code->width;
  for (int module : {1, 3}) {
    const int border = 2, x0 = 10, y0 = 5;
    const View v =
        draw(with(R"({"type": "rectangle", "box": [0, 0, 295, 127], "fill": "black"},
                                {"type": "qrcode", "data": ")" +
                  data + R"(", "x": 10, "y": 5, "module": )" + std::to_string(module) + "}"));
    for (int y = 0; y < (n + 2 * border) * module; y++) {
      for (int x = 0; x < (n + 2 * border) * module; x++) {
        // Pixels to modules, counted from the border: with 3 pixels a module, x = 7 gives 7 / 3 -
        // 2 = 0, the first column of the code, and x = 5 gives -1, still border.
        const int mx = x / module - border, my = y / module - border;
        // The range checks come first and short-circuit, which keeps the index inside the n by n
        // bytes. Bit 0 of a byte is the module's colour, 1 for dark; the other bits have to be
        // masked off.
        const bool dark = mx >= 0 && my >= 0 && mx < n && my < n && (code->data[my * n + mx] & 1);
        ASSERT_EQ(ink(v, x0 + x, y0 + y), dark) << "module " << module << " at " << x << "," << y;
      }
    }
    // The quiet zone is paper over what lies below; past it the black stays.
    EXPECT_TRUE(ink(v, x0 - 1, y0));
    EXPECT_TRUE(ink(v, x0 + (n + 2 * border) * module, y0));
  }
  QRcode_free(code);

  // A code too large for its place is refused, never drawn cut.
  Layout layout;
  // From x = 250 there are 46 columns left, and even the smallest code, 21 modules, needs 84 at 4
  // pixels each. Parsing still succeeds; the refusal is render's.
  ASSERT_TRUE(layout.parse(
      with(R"({"type": "qrcode", "data": ")" + data + R"(", "x": 250, "y": 0, "module": 4})"),
      Format::Json));
  Canvas canvas = layout.canvas();
  const Result r = layout.render(canvas, engine_, layouttest::kNow);
  EXPECT_EQ(r.code, Code::Range);
  EXPECT_EQ(r.path, "$.elements[0]");
  EXPECT_EQ(ink_box(view(canvas)).pixels, 0);
  // `size` is the whole code's: the largest module that fits in it.
  const layouttest::Box b = ink_box(draw(with(R"({"type": "qrcode", "data": ")" + data +
                                              R"(", "x": 0, "y": 0, "size": 100, "border": 0})")));
  // The 31 bytes of data need version 3, 29 modules a side: 100 / 29 is 3 whole pixels, so the
  // code is 87 wide and its last ink column is 86.
  EXPECT_EQ(b.right + 1, (100 / n) * n);
}

TEST_F(LayoutRender, ProgressBarsFillTheirShareAndTheirLabelReadsOnBoth) {
  struct Case {
    const char* value;
    int filled;  // columns of the inside (100 wide) that are ink on the middle row
  };
  // Values are pasted into the JSON as they stand, so placeholders bring their own quotes. Numbers
  // outside 0 to 100 are clamped, and a placeholder without a value fills nothing.
  const std::vector<Case> cases = {
      {"50", 50}, {"-10", 0}, {"150", 100}, {"\"{level}\"", 25}, {"\"{unknown}\"", 0}};
  for (const Case& c : cases) {
    Layout layout;
    ASSERT_TRUE(layout.parse(
        with(std::string(R"({"type": "progress", "box": [10, 10, 113, 29], "value": )") + c.value +
             "}"),
        Format::Json));
    layout.set("level", "25");
    Canvas canvas = layout.canvas();
    ASSERT_TRUE(layout.render(canvas, engine_, layouttest::kNow));
    const View v = view(canvas);
    int filled = 0;
    // The box is 104 wide: outline at 10 and 113, a gap at 11 and 112, and 100 columns inside, so
    // one column is one percent.
    for (int x = 12; x <= 111; x++) filled += ink(v, x, 20);
    EXPECT_EQ(filled, c.filled) << c.value;
    EXPECT_TRUE(ink(v, 10, 10) && ink(v, 113, 29)) << "outline, " << c.value;
    EXPECT_FALSE(ink(v, 11, 20)) << "gap inside the outline, " << c.value;
  }
  // The label: paper over the filled part, ink over the empty part.
  const View half = draw(
      with(R"({"type": "progress", "box": [0, 0, 203, 39], "value": 50, "label": "8888888888"})"));
  int paper_left = 0, ink_right = 0;
  for (int y = 2; y < 38; y++) {
    // The inside is columns 2 to 201, so at 50 the fill ends at 101. Paper to the left of that and
    // ink to the right can then come from the label alone.
    for (int x = 2; x < 102; x++) paper_left += !ink(half, x, y);
    for (int x = 102; x < 202; x++) ink_right += ink(half, x, y);
  }
  EXPECT_GT(paper_left, 100);
  EXPECT_GT(ink_right, 100);
}

TEST_F(LayoutRender, PlotsSpanTheirBoxFromMinToMax) {
  // Two points: a line corner to corner, as the layout's own line draws it; the last marked.
  EXPECT_TRUE(same(
      draw(with(
          R"({"type": "plot", "box": [10, 20, 110, 70], "values": [0, 10], "mark_last": false})")),
      draw(with(R"({"type": "line", "box": [10, 70, 110, 20]})")), "plot-line"));
  const View marked = draw(with(R"({"type": "plot", "box": [10, 20, 110, 70], "values": "0,10"})"));
  // The mark reaches two pixels right of and below the last point (110, 20), where the line itself
  // has no ink.
  EXPECT_TRUE(ink(marked, 112, 20) && ink(marked, 110, 22));
  // A flat series sits in the middle; fixed min and max clamp what lies beyond.
  const layouttest::Box flat = ink_box(draw(with(
      R"({"type": "plot", "box": [0, 0, 100, 50], "values": [3, 3, 3], "mark_last": false})")));
  EXPECT_EQ(flat.top, 25);
  EXPECT_EQ(flat.bottom, 25);
  const layouttest::Box clamped = ink_box(draw(with(
      R"({"type": "plot", "box": [0, 0, 100, 50], "values": [-5, 50, 500], "min": 0, "max": 100, "mark_last": false})")));
  // -5 counts as 0 and lands on the bottom row; 500 counts as 100 and lands on the top one.
  EXPECT_EQ(clamped.top, 0);
  EXPECT_EQ(clamped.bottom, 50);
  // The baseline is dotted across the box.
  const View base = draw(with(
      R"({"type": "plot", "box": [0, 0, 100, 50], "values": [0, 10], "baseline": 5, "mark_last": false})"));
  // 5 is halfway from 0 to 10, so the baseline is row 25. The plotted line crosses that row at x =
  // 50, well away from the columns tested.
  EXPECT_TRUE(ink(base, 0, 25) && !ink(base, 1, 25) && ink(base, 98, 25));
  // Values that are no list of numbers leave it empty, with a word.
  std::vector<std::string> warnings;
  Layout layout;
  layout.set_warn([&](const std::string& m) { warnings.push_back(m); });
  // One entry that is no number, x, empties the whole plot, although 1 and 2 could be drawn. The
  // callback has to be set on a layout passed in as keep, since draw() hands back just the View.
  EXPECT_EQ(
      ink_box(
          draw(
              with(
                  R"({"type": "plot", "box": [0, 0, 100, 50], "values": "{load}", "mark_last": false})",
                  R"("values": {"load": "1,2,x"})"),
              &layout))
          .pixels,
      0);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("$.elements[0].values"), std::string::npos) << warnings[0];
}

TEST_F(LayoutRender, TimeIsItsFormatAtTheMomentOfDrawingInTheLocalZone) {
  // kNow is 09:41 on a Sunday in UTC. Tokyo is nine hours ahead, so the same moment must show
  // 18:41 once TZ is changed, with nothing in the document about zones.
  EXPECT_TRUE(
      same(draw(with(R"({"type": "time", "format": "%H:%M on %a", "x": 5, "y": 5, "font": 24})")),
           draw(with(R"({"type": "text", "value": "09:41 on Sun", "x": 5, "y": 5, "font": 24})")),
           "time"));
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  EXPECT_TRUE(same(draw(with(R"({"type": "time", "format": "%H:%M", "x": 5, "y": 5, "font": 24})")),
                   draw(with(R"({"type": "text", "value": "18:41", "x": 5, "y": 5, "font": 24})")),
                   "time-zone"));
  layouttest::utc();
}

TEST_F(LayoutRender, AutoSizeWithMaxLinesKeepsToThem) {
  const std::string text = "Quarterly planning and budget review";
  for (int lines : {1, 2}) {
    Layout layout;
    ASSERT_TRUE(layout.parse(with(R"({"type": "text", "value": ")" + text +
                                  R"(", "box": [0, 0, 295, 127], "size": "auto", "max_lines": )" +
                                  std::to_string(lines) + "}"),
                             Format::Json));
    Canvas canvas = layout.canvas();
    ASSERT_TRUE(layout.render(canvas, engine_, layouttest::kNow));
    // Rows with ink come in as many runs as there are lines.
    const View v = view(canvas);
    // A run starts at a row with ink whose predecessor had none. The gap under the dot of an i
    // does not split a line as long as taller letters ink those rows, and the lines themselves
    // must not touch.
    int runs = 0;
    bool before = false;
    for (int y = 0; y < 128; y++) {
      bool any = false;
      for (int x = 0; x < 296 && !any; x++) any = ink(v, x, y);
      runs += any && !before;
      before = any;
    }
    EXPECT_EQ(runs, lines) << lines;
  }
}

TEST_F(LayoutRender, BackgroundPortraitAndTheCanvasSize) {
  Layout layout;
  ASSERT_TRUE(layout.parse(with(R"({"type": "rectangle", "box": [0, 0, 9, 9], "fill": "white"})",
                                R"("orientation": "portrait", "background": "black")"),
                           Format::Json));
  EXPECT_EQ(layout.width(), 128);
  EXPECT_EQ(layout.height(), 296);
  Canvas canvas = layout.canvas();
  ASSERT_TRUE(layout.render(canvas, engine_, layouttest::kNow));
  const View v = layouttest::view_of(canvas, true);
  EXPECT_FALSE(ink(v, 5, 5));
  EXPECT_TRUE(ink(v, 127, 295));
  // The white square is 10 by 10 with its corners counted, so the black background keeps 37888 -
  // 100 = 37788 pixels.
  EXPECT_EQ(ink_box(v).pixels, 128 * 296 - 100);
  Canvas wrong = blank();
  EXPECT_EQ(layout.render(wrong, engine_, layouttest::kNow).code, Code::Canvas);
}

}  // namespace
