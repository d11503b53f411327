#include "app/demo.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "app/pictures.h"
#include "epd/2in9_epd.h"
#include "gui/epd_gui.h"
#include "hal/lgpio_port.h"

uint8_t image[EPD_FRAME_BYTES];

namespace {

// The stop signal caught, or 0; the demo looks at it between panel operations.
volatile sig_atomic_t stop_signal = 0;

// The signals that stop the demo after the panel operation in progress: every one whose
// default action ends the process and that a user, a terminal, a pipe or a timer sends. Each
// with what it did before the demo caught it, for a second signal.
struct Stop {
  int sig;
  const char* name;
  struct sigaction before;
};
Stop stops[] = {{SIGINT, "SIGINT", {}},   {SIGTERM, "SIGTERM", {}}, {SIGHUP, "SIGHUP", {}},
                {SIGQUIT, "SIGQUIT", {}}, {SIGPIPE, "SIGPIPE", {}}, {SIGALRM, "SIGALRM", {}}};

Stop* stop_of(int sig) {
  for (Stop& stop : stops) {
    if (stop.sig == sig) return &stop;
  }
  return nullptr;
}

void on_stop_signal(int sig) {
  if (stop_signal != 0) {
    // A second signal does not wait for the shutdown: it gets what it would have got without
    // the demo (normally the end of the program).
    sigaction(sig, &stop_of(sig)->before, nullptr);
    raise(sig);
    return;
  }
  stop_signal = sig;
}

void catch_signal(Stop& stop) {
  sigaction(stop.sig, nullptr, &stop.before);
  // A signal ignored from the start (a background job, nohup's SIGHUP) stays ignored.
  if (stop.before.sa_handler == SIG_IGN) return;
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // output to a pipe is not cut short by the signal
  sigaction(stop.sig, &action, nullptr);
}

}  // namespace

void delay_ms(uint32_t milliseconds) {
  while (milliseconds != 0 && stop_signal == 0) {
    usleep(1000);
    milliseconds--;
  }
}

void demo_catch_signals() {
  for (Stop& stop : stops) catch_signal(stop);
}

namespace {

constexpr uint32_t PICTURE_PAUSE_MS = 2000;
constexpr uint32_t PHASE_PAUSE_MS = 3000;
constexpr uint32_t CLOCK_STEP_MS = 800;

// The clock's five windows: 32 rows of 64 pixels at X position 32, at these row positions.
constexpr uint32_t CLOCK_X = 32;
constexpr uint32_t CLOCK_ROWS = 32;
constexpr uint32_t CLOCK_WIDTH = 64;
constexpr uint32_t SECOND_ONES_Y = 92;
constexpr uint32_t SECOND_TENS_Y = 124;
constexpr uint32_t COLON_Y = 164;
constexpr uint32_t MINUTE_ONES_Y = 206;
constexpr uint32_t MINUTE_TENS_Y = 238;

// A panel that stopped answering makes every later step pointless, and a stop signal asks
// for the end: the demo stops there, between two panel operations.
bool panel_ok() { return EPD_Fault() == EPD_FAULT_NONE && stop_signal == 0; }

// A pause, cut short by a stop signal; false when the demo is to stop.
bool pause_ms(uint32_t milliseconds) {
  delay_ms(milliseconds);
  return panel_ok();
}

bool show_picture(const uint8_t* picture) {
  EPD_HW_Init_Fast();
  if (!panel_ok()) return false;
  EPD_WhiteScreen_ALL_Fast(picture);
  if (!panel_ok()) return false;
  EPD_DeepSleep();
  return pause_ms(PICTURE_PAUSE_MS);
}

bool picture_show() { return show_picture(gImage_0) && show_picture(gImage_1); }

const uint8_t* digit(uint8_t value) { return Num + value * kGlyphBytes; }

// Counts 00:00 upward, one five-window partial refresh a step, and stops after 00:10.
bool count() {
  for (uint8_t minute_tens = 0; minute_tens <= 5; minute_tens++) {
    for (uint8_t minute_ones = 0; minute_ones <= 9; minute_ones++) {
      for (uint8_t second_tens = 0; second_tens <= 5; second_tens++) {
        for (uint8_t second_ones = 0; second_ones <= 9; second_ones++) {
          EPD_Dis_Part_myself(CLOCK_X, SECOND_ONES_Y, digit(second_ones), CLOCK_X, SECOND_TENS_Y,
                              digit(second_tens), CLOCK_X, COLON_Y, gImage_numdot, CLOCK_X,
                              MINUTE_ONES_Y, digit(minute_ones), CLOCK_X, MINUTE_TENS_Y,
                              digit(minute_tens), CLOCK_ROWS, CLOCK_WIDTH);
          if (!panel_ok() || !pause_ms(CLOCK_STEP_MS)) return false;
          if (minute_ones == 0 && second_tens == 1 && second_ones == 0) return true;
        }
      }
    }
  }
  return true;
}

bool clear_and_sleep() {
  EPD_HW_Init();
  if (!panel_ok()) return false;
  EPD_WhiteScreen_White();
  if (!panel_ok()) return false;
  EPD_DeepSleep();
  return true;
}

bool counting_clock() {
  EPD_HW_Init();
  if (!panel_ok()) return false;
  EPD_WhiteScreen_White();
  if (!panel_ok()) return false;
  EPD_SetRAMValue_BaseMap(gImage_basemap);
  if (!panel_ok() || !count()) return false;
  puts("out of counting");
  return clear_and_sleep() && pause_ms(PHASE_PAUSE_MS);
}

bool test_page() {
  Image_Init(image, EPD_WIDTH, EPD_HEIGHT, 90, COLOR_WHITE);
  EPD_HW_Init_GUI();
  if (!panel_ok()) return false;
  draw_test_page();
  EPD_Display(image);
  if (!panel_ok()) return false;
  EPD_DeepSleep();
  return pause_ms(PHASE_PAUSE_MS);
}

// Leaves the panel white and asleep and releases the hardware.
bool shut_down() {
  if (!clear_and_sleep()) return false;
  Gpio_unexport();
  return true;
}

}  // namespace

