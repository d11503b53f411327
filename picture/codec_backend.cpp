// The decoders over the formats' own libraries: a still WebP through libwebp, HEIF/HEIC and
// AVIF through libheif (with our threaded HEVC decoder). Built both into the picture library
// and as the module epd29-codecs.so the epd tool loads on first use: it maps neither libvips
// nor GLib, whose libraries alone are some 20 MB of a process.
#include <lcms2.h>
#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include "picture/decoder_parts.h"
#include "picture/heif_decoder.h"
#include "picture/vips_backend.h"

namespace picture {

namespace {

using namespace parts;

// A still WebP straight through libwebp, which scales it as it decodes (to twice the view's
// size) into a small buffer of 8-bit samples: no libvips, whose start alone is larger than the
// whole of this. An animation goes to libvips (`animated` is set and nothing else is done).
// Its ICC profile is applied with lcms2 and its EXIF orientation read with libexif, as libvips
// would.
struct WebpParts {
  WebPDemuxer* demux = nullptr;
  WebPDecoderConfig config;
  bool decoded = false;
  cmsHPROFILE profile = nullptr, srgb = nullptr;
  cmsHTRANSFORM transform = nullptr;
  ExifData* exif = nullptr;
  WebpParts() = default;
  WebpParts(const WebpParts&) = delete;
  WebpParts& operator=(const WebpParts&) = delete;
  ~WebpParts() {
    if (exif) exif_data_unref(exif);
    if (transform) cmsDeleteTransform(transform);
    if (profile) cmsCloseProfile(profile);
    if (srgb) cmsCloseProfile(srgb);
    if (decoded) WebPFreeDecBuffer(&config.output);
    if (demux) WebPDemuxDelete(demux);
  }
};

const char* webp_reason(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "unknown error";
  }
}

// The EXIF orientation (1..8) in a WebP's EXIF chunk, or 1.
int webp_orientation(WebpParts& parts) {
  WebPChunkIterator chunk;
  if (!WebPDemuxGetChunk(parts.demux, "EXIF", 1, &chunk)) return 1;
  // libexif reads EXIF after its "Exif" header; a WebP's chunk often starts at the TIFF header.
  std::vector<uint8_t> block;
  const uint8_t* bytes = chunk.chunk.bytes;
  const std::size_t length = chunk.chunk.size;
  if (length < 6 || std::memcmp(bytes, "Exif\0\0", 6) != 0) {
    block.assign({'E', 'x', 'i', 'f', 0, 0});
  }
  block.insert(block.end(), bytes, bytes + length);
  WebPDemuxReleaseChunkIterator(&chunk);
  parts.exif = exif_data_new_from_data(block.data(), static_cast<unsigned>(block.size()));
  if (!parts.exif) return 1;
  ExifEntry* entry = exif_data_get_entry(parts.exif, EXIF_TAG_ORIENTATION);
  if (!entry || entry->format != EXIF_FORMAT_SHORT || entry->components < 1) return 1;
  const int value = exif_get_short(entry->data, exif_data_get_byte_order(parts.exif));
  return value >= 1 && value <= 8 ? value : 1;
}

bool decode_webp(const uint8_t* data, std::size_t size, const Options& options, ViewSize view,
                 std::size_t max_bytes, Clock::time_point start, Grey& out, int& orientation_out,
                 bool& animated, std::string& error) {
  animated = false;
  WebpParts parts;
  if (!WebPInitDecoderConfig(&parts.config)) {
    error = "cannot read WebP: libwebp is of another version";
    return false;
  }
  VP8StatusCode status = WebPGetFeatures(data, size, &parts.config.input);
  if (status != VP8_STATUS_OK) {
    error = std::string("not a readable WebP: ") + webp_reason(status);
    return false;
  }
  const WebPBitstreamFeatures& features = parts.config.input;
  if (features.has_animation) {
    animated = true;
    return false;
  }
  const long long w = features.width, h = features.height;
  if (too_many_pixels(w, h, error)) return false;
  const WebPData whole{data, size};
  parts.demux = WebPDemux(&whole);
  const int orientation = options.autorotate && parts.demux ? webp_orientation(parts) : 1;
  const bool turned = quarter_turned(orientation);
  const double scale = needed_scale(double(turned ? h : w), double(turned ? w : h), options, view);
  int sw = static_cast<int>(w), sh = static_cast<int>(h);
  if (2.0 * scale < 1.0) {
    sw = std::max(1, static_cast<int>(std::lround(double(w) * 2.0 * scale)));
    sh = std::max(1, static_cast<int>(std::lround(double(h) * 2.0 * scale)));
  }
  const bool alpha = features.has_alpha != 0;
  const int bands = alpha ? 4 : 3;
  const double now =
      needed_scale(double(turned ? sh : sw), double(turned ? sw : sh), options, view);
  const int factor = std::max(1, static_cast<int>(std::floor(1.0 / (2.0 * now))));
  // What libwebp holds (a lossless picture whole, a lossy one's alpha plane whole), the scaled
  // samples, a row of them widened and the view averaged down.
  const bool lossless = features.format == 2;
  const double held =
      (lossless ? double(w) * h * 4 : 0) + (alpha && !lossless ? double(w) * h * 2 : 0) +
      double(sw) * sh * bands + double(sw) * bands * 2 +
      double((sw + factor - 1) / factor) * double((sh + factor - 1) / factor) * sizeof(float);
  if (too_much_memory(held, max_bytes, w, h, error)) return false;

  if (parts.demux) {
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(parts.demux, "ICCP", 1, &chunk)) {
      parts.profile =
          cmsOpenProfileFromMem(chunk.chunk.bytes, static_cast<cmsUInt32Number>(chunk.chunk.size));
      WebPDemuxReleaseChunkIterator(&chunk);
      // A profile lcms cannot use is passed over: the samples are then taken as sRGB.
      if (parts.profile && cmsGetColorSpace(parts.profile) == cmsSigRgbData) {
        parts.srgb = cmsCreate_sRGBProfile();
        const cmsUInt32Number format = alpha ? TYPE_RGBA_8 : TYPE_RGB_8;
        parts.transform = cmsCreateTransform(parts.profile, format, parts.srgb, format,
                                             INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_COPY_ALPHA);
      }
    }
  }
  parts.config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
  if (sw != w || sh != h) {
    parts.config.options.use_scaling = 1;
    parts.config.options.scaled_width = sw;
    parts.config.options.scaled_height = sh;
  }
  status = WebPDecode(data, size, &parts.config);
  parts.decoded = status == VP8_STATUS_OK;
  if (!parts.decoded) {
    error = std::string("truncated or damaged WebP: ") + webp_reason(status);
    return false;
  }
  if (out_of_time(start, error)) return false;
  uint8_t* samples = parts.config.output.u.RGBA.rgba;
  const int stride = parts.config.output.u.RGBA.stride;
  const uint16_t* wide_level = sixteen_bit_levels();
  Averager average(sw, sh, factor, bands, out);
  std::vector<uint16_t> row(static_cast<std::size_t>(sw) * bands);
  for (int y = 0; y < sh; y++) {
    uint8_t* p = samples + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    if (parts.transform) cmsDoTransform(parts.transform, p, p, static_cast<cmsUInt32Number>(sw));
    for (std::size_t i = 0; i < row.size(); i++) row[i] = wide_level[p[i]];
    average.row(row.data(), y);
  }
  average.finish();
  orientation_out = orientation;
  return true;
}

