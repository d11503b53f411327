// The picture pipeline: decoding of every format, tone in linear light, fit and rotation
// geometry, and the frame image.
#include <gtest/gtest.h>

#include <cmath>

#include "cli_testing.h"
#include "gui/epd_gui.h"
#include "picture/picture.h"

namespace {

using clitest::art;
using clitest::Pixels;
using picture::Dither;
using picture::Fit;
using picture::Options;
using picture::View;

View render(const std::vector<uint8_t>& bytes, const Options& options = Options{}) {
  View view;
  std::string error;
  EXPECT_TRUE(picture::render(bytes.data(), bytes.size(), options, view, error)) << error;
  return view;
}

// A half-black, half-white picture the size of the panel, in each format: each pixel of the
// result keeps its colour whatever the method.
struct Encoder {
  const char* name;
  std::vector<uint8_t> (*encode)(const Pixels&);
};
const Encoder kEncoders[] = {
    {"png8", [](const Pixels& p) { return clitest::png_bytes(p); }},
    {"png16", [](const Pixels& p) { return clitest::png_bytes(p, true); }},
    {"bmp", [](const Pixels& p) { return clitest::bmp_bytes(p); }},
    {"bmp-top-down", [](const Pixels& p) { return clitest::bmp_bytes(p, true); }},
    {"gif", clitest::gif_bytes},
    {"pnm", clitest::pnm_bytes},
};

TEST(PictureTone, PureBlackAndWhiteStayPureInEveryFormatAndMethod) {
  Pixels halves = clitest::flat(296, 128, 1, 255);
  for (int y = 0; y < 128; y++) {
    for (int x = 0; x < 148; x++) halves.data[y * 296 + x] = 0;
  }
  for (const Encoder& encoder : kEncoders) {
    for (Dither method :
         {Dither::FloydSteinberg, Dither::Atkinson, Dither::Ordered, Dither::Threshold}) {
      Options options;
      options.dither = method;
      const View view = render(encoder.encode(halves), options);
      ASSERT_EQ(view.width, 296);
      std::size_t wrong = 0;
      for (int y = 0; y < 128; y++) {
        for (int x = 0; x < 296; x++) wrong += view.white[y * 296 + x] != (x >= 148);
      }
      EXPECT_EQ(wrong, 0u) << encoder.name << " " << picture::dither_name(method);
    }
  }
  // A JPEG of flat black or white, shrunk by the decoder and by the area filter.
  for (uint8_t level : {0, 255}) {
    const View view = render(clitest::jpeg_bytes(clitest::flat(1184, 512, 3, level)));
    EXPECT_EQ(clitest::black_fraction(view), level ? 0.0 : 1.0);
  }
}

TEST(PictureTone, FlatGreyDithersToItsLinearLightFraction) {
  for (int level : {16, 50, 100, 128, 180, 230, 250}) {
    const double expected = 1 - clitest::srgb_to_linear(level / 255.0);
    for (Dither method : {Dither::FloydSteinberg, Dither::Ordered}) {
      Options options;
      options.dither = method;
      const View view =
          render(clitest::png_bytes(clitest::flat(296, 128, 1, uint8_t(level))), options);
      EXPECT_NEAR(clitest::black_fraction(view), expected, 0.02)
          << "level " << level << " " << picture::dither_name(method);
    }
  }
}

TEST(PictureTone, AtkinsonKeepsTheToneOnlyNearMidGrey) {
  // It passes on three quarters of the error by design: the middle keeps its tone, while light
  // and dark greys are pushed to white and black (its crisp look).
  for (int level : {184, 188, 192}) {
    Options options;
    options.dither = Dither::Atkinson;
    const View view =
        render(clitest::png_bytes(clitest::flat(296, 128, 1, uint8_t(level))), options);
    EXPECT_NEAR(clitest::black_fraction(view), 1 - clitest::srgb_to_linear(level / 255.0), 0.02)
        << level;
  }
  Options options;
  options.dither = Dither::Atkinson;
  EXPECT_EQ(
      clitest::black_fraction(render(clitest::png_bytes(clitest::flat(296, 128, 1, 250)), options)),
      0.0);
}

TEST(PictureTone, GreyIsTheSameInEveryFormatAndDepth) {
  const Pixels grey = clitest::flat(296, 128, 3, 90);
  const View reference = render(clitest::png_bytes(grey));
  EXPECT_EQ(render(clitest::png_bytes(grey, true)), reference);
  EXPECT_EQ(render(clitest::bmp_bytes(grey)), reference);
  EXPECT_EQ(render(clitest::pnm_bytes(grey)), reference);
  const View jpeg = render(clitest::jpeg_bytes(grey));
  EXPECT_NEAR(clitest::black_fraction(jpeg), clitest::black_fraction(reference), 0.01);
}

TEST(PictureTone, AlphaIsCompositedOnWhiteInLinearLight) {
  // Transparent black is white; black at half alpha is half white in linear light.
  Options fs;
  fs.dither = Dither::FloydSteinberg;
  EXPECT_EQ(
      clitest::black_fraction(render(clitest::png_bytes(clitest::flat(296, 128, 2, 0, 0)), fs)),
      0.0);
  EXPECT_NEAR(
      clitest::black_fraction(render(clitest::png_bytes(clitest::flat(296, 128, 4, 0, 128)), fs)),
      1 - (1 - 128 / 255.0), 0.02);
  EXPECT_NEAR(clitest::black_fraction(
                  render(clitest::png_bytes(clitest::flat(296, 128, 2, 0, 128), true), fs)),
              1 - (1 - 128 / 255.0), 0.02);
}

TEST(PictureTone, ShrinkingAveragesInLinearLight) {
  // Alternate black and white columns shrunk to half: every pixel is half the light, which
  // dithers to half black (a gamma-space average would give 128, about 78 % black).
  Pixels stripes = clitest::flat(592, 256, 1, 255);
  for (std::size_t i = 0; i < stripes.data.size(); i += 2) stripes.data[i] = 0;
  Options fs;
  fs.dither = Dither::FloydSteinberg;
  EXPECT_NEAR(clitest::black_fraction(render(clitest::png_bytes(stripes), fs)), 0.5, 0.01);
}

TEST(PictureTone, ThresholdAndInvert) {
  Options options;
  options.dither = Dither::Threshold;
  const auto grey = clitest::png_bytes(clitest::flat(296, 128, 1, 128));
  options.threshold = 128;
  EXPECT_EQ(clitest::black_fraction(render(grey, options)), 0.0);
  options.threshold = 129;
  EXPECT_EQ(clitest::black_fraction(render(grey, options)), 1.0);
  options.invert = true;
  EXPECT_EQ(clitest::black_fraction(render(grey, options)), 0.0);
  // Inverting swaps the margins too.
  Options inverted;
  inverted.invert = true;
  EXPECT_EQ(
      clitest::black_fraction(render(clitest::png_bytes(clitest::flat(1, 1, 1, 0)), inverted)),
      1 - 128.0 / 296);
}

// Geometry, on a small view with the threshold method so that every pixel shows.
// Each pixel of the art is drawn as a 4 x 4 block, and every view here shrinks it, so that the
// area filter gives whole blocks and the geometry shows plainly.
std::string fitted(const std::vector<std::string>& rows, Fit fit, int rotate, int width,
                   int height) {
  std::vector<std::string> large;
  for (const std::string& row : rows) {
    std::string wide;
    for (char c : row) wide += std::string(4, c);
    for (int k = 0; k < 4; k++) large.push_back(wide);
  }
  const Pixels p = clitest::from_art(large);
  picture::Grey grey;
  std::string error;
  const std::vector<uint8_t> png = clitest::png_bytes(p);
  Options options;
  options.fit = fit;
  options.rotate = rotate;
  options.dither = Dither::Threshold;
  EXPECT_TRUE(picture::decode(png.data(), png.size(), options, grey, error)) << error;
  return art(picture::dither(picture::fit(grey, options, width, height), options));
}

const std::vector<std::string> kArrow = {
    "##..",
    "#...",
};

TEST(PictureGeometry, ContainCentresTheWholePictureWithWhiteMargins) {
  EXPECT_EQ(fitted(kArrow, Fit::Contain, 0, 8, 8), art({
                                                       "........",
                                                       "........",
                                                       "####....",
                                                       "####....",
                                                       "##......",
                                                       "##......",
                                                       "........",
                                                       "........",
                                                   }));
}

TEST(PictureGeometry, CoverFillsAndCropsTheCentre) {
  EXPECT_EQ(fitted(kArrow, Fit::Cover, 0, 4, 4), art({
                                                     "##..",
                                                     "##..",
                                                     "....",
                                                     "....",
                                                 }));
}

TEST(PictureGeometry, StretchFillsWithoutKeepingTheAspect) {
  EXPECT_EQ(fitted(kArrow, Fit::Stretch, 0, 4, 4), art({
                                                       "##..",
                                                       "##..",
                                                       "#...",
                                                       "#...",
                                                   }));
}

TEST(PictureGeometry, RotationTurnsClockwiseBeforeTheFit) {
  EXPECT_EQ(fitted(kArrow, Fit::Contain, 90, 2, 4), art({
                                                        "##",
                                                        ".#",
                                                        "..",
                                                        "..",
                                                    }));
  EXPECT_EQ(fitted(kArrow, Fit::Contain, 180, 4, 2), art({
                                                         "...#",
                                                         "..##",
                                                     }));
  EXPECT_EQ(fitted(kArrow, Fit::Contain, 270, 2, 4), art({
                                                         "..",
                                                         "..",
                                                         "#.",
                                                         "##",
                                                     }));
  // Turned a quarter, the 4 x 2 picture is 2 x 4 and fills a tall view whole.
  EXPECT_EQ(fitted(kArrow, Fit::Contain, 90, 4, 8), art({
                                                        "####",
                                                        "####",
                                                        "..##",
                                                        "..##",
                                                        "....",
                                                        "....",
                                                        "....",
                                                        "....",
                                                    }));
}

TEST(PictureGeometry, EnlargingInterpolatesSmoothly) {
  // A single black pixel enlarged three times: a round blot around its centre.
  const auto png = clitest::png_bytes(clitest::from_art({"...", ".#.", "..."}));
  picture::Grey grey;
  std::string error;
  Options options;
  options.fit = Fit::Stretch;
  options.dither = Dither::Threshold;
  ASSERT_TRUE(picture::decode(png.data(), png.size(), options, grey, error));
  // The curve passes through the sample: only the pixel at its centre is as dark as it.
  EXPECT_EQ(art(picture::dither(picture::fit(grey, options, 9, 9), options)), art({
                                                                                  ".........",
                                                                                  ".........",
                                                                                  ".........",
                                                                                  ".........",
                                                                                  "....#....",
                                                                                  ".........",
                                                                                  ".........",
                                                                                  ".........",
                                                                                  ".........",
                                                                              }));
  // A black-to-white step enlarged four times rises smoothly and evenly, within 0..1.
  picture::Grey step;
  step.width = 2;
  step.height = 1;
  step.value = {0.0f, 1.0f};
  const picture::Grey wide = picture::fit(step, options, 8, 1);
  for (int i = 0; i < 8; i++) {
    EXPECT_GE(wide.value[i], 0.0f);
    EXPECT_LE(wide.value[i], 1.0f);
    if (i > 0) {
      EXPECT_GE(wide.value[i], wide.value[i - 1]) << i;
    }
    EXPECT_NEAR(wide.value[i] + wide.value[7 - i], 1.0f, 1e-5) << i;
  }
  EXPECT_LT(wide.value[1], 0.1f);
  EXPECT_GT(wide.value[6], 0.9f);
}

TEST(PictureGeometry, PanelViewsAndOnePixelPictures) {
  Options portrait;
  portrait.portrait = true;
  const auto dot = clitest::png_bytes(clitest::flat(1, 1, 1, 0));
  View view = render(dot, portrait);
  EXPECT_EQ(view.width, 128);
  EXPECT_EQ(view.height, 296);
  EXPECT_EQ(clitest::black_fraction(view), 1.0 * 128 * 128 / (128 * 296));
  view = render(dot);
  EXPECT_EQ(view.width, 296);
  EXPECT_EQ(clitest::black_fraction(view), 128.0 / 296);
}

// A picture pasted into part of a canvas: a view of the options' own size, and the picture's
// opacity fitted where the picture went, cropped window and turn included.
TEST(PictureGeometry, AViewOfTheOptionsSizeCarriesTheOpacityWithThePicture) {
  const auto png = clitest::png_bytes(clitest::from_art({"##..", "#..."}));
  Options options;
  options.width = 8;
  options.height = 8;
  options.dither = Dither::Threshold;
  options.scale = picture::Scale::Sharp;
  const View view = render(png, options);
  EXPECT_EQ(art(view), art({"........", "........", "####....", "####....", "##......", "##......",
                            "........", "........"}));

  // Opaque only where the picture is black: on the view, the opacity is the ink again, and
  // the margins are transparent.
  picture::Grey grey, opacity;
  std::string error;
  ASSERT_TRUE(picture::decode(png.data(), png.size(), options, grey, error)) << error;
  opacity = grey;
  for (float& v : opacity.value) v = 1 - v;
  auto opaque = [](const picture::Grey& shown) {
    View ink;
    ink.width = shown.width;
    ink.height = shown.height;
    for (float v : shown.value) ink.white.push_back(v < 0.5f);
    return art(ink);
  };
  picture::Grey shown;
  for (const int rotate : {0, 90, 270}) {
    for (const Fit fit : {Fit::Contain, Fit::Cover}) {
      options.rotate = rotate;
      options.fit = fit;
      options.width = 6;
      options.height = 4;
      const View with = picture::finish(grey, options, opacity, shown);
      EXPECT_EQ(with, picture::finish(grey, options)) << rotate << " " << picture::fit_name(fit);
      ASSERT_EQ(shown.width, 6);
      ASSERT_EQ(shown.height, 4);
      EXPECT_EQ(opaque(shown), art(with)) << rotate << " " << picture::fit_name(fit);
    }
  }
  // An opacity of another size than the picture's is not read: all of the view is shown.
  picture::Grey small;
  small.width = small.height = 1;
  small.value = {0};
  picture::finish(grey, options, small, shown);
  EXPECT_EQ(shown.value, std::vector<float>(6 * 4, 1.0f));
}

TEST(PictureFrame, FrameImageRoundTripsAndMatchesTheDrawingLibrary) {
  for (bool portrait : {false, true}) {
    View view;
    view.width = portrait ? 128 : 296;
    view.height = portrait ? 296 : 128;
    view.white.resize(view.width * view.height, 1);
    view.white[0] = 0;                    // top-left corner
    view.white[view.width * 3 + 10] = 0;  // (10, 3)
    uint8_t frame[picture::kFrameBytes];
    picture::to_frame(view, frame);
    EXPECT_EQ(picture::from_frame(frame, portrait), view) << portrait;
    if (!portrait) {
      // As on the demo's canvas: (10, 3) is byte 160, mask 0x10.
      EXPECT_EQ(frame[160], 0xFF & ~0x10);
    }
  }
}

TEST(PictureFrame, PngOfTheViewIsOneBitBlackAndWhite) {
  View view;
  view.width = 3;
  view.height = 1;
  view.white = {1, 0, 1};
  const std::vector<uint8_t> png = picture::encode_png(view);
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  image.format = PNG_FORMAT_GRAY;
  uint8_t pixels[3];
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels, 0, nullptr));
  EXPECT_EQ(pixels[0], 255);
  EXPECT_EQ(pixels[1], 0);
  EXPECT_EQ(pixels[2], 255);
  EXPECT_EQ(png[24], 1) << "bit depth";
}

}  // namespace

