// Drawing a checked document: each element type onto the canvas through spans of pixels, text
// through the text library, pictures through the picture pipeline, QR codes from libqrencode.
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "layout/model.h"
#include "text/text.h"

namespace epd29 {
namespace layout {

// Draws a parsed document onto a canvas of the layout's own size. render() builds one Context from
// the canvas, the text engine, the time and the merged values, then walks the elements in document
// order and hands each to the routine for its kind. Those routines fill placeholders through the
// Context and put most pixels down through its clipping span, block and pixel, so they may compute
// positions off the panel. Names without a value and notes gather in the Context and reach the
// warning hook only after the drawing has ended. The document is shared between copies of a
// Layout, while the caller's values stay in each copy.
Layout::Layout() : doc_(std::make_shared<Document>()) {}
Layout::~Layout() = default;
// A copy takes the pointer to the document, not the document, but has its own values, hooks and
// list of warnings already given. A copy therefore stays silent about what its source has already
// reported.
Layout::Layout(const Layout&) = default;
Layout& Layout::operator=(const Layout&) = default;
// Moving empties the source's doc_, which the accessors and render() dereference, so a moved-from
// layout must be assigned another before it is read or drawn again.
Layout::Layout(Layout&&) noexcept = default;
Layout& Layout::operator=(Layout&&) noexcept = default;

void Layout::set_warn(Warn warn) { warn_ = std::move(warn); }

void Layout::set_decode(Decode decode) { decode_ = std::move(decode); }

// A refusal leaves the stored values untouched, and its path field holds the value's name instead
// of a JSON path, since no document is involved.
Result Layout::set(const std::string& name, const std::string& value) {
  if (!valid_name(name)) {
    return Result{Code::Range, name,
                  "a value's name is letters, digits, _, - and ., starting with a letter or _, "
                  "at most 64 bytes"};
  }
  if (value.size() > kMaxString) {
    return Result{Code::Limit, name,
                  "a value of at most " + std::to_string(kMaxString) + " bytes, not " +
                      std::to_string(value.size())};
  }
  // The count applies to the caller's values alone, and a name already held can still be replaced
  // when the map is full: with 1000 stored, a new value for an old name passes and a 1001st name
  // is refused.
  if (set_.size() >= kMaxValues && set_.count(name) == 0) {
    return Result{Code::Limit, name, "at most " + std::to_string(kMaxValues) + " values"};
  }
  set_[name] = value;
  return {};
}

void Layout::unset(const std::string& name) { set_.erase(name); }

std::map<std::string, std::string> Layout::values() const {
  std::map<std::string, std::string> all = doc_->values;
  // The caller's values are written second so that they replace the document's under the same
  // name.
  for (const auto& [name, value] : set_) all[name] = value;
  return all;
}

std::vector<std::string> Layout::missing() const {
  std::vector<std::string> out;
  for (const std::string& name : doc_->names) {
    if (set_.count(name) == 0 && doc_->values.count(name) == 0) out.push_back(name);
  }
  return out;
}

const std::vector<std::string>& Layout::names() const { return doc_->names; }
bool Layout::portrait() const { return doc_->portrait; }
int Layout::width() const { return doc_->portrait ? 128 : 296; }
int Layout::height() const { return doc_->portrait ? 296 : 128; }

Canvas Layout::canvas() const {
  // As the frame image wants it: landscape is the panel's buffer turned a quarter, portrait
  // the buffer as it is.
  return doc_->portrait ? Canvas(128, 296, 0) : Canvas(296, 128, 90);
}

// Works by clearing the fields finer than the period, adding one to the period's own field and
// letting mktime carry the overflow. At 23:59:30 with a minute period the fields become 23:60:00,
// which mktime turns into 00:00:00 of the next day.
std::time_t Layout::next_redraw(std::time_t now) const {
  if (doc_->period == kNone) return 0;
  if (doc_->period == kSecond) return now + 1;
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_sec = 0;
  switch (doc_->period) {
    case kMinute: tm.tm_min += 1; break;
    case kHour: tm.tm_min = 0, tm.tm_hour += 1; break;
    case kDay: tm.tm_min = 0, tm.tm_hour = 0, tm.tm_mday += 1; break;
    case kMonth: tm.tm_min = 0, tm.tm_hour = 0, tm.tm_mday = 1, tm.tm_mon += 1; break;
    default: tm.tm_min = 0, tm.tm_hour = 0, tm.tm_mday = 1, tm.tm_mon = 0, tm.tm_year += 1;
  }
  tm.tm_isdst = -1;  // mktime decides, across a change of daylight saving time too
  const std::time_t next = std::mktime(&tm);
  // mktime gives -1 when it cannot represent the time, and a change of the clocks may yield a time
  // that is not later. Falling back to one second ahead keeps the answer after `now`, so a caller
  // that waits for it moves forward.
  return next > now ? next : now + 1;
}

namespace {

constexpr uint16_t kBlack = COLOR_BLACK;
constexpr uint16_t kWhite = COLOR_WHITE;

// Ink::None would come out as black here, so the shape routines test for it before they ask for a
// colour.
uint16_t colour(Ink ink) { return ink == Ink::White ? kWhite : kBlack; }

// The text library's style for an element: no margin of its own, since a layout places its
// text by coordinates and boxes the document gives.
text::Style style_of(const Element& e) {
  text::Style style;
  style.font = e.font;
  style.size = e.size;
  style.margin = 0;
  return style;
}

// Everything an element's drawing needs of the render under way.
struct Context {
  CanvasView& canvas;
  text::Engine& engine;
  std::time_t now;
  // The document's values with the caller's over them, merged once for the render, so all the
  // elements see the same set.
  std::map<std::string, std::string> values;
  std::vector<std::string> missing;
  std::vector<std::string> notes;  // words for the warning hook
  int width, height;
  // A reference to the layout's own hook, so a Context must not outlive the render() call that
  // made it.
  const Layout::Decode& decode;  // empty for picture::decode

