// The run report of the demo program: index.html beside its frames, read as text, and, where
// Chromium is installed, looked at: a headless screenshot in which every frame must show, in
// order, with its own pixels.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "programs.h"
#include "virtual_panel.h"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Runs `argv` with `env`, standard output and error into files of `dir`; its exit status, or
// -1 when it had to be stopped after `limit`.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const fs::path& dir, std::chrono::seconds limit) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::freopen((dir / "stdout").c_str(), "w", stdout);
    std::freopen((dir / "stderr").c_str(), "w", stderr);
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each test runs the demo into a folder of its own: ctest runs them side by side.
class Report : public testing::Test {
 protected:
  static void run_demo() {
    dir_ = fs::path(EPD_BINARY_DIR) / "test-output" /
           (std::string("Report.") + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    status_ = run({std::string(EPD_DEMO_PROGRAM)},
                  {"EPD_SIM_TIME=fast", "EPD_SIM_OUT=" + (dir_ / "frames").string()}, dir_,
                  std::chrono::seconds(60));
    html_ = read_file(dir_ / "frames" / "index.html");
  }
  void SetUp() override {
#if !EPD_DEMO_VIRTUAL
    GTEST_SKIP() << "epd_demo drives real hardware in this build";
#endif
    run_demo();
    ASSERT_EQ(status_, 0) << read_file(dir_ / "stderr");
  }
  static fs::path dir_;
  static int status_;
  static std::string html_;
};
fs::path Report::dir_;
int Report::status_ = -1;
std::string Report::html_;

const char* kind_of(int number) {
  if (number <= 2) return "fast";
  if (number <= 4 || number >= 16) return "full";
  return "partial";
}

TEST_F(Report, ListsEveryFrameInOrderWithItsTimes) {
  EXPECT_NE(read_file(dir_ / "stderr").find("(01-fast.png .. 18-full.png, index.html)"),
            std::string::npos);
  const std::regex figure(
      "<figure id=\"frame-([0-9]+)\" class=\"([a-z]+)\">\n<figcaption><b>([0-9]+)</b> ([a-z]+) "
      "&middot; at ([0-9.]+) s &middot; refresh ([0-9.]+) s &middot; record #([0-9]+)"
      "</figcaption>\n<div class=\"picture\"><img src=\"([^\"]+)\"[^>]*>((<div "
      "class=\"window\"[^>]*>"
      "</div>)*)</div>");
  int number = 0;
  double last_time = -1;
  for (auto it = std::sregex_iterator(html_.begin(), html_.end(), figure);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    number++;
    SCOPED_TRACE(number);
    EXPECT_EQ(std::stoi(m[1]), number);
    EXPECT_EQ(std::stoi(m[3]), number);
    EXPECT_EQ(m[2], kind_of(number));
    EXPECT_EQ(m[4], kind_of(number));
    const double time = std::stod(m[5]);
    // In order; in a fast run two frames may fall within the report's millisecond.
    EXPECT_GE(time, last_time);
    last_time = time;
    const std::string refresh = m[6];
    EXPECT_EQ(refresh, number <= 2 ? "1.500" : number <= 4 || number >= 16 ? "2.000" : "0.400");
    char file[32];
    std::snprintf(file, sizeof file, "%02d-%s.png", number, kind_of(number));
    EXPECT_EQ(m[8], file);
    EXPECT_TRUE(fs::exists(dir_ / "frames" / file));
    // Each clock step updates five windows: four digits and the colon.
    const std::string windows = m[9];
    std::size_t count = 0;
    for (std::size_t at = windows.find("class=\"window\""); at != std::string::npos;
         at = windows.find("class=\"window\"", at + 1)) {
      count++;
    }
    EXPECT_EQ(count, std::string(kind_of(number)) == "partial" ? 5u : 0u);
  }
  EXPECT_EQ(number, 18);
}

TEST_F(Report, GivesTheTrafficAndTheViolationsAndNeedsNothingElse) {
  EXPECT_NE(html_.find("<td id=\"spi-transfers\">52961</td>"), std::string::npos);
  EXPECT_NE(html_.find("<td id=\"spi-bytes\">52961</td>"), std::string::npos);
  EXPECT_NE(html_.find("<p id=\"violations\">None.</p>"), std::string::npos);
  // Offline and without script: nothing fetched, nothing run.
  for (const char* banned : {"<script", "http:", "https:", "@import", "url("}) {
    EXPECT_EQ(html_.find(banned), std::string::npos) << banned;
  }
}

fs::path find_chromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  const uint8_t* at(int x, int y) const {
    return &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
  }
};

