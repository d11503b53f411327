// TIFF through libtiff alone (tiff_decoder.h), behind the decoders' table: built both into the
// picture library and as the module epd29-tiff.so the epd tool loads on first use. A module of
// its own, so that libtiff and the libraries it brings (zstd, xz, Lerc, JBIG) are mapped only by
// a program that reads a TIFF, not by every one that reads a WebP or a HEIC.
#include <cstring>

#include "picture/tiff_decoder.h"
#include "picture/vips_backend.h"

namespace picture {

namespace {

using namespace parts;

// The module's decode: `orientation` 0 (and no error) for a TIFF it leaves to libvips.
bool decode(const uint8_t* data, std::size_t size, const char* kind, const Options& options,
            int view_width, int view_height, std::size_t max_bytes, Grey& out, int& orientation_out,
            std::string& error) {
  out = Grey{};
  orientation_out = 0;
  if (std::strcmp(kind, "TIFF") != 0) return false;
  TiffSource source;
  source.data = data;
  source.size = size;
  return detail::decode_tiff(source, options, ViewSize{view_width, view_height}, max_bytes,
                             Clock::now(), out, orientation_out, error);
}

// The same, reading the file where libtiff seeks in it.
bool decode_file(int fd, uint64_t size, const char* kind, const Options& options, int view_width,
                 int view_height, std::size_t max_bytes, Grey& out, int& orientation_out,
                 std::string& error) {
  out = Grey{};
  orientation_out = 0;
  if (std::strcmp(kind, "TIFF") != 0) return false;
  TiffSource source;
  source.fd = fd;
  source.size = size;
  return detail::decode_tiff(source, options, ViewSize{view_width, view_height}, max_bytes,
                             Clock::now(), out, orientation_out, error);
}

// libtiff's words go to each file's own handler (tiff_decoder.cpp), never through GLib.
void set_warn(void (*)(const char*)) {}

const detail::VipsBackend backend{detail::kVipsBackendAbi,
                                  EPD_DECODERS_BUILD,
                                  sizeof(Options),
                                  sizeof(Grey),
                                  decode,
                                  set_warn,
                                  decode_file};

}  // namespace
}  // namespace picture

const picture::detail::VipsBackend* epd29_tiff_backend() { return &picture::backend; }

#ifdef EPD_DECODERS_LINKED
// Linked into the program: the table is this one, and the loader is not linked.
const picture::detail::VipsBackend* picture::detail::tiff_backend(std::string&) {
  return &picture::backend;
}
#endif
