// Text in any language at any size for a 1-bit panel: UTF-8 in, ink out. Fonts are found by
// family name through fontconfig (with its fallback for characters a font lacks) or taken
// from a file, shaped with HarfBuzz, ordered with FriBidi, broken into lines by the Unicode
// rules (libunibreak) and rasterised by FreeType for black and white.
//
// It draws into a mask of its own (one byte a pixel), which callers put onto their canvas or
// picture; it knows nothing of the panel or the drawing library. It prints nothing: what a
// user should hear about (a font that was replaced, characters no font has, bad UTF-8) goes to
// the warning callback the caller sets, each kind once per call.
#ifndef EPD29_TEXT_TYPESET_H
#define EPD29_TEXT_TYPESET_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "epd/model.h"

namespace epd29 {
namespace text {

// Text past this many characters is cut while it is read, with a warning: the panel has
// 128 x 296 pixels, so no size could show one character more than it has pixels.
constexpr std::size_t kMaxCharacters = std::size_t{kModel.width} * kModel.height;
// The glyph cache holds at most this many bytes of bitmaps and their bookkeeping; when full
// it starts afresh, so the panel's few hundred glyphs are rendered once in the usual case.
constexpr std::size_t kGlyphCacheBytes = std::size_t{2} << 20;
// Sizes are pixels per em, from kMinSize up; automatic sizes are searched in 1-pixel steps.
constexpr int kMinSize = 6;
constexpr int kMaxSize = 1024;

// The paper kept on each side of a text box unless the style names a margin: enough to keep
// ink off the panel's edge, where a bezel or a frame hides it. A box takes
// default_margin(width, height): this, or an eighth of the box's smaller side where that is
// less, so that a small box (a line of 20 pixels) is not left without room.
constexpr int kDefaultMargin = 4;
int default_margin(int width, int height);

// One byte a pixel, row after row: 1 ink, 0 paper.
struct Mask {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> ink;
  Mask() = default;
  Mask(int w, int h) : width(w), height(h), ink(static_cast<std::size_t>(w) * h, 0) {}
  bool at(int x, int y) const { return ink[static_cast<std::size_t>(y) * width + x] != 0; }
};

enum class Align { Left, Center, Right };
enum class VAlign { Top, Middle, Bottom };
// How glyphs become black and white: FreeType's hinted monochrome rendering, or its grey
// rendering cut at half coverage; Auto takes the one chosen per size by measurement.
enum class Render { Auto, Mono, Grey };

struct Style {
  // A family name ("DejaVu Sans", "serif") or a font file's path.
  std::string font = "sans-serif";
  // `font` is a family even where a file of that name exists: for names that come from a
  // network, which must not make the program open files of their choosing.
  bool family_only = false;
  int size = 0;  // pixels per em; 0: the largest at which the text fits
  Align align = Align::Left;
  VAlign valign = VAlign::Top;
  int margin = -1;            // pixels of paper kept on each side of the box; -1 default_margin's
  double line_spacing = 1.0;  // times the font's own line height, 0.5 .. 4
  bool icons = true;          // ":name:" is the Material Design icon of that name
  Render render = Render::Auto;
};

// The render Auto picks at a size.
Render render_for_size(int size);

// What a laid-out text takes: the size it was laid out at, its lines, the box of its ink
// boxes' advance widths and line heights, the first baseline from the top of that box.
struct Metrics {
  int size = 0;
  int lines = 0;
  int width = 0;
  int height = 0;
  int baseline = 0;
  bool truncated = false;  // it did not fit: cut, the last line ends with "…"
  // A word wider than a line (at the asked size, or at the smallest) is cut between letters.
  // An automatic size never cuts a word that a smaller size keeps whole.
  bool cut_words = false;
};

class Layout;

// Fonts, the shaping and the glyph cache. Loading a font (the first use of a family) is the
// slow part; keep one Engine for many texts. Not to be used by two threads at once.
class Engine {
 public:
  using Warn = std::function<void(const std::string&)>;
  explicit Engine(Warn warn = nullptr);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void set_warn(Warn warn);

