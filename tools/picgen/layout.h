// Where the upright pictures go in the bytes the demo sends, and where the clock's windows
// land on the panel. The byte sizes come from the stack's own headers, so the two cannot drift.
#ifndef PICGEN_LAYOUT_H
#define PICGEN_LAYOUT_H

#include <array>
#include <cstdint>
#include <vector>

#include "app/pictures.h"
#include "bitmap.h"

namespace picgen {

// The landscape view: 296 columns by 128 lines.
constexpr int kViewColumns = epd29::kModel.view_width;
constexpr int kViewLines = epd29::kModel.view_height;
constexpr int kRowBytes = kViewLines / 8;  // one frame row holds one column of the view
static_assert(kViewColumns * kRowBytes == EPD_FRAME_BYTES, "a frame is one row per view column");

// A glyph, upright: 32 columns by 64 lines; glyph row i is column i.
constexpr int kGlyphColumns = 32;
constexpr int kGlyphLines = 64;
static_assert(kGlyphColumns * kGlyphLines / 8 == kGlyphBytes, "a glyph is 32 rows of 8 bytes");

// Which way the frame's rows run across the view. The fast set-up leaves the controller's
// power-on addressing (rows count up in RAM, and the view reads RAM from its last row), so
// frame row r shows at column 295 - r; the full set-up counts RAM rows down, so row r shows
// at column r.
enum class RowOrder { kFast, kFull };

std::vector<uint8_t> pack_frame(const Bitmap& view, RowOrder order);
Bitmap unpack_frame(const uint8_t* frame, RowOrder order);
std::vector<uint8_t> pack_glyph(const Bitmap& glyph);
Bitmap unpack_glyph(const uint8_t* glyph);

// The panel lines that glyph line 0 lands on: the windows cover RAM bytes 4 to 11.
constexpr int kGlyphTopLine = 32;

// One clock window as it lands on the panel. The controller starts each window one row
// early and then wraps, so glyph column 0 lands apart (`column0`) and column i >= 1 at
// `origin` + i.
struct Window {
  const char* name;
  int origin;
  int column0;
};

// In the order the demo writes them; a later window overwrites an earlier one where they meet.
constexpr std::array<Window, 5> kWindows = {{
    {"second ones", 171, 204},
    {"second tens", 139, 172},
    {"colon", 99, 132},
    {"minute ones", 57, 90},
    {"minute tens", 25, 58},
}};

// Where a digit's or the colon's ink may go. The windows allow columns 1..30, but column 1 of
// two of them is overwritten by the neighbouring window's column 0, so ink keeps off it.
constexpr Box kGlyphInkArea{2, 10, 29, 54};

// The base map with the five glyphs written over it, as the panel shows one clock display.
// `glyphs` are in window order (second ones first).
Bitmap clock_view(const Bitmap& basemap_view, const std::array<const Bitmap*, 5>& glyphs);

}  // namespace picgen

#endif
