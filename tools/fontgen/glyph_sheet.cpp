/*
 * Renders bitmap fonts as one PNG specimen sheet, one block per font stacked downwards. Each block
 * holds a title, a grid of enlarged glyphs and the sample lines at scale 1 and 2. write_specimen
 * first adds up the block sizes, because the picture has a fixed size once built, then draws every
 * block into memory and only then opens the file. The measuring and drawing functions share the
 * same constants and must change together.
 */
#include "tools/fontgen/glyph_sheet.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Three bytes in red, green, blue order: write_specimen hands rows of these straight to libpng as
// 8-bit RGB, so a further member or another order would garble the image.
struct Rgb {
  uint8_t r, g, b;
};

constexpr Rgb kPaper{255, 255, 255};
constexpr Rgb kInk{0, 0, 0};
constexpr Rgb kGrid{215, 215, 215};      // lines between pixels
constexpr Rgb kCellEdge{120, 120, 120};  // lines around a cell
constexpr Rgb kBody{255, 246, 200};      // rows from cap line to baseline
constexpr Rgb kFlag{220, 0, 0};

constexpr int kZoom = 4;           // a glyph pixel becomes kZoom x kZoom picture pixels ...
constexpr int kPitch = kZoom + 1;  // ... plus one grid line
constexpr int kPerLine = 16;       // glyphs per line of the grid
constexpr int kMargin = 12;
constexpr int kGap = 6;  // between enlarged cells

// Block width follows the longest entry and block height the number of entries, so lines can be
// added here without touching the layout code.
const char* const kSamples[] = {
    "The quick brown fox jumps over the lazy dog.",
    "0123456789 12:34:56 -42 +7% (x) [y] {z} <a> \"q\" 'p'",
    "!#$&*,./:;=?@\\^_`|~ Hamburgefonstiv gjpqy",
};

class Picture {
 public:
  Picture(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * h, kPaper) {}
  int width() const { return w_; }
  int height() const { return h_; }
  // Clips to the picture, so callers may pass rectangles that stick out: x = -1 with w = 3 paints
  // columns 0 and 1.
  void fill(int x, int y, int w, int h, Rgb c) {
    for (int j = std::max(0, y); j < std::min(h_, y + h); ++j)
      for (int i = std::max(0, x); i < std::min(w_, x + w); ++i)
        px_[static_cast<size_t>(j) * w_ + i] = c;
  }
  void frame(int x, int y, int w, int h, Rgb c) {
    fill(x, y, w, 1, c);
    fill(x, y + h - 1, w, 1, c);
    fill(x, y, 1, h, c);
    fill(x + w - 1, y, 1, h, c);
  }
  // Text at a whole-number scale, one cell per character, as the panel would show it.
  void text(int x, int y, const char* s, const FontDesc& f, int scale) {
    // The step to the next cell sits in the loop header, so a character outside the font's range
    // still leaves a blank cell when skipped.
    for (; *s; ++s, x += f.GlyphWidth * scale) {
      // Without the cast, bytes above 127 would turn negative where char is signed.
      int c = static_cast<unsigned char>(*s);
      if (c < kFontFirstChar || c > kFontLastChar) continue;
      for (int r = 0; r < f.GlyphHeight; ++r)
        for (int k = 0; k < f.GlyphWidth; ++k)
          if (font_ink(f, c, k, r)) fill(x + k * scale, y + r * scale, scale, scale, kInk);
    }
  }
  const Rgb* row(int y) const { return &px_[static_cast<size_t>(y) * w_]; }

 private:
  int w_, h_;
  std::vector<Rgb> px_;
};

// The extra 1 closes the last grid line: 8 pixels across give 8 * 5 + 1 = 41.
int cell_w(const FontDesc& f) { return f.GlyphWidth * kPitch + 1; }
int cell_h(const FontDesc& f) { return f.GlyphHeight * kPitch + 1; }
// Rounds up so a part-filled last line counts: 100 glyphs would give 115 / 16 = 7.
int grid_lines() { return (kFontGlyphs + kPerLine - 1) / kPerLine; }