// HEIF and AVIF straight through libheif, asked for the picture's YCbCr 4:2:0 planes: libvips
// would have it convert them into interleaved RGB of the whole picture (and by way of
// full-size chroma), six to ten bytes a pixel where the planes are one and a half. The planes
// are turned into RGB here a row at a time, by the matrix and range the file gives, and its
// ICC profile applied to that row.
struct HeifParts {
  heif_context* context = nullptr;
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  heif_decoding_options* options = nullptr;
  heif_color_profile_nclx* nclx = nullptr;
  cmsHPROFILE profile = nullptr, srgb = nullptr;
  cmsHTRANSFORM transform = nullptr;
  HeifParts() = default;
  HeifParts(const HeifParts&) = delete;
  HeifParts& operator=(const HeifParts&) = delete;
  ~HeifParts() {
    if (transform) cmsDeleteTransform(transform);
    if (profile) cmsCloseProfile(profile);
    if (srgb) cmsCloseProfile(srgb);
    if (nclx) heif_nclx_color_profile_free(nclx);
    if (options) heif_decoding_options_free(options);
    if (image) heif_image_release(image);
    if (handle) heif_image_handle_release(handle);
    if (context) heif_context_free(context);
  }
};

// The red and blue weights of a YCbCr matrix (by its code in the colour description); 0, 0
// for the identity, where the planes hold G, B and R.
void matrix_weights(int matrix, double& kr, double& kb) {
  switch (matrix) {
    case 0: kr = kb = 0; return;
    case 1: kr = 0.2126, kb = 0.0722; return;  // BT.709
    case 4: kr = 0.30, kb = 0.11; return;      // FCC
    case 7: kr = 0.212, kb = 0.087; return;    // SMPTE 240M
    case 9:
    case 10: kr = 0.2627, kb = 0.0593; return;  // BT.2020
    default: kr = 0.299, kb = 0.114; return;    // BT.601, and what is unspecified
  }
}

