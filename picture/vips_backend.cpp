// Decoding through libvips, built both into the picture library and as a module
// the epd tool loads on first use (so that a PNG or JPEG render maps none of their libraries).
// Each format's loader is called by name from our own look at the
// file's first bytes, never through libvips's own guessing, so that no other loader it carries
// (ImageMagick, PDF, ...) ever sees a file. The picture is read top to bottom in strips and
// averaged down as it arrives; libvips's operation cache is off, since it would keep pictures
// (and pointers into our buffers) alive after we are done with them.
#include "picture/vips_backend.h"

#include <vips/vips.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "picture/heif_decoder.h"
#include "picture/linear.h"
#include "picture/salience.h"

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

// The loader for a kind, reading the header only (libvips decodes pixels when they are asked
// for). `shrink` is JPEG's own DCT scaling.
int load(const char* kind, const uint8_t* data, std::size_t size, int shrink, VipsImage** out) {
  void* buffer = const_cast<uint8_t*>(data);
  const VipsAccess access = VIPS_ACCESS_SEQUENTIAL;
  const VipsFailOn fail = VIPS_FAIL_ON_ERROR;
  if (!std::strcmp(kind, "WebP"))
    return vips_webpload_buffer(buffer, size, out, "access", access, "fail_on", fail, nullptr);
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

bool decode(const uint8_t* data, std::size_t size, const char* kind, const Options& options,
            int view_width, int view_height, Grey& out, int& orientation_out, std::string& error) {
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
  if (load(kind, data, size, 1, &im.image) != 0) {
    error = "not a readable " + std::string(kind) + ": " + vips_message();
    return false;
  }
  const int orientation = options.autorotate ? orientation_of(im.image) : 1;
  long long w = vips_image_get_width(im.image), h = vips_image_get_height(im.image);
  const bool turned = quarter_turned(orientation);
  const double scale = needed_scale(double(turned ? h : w), double(turned ? w : h), options, view);
  {
    if (too_many_pixels(w, h, error)) return false;
    if (jpeg) {
      // The decoder's own DCT scaling down to twice the view's size, as for JPEG elsewhere.
      int shrink = 1;
      while (shrink < 8 && 2.0 * scale * (shrink * 2) <= 1.0) shrink *= 2;
      if (shrink > 1) {
        im.reset(nullptr);
        if (load(kind, data, size, shrink, &im.image) != 0) {
          error = "not a readable JPEG: " + vips_message();
          return false;
        }
      }
    }
  }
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
  out.width = ow;
  out.height = oh;
  out.value.assign(static_cast<std::size_t>(ow) * oh, 1.0f);

  const float* lin = linear16();
  const bool alpha = bands == 2 || bands >= 4;
  const int colour = bands >= 3 ? 3 : 1;
  std::vector<float> sum(static_cast<std::size_t>(ow));
  detail::SalienceRows salience(colour == 3 ? w : 0, h);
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
    for (int y = rect.top; y < rect.top + rect.height; y++) {
      if (y % factor == 0) std::fill(sum.begin(), sum.end(), 0.0f);
      const auto* p = reinterpret_cast<const uint16_t*>(VIPS_REGION_ADDR(region, 0, y));
      if (colour == 3) salience_row(p, bands, alpha, salience, y);
      for (long long x = 0; x < w; x++, p += bands) {
        const float luma =
            colour == 3 ? kRed * lin[p[0]] + kGreen * lin[p[1]] + kBlue * lin[p[2]] : lin[p[0]];
        const float a = alpha ? p[colour] / 65535.0f : 1.0f;
        sum[static_cast<std::size_t>(x / factor)] += a * luma + (1.0f - a);
      }
      if ((y + 1) % factor == 0 || y + 1 == h) {
        const int oy = y / factor;
        const int rows = y - oy * factor + 1;
        float* dst = &out.value[static_cast<std::size_t>(oy) * ow];
        for (int ox = 0; ox < ow; ox++) {
          const long long columns =
              std::min<long long>(factor, w - static_cast<long long>(ox) * factor);
          dst[ox] = sum[static_cast<std::size_t>(ox)] / float(rows * columns);
        }
      }
    }
    if (out_of_time(start, error)) ok = false;
  }
  g_object_unref(region);
  if (!ok) {
    out = Grey{};
    return false;
  }
  if (colour == 3) salience.finish(out);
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
