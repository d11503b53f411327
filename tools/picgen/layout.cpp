/*
 * Converts upright bitmaps to the panel's byte order and back, and composes a clock display for
 * viewing. Each packed row holds one column of the picture, its top line in the highest bit of the
 * first byte. The pack and unpack functions share the same bit and column mapping, so one undoes
 * the other if both use the same RowOrder.
 */
#include "layout.h"

namespace picgen {

namespace {

int column_of_row(int row, RowOrder order) {
  return order == RowOrder::kFast ? kViewColumns - 1 - row : row;
}

// A set bit is white: the bytes store paper, the bitmaps store ink.
void put_bit(std::vector<uint8_t>& bytes, int row, int row_bytes, int bit, bool ink) {
  // Only ever clears bits, so the buffer must start as 0xFF. Ink at bit 10 clears 0x20 in the
  // row's second byte.
  if (ink) bytes[row * row_bytes + bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
}

bool get_bit(const uint8_t* bytes, int row, int row_bytes, int bit) {
  return (bytes[row * row_bytes + bit / 8] & (0x80 >> (bit % 8))) == 0;
}

}  // namespace

std::vector<uint8_t> pack_frame(const Bitmap& view, RowOrder order) {
  std::vector<uint8_t> frame(EPD_FRAME_BYTES, 0xFF);
  for (int row = 0; row < kViewColumns; row++)
    for (int line = 0; line < kViewLines; line++)
      put_bit(frame, row, kRowBytes, line, view.at(column_of_row(row, order), line));
  return frame;
}

Bitmap unpack_frame(const uint8_t* frame, RowOrder order) {
  Bitmap view(kViewColumns, kViewLines);
  for (int row = 0; row < kViewColumns; row++)
    for (int line = 0; line < kViewLines; line++)
      view.set(column_of_row(row, order), line, get_bit(frame, row, kRowBytes, line));
  return view;
}

std::vector<uint8_t> pack_glyph(const Bitmap& glyph) {
  std::vector<uint8_t> bytes(kGlyphBytes, 0xFF);
  for (int col = 0; col < kGlyphColumns; col++)
    for (int line = 0; line < kGlyphLines; line++)
      put_bit(bytes, col, kGlyphLines / 8, line, glyph.at(col, line));
  return bytes;
}

Bitmap unpack_glyph(const uint8_t* glyph) {
  Bitmap out(kGlyphColumns, kGlyphLines);
  for (int col = 0; col < kGlyphColumns; col++)
    for (int line = 0; line < kGlyphLines; line++)
      out.set(col, line, get_bit(glyph, col, kGlyphLines / 8, line));
  return out;
}

Bitmap clock_view(const Bitmap& basemap_view, const std::array<const Bitmap*, 5>& glyphs) {
  // Works on a copy, so one base map can serve many displays.
  Bitmap view = basemap_view;
  for (std::size_t w = 0; w < kWindows.size(); w++) {
    for (int col = 0; col < kGlyphColumns; col++) {
      // For the second ones, column 0 lands at 204 and columns 1..31 at 172..202. The second tens
      // then put their column 0 on 172, so the window order matters.
      const int at = col == 0 ? kWindows[w].column0 : kWindows[w].origin + col;
      // Paper is written as well as ink, so a glyph replaces the base map beneath it, unlike
      // stamp().
      for (int line = 0; line < kGlyphLines; line++)
        view.set(at, kGlyphTopLine + line, glyphs[w]->at(col, line));
    }
  }
  return view;
}

}  // namespace picgen
