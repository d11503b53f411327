// Decoding of picture files into linear-light luminance: libpng's simplified reader for PNG,
// libjpeg for JPEG (with its DCT scaling), stb_image for BMP, GIF and PNM. Each decoder's
// header is read first, so that a picture too large for the memory bound is refused before a
// single pixel is decoded.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <png.h>
#include <stb/stb_image.h>

#include "picture/decoder_parts.h"
#include "picture/exif.h"
#include "picture/formats.h"
#include "picture/linear.h"
#include "picture/picture.h"
#include "picture/profile.h"
#include "picture/salience.h"
#include "picture/sniff.h"
#include "picture/svg.h"
#include "picture/vips_decode.h"
#include "util/utf8.h"

namespace picture {

namespace {

using detail::kBlue;
using detail::kGreen;
using detail::kRed;
using detail::linear16;
using detail::linear8;

using parts::megabytes;
using parts::too_much_memory;

// One pixel's samples (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA; sRGB-coded up to `top`) as
// luminance in linear light, composited on white.
float light(const unsigned* samples, int channels, const float* lin, float top) {
  const float y = channels >= 3
                      ? kRed * lin[samples[0]] + kGreen * lin[samples[1]] + kBlue * lin[samples[2]]
                      : lin[samples[0]];
  const float alpha = channels == 2 || channels == 4 ? samples[channels - 1] / top : 1.0f;
  return alpha * y + (1.0f - alpha);
}

void allocate(Grey& out, int width, int height) {
  out.width = width;
  out.height = height;
  out.value.assign(static_cast<std::size_t>(width) * height, 1.0f);
}

// How far the panel shrinks the picture at most, for the JPEG decoder's own scaling.
double needed_scale(long long width, long long height, const Options& options) {
  const bool turned = options.rotate == 90 || options.rotate == 270;
  const double w = double(turned ? height : width), h = double(turned ? width : height);
  const double sx = view_width(options) / w, sy = view_height(options) / h;
  return options.fit == Fit::Contain ? std::min(sx, sy) : std::max(sx, sy);
}

// The share of alpha of each 8-bit sample, as light() computes it.
const float* alpha8() {
  static const std::vector<float> table = [] {
    std::vector<float> t(256);
    for (int i = 0; i < 256; i++) t[i] = static_cast<float>(i) / 255.0f;
    return t;
  }();
  return table.data();
}

// One row of samples (8 bits, or 16 bits big-endian with `deep`), `channels` a pixel: grey,
// grey and alpha, RGB or RGBA. Luminance in linear light, alpha composited on white. The
// 8-bit kinds each have a loop of their own, since this runs for every pixel of every PNG; they
// compute exactly what light() does (an opaque pixel's alpha * y + (1 - alpha) is y itself).
void grey_row(const uint8_t* p, long long width, int channels, bool deep, float* dst) {
  if (!deep) {
    const float* lin = linear8();
    const float* share = alpha8();
    switch (channels) {
      case 1:
        for (long long x = 0; x < width; x++) dst[x] = lin[p[x]];
        return;
      case 2:
        for (long long x = 0; x < width; x++, p += 2) {
          const float alpha = share[p[1]];
          dst[x] = alpha * lin[p[0]] + (1.0f - alpha);
        }
        return;
      case 3:
        for (long long x = 0; x < width; x++, p += 3)
          dst[x] = kRed * lin[p[0]] + kGreen * lin[p[1]] + kBlue * lin[p[2]];
        return;
      case 4:
        for (long long x = 0; x < width; x++, p += 4) {
          const float alpha = share[p[3]];
          dst[x] =
              alpha * (kRed * lin[p[0]] + kGreen * lin[p[1]] + kBlue * lin[p[2]]) + (1.0f - alpha);
        }
        return;
      default: break;
    }
  }
  const float* lin = deep ? linear16() : linear8();
  const float top = deep ? 65535.0f : 255.0f;
  for (long long x = 0; x < width; x++) {
    unsigned samples[4];
    for (int c = 0; c < channels; c++, p += deep ? 2 : 1)
      samples[c] = deep ? (p[0] << 8 | p[1]) : p[0];
    dst[x] = light(samples, channels, lin, top);
  }
}

// One row of colour samples (as grey_row takes them, 3 or 4 a pixel) into the salience plane.
void salience_row(const uint8_t* p, int channels, bool deep, detail::SalienceRows& salience,
                  long long y) {
  const int step = deep ? 2 : 1;  // a 16-bit sample's high byte is enough to judge colour by
  const int pixel = channels * step;
  salience.row(y, [&](long long x, unsigned& r, unsigned& g, unsigned& b) {
    const uint8_t* q = p + x * pixel;
    r = q[0], g = q[step], b = q[2 * step];
    if (channels < 4) return 1.0f;
    return (deep ? (q[3 * step] << 8 | q[3 * step + 1]) / 65535.0f : q[3] / 255.0f);
  });
}

// The first bytes of a file that is no picture, for the message.
std::string first_bytes(const uint8_t* data, std::size_t size) {
  std::string text;
  bool printable = true;
  for (std::size_t i = 0; i < size && i < 4; i++) {
    if (data[i] < 0x20 || data[i] > 0x7E) printable = false;
  }
  if (printable)
    return "'" + std::string(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 4)) +
           "'";
  char hex[4];
  for (std::size_t i = 0; i < size && i < 4; i++) {
    std::snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", data[i]);
    text += hex;
  }
  return "bytes " + text;
}

std::string not_a_picture(const uint8_t* data, std::size_t size) {
  return "not a " + detail::format_list() + " file (starts with " + first_bytes(data, size) + ")";
}

// Where a decoder takes the file's bytes from: memory (`data`, the whole file), or a regular
// file being read as the decoder asks, `data` then holding the bytes read ahead of it (its
// head) and `fd` the rest. So a large PNG or JPEG is decoded without the file held whole.
struct Reader {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t at = 0;  // bytes of the file taken so far
  int fd = -1;
  std::size_t max_bytes = kMaxInputBytes;  // the file's bound, for one that grows as it is read
  std::string failure;                     // why reading stopped short, if not the file's end

