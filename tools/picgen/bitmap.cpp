/*
 * Draws, combines and measures 1-bit pictures. The shapes and stamp() write pixel by pixel through
 * set(), which drops what falls outside, so a box may overhang the picture. dilate(), erode() and
 * minus() leave their inputs alone and return a new picture, so calls can be nested: minus(g,
 * erode(g, 2)) is an outline.
 */
#include "bitmap.h"

#include <algorithm>

namespace picgen {

void Bitmap::fill(bool ink) { std::fill(ink_.begin(), ink_.end(), ink ? 1 : 0); }

void Bitmap::fill_rect(const Box& box, bool ink) {
  for (int y = box.y0; y <= box.y1; y++)
    for (int x = box.x0; x <= box.x1; x++) set(x, y, ink);
}

void Bitmap::fill_round_rect(const Box& box, Corners radii, bool ink) {
  // Work in doubled coordinates so pixel centres are integers: no rounding to argue about.
  auto outside_corner = [](int px2, int py2, int cx2, int cy2, int r) {
    long dx = px2 - cx2, dy = py2 - cy2;
    // r is in whole pixels, so the square of its doubled length is 4 * r * r. With r = 8 and the
    // box starting at 0, pixel (0, 0) has its centre at (1, 1) against (16, 16): 450 > 256,
    // outside. Pixel (2, 2) gives 242, inside.
    return dx * dx + dy * dy > 4L * r * r;
  };
  for (int y = box.y0; y <= box.y1; y++) {
    for (int x = box.x0; x <= box.x1; x++) {
      const int px2 = 2 * x + 1, py2 = 2 * y + 1;
      const int left2 = 2 * box.x0, right2 = 2 * (box.x1 + 1);
      const int top2 = 2 * box.y0, bottom2 = 2 * (box.y1 + 1);
      bool out = false;
      if (radii.tl && px2 < left2 + 2 * radii.tl && py2 < top2 + 2 * radii.tl)
        out = outside_corner(px2, py2, left2 + 2 * radii.tl, top2 + 2 * radii.tl, radii.tl);
      else if (radii.tr && px2 > right2 - 2 * radii.tr && py2 < top2 + 2 * radii.tr)
        out = outside_corner(px2, py2, right2 - 2 * radii.tr, top2 + 2 * radii.tr, radii.tr);
      else if (radii.bl && px2 < left2 + 2 * radii.bl && py2 > bottom2 - 2 * radii.bl)
        out = outside_corner(px2, py2, left2 + 2 * radii.bl, bottom2 - 2 * radii.bl, radii.bl);
      else if (radii.br && px2 > right2 - 2 * radii.br && py2 > bottom2 - 2 * radii.br)
        out = outside_corner(px2, py2, right2 - 2 * radii.br, bottom2 - 2 * radii.br, radii.br);
      // Pixels cut off at a corner keep what they had, whichever ink is drawn.
      if (!out) set(x, y, ink);
    }
  }
}

void Bitmap::fill_ellipse(const Box& box, bool ink) {
  // Doubled coordinates again; inside when (dx/a)^2 + (dy/b)^2 <= 1, cross-multiplied.
  const long a = box.width(), b = box.height();  // the doubled half-axes
  // For columns 11..19 the doubled centre is 31 and a is 9, so column 11 lies at -8, just inside.
  const long cx2 = box.x0 + box.x1 + 1, cy2 = box.y0 + box.y1 + 1;
  for (int y = box.y0; y <= box.y1; y++) {
    for (int x = box.x0; x <= box.x1; x++) {
      const long dx = 2 * x + 1 - cx2, dy = 2 * y + 1 - cy2;
      if (dx * dx * b * b + dy * dy * a * a <= a * a * b * b) set(x, y, ink);
    }
  }
}

void Bitmap::fill_diamond(int cx, int cy, int radius, bool ink) {
  for (int dy = -radius; dy <= radius; dy++) {
    // Radius 3 gives rows of 1, 3, 5, 7, 5, 3 and 1 pixels.
    const int half = radius - (dy < 0 ? -dy : dy);
    for (int dx = -half; dx <= half; dx++) set(cx + dx, cy + dy, ink);
  }
}

// Paper in src is transparent; with ink false, the shape of src is erased from this picture.
void Bitmap::stamp(const Bitmap& src, int x, int y, bool ink) {
  for (int sy = 0; sy < src.height(); sy++)
    for (int sx = 0; sx < src.width(); sx++)
      if (src.at(sx, sy)) set(x + sx, y + sy, ink);
}

Box Bitmap::ink_box() const { return ink_box(Box{0, 0, width_ - 1, height_ - 1}); }

Box Bitmap::ink_box(const Box& area) const {
  Box found;
  bool any = false;
  for (int y = std::max(area.y0, 0); y <= std::min(area.y1, height_ - 1); y++) {
    for (int x = std::max(area.x0, 0); x <= std::min(area.x1, width_ - 1); x++) {
      if (!at(x, y)) continue;
      // The first hit replaces the empty default, whose x0 of 0 would otherwise win the minimum.
      // Without ink the box stays empty.
      if (!any) {
        found = Box{x, y, x, y};
        any = true;
      }
      found.x0 = std::min(found.x0, x);
      found.x1 = std::max(found.x1, x);
      found.y0 = std::min(found.y0, y);
      found.y1 = std::max(found.y1, y);
    }
  }
  return found;
}

long Bitmap::ink_count() const { return std::count(ink_.begin(), ink_.end(), 1); }

// The result keeps the size of src, so growth past the edge is lost unless the caller pads first.
Bitmap dilate(const Bitmap& src, int r) {
  Bitmap out(src.width(), src.height());
  for (int y = 0; y < src.height(); y++)
    for (int x = 0; x < src.width(); x++)
      if (src.at(x, y)) out.fill_rect(Box{x - r, y - r, x + r, y + r});
  return out;
}

Bitmap erode(const Bitmap& src, int r) {
  Bitmap out(src.width(), src.height());
  for (int y = 0; y < src.height(); y++) {
    for (int x = 0; x < src.width(); x++) {
      // Beyond the edge at() reads paper, so with r of 1 or more, ink touching the border shrinks
      // from that side too.
      bool all = true;
      for (int dy = -r; dy <= r && all; dy++)
        for (int dx = -r; dx <= r && all; dx++) all = src.at(x + dx, y + dy);
      out.set(x, y, all);
    }
  }
  return out;
}

// One-sided: finding every difference takes both minus(a, b) and minus(b, a).
Bitmap minus(const Bitmap& a, const Bitmap& b) {
  Bitmap out(a.width(), a.height());
  for (int y = 0; y < a.height(); y++)
    for (int x = 0; x < a.width(); x++) out.set(x, y, a.at(x, y) && !b.at(x, y));
  return out;
}

}  // namespace picgen
