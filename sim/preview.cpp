// What the panel shows: the landscape view of the black/white plane, written as grey PNG
// files, one per frame, named so that a folder of them sorts in the order they were shown.
#include <png.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "internal.h"

namespace vpanel {

namespace {

constexpr int kMaxScale = 16;
const char* const kKinds[] = {"full", "fast", "partial"};

}  // namespace

bool preview_white(const std::vector<uint8_t>& bw, int column, int line) {
  if (bw.size() != static_cast<std::size_t>(kPlaneBytes)) return false;
  if (column < 0 || column >= kPreviewWidth || line < 0 || line >= kPreviewHeight) return false;
  const int row = kRamRows - 1 - column;
  return bw[row * kRamBytesPerRow + line / 8] & (0x80 >> (line % 8));
}

bool write_png(const std::string& path, const std::vector<uint8_t>& bw, int scale) {
  if (bw.size() != static_cast<std::size_t>(kPlaneBytes) || scale < 1 || scale > kMaxScale) {
    return false;
  }
  const int width = kPreviewWidth * scale, height = kPreviewHeight * scale;
  std::vector<uint8_t> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      pixels[static_cast<std::size_t>(y) * width + x] =
          preview_white(bw, x / scale, y / scale) ? 0xFF : 0x00;
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_GRAY;
  const bool written =
      png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), width, nullptr);
  png_image_free(&image);
  return written;
}

// <digits, at least two>-<kind>[-x<digits>].png
bool is_frame_file(const std::string& name) {
  std::size_t i = 0;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) i++;
  if (i < 2 || i >= name.size() || name[i] != '-') return false;
  const std::string rest = name.substr(i + 1);
  for (const char* kind : kKinds) {
    const std::string k = kind;
    if (rest.compare(0, k.size(), k) != 0) continue;
    std::string tail = rest.substr(k.size());
    if (tail == ".png") return true;
    if (tail.compare(0, 2, "-x") != 0) continue;
    std::size_t j = 2;
    while (j < tail.size() && std::isdigit(static_cast<unsigned char>(tail[j]))) j++;
    if (j > 2 && tail.substr(j) == ".png") return true;
  }
  return false;
}

namespace detail {

const char* frame_kind(uint8_t option) {
  if (option & 0x08) return "partial";
  if (option & 0x30) return "full";  // loads temperature or waveform
  return "fast";
}

void write_frame_files(Frame& frame, int number) {
  State& s = state();
  const Config& config = s.config;
  if (config.out_dir.empty()) return;
  char stem[32];
  std::snprintf(stem, sizeof stem, "%02d-%s", number, frame_kind(frame.option));
  std::string dir = config.out_dir;
  if (dir.back() != '/') dir += '/';
  const std::string path = dir + stem + ".png";
  bool ok = write_png(path, frame.bw, 1);
  if (ok) frame.file = path;
  // At scale 1 the larger copy would be the same picture again.
  std::string failed = ok ? "" : path;
  if (ok && config.scale > 1) {
    const std::string copy = dir + stem + "-x" + std::to_string(config.scale) + ".png";
    if (!write_png(copy, frame.bw, config.scale)) failed = copy;
  }
  if (!failed.empty() && !s.png_failure_reported) {
    s.png_failure_reported = true;
    std::fprintf(stderr, "virtual panel: cannot write the frame picture %s\n", failed.c_str());
  }
}

}  // namespace detail

}  // namespace vpanel
