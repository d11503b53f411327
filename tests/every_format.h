// One picture in every format the pipeline reads, for the `epd serve` test and goal run that
// show them all to one sign: the same colour drawing written by libvips (JPEG, GIF, WebP, HEIC,
// AVIF, TIFF), by libpng (PNG), by hand (BMP, PNM) and as SVG text.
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

inline void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An uncompressed 24-bit BMP, rows bottom up, each padded to four bytes.
inline std::vector<uint8_t> bmp(const clitest::Pixels& p) {
  const uint32_t row = (static_cast<uint32_t>(p.width) * 3 + 3) & ~3u;
  std::vector<uint8_t> out = {'B', 'M'};
  put_le(out, 54 + row * p.height, 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  put_le(out, 40, 4);
  put_le(out, static_cast<uint32_t>(p.width), 4);
  put_le(out, static_cast<uint32_t>(p.height), 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  for (int i = 0; i < 6; i++) put_le(out, 0, 4);
  for (int y = p.height - 1; y >= 0; y--) {
    for (int x = 0; x < p.width; x++) {
      const uint8_t* px = &p.data[(static_cast<std::size_t>(y) * p.width + x) * 3];
      out.push_back(px[2]), out.push_back(px[1]), out.push_back(px[0]);
    }
    for (uint32_t pad = static_cast<uint32_t>(p.width) * 3; pad < row; pad++) out.push_back(0);
  }
  return out;
}

inline std::vector<uint8_t> ppm(const clitest::Pixels& p) {
  const std::string head =
      "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
  std::vector<uint8_t> out(head.begin(), head.end());
  out.insert(out.end(), p.data.begin(), p.data.end());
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
      {"JPEG", vips_saved(p(), ".jpg[Q=85]"), false},
      {"GIF", vips_saved(p(), ".gif"), false},
      {"BMP", bmp(p()), false},
      {"PNM", ppm(p()), false},
      {"WebP", vips_saved(p(), ".webp[Q=80]"), true},
      {"HEIC", vips_saved(p(), ".heic[Q=60]"), true},
      {"AVIF", vips_saved(p(), ".avif[Q=50]"), true},
      {"TIFF", vips_saved(p(), ".tif[compression=deflate]"), true},
      {"SVG", std::vector<uint8_t>(svg.begin(), svg.end()), true},
  };
}

}  // namespace everyformat

#endif
