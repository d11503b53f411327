// The automatic choices of the default render: QR codes that scan (qrencode, zbarimg),
// screenshots with a white background and text that reads (ImageMagick draws them, tesseract
// reads them), photographs diffused, and pictures that mix both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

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

// At one or two pixels a module a code has too many steps to count as flat: of two levels and
// enlarged, it is drawn all the same, so its modules land as blocks instead of blurred blobs.
TEST_F(Auto, QrCodesOfOneAndTwoPixelsAModuleScanWhateverTheirQuietZone) {
  NEED_PROGRAMS("qrencode", "zbarimg");
  for (int module : {1, 2}) {
    for (int margin = 0; margin <= 4; margin++) {
      for (int version = 1; version <= 6; version++) {
        const std::string text = "v" + std::to_string(version) + " s" + std::to_string(module) +
                                 " m" + std::to_string(margin);
        const fs::path code = dir_ / "code.png";
        ASSERT_EQ(std::system(("qrencode -v " + std::to_string(version) + " -s " +
                               std::to_string(module) + " -m " + std::to_string(margin) + " -o " +
                               code.string() + " '" + text + "'")
                                  .c_str()),
                  0);
        picture::Report report;
        View view;
        ASSERT_NO_FATAL_FAILURE(render_file(code, dir_ / "shown.png", view, Options{}, &report));
        EXPECT_EQ(output_of("zbarimg -q --raw " + (dir_ / "shown.png").string() + " 2>/dev/null"),
                  text + "\n")
            << text << ": scaled " << report.scale << ", dithered " << report.dither;
      }
    }
  }
}