// Must equal the distance draw_block moves down, plus both margins; otherwise blocks overlap or
// the closing rule lands in the wrong row.
int block_height(const SpecimenFont& s, const FontDesc& label) {
  const FontDesc& f = s.font;
  int samples = static_cast<int>(sizeof kSamples / sizeof kSamples[0]);
  return label.GlyphHeight * 2 + kGap + grid_lines() * (cell_h(f) + kGap) + kGap +
         samples * f.GlyphHeight + kGap + samples * f.GlyphHeight * 2 + 2 * kMargin;
}

int block_width(const SpecimenFont& s) {
  const FontDesc& f = s.font;
  size_t longest = 0;
  for (const char* t : kSamples) longest = std::max(longest, std::strlen(t));
  return std::max(kPerLine * (cell_w(f) + kGap), static_cast<int>(longest) * f.GlyphWidth * 2);
}

void draw_block(Picture& pic, int top, const SpecimenFont& s, const FontDesc& label) {
  const FontDesc& f = s.font;
  int y = top + kMargin;
  pic.text(kMargin, y, s.title.c_str(), label, 2);
  y += label.GlyphHeight * 2 + kGap;

  for (int i = 0; i < kFontGlyphs; ++i) {
    int c = kFontFirstChar + i;
    int x0 = kMargin + (i % kPerLine) * (cell_w(f) + kGap);
    int y0 = y + (i / kPerLine) * (cell_h(f) + kGap);
    // Painted first over the whole cell; the zoomed pixels then leave one-pixel strips of it
    // showing as grid lines. Pixel k = 2 covers offsets 11 to 14, and offset 15 stays grid.
    pic.fill(x0, y0, cell_w(f), cell_h(f), kGrid);
    for (int r = 0; r < f.GlyphHeight; ++r) {
      Rgb paper = (r >= s.cap_top && r <= s.baseline) ? kBody : kPaper;
      for (int k = 0; k < f.GlyphWidth; ++k)
        pic.fill(x0 + 1 + k * kPitch, y0 + 1 + r * kPitch, kZoom, kZoom,
                 font_ink(f, c, k, r) ? kInk : paper);
    }
    // flagged holds character codes, not grid positions.
    bool flagged = std::find(s.flagged.begin(), s.flagged.end(), c) != s.flagged.end();
    pic.frame(x0, y0, cell_w(f), cell_h(f), flagged ? kFlag : kCellEdge);
    // The second frame lies one pixel outside the cell, in the gap or margin, so it hides no glyph
    // pixels.
    if (flagged) pic.frame(x0 - 1, y0 - 1, cell_w(f) + 2, cell_h(f) + 2, kFlag);
  }
  y += grid_lines() * (cell_h(f) + kGap) + kGap;

  for (const char* t : kSamples) {
    pic.text(kMargin, y, t, f, 1);
    y += f.GlyphHeight;
  }
  y += kGap;
  for (const char* t : kSamples) {
    pic.text(kMargin, y, t, f, 2);
    y += f.GlyphHeight * 2;
  }
  pic.fill(0, top + block_height(s, label) - 1, pic.width(), 1, kCellEdge);
}

}  // namespace

bool write_specimen(const std::string& path, const std::vector<SpecimenFont>& fonts,
                    const FontDesc& label, std::string& error) {
  int w = 0, h = 0;
  for (const SpecimenFont& s : fonts) {
    w = std::max(w, block_width(s) + 2 * kMargin);
    h += block_height(s, label);
  }
  // An empty font list gives a 0 x 0 picture, which libpng refuses at the header, so the call ends
  // in the libpng error branch.
  Picture pic(w, h);
  int top = 0;
  for (const SpecimenFont& s : fonts) {
    draw_block(pic, top, s, label);
    top += block_height(s, label);
  }

  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports later errors by jumping back here with a nonzero result, so this branch cleans
  // up for both failed setup and failed writing. The picture is built before this point, so the
  // jump skips no destructor.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
    error = "libpng failed writing " + path;
    return false;
  }
  png_init_io(png, fp);
  png_set_IHDR(png, info, pic.width(), pic.height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < pic.height(); ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(pic.row(y)));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered data may reach the disk only on closing, so a full disk can first show up here.
  if (std::fclose(fp) != 0) {
    error = "cannot finish " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
