// Decoding through libvips and librsvg, built both into the picture library and as a module
// the epd tool loads on first use (so that a PNG or JPEG render maps none of their libraries).
// Each format's loader is called by name from our own look at the
// file's first bytes, never through libvips's own guessing, so that no other loader it carries
// (ImageMagick, PDF, ...) ever sees a file. The picture is read top to bottom in strips and
// averaged down as it arrives; libvips's operation cache is off, since it would keep pictures
// (and pointers into our buffers) alive after we are done with them.
#include "picture/vips_backend.h"

#include <cairo.h>
#include <lcms2.h>
#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <librsvg/rsvg.h>
#include <tiffio.h>
#include <vips/vips.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "picture/heif_decoder.h"
#include "picture/linear.h"
#include "picture/salience.h"
#include "picture/vips_levels.h"

namespace picture {

namespace {

void (*warn)(const char* message) = nullptr;

// libvips, librsvg and GLib say what they skip (an nclx profile, an unknown tag) through GLib's
// log; those words go to the program's hook, or nowhere, never straight to the terminal.
// Their chatter below a warning (modules found, prefixes) is dropped.
void on_glib_log(const gchar*, GLogLevelFlags level, const gchar* message, gpointer) {
  if (!(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))) return;
  if (warn && message) warn(message);
}

bool start_vips() {
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* domain : {"VIPS", "GLib", "GLib-GObject", "GLib-GIO", "librsvg", "rsvg"}) {
      g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL),
                        on_glib_log, nullptr);
    }
    detail::use_threaded_heif_decoder();
    ok = vips_init("epd") == 0;
    if (ok) {
      vips_cache_set_max(0);
      vips_cache_set_max_mem(0);
      // We pull the strips ourselves, one after another, so libvips's worker threads buy
      // nothing; with them its WebP loader was seen to read a damaged file on one run and
      // refuse it on the next.
      vips_concurrency_set(1);
    }
  });
  return ok;
}

// libvips's last error, without its trailing line feed, and the buffer cleared.
std::string vips_message() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const std::size_t newline = text.find('\n');
  if (newline != std::string::npos)
    text.resize(newline);  // the first reason is the one that counts
  return text.empty() ? "libvips gave no reason" : text;
}

// An owned VipsImage reference.
struct Image {
  VipsImage* image = nullptr;
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() { reset(nullptr); }
  void reset(VipsImage* next) {
    if (image) g_object_unref(image);
    image = next;
  }
  // Replaces the image by the result of `step`, which writes into its argument.
  template <typename Step>
  bool then(Step step) {
    VipsImage* next = nullptr;
    if (step(&next) != 0) return false;
    reset(next);
    return true;
  }
};

using detail::kBlue;
using detail::kGreen;
using detail::kRed;
using detail::linear16;

// The view's size, which the picture library gives with each picture.
struct ViewSize {
  int width, height;
};

// How far the view shrinks the upright picture at most.
double needed_scale(double width, double height, const Options& options, ViewSize view) {
  const bool turned = options.rotate == 90 || options.rotate == 270;
  const double w = turned ? height : width, h = turned ? width : height;
  const double sx = view.width / w, sy = view.height / h;
  return options.fit == Fit::Contain ? std::min(sx, sy) : std::max(sx, sy);
}

using Clock = std::chrono::steady_clock;

bool out_of_time(Clock::time_point start, std::string& error) {
  if (Clock::now() - start <= std::chrono::duration<double>(kMaxDecodeSeconds)) return false;
  error = "decoding took longer than " + std::to_string(int(kMaxDecodeSeconds)) + " s";
  return true;
}

bool too_many_pixels(long long width, long long height, std::string& error) {
  if (width > 0 && height > 0 && double(width) * double(height) <= double(kMaxPixels)) return false;
  error = std::to_string(width) + " x " + std::to_string(height) + " pixels: more than the " +
          std::to_string(kMaxPixels / (1 << 20)) + " megapixels allowed";
  return true;
}

