// The demonstration: picture show, counting clock, drawing test page and shut-down, in the
// order main runs them.
#ifndef EPD_APP_DEMO_H
#define EPD_APP_DEMO_H

#include <cstdint>

#include "epd/2in9_epd.h"

// Sleeps at least `milliseconds`, in 1 ms steps; returns early once a stop signal was caught.
void delay_ms(uint32_t milliseconds);

// The canvas buffer of the test page: one frame image.
extern uint8_t image[EPD_FRAME_BYTES];

// Clears the canvas behind Image and draws the test page on it (a landscape canvas of 296 x 128,
// as the demo sets it up over `image`). Touches no hardware.
void draw_test_page();

// Catches SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and SIGALRM for demo_run (those ignored
// from the start stay ignored): the first asks it to stop after the panel operation in progress
// (the panel then sleeps, the hardware is released, one line says so, and the status is 128 +
// the signal, 130 for SIGINT, 143 for SIGTERM); a second ends the program at once.
void demo_catch_signals();

// The whole run; returns the process's exit status: 0 done, 1 the hardware failed (the driver
// has printed why), 128 + the signal when stopped by one.
int demo_run();

#endif
