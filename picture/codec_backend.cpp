// The decoders over the formats' own libraries: a still WebP through libwebp, HEIF/HEIC and
// AVIF through libheif (with our own HEVC and AV1 decoders). Built both into the picture library
// and as the module epd29-codecs.so the epd tool loads on first use: it maps neither libvips
// nor GLib, whose libraries alone are some 20 MB of a process.
#include <lcms2.h>
#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <atomic>

#include "picture/decoder_parts.h"
#include "picture/heif_decoder.h"
#include "picture/vips_backend.h"

namespace picture {

namespace detail {
namespace {
std::atomic<bool> from_rgb_planes{true};
}
bool heif_from_rgb_planes() { return from_rgb_planes.load(std::memory_order_relaxed); }
void set_heif_from_rgb_planes(bool from_rgb) {
  from_rgb_planes.store(from_rgb, std::memory_order_relaxed);
}
}  // namespace detail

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

// An ICC profile (prof or rICC) from the file, to sRGB as libvips would apply it, for samples
// of `format`.
void heif_profile(HeifParts& parts, cmsUInt32Number format) {
  const heif_color_profile_type profile_type =
      heif_image_handle_get_color_profile_type(parts.handle);
  if (profile_type != heif_color_profile_type_prof && profile_type != heif_color_profile_type_rICC)
    return;
  std::vector<uint8_t> icc(heif_image_handle_get_raw_color_profile_size(parts.handle));
  if (icc.empty() ||
      heif_image_handle_get_raw_color_profile(parts.handle, icc.data()).code != heif_error_Ok)
    return;
  parts.profile = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  if (parts.profile && cmsGetColorSpace(parts.profile) == cmsSigRgbData) {
    parts.srgb = cmsCreate_sRGBProfile();
    parts.transform = cmsCreateTransform(parts.profile, format, parts.srgb, format,
                                         INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_COPY_ALPHA);
  }
}

// The matrices read from libheif's RGB planes: the BT.601 ones (what a file without a colour
// description is taken as), by which libheif makes its YCbCr planes whatever the file says.
// The others, and the identity, are read through the YCbCr planes as before.
bool rgb_matrix(int matrix) { return matrix == 2 || matrix == 5 || matrix == 6; }

uint8_t heif_byte(float v) {
  return static_cast<uint8_t>(v <= 0 ? 0 : v >= 255 ? 255 : static_cast<int>(v + 0.5f));
}

// What libheif 1.15 does with an 8-bit picture without alpha over the full range: it makes
// RGB planes of it whatever is asked (a grid is put together in them), and, asked for YCbCr
// 4:2:0, makes those planes of the whole picture from the RGB by its BT.601 weights (its luma
// of each pixel, its chroma of each 2 x 2 block's mean), which were then turned back into RGB
// here. Both steps are done here instead, on RGB rows given by `rgb_row(y, row)` (3 bytes a
// pixel) a pair at a time, in libheif's own single-precision arithmetic, so that the levels
// are the very same without the whole picture's planes.
class RgbRows {
 public:
  RgbRows(HeifParts& parts, int width, int height, int matrix, int factor, Clock::time_point start,
          Grey& out)
      : parts_(parts),
        width_(width),
        height_(height),
        start_(start),
        out_(out),
        average_(width, height, factor, 3, out) {
    double kr = 0, kb = 0;
    matrix_weights(matrix, kr, kb);
    const float fr = float(kr), fb = float(kb), fg = 1 - fr - fb;
    r_cr_ = 2 * (1 - fr), b_cb_ = 2 * (1 - fb), g_cb_ = -2 * fb * (1 - fb) / fg,
    g_cr_ = -2 * fr * (1 - fr) / fg;
    const std::size_t n = static_cast<std::size_t>(width) * 3;
    for (auto& pair_row : pair_) pair_row.resize(n);
    cb_.resize(static_cast<std::size_t>(width + 1) / 2);
    cr_.resize(cb_.size());
    bytes_.resize(n);
    row_.resize(n);
  }

