/*
 * Turns styled text into one cropped 1-bit bitmap through FreeType. A line is laid out glyph by
 * glyph along a whole-pixel pen, then the pieces are merged into a bitmap cut to their joint ink
 * box. Justifying needs two passes: the first measures the ink, the second repeats the layout with
 * the missing pixels shared among the gaps. Failures surface as exceptions.
 */
#include "text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <climits>

namespace picgen {

namespace {

FT_Face face_of(const Style& style) { return static_cast<FT_Face>(style.font->face()); }

// One character's ink, with its top left relative to the pen on the baseline.
struct Placed {
  Bitmap ink;
  int x = 0, y = 0;
};

void check(FT_Error error, const char* what) {
  if (error) throw std::runtime_error(std::string("FreeType: ") + what + " failed");
}

Bitmap to_bitmap(const FT_Bitmap& bm, const Style& style) {
  Bitmap out(static_cast<int>(bm.width), static_cast<int>(bm.rows));
  for (int y = 0; y < out.height(); y++) {
    // Rows are `pitch` bytes apart, which can be more than the pixels need.
    const unsigned char* row = bm.buffer + y * bm.pitch;
    for (int x = 0; x < out.width(); x++) {
      // Mono rows pack eight pixels a byte, leftmost in the high bit: x = 10 is byte 1, shifted
      // right by 5. Grey rows hold one byte a pixel, and a level equal to the threshold counts as
      // ink.
      const bool ink = bm.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[x / 8] >> (7 - x % 8)) & 1)
                                                           : row[x] >= style.threshold;
      out.set(x, y, ink);
    }
  }
  return out;
}

// Lays the line out with `extra[k]` pixels after character k; returns the pieces.
std::vector<Placed> lay_out(const std::vector<Segment>& line, const std::vector<int>& extra) {
  std::vector<Placed> pieces;
  long pen = 0;  // pixels
  std::size_t index = 0;
  for (const Segment& seg : line) {
    FT_Face face = face_of(seg.style);
    const int w = seg.style.width_px ? seg.style.width_px : seg.style.height_px;
    // Set for each segment, since segments may share a face at different sizes.
    check(FT_Set_Pixel_Sizes(face, w, seg.style.height_px), "setting the size");
    const FT_Int32 flags =
        FT_LOAD_RENDER | (seg.style.mono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_NORMAL);
    // Starting from 0 means no kerning across a segment boundary.
    FT_UInt previous = 0;
    for (char32_t ch : seg.text) {
      const FT_UInt glyph = FT_Get_Char_Index(face, ch);
      if (glyph == 0)
        throw std::runtime_error(seg.style.font->label() + " has no glyph for U+" +
                                 std::to_string(static_cast<unsigned long>(ch)));
      if (previous && FT_HAS_KERNING(face)) {
        FT_Vector kern;
        check(FT_Get_Kerning(face, previous, glyph, FT_KERNING_DEFAULT, &kern), "kerning");
        pen += kern.x / 64;
      }
      check(FT_Load_Glyph(face, glyph, flags), "loading a glyph");
      const FT_GlyphSlot slot = face->glyph;
      // The slot is reused by the next load, so its pixels are copied now. FreeType measures
      // `bitmap_top` upwards, while y here grows downwards, hence the minus.
      pieces.push_back(Placed{to_bitmap(slot->bitmap, seg.style),
                              static_cast<int>(pen) + slot->bitmap_left, -slot->bitmap_top});
      // Advances are in 1/64 pixel; adding 32 rounds to nearest, so 480 (7.5 pixels) moves the pen
      // 8.
      pen += (slot->advance.x + 32) / 64;
      // `index` runs on across segments; the last character has no entry and gets nothing extra.
      if (index < extra.size()) pen += extra[index];
      index++;
      previous = glyph;
    }
  }
  return pieces;
}

Run compose(const std::vector<Placed>& pieces) {
  int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
  for (const Placed& p : pieces) {
    const Box b = p.ink.ink_box();
    // Spaces advance the pen but have no ink to widen the box.
    if (b.empty()) continue;
    left = std::min(left, p.x + b.x0);
    right = std::max(right, p.x + b.x1);
    top = std::min(top, p.y + b.y0);
    bottom = std::max(bottom, p.y + b.y1);
  }
  if (left > right) throw std::runtime_error("a line of text has no ink");
  // The box edges are inclusive, hence the + 1. The baseline is y = 0, so a top of -12 puts it at
  // row 12.
  Run run{Bitmap(right - left + 1, bottom - top + 1), -top};
  for (const Placed& p : pieces) run.ink.stamp(p.ink, p.x - left, p.y - top);
  return run;
}

}  // namespace

Font::Font(const std::string& path, const std::string& label) : label_(label) {
  FT_Library lib = nullptr;
  check(FT_Init_FreeType(&lib), "starting FreeType");
  library_ = lib;
  FT_Face face = nullptr;
  if (FT_New_Face(lib, path.c_str(), 0, &face)) {
    // The destructor does not run when a constructor throws, so the library is released here.
    FT_Done_FreeType(lib);
    throw FontMissing("cannot open the font " + path);
  }
  face_ = face;
}

Font::~Font() {
  // The face goes first, because it belongs to the library.
  FT_Done_Face(static_cast<FT_Face>(face_));
  FT_Done_FreeType(static_cast<FT_Library>(library_));
}

Run render(const std::vector<Segment>& line, int tracking, int width) {
  std::size_t count = 0;
  for (const Segment& seg : line) count += seg.text.size();
  // Must precede `count - 1`, which would wrap around at zero.
  if (count == 0) throw std::runtime_error("an empty line of text");
  std::vector<int> extra(count - 1, tracking);
  Run run = compose(lay_out(line, extra));
  if (width <= 0) return run;

  const int spare = width - run.ink.width();
  if (spare < 0)
    throw std::runtime_error("a line of text is " + std::to_string(run.ink.width()) +
                             " pixels wide, more than its " + std::to_string(width));
  // Spread evenly: gap k gets its share of the spare pixels, rounded so they add up exactly.
  const long gaps = static_cast<long>(extra.size());
  // The shares telescope to `spare`: 7 pixels over 3 gaps give 2, 2 and 3. They add to the
  // tracking already there.
  for (long k = 0; k < gaps; k++) extra[k] += (k + 1) * spare / gaps - k * spare / gaps;
  run = compose(lay_out(line, extra));
  // Catches lines that spreading cannot widen fully, such as a single character or one ending in a
  // space.
  if (run.ink.width() != width) throw std::runtime_error("justified text missed its width");
  return run;
}

}  // namespace picgen