  // Up to `count` bytes into `out`; fewer only at the file's end or on a failure.
  std::size_t take(uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    if (at < size) {
      done = std::min(count, size - at);
      std::memcpy(out, data + at, done);
      at += done;
    }
    while (done < count && fd >= 0 && failure.empty()) {
      const ssize_t n = ::read(fd, out + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = std::strerror(errno);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
      at += static_cast<std::size_t>(n);
      if (at > max_bytes) {
        failure = "more than the " + megabytes(double(max_bytes)) + " allowed";
        break;
      }
    }
    return done;
  }
};

// PNG ----------------------------------------------------------------------------------------

// Fresh memory for rows inflated at once, asked for in huge pages where the system gives them:
// faulting in a few megabytes 4 KB at a time costs about as much as inflating into them.
class Pages {
 public:
  Pages() = default;
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  ~Pages() { release(); }
  // `size` bytes, their contents undefined; false when there is no memory for them.
  bool allocate(std::size_t size) {
    release();
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t length = size + kHuge;
    void* base =
        ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return false;
    base_ = base;
    length_ = length;
    auto start = (reinterpret_cast<uintptr_t>(base) + kHuge - 1) & ~(kHuge - 1);
    data_ = reinterpret_cast<uint8_t*>(start);
    size_ = size;
#ifdef MADV_HUGEPAGE
    // Only the whole huge pages the rows fill: a small picture's rows in a huge page would have
    // the kernel clear 2 MB for a few kilobytes (a sixth of a 296 x 128 render).
    if (size >= kHuge) ::madvise(data_, size & ~(kHuge - 1), MADV_HUGEPAGE);  // a hint only
#endif
    return true;
  }
  uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void release() {
    if (base_) ::munmap(base_, length_);
    base_ = nullptr;
    data_ = nullptr;
    size_ = length_ = 0;
  }
  void* base_ = nullptr;
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0, length_ = 0;
};

// The file's embedded colour profile, where it has one, opened for its rows.
void open_profile(png_structp png, png_infop info, int channels, bool deep,
                  detail::ToSrgb& profile) {
  png_charp name = nullptr;
  int compression = 0;
  png_bytep icc = nullptr;
  png_uint_32 size = 0;
  if (png_get_iCCP(png, info, &name, &compression, &icc, &size))
    profile.open(icc, size, channels, deep);
}

struct PngJob {
  Reader* reader;
  std::string message;
  std::vector<uint8_t> pixels;
  Pages raw;  // the rows inflated at once, each after its filter byte
  std::vector<png_bytep> rows;
  std::vector<float> line, sum;  // one row's luminance and the sums of a row of boxes, streaming
  detail::ToSrgb profile;
  detail::SalienceRows salience{0, 0};  // here, not on the stack: a longjmp skips destructors
};

void png_take(png_structp png, png_bytep out, png_size_t count) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (job->reader->take(out, count) < count) png_error(png, "the file ends early");
}

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  *static_cast<std::string*>(png_get_error_ptr(png)) = message;
  std::longjmp(png_jmpbuf(png), 1);
}

void png_ignore(png_structp, png_const_charp) {}

