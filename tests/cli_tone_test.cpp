// The tone options: auto-levels, brightness, contrast, gamma and sharpen, each seen in how
// much of a plain picture ends up black.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "cli_testing.h"
#include "options/options.h"
#include "picture/picture.h"

namespace {

using clitest::Pixels;
using picture::Dither;
using picture::Options;
using picture::View;

// Encodes the pixels as an untagged 8-bit PNG first, so each test goes through the decoder as well
// as the tone and dither steps. A failed render is recorded with EXPECT, since gtest's ASSERT
// cannot be used in a function that returns a value, and the view is returned regardless.
View render(const Pixels& p, const Options& options) {
  const std::vector<uint8_t> bytes = clitest::png_bytes(p);
  View view;
  std::string error;
  EXPECT_TRUE(picture::render(bytes.data(), bytes.size(), options, view, error)) << error;
  return view;
}

// Grey levels `from` .. `to` across the panel's width.
Pixels ramp(int from, int to) {
  Pixels p = clitest::flat(296, 128, 1, 0);
  for (int y = 0; y < 128; y++) {
    // Integer arithmetic that still hits both ends exactly: for 40 to 110, x = 0 gives 40, x = 148
    // gives 40 + 35 = 75 and x = 295 gives 110.
    for (int x = 0; x < 296; x++)
      p.data[y * 296 + x] = static_cast<uint8_t>(from + (to - from) * x / 295);
  }
  return p;
}

// The share of black pixels that shows a level correctly when dithering is done in linear light.
// Level 128 is only about 0.216 of full light, so 0.784 of the pixels must be black, not half.
double black_in_linear(double srgb_level) {
  return 1 - clitest::srgb_to_linear(srgb_level / 255.0);
}

TEST(PictureTone, ToneOptionsMoveTheLevelsAsTheySay) {
  struct Case {
    const char* what;
    Pixels picture;
    // Option names and values as text, passed in order through the same parser for every case.
    std::vector<std::pair<const char*, const char*>> options;
    Dither dither;
    double black;
  };
  // The expected levels are worked out on the sRGB scale and only then turned into light.
  // Brightness +20 adds a fifth of 255, so 100 becomes 151; gamma 2 takes the square root of level
  // / 255, so 128 becomes about 181, and gamma 0.5 squares it, giving about 64.
  const Case cases[] = {
      {"nothing asked",
       clitest::flat(296, 128, 1, 128),
       {},
       Dither::FloydSteinberg,
       black_in_linear(128)},
      {"brightness +50 of a mid grey is white",
       clitest::flat(296, 128, 1, 128),
       {{"brightness", "50"}},
       Dither::FloydSteinberg,
       0},
      {"brightness -50 of a mid grey is black",
       clitest::flat(296, 128, 1, 128),
       {{"brightness", "-50"}},
       Dither::FloydSteinberg,
       1},
      {"brightness +20",
       clitest::flat(296, 128, 1, 100),
       {{"brightness", "20"}},
       Dither::FloydSteinberg,
       black_in_linear(151)},
      {"contrast -100 is mid grey",
       clitest::flat(296, 128, 1, 200),
       {{"contrast", "-100"}},
       Dither::FloydSteinberg,
       black_in_linear(127.5)},
      {"contrast +100 of a dark grey is black",
       clitest::flat(296, 128, 1, 100),
       {{"contrast", "100"}},
       Dither::FloydSteinberg,
       1},
      {"contrast +100 of a light grey is white",
       clitest::flat(296, 128, 1, 150),
       {{"contrast", "100"}},
       Dither::FloydSteinberg,
       0},
      {"gamma 2 lightens",
       clitest::flat(296, 128, 1, 128),
       {{"gamma", "2"}},
       Dither::FloydSteinberg,
       black_in_linear(255 * std::sqrt(128 / 255.0))},
      {"gamma 0.5 darkens",
       clitest::flat(296, 128, 1, 128),
       {{"gamma", "0.5"}},
       Dither::FloydSteinberg,
       black_in_linear(255 * std::pow(128 / 255.0, 2))},
      {"a dark ramp is all black at the middle threshold", ramp(40, 110), {}, Dither::Threshold, 1},
      {"auto-levels stretches it over the whole range",
       ramp(40, 110),
       {{"auto-levels", ""}},
       Dither::Threshold,
       0.5},
  };
  for (const Case& c : cases) {
    Options options;
    options.dither = c.dither;
    std::string error;
    // ASSERT ends the whole test at a refused option, because the picture would otherwise be
    // measured with settings the case did not mean.
    for (const auto& option : c.options) {
      ASSERT_EQ(epd29::options::take_picture(options, option.first, option.second, error),
                epd29::options::Taken::Yes)
          << error;
    }
    // The tolerance is 0.02 of 296 x 128 pixels, about 758 of them, which leaves room for what
    // error diffusion does at the edges.
    EXPECT_NEAR(clitest::black_fraction(render(c.picture, options)), c.black, 0.02) << c.what;
  }
}

TEST(PictureTone, SharpenLiftsFineDetailAndLeavesFlatAreas) {
  // Columns of 118 and 138, a pattern too faint to show much once diffused.
  Pixels stripes = clitest::flat(296, 128, 1, 0);
  // The width is even and i % 296 is the column, so even columns are 118 and odd ones 138 in every
  // row.
  for (std::size_t i = 0; i < stripes.data.size(); i++) stripes.data[i] = (i % 296) % 2 ? 138 : 118;
  // Returns how much more often the dark columns come out black than the light ones: 0 when the
  // stripes are lost, 1 when they are fully separated. The two levels differ by only about 0.07 in
  // linear light.
  auto contrast = [&](double amount) {
    Options options;
    options.dither = Dither::FloydSteinberg;
    options.sharpen = amount;
    const View view = render(stripes, options);
    double dark = 0, light = 0;
    for (int y = 0; y < 128; y++) {
      for (int x = 0; x < 296; x++) (x % 2 ? light : dark) += !view.white[y * 296 + x];
    }
    // Each kind of column has 148 columns of 128 pixels, so this turns the two counts into a
    // difference of fractions.
    return (dark - light) / (128 * 148);
  };
  // Compares with the unsharpened result instead of a fixed figure, since diffusion alone already
  // shows some of the stripes.
  EXPECT_GT(contrast(2), 1.3 * contrast(0));
  // A flat picture has no detail to lift.
  Options sharp;
  sharp.dither = Dither::FloydSteinberg;
  sharp.sharpen = 5;
  EXPECT_NEAR(clitest::black_fraction(render(clitest::flat(296, 128, 1, 128), sharp)),
              black_in_linear(128), 0.01);
}

TEST(PictureTone, ToneOptionsRefuseValuesOutOfRange) {
  // Numbers just past a limit, text that is no number, and unknown words. "nan" needs its own case
  // because it compares false with both limits, so a check for "too small or too large" alone
  // would accept it.
  const std::pair<const char*, const char*> bad[] = {
      {"brightness", "101"}, {"brightness", "x"}, {"contrast", "-101"}, {"gamma", "0"},
      {"gamma", "11"},       {"gamma", "nan"},    {"sharpen", "-1"},    {"sharpen", "1e9"},
      {"scale", "big"},      {"dither", "floyd"}};
  for (const auto& option : bad) {
    Options options;
    std::string error;
    EXPECT_EQ(epd29::options::take_picture(options, option.first, option.second, error),
              epd29::options::Taken::Bad)
        << option.first;
    // rfind from position 0 can match only at the start, so 0 means the message begins with, for
    // example, "--gamma '11': use ". What follows that prefix is left open.
    EXPECT_EQ(error.rfind(std::string("--") + option.first + " '" + option.second + "': use ", 0),
              0u)
        << error;
  }
}

}  // namespace

