// The five built-in fixed-pitch bitmap fonts for the printable ASCII codes 0x20 to 0x7E.
// Pure constant data, shared by the drawing library and the font generator.
//
// Glyph layout: a table holds 95 glyphs in code order from the space. A glyph is GlyphHeight
// rows, top first; a row is ceil(GlyphWidth / 8) bytes, its leftmost pixel in the most
// significant bit of its first byte. A set bit is ink. The bits past GlyphWidth are always 0.
#ifndef EPD_FONTS_H
#define EPD_FONTS_H

#include <cstdint>

struct FontDesc {
  const uint8_t* Table;
  uint16_t GlyphWidth;   // cell width in pixels, also the advance to the next character
  uint16_t GlyphHeight;  // cell height in pixels, also the advance to the next text line
};

constexpr int kFontFirstChar = 0x20;
constexpr int kFontLastChar = 0x7E;
constexpr int kFontGlyphs = kFontLastChar - kFontFirstChar + 1;  // 95

constexpr int font_bytes_per_row(int glyph_width) { return (glyph_width + 7) / 8; }
constexpr int font_bytes_per_glyph(int glyph_width, int glyph_height) {
  return glyph_height * font_bytes_per_row(glyph_width);
}
constexpr int font_table_size(int glyph_width, int glyph_height) {
  return kFontGlyphs * font_bytes_per_glyph(glyph_width, glyph_height);
}

// Start of the glyph of character code c (0x20..0x7E; other codes have no glyph).
inline const uint8_t* font_glyph(const FontDesc& font, int c) {
  return font.Table +
         (c - kFontFirstChar) * font_bytes_per_glyph(font.GlyphWidth, font.GlyphHeight);
}

// Whether pixel (col, row) of the glyph of c is ink; col and row must lie inside the cell.
inline bool font_ink(const FontDesc& font, int c, int col, int row) {
  const uint8_t* glyph = font_glyph(font, c);
  return (glyph[row * font_bytes_per_row(font.GlyphWidth) + col / 8] >> (7 - col % 8)) & 1;
}

extern const uint8_t Font8_Table[font_table_size(5, 8)];
extern const uint8_t Font12_Table[font_table_size(7, 12)];
extern const uint8_t Font16_Table[font_table_size(11, 16)];
extern const uint8_t Font20_Table[font_table_size(14, 20)];
extern const uint8_t Font24_Table[font_table_size(17, 24)];

extern const FontDesc Font8;
extern const FontDesc Font12;
extern const FontDesc Font16;
extern const FontDesc Font20;
extern const FontDesc Font24;

// The five fonts by their cell height, largest first: 24, 20, 16, 12, 8.
inline constexpr int kFontSizes[] = {24, 20, 16, 12, 8};

// The font of that cell height, or nullptr for any other number.
inline const FontDesc* font_of_size(int size) {
  switch (size) {
    case 8: return &Font8;
    case 12: return &Font12;
    case 16: return &Font16;
    case 20: return &Font20;
    case 24: return &Font24;
    default: return nullptr;
  }
}

#endif