  // The pixels x0 .. x1 (both included) of row y, clipped to the canvas.
  void span(int y, int x0, int x1, uint16_t color) {
    if (y < 0 || y >= height) return;
    // Clipping has to come before the casts below, since a negative column would wrap to a large
    // 16-bit number. clear_window takes its far edges as excluded, hence the + 1: columns -5 .. 10
    // become 0 .. 11.
    x0 = std::max(x0, 0);
    x1 = std::min(x1, width - 1);
    // An empty run is a normal request, not an error: the outline code passes one where the inner
    // and outer edges fall on the same column.
    if (x0 > x1) return;
    canvas.clear_window(static_cast<uint16_t>(x0), static_cast<uint16_t>(y),
                        static_cast<uint16_t>(x1 + 1), static_cast<uint16_t>(y + 1), color);
  }
  void block(int x0, int y0, int x1, int y1, uint16_t color) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, width - 1);
    y1 = std::min(y1, height - 1);
    // A rectangle with no columns or rows draws nothing. draw_progress depends on this at a share
    // of 0, where the last filled column lies one before the first.
    if (x0 > x1 || y0 > y1) return;
    canvas.clear_window(static_cast<uint16_t>(x0), static_cast<uint16_t>(y0),
                        static_cast<uint16_t>(x1 + 1), static_cast<uint16_t>(y1 + 1), color);
  }
  void pixel(int x, int y, uint16_t color) {
    if (x >= 0 && y >= 0 && x < width && y < height) {
      canvas.set_pixel(static_cast<uint16_t>(x), static_cast<uint16_t>(y), color);
    }
  }

  // A string field with its placeholders filled: a value it names is formatted as asked, one
  // with no value is a dash.
  std::string resolve(const std::string& text) {
    // Text without a brace is returned at once. Escaped braces must still go through the splitter,
    // because `{{` has to come out as a single brace.
    if (text.find_first_of("{}") == std::string::npos) return text;
    std::vector<Piece> pieces;
    std::string why;
    if (!split_placeholders(text, pieces, why)) return text;  // checked when parsed
    std::string out;
    for (const Piece& p : pieces) {
      if (!p.name) {
        out += p.text;
        continue;
      }
      const auto found = values.find(p.text);
      if (found == values.end()) {
        // The search keeps each name once and in order of first use, however many elements refer
        // to it. The names end up in the caller's Report and in the warnings.
        if (std::find(missing.begin(), missing.end(), p.text) == missing.end()) {
          missing.push_back(p.text);
        }
        out += "-";
        continue;
      }
      std::string shown;
      // A value that does not suit its format is shown raw with a note, so one bad reading does
      // not stop the render.
      if (format_value(found->second, p.format, shown)) {
        out += shown;
      } else {
        notes.push_back("the value of " + p.text + " is not a number, as {" + p.text + ":" +
                        p.format + "} wants: shown as it is");
        out += found->second;
      }
    }
    return out;
  }