namespace {

// Which columns of the view hold any black.
std::string inked_columns(const View& view) {
  std::string out;
  // Samples one column in eight, so a 296-pixel view gives 37 characters and character k stands
  // for column 8k. Ink lying only between sampled columns does not show.
  for (int x = 0; x < view.width; x += 8) {
    bool ink = false;
    for (int y = 0; y < view.height; y++) ink = ink || !view.white[y * view.width + x];
    out += ink ? '#' : '.';
  }
  return out;
}

TEST(PictureGeometry, GravityChoosesThePartThatCoverKeeps) {
  // 600 x 128: a black band at the left end, a fine checkerboard (detail) near the right end,
  // plain white between.
  Pixels wide = clitest::flat(600, 128, 1, 255);
  for (int y = 0; y < 128; y++) {
    for (int x = 0; x < 600; x++) {
      if (x < 40) wide.data[y * 600 + x] = 0;
      // Squares of 2 x 2 pixels: every column in this range has black somewhere, so each sampled
      // one counts as inked.
      if (x >= 460 && x < 560 && (x / 2 + y / 2) % 2) wide.data[y * 600 + x] = 0;
    }
  }
  // The same stored upright as 128 x 600, its left end at the bottom: turned 90 degrees
  // clockwise for the view, the bottom comes to the left again.
  Pixels tall = clitest::flat(128, 600, 1, 255);
  for (int y = 0; y < 600; y++) {
    // Column 599 - y of the wide picture becomes row y here, so the band in columns 0..39 fills
    // rows 560..599.
    for (int x = 0; x < 128; x++) tall.data[y * 128 + x] = wide.data[(127 - x) * 600 + (599 - y)];
  }
  struct Case {
    picture::Gravity gravity;
    const Pixels* picture;
    int rotate;
    // The height already matches the panel, so only the window's left edge varies, from 0 to 304.
    // East starts at 304 and puts the detail at 156..255, which is characters 20 to 31. Attention
    // starts at 264, where the detail just ends at the right edge, which is characters 25 to 36.
    const char* columns;
  };
  // Columns every 8 pixels of the 296-pixel view.
  const Case cases[] = {
      {picture::Gravity::West, &wide, 0, "#####................................"},
      {picture::Gravity::East, &wide, 0, "....................############....."},
      {picture::Gravity::Center, &wide, 0, "....................................."},
      // The detail whole, with the window as near the middle as that allows.
      {picture::Gravity::Attention, &wide, 0, ".........................############"},
      {picture::Gravity::West, &tall, 90, "#####................................"},
      {picture::Gravity::East, &tall, 90, "....................############....."},
      {picture::Gravity::Attention, &tall, 90, ".........................############"},
  };
  for (const Case& c : cases) {
    Options options;
    options.fit = picture::Fit::Cover;
    options.gravity = c.gravity;
    options.rotate = c.rotate;
    // The input is pure black and white, so a threshold adds no scattered dots that would mark
    // other columns as inked.
    options.dither = Dither::Threshold;
    EXPECT_EQ(inked_columns(render(*c.picture, options)), c.columns)
        << "gravity " << int(c.gravity) << ", rotate " << c.rotate;
  }
}

}  // namespace

