// What the decoders of both modules share (the one over libvips and librsvg, and the one over
// the formats' own libraries, libwebp and libheif): the view's scale, the time, pixel and
// memory bounds, and the averaging of rows in linear light. Internal to the picture library.
#ifndef EPD_PICTURE_DECODER_PARTS_H
#define EPD_PICTURE_DECODER_PARTS_H

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "picture/linear.h"
#include "picture/picture.h"
#include "picture/salience.h"
#include "picture/vips_levels.h"

namespace picture {
namespace parts {

using detail::kBlue;
using detail::kGreen;
using detail::kRed;
using detail::linear16;

// The view's size, which the picture library gives with each picture.
struct ViewSize {
  int width, height;
};

// How far the view shrinks the upright picture at most.
inline double needed_scale(double width, double height, const Options& options, ViewSize view) {
  const bool turned = options.rotate == 90 || options.rotate == 270;
  const double w = turned ? height : width, h = turned ? width : height;
  const double sx = view.width / w, sy = view.height / h;
  return options.fit == Fit::Contain ? std::min(sx, sy) : std::max(sx, sy);
}

using Clock = std::chrono::steady_clock;

inline bool out_of_time(Clock::time_point start, std::string& error) {
  if (Clock::now() - start <= std::chrono::duration<double>(kMaxDecodeSeconds)) return false;
  error = "decoding took longer than " + std::to_string(int(kMaxDecodeSeconds)) + " s";
  return true;
}

inline bool too_many_pixels(long long width, long long height, std::string& error) {
  if (width > 0 && height > 0 && double(width) * double(height) <= double(kMaxPixels)) return false;
  error = std::to_string(width) + " x " + std::to_string(height) + " pixels: more than the " +
          std::to_string(kMaxPixels / (1 << 20)) + " megapixels allowed";
  return true;
}

inline std::string megabytes(double bytes) {
  return std::to_string(static_cast<long long>(std::ceil(bytes / (1 << 20)))) + " MB";
}

// Whether decoding would hold more than `max_bytes` at once, with the reason in `error`.
inline bool too_much_memory(double need, std::size_t max_bytes, long long width, long long height,
                            std::string& error) {
  if (need <= static_cast<double>(max_bytes)) return false;
  error = std::to_string(width) + " x " + std::to_string(height) + " pixels would need " +
          megabytes(need) + " to decode, more than the " + megabytes(double(max_bytes)) +
          " allowed";
  return true;
}

// What of a WebP file decides what libwebp holds while it decodes: a lossless picture is
// decoded whole, four bytes a pixel, however small it is shown (its references reach back
// anywhere); the alpha plane of a lossy one is decoded whole too, a byte a pixel; an
// animation is composed on a canvas of the picture's size.
struct WebpShape {
  bool lossless = false, alpha = false, animated = false;
};

inline WebpShape webp_shape(const uint8_t* data, std::size_t size) {
  WebpShape shape;
  auto le32 = [&](std::size_t at) {
    return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
           uint32_t(data[at + 3]) << 24;
  };
  // The chunks from `at` to `end`, and those inside each frame of an animation.
  auto scan = [&](std::size_t at, std::size_t end, auto& self) -> void {
    while (at + 8 <= end) {
      const uint8_t* fourcc = data + at;
      const std::size_t length = le32(at + 4), payload = at + 8;
      if (length > end - payload) break;  // cut short: libwebp says so when it reads it
      if (!std::memcmp(fourcc, "VP8L", 4)) shape.lossless = true;
      if (!std::memcmp(fourcc, "ALPH", 4)) shape.alpha = true;
      if (!std::memcmp(fourcc, "VP8X", 4) && length >= 1) {
        if (data[payload] & 0x10) shape.alpha = true;
        if (data[payload] & 0x02) shape.animated = true;
      }
      if (!std::memcmp(fourcc, "ANMF", 4)) {
        shape.animated = true;
        if (length > 16) self(payload + 16, payload + length, self);
      }
      at = payload + length + (length & 1);
    }
  };
  if (size >= 12) scan(12, size, scan);
  return shape;
}

inline bool quarter_turned(int orientation) { return orientation >= 5; }

// One row of 16-bit RGB samples, `bands` a pixel (the fourth alpha), into the salience plane.
inline void salience_row(const uint16_t* p, int bands, bool alpha, detail::SalienceRows& salience,
                         long long y) {
  salience.row(y, [&](long long x, unsigned& r, unsigned& g, unsigned& b) {
    const uint16_t* q = p + x * bands;
    r = q[0] >> 8, g = q[1] >> 8, b = q[2] >> 8;
    return alpha ? q[3] / 65535.0f : 1.0f;
  });
}

// Rows of 16-bit sRGB samples (grey, grey and alpha, RGB or RGBA) averaged down in linear light
// by a whole factor as they arrive, composited on white, into `out`; the salience plane is
// filled from colour rows on the way.
class Averager {
 public:
  Averager(long long w, long long h, int factor, int bands, Grey& out)
      : w_(w),
        h_(h),
        factor_(factor),
        bands_(bands),
        alpha_(bands == 2 || bands >= 4),
        colour_(bands >= 3 ? 3 : 1),
        ow_(static_cast<int>((w + factor - 1) / factor)),
        out_(out),
        lin_(linear16()),
        sum_(static_cast<std::size_t>(ow_)),
        salience_(colour_ == 3 ? w : 0, h) {
    out.width = ow_;
    out.height = static_cast<int>((h + factor - 1) / factor);
    out.value.assign(static_cast<std::size_t>(ow_) * out.height, 1.0f);
  }

  void row(const uint16_t* p, int y) {
    if (y % factor_ == 0) std::fill(sum_.begin(), sum_.end(), 0.0f);
    if (colour_ == 3) salience_row(p, bands_, alpha_, salience_, y);
    // Each box's columns in turn, without a division a pixel (the sums as before, in order).
    float* sum = sum_.data();
    for (long long x0 = 0; x0 < w_; x0 += factor_, sum++) {
      const long long x1 = std::min<long long>(w_, x0 + factor_);
      for (long long x = x0; x < x1; x++, p += bands_) {
        const float luma = colour_ == 3
                               ? kRed * lin_[p[0]] + kGreen * lin_[p[1]] + kBlue * lin_[p[2]]
                               : lin_[p[0]];
        const float a = alpha_ ? p[colour_] / 65535.0f : 1.0f;
        *sum += a * luma + (1.0f - a);
      }
    }
    if ((y + 1) % factor_ == 0 || y + 1 == h_) {
      const int oy = y / factor_;
      const int rows = y - oy * factor_ + 1;
      float* dst = &out_.value[static_cast<std::size_t>(oy) * ow_];
      for (int ox = 0; ox < ow_; ox++) {
        const long long columns =
            std::min<long long>(factor_, w_ - static_cast<long long>(ox) * factor_);
        dst[ox] = sum_[static_cast<std::size_t>(ox)] / float(rows * columns);
      }
    }
  }

  void finish() {
    if (colour_ == 3) salience_.finish(out_);
  }

 private:
  const long long w_, h_;
  const int factor_, bands_;
  const bool alpha_;
  const int colour_, ow_;
  Grey& out_;
  const float* lin_;
  std::vector<float> sum_;
  detail::SalienceRows salience_;
};

// The 16-bit level of each 8-bit one, as libvips widens them (vips_levels.h).
inline const uint16_t* sixteen_bit_levels() {
  static const auto levels = [] {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; i++) table[i] = detail::vips_sixteen_bit_level(i);
    return table;
  }();
  return levels.data();
}

}  // namespace parts
}  // namespace picture

#endif
