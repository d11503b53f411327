// Makes the README's pictures of the epd tool: a photograph as the panel's pipeline sees it
// (grey, scaled in linear light to cover the 296 x 128 view) and its `epd render --fit cover`
// output for each dither method; and what the default `epd render` makes of three kinds of
// picture people bring: that photograph, a screenshot and a QR code.
//
//   epd_readme_pictures PHOTO OUTDIR
//
// PHOTO is /usr/share/backgrounds/mate/nature/Garden.jpg of Debian's mate-backgrounds package
// (2008, Charles Barbin; GPL-2+). It writes photo.png, fs.png, atkinson.png, ordered.png and
// threshold.png, and auto-photo.png, screenshot.png, auto-screenshot.png, qr.png and
// auto-qr.png into OUTDIR; the committed copies are in docs/render/. The screenshot is drawn
// here (a settings screen at twice the panel's size on light grey, its text in the built-in
// 16-pixel font); the QR code is made by Debian's qrencode, which must be installed.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "picture/picture.h"
#include "text/text.h"

namespace {

bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

double linear(int srgb) {
  const double v = srgb / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// A settings screen at 592 x 256 on light grey: a dark title bar, a white card with three
// lines of dark text, a grey button.
picture::Grey screenshot() {
  picture::Grey shot;
  shot.width = 592;
  shot.height = 256;
  shot.value.assign(592 * 256, static_cast<float>(linear(228)));
  auto fill = [&](int x0, int y0, int x1, int y1, int level) {
    for (int y = y0; y < y1; y++) {
      for (int x = x0; x < x1; x++) shot.value[y * 592 + x] = static_cast<float>(linear(level));
    }
  };
  fill(0, 0, 592, 40, 52);
  fill(16, 56, 576, 240, 255);
  fill(400, 192, 560, 228, 208);
  const picture::TextLayout text =
      picture::layout_text("Network: garden\nBattery: 82 %\nUpdated at noon", 16, 260, 90);
  const picture::View ink = picture::draw_text(text, picture::Align::Left, false, false);
  for (int y = 0; y < ink.height; y++) {
    for (int x = 0; x < ink.width; x++) {
      if (ink.white[y * ink.width + x]) continue;
      // The built-in font at twice its size, as a 2x screen draws it.
      for (int k = 0; k < 4; k++) {
        const int sx = 40 + 2 * x + k % 2, sy = 70 + 2 * y + k / 2;
        if (sx < 592 && sy < 256) shot.value[sy * 592 + sx] = static_cast<float>(linear(32));
      }
    }
  }
  return shot;
}

std::vector<uint8_t> qr_code() {
  std::vector<uint8_t> bytes;
  FILE* pipe = ::popen("qrencode -s 4 -m 4 -o - 'https://www.debian.org/'", "r");
  if (!pipe) return bytes;
  uint8_t buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  if (::pclose(pipe) != 0) bytes.clear();
  return bytes;
}

bool render_default(const std::vector<uint8_t>& bytes, const std::string& path) {
  picture::View view;
  std::string error;
  if (!picture::render(bytes.data(), bytes.size(), picture::Options{}, view, error)) {
    std::fprintf(stderr, "epd_readme_pictures: %s\n", error.c_str());
    return false;
  }
  return save(path, picture::encode_png(view));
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
  ok = ok && render_default(bytes, folder + "/auto-photo.png");
  const std::vector<uint8_t> shot = picture::encode_png(screenshot());
  ok = ok && save(folder + "/screenshot.png", shot) &&
       render_default(shot, folder + "/auto-screenshot.png");
  const std::vector<uint8_t> qr = qr_code();
  if (qr.empty()) {
    std::fprintf(stderr,
                 "epd_readme_pictures: qrencode did not make the QR code (is it installed?)\n");
    return 1;
  }
  ok = ok && save(folder + "/qr.png", qr) && render_default(qr, folder + "/auto-qr.png");
  if (!ok) {
    std::fprintf(stderr, "epd_readme_pictures: cannot write into %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
