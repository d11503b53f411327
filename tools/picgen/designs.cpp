#include "designs.h"

#include <algorithm>

#include "layout.h"

namespace picgen {

namespace {

void require(bool ok, const std::string& what) {
  if (!ok) throw DesignError(what);
}

std::string str(const Box& b) {
  if (b.empty()) return "nothing";
  return "columns " + std::to_string(b.x0) + ".." + std::to_string(b.x1) + ", lines " +
         std::to_string(b.y0) + ".." + std::to_string(b.y1);
}

// The largest em size at which `text` is at most `height` pixels tall, ink to ink.
Style fit_height(Style style, const std::u32string& text, int height) {
  for (int px = 4 * height; px > 3; px--) {
    style.height_px = px;
    if (render(style, text).ink.height() <= height) return style;
  }
  throw DesignError("no size fits the text in " + std::to_string(height) + " lines");
}

// Narrows the face until `text` is at most `width` pixels wide; the height stays.
Style fit_width(Style style, const std::u32string& text, int width, int tracking = 0) {
  if (style.width_px == 0) style.width_px = style.height_px;
  while (style.width_px > 3 && render(style, text, tracking).ink.width() > width) style.width_px--;
  return style;
}

// Places a run with its baseline on `baseline` and its ink starting at column `x`.
Box place(Bitmap& into, const Run& run, int x, int baseline, bool ink = true) {
  const int top = baseline - run.baseline;
  into.stamp(run.ink, x, top, ink);
  return Box{x, top, x + run.ink.width() - 1, top + run.ink.height() - 1};
}

// ---- gImage_0 ---------------------------------------------------------------------------

// The title's letters drawn as an outline around a hatched fill, with a solid drop shadow
// below and to the right: reads as display lettering rather than plain text at this size.
Bitmap decorative(const Bitmap& letters) {
  const int pad = 4;
  Bitmap g(letters.width() + 2 * pad, letters.height() + 2 * pad);
  g.stamp(letters, pad, pad);
  Bitmap out(g.width(), g.height());
  out.stamp(minus(g, erode(g, 2)), 0, 0);  // outline, 2 px, inside the letter shapes
  Bitmap inner = erode(g, 3);
  for (int y = 0; y < g.height(); y++)
    for (int x = 0; x < g.width(); x++)
      if (inner.at(x, y) && (x + y) % 3 == 0) out.set(x, y);
  Bitmap shadow(g.width(), g.height());
  shadow.stamp(g, 3, 3);
  out.stamp(minus(shadow, dilate(g, 1)), 0, 0);
  return out;
}

Bitmap picture0(const Fonts& fonts) {
  Bitmap view(kViewColumns, kViewLines);
  const Box margin{6, 4, kViewColumns - 7, kViewLines - 5};

  // Title along the top edge.
  const std::u32string title = U"TOLVANIRE";
  Style title_style = fit_height(Style{&fonts.serif_bold}, title, 30);
  title_style = fit_width(title_style, title, 262, 2);
  Bitmap letters = decorative(render(title_style, title, 2).ink);
  const Box letters_box = letters.ink_box();
  const int tx = (kViewColumns - letters_box.width()) / 2 - letters_box.x0;
  view.stamp(letters, tx, 5 - letters_box.y0);
  const Box title_box = view.ink_box();

  // A rule with a diamond at its middle sets the title off from the list.
  const int rule = title_box.y1 + 6;
  const int mid = kViewColumns / 2;
  view.fill_rect(Box{14, rule, mid - 7, rule});
  view.fill_rect(Box{mid + 7, rule, kViewColumns - 15, rule});
  view.fill_diamond(mid, rule, 3);

  // Three facts, each after a diamond bullet, centred in the space below the rule.
  const Style text{&fonts.sans_bold, 18};
  const std::u32string lines[] = {U"2.9-inch e-paper", U"296 \u00d7 128 pixels",
                                  U"black and white"};
  const int x_height = render(text, U"x").ink.height();
  const int cap = render(text, U"H").ink.height();
  const int pitch = 24;
  const int room = margin.y1 - rule;  // from the rule to the bottom margin
  const int first = rule + (room - (2 * pitch + cap)) / 2 + cap;
  // The list as a block centred across the view: bullet, 10 px, text.
  int widest = 0;
  for (const auto& l : lines) widest = std::max(widest, render(text, l).ink.width());
  const int bullet = 6;
  const int left = (kViewColumns - (2 * bullet + 1 + 10 + widest)) / 2;
  for (int i = 0; i < 3; i++) {
    const int baseline = first + i * pitch;
    const Run run = render(text, lines[i]);
    view.fill_diamond(left + bullet, baseline - (x_height + 1) / 2, bullet);
    const Box b = place(view, run, left + 2 * bullet + 1 + 10, baseline);
    require(margin.contains(b),
            "gImage_0: line " + std::to_string(i + 1) + " at " + str(b) + " leaves the margin");
  }
  require(margin.contains(view.ink_box()),
          "gImage_0: ink at " + str(view.ink_box()) + " leaves the margin");
  return view;
}

// ---- gImage_1 ---------------------------------------------------------------------------

Bitmap picture1(const Fonts& fonts) {
  // Drawn as white ink on a clear bitmap, then turned over: the panel shows white on black.
  Bitmap light(kViewColumns, kViewLines);
  const Box margin{4, 4, kViewColumns - 5, kViewLines - 5};

  light.fill_round_rect(Box{4, 4, kViewColumns - 5, kViewLines - 5}, {8, 8, 8, 8});
  light.fill_round_rect(Box{6, 6, kViewColumns - 7, kViewLines - 7}, {6, 6, 6, 6}, false);

  const Style label_style{&fonts.sans_bold, 16};
  const Style value_style{&fonts.sans, 16};
  const std::u32string labels[] = {U"Resolution", U"Colours", U"Interface"};
  const std::u32string values[] = {U"296 \u00d7 128", U"black and white", U"SPI"};
  const int label_x = 38;
  int value_x = 0;
  for (const auto& l : labels)
    value_x = std::max(value_x, label_x + render(label_style, l).ink.width() + 14);

  const int cap = render(label_style, U"H").ink.height();
  const int pitch = 36;
  const int first = (kViewLines - 2 * pitch + cap) / 2;  // the three rows centred
  for (int i = 0; i < 3; i++) {
    const int baseline = first + i * pitch;
    light.fill_diamond(24, baseline - cap / 2, 5);
    place(light, render(label_style, labels[i]), label_x, baseline);
    const Box v = place(light, render(value_style, values[i]), value_x, baseline);
    require(v.x1 < kViewColumns - 16,
            "gImage_1: value " + std::to_string(i + 1) + " at " + str(v) + " runs into the border");
    if (i < 2) {  // a dotted rule between rows
      for (int x = label_x; x <= kViewColumns - 24; x += 2) light.set(x, baseline + 12);
    }
  }
  require(margin.contains(light.ink_box()), "gImage_1: ink leaves the margin");

  Bitmap view(kViewColumns, kViewLines);
  view.fill(true);
  view.stamp(light, 0, 0, false);
  return view;
}

// ---- gImage_basemap -------------------------------------------------------------------

constexpr Box kTitleBox{73, 9, 222, 24};
constexpr Box kUnderline{27, 30, 270, 30};
constexpr Box kFrame{23, 34, 266, 122};
constexpr int kBorder = 7;
constexpr int kOuterRadius = 12;
constexpr Box kClockArea{kFrame.x0 + kBorder, kFrame.y0 + kBorder, kFrame.x1 - kBorder, 93};
constexpr Box kBar{kFrame.x0, 94, kFrame.x1, 97};
constexpr Box kLowerBox{kClockArea.x0, 98, kClockArea.x1, kFrame.y1 - kBorder};

Bitmap basemap(const Fonts& fonts) {
  Bitmap view(kViewColumns, kViewLines);

  const std::u32string title = U"TOLVANIRE";
  Style title_style = fit_height(Style{&fonts.sans_bold}, title, kTitleBox.height());
  title_style = fit_width(title_style, title, kTitleBox.width());
  const Run title_run = render(title_style, title, 0, kTitleBox.width());
  require(title_run.ink.height() == kTitleBox.height(), "basemap: title not 16 lines tall");
  view.stamp(title_run.ink, kTitleBox.x0, kTitleBox.y0);

  view.fill_rect(kUnderline);

  const int inner = kOuterRadius - kBorder;
  view.fill_round_rect(kFrame, {kOuterRadius, kOuterRadius, kOuterRadius, kOuterRadius});
  view.fill_round_rect(kClockArea, {inner, inner, 0, 0}, false);
  view.fill_round_rect(kLowerBox, {0, 0, inner, inner}, false);

  // 2.9 INCH E-PAPER in small capitals: full capitals start the words, smaller ones follow,
  // all on one baseline.
  const Style caps = fit_height(Style{&fonts.sans_bold}, U"INCH", 11);
  const Style small = fit_height(Style{&fonts.sans_bold}, U"NCH", 8);
  const std::vector<Segment> words = {{caps, U"2.9 I"}, {small, U"NCH "}, {caps, U"E"},
                                      {small, U"-"},    {caps, U"P"},     {small, U"APER"}};
  const Run label = render(words, 2);
  const int lx = kLowerBox.x0 + (kLowerBox.width() - label.ink.width()) / 2;
  const int ly = kLowerBox.y0 + (kLowerBox.height() - label.ink.height()) / 2;
  view.stamp(label.ink, lx, ly);
  const Box lbox{lx, ly, lx + label.ink.width() - 1, ly + label.ink.height() - 1};

  // What the clock and its readers rely on.
  require(view.ink_box(Box{0, 0, kViewColumns - 1, 27}) == kTitleBox,
          "basemap: title at " + str(view.ink_box(Box{0, 0, kViewColumns - 1, 27})));
  require(view.ink_box(Box{0, 28, kViewColumns - 1, 32}) == kUnderline, "basemap: underline");
  require(view.ink_box(Box{0, 33, kViewColumns - 1, kViewLines - 1}) == kFrame,
          "basemap: frame at " + str(view.ink_box(Box{0, 33, kViewColumns - 1, 127})));
  require(
      view.ink_box(Box{kClockArea.x0 + inner, kClockArea.y0, kClockArea.x1 - inner, kClockArea.y1})
          .empty(),
      "basemap: ink in the clock area");
  for (int x = kBar.x0; x <= kBar.x1; x++)
    for (int y = kBar.y0; y <= kBar.y1; y++) require(view.at(x, y), "basemap: gap in the bar");
  const Box inside{kLowerBox.x0 + 2, kLowerBox.y0 + 2, kLowerBox.x1 - 2, kLowerBox.y1 - 2};
  require(inside.contains(lbox), "basemap: label at " + str(lbox) + " outside its box");
  return view;
}

// ---- Num and gImage_numdot --------------------------------------------------------------

std::array<Bitmap, 10> digits(const Fonts& fonts) {
  std::array<std::u32string, 10> text;
  for (int d = 0; d < 10; d++) text[d] = std::u32string(1, U'0' + d);

  // One size for all ten, the largest whose tallest digit fits the ink area's height and
  // whose widest fits a little inside its width, so neighbouring digits never touch.
  const int max_width = kGlyphInkArea.width() - 2;
  Style style{&fonts.serif_bold, 20};
  for (int px = 4 * kGlyphInkArea.height(); px > 8; px--) {
    style.height_px = px;
    style.width_px = 0;
    int top = 0, bottom = 0;
    for (const auto& t : text) {
      const Run r = render(style, t);
      top = std::max(top, r.baseline);
      bottom = std::max(bottom, r.ink.height() - r.baseline);
    }
    if (top + bottom <= kGlyphInkArea.height()) break;
  }
  style.width_px = style.height_px;
  auto widest = [&] {
    int w = 0;
    for (const auto& t : text) w = std::max(w, render(style, t).ink.width());
    return w;
  };
  while (widest() > max_width) style.width_px--;

  // A shared baseline, with the set of digits centred on the ink area's lines; each digit
  // centred on its columns.
  int top = 0, bottom = 0;
  std::array<Run, 10> runs;
  for (int d = 0; d < 10; d++) {
    runs[d] = render(style, text[d]);
    top = std::max(top, runs[d].baseline);
    bottom = std::max(bottom, runs[d].ink.height() - runs[d].baseline);
  }
  const int baseline = kGlyphInkArea.y0 + (kGlyphInkArea.height() - (top + bottom)) / 2 + top;

  std::array<Bitmap, 10> out;
  for (int d = 0; d < 10; d++) {
    out[d] = Bitmap(kGlyphColumns, kGlyphLines);
    const int x = kGlyphInkArea.x0 + (kGlyphInkArea.width() - runs[d].ink.width()) / 2;
    const Box b = place(out[d], runs[d], x, baseline);
    require(kGlyphInkArea.contains(b),
            "digit " + std::to_string(d) + ": ink at " + str(b) + " outside " + str(kGlyphInkArea));
    for (int e = 0; e < d; e++)
      require(minus(out[d], out[e]).ink_count() + minus(out[e], out[d]).ink_count() > 0,
              "digits " + std::to_string(e) + " and " + std::to_string(d) + " are the same");
  }
  return out;
}

constexpr Box kUpperDot{11, 24, 19, 31};
constexpr Box kLowerDot{11, 47, 19, 54};

Bitmap colon() {
  Bitmap out(kGlyphColumns, kGlyphLines);
  out.fill_ellipse(kUpperDot);
  out.fill_ellipse(kLowerDot);
  require(out.ink_box(Box{0, 0, kGlyphColumns - 1, 39}) == kUpperDot, "colon: upper dot");
  require(out.ink_box(Box{0, 40, kGlyphColumns - 1, kGlyphLines - 1}) == kLowerDot,
          "colon: lower dot");
  require(kGlyphInkArea.contains(out.ink_box()), "colon: ink outside its area");
  return out;
}

}  // namespace

Pictures draw_pictures(const Fonts& fonts) {
  Pictures p;
  p.picture0 = picture0(fonts);
  p.picture1 = picture1(fonts);
  p.basemap = basemap(fonts);
  p.digits = digits(fonts);
  p.colon = colon();
  return p;
}

}  // namespace picgen
