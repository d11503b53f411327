// SVG for the picture library: what it names outside itself, and its drawing, in a process of
// its own bounded in time. Internal to the picture library.
#ifndef EPD_PICTURE_SVG_H
#define EPD_PICTURE_SVG_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "picture/picture.h"

namespace picture {
namespace detail {

// What an SVG names outside itself that librsvg would follow given a base to resolve it
// against (a file, an address): "" for none, else a few words saying what ("a link to
// 'x.png'"). Links inside the file ("#id"), data: URLs, and words in comments, text or
// attributes that are no reference pass. Where the file cannot be read that far (entities
// that expand past 16 MB) `unreadable` is set and the words say why.
std::string svg_outside_reference(const uint8_t* data, std::size_t size,
                                  bool* unreadable = nullptr);

// Draws an SVG at the size the view needs (the options' view, fit and rotation) into
// luminance as decode gives it, in a child process stopped at the decode's time bound
// (kMaxDecodeSeconds, or the lower one EPD_TEST_SVG_SECONDS gives for tests) or at
// stop_decoding(). An SVG that names anything outside itself is refused before it is drawn.
bool svg_decode(const uint8_t* data, std::size_t size, const Options& options, Grey& out,
                std::string& error);

// The time bound on drawing an SVG, in seconds.
double svg_seconds();

}  // namespace detail
}  // namespace picture

#endif
