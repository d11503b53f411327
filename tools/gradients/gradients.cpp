/*
 * Builds the test pictures in memory and encodes them as PNG. Each picture is a small function of
 * x and y that make() runs over the pixels row by row, and png() relies on that packed order.
 * Functions working in linear light pass through encode(), while level-ramp computes its stored
 * level directly.
 */
#include "gradients.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gradients {

namespace {

uint8_t encode(double linear) {
  linear = std::min(1.0, std::max(0.0, linear));
  // The sRGB curve: linear 0.5 gives about 0.735, stored as 188.
  const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return static_cast<uint8_t>(std::lround(v * 255));
}

template <typename F>
Gradient make(const std::string& name, F light) {
  Gradient g{name, {}};
  g.level.reserve(kWidth * kHeight);
  for (int y = 0; y < kHeight; y++) {
    for (int x = 0; x < kWidth; x++) g.level.push_back(light(x, y));
  }
  return g;
}

}  // namespace

std::vector<Gradient> all() {
  // "steps" relies on integer division: x * 8 / 296 goes up by one every 37 columns, so x = 37 is
  // in band 1, at 3/16.
  return {
      make("linear-ramp", [](int x, int) { return encode(x / double(kWidth - 1)); }),
      make("level-ramp",
           [](int x, int) { return static_cast<uint8_t>(std::lround(255.0 * x / (kWidth - 1))); }),
      make("vertical-ramp", [](int, int y) { return encode(y / double(kHeight - 1)); }),
      make("radial",
           [](int x, int y) {
             const double dx = (x - (kWidth - 1) / 2.0) / (kWidth / 2.0),
                          dy = (y - (kHeight - 1) / 2.0) / (kHeight / 2.0);
             return encode(1 - std::sqrt(dx * dx + dy * dy) / std::sqrt(2.0));
           }),
      make("steps", [](int x, int) { return encode((2 * (x * 8 / kWidth) + 1) / 16.0); }),
  };
}

std::vector<uint8_t> png(const Gradient& gradient) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With no buffer this call only reports the size needed; stride 0 means rows without padding.
  png_image_write_to_memory(&image, nullptr, &size, 0, gradient.level.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, gradient.level.data(), 0, nullptr);
  out.resize(size);
  return out;
}

}  // namespace gradients
