// The virtual panel's controller model, driven through lgpio the way the panel driver drives
// it: address counters and their wrap, where a full frame lands, frames and their kinds, each
// protocol violation, the busy line, the reset line and deep sleep, and the decoded commands.
#include <gtest/gtest.h>
#include <lgpio.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/frame_match.h"
#include "virtual_panel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vpanel::kBusyPin;
using vpanel::kDcPin;
using vpanel::kResetPin;

// A frame whose every row differs, so that a misplaced row shows.
Bytes pattern_frame() {
  Bytes frame(vpanel::kPlaneBytes);
  for (int i = 0; i < vpanel::kPlaneBytes; i++) frame[i] = static_cast<uint8_t>(i * 7 + i / 16);
  return frame;
}

Bytes ram_row(const uint8_t* plane, int row) {
  return Bytes(plane + row * vpanel::kRamBytesPerRow, plane + (row + 1) * vpanel::kRamBytesPerRow);
}

// A board with the panel's lines claimed as the driver claims them, the SPI channel open and
// the reset line pulsed once, so that the controller listens.
class PanelTest : public testing::Test {
 protected:
  void SetUp() override { start(vpanel::Config{}); }

  void start(const vpanel::Config& config) {
    vpanel::reset(config);
    chip_ = lgGpiochipOpen(0);
    lgGpioClaimOutput(chip_, 0, kResetPin, 0);
    lgGpioClaimOutput(chip_, 0, kDcPin, 0);
    lgGpioClaimInput(chip_, LG_SET_PULL_UP, kBusyPin);
    spi_ = lgSpiOpen(0, 0, 8000000, 0);
    pulse_reset();
  }

  void pulse_reset() {
    lgGpioWrite(chip_, kResetPin, 0);
    lgGpioWrite(chip_, kResetPin, 1);
  }

  // One byte per transfer, the data/command line set right before it.
  void send(uint8_t byte, int dc) {
    lgGpioWrite(chip_, kDcPin, dc);
    const char b = static_cast<char>(byte);
    lgSpiWrite(spi_, &b, 1);
  }

  void command(uint8_t code, const Bytes& data = {}) {
    send(code, 0);
    for (uint8_t byte : data) send(byte, 1);
  }

  // Polls the busy line like the driver, with a bound so that a fault cannot hang the test.
  void wait_idle(int max_reads = 10) {
    for (int reads = 0; lgGpioRead(chip_, kBusyPin) == 1; reads++) {
      ASSERT_LT(reads, max_reads) << "busy line did not drop";
    }
  }

  // The addressing of the driver's full set-up: data-entry mode 0x01, the whole RAM, the
  // counters at X 0, Y 295.
  void full_setup() {
    command(0x12);
    wait_idle();
    command(0x01, {0x27, 0x01, 0x00});
    command(0x11, {0x01});
    command(0x44, {0x00, 0x0F});
    command(0x45, {0x27, 0x01, 0x00, 0x00});
    command(0x4E, {0x00});
    command(0x4F, {0x27, 0x01});
  }

  void software_reset() {
    command(0x12);
    wait_idle();
  }

  void show(uint8_t option) {
    command(0x22, {option});
    command(0x20);
    wait_idle();
  }

  void write_bw(const Bytes& bytes) {
    send(0x24, 0);
    for (uint8_t byte : bytes) send(byte, 1);
  }

  std::vector<std::string> violation_texts() const {
    std::vector<std::string> texts;
    for (const auto& v : vpanel::violations()) texts.push_back(v.what);
    return texts;
  }

  int chip_ = -1;
  int spi_ = -1;
};

// A RAM position and the byte that must land there.
struct Cell {
  int x, y;
};

struct CounterCase {
  const char* name;
  uint8_t mode;
  Bytes x_window, y_window, x_counter, y_counter;  // data of 0x44, 0x45, 0x4E, 0x4F
  std::vector<Cell> order;                         // where bytes 1, 2, 3, ... land
};

