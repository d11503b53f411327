// Makes the README's pictures of the epd tool: a photograph as the panel's pipeline sees it
// (grey, scaled in linear light to cover the 296 x 128 view) and its `epd render --fit cover`
// output for each dither method.
//
//   epd_readme_pictures PHOTO OUTDIR
//
// PHOTO is /usr/share/backgrounds/mate/nature/Garden.jpg of Debian's mate-backgrounds package
// (2008, Charles Barbin; GPL-2+). It writes photo.png, fs.png, atkinson.png, ordered.png and
// threshold.png into OUTDIR; the committed copies are in docs/render/.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "picture/picture.h"

namespace {

bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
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
  bool ok = save(folder + "/photo.png", picture::encode_png(view));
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
