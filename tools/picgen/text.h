// Text for the pictures: FreeType renders outline fonts, and each run of text comes back as a
// 1-bit bitmap cropped to its ink, so a design can place it by its ink box or its baseline.
#ifndef PICGEN_TEXT_H
#define PICGEN_TEXT_H

#include <stdexcept>
#include <string>
#include <vector>

#include "bitmap.h"

namespace picgen {

// Raised when a font file cannot be opened: the generator then has nothing to draw with.
struct FontMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One open face. Not copyable: it owns its FreeType handles.
class Font {
 public:
  Font(const std::string& path, const std::string& label);
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  const std::string& label() const { return label_; }
  void* face() const { return face_; }

 private:
  void* library_ = nullptr;  // FT_Library; kept opaque so users need no FreeType headers
  void* face_ = nullptr;     // FT_Face
  std::string label_;
};

// How to render: the em size in pixels, optionally narrower than tall, and the rasteriser.
struct Style {
  const Font* font = nullptr;
  int height_px = 16;  // em height
  int width_px = 0;    // em width; 0 = same as the height (no condensing)
  bool mono = false;   // FreeType's hinted 1-bit rasteriser; otherwise grey, cut at `threshold`
  int threshold = 128;
};

// A piece of one line of text in one style.
struct Segment {
  Style style;
  std::u32string text;
};

// A rendered line, cropped to its ink; `baseline` is the baseline's row within `ink`.
struct Run {
  Bitmap ink;
  int baseline = 0;
};

// Renders the segments on one baseline, with `tracking` extra pixels after every character but
// the last. With `width` > 0 the spare pixels needed to make the ink exactly that wide are
// spread over the gaps between characters; a line already wider than `width` is an error.
Run render(const std::vector<Segment>& line, int tracking = 0, int width = 0);
inline Run render(const Style& style, const std::u32string& text, int tracking = 0, int width = 0) {
  return render(std::vector<Segment>{{style, text}}, tracking, width);
}

}  // namespace picgen

#endif
