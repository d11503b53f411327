// What the generator writes: the C++ data file and the enlarged preview PNGs.
#ifndef PICGEN_OUTPUT_H
#define PICGEN_OUTPUT_H

#include <cstdint>
#include <string>
#include <vector>

#include "bitmap.h"

namespace picgen {

// One array of the data file, in blocks of rows with a comment each.
struct Array {
  std::string declaration;  // e.g. "const uint8_t gImage_0[EPD_FRAME_BYTES]"
  std::string comment;      // what the picture is and how it is laid out
  std::vector<uint8_t> bytes;
  int block_bytes;                          // bytes under one block comment
  std::vector<std::string> block_comments;  // one per block
};

// The whole file: `header` lines (without the comment markers), then the arrays, 16 bytes a
// line.
std::string cpp_source(const std::vector<std::string>& header, const std::vector<Array>& arrays);

// A grey picture for previews: 0 black, 255 white.
struct Grey {
  int width = 0, height = 0;
  std::vector<uint8_t> level;
  Grey(int w, int h, uint8_t fill) : width(w), height(h), level(w * h, fill) {}
  void put(int x, int y, uint8_t v) {
    if (x >= 0 && y >= 0 && x < width && y < height) level[y * width + x] = v;
  }
};

// Ink black, paper white, `bitmap` drawn at (x, y) of `into`.
void draw(Grey& into, const Bitmap& bitmap, int x, int y);

// Writes `picture` enlarged `scale` times as an 8-bit grey PNG; throws on failure.
void write_png(const std::string& path, const Grey& picture, int scale);

// Writes `text` to `path` unless the file already holds exactly that; throws on failure.
void write_text(const std::string& path, const std::string& text);

// The file's contents, or an empty string with `found` false when it cannot be read.
std::string read_text(const std::string& path, bool& found);

}  // namespace picgen

#endif
