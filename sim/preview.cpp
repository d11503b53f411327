// What the panel shows: the landscape view of the black/white plane, written as 1-bit PNG
// files, one per frame (and a larger copy), named so that a folder of them sorts in the
// order they were shown. A file is written under a temporary name beside its target and
// renamed into place; nothing is ever written or removed through a symbolic link.
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "internal.h"
#include "util/files.h"

namespace vpanel {

namespace {

const FrameKind kKinds[] = {FrameKind::Full, FrameKind::Fast, FrameKind::Partial};

// A view as 1-bit rows, a set bit white, as PNG stores them: the landscape view, or that
// turned as the panel is mounted.
struct View {
  int width = kPreviewWidth, height = kPreviewHeight;
  std::vector<uint8_t> bits;
  int row_bytes() const { return (width + 7) / 8; }
};

bool view_white(const View& view, int column, int line) {
  return view.bits[line * view.row_bytes() + column / 8] & (0x80 >> (column % 8));
}

// The landscape view turned `degrees` clockwise.
View view_of(const std::vector<uint8_t>& bw, int degrees = 0) {
  View view;
  const bool quarter = degrees == 90 || degrees == 270;
  view.width = quarter ? kPreviewHeight : kPreviewWidth;
  view.height = quarter ? kPreviewWidth : kPreviewHeight;
  view.bits.assign(static_cast<std::size_t>(view.row_bytes()) * view.height, 0);
  for (int y = 0; y < view.height; y++) {
    for (int x = 0; x < view.width; x++) {
      int column = x, line = y;
      if (degrees == 90) column = y, line = kPreviewHeight - 1 - x;
      if (degrees == 180) column = kPreviewWidth - 1 - x, line = kPreviewHeight - 1 - y;
      if (degrees == 270) column = kPreviewWidth - 1 - y, line = x;
      if (preview_white(bw, column, line)) {
        view.bits[y * view.row_bytes() + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  return view;
}

// Writes `view` at `scale` to an open file. libpng reports errors by longjmp, so nothing
// here owns anything that needs a destructor after setjmp.
bool write_view(FILE* file, const View& view, int scale, std::vector<uint8_t>& row) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const int width = view.width * scale, height = view.height * scale;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);  // what suits 1-bit pictures
  // Previews are written on every refresh: speed matters more than the last few bytes.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (int line = 0; line < view.height; line++) {
    if (scale == 1) {
      std::copy_n(view.bits.begin() + line * view.row_bytes(), view.row_bytes(), row.begin());
    } else {
      std::fill(row.begin(), row.end(), 0);
      int x = 0;
      for (int column = 0; column < view.width; column++) {
        const bool white = view_white(view, column, line);
        for (int k = 0; k < scale; k++, x++) {
          if (white) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
      }
    }
    for (int k = 0; k < scale; k++) png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

bool write_view_file(const std::string& path, const View& view, int scale, std::string* error) {
  if (scale < 1 || scale > kMaxScale) {
    if (error) *error = "scale out of range";
    return false;
  }
  std::vector<uint8_t> row(static_cast<std::size_t>((view.width * scale + 7) / 8));
  return detail::replace_file(
      path, [&](FILE* file) { return write_view(file, view, scale, row); }, error);
}

}  // namespace

bool preview_white(const std::vector<uint8_t>& bw, int column, int line) {
  if (bw.size() != static_cast<std::size_t>(kPlaneBytes)) return false;
  if (column < 0 || column >= kPreviewWidth || line < 0 || line >= kPreviewHeight) return false;
  const int row = kRamRows - 1 - column;
  return bw[row * kRamBytesPerRow + line / 8] & (0x80 >> (line % 8));
}

bool write_png(const std::string& path, const std::vector<uint8_t>& bw, int scale,
               std::string* error) {
  if (bw.size() != static_cast<std::size_t>(kPlaneBytes)) {
    if (error) *error = "not a whole plane";
    return false;
  }
  return write_view_file(path, view_of(bw), scale, error);
}

bool read_png(const std::string& path, std::vector<uint8_t>& bw, std::string& error) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    error = image.message;
    return false;
  }
  image.format = PNG_FORMAT_GRAY;
  const int scale = static_cast<int>(image.width) / kPreviewWidth;
  if (scale < 1 || image.width != static_cast<png_uint_32>(kPreviewWidth * scale) ||
      image.height != static_cast<png_uint_32>(kPreviewHeight * scale)) {
    png_image_free(&image);
    error = "not a preview: " + std::to_string(image.width) + " x " + std::to_string(image.height) +
            " pixels";
    return false;
  }
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    error = image.message;
    return false;
  }
  bw.assign(kPlaneBytes, 0);
  const int width = kPreviewWidth * scale;
  for (int line = 0; line < kPreviewHeight; line++) {
    for (int column = 0; column < kPreviewWidth; column++) {
      if (pixels[static_cast<std::size_t>(line * scale) * width + column * scale] < 0x80) continue;
      const int row = kRamRows - 1 - column;
      bw[row * kRamBytesPerRow + line / 8] |= static_cast<uint8_t>(0x80 >> (line % 8));
    }
  }
  return true;
}

int write_frame_diff(const std::string& stem, const std::vector<uint8_t>& actual,
                     const std::vector<uint8_t>& expected, int scale) {
  const View a = view_of(actual), e = view_of(expected);
  View same = a;
  int differ = 0;
  for (std::size_t i = 0; i < a.bits.size(); i++) {
    same.bits[i] = static_cast<uint8_t>(~(a.bits[i] ^ e.bits[i]));
    differ += __builtin_popcount(static_cast<uint8_t>(a.bits[i] ^ e.bits[i]));
  }
  write_view_file(stem + "-actual.png", a, scale, nullptr);
  write_view_file(stem + "-expected.png", e, scale, nullptr);
  write_view_file(stem + "-diff.png", same, scale, nullptr);
  return differ;
}

// <digits, at least two>-<kind>[-x<digits>].png
bool is_frame_file(const std::string& name) {
  std::size_t i = 0;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) i++;
  if (i < 2 || i >= name.size() || name[i] != '-') return false;
  const std::string rest = name.substr(i + 1);
  for (FrameKind kind : kKinds) {
    const std::string k = frame_kind_name(kind);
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

bool replace_file(const std::string& path, const std::function<bool(FILE*)>& write,
                  std::string* error) {
  // A new file of its own beside the frame, hidden while it is written, never through a link.
  epd29::util::ReplaceOptions replace;
  replace.mode = 0644;
  replace.hidden = true;
  replace.keep_links = true;
  std::string why;
  if (epd29::util::replace_file(path, write, replace, why)) return true;
  if (error) *error = why;
  return false;
}

// Creates the frame folder and removes the frames an earlier run left in it, and nothing else:
// a symbolic link named like a frame is reported and left where it is.
bool prepare_out_dir(const std::string& dir, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    error = "EPD_SIM_OUT is '" + dir + "', which is not a folder that can be created (" +
            (ec ? ec.message() : "a file of that name exists") +
            "); use a folder path, or \"-\" for no pictures";
    return false;
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // What a run that was cut short left: ".<name>.XXXXXX", the temporary names.
    const bool temporary = name.size() > 8 && name[0] == '.' && name[name.size() - 7] == '.' &&
                           (is_frame_file(name.substr(1, name.size() - 8)) ||
                            name.substr(1, name.size() - 8) == "index.html");
    if (!is_frame_file(name) && name != "index.html" && !temporary) continue;
    const fs::file_status status = entry.symlink_status(ec);
    if (fs::is_symlink(status)) {
      report_file_problem(entry.path().string() + " is a symbolic link; it is left alone");
    } else if (fs::is_regular_file(status) && (is_frame_file(name) || temporary)) {
      fs::remove(entry.path(), ec);
    }
  }
  return true;
}

void write_frame_files(Frame& frame, int number) {
  State& s = state();
  const Config& config = s.config;
  if (config.out_dir.empty()) return;
  char stem[32];
  std::snprintf(stem, sizeof stem, "%02d-%s", number, frame_kind_name(frame.kind));
  std::string dir = config.out_dir;
  if (dir.back() != '/') dir += '/';
  const std::string path = dir + stem + ".png";
  const View view = view_of(frame.bw, config.rotate);
  std::string error;
  std::string failed;
  if (write_view_file(path, view, 1, &error)) {
    frame.file = path;
    // At scale 1 the larger copy would be the same picture again.
    const std::string copy = dir + stem + "-x" + std::to_string(config.scale) + ".png";
    if (config.scale > 1 && !write_view_file(copy, view, config.scale, &error)) failed = copy;
  } else {
    failed = path;
  }
  if (failed.empty()) return;
  if (error.find("symbolic link") != std::string::npos) {
    report_file_problem("cannot write the frame picture " + failed + ": " + error);
  } else if (!s.png_failure_reported) {
    s.png_failure_reported = true;
    report_file_problem("cannot write the frame picture " + failed + " (" + error + ")");
  }
}

}  // namespace detail

}  // namespace vpanel
