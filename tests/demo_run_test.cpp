// The demonstration end to end against the virtual panel: what it prints, what the panel
// shows frame by frame, the clock's digits in the controller's RAM, the test page, the pauses,
// the shut-down, and how it stops when the hardware fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/demo.h"
#include "app/pictures.h"
#include "busy_bound.h"
#include "epd/2in9_epd.h"
#include "fonts/fonts.h"
#include "hal/lgpio_port.h"
#include "tests/frame_match.h"
#include "virtual_panel.h"

namespace {

using vpanel::Op;

const char kBanner[] = "2.9inch epaper demo\r\n";
// The line endings differ from line to line, "\r\n" on some and "\n" on others, and the tests
// compare every byte, so they must stay exactly as the program prints them.
const char kNormalRun[] =
    "2.9inch epaper demo\r\nopen pi gpiochip\nInit gpio for lgpio\r\nout of counting\nend\n";
// Expected when the GPIO chip or the SPI channel does not open; a stuck busy line ends with a
// different message.
const char kLinkHint[] =
    "EPD: cannot reach the panel. Check that SPI is enabled and that this user may open "
    "/dev/gpiochip* and /dev/spidev0.0 without root (groups gpio and spi).\n";

struct DemoResult {
  std::string output;
  int status;
};

// Runs the demo in this process on a freshly configured panel. The release comes before the reset,
// so that closing what an earlier test left open is not counted among this run's events. Only
// demo_run is captured, and the panel's state stays readable afterwards.
DemoResult run_demo(const vpanel::Config& config) {
  Gpio_release();
  vpanel::reset(config);
  testing::internal::CaptureStdout();
  const int status = demo_run();
  return {testing::internal::GetCapturedStdout(), status};
}

// The pointers lead into the panel's own record, so use them before anything adds to it or resets
// it.
std::vector<const vpanel::Event*> events(Op op) {
  std::vector<const vpanel::Event*> found;
  for (const auto& event : vpanel::record()) {
    if (event.op == op) found.push_back(&event);
  }
  return found;
}

// Adds up the sleeps in record positions from `from` up to but not including `to`. One event can
// stand for several equal calls: 800 repeats of a 1000 us sleep count as 800000 us.
uint64_t slept_us(std::size_t from, std::size_t to) {
  uint64_t total = 0;
  const auto& record = vpanel::record();
  for (std::size_t i = from; i < to; i++) {
    if (record[i].op == Op::Usleep) total += record[i].repeat * record[i].args.at(0);
  }
  return total;
}

TEST(DelayMs, SleepsInOneMillisecondSteps) {
  vpanel::reset();
  delay_ms(0);
  EXPECT_TRUE(events(Op::Usleep).empty());
  delay_ms(800);
  uint64_t calls = 0;
  // Sums the repeats, not the events, so the result is 800 however the record groups the calls.
  for (const auto* sleep : events(Op::Usleep)) {
    EXPECT_EQ(sleep->args, (std::vector<int>{1000}));
    calls += sleep->repeat;
  }
  EXPECT_EQ(calls, 800u);
}

class DemoRun : public testing::Test {
 protected:
  // One run serves the whole suite. Its tests only read the panel's record, frames and RAM and the
  // canvas, so a test here must not reset the panel or run the demo again.
  static void SetUpTestSuite() { run_ = run_demo(vpanel::Config{}); }
  static DemoResult run_;
};
DemoResult DemoRun::run_;

TEST_F(DemoRun, PrintsFiveLinesAndSucceeds) {
  EXPECT_EQ(run_.output, kNormalRun);
  EXPECT_EQ(run_.status, 0);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(vpanel::violations().empty()) << vpanel::violations().front().what;
}

TEST_F(DemoRun, ShowsEighteenFramesInOrder) {
  std::vector<std::string> kinds;
  for (const auto& frame : vpanel::frames()) {
    // The partial flag is asked first; only the other frames are told apart by their option byte.
    kinds.push_back(frame.partial ? "partial" : frame.option == 0xC7 ? "fast" : "full");
  }
  std::vector<std::string> expected = {"fast", "fast", "full", "full"};
  // Eleven steps, seconds 0 to 10 inclusive; with four frames before them and three after, that
  // makes 18.
  expected.insert(expected.end(), 11, "partial");
  expected.insert(expected.end(), {"full", "full", "full"});
  EXPECT_EQ(kinds, expected);

  const auto& frames = vpanel::frames();
  ASSERT_EQ(frames.size(), 18u);
  EXPECT_PRED_FORMAT2(frame_match::Equal, frames[0].bw, frame_match::plane(gImage_0));
  EXPECT_PRED_FORMAT2(frame_match::Equal, frames[1].bw, frame_match::plane(gImage_1));
  const std::vector<uint8_t> white(EPD_FRAME_BYTES, 0xFF);
  // Indices count from zero here while the file names count from one, so these are frames 3, 16
  // and 18: the clears before the base map, after the clock and after the page.
  for (std::size_t k : {2u, 15u, 17u}) {
    EXPECT_PRED_FORMAT2(frame_match::Equal, frames[k].bw, white) << "frame " << k;
  }
}

TEST_F(DemoRun, EndsWhiteAsleepAndReleased) {
  EXPECT_TRUE(vpanel::asleep());
  EXPECT_FALSE(vpanel::awake_after_use());
  EXPECT_TRUE(std::all_of(vpanel::ram_bw(), vpanel::ram_bw() + EPD_FRAME_BYTES,
                          [](uint8_t b) { return b == 0xFF; }));
  const auto& record = vpanel::record();
  // Guards the size() - 2 below, which would wrap round on a shorter record.
  ASSERT_GE(record.size(), 2u);
  EXPECT_EQ(record[record.size() - 2].op, Op::SpiClose);
  EXPECT_EQ(record.back().op, Op::GpiochipClose);
  EXPECT_EQ(record.back().result, 0);
}

// The pauses between the panel's frames: 2 s after each picture, 0.8 s after each clock step
// (and none between the base map and the first step), 3 s after the clock and the page.
TEST_F(DemoRun, PausesBetweenFrames) {
  const auto& frames = vpanel::frames();
  ASSERT_EQ(frames.size(), 18u);
  std::vector<uint64_t> pauses;
  for (std::size_t k = 0; k + 1 < frames.size(); k++) {
    // A frame's `event` is its position in the record, so this takes in every sleep between two
    // frames, whichever code asked for it. The division drops any remainder below a millisecond.
    pauses.push_back(slept_us(frames[k].event, frames[k + 1].event) / 1000);
  }
  std::vector<uint64_t> expected = {2000, 2000, 0, 0};
  expected.insert(expected.end(), 10, 800);
  // The last clock step is followed by 0.8 s and then the white frame; the 3 s come after that
  // clear, and again after the page. With the values above this gives 17 gaps for 18 frames.
  expected.insert(expected.end(), {800, 3000, 3000});
  EXPECT_EQ(pauses, expected);
  EXPECT_EQ(slept_us(frames.back().event, vpanel::record().size()), 0u);
}

// The RAM rows a five-window refresh writes, in order: each window starts one row above its
// position and the full set-up's addressing then runs down from its last row.
std::map<int, std::vector<uint8_t>> clock_rows(int second_ones, int second_tens, int minute_ones,
                                               int minute_tens) {
  // Windows are listed in writing order, and the order matters: the window at 124 starts on row
  // 123, which the window at 92 has already written, and the one at 238 does the same to row 237.
  // A glyph is 32 rows of 8 bytes, so digit 3 begins at Num + 768.
  const struct {
    int y;
    const uint8_t* glyph;
  } windows[] = {{92, Num + second_ones * 256},
                 {124, Num + second_tens * 256},
                 {164, gImage_numdot},
                 {206, Num + minute_ones * 256},
                 {238, Num + minute_tens * 256}};
  std::map<int, std::vector<uint8_t>> rows;
  for (const auto& w : windows) {
    for (int i = 0; i < 32; i++) {
      // For y = 92 the glyph's first row goes to RAM row 91, the second to 123, and the last to
      // 93. Row 92 is not written by this window.
      const int ram_row = i == 0 ? w.y - 1 : w.y + 32 - i;
      // Assigning replaces what an earlier window left in a shared row, as the later write does in
      // RAM.
      rows[ram_row].assign(w.glyph + i * 8, w.glyph + i * 8 + 8);
    }
  }
  return rows;
}

TEST_F(DemoRun, ClockCountsFromZeroToTenSeconds) {
  const auto& frames = vpanel::frames();
  ASSERT_EQ(frames.size(), 18u);
  for (int step = 0; step <= 10; step++) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Frame 4 is the first partial one. At step 10 the ones digit is back to 0 and the tens digit
    // is 1.
    const vpanel::Frame& frame = frames[4 + step];
    for (const auto& [ram_row, bytes] : clock_rows(step % 10, step / 10, 0, 0)) {
      // A RAM row has 16 bytes, and the clock's windows cover bytes 4 to 11 of it.
      const std::vector<uint8_t> shown(frame.bw.begin() + ram_row * 16 + 4,
                                       frame.bw.begin() + ram_row * 16 + 12);
      ASSERT_EQ(shown, bytes) << "RAM row " << ram_row;
    }
    // Around the windows the base map stays as it was written.
    for (int ram_row : {0, 90, 200, 270, 295}) {
      // The picture is stored in the opposite row order to the RAM: RAM row 0 holds picture row
      // 295. The rows tried lie outside the windows, some close to an edge: 90 is just below row
      // 91, and 270 just above row 269.
      const int base_row = 295 - ram_row;
      EXPECT_TRUE(std::equal(frame.bw.begin() + ram_row * 16, frame.bw.begin() + ram_row * 16 + 16,
                             gImage_basemap + base_row * 16))
          << "RAM row " << ram_row;
    }
  }
  // Unlike the frames above, this reads the RAM as the whole run left it, after the later clears
  // and the page.
  EXPECT_TRUE(std::equal(vpanel::ram_red(), vpanel::ram_red() + 16, gImage_basemap + 295 * 16));
}

