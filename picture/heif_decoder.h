// Our decoders for libheif: HEVC over libde265 with several worker threads, where the one
// libheif carries starts it with a single thread, and AV1 over dav1d with its threads and
// buffers bounded. Internal to the picture library.
#ifndef EPD_PICTURE_HEIF_DECODER_H
#define EPD_PICTURE_HEIF_DECODER_H

#include <libheif/heif.h>

#include <cstddef>
#include <cstdint>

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

// The name libheif knows our AV1 decoder by; libheif's own are "dav1d" and "aom".
extern const char kBoundedAv1DecoderId[];

// Registers our AV1 decoder with libheif, above libheif's own, as use_threaded_heif_decoder()
// does ours for HEVC: dav1d decoding one frame at a time, with heif_decoder_threads() threads.
bool use_bounded_av1_decoder();

// Whether an 8-bit HEIF or AVIF without alpha over the full range is read from libheif's RGB
// planes, or coded whole from our decoders' own (the default, and the lighter), or from
// libheif's YCbCr 4:2:0 planes, as it was: the same levels either way, which the tests check
// by setting it.
bool heif_from_rgb_planes();
void set_heif_from_rgb_planes(bool from_rgb);

// A decoded picture's planes as our decoders have them, before libheif copies them.
struct HeifPlanes {
  int width = 0, height = 0;
  int chroma = 0;  // a heif_chroma: monochrome, 4:2:0, 4:2:2 or 4:4:4
  int bits = 8;
  const uint8_t* data[3] = {};
  std::ptrdiff_t stride[3] = {};  // bytes
  int matrix = 2;                 // the stream's own colour description
  bool full_range = false;
};

// What takes those planes on the calling thread in place of libheif: the picture it is done
// with (declined, libheif has it as ever; failed, the decode fails), libheif then handed a
// picture of one pixel to finish with.
class HeifPlaneSink {
 public:
  enum class Taken { declined, done, failed };
  virtual Taken take(const HeifPlanes& planes) = 0;

 protected:
  ~HeifPlaneSink() = default;
};

// The sink of this thread's decodes (nullptr: none). Set only around the decode of one
// picture coded whole: the tiles of a grid may be decoded on other threads.
void set_heif_plane_sink(HeifPlaneSink* sink);
HeifPlaneSink* heif_plane_sink();

// The picture of one pixel handed to libheif in place of one a sink took, or an error.
heif_error heif_stand_in(heif_image** out);

}  // namespace detail
}  // namespace picture

#endif
