// Light as the picture pipeline computes with it: sRGB samples to linear light and the sRGB
// primaries' share of luminance. One definition for every decoder, so that a picture decoded
// by our own decoders and one decoded through libvips give the same grey. Internal to the
// picture library.
#ifndef EPD_PICTURE_LINEAR_H
#define EPD_PICTURE_LINEAR_H

#include <cmath>
#include <vector>

namespace picture {
namespace detail {

// The sRGB primaries' share of luminance, in linear light.
constexpr float kRed = 0.2126f, kGreen = 0.7152f, kBlue = 0.0722f;

inline float srgb_to_linear(double v) {
  return static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

// Linear light of each 8-bit and each 16-bit sample, made once for the process.
inline const float* linear8() {
  static const std::vector<float> table = [] {
    std::vector<float> t(256);
    for (int i = 0; i < 256; i++) t[i] = srgb_to_linear(i / 255.0);
    return t;
  }();
  return table.data();
}

inline const float* linear16() {
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (int i = 0; i < 65536; i++) t[i] = srgb_to_linear(i / 65535.0);
    return t;
  }();
  return table.data();
}

}  // namespace detail
}  // namespace picture

#endif
