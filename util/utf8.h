// UTF-8 as the stack reads text from outside: one character at a time (the shortest form only,
// no surrogates, nothing past U+10FFFF), whether a whole text is valid, and text as a message
// may show it on a terminal.
#ifndef EPD29_UTIL_UTF8_H
#define EPD29_UTIL_UTF8_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace epd29::util {

// The character that starts at `at`: its length in bytes (1 to 4) with `point` set, or 0 when
// the bytes there are no whole, valid character (`at` past the end included).
inline int utf8_next(const std::string& text, std::size_t at, uint32_t& point) {
  if (at >= text.size()) return 0;
  const auto c = static_cast<uint8_t>(text[at]);
  if (c < 0x80) {
    point = c;
    return 1;
  }
  const int length = c >= 0xC2 && c <= 0xDF   ? 2
                     : c >= 0xE0 && c <= 0xEF ? 3
                     : c >= 0xF0 && c <= 0xF4 ? 4
                                              : 0;
  if (length == 0 || at + length > text.size()) return 0;
  uint32_t value = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
  for (int k = 1; k < length; k++) {
    const auto next = static_cast<uint8_t>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = value << 6 | (next & 0x3F);
  }
  const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  point = value;
  return length;
}

inline bool valid_utf8(const std::string& text) {
  uint32_t point = 0;
  for (std::size_t i = 0; i < text.size();) {
    const int length = utf8_next(text, i, point);
    if (length == 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

// Text from outside (a file name, an option's value) as a message may show it on a terminal:
// control characters as \n, \t, \r or \xNN, and so are bytes that are not UTF-8 and the C1
// controls; everything else, other scripts included, as it is.
inline std::string printable(const std::string& text) {
  std::string out;
  char hex[5];
  auto escape = [&](uint8_t byte) {
    std::snprintf(hex, sizeof hex, "\\x%02X", byte);
    out += hex;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    uint32_t point = 0;
    const int length = utf8_next(text, i, point);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (length == 0 || point < 0x20 || point == 0x7F) {
      escape(c);
    } else if (point >= 0x80 && point <= 0x9F) {  // C1 controls: a terminal may obey them
      for (int k = 0; k < length; k++) escape(static_cast<uint8_t>(text[i + k]));
    } else {
      out.append(text, i, static_cast<std::size_t>(length));
    }
    i += length > 0 ? static_cast<std::size_t>(length) : 1;
  }
  return out;
}

}  // namespace epd29::util

#endif
