// Helpers of the epd tool's tests: small pictures made in memory in every format the tool
// reads, and ASCII art of 1-bit views.
#ifndef EPD_TESTS_CLI_TESTING_H
#define EPD_TESTS_CLI_TESTING_H

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "picture/picture.h"

namespace clitest {

// 8-bit samples, `channels` (1 grey, 2 grey + alpha, 3 RGB, 4 RGBA) per pixel.
struct Pixels {
  int width, height, channels;
  std::vector<uint8_t> data;
};

inline Pixels flat(int width, int height, int channels, uint8_t level, uint8_t alpha = 255) {
  Pixels p{width, height, channels, {}};
  p.data.resize(static_cast<std::size_t>(width) * height * channels);
  for (std::size_t i = 0; i < p.data.size(); i++) {
    const bool is_alpha =
        (channels == 2 || channels == 4) && i % channels == std::size_t(channels - 1);
    p.data[i] = is_alpha ? alpha : level;
  }
  return p;
}

// Grey pixels from ASCII art: '#' black, '.' white.
inline Pixels from_art(const std::vector<std::string>& rows) {
  Pixels p{static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), 1, {}};
  for (const std::string& row : rows) {
    for (char c : row) p.data.push_back(c == '#' ? 0 : 255);
  }
  return p;
}

inline void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
inline void png_flush_nothing(png_structp) {}