bool read_rgb(const fs::path& path, Rgb& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  png.format = PNG_FORMAT_RGB;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.pixels.resize(PNG_IMAGE_SIZE(png));
  return png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr) != 0;
}

// The blue of a picture's border.
bool border(const uint8_t* p) {
  return std::abs(p[0] - 0x2a) < 12 && std::abs(p[1] - 0x7a) < 12 && std::abs(p[2] - 0xb0) < 12;
}

TEST_F(Report, ScreenshotShowsEveryFrame) {
  const fs::path chromium = find_chromium();
  if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed (optional test package)";
  if (const std::string problem = testprograms::program_problem(chromium.string());
      !problem.empty())
    GTEST_SKIP() << problem;
  const fs::path shot = dir_ / "report.png";
  std::vector<std::string> argv = {chromium.string(),
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + (dir_ / "chromium-profile").string(),
                                   "--force-device-scale-factor=1",
                                   "--hide-scrollbars",
                                   "--window-size=1300,3200",
                                   "--screenshot=" + shot.string()};
  if (geteuid() == 0) argv.push_back("--no-sandbox");  // Chromium refuses root otherwise
  argv.push_back("file://" + (dir_ / "frames" / "index.html").string());
  fs::remove_all(dir_ / "chromium-profile");
  ASSERT_EQ(run(argv, {"HOME=" + dir_.string()}, dir_, std::chrono::seconds(90)), 0)
      << read_file(dir_ / "stderr");
  Rgb image;
  ASSERT_TRUE(read_rgb(shot, image)) << shot;

  // Each picture is a 592 x 256 view inside a 2-pixel border; find the borders' corners in
  // reading order, which is the order of the frames.
  std::vector<std::pair<int, int>> corners;
  for (int y = 1; y + 260 <= image.height; y++) {
    for (int x = 1; x + 596 <= image.width; x++) {
      if (border(image.at(x, y)) && !border(image.at(x - 1, y)) && !border(image.at(x, y - 1)) &&
          border(image.at(x + 595, y)) && border(image.at(x, y + 259))) {
        corners.emplace_back(x, y);
      }
    }
  }
  ASSERT_EQ(corners.size(), 18u) << "see " << shot;
  for (std::size_t k = 0; k < corners.size(); k++) {
    SCOPED_TRACE("frame " + std::to_string(k + 1) + ", see " + shot.string());
    char file[32];
    std::snprintf(file, sizeof file, "%02zu-%s.png", k + 1, kind_of(static_cast<int>(k + 1)));
    std::vector<uint8_t> plane;
    std::string error;
    ASSERT_TRUE(vpanel::read_png((dir_ / "frames" / file).string(), plane, error)) << error;
    // Every black or white pixel inside is the frame's own; the windows' red outlines and
    // nothing else may cover the rest.
    int pure = 0, wrong = 0;
    for (int y = 0; y < 256; y++) {
      for (int x = 0; x < 592; x++) {
        const uint8_t* p = image.at(corners[k].first + 2 + x, corners[k].second + 2 + y);
        if (p[0] != p[1] || p[1] != p[2] || (p[0] != 0 && p[0] != 255)) continue;
        pure++;
        if ((p[0] == 255) != vpanel::preview_white(plane, x / 2, y / 2)) wrong++;
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(pure, 592 * 256 * 9 / 10);
  }
}

}  // namespace
