// The decoders that need libvips, behind a table of functions: linked into the
// picture library directly, or loaded by the epd tool from a module on first use, so that a
// render of a PNG or a JPEG starts none of their hundred libraries. Internal to the picture
// library.
#ifndef EPD_PICTURE_VIPS_BACKEND_H
#define EPD_PICTURE_VIPS_BACKEND_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "picture/picture.h"

namespace picture {
namespace detail {

// Raised whenever the table or the types it passes change, so that a module of another build
// is refused rather than called.
constexpr int kVipsBackendAbi = 5;

struct VipsBackend {
  int abi;
  const char* build;                    // the project's version it was built as
  std::size_t options_size, grey_size;  // what the module was built with
  // As vips_decode (vips_decode.h), for a view of view_width x view_height; the picture is
  // left as stored, with the orientation it asks for (1..8) in `orientation`.
  bool (*decode)(const uint8_t* data, std::size_t size, const char* kind, const Options& options,
                 int view_width, int view_height, std::size_t max_bytes, Grey& out,
                 int& orientation, std::string& error);
  // Where what libvips and GLib say goes.
  void (*set_warn)(void (*warn)(const char* message));
  // As decode, for a kind read from its file as it is decoded (a TIFF): `fd` is a regular file
  // of `size` bytes, read where the decoder needs it and left at its offset. nullptr where the
  // module reads none so.
  bool (*decode_file)(int fd, uint64_t size, const char* kind, const Options& options,
                      int view_width, int view_height, std::size_t max_bytes, Grey& out,
                      int& orientation, std::string& error);
};

// The table: linked in (vips_backend.cpp), or the module loaded on first use (vips_loaded.cpp);
// nullptr with the reason in `error` when the module cannot be loaded.
const VipsBackend* vips_backend(std::string& error);

// The same table over the formats' own libraries (codec_backend.cpp: WebP, HEIF, AVIF), from
// the module epd29-codecs.so. Its decode leaves `orientation` 0, with no error, for a picture
// it leaves to libvips (an animated WebP).
const VipsBackend* codec_backend(std::string& error);

// The same over libtiff (tiff_backend.cpp), from the module epd29-tiff.so, with decode_file;
// it leaves to libvips a TIFF it does not read plainly (a colour profile, planes apart, ...).
const VipsBackend* tiff_backend(std::string& error);

}  // namespace detail
}  // namespace picture

// The modules' entry points.
extern "C" __attribute__((visibility("default"))) const picture::detail::VipsBackend*
epd29_vips_backend();
extern "C" __attribute__((visibility("default"))) const picture::detail::VipsBackend*
epd29_codec_backend();
extern "C" __attribute__((visibility("default"))) const picture::detail::VipsBackend*
epd29_tiff_backend();

#endif