// The canvas keeps 16 bytes for each x, with y running along them from the highest bit. For (143,
// 55) that is byte 143 * 16 + 6 and mask 0x01, the very bit the next test also reads directly.
// Valid for x 0 to 295 and y 0 to 127.
bool image_white(int x, int y) { return image[x * 16 + y / 8] & (0x80 >> (y % 8)); }

TEST_F(DemoRun, TestPageIsDrawnAndShownUpright) {
  // Ink of the capital A of "ABCabc012345".
  EXPECT_FALSE(image_white(143, 55));
  EXPECT_EQ(image[143 * 16 + 6] & 0x01, 0);
  // Nothing drawn below the last string or right of the disc: the clear reached there.
  for (int x = 0; x < 296; x++) {
    for (int y = 124; y < 128; y++) ASSERT_TRUE(image_white(x, y)) << x << "," << y;
  }
  for (int x = 246; x < 296; x++) {
    for (int y = 0; y < 50; y++) ASSERT_TRUE(image_white(x, y)) << x << "," << y;
  }
  // The P of "2.9\" E-Paper" is the eighth cell of its string: x 178, row 75.
  const uint8_t* p = Font20.Table + ('P' - 0x20) * 40;
  // A glyph row takes two bytes, the highest bit leftmost, so columns 8 to 13 are in the second
  // byte. Only inked pixels are compared; the background of the cell is not checked.
  for (int r = 0; r < 20; r++) {
    for (int k = 0; k < 14; k++) {
      const bool ink = p[r * 2 + k / 8] & (0x80 >> (k % 8));
      if (ink) {
        ASSERT_FALSE(image_white(178 + k, 75 + r)) << k << "," << r;
      }
    }
  }
  // The panel shows the canvas as drawn: canvas (x, y) at column x, line y.
  const vpanel::Frame& page = vpanel::frames().at(16);
  // Compares every pixel, so a mirrored, turned or shifted page would fail even where the spot
  // checks above pass.
  for (int x = 0; x < 296; x++) {
    for (int y = 0; y < 128; y++) {
      ASSERT_EQ(vpanel::preview_white(page.bw, x, y), image_white(x, y)) << x << "," << y;
    }
  }
}