  // Remembers in `file` which font each family looked up through fontconfig opened, with the
  // time stamps of what fontconfig read to choose it (its configuration and font folders), so
  // that an engine of a later program naming the same family opens that font without starting
  // fontconfig while none of them has changed. The same fonts are drawn either way. Its
  // folders are made where missing; a damaged file is ignored and written anew. "" (as
  // before this is called) remembers nothing.
  void set_family_cache(const std::string& file);

  // Checks that `font` can be used: a family (any name; an uninstalled one is replaced, with
  // a warning, by what fontconfig offers) or a font file. False with `error` ("FILE: not a
  // font file") for a file that is missing or not a font.
  bool check_font(const std::string& font, std::string& error);

  // Lays out `utf8` in a box of width x height pixels (each 1 .. 32767) with the style's
  // margins: wrapped at the Unicode line breaks, a line feed always breaking, at the style's
  // size or the largest at which it fits with every word whole on its line (a word is cut
  // between letters, with a warning, only where it is wider than a line even at the smallest
  // size, or at the asked one). Text that does not fit at the smallest size (or the asked one)
  // is cut and ends with "…", with a warning. False with `error` only for a font
  // that cannot be used (as check_font), a box or style out of range, or margins that leave
  // no room in the box.
  bool layout(const std::string& utf8, const Style& style, int width, int height, Layout& out,
              std::string& error);

  // Draws a layout into `mask` with the top left of its box at (x, y); ink outside the mask
  // is dropped. `ink` 1 draws, 0 erases (white on black).
  void draw(const Layout& layout, Mask& mask, int x = 0, int y = 0, uint8_t ink = 1);

  // The same ink as runs: span(y, x0, x1) for the pixels x0 .. x1 - 1 of row y, clipped to
  // the rectangle 0 .. clip_width - 1, 0 .. clip_height - 1, so that a caller can put ink
  // straight onto a canvas of its own.
  using Span = std::function<void(int y, int x0, int x1)>;
  void draw_spans(const Layout& layout, int x, int y, int clip_width, int clip_height,
                  const Span& span);

  // Bytes the glyph cache holds now; never more than kGlyphCacheBytes.
  std::size_t cache_bytes() const;
  // Font names (families and files as styles give them) the engine remembers now: at most
  // 64, the least recently used forgotten first, so that a caller may pass any number of
  // names (a sign's options) and keep no memo of its own. At most 48 font files are open at
  // once; one closed is opened again when a text needs it.
  std::size_t font_names() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A laid-out text: its metrics, and what draw() puts where.
class Layout {
 public:
  const Metrics& metrics() const { return metrics_; }
  // The text of each line as laid out (logical order, "…" where cut), for tests and callers.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  friend class Engine;
  struct Glyph {
    int face;          // in fonts_; -1 for a box where no font has a glyph
    uint32_t index;    // glyph index in that face
    int x, y;          // pen position in the box, pixels, y the baseline
    int box_w, box_h;  // the box's size, for face -1
  };
  Metrics metrics_;
  std::vector<std::string> lines_;
  std::vector<Glyph> glyphs_;
  // The font files the glyphs are drawn from, each as a path and a face index: the engine may
  // close them, or start afresh, before the layout is drawn.
  std::vector<std::pair<std::string, int>> fonts_;
  int box_x_ = 0, box_y_ = 0;
  Render render_ = Render::Mono;
};

// Where a line may end after each character of `text`, as the layout breaks lines: the Unicode
// line breaking rules, a flag (a pair of regional indicators) kept whole. Every value is
// taken; what is no character (U+FFFF, a surrogate, past U+10FFFF) breaks as U+FFFD.
enum class Break : uint8_t { Must, Allow, Never };
std::vector<Break> line_breaks(const std::u32string& text);

// Parses "left", "center" (or "centre") and "right"; "top", "middle", "bottom".
bool parse_align(const std::string& name, Align& align);
bool parse_valign(const std::string& name, VAlign& valign);

}  // namespace text
}  // namespace epd29

#endif
