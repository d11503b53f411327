// A TIFF straight through libtiff (tiff_decoder.h). libvips reads TIFF through libtiff too, but
// it is handed the whole file in memory and starts its hundred libraries first; here the file
// is read where libtiff seeks, a strip's rows or a row of tiles at a time, each row widened to
// the very 16-bit samples libvips would have made of it and averaged down as it arrives.
#include "picture/tiff_decoder.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace picture {
namespace detail {

namespace {

using namespace parts;

// libtiff's first error about this file (later ones follow from it), kept with its handle.
int on_tiff_error(TIFF*, void* user_data, const char*, const char* format, va_list args) {
  auto* reason = static_cast<std::string*>(user_data);
  if (reason->empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    // Some of its messages begin with the name the file was opened by, which says nothing here.
    *reason = std::strncmp(text, "epd: ", 5) == 0 ? text + 5 : text;
  }
  return 1;
}

int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Handle {
  TIFF* tiff = nullptr;
  TIFFOpenOptions* options = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (tiff) TIFFClose(tiff);
    if (options) TIFFOpenOptionsFree(options);
  }
};

// How the stored samples become libvips's: grey of 1, 8 or 16 bits (with alpha beside 8 and
// 16), RGB or RGBA of 8 or 16 bits, or colours named from a palette of 8-bit levels.
enum class Layout { Bilevel, Grey8, Grey16, Rgb8, Rgb16, Palette };

struct Shape {
  Layout layout = Layout::Grey8;
  int samples = 1;                // stored a pixel
  int bands = 1;                  // given on: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  int bits = 8;                   // a stored sample's
  bool inverted = false;          // 0 is white (a fax, a scanner's grey)
  bool jpeg_rgb = false;          // YCbCr that libjpeg is to give as RGB
  double vips_bytes = 1;          // a pixel's bytes as libvips holds it loaded, for the reckoning
  std::vector<uint16_t> palette;  // its entries as 16-bit samples, `bands` each
};

// What libvips makes of an 8-bit level widened to 16 bits: colour and its alpha through its
// float round trip (vips_levels.h), grey scaled exactly (and a grey's alpha shifted).
uint16_t wide(unsigned level) { return sixteen_bit_levels()[level]; }
uint16_t scaled(unsigned level) { return static_cast<uint16_t>(level * 257); }

// Whether the file is one read plainly, and how; false leaves it to libvips.
bool plain_shape(TIFF* tiff, Shape& shape) {
  uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG,
           format = SAMPLEFORMAT_UINT, compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  uint32_t icc_size = 0;
  void* icc = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc_size) return false;
  if (format != SAMPLEFORMAT_UINT || (planar != PLANARCONFIG_CONTIG && samples > 1)) return false;
  if (!TIFFIsCODECConfigured(compression) || compression == COMPRESSION_OJPEG) return false;
  // An extra sample is alpha only where it is not premultiplied (libvips divides that out).
  uint16_t extras = 0;
  uint16_t* extra_kinds = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extras, &extra_kinds);
  if (extras > 1 || (extras == 1 && extra_kinds && extra_kinds[0] == EXTRASAMPLE_ASSOCALPHA))
    return false;
  shape.samples = samples;
  shape.bits = bits;
  switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK:
      shape.inverted = photometric == PHOTOMETRIC_MINISWHITE;
      if (bits == 1 && samples == 1) {
        shape.layout = Layout::Bilevel;
      } else if ((bits == 8 || bits == 16) && (samples == 1 || samples == 2)) {
        shape.layout = bits == 8 ? Layout::Grey8 : Layout::Grey16;
      } else {
        return false;
      }
      shape.bands = samples;
      break;
    case PHOTOMETRIC_YCBCR:
      // Only as JPEG codes it, which libjpeg turns into RGB itself, as libvips has it do.
      if (compression != COMPRESSION_JPEG || bits != 8 || samples != 3) return false;
      shape.jpeg_rgb = true;
      shape.layout = Layout::Rgb8;
      shape.bands = 3;
      break;
    case PHOTOMETRIC_RGB:
      if ((bits != 8 && bits != 16) || (samples != 3 && samples != 4)) return false;
      shape.layout = bits == 8 ? Layout::Rgb8 : Layout::Rgb16;
      shape.bands = samples;
      break;
    case PHOTOMETRIC_PALETTE: {
      if (samples != 1 || (bits != 1 && bits != 2 && bits != 4 && bits != 8)) return false;
      uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
      if (!TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue)) return false;
      const int entries = 1 << bits;
      // An old writer's palette of 8-bit levels, else 16-bit ones taken to 8 bits; grey
      // throughout, one band.
      bool eight = true, grey = true;
      for (int i = 0; i < entries; i++) {
        if (red[i] > 255 || green[i] > 255 || blue[i] > 255) eight = false;
      }
      std::vector<unsigned> levels(static_cast<std::size_t>(entries) * 3);
      for (int i = 0; i < entries; i++) {
        const uint16_t* from[] = {red, green, blue};
        for (int c = 0; c < 3; c++)
          levels[i * 3 + c] = eight ? from[c][i] : static_cast<unsigned>(from[c][i] >> 8);
        if (levels[i * 3] != levels[i * 3 + 1] || levels[i * 3] != levels[i * 3 + 2]) grey = false;
      }
      shape.layout = Layout::Palette;
      shape.bands = grey ? 1 : 3;
      for (int i = 0; i < entries; i++) {
        for (int c = 0; c < shape.bands; c++)
          shape.palette.push_back(grey ? scaled(levels[i * 3]) : wide(levels[i * 3 + c]));
      }
      break;
    }
    default: return false;
  }
  const bool deep = shape.layout == Layout::Grey16 || shape.layout == Layout::Rgb16;
  shape.vips_bytes = shape.bands * (deep ? 2 : 1);
  return true;
}

