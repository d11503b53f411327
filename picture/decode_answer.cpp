/*
 * Writes the decoding child's answer as one text line followed by raw bytes, and works out the
 * time bound. The reader in decode_apart.cpp sizes its buffers from that line alone, so the sizes
 * sent must agree with the planes' lengths.
 */
#include <cstdio>
#include <cstdlib>

#include "picture/decode_apart.h"
#include "picture/own_program.h"

namespace picture {
namespace detail {

bool send_answer(int fd, bool ok, const Grey& grey, const std::string& error) {
  if (!ok) {
    const std::string head = "error " + std::to_string(error.size()) + "\n";
    return write_all(fd, head.data(), head.size()) && write_all(fd, error.data(), error.size());
  }
  // Five ints of at most 11 characters, with "ok", the spaces, the line feed and the final NUL,
  // come to 64.
  char head[128];
  const int n = std::snprintf(head, sizeof head, "ok %d %d %d %d %d\n", grey.width, grey.height,
                              grey.salience_width, grey.salience_height, grey.orientation);
  return write_all(fd, head, static_cast<std::size_t>(n)) &&
         write_all(fd, grey.value.data(), grey.value.size() * sizeof(float)) &&
         write_all(fd, grey.salience.data(), grey.salience.size() * sizeof(float));
}

double decode_seconds() {
  const char* text = std::getenv("EPD_TEST_DECODE_SECONDS");
  char* end = nullptr;
  // "2.5" gives 2.5; "2.5s" leaves end on the s, so the default holds.
  const double given = text ? std::strtod(text, &end) : 0;
  // Only ever a lower bound than the one the README promises.
  return text && end != text && *end == '\0' && given > 0 && given < kMaxDecodeSeconds
             ? given
             : kMaxDecodeSeconds;
}

}  // namespace detail
}  // namespace picture
