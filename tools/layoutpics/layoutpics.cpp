// Writes the expected frame of each layout example, examples/layouts/NAME.png, as the panel
// shows it (the moment and zone of examples.h, the fonts Debian installs: DejaVu Sans and the
// Material Design icons). The layout tests render them again and compare.
//
//   epd_layout_pictures SOURCE_DIR
#include <cstdio>

#include "tools/layoutpics/examples.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: epd_layout_pictures SOURCE_DIR\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/examples/layouts/";
  for (const std::string& example : layoutpics::examples()) {
    picture::View view;
    std::string error;
    if (!layoutpics::render_example(dir + example, view, error) ||
        !picture::write_png(view, dir + layoutpics::frame_name(example), error)) {
      std::fprintf(stderr, "epd_layout_pictures: %s\n", error.c_str());
      return 1;
    }
    std::printf("%s%s\n", dir.c_str(), layoutpics::frame_name(example).c_str());
  }
  return 0;
}
