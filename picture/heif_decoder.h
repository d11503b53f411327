// Our HEVC decoder for libheif: libde265 with several worker threads, where the one libheif
// carries starts it with a single thread. Internal to the picture library.
#ifndef EPD_PICTURE_HEIF_DECODER_H
#define EPD_PICTURE_HEIF_DECODER_H

namespace picture {
namespace detail {

// The name libheif knows our decoder by (heif_decoding_options::decoder_id); libheif's own
// is "libde265".
extern const char kThreadedHeifDecoderId[];

// Registers our decoder with libheif, above libheif's own, for every HEIF read from then on (the
// registry is global, so libvips's loader uses it too). Safe to call more than once and from
// several threads; call it before the first HEIF is read. Returns whether it is registered.
bool use_threaded_heif_decoder();

// The number of libde265 worker threads each decode starts: one per core, at most 8.
int heif_decoder_threads();

}  // namespace detail
}  // namespace picture

#endif
