// What `--dither auto` and `--scale auto` go by: features measured on a picture that tell
// drawn content (line art, text, screenshots, charts, QR and bar codes: few grey levels, large
// flat areas, hard edges) from photographs. Internal to the picture library.
#ifndef EPD_PICTURE_CLASSIFY_H
#define EPD_PICTURE_CLASSIFY_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "picture/picture.h"

namespace picture {
namespace detail {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct Features {
  double flat = 0;   // share of pixels with the very same sRGB level as their right neighbour
  double few = 0;    // share of pixels in the 4 fullest of 32 grey ranges
  double edges = 0;  // share of pixels with a hard edge (a step of 96 levels or more) to the right
  double two = 0;    // share of pixels on the 2 commonest sRGB levels
  int darkest = 255, lightest = 0;  // sRGB levels
};

// Over `area` of `picture`, sampling every `step`-th row and column (with each sample's own
// right neighbour). An empty area measures 0, 0.
Features measure(const Grey& picture, Rect area, int step);

// Drawn, not photographed: nearly all of it flat and in a few grey levels, and either with hard
// edges somewhere or of one light or dark level (a smooth gradient has neither).
bool looks_drawn(const Features& features);

// Of two levels only, ink and paper, with hard edges: a code or a drawing at one pixel a
// module or a line, which has too many steps to be flat but is no photograph either. Taken as
// drawn where the picture is not shrunk (a dithered photograph shrunk is a photograph's tones).
bool two_levelled(const Features& features);

// Which pixels of a fitted view are drawn: 1 there, 0 where photographic, decided in tiles
// inside `placed` (the picture's place on the view; the margins outside it count as drawn),
// with photographic areas closed over small holes so that a flat patch inside a photograph
// stays part of it. `drawn_share` is the drawn part of `placed`.
std::vector<uint8_t> drawn_mask(const Grey& view, Rect placed, double& drawn_share);

// The sRGB level (1..255) from which the masked pixels are white: 128 where their two groups
// (by Otsu's method) lie either side of it, else the level that parts them best; 128 when
// they hold only one level.
int two_level_split(const Grey& view, const std::vector<uint8_t>& mask);

// The 8-bit sRGB level of each linear-light value 0..1 in steps of 1 / 65535.
const uint8_t* srgb_levels();

// A linear-light value as its 8-bit sRGB level, from that table (which a loop over many
// pixels fetches once).
inline int srgb_level(const uint8_t* levels, float linear) {
  const float v = std::min(1.0f, std::max(0.0f, linear));
  return levels[static_cast<uint32_t>(v * 65535.0f + 0.5f)];
}
inline int srgb_level(float linear) { return srgb_level(srgb_levels(), linear); }

}  // namespace detail
}  // namespace picture

#endif