// The pixels of a PNG held whole in memory, inflated by libdeflate (about twice as fast as
// zlib, which libpng uses) and unfiltered here, after libpng has read and checked everything
// before them (png_read_info stops just past the first IDAT chunk's header). Only for a plain,
// sound file: 8 or 16 bits of grey, grey and alpha, RGB or RGBA samples, neither interlaced
// nor with a transparent colour, each IDAT's CRC right, one zlib stream of a 32 KB window
// that holds exactly the rows and ends with the last IDAT, every row's filter known. libpng's
// expansion leaves such samples as they are, so the rows are the very bytes libpng would give.
// Anything else returns false having changed nothing, and libpng reads the rows itself, with
// its own messages for what is wrong.
bool png_rows_at_once(const Reader& reader, png_structp png, png_infop info, Pages& raw) {
  const uint8_t* data = reader.data;
  const std::size_t size = reader.size, at = reader.at;
  if (reader.fd >= 0 || size < 33 || at < 8 || at > size) return false;
  const int depth = data[24], type = data[25];
  if ((depth != 8 && depth != 16) || (type != 0 && type != 2 && type != 4 && type != 6) ||
      data[28] != 0 || png_get_valid(png, info, PNG_INFO_tRNS) ||
      png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) {
    return false;
  }
  const int samples = type == 0 ? 1 : type == 2 ? 3 : type == 4 ? 2 : 4;
  const std::size_t bpp = static_cast<std::size_t>(samples) * (depth / 8);
  const std::size_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  if (row_bytes != w * bpp || png_get_channels(png, info) != samples) return false;
  // Held whole beside the file and its joined pixel data (a PNG file of at most 8 MB is read
  // whole): kept to pictures of a few megapixels, so that the three stay within a few tens of
  // megabytes; larger ones are read row by row as before.
  constexpr double kMostBytes = 16 << 20;
  if (double(h) * double(row_bytes + 1) > kMostBytes) return false;
  auto be32 = [&](std::size_t i) {
    return uint32_t(data[i]) << 24 | uint32_t(data[i + 1]) << 16 | uint32_t(data[i + 2]) << 8 |
           uint32_t(data[i + 3]);
  };
  // The IDAT chunks, one after another from the one libpng has opened.
  std::size_t chunk = at - 8;
  if (std::memcmp(data + chunk + 4, "IDAT", 4) != 0) return false;
  std::size_t stream_size = 0, chunks = 0;
  for (std::size_t next = chunk; next + 12 <= size && std::memcmp(data + next + 4, "IDAT", 4) == 0;
       chunks++) {
    const std::size_t length = be32(next);
    if (length > size - next - 12) return false;
    if (libdeflate_crc32(0, data + next + 4, length + 4) != be32(next + 8 + length)) return false;
    stream_size += length;
    next += 12 + length;
  }
  // The chunks' data joined into one stream, unless there is just one.
  Pages joined;
  const uint8_t* stream = data + chunk + 8;
  if (chunks > 1) {
    if (!joined.allocate(stream_size)) return false;
    for (std::size_t next = chunk, to = 0; to < stream_size;) {
      const std::size_t length = be32(next);
      std::memcpy(joined.data() + to, data + next + 8, length);
      to += length;
      next += 12 + length;
    }
    stream = joined.data();
  }
  // zlib's header: deflate with a 32 KB window, no preset dictionary (libdeflate checks the
  // rest, and the Adler-32 sum at the end).
  if (stream_size < 2 || stream[0] != 0x78 || (stream[1] & 0x20) != 0) return false;
  if (!raw.allocate(h * (row_bytes + 1))) return false;
  libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  if (!inflater) return false;
  std::size_t used = 0, made = 0;
  const libdeflate_result result = libdeflate_zlib_decompress_ex(
      inflater, stream, stream_size, raw.data(), raw.size(), &used, &made);
  libdeflate_free_decompressor(inflater);
  if (result != LIBDEFLATE_SUCCESS || used != stream_size || made != raw.size()) return false;
  // Unfiltered in place, each row from the one above it (zeros above the first).
  const std::vector<uint8_t> zeros(row_bytes, 0);
  for (std::size_t y = 0; y < h; y++) {
    uint8_t* row = raw.data() + y * (row_bytes + 1);
    uint8_t* cur = row + 1;
    const uint8_t* up = y ? row - row_bytes : zeros.data();
    switch (row[0]) {
      case 0: break;
      case 1:
        for (std::size_t i = bpp; i < row_bytes; i++) cur[i] = uint8_t(cur[i] + cur[i - bpp]);
        break;
      case 2:
        for (std::size_t i = 0; i < row_bytes; i++) cur[i] = uint8_t(cur[i] + up[i]);
        break;
      case 3:
        for (std::size_t i = 0; i < bpp; i++) cur[i] = uint8_t(cur[i] + (up[i] >> 1));
        for (std::size_t i = bpp; i < row_bytes; i++)
          cur[i] = uint8_t(cur[i] + ((cur[i - bpp] + up[i]) >> 1));
        break;
      case 4:
        for (std::size_t i = 0; i < bpp; i++) cur[i] = uint8_t(cur[i] + up[i]);
        for (std::size_t i = bpp; i < row_bytes; i++) {
          const int a = cur[i - bpp], b = up[i], c = up[i - bpp];
          const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          cur[i] = uint8_t(cur[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
        }
        break;
      default: return false;
    }
  }
  return true;
}

// libpng's own reader with expansion to 8 or 16 bits per sample; the samples are then taken
// as sRGB like those of every other format, whatever gamma chunk the file carries.
// A PNG too large to hold whole is read row by row instead, when it is not interlaced and
// `stream` gives the view it is for: each row into luminance, averaged by whole factors down
// to no less than twice the view's size as it arrives, so that memory grows with its width.
bool decode_png(Reader& reader, Grey& out, std::string& error, std::size_t max_bytes,
                const Options* stream = nullptr) {
  PngJob job;
  job.reader = &reader;
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &job.message, png_fail, png_ignore);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_read_struct(&png, &info, nullptr);
    error = "out of memory";
    return false;
  }
  volatile bool header = false;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    error =
        std::string(header ? "truncated or damaged PNG: " : "not a readable PNG: ") + job.message;
    out = Grey{};
    return false;
  }
  png_set_read_fn(png, &job, png_take);
  png_read_info(png, info);
  header = true;
  png_set_expand(png);  // palette to RGB, 1, 2 and 4 bits to 8, transparency to alpha
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const long long w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  const int channels = png_get_channels(png, info);
  const bool deep = png_get_bit_depth(png, info) == 16;
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  const double whole = double(row_bytes) * double(h) + double(w) * double(h) * 4;
  // Row by row also where the picture is at least four times the view's size each way: what
  // the whole picture would cost in memory and time is then mostly spent on pixels that are
  // averaged away.
  const bool large = stream && std::floor(1.0 / (2.0 * needed_scale(w, h, *stream))) >= 2;
  if ((whole > double(max_bytes) || large) && stream &&
      png_get_interlace_type(png, info) == PNG_INTERLACE_NONE) {
    if (double(w) * double(h) > double(kMaxPixels)) {
      error = std::to_string(w) + " x " + std::to_string(h) + " pixels: more than the " +
              std::to_string(kMaxPixels / (1 << 20)) + " megapixels allowed";
      png_destroy_read_struct(&png, &info, nullptr);
      return false;
    }
    const auto start = std::chrono::steady_clock::now();
    const int factor =
        std::max(1, static_cast<int>(std::floor(1.0 / (2.0 * needed_scale(w, h, *stream)))));
    const int ow = static_cast<int>((w + factor - 1) / factor),
              oh = static_cast<int>((h + factor - 1) / factor);
    open_profile(png, info, channels, deep, job.profile);
    allocate(out, ow, oh);
    job.salience = detail::SalienceRows(channels >= 3 ? w : 0, h);
    detail::SalienceRows& salience = job.salience;
    const bool at_once = png_rows_at_once(reader, png, info, job.raw);
    job.pixels.resize(at_once ? 0 : row_bytes);
    job.line.resize(static_cast<std::size_t>(w));
    job.sum.assign(static_cast<std::size_t>(ow), 0.0f);
    for (long long y = 0; y < h; y++) {
      uint8_t* row = at_once ? job.raw.data() + static_cast<std::size_t>(y) * (row_bytes + 1) + 1
                             : job.pixels.data();
      if (!at_once) png_read_row(png, row, nullptr);
      job.profile.row(row, static_cast<std::size_t>(w));
      grey_row(row, w, channels, deep, job.line.data());
      if (channels >= 3) salience_row(row, channels, deep, salience, y);
      // Each box's columns in turn, without a division per pixel.
      const float* line = job.line.data();
      float* sum = job.sum.data();
      for (long long x0 = 0; x0 < w; x0 += factor, sum++) {
        const long long x1 = std::min<long long>(w, x0 + factor);
        for (long long x = x0; x < x1; x++) *sum += line[x];
      }
      if ((y + 1) % factor == 0 || y + 1 == h) {
        const long long oy = y / factor, rows = y - oy * factor + 1;
        for (int ox = 0; ox < ow; ox++) {
          const long long columns =
              std::min<long long>(factor, w - static_cast<long long>(ox) * factor);
          out.value[static_cast<std::size_t>(oy) * ow + ox] =
              job.sum[static_cast<std::size_t>(ox)] / float(rows * columns);
        }
        std::fill(job.sum.begin(), job.sum.end(), 0.0f);
      }
      if (y % 256 == 255 && std::chrono::steady_clock::now() - start >
                                std::chrono::duration<double>(kMaxDecodeSeconds)) {
        error = "decoding took longer than " + std::to_string(int(kMaxDecodeSeconds)) + " s";
        png_destroy_read_struct(&png, &info, nullptr);
        out = Grey{};
        return false;
      }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (channels >= 3) salience.finish(out);
    return true;
  }
  if (too_much_memory(whole, max_bytes, w, h, error)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  job.rows.resize(static_cast<std::size_t>(h));
  if (png_rows_at_once(reader, png, info, job.raw)) {
    for (long long y = 0; y < h; y++)
      job.rows[y] = job.raw.data() + static_cast<std::size_t>(y) * (row_bytes + 1) + 1;
  } else {
    job.pixels.resize(row_bytes * static_cast<std::size_t>(h));
    for (long long y = 0; y < h; y++)
      job.rows[y] = &job.pixels[static_cast<std::size_t>(y) * row_bytes];
    png_read_image(png, job.rows.data());
  }
  open_profile(png, info, channels, deep, job.profile);
  png_destroy_read_struct(&png, &info, nullptr);
  for (long long y = 0; y < h && job.profile.on(); y++)
    job.profile.row(job.rows[y], static_cast<std::size_t>(w));

  allocate(out, int(w), int(h));
  job.salience = detail::SalienceRows(channels >= 3 ? w : 0, h);
  detail::SalienceRows& salience = job.salience;
  for (long long y = 0; y < h; y++) {
    grey_row(job.rows[y], w, channels, deep, &out.value[static_cast<std::size_t>(y) * w]);
    if (channels >= 3) salience_row(job.rows[y], channels, deep, salience, y);
  }
  if (channels >= 3) salience.finish(out);
  return true;
}

// JPEG ---------------------------------------------------------------------------------------

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  errors->mgr.format_message(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// A file that ends early is a fault here, not a warning: libjpeg would fill the rest grey.
void jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
}

// Called by libjpeg as it reads, at least once for each row of blocks of each scan; it stops a
// file whose scans pass the bounds, the way libjpeg-turbo's own tools do.
struct JpegProgress {
  jpeg_progress_mgr mgr;
  int max_scans;
  std::string* error;
  bool* refused;
};

void jpeg_progress(j_common_ptr common) {
  auto* progress = reinterpret_cast<JpegProgress*>(common->progress);
  auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  if (cinfo->input_scan_number <= progress->max_scans) return;
  *progress->error =
      std::to_string(cinfo->image_width) + " x " + std::to_string(cinfo->image_height) +
      " pixels in more than " + std::to_string(progress->max_scans) +
      " scans would take too long to decode (at most " + std::to_string(kMaxJpegScans) +
      " scans, and " + std::to_string(static_cast<long long>(kMaxJpegScanPixels / 1e6)) +
      " million pixels over all scans)";
  *progress->refused = true;
  std::longjmp(reinterpret_cast<JpegErrors*>(common->err)->jump, 1);
}

// libjpeg reading a file through a Reader, as jpeg_mem_src reads memory: at the file's end a
// warning (which jpeg_message makes a failure) and a made-up end marker.
struct JpegSource {
  jpeg_source_mgr mgr;
  Reader* reader;
  std::vector<JOCTET> buffer;
};

void jpeg_source_start(j_decompress_ptr) {}

boolean jpeg_source_fill(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
  std::size_t n = source->reader->take(source->buffer.data(), source->buffer.size());
  if (n == 0) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source->buffer[0] = 0xFF;
    source->buffer[1] = JPEG_EOI;
    n = 2;
  }
  source->mgr.next_input_byte = source->buffer.data();
  source->mgr.bytes_in_buffer = n;
  return TRUE;
}

