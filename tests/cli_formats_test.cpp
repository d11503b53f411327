// The formats read through libvips (WebP, HEIF, AVIF, TIFF, SVG), EXIF orientation, colour
// profiles, and hostile files of each new format. The test pictures are written here with
// libvips itself, which also writes the orientation tag and the profiles.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "cli/tool.h"
#include "cli_testing.h"
#include "heif_grid.h"
#include "picture/picture.h"
#include "picture/vips_levels.h"
#include "tool_run.h"
#include "virtual_panel.h"

namespace {

namespace fs = std::filesystem;
using clitest::Pixels;
using picture::Dither;
using picture::Options;
using picture::View;

struct VipsStarted {
  VipsStarted() { EXPECT_EQ(vips_init("epd-test"), 0); }
};

VipsImage* image_of(const Pixels& p) {
  static VipsStarted started;
  return vips_image_new_from_memory_copy(p.data.data(), p.data.size(), p.width, p.height,
                                         p.channels, VIPS_FORMAT_UCHAR);
}

// Writes `image` (taken over) in the format of `suffix` (".webp[lossless]"), with an EXIF
// orientation when it is not 1.
std::vector<uint8_t> save(VipsImage* image, const char* suffix, int orientation = 1) {
  VipsImage* copy = nullptr;
  EXPECT_EQ(vips_copy(image, &copy, nullptr), 0) << vips_error_buffer();
  g_object_unref(image);
  if (orientation != 1) vips_image_set_int(copy, VIPS_META_ORIENTATION, orientation);
  void* buffer = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_image_write_to_buffer(copy, suffix, &buffer, &length, nullptr), 0)
      << suffix << ": " << vips_error_buffer();
  g_object_unref(copy);
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
  g_free(buffer);
  return bytes;
}

std::vector<uint8_t> save(const Pixels& p, const char* suffix, int orientation = 1) {
  return save(image_of(p), suffix, orientation);
}

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

View render(const std::vector<uint8_t>& bytes, const Options& options,
            std::string* error = nullptr) {
  View view;
  std::string why;
  const bool ok = picture::render(bytes.data(), bytes.size(), options, view, why);
  if (error)
    *error = why;
  else
    EXPECT_TRUE(ok) << why;
  return view;
}

std::size_t differing(const View& a, const View& b) {
  if (a.width != b.width || a.height != b.height) return a.white.size() + b.white.size();
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.white.size(); i++) n += a.white[i] != b.white[i];
  return n;
}

Pixels halves() {
  Pixels p = clitest::flat(296, 128, 3, 255);
  for (int y = 0; y < 128; y++) {
    for (int x = 0; x < 148; x++) std::fill_n(&p.data[(y * 296 + x) * 3], 3, 0);
  }
  return p;
}

TEST(PictureFormats, BlackAndWhiteStayPureInEveryNewFormat) {
  const Pixels p = halves();
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='296' height='128'>"
      "<rect width='296' height='128' fill='white'/><rect width='148' height='128' "
      "fill='black'/></svg>";
  const std::pair<const char*, std::vector<uint8_t>> files[] = {
      {"webp", save(p, ".webp[lossless]")},
      {"tiff", save(p, ".tif")},
      {"tiff16",
       [&] {
         VipsImage* wide = nullptr;
         VipsImage* base = image_of(p);
         EXPECT_EQ(vips_colourspace(base, &wide, VIPS_INTERPRETATION_RGB16, nullptr), 0);
         g_object_unref(base);
         return save(wide, ".tif");
       }()},
      {"heic", save(p, ".heic[lossless]")},
      {"avif", save(p, ".avif[lossless]")},
      {"svg", bytes_of(svg)},
  };
  for (const auto& file : files) {
    for (Dither method : {Dither::FloydSteinberg, Dither::Threshold}) {
      Options options;
      options.dither = method;
      const View view = render(file.second, options);
      ASSERT_EQ(view.width, 296) << file.first;
      std::size_t wrong = 0;
      for (int y = 0; y < 128; y++) {
        for (int x = 0; x < 296; x++) wrong += view.white[y * 296 + x] != (x >= 148);
      }
      EXPECT_EQ(wrong, 0u) << file.first << " " << picture::dither_name(method);
    }
  }
}

// An asymmetric picture whose edges lie on JPEG's 16-pixel blocks in every orientation: a
// black bar along the top, a black square at the left below it.
Pixels upright() {
  Pixels p = clitest::flat(320, 192, 1, 255);
  for (int y = 0; y < 192; y++) {
    for (int x = 0; x < 320; x++) {
      if (y < 48 || (y >= 96 && x < 96 && y < 160)) p.data[y * 320 + x] = 0;
    }
  }
  return p;
}

// The picture as a camera stores it for each orientation, made with libvips's own turns: the
// orientation says how to turn the stored picture to get the upright one.
VipsImage* stored_as(int orientation, const Pixels& upright_picture = upright()) {
  VipsImage* image = image_of(upright_picture);
  VipsImage* out = nullptr;
  auto step = [&](int status) {
    EXPECT_EQ(status, 0) << vips_error_buffer();
    g_object_unref(image);
    image = out;
  };
  switch (orientation) {
    case 2: step(vips_flip(image, &out, VIPS_DIRECTION_HORIZONTAL, nullptr)); break;
    case 3: step(vips_rot(image, &out, VIPS_ANGLE_D180, nullptr)); break;
    case 4: step(vips_flip(image, &out, VIPS_DIRECTION_VERTICAL, nullptr)); break;
    case 5:
      step(vips_rot(image, &out, VIPS_ANGLE_D90, nullptr));
      step(vips_flip(image, &out, VIPS_DIRECTION_HORIZONTAL, nullptr));
      break;
    case 6: step(vips_rot(image, &out, VIPS_ANGLE_D270, nullptr)); break;
    case 7:
      step(vips_rot(image, &out, VIPS_ANGLE_D270, nullptr));
      step(vips_flip(image, &out, VIPS_DIRECTION_HORIZONTAL, nullptr));
      break;
    case 8: step(vips_rot(image, &out, VIPS_ANGLE_D90, nullptr)); break;
    default: break;
  }
  return image;
}

