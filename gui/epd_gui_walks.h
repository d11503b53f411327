// The walks every drawing operation and its per-pixel reference share: the canvas entry test,
// glyph lookup, the line and circle walks and the placing of a string's cells. Internal to the
// library and its tests (not installed): callers use gui/canvas.h or gui/epd_gui.h.
//
// Header-only on purpose, so that the reference (a test-only target) takes the very same walks
// without the library exporting them.
#ifndef EPD_GUI_WALKS_H
#define EPD_GUI_WALKS_H

#include <cstdint>

#include "gui/epd_gui.h"

namespace gui_internal {

inline uint16_t u16(uint32_t v) { return static_cast<uint16_t>(v); }

// The canvas tests of shapes and text: a coordinate equal to Width or Height still passes.
inline bool beyond_canvas(const CanvasDesc& c, uint16_t x, uint16_t y) {
  return x > c.Width || y > c.Height;
}

// The first row of the glyph of a character, or null for a code without one (drawn as a blank
// cell). A row is rowBytes bytes.
inline const uint8_t* glyph_of(const FontDesc* font, uint8_t character, uint32_t* rowBytes) {
  const uint16_t width = font->GlyphWidth;
  *rowBytes = u16(width / 8 + (width % 8 != 0 ? 1 : 0));
  if (character < kFontFirstChar || character > kFontLastChar) return nullptr;
  const uint16_t glyphBytes = u16(font->GlyphHeight * *rowBytes);
  return font->Table + static_cast<uint32_t>(character - kFontFirstChar) * glyphBytes;
}

constexpr uint16_t kTransparent = 0x00FF;  // background value that leaves non-ink untouched

// The line walk over all octants, both ends included: (x, y) is the current position, and
// line_step moves it one step towards the end (straight or diagonal).
struct LineWalk {
  int32_t dx, dy, sx, sy, err, x, y;
  uint16_t xEnd, yEnd;
};

inline LineWalk line_walk(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd) {
  const int32_t dx = xEnd >= xStart ? xEnd - xStart : xStart - xEnd;
  const int32_t dy = yEnd >= yStart ? yEnd - yStart : yStart - yEnd;
  return {dx,   dy,  xStart <= xEnd ? 1 : -1, yStart <= yEnd ? 1 : -1, dx - dy, xStart, yStart,
          xEnd, yEnd};
}

inline bool line_at_end(const LineWalk& w) { return w.x == w.xEnd && w.y == w.yEnd; }

inline void line_step(LineWalk* w) {
  const int32_t e2 = 2 * w->err;  // taken before either update
  if (e2 >= -w->dy) {
    w->err -= w->dy;
    w->x += w->sx;
  }
  if (e2 <= w->dx) {
    w->err += w->dx;
    w->y += w->sy;
  }
}

// The midpoint circle walk over one octant: steps (x, y) while y > x.
struct CircleWalk {
  int32_t x, y, d;
};

inline CircleWalk circle_walk(uint16_t radius) {
  return {0, radius, 1 - static_cast<int32_t>(radius)};
}

inline void circle_step(CircleWalk* w) {
  if (w->d < 0) {
    w->d += 2 * w->x + 3;
  } else {
    w->d += 2 * (w->x - w->y) + 5;
    --w->y;
  }
  ++w->x;
}

// The string walk: places each character's cell on canvas c, wrapping as a string does (see
// Gui_Draw_Str), and draws it with drawChar(x, y, character).
template <typename DrawChar>
void walk_str(const CanvasDesc& c, uint16_t x, uint16_t y, const char* text, const FontDesc* font,
              DrawChar drawChar) {
  const uint32_t width = font->GlyphWidth;
  const uint32_t height = font->GlyphHeight;
  uint16_t cx = x;
  uint16_t cy = y;
  // The wrap tests compare full sums: near the 16-bit limit a wrapped sum would wrongly fit.
  for (const char* p = text; *p != '\0'; ++p) {
    if (cx + width > c.Width) {
      cx = x;
      cy = u16(cy + height);
    }
    if (cy + height > c.Height) {
      cy = y;
      cx = u16(cx + width);
    }
    drawChar(cx, cy, static_cast<uint8_t>(*p));
    cx = u16(cx + width);
  }
}

}  // namespace gui_internal

#endif