void jpeg_source_skip(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* mgr = cinfo->src;
  while (static_cast<std::size_t>(count) > mgr->bytes_in_buffer) {
    count -= static_cast<long>(mgr->bytes_in_buffer);
    jpeg_source_fill(cinfo);
  }
  mgr->next_input_byte += count;
  mgr->bytes_in_buffer -= static_cast<std::size_t>(count);
}

void jpeg_source_end(j_decompress_ptr) {}

struct JpegJob {
  jpeg_decompress_struct cinfo;
  JpegSource source;
  JpegErrors errors;
  JpegProgress progress;
  std::vector<uint8_t> row;
  detail::ToSrgb profile;
  detail::SalienceRows salience{0, 0};
  Grey* out;
  std::string* error;
  const Options* options;
  std::size_t max_bytes;
  bool refused = false;
};

// Everything with a destructor lives in the job, made before setjmp, so that a longjmp out of
// libjpeg skips none.
bool run_jpeg(JpegJob& job, Reader& reader) {
  jpeg_decompress_struct& cinfo = job.cinfo;
  if (setjmp(job.errors.jump)) return false;
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(job.max_bytes);
  if (reader.fd < 0) {
    jpeg_mem_src(&cinfo, reader.data, static_cast<unsigned long>(reader.size));
  } else {
    JpegSource& source = job.source;
    source.reader = &reader;
    source.buffer.resize(1 << 16);
    source.mgr.init_source = jpeg_source_start;
    source.mgr.fill_input_buffer = jpeg_source_fill;
    source.mgr.skip_input_data = jpeg_source_skip;
    source.mgr.resync_to_restart = jpeg_resync_to_restart;
    source.mgr.term_source = jpeg_source_end;
    source.mgr.next_input_byte = nullptr;
    source.mgr.bytes_in_buffer = 0;
    cinfo.src = &source.mgr;
  }
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);  // where the ICC profile is kept
  jpeg_read_header(&cinfo, TRUE);

  const long long w = cinfo.image_width, h = cinfo.image_height;
  // Shrink in the decoder only to twice the size the panel needs: the rest is averaged in
  // linear light.
  const double scale = needed_scale(w, h, *job.options);
  int denom = 1;
  while (denom < 8 && 2.0 * scale * (denom * 2) <= 1.0) denom *= 2;
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(denom);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_calc_output_dimensions(&cinfo);

  double need = double(cinfo.output_width) * cinfo.output_height * 4.0 +
                double(cinfo.output_width) * cinfo.out_color_components;
  if (jpeg_has_multiple_scans(&cinfo)) {
    // A progressive file is held whole as DCT coefficients while its scans arrive.
    for (int c = 0; c < cinfo.num_components; c++) {
      need += double(cinfo.comp_info[c].width_in_blocks) * cinfo.comp_info[c].height_in_blocks *
              DCTSIZE2 * sizeof(JCOEF);
    }
  }
  if (too_much_memory(need, job.max_bytes, w, h, *job.error)) {
    job.refused = true;
    return false;
  }

  const double pixels = std::max(1.0, double(w) * double(h));
  job.progress.max_scans =
      static_cast<int>(std::min<double>(kMaxJpegScans, std::max(1.0, kMaxJpegScanPixels / pixels)));
  job.progress.error = job.error;
  job.progress.refused = &job.refused;
  job.progress.mgr.progress_monitor = jpeg_progress;
  cinfo.progress = &job.progress.mgr;

  jpeg_start_decompress(&cinfo);
  const int ow = static_cast<int>(cinfo.output_width), oh = static_cast<int>(cinfo.output_height);
  const int channels = cinfo.output_components;
  JOCTET* icc = nullptr;
  unsigned icc_size = 0;
  if (channels == 3 && jpeg_read_icc_profile(&cinfo, &icc, &icc_size)) {
    job.profile.open(icc, icc_size, 3, false);
    std::free(icc);
  }
  allocate(*job.out, ow, oh);
  job.salience = detail::SalienceRows(channels >= 3 ? ow : 0, oh);
  detail::SalienceRows& salience = job.salience;
  job.row.resize(static_cast<std::size_t>(ow) * channels);
  const float* lin = linear8();
  while (cinfo.output_scanline < cinfo.output_height) {
    const int y = static_cast<int>(cinfo.output_scanline);
    JSAMPROW rows[1] = {job.row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    job.profile.row(job.row.data(), static_cast<std::size_t>(ow));
    float* dst = &job.out->value[static_cast<std::size_t>(y) * ow];
    const uint8_t* p = job.row.data();
    for (int x = 0; x < ow; x++, p += channels) {
      if (channels == 1) {
        dst[x] = lin[p[0]];
      } else if (channels == 3) {
        dst[x] = kRed * lin[p[0]] + kGreen * lin[p[1]] + kBlue * lin[p[2]];
      } else {
        // Adobe's CMYK is stored inverted: each byte is 255 minus the ink.
        dst[x] = kRed * lin[p[0] * p[3] / 255] + kGreen * lin[p[1] * p[3] / 255] +
                 kBlue * lin[p[2] * p[3] / 255];
      }
    }
    if (channels == 3) {
      salience_row(job.row.data(), 3, false, salience, y);
    } else if (channels == 4) {
      salience.row(y, [&](long long x, unsigned& r, unsigned& g, unsigned& b) {
        const uint8_t* q = &job.row[static_cast<std::size_t>(x) * 4];
        r = q[0] * q[3] / 255, g = q[1] * q[3] / 255, b = q[2] * q[3] / 255;
        return 1.0f;
      });
    }
  }
  if (channels >= 3) salience.finish(*job.out);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

bool decode_jpeg(Reader& reader, const Options& options, Grey& out, std::string& error,
                 std::size_t max_bytes) {
  JpegJob job;
  std::memset(&job.cinfo, 0, sizeof job.cinfo);
  job.cinfo.err = jpeg_std_error(&job.errors.mgr);
  job.errors.mgr.error_exit = jpeg_fail;
  job.errors.mgr.emit_message = jpeg_message;
  job.errors.message[0] = '\0';
  job.out = &out;
  job.error = &error;
  job.options = &options;
  job.max_bytes = max_bytes;
  if (run_jpeg(job, reader)) return true;
  if (!job.refused) error = std::string("truncated or damaged JPEG: ") + job.errors.message;
  jpeg_destroy_decompress(&job.cinfo);
  out = Grey{};
  return false;
}

// BMP, GIF, PNM ------------------------------------------------------------------------------

// The salience plane of stb_image's pixels: 8-bit, or 16-bit in the machine's order.
void stb_salience(const void* pixels, int w, int h, int channels, bool deep, Grey& out) {
  detail::SalienceRows salience(w, h);
  const std::size_t row = static_cast<std::size_t>(w) * channels;
  for (int y = 0; y < h; y++) {
    if (deep) {
      const uint16_t* p = static_cast<const uint16_t*>(pixels) + y * row;
      salience.row(y, [&](long long x, unsigned& r, unsigned& g, unsigned& b) {
        const uint16_t* q = p + x * channels;
        r = q[0] >> 8, g = q[1] >> 8, b = q[2] >> 8;
        return channels == 4 ? q[3] / 65535.0f : 1.0f;
      });
    } else {
      salience_row(static_cast<const uint8_t*>(pixels) + y * row, channels, false, salience, y);
    }
  }
  salience.finish(out);
}

// A BMP of 1, 4 or 8 bits a pixel whose pixels name colours past the end of its palette: stb_image
// would look those up in a part of its palette it never filled, so the picture would depend on
// whatever memory held before. Such a file is damaged; what it says, or "" where all is well.
// The palette's size is worked out as stb_image does, from where the pixels start.
std::string bmp_palette_overrun(const uint8_t* data, std::size_t size) {
  auto le = [&](std::size_t at, int n) -> long long {
    long long v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | (at + i < size ? data[at + i] : 0);
    return v;
  };
  if (size < 26) return "";
  const long long offset = le(10, 4), header = le(14, 4);
  long long width, height, bpp;
  if (header == 12) {
    width = le(18, 2), height = le(20, 2), bpp = le(24, 2);
  } else {
    width = le(18, 4), height = static_cast<int32_t>(le(22, 4)), bpp = le(28, 2);
    if (le(30, 4) != 0) return "";  // compressed: not read by stb_image at all
  }
  if (bpp != 1 && bpp != 4 && bpp != 8) return "";
  const long long colours = header == 12 ? (offset - 14 - 24) / 3 : (offset - 14 - header) >> 2;
  if (colours <= 0) return "its pixels start before its palette ends";
  if (colours >= (1LL << bpp) || width <= 0) return "";
  height = height < 0 ? -height : height;
  const long long row = (width * bpp + 7) / 8, stride = (row + 3) / 4 * 4;
  for (long long y = 0; y < height; y++) {
    const long long start = offset + y * stride;
    if (start < 0 || static_cast<unsigned long long>(start) >= size) break;
    for (long long x = 0; x < width; x++) {
      const long long at = start + x * bpp / 8;
      if (static_cast<unsigned long long>(at) >= size) break;
      const int shift = bpp == 8 ? 0 : 8 - bpp - static_cast<int>(x * bpp % 8);
      const int index = (data[at] >> shift) & ((1 << bpp) - 1);
      if (index >= colours) {
        return "a pixel names colour " + std::to_string(index) + " of a palette of " +
               std::to_string(colours);
      }
    }
  }
  return "";
}

bool decode_stb(const uint8_t* data, std::size_t size, const char* kind, double bytes_per_pixel,
                Grey& out, std::string& error, std::size_t max_bytes) {
  const auto* bytes = reinterpret_cast<const stbi_uc*>(data);
  const int length = static_cast<int>(std::min<std::size_t>(size, 0x7FFFFFFF));
  int w = 0, h = 0, channels = 0;
  if (!stbi_info_from_memory(bytes, length, &w, &h, &channels)) {
    error = std::string("not a readable ") + kind + ": " + stbi_failure_reason();
    return false;
  }
  // A BMP stored top row first gives its height as a negative number; stb reads both orders.
  if (h < 0 && h != INT_MIN && std::strcmp(kind, "BMP") == 0) h = -h;
  if (w <= 0 || h <= 0) {
    error = std::string("not a readable ") + kind + ": it holds no pixels";
    return false;
  }
  // PNM may have 16 bits a sample: ask stb for 16 bits always there (it widens 8-bit files
  // itself), so that what it returns never depends on two readings of the header agreeing.
  const bool deep = std::strcmp(kind, "PNM") == 0;
  if (too_much_memory(double(w) * h * (bytes_per_pixel * (deep ? 2 : 1) + 4), max_bytes, w, h,
                      error)) {
    return false;
  }
  // The file's own samples (no conversion inside stb), read here whatever their number.
  void* pixels =
      deep ? static_cast<void*>(stbi_load_16_from_memory(bytes, length, &w, &h, &channels, 0))
           : static_cast<void*>(stbi_load_from_memory(bytes, length, &w, &h, &channels, 0));
  if (!pixels || w <= 0 || h <= 0 || channels < 1 || channels > 4) {
    const char* reason = pixels ? "it holds no pixels" : stbi_failure_reason();
    if (!reason || !*reason) reason = "the decoder found no picture in it";
    error = std::string("truncated or damaged ") + kind + ": " + reason;
    stbi_image_free(pixels);
    return false;
  }
  allocate(out, w, h);
  if (!deep) {
    // Rows packed one after another: the whole picture is one long row.
    grey_row(static_cast<const uint8_t*>(pixels), static_cast<long long>(out.value.size()),
             channels, false, out.value.data());
    stbi_image_free(pixels);
    return true;
  }
  const float* lin = linear16();
  const float top = 65535.0f;
  for (std::size_t i = 0; i < out.value.size(); i++) {
    unsigned samples[4];
    for (int c = 0; c < channels; c++) {
      samples[c] = static_cast<const uint16_t*>(pixels)[i * channels + c];
    }
    out.value[i] = light(samples, channels, lin, top);
  }
  if (channels >= 3) stb_salience(pixels, w, h, channels, deep, out);
  stbi_image_free(pixels);
  return true;
}

// A binary PNM's header, read by the same rules as stb_image's reader: width, height and the
// largest sample, each after blanks and comments, then one character before the samples.
// stb_image overflows on numbers of ten digits or more and, given fewer samples than the
// header promises, leaves the rest of its buffer as it found it; both are refused here, before
// it runs. "" when the file is whole.
std::string pnm_shortfall(const uint8_t* data, std::size_t size) {
  std::size_t i = 2;
  long long numbers[3] = {0, 0, 0};
  for (long long& number : numbers) {
    while (i < size && (std::isspace(data[i]) || data[i] == '#')) {
      if (data[i] == '#') {
        while (i < size && data[i] != '\n' && data[i] != '\r') i++;
      } else {
        i++;
      }
    }
    int digits = 0;
    for (; i < size && std::isdigit(data[i]); i++) {
      if (++digits > 9) return "not a readable PNM: a number in its header is too large";
      number = number * 10 + (data[i] - '0');
    }
    if (i >= size) return "truncated or damaged PNM: the file ends inside its header";
    if (digits == 0) return "not a readable PNM: its header lacks a number";
  }
  const uint64_t samples = data[1] == '6' ? 3 : 1, depth = numbers[2] > 255 ? 2 : 1;
  const uint64_t need = i + 1 + uint64_t(numbers[0]) * uint64_t(numbers[1]) * samples * depth;
  if (size >= need) return "";
  return "truncated or damaged PNM: the file ends early (" + std::to_string(size) + " of " +
         std::to_string(need) + " bytes)";
}

// stb_image reads zeros past the end of a BMP or GIF instead of failing, which would show a
// truncated file with a black band. These two checks measure the file against what its own
// headers say it holds; they decode nothing. Each returns "" when the file is whole.
uint32_t le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

std::string bmp_shortfall(const uint8_t* data, std::size_t size) {
  if (size < 26) return "the file ends inside its header";
  const uint32_t offset = le(data + 10, 4), header = le(data + 14, 4);
  uint64_t width, height, bits, compression = 0;
  if (header == 12) {
    width = le(data + 18, 2), height = le(data + 20, 2), bits = le(data + 24, 2);
  } else {
    if (size < 34) return "the file ends inside its header";
    width = le(data + 18, 4), bits = le(data + 28, 2), compression = le(data + 30, 4);
    const int32_t h = static_cast<int32_t>(le(data + 22, 4));
    height = h < 0 ? 0 - static_cast<int64_t>(h) : h;
  }
  if (compression != 0 && compression != 3) return "";  // run-length coded: no fixed size
  const uint64_t need = offset + (width * bits + 31) / 32 * 4 * height;
  if (size >= need) return "";
  return "the file ends early (" + std::to_string(size) + " of " + std::to_string(need) + " bytes)";
}

std::string gif_shortfall(const uint8_t* data, std::size_t size) {
  const std::string early = "the file ends before its first picture's data is complete";
  std::size_t i = 13;
  if (size < i) return early;
  if (data[10] & 0x80) i += 3u << ((data[10] & 7) + 1);  // global colour table
  // Sub-blocks: a length byte, that many bytes, until a length of 0.
  auto skip_blocks = [&](std::size_t& at) {
    while (at < size && data[at] != 0) at += data[at] + 1u;
    if (at >= size) return false;
    at++;
    return true;
  };
  while (i < size && data[i] == 0x21) {  // extensions before the picture
    i += 2;
    if (!skip_blocks(i)) return early;
  }
  if (i < size && data[i] == 0x3B) return "it holds no picture: it ends before its first one";
  if (i + 10 > size || data[i] != 0x2C) return early;
  const uint8_t flags = data[i + 9];
  i += 10;
  if (flags & 0x80) i += 3u << ((flags & 7) + 1);  // local colour table
  i++;                                             // the LZW code size
  if (i > size || !skip_blocks(i)) return early;
  return "";
}

// A PNG's size from its header, for the choice between holding it whole and reading it in
// strips: the bytes libpng's rows and our luminance would take held whole.
double png_whole_bytes(const uint8_t* data, std::size_t size) {
  if (size < 26) return 0;
  auto be = [&](std::size_t at) {
    return double(uint32_t(data[at]) << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3]);
  };
  const double w = be(16), h = be(20);
  const int depth = data[24] == 16 ? 2 : 1;
  const int channels[] = {1, 0, 3, 4, 2, 0, 4};  // by colour type; a palette expands to RGBA
  const int c = data[25] <= 6 ? std::max(1, channels[data[25]]) : 4;
  return w * h * (c * depth + 4);
}