std::string megabytes(double bytes) {
  return std::to_string(static_cast<long long>(std::ceil(bytes / (1 << 20)))) + " MB";
}

// Whether decoding would hold more than `max_bytes` at once, with the reason in `error`.
bool too_much_memory(double need, std::size_t max_bytes, long long width, long long height,
                     std::string& error) {
  if (need <= static_cast<double>(max_bytes)) return false;
  error = std::to_string(width) + " x " + std::to_string(height) + " pixels would need " +
          megabytes(need) + " to decode, more than the " + megabytes(double(max_bytes)) +
          " allowed";
  return true;
}

// What of a WebP file decides what libwebp holds while it decodes: a lossless picture is
// decoded whole, four bytes a pixel, however small it is shown (its references reach back
// anywhere); the alpha plane of a lossy one is decoded whole too, a byte a pixel; an
// animation is composed on a canvas of the picture's size.
struct WebpShape {
  bool lossless = false, alpha = false, animated = false;
};

WebpShape webp_shape(const uint8_t* data, std::size_t size) {
  WebpShape shape;
  auto le32 = [&](std::size_t at) {
    return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
           uint32_t(data[at + 3]) << 24;
  };
  // The chunks from `at` to `end`, and those inside each frame of an animation.
  auto scan = [&](std::size_t at, std::size_t end, auto& self) -> void {
    while (at + 8 <= end) {
      const uint8_t* fourcc = data + at;
      const std::size_t length = le32(at + 4), payload = at + 8;
      if (length > end - payload) break;  // cut short: libwebp says so when it reads it
      if (!std::memcmp(fourcc, "VP8L", 4)) shape.lossless = true;
      if (!std::memcmp(fourcc, "ALPH", 4)) shape.alpha = true;
      if (!std::memcmp(fourcc, "VP8X", 4) && length >= 1) {
        if (data[payload] & 0x10) shape.alpha = true;
        if (data[payload] & 0x02) shape.animated = true;
      }
      if (!std::memcmp(fourcc, "ANMF", 4)) {
        shape.animated = true;
        if (length > 16) self(payload + 16, payload + length, self);
      }
      at = payload + length + (length & 1);
    }
  };
  if (size >= 12) scan(12, size, scan);
  return shape;
}

// The loader for a kind, reading the header only (libvips decodes pixels when they are asked
// for). `shrink` is JPEG's own DCT scaling; `scale`, WebP's own scaling as it decodes.
int load(const char* kind, const uint8_t* data, std::size_t size, int shrink, double scale,
         VipsImage** out) {
  void* buffer = const_cast<uint8_t*>(data);
  const VipsAccess access = VIPS_ACCESS_SEQUENTIAL;
  const VipsFailOn fail = VIPS_FAIL_ON_ERROR;
  if (!std::strcmp(kind, "WebP")) {
    return vips_webpload_buffer(buffer, size, out, "access", access, "fail_on", fail, "scale",
                                scale, nullptr);
  }
  if (!std::strcmp(kind, "HEIF") || !std::strcmp(kind, "AVIF")) {
    return vips_heifload_buffer(buffer, size, out, "access", access, "fail_on", fail, nullptr);
  }
  if (!std::strcmp(kind, "TIFF"))
    return vips_tiffload_buffer(buffer, size, out, "access", access, "fail_on", fail, nullptr);
  if (!std::strcmp(kind, "PNG"))
    return vips_pngload_buffer(buffer, size, out, "access", access, "fail_on", fail, nullptr);
  if (!std::strcmp(kind, "JPEG")) {
    return vips_jpegload_buffer(buffer, size, out, "shrink", shrink, "access", access, "fail_on",
                                fail, nullptr);
  }
  vips_error("epd", "no loader for %s", kind);
  return -1;
}

int orientation_of(VipsImage* image) {
  const int value = vips_image_get_orientation(image);
  return value >= 1 && value <= 8 ? value : 1;
}

bool quarter_turned(int orientation) { return orientation >= 5; }

