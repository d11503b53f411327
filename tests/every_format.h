// One picture in every format the pipeline reads, for the `epd serve` test and goal run that
// show them all to one sign: colour drawings written by libvips (GIF, WebP, HEIC, AVIF, TIFF), by
// libpng and libjpeg, by the tests' own writers (BMP, PNM) and as SVG text.
#ifndef EPD_TESTS_EVERY_FORMAT_H
#define EPD_TESTS_EVERY_FORMAT_H

#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli_testing.h"

namespace everyformat {

struct Picture {
  std::string format;
  std::vector<uint8_t> bytes;
  bool module;  // decoded by a module's libraries (decode_apart decodes it in a child)
};

// A colour drawing of `width` x `height`: a sky gradient, a disc and bars, so that every
// format's frame is a different, busy one.
inline clitest::Pixels drawing(int width, int height, int seed) {
  clitest::Pixels p{width, height, 3, {}};
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const int dx = x - width / 2 - seed * 7, dy = y - height / 2;
      const bool disc = dx * dx + dy * dy < (height * height) / 9;
      const bool bar = (x / (8 + seed)) % 3 == 0 && y > height * 3 / 4;
      p.data.push_back(static_cast<uint8_t>(disc ? 230 : bar ? 20 : 60 + 150 * x / width));
      p.data.push_back(static_cast<uint8_t>(disc ? 120 : bar ? 20 : 90 + 120 * y / height));
      p.data.push_back(static_cast<uint8_t>(disc ? 30 : bar ? 40 : 200 - 100 * y / height));
    }
  }
  return p;
}

// `p` in the format of `suffix` (".webp[Q=80]"), written by libvips; empty where it cannot.
inline std::vector<uint8_t> vips_saved(const clitest::Pixels& p, const char* suffix) {
  static const bool started = vips_init("epd-test") == 0;
  if (!started) return {};
  VipsImage* image = vips_image_new_from_memory_copy(p.data.data(), p.data.size(), p.width,
                                                     p.height, p.channels, VIPS_FORMAT_UCHAR);
  if (!image) return {};
  void* buffer = nullptr;
  std::size_t length = 0;
  std::vector<uint8_t> bytes;
  if (vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr) == 0) {
    bytes.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    g_free(buffer);
  } else {
    vips_error_clear();
  }
  g_object_unref(image);
  return bytes;
}

// The bytes as base64, for a layout's picture `data`.
inline std::string base64(const std::vector<uint8_t>& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = uint32_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= uint32_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += digits[n >> 18 & 63];
    out += digits[n >> 12 & 63];
    out += i + 1 < bytes.size() ? digits[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

// Every format, each a drawing of its own (so that each is a new frame); one whose encoder this
// machine's libvips lacks is left out (its `bytes` empty).
inline std::vector<Picture> every_format(int seed = 0) {
  int n = seed;
  const auto p = [&n] { return drawing(600, 400, n++); };
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='300' height='200'>"
      "<rect width='300' height='200' fill='#8ab'/><circle cx='" +
      std::to_string(150 + n * 7) +
      "' cy='100' r='60' fill='#e73'/><rect x='10' y='160' width='280' height='20'/></svg>";
  return {
      {"PNG", clitest::png_bytes(p()), false},
      {"JPEG", clitest::jpeg_bytes(p(), 85), false},
      {"GIF", vips_saved(p(), ".gif"), false},
      {"BMP", clitest::bmp_bytes(p()), false},
      {"PNM", clitest::pnm_bytes(p()), false},
      {"WebP", vips_saved(p(), ".webp[Q=80]"), true},
      {"HEIC", vips_saved(p(), ".heic[Q=60]"), true},
      {"AVIF", vips_saved(p(), ".avif[Q=50]"), true},
      {"TIFF", vips_saved(p(), ".tif[compression=deflate]"), true},
      {"SVG", std::vector<uint8_t>(svg.begin(), svg.end()), true},
  };
}

}  // namespace everyformat

#endif
