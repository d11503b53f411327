// The panel driver against the virtual panel: set-ups, triggers, transfers, deep sleep, the
// byte link, the bounded busy wait, the base map and the partial windows, byte for byte.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "busy_bound.h"
#include "epd/2in9_epd.h"
#include "hal/lgpio_port.h"
#include "virtual_panel.h"

namespace {

using Lines = std::vector<std::string>;
using vpanel::Op;

// The driver is held to this order and these bytes. Row numbers go low byte first: 0x45: 27 01 00
// 00 runs from row 0x0127 = 295 down to row 0, and 0x4F puts the row counter on the same 295.
// 0x44: 00 0F spans 16 byte columns, 128 pixels.
const Lines kFullSetup = {"reset low",         "reset high",     "busy wait",   "0x12",
                          "busy wait",         "0x01: 27 01 00", "0x11: 01",    "0x44: 00 0F",
                          "0x45: 27 01 00 00", "0x3C: 05",       "0x21: 00 80", "0x18: 80",
                          "0x4E: 00",          "0x4F: 27 01",    "busy wait"};

// Differs from the full set-up in two places: the last byte of 0x01 is 01 instead of 00, and 0x21
// is not sent. The window and the counters are the same, so frames land on the same rows.
const Lines kDrawingSetup = {"reset low",         "reset high",     "busy wait", "0x12",
                             "busy wait",         "0x01: 27 01 01", "0x11: 01",  "0x44: 00 0F",
                             "0x45: 27 01 00 00", "0x3C: 05",       "0x18: 80",  "0x4E: 00",
                             "0x4F: 27 01",       "busy wait"};

// Sets no window and no counters, which leaves the addressing to the controller after 0x12. That
// is why a frame sent after this set-up lands the other way up. The two 0x22/0x20 pairs run before
// any picture is written.
const Lines kFastSetup = {"reset low",   "reset high", "0x12", "busy wait",
                          "0x18: 80",    "0x22: B1",   "0x20", "busy wait",
                          "0x1A: 64 00", "0x22: 91",   "0x20", "busy wait"};

// Holds no line end, as the expected outputs below add it themselves.
const char kLinkHint[] =
    "EPD: cannot reach the panel. Check that SPI is enabled and that this user may open "
    "/dev/gpiochip* and /dev/spidev0.0 without root (groups gpio and spi).";

// A frame whose every row differs, so misplaced rows show.
std::vector<uint8_t> pattern_frame() {
  std::vector<uint8_t> frame(EPD_FRAME_BYTES);
  // The cast keeps the low 8 bits. Row r starts with 113 * r modulo 256, so row 1 starts with 113
  // and row 2 with 226, and a frame shifted by one row no longer matches.
  for (int i = 0; i < EPD_FRAME_BYTES; i++) frame[i] = static_cast<uint8_t>(i * 7 + i / 16);
  return frame;
}

// Keeps the start-up's output and an index into the virtual panel's record. Tests call mark() just
// before the step they check, so that the helpers see only what that step sent.
class DriverTest : public testing::Test {
 protected:
  // Gives each test a working default board. A test that needs another one calls start() again
  // with its own config.
  void SetUp() override { start(vpanel::Config{}); }

  // A fresh board with the link open, as the demo has it after its start-up.
  void start(const vpanel::Config& config) {
    // Released before the reset, so that what the last session still held is given up on the old
    // board and those calls stay out of the new record.
    Gpio_release();
    vpanel::reset(config);
    testing::internal::CaptureStdout();
    EPD_GPIO_Init();
    startup_output_ = testing::internal::GetCapturedStdout();
    // Protocol checks begin after the start-up; a test of the start-up itself has to read the
    // record from its beginning.
    mark();
  }

  // Moves the index only. The record keeps growing, so earlier events can still be read by
  // position.
  void mark() { from_ = vpanel::record().size(); }
  Lines protocol() const { return vpanel::protocol_lines(from_); }
  // Gives one entry per command with this code, so comparing the whole result also checks how
  // often the plane was written.
  std::vector<std::vector<uint8_t>> ram_writes(uint8_t command) const {
    return vpanel::command_data(command, from_);
  }