// Colour to 16-bit sRGB, through the file's own profile where it has one that works.
bool to_srgb16(Image& im) {
  if (vips_image_get_typeof(im.image, VIPS_META_ICC_NAME)) {
    const bool converted = im.then([&](VipsImage** out) {
      return vips_icc_transform(im.image, out, "srgb", "embedded", TRUE, "depth", 16, "intent",
                                VIPS_INTENT_RELATIVE, nullptr);
    });
    // A profile lcms cannot use is passed over: the samples are then taken as sRGB.
    if (!converted) vips_error_clear();
  }
  const VipsInterpretation kind = vips_image_guess_interpretation(im.image);
  const bool grey = kind == VIPS_INTERPRETATION_B_W || kind == VIPS_INTERPRETATION_GREY16;
  const VipsInterpretation target = grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16;
  if (vips_image_get_interpretation(im.image) != target ||
      vips_image_get_format(im.image) != VIPS_FORMAT_USHORT) {
    if (!im.then([&](VipsImage** out) { return vips_colourspace(im.image, out, target, nullptr); }))
      return false;
  }
  if (vips_image_get_format(im.image) != VIPS_FORMAT_USHORT) {
    if (!im.then(
            [&](VipsImage** out) { return vips_cast(im.image, out, VIPS_FORMAT_USHORT, nullptr); }))
      return false;
  }
  return true;
}

// One row of 16-bit RGB samples, `bands` a pixel (the fourth alpha), into the salience plane.
void salience_row(const uint16_t* p, int bands, bool alpha, detail::SalienceRows& salience,
                  long long y) {
  salience.row(y, [&](long long x, unsigned& r, unsigned& g, unsigned& b) {
    const uint16_t* q = p + x * bands;
    r = q[0] >> 8, g = q[1] >> 8, b = q[2] >> 8;
    return alpha ? q[3] / 65535.0f : 1.0f;
  });
}

// An SVG may name other files or addresses (an <image> href, a url() in a style, an
// @import, an external entity, an XInclude). Drawing it must never read or fetch them, so
// such an SVG is refused before librsvg sees it, with what it names. Links inside the file
// ("#id") and data: URLs are its own content and pass.
std::string svg_outside_reference(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  const std::string low = lower(text);
  auto inside = [](const std::string& value) {
    std::size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) i++;
    return value.compare(i, 1, "#") == 0 || value.compare(i, 5, "data:") == 0;
  };
  auto shown = [](std::string value) {
    if (value.size() > 60) value = value.substr(0, 57) + "...";
    return "'" + value + "'";
  };
  for (std::size_t at = low.find("href"); at != std::string::npos; at = low.find("href", at + 4)) {
    std::size_t i = at + 4;
    while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) i++;
    if (i >= low.size() || low[i] != '=') continue;
    i++;
    while (i < low.size() && std::isspace(static_cast<unsigned char>(low[i]))) i++;
    if (i >= low.size() || (low[i] != '"' && low[i] != '\'')) continue;
    const std::size_t end = low.find(low[i], i + 1);
    const std::string value =
        text.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    if (!inside(value)) return "a link to " + shown(value);
  }
  for (std::size_t at = low.find("url("); at != std::string::npos; at = low.find("url(", at + 4)) {
    std::size_t i = at + 4;
    while (i < low.size() &&
           (std::isspace(static_cast<unsigned char>(low[i])) || low[i] == '"' || low[i] == '\''))
      i++;
    const std::size_t end = low.find(')', i);
    const std::string value =
        text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (!inside(value)) return "a url(" + shown(value) + ")";
  }
  if (low.find("@import") != std::string::npos) return "an @import";
  if (low.find("<!entity") != std::string::npos &&
      (low.find("system", low.find("<!entity")) != std::string::npos ||
       low.find(" public ") != std::string::npos)) {
    return "an external entity";
  }
  if (low.find("xinclude") != std::string::npos) return "an XInclude";
  return "";
}

