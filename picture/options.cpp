#include "picture/options.h"

namespace picture {

Taken take_option(Options& options, const std::string& name, const std::string& value,
                  std::string& error) {
  auto bad = [&](const std::string& accepts) {
    error = "--" + name + " '" + value + "': " + accepts;
    return Taken::Bad;
  };
  if (name == "no-autorotate") {
    options.autorotate = false;
  } else if (name == "scale") {
    if (!parse_scale(value, options.scale)) return bad("use auto, smooth or sharp");
  } else if (name == "dither") {
    if (!parse_dither(value, options.dither)) return bad("use auto, fs, atkinson, ordered or threshold");
  } else {
    return Taken::No;
  }
  return Taken::Yes;
}

}  // namespace picture