// One stored row of `w` pixels as 16-bit samples, `bands` a pixel.
void widen_row(const Shape& shape, const uint8_t* row, long long w, uint16_t* to) {
  const int bands = shape.bands;
  switch (shape.layout) {
    case Layout::Bilevel:
      for (long long x = 0; x < w; x++) {
        const bool set = (row[x / 8] >> (7 - x % 8)) & 1;
        to[x] = set != shape.inverted ? 65535 : 0;
      }
      return;
    case Layout::Grey8:
    case Layout::Rgb8:
      if (bands >= 3) {
        for (long long i = 0; i < w * bands; i++) to[i] = wide(row[i]);
        return;
      }
      for (long long x = 0; x < w; x++, row += bands, to += bands) {
        to[0] = scaled(shape.inverted ? 255 - row[0] : row[0]);
        if (bands == 2) to[1] = static_cast<uint16_t>(row[1] << 8);
      }
      return;
    case Layout::Grey16:
    case Layout::Rgb16: {
      const auto* p = reinterpret_cast<const uint16_t*>(row);
      for (long long i = 0; i < w * bands; i++) {
        const bool alpha = (bands == 2 || bands == 4) && i % bands == bands - 1;
        to[i] = shape.inverted && !alpha ? static_cast<uint16_t>(65535 - p[i]) : p[i];
      }
      return;
    }
    case Layout::Palette:
      for (long long x = 0; x < w; x++, to += bands) {
        const long long bit = x * shape.bits;
        const unsigned index =
            (row[bit / 8] >> (8 - shape.bits - bit % 8)) & ((1u << shape.bits) - 1);
        std::memcpy(to, &shape.palette[index * bands], sizeof(uint16_t) * bands);
      }
      return;
  }
}

}  // namespace

