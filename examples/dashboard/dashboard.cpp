// A dashboard in TrueType text: the weather with its icon, the day and two lines in German,
// each in a box of its own at the size that fills it, shown with a full refresh. Built against
// an installed epd29 (see README.md), it drives the real panel or the virtual one.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "epd/2in9_epd.h"
#include "gui/canvas.h"
#include "hal/lgpio_port.h"
#include "text/typeset.h"

namespace {

constexpr uint16_t kWidth = EPD_HEIGHT;  // the panel held sideways: 296 x 128
constexpr uint16_t kHeight = EPD_WIDTH;

// Lays out `text` in the box at (x, y) and puts its ink on the canvas.
void box(epd29::text::Engine& engine, epd29::Canvas& canvas, int x, int y, int w, int h,
         const std::string& text, const epd29::text::Style& style) {
  epd29::text::Layout layout;
  std::string error;
  if (!engine.layout(text, style, w, h, layout, error)) {
    std::fprintf(stderr, "dashboard: %s\n", error.c_str());
    return;
  }
  engine.draw_spans(layout, 0, 0, w, h, [&](int row, int x0, int x1) {
    for (int col = x0; col < x1; col++) {
      canvas.set_pixel(static_cast<uint16_t>(x + col), static_cast<uint16_t>(y + row), COLOR_BLACK);
    }
  });
}

int fail() {
  const char* why = EPD_FaultMessage();
  if (std::strncmp(why, "EPD: ", 5) == 0) why += 5;
  std::fprintf(stderr, "dashboard: %s\n", why);
  EPD_Shutdown();
  return 1;
}

}  // namespace

int main() {
  // Warnings (a font replaced, a character no font has) are the program's to print.
  epd29::text::Engine engine([](const std::string& message) {
    std::fprintf(stderr, "dashboard: warning: %s\n", message.c_str());
  });
  epd29::Canvas canvas(kWidth, kHeight, 90);

  // DejaVu Sans, Debian's sans-serif (fonts-dejavu-core); any family or font file will do.
  epd29::text::Style big;  // the largest size that fits
  big.font = "DejaVu Sans";
  big.valign = epd29::text::VAlign::Middle;
  box(engine, canvas, 0, 0, kWidth, 56, ":wb_sunny: 21 \u00B0C", big);

  epd29::text::Style lines;
  lines.font = "DejaVu Sans";
  lines.size = 16;
  lines.margin = 4;
  box(engine, canvas, 0, 56, kWidth, 72,
      "Donnerstag, 24. Dezember\nGr\u00FC\u00DFe aus M\u00FCnchen!\n:directions_bus: 12 \u2014 in "
      "3 min",
      lines);
  canvas.draw_line(4, 56, kWidth - 4, 56, COLOR_BLACK, 1, LN_SOLID);

  EPD_GPIO_Init();
  if (EPD_Fault() != EPD_FAULT_NONE) return fail();
  EPD_HW_Init_GUI();
  EPD_Display(canvas.data());
  EPD_DeepSleep();
  if (EPD_Fault() != EPD_FAULT_NONE) return fail();
  Gpio_unexport();
  return 0;
}
