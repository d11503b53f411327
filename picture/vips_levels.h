// The 16-bit level libvips gives each 8-bit sRGB level when it widens a picture to 16 bits
// (its float round trip lands odd levels at the top of their step: 1 -> 511, 255 -> 65535,
// even ones at v x 256), so that a picture widened here averages down to the same light it did
// when libvips widened it. A test checks it against libvips itself. Internal to the picture
// library.
#ifndef EPD_PICTURE_VIPS_LEVELS_H
#define EPD_PICTURE_VIPS_LEVELS_H

#include <cstdint>

namespace picture {
namespace detail {

constexpr uint16_t vips_sixteen_bit_level(unsigned level) {
  return static_cast<uint16_t>(level * 256 + (level % 2 ? 255 : 0));
}

}  // namespace detail
}  // namespace picture

#endif
