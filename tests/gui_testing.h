// Helpers for the drawing library's tests: a canvas whose buffer has guard bytes behind it and
// prints as ASCII art, and small fonts built from pictures.
//
// Pictures use one character per pixel, '#' for black (a clear bit) and '.' for white, one
// line per buffer row, so a failing comparison shows both pictures.
#ifndef EPD_TESTS_GUI_TESTING_H
#define EPD_TESTS_GUI_TESTING_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "gui/epd_gui.h"

namespace guitest {

using Point = std::pair<int, int>;  // (x, y)
using Points = std::vector<Point>;

// Joins picture rows, one '\n' after each.
inline std::string art(std::initializer_list<const char*> rows) {
  std::string out;
  for (const char* row : rows) {
    out += row;
    out += '\n';
  }
  return out;
}

// An all-white picture of w x h pixels.
inline std::string blank(int w, int h) {
  std::string out;
  for (int y = 0; y < h; ++y) out += std::string(static_cast<size_t>(w), '.') + '\n';
  return out;
}

// A buffer of width x height pixels followed by guard bytes, with Image set up over it.
class Canvas {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kGuardByte = 0x5A;

  Canvas(uint16_t width, uint16_t height, uint16_t rotate, uint8_t mirror, uint8_t fill = 0xFF)
      : width_(width),
        height_(height),
        row_bytes_((width + 7) / 8),
        mem_(static_cast<size_t>(row_bytes_) * height + kGuard, kGuardByte) {
    std::fill(mem_.begin(), mem_.begin() + static_cast<std::ptrdiff_t>(size()), fill);
    Image_Init(mem_.data(), width, height, rotate, COLOR_WHITE);
    Gui_SetMirror(mirror);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  uint8_t* data() { return mem_.data(); }
  const uint8_t* data() const { return mem_.data(); }
  size_t size() const { return static_cast<size_t>(row_bytes_) * height_; }
  int row_bytes() const { return row_bytes_; }

  // Buffer pixel (X, Y) is black.
  bool black(int X, int Y) const {
    return (mem_[static_cast<size_t>(Y) * row_bytes_ + X / 8] & (0x80 >> (X % 8))) == 0;
  }

  // The buffer rows as a picture; a part of it when a region is given.
  std::string picture() const { return picture(0, 0, width_, height_); }
  std::string picture(int X0, int Y0, int w, int h) const {
    std::string out;
    for (int Y = Y0; Y < Y0 + h; ++Y) {
      for (int X = X0; X < X0 + w; ++X) out += black(X, Y) ? '#' : '.';
      out += '\n';
    }
    return out;
  }

  // Every black buffer pixel, row by row.
  Points black_pixels() const {
    Points out;
    for (int Y = 0; Y < height_; ++Y) {
      for (int X = 0; X < width_; ++X) {
        if (black(X, Y)) out.emplace_back(X, Y);
      }
    }
    return out;
  }

  bool guard_intact() const {
    for (size_t i = size(); i < mem_.size(); ++i) {
      if (mem_[i] != kGuardByte) return false;
    }
    return true;
  }

 private:
  int width_;
  int height_;
  int row_bytes_;
  std::vector<uint8_t> mem_;
};

// The demo's canvas: a 128 x 296 buffer with rotation 90 and the default mirror, seen by
// callers as 296 x 128. Canvas pixel (x, y) is bit 7 - (y mod 8) of byte x * 16 + y / 8.
class DemoCanvas : public Canvas {
 public:
  static constexpr int kWidth = 296;
  static constexpr int kHeight = 128;

  DemoCanvas() : Canvas(128, 296, 90, FLIP_X) {}

  bool canvas_black(int x, int y) const {
    return (data()[x * 16 + y / 8] & (0x80 >> (y % 8))) == 0;
  }
  // Every black canvas pixel, sorted by (x, y).
  Points canvas_black_pixels() const {
    Points out;
    for (int x = 0; x < kWidth; ++x) {
      for (int y = 0; y < kHeight; ++y) {
        if (canvas_black(x, y)) out.emplace_back(x, y);
      }
    }
    return out;
  }
  std::string canvas_picture(int x0, int y0, int w, int h) const {
    std::string out;
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) out += canvas_black(x, y) ? '#' : '.';
      out += '\n';
    }
    return out;
  }
};

// A font over a table of exactly 95 glyphs on the heap, blank until glyphs are drawn in, so
// that a read outside the table is caught by the address sanitizer.
class TestFont {
 public:
  TestFont(uint16_t width, uint16_t height)
      : row_bytes_((width + 7) / 8),
        table_(static_cast<size_t>(kFontGlyphs) * height * row_bytes_, 0),
        desc_{table_.data(), width, height} {}
  TestFont(const TestFont&) = delete;
  TestFont& operator=(const TestFont&) = delete;

  // Rows of the glyph of c, top first, '#' for ink; missing rows and columns stay blank.
  TestFont& glyph(char c, std::initializer_list<const char*> rows) {
    int r = 0;
    for (const char* row : rows) {
      for (int k = 0; row[k] != '\0'; ++k) {
        if (row[k] == '#') ink(c, k, r);
      }
      ++r;
    }
    return *this;
  }
  TestFont& ink(char c, int col, int row) {
    const size_t glyph = static_cast<size_t>(static_cast<unsigned char>(c) - kFontFirstChar) *
                         desc_.GlyphHeight * row_bytes_;
    table_.at(glyph + static_cast<size_t>(row) * row_bytes_ + col / 8) |=
        static_cast<uint8_t>(0x80 >> (col % 8));
    return *this;
  }

  const FontDesc* get() const { return &desc_; }

 private:
  int row_bytes_;
  std::vector<uint8_t> table_;
  FontDesc desc_;
};

}  // namespace guitest

#endif