// Whether the item `id` of a HEIF file is a grid, by its entry in the item list: libheif says
// nothing of it. An entry it cannot be sure of counts as no grid (the dearer reckoning).
bool heif_is_grid(const uint8_t* data, std::size_t size, heif_item_id id) {
  auto be = [&](std::size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++) v = v << 8 | data[at + i];
    return v;
  };
  for (std::size_t at = 4; at + 20 <= size; at++) {
    if (std::memcmp(data + at, "infe", 4) != 0) continue;
    const int version = data[at + 4];
    if (version < 2) continue;
    const int id_bytes = version == 2 ? 2 : 4;
    const std::size_t type_at = at + 8 + id_bytes + 2;
    if (type_at + 4 > size) break;
    if (be(at + 8, id_bytes) == id) return std::memcmp(data + type_at, "grid", 4) == 0;
  }
  return false;
}

bool decode_heif(const uint8_t* data, std::size_t size, const char* kind, const Options& options,
                 ViewSize view, std::size_t max_bytes, Clock::time_point start, Grey& out,
                 std::string& error) {
  detail::use_threaded_heif_decoder();
  HeifParts parts;
  const std::string unreadable = "not a readable " + std::string(kind) + ": ";
  parts.context = heif_context_alloc();
  if (!parts.context) {
    error = unreadable + "no memory";
    return false;
  }
  heif_error failure =
      heif_context_read_from_memory_without_copy(parts.context, data, size, nullptr);
  if (failure.code == heif_error_Ok)
    failure = heif_context_get_primary_image_handle(parts.context, &parts.handle);
  if (failure.code != heif_error_Ok) {
    error = unreadable + failure.message;
    return false;
  }
  const long long w = heif_image_handle_get_width(parts.handle);
  const long long h = heif_image_handle_get_height(parts.handle);
  if (too_many_pixels(w, h, error)) return false;
  const int bits = heif_image_handle_get_luma_bits_per_pixel(parts.handle);
  const double deep = bits > 8 ? 2 : 1;
  const bool has_alpha = heif_image_handle_has_alpha_channel(parts.handle) != 0;
  // What libheif and its decoder hold, measured (8 bits; twice that deeper): a grid of tiles
  // (as phones write them), decoded a tile at a time into the picture's planes, about 4.5
  // bytes a pixel in all; a picture coded whole, held by its decoder with what it knows of
  // every block and then copied, about 5.5 (libde265) or 8 (dav1d); an alpha plane is coded
  // as a picture of its own.
  const bool av1 = !std::strcmp(kind, "AVIF");
  heif_item_id primary = 0;
  heif_context_get_primary_image_ID(parts.context, &primary);
  const double per_pixel = heif_is_grid(data, size, primary) ? 4.5 : av1 ? 8 : 5.5;
  const double decoder = double(w) * h * deep * per_pixel * (has_alpha ? 1.7 : 1);
  const double scale = needed_scale(double(w), double(h), options, view);
  const int factor = std::max(1, static_cast<int>(std::floor(1.0 / (2.0 * scale))));
  const double held =
      decoder +
      double((w + factor - 1) / factor) * double((h + factor - 1) / factor) * sizeof(float) +
      double(w) * 4 * 2 * 2;
  if (too_much_memory(held, max_bytes, w, h, error)) return false;

  parts.options = heif_decoding_options_alloc();
  failure = heif_decode_image(parts.handle, &parts.image, heif_colorspace_YCbCr, heif_chroma_420,
                              parts.options);
  if (failure.code != heif_error_Ok) {
    error = "truncated or damaged " + std::string(kind) + ": " + failure.message;
    return false;
  }
  const int width = heif_image_get_width(parts.image, heif_channel_Y);
  const int height = heif_image_get_height(parts.image, heif_channel_Y);
  const int depth = heif_image_get_bits_per_pixel_range(parts.image, heif_channel_Y);
  int y_stride = 0, cb_stride = 0, cr_stride = 0, a_stride = 0;
  const uint8_t* luma = heif_image_get_plane_readonly(parts.image, heif_channel_Y, &y_stride);
  const uint8_t* cb = heif_image_get_plane_readonly(parts.image, heif_channel_Cb, &cb_stride);
  const uint8_t* cr = heif_image_get_plane_readonly(parts.image, heif_channel_Cr, &cr_stride);
  const uint8_t* alpha =
      heif_image_has_channel(parts.image, heif_channel_Alpha)
          ? heif_image_get_plane_readonly(parts.image, heif_channel_Alpha, &a_stride)
          : nullptr;
  const int alpha_depth =
      alpha ? heif_image_get_bits_per_pixel_range(parts.image, heif_channel_Alpha) : 8;
  if (!luma || !cb || !cr || width <= 0 || height <= 0 || depth < 8 || depth > 16 ||
      alpha_depth < 8 || alpha_depth > 16) {
    error = "truncated or damaged " + std::string(kind) + ": libheif gave no YCbCr planes";
    return false;
  }

  // The colour description of the file (its colr box), else what libheif takes without one:
  // BT.601 over the full range. (libheif converts by these, not by the stream's own.)
  int matrix = 6;
  bool full_range = true;
  if (heif_image_handle_get_nclx_color_profile(parts.handle, &parts.nclx).code == heif_error_Ok) {
    matrix = parts.nclx->matrix_coefficients;
    full_range = parts.nclx->full_range_flag != 0;
  }
  double kr = 0, kb = 0;
  matrix_weights(matrix, kr, kb);
  const double top = double((1 << depth) - 1), half = double(1 << (depth - 1));
  const double unit = double(1 << (depth - 8));
  const double y_offset = full_range ? 0 : 16 * unit, y_span = full_range ? top : 219 * unit;
  const double c_span = full_range ? top : 224 * unit;
  const double a_top = double((1 << alpha_depth) - 1);

  // An ICC profile (prof or rICC) from the file, to sRGB as libvips would apply it.
  const heif_color_profile_type profile_type =
      heif_image_handle_get_color_profile_type(parts.handle);
  if (profile_type == heif_color_profile_type_prof ||
      profile_type == heif_color_profile_type_rICC) {
    std::vector<uint8_t> icc(heif_image_handle_get_raw_color_profile_size(parts.handle));
    if (!icc.empty() &&
        heif_image_handle_get_raw_color_profile(parts.handle, icc.data()).code == heif_error_Ok) {
      parts.profile = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
      if (parts.profile && cmsGetColorSpace(parts.profile) == cmsSigRgbData) {
        parts.srgb = cmsCreate_sRGBProfile();
        // An 8-bit picture's profile is applied to its 8-bit samples, as libvips did.
        const cmsUInt32Number format =
            depth > 8 ? (alpha ? TYPE_RGBA_16 : TYPE_RGB_16) : (alpha ? TYPE_RGBA_8 : TYPE_RGB_8);
        parts.transform = cmsCreateTransform(parts.profile, format, parts.srgb, format,
                                             INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_COPY_ALPHA);
      }
    }
  }

  const int bands = alpha ? 4 : 3;
  Averager average(width, height, factor, bands, out);
  std::vector<uint16_t> row(static_cast<std::size_t>(width) * bands);
  const bool wide = depth > 8;
  auto sample = [wide](const uint8_t* plane, int stride, int x, int y) {
    const uint8_t* at = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    return wide ? double(reinterpret_cast<const uint16_t*>(at)[x]) : double(at[x]);
  };
  // An 8-bit picture is taken to 8-bit RGB first, as libheif would convert it, so that its
  // levels are the ones libvips was given; a deeper one keeps 16 bits.
  auto level = [wide](double v) {
    v = std::min(1.0, std::max(0.0, v));
    if (wide) return static_cast<uint16_t>(std::lround(v * 65535.0));
    return sixteen_bit_levels()[static_cast<unsigned>(v * 255.0 + 0.5)];
  };
  // The usual photograph, 8 bits over the full range, in libheif's own single-precision
  // arithmetic, so that its levels are the very ones libvips was handed before.
  const bool plain = !wide && full_range && !(kr == 0 && kb == 0);
  const float fr = float(kr), fb = float(kb), fg = 1 - fr - fb;
  const float r_cr = 2 * (1 - fr), b_cb = 2 * (1 - fb), g_cb = -2 * fb * (1 - fb) / fg,
              g_cr = -2 * fr * (1 - fr) / fg;
  const uint16_t* wide_level = sixteen_bit_levels();
  auto byte = [](float v) {
    return static_cast<uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int>(v + 0.5f));
  };
  std::vector<uint8_t> bytes(plain ? static_cast<std::size_t>(width) * bands : 0);
  for (int y = 0; y < height; y++) {
    uint16_t* q = row.data();
    if (plain) {
      const uint8_t* ly = luma + static_cast<std::size_t>(y) * y_stride;
      const uint8_t* lb = cb + static_cast<std::size_t>(y / 2) * cb_stride;
      const uint8_t* lr = cr + static_cast<std::size_t>(y / 2) * cr_stride;
      const uint8_t* la = alpha ? alpha + static_cast<std::size_t>(y) * a_stride : nullptr;
      uint8_t* b = bytes.data();
      for (int x = 0; x < width; x++, b += bands) {
        const float yv = ly[x], u = float(lb[x / 2] - 128), v = float(lr[x / 2] - 128);
        b[0] = byte(yv + r_cr * v);
        b[1] = byte(yv + g_cb * u + g_cr * v);
        b[2] = byte(yv + b_cb * u);
        if (la) b[3] = la[x];
      }
      if (parts.transform) cmsDoTransform(parts.transform, bytes.data(), bytes.data(), width);
      for (std::size_t i = 0; i < bytes.size(); i++) q[i] = wide_level[bytes[i]];
    }
    for (int x = 0; x < width && !plain; x++, q += bands) {
      const double yv = (sample(luma, y_stride, x, y) - y_offset) / y_span;
      const double u = (sample(cb, cb_stride, x / 2, y / 2) - half) / c_span;
      const double v = (sample(cr, cr_stride, x / 2, y / 2) - half) / c_span;
      double r, g, b;
      if (kr == 0 && kb == 0) {
        g = yv, b = u + 0.5, r = v + 0.5;
      } else {
        r = yv + 2 * (1 - kr) * v;
        b = yv + 2 * (1 - kb) * u;
        g = (yv - kr * r - kb * b) / (1 - kr - kb);
      }
      q[0] = level(r), q[1] = level(g), q[2] = level(b);
      if (alpha) q[3] = level(sample(alpha, a_stride, x, y) / a_top);  // (on 8 bits, exact)
    }
    if (parts.transform && !plain) cmsDoTransform(parts.transform, row.data(), row.data(), width);
    average.row(row.data(), y);
    if (y % 64 == 63 && out_of_time(start, error)) {
      out = Grey{};
      return false;
    }
  }
  average.finish();
  return true;
}