// An interlaced PNG cannot be read a row at a time: one too large to hold whole goes to
// libvips, which holds it as it needs. `head` is the file's start, `size` its whole length.
bool png_through_vips(const uint8_t* head, std::size_t head_size, std::size_t size,
                      std::size_t max_bytes) {
  return size >= 29 && head_size >= 29 && head[28] != 0 &&
         png_whole_bytes(head, head_size) > double(max_bytes);
}

// PNG and JPEG: our own decoders, fast and bounded; a PNG too large to hold whole is read row
// by row, or by libvips where it is interlaced (the caller's part: it needs the whole file).
// libexif reads their orientation from the reader's head: for a JPEG its first megabyte, for a
// PNG the chunks before its pixels.
bool decode_png_or_jpeg(Reader& reader, bool png, const Options& options, Grey& out,
                        std::string& error, std::size_t max_bytes) {
  const int orientation =
      options.autorotate ? detail::exif_orientation(reader.data, reader.size, png) : 1;
  Options scaled = options;
  if (orientation >= 5)
    scaled.rotate = (options.rotate + 90) % 360;  // the upright shape decides the scale
  if (!(png ? decode_png(reader, out, error, max_bytes, &scaled)
            : decode_jpeg(reader, scaled, out, error, max_bytes))) {
    return false;
  }
  detail::orient(out, orientation);
  return true;
}

}  // namespace

