// The generator's drawing surface: an upright 1-bit picture (true = ink) with the few shapes
// the pictures need. Knows nothing of the panel's byte layouts; those live in layout.h.
#ifndef PICGEN_BITMAP_H
#define PICGEN_BITMAP_H

#include <cstdint>
#include <vector>

namespace picgen {

// An inclusive rectangle of columns x0..x1 and lines y0..y1; empty when x1 < x0.
struct Box {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  bool empty() const { return x1 < x0 || y1 < y0; }
  int width() const { return empty() ? 0 : x1 - x0 + 1; }
  int height() const { return empty() ? 0 : y1 - y0 + 1; }
  bool contains(const Box& other) const {
    return other.empty() || (other.x0 >= x0 && other.x1 <= x1 && other.y0 >= y0 && other.y1 <= y1);
  }
  bool operator==(const Box& o) const {
    return (empty() && o.empty()) || (x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1);
  }
};

// Radii of a rounded rectangle's corners: top left, top right, bottom left, bottom right.
struct Corners {
  int tl = 0, tr = 0, bl = 0, br = 0;
};

class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(int width, int height) : width_(width), height_(height), ink_(width * height, 0) {}

  int width() const { return width_; }
  int height() const { return height_; }

  // Outside the picture: reads as paper, writes are dropped.
  bool at(int x, int y) const {
    return x >= 0 && y >= 0 && x < width_ && y < height_ && ink_[y * width_ + x] != 0;
  }
  void set(int x, int y, bool ink = true) {
    if (x >= 0 && y >= 0 && x < width_ && y < height_) ink_[y * width_ + x] = ink ? 1 : 0;
  }

  void fill(bool ink);
  void fill_rect(const Box& box, bool ink = true);
  // Corner arcs are quarter circles tested at pixel centres, so the shape spans the box exactly.
  void fill_round_rect(const Box& box, Corners radii, bool ink = true);
  // The largest ellipse that fits the box, tested at pixel centres.
  void fill_ellipse(const Box& box, bool ink = true);
  // A square turned 45 degrees: |dx| + |dy| <= radius around (cx, cy).
  void fill_diamond(int cx, int cy, int radius, bool ink = true);

  // Every ink pixel of `src`, placed with its top left at (x, y), becomes `ink` here.
  void stamp(const Bitmap& src, int x, int y, bool ink = true);

  // The smallest box holding all ink within `area` (the whole picture by default).
  Box ink_box() const;
  Box ink_box(const Box& area) const;
  long ink_count() const;

 private:
  int width_ = 0, height_ = 0;
  std::vector<uint8_t> ink_;
};

// Ink grown by `r` pixels in every direction (a square pen).
Bitmap dilate(const Bitmap& src, int r);
// Ink shrunk by `r` pixels (a square pen).
Bitmap erode(const Bitmap& src, int r);
// Ink of `a` that is not ink of `b` (same size).
Bitmap minus(const Bitmap& a, const Bitmap& b);

}  // namespace picgen

#endif
