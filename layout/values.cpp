// Placeholders and their formats, and the time units of strftime's conversions.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layout/model.h"

namespace epd29 {
namespace layout {

namespace {

// The cast to unsigned char matters: isalpha and isdigit are undefined for negative values, which
// a byte of UTF-8 text can be where char is signed.
bool name_char(char c, bool first) {
  const bool alpha = std::isalpha(static_cast<unsigned char>(c)) || c == '_';
  return first ? alpha
               : alpha || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

}  // namespace

// Accepts 1 to 64 characters: "room.temp-1" passes, "9am" fails on its first character.
bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (std::size_t i = 0; i < name.size(); i++) {
    if (!name_char(name[i], i == 0)) return false;
  }
  return true;
}

// Gathers plain text in `literal` and flushes it as its own piece before each placeholder and at
// the end, so the pieces keep the order of the text. On false, `pieces` may already hold the part
// before the error, and only `why` is meaningful.
bool split_placeholders(const std::string& text, std::vector<Piece>& pieces, std::string& why) {
  pieces.clear();
  std::string literal;
  for (std::size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    // Doubled braces must be tested before single ones, or "{{a}}" would start a placeholder
    // instead of giving the literal {a}.
    if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
      literal += c;
      i++;
      continue;
    }
    if (c == '}') {
      why = "a '}' that closes no placeholder (write }} for a brace)";
      return false;
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    // The first '}' ends the placeholder, so a format cannot contain one.
    const std::size_t end = text.find('}', i);
    if (end == std::string::npos) {
      why = "a '{' with no '}' (a placeholder is {name} or {name:.1f}; write {{ for a brace)";
      return false;
    }
    const std::string inside = text.substr(i + 1, end - i - 1);
    const std::size_t colon = inside.find(':');
    // Only the first colon splits: "t:%H:%M" gives the name t and the format %H:%M.
    Piece piece{true, inside.substr(0, colon),
                colon == std::string::npos ? "" : inside.substr(colon + 1)};
    if (!valid_name(piece.text)) {
      why = "\"{" + inside +
            "}\": a placeholder's name is letters, digits, _, - and ., starting with a letter";
      return false;
    }
    if (!literal.empty()) pieces.push_back(Piece{false, literal, ""});
    literal.clear();
    pieces.push_back(piece);
    i = end;
  }
  if (!literal.empty()) pieces.push_back(Piece{false, literal, ""});
  return true;
}

// Reads the format by hand and builds a printf pattern from the checked parts, so the caller's
// format never reaches snprintf itself. A false return leaves `out` untouched; an empty format
// copies the value even if it is no number.
bool format_value(const std::string& value, const std::string& format, std::string& out) {
  if (format.empty()) {
    out = value;
    return true;
  }
  // [0][width][.precision][type]
  std::size_t i = 0;
  bool zero = false;
  if (i < format.size() && format[i] == '0') {
    zero = true;
    i++;
  }
  int width = 0, precision = -1;
  // The bound stops the loop after a few digits, before the int can overflow; the limit of 64 is
  // checked below.
  while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])) && width < 100) {
    width = width * 10 + (format[i++] - '0');
  }
  if (i < format.size() && format[i] == '.') {
    i++;
    precision = 0;
    if (i >= format.size() || !std::isdigit(static_cast<unsigned char>(format[i]))) return false;
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])) &&
           precision < 100) {
      precision = precision * 10 + (format[i++] - '0');
    }
  }
  char type = 'g';
  if (i < format.size()) type = format[i++];
  if (i != format.size() || width > 64 || precision > 20) return false;
  if (std::strchr("dfeg%", type) == nullptr) return false;
  // The value must be a number, all of it.
  const char* begin = value.c_str();
  while (*begin == ' ') begin++;
  char* end = nullptr;
  double number = std::strtod(begin, &end);
  // Refuses text with no number, trailing text such as "21.5 C", and infinities or NaN.
  if (end == begin || *end != '\0' || !std::isfinite(number)) return false;
  char pattern[32];
  char buffer[160];
  const char* flags = zero ? "0" : "";
  // Rounds halves away from zero first, so 2.5 gives 3 where printf's own rounding commonly gives
  // 2. A precision in the format is ignored here.
  if (type == 'd') {
    std::snprintf(pattern, sizeof pattern, "%%%s%d.0f", flags, width);
    std::snprintf(buffer, sizeof buffer, pattern, std::round(number));
  } else if (type == '%') {
    // The width gives up one place to the percent sign: 0.256 with "6.1%" prints 25.6 in five
    // places, then the sign.
    std::snprintf(pattern, sizeof pattern, "%%%s%d.%df%%%%", flags, width > 0 ? width - 1 : 0,
                  precision < 0 ? 6 : precision);
    std::snprintf(buffer, sizeof buffer, pattern, number * 100);
  } else {
    std::snprintf(pattern, sizeof pattern, "%%%s%d.%d%c", flags, width,
                  precision < 0 ? 6 : precision, type);
    std::snprintf(buffer, sizeof buffer, pattern, number);
  }
  out = buffer;
  // With .1f, -0.04 prints as -0.0 and loses its sign, while -0.5 contains a 5 and keeps it.
  if (out == "-0" || out.rfind("-0.", 0) == 0) {
    // A value that rounds to zero shows no sign, as people write it.
    if (out.find_first_not_of("-0.%") == std::string::npos) out.erase(0, 1);
  }
  return true;
}

// Returns the finest unit among the conversions, so "%H:%M" gives kMinute, or kNone without any.
// The comparison needs the constants to grow with the length of the period.
int period_of(const std::string& format) {
  int finest = kNone;
  auto take = [&](int period) {
    if (finest == kNone || period < finest) finest = period;
  };
  for (std::size_t i = 0; i + 1 < format.size(); i++) {
    if (format[i] != '%') continue;
    std::size_t j = i + 1;
    // Flags and modifiers of glibc's strftime: %-M, %_H, %EY, %Od.
    while (j < format.size() && std::strchr("_-0^#EO", format[j]) != nullptr) j++;
    if (j >= format.size()) break;
    const char c = format[j];
    if (std::strchr("STrcXs+", c)) {
      take(kSecond);
    } else if (std::strchr("MR", c)) {
      take(kMinute);
    } else if (std::strchr("HIklpPZz", c)) {
      take(kHour);  // %Z and %z change with daylight saving time, always on an hour
    } else if (std::strchr("daAejuwDFxUVWGgC", c)) {
      // Week numbers and the week-based years of %G and %g turn on a day, not with the month or
      // the calendar year, so they count as kDay.
      take(c == 'C' ? kYear : kDay);
    } else if (std::strchr("bBhm", c)) {
      take(kMonth);
    } else if (std::strchr("yY", c)) {
      take(kYear);
    }
    // Continues after the conversion character, so in "%%M" the second '%' is used up and M stays
    // plain text.
    i = j;
  }
  return finest;
}

}  // namespace layout
}  // namespace epd29