TEST(PictureFormats, EveryExifOrientationRendersLikeTheUprightPicture) {
  // The fixture's own check: libvips turns each stored picture back upright.
  for (int orientation = 1; orientation <= 8; orientation++) {
    VipsImage* stored = stored_as(orientation);
    vips_image_set_int(stored, VIPS_META_ORIENTATION, orientation);
    VipsImage* turned = nullptr;
    ASSERT_EQ(vips_autorot(stored, &turned, nullptr), 0);
    void* pixels = nullptr;
    std::size_t length = 0;
    pixels = vips_image_write_to_memory(turned, &length);
    EXPECT_EQ(
        std::vector<uint8_t>(static_cast<uint8_t*>(pixels), static_cast<uint8_t*>(pixels) + length),
        upright().data)
        << "orientation " << orientation;
    g_free(pixels);
    g_object_unref(turned);
    g_object_unref(stored);
  }
  Options options;
  options.dither = Dither::Threshold;
  const View expected = render(clitest::png_bytes(upright()), options);
  for (const char* format : {".jpg[Q=98]", ".webp[lossless]", ".tif"}) {
    for (int orientation = 1; orientation <= 8; orientation++) {
      const std::vector<uint8_t> file = save(stored_as(orientation), format, orientation);
      EXPECT_LE(differing(render(file, options), expected), 8u)
          << format << " orientation " << orientation;
      // What -v says of the turn: the value, or nothing for a picture shown as stored.
      picture::Report report;
      View view;
      std::string error;
      ASSERT_TRUE(picture::render(file.data(), file.size(), options, view, error, &report))
          << error;
      if (orientation == 1) {
        EXPECT_EQ(report.upright, "") << format;
        continue;
      }
      EXPECT_EQ(
          report.upright.rfind(
              "turned upright by its EXIF orientation " + std::to_string(orientation) + " (", 0),
          0u)
          << format << ": " << report.upright;
      // As stored, it is another picture.
      Options as_stored = options;
      as_stored.autorotate = false;
      EXPECT_GT(differing(render(file, as_stored), expected), 1000u)
          << format << " orientation " << orientation;
      ASSERT_TRUE(picture::render(file.data(), file.size(), as_stored, view, error, &report));
      EXPECT_EQ(report.upright, "") << format << " orientation " << orientation;
    }
  }
}

// Attention's colour and skin, through each decoder that sees colour and through the turn of
// a stored picture upright: 400 x 128 pictures (attention measures them in cells of 2 pixels,
// so that the window can land exactly at either end) whose right crop for the 296 x 128 view
// is one end or the other, so that attention must give what west or east gravity gives.
Pixels attention_picture(const char* kind) {
  const int w = 400, h = 128;
  Pixels p = clitest::flat(w, h, 3, 160);
  auto put = [&](int x, int y, int r, int g, int b) {
    uint8_t* px = &p.data[(static_cast<std::size_t>(y) * w + x) * 3];
    px[0] = uint8_t(r), px[1] = uint8_t(g), px[2] = uint8_t(b);
  };
  auto inside = [](int x, int y, int cx, int cy, int rx, int ry) {
    return double(x - cx) * (x - cx) / (rx * rx) + double(y - cy) * (y - cy) / (ry * ry) <= 1;
  };
  const bool colour = std::strcmp(kind, "colour") == 0, skin = std::strcmp(kind, "skin") == 0;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      // Busy grey texture: 2-pixel blocks, dark or light at random.
      const unsigned hash = (unsigned(x / 2) * 73856093u) ^ (unsigned(y / 2) * 19349663u);
      const int level = ((hash * 2654435761u) >> 28) % 2 ? 220 : 40;
      if (colour || x >= 330) put(x, y, level, level, level);
      // A saturated blue box at the left end, flat as it is.
      if (colour && x < 100 && y >= 14 && y < 114) put(x, y, 40, 90, 230);
      if (!colour && inside(x, y, 70, 64, 70, 56)) {
        // A face at the left end: skin, or a grey of the same lightness; two dark eyes.
        if (skin)
          put(x, y, 224, 172, 140);
        else
          put(x, y, 184, 184, 184);
        if (inside(x, y, 45, 50, 8, 6) || inside(x, y, 95, 50, 8, 6)) put(x, y, 50, 40, 35);
      }
    }
  }
  return p;
}

TEST(PictureFormats, AttentionKeepsSkinAndColourOverGreyDetail) {
  struct Case {
    const char* kind;
    picture::Gravity expected;
  };
  const Case cases[] = {
      {"skin", picture::Gravity::West},    // the face, not the texture
      {"colour", picture::Gravity::West},  // the blue box, flat as it is
      {"grey", picture::Gravity::East},    // no colour: detail alone, as ever
  };
  for (const Case& c : cases) {
    const Pixels p = attention_picture(c.kind);
    std::vector<uint8_t> pnm = bytes_of("P6\n400 128\n255\n");
    pnm.insert(pnm.end(), p.data.begin(), p.data.end());
    const std::pair<const char*, std::vector<uint8_t>> files[] = {
        {"PNG", clitest::png_bytes(p)},
        {"16-bit PNG", clitest::png_bytes(p, true)},
        {"JPEG", clitest::jpeg_bytes(p, 95)},
        {"PNM", pnm},
        {"WebP", save(p, ".webp[lossless]")},
        {"JPEG stored turned", save(stored_as(6, p), ".jpg[Q=95]", 6)},
        {"WebP stored mirrored", save(stored_as(2, p), ".webp[lossless]", 2)},
        {"TIFF stored turned", save(stored_as(8, p), ".tif", 8)},
    };
    for (const auto& file : files) {
      Options options;
      options.fit = picture::Fit::Cover;
      options.dither = Dither::Threshold;
      Options expected = options, other = options;
      expected.gravity = c.expected;
      other.gravity =
          c.expected == picture::Gravity::West ? picture::Gravity::East : picture::Gravity::West;
      const View attention = render(file.second, options);
      EXPECT_EQ(differing(attention, render(file.second, expected)), 0u)
          << c.kind << " as " << file.first;
      EXPECT_GT(differing(attention, render(file.second, other)), 1000u)
          << c.kind << " as " << file.first;
    }
  }
  // A grey picture stored as RGB crops exactly as stored as grey, which has no salience plane.
  Pixels grey = attention_picture("grey"), one{grey.width, grey.height, 1, {}};
  for (std::size_t i = 0; i < grey.data.size(); i += 3) one.data.push_back(grey.data[i]);
  Options options;
  options.fit = picture::Fit::Cover;
  EXPECT_EQ(render(clitest::png_bytes(grey), options), render(clitest::png_bytes(one), options));
}