  template <class RowOf>
  bool run(RowOf&& rgb_row, std::string& error) {
    // libheif's own BT.601 weights to YCbCr, as it writes them down.
    constexpr float y_r = 0.299f, y_g = 0.587f, y_b = 0.114f;
    constexpr float cb_r = -0.168735f, cb_g = -0.331264f, cb_b = 0.5f;
    constexpr float cr_r = 0.5f, cr_g = -0.418688f, cr_b = -0.081312f;
    const uint16_t* wide_level = sixteen_bit_levels();
    for (int y = 0; y < height_; y++) {
      if (y % 2 == 0) {
        rgb_row(y, pair_[0].data());
        if (y + 1 < height_) {
          rgb_row(y + 1, pair_[1].data());
        } else {
          pair_[1] = pair_[0];
        }
        const uint8_t *top = pair_[0].data(), *bottom = pair_[1].data();
        for (int x = 0; x < width_; x += 2) {
          const std::size_t i = static_cast<std::size_t>(x) * 3;
          const std::size_t j = x + 1 < width_ ? i + 3 : i;
          float r = top[i], g = top[i + 1], b = top[i + 2];
          r += top[j], g += top[j + 1], b += top[j + 2];
          r += bottom[i], g += bottom[i + 1], b += bottom[i + 2];
          r += bottom[j], g += bottom[j + 1], b += bottom[j + 2];
          r *= 0.25f, g *= 0.25f, b *= 0.25f;
          const std::size_t c = static_cast<std::size_t>(x / 2);
          cb_[c] = float(heif_byte(r * cb_r + g * cb_g + b * cb_b + 128) - 128);
          cr_[c] = float(heif_byte(r * cr_r + g * cr_g + b * cr_b + 128) - 128);
        }
      }
      const uint8_t* p = pair_[y % 2].data();
      uint8_t* q = bytes_.data();
      for (int x = 0; x < width_; x++, p += 3, q += 3) {
        const float luma = heif_byte(float(p[0]) * y_r + float(p[1]) * y_g + float(p[2]) * y_b);
        const float u = cb_[static_cast<std::size_t>(x / 2)],
                    v = cr_[static_cast<std::size_t>(x / 2)];
        q[0] = heif_byte(luma + r_cr_ * v);
        q[1] = heif_byte(luma + g_cb_ * u + g_cr_ * v);
        q[2] = heif_byte(luma + b_cb_ * u);
      }
      if (parts_.transform) cmsDoTransform(parts_.transform, bytes_.data(), bytes_.data(), width_);
      for (std::size_t i = 0; i < bytes_.size(); i++) row_[i] = wide_level[bytes_[i]];
      average_.row(row_.data(), y);
      if (y % 64 == 63 && out_of_time(start_, error)) {
        out_ = Grey{};
        return false;
      }
    }
    average_.finish();
    return true;
  }

 private:
  HeifParts& parts_;
  const int width_, height_;
  const Clock::time_point start_;
  Grey& out_;
  Averager average_;
  float r_cr_ = 0, b_cb_ = 0, g_cb_ = 0, g_cr_ = 0;
  std::vector<uint8_t> pair_[2];
  std::vector<float> cb_, cr_;
  std::vector<uint8_t> bytes_;
  std::vector<uint16_t> row_;
};

// libheif's weights from YCbCr to RGB for a colour description's matrix: its BT.601 ones
// written down for an unspecified matrix, reckoned from the red and blue weights otherwise.
struct ToRgb {
  float r_cr, g_cb, g_cr, b_cb;
};
bool heif_to_rgb_weights(int matrix, ToRgb& to) {
  if (matrix == 2) {
    to = {1.402f, -0.344136f, -0.714136f, 1.772f};
    return true;
  }
  if (matrix != 5 && matrix != 6) return false;
  const float kr = 0.299f, kb = 0.114f;
  to = {2 * (-kr + 1), 2 * kb * (-kb + 1) / (kb + kr - 1), 2 * kr * (-kr + 1) / (kb + kr - 1),
        2 * (-kb + 1)};
  return true;
}

// Takes a picture coded whole straight from our decoders (before libheif copies it, turns it
// into RGB planes and those into YCbCr planes): its 8-bit 4:2:0 planes into RGB rows as libheif
// would, then on as from RGB planes. Declines what it does not know, which libheif then has.
class PlaneTaker : public detail::HeifPlaneSink {
 public:
  PlaneTaker(HeifParts& parts, int matrix, int factor, Clock::time_point start, Grey& out)
      : parts_(parts), matrix_(matrix), factor_(factor), start_(start), out_(out) {}