  std::size_t from_ = 0;
  std::string startup_output_;
};

TEST_F(DriverTest, StartUpClaimsLinesAndOpensSpi) {
  EXPECT_EQ(startup_output_, "open pi gpiochip\nInit gpio for lgpio\r\n");
  EXPECT_EQ(EPD_Fault(), EPD_FAULT_NONE);
  std::vector<std::string> calls;
  // Walks the whole record, not from from_, because the start-up's events lie before the mark.
  for (const auto& event : vpanel::record()) {
    // In both claim calls the third argument is the GPIO number, after the chip handle and the
    // flags.
    if (event.op == Op::ClaimOutput) calls.push_back("out " + std::to_string(event.args[2]));
    if (event.op == Op::ClaimInput) calls.push_back("in " + std::to_string(event.args[2]));
    if (event.op == Op::SpiOpen) {
      EXPECT_EQ(event.args, (std::vector<int>{0, 0, 8000000, 0}));
      calls.push_back("spi");
    }
  }
  EXPECT_EQ(calls, (Lines{"out 17", "out 25", "in 24", "spi"}));
}

TEST_F(DriverTest, StartUpReportsAFailedSpiOpenOnce) {
  vpanel::Config config;
  config.spi_opens = false;
  start(config);
  EXPECT_EQ(startup_output_,
            "open pi gpiochip\nInit gpio for lgpio\r\nlgpio lib init failed! \r\n" +
                std::string(kLinkHint) + "\n");
  EXPECT_EQ(EPD_Fault(), EPD_FAULT_LINK);
  // SPI is opened last, so the three lines are already claimed when it fails, and they stay
  // claimed.
  EXPECT_TRUE(vpanel::line(17).claimed);
  EXPECT_TRUE(vpanel::line(25).claimed);
  EXPECT_TRUE(vpanel::line(24).claimed);
}

TEST_F(DriverTest, StartUpKeepsAFailedChipAsAFault) {
  vpanel::Config config;
  config.chip0_opens = false;
  start(config);
  // The failed open replaces the "open pi gpiochip" line, while the second line is still printed
  // and the hint comes once.
  EXPECT_EQ(startup_output_,
            "gpiochip0 open failed\nInit gpio for lgpio\r\n" + std::string(kLinkHint) + "\n");
  EXPECT_EQ(EPD_Fault(), EPD_FAULT_LINK);
}

TEST_F(DriverTest, SetUpSequences) {
  // Refers to the file's constants rather than copying them; they outlive the table.
  struct Case {
    const char* name;
    void (*run)();
    const Lines& expected;
  };
  const Case cases[] = {{"full", EPD_HW_Init, kFullSetup},
                        {"drawing", EPD_HW_Init_GUI, kDrawingSetup},
                        {"fast", EPD_HW_Init_Fast, kFastSetup}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mark();
    c.run();
    EXPECT_EQ(protocol(), c.expected);
  }
  // Checked once, after all three set-ups have run on the same board one after another.
  EXPECT_TRUE(vpanel::violations().empty());
}

TEST_F(DriverTest, Triggers) {
  struct Case {
    void (*run)();
    const char* option;
  };
  // Takes the panel out of reset, so that it listens to the triggers.
  EPD_HW_Init();
  for (const Case& c : {Case{EPD_Update, "0x22: F7"}, Case{EPD_Update_Fast, "0x22: C7"},
                        Case{EPD_Part_Update, "0x22: FF"}}) {
    SCOPED_TRACE(c.option);
    mark();
    c.run();
    EXPECT_EQ(protocol(), (Lines{c.option, "0x20", "busy wait"}));
  }
}

TEST_F(DriverTest, EveryByteIsItsOwnTransferRightAfterItsDataCommandLevel) {
  EPD_HW_Init();
  EPD_WhiteScreen_White();
  const auto& record = vpanel::record();
  std::size_t bytes = 0;
  for (std::size_t i = from_; i < record.size(); i++) {
    if (record[i].op != Op::SpiWrite) continue;
    bytes++;
    ASSERT_EQ(record[i].bytes.size(), 1u) << "record " << i;
    ASSERT_EQ(record[i].args.at(1), 1) << "record " << i;
    // There is an event before the first one read, since the start-up's claims precede from_.
    const vpanel::Event& before = record[i - 1];
    ASSERT_EQ(before.op, Op::GpioWrite) << "record " << i;
    ASSERT_EQ(before.args.at(1), EPD_DC_PIN) << "record " << i;
    // The level written just before has to be the one in force when the byte went out: low for a
    // command, high for data.
    ASSERT_EQ(before.args.at(2), record[i].dc) << "record " << i;
  }
  // 4736 is 296 rows of 16 bytes. The count must be larger, as the set-up and the command bytes
  // are transfers too.
  EXPECT_GT(bytes, 4736u);
}

TEST_F(DriverTest, FullScreenStreams) {
  const std::vector<uint8_t> frame = pattern_frame();
  EPD_HW_Init();
  struct Case {
    const char* name;
    void (*run)(const uint8_t*);
    const char* option;
  };
  for (const Case& c :
       {Case{"all", EPD_WhiteScreen_ALL, "0x22: F7"}, Case{"display", EPD_Display, "0x22: F7"},
        Case{"fast", EPD_WhiteScreen_ALL_Fast, "0x22: C7"}}) {
    SCOPED_TRACE(c.name);
    mark();
    c.run(frame.data());
    EXPECT_EQ(protocol(), (Lines{"0x24: <4736 bytes>", c.option, "0x20", "busy wait"}));
    EXPECT_EQ(ram_writes(0x24), (std::vector<std::vector<uint8_t>>{frame}));
  }
}

TEST_F(DriverTest, WhiteScreen) {
  EPD_HW_Init();
  mark();
  EPD_WhiteScreen_White();
  EXPECT_EQ(protocol(), (Lines{"0x24: <4736 bytes>", "0x22: F7", "0x20", "busy wait"}));
  EXPECT_EQ(ram_writes(0x24),
            (std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(4736, 0xFF)}));
}

