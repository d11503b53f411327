/*
 * Turns one command-line option, as name and text, into a field of Options. take_option() picks
 * the field by name, has the text parsed for its type and words the message when it is refused;
 * the number parsers pass straight on to epd29::util.
 */
#include "picture/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "util/numbers.h"

namespace picture {

bool parse_whole(const std::string& text, long long low, long long high, long long& value) {
  return epd29::util::parse_whole(text, low, high, value);
}

bool parse_decimal(const std::string& text, double low, double high, double& value) {
  return epd29::util::parse_decimal(text, low, high, value);
}

Taken take_option(Options& options, const std::string& name, const std::string& value,
                  std::string& error) {
  // Fills `error` and gives the result to return in one step: gamma with "0" leaves "--gamma '0':
  // use a number from 0.1 to 10".
  auto bad = [&](const std::string& accepts) {
    error = "--" + name + " '" + value + "': " + accepts;
    return Taken::Bad;
  };
  if (name == "no-autorotate") {
    options.autorotate = false;
  } else if (name == "scale") {
    if (!parse_scale(value, options.scale)) return bad("use auto, smooth or sharp");
  } else if (name == "auto-levels") {
    options.auto_levels = true;
  } else if (name == "brightness" || name == "contrast") {
    // Parsed into a local first, so a refused value leaves the option as it was.
    long long number = 0;
    if (!parse_whole(value, -100, 100, number)) return bad("use a whole number from -100 to 100");
    (name == "brightness" ? options.brightness : options.contrast) = static_cast<int>(number);
  } else if (name == "gamma") {
    double number = 0;
    if (!parse_decimal(value, 0.1, 10, number)) return bad("use a number from 0.1 to 10");
    options.gamma = number;
  } else if (name == "sharpen") {
    double number = 0;
    if (!parse_decimal(value, 0, 10, number)) return bad("use a number from 0 to 10");
    options.sharpen = number;
  } else if (name == "gravity") {
    if (!parse_gravity(value, options.gravity))
      return bad("use attention, center, north, south, east or west");
  } else if (name == "dither") {
    if (!parse_dither(value, options.dither))
      return bad("use auto, refined, fs, atkinson, ordered or threshold");
  } else {
    // An unknown name leaves `error` and `options` untouched.
    return Taken::No;
  }
  return Taken::Yes;
}

}  // namespace picture
