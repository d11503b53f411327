// The per-pixel reference forms: every pixel through Gui_SetPixel, loops as long as their
// arguments say. Kept simple on purpose; the fast paths in epd_gui.cpp must match them bit for
// bit. They draw on the default canvas, Image, as the C names do.
#include "tests/reference/gui_reference.h"

#include "gui/epd_gui_walks.h"

using gui_internal::u16;

namespace {

bool beyond(uint16_t x, uint16_t y) { return gui_internal::beyond_canvas(Image, x, y); }

}  // namespace

void Gui_Ref_Clear(uint16_t color) {
  const uint32_t size = static_cast<uint32_t>(Image.WidthBytes) * Image.HeightBytes;
  for (uint32_t i = 0; i < size; ++i) Image.Buffer[i] = static_cast<uint8_t>(color);
}

void Gui_Ref_ClearWindows(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                          uint16_t color) {
  for (uint16_t y = yStart; y < yEnd; ++y) {
    for (uint16_t x = xStart; x < xEnd; ++x) Gui_SetPixel(x, y, color);
  }
}

void Gui_Ref_Draw_Point(uint16_t x, uint16_t y, uint16_t color, uint32_t size, PointStyle style) {
  if (beyond(x, y)) return;
  // A size of 0 has no square; for PT_SPREAD the bound 2 * size - 2 would wrap.
  if (size == 0) return;

  if (style == PT_SPREAD) {
    // 64-bit side, so that no size wraps the bound; coordinates still wrap at 16 bits.
    const uint64_t side = 2ull * size - 1;
    for (uint64_t i = 0; i < side; ++i) {
      for (uint64_t j = 0; j < side; ++j) {
        Gui_SetPixel(u16(x + i - size), u16(y + j - size), color);
      }
    }
  } else {
    for (uint32_t i = 0; i < size; ++i) {
      for (uint32_t j = 0; j < size; ++j) Gui_SetPixel(u16(x + i - 1), u16(y + j - 1), color);
    }
  }
}

void Gui_Ref_Draw_Line(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                       uint16_t color, uint32_t width, LineStyle style) {
  // Any other style draws nothing; the walk itself has no effect, so it is not run.
  if (style != LN_SOLID && style != LN_DOTTED) return;

  gui_internal::LineWalk walk = gui_internal::line_walk(xStart, yStart, xEnd, yEnd);
  for (uint32_t count = 1;; ++count) {
    if (style == LN_SOLID || count % 3 == 0) {
      Gui_Ref_Draw_Point(u16(walk.x), u16(walk.y), color, width, PT_SPREAD);
    }
    if (gui_internal::line_at_end(walk)) return;
    gui_internal::line_step(&walk);
  }
}

void Gui_Ref_Draw_Rectangle(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                            uint16_t color, FillMode fill, uint32_t width) {
  if (beyond(xStart, yStart) || beyond(xEnd, yEnd)) return;

  if (fill == SHAPE_FILLED) {
    // The bottom row yEnd is left out, unlike the outline's bottom edge.
    for (uint16_t y = yStart; y < yEnd; ++y) {
      Gui_Ref_Draw_Line(xStart, y, xEnd, y, color, width, LN_SOLID);
    }
    return;
  }
  // Every other fill value draws the outline.
  Gui_Ref_Draw_Line(xStart, yStart, xEnd, yStart, color, width, LN_SOLID);
  Gui_Ref_Draw_Line(xStart, yStart, xStart, yEnd, color, width, LN_SOLID);
  Gui_Ref_Draw_Line(xEnd, yStart, xEnd, yEnd, color, width, LN_SOLID);
  Gui_Ref_Draw_Line(xStart, yEnd, xEnd, yEnd, color, width, LN_SOLID);
}

namespace {

// The eight octant images of (a, b) around the centre, in the order the circle draws them.
void circle_dots(uint16_t cx, uint16_t cy, int32_t a, int32_t b, uint16_t color, uint32_t width) {
  Gui_Ref_Draw_Point(u16(cx + a), u16(cy + b), color, width, PT_SPREAD);
  Gui_Ref_Draw_Point(u16(cx + b), u16(cy + a), color, width, PT_SPREAD);
  Gui_Ref_Draw_Point(u16(cx - a), u16(cy + b), color, width, PT_SPREAD);
  Gui_Ref_Draw_Point(u16(cx - b), u16(cy + a), color, width, PT_SPREAD);
  Gui_Ref_Draw_Point(u16(cx - a), u16(cy - b), color, width, PT_SPREAD);
  Gui_Ref_Draw_Point(u16(cx - b), u16(cy - a), color, width, PT_SPREAD);
  Gui_Ref_Draw_Point(u16(cx + a), u16(cy - b), color, width, PT_SPREAD);
  Gui_Ref_Draw_Point(u16(cx + b), u16(cy - a), color, width, PT_SPREAD);
}

}  // namespace

void Gui_Ref_Draw_Circle(uint16_t xCenter, uint16_t yCenter, uint16_t radius, uint16_t color,
                         FillMode fill, uint32_t width) {
  // The library also tells its log hook; the reference only has pixels to match.
  if (beyond(xCenter, yCenter)) return;
  // Fill values other than the two draw nothing (the rectangle draws its outline instead).
  if (fill != SHAPE_OUTLINE && fill != SHAPE_FILLED) return;

  for (gui_internal::CircleWalk w = gui_internal::circle_walk(radius); w.y > w.x;
       gui_internal::circle_step(&w)) {
    if (fill == SHAPE_OUTLINE) {
      circle_dots(xCenter, yCenter, w.x, w.y, color, width);
    } else {
      for (int32_t s = w.x; s <= w.y; ++s) circle_dots(xCenter, yCenter, w.x, s, color, width);
    }
  }
}

void Gui_Ref_Draw_Char(uint16_t x, uint16_t y, uint8_t character, const FontDesc* font,
                       uint16_t background, uint16_t foreground) {
  if (beyond(x, y)) return;

  uint32_t rowBytes;
  const uint8_t* glyph = gui_internal::glyph_of(font, character, &rowBytes);
  for (uint16_t r = 0; r < font->GlyphHeight; ++r) {
    const uint8_t* row = glyph != nullptr ? glyph + r * rowBytes : nullptr;
    for (uint16_t k = 0; k < font->GlyphWidth; ++k) {
      const bool ink = row != nullptr && ((row[k / 8] >> (7 - k % 8)) & 1) != 0;
      if (ink) {
        Gui_SetPixel(u16(x + k), u16(y + r), foreground);
      } else if (background != gui_internal::kTransparent) {
        Gui_SetPixel(u16(x + k), u16(y + r), background);
      }
    }
  }
}

void Gui_Ref_Draw_Str(uint16_t x, uint16_t y, const char* text, const FontDesc* font,
                      uint16_t background, uint16_t foreground) {
  gui_internal::walk_str(Image, x, y, text, font, [&](uint16_t cx, uint16_t cy, uint8_t c) {
    Gui_Ref_Draw_Char(cx, cy, c, font, background, foreground);
  });
}
