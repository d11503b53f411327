// The drawing library. Every operation below reaches the buffer through Gui_SetPixel, except
// Gui_Clear and Gui_DrawBitMap, which write whole bytes in buffer layout on purpose and so
// ignore rotation and mirroring.
#include "gui/epd_gui.h"

#include <cstdio>

CanvasDesc Image;

namespace {

// The canvas tests of shapes and text: a coordinate equal to Width or Height still passes.
bool beyond_canvas(uint16_t x, uint16_t y) { return x > Image.Width || y > Image.Height; }

uint16_t u16(uint32_t v) { return static_cast<uint16_t>(v); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Canvas

void Image_Init(uint8_t* buffer, uint16_t width, uint16_t height, uint16_t rotate,
                uint16_t color) {
  Image.Buffer = buffer;
  Image.MemWidth = width;
  Image.MemHeight = height;
  Image.Color = color;
  Image.WidthBytes = u16(width / 8 + (width % 8 != 0 ? 1 : 0));
  Image.HeightBytes = height;
  // Stored unchecked: an invalid rotation makes Gui_SetPixel drop every pixel until a valid
  // one is set, which is safer than guessing what the caller meant.
  Image.Rotate = rotate;
  Image.Mirror = FLIP_X;
  if (rotate == 0 || rotate == 180) {
    Image.Width = width;
    Image.Height = height;
  } else {
    Image.Width = height;
    Image.Height = width;
  }
}

void Gui_SelectImage(uint8_t* buffer) { Image.Buffer = buffer; }

void Gui_SetRotate(uint16_t rotate) {
  if (rotate == 0 || rotate == 90 || rotate == 180 || rotate == 270) Image.Rotate = rotate;
}

void Gui_SetMirror(uint8_t mirror) {
  if (mirror <= FLIP_XY) Image.Mirror = mirror;
}

void Gui_SetPixel(uint16_t x, uint16_t y, uint16_t color) {
  if (x >= Image.Width || y >= Image.Height) return;

  // All in 16 bits: a subtraction that goes below zero wraps to a large value, which the
  // buffer bounds below reject. That is what keeps a rotation set after Image_Init (which
  // does not exchange Width and Height) from writing outside the buffer.
  const uint16_t lastX = u16(Image.MemWidth - 1u);
  const uint16_t lastY = u16(Image.MemHeight - 1u);
  uint16_t bx;
  uint16_t by;
  switch (Image.Rotate) {
    case 0: bx = x; by = y; break;
    case 90: bx = u16(lastX - y); by = x; break;
    case 180: bx = u16(lastX - x); by = u16(lastY - y); break;
    case 270: bx = y; by = u16(lastY - x); break;
    default: return;
  }
  switch (Image.Mirror) {
    case FLIP_NONE: break;
    case FLIP_X: bx = u16(lastX - bx); break;
    case FLIP_Y: by = u16(lastY - by); break;
    case FLIP_XY: bx = u16(lastX - bx); by = u16(lastY - by); break;
    default: return;
  }
  if (bx >= Image.MemWidth || by >= Image.MemHeight) return;

  uint8_t& byte = Image.Buffer[bx / 8 + static_cast<uint32_t>(by) * Image.WidthBytes];
  const uint8_t mask = static_cast<uint8_t>(0x80u >> (bx % 8));
  if (color != 0) {
    byte = static_cast<uint8_t>(byte | mask);
  } else {
    byte = static_cast<uint8_t>(byte & ~mask);
  }
}

void Gui_Clear(uint16_t color) {
  const uint32_t size = static_cast<uint32_t>(Image.WidthBytes) * Image.HeightBytes;
  for (uint32_t i = 0; i < size; ++i) Image.Buffer[i] = static_cast<uint8_t>(color);
}

void Gui_ClearWindows(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                      uint16_t color) {
  for (uint16_t y = yStart; y < yEnd; ++y) {
    for (uint16_t x = xStart; x < xEnd; ++x) Gui_SetPixel(x, y, color);
  }
}

void Gui_DrawBitMap(const uint8_t* source) {
  const uint32_t size = static_cast<uint32_t>(Image.WidthBytes) * Image.HeightBytes;
  for (uint32_t i = 0; i < size; ++i) Image.Buffer[i] = source[i];
}

// ---------------------------------------------------------------------------------------------
// Shapes

void Gui_Draw_Point(uint16_t x, uint16_t y, uint16_t color, uint32_t size, PointStyle style) {
  if (beyond_canvas(x, y)) return;
  // A size of 0 has no square; for PT_SPREAD the bound 2 * size - 2 would wrap to about four
  // billion and the loop would all but hang.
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

void Gui_Draw_Line(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                   uint16_t color, uint32_t width, LineStyle style) {
  // Any other style draws nothing; the walk itself has no effect, so it is not run.
  if (style != LN_SOLID && style != LN_DOTTED) return;

  const int32_t dx = xEnd >= xStart ? xEnd - xStart : xStart - xEnd;
  const int32_t dy = yEnd >= yStart ? yEnd - yStart : yStart - yEnd;
  const int32_t sx = xStart <= xEnd ? 1 : -1;
  const int32_t sy = yStart <= yEnd ? 1 : -1;
  int32_t err = dx - dy;
  int32_t x = xStart;
  int32_t y = yStart;
  for (uint32_t count = 1;; ++count) {
    if (style == LN_SOLID || count % 3 == 0) {
      Gui_Draw_Point(u16(x), u16(y), color, width, PT_SPREAD);
    }
    if (x == xEnd && y == yEnd) return;
    const int32_t e2 = 2 * err;
    if (e2 >= -dy) {
      err -= dy;
      x += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y += sy;
    }
  }
}

void Gui_Draw_Rectangle(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                        uint16_t color, FillMode fill, uint32_t width) {
  if (beyond_canvas(xStart, yStart) || beyond_canvas(xEnd, yEnd)) return;

  if (fill == SHAPE_FILLED) {
    // The bottom row yEnd is left out, unlike the outline's bottom edge.
    for (uint16_t y = yStart; y < yEnd; ++y) {
      Gui_Draw_Line(xStart, y, xEnd, y, color, width, LN_SOLID);
    }
    return;
  }
  // Every other fill value draws the outline.
  Gui_Draw_Line(xStart, yStart, xEnd, yStart, color, width, LN_SOLID);
  Gui_Draw_Line(xStart, yStart, xStart, yEnd, color, width, LN_SOLID);
  Gui_Draw_Line(xEnd, yStart, xEnd, yEnd, color, width, LN_SOLID);
  Gui_Draw_Line(xStart, yEnd, xEnd, yEnd, color, width, LN_SOLID);
}

namespace {

// The eight octant images of (a, b) around the centre, in the order the circle draws them.
void circle_dots(uint16_t cx, uint16_t cy, int32_t a, int32_t b, uint16_t color,
                 uint32_t width) {
  Gui_Draw_Point(u16(cx + a), u16(cy + b), color, width, PT_SPREAD);
  Gui_Draw_Point(u16(cx + b), u16(cy + a), color, width, PT_SPREAD);
  Gui_Draw_Point(u16(cx - a), u16(cy + b), color, width, PT_SPREAD);
  Gui_Draw_Point(u16(cx - b), u16(cy + a), color, width, PT_SPREAD);
  Gui_Draw_Point(u16(cx - a), u16(cy - b), color, width, PT_SPREAD);
  Gui_Draw_Point(u16(cx - b), u16(cy - a), color, width, PT_SPREAD);
  Gui_Draw_Point(u16(cx + a), u16(cy - b), color, width, PT_SPREAD);
  Gui_Draw_Point(u16(cx + b), u16(cy - a), color, width, PT_SPREAD);
}

}  // namespace

void Gui_Draw_Circle(uint16_t xCenter, uint16_t yCenter, uint16_t radius, uint16_t color,
                     FillMode fill, uint32_t width) {
  if (beyond_canvas(xCenter, yCenter)) {
    std::puts("ERR:circle center point out of screen area!\r");
    return;
  }
  // Fill values other than the two draw nothing (the rectangle draws its outline instead).
  if (fill != SHAPE_OUTLINE && fill != SHAPE_FILLED) return;

  int32_t x = 0;
  int32_t y = radius;
  int32_t d = 1 - static_cast<int32_t>(radius);
  while (y > x) {
    if (fill == SHAPE_OUTLINE) {
      circle_dots(xCenter, yCenter, x, y, color, width);
    } else {
      for (int32_t s = x; s <= y; ++s) circle_dots(xCenter, yCenter, x, s, color, width);
    }
    if (d < 0) {
      d += 2 * x + 3;
    } else {
      d += 2 * (x - y) + 5;
      --y;
    }
    ++x;
  }
}

// ---------------------------------------------------------------------------------------------
// Text and numbers

namespace {

constexpr uint16_t kTransparent = 0x00FF;  // background value that leaves non-ink untouched
constexpr char kDigits[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

}  // namespace

void Gui_Draw_Char(uint16_t x, uint16_t y, uint8_t character, const FontDesc* font,
                   uint16_t background, uint16_t foreground) {
  if (beyond_canvas(x, y)) return;

  const uint16_t width = font->GlyphWidth;
  const uint16_t height = font->GlyphHeight;
  const uint16_t rowBytes = u16(width / 8 + (width % 8 != 0 ? 1 : 0));
  const uint16_t glyphBytes = u16(height * rowBytes);
  // A code without a glyph is drawn as a blank cell: the table is not read at all, and the
  // cell still takes its place, so a string keeps its advance.
  const bool hasGlyph = character >= kFontFirstChar && character <= kFontLastChar;
  const uint8_t* glyph =
      hasGlyph ? font->Table + static_cast<uint32_t>(character - kFontFirstChar) * glyphBytes
               : nullptr;

  for (uint16_t r = 0; r < height; ++r) {
    const uint8_t* row = hasGlyph ? glyph + static_cast<uint32_t>(r) * rowBytes : nullptr;
    for (uint16_t k = 0; k < width; ++k) {
      const bool ink = hasGlyph && ((row[k / 8] >> (7 - k % 8)) & 1) != 0;
      if (ink) {
        Gui_SetPixel(u16(x + k), u16(y + r), foreground);
      } else if (background != kTransparent) {
        Gui_SetPixel(u16(x + k), u16(y + r), background);
      }
    }
  }
}

void Gui_Draw_Str(uint16_t x, uint16_t y, const char* text, const FontDesc* font,
                  uint16_t background, uint16_t foreground) {
  const uint32_t width = font->GlyphWidth;
  const uint32_t height = font->GlyphHeight;
  uint16_t cx = x;
  uint16_t cy = y;
  // The wrap tests compare full sums: near the 16-bit limit a wrapped sum would wrongly fit.
  for (const char* p = text; *p != '\0'; ++p) {
    if (cx + width > Image.Width) {
      cx = x;
      cy = u16(cy + height);
    }
    if (cy + height > Image.Height) {
      cy = y;
      cx = u16(cx + width);
    }
    Gui_Draw_Char(cx, cy, static_cast<uint8_t>(*p), font, background, foreground);
    cx = u16(cx + width);
  }
}

void Gui_Draw_Num(uint16_t x, uint16_t y, int32_t value, const FontDesc* font,
                  uint16_t background, uint16_t foreground) {
  if (beyond_canvas(x, y)) return;

  // The magnitude in unsigned arithmetic, so that INT32_MIN needs no positive counterpart.
  uint32_t magnitude =
      value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  char reversed[10];  // ten digits hold any 32-bit magnitude
  int count = 0;
  do {
    reversed[count++] = kDigits[magnitude % 10];
    magnitude /= 10;
  } while (magnitude != 0);

  char text[12];  // sign, ten digits, terminator
  int n = 0;
  if (value < 0) text[n++] = '-';
  while (count > 0) text[n++] = reversed[--count];
  text[n] = '\0';
  Gui_Draw_Str(x, y, text, font, background, foreground);
}

void Gui_draw_time(uint16_t x, uint16_t y, const TimeDesc* time, const FontDesc* font,
                   uint16_t background, uint16_t foreground) {
  const uint32_t w = font->GlyphWidth;
  // Each field is drawn modulo 100, so its tens digit always exists.
  const auto tens = [](uint8_t v) { return kDigits[v / 10 % 10]; };
  const auto units = [](uint8_t v) { return kDigits[v % 10]; };
  const struct {
    uint32_t offset;
    char c;
  } cells[8] = {
      {0, tens(time->Hour)},
      {w, units(time->Hour)},
      {w + w / 4 + w / 2, ':'},
      {2 * w + w / 2, tens(time->Min)},
      {3 * w + w / 2, units(time->Min)},
      {4 * w + w / 2 - w / 4, ':'},
      {5 * w, tens(time->Sec)},
      {6 * w, units(time->Sec)},
  };
  for (const auto& cell : cells) {
    Gui_Draw_Char(u16(x + cell.offset), y, static_cast<uint8_t>(cell.c), font, background,
                  foreground);
  }
}
