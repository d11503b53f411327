// `epd`: puts a picture or text on the panel, or renders it as the panel would show it.
#include "cli/tool.h"

int main(int argc, char** argv) { return epdtool::epd_main(argc, argv); }