// Flat sRGB green converted into Display P3 with the profile embedded: honoured, it reads as
// the same green; taken as sRGB, it would read lighter.
TEST(PictureFormats, ColourProfilesAreHonoured) {
  const Pixels green = [] {
    Pixels p = clitest::flat(64, 64, 3, 0);
    for (std::size_t i = 1; i < p.data.size(); i += 3) p.data[i] = 255;
    return p;
  }();
  for (const char* format :
       {".png", ".jpg[Q=100]", ".tif", ".webp[lossless]", ".webp[Q=100]", ".heic[Q=100]"}) {
    VipsImage* base = image_of(green);
    VipsImage* p3 = nullptr;
    ASSERT_EQ(
        vips_icc_transform(base, &p3, "p3", "input_profile", "srgb", "embedded", TRUE, nullptr), 0)
        << vips_error_buffer();
    g_object_unref(base);
    const std::vector<uint8_t> file = save(p3, format);
    picture::Grey grey;
    std::string error;
    ASSERT_TRUE(picture::decode(file.data(), file.size(), Options{}, grey, error))
        << format << ": " << error;
    EXPECT_NEAR(grey.value[32 * grey.width + 32], 0.7152, 0.006) << format;
  }
  // The same samples without their profile read as lighter: the profile made the difference.
  VipsImage* base = image_of(green);
  VipsImage* p3 = nullptr;
  ASSERT_EQ(vips_icc_transform(base, &p3, "p3", "input_profile", "srgb", nullptr), 0);
  g_object_unref(base);
  vips_image_remove(p3, VIPS_META_ICC_NAME);
  const std::vector<uint8_t> bare = save(p3, ".png");
  picture::Grey grey;
  std::string error;
  ASSERT_TRUE(picture::decode(bare.data(), bare.size(), Options{}, grey, error)) << error;
  EXPECT_GT(grey.value[0], 0.7152 + 0.01);
}

// An SVG is drawn at the view's size whatever size it declares: a tiny and a huge declaration
// of the same drawing give the same crisp picture.
TEST(PictureFormats, SvgIsDrawnAtTheViewsSizeWhateverItDeclares) {
  auto drawing = [](const char* size) {
    return bytes_of(std::string("<svg xmlns='http://www.w3.org/2000/svg' ") + size +
                    " viewBox='0 0 74 32'><rect x='0' y='0' width='74' height='32' fill='white'/>"
                    "<rect x='10' y='8' width='20' height='16' fill='black'/>"
                    "<circle cx='55' cy='16' r='10' fill='black'/></svg>");
  };
  Options options;
  options.dither = Dither::FloydSteinberg;
  const View tiny = render(drawing("width='7.4' height='3.2'"), options);
  const View huge = render(drawing("width='740000' height='320000'"), options);
  EXPECT_EQ(differing(tiny, huge), 0u);
  // The square's edges fall on whole pixels at 4 pixels a unit: nothing grey, no dots.
  for (int y = 0; y < 128; y++) {
    for (int x = 0; x < 120; x++) {
      const bool ink = x >= 40 && x < 120 && y >= 32 && y < 96;
      ASSERT_EQ(tiny.white[y * 296 + x], !ink) << x << ", " << y;
    }
  }
}

using clitest::epd;
using clitest::Outcome;

// Hostile and broken files of each new format, through the program: exit 2 naming the file,
// soon, and nothing sent to the panel.

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, double share) {
  bytes.resize(static_cast<std::size_t>(bytes.size() * share));
  return bytes;
}

// Every byte from `from` on flipped: the header stays, the data is garbage.
std::vector<uint8_t> spoiled(std::vector<uint8_t> bytes, std::size_t from) {
  for (std::size_t i = from; i < bytes.size(); i++) bytes[i] ^= 0x5A;
  return bytes;
}

// A TIFF whose header declares 100000 x 100000 pixels and holds none.
std::vector<uint8_t> huge_tiff() {
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const uint16_t entries[][2] = {{256, 4}, {257, 4}, {258, 3}, {259, 3}, {262, 3},
                                 {273, 4}, {277, 3}, {278, 4}, {279, 4}};
  const uint32_t values[] = {100000, 100000, 8, 1, 1, 200, 1, 100000, 10000000000ULL & 0xFFFFFFFF};
  clitest::put16(t, 9);
  for (int i = 0; i < 9; i++) {
    clitest::put16(t, entries[i][0]);
    clitest::put16(t, entries[i][1]);
    clitest::put32(t, 1);
    clitest::put32(t, values[i]);
  }
  clitest::put32(t, 0);
  t.resize(256, 0);
  return t;
}

std::string laughs() {
  std::string entities = "<!ENTITY a0 'ha'>";
  for (int i = 1; i <= 12; i++) {
    entities += "<!ENTITY a" + std::to_string(i) + " '";
    for (int k = 0; k < 10; k++) entities += "&a" + std::to_string(i - 1) + ";";
    entities += "'>";
  }
  return "<?xml version='1.0'?><!DOCTYPE svg [" + entities +
         "]>"
         "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='50'><text "
         "y='20'>&a12;</text></svg>";
}