// Small windows of 2 bytes by 3 rows (X 0..1, Y 3..5), each mode's path through them.
const CounterCase kCounterCases[] = {
    {"Mode03PowerOn",
     0x03,
     {0, 1},
     {3, 0, 5, 0},
     {0},
     {3, 0},
     {{0, 3}, {1, 3}, {0, 4}, {1, 4}, {0, 5}, {1, 5}}},
    {"Mode01FullSetUp",
     0x01,
     {0, 1},
     {3, 0, 5, 0},
     {0},
     {3, 0},
     {{0, 3}, {1, 3}, {0, 5}, {1, 5}, {0, 4}, {1, 4}}},
    {"Mode00BothDecrease",
     0x00,
     {0, 1},
     {3, 0, 5, 0},
     {1},
     {5, 0},
     {{1, 5}, {0, 5}, {1, 4}, {0, 4}, {1, 3}, {0, 3}}},
    {"Mode07YFirst",
     0x07,
     {0, 1},
     {3, 0, 5, 0},
     {0},
     {3, 0},
     {{0, 3}, {0, 4}, {0, 5}, {1, 3}, {1, 4}, {1, 5}}},
    {"BoundsSentHighToLow",
     0x03,
     {1, 0},
     {5, 0, 3, 0},
     {0},
     {3, 0},
     {{0, 3}, {1, 3}, {0, 4}, {1, 4}, {0, 5}, {1, 5}}},
    {"LastCellWrapsToTheFirst", 0x03, {0, 1}, {3, 0, 5, 0}, {1}, {5, 0}, {{1, 5}, {0, 3}, {1, 3}}},
    {"YCounterPastRow255",
     0x03,
     {0, 0},
     {0xFF, 0, 0x00, 0x01},
     {0},
     {0xFF, 0},
     {{0, 255}, {0, 256}, {0, 255}}},
};

class CounterTest : public PanelTest, public testing::WithParamInterface<CounterCase> {};

