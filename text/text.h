// Text for the `epd` tool: UTF-8 to the fonts' printable ASCII, word wrapping, the choice of
// the largest built-in font in which the text fits, and drawing through the drawing library.
#ifndef EPD_TEXT_TEXT_H
#define EPD_TEXT_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

#include "fonts/fonts.h"
#include "picture/picture.h"

namespace picture {

enum class Align { Left, Center, Right };
bool parse_align(const std::string& name, Align& align);

// The fonts by their size, as fonts/fonts.h gives them.
using ::font_of_size;
using ::kFontSizes;

// Text past this many characters is cut while it is read: the panel has 128 x 296 pixels, so
// no font could show one character more than it has pixels, and the work stays bounded.
constexpr std::size_t kMaxTextCharacters = std::size_t{kLandscapeWidth} * kLandscapeHeight;

// Decodes UTF-8: printable ASCII stays, a line feed is a line break, a tab a space, a carriage
// return is dropped; every other character (and every byte that is not valid UTF-8) becomes
// '?', and `replaced` tells whether any did.
// At most kMaxTextCharacters come out; `cut` tells whether more came in.
std::string to_ascii(const std::string& utf8, bool& replaced);
std::string to_ascii(const std::string& utf8, bool& replaced, bool& cut);

struct TextLayout {
  int font_size = 8;
  std::vector<std::string> lines;
  bool truncated = false;  // it did not fit: the last line ends with "..."
};

// Wraps at spaces (a word longer than a line is cut), in time linear in the text, one line per
// paragraph at least, in the font of `font_size`, or with 0 the largest in which everything fits
// (the smallest when none does). What does not fit is cut after the last line that does, which then
// ends with "...".
TextLayout layout_text(const std::string& ascii, int font_size, int width, int height);

// The lines drawn in their font, aligned, the block centred from top to bottom; black on
// white, or white on black with `invert`. `portrait` chooses the 128 x 296 view.
View draw_text(const TextLayout& layout, Align align, bool invert, bool portrait);

}  // namespace picture

#endif