namespace {

// Inputs the fuzz target found, and their neighbours: each is refused with a reason or
// decoded right, never read past its end.
TEST(PictureDecode, PnmHeadersThatStbMishandlesAreHandled) {
  struct Case {
    std::string bytes;
    const char* says;  // nullptr: decodes
  };
  const Case cases[] = {
      {"P5\n0 3\n255\n", "no pixels"},
      {"P5\n99999999999 1\n255\n", "a number in its header is too large"},
      {"P5\n1 " + std::string(40, '4') + "\n255\n", "a number in its header is too large"},
      {std::string("P5 # comment\n2 1\n255\n\x00\xff", 23), nullptr},
      {std::string("P5\n2 1\n65535\n\x00\x00\xff\xff", 17), nullptr},
      {std::string("P6\n1 1\n258\n\x01\x02\x01\x02\x01\x02", 17), nullptr},
  };
  for (const Case& c : cases) {
    picture::Grey grey;
    std::string error;
    const bool ok = picture::decode(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                    c.bytes.size(), Options{}, grey, error);
    if (c.says) {
      EXPECT_FALSE(ok) << c.bytes;
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
    } else {
      ASSERT_TRUE(ok) << c.bytes << ": " << error;
      EXPECT_EQ(grey.value.size(), std::size_t(grey.width) * grey.height);
    }
  }
  // Sixteen bits a sample: black and white.
  picture::Grey grey;
  std::string error;
  const std::string deep("P5\n2 1\n65535\n\x00\x00\xff\xff", 17);
  ASSERT_TRUE(picture::decode(reinterpret_cast<const uint8_t*>(deep.data()), deep.size(), Options{},
                              grey, error));
  EXPECT_EQ(grey.value, (std::vector<float>{0.0f, 1.0f}));
}

bool decodes(const std::vector<uint8_t>& bytes, std::string& error, picture::Grey* grey = nullptr) {
  picture::Grey scratch;
  return picture::decode(bytes.data(), bytes.size(), Options{}, grey ? *grey : scratch, error);
}

// Every cut of a binary PNM, header or samples, 8 or 16 bits a sample: none is shown from
// pixels the file does not hold.
TEST(PictureDecode, APnmCutShortIsRefused) {
  Pixels grey = clitest::flat(5, 3, 1, 0);
  Pixels rgb = clitest::flat(5, 3, 3, 0);
  std::vector<uint8_t> deep = {'P', '5', '\n', '5', ' ', '3', '\n', '6', '5', '5', '3', '5', '\n'};
  for (int i = 0; i < 15; i++) deep.push_back(uint8_t(i * 16)), deep.push_back(0);
  for (const std::vector<uint8_t>& whole :
       {clitest::pnm_bytes(grey), clitest::pnm_bytes(rgb), deep}) {
    std::string error;
    ASSERT_TRUE(decodes(whole, error)) << error;
    for (std::size_t n = 2; n < whole.size(); n++) {
      const std::vector<uint8_t> cut(whole.begin(), whole.begin() + n);
      EXPECT_FALSE(decodes(cut, error)) << n << " of " << whole.size() << " bytes";
      EXPECT_EQ(error.rfind("truncated or damaged PNM: the file ends ", 0), 0u)
          << n << ": " << error;
    }
  }
  std::string error;
  const std::vector<uint8_t> whole = clitest::pnm_bytes(grey);
  const std::vector<uint8_t> cut(whole.begin(), whole.end() - 1);
  EXPECT_FALSE(decodes(cut, error));
  EXPECT_EQ(error, "truncated or damaged PNM: the file ends early (25 of 26 bytes)");
}

// A BMP stored top row first gives the same picture as the same rows stored bottom row first.
TEST(PictureDecode, ATopDownBmpIsTheSamePictureAsABottomUpOne) {
  const Pixels arrow = clitest::from_art({
      "..#..",
      ".###.",
      "#####",
      "..#..",
  });
  picture::Grey up, down;
  std::string error;
  ASSERT_TRUE(decodes(clitest::bmp_bytes(arrow), error, &up)) << error;
  ASSERT_TRUE(decodes(clitest::bmp_bytes(arrow, true), error, &down)) << error;
  EXPECT_EQ(down.width, 5);
  EXPECT_EQ(down.height, 4);
  EXPECT_EQ(down.value, up.value);
  EXPECT_EQ(down.value[2], 0.0f);  // the arrow's tip, in the top row
  EXPECT_EQ(down.value[0], 1.0f);
  // Cut short, it is refused like a bottom-up one.
  const std::vector<uint8_t> whole = clitest::bmp_bytes(arrow, true);
  EXPECT_FALSE(decodes(std::vector<uint8_t>(whole.begin(), whole.end() - 4), error));
  EXPECT_NE(error.find("the file ends early"), std::string::npos) << error;
}

// A JPEG's scans are bounded in number, and in number times pixels: each scan is a pass over
// the whole picture however few bytes it holds. Both are refused while the scans are read.
TEST(PictureDecode, AJpegOfTooManyScansIsRefused) {
  struct Case {
    uint16_t width, height;
    int scans;
    const char* says;  // nullptr: decodes
  };
  const Case cases[] = {
      {16, 16, 1, nullptr},
      {16, 16, picture::kMaxJpegScans, nullptr},
      {16, 16, picture::kMaxJpegScans + 1,
       "16 x 16 pixels in more than 500 scans would take too long to decode"},
      {16, 16, 20000, "in more than 500 scans"},
      // 64 million pixels: 31 scans make two billion pixels.
      {8000, 8000, 32,
       "8000 x 8000 pixels in more than 31 scans would take too long to decode "
       "(at most 500 scans, and 2000 million pixels over all scans)"},
  };
  for (const Case& c : cases) {
    std::string error;
    const bool ok = decodes(clitest::many_scans_jpeg(c.width, c.height, c.scans), error);
    if (c.says) {
      EXPECT_FALSE(ok) << c.scans << " scans";
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
    } else {
      EXPECT_TRUE(ok) << c.scans << " scans: " << error;
    }
  }
}

// The first byte of a PNG's zlib stream (its window size), after the first IDAT's header.
int zlib_header(const std::vector<uint8_t>& png) {
  const std::string text(png.begin(), png.end());
  const std::size_t at = text.find("IDAT");
  return at == std::string::npos || at + 4 >= png.size() ? -1 : png[at + 4];
}

// A plain PNG's rows are inflated at once, not by libpng: they are the very rows libpng reads
// one by one (the same file written with a smaller zlib window, which only libpng reads), for
// every kind of sample, both depths, every filter libpng's writer picks, many IDAT chunks, and
// a picture held whole or averaged down as read. A damaged IDAT is still libpng's to refuse.
TEST(PictureDecode, PngRowsAreTheSameHoweverTheyAreInflated) {
  struct Kind {
    int channels;
    bool sixteen;
    int width, filters;
  };
  std::vector<Kind> kinds;
  for (int channels = 1; channels <= 4; channels++) {
    for (bool sixteen : {false, true}) {
      for (int width : {300, 1100}) kinds.push_back(Kind{channels, sixteen, width, 0});
    }
  }
  for (int filters :
       {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH}) {
    for (bool sixteen : {false, true}) kinds.push_back(Kind{3, sixteen, 300, filters});
  }
  for (const Kind& kind : kinds) {
    const int channels = kind.channels, width = kind.width;
    const bool sixteen = kind.sixteen;
    Pixels p = clitest::flat(width, width / 2, channels, 0);
    uint32_t seed = 3;
    for (std::size_t i = 0; i < p.data.size(); i++) {
      seed = seed * 1664525 + 1013904223;
      const std::size_t x = i / channels % width, y = i / channels / width;
      p.data[i] = static_cast<uint8_t>(x * 255 / width / 2 + y % 64 + (seed >> 28));
    }
    const std::string what = std::to_string(channels) + " samples, " + (sixteen ? "16" : "8") +
                             " bits, " + std::to_string(width) + " wide, filters " +
                             std::to_string(kind.filters);
    const std::vector<uint8_t> plain = clitest::png_bytes(p, sixteen, 15, kind.filters);
    const std::vector<uint8_t> narrow = clitest::png_bytes(p, sixteen, 14, kind.filters);
    ASSERT_EQ(zlib_header(plain), 0x78) << what;
    ASSERT_EQ(zlib_header(narrow), 0x68) << what;
    picture::Grey at_once, by_libpng;
    std::string error;
    ASSERT_TRUE(picture::decode(plain.data(), plain.size(), Options{}, at_once, error))
        << what << ": " << error;
    ASSERT_TRUE(picture::decode(narrow.data(), narrow.size(), Options{}, by_libpng, error))
        << what << ": " << error;
    EXPECT_EQ(at_once.width, by_libpng.width) << what;
    EXPECT_EQ(at_once.height, by_libpng.height) << what;
    EXPECT_TRUE(at_once.value == by_libpng.value) << what;
  }
  std::vector<uint8_t> damaged = clitest::png_bytes(clitest::flat(300, 200, 3, 90));
  const std::string text(damaged.begin(), damaged.end());
  damaged[text.find("IDAT") + 10] ^= 0x55;
  picture::Grey none;
  std::string error;
  EXPECT_FALSE(picture::decode(damaged.data(), damaged.size(), Options{}, none, error));
  EXPECT_EQ(error.rfind("truncated or damaged PNG: IDAT: ", 0), 0u) << error;
}

// A GIF that ends before its first picture says so.
TEST(PictureDecode, AGifWithNoPictureSaysSo) {
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B};
  std::string error;
  EXPECT_FALSE(decodes(gif, error));
  EXPECT_EQ(error, "not a readable GIF: it holds no picture: it ends before its first one");
}

}  // namespace
