// The specimen picture: every glyph of every font enlarged on its pixel grid, with the rows
// between cap line and baseline tinted, followed by sample lines at the panel's own scale and
// doubled. It is read through FontDesc, the same way the drawing library reads the tables.
#ifndef FONTGEN_GLYPH_SHEET_H
#define FONTGEN_GLYPH_SHEET_H

#include <string>
#include <vector>

#include "fonts/fonts.h"

struct SpecimenFont {
  FontDesc font;
  std::string title;
  int cap_top;               // first row of a capital
  int baseline;              // last row of a capital
  std::vector<int> flagged;  // codes drawn with a red frame (glyphs the generator rejected)
};

// Draws the fonts one below the other, with the titles in `label` (doubled), and writes an RGB
// PNG to path. Returns false and sets error when the file cannot be written.
bool write_specimen(const std::string& path, const std::vector<SpecimenFont>& fonts,
                    const FontDesc& label, std::string& error);

#endif
