// The drawing library: a canvas over a caller's 1-bit frame buffer, with rotation and
// mirroring, and the shapes and text drawn on it. It knows nothing of the panel; the caller
// hands the finished buffer to the panel driver.
//
// These fixed C names draw on one default canvas, the record Image; they are thin forms over
// epd29::CanvasView (gui/canvas.h), where a program that wants canvases of its own (several
// at once, one per thread) finds them with the very same operations.
//
// Gui_SetPixel says what every operation draws: it alone defines how rotation, mirroring and
// bounds place one pixel, and a pixel outside the canvas, or carried outside the buffer, is
// dropped silently. The shapes and text give exactly the pixels that their walk of
// Gui_SetPixel calls would give, but write them as runs of bytes through one run writer that
// maps whole rectangles the same way, and visit only the part of their arguments that can
// reach the canvas: no argument makes an operation take much longer than filling the canvas.
// Coordinates and colours are unsigned 16-bit and their arithmetic wraps at 16 bits, so a
// shape reaching far past an edge may wrap round onto the canvas again, as its walk would.
// A colour of zero draws black, any other value white.
#ifndef EPD_GUI_H
#define EPD_GUI_H

#include <cstdint>

#include "fonts/fonts.h"

struct CanvasDesc {
  uint8_t* Buffer;  // the caller's frame buffer; never allocated or freed here
  uint16_t Width;   // canvas size as callers address it, after rotation
  uint16_t Height;
  uint16_t MemWidth;  // buffer size in pixels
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
//
// Image_Init describes a buffer of width x height pixels (rows of ceil(width / 8) bytes, most
// significant bit leftmost, a set bit white) and resets every field, the mirror to FLIP_X.
// It does not touch the buffer. For rotation 0 and 180 the canvas is width x height, for any
// other value height x width; a rotation other than 0, 90, 180 and 270 is stored as given
// and makes every pixel write a no-op until Gui_SetRotate stores a valid one.
void Image_Init(uint8_t* buffer, uint16_t width, uint16_t height, uint16_t rotate, uint16_t color);
// Swaps the buffer only; the new one must have the geometry already recorded.
void Gui_SelectImage(uint8_t* buffer);
// The setters change their one field and ignore values outside 0/90/180/270 and 0..3. The
// rotation setter does not exchange Width and Height.
void Gui_SetRotate(uint16_t rotate);
void Gui_SetMirror(uint8_t mirror);
// x < Width and y < Height; anything else, or a point that rotation and mirroring carry
// outside the buffer, is dropped. Only the one bit is changed.
void Gui_SetPixel(uint16_t x, uint16_t y, uint16_t color);
// Stores the low 8 bits of the colour in every byte of the buffer, padding bits included.
void Gui_Clear(uint16_t color);
// Every canvas pixel with xStart <= x < xEnd and yStart <= y < yEnd.
void Gui_ClearWindows(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                      uint16_t color);
// Byte-for-byte copy of WidthBytes x HeightBytes bytes in buffer layout; rotation and
// mirroring play no part.
void Gui_DrawBitMap(const uint8_t* source);

// Shapes. Each is made of dots, each dot a square of pixels, so parts outside the canvas are
// clipped pixel by pixel. Point, rectangle and circle first test their given coordinates, and
// so does every dot of a line or circle: a coordinate greater than Width or Height (equal
// still passes) draws nothing.
//
// A dot of size s at (x, y) is not centred: PT_SPREAD covers the square of side 2s - 1 from
// (x - s, y - s), PT_CORNER (and any other style) the square of side s from (x - 1, y - 1).
// Size 1 sets (x - 1, y - 1) in both styles; size 0 draws nothing.
void Gui_Draw_Point(uint16_t x, uint16_t y, uint16_t color, uint32_t size, PointStyle style);
// A walk over all octants with both ends included, one PT_SPREAD dot of the given width per
// step. LN_DOTTED draws only every third step (never the start point); other styles nothing.
void Gui_Draw_Line(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd, uint16_t color,
                   uint32_t width, LineStyle style);
// SHAPE_FILLED draws rows yStart up to yEnd - 1; any other fill value draws the outline.
void Gui_Draw_Rectangle(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                        uint16_t color, FillMode fill, uint32_t width);
// A midpoint walk over one octant, mirrored eight ways. A centre beyond the canvas draws
// nothing and sends "circle center point out of screen area" to the log hook of the default
// canvas (Gui_SetLog); fill values other than SHAPE_OUTLINE and SHAPE_FILLED draw nothing.
void Gui_Draw_Circle(uint16_t xCenter, uint16_t yCenter, uint16_t radius, uint16_t color,
                     FillMode fill, uint32_t width);

// Messages. The library prints nothing itself: what it has to say goes to a hook,
// fn(context, message), the message one sentence without a line end. Until a hook is set, and
// again after Gui_SetLog with a null fn, the default canvas prints "ERR:<message>!\r" and a
// line feed on standard output, as the demo always has. Set it before drawing, not while
// another thread draws with the C names.
using GuiLogFn = void (*)(void* context, const char* message);
void Gui_SetLog(GuiLogFn fn, void* context);

// Text and numbers. A background of exactly 0x00FF leaves the non-ink pixels untouched; any
// other background is painted into them. (x, y) is the top-left corner of the first cell; a
// start point beyond the canvas (greater than Width or Height) draws nothing. The font and
// the text must not be null.
struct TimeDesc {
  uint8_t Reserved[4];  // not read
  uint8_t Hour;         // each field is drawn as two digits, modulo 100
  uint8_t Min;
  uint8_t Sec;
};

// Codes outside 0x20..0x7E have no glyph and draw as a blank cell (background only).
void Gui_Draw_Char(uint16_t x, uint16_t y, uint8_t character, const FontDesc* font,
                   uint16_t background, uint16_t foreground);
// One cell per byte. Before each character: when the cell would pass the right edge, go back
// to the start column one line lower; then, when it would pass the bottom, go back to the
// start row one cell to the right. No byte is a line break.
void Gui_Draw_Str(uint16_t x, uint16_t y, const char* text, const FontDesc* font,
                  uint16_t background, uint16_t foreground);
// Decimal digits, most significant first, with a leading minus sign for a negative value;
// 0 draws "0". Wraps like a string.
void Gui_Draw_Num(uint16_t x, uint16_t y, int32_t value, const FontDesc* font, uint16_t background,
                  uint16_t foreground);
// hh:mm:ss in eight cells on row y, the colons in half-cell gaps: the whole spans 7 cells.
void Gui_draw_time(uint16_t x, uint16_t y, const TimeDesc* time, const FontDesc* font,
                   uint16_t background, uint16_t foreground);

#endif
