// libheif's AV1 decoder over dav1d leaves dav1d at its defaults: a thread per core and, for
// more than one, several frames in flight, each with its own buffers, though an AVIF item is
// one frame. A 12-megapixel AVIF took 61 MB on one core and 94 MB on fifteen. Ours asks dav1d
// for one frame at a time (no frame threads: tile and row threads still share the one frame)
// and at most as many threads as the HEVC decoder; the pixels and the colour description it
// hands back are the same, so libheif's conversion to RGB gives the same result.
#include <dav1d/dav1d.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "picture/heif_decoder.h"

namespace picture {
namespace detail {

const char kBoundedAv1DecoderId[] = "epd-dav1d-bounded";

namespace {

// Above the 150 of libheif's own dav1d decoder (and libaom's 100), so ours is chosen for AV1.
constexpr int kPriority = 170;

// libheif keeps the message of an error past free_decoder(), so messages are static.
constexpr heif_error kOk = {heif_error_Ok, heif_suberror_Unspecified, "Success"};
constexpr heif_error kNoMemory = {heif_error_Memory_allocation_error, heif_suberror_Unspecified,
                                  "no memory for the AV1 decoder"};
constexpr heif_error kNoPicture = {heif_error_Decoder_plugin_error, heif_suberror_Unspecified,
                                   "the AV1 data gives no picture"};
constexpr heif_error kStopped = {heif_error_Decoder_plugin_error, heif_suberror_Unspecified,
                                 "the picture's rows were not taken"};
constexpr heif_error kLayout = {heif_error_Decoder_plugin_error, heif_suberror_Unspecified,
                                "AV1 picture of an unknown pixel layout"};

struct Decoder {
  Dav1dContext* context = nullptr;
  Dav1dData data{};  // what was pushed, handed to dav1d whole by decode_image
};

const char* plugin_name() { return "dav1d AV1 decoder, one frame at a time"; }

void init_plugin() {}

void deinit_plugin() {}

int does_support_format(heif_compression_format format) {
  return format == heif_compression_AV1 ? kPriority : 0;
}

// libheif's own limit on a frame's pixels, as its decoder sets it.
constexpr unsigned kMostPixels = 32768u * 32768u;

heif_error new_decoder(void** out) {
  auto* decoder = new (std::nothrow) Decoder;
  if (!decoder) return kNoMemory;
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.frame_size_limit = kMostPixels;
  settings.all_layers = 0;
  settings.n_threads = heif_decoder_threads();
  settings.max_frame_delay = 1;
  if (dav1d_open(&decoder->context, &settings) != 0) {
    delete decoder;
    return kNoMemory;
  }
  *out = decoder;
  return kOk;
}

void free_decoder(void* raw) {
  auto* decoder = static_cast<Decoder*>(raw);
  if (decoder->data.sz) dav1d_data_unref(&decoder->data);
  dav1d_close(&decoder->context);
  delete decoder;
}

// libheif pushes the item's configuration OBUs and its data; more than one push is joined.
heif_error push_data(void* raw, const void* data, std::size_t size) {
  auto* decoder = static_cast<Decoder*>(raw);
  Dav1dData joined{};
  const std::size_t had = decoder->data.sz;
  uint8_t* bytes = dav1d_data_create(&joined, had + size);
  if (!bytes) return kNoMemory;
  if (had) std::memcpy(bytes, decoder->data.data, had);
  if (size) std::memcpy(bytes + had, data, size);
  if (had) dav1d_data_unref(&decoder->data);
  decoder->data = joined;
  return kOk;
}

// The first picture dav1d gives for what was pushed, or an error. With one frame in flight,
// dav1d decodes a frame as its data is sent, so this is a round or two; a round that neither
// takes data nor gives a picture ends it.
heif_error next_picture(Decoder& decoder, Dav1dPicture& picture) {
  for (;;) {
    const std::size_t before = decoder.data.sz;
    const int sent = before ? dav1d_send_data(decoder.context, &decoder.data) : 0;
    if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) return kNoPicture;
    const int got = dav1d_get_picture(decoder.context, &picture);
    if (got == 0) return kOk;
    if (got != DAV1D_ERR(EAGAIN) || decoder.data.sz == 0 || decoder.data.sz == before)
      return kNoPicture;
  }
}

heif_error decode_image(void* raw, heif_image** out) {
  auto* decoder = static_cast<Decoder*>(raw);
  *out = nullptr;
  Dav1dPicture picture{};
  const heif_error got = next_picture(*decoder, picture);
  if (got.code != heif_error_Ok) return got;
  // A sink takes the picture from dav1d's own planes.
  if (HeifPlaneSink* sink = heif_plane_sink()) {
    HeifPlanes planes;
    planes.width = picture.p.w;
    planes.height = picture.p.h;
    planes.chroma = picture.p.layout == DAV1D_PIXEL_LAYOUT_I420   ? heif_chroma_420
                    : picture.p.layout == DAV1D_PIXEL_LAYOUT_I422 ? heif_chroma_422
                    : picture.p.layout == DAV1D_PIXEL_LAYOUT_I444 ? heif_chroma_444
                                                                  : heif_chroma_monochrome;
    planes.bits = picture.p.bpc;
    for (int c = 0; c < 3; c++) {
      planes.data[c] = static_cast<const uint8_t*>(picture.data[c]);
      planes.stride[c] = picture.stride[c ? 1 : 0];
    }
    planes.matrix = picture.seq_hdr->mtrx;
    planes.full_range = picture.seq_hdr->color_range != 0;
    const HeifPlaneSink::Taken taken = sink->take(planes);
    if (taken != HeifPlaneSink::Taken::declined) {
      dav1d_picture_unref(&picture);
      return taken == HeifPlaneSink::Taken::done ? heif_stand_in(out) : kStopped;
    }
  }
  heif_chroma chroma = heif_chroma_420;
  heif_colorspace space = heif_colorspace_YCbCr;
  switch (picture.p.layout) {
    case DAV1D_PIXEL_LAYOUT_I420: break;
    case DAV1D_PIXEL_LAYOUT_I422: chroma = heif_chroma_422; break;
    case DAV1D_PIXEL_LAYOUT_I444: chroma = heif_chroma_444; break;
    case DAV1D_PIXEL_LAYOUT_I400:
      chroma = heif_chroma_monochrome;
      space = heif_colorspace_monochrome;
      break;
    default: dav1d_picture_unref(&picture); return kLayout;
  }
  heif_image* image = nullptr;
  heif_error error = heif_image_create(picture.p.w, picture.p.h, space, chroma, &image);
  if (error.code != heif_error_Ok) {
    dav1d_picture_unref(&picture);
    return error;
  }
  // The stream's colour description, as libheif's own decoder attaches it.
  heif_color_profile_nclx nclx{};
  nclx.version = 1;
  nclx.color_primaries = static_cast<heif_color_primaries>(picture.seq_hdr->pri);
  nclx.transfer_characteristics = static_cast<heif_transfer_characteristics>(picture.seq_hdr->trc);
  nclx.matrix_coefficients = static_cast<heif_matrix_coefficients>(picture.seq_hdr->mtrx);
  nclx.full_range_flag = picture.seq_hdr->color_range != 0;
  heif_image_set_nclx_color_profile(image, &nclx);

  const heif_channel channels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  const int planes = chroma == heif_chroma_monochrome ? 1 : 3;
  const int bits = picture.p.bpc;
  const int x_shift = chroma == heif_chroma_444 ? 0 : 1;
  const int y_shift = chroma == heif_chroma_420 ? 1 : 0;
  for (int c = 0; c < planes && error.code == heif_error_Ok; c++) {
    const int width = c ? (picture.p.w + x_shift) >> x_shift : picture.p.w;
    const int height = c ? (picture.p.h + y_shift) >> y_shift : picture.p.h;
    error = heif_image_add_plane(image, channels[c], width, height, bits);
    if (error.code != heif_error_Ok) break;
    int to_stride = 0;
    uint8_t* to = heif_image_get_plane(image, channels[c], &to_stride);
    const auto* from = static_cast<const uint8_t*>(picture.data[c]);
    const std::ptrdiff_t from_stride = picture.stride[c ? 1 : 0];
    if (!to || !from) {
      error = kNoMemory;
      break;
    }
    const std::size_t row = std::size_t(width) * std::size_t((bits + 7) / 8);
    for (int y = 0; y < height; y++)
      std::memcpy(to + std::size_t(y) * std::size_t(to_stride), from + y * from_stride, row);
  }
  dav1d_picture_unref(&picture);
  if (error.code != heif_error_Ok) {
    heif_image_release(image);
    return error;
  }
  *out = image;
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
  plugin.id_name = kBoundedAv1DecoderId;
  return plugin;
}

}  // namespace

bool use_bounded_av1_decoder() {
  static bool registered = false;
  static std::once_flag once;
  std::call_once(once, [] {
    static const heif_decoder_plugin plugin = make_plugin();
    // As for the HEVC decoder, our reference to libheif is never given back.
    if (heif_init(nullptr).code != heif_error_Ok) return;
    registered = heif_register_decoder_plugin(&plugin).code == heif_error_Ok;
  });
  return registered;
}

}  // namespace detail
}  // namespace picture