TEST(PictureFormats, HostileAndBrokenFilesAreRefusedSoonWithNothingSent) {
  const fs::path dir = fs::path(testing::TempDir()) / ("epd-formats-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path secret = dir / "secret.png";
  {
    const std::vector<uint8_t> png = clitest::png_bytes(clitest::flat(8, 8, 1, 0));
    std::ofstream(secret, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), png.size());
  }
  const Pixels noise = [] {
    Pixels p = clitest::flat(256, 256, 3, 0);
    uint32_t s = 1;
    for (uint8_t& v : p.data) v = static_cast<uint8_t>((s = s * 1664525 + 1013904223) >> 24);
    return p;
  }();
  // HEVC in rows that several threads decode at once, and a grid of tiles decoded side by side.
  const Pixels wide = [] {
    Pixels p = clitest::flat(1280, 704, 3, 0);
    uint32_t s = 3;
    for (uint8_t& v : p.data) v = static_cast<uint8_t>((s = s * 1664525 + 1013904223) >> 24);
    return p;
  }();
  const std::vector<uint8_t> rows = save(wide, ".heic[Q=50]"),
                             grid = heifgrid::grid_heic(wide.data, 1280, 704, 256, 50);
  ASSERT_FALSE(grid.empty());
  const std::vector<uint8_t> webp = save(noise, ".webp[Q=80]"), heic = save(noise, ".heic[Q=50]"),
                             avif = save(noise, ".avif[Q=50]"),
                             tiff = save(noise, ".tif[compression=deflate]");
  const std::string svg_head =
      "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
      "width='10' height='10'>";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* says;
  };
  const Case cases[] = {
      {"half.webp", cut(webp, 0.5), "WebP"},
      {"spoiled.webp", spoiled(webp, 40), "WebP"},
      {"half.heic", cut(heic, 0.5), "HEIF"},
      {"spoiled.heic", spoiled(heic, 20), "HEIF"},
      {"rows-cut.heic", cut(rows, 0.6), "HEIF"},
      {"rows-spoiled.heic", spoiled(rows, 40), "HEIF"},
      {"grid-cut.heic", cut(grid, 0.7), "HEIF"},
      {"grid-spoiled.heic", spoiled(grid, 60), "HEIF"},
      {"half.avif", cut(avif, 0.5), "AVIF"},
      {"half.tif", cut(tiff, 0.5), "TIFF"},
      {"spoiled.tif", spoiled(tiff, 16), "TIFF"},
      {"huge.tif", huge_tiff(), "100000 x 100000 pixels: more than the 512 megapixels allowed"},
      {"half.svg", bytes_of(svg_head + "<rect width='5' height"), "not a readable SVG"},
      {"laughs.svg", bytes_of(laughs()), "not a readable SVG"},
      {"file.svg",
       bytes_of(svg_head + "<image href='" + secret.string() + "' width='10' height='10'/></svg>"),
       "the SVG refers to something outside itself (a link to '"},
      {"relative.svg",
       bytes_of(svg_head + "<image xlink:href='secret.png' width='10' height='10'/></svg>"),
       "a link to 'secret.png'"},
      {"uri.svg",
       bytes_of(svg_head + "<image href='file:///etc/passwd' width='10' height='10'/></svg>"),
       "a link to 'file:///etc/passwd'"},
      {"network.svg",
       bytes_of(svg_head +
                "<image href = \"http://192.0.2.1/x.png\" width='10' height='10'/></svg>"),
       "a link to 'http://192.0.2.1/x.png'"},
      {"style.svg",
       bytes_of(svg_head +
                "<rect width='10' height='10' style='fill:url(https://192.0.2.1/p#a)'/></svg>"),
       "a url('https://192.0.2.1/p#a')"},
      {"import.svg", bytes_of(svg_head + "<style>@import 'http://192.0.2.1/a.css';</style></svg>"),
       "an @import"},
      {"entity.svg",
       bytes_of("<?xml version='1.0'?><!DOCTYPE svg [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>" +
                svg_head + "<text>&x;</text></svg>"),
       "an external entity"},
      // Drawings of minutes (a filter of 50,000 octaves; one of fewer on each of many
      // elements), stopped at the time bound, set low here for the test.
      {"turbulence.svg",
       bytes_of(svg_head + "<filter id='f'><feTurbulence baseFrequency='0.05' "
                           "numOctaves='50000'/></filter><rect width='10' height='10' "
                           "filter='url(#f)'/></svg>"),
       "decoding took longer than 1 s"},
      {"many.svg",
       bytes_of(svg_head + "<filter id='f'><feTurbulence numOctaves='500'/></filter>" +
                [] {
                  std::string rects;
                  for (int i = 0; i < 200; i++)
                    rects += "<rect width='10' height='10' filter='url(#f)'/>";
                  return rects;
                }() +
                "</svg>"),
       "decoding took longer than 1 s"},
  };
  ::setenv("EPD_TEST_SVG_SECONDS", "1", 1);
  for (const Case& c : cases) {
    const fs::path file = dir / c.name;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
    const auto start = std::chrono::steady_clock::now();
    const Outcome run = epd({"render", file.string(), "-o", (dir / "out.png").string()});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
    EXPECT_EQ(run.err.rfind("epd: " + file.string() + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
    EXPECT_LT(seconds, 10.0) << c.name << " is not bounded in time";
    EXPECT_TRUE(vpanel::record().empty()) << c.name;
    const Outcome show = epd({"show", file.string(), "--state", (dir / "state").string()});
    EXPECT_EQ(show.status, 2) << c.name;
    EXPECT_TRUE(vpanel::record().empty()) << c.name << ": the panel was touched";
  }
  ::unsetenv("EPD_TEST_SVG_SECONDS");
  EXPECT_FALSE(fs::exists(dir / "out.png"));
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A PNG over the memory bound, or four times the view's size, is read row by row and averaged
// down as it arrives: the view is the one the whole picture gives (its pixels handed over
// whole), also under a bound set low so that a small file is over it (yet above the 2 MB
// libvips holds of the interlaced one, which it reads whole).
TEST(PictureFormats, APngTooLargeToHoldWholeIsReadRowByRowToTheSameView) {
  Pixels p = clitest::flat(1184, 512, 3, 255);
  for (int y = 0; y < 512; y++) {
    for (int x = 0; x < 1184; x++) {
      uint8_t* px = &p.data[(static_cast<std::size_t>(y) * 1184 + x) * 3];
      if ((x - 300) * (x - 300) + (y - 256) * (y - 256) < 150 * 150) px[0] = px[1] = px[2] = 0;
      if (x > 700 && x < 1100 && y > 100 && y < 400) px[1] = 0;  // magenta: its own grey
    }
  }
  for (bool interlaced : {false, true}) {
    const std::vector<uint8_t> file = save(p, interlaced ? ".png[interlace]" : ".png");
    for (Dither method : {Dither::Threshold, Dither::FloydSteinberg}) {
      Options options;
      options.dither = method;
      picture::Grey whole, rows;
      std::string error;
      ASSERT_TRUE(picture::from_pixels(p.data.data(), p.width, p.height, p.channels, whole, error))
          << error;
      ASSERT_TRUE(picture::decode(file.data(), file.size(), options, rows, error, 3 << 20))
          << error;
      EXPECT_LT(rows.value.size(), whole.value.size()) << "averaged down while read";
      const View a = picture::finish(whole, options), b = picture::finish(rows, options);
      EXPECT_LE(differing(a, b), method == Dither::Threshold ? 40u : 1500u)
          << (interlaced ? "interlaced " : "") << picture::dither_name(method);
      EXPECT_NEAR(clitest::black_fraction(a), clitest::black_fraction(b), 0.01);
    }
  }
}

// A damaged WebP the fuzz target found: read with several of libvips's threads, it was taken as
// whole on some runs and refused on others. Every run must give the same answer.
TEST(PictureFormats, ADamagedWebPGetsTheSameAnswerEveryTime) {
  static const uint8_t file[] = {
      0x52, 0x49, 0x46, 0x46, 0xf8, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50, 0x56, 0x50, 0x38,
      0x58, 0x0a, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x05, 0x00, 0x00,
      0x56, 0x50, 0x38, 0x20, 0x18, 0x00, 0x00, 0x00, 0x30, 0x01, 0x00, 0x9d, 0x01, 0x2a, 0x08,
      0x00, 0x06, 0x00, 0x02, 0xc0, 0x47, 0x49, 0x46, 0x00, 0x03, 0x70, 0x00, 0xfe, 0xeb, 0x84,
      0x00, 0x00, 0x45, 0x58, 0x49, 0x46, 0xba, 0x00, 0x00, 0x00, 0x45, 0x78, 0x69, 0x66, 0x00,
      0x00, 0x49, 0x49, 0x2a, 0x00, 0x08, 0x00, 0x00, 0x00, 0x06, 0x00, 0x12, 0x01, 0x03, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1a, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00,
      0x00, 0x56, 0x00, 0x00, 0x00, 0x1b, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x5e, 0x00,
      0x00, 0x00, 0x28, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x13,
      0x02, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x69, 0x87, 0x04, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x55, 0x54, 0x46,
      0x2d, 0x38, 0x38, 0x63, 0x00, 0x00, 0xe8, 0x03, 0x00, 0x00, 0x38, 0x63, 0x00, 0x00, 0xe8,
      0x03, 0x00, 0x00, 0x06, 0x00, 0x00, 0x90, 0x07, 0x00, 0x04, 0x00, 0x00, 0x00, 0x30, 0x32,
      0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
      0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
      0xff, 0xff, 0x00, 0x00, 0x00, 0x00,
  };
  std::string first_error;
  for (int run = 0; run < 40; run++) {
    picture::Grey grey;
    std::string error;
    const bool ok = picture::decode(file, sizeof file, Options{}, grey, error);
    if (run == 0) first_error = error;
    EXPECT_FALSE(ok) << "run " << run;
    EXPECT_EQ(error, first_error) << "run " << run;
  }
  EXPECT_NE(first_error.find("WebP"), std::string::npos) << first_error;
}

// HEIF and AVIF are widened from 8 to 16 bits by the decoders themselves, at the levels libvips
// gives when it widens a picture, so that their renders stay what they were through libvips.
TEST(PictureFormats, EightBitLevelsWidenAsLibvipsWidensThem) {
  uint8_t ramp[256 * 3];
  for (int i = 0; i < 256; i++) std::fill_n(ramp + 3 * i, 3, static_cast<uint8_t>(i));
  VipsImage* image = image_of(Pixels{256, 1, 3, std::vector<uint8_t>(ramp, ramp + sizeof ramp)});
  VipsImage* wide = nullptr;
  ASSERT_EQ(vips_colourspace(image, &wide, VIPS_INTERPRETATION_RGB16, "source_space",
                             VIPS_INTERPRETATION_sRGB, nullptr),
            0)
      << vips_error_buffer();
  g_object_unref(image);
  std::size_t length = 0;
  auto* levels = static_cast<uint16_t*>(vips_image_write_to_memory(wide, &length));
  g_object_unref(wide);
  ASSERT_EQ(length, sizeof(uint16_t) * 256 * 3);
  for (unsigned i = 0; i < 256; i++)
    EXPECT_EQ(picture::detail::vips_sixteen_bit_level(i), levels[3 * i]) << "level " << i;
  g_free(levels);
}

// A lossless WebP of one colour, written bit by bit: with a single symbol in each prefix code
// its pixels take no bits at all, so a 30-byte file says w x h pixels that libwebp decodes
// whole, four bytes each, however small it is shown.
std::vector<uint8_t> one_colour_lossless_webp(uint32_t w, uint32_t h) {
  std::vector<uint8_t> bits;
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; i++) bits.push_back((v >> i) & 1);
  };
  put(0x2f, 8), put(w - 1, 14), put(h - 1, 14), put(0, 4);  // no alpha, version 0
  put(0, 3);  // no transform, no colour cache, no meta prefix codes
  for (uint32_t symbol : {0u, 0u, 0u, 255u, 0u}) {  // green, red, blue, alpha, distance
    put(1, 1), put(0, 1);                           // a simple code of one symbol
    if (symbol < 2) {
      put(0, 1), put(symbol, 1);
    } else {
      put(1, 1), put(symbol, 8);
    }
  }
  std::vector<uint8_t> payload((bits.size() + 7) / 8);
  for (std::size_t i = 0; i < bits.size(); i++) payload[i / 8] |= bits[i] << (i % 8);
  if (payload.size() % 2) payload.push_back(0);
  std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
  clitest::put32(file, static_cast<uint32_t>(12 + payload.size()));
  for (char c : std::string("WEBPVP8L")) file.push_back(static_cast<uint8_t>(c));
  clitest::put32(file, static_cast<uint32_t>(payload.size()));
  file.insert(file.end(), payload.begin(), payload.end());
  return file;
}