TEST_F(DriverTest, DeepSleepReadsNoBusyLine) {
  EPD_HW_Init();
  mark();
  EPD_DeepSleep();
  // A busy wait would show as a second line here.
  EXPECT_EQ(protocol(), (Lines{"0x10: 01"}));
  EXPECT_TRUE(vpanel::asleep());
}

// Where a full frame lands: after the full set-up frame row r is RAM row 295 - r; after the
// fast one (the controller's own addressing) it is RAM row r.
TEST_F(DriverTest, FrameRowsLandWhereTheSetUpAddressesThem) {
  const std::vector<uint8_t> frame = pattern_frame();
  struct Case {
    const char* name;
    void (*setup)();
    bool reversed;
  };
  for (const Case& c : {Case{"full", EPD_HW_Init, true}, Case{"drawing", EPD_HW_Init_GUI, true},
                        Case{"fast", EPD_HW_Init_Fast, false}}) {
    SCOPED_TRACE(c.name);
    c.setup();
    EPD_WhiteScreen_ALL(frame.data());
    for (int r = 0; r < EPD_HEIGHT; r++) {
      // With the full set-up frame row 0 is read back from RAM row 295, at byte 295 * 16 = 4720;
      // with the fast one from byte 0.
      const int ram_row = c.reversed ? EPD_HEIGHT - 1 - r : r;
      const std::vector<uint8_t> got(vpanel::ram_bw() + ram_row * 16,
                                     vpanel::ram_bw() + ram_row * 16 + 16);
      const std::vector<uint8_t> want(frame.begin() + r * 16, frame.begin() + r * 16 + 16);
      ASSERT_EQ(got, want) << "frame row " << r;
    }
  }
  EXPECT_TRUE(vpanel::violations().empty());
}