// SVG through librsvg itself, drawn straight into a surface of the size the view gives it:
// libvips's SVG loader cannot scale a drawing that declares a large size down that far.
// librsvg is given no base file, so it resolves nothing outside the data either way.
bool decode_svg(const uint8_t* data, std::size_t size, const Options& options, ViewSize view,
                std::size_t max_bytes, Grey& out, std::string& error) {
  GError* failure = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(data, size, &failure);
  if (!handle) {
    error = std::string("not a readable SVG: ") +
            (failure ? failure->message : "librsvg gave no reason");
    if (failure) g_error_free(failure);
    return false;
  }
  double w = 0, h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) {
    gboolean has_width, has_height, has_viewbox;
    RsvgLength width, height;
    RsvgRectangle viewbox;
    rsvg_handle_get_intrinsic_dimensions(handle, &has_width, &width, &has_height, &height,
                                         &has_viewbox, &viewbox);
    if (has_viewbox) w = viewbox.width, h = viewbox.height;
  }
  if (!(w > 0 && h > 0 && std::isfinite(w) && std::isfinite(h))) {
    g_object_unref(handle);
    error = "not a readable SVG: it gives no size and no viewBox";
    return false;
  }
  const double scale = needed_scale(w, h, options, view);
  const double dw = std::max(1.0, std::round(w * scale)), dh = std::max(1.0, std::round(h * scale));
  if (dw > 1e6 || dh > 1e6 ||
      too_many_pixels(static_cast<long long>(dw), static_cast<long long>(dh), error)) {
    if (error.empty())
      too_many_pixels(static_cast<long long>(dw), static_cast<long long>(dh), error);
    g_object_unref(handle);
    return false;
  }
  // The surface, and the luminance taken from it.
  if (too_much_memory(dw * dh * (4 + sizeof(float)), max_bytes, static_cast<long long>(dw),
                      static_cast<long long>(dh), error)) {
    g_object_unref(handle);
    return false;
  }
  const int pw = static_cast<int>(dw), ph = static_cast<int>(dh);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0, 0, dw, dh};
  const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &failure);
  cairo_destroy(cr);
  g_object_unref(handle);
  if (!drawn || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    error = std::string("cannot draw the SVG: ") + (failure ? failure->message : "cairo failed");
    if (failure) g_error_free(failure);
    cairo_surface_destroy(surface);
    return false;
  }
  cairo_surface_flush(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const float* lin = linear16();
  out.width = pw;
  out.height = ph;
  out.value.resize(static_cast<std::size_t>(pw) * ph);
  detail::SalienceRows salience(pw, ph);
  for (int y = 0; y < ph; y++) {
    const auto* row =
        reinterpret_cast<const uint32_t*>(pixels + static_cast<std::size_t>(y) * stride);
    for (int x = 0; x < pw; x++) {
      // Cairo's pixels are premultiplied by alpha: a * colour, which is undone before the
      // colour is taken from sRGB to linear light.
      const uint32_t p = row[x];
      const unsigned a = p >> 24;
      float luma = 0;
      if (a > 0) {
        auto channel = [&](int shift) {
          return lin[std::min(65535u, ((p >> shift) & 0xFF) * 65535u / a)];
        };
        luma = kRed * channel(16) + kGreen * channel(8) + kBlue * channel(0);
      }
      const float alpha = a / 255.0f;
      out.value[static_cast<std::size_t>(y) * pw + x] = alpha * luma + (1.0f - alpha);
    }
    salience.row(y, [&](long long x, unsigned& r, unsigned& g, unsigned& b) {
      const uint32_t p = row[x];
      const unsigned a = p >> 24;
      auto level = [&](int shift) {
        return a ? std::min(255u, ((p >> shift) & 0xFF) * 255u / a) : 0u;
      };
      r = level(16), g = level(8), b = level(0);
      return a / 255.0f;
    });
  }
  salience.finish(out);
  cairo_surface_destroy(surface);
  return true;
}