// An untagged PNG (no gamma chunk) of 8 or 16 bits per sample; 16-bit samples are the 8-bit
// levels times 257. `window_bits` is zlib's window and `filters` the row filters libpng's
// writer may pick from (by default its own choice among all five).
inline std::vector<uint8_t> png_bytes(const Pixels& p, bool sixteen = false, int window_bits = 15,
                                      int filters = 0) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, png_flush_nothing);
  if (window_bits != 15) png_set_compression_window_bits(png, window_bits);
  if (filters != 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                       PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, p.width, p.height, sixteen ? 16 : 8, types[p.channels],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row;
  for (int y = 0; y < p.height; y++) {
    row.clear();
    for (int i = 0; i < p.width * p.channels; i++) {
      const uint8_t v = p.data[static_cast<std::size_t>(y) * p.width * p.channels + i];
      row.push_back(v);
      if (sixteen) row.push_back(v);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline std::vector<uint8_t> jpeg_bytes(const Pixels& p, int quality = 95) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = p.width;
  cinfo.image_height = p.height;
  cinfo.input_components = p.channels;
  cinfo.in_color_space = p.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(
        &p.data[static_cast<std::size_t>(cinfo.next_scanline) * p.width * p.channels]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::vector<uint8_t> out(mem, mem + size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
}

// A progressive grey JPEG whose frame claims width x height and whose first scan, made for a
// picture of 8 x 8, is repeated until there are `scans`: libjpeg reads each as a pass over the
// whole picture (finding its data short and the progression repeated, which it only warns of).
inline std::vector<uint8_t> many_scans_jpeg(uint16_t width, uint16_t height, int scans) {
  const Pixels p = flat(8, 8, 1, 100);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = 8;
  cinfo.image_height = 8;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < 8; y++) {
    JSAMPROW row = const_cast<JSAMPROW>(&p.data[static_cast<std::size_t>(y) * 8]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  const std::vector<uint8_t> one(mem, mem + size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  std::vector<std::size_t> sos;
  for (std::size_t i = 0; i + 1 < one.size(); i++) {
    if (one[i] == 0xFF && one[i + 1] == 0xDA) sos.push_back(i);
  }
  std::vector<uint8_t> out(one.begin(), one.begin() + sos[0]);
  for (std::size_t i = 0; i + 8 < out.size(); i++) {
    if (out[i] == 0xFF && out[i + 1] == 0xC2) {
      out[i + 5] = height >> 8, out[i + 6] = height & 0xFF;
      out[i + 7] = width >> 8, out[i + 8] = width & 0xFF;
      break;
    }
  }
  for (int k = 0; k < scans; k++) out.insert(out.end(), one.begin() + sos[0], one.begin() + sos[1]);
  out.push_back(0xFF), out.push_back(0xD9);
  return out;
}

// Binary PGM (grey) or PPM (RGB).
inline std::vector<uint8_t> pnm_bytes(const Pixels& p) {
  const std::string header = std::string(p.channels == 1 ? "P5" : "P6") + "\n" +
                             std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), p.data.begin(), p.data.end());
  return out;
}

inline void put16(std::vector<uint8_t>& v, unsigned x) {
  v.push_back(x & 0xFF), v.push_back(x >> 8 & 0xFF);
}
inline void put32(std::vector<uint8_t>& v, uint32_t x) { put16(v, x & 0xFFFF), put16(v, x >> 16); }

// 24-bit BMP, rows padded to 4 bytes: bottom-up, or with `top_down` top row first (the header
// then gives the height as a negative number).
inline std::vector<uint8_t> bmp_bytes(const Pixels& p, bool top_down = false) {
  const int row = (p.width * 3 + 3) / 4 * 4;
  std::vector<uint8_t> out = {'B', 'M'};
  put32(out, 54 + row * p.height), put32(out, 0), put32(out, 54);
  put32(out, 40), put32(out, p.width),
      put32(out, top_down ? 0u - uint32_t(p.height) : uint32_t(p.height));
  put16(out, 1), put16(out, 24);
  put32(out, 0), put32(out, row * p.height), put32(out, 2835), put32(out, 2835), put32(out, 0),
      put32(out, 0);
  for (int k = 0; k < p.height; k++) {
    const int y = top_down ? k : p.height - 1 - k;
    for (int x = 0; x < p.width; x++) {
      const uint8_t* s = &p.data[(static_cast<std::size_t>(y) * p.width + x) * p.channels];
      const uint8_t r = s[0], g = p.channels >= 3 ? s[1] : s[0], b = p.channels >= 3 ? s[2] : s[0];
      out.push_back(b), out.push_back(g), out.push_back(r);
    }
    for (int k = p.width * 3; k < row; k++) out.push_back(0);
  }
  return out;
}

// A GIF of a grey picture whose levels are all 0 or 255 (a two-colour palette), its pixels
// stored uncompressed: LZW codes of 3 bits, a clear code before the table would grow.
inline std::vector<uint8_t> gif_bytes(const Pixels& p) {
  std::vector<uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
  put16(out, p.width), put16(out, p.height);
  out.insert(out.end(), {0x80, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF});  // 2-colour table: black, white
  out.push_back(0x2C), put16(out, 0), put16(out, 0), put16(out, p.width), put16(out, p.height),
      out.push_back(0);
  out.push_back(2);  // minimum code size: codes 0..3 are the colours, clear 4, end 5
  std::vector<uint8_t> data;
  uint32_t bits = 0;
  int count = 0;
  auto emit = [&](unsigned code) {
    bits |= code << count;
    count += 3;
    while (count >= 8) data.push_back(bits & 0xFF), bits >>= 8, count -= 8;
  };
  emit(4);
  const std::size_t n = static_cast<std::size_t>(p.width) * p.height;
  for (std::size_t i = 0; i < n; i++) {
    emit(p.data[i * p.channels] ? 1 : 0);
    if (i % 2 == 1) emit(4);  // keeps every code 3 bits wide
  }
  emit(5);
  if (count) data.push_back(bits & 0xFF);
  for (std::size_t i = 0; i < data.size(); i += 255) {
    const std::size_t len = std::min<std::size_t>(255, data.size() - i);
    out.push_back(static_cast<uint8_t>(len));
    out.insert(out.end(), data.begin() + i, data.begin() + i + len);
  }
  out.push_back(0), out.push_back(0x3B);
  return out;
}

inline std::string art(const picture::View& view) {
  std::string text;
  for (int y = 0; y < view.height; y++) {
    for (int x = 0; x < view.width; x++)
      text += view.white[static_cast<std::size_t>(y) * view.width + x] ? '.' : '#';
    text += '\n';
  }
  return text;
}

inline std::string art(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + '\n';
  return text;
}

inline double black_fraction(const picture::View& view) {
  std::size_t black = 0;
  for (uint8_t w : view.white) black += !w;
  return double(black) / view.white.size();
}

inline double srgb_to_linear(double v) {
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// A mostly black picture as astronomy gives, in linear light: a faint band of glow across a
// black sky, stars of every brightness (a few bright ones blurred over several pixels, many
// faint ones) and the sensor's noise; 296 x 128, the same on every machine.
inline picture::Grey night_sky() {
  constexpr int W = 296, H = 128;
  picture::Grey sky;
  sky.width = W;
  sky.height = H;
  sky.value.assign(W * H, 0.0f);
  uint32_t seed = 2027;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) / double(1 << 24);
  };
  for (int y = 0; y < H; y++) {
    for (int x = 0; x < W; x++) {
      const double band = (y - 40 - 0.25 * x) / 22.0;
      sky.value[y * W + x] =
          static_cast<float>(0.03 * std::exp(-band * band) + 0.004 * next() * next());
    }
  }
  for (int star = 0; star < 400; star++) {
    const double cx = next() * W, cy = next() * H;
    const double brightness = 0.02 + std::pow(next(), 6) * 3;  // most faint, a few bright
    const double sigma = 0.5 + std::min(1.5, brightness);
    for (int y = std::max(0, int(cy - 4 * sigma)); y < std::min(H, int(cy + 4 * sigma) + 1); y++) {
      for (int x = std::max(0, int(cx - 4 * sigma)); x < std::min(W, int(cx + 4 * sigma) + 1);
           x++) {
        const double d2 = (x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy);
        sky.value[y * W + x] +=
            static_cast<float>(brightness * std::exp(-d2 / (2 * sigma * sigma)));
      }
    }
  }
  for (float& v : sky.value) v = std::min(1.0f, v);
  return sky;
}

// Gaussian blur of sigma `sigma` (to 5 pixels a side), edges repeated.
inline std::vector<float> blur(const std::vector<float>& in, int w, int h, double sigma = 1.5) {
  constexpr int kRadius = 5;
  float k[2 * kRadius + 1];
  double total = 0;
  for (int i = -kRadius; i <= kRadius; i++)
    total += k[i + kRadius] = static_cast<float>(std::exp(-i * i / (2 * sigma * sigma)));
  for (float& v : k) v = static_cast<float>(v / total);
  std::vector<float> across(in.size()), out(in.size());
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      float s = 0;
      for (int i = -kRadius; i <= kRadius; i++)
        s += k[i + kRadius] * in[y * w + std::min(w - 1, std::max(0, x + i))];
      across[y * w + x] = s;
    }
  }
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      float s = 0;
      for (int i = -kRadius; i <= kRadius; i++)
        s += k[i + kRadius] * across[std::min(h - 1, std::max(0, y + i)) * w + x];
      out[y * w + x] = s;
    }
  }
  return out;
}

// The project's measure of a 1-bit picture's tone: the PSNR, in linear light, between it and
// the grey original, both blurred with a Gaussian of sigma 1.5 pixels (what an eye at reading
// distance sees), or of `sigma`.
inline double psnr(const picture::Grey& reference, const std::vector<float>& bits,
                   double sigma = 1.5) {
  const std::vector<float> a = blur(reference.value, reference.width, reference.height, sigma);
  const std::vector<float> b = blur(bits, reference.width, reference.height, sigma);
  double mse = 0;
  for (std::size_t i = 0; i < a.size(); i++) mse += (a[i] - b[i]) * (a[i] - b[i]);
  mse /= a.size();
  return 10 * std::log10(1 / mse);
}

}  // namespace clitest

#endif