// The spin delay cannot be seen on the wires, only as time between two calls. A delay of 10
// counts is 120000 loop steps, far longer than the floor used here on any processor.
TEST_F(DriverTest, SpinDelaysComeBeforeTheDriverOutputBytesAndAroundTheReset) {
  constexpr uint64_t kFloorNs = 10000;
  EPD_HW_Init();
  const auto& record = vpanel::record();
  // Needs an event before i, and measures the time since that event.
  auto gap_before = [&](std::size_t i) { return record[i].time_ns - record[i - 1].time_ns; };

  std::vector<std::size_t> resets, driver_output_data;
  for (std::size_t i = from_; i < record.size(); i++) {
    const auto& e = record[i];
    if (e.op == Op::GpioWrite && e.args[1] == EPD_RST_PIN) resets.push_back(i);
  }
  const auto commands = vpanel::commands(from_);
  for (std::size_t k = 0; k < commands.size(); k++) {
    if (commands[k].code != 0x01) continue;
    // Each data byte is a data/command write then the SPI write; the pause precedes the pair.
    std::size_t i = commands[k].event + 1;
    // Counts data/command writes, not events, and stops at the third, so it relies on 0x01
    // carrying three data bytes.
    for (int byte = 0; byte < 3; i++) {
      if (record[i].op == Op::GpioWrite && record[i].args[1] == EPD_DC_PIN) {
        driver_output_data.push_back(i);
        byte++;
      }
    }
  }
  ASSERT_EQ(resets.size(), 2u);
  ASSERT_EQ(driver_output_data.size(), 3u);
  // resets[0] is the falling edge and resets[1] the rising one, so the gap before the latter is
  // the time spent low.
  EXPECT_GE(gap_before(resets[1]), kFloorNs);      // low for 10 counts
  EXPECT_GE(gap_before(resets[1] + 1), kFloorNs);  // and 10 more after it rises
  for (std::size_t i : driver_output_data) EXPECT_GE(gap_before(i), kFloorNs);
}

TEST_F(DriverTest, BaseMapGoesIntoBothPlanesThenAFullRefresh) {
  const std::vector<uint8_t> frame = pattern_frame();
  EPD_HW_Init();
  mark();
  EPD_SetRAMValue_BaseMap(frame.data());
  // No 0x4E or 0x4F stands between the two streams, yet both planes must end up equal, so the
  // second has to begin where the first did.
  EXPECT_EQ(protocol(),
            (Lines{"0x24: <4736 bytes>", "0x26: <4736 bytes>", "0x22: F7", "0x20", "busy wait"}));
  EXPECT_EQ(ram_writes(0x24), (std::vector<std::vector<uint8_t>>{frame}));
  EXPECT_EQ(ram_writes(0x26), (std::vector<std::vector<uint8_t>>{frame}));
  EXPECT_TRUE(std::equal(vpanel::ram_bw(), vpanel::ram_bw() + 4736, vpanel::ram_red()));
}

// Byte i is seed + i modulo 256, so different seeds tell the windows' data apart. 256 bytes fill
// 32 rows of 64 pixels.
std::vector<uint8_t> glyph(uint8_t seed) {
  std::vector<uint8_t> g(256);
  std::iota(g.begin(), g.end(), seed);
  return g;
}

// Fits only windows at x = 32 that are 64 pixels wide and 32 rows high, because the column counter
// and the byte count are fixed.
Lines window(const char* x, const char* y, const char* counter) {
  return {std::string("0x44: ") + x, std::string("0x45: ") + y, "0x4E: 04",
          std::string("0x4F: ") + counter, "0x24: <256 bytes>"};
}

TEST_F(DriverTest, OneWindowStartsAtItsRow) {
  const auto data = glyph(0);
  EPD_HW_Init();
  mark();
  EPD_Dis_Part(32, 92, data.data(), 32, 64);
  Lines expected = {"reset low", "reset high", "0x3C: 80"};
  // x = 32 is byte column 4, and 64 pixels are 8 bytes, ending at 4 + 8 - 1 = 0x0B. Rows run from
  // 92 = 0x5C to 92 + 32 - 1 = 123 = 0x7B.
  for (const auto& line : window("04 0B", "5C 00 7B 00", "5C 00")) expected.push_back(line);
  for (const char* line : {"0x22: FF", "0x20", "busy wait"}) expected.push_back(line);
  EXPECT_EQ(protocol(), expected);
  EXPECT_EQ(ram_writes(0x24), (std::vector<std::vector<uint8_t>>{data}));
  EXPECT_TRUE(vpanel::violations().empty());
}

