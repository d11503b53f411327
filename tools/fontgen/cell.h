// A glyph cell as the generator handles it: one byte per pixel, so that rendering, hand-drawn
// glyphs and checks work on the same simple grid before it is packed into table bytes.
#ifndef FONTGEN_CELL_H
#define FONTGEN_CELL_H

#include <cstdint>
#include <string>
#include <vector>

struct Cell {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> ink;  // row-major, 1 = ink

  Cell() = default;
  Cell(int w, int h) : width(w), height(h), ink(static_cast<size_t>(w) * h, 0) {}

  bool at(int col, int row) const { return ink[static_cast<size_t>(row) * width + col] != 0; }
  void set(int col, int row, bool on) { ink[static_cast<size_t>(row) * width + col] = on; }

  bool row_has_ink(int row) const {
    for (int c = 0; c < width; ++c)
      if (at(c, row)) return true;
    return false;
  }
  // First and last inked row, or -1 for both when the cell is empty.
  void ink_rows(int& first, int& last) const {
    first = last = -1;
    for (int r = 0; r < height; ++r)
      if (row_has_ink(r)) {
        if (first < 0) first = r;
        last = r;
      }
  }
  std::string row_art(int row) const {
    std::string s;
    for (int c = 0; c < width; ++c) s += at(c, row) ? '#' : '.';
    return s;
  }
};

#endif
