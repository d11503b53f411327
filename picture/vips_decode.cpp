// What the picture library asks of the libvips decoders, whichever way they are provided: the
// kinds of file they read (from our own look at the first bytes), the program's hook for
// what their libraries say, and the turn of a picture upright.
#include "picture/vips_decode.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "picture/formats.h"
#include "picture/vips_backend.h"

namespace picture {

namespace {

WarningHook warning_hook = nullptr;
std::mutex warning_mutex;
// In a decoding child, where its warnings go instead; read without the mutex, which a child
// forked from a program of many threads may have inherited locked.
std::atomic<int> warning_fd{-1};

void warn(const char* message) {
  const int fd = warning_fd;
  if (fd >= 0) {
    if (!message) return;
    // One write of less than a pipe's atomic size, so that warnings from several of the
    // decoder's threads never interleave.
    std::string text(message, strnlen(message, 2000));
    text = "warning " + std::to_string(text.size()) + "\n" + text;
    while (::write(fd, text.data(), text.size()) < 0 && errno == EINTR) {
    }
    return;
  }
  std::lock_guard<std::mutex> lock(warning_mutex);
  if (warning_hook && message) warning_hook(message);
}

bool quarter_turned(int orientation) { return orientation >= 5; }

}  // namespace

void set_warning_hook(WarningHook hook) {
  std::lock_guard<std::mutex> lock(warning_mutex);
  warning_hook = hook;
}

namespace detail {

void pass_warning(const char* message) { warn(message); }

void send_warnings_to(int fd) { warning_fd = fd; }

bool vips_decode(const uint8_t* data, std::size_t size, const char* kind, const Options& options,
                 Grey& out, std::string& error, std::size_t max_bytes) {
  out = Grey{};
  int orientation = 1;
  // The formats of the modules over their own libraries (formats.h) go to those, with no
  // libvips; what they leave (an animated WebP, a TIFF with a colour profile) and the rest to
  // libvips.
  const FormatRow* format = format_named(kind);
  if (format && (format->decoder == Decoder::Codecs || format->decoder == Decoder::Tiff)) {
    const VipsBackend* codecs =
        format->decoder == Decoder::Tiff ? tiff_backend(error) : codec_backend(error);
    if (!codecs) {
      error = "cannot read " + std::string(kind) + ": " + error;
      return false;
    }
    const bool decoded = codecs->decode(data, size, kind, options, view_width(options),
                                        view_height(options), max_bytes, out, orientation, error);
    if (decoded) {
      orient(out, orientation);
      return true;
    }
    if (orientation != 0) return false;
    error.clear();
  }
  const VipsBackend* backend = vips_backend(error);
  if (!backend) {
    error = "cannot read " + std::string(kind) + ": " + error;
    return false;
  }
  static std::once_flag hooked;
  std::call_once(hooked, [backend] { backend->set_warn(warn); });
  orientation = 1;
  if (!backend->decode(data, size, kind, options, view_width(options), view_height(options),
                       max_bytes, out, orientation, error)) {
    return false;
  }
  orient(out, orientation);
  return true;
}

bool vips_decode_file(int fd, uint64_t size, const char* kind, const Options& options, Grey& out,
                      std::string& error, bool& left, std::size_t max_bytes) {
  out = Grey{};
  left = false;
  const FormatRow* format = format_named(kind);
  const VipsBackend* codecs = !format                            ? nullptr
                              : format->decoder == Decoder::Tiff ? tiff_backend(error)
                                                                 : codec_backend(error);
  if (!codecs) {
    error = "cannot read " + std::string(kind) + ": " + error;
    return false;
  }
  int orientation = 0;
  if (codecs->decode_file &&
      codecs->decode_file(fd, size, kind, options, view_width(options), view_height(options),
                          max_bytes, out, orientation, error)) {
    orient(out, orientation);
    return true;
  }
  if (orientation != 0) return false;
  error.clear();
  left = true;
  return false;
}

namespace {

// One plane of w x h samples turned upright by an orientation of 2..8.
std::vector<float> oriented(const std::vector<float>& plane, int w, int h, int orientation) {
  const bool turned = quarter_turned(orientation);
  const int ow = turned ? h : w, oh = turned ? w : h;
  std::vector<float> out(plane.size());
  for (int y = 0; y < oh; y++) {
    for (int x = 0; x < ow; x++) {
      // Where the upright picture's pixel (x, y) comes from.
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;                  // mirrored
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;  // upside down
        case 4: sy = h - 1 - y; break;                  // mirrored upside down
        case 5: sx = y, sy = x; break;                  // transposed
        case 6: sx = y, sy = h - 1 - x; break;          // stored a quarter turn anticlockwise
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;  // transversed
        case 8: sx = w - 1 - y, sy = x; break;          // stored a quarter turn clockwise
      }
      out[static_cast<std::size_t>(y) * ow + x] = plane[static_cast<std::size_t>(sy) * w + sx];
    }
  }
  return out;
}

}  // namespace

void orient(Grey& picture, int orientation) {
  if (orientation < 2 || orientation > 8) return;
  picture.orientation = orientation;
  const bool turned = quarter_turned(orientation);
  picture.value = oriented(picture.value, picture.width, picture.height, orientation);
  if (turned) std::swap(picture.width, picture.height);
  // The salience plane's cells spread evenly over the picture, so turning the grid of cells
  // turns what they cover with it.
  if (!picture.salience.empty()) {
    picture.salience =
        oriented(picture.salience, picture.salience_width, picture.salience_height, orientation);
    if (turned) std::swap(picture.salience_width, picture.salience_height);
  }
}

}  // namespace detail
}  // namespace picture
