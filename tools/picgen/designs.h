// The demo's pictures and clock glyphs, drawn upright. Each design checks what the demo and
// the panel rely on and throws DesignError rather than return a picture that breaks it.
#ifndef PICGEN_DESIGNS_H
#define PICGEN_DESIGNS_H

#include <array>
#include <stdexcept>
#include <string>

#include "bitmap.h"
#include "text.h"

namespace picgen {

struct DesignError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The faces the designs use, all from Debian's fonts-dejavu-core.
struct FontFile {
  const char* file;
  const char* label;
};
constexpr std::array<FontFile, 3> kFontFiles = {{
    {"DejaVuSans-Bold.ttf", "DejaVu Sans Bold"},
    {"DejaVuSans.ttf", "DejaVu Sans"},
    {"DejaVuSerif-Bold.ttf", "DejaVu Serif Bold"},
}};

struct Fonts {
  explicit Fonts(const std::string& dir)
      : sans_bold(dir + "/" + kFontFiles[0].file, kFontFiles[0].label),
        sans(dir + "/" + kFontFiles[1].file, kFontFiles[1].label),
        serif_bold(dir + "/" + kFontFiles[2].file, kFontFiles[2].label) {}
  Font sans_bold, sans, serif_bold;
};

struct Pictures {
  Bitmap picture0;                // landscape view, black on white
  Bitmap picture1;                // landscape view, white on black
  Bitmap basemap;                 // landscape view, the clock face
  std::array<Bitmap, 10> digits;  // upright glyphs, 32 x 64
  Bitmap colon;
};

Pictures draw_pictures(const Fonts& fonts);

}  // namespace picgen

#endif