  Taken take(const detail::HeifPlanes& planes) override {
    // The file's colour description is the one libheif converts by, else the stream's.
    const int matrix = parts_.nclx ? int(parts_.nclx->matrix_coefficients) : planes.matrix;
    const bool full = parts_.nclx ? parts_.nclx->full_range_flag != 0 : planes.full_range;
    ToRgb to{};
    // Only the picture of the file's own size (never a tile, should a grid go unseen).
    if (planes.bits != 8 || planes.chroma != heif_chroma_420 || !full ||
        !heif_to_rgb_weights(matrix, to) || planes.width <= 0 || planes.height <= 0 ||
        planes.width != heif_image_handle_get_ispe_width(parts_.handle) ||
        planes.height != heif_image_handle_get_ispe_height(parts_.handle))
      return Taken::declined;
    taken_ = true;
    heif_profile(parts_, TYPE_RGB_8);
    RgbRows rows(parts_, planes.width, planes.height, matrix_, factor_, start_, out_);
    auto at = [&](int c, int x, int y) {
      return float(planes.data[c][static_cast<std::ptrdiff_t>(y) * planes.stride[c] + x]);
    };
    ok_ = rows.run(
        [&](int y, uint8_t* row) {
          for (int x = 0; x < planes.width; x++, row += 3) {
            const float luma = at(0, x, y), u = at(1, x / 2, y / 2) - 128,
                        v = at(2, x / 2, y / 2) - 128;
            row[0] = heif_byte(luma + to.r_cr * v);
            row[1] = heif_byte(luma + to.g_cb * u + to.g_cr * v);
            row[2] = heif_byte(luma + to.b_cb * u);
          }
        },
        error_);
    return ok_ ? Taken::done : Taken::failed;
  }

  bool taken_ = false, ok_ = false;
  std::string error_;

