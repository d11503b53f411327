// The layout examples (examples/layouts/) as their expected frames show them: one definition
// of the moment, the zone and the render, for the generator that writes the frames and the
// test that checks them.
#ifndef EPD_TOOLS_LAYOUTPICS_EXAMPLES_H
#define EPD_TOOLS_LAYOUTPICS_EXAMPLES_H

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "picture/picture.h"

namespace layoutpics {

// Each example's document, in examples/layouts/, and its frame beside it as NAME.png.
inline const std::vector<std::string>& examples() {
  static const std::vector<std::string> names = {"weather.json", "room.toml", "badge.json",
                                                 "status.json"};
  return names;
}

// 2027-01-03 09:41:00 in UTC: the time the examples' clocks show.
constexpr std::time_t kMoment = 1798969260;

inline std::string frame_name(const std::string& example) {
  return example.substr(0, example.rfind('.')) + ".png";
}

// Renders one example as the panel's view; false with `error` where it cannot.
inline bool render_example(const std::string& path, picture::View& out, std::string& error) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  epd29::layout::Layout layout;
  epd29::layout::Result result = layout.load(path);
  if (result) {
    epd29::text::Engine engine;
    epd29::Canvas canvas = layout.canvas();
    result = layout.render(canvas, engine, kMoment);
    if (result) out = picture::from_frame(canvas.data(), layout.portrait());
  }
  if (!result) error = path + ": " + result.text();
  return static_cast<bool>(result);
}

}  // namespace layoutpics

#endif