TEST(DemoFailure, ChipThatWillNotOpenStopsBeforeThePanel) {
  vpanel::Config config;
  config.chip0_opens = false;
  const DemoResult run = run_demo(config);
  // The "Init gpio" line appears even so: start-up goes on to the SPI channel after the chip has
  // failed, which is why one SPI close is expected below.
  EXPECT_EQ(run.output,
            std::string(kBanner) + "gpiochip0 open failed\nInit gpio for lgpio\r\n" + kLinkHint);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(events(Op::SpiWrite).empty());
  EXPECT_EQ(events(Op::SpiClose).size(), 1u);  // it did open
  EXPECT_TRUE(events(Op::GpiochipClose).empty());
}

TEST(DemoFailure, SpiThatWillNotOpenStopsBeforeThePanel) {
  vpanel::Config config;
  config.spi_opens = false;
  const DemoResult run = run_demo(config);
  EXPECT_EQ(run.output, std::string(kBanner) +
                            "open pi gpiochip\nInit gpio for lgpio\r\nlgpio lib init failed! \r\n" +
                            kLinkHint);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(events(Op::SpiWrite).empty());
  // The second argument of a GPIO write is the pin. Other pins may be written during start-up, but
  // the panel must not be reset.
  for (const auto* write : events(Op::GpioWrite)) EXPECT_NE(write->args.at(1), EPD_RST_PIN);
  EXPECT_TRUE(events(Op::SpiClose).empty());
  EXPECT_EQ(events(Op::GpiochipClose).size(), 1u);
}