  // A number field: as given, or its placeholder's value; false for none or not a number.
  bool number(const Number& n, double& out) {
    if (n.text.empty()) {
      out = n.value;
      return true;
    }
    // A placeholder without a value resolves to a dash, which strtod cannot read, so `end` stays
    // at `begin` and the result is false. Trailing spaces are accepted, but \"21 C\" fails on the
    // letter, and \"inf\" fails the finite test.
    const std::string text = resolve(n.text);
    const char* begin = text.c_str();
    char* end = nullptr;
    out = std::strtod(begin, &end);
    while (end && *end == ' ') end++;
    return end != begin && *end == '\0' && std::isfinite(out);
  }
};

Result fail(Code code, const std::string& path, const std::string& message) {
  return Result{code, path, message};
}

// The top left corner of a w x h block placed at (x, y) by its anchor; `baseline` is the
// first baseline's distance from the block's top.
void place(const Element& e, int w, int h, int baseline, int& left, int& top) {
  // With 'r' and 'b' the point lies just past the block: x = 296 and w = 40 give columns 256 ..
  // 295. With 'm' the half is rounded down, so x = 100 and w = 31 start at column 85. With 's' the
  // top is raised by the baseline's distance, so that the first baseline falls on y.
  left = e.h_anchor == 'm' ? e.x - w / 2 : e.h_anchor == 'r' ? e.x - w : e.x;
  switch (e.v_anchor) {
    case 'm': top = e.y - h / 2; break;
    case 'b': top = e.y - h; break;
    case 's': top = e.y - baseline; break;
    default: top = e.y;
  }
}

// Ink runs gathered before they are drawn, so that they can be placed by where they fall.
struct Runs {
  struct Run {
    int y, x0, x1;  // x1 excluded
  };
  std::vector<Run> runs;
  // The starting box is empty, with right and bottom one less than left and top. Runs exclude
  // their end column while this box includes it, so add() subtracts one.
  int left = 0, top = 0, right = -1, bottom = -1;  // the ink's box, both included
  void add(int y, int x0, int x1) {
    // The first run sets the box outright. Taking the minimum against the initial zeros would
    // report a left edge of 0 for ink that starts at column 10.
    if (runs.empty()) left = x0, right = x1 - 1, top = bottom = y;
    left = std::min(left, x0);
    right = std::max(right, x1 - 1);
    top = std::min(top, y);
    bottom = std::max(bottom, y);
    runs.push_back({y, x0, x1});
  }
};

// Text in a built-in bitmap font: drawn on a scratch canvas as the drawing library draws it,
// then its ink put where it belongs.
struct BitmapText {
  const FontDesc* font;
  std::vector<std::string> lines;
  // Counts bytes as cells, which holds because the text has been turned into ASCII before it gets
  // here.
  int width() const {
    std::size_t most = 0;
    for (const std::string& line : lines) most = std::max(most, line.size());
    return static_cast<int>(most) * font->GlyphWidth;
  }
  int height() const { return static_cast<int>(lines.size()) * font->GlyphHeight; }
  // The baseline the built-in fonts' glyphs sit on: a fifth of the cell below it holds the
  // descenders.
  int baseline() const { return font->GlyphHeight - font->GlyphHeight / 5; }
  // Each line is aligned in block_width by itself, rendered in its own scratch canvas and then
  // scanned for runs of ink. Only the ink is copied, so whatever lies behind the text stays
  // visible between the strokes.
  void draw(Context& c, int left, int top, int block_width, text::Align align, uint16_t color) {
    const int cell = font->GlyphWidth;
    for (std::size_t i = 0; i < lines.size(); i++) {
      if (lines[i].empty()) continue;
      const int full = static_cast<int>(lines[i].size()) * cell;
      int x = left + (align == text::Align::Center  ? (block_width - full) / 2
                      : align == text::Align::Right ? block_width - full
                                                    : 0);
      const int y = top + static_cast<int>(i) * font->GlyphHeight;
      if (y >= c.height || y + font->GlyphHeight <= 0) continue;
      // Only the cells that reach the canvas: a line may be far wider than a scratch canvas
      // can be (its sides are 16 bits).
      const int first = x < 0 ? -x / cell : 0;
      const int last = std::min(static_cast<int>(lines[i].size()),
                                x < c.width ? (c.width - x + cell - 1) / cell : 0);
      if (first >= last) continue;
      const std::string line = lines[i].substr(first, last - first);
      x += first * cell;
      const int w = static_cast<int>(line.size()) * cell;
      Canvas scratch(static_cast<uint16_t>(w), font->GlyphHeight, 0, FLIP_NONE);
      scratch.draw_str(0, 0, line.c_str(), font, kWhite, kBlack);
      for (int sy = 0; sy < font->GlyphHeight; sy++) {
        int run = -1;
        // The loop runs one column past the end, where `ink` is false by definition, so that a run
        // touching the right edge is closed and drawn. A clear bit is ink, and the highest bit of
        // a byte is its leftmost pixel.
        for (int sx = 0; sx <= w; sx++) {
          const bool ink =
              sx < w && !(scratch.data()[sy * scratch.row_bytes() + sx / 8] & (0x80 >> (sx % 8)));
          if (ink && run < 0) run = sx;
          if (!ink && run >= 0) {
            c.span(y + sy, x + run, x + sx - 1, color);
            run = -1;
          }
        }
      }
    }
  }
};

// Empty lines are kept and there is at least one entry: \"a\\n\" gives \"a\" and \"\", and empty
// text gives one empty line, which still takes a row of height.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// An alignment the document gave wins. Otherwise lines follow the anchor, so that text hung from
// its right end is also flush right.
text::Align align_of_anchor(const Element& e, bool given) {
  if (given) return e.align;
  return e.h_anchor == 'm'   ? text::Align::Center
         : e.h_anchor == 'r' ? text::Align::Right
                             : text::Align::Left;
}

Result draw_bitmap_text(Context& c, const Element& e, const std::string& text, uint16_t color) {
  bool replaced = false;
  const std::string ascii = picture::to_ascii(text, replaced);
  if (replaced)
    c.notes.push_back("characters outside printable ASCII are shown as '?' in a built-in font");
  if (!e.has_box) {
    BitmapText t{font_of_size(e.bitmap), split_lines(ascii)};
    int left = 0, top = 0;
    place(e, t.width(), t.height(), t.baseline(), left, top);
    t.draw(c, left, top, t.width(), align_of_anchor(e, e.align_given), color);
    return {};
  }
  const int bw = e.box[2] - e.box[0] + 1, bh = e.box[3] - e.box[1] + 1;
  // A size of 0 is passed on for an element without a fixed size. The font drawn is therefore
  // taken from laid.font_size afterwards, not from e.bitmap.
  picture::TextLayout laid = picture::layout_text(ascii, e.size == 0 ? 0 : e.bitmap, bw, bh);
  if (e.max_lines > 0 && static_cast<int>(laid.lines.size()) > e.max_lines) {
    laid.lines.resize(static_cast<std::size_t>(e.max_lines));
    std::string& last = laid.lines.back();
    // The dots replace the last three characters instead of being added, so a longer line keeps
    // its length and still fits: \"Hello world\" becomes \"Hello wo...\". A line of three
    // characters or fewer becomes the dots alone.
    last = last.substr(0, last.size() > 3 ? last.size() - 3 : 0) + "...";
  }
  BitmapText t{font_of_size(laid.font_size), laid.lines};
  const int top = e.box[1] + (e.valign == text::VAlign::Middle   ? (bh - t.height()) / 2
                              : e.valign == text::VAlign::Bottom ? bh - t.height()
                                                                 : 0);
  t.draw(c, e.box[0], top, bw, e.align, color);
  return {};
}

// TrueType text: anchored at a point (no wrapping but at line feeds), or fitted into a box.
Result draw_text(Context& c, const Element& e, const std::string& text, uint16_t color) {
  if (e.bitmap != 0) return draw_bitmap_text(c, e, text, color);
  text::Style style = style_of(e);
  text::Layout laid;
  std::string error;
  int left = 0, top = 0, box_w = 0, box_h = 0;
  if (!e.has_box) {
    // Room enough for any line the panel could show, so that nothing wraps.
    constexpr int kRoom = 4096;
    if (!c.engine.layout(text, style, kRoom, kRoom, laid, error)) {
      return fail(Code::Font, e.path + ".font", error);
    }
    // These metrics are a copy from the first, unwrapped layout, and the block is placed by them
    // even when the text is laid out a second time for its alignment.
    const text::Metrics m = laid.metrics();
    style.align = align_of_anchor(e, e.align_given);
    // A single line is as wide as its block, so alignment could not move it and the second layout
    // is spared.
    if (m.lines > 1 && style.align != text::Align::Left) {
      // Lines aligned within the block's own width.
      if (!c.engine.layout(text, style, std::max(m.width, 1), kRoom, laid, error)) {
        return fail(Code::Font, e.path + ".font", error);
      }
    }
    place(e, m.width, m.height, m.baseline, left, top);
    box_w = std::max(m.width, 1);
    box_h = kRoom;
  } else {
    box_w = e.box[2] - e.box[0] + 1;
    box_h = e.box[3] - e.box[1] + 1;
    style.align = e.align;
    style.valign = e.valign;
    left = e.box[0];
    top = e.box[1];
    if (!c.engine.layout(text, style, box_w, box_h, laid, error)) {
      return fail(Code::Font, e.path + ".font", error);
    }
    if (e.max_lines > 0 && laid.metrics().lines > e.max_lines) {
      if (e.size == 0) {
        // The largest size at which the text takes no more lines than asked.
        for (int size = laid.metrics().size - 1; size >= text::kMinSize; size--) {
          style.size = size;
          if (!c.engine.layout(text, style, box_w, box_h, laid, error)) {
            return fail(Code::Font, e.path + ".font", error);
          }
          if (laid.metrics().lines <= e.max_lines) break;
        }
      }
      if (laid.metrics().lines > e.max_lines) {
        // Cut to the lines asked for, in a box of their height placed as the box's was.
        const text::Metrics m = laid.metrics();
        // The line height is the average over the laid-out block: 5 lines in 60 pixels give 12, so
        // max_lines = 3 makes a box 36 high. The max() calls guard against a division by zero and
        // a box without height.
        const int line_h = std::max(1, m.height / std::max(m.lines, 1));
        const int cut_h = std::min(box_h, line_h * e.max_lines);
        style.valign = text::VAlign::Top;
        if (!c.engine.layout(text, style, box_w, cut_h, laid, error)) {
          return fail(Code::Font, e.path + ".font", error);
        }
        const int h = laid.metrics().height;
        // The text was laid at the top of the cut box, so the document's vertical alignment is
        // applied here against the full box: in a box 100 high, 36 rows of text in the middle move
        // down by 32. box_h must still hold the full height at this point.
        top += e.valign == text::VAlign::Middle   ? (box_h - h) / 2
               : e.valign == text::VAlign::Bottom ? box_h - h
                                                  : 0;
        box_h = cut_h;
      }
    }
  }
  // The engine's runs exclude their end column while span() includes it, hence x1 - 1.
  c.engine.draw_spans(laid, left, top, c.width, c.height,
                      [&](int y, int x0, int x1) { c.span(y, x0, x1 - 1, color); });
  return {};
}

Result draw_icon(Context& c, const Element& e) {
  const std::string name = c.resolve(e.value);
  text::Style style = style_of(e);
  style.font = "sans-serif";  // the icons come with any family
  text::Layout laid;
  std::string error;
  constexpr int kRoom = 1024;
  if (!c.engine.layout(":" + name + ":", style, kRoom, kRoom, laid, error)) {
    return fail(Code::Font, e.path + ".value", error);
  }
  Runs ink;
  // The runs are gathered first because the ink's box, which decides the position, is known only
  // after the last of them.
  c.engine.draw_spans(laid, 0, 0, kRoom, kRoom, [&](int y, int x0, int x1) { ink.add(y, x0, x1); });
  if (ink.runs.empty()) return {};
  // Placed by its ink, not by the font's box around it, and moved inside the panel rather
  // than cut at its edge.
  const int w = ink.right - ink.left + 1, h = ink.bottom - ink.top + 1;
  int left = 0, top = 0;
  // The height stands in for the baseline, so an icon anchored by 's' sits with its lowest ink
  // just above y, as with 'b'.
  place(e, w, h, h, left, top);
  // Ink 40 pixels wide asked for at x = 280 moves back to 256 on a panel of 296. The outer max()
  // makes 0 win for an icon larger than the panel, which then loses its right or lower part.
  left = std::max(0, std::min(left, c.width - w));
  top = std::max(0, std::min(top, c.height - h));
  const int dx = left - ink.left, dy = top - ink.top;
  for (const Runs::Run& r : ink.runs) c.span(r.y + dy, r.x0 + dx, r.x1 - 1 + dx, colour(e.color));
  return {};
}

// A line of `width` pixels: a square brush of that side walked from end to end.
void draw_line(Context& c, int x0, int y0, int x1, int y1, int width, uint16_t color) {
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  // An even width cannot be centred: width 3 covers one pixel on either side, width 4 covers one
  // before and two after.
  const int back = (width - 1) / 2;
  int err = dx + dy;
  while (true) {
    c.block(x0 - back, y0 - back, x0 - back + width - 1, y0 - back + width - 1, color);
    if (x0 == x1 && y0 == y1) break;
    // Both tests below must use the error as it was before either step, or diagonal moves would go
    // wrong.
    const int e2 = 2 * err;
    if (e2 >= dy) err += dy, x0 += sx;
    if (e2 <= dx) err += dx, y0 += sy;
  }
}

// How far a rounded corner of radius r reaches out from its centre's column on the row dy
// rows from its centre: the pixels whose centres lie within r + 1/2 of it.
int reach(int r, int dy) {
  // The square of r + 1/2 is r * r + r + 1/4, and the quarter can be dropped because the other
  // terms are whole. For r = 5, row 3 gives 30 - 9 = 21 and a reach of 4, row 5 gives 2, and row 6
  // is negative and returns -1 for no pixels.
  const long long q = static_cast<long long>(r) * r + r - static_cast<long long>(dy) * dy;
  return q < 0 ? -1 : static_cast<int>(std::sqrt(static_cast<double>(q)));
}

// A rounded rectangle's pixels on row y: false for none, else [x0, x1].
bool rounded_row(int x0, int y0, int x1, int y1, int r, int y, int& a, int& b) {
  if (y < y0 || y > y1 || x1 < x0) return false;
  // A radius larger than half the shorter side is reduced, so that the corners never overlap.
  r = std::min(r, std::min((x1 - x0) / 2, (y1 - y0) / 2));
  int inset = 0;
  if (r > 0) {
    // dy is the distance to the row of the nearer corner's centre, and 0 on the straight part
    // between. With r = 5 the top row has dy = 5 and a reach of 2, so it is inset by 3 on each
    // side.
    const int dy = y < y0 + r ? y0 + r - y : y > y1 - r ? y - (y1 - r) : 0;
    if (dy > 0) inset = r - reach(r, dy);
  }
  a = x0 + inset;
  b = x1 - inset;
  return a <= b;
}

void draw_rectangle(Context& c, int x0, int y0, int x1, int y1, int radius, Ink fill, Ink outline,
                    int width) {
  // The inner rectangle is what the outline leaves free, its corners sharing their centres with
  // the outer ones while the radius allows. An outline too thick for the box turns it inside out,
  // rounded_row then finds no inner part and each row is solid outline.
  const int ix0 = x0 + width, iy0 = y0 + width, ix1 = x1 - width, iy1 = y1 - width;
  const int inner_r = std::max(0, radius - width);
  // Only rows on the canvas are visited, so a box reaching far outside costs no more than its
  // visible part.
  for (int y = std::max(y0, 0); y <= std::min(y1, c.height - 1); y++) {
    int a = 0, b = 0;
    if (!rounded_row(x0, y0, x1, y1, radius, y, a, b)) continue;
    int ia = 0, ib = 0;
    const bool inner = outline != Ink::None && rounded_row(ix0, iy0, ix1, iy1, inner_r, y, ia, ib);
    if (outline == Ink::None) {
      if (fill != Ink::None) c.span(y, a, b, colour(fill));
      continue;
    }
    if (!inner) {
      c.span(y, a, b, colour(outline));
      continue;
    }
    c.span(y, a, ia - 1, colour(outline));
    c.span(y, ib + 1, b, colour(outline));
    if (fill != Ink::None) c.span(y, ia, ib, colour(fill));
  }
}

void draw_circle(Context& c, const Element& e) {
  const int r = e.radius, inner = r - e.width;
  for (int dy = -r; dy <= r; dy++) {
    const int outer_x = reach(r, dy);
    if (outer_x < 0) continue;
    const int y = e.y + dy;
    // -1 means the row has no inside: above and below the inner circle, or when the outline is
    // thicker than the radius. Such rows are solid outline. For r = 10 and width 2, row 0 reaches
    // 10 outside and 8 inside, so two pixels are drawn on each side.
    const int inner_x = inner >= 0 && e.outline != Ink::None ? reach(inner, dy) : -1;
    if (e.outline == Ink::None) {
      if (e.fill != Ink::None) c.span(y, e.x - outer_x, e.x + outer_x, colour(e.fill));
      continue;
    }
    if (inner_x < 0) {
      c.span(y, e.x - outer_x, e.x + outer_x, colour(e.outline));
      continue;
    }
    c.span(y, e.x - outer_x, e.x - inner_x - 1, colour(e.outline));
    c.span(y, e.x + inner_x + 1, e.x + outer_x, colour(e.outline));
    if (e.fill != Ink::None) c.span(y, e.x - inner_x, e.x + inner_x, colour(e.fill));
  }
}

bool base64_decode(const std::string& text, std::vector<uint8_t>& out) {
  // Takes both the standard alphabet and the URL one, in which - and _ stand for + and /.
  auto value = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+' || ch == '-') return 62;
    if (ch == '/' || ch == '_') return 63;
    return -1;
  };
  std::size_t start = 0;
  // A data URL's header: "data:image/png;base64,".
  if (text.rfind("data:", 0) == 0) {
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
  out.clear();
  out.reserve(text.size() * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  bool padding = false;
  for (std::size_t i = start; i < text.size(); i++) {
    const char ch = text[i];
    if (ch == ' ' || ch == '\n' || ch == '\r' || ch == '\t') continue;
    // Padding is not counted. It only ends the data: after it, nothing but white space or more
    // padding is accepted.
    if (ch == '=') {
      padding = true;
      continue;
    }
    const int v = value(ch);
    if (v < 0 || padding) return false;
    // Four characters of 6 bits make 24 bits, or three bytes: the values 19, 22, 5 and 46 give
    // 0x4D616E, stored from the highest byte down.
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(bits >> 16));
      out.push_back(static_cast<uint8_t>(bits >> 8));
      out.push_back(static_cast<uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // Handles data whose last group is short, with or without its padding. One character holds 6
  // bits, too few for a byte, and is refused. Two hold 12 bits, of which the low 4 are dropped,
  // and three hold 18, of which the low 2 are dropped.
  if (count == 1) return false;
  if (count == 2) out.push_back(static_cast<uint8_t>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<uint8_t>(bits >> 10));
    out.push_back(static_cast<uint8_t>(bits >> 2));
  }
  // Data that decodes to nothing counts as a failure, so a decoder is not given an empty buffer.
  return !out.empty();
}

Result draw_picture(Context& c, Element& e) {
  if (!e.decoded) {
    std::string error;
    picture::View view;
    if (!e.file.empty()) {
      picture::Grey grey;
      bool unreadable = false;
      if (!picture::decode_file(e.file, e.options, grey, error, &unreadable)) {
        return fail(unreadable ? Code::Unreadable : Code::Picture, e.path + ".file",
                    picture::printable(e.file) + ": " + error);
      }
      view = picture::finish(grey, e.options);
    } else {
      std::vector<uint8_t> bytes;
      if (!base64_decode(e.data, bytes)) {
        return fail(Code::Picture, e.path + ".data", "not base64");
      }
      picture::Grey grey;
      const bool decoded =
          c.decode ? c.decode(bytes.data(), bytes.size(), e.options, grey, error)
                   : picture::decode(bytes.data(), bytes.size(), e.options, grey, error);
      if (!decoded) return fail(Code::Picture, e.path + ".data", error);
      view = picture::finish(grey, e.options);
    }
    // Stored only after decoding has succeeded, so a picture that failed is tried again at the
    // next render.
    e.decoded = std::make_shared<picture::View>(std::move(view));
  }
  const picture::View& v = *e.decoded;
  for (int y = 0; y < v.height; y++) {
    int x = 0;
    // Neighbouring pixels of one colour go out as a single span. White ones are painted too, so a
    // picture covers whatever was drawn beneath it.
    while (x < v.width) {
      const uint8_t white = v.white[static_cast<std::size_t>(y) * v.width + x];
      int end = x;
      while (end < v.width && v.white[static_cast<std::size_t>(y) * v.width + end] == white) end++;
      c.span(e.box[1] + y, e.box[0] + x, e.box[0] + end - 1, white ? kWhite : kBlack);
      x = end;
    }
  }
  return {};
}

Result draw_qrcode(Context& c, const Element& e) {
  const std::string data = c.resolve(e.value);
  static const QRecLevel levels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
  if (data.empty()) return fail(Code::Range, e.path + ".data", "no data to encode");
  // The code belongs to this function, so each return after the null check below has to free it.
  QRcode* code = QRcode_encodeString8bit(data.c_str(), e.version, levels[e.ecc]);
  if (code == nullptr) {
    return fail(Code::Limit, e.path + ".data",
                errno == ERANGE
                    ? "too long for a QR code (" + std::to_string(data.size()) + " bytes)"
                    : "cannot be encoded as a QR code");
  }
  // The border counts on both sides: 21 modules with a border of 2 make 25. A size of 110 then
  // gives 110 / 25 = 4 pixels a module and a code of 100, while a size of 20 gives 0 and is
  // refused below. A module size in the document takes precedence over the size.
  const int modules = code->width, total = modules + 2 * e.border;
  int module = e.module;
  if (module == 0 && e.code_size > 0) module = e.code_size / total;
  if (module == 0 && e.code_size == 0) module = 2;
  if (module < 1) {
    QRcode_free(code);
    return fail(Code::Range, e.path + ".size",
                "a code of " + std::to_string(modules) + " modules and a border of " +
                    std::to_string(e.border) + " needs at least " + std::to_string(total) +
                    " pixels");
  }
  const int px = total * module;
  int left = 0, top = 0;
  place(e, px, px, px, left, top);
  if (left < 0 || top < 0 || left + px > c.width || top + px > c.height) {
    QRcode_free(code);
    return fail(Code::Range, e.path,
                "the code (" + std::to_string(px) + " x " + std::to_string(px) + " pixels at " +
                    std::to_string(module) +
                    " a module) does not fit on the panel there; it would not scan cut");
  }
  // Paints the border as well as the code's ground, so the quiet zone is white on any background
  // and over earlier elements.
  c.block(left, top, left + px - 1, top + px - 1, kWhite);
  const int origin_x = left + e.border * module, origin_y = top + e.border * module;
  for (int my = 0; my < modules; my++) {
    for (int mx = 0; mx < modules; mx++) {
      // libqrencode keeps the colour in the lowest bit and uses the others for what kind of module
      // it is, so the rest must be masked off.
      if (code->data[my * modules + mx] & 1) {
        c.block(origin_x + mx * module, origin_y + my * module, origin_x + (mx + 1) * module - 1,
                origin_y + (my + 1) * module - 1, kBlack);
      }
    }
  }
  QRcode_free(code);
  return {};
}

Result draw_progress(Context& c, const Element& e) {
  double value = 0, low = 0, high = 0;
  // NaN stands for no usable value: the finite test below fails and the bar stays empty, while its
  // outline and label are still drawn.
  if (!c.number(e.number, value)) value = std::nan("");
  if (!c.number(e.low, low) || !c.number(e.high, high) || !(high > low)) {
    c.notes.push_back(e.path + ": min and max do not give a range; the bar is left empty");
    value = std::nan("");
  }
  const int x0 = e.box[0], y0 = e.box[1], x1 = e.box[2], y1 = e.box[3];
  const bool outline = e.outline != Ink::None;
  if (outline) draw_rectangle(c, x0, y0, x1, y1, 0, Ink::None, e.outline, 1);
  // One pixel for the outline and one of space between it and the filling.
  const int inset = outline ? 2 : 0;
  const int fx0 = x0 + inset, fy0 = y0 + inset, fx1 = x1 - inset, fy1 = y1 - inset;
  int filled_to = fx0 - 1;  // the last column filled
  if (std::isfinite(value) && fx1 >= fx0) {
    // Values outside the range are held at its ends. With columns 12 .. 111 and a share of 0.5, 50
    // columns are filled and filled_to is 61.
    const double share = std::min(1.0, std::max(0.0, (value - low) / (high - low)));
    filled_to = fx0 - 1 + static_cast<int>(std::lround(share * (fx1 - fx0 + 1)));
    c.block(fx0, fy0, filled_to, fy1, kBlack);
  }
  if (e.value.empty()) return {};
  // The label over the bar, in ink where the bar is empty and paper where it is filled.
  const std::string label = c.resolve(e.value);
  text::Style style = style_of(e);
  style.size = 0;
  style.align = text::Align::Center;
  style.valign = text::VAlign::Middle;
  const int bw = fx1 - fx0 + 1, bh = fy1 - fy0 + 1;
  if (bw < 1 || bh < 1) return {};
  if (e.bitmap != 0) {
    // A copy of the element takes the inner area as its box and leaves the size open, so the label
    // is fitted to the bar with the same code as other boxed text.
    Element t = e;
    t.box[0] = fx0, t.box[1] = fy0, t.box[2] = fx1, t.box[3] = fy1;
    t.size = 0;
    t.align = text::Align::Center;
    t.valign = text::VAlign::Middle;
    t.max_lines = 1;
    Canvas scratch(static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height), 0, FLIP_NONE);
    // The label is already resolved, so this context needs no values. The text goes to a scratch
    // canvas because its colour changes at filled_to and has to be chosen pixel by pixel.
    Context sc{scratch, c.engine, c.now, {}, {}, {}, c.width, c.height, c.decode};
    draw_bitmap_text(sc, t, label, kBlack);
    // The scratch is the canvas's size: only the bar's part on it is read.
    for (int y = std::max(fy0, 0); y <= std::min(fy1, c.height - 1); y++) {
      for (int x = std::max(fx0, 0); x <= std::min(fx1, c.width - 1); x++) {
        if (!(scratch.data()[y * scratch.row_bytes() + x / 8] & (0x80 >> (x % 8)))) {
          c.pixel(x, y, x <= filled_to ? kWhite : kBlack);
        }
      }
    }
    return {};
  }
  text::Layout laid;
  std::string error;
  if (!c.engine.layout(label, style, bw, bh, laid, error)) {
    return fail(Code::Font, e.path + ".font", error);
  }
  c.engine.draw_spans(laid, fx0, fy0, c.width, c.height, [&](int y, int a, int b) {
    // Splits a run at the end of the filling, held within the run: with filled_to = 61, a run of
    // 50 up to but excluding 70 is white on 50 .. 61 and black on 62 .. 69.
    const int split = std::min(std::max(filled_to + 1, a), b);  // first unfilled column
    if (split > a) c.span(y, a, split - 1, kWhite);
    if (b > split) c.span(y, split, b - 1, kBlack);
  });
  return {};
}

// Brackets and commas are skipped like spaces, so \"[1, 2, 3]\" and \"1 2 3\" read the same. Text
// with separators alone succeeds with no points. On failure `out` may hold the points read so far,
// and the caller clears it.
bool parse_points(const std::string& text, std::vector<double>& out) {
  out.clear();
  const char* p = text.c_str();
  while (*p) {
    while (*p == ' ' || *p == ',' || *p == '\t' || *p == '[' || *p == ']') p++;
    if (!*p) break;
    char* end = nullptr;
    const double d = std::strtod(p, &end);
    if (end == p || !std::isfinite(d)) return false;
    out.push_back(d);
    if (out.size() > kMaxPlotPoints) return false;
    p = end;
  }
  return true;
}

Result draw_plot(Context& c, const Element& e) {
  std::vector<double> points = e.points;
  if (!e.points_text.empty()) {
    const std::string text = c.resolve(e.points_text);
    // A dash is what resolve() gives for a name without a value. That name is already listed as
    // missing, so no second note is made for it.
    if (text != "-" && !parse_points(text, points)) {
      c.notes.push_back(e.path + ".values: \"" + picture::printable(text.substr(0, 40)) +
                        "\" is not a list of numbers (at most " + std::to_string(kMaxPlotPoints) +
                        "); the plot is left empty");
      points.clear();
    }
    if (text == "-") points.clear();
  }
  if (points.empty()) return {};
  double low = e.has_low ? e.low.value : *std::min_element(points.begin(), points.end());
  double high = e.has_high ? e.high.value : *std::max_element(points.begin(), points.end());
  if (!(high > low)) low -= 1, high += 1;  // a flat line sits in the middle
  const int x0 = e.box[0], y0 = e.box[1], x1 = e.box[2], y1 = e.box[3];
  const int n = static_cast<int>(points.size());
  auto px = [&](int i) {
    // The points are spread evenly, the last on the right edge: five points over columns 10 .. 110
    // put the third at 60. A single point goes to the right edge, which also avoids dividing by n
    // - 1 = 0.
    return n == 1 ? x1 : x0 + static_cast<int>(std::lround(double(i) * (x1 - x0) / (n - 1)));
  };
  auto py = [&](double v) {
    // Points outside the scale are drawn on the edge of the box. Rows count downwards, so the
    // height is taken off y1 and the low end lies at the bottom.
    v = std::min(high, std::max(low, v));
    return y1 - static_cast<int>(std::lround((v - low) / (high - low) * (y1 - y0)));
  };
  if (e.has_baseline && e.baseline >= low && e.baseline <= high) {
    const int y = py(e.baseline);
    for (int x = x0; x <= x1; x += 2) c.pixel(x, y, kBlack);  // dotted, behind the line
  }
  for (int i = 1; i < n; i++)
    draw_line(c, px(i - 1), py(points[i - 1]), px(i), py(points[i]), e.width, kBlack);
  if (n == 1) draw_line(c, px(0), py(points[0]), px(0), py(points[0]), e.width, kBlack);
  if (e.mark_last) {
    Element dot;
    dot.x = px(n - 1);
    dot.y = py(points.back());
    // The dot grows with the line so that it stays visible: radius 2 for a line of width 1, and 3
    // for width 3.
    dot.radius = 2 + e.width / 2;
    dot.fill = Ink::Black;
    dot.outline = Ink::None;
    draw_circle(c, dot);
  }
  return {};
}

std::string time_text(const std::string& format, std::time_t now) {
  if (format.empty()) return "";
  std::tm tm{};
  localtime_r(&now, &tm);
  char buffer[512];
  // strftime returns 0 when the text does not fit the buffer, and the element then shows nothing.
  // The length is passed on because the buffer's content is unspecified in that case.
  const std::size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &tm);
  return std::string(buffer, n);
}

}  // namespace