TEST_P(CounterTest, BytesLandOnTheCountersPathAndNowhereElse) {
  const CounterCase& c = GetParam();
  software_reset();
  command(0x11, {c.mode});
  command(0x44, c.x_window);
  command(0x45, c.y_window);
  command(0x4E, c.x_counter);
  command(0x4F, c.y_counter);
  Bytes data;
  for (std::size_t k = 0; k < c.order.size(); k++) data.push_back(static_cast<uint8_t>(k + 1));
  write_bw(data);

  // Power-on RAM is all 0; each cell must hold the last byte the path put there.
  Bytes expected(vpanel::kPlaneBytes, 0);
  for (std::size_t k = 0; k < c.order.size(); k++) {
    expected[c.order[k].y * vpanel::kRamBytesPerRow + c.order[k].x] = data[k];
  }
  const Bytes ram(vpanel::ram_bw(), vpanel::ram_bw() + vpanel::kPlaneBytes);
  for (int i = 0; i < vpanel::kPlaneBytes; i++) {
    ASSERT_EQ(ram[i], expected[i]) << "X " << i % 16 << ", Y " << i / 16;
  }
  EXPECT_TRUE(vpanel::violations().empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, CounterTest, testing::ValuesIn(kCounterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A clock window as the driver programs it: rows 91..123 with the counter at 91 in mode 0x01.
// The first image row goes to 91, then Y wraps to the window's other end and runs down.
TEST_F(PanelTest, WindowStartingBelowItsImageWrapsToItsTop) {
  full_setup();
  command(0x44, {0x04, 0x0B});
  command(0x45, {0x5B, 0x00, 0x7B, 0x00});
  command(0x4E, {0x04});
  command(0x4F, {0x5B, 0x00});
  Bytes image;
  for (int row = 0; row < 32; row++) image.insert(image.end(), 8, static_cast<uint8_t>(row + 1));
  write_bw(image);

  auto window_part = [](int ram) {
    return Bytes(vpanel::ram_bw() + ram * 16 + 4, vpanel::ram_bw() + ram * 16 + 12);
  };
  EXPECT_EQ(window_part(91), Bytes(8, 1));
  for (int row = 1; row < 32; row++) {
    EXPECT_EQ(window_part(124 - row), Bytes(8, static_cast<uint8_t>(row + 1)))
        << "image row " << row;
  }
  for (int untouched : {90, 92, 124}) EXPECT_EQ(ram_row(vpanel::ram_bw(), untouched), Bytes(16, 0));
  EXPECT_EQ(vpanel::registers().y_counter, 92);  // after 32 rows it stands on the skipped row
}

TEST_F(PanelTest, FullFrameLandsWhereTheSetUpAddressesIt) {
  const Bytes frame = pattern_frame();
  struct Case {
    const char* name;
    bool full_setup;
    bool reversed;
  };
  for (const Case& c : {Case{"full set-up", true, true}, Case{"reset defaults", false, false}}) {
    SCOPED_TRACE(c.name);
    start(vpanel::Config{});
    if (c.full_setup) {
      full_setup();
    } else {
      software_reset();
    }
    write_bw(frame);
    for (int r = 0; r < vpanel::kRamRows; r++) {
      const int ram = c.reversed ? vpanel::kRamRows - 1 - r : r;
      ASSERT_EQ(ram_row(vpanel::ram_bw(), ram),
                Bytes(frame.begin() + r * 16, frame.begin() + r * 16 + 16))
          << "frame row " << r;
    }
    EXPECT_TRUE(vpanel::violations().empty());
  }
}

TEST_F(PanelTest, SecondPlaneHasItsOwnCommand) {
  full_setup();
  const Bytes frame = pattern_frame();
  send(0x26, 0);
  for (uint8_t byte : frame) send(byte, 1);
  EXPECT_EQ(ram_row(vpanel::ram_red(), 295), Bytes(frame.begin(), frame.begin() + 16));
  EXPECT_EQ(ram_row(vpanel::ram_bw(), 295), Bytes(16, 0));
}

TEST_F(PanelTest, ActivationShowsAFrameOnlyWithTheDisplayBit) {
  struct Case {
    uint8_t option;
    bool frame;
    bool partial;
  };
  const Case cases[] = {{0xF7, true, false}, {0xC7, true, false},  {0xFF, true, true},
                        {0xCF, true, true},  {0xB1, false, false}, {0x91, false, false}};
  full_setup();
  const Bytes frame = pattern_frame();
  write_bw(frame);
  const Bytes ram(vpanel::ram_bw(), vpanel::ram_bw() + vpanel::kPlaneBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    const std::size_t before = vpanel::frames().size();
    command(0x22, {c.option});
    const std::size_t activation = vpanel::record().size() + 1;  // after the dc write
    command(0x20);
    wait_idle();
    ASSERT_EQ(vpanel::frames().size(), before + (c.frame ? 1 : 0));
    if (!c.frame) continue;
    const vpanel::Frame& shown = vpanel::frames().back();
    EXPECT_EQ(shown.option, c.option);
    EXPECT_EQ(shown.partial, c.partial);
    EXPECT_PRED_FORMAT2(frame_match::Equal, shown.bw, ram);
    EXPECT_EQ(shown.event, activation);
    EXPECT_TRUE(shown.file.empty());  // no folder configured
  }
  EXPECT_TRUE(vpanel::violations().empty());
}

TEST_F(PanelTest, FrameIsTheRamAtTheMomentOfActivation) {
  full_setup();
  write_bw(Bytes(vpanel::kPlaneBytes, 0xFF));
  show(0xF7);
  command(0x4E, {0});
  command(0x4F, {0x27, 0x01});
  write_bw({0x0F});
  show(0xC7);
  ASSERT_EQ(vpanel::frames().size(), 2u);
  EXPECT_EQ(vpanel::frames()[0].bw[295 * 16], 0xFF);
  EXPECT_EQ(vpanel::frames()[1].bw[295 * 16], 0x0F);
}

// Each fault is reported once, against the call that made it (the last one of its case).
TEST_F(PanelTest, EachFaultIsReportedAtTheCallThatMadeIt) {
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* what;
  };
  const Case cases[] = {
      {"command while busy",
       [this] {
         command(0x12);
         command(0x11);
       },
       "command 0x11 while busy"},
      {"data while busy",
       [this] {
         command(0x22, {0xF7});
         command(0x20);
         send(0x00, 1);
       },
       "data byte 0x00 while busy"},
      {"byte while asleep",
       [this] {
         command(0x10, {0x01});
         command(0x11);
       },
       "command 0x11 while asleep"},
      {"byte in reset",
       [this] {
         lgGpioWrite(chip_, kResetPin, 0);
         command(0x11);
       },
       "command 0x11 while the reset line is low"},
      {"data with no command", [this] { send(0x05, 1); },
       "data byte 0x05 with no command before it"},
      {"data beyond the command",
       [this] {
         command(0x4E, {0x01, 0x02});
       },
       "data byte 0x02 beyond the 1 that 0x4E takes"},
      {"data after a command without data",
       [this] {
         command(0x12);
         wait_idle();
         send(0x00, 1);
       },
       "data byte 0x00 beyond the 0 that 0x12 takes"},
      {"unknown command", [this] { command(0x99); }, "unknown command 0x99"},
      {"write to an unclaimed line", [this] { lgGpioWrite(chip_, 5, 1); },
       "write to GPIO 5, which is not claimed (lgpio claims it as an output on the fly)"},
      {"write to an input", [this] { lgGpioWrite(chip_, kBusyPin, 1); },
       "write to GPIO 24, which is claimed as an input (lgpio makes it an output on the fly)"},
      {"busy line read before its claim",
       [] {
         vpanel::reset();
         lgGpioRead(lgGpiochipOpen(0), kBusyPin);
       },
       "read of the busy line (GPIO 24) before it is claimed (lgpio claims it as an input on "
       "the fly)"},
      {"SPI use after close",
       [this] {
         lgSpiClose(spi_);
         send(0x12, 0);
       },
       "SPI use after close (handle 2)"},
      {"GPIO use after close",
       [this] {
         lgGpiochipClose(chip_);
         lgGpioRead(chip_, kBusyPin);
       },
       "GPIO chip use after close (handle 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(vpanel::Config{});
    c.act();
    EXPECT_EQ(violation_texts(), std::vector<std::string>{c.what});
    if (!vpanel::violations().empty()) {
      EXPECT_EQ(vpanel::violations()[0].event, vpanel::record().size() - 1);
    }
  }
}

TEST_F(PanelTest, DroppedBytesDoNotReachTheController) {
  command(0x10, {0x01});
  command(0x11, {0x07});
  lgGpioWrite(chip_, kResetPin, 0);
  command(0x4E, {0x09});
  EXPECT_EQ(vpanel::registers().data_entry, 0x03);
  EXPECT_EQ(vpanel::registers().x_counter, 0);
  // An unknown command's data is not reported again.
  pulse_reset();
  command(0x99, {1, 2, 3});
  EXPECT_EQ(vpanel::violations().size(), 5u);  // 0x11 + data, 0x4E + data, 0x99
}

TEST_F(PanelTest, CorrectSequenceHasNoViolationsAndEndsAsleep) {
  full_setup();
  write_bw(pattern_frame());
  show(0xF7);
  EXPECT_TRUE(vpanel::awake_after_use());
  command(0x10, {0x01});
  EXPECT_TRUE(vpanel::violations().empty());
  EXPECT_TRUE(vpanel::asleep());
  EXPECT_FALSE(vpanel::awake_after_use());
}

TEST(PanelUse, UnusedPanelIsNotReportedAwake) {
  vpanel::reset();
  const int chip = lgGpiochipOpen(0);
  lgGpioClaimOutput(chip, 0, kResetPin, 0);
  EXPECT_FALSE(vpanel::asleep());
  EXPECT_FALSE(vpanel::awake_after_use());
}

TEST_F(PanelTest, InstantBusyIsHighForTwoReads) {
  EXPECT_EQ(lgGpioRead(chip_, kBusyPin), 0);  // power-on: idle
  for (uint8_t code : {0x12, 0x20}) {
    SCOPED_TRACE(code);
    const std::size_t from = vpanel::record().size();
    command(code);
    EXPECT_EQ(lgGpioRead(chip_, kBusyPin), 1);
    EXPECT_EQ(lgGpioRead(chip_, kBusyPin), 1);
    EXPECT_EQ(lgGpioRead(chip_, kBusyPin), 0);
    EXPECT_EQ(lgGpioRead(chip_, kBusyPin), 0);
    const auto& record = vpanel::record();
    ASSERT_EQ(record.size(), from + 4);  // dc, command, and two folded reads
    EXPECT_EQ(record[from + 2].result, 1);
    EXPECT_EQ(record[from + 2].repeat, 2u);
    EXPECT_EQ(record[from + 3].result, 0);
    EXPECT_EQ(record[from + 3].repeat, 2u);
  }
}

TEST_F(PanelTest, StuckBusyStaysHighOnceRaised) {
  vpanel::Config config;
  config.busy = vpanel::Busy::Stuck;
  start(config);
  EXPECT_EQ(lgGpioRead(chip_, kBusyPin), 0);
  command(0x12);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(lgGpioRead(chip_, kBusyPin), 1);
  pulse_reset();
  EXPECT_EQ(lgGpioRead(chip_, kBusyPin), 1);
  EXPECT_EQ(vpanel::record()[vpanel::record().size() - 4].repeat, 1000u);
  // It is the line that is stuck: the controller still takes bytes.
  command(0x10, {0x01});
  EXPECT_TRUE(vpanel::asleep());
  EXPECT_TRUE(vpanel::violations().empty());
}

// A hardware reset ends what the controller was busy with, as it does on the panel.
TEST_F(PanelTest, ResetEndsABusyPeriod) {
  for (const vpanel::Busy busy : {vpanel::Busy::Instant, vpanel::Busy::Realistic}) {
    SCOPED_TRACE(static_cast<int>(busy));
    vpanel::Config config;
    config.busy = busy;
    start(config);
    command(0x22, {0xF7});
    command(0x20);
    EXPECT_EQ(lgGpioRead(chip_, kBusyPin), 1);
    pulse_reset();
    EXPECT_EQ(lgGpioRead(chip_, kBusyPin), 0);
    command(0x10, {0x01});
    EXPECT_TRUE(vpanel::asleep());
    EXPECT_TRUE(vpanel::violations().empty());
  }
}

// Realistic busy times are lower bounds measured on the record's own clock.
TEST_F(PanelTest, RealisticBusyLastsAboutAsLongAsThePanel) {
  vpanel::Config config;
  config.busy = vpanel::Busy::Realistic;
  start(config);
  struct Case {
    std::function<void()> start;
    uint64_t at_least_ms;
  };
  const Case cases[] = {{[&] { command(0x12); }, 10},
                        {[&] {
                           command(0x22, {0x91});
                           command(0x20);
                         },
                         200},
                        {[&] {
                           command(0x22, {0xFF});
                           command(0x20);
                         },
                         400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at_least_ms);
    c.start();
    const uint64_t raised = vpanel::record().back().time_ns;
    EXPECT_EQ(lgGpioRead(chip_, kBusyPin), 1);
    // Bounded, so that a line that never drops fails instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (lgGpioRead(chip_, kBusyPin) == 1) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "busy line did not drop";
    }
    const uint64_t dropped = vpanel::record().back().time_ns;
    EXPECT_GE(dropped - raised, c.at_least_ms * 1000000);
  }
  EXPECT_TRUE(vpanel::violations().empty());
}

TEST_F(PanelTest, DeepSleepIgnoresTheBusUntilTheResetLineRises) {
  full_setup();
  write_bw({0xAB});
  command(0x10, {0x01});
  ASSERT_TRUE(vpanel::asleep());
  command(0x11, {0x03});
  EXPECT_EQ(vpanel::registers().data_entry, 0x01);

  lgGpioWrite(chip_, kResetPin, 0);
  EXPECT_TRUE(vpanel::asleep());  // the rising edge wakes it, not the low level
  lgGpioWrite(chip_, kResetPin, 1);
  EXPECT_FALSE(vpanel::asleep());
  // Registers and RAM are as they were.
  EXPECT_EQ(vpanel::registers().data_entry, 0x01);
  EXPECT_EQ(vpanel::registers().x_counter, 1);
  EXPECT_EQ(vpanel::ram_bw()[295 * 16], 0xAB);

  command(0x10, {0x00});  // mode 0 is normal operation
  EXPECT_FALSE(vpanel::asleep());
}

TEST_F(PanelTest, ResetPulseBreaksOffACommand) {
  full_setup();
  send(0x24, 0);
  send(0x11, 1);
  pulse_reset();
  send(0x22, 1);
  EXPECT_EQ(violation_texts(),
            std::vector<std::string>{"data byte 0x22 with no command before it"});
  EXPECT_EQ(vpanel::ram_bw()[295 * 16], 0x11);
  EXPECT_EQ(vpanel::ram_bw()[295 * 16 + 1], 0x00);
}

TEST_F(PanelTest, SoftwareResetRestoresAddressingAndKeepsTheRest) {
  command(0x01, {0x10, 0x00, 0x01});
  command(0x11, {0x06});
  command(0x44, {0x02, 0x05});
  command(0x45, {0x10, 0x00, 0x20, 0x00});
  command(0x4E, {0x03});
  command(0x4F, {0x11, 0x00});
  command(0x3C, {0x05});
  command(0x21, {0x00, 0x80});
  command(0x22, {0xC7});
  command(0x18, {0x80});
  command(0x1A, {0x64, 0x00});
  write_bw({0x5A});
  software_reset();

  const vpanel::Registers r = vpanel::registers();
  EXPECT_EQ(r.data_entry, 0x03);
  EXPECT_EQ(r.x_start, 0);
  EXPECT_EQ(r.x_end, 15);
  EXPECT_EQ(r.y_start, 0);
  EXPECT_EQ(r.y_end, 295);
  EXPECT_EQ(r.x_counter, 0);
  EXPECT_EQ(r.y_counter, 0);
  EXPECT_EQ(r.gates, 0x127);
  EXPECT_EQ(r.scan, 0);
  // As last written.
  EXPECT_EQ(r.border, 0x05);
  EXPECT_EQ(r.update1[0], 0x00);
  EXPECT_EQ(r.update1[1], 0x80);
  EXPECT_EQ(r.update2, 0xC7);
  EXPECT_EQ(r.temp_sensor, 0x80);
  EXPECT_EQ(r.temperature[0], 0x64);
  EXPECT_EQ(r.temperature[1], 0x00);
  EXPECT_EQ(vpanel::ram_bw()[0x11 * 16 + 3], 0x5A);  // RAM is kept
}

TEST_F(PanelTest, CommandsDecodeWhatWasSentOnThePanelChannel) {
  const std::size_t from = vpanel::record().size();
  command(0x44, {0x04, 0x0B});
  command(0x12);
  command(0x11);  // sent while busy: still part of what was sent
  // Another channel of the bus has nothing attached; a failed write sent nothing.
  const int other = lgSpiOpen(0, 1, 8000000, 0);
  const char byte = 0x33;
  lgSpiWrite(other, &byte, 1);
  lgSpiWrite(99, &byte, 1);
  send(0x01, 1);  // data of 0x11

  const auto commands = vpanel::commands(from);
  std::vector<std::string> lines;
  for (const auto& c : commands) lines.push_back(vpanel::format(c));
  EXPECT_EQ(lines, (std::vector<std::string>{"0x44: 04 0B", "0x12", "0x11: 01"}));
  EXPECT_EQ(commands[0].event, from + 1);
  EXPECT_EQ(vpanel::record()[commands[2].event].bytes, Bytes{0x11});
  // Starting later leaves out what came before, including a command's earlier data.
  EXPECT_EQ(vpanel::commands(commands[0].event + 2).size(), 2u);
}

TEST(Format, ShortDataInFullLongDataAsItsCount) {
  struct Case {
    Bytes data;
    std::size_t max;
    const char* text;
  };
  const Case cases[] = {{{}, 8, "0x24"},
                        {{0x04, 0x0B}, 8, "0x24: 04 0B"},
                        {Bytes(8, 0xFF), 8, "0x24: FF FF FF FF FF FF FF FF"},
                        {Bytes(9, 0xFF), 8, "0x24: <9 bytes>"},
                        {Bytes(4736, 0), 8, "0x24: <4736 bytes>"},
                        {{0x01, 0x02}, 1, "0x24: <2 bytes>"}};
  for (const Case& c : cases) {
    EXPECT_EQ(vpanel::format(vpanel::Command{0x24, c.data, 0}, c.max), c.text);
  }
}

TEST(CommandNames, KnownCommandsHaveNamesOthersNone) {
  EXPECT_STREQ(vpanel::command_name(0x44), "RAM X window");
  EXPECT_STREQ(vpanel::command_name(0x24), "write black/white RAM");
  EXPECT_EQ(vpanel::command_name(0x99), nullptr);
}

}  // namespace