// Rows of 16-bit sRGB samples (grey, grey and alpha, RGB or RGBA) averaged down in linear light
// by a whole factor as they arrive, composited on white, into `out`; the salience plane is
// filled from colour rows on the way.
class Averager {
 public:
  Averager(long long w, long long h, int factor, int bands, Grey& out)
      : w_(w),
        h_(h),
        factor_(factor),
        bands_(bands),
        alpha_(bands == 2 || bands >= 4),
        colour_(bands >= 3 ? 3 : 1),
        ow_(static_cast<int>((w + factor - 1) / factor)),
        out_(out),
        lin_(linear16()),
        sum_(static_cast<std::size_t>(ow_)),
        salience_(colour_ == 3 ? w : 0, h) {
    out.width = ow_;
    out.height = static_cast<int>((h + factor - 1) / factor);
    out.value.assign(static_cast<std::size_t>(ow_) * out.height, 1.0f);
  }

  void row(const uint16_t* p, int y) {
    if (y % factor_ == 0) std::fill(sum_.begin(), sum_.end(), 0.0f);
    if (colour_ == 3) salience_row(p, bands_, alpha_, salience_, y);
    for (long long x = 0; x < w_; x++, p += bands_) {
      const float luma =
          colour_ == 3 ? kRed * lin_[p[0]] + kGreen * lin_[p[1]] + kBlue * lin_[p[2]] : lin_[p[0]];
      const float a = alpha_ ? p[colour_] / 65535.0f : 1.0f;
      sum_[static_cast<std::size_t>(x / factor_)] += a * luma + (1.0f - a);
    }
    if ((y + 1) % factor_ == 0 || y + 1 == h_) {
      const int oy = y / factor_;
      const int rows = y - oy * factor_ + 1;
      float* dst = &out_.value[static_cast<std::size_t>(oy) * ow_];
      for (int ox = 0; ox < ow_; ox++) {
        const long long columns =
            std::min<long long>(factor_, w_ - static_cast<long long>(ox) * factor_);
        dst[ox] = sum_[static_cast<std::size_t>(ox)] / float(rows * columns);
      }
    }
  }

  void finish() {
    if (colour_ == 3) salience_.finish(out_);
  }

 private:
  const long long w_, h_;
  const int factor_, bands_;
  const bool alpha_;
  const int colour_, ow_;
  Grey& out_;
  const float* lin_;
  std::vector<float> sum_;
  detail::SalienceRows salience_;
};

// The 16-bit level of each 8-bit one, as libvips widens them (vips_levels.h).
const uint16_t* sixteen_bit_levels() {
  static const auto levels = [] {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; i++) table[i] = detail::vips_sixteen_bit_level(i);
    return table;
  }();
  return levels.data();
}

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

// A TIFF in memory, for libtiff to read its first directory from.
struct TiffBytes {
  const uint8_t* data;
  toff_t size, at;
};

tsize_t tiff_read(thandle_t h, tdata_t to, tsize_t n) {
  auto* t = static_cast<TiffBytes*>(h);
  const toff_t left = t->at < t->size ? t->size - t->at : 0;
  const toff_t count = std::min<toff_t>(left, static_cast<toff_t>(n));
  std::memcpy(to, t->data + t->at, count);
  t->at += count;
  return static_cast<tsize_t>(count);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* t = static_cast<TiffBytes*>(h);
  const toff_t base = whence == SEEK_CUR ? t->at : whence == SEEK_END ? t->size : 0;
  t->at = base + offset;
  return t->at;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffBytes*>(h)->size; }
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// What libvips holds of a TIFF as it reads it in strips: a row of tiles or one strip,
// decoded (with each plane of a planar file), and the same again for the samples unpacked
// from it. A picture stored as one strip is held whole, so its cost is its whole size.
// An unreadable directory costs nothing here: libvips refuses the file with its reason.
double tiff_held_bytes(const uint8_t* data, std::size_t size, double w, double pixel_bytes) {
  TiffBytes bytes{data, static_cast<toff_t>(size), 0};
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tiff = TIFFClientOpen("epd", "rm", &bytes, tiff_read, tiff_write, tiff_seek, tiff_close,
                              tiff_size, tiff_map, tiff_unmap);
  if (!tiff) return 0;
  uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const double planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
  double packed = 0, rows = 0;
  if (TIFFIsTiled(tiff)) {
    uint32_t tile_w = 0, tile_h = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_w);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_h);
    const double across = tile_w ? std::ceil(w / tile_w) : 1;
    packed = double(TIFFTileSize64(tiff)) * across * planes;
    rows = tile_h;
  } else {
    uint32_t per_strip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &per_strip);
    packed = double(TIFFStripSize64(tiff)) * planes;
    rows = per_strip;
  }
  TIFFClose(tiff);
  return packed + std::min(rows, 1e9) * w * pixel_bytes;
}

