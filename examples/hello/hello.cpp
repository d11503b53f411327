// Hello, panel: draws a frame, a line of text and a circle into a frame buffer, shows it with a
// full refresh and puts the panel to sleep. Built against an installed epd29 (see README.md),
// it drives the real panel or the virtual panel, as that install was built.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "epd/2in9_epd.h"
#include "fonts/fonts.h"
#include "gui/epd_gui.h"
#include "hal/lgpio_port.h"

namespace {

uint8_t frame[EPD_FRAME_BYTES];

// The panel held sideways: 296 pixels across, 128 down.
constexpr uint16_t kWidth = EPD_HEIGHT;
constexpr uint16_t kHeight = EPD_WIDTH;

void draw() {
  Gui_Clear(COLOR_WHITE);
  // A dot of width w at (x, y) covers from (x - w, y - w), so the outline starts at 3 to stay
  // on the canvas.
  Gui_Draw_Rectangle(3, 3, kWidth - 2, kHeight - 2, COLOR_BLACK, SHAPE_OUTLINE, 2);
  Gui_Draw_Str(14, 14, "Hello, e-paper!", &Font16, COLOR_WHITE, COLOR_BLACK);
  Gui_Draw_Circle(230, 76, 32, COLOR_BLACK, SHAPE_OUTLINE, 2);
}

// After any failure the driver has printed what failed and sends nothing more; EPD_Shutdown
// then leaves the panel asleep as far as the lines and SPI still allow and releases the
// hardware.
int fail() {
  const char* why = EPD_FaultMessage();
  if (std::strncmp(why, "EPD: ", 5) == 0) why += 5;  // the driver's own prefix
  std::fprintf(stderr, "hello: %s\n", why);
  EPD_Shutdown();
  return 1;
}

}  // namespace

int main() {
  EPD_GPIO_Init();
  if (EPD_Fault() != EPD_FAULT_NONE) return fail();
  Image_Init(frame, EPD_WIDTH, EPD_HEIGHT, 90, COLOR_WHITE);
  draw();
  EPD_HW_Init_GUI();
  EPD_Display(frame);  // full refresh
  EPD_DeepSleep();
  if (EPD_Fault() != EPD_FAULT_NONE) return fail();
  Gpio_unexport();
  return 0;
}