// The module's decode: `orientation` 0 (and no error) for a picture that is not its own, an
// animated WebP, which libvips reads.
bool decode(const uint8_t* data, std::size_t size, const char* kind, const Options& options,
            int view_width, int view_height, std::size_t max_bytes, Grey& out, int& orientation_out,
            std::string& error) {
  out = Grey{};
  orientation_out = 1;
  const ViewSize view{view_width, view_height};
  const Clock::time_point start = Clock::now();
  if (!std::strcmp(kind, "HEIF") || !std::strcmp(kind, "AVIF"))
    return decode_heif(data, size, kind, options, view, max_bytes, start, out, error);
  if (!std::strcmp(kind, "WebP")) {
    bool animated = false;
    const bool decoded = decode_webp(data, size, options, view, max_bytes, start, out,
                                     orientation_out, animated, error);
    if (animated) orientation_out = 0;
    return decoded;
  }
  orientation_out = 0;
  return false;
}

// Its libraries say nothing through GLib, which it does not use.
void set_warn(void (*)(const char*)) {}

const detail::VipsBackend backend{detail::kVipsBackendAbi,
                                  EPD_DECODERS_BUILD,
                                  sizeof(Options),
                                  sizeof(Grey),
                                  decode,
                                  set_warn,
                                  nullptr};

}  // namespace
}  // namespace picture

const picture::detail::VipsBackend* epd29_codec_backend() { return &picture::backend; }

#ifdef EPD_DECODERS_LINKED
// Linked into the program: the table is this one, and the loader is not linked.
const picture::detail::VipsBackend* picture::detail::codec_backend(std::string&) {
  return &picture::backend;
}
#endif