// Whether any decoders module is mapped into this process.
bool decoders_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("epd29-decoders") != std::string::npos ||
        line.find("epd29-codecs") != std::string::npos ||
        line.find("epd29-tiff") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// decode_apart gives what decode gives, the picture or the reason, with the decoders module and
// its libraries loaded only in a child that is gone when it returns.
TEST(PictureFormats, DecodedApartThePictureIsTheSameAndTheDecodersStayOut) {
  const Pixels p = halves();
  const bool before = decoders_mapped();
  const std::vector<uint8_t> webp = save(p, ".webp[Q=90]");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } const cases[] = {
      {"WebP", webp},
      {"HEIC", save(p, ".heic[Q=80]")},
      {"TIFF", save(p, ".tif")},
      {"SVG", bytes_of("<svg xmlns='http://www.w3.org/2000/svg' width='296' height='128'>"
                       "<rect width='148' height='128'/></svg>")},
      {"cut WebP", cut(webp, 0.5)},
      {"WebP over the bound", one_colour_lossless_webp(16383, 16383)},
      {"PNG, decoded here", clitest::png_bytes(p)},
  };
  std::vector<picture::Grey> apart(std::size(cases));
  std::vector<std::string> apart_errors(std::size(cases));
  std::vector<bool> apart_ok(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); i++) {
    apart_ok[i] = picture::decode_apart(cases[i].bytes.data(), cases[i].bytes.size(), Options{},
                                        apart[i], apart_errors[i]);
  }
  if (!before) {
    EXPECT_FALSE(decoders_mapped()) << "the decoders were loaded here";
  }
  for (std::size_t i = 0; i < std::size(cases); i++) {
    picture::Grey here;
    std::string error;
    const bool ok =
        picture::decode(cases[i].bytes.data(), cases[i].bytes.size(), Options{}, here, error);
    EXPECT_EQ(apart_ok[i], ok) << cases[i].name << ": " << apart_errors[i];
    EXPECT_EQ(apart_errors[i], error) << cases[i].name;
    EXPECT_EQ(apart[i].width, here.width) << cases[i].name;
    EXPECT_EQ(apart[i].height, here.height) << cases[i].name;
    EXPECT_TRUE(apart[i].value == here.value) << cases[i].name;
    EXPECT_TRUE(apart[i].salience == here.salience) << cases[i].name;
    EXPECT_EQ(apart[i].salience_width, here.salience_width) << cases[i].name;
  }
  EXPECT_TRUE(apart_ok[0] && apart_ok[1] && apart_ok[2] && apart_ok[3] && apart_ok[6]);
}

