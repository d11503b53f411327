/*
 * Turns finished pictures into files: C++ source for the byte arrays and grey PNGs for looking at.
 * cpp_source() only builds a string, which write_text() can store; draw() places bitmaps on a grey
 * picture that write_png() enlarges and encodes. Failed writes that are detected are thrown as
 * runtime_error.
 */
#include "output.h"

#include <png.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace picgen {

std::string cpp_source(const std::vector<std::string>& header, const std::vector<Array>& arrays) {
  std::ostringstream out;
  for (const std::string& line : header) out << (line.empty() ? "//" : "// " + line) << '\n';
  out << "#include \"app/pictures.h\"\n";
  char hex[8];
  for (const Array& a : arrays) {
    out << '\n' << "// " << a.comment << '\n' << a.declaration << " = {\n";
    for (std::size_t i = 0; i < a.bytes.size(); i++) {
      // block_bytes must not be zero when there are bytes, and each block needs its comment: at()
      // throws if the list is too short.
      if (i % a.block_bytes == 0)
        out << "    // " << a.block_comments.at(i / a.block_bytes) << '\n';
      // Rows count from the start of the array, not of the block, so a block_bytes that is a
      // multiple of 16 starts each block on a fresh row.
      if (i % 16 == 0) out << "   ";
      std::snprintf(hex, sizeof hex, " 0x%02x,", a.bytes[i]);
      out << hex;
      if (i % 16 == 15 || i + 1 == a.bytes.size()) out << '\n';
    }
    out << "};\n";
  }
  return out.str();
}

// Paper is painted as 255 too, so the bitmap's whole rectangle covers what was there.
void draw(Grey& into, const Bitmap& bitmap, int x, int y) {
  for (int by = 0; by < bitmap.height(); by++)
    for (int bx = 0; bx < bitmap.width(); bx++)
      into.put(x + bx, y + by, bitmap.at(bx, by) ? 0 : 255);
}

void write_png(const std::string& path, const Grey& picture, int scale) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) throw std::runtime_error("cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("libpng could not start");
  }
  const int w = picture.width * scale, h = picture.height * scale;
  std::vector<png_byte> row(w);
  // libpng reports errors by jumping back here with a nonzero value. row is built before this
  // point, so the jump skips no destructor and the throw releases both row and file.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng failed writing " + path);
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; y++) {
    // Integer division repeats pixels: at scale 3, output columns 0..2 all read source column 0.
    for (int x = 0; x < w; x++) row[x] = picture.level[(y / scale) * picture.width + x / scale];
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
}

std::string read_text(const std::string& path, bool& found) {
  std::ifstream in(path, std::ios::binary);
  // Lets the caller tell a missing file from an empty one, as both return an empty string.
  found = static_cast<bool>(in);
  if (!found) return {};
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_text(const std::string& path, const std::string& text) {
  bool found = false;
  // Without the found test, empty text would match a missing file and the file would never be
  // created.
  if (read_text(path, found) == text && found) return;  // leave its timestamp: nothing to rebuild
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only then still shows in the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace picgen