 private:
  HeifParts& parts_;
  const int matrix_, factor_;
  const Clock::time_point start_;
  Grey& out_;
};

// Whether the file holds a rotation, mirror or crop (as box types anywhere in it: a chance
// match only costs the lighter way), which libheif applies to the whole picture.
bool heif_transforms(const uint8_t* data, std::size_t size) {
  for (const char* box : {"irot", "imir", "clap"}) {
    if (std::search(data, data + size, box, box + 4) != data + size) return true;
  }
  return false;
}

// An 8-bit picture without alpha over the full range: taken from our decoders where it is
// coded whole, else from libheif's RGB planes (see RgbRows).
bool heif_from_rgb(HeifParts& parts, const char* kind, int matrix, int factor, bool whole,
                   Clock::time_point start, Grey& out, std::string& error) {
  PlaneTaker taker(parts, matrix, factor, start, out);
  if (whole) detail::set_heif_plane_sink(&taker);
  const heif_error failure = heif_decode_image(parts.handle, &parts.image, heif_colorspace_RGB,
                                               heif_chroma_444, parts.options);
  detail::set_heif_plane_sink(nullptr);
  if (taker.taken_) {
    if (!taker.ok_) {
      error = taker.error_;
      return false;
    }
    if (failure.code == heif_error_Ok) return true;
  }
  if (failure.code != heif_error_Ok) {
    error = "truncated or damaged " + std::string(kind) + ": " + failure.message;
    out = Grey{};
    return false;
  }
  const int width = heif_image_get_width(parts.image, heif_channel_R);
  const int height = heif_image_get_height(parts.image, heif_channel_R);
  int strides[3] = {};
  const uint8_t* planes[3] = {};
  const heif_channel channels[3] = {heif_channel_R, heif_channel_G, heif_channel_B};
  bool eight = true;
  for (int c = 0; c < 3; c++) {
    planes[c] = heif_image_get_plane_readonly(parts.image, channels[c], &strides[c]);
    eight = eight && heif_image_get_bits_per_pixel_range(parts.image, channels[c]) == 8 &&
            heif_image_get_width(parts.image, channels[c]) == width &&
            heif_image_get_height(parts.image, channels[c]) == height;
  }
  if (!planes[0] || !planes[1] || !planes[2] || !eight || width <= 0 || height <= 0) {
    error = "truncated or damaged " + std::string(kind) + ": libheif gave no RGB planes";
    return false;
  }
  heif_profile(parts, TYPE_RGB_8);
  RgbRows rows(parts, width, height, matrix, factor, start, out);
  return rows.run(
      [&](int y, uint8_t* row) {
        const std::size_t at = static_cast<std::size_t>(y);
        const uint8_t* r = planes[0] + at * static_cast<std::size_t>(strides[0]);
        const uint8_t* g = planes[1] + at * static_cast<std::size_t>(strides[1]);
        const uint8_t* b = planes[2] + at * static_cast<std::size_t>(strides[2]);
        for (int x = 0; x < width; x++, row += 3) row[0] = r[x], row[1] = g[x], row[2] = b[x];
      },
      error);
}

bool decode_heif(const uint8_t* data, std::size_t size, const char* kind, const Options& options,
                 ViewSize view, std::size_t max_bytes, Clock::time_point start, Grey& out,
                 std::string& error) {
  detail::use_threaded_heif_decoder();
  detail::use_bounded_av1_decoder();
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
  // every block and then copied, about 5.5 (libde265, and dav1d one frame at a time); an
  // alpha plane is coded as a picture of its own.
  heif_item_id primary = 0;
  heif_context_get_primary_image_ID(parts.context, &primary);
  const bool grid = heif_is_grid(data, size, primary);
  const double per_pixel = grid ? 4.5 : 5.5;
  const double decoder = double(w) * h * deep * per_pixel * (has_alpha ? 1.7 : 1);
  const double scale = needed_scale(double(w), double(h), options, view);
  const int factor = std::max(1, static_cast<int>(std::floor(1.0 / (2.0 * scale))));
  const double held =
      decoder +
      double((w + factor - 1) / factor) * double((h + factor - 1) / factor) * sizeof(float) +
      double(w) * 4 * 2 * 2;
  if (too_much_memory(held, max_bytes, w, h, error)) return false;

  // The colour description of the file (its colr box), else what libheif takes without one:
  // BT.601 over the full range. (libheif converts by these, not by the stream's own.)
  int matrix = 6;
  bool full_range = true;
  if (heif_image_handle_get_nclx_color_profile(parts.handle, &parts.nclx).code == heif_error_Ok) {
    matrix = parts.nclx->matrix_coefficients;
    full_range = parts.nclx->full_range_flag != 0;
  }
  parts.options = heif_decoding_options_alloc();
  if (bits == 8 && !has_alpha && full_range && rgb_matrix(matrix) &&
      detail::heif_from_rgb_planes()) {
    const bool whole = !grid && !heif_transforms(data, size) && detail::heif_from_rgb_planes();
    return heif_from_rgb(parts, kind, matrix, factor, whole, start, out, error);
  }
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

  double kr = 0, kb = 0;
  matrix_weights(matrix, kr, kb);
  const double top = double((1 << depth) - 1), half = double(1 << (depth - 1));
  const double unit = double(1 << (depth - 8));
  const double y_offset = full_range ? 0 : 16 * unit, y_span = full_range ? top : 219 * unit;
  const double c_span = full_range ? top : 224 * unit;
  const double a_top = double((1 << alpha_depth) - 1);

  // An 8-bit picture's profile is applied to its 8-bit samples, as libvips did.
  heif_profile(
      parts, depth > 8 ? (alpha ? TYPE_RGBA_16 : TYPE_RGB_16) : (alpha ? TYPE_RGBA_8 : TYPE_RGB_8));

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