// A 4 x 4 grey TIFF of floats (which libvips reads, not our own TIFF reader) with a tag no one
// knows, which libtiff under libvips warns of as it reads.
std::vector<uint8_t> tiff_with_unknown_tag() {
  std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const uint32_t entries[][2] = {{256, 4}, {257, 4}, {258, 32}, {259, 1}, {262, 1},  {273, 0},
                                 {277, 1}, {278, 4}, {279, 64}, {339, 3}, {65000, 7}};
  const uint32_t pixels_at = 8 + 2 + std::size(entries) * 12 + 4;
  clitest::put16(out, static_cast<uint16_t>(std::size(entries)));
  for (const auto& entry : entries) {
    clitest::put16(out, entry[0]);
    clitest::put16(out, entry[0] == 273 || entry[0] == 279 ? 4 : 3);  // LONG or SHORT
    clitest::put32(out, 1);
    clitest::put32(out, entry[0] == 273 ? pixels_at : entry[1]);
  }
  clitest::put32(out, 0);
  for (int i = 0; i < 16; i++) clitest::put32(out, 0x3F000000);  // 0.5f
  return out;
}

std::vector<std::string> warnings_heard;
void hear(const char* message) { warnings_heard.push_back(message); }

// What the child's decoders warn of comes back with its answer and goes to this process's hook,
// word for word as when decoded here.
TEST(PictureFormats, DecodedApartTheDecodersWarningsReachTheHook) {
  const std::vector<uint8_t> tiff = tiff_with_unknown_tag();
  picture::set_warning_hook(hear);
  picture::Grey apart, here;
  std::string error;
  EXPECT_TRUE(picture::decode_apart(tiff.data(), tiff.size(), Options{}, apart, error)) << error;
  const std::vector<std::string> heard_apart = warnings_heard;
  warnings_heard.clear();
  EXPECT_TRUE(picture::decode(tiff.data(), tiff.size(), Options{}, here, error)) << error;
  picture::set_warning_hook(nullptr);
  ASSERT_FALSE(heard_apart.empty());
  EXPECT_NE(heard_apart[0].find("65000"), std::string::npos) << heard_apart[0];
  EXPECT_EQ(heard_apart, warnings_heard);
  EXPECT_TRUE(apart.value == here.value);
  warnings_heard.clear();
}

// This process's child called `name` once it runs as such, within `limit`; -1 when none.
pid_t child_named(const std::string& name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string parent = std::to_string(::getpid());
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) return std::stoi(pid);
    }
  }
  return -1;
}

// A decoding child that dies, or hangs, is a clear refusal within the time bound, never a hang
// of the caller; the next picture is decoded as ever.
TEST(PictureFormats, DecodedApartAChildThatDiesOrHangsIsARefusal) {
  VipsImage* black = nullptr;
  ASSERT_EQ(vips_black(&black, 6000, 6000, nullptr), 0);
  const std::vector<uint8_t> large = save(black, ".tif");  // about a third of a second's work
  const std::vector<uint8_t> small = save(halves(), ".webp[Q=90]");
  struct Case {
    const char* what;
    int signal;
    const char* says;
  } const cases[] = {
      {"killed", SIGKILL, "cannot read TIFF: its decoder ended by signal 9"},
      // (Under AddressSanitizer, whose handler reports the fault and exits, it ends without
      // an answer instead.)
      {"crashed", SIGSEGV, "cannot read TIFF: its decoder ended "},
      {"hung", SIGSTOP, "decoding took longer than 1 s"},
  };
  ::setenv("EPD_TEST_DECODE_SECONDS", "1", 1);
  for (const Case& c : cases) {
    std::thread strike([&] {
      const pid_t child = child_named("epd29-decode", std::chrono::seconds(10));
      if (child > 0) ::kill(child, c.signal);
    });
    picture::Grey grey;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = picture::decode_apart(large.data(), large.size(), Options{}, grey, error);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    strike.join();
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(error.rfind(c.says, 0), 0u) << c.what << ": " << error;
    EXPECT_LT(took, 10.0) << c.what;
    EXPECT_TRUE(grey.value.empty()) << c.what;
    EXPECT_EQ(child_named("epd29-decode", std::chrono::milliseconds(0)), -1)
        << c.what << ": the child was left behind";
    EXPECT_TRUE(picture::decode_apart(small.data(), small.size(), Options{}, grey, error))
        << c.what << ": " << error;
  }
  ::unsetenv("EPD_TEST_DECODE_SECONDS");
}

