// The demo program: runs the demonstration once against the panel (or the virtual panel) and
// exits. It takes no arguments and reads no input.
#include "app/demo.h"

int main() { return demo_run(); }
