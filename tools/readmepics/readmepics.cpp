// Makes the README's pictures of the epd tool: a photograph as the panel's pipeline sees it
// (grey, scaled in linear light to cover the 296 x 128 view) and its `epd render --fit cover`
// output for each dither method.
//
//   epd_readme_pictures PHOTO OUTDIR
//
// PHOTO is /usr/share/backgrounds/mate/nature/Garden.jpg of Debian's mate-backgrounds package
// (2008, Charles Barbin; GPL-2+). It writes photo.png, fs.png, atkinson.png, ordered.png and
// threshold.png into OUTDIR; the committed copies are in docs/render/.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cli/picture.h"

namespace {

bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<uint8_t> grey_png(const picture::Grey& grey) {
  std::vector<uint8_t> levels;
  for (float v : grey.value) {
    const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    levels.push_back(static_cast<uint8_t>(std::lround(std::fmin(1.0, std::fmax(0.0, s)) * 255)));
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = grey.width;
  image.height = grey.height;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, levels.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, levels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: epd_readme_pictures PHOTO OUTDIR\n");
    return 2;
  }
  const std::string folder = argv[2];
  std::vector<uint8_t> bytes;
  std::string error;
  picture::Options options;
  options.fit = picture::Fit::Cover;
  picture::Grey photo;
  if (!picture::read_file(argv[1], bytes, error) ||
      !picture::decode(bytes.data(), bytes.size(), options, photo, error)) {
    std::fprintf(stderr, "epd_readme_pictures: %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  const picture::Grey view = picture::fit(photo, options, 296, 128);
  bool ok = save(folder + "/photo.png", grey_png(view));
  for (picture::Dither method : {picture::Dither::FloydSteinberg, picture::Dither::Atkinson,
                                 picture::Dither::Ordered, picture::Dither::Threshold}) {
    options.dither = method;
    ok = ok && save(folder + "/" + picture::dither_name(method) + ".png",
                    picture::encode_png(picture::dither(view, options)));
  }
  if (!ok) {
    std::fprintf(stderr, "epd_readme_pictures: cannot write into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