// A HEIF or AVIF whose size box says w x h, whatever its coded picture holds.
std::vector<uint8_t> declaring(std::vector<uint8_t> file, uint32_t w, uint32_t h) {
  const std::string box = "ispe";
  auto at = std::search(file.begin(), file.end(), box.begin(), box.end());
  EXPECT_NE(at, file.end());
  if (at == file.end()) return file;
  const std::size_t i = static_cast<std::size_t>(at - file.begin()) + 8;  // past version, flags
  for (int k = 0; k < 4; k++) {
    file[i + k] = static_cast<uint8_t>(w >> (24 - 8 * k));
    file[i + 4 + k] = static_cast<uint8_t>(h >> (24 - 8 * k));
  }
  return file;
}

// A deflated grey TIFF of the picture, all of it in one strip, as some scanners write it
// (libtiff cuts an uncompressed one into small strips itself as it reads it).
std::vector<uint8_t> one_strip_tiff(const Pixels& p) {
  std::vector<uint8_t> grey;
  for (std::size_t i = 0; i < p.data.size(); i += static_cast<std::size_t>(p.channels))
    grey.push_back(p.data[i]);
  uLongf packed_size = compressBound(static_cast<uLong>(grey.size()));
  std::vector<uint8_t> packed(packed_size);
  EXPECT_EQ(compress(packed.data(), &packed_size, grey.data(), static_cast<uLong>(grey.size())),
            Z_OK);
  packed.resize(packed_size);
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const uint32_t w = static_cast<uint32_t>(p.width), h = static_cast<uint32_t>(p.height);
  const uint32_t pixels_at = 8 + 2 + 9 * 12 + 4;
  const uint32_t entries[][3] = {
      {256, 4, w}, {257, 4, h}, {258, 3, 8},
      {259, 3, 8}, {262, 3, 1}, {273, 4, pixels_at},
      {277, 3, 1}, {278, 4, h}, {279, 4, static_cast<uint32_t>(packed_size)}};
  clitest::put16(t, 9);
  for (const auto& e : entries) {
    clitest::put16(t, e[0]), clitest::put16(t, e[1]), clitest::put32(t, 1);
    clitest::put32(t, e[2]);  // a SHORT value sits in the first two bytes, little-endian
  }
  clitest::put32(t, 0);
  t.insert(t.end(), packed.begin(), packed.end());
  return t;
}