namespace {

// The file or standard input open for reading, as read_file and decode_file take it: "" and
// `fd` set, or why not (a directory, a regular file over the bound by its size).
std::string open_input(const std::string& path, std::size_t max_bytes, int& fd, bool& regular,
                       uint64_t& size) {
  const bool standard_input = path == "-";
  fd = standard_input ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  regular = false;
  size = 0;
  std::string why;
  struct stat info;
  if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    why = "is a directory";
  } else if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    regular = true;
    size = static_cast<uint64_t>(info.st_size);
    if (size > max_bytes) {
      why = "is " + megabytes(double(info.st_size)) + ", more than the " +
            megabytes(double(max_bytes)) + " allowed";
    }
  }
  if (!why.empty() && !standard_input) ::close(fd);
  return why;
}

// Reads on from `fd` into `bytes` until the file ends, or until `bytes` holds `until` (then
// no further). Never more than `max_bytes` is held: past them one byte more is read on its own,
// to tell a file that ends there from one that goes on, and refused. What does not fit where
// `bytes` has room reserved is read into blocks and joined once the file ends, so that a
// stream's bytes are not copied from buffer to buffer as they grow (a doubling buffer holds
// the old bytes and twice their room at once).
bool read_on(int fd, std::vector<uint8_t>& bytes, std::string& error, std::size_t max_bytes,
             std::size_t until = SIZE_MAX) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const std::size_t most = std::min(until, max_bytes);
  // The blocks are mapped by hand, not taken from malloc, so that each one given back once
  // joined leaves the process at once instead of staying in the heap until the last one goes.
  struct Blocks {
    std::vector<std::pair<uint8_t*, std::size_t>> list;  // each block and the bytes it holds
    ~Blocks() {
      for (auto& block : list) ::munmap(block.first, kBlock);
    }
  } blocks;
  std::size_t total = bytes.size();
  auto read_some = [&](uint8_t* into, std::size_t want) -> ssize_t {
    for (;;) {
      const ssize_t n = ::read(fd, into, want);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  auto failed = [&](const std::string& why) {
    error = why;
    bytes.clear();
    return false;
  };
  while (total < most) {
    ssize_t n;
    if (blocks.list.empty() && bytes.size() < bytes.capacity()) {
      const std::size_t want = std::min(bytes.capacity() - bytes.size(), most - total);
      const std::size_t at = bytes.size();
      bytes.resize(at + want);  // within what is reserved: no copy
      n = read_some(bytes.data() + at, want);
      bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    } else {
      if (blocks.list.empty() || blocks.list.back().second == kBlock) {
        void* block =
            ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return failed(std::strerror(errno));
        blocks.list.emplace_back(static_cast<uint8_t*>(block), 0);
      }
      auto& block = blocks.list.back();
      n = read_some(block.first + block.second, std::min(kBlock - block.second, most - total));
      if (n > 0) block.second += static_cast<std::size_t>(n);
    }
    if (n < 0) return failed(std::strerror(errno));
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total == max_bytes && until > max_bytes) {
    uint8_t one;
    const ssize_t n = read_some(&one, 1);
    if (n < 0) return failed(std::strerror(errno));
    if (n > 0) return failed("more than the " + megabytes(double(max_bytes)) + " allowed");
  }
  if (!blocks.list.empty()) {
    bytes.reserve(total);
    for (auto& block : blocks.list) {
      bytes.insert(bytes.end(), block.first, block.first + block.second);
      ::munmap(block.first, kBlock);
      block.second = 0;
    }
    blocks.list.clear();
  }
  return true;
}

// Reads the start of `fd` into `bytes` (empty) until its first bytes tell its kind: false,
// with decode's own message, as soon as they match no format the pipeline reads, so that a
// stream of something else is not read on to the bound.
bool read_kind(int fd, std::vector<uint8_t>& bytes, std::string& error, std::size_t max_bytes) {
  std::size_t want = 64;
  for (;;) {
    if (!read_on(fd, bytes, error, max_bytes, want)) return false;
    const detail::Sniff kind = detail::sniff(bytes.data(), bytes.size());
    if (kind == detail::Sniff::Not) {
      error = not_a_picture(bytes.data(), bytes.size());
      return false;
    }
    if (kind == detail::Sniff::Picture || bytes.size() < want || want >= max_bytes) return true;
    want = want > max_bytes / 2 ? max_bytes : want * 2;
  }
}

// How much of a PNG's start holds every chunk before its pixels whole (what
// exif_orientation looks through), read into `head` as far as the file goes.
bool read_png_head(int fd, std::vector<uint8_t>& head, std::string& error, std::size_t max_bytes) {
  std::size_t at = 8;
  for (;;) {
    if (head.size() < at + 12 && !read_on(fd, head, error, max_bytes, at + 12)) return false;
    if (head.size() < at + 12) return true;
    const uint32_t length =
        uint32_t(head[at]) << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3];
    if (std::memcmp(&head[at + 4], "IDAT", 4) == 0 || std::memcmp(&head[at + 4], "IEND", 4) == 0)
      return true;
    const std::size_t end = at + 12 + static_cast<std::size_t>(length);
    if (end > max_bytes + 1) return true;  // past any file allowed: the file ends first
    if (head.size() < end && !read_on(fd, head, error, max_bytes, end)) return false;
    if (head.size() < end) return true;
    at = end;
  }
}

}  // namespace

bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error,
               std::size_t max_bytes) {
  bytes.clear();
  int fd = -1;
  bool regular = false;
  uint64_t size = 0;
  error = open_input(path, max_bytes, fd, regular, size);
  if (!error.empty() || fd < 0) return false;
  if (regular) bytes.reserve(static_cast<std::size_t>(size) + 1);
  const bool read = read_on(fd, bytes, error, max_bytes);
  if (path != "-") ::close(fd);
  if (!read) {
    bytes.clear();
    bytes.shrink_to_fit();
  }
  return read;
}

bool read_picture_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error,
                       bool* unreadable) {
  bytes.clear();
  if (unreadable) *unreadable = true;
  int fd = -1;
  bool regular = false;
  uint64_t size = 0;
  error = open_input(path, kMaxInputBytes, fd, regular, size);
  if (!error.empty() || fd < 0) return false;
  if (regular) bytes.reserve(static_cast<std::size_t>(size) + 1);
  const bool picture = read_kind(fd, bytes, error, kMaxInputBytes);
  const bool read = picture && read_on(fd, bytes, error, kMaxInputBytes);
  if (path != "-") ::close(fd);
  if (unreadable) *unreadable = !picture && bytes.empty();
  if (!read) {
    bytes.clear();
    bytes.shrink_to_fit();
  }
  return read;
}

