#include "picture/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace picture {

namespace {

// The digits of a whole number from `at`: at least one, no leading zero but in "0", at most
// 12 (more than any option takes). The index past them, or 0 when there are none such.
std::size_t digits_end(const std::string& text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
  if (end == at || end - at > 12 || (text[at] == '0' && end - at > 1)) return 0;
  return end;
}

}  // namespace

bool parse_whole(const std::string& text, long long low, long long high, long long& value) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t end = digits_end(text, negative ? 1 : 0);
  if (end == 0 || end != text.size()) return false;
  long long magnitude = 0;
  for (std::size_t i = negative ? 1 : 0; i < end; i++) {
    // Past what a long long holds is past every range: refused, never wrapped into one.
    const int digit = text[i] - '0';
    if (magnitude > (std::numeric_limits<long long>::max() - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  if (negative && magnitude == 0) return false;  // "-0"
  value = negative ? -magnitude : magnitude;
  return value >= low && value <= high;
}

bool parse_decimal(const std::string& text, double low, double high, double& value) {
  const bool negative = !text.empty() && text[0] == '-';
  std::size_t end = digits_end(text, negative ? 1 : 0);
  if (end == 0) return false;
  if (end < text.size() && text[end] == '.') {
    const std::size_t fraction = end + 1;
    end = fraction;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
    if (end == fraction || end - fraction > 12) return false;
  }
  if (end != text.size()) return false;
  // What is left is digits and one point, which strtod reads alike in every locale we run in.
  value = std::strtod(text.c_str(), nullptr);
  if (negative && value == 0) return false;  // "-0", "-0.0"
  return std::isfinite(value) && value >= low && value <= high;
}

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
  } else if (name == "auto-levels") {
    options.auto_levels = true;
  } else if (name == "brightness" || name == "contrast") {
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
    return Taken::No;
  }
  return Taken::Yes;
}

}  // namespace picture