bool decode_tiff(TiffSource& source, const Options& options, ViewSize view, std::size_t max_bytes,
                 Clock::time_point start, Grey& out, int& orientation_out, std::string& error) {
  out = Grey{};
  orientation_out = 1;
  std::string reason;
  Handle handle;
  handle.options = TIFFOpenOptionsAlloc();
  if (!handle.options) {
    error = "not a readable TIFF: out of memory";
    return false;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(handle.options, on_tiff_error, &reason);
  TIFFOpenOptionsSetWarningHandlerExtR(handle.options, on_tiff_warning, nullptr);
  // No single block of libtiff's larger than the whole bound (a damaged directory's arrays).
  TIFFOpenOptionsSetMaxSingleMemAlloc(handle.options, static_cast<tmsize_t>(max_bytes));
  handle.tiff = TIFFClientOpenExt("epd", "rm", &source, tiff_read, tiff_write, tiff_seek,
                                  tiff_close, tiff_size, tiff_map, tiff_unmap, handle.options);
  TIFF* tiff = handle.tiff;
  auto said = [&] {
    if (!source.failure.empty()) return source.failure;
    return reason.empty() ? std::string("libtiff gave no reason") : reason;
  };
  if (!tiff) {
    error = "not a readable TIFF: " + said();
    return false;
  }
  uint32_t w32 = 0, h32 = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &w32);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &h32);
  Shape shape;
  if (w32 == 0 || h32 == 0 || !plain_shape(tiff, shape)) {
    orientation_out = 0;  // libvips's, with its own words for what it cannot read
    return false;
  }
  const long long w = w32, h = h32;
  if (too_many_pixels(w, h, error)) return false;
  uint16_t stored_orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(tiff, TIFFTAG_ORIENTATION, &stored_orientation);
  const int orientation = options.autorotate && stored_orientation >= 1 && stored_orientation <= 8
                              ? stored_orientation
                              : 1;
  const bool turned = quarter_turned(orientation);
  const double scale = needed_scale(double(turned ? h : w), double(turned ? w : h), options, view);
  const int factor = std::max(1, static_cast<int>(std::floor(1.0 / (2.0 * scale))));
  const int ow = static_cast<int>((w + factor - 1) / factor);
  const int oh = static_cast<int>((h + factor - 1) / factor);
  // Reckoned as for libvips, which held what is read here and a strip of rows besides: a
  // strip's rows or a row of tiles decoded, the view averaged down and rows of samples.
  const double held = tiff_held_bytes(tiff, double(w), shape.vips_bytes) +
                      double(ow) * oh * sizeof(float) + double(w) * shape.bands * 2 * 32 * 2;
  if (too_much_memory(held, max_bytes, w, h, error)) return false;
  if (shape.jpeg_rgb) TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);

  Averager average(w, h, factor, shape.bands, out);
  std::vector<uint16_t> samples(static_cast<std::size_t>(w) * shape.bands);
  auto fail = [&](const char* what) {
    error = "truncated or damaged TIFF: " +
            (source.failure.empty() && reason.empty() ? std::string(what) : said());
    out = Grey{};
    return false;
  };
  if (TIFFIsTiled(tiff)) {
    uint32_t tile_w = 0, tile_h = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_w);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_h);
    const tmsize_t tile_bytes = TIFFTileSize(tiff);
    const tmsize_t tile_row = TIFFTileRowSize(tiff);
    if (tile_w == 0 || tile_h == 0 || tile_bytes <= 0 || tile_row <= 0) return fail("no tiles");
    const long long across = (w + tile_w - 1) / tile_w;
    // A row of tiles side by side, and each row joined from them: a tile is a multiple of 16
    // pixels wide, so its rows are whole bytes even of packed bits, and join without gaps.
    std::vector<uint8_t> tiles(static_cast<std::size_t>(tile_bytes) * across);
    std::vector<uint8_t> row(static_cast<std::size_t>(tile_row) * across);
    for (long long y0 = 0; y0 < h; y0 += tile_h) {
      for (long long t = 0; t < across; t++) {
        if (TIFFReadTile(tiff, &tiles[static_cast<std::size_t>(t * tile_bytes)],
                         static_cast<uint32_t>(t * tile_w), static_cast<uint32_t>(y0), 0, 0) < 0)
          return fail("a tile cannot be read");
      }
      const long long rows = std::min<long long>(tile_h, h - y0);
      for (long long r = 0; r < rows; r++) {
        for (long long t = 0; t < across; t++) {
          std::memcpy(&row[static_cast<std::size_t>(t * tile_row)],
                      &tiles[static_cast<std::size_t>(t * tile_bytes + r * tile_row)],
                      static_cast<std::size_t>(tile_row));
        }
        widen_row(shape, row.data(), w, samples.data());
        average.row(samples.data(), static_cast<int>(y0 + r));
      }
      if (out_of_time(start, error)) {
        out = Grey{};
        return false;
      }
    }
  } else {
    const tmsize_t line = TIFFScanlineSize(tiff);
    const tmsize_t strip_bytes = TIFFStripSize(tiff);
    uint32_t per_strip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &per_strip);
    if (line <= 0 || strip_bytes <= 0) return fail("no rows");
    // A strip decoded at once, the quicker way; one of many megabytes (a picture stored as one
    // strip) a row at a time, holding only its coded bytes.
    constexpr tmsize_t kStripAtOnce = tmsize_t{4} << 20;
    const double strip_rows = std::min<double>(per_strip, double(h));
    const bool whole_strips = strip_bytes <= kStripAtOnce && per_strip > 0 &&
                              strip_rows * double(line) <= double(strip_bytes);
    std::vector<uint8_t> rows(static_cast<std::size_t>(whole_strips ? strip_bytes : line));
    for (long long y = 0; y < h;) {
      const long long count = whole_strips ? std::min<long long>(per_strip, h - y) : 1;
      const tmsize_t read = whole_strips
                                ? TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, uint32_t(y), 0),
                                                       rows.data(), count * line)
                                : TIFFReadScanline(tiff, rows.data(), static_cast<uint32_t>(y), 0);
      if (read < 0 || (whole_strips && read < count * line)) return fail("a strip cannot be read");
      for (long long r = 0; r < count; r++, y++) {
        widen_row(shape, &rows[static_cast<std::size_t>(r * line)], w, samples.data());
        average.row(samples.data(), static_cast<int>(y));
        if (y % 64 == 63 && out_of_time(start, error)) {
          out = Grey{};
          return false;
        }
      }
    }
  }
  if (!source.failure.empty()) return fail("");
  average.finish();
  orientation_out = orientation;
  return true;
}

}  // namespace detail
}  // namespace picture