// Every format's decoding is bounded by the memory it would hold, known from the header
// before a pixel is decoded: tiny files that declare huge pictures are refused with what they
// would need (the tool's 256 MB and serve's 64 MB alike), while pictures that are read in
// strips or scaled as they decode pass under a bound far below their whole size.
TEST(PictureFormats, DecodingIsBoundedInMemoryBeforeAPixelIsDecoded) {
  // Half black, eight times the view's size: 7 MB of RGB samples.
  Pixels p = clitest::flat(2368, 1024, 3, 255);
  for (int y = 0; y < 1024; y++) {
    for (int x = 0; x < 1184; x++)
      std::fill_n(&p.data[(static_cast<std::size_t>(y) * 2368 + x) * 3], 3, 0);
  }
  // Half black too, as a phone writes it (a grid of tiles) and as one coded picture.
  Pixels q = clitest::flat(1280, 704, 3, 255);
  for (int y = 0; y < 704; y++) {
    for (int x = 0; x < 640; x++)
      std::fill_n(&q.data[(static_cast<std::size_t>(y) * 1280 + x) * 3], 3, 0);
  }
  const std::vector<uint8_t> grid = heifgrid::grid_heic(q.data, 1280, 704, 256, 50);
  ASSERT_FALSE(grid.empty());
  auto view_of = [](const Pixels& pixels) {
    picture::Grey grey;
    std::string error;
    EXPECT_TRUE(picture::from_pixels(pixels.data.data(), pixels.width, pixels.height,
                                     pixels.channels, grey, error))
        << error;
    return picture::finish(grey, Options{});
  };
  const View like_p = view_of(p), like_q = view_of(q);
  const std::vector<uint8_t> bomb = one_colour_lossless_webp(16383, 16383);
  ASSERT_LT(bomb.size(), 64u);
  const std::vector<uint8_t> small_avif = save(clitest::flat(64, 64, 3, 0), ".avif[Q=50]");
  const std::vector<uint8_t> small_heic = save(clitest::flat(64, 64, 3, 0), ".heic[Q=50]");
  constexpr std::size_t kServe = std::size_t{64} << 20, kTool = picture::kMaxDecodeBytes;
  constexpr std::size_t kTight = std::size_t{4} << 20;  // under any of these pictures whole
  // Between what the HEIC grid below holds (4.5 bytes a pixel) and what it holds coded whole.
  constexpr std::size_t kGrid = (std::size_t{54} << 20) / 10;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::size_t bound;
    const char* says;            // nullptr: decodes
    const View* like = nullptr;  // where it decodes: the view its pixels give
  } const cases[] = {
      {"lossless WebP of 16383 x 16383", bomb, kTool, "16383 x 16383 pixels would need 1025 MB"},
      {"the same, in serve", bomb, kServe, "more than the 64 MB allowed"},
      {"AVIF declaring 16384 x 16384", declaring(small_avif, 16384, 16384), kTool,
       "16384 x 16384 pixels would need"},
      {"HEIC declaring 16384 x 16384", declaring(small_heic, 16384, 16384), kServe,
       "16384 x 16384 pixels would need"},
      {"HEIC grid of tiles, decoded a tile at a time", grid, kGrid, nullptr, &like_q},
      {"the same picture coded whole", save(q, ".heic[Q=50]"), kGrid, "1280 x 704 pixels"},
      {"lossless WebP, held whole", save(p, ".webp[lossless]"), kTight, "2368 x 1024 pixels"},
      {"lossy WebP, scaled as it decodes", save(p, ".webp[Q=90]"), kTight, nullptr, &like_p},
      {"TIFF in strips", save(p, ".tif[compression=deflate]"), kTight, nullptr, &like_p},
      {"TIFF in tiles", save(p, ".tif[tile,tile-width=64,tile-height=64]"), kTight, nullptr,
       &like_p},
      {"TIFF of one strip", one_strip_tiff(p), kTight, "2368 x 1024 pixels"},
      {"SVG declaring a huge size, drawn at the view's",
       bytes_of("<svg xmlns='http://www.w3.org/2000/svg' width='296000' height='128000'>"
                "<rect width='148000' height='128000'/></svg>"),
       kTight, nullptr, &like_p},
  };
  for (const Case& c : cases) {
    picture::Grey grey;
    std::string error;
    const bool ok =
        picture::decode(c.bytes.data(), c.bytes.size(), Options{}, grey, error, c.bound);
    if (!c.says) {
      EXPECT_TRUE(ok) << c.name << ": " << error;
      if (ok) {
        const View view = picture::finish(grey, Options{});
        EXPECT_NEAR(clitest::black_fraction(view), clitest::black_fraction(*c.like), 0.02)
            << c.name;
      }
      continue;
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.name << ": " << error;
    EXPECT_NE(error.find("to decode, more than the"), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace

namespace {

// A noisy photograph-like picture, so that its PNG and JPEG are larger than what is read
// whole (8 MB of PNG, the first megabyte of a JPEG) before a file is streamed.
Pixels noisy(int width, int height) {
  Pixels p = clitest::flat(width, height, 3, 255);
  uint32_t seed = 7;
  for (std::size_t i = 0; i < p.data.size(); i++) {
    seed = seed * 1664525 + 1013904223;
    const int x = static_cast<int>(i / 3 % width);
    p.data[i] = static_cast<uint8_t>(x * 200 / width + (seed >> 26));
  }
  return p;
}

#ifdef EPD_TOOL_PROGRAM
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
#endif

// decode_file reads a large PNG or JPEG from its file as it decodes: the same picture, to the
// last bit, as the whole file handed over in memory gives, orientation included; and a file
// cut short gives the same message. Standard input, a redirected file or a pipe, renders the
// same view too.
TEST(PictureFiles, ALargeFileStreamedFromDiskIsThePictureMemoryGives) {
  const fs::path dir = fs::path(testing::TempDir()) / ("epd-stream-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const Pixels p = noisy(1400, 1000), large = noisy(3000, 2000);
  constexpr std::size_t kPng = 8 << 20, kJpeg = 1 << 20;
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    std::size_t read_whole_up_to;
  } files[] = {
      {"plain.png", save(large, ".png[compression=1]"), kPng},
      {"turned.png", save(large, ".png[compression=1]", 6), kPng},
      {"plain.jpg", save(p, ".jpg[Q=97]"), kJpeg},
      {"turned.jpg", save(p, ".jpg[Q=97]", 8), kJpeg},
      {"progressive.jpg", save(p, ".jpg[Q=97,interlace]"), kJpeg},
  };
  for (const auto& f : files) {
    ASSERT_GT(f.bytes.size(), f.read_whole_up_to) << f.name << ": streamed only past that";
    for (double share : {1.0, 0.6}) {
      const std::vector<uint8_t> bytes = cut(f.bytes, share);
      const fs::path path = dir / f.name;
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      const std::string what = std::string(f.name) + (share < 1 ? " cut short" : "");
      picture::Grey streamed, held;
      std::string streamed_error, held_error;
      bool unreadable = true;
      const bool ok =
          picture::decode_file(path.string(), Options{}, streamed, streamed_error, &unreadable);
      EXPECT_EQ(ok, picture::decode(bytes.data(), bytes.size(), Options{}, held, held_error))
          << what;
      EXPECT_EQ(ok, share == 1.0) << what << ": " << streamed_error;
      EXPECT_FALSE(unreadable) << what;
      EXPECT_EQ(streamed_error, held_error) << what;
      EXPECT_EQ(streamed.width, held.width) << what;
      EXPECT_EQ(streamed.height, held.height) << what;
      EXPECT_TRUE(streamed.value == held.value) << what;
    }
  }
  std::string error;
#ifdef EPD_TOOL_PROGRAM
  // Standard input: a redirected file (streamed) and a pipe (read whole first).
  const fs::path jpg = dir / "plain.jpg";
  {
    const std::vector<uint8_t>& bytes = files[2].bytes;
    std::ofstream(jpg, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  View expected;
  ASSERT_TRUE(picture::render_file(jpg.string(), Options{}, expected, error)) << error;
  const std::string program = EPD_TOOL_PROGRAM;
  for (const std::string& command :
       {program + " render - -o " + (dir / "in.png").string() + " < " + jpg.string(),
        "cat " + jpg.string() + " | " + program + " render - -o " + (dir / "in.png").string()}) {
    fs::remove(dir / "in.png");
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<uint8_t> want = picture::encode_png(expected);
    EXPECT_EQ(slurp(dir / "in.png"), std::string(want.begin(), want.end())) << command;
  }
#endif
  // What cannot be read at all is told apart from what is no picture.
  picture::Grey none;
  bool unreadable = false;
  EXPECT_FALSE(
      picture::decode_file((dir / "missing.png").string(), Options{}, none, error, &unreadable));
  EXPECT_TRUE(unreadable);
  EXPECT_EQ(error, "No such file or directory");
  EXPECT_FALSE(picture::decode_file(dir.string(), Options{}, none, error, &unreadable));
  EXPECT_EQ(error, "is a directory");
  fs::remove_all(dir);
}

}  // namespace
