// The part of decoding done by the decoders modules: WebP, HEIF/HEIC, AVIF and TIFF through the
// formats' own libraries, and through libvips what they leave and an interlaced PNG too large
// to hold whole. Internal to the picture library.
#ifndef EPD_PICTURE_VIPS_DECODE_H
#define EPD_PICTURE_VIPS_DECODE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "picture/picture.h"

namespace picture {
namespace detail {

// Decodes `data` of the given kind (a format's name, formats.h) into linear-light
// luminance: turned upright by its orientation unless options.autorotate is off, converted to
// sRGB through its ICC profile, alpha composited on white. A picture much larger than the view
// is averaged down in linear light while it is read, by whole factors, to no less than twice
// the view's size, so memory grows with its width, not its area. Refuses a picture of more than
// kMaxPixels, one whose decoding would hold more than `max_bytes` at once (known from its
// header, before any pixel is decoded), or one that takes longer than kMaxDecodeSeconds.
bool vips_decode(const uint8_t* data, std::size_t size, const char* kind, const Options& options,
                 Grey& out, std::string& error, std::size_t max_bytes = kMaxDecodeBytes);

// vips_decode for a kind whose decoder reads it from its file as it decodes (a TIFF): `fd` is a
// regular file of `size` bytes, its offset left as it was. False with `left` set (and no error)
// where that decoder leaves the file to libvips, which is given it whole.
bool vips_decode_file(int fd, uint64_t size, const char* kind, const Options& options, Grey& out,
                      std::string& error, bool& left, std::size_t max_bytes = kMaxDecodeBytes);

// A decoder's word on what it passed over, to the program's warning hook.
void pass_warning(const char* message);

// In a decoding child: every warning from now on written to `fd` as the child's answer frames
// it ("warning LENGTH" and a line feed, then the words), in one write each, and not to the hook.
void send_warnings_to(int fd);

// The kind decode hands to vips_decode for these bytes (a module format, or "PNG" for an
// interlaced one too large to hold whole within `max_bytes`), or nullptr where it decodes them
// otherwise (SVG in a process of its own, the rest here).
const char* module_kind(const uint8_t* data, std::size_t size, std::size_t max_bytes);

// Turns a decoded picture upright by an EXIF orientation (1..8; others leave it as it is).
void orient(Grey& picture, int orientation);

}  // namespace detail
}  // namespace picture

#endif
