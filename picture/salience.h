// What draws the eye beyond detail, for --gravity attention: colour and skin, measured by the
// decoders while they still see the colour samples, averaged into a coarse plane (Grey's
// salience) as the rows arrive. Header only, so that the libvips module needs nothing more of
// the picture library. Internal to the picture library.
#ifndef EPD_PICTURE_SALIENCE_H
#define EPD_PICTURE_SALIENCE_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "picture/picture.h"

namespace picture {
namespace detail {

// The plane's cells along the picture's longer side: as fine as attention measures detail.
constexpr int kSalienceCells = 200;

// One pixel of 8-bit sRGB, in 1/510ths: its colourfulness (max - min, so 255 for a pure
// primary, which counts as half) plus 510 where it lies in skin's range of chroma (Cb 77..127,
// Cr 133..173 in the JPEG's YCbCr, whatever the skin's lightness or the people's).
inline unsigned salience_of(unsigned r, unsigned g, unsigned b) {
  const unsigned most = std::max(r, std::max(g, b)), least = std::min(r, std::min(g, b));
  // Cb and Cr less 128, times 256.
  const int cb = -43 * int(r) - 85 * int(g) + 128 * int(b);
  const int cr = 128 * int(r) - 107 * int(g) - 21 * int(b);
  const bool skin = cb >= -51 * 256 && cb <= -1 * 256 && cr >= 5 * 256 && cr <= 45 * 256;
  return most - least + (skin ? 510u : 0u);
}

// The plane of a picture of width x height pixels as it was stored, filled a row at a time:
// cell (i, j) of the plane's cells_x x cells_y stands for the part of the picture from
// i / cells_x to (i + 1) / cells_x of its width and j / cells_y to (j + 1) / cells_y of its
// height, whatever size the picture is averaged to later, and holds the mean salience (0 none
// .. 1.5 colourful skin) of the pixels whose centres fall in it. Where the cells are 2 pixels
// or more a side, the mean is taken over every `pick`th pixel of every `pick`th row, a lattice
// fine enough to give each cell several (at least one) of its pixels: measuring every pixel
// would cost a tenth of the decoding, for a plane this coarse. Memory grows with the width:
// one row of cells is summed at a time.
class SalienceRows {
 public:
  SalienceRows(long long width, long long height) : width_(width), height_(height) {
    if (width <= 0 || height <= 0) return;
    const long long longer = std::max(width, height);
    const long long step = (longer + kSalienceCells - 1) / kSalienceCells;
    cells_x_ = static_cast<int>((width + step - 1) / step);
    cells_y_ = static_cast<int>((height + step - 1) / step);
    // Any span of `pick` pixels or more holds a pixel of the lattice.
    const long long extent = std::min(width / cells_x_, height / cells_y_);
    pick_ = extent >= 2 ? std::max<long long>(2, extent / 3) : 1;
    for (long long x = 0; x < width; x += pick_) {
      const int i = static_cast<int>((2 * x + 1) * cells_x_ / (2 * width));
      if (first_.empty() || i != static_cast<int>(first_.size()) - 1) first_.push_back(x);
    }
    first_.push_back(width);
    sum_.assign(static_cast<std::size_t>(cells_x_), 0);
    plane_.assign(static_cast<std::size_t>(cells_x_) * cells_y_, 0.0f);
  }

  // Row y, every row in turn from the top: `rgb(x, r, g, b)` sets pixel x's 8-bit sRGB samples
  // and gives its opacity (0..1). A pixel partly transparent is composited on white, which
  // draws no eye: its salience is weighed by its opacity.
  template <typename Rgb>
  void row(long long y, Rgb rgb) {
    if (cells_x_ == 0) return;
    if (y % pick_ == 0) {
      rows_++;
      for (int i = 0; i < cells_x_; i++) {
        uint64_t total = 0;
        for (long long x = first_[i]; x < first_[i + 1]; x += pick_) {
          unsigned r, g, b;
          const float alpha = rgb(x, r, g, b);
          const unsigned s = salience_of(r, g, b);
          total += alpha >= 1.0f ? s : static_cast<unsigned>(s * std::max(0.0f, alpha) + 0.5f);
        }
        sum_[static_cast<std::size_t>(i)] += total;
      }
    }
    const bool last = y + 1 == height_ || cell_row(y + 1) != cell_row(y);
    if (!last) return;
    float* dst = &plane_[static_cast<std::size_t>(cell_row(y)) * cells_x_];
    for (int i = 0; i < cells_x_; i++) {
      const double count = double((first_[i + 1] - first_[i] + pick_ - 1) / pick_) * double(rows_);
      dst[i] = count > 0 ? static_cast<float>(double(sum_[i]) / (510.0 * count)) : 0.0f;
    }
    std::fill(sum_.begin(), sum_.end(), 0);
    rows_ = 0;
  }

  // The plane into `out`, once every row is in.
  void finish(Grey& out) {
    out.salience = std::move(plane_);
    out.salience_width = cells_x_;
    out.salience_height = cells_y_;
  }

 private:
  int cell_row(long long y) const {
    return static_cast<int>((2 * y + 1) * cells_y_ / (2 * height_));
  }

  long long width_, height_;
  int cells_x_ = 0, cells_y_ = 0;
  long long pick_ = 1;
  long long rows_ = 0;            // rows summed into the current row of cells
  std::vector<long long> first_;  // per cell: its first column of the lattice; then the width
  std::vector<uint64_t> sum_;     // the current row of cells
  std::vector<float> plane_;
};

}  // namespace detail
}  // namespace picture

#endif
