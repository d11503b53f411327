// Hello, panel: draws a frame, a line of text and a circle on a canvas of its own, shows it with
// a full refresh and puts the panel to sleep. Built against an installed epd29 (see README.md),
// it drives the real panel or the virtual panel, as that install was built.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "epd/2in9_epd.h"
#include "fonts/fonts.h"
#include "gui/canvas.h"
#include "hal/lgpio_port.h"

namespace {

// The panel held sideways: 296 pixels across, 128 down.
constexpr uint16_t kWidth = EPD_HEIGHT;
constexpr uint16_t kHeight = EPD_WIDTH;

void draw(epd29::Canvas& canvas) {
  // A dot of width w at (x, y) covers from (x - w, y - w), so the outline starts at 3 to stay
  // on the canvas.
  canvas.draw_rectangle(3, 3, kWidth - 2, kHeight - 2, COLOR_BLACK, SHAPE_OUTLINE, 2);
  canvas.draw_str(14, 14, "Hello, e-paper!", &Font16, COLOR_WHITE, COLOR_BLACK);
  canvas.draw_circle(230, 76, 32, COLOR_BLACK, SHAPE_OUTLINE, 2);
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
  epd29::Canvas canvas(kWidth, kHeight, 90);  // white, its buffer the panel's frame
  draw(canvas);
  EPD_HW_Init_GUI();
  EPD_Display(canvas.data());  // full refresh
  EPD_DeepSleep();
  if (EPD_Fault() != EPD_FAULT_NONE) return fail();
  Gpio_unexport();
  return 0;
}