Result Layout::render(CanvasView& canvas, text::Engine& engine, std::time_t now, Report* report) {
  // Checked before anything is touched, so on this failure the canvas and the report stay as they
  // were.
  if (canvas.width() != width() || canvas.height() != height()) {
    return fail(Code::Canvas, "$",
                "the canvas is " + std::to_string(canvas.width()) + " x " +
                    std::to_string(canvas.height()) + ", the layout " + std::to_string(width()) +
                    " x " + std::to_string(height()));
  }
  // The pictures decoded at this render are kept in this layout's own document.
  bool pictures = false;
  for (const Element& e : doc_->elements)
    pictures = pictures || (e.kind == Kind::Picture && !e.decoded);
  // Must come before the loop, which holds references into the document. Without a picture still
  // to decode the document stays shared. The clone copies pointers to pictures decoded earlier, so
  // those are not decoded again.
  if (pictures && doc_.use_count() > 1) doc_ = std::make_shared<Document>(*doc_);

  Context c{canvas, engine, now, values(), {}, {}, width(), height(), decode_};
  canvas.clear(colour(doc_->background));
  // The shapes that cannot fail leave this as it is. It is still Ok when they run, because the
  // loop ends at the first failure.
  Result result;
  for (Element& e : doc_->elements) {
    switch (e.kind) {
      case Kind::Text: result = draw_text(c, e, c.resolve(e.value), colour(e.color)); break;
      case Kind::Time:
        result = draw_text(c, e, time_text(c.resolve(e.value), now), colour(e.color));
        break;
      case Kind::Icon: result = draw_icon(c, e); break;
      case Kind::Line:
        draw_line(c, e.box[0], e.box[1], e.box[2], e.box[3], e.width, colour(e.color));
        break;
      case Kind::Rectangle:
        draw_rectangle(c, e.box[0], e.box[1], e.box[2], e.box[3], e.radius, e.fill, e.outline,
                       e.width);
        break;
      case Kind::Circle: draw_circle(c, e); break;
      case Kind::Picture: result = draw_picture(c, e); break;
      case Kind::Qrcode: result = draw_qrcode(c, e); break;
      case Kind::Progress: result = draw_progress(c, e); break;
      case Kind::Plot: result = draw_plot(c, e); break;
    }
    if (!result) break;
  }
  // Filled in after a failure too, then with the names met up to the failing element. The previous
  // content is replaced.
  if (report) report->missing = c.missing;
  auto once = [&](const std::string& note) {
    if (std::find(warned_.begin(), warned_.end(), note) != warned_.end()) return;
    // Noted before the hook is looked at, so a message that came up while no hook was set is not
    // repeated to one set later. Messages are compared by their whole text, so a different value
    // in the words counts as a new one.
    warned_.push_back(note);
    if (warn_) warn_(note);
  };
  for (const std::string& name : c.missing) once("no value for {" + name + "}: shown as a dash");
  for (const std::string& note : c.notes) once(note);
  return result;
}

}  // namespace layout
}  // namespace epd29
