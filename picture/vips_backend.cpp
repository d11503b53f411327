// Decoding through libvips (a TIFF our own reader leaves, an animated WebP, an interlaced PNG
// too large to hold whole), built both into the picture library and as a module the epd tool loads
// on first use (so that a PNG or JPEG render maps none of their libraries). Each format's loader is
// called by name from our own look at the file's first bytes, never through libvips's own guessing,
// so that no other loader it carries (ImageMagick, PDF, ...) ever sees a file. The picture is read
// top to bottom in strips and averaged down as it arrives; libvips's operation cache is off, since
// it would keep pictures (and pointers into our buffers) alive after we are done with them.
#include "picture/vips_backend.h"

#include <tiffio.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "picture/decoder_parts.h"
#include "picture/tiff_parts.h"

namespace picture {

namespace {

using namespace parts;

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

// What libvips holds of a TIFF as it reads it in strips (tiff_parts.h). An unreadable
// directory costs nothing here: libvips refuses the file with its reason.
double tiff_held_bytes(const uint8_t* data, std::size_t size, double w, double pixel_bytes) {
  TiffSource bytes;
  bytes.data = data;
  bytes.size = size;
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  TIFF* tiff = TIFFClientOpen("epd", "rm", &bytes, tiff_read, tiff_write, tiff_seek, tiff_close,
                              tiff_size, tiff_map, tiff_unmap);
  if (!tiff) return 0;
  const double held = parts::tiff_held_bytes(tiff, w, pixel_bytes);
  TIFFClose(tiff);
  return held;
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
  if (!start_vips()) {
    error = "cannot start libvips to read " + std::string(kind);
    return false;
  }
  vips_error_clear();  // a warning an earlier picture left there is not this one's reason
  const bool jpeg = !std::strcmp(kind, "JPEG");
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

const detail::VipsBackend backend{detail::kVipsBackendAbi,
                                  EPD_DECODERS_BUILD,
                                  sizeof(Options),
                                  sizeof(Grey),
                                  decode,
                                  set_warn,
                                  nullptr};

}  // namespace
}  // namespace picture

const picture::detail::VipsBackend* epd29_vips_backend() { return &picture::backend; }

#ifdef EPD_DECODERS_LINKED
// Linked into the program: the table is this one, and the loader is not linked.
const picture::detail::VipsBackend* picture::detail::vips_backend(std::string&) {
  return &picture::backend;
}
#endif
