// A TIFF read straight through libtiff, a strip or a row of tiles at a time as the rows are
// needed, from memory or from its file: part of the codecs module. Internal to the picture
// library.
#ifndef EPD_PICTURE_TIFF_DECODER_H
#define EPD_PICTURE_TIFF_DECODER_H

#include "picture/decoder_parts.h"
#include "picture/tiff_parts.h"

namespace picture {
namespace detail {

// Decodes the TIFF `source` holds, as libvips would, into `out` as stored, with the orientation
// it asks for in `orientation`. The kinds libvips reads otherwise than plainly (a colour
// profile, CMYK, planes apart, floating-point or odd-sized samples, ...) are left to it:
// `orientation` 0, no error, and nothing else done.
bool decode_tiff(parts::TiffSource& source, const Options& options, parts::ViewSize view,
                 std::size_t max_bytes, parts::Clock::time_point start, Grey& out, int& orientation,
                 std::string& error);

}  // namespace detail
}  // namespace picture

#endif
