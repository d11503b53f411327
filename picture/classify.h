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

// The share of a pixel that ink must cover for it to be black, less than half so that strokes
// thinned by anti-aliasing stay whole; and where the picture was shrunk twice or more, whose
// strokes are thinner still. Chosen where tesseract read text at 1, 2, 4 and 6.5 times the
// view's size about as well as from the best of fixed cuts.
constexpr double kInkCoverage = 0.4;
constexpr double kShrunkInkCoverage = 0.3;

// How the masked pixels of a view are cut in two. Where their two groups (by Otsu's method)
// are ink and paper, either side of the middle level, a flat pixel (its neighbours of its own
// level) is black where it holds kInkCoverage of ink between the groups' own ink and paper
// (the levels past which their last 5 % lie), on the sRGB levels themselves. An edge pixel is
// black where it holds `coverage` of ink between that ink and the lightest level about it (its
// own paper: a grey button's, for the text on it): measured on sRGB levels where the view is
// the picture at its own size or enlarged (`shrink` 1 or less), which is how a renderer blends
// anti-aliasing, and in linear light where the picture was shrunk twice or more, which is how
// the shrink averages, with kShrunkInkCoverage; between the two in between. In an area mostly
// of ink the parts of ink and paper swap, so that light strokes on dark stay whole too. Else
// (two light levels, or two dark ones, or one) every pixel is white from `flat`: the level
// that parts the groups best, or 128 for one level. `paper` is the light group's own paper in
// every case.
struct Split {
  int flat = 128;  // the sRGB level from which a flat pixel is white
  bool by_coverage = false;
  int ink = 0, paper = 255;
  double coverage = 0.5;  // of ink, at which an edge pixel turns black
  double w = 0;           // 0 on sRGB levels .. 1 in linear light
};
Split two_level_split(const Grey& view, const std::vector<uint8_t>& mask, double shrink = 1);

// Whether the masked pixel at i of the view is white by `split`, its neighbours (within 2
// pixels, those inside the view) telling whether it is flat, its own paper and whether it lies
// in an area of ink.
bool two_level_white(const Grey& view, std::size_t i, const Split& split);

// Flat light tones that a cut leaves white, lost on the panel (a light grey button on white,
// a card on a grey window): where such a region of at most kNearWhite levels below the
// paper meets, within 2 pixels, a flat region at least kToneStep levels lighter inside
// `placed`, its rim there turns black, an outline that keeps its shape. Near-white tones, and
// the blends and anti-aliasing between regions, stay as they are. `out` is the view cut in two,
// `mask` the pixels drawn.
constexpr int kNearWhite = 16;
constexpr int kToneStep = 16;
void outline_light_tones(const Grey& view, const std::vector<uint8_t>& mask, Rect placed,
                         const Split& split, View& out);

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