// The bytes a picture's decoding holds at once besides the file and the view: what its decoder
// keeps of a picture of w x h stored pixels (libvips's strips of a few rows aside), known from
// the header alone. `shown` is the size libvips hands the pixels over at (WebP's scaled one).
double held_bytes(const char* kind, const uint8_t* data, std::size_t size, VipsImage* image,
                  double w, double h, double shown) {
  const double deep = vips_image_get_format(image) == VIPS_FORMAT_USHORT ? 2 : 1;
  const double bands = vips_image_get_bands(image);
  if (!std::strcmp(kind, "WebP")) {
    const WebpShape shape = webp_shape(data, size);
    // libvips takes the whole (scaled) frame as four-byte pixels and copies it out.
    double need = shown * 4 * 2;
    if (shape.lossless) need += w * h * 4;
    if (shape.alpha && !shape.lossless) need += w * h * 2;  // the plane, and its own decoding
    if (shape.animated) need += w * h * 4 * 2;              // the canvas and the frame on it
    return need;
  }
  if (!std::strcmp(kind, "HEIF") || !std::strcmp(kind, "AVIF")) {
    // libheif decodes the whole picture into its planes, converts them to interleaved RGB by
    // way of full-size chroma, and libvips copies that: about 10 bytes a pixel, measured.
    return w * h * 10 * deep;
  }
  if (!std::strcmp(kind, "PNG")) return w * h * bands * deep;  // an interlaced one, held whole
  if (!std::strcmp(kind, "TIFF")) return tiff_held_bytes(data, size, w, bands * deep);
  return 0;
}

