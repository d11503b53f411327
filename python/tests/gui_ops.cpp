// Draws a list of operations with the C++ drawing library and prints the buffer, so that the
// Python tests can compare epd29.Canvas against the library itself.
//
// Standard input, one operation a line (numbers in decimal):
//   canvas MEM_WIDTH MEM_HEIGHT ROTATE MIRROR   a white buffer, Image_Init and Gui_SetMirror
//   clear COLOR | window X0 Y0 X1 Y1 COLOR | pixel X Y COLOR
//   point X Y COLOR SIZE STYLE | line X0 Y0 X1 Y1 COLOR WIDTH STYLE
//   rectangle X0 Y0 X1 Y1 COLOR FILL WIDTH | circle X Y RADIUS COLOR FILL WIDTH
//   text X Y FONT BACKGROUND FOREGROUND TEXT... (the rest of the line)
//   number X Y VALUE FONT BACKGROUND FOREGROUND | time X Y HOUR MINUTE SECOND FONT BG FG
//   dump                                        the buffer as one line of hex
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fonts/fonts.h"
#include "gui/epd_gui.h"

namespace {

const FontDesc* font(int height) {
  switch (height) {
    case 8: return &Font8;
    case 12: return &Font12;
    case 16: return &Font16;
    case 20: return &Font20;
    default: return &Font24;
  }
}

}  // namespace

int main() {
  std::vector<uint8_t> buffer;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    unsigned a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0;
    if (op == "canvas") {
      in >> a >> b >> c >> d;
      buffer.assign(static_cast<size_t>((a + 7) / 8) * b, 0xFF);
      Image_Init(buffer.data(), a, b, c, COLOR_WHITE);
      Gui_SetMirror(d);
    } else if (op == "clear") {
      in >> a;
      Gui_Clear(a);
    } else if (op == "window") {
      in >> a >> b >> c >> d >> e;
      Gui_ClearWindows(a, b, c, d, e);
    } else if (op == "pixel") {
      in >> a >> b >> c;
      Gui_SetPixel(a, b, c);
    } else if (op == "point") {
      in >> a >> b >> c >> d >> e;
      Gui_Draw_Point(a, b, c, d, static_cast<PointStyle>(e));
    } else if (op == "line") {
      in >> a >> b >> c >> d >> e >> f >> g;
      Gui_Draw_Line(a, b, c, d, e, f, static_cast<LineStyle>(g));
    } else if (op == "rectangle") {
      in >> a >> b >> c >> d >> e >> f >> g;
      Gui_Draw_Rectangle(a, b, c, d, e, static_cast<FillMode>(f), g);
    } else if (op == "circle") {
      in >> a >> b >> c >> d >> e >> f;
      Gui_Draw_Circle(a, b, c, d, static_cast<FillMode>(e), f);
    } else if (op == "text") {
      in >> a >> b >> c >> d >> e;
      std::string text;
      std::getline(in >> std::ws, text);
      Gui_Draw_Str(a, b, text.c_str(), font(c), d, e);
    } else if (op == "number") {
      int value = 0;
      in >> a >> b >> value >> c >> d >> e;
      Gui_Draw_Num(a, b, value, font(c), d, e);
    } else if (op == "time") {
      in >> a >> b >> c >> d >> e >> f >> g >> h;
      TimeDesc t{};
      t.Hour = c;
      t.Min = d;
      t.Sec = e;
      Gui_draw_time(a, b, &t, font(f), g, h);
    } else if (op == "dump") {
      for (uint8_t byte : buffer) std::printf("%02x", byte);
      std::printf("\n");
    } else if (!op.empty()) {
      std::fprintf(stderr, "gui_ops: unknown operation '%s'\n", op.c_str());
      return 2;
    }
  }
  return 0;
}
