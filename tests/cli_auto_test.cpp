// The automatic choices of the default render: QR codes that scan (qrencode, zbarimg),
// screenshots with a white background and text that reads (ImageMagick draws them, tesseract
// reads them), photographs diffused, and pictures that mix both.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli_testing.h"
#include "picture/picture.h"
#include "programs.h"

namespace {

namespace fs = std::filesystem;
using clitest::Pixels;
using picture::Dither;
using picture::Options;
using picture::View;

using testprograms::program_problem;

// Skips the test, with the reason, unless every program is there and is what its name says.
#define NEED_PROGRAMS(...)                                                        \
  for (const char* program : {__VA_ARGS__}) {                                     \
    const std::string problem = program_problem(program);                         \
    if (!problem.empty()) GTEST_SKIP() << "needs " << program << ": " << problem; \
  }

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

std::vector<uint8_t> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

class Auto : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("epd-auto-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The default render of `file` into `view`, also written as a PNG at `out` for the tools
  // that read it. Called through ASSERT_NO_FATAL_FAILURE: a test goes no further than a
  // render that failed.
  void render_file(const fs::path& file, const fs::path& out, View& view,
                   const Options& options = Options{}, picture::Report* report = nullptr) {
    const std::vector<uint8_t> bytes = read(file);
    std::string error;
    ASSERT_TRUE(picture::render(bytes.data(), bytes.size(), options, view, error, report))
        << file << ": " << error;
    ASSERT_EQ(view.white.size(), std::size_t(view.width) * view.height);
    ASSERT_TRUE(picture::write_png(view, out.string(), error)) << error;
  }
  fs::path dir_;
};

TEST_F(Auto, EveryQrCodeOfVersionsOneToNineScansAfterTheDefaultRender) {
  NEED_PROGRAMS("qrencode", "zbarimg");
  for (int version = 1; version <= 9; version++) {
    for (int module = 1; module <= 8; module++) {
      const std::string text = "epd29 v" + std::to_string(version) + " m" + std::to_string(module);
      const fs::path code = dir_ / "code.png";
      ASSERT_EQ(
          std::system(("qrencode -v " + std::to_string(version) + " -s " + std::to_string(module) +
                       " -m 4 -o " + code.string() + " '" + text + "'")
                          .c_str()),
          0);
      for (bool portrait : {false, true}) {
        Options options;
        options.portrait = portrait;
        View view;
        ASSERT_NO_FATAL_FAILURE(render_file(code, dir_ / "shown.png", view, options));
        EXPECT_EQ(output_of("zbarimg -q --raw " + (dir_ / "shown.png").string() + " 2>/dev/null"),
                  text + "\n")
            << "version " << version << ", " << module << " px a module"
            << (portrait ? ", portrait" : "");
      }
    }
  }
}

// A settings screen: a light grey window, a white panel, a blue title bar, dark text and a
// grey button, drawn by ImageMagick at `scale` times the panel's size.
void screenshot(const fs::path& out, int k) {
  auto n = [k](int v) { return std::to_string(v * k); };
  const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  const std::string command =
      "convert -size " + n(296) + "x" + n(128) + " xc:'#e4e4e4' -fill white -draw 'rectangle " +
      n(8) + "," + n(30) + " " + n(288) + "," + n(120) + "' -fill '#3070d0' -draw 'rectangle 0,0 " +
      n(296) + "," + n(22) + "' -font " + font + " -fill white -pointsize " + n(13) +
      " -annotate +" + n(8) + "+" + n(16) + " 'Settings' -fill '#202020' -pointsize " + n(12) +
      " -annotate +" + n(14) + "+" + n(48) + " 'Network name: garden' -annotate +" + n(14) + "+" +
      n(66) + " 'Battery level: 82 percent' -annotate +" + n(14) + "+" + n(84) +
      " 'Updated today at noon' -fill '#d0d0d0' -draw 'rectangle " + n(200) + "," + n(96) + " " +
      n(280) + "," + n(114) + "' -fill '#202020' -annotate +" + n(214) + "+" + n(110) +
      " 'Cancel' " + out.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The words of `expected` that tesseract finds in a view, read enlarged four times as the
// virtual panel's preview is.
int words_read(const fs::path& view_png, const std::vector<std::string>& expected) {
  const fs::path big = view_png.parent_path() / "x4.png";
  std::system(
      ("convert " + view_png.string() + " -filter point -resize 400% " + big.string()).c_str());
  const std::string text = output_of("tesseract " + big.string() + " - 2>/dev/null");
  int found = 0;
  for (const std::string& word : expected) found += text.find(word) != std::string::npos;
  return found;
}

TEST_F(Auto, ScreenshotsGetAWhiteBackgroundAndTextThatReadsAsWellAsThreshold) {
  NEED_PROGRAMS("convert", "tesseract");
  if (!fs::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
    GTEST_SKIP() << "needs DejaVu Sans";
  const std::vector<std::string> words = {"Network", "name:",   "garden", "Battery", "level:", "82",
                                          "percent", "Updated", "today",  "noon",    "Cancel"};
  for (int k : {1, 2}) {
    const fs::path shot = dir_ / ("shot" + std::to_string(k) + ".png");
    ASSERT_NO_FATAL_FAILURE(screenshot(shot, k));
    picture::Report report;
    View view;
    ASSERT_NO_FATAL_FAILURE(render_file(shot, dir_ / "auto.png", view, Options{}, &report));
    ASSERT_EQ(view.width, 296);
    ASSERT_EQ(view.height, 128);
    EXPECT_NE(report.dither.find("two-level"), std::string::npos) << report.dither;
    // The window's light grey, outside the white panel and the title bar: all white.
    std::size_t background = 0, white = 0;
    for (int y = 24; y < 128; y++) {
      for (int x = 0; x < 296; x++) {
        if (x >= 6 && x <= 290 && y >= 28) continue;
        background++;
        white += view.white[y * 296 + x];
      }
    }
    EXPECT_GE(double(white) / background, 0.98) << k << "x";
    Options threshold;
    threshold.dither = Dither::Threshold;
    View thresholded;
    ASSERT_NO_FATAL_FAILURE(render_file(shot, dir_ / "threshold.png", thresholded, threshold));
    const int by_auto = words_read(dir_ / "auto.png", words);
    const int by_threshold = words_read(dir_ / "threshold.png", words);
    EXPECT_GE(by_auto, by_threshold) << k << "x";
    EXPECT_GE(by_auto, 8) << k << "x: the text hardly reads";
  }
}

// A noisy gradient as a camera would give it.
Pixels photograph(int width, int height) {
  Pixels p = clitest::flat(width, height, 1, 0);
  uint32_t s = 7;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      s = s * 1664525 + 1013904223;
      const int v = 40 + 160 * x / width + 30 * y / height + static_cast<int>(s >> 29) - 4;
      p.data[y * width + x] = static_cast<uint8_t>(std::max(0, std::min(255, v)));
    }
  }
  return p;
}

TEST_F(Auto, PhotographsAreDiffusedAndAMixedPictureIsTreatedByRegion) {
  // Wholly a photograph: refined error diffusion.
  const std::vector<uint8_t> photo = clitest::png_bytes(photograph(296, 128));
  picture::Report report;
  View view;
  std::string error;
  ASSERT_TRUE(picture::render(photo.data(), photo.size(), Options{}, view, error, &report))
      << error;
  EXPECT_EQ(report.dither, "refined error diffusion (a photograph)");
  EXPECT_EQ(report.scale.rfind("smooth", 0), 0u) << report.scale;
  // The photograph on the left, on the right a light grey card with black text-like bars.
  Pixels mixed = clitest::flat(296, 128, 1, 220);
  const Pixels left = photograph(144, 128);
  for (int y = 0; y < 128; y++) {
    for (int x = 0; x < 144; x++) mixed.data[y * 296 + x] = left.data[y * 144 + x];
    for (int x = 176; x < 280; x++) {
      if (y % 16 < 4 && x % 24 < 18) mixed.data[y * 296 + x] = 10;
    }
  }
  const std::vector<uint8_t> bytes = clitest::png_bytes(mixed);
  ASSERT_TRUE(picture::render(bytes.data(), bytes.size(), Options{}, view, error, &report))
      << error;
  EXPECT_NE(report.dither.find("where drawn"), std::string::npos) << report.dither;
  // The card is clean: white paper, solid bars, nothing dotted.
  for (int y = 0; y < 128; y++) {
    for (int x = 176; x < 296; x++) {
      const bool bar = x < 280 && y % 16 < 4 && x % 24 < 18;
      ASSERT_EQ(view.white[y * 296 + x], !bar) << x << ", " << y;
    }
  }
  // The photograph keeps its tones: its left part, dark grey, is dithered, neither all black
  // nor all white.
  std::size_t black = 0, n = 0;
  for (int y = 0; y < 128; y++) {
    for (int x = 0; x < 128; x++) black += !view.white[y * 296 + x], n++;
  }
  EXPECT_GT(double(black) / n, 0.4);
  EXPECT_LT(double(black) / n, 0.95);
}

TEST_F(Auto, VerboseSaysWhatWasChosen) {
  NEED_PROGRAMS("qrencode");
  const fs::path code = dir_ / "code.png";
  ASSERT_EQ(std::system(("qrencode -s 3 -m 4 -o " + code.string() + " hello").c_str()), 0);
  picture::Report report;
  View view;
  ASSERT_NO_FATAL_FAILURE(render_file(code, dir_ / "shown.png", view, Options{}, &report));
  EXPECT_EQ(report.scale.rfind("sharp (drawn: ", 0), 0u) << report.scale;
  EXPECT_EQ(report.dither,
            "two-level, white from sRGB level 128 (drawn: line art, text or a screen)");
}

}  // namespace
