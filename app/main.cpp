// The demo program: runs the demonstration once against the panel (or the virtual panel) and
// exits. It takes no arguments and reads no input.
#include <cstdio>

#include "app/demo.h"

int main() {
  // Line by line, so that what was printed is not lost in a buffer when a signal ends the
  // program, whether the output goes to a terminal, a file or a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  demo_catch_signals();
  return demo_run();
}