TEST(DemoFailure, StuckBusyLineStopsAtTheFirstWait) {
  // Must stay in scope for the whole run: it shortens the busy limit to the 50 ms named in the
  // expected message.
  const testing_busy::ShortBusyBound bound;
  vpanel::Config config;
  config.busy = vpanel::Busy::Stuck;
  const DemoResult run = run_demo(config);
  EXPECT_EQ(run.output,
            std::string(kBanner) +
                "open pi gpiochip\nInit gpio for lgpio\r\n"
                "EPD: the panel's busy line (GPIO 24) stayed high for 50 ms; giving up the wait\n"
                "EPD: demo stopped; check the panel's wiring and power.\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(vpanel::frames().empty());
  // Even after giving up, the demo closes both the channel and the chip, once each.
  EXPECT_EQ(events(Op::SpiClose).size(), 1u);
  EXPECT_EQ(events(Op::GpiochipClose).size(), 1u);
}

// The program itself, as a user runs it, with its preview written to a folder.
std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps "\r\n" as it is for the exact comparison. A file that cannot be opened reads
  // as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(DemoProgram, RunsToTheEndAndWritesItsFrames) {
#if !EPD_DEMO_VIRTUAL
  GTEST_SKIP() << "epd_demo drives real hardware in this build";
#endif
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(EPD_BINARY_DIR) / "demo-program-test";
  // Pictures left by an earlier run would otherwise be counted below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string program = std::string(EPD_DEMO_PROGRAM);
  const std::string frames = (dir / "frames").string();

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    const std::string out_setting = "EPD_SIM_OUT=" + frames;
    // The extra arguments must make no difference to the run.
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--ignored"),
                          const_cast<char*>("argument"), nullptr};
    // The child gets these two settings and nothing else, so the tester's own environment cannot
    // change the result.
    char* const envp[] = {const_cast<char*>("EPD_SIM_TIME=fast"),
                          const_cast<char*>(out_setting.c_str()), nullptr};
    execve(program.c_str(), argv, envp);
    // Reached only if execve fails. _exit leaves the test runner's buffers and exit handlers,
    // copied by the fork, alone, and 127 then fails the status check.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir / "stdout"), kNormalRun);

  // The preview's summary goes to standard error, which keeps standard output identical to the run
  // inside the test process.
  const std::string summary = read_file(dir / "stderr");
  EXPECT_NE(summary.find("18 frames"), std::string::npos) << summary;
  EXPECT_NE(summary.find("no protocol violations"), std::string::npos) << summary;
  int pngs = 0;
  for (const auto& entry : fs::directory_iterator(frames)) {
    if (entry.path().extension() == ".png") pngs++;
  }
  EXPECT_EQ(pngs, 36);  // each frame, and its larger copy
  // File names count from one, so this is the test page, index 16 in the tests above.
  EXPECT_TRUE(fs::exists(fs::path(frames) / "17-full.png"));
}

}  // namespace
