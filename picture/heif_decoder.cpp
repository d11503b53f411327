// libheif hands a decoder plugin the HEVC stream of one picture (or of one tile of a grid) as
// NAL units, each after a 4-byte length, and takes back a YCbCr heif_image. The decoder it
// carries does the same over libde265 but with one worker thread, so a 24-megapixel picture
// from x265 (whose wavefront rows libde265 can decode side by side) took two seconds on one
// core. Ours differs only in the thread count; the pixels and the colour description it
// hands back are the same, so libheif's conversion to RGB gives the same result.
#include "picture/heif_decoder.h"

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace picture {
namespace detail {

const char kThreadedHeifDecoderId[] = "epd-libde265-threaded";

int heif_decoder_threads() {
  // A Pi has 4 cores; past 8 the wavefront rows of a picture rarely keep more threads busy.
  // The cores counted are those the process may run on (taskset, a service's CPUAffinity):
  // more threads than those only take turns.
  unsigned cores = std::thread::hardware_concurrency();
#ifdef __linux__
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    cores = static_cast<unsigned>(CPU_COUNT(&allowed));
#endif
  return static_cast<int>(std::min(8u, std::max(1u, cores)));
}

namespace {
thread_local HeifPlaneSink* the_sink = nullptr;
}

void set_heif_plane_sink(HeifPlaneSink* sink) { the_sink = sink; }
HeifPlaneSink* heif_plane_sink() { return the_sink; }

heif_error heif_stand_in(heif_image** out) {
  heif_image* image = nullptr;
  heif_error error = heif_image_create(1, 1, heif_colorspace_YCbCr, heif_chroma_420, &image);
  if (error.code != heif_error_Ok) return error;
  for (heif_channel channel : {heif_channel_Y, heif_channel_Cb, heif_channel_Cr}) {
    error = heif_image_add_plane(image, channel, 1, 1, 8);
    int stride = 0;
    uint8_t* plane =
        error.code == heif_error_Ok ? heif_image_get_plane(image, channel, &stride) : nullptr;
    if (!plane) {
      heif_image_release(image);
      return error.code != heif_error_Ok ? error
                                         : heif_error{heif_error_Memory_allocation_error,
                                                      heif_suberror_Unspecified, "no memory"};
    }
    plane[0] = 128;
  }
  *out = image;
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

namespace {

// Above the 100 of libheif's own decoder, so ours is chosen for HEVC.
constexpr int kPriority = 120;

// libheif keeps the message of an error past free_decoder(), so messages are static.
constexpr heif_error kOk = {heif_error_Ok, heif_suberror_Unspecified, "Success"};
constexpr heif_error kTruncated = {heif_error_Decoder_plugin_error, heif_suberror_End_of_data,
                                   "HEVC data ends inside a NAL unit"};
constexpr heif_error kNoMemory = {heif_error_Memory_allocation_error, heif_suberror_Unspecified,
                                  "no memory for the HEVC decoder"};
constexpr heif_error kStopped = {heif_error_Decoder_plugin_error, heif_suberror_Unspecified,
                                 "the picture's rows were not taken"};

struct Decoder {
  de265_decoder_context* context = nullptr;
  bool strict = false;
};

const char* plugin_name() { return "libde265 HEVC decoder, several threads"; }

void init_plugin() { de265_init(); }

void deinit_plugin() { de265_free(); }

int does_support_format(heif_compression_format format) {
  return format == heif_compression_HEVC ? kPriority : 0;
}

heif_error new_decoder(void** out) {
  auto* decoder = new (std::nothrow) Decoder;
  if (!decoder) return kNoMemory;
  decoder->context = de265_new_decoder();
  if (!decoder->context) {
    delete decoder;
    return kNoMemory;
  }
  // Should the threads not start, libde265 decodes on the calling thread alone.
  de265_start_worker_threads(decoder->context, heif_decoder_threads());
  *out = decoder;
  return kOk;
}

void free_decoder(void* raw) {
  auto* decoder = static_cast<Decoder*>(raw);
  de265_free_decoder(decoder->context);
  delete decoder;
}

void set_strict_decoding(void* raw, int flag) { static_cast<Decoder*>(raw)->strict = flag != 0; }

heif_error push_data(void* raw, const void* data, std::size_t size) {
  auto* decoder = static_cast<Decoder*>(raw);
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::size_t at = 0;
  while (at < size) {
    if (size - at < 4) return kTruncated;
    const std::size_t length = (std::size_t(bytes[at]) << 24) | (std::size_t(bytes[at + 1]) << 16) |
                               (std::size_t(bytes[at + 2]) << 8) | std::size_t(bytes[at + 3]);
    at += 4;
    if (length > size - at) return kTruncated;
    de265_push_NAL(decoder->context, bytes + at, static_cast<int>(length), 0, nullptr);
    at += length;
  }
  return kOk;
}

// The planes of a decoded picture copied into a new heif_image, or an error and no image.
heif_error to_heif_image(const de265_image* picture, heif_image** out) {
  const bool mono = de265_get_chroma_format(picture) == de265_chroma_mono;
  heif_image* image = nullptr;
  heif_error error =
      heif_image_create(de265_get_image_width(picture, 0), de265_get_image_height(picture, 0),
                        mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
                        static_cast<heif_chroma>(de265_get_chroma_format(picture)), &image);
  if (error.code != heif_error_Ok) return error;
  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  const int bits = de265_get_bits_per_pixel(picture, 0);
  for (int c = 0; c < (mono ? 1 : 3); c++) {
    if (de265_get_bits_per_pixel(picture, c) != bits) {
      heif_image_release(image);
      return {heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion,
              "HEVC planes of different bit depths"};
    }
    const int width = de265_get_image_width(picture, c);
    const int height = de265_get_image_height(picture, c);
    if (width <= 0 || height <= 0) {
      heif_image_release(image);
      return {heif_error_Decoder_plugin_error, heif_suberror_Invalid_image_size,
              "HEVC picture without pixels"};
    }
    error = heif_image_add_plane(image, channels[c], width, height, bits);
    if (error.code != heif_error_Ok) {
      heif_image_release(image);
      return error;
    }
    int from_stride = 0, to_stride = 0;
    const uint8_t* from = de265_get_image_plane(picture, c, &from_stride);
    uint8_t* to = heif_image_get_plane(image, channels[c], &to_stride);
    if (!from || !to) {
      heif_image_release(image);
      return kNoMemory;
    }
    const std::size_t row = std::size_t(width) * std::size_t((bits + 7) / 8);
    for (int y = 0; y < height; y++) {
      std::memcpy(to + std::size_t(y) * std::size_t(to_stride),
                  from + std::size_t(y) * std::size_t(from_stride), row);
    }
  }
  *out = image;
  return kOk;
}

// The colour description of the stream (its VUI), as libheif's own decoder attaches it: what
// libheif converts to RGB by when the file has no colour box of its own. A value libheif does
// not know is a warning, or an error when decoding strictly.
heif_error attach_colour(const Decoder& decoder, const de265_image* picture, heif_image* image) {
  heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
  if (!nclx) return kNoMemory;
  const heif_error steps[3] = {
      heif_nclx_color_profile_set_color_primaries(
          nclx, static_cast<uint16_t>(de265_get_image_colour_primaries(picture))),
      heif_nclx_color_profile_set_transfer_characteristics(
          nclx, static_cast<uint16_t>(de265_get_image_transfer_characteristics(picture))),
      heif_nclx_color_profile_set_matrix_coefficients(
          nclx, static_cast<uint16_t>(de265_get_image_matrix_coefficients(picture))),
  };
  for (const heif_error& step : steps) {
    if (step.code == heif_error_Ok) continue;
    if (decoder.strict) {
      heif_nclx_color_profile_free(nclx);
      return step;
    }
    heif_image_add_decoding_warning(image, step);
  }
  nclx->full_range_flag = de265_get_image_full_range_flag(picture) != 0;
  const heif_error error = heif_image_set_nclx_color_profile(image, nclx);
  heif_nclx_color_profile_free(nclx);
  return error;
}

// Decodes what was pushed; the last picture the stream gives is the one (a HEIF item holds
// one). A stream that gives none leaves *out empty, which libheif reports as a decoder error.
heif_error decode_image(void* raw, heif_image** out) {
  auto* decoder = static_cast<Decoder*>(raw);
  *out = nullptr;
  de265_flush_data(decoder->context);
  int more = 0;
  do {
    more = 0;
    if (de265_decode(decoder->context, &more) != DE265_OK) break;
    const de265_image* picture = de265_get_next_picture(decoder->context);
    if (!picture) continue;
    if (*out) heif_image_release(*out);
    *out = nullptr;
    // A sink takes the first picture (an item holds one) from libde265's own planes.
    if (HeifPlaneSink* sink = heif_plane_sink()) {
      HeifPlanes planes;
      planes.width = de265_get_image_width(picture, 0);
      planes.height = de265_get_image_height(picture, 0);
      planes.chroma = static_cast<int>(de265_get_chroma_format(picture));
      planes.bits = de265_get_bits_per_pixel(picture, 0);
      for (int c = 0; c < 3; c++) {
        int stride = 0;
        planes.data[c] = c && planes.chroma == heif_chroma_monochrome
                             ? nullptr
                             : de265_get_image_plane(picture, c, &stride);
        planes.stride[c] = stride;
        if (c && planes.data[c] && de265_get_bits_per_pixel(picture, c) != planes.bits)
          planes.bits = 0;
      }
      planes.matrix = de265_get_image_matrix_coefficients(picture);
      planes.full_range = de265_get_image_full_range_flag(picture) != 0;
      const HeifPlaneSink::Taken taken = sink->take(planes);
      if (taken != HeifPlaneSink::Taken::declined) {
        de265_release_next_picture(decoder->context);
        return taken == HeifPlaneSink::Taken::done ? heif_stand_in(out) : kStopped;
      }
    }
    heif_image* image = nullptr;
    heif_error error = to_heif_image(picture, &image);
    if (error.code == heif_error_Ok) {
      error = attach_colour(*decoder, picture, image);
      if (error.code != heif_error_Ok) heif_image_release(image);
    }
    de265_release_next_picture(decoder->context);
    if (error.code != heif_error_Ok) return error;
    *out = image;
  } while (more);
  return kOk;
}

heif_decoder_plugin make_plugin() {
  heif_decoder_plugin plugin{};
  plugin.plugin_api_version = 3;  // what libheif 1.15 takes at most: up to id_name
  plugin.get_plugin_name = plugin_name;
  plugin.init_plugin = init_plugin;
  plugin.deinit_plugin = deinit_plugin;
  plugin.does_support_format = does_support_format;
  plugin.new_decoder = new_decoder;
  plugin.free_decoder = free_decoder;
  plugin.push_data = push_data;
  plugin.decode_image = decode_image;
  plugin.set_strict_decoding = set_strict_decoding;
  plugin.id_name = kThreadedHeifDecoderId;
  return plugin;
}

}  // namespace

bool use_threaded_heif_decoder() {
  static bool registered = false;
  static std::once_flag once;
  std::call_once(once, [] {
    static const heif_decoder_plugin plugin = make_plugin();
    // Our reference to libheif is never given back: were its count to fall to zero (a caller's
    // heif_init and heif_deinit in pairs), libheif would drop every plugin, ours with them.
    if (heif_init(nullptr).code != heif_error_Ok) return;
    registered = heif_register_decoder_plugin(&plugin).code == heif_error_Ok;
  });
  return registered;
}

}  // namespace detail
}  // namespace picture
