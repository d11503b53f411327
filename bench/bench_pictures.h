// Test pictures of the epd tool's benchmarks, made at start: a 4000 x 3000 JPEG (a photograph
// of Debian's mate-backgrounds enlarged, or a synthetic one), the same remade by libvips in
// other sizes and formats, and large PNGs written row by row.
#ifndef EPD_BENCH_BENCH_PICTURES_H
#define EPD_BENCH_BENCH_PICTURES_H

#include <jpeglib.h>
#include <png.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cli_testing.h"

namespace benchpictures {

namespace fs = std::filesystem;

inline const char* const kPhotoFolder = "/usr/share/backgrounds/mate/nature";

inline std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

inline bool write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return static_cast<bool>(out);
}

inline std::vector<uint8_t> decode_rgb(const std::vector<uint8_t>& jpeg, int& w, int& h) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  w = cinfo.output_width;
  h = cinfo.output_height;
  std::vector<uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = &rgb[static_cast<std::size_t>(cinfo.output_scanline) * w * 3];
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return rgb;
}

// A 4000 x 3000 colour JPEG: a photograph enlarged (bilinear, which is plenty for a test
// input), or colour gradients with fine noise where no photograph is installed.
inline std::vector<uint8_t> large_jpeg(std::string& source) {
  constexpr int W = 4000, H = 3000;
  std::vector<uint8_t> rgb(static_cast<std::size_t>(W) * H * 3);
  const fs::path photo = fs::path(kPhotoFolder) / "Wood.jpg";
  if (fs::exists(photo)) {
    source = photo.string() + " enlarged";
    int w = 0, h = 0;
    const std::vector<uint8_t> small = decode_rgb(read_bytes(photo), w, h);
    for (int y = 0; y < H; y++) {
      const double sy = std::min(h - 1.001, std::max(0.0, (y + 0.5) * h / H - 0.5));
      const int y0 = static_cast<int>(sy);
      const double fy = sy - y0;
      for (int x = 0; x < W; x++) {
        const double sx = std::min(w - 1.001, std::max(0.0, (x + 0.5) * w / W - 0.5));
        const int x0 = static_cast<int>(sx);
        const double fx = sx - x0;
        for (int c = 0; c < 3; c++) {
          auto at = [&](int xx, int yy) {
            return small[(static_cast<std::size_t>(yy) * w + xx) * 3 + c];
          };
          const double v = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                           fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
          rgb[(static_cast<std::size_t>(y) * W + x) * 3 + c] = static_cast<uint8_t>(v + 0.5);
        }
      }
    }
  } else {
    source = "synthetic colour gradients with noise";
    uint32_t seed = 1;
    for (int y = 0; y < H; y++) {
      for (int x = 0; x < W; x++) {
        seed = seed * 1664525 + 1013904223;
        const int noise = static_cast<int>(seed >> 28) - 8;
        uint8_t* p = &rgb[(static_cast<std::size_t>(y) * W + x) * 3];
        p[0] = static_cast<uint8_t>(std::min(255, std::max(0, x * 255 / W + noise)));
        p[1] = static_cast<uint8_t>(std::min(255, std::max(0, y * 255 / H + noise)));
        p[2] = static_cast<uint8_t>(std::min(255, std::max(0, 128 + noise)));
      }
    }
  }
  return clitest::jpeg_bytes(clitest::Pixels{W, H, 3, std::move(rgb)}, 90);
}

// `jpeg` made again by libvips as `suffix` (".png", ".heic[Q=80]") at width x height; empty
// where libvips cannot (a build without a HEIF encoder).
inline std::vector<uint8_t> remade(const std::vector<uint8_t>& jpeg, int width, int height,
                                   const char* suffix) {
  std::vector<uint8_t> out;
  VipsImage* image = nullptr;
  if (vips_thumbnail_buffer(const_cast<uint8_t*>(jpeg.data()), jpeg.size(), &image, width, "height",
                            height, "size", VIPS_SIZE_FORCE, nullptr) != 0) {
    return out;
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr) == 0) {
    out.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    g_free(buffer);
  }
  g_object_unref(image);
  return out;
}

// `jpeg` made again by libvips at width x height, as 8-bit RGB samples; empty where it cannot.
inline std::vector<uint8_t> remade_rgb(const std::vector<uint8_t>& jpeg, int width, int height) {
  std::vector<uint8_t> out;
  VipsImage* image = nullptr;
  if (vips_thumbnail_buffer(const_cast<uint8_t*>(jpeg.data()), jpeg.size(), &image, width, "height",
                            height, "size", VIPS_SIZE_FORCE, nullptr) != 0) {
    return out;
  }
  std::size_t length = 0;
  void* samples =
      vips_image_get_bands(image) == 3 ? vips_image_write_to_memory(image, &length) : nullptr;
  if (samples && length == std::size_t(width) * std::size_t(height) * 3)
    out.assign(static_cast<uint8_t*>(samples), static_cast<uint8_t*>(samples) + length);
  g_free(samples);
  g_object_unref(image);
  return out;
}

// A width x height RGB PNG written row by row, so that a picture far larger than memory
// would hold whole is made in a few rows' space. `noisy`: a gradient with noise of 5 levels in
// each sample, which deflate cannot squeeze much (an 8000 x 8000 picture is about 42 MB);
// else a smooth gradient, which it squeezes to almost nothing. False where the file cannot be
// written.
inline bool write_large_png(const fs::path& path, int width, int height, bool noisy) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> row(static_cast<std::size_t>(width) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // One filter and a quick level: the files are made at each start, and their size is set by
  // the noise more than by the effort.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, noisy ? PNG_FILTER_SUB : PNG_FILTER_UP);
  png_set_compression_level(png, noisy ? 3 : 1);
  png_write_info(png, info);
  uint32_t seed = 7;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      int noise = 0;
      if (noisy) {
        seed = seed * 1664525 + 1013904223;
        noise = static_cast<int>((seed >> 16) % 5) - 2;
      }
      uint8_t* p = &row[static_cast<std::size_t>(x) * 3];
      p[0] = static_cast<uint8_t>(
          std::clamp(static_cast<int>(static_cast<int64_t>(x) * 255 / width) + noise, 0, 255));
      p[1] = static_cast<uint8_t>(
          std::clamp(static_cast<int>(static_cast<int64_t>(y) * 255 / height) + noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(
          static_cast<int>(static_cast<int64_t>(x + y) * 127 / (width + height)) + 64 + noise, 0,
          255));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

}  // namespace benchpictures

#endif
