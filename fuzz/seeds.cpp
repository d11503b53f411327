// Writes the fuzz target's first inputs: a small picture in every format it reads, each after
// an options byte.
#include <vips/vips.h>

#include <fstream>
#include <string>

#include "tests/cli_testing.h"

namespace {

// `p` written by libvips in the format of `suffix`, with an EXIF orientation or a Display P3
// profile where asked, so that the decoders behind libvips, lcms2 and the orientation have
// seeds of their own.
std::vector<uint8_t> by_vips(const clitest::Pixels& p, const char* suffix, int orientation = 1,
                             bool p3 = false) {
  VipsImage* image = vips_image_new_from_memory_copy(p.data.data(), p.data.size(), p.width,
                                                     p.height, p.channels, VIPS_FORMAT_UCHAR);
  VipsImage* next = nullptr;
  if (p3 && vips_icc_transform(image, &next, "p3", "input_profile", "srgb", "embedded", TRUE,
                               nullptr) == 0) {
    g_object_unref(image);
    image = next;
  }
  if (vips_copy(image, &next, nullptr) == 0) {
    g_object_unref(image);
    image = next;
  }
  if (orientation != 1) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
  void* buffer = nullptr;
  std::size_t length = 0;
  std::vector<uint8_t> bytes;
  if (vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr) == 0) {
    bytes.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    g_free(buffer);
  }
  g_object_unref(image);
  return bytes;
}

std::vector<uint8_t> text(const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || vips_init(argv[0]) != 0) return 2;
  clitest::Pixels p = clitest::from_art({"#..#....", ".##.....", "#..#####"});
  clitest::Pixels rgba = clitest::flat(5, 3, 4, 90, 120);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } seeds[] = {
      {"grey.png", clitest::png_bytes(p)},
      {"deep.png", clitest::png_bytes(rgba, true)},
      {"photo.jpg", clitest::jpeg_bytes(clitest::flat(24, 16, 3, 140))},
      {"grey.jpg", clitest::jpeg_bytes(p)},
      {"bits.bmp", clitest::bmp_bytes(p)},
      {"bits.gif", clitest::gif_bytes(p)},
      {"grey.pgm", clitest::pnm_bytes(p)},
      {"small.webp", by_vips(clitest::flat(8, 6, 3, 90), ".webp[Q=50]")},
      {"small.heic", by_vips(clitest::flat(16, 16, 3, 90), ".heic[Q=30]")},
      {"small.avif", by_vips(clitest::flat(16, 16, 3, 90), ".avif[Q=30]")},
      {"small.tif", by_vips(p, ".tif[compression=lzw]", 6)},
      // Our own TIFF reader's kinds: tiles with alpha, JPEG in YCbCr, one bit a pixel.
      {"tiles.tif", by_vips(rgba, ".tif[tile,tile-width=16,tile-height=16,compression=deflate]")},
      {"jpeg.tif", by_vips(clitest::flat(24, 16, 3, 140), ".tif[compression=jpeg]")},
      {"bits.tif", by_vips(p, ".tif[bitdepth=1,compression=packbits]")},
      {"turned.jpg", by_vips(clitest::flat(16, 8, 3, 60), ".jpg", 5)},
      {"p3.png", by_vips(clitest::flat(6, 4, 3, 200), ".png", 1, true)},
      {"p3.jpg", by_vips(clitest::flat(6, 4, 3, 200), ".jpg", 1, true)},
      {"icon.svg",
       text(
           "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 8 4'><circle cx='2' cy='2' r='2'/>"
           "<path d='M4 0L8 4H4z' fill='#888'/></svg>")},
      // The outside-reference check's ground: a prologue with entities, CSS, links inside the
      // file; and a filter whose cost grows with one number, for the time bound.
      {"styled.svg",
       text("<?xml version='1.0'?><!DOCTYPE svg PUBLIC '-//W3C//DTD SVG 1.1//EN' 'svg11.dtd' ["
            "<!ENTITY c '#444'><!ATTLIST rect class CDATA 'a'>]><!-- url(x) -->"
            "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
            "width='8' height='4'><style><![CDATA[/* @import */ .a { fill: url(#g) }]]></style>"
            "<defs><linearGradient id='g'><stop stop-color='&c;'/></linearGradient></defs>"
            "<rect id='r' width='4' height='4' style='stroke:\\23 g'/><use xlink:href='#r' x='4'/>"
            "<a href='https://example.org/'><text y='3'>&#64;import</text></a></svg>")},
      {"filter.svg",
       text("<svg xmlns='http://www.w3.org/2000/svg' width='8' height='4'><filter id='f'>"
            "<feTurbulence baseFrequency='0.5' numOctaves='3'/></filter>"
            "<rect width='8' height='4' filter='url(#f)'/></svg>")},
  };
  int option = 0;
  for (const auto& seed : seeds) {
    std::ofstream out(std::string(argv[1]) + "/" + seed.name, std::ios::binary);
    const char choice = static_cast<char>(option++ * 37);
    out.write(&choice, 1);
    out.write(reinterpret_cast<const char*>(seed.bytes.data()),
              static_cast<std::streamsize>(seed.bytes.size()));
  }
  return 0;
}

// libx265, which writes the HEIC seed, keeps one buffer of its encoder for the life of the
// process; LeakSanitizer passes over that one by name.
extern "C" const char* __lsan_default_suppressions() { return "leak:x265::x265_malloc\n"; }