bool decode(const uint8_t* data, std::size_t size, const char* kind, const Options& options,
            int view_width, int view_height, std::size_t max_bytes, Grey& out, int& orientation_out,
            std::string& error) {
  out = Grey{};
  orientation_out = 1;
  const ViewSize view{view_width, view_height};
  const Clock::time_point start = Clock::now();
  // HEIF and AVIF need libheif alone, and a still WebP libwebp: libvips is not started for them.
  if (!std::strcmp(kind, "HEIF") || !std::strcmp(kind, "AVIF"))
    return decode_heif(data, size, kind, options, view, max_bytes, start, out, error);
  if (!std::strcmp(kind, "WebP")) {
    bool animated = false;
    const bool decoded = decode_webp(data, size, options, view, max_bytes, start, out,
                                     orientation_out, animated, error);
    if (!animated) return decoded;
  }
  if (!start_vips()) {
    error = "cannot start libvips to read " + std::string(kind);
    return false;
  }
  vips_error_clear();  // a warning an earlier picture left there is not this one's reason
  const bool svg = !std::strcmp(kind, "SVG"), jpeg = !std::strcmp(kind, "JPEG");
  if (svg) {
    const std::string outside = svg_outside_reference(data, size);
    if (!outside.empty()) {
      error =
          "the SVG refers to something outside itself (" + outside + "), which is never followed";
      return false;
    }
    return decode_svg(data, size, options, view, max_bytes, out, error);
  }
  Image im;
  if (load(kind, data, size, 1, 1.0, &im.image) != 0) {
    error = "not a readable " + std::string(kind) + ": " + vips_message();
    return false;
  }
  const int orientation = options.autorotate ? orientation_of(im.image) : 1;
  long long w = vips_image_get_width(im.image), h = vips_image_get_height(im.image);
  const bool turned = quarter_turned(orientation);
  const double scale = needed_scale(double(turned ? h : w), double(turned ? w : h), options, view);
  const double stored_w = double(w), stored_h = double(h);
  {
    if (too_many_pixels(w, h, error)) return false;
    if (jpeg) {
      // The decoder's own DCT scaling down to twice the view's size, as for JPEG elsewhere.
      int shrink = 1;
      while (shrink < 8 && 2.0 * scale * (shrink * 2) <= 1.0) shrink *= 2;
      if (shrink > 1) {
        im.reset(nullptr);
        if (load(kind, data, size, shrink, 1.0, &im.image) != 0) {
          error = "not a readable JPEG: " + vips_message();
          return false;
        }
      }
    }
    if (!std::strcmp(kind, "WebP") && 2.0 * scale < 1.0) {
      // libwebp scales as it decodes, down to twice the view's size: the whole frame is never
      // held (nor turned into 16-bit samples) at the size it was stored.
      im.reset(nullptr);
      if (load(kind, data, size, 1, 2.0 * scale, &im.image) != 0) {
        error = "not a readable WebP: " + vips_message();
        return false;
      }
    }
  }
  const double decoder_held =
      held_bytes(kind, data, size, im.image, stored_w, stored_h,
                 double(vips_image_get_width(im.image)) * vips_image_get_height(im.image));
  if (!to_srgb16(im)) {
    error = "cannot convert the " + std::string(kind) + "'s colours: " + vips_message();
    return false;
  }
  w = vips_image_get_width(im.image);
  h = vips_image_get_height(im.image);
  const int bands = vips_image_get_bands(im.image);
  // Whole factors of averaging, keeping at least twice the view's resolution for the
  // resampler's own area filter.
  const double now = needed_scale(double(turned ? h : w), double(turned ? w : h), options, view);
  const int factor = std::max(1, static_cast<int>(std::floor(1.0 / (2.0 * now))));
  const int ow = static_cast<int>((w + factor - 1) / factor);
  const int oh = static_cast<int>((h + factor - 1) / factor);
  // Known before libvips decodes a pixel: what its decoder holds, the view averaged down and a
  // strip of rows.
  const double held =
      decoder_held + double(ow) * oh * sizeof(float) + double(w) * bands * 2 * 32 * 2;
  if (too_much_memory(held, max_bytes, static_cast<long long>(stored_w),
                      static_cast<long long>(stored_h), error)) {
    return false;
  }
  Averager average(w, h, factor, bands, out);
  VipsRegion* region = vips_region_new(im.image);
  const int strip = factor * std::max(1, 32 / factor);
  bool ok = true;
  for (long long y0 = 0; y0 < h && ok; y0 += strip) {
    VipsRect rect{0, static_cast<int>(y0), static_cast<int>(w),
                  static_cast<int>(std::min<long long>(strip, h - y0))};
    if (vips_region_prepare(region, &rect) != 0) {
      error = "truncated or damaged " + std::string(kind) + ": " + vips_message();
      ok = false;
      break;
    }
    for (int y = rect.top; y < rect.top + rect.height; y++)
      average.row(reinterpret_cast<const uint16_t*>(VIPS_REGION_ADDR(region, 0, y)), y);
    if (out_of_time(start, error)) ok = false;
  }
  g_object_unref(region);
  if (!ok) {
    out = Grey{};
    return false;
  }
  average.finish();
  orientation_out = orientation;
  return true;
}

void set_warn(void (*hook)(const char* message)) { warn = hook; }

const detail::VipsBackend backend{
    detail::kVipsBackendAbi, EPD_DECODERS_BUILD, sizeof(Options), sizeof(Grey), decode, set_warn};

}  // namespace
}  // namespace picture

const picture::detail::VipsBackend* epd29_vips_backend() { return &picture::backend; }

#ifdef EPD_DECODERS_LINKED
// Linked into the program: the table is this one, and the loader is not linked.
const picture::detail::VipsBackend* picture::detail::vips_backend(std::string&) {
  return &picture::backend;
}
#endif
