// The per-pixel forms of the drawing operations, each built only on Gui_SetPixel exactly as the
// public header describes. The library draws the same pixels through faster paths; these stay
// as the reference that its tests and benchmarks compare them with. A test-only target
// (epd29_gui_reference): the library neither links nor exports it, and it takes from the
// library only the public operations and the walks of gui/epd_gui_walks.h.
//
// Each Gui_Ref_X takes the arguments of Gui_X and leaves the buffer exactly as Gui_X does, only
// more slowly; with huge sizes they take as long as their arguments say, not as the canvas.
#ifndef EPD_TESTS_GUI_REFERENCE_H
#define EPD_TESTS_GUI_REFERENCE_H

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

#endif