// A picture of two levels is a photograph's dither, not a drawing, where it is shrunk: its
// tones are kept by diffusion instead of cut into blocks.
TEST_F(Auto, ATwoLevelPictureShrunkIsStillDiffused) {
  Pixels dots = clitest::flat(900, 400, 1, 255);
  uint32_t s = 3;
  for (uint8_t& v : dots.data) {
    s = s * 1664525 + 1013904223;
    v = (s >> 24) < 96 ? 0 : 255;  // 38 % black, spread as a dither spreads it
  }
  const std::vector<uint8_t> bytes = clitest::png_bytes(dots);
  picture::Report report;
  View view;
  std::string error;
  ASSERT_TRUE(picture::render(bytes.data(), bytes.size(), Options{}, view, error, &report))
      << error;
  EXPECT_EQ(report.dither, "refined error diffusion (a photograph)");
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

// Ten screens with text of several sizes, drawn by ImageMagick at `k` times the panel's
// size: a room's status in sans-serif from 9 to 20 points; serif and monospaced text, grey
// text, white text on a black bar on a near-white page; a page dense with small text;
// condensed, bold and grey text; white titles on dark bars; a list in columns; a title on a
// grey band; white text on a black page; three black bars of white text; and white text on a
// near-black page. Ten, since a render one level lighter or darker wins or loses a whole line
// of one screen (a white serif line on a bar, "Monday" read as "Manday"): over three screens
// that alone decided which of the default and a fixed cut read more.
struct Screen {
  std::string words;
  std::string draw;  // ImageMagick's drawing, sizes and places in units of k
};
const Screen kScreens[] = {
    {"Kitchen 21 Humidity 48 percent Window closed since Monday Next bus leaves at seven Garden "
     "lights off Battery level good, signal strong",
     "xc:white -fill '#101010' -font /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf "
     "-pointsize {20} -annotate +{6}+{22} "
     "'Kitchen 21 C' -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize {13} "
     "-annotate +{6}+{44} 'Humidity 48 percent' "
     "-pointsize {11} -annotate +{6}+{62} 'Window closed since Monday' -pointsize {10} -annotate "
     "+{6}+{78} 'Next bus leaves at seven' -pointsize {16} -annotate +{6}+{100} 'Garden lights "
     "off' -pointsize {9} -annotate +{6}+{120} 'Battery level good, signal strong'"},
    {"Morning report Rain expected after lunch uptime 12 days load Printer needs paper Alarm "
     "06:45",
     "xc:'#f6f6f6' -font /usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf -fill black -pointsize "
     "{15} -annotate +{6}+{18} 'Morning "
     "report' -fill '#404040' -pointsize {11} -annotate +{6}+{36} 'Rain expected after lunch' "
     "-font /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf -fill black -pointsize {10} "
     "-annotate +{6}+{52} 'uptime 12 days "
     "load 0.42' -draw 'rectangle 0,{60} {296},{84}' -fill white -font "
     "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf -pointsize "
     "{14} -annotate +{6}+{78} 'Printer needs paper' -fill '#303030' -pointsize {24} -annotate "
     "+{6}+{112} 'Alarm 06:45'"},
    {"Monday morning weather for the river valley Clouds clearing slowly with a light western "
     "wind Library books are due on Friday Dentist appointment at three Remember to water the "
     "tomato plants before leaving Station eleven closed Parcel arrives between noon and four "
     "Printed from the kitchen display every hour",
     "xc:white -fill black -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize {10} "
     "-annotate +{4}+{12} 'Monday morning "
     "weather for the river valley' -annotate +{4}+{25} 'Clouds clearing slowly with a light "
     "western wind' -font /usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf -pointsize {12} "
     "-annotate +{4}+{41} 'Library books are "
     "due on Friday' -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize {14} "
     "-annotate +{4}+{59} 'Dentist appointment "
     "at three' -pointsize {9} -annotate +{4}+{73} 'Remember to water the tomato plants before "
     "leaving' -pointsize {18} -annotate +{4}+{95} 'Station eleven closed' -pointsize {11} "
     "-annotate +{4}+{112} 'Parcel arrives between noon and four' -pointsize {9} -annotate "
     "+{4}+{124} 'Printed from the kitchen display every hour'"},
    {"Living room 19 Heating on until ten Front door locked Washing machine finished Lights in"
     " the hall dimmed Solar output today",
     "xc:white -fill black -font /usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf -poi"
     "ntsize {18} -annotate +{5}+{20} 'Living room 19' -pointsize {12} -annotate +{5}+{40} 'He"
     "ating on until ten' -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -fill '#505050"
     "' -pointsize {10} -annotate +{5}+{56} 'Front door locked' -fill black -pointsize {11} -a"
     "nnotate +{5}+{74} 'Washing machine finished' -font /usr/share/fonts/truetype/dejavu/Deja"
     "VuSerif.ttf -pointsize {10} -annotate +{5}+{92} 'Lights in the hall dimmed' -font /usr/s"
     "hare/fonts/truetype/dejavu/DejaVuSans-Bold.ttf -pointsize {13} -annotate +{5}+{116} 'Sol"
     "ar output today'"},
    {"Departures Platform three Express to the harbour Delayed by twelve minutes Local service"
     " cancelled Tickets available inside",
     "xc:white -fill '#202060' -draw 'rectangle 0,0 {296},{26}' -fill white -font /usr/share/f"
     "onts/truetype/dejavu/DejaVuSans-Bold.ttf -pointsize {16} -annotate +{6}+{19} 'Departures"
     "' -fill black -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize {12} -ann"
     "otate +{6}+{44} 'Platform three' -pointsize {11} -annotate +{6}+{62} 'Express to the har"
     "bour' -fill '#303030' -draw 'rectangle 0,{68} {296},{88}' -fill white -pointsize {12} -a"
     "nnotate +{6}+{83} 'Delayed by twelve minutes' -fill black -font /usr/share/fonts/truetyp"
     "e/dejavu/DejaVuSerif.ttf -pointsize {10} -annotate +{6}+{104} 'Local service cancelled' "
     "-font /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf -pointsize {9} -annotate +{6}+"
     "{120} 'Tickets available inside'"},
    {"Shopping list bread milk cheese apples coffee beans rice onions garlic pepper butter egg"
     "s lemons olive oil flour sugar",
     "xc:'#fafafa' -fill black -font /usr/share/fonts/truetype/dejavu/DejaVuSerif-Bold.ttf -po"
     "intsize {14} -annotate +{6}+{17} 'Shopping list' -font /usr/share/fonts/truetype/dejavu/"
     "DejaVuSans.ttf -pointsize {11} -annotate +{6}+{36} 'bread milk cheese apples' -annotate "
     "+{150}+{36} 'coffee beans rice' -pointsize {9} -annotate +{6}+{52} 'onions garlic pepper"
     " butter eggs' -font /usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf -pointsize {13} -an"
     "notate +{6}+{72} 'lemons olive oil' -font /usr/share/fonts/truetype/dejavu/DejaVuSansMon"
     "o.ttf -pointsize {12} -annotate +{6}+{92} 'flour sugar'"},
    {"Meeting room booked Quarterly review with the finance team Bring the printed slides Coff"
     "ee will be served Parking behind the building",
     "xc:white -fill '#e0e0e0' -draw 'rectangle {4},{4} {292},{30}' -fill black -font /usr/sha"
     "re/fonts/truetype/dejavu/DejaVuSans-Bold.ttf -pointsize {14} -annotate +{10}+{23} 'Meeti"
     "ng room booked' -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize {10} -a"
     "nnotate +{6}+{48} 'Quarterly review with the finance team' -fill '#606060' -pointsize {1"
     "1} -annotate +{6}+{66} 'Bring the printed slides' -fill black -font /usr/share/fonts/tru"
     "etype/dejavu/DejaVuSerif.ttf -pointsize {12} -annotate +{6}+{86} 'Coffee will be served'"
     " -font /usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf -pointsize {10} -annotat"
     "e +{6}+{104} 'Parking behind the building'"},
    {"Temperature outside 7 Wind from the north Pressure falling Sunrise 07:12 Sunset 16:48 Mo"
     "on waxing",
     "xc:black -fill white -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -pointsize {1"
     "2} -annotate +{6}+{18} 'Temperature outside 7' -pointsize {10} -annotate +{6}+{36} 'Wind"
     " from the north' -font /usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf -pointsize {11} "
     "-annotate +{6}+{54} 'Pressure falling' -font /usr/share/fonts/truetype/dejavu/DejaVuSans"
     "-Bold.ttf -pointsize {16} -annotate +{6}+{78} 'Sunrise 07:12' -font /usr/share/fonts/tru"
     "etype/dejavu/DejaVuSans.ttf -pointsize {9} -annotate +{6}+{96} 'Sunset 16:48' -pointsize"
     " {13} -annotate +{6}+{118} 'Moon waxing'"},
    {"Printer needs paper Kettle boiled twice Garage door open Quiet hours begin soon Water th"
     "e garden tonight Bakery opens at eight",
     "xc:white -fill black -draw 'rectangle 0,0 {296},{40}' -draw 'rectangle 0,{44} {296},{84}"
     "' -draw 'rectangle 0,{88} {296},{128}' -fill white -font /usr/share/fonts/truetype/dejav"
     "u/DejaVuSerif.ttf -pointsize {14} -annotate +{6}+{18} 'Printer needs paper' -pointsize {"
     "11} -annotate +{6}+{34} 'Kettle boiled twice' -font /usr/share/fonts/truetype/dejavu/Dej"
     "aVuSans.ttf -pointsize {11} -annotate +{6}+{62} 'Garage door open' -pointsize {9} -annot"
     "ate +{6}+{78} 'Quiet hours begin soon' -font /usr/share/fonts/truetype/dejavu/DejaVuSeri"
     "f.ttf -pointsize {12} -annotate +{6}+{106} 'Water the garden tonight' -pointsize {10} -a"
     "nnotate +{6}+{122} 'Bakery opens at eight'"},
    {"Night mode Screen dimmed after midnight Alarm set for six Heating lowered Doors all clos"
     "ed",
     "xc:'#202020' -fill white -font /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf -poi"
     "ntsize {15} -annotate +{6}+{20} 'Night mode' -font /usr/share/fonts/truetype/dejavu/Deja"
     "VuSans.ttf -pointsize {11} -annotate +{6}+{42} 'Screen dimmed after midnight' -font /usr"
     "/share/fonts/truetype/dejavu/DejaVuSerif.ttf -pointsize {13} -annotate +{6}+{64} 'Alarm "
     "set for six' -font /usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf -pointsize {"
     "10} -annotate +{6}+{84} 'Heating lowered' -font /usr/share/fonts/truetype/dejavu/DejaVuS"
     "ans.ttf -pointsize {12} -annotate +{6}+{108} 'Doors all closed'"},
};

// The screen drawn at k times the panel's size: each {n} of its drawing becomes n k.
void draw_screen(const Screen& screen, double k, const fs::path& out) {
  std::string draw;
  for (std::size_t i = 0; i < screen.draw.size(); i++) {
    if (screen.draw[i] != '{') {
      draw += screen.draw[i];
      continue;
    }
    const std::size_t end = screen.draw.find('}', i);
    draw += std::to_string(std::lround(std::stod(screen.draw.substr(i + 1, end - i - 1)) * k));
    i = end;
  }
  const std::string command = "convert -size " + std::to_string(std::lround(296 * k)) + "x" +
                              std::to_string(std::lround(128 * k)) + " " + draw + " -depth 8 " +
                              out.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// What tesseract reads from each view, enlarged four times as the virtual panel's preview is:
// four views at a time, since each is read on one thread.
std::vector<std::string> texts_read(const std::vector<fs::path>& views) {
  const fs::path list = views.front().parent_path() / "views.txt";
  {
    std::ofstream out(list);
    for (const fs::path& view : views) out << view.string() << '\n';
  }
  const std::string command =
      "xargs -P 4 -I{} sh -c \"convert '{}' -filter point -resize 400% '{}.x4.png' && "
      "tesseract '{}.x4.png' '{}' 2>/dev/null\" < " +
      list.string();
  std::system(command.c_str());
  std::vector<std::string> texts;
  for (const fs::path& view : views) {
    const std::vector<uint8_t> text = read(view.string() + ".txt");
    texts.emplace_back(text.begin(), text.end());
  }
  return texts;
}

// The words of `expected` (split at spaces) in `text`.
int words_in(const std::string& text, const std::string& expected) {
  int found = 0;
  std::size_t at = 0;
  while (at < expected.size()) {
    const std::size_t end = std::min(expected.find(' ', at), expected.size());
    found += text.find(expected.substr(at, end - at)) != std::string::npos;
    at = end + 1;
  }
  return found;
}

// Large screenshots: strokes shrunk to thin greys are cut by their share of ink, so text reads
// at every scale at least as well as from the best fixed cut, and far better than from the cut
// at the middle level that the default was.
TEST_F(Auto, ScreenshotsOfEverySizeReadAtLeastAsWellAsFromTheBestFixedCut) {
  NEED_PROGRAMS("convert", "tesseract");
  if (!fs::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
    GTEST_SKIP() << "needs DejaVu fonts";
  // One thread a page: tesseract's threads only wait on each other over a page this small.
  ::setenv("OMP_THREAD_LIMIT", "1", 1);
  const int cuts[] = {128, 160, 192, 224};
  for (double k : {1.0, 2.0, 4.0, 6.5}) {
    // Each screen's default render, then its render at each cut.
    std::vector<fs::path> views;
    for (const Screen& screen : kScreens) {
      const fs::path shot = dir_ / "shot.png";
      ASSERT_NO_FATAL_FAILURE(draw_screen(screen, k, shot));
      const std::string name = "view" + std::to_string(views.size() / 5);
      views.push_back(dir_ / (name + "-auto.png"));
      View view;
      ASSERT_NO_FATAL_FAILURE(render_file(shot, views.back(), view));
      for (int c : cuts) {
        Options threshold;
        threshold.dither = Dither::Threshold;
        threshold.threshold = c;
        views.push_back(dir_ / (name + "-" + std::to_string(c) + ".png"));
        ASSERT_NO_FATAL_FAILURE(render_file(shot, views.back(), view, threshold));
      }
    }
    const std::vector<std::string> texts = texts_read(views);
    int by_auto = 0, by_cut[4] = {};
    for (std::size_t s = 0; s < std::size(kScreens); s++) {
      by_auto += words_in(texts[s * 5], kScreens[s].words);
      for (int c = 0; c < 4; c++) by_cut[c] += words_in(texts[s * 5 + 1 + c], kScreens[s].words);
    }
    const int best = *std::max_element(by_cut, by_cut + 4);
    RecordProperty("words_at_" + std::to_string(k) + "x",
                   std::to_string(by_auto) + " of the best fixed cut's " + std::to_string(best));
    std::printf("%gx: the default reads %d words, the best fixed cut %d, the cut at 128 %d\n", k,
                by_auto, best, by_cut[0]);
    // With one thread tesseract reads the same words from the same pixels every run, so no
    // margin is given.
    EXPECT_GE(by_auto, best) << k << "x";
    EXPECT_GE(by_auto, by_cut[0]) << k << "x";
  }
}

// A flat light tone on white, beside black bars as text: at the panel's size and shrunk 2.5
// times (where its edges blend into paper), a grey region keeps its shape, by an outline
// where it stays white, and a near-white one stays white with no outline.
TEST(AutoTones, LightGreysStayVisibleAndNearWhitesStayWhite) {
  struct Case {
    int level;
    bool visible;
  };
  const Case cases[] = {{0xb0, true},  {0xc8, true},  {0xd0, true}, {0xe0, true},
                        {0xf0, false}, {0xf8, false}, {0xfc, false}};
  for (const Case& c : cases) {
    for (double k : {1.0, 2.5}) {
      const int w = static_cast<int>(296 * k), h = static_cast<int>(128 * k);
      Pixels p = clitest::flat(w, h, 1, 255);
      auto fill = [&](int x0, int y0, int x1, int y1, int level) {
        for (int y = static_cast<int>(y0 * k); y < static_cast<int>(y1 * k); y++) {
          for (int x = static_cast<int>(x0 * k); x < static_cast<int>(x1 * k); x++)
            p.data[static_cast<std::size_t>(y) * w + x] = static_cast<uint8_t>(level);
        }
      };
      for (int line = 0; line < 4; line++) fill(10, 10 + 14 * line, 120, 16 + 14 * line, 0);
      fill(160, 40, 270, 90, c.level);  // the button
      const std::vector<uint8_t> bytes = clitest::png_bytes(p);
      View view;
      std::string error;
      ASSERT_TRUE(picture::render(bytes.data(), bytes.size(), Options{}, view, error)) << error;
      // The button's rim (2 pixels in from its edge) and what lies around it.
      int rim = 0, rim_black = 0, around_black = 0;
      for (int y = 36; y < 94; y++) {
        for (int x = 156; x < 274; x++) {
          const bool black = !view.white[y * 296 + x];
          const bool in_button = x >= 160 && x < 270 && y >= 40 && y < 90;
          const bool on_rim = in_button && (x < 162 || x >= 268 || y < 42 || y >= 88);
          rim += on_rim;
          rim_black += on_rim && black;
          around_black += !in_button && black;
        }
      }
      const std::string what = "grey " + std::to_string(c.level) + " at " + std::to_string(k) + "x";
      EXPECT_EQ(around_black, 0) << what;
      if (c.visible) {
        EXPECT_GE(rim_black * 10, rim * 4) << what << ": its edge is not shown";
      } else {
        EXPECT_EQ(rim_black, 0) << what << ": a near-white tone is not white";
      }
      // The text stays as it was: solid bars.
      for (int line = 0; line < 4; line++)
        EXPECT_FALSE(view.white[(12 + 14 * line) * 296 + 60]) << what;
    }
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
  EXPECT_EQ(
      report.dither,
      "two-level, white from sRGB level 154, edges from 40 % of ink (drawn: line art, text or a "
      "screen)");
}

}  // namespace
