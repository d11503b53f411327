// The per-pixel forms of the drawing operations, each built only on Gui_SetPixel exactly as the
// public header describes. The public operations draw the same pixels through faster paths;
// these stay as the reference that the library's tests and benchmarks compare them with.
// Internal to the library: callers use gui/epd_gui.h.
//
// Each Gui_Ref_X takes the arguments of Gui_X and leaves the buffer exactly as Gui_X does, only
// more slowly; with huge sizes they take as long as their arguments say, not as the canvas.
#ifndef EPD_GUI_REFERENCE_H
#define EPD_GUI_REFERENCE_H

#include <cstdint>

#include "gui/epd_gui.h"

void Gui_Ref_Clear(uint16_t color);
void Gui_Ref_ClearWindows(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                          uint16_t color);
void Gui_Ref_Draw_Point(uint16_t x, uint16_t y, uint16_t color, uint32_t size, PointStyle style);
void Gui_Ref_Draw_Line(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                       uint16_t color, uint32_t width, LineStyle style);
void Gui_Ref_Draw_Rectangle(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                            uint16_t color, FillMode fill, uint32_t width);
void Gui_Ref_Draw_Circle(uint16_t xCenter, uint16_t yCenter, uint16_t radius, uint16_t color,
                         FillMode fill, uint32_t width);
void Gui_Ref_Draw_Char(uint16_t x, uint16_t y, uint8_t character, const FontDesc* font,
                       uint16_t background, uint16_t foreground);
void Gui_Ref_Draw_Str(uint16_t x, uint16_t y, const char* text, const FontDesc* font,
                      uint16_t background, uint16_t foreground);

// The string walk shared by both forms: places each character's cell, wrapping as
// Gui_Draw_Str describes, and draws it with the given character operation.
using GuiCharFn = void (*)(uint16_t x, uint16_t y, uint8_t character, const FontDesc* font,
                           uint16_t background, uint16_t foreground);
void Gui_Walk_Str(GuiCharFn drawChar, uint16_t x, uint16_t y, const char* text,
                  const FontDesc* font, uint16_t background, uint16_t foreground);

namespace gui_internal {

inline uint16_t u16(uint32_t v) { return static_cast<uint16_t>(v); }

// The canvas tests of shapes and text: a coordinate equal to Width or Height still passes.
inline bool beyond_canvas(uint16_t x, uint16_t y) { return x > Image.Width || y > Image.Height; }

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

}  // namespace gui_internal

#endif
