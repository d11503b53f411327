// The EXIF orientation of a JPEG or PNG file, read with libexif without starting libvips (which
// would cost a PNG or JPEG render more than its decoding). Internal to the picture library.
#ifndef EPD_PICTURE_EXIF_H
#define EPD_PICTURE_EXIF_H

#include <cstddef>
#include <cstdint>

namespace picture {
namespace detail {

// 1..8 from the file's EXIF block (a JPEG's APP1, a PNG's eXIf chunk); 1 where there is none
// or it cannot be read.
int exif_orientation(const uint8_t* data, std::size_t size, bool png);

}  // namespace detail
}  // namespace picture

#endif