void draw_test_page() {
  Gui_Clear(COLOR_WHITE);
  Gui_Draw_Point(3, 1, COLOR_BLACK, 1, PT_SPREAD);
  Gui_Draw_Point(3, 15, COLOR_BLACK, 2, PT_SPREAD);
  Gui_Draw_Point(5, 40, COLOR_BLACK, 3, PT_SPREAD);
  Gui_Draw_Point(5, 55, COLOR_BLACK, 4, PT_SPREAD);
  Gui_Draw_Line(15, 10, 55, 50, COLOR_BLACK, 1, LN_SOLID);
  Gui_Draw_Line(55, 10, 15, 50, COLOR_BLACK, 1, LN_SOLID);
  Gui_Draw_Rectangle(15, 5, 55, 45, COLOR_BLACK, SHAPE_OUTLINE, 1);
  Gui_Draw_Rectangle(90, 5, 130, 45, COLOR_BLACK, SHAPE_FILLED, 1);
  Gui_Draw_Circle(170, 25, 18, COLOR_BLACK, SHAPE_OUTLINE, 1);
  Gui_Draw_Circle(226, 25, 18, COLOR_BLACK, SHAPE_FILLED, 1);
  Gui_Draw_Str(60, 50, "abcdefg", &Font12, COLOR_WHITE, COLOR_BLACK);
  Gui_Draw_Str(140, 50, "ABCabc012345", &Font16, COLOR_WHITE, COLOR_BLACK);
  Gui_Draw_Str(80, 75, "2.9\" E-Paper", &Font20, COLOR_WHITE, COLOR_BLACK);
  Gui_Draw_Str(70, 100, "TOLVANIRE", &Font24, COLOR_WHITE, COLOR_BLACK);
}

int demo_run() {
  puts("2.9inch epaper demo\r");
  EPD_GPIO_Init();
  if (EPD_Fault() != EPD_FAULT_NONE) {
    // The driver has said what failed; nothing reached the panel.
    EPD_Shutdown();
    return 1;
  }
  if (panel_ok() && picture_show() && counting_clock() && test_page() && shut_down()) {
    puts("end");
    return 0;
  }
  if (EPD_Fault() != EPD_FAULT_NONE) {
    puts("EPD: demo stopped; check the panel's wiring and power.");
    EPD_Shutdown();
    return 1;
  }
  EPD_Shutdown();
  if (EPD_Fault() != EPD_FAULT_NONE) return 1;  // the driver has said what failed
  const int sig = stop_signal;
  printf("EPD: stopped by %s; the panel is asleep and the hardware released\n", stop_of(sig)->name);
  return 128 + sig;
}