TEST_F(DriverTest, FiveWindowsStartOneRowHigherInOneRefresh) {
  const std::vector<uint8_t> images[5] = {glyph(1), glyph(2), glyph(3), glyph(4), glyph(5)};
  EPD_HW_Init();
  mark();
  EPD_Dis_Part_myself(32, 92, images[0].data(), 32, 124, images[1].data(), 32, 164,
                      images[2].data(), 32, 206, images[3].data(), 32, 238, images[4].data(), 32,
                      64);
  Lines expected = {"reset low", "reset high", "0x3C: 80"};
  // Each start is the given row less one and each end is that start plus 32: 92 gives 91 = 0x5B
  // and 123 = 0x7B. For 238 the end is 237 + 32 = 269 = 0x010D, which needs the high byte.
  const char* windows[5][2] = {{"5B 00 7B 00", "5B 00"},
                               {"7B 00 9B 00", "7B 00"},
                               {"A3 00 C3 00", "A3 00"},
                               {"CD 00 ED 00", "CD 00"},
                               {"ED 00 0D 01", "ED 00"}};  // the last one passes row 255
  for (const auto& w : windows) {
    for (const auto& line : window("04 0B", w[0], w[1])) expected.push_back(line);
  }
  // The reset edges and 0x3C come once before the windows, and the trigger once after them.
  for (const char* line : {"0x22: FF", "0x20", "busy wait"}) expected.push_back(line);
  EXPECT_EQ(protocol(), expected);
  EXPECT_EQ(ram_writes(0x24), std::vector<std::vector<uint8_t>>(images, images + 5));
  EXPECT_TRUE(ram_writes(0x26).empty());
}

TEST_F(DriverTest, WindowXIsCutDownToItsByte) {
  const auto data = glyph(0);
  EPD_HW_Init();
  mark();
  EPD_Dis_Part(37, 10, data.data(), 8, 16);
  const Lines lines = protocol();
  ASSERT_GE(lines.size(), 5u);
  // Entries 0 to 2 are the reset edges and 0x3C. 37 / 8 gives byte column 4, and 16 pixels are 2
  // bytes, so the window ends at column 5.
  EXPECT_EQ(lines[3], "0x44: 04 05");
  EXPECT_EQ(lines[5], "0x4E: 04");
  EXPECT_EQ(ram_writes(0x24).at(0).size(), 16u);  // 8 rows of 2 bytes
}

TEST_F(DriverTest, StuckBusyLineEndsTheWaitWithAMessage) {
  // Named so that it lasts to the end of the test; a temporary would be gone before the first
  // wait.
  const testing_busy::ShortBusyBound bound;
  vpanel::Config config;
  config.busy = vpanel::Busy::Stuck;
  start(config);
  Lgpio_write_pin(EPD_RST_PIN, 1);  // out of reset, so that the panel listens
  testing::internal::CaptureStdout();
  EPD_Update();  // the activation raises the line, and it never drops
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "EPD: the panel's busy line (GPIO 24) stayed high for 50 ms; giving up the wait\n");
  EXPECT_EQ(EPD_Fault(), EPD_FAULT_BUSY_TIMEOUT);

  // One bound in all, not one per wait: the panel is not waited for again.
  testing::internal::CaptureStdout();
  EPD_Update();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(EPD_Fault(), EPD_FAULT_BUSY_TIMEOUT);
}

TEST_F(DriverTest, UnreadableBusyLineIsNotWaitedFor) {
  vpanel::Config config;
  config.gpio_read_fails = true;
  start(config);
  testing::internal::CaptureStdout();
  // The reset line needs no write here: the read itself fails, whatever the panel does. This fault
  // is kept apart from the timeout's.
  EPD_Update();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "EPD: cannot read the panel's busy line (GPIO 24); not waiting for it\n");
  EXPECT_EQ(EPD_Fault(), EPD_FAULT_BUSY_UNREADABLE);
}

}  // namespace