namespace {

// Collects what a shell command writes to standard output. A pipe that cannot be opened gives an
// empty string, and the command's exit status is not looked at.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::string error;
  picture::read_file(path, bytes, error);
  return bytes;
}

// Decodes with default options, so no tone change enters the comparison. A failure is recorded but
// does not stop the caller.
picture::Grey decoded(const std::vector<uint8_t>& bytes) {
  picture::Grey grey;
  std::string error;
  EXPECT_TRUE(picture::decode(bytes.data(), bytes.size(), Options{}, grey, error)) << error;
  return grey;
}

}  // namespace

// --dither fs against ImageMagick's Floyd-Steinberg (in linear light, as it does best) by the
// project's measure, on photographs light and mostly black: the night sky, a photograph as at
// night, and the photographs where the two were closest.
TEST(PictureTone, FloydSteinbergIsAtLeastAsGoodAsImageMagicksDarkOrLight) {
  // Looks for the name in the version text; with no such program the output is empty and the test
  // is skipped.
  if (output_of("convert -version 2>/dev/null").find("ImageMagick") == std::string::npos)
    GTEST_SKIP() << "needs ImageMagick";
  // The process id keeps test processes running at the same time out of each other's files.
  const std::string dir = testing::TempDir() + "epd-fs-" + std::to_string(::getpid());
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  struct Case {
    const char* name;
    double light;  // the photograph's light kept: 1, or a twelfth as at night
  };
  const Case cases[] = {
      {"", 1}, {"Storm.jpg", 1.0 / 12}, {"YellowFlower.jpg", 1}, {"Blinds.jpg", 1}};
  for (const Case& c : cases) {
    picture::Grey grey = clitest::night_sky();
    // An empty name keeps the generated sky; otherwise the photograph replaces it.
    if (*c.name) {
      const std::string path = std::string("/usr/share/backgrounds/mate/nature/") + c.name;
      if (::access(path.c_str(), R_OK) != 0) continue;  // mate-backgrounds not installed
      Options cover;
      cover.fit = picture::Fit::Cover;
      grey = picture::fit(decoded(file_bytes(path)), cover, 296, 128);
      // Scales linear light, after fitting, so 1 / 12 really is a twelfth of the light.
      for (float& v : grey.value) v = static_cast<float>(v * c.light);
    }
    // Both dither the same 8-bit grey file.
    const std::vector<uint8_t> png = picture::encode_png(grey);
    // Decoding the file again makes the rounded 8-bit picture the reference for both scores, so
    // that rounding counts against neither side.
    grey = decoded(png);
    const std::string in = dir + "/grey.png", out = dir + "/im.png";
    std::string error;
    ASSERT_TRUE(picture::write_file(png, in, error)) << error;
    // The RGB colorspace makes the diffusion work in linear light, and the gray50 pattern supplies
    // a palette of just black and white.
    ASSERT_EQ(std::system(("convert " + in +
                           " -colorspace RGB -dither FloydSteinberg -remap pattern:gray50 " + out)
                              .c_str()),
              0);
    const picture::Grey theirs = decoded(file_bytes(out));
    Options fs;
    fs.dither = Dither::FloydSteinberg;
    const View ours = picture::dither(grey, fs);
    // White flags become 1.0 and black 0.0, the same linear scale as the grey values psnr compares
    // them with.
    std::vector<float> light(ours.white.begin(), ours.white.end());
    const double ours_db = clitest::psnr(grey, light),
                 theirs_db = clitest::psnr(grey, theirs.value);
    // Higher decibels mean a smaller blurred error, so a tie passes.
    EXPECT_GE(ours_db, theirs_db) << (*c.name ? c.name : "the night sky") << " at " << c.light;
  }
  std::system(("rm -rf " + dir).c_str());
}
