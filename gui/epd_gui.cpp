#include "gui/epd_gui.h"

CanvasDesc Image;