bool decode_file(const std::string& path, const Options& options, Grey& out, std::string& error,
                 bool* unreadable) {
  out = Grey{};
  if (unreadable) *unreadable = true;
  int fd = -1;
  bool regular = false;
  uint64_t size = 0;
  error = open_input(path, kMaxInputBytes, fd, regular, size);
  if (!error.empty() || fd < 0) return false;
  struct Closer {
    int fd;
    bool own;
    ~Closer() {
      if (own) ::close(fd);
    }
  } closer{fd, path != "-"};
  // The head: enough to tell the kind, and all that the orientation is read from.
  constexpr std::size_t kHead = 1 << 20;
  std::vector<uint8_t> bytes;
  // Room for the whole of a regular file that may be read whole, so that it is not copied as
  // it grows.
  if (regular) bytes.reserve(static_cast<std::size_t>(std::min<uint64_t>(size, 8 << 20)) + 1);
  if (!read_kind(fd, bytes, error, kMaxInputBytes)) {
    // Bytes that are no picture are a file that was read, not one that could not be.
    if (unreadable && !bytes.empty()) *unreadable = false;
    return false;
  }
  if (!read_on(fd, bytes, error, kMaxInputBytes, kHead)) return false;
  // Streamed: a format that is decoded as it is read (formats.h), in a regular file (whose
  // size was checked) that is larger than its head. Everything else is read whole and decoded
  // as in memory, standard input from a pipe among them; so is a PNG of a few megabytes, whose
  // rows are then inflated at once, the fastest way to them (the file, its pixel data joined
  // and the rows together stay within a few tens of megabytes).
  const detail::FormatRow* format = detail::format_of(bytes.data(), bytes.size());
  const bool streams = regular && bytes.size() == kHead && format && format->streams;
  const bool png = streams && format->kind == detail::Format::Png;
  constexpr uint64_t kWholePng = 8 << 20;
  const bool stream = streams && format->decoder == detail::Decoder::Core &&
                      !(png && size <= kWholePng) &&
                      !(png && png_through_vips(bytes.data(), bytes.size(), size, kMaxDecodeBytes));
  if (stream && png && !read_png_head(fd, bytes, error, kMaxInputBytes)) return false;
  // One of a module's (a TIFF) is read where its decoder seeks in the file, a TIFF's directory
  // often at the end; one that decoder leaves to libvips is read whole as before.
  if (streams && format->decoder != detail::Decoder::Core) {
    bool left = false;
    const bool done = detail::vips_decode_file(fd, size, format->name, options, out, error, left);
    if (!left) {
      if (unreadable) *unreadable = false;
      return done;
    }
  }
  if (!stream) {
    if (!read_on(fd, bytes, error, kMaxInputBytes)) return false;
    if (unreadable) *unreadable = false;
    return decode(bytes.data(), bytes.size(), options, out, error);
  }
  Reader reader;
  reader.data = bytes.data();
  reader.size = bytes.size();
  reader.fd = fd;
  std::string failure;
  const bool done = decode_png_or_jpeg(reader, png, options, out, failure, kMaxDecodeBytes);
  if (!reader.failure.empty()) {
    error = reader.failure;
    out = Grey{};
    return false;
  }
  if (unreadable) *unreadable = false;
  error = failure;
  return done;
}

bool render_file(const std::string& path, const Options& options, View& out, std::string& error,
                 Report* report) {
  Grey decoded;
  if (!decode_file(path, options, decoded, error)) return false;
  out = finish(decoded, options, report);
  return true;
}

std::string printable(const std::string& text) { return epd29::util::printable(text); }

bool from_pixels(const uint8_t* pixels, int width, int height, int channels, Grey& out,
                 std::string& error, std::size_t max_bytes) {
  if (width < 1 || height < 1 || channels < 1 || channels > 4) {
    error = "pixels need a width and a height of 1 or more and 1 to 4 samples a pixel";
    return false;
  }
  if (too_much_memory(double(width) * double(height) * 4, max_bytes, width, height, error))
    return false;
  allocate(out, width, height);
  detail::SalienceRows salience(channels >= 3 ? width : 0, height);
  const std::size_t row = static_cast<std::size_t>(width) * channels;
  for (int y = 0; y < height; y++) {
    grey_row(pixels + y * row, width, channels, false,
             &out.value[static_cast<std::size_t>(y) * width]);
    if (channels >= 3) salience_row(pixels + y * row, channels, false, salience, y);
  }
  if (channels >= 3) salience.finish(out);
  return true;
}

namespace detail {

const char* module_kind(const uint8_t* data, std::size_t size, std::size_t max_bytes) {
  const FormatRow* format = size ? format_of(data, size) : nullptr;
  if (!format) return nullptr;
  if (format->decoder == Decoder::Codecs || format->decoder == Decoder::Tiff) return format->name;
  return format->kind == Format::Png && png_through_vips(data, size, size, max_bytes) ? "PNG"
                                                                                      : nullptr;
}

}  // namespace detail

bool decode(const uint8_t* data, std::size_t size, const Options& options, Grey& out,
            std::string& error, std::size_t max_bytes) {
  out = Grey{};
  if (size == 0) {
    error = "empty file";
    return false;
  }
  const detail::FormatRow* format = detail::format_of(data, size);
  if (!format) {
    error = not_a_picture(data, size);
    return false;
  }
  switch (format->decoder) {
    case detail::Decoder::SvgChild: return detail::svg_decode(data, size, options, out, error);
    case detail::Decoder::Codecs:
    case detail::Decoder::Tiff:
      return detail::vips_decode(data, size, format->name, options, out, error, max_bytes);
    case detail::Decoder::Core: break;
  }
  switch (format->kind) {
    case detail::Format::Png:
      if (png_through_vips(data, size, size, max_bytes))
        return detail::vips_decode(data, size, "PNG", options, out, error, max_bytes);
      [[fallthrough]];
    case detail::Format::Jpeg: {
      Reader reader;
      reader.data = data;
      reader.size = size;
      return decode_png_or_jpeg(reader, format->kind == detail::Format::Png, options, out, error,
                                max_bytes);
    }
    case detail::Format::Gif:
    case detail::Format::Bmp: {
      const bool gif = format->kind == detail::Format::Gif;
      if (!gif) {
        const std::string overrun = bmp_palette_overrun(data, size);
        if (!overrun.empty()) {
          error = "damaged BMP: " + overrun;
          return false;
        }
      }
      // stb_image reserves four bytes per pixel for what it returns; its GIF reader keeps two
      // more canvases and a byte of history per pixel besides.
      if (!decode_stb(data, size, format->name, gif ? 13 : 4, out, error, max_bytes)) {
        // stb_image gives no reason for a GIF with no picture in it.
        if (gif && gif_shortfall(data, size).rfind("it holds no picture", 0) == 0) {
          error = "not a readable GIF: " + gif_shortfall(data, size);
        }
        return false;
      }
      const std::string shortfall = gif ? gif_shortfall(data, size) : bmp_shortfall(data, size);
      if (shortfall.empty()) return true;
      error = std::string("truncated or damaged ") + format->name + ": " + shortfall;
      out = Grey{};
      return false;
    }
    case detail::Format::Pnm:
      if (data[1] == '5' || data[1] == '6') {
        error = pnm_shortfall(data, size);
        if (!error.empty()) return false;
        return decode_stb(data, size, "PNM", 4, out, error, max_bytes);
      }
      error = std::string("a PNM of type P") + char(data[1]) +
              ", which is not supported: only binary greymaps (P5) and pixmaps (P6) are";
      return false;
    default: break;
  }
  error = not_a_picture(data, size);
  return false;
}

}  // namespace picture
