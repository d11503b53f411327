// Numbers given as text (options, config values, settings), one rule for all: decimal digits
// with no leading zero (but in 0 itself), a '-' before them for a number below 0, and for
// parse_decimal a '.' and more digits after them. No '+', blanks, exponents or other bases:
// ' 12', +12 and 0090 are refused rather than guessed at, and so is anything of more than 12
// digits, so no value can overflow on its way in. False also outside low..high.
#ifndef EPD29_UTIL_NUMBERS_H
#define EPD29_UTIL_NUMBERS_H

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>

namespace epd29::util {

namespace detail {

// The index past the digits of a whole number from `at`, or 0 when there are none such.
inline std::size_t digits_end(const std::string& text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') end++;
  if (end == at || end - at > 12 || (text[at] == '0' && end - at > 1)) return 0;
  return end;
}

}  // namespace detail

inline bool parse_whole(const std::string& text, long long low, long long high, long long& value) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t end = detail::digits_end(text, negative ? 1 : 0);
  if (end == 0 || end != text.size()) return false;
  long long magnitude = 0;
  for (std::size_t i = negative ? 1 : 0; i < end; i++) magnitude = magnitude * 10 + (text[i] - '0');
  if (negative && magnitude == 0) return false;  // "-0"
  value = negative ? -magnitude : magnitude;
  return value >= low && value <= high;
}

inline bool parse_decimal(const std::string& text, double low, double high, double& value) {
  const bool negative = !text.empty() && text[0] == '-';
  std::size_t end = detail::digits_end(text, negative ? 1 : 0);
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

}  // namespace epd29::util

#endif
