// The drawing library: a canvas over a caller's 1-bit frame buffer, with rotation and
// mirroring, and the shapes and text drawn on it. It knows nothing of the panel; the caller
// hands the finished buffer to the panel driver.
//
// Everything ends in Gui_SetPixel, the one place that knows rotation, mirroring and bounds:
// a pixel outside the canvas, or carried outside the buffer, is dropped silently. Coordinates
// and colours are unsigned 16-bit and their arithmetic wraps at 16 bits. A colour of zero
// draws black, any other value white.
#ifndef EPD_GUI_H
#define EPD_GUI_H

#include <cstdint>

#include "fonts/fonts.h"

struct CanvasDesc {
  uint8_t* Buffer;       // the caller's frame buffer; never allocated or freed here
  uint16_t Width;        // canvas size as callers address it, after rotation
  uint16_t Height;
  uint16_t MemWidth;     // buffer size in pixels
  uint16_t MemHeight;
  uint16_t Color;        // as given to Image_Init; recorded only
  uint16_t Rotate;       // 0, 90, 180 or 270
  uint16_t Mirror;       // a MirrorMode
  uint16_t WidthBytes;   // bytes per buffer row
  uint16_t HeightBytes;  // buffer rows
};

// The process-wide canvas; all zero before Image_Init.
extern CanvasDesc Image;

constexpr uint16_t COLOR_WHITE = 0xFF;
constexpr uint16_t COLOR_BLACK = 0x00;

enum MirrorMode : uint8_t { FLIP_NONE = 0, FLIP_X = 1, FLIP_Y = 2, FLIP_XY = 3 };
enum PointStyle : uint32_t { PT_SPREAD = 1, PT_CORNER = 2 };
enum LineStyle : uint32_t { LN_SOLID = 0, LN_DOTTED = 1 };
enum FillMode : uint32_t { SHAPE_OUTLINE = 0, SHAPE_FILLED = 1 };

// Canvas (pixel addressing).
void Image_Init(uint8_t* buffer, uint16_t width, uint16_t height, uint16_t rotate, uint16_t color);
void Gui_SelectImage(uint8_t* buffer);
void Gui_SetRotate(uint16_t rotate);
void Gui_SetMirror(uint8_t mirror);
void Gui_SetPixel(uint16_t x, uint16_t y, uint16_t color);
void Gui_Clear(uint16_t color);
void Gui_ClearWindows(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                      uint16_t color);
void Gui_DrawBitMap(const uint8_t* source);

// Shapes.
void Gui_Draw_Point(uint16_t x, uint16_t y, uint16_t color, uint32_t size, PointStyle style);
void Gui_Draw_Line(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                   uint16_t color, uint32_t width, LineStyle style);
void Gui_Draw_Rectangle(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                        uint16_t color, FillMode fill, uint32_t width);
void Gui_Draw_Circle(uint16_t xCenter, uint16_t yCenter, uint16_t radius, uint16_t color,
                     FillMode fill, uint32_t width);

// Text and numbers. A background of exactly 0x00FF leaves the non-ink pixels untouched.
struct TimeDesc {
  uint8_t Reserved[4];
  uint8_t Hour;
  uint8_t Min;
  uint8_t Sec;
};

void Gui_Draw_Char(uint16_t x, uint16_t y, uint8_t character, const FontDesc* font,
                   uint16_t background, uint16_t foreground);
void Gui_Draw_Str(uint16_t x, uint16_t y, const char* text, const FontDesc* font,
                  uint16_t background, uint16_t foreground);
void Gui_Draw_Num(uint16_t x, uint16_t y, int32_t value, const FontDesc* font,
                  uint16_t background, uint16_t foreground);
void Gui_draw_time(uint16_t x, uint16_t y, const TimeDesc* time, const FontDesc* font,
                   uint16_t background, uint16_t foreground);

#endif
