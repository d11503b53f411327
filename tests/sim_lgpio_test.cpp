// Where the virtual panel answers as the real lgpio does although a simpler stand-in would
// not: SPI counts and spidev's buffer, failing reads, lines used before their claim, a second
// output claim, the time a chip takes to close. Also the failures a test can inject into line
// claims and SPI writes, lguErrorText, and the board test answered by the configured board.
#include <gtest/gtest.h>
#include <lgpio.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "virtual_panel.h"

namespace {

using Strings = std::vector<std::string>;
using vpanel::Op;

// Keeps the texts and drops the record index of each violation, so that expectations need not know
// how many events came before.
Strings violation_texts() {
  Strings texts;
  for (const auto& v : vpanel::violations()) texts.push_back(v.what);
  return texts;
}

// The panel's bus with its lines claimed, as the driver has it.
struct Bus {
  int chip = lgGpiochipOpen(0);
  int spi = lgSpiOpen(0, 0, 8000000, 0);
  // Reset starts high, so the controller takes bytes at once, and data/command starts low, so
  // whatever is written counts as commands until a test changes it. The results of the claims are
  // not looked at, which lets tests with injected failures use Bus too.
  Bus() {
    lgGpioClaimOutput(chip, 0, vpanel::kResetPin, 1);
    lgGpioClaimOutput(chip, 0, vpanel::kDcPin, 0);
    lgGpioClaimInput(chip, LG_SET_PULL_UP, vpanel::kBusyPin);
  }
  int write(int count) {
    // The buffer holds at least one byte even for a count of 0, so that data() points at real
    // memory and the count is the one thing wrong. The filler 0x24 is a command that may be
    // repeated without a violation.
    std::vector<char> bytes(static_cast<std::size_t>(std::max(count, 1)), 0x24);
    return lgSpiWrite(spi, bytes.data(), count);
  }
};

// One call on a fresh Bus with its return value and the complete list of violations it causes, in
// order. An empty list means that there must be none.
struct Row {
  const char* call;
  std::function<int(Bus&)> act;
  int result;
  Strings violations;
  // May be null when the result and the violations say enough.
  std::function<void(Bus&)> check;  // what else must hold afterwards
};

// For calls that were refused: no command reached the controller, and the last event in the record
// carries no bytes.
void nothing_sent(Bus&) {
  EXPECT_TRUE(vpanel::commands().empty());
  EXPECT_TRUE(vpanel::record().back().bytes.empty());
}

TEST(RealLgpio, EachCallAnswersAsTheLibraryDoes) {
  // Two limits apply to a write. A count of 0 or 65537 is refused as a bad count, with no
  // violation; 4097 passes that check and fails in the transfer, which is also noted as a
  // violation; 4096 goes through whole.
  const Row rows[] = {
      {"lgSpiWrite of 0 bytes",
       [](Bus& b) { return b.write(0); },
       LG_BAD_SPI_COUNT,
       {},
       nothing_sent},
      {"lgSpiWrite of 65537 bytes",
       [](Bus& b) { return b.write(65537); },
       LG_BAD_SPI_COUNT,
       {},
       nothing_sent},
      {"lgSpiWrite of 4097 bytes",
       [](Bus& b) { return b.write(4097); },
       LG_SPI_XFER_FAILED,
       {"transfer of 4097 bytes exceeds spidev's 4096-byte buffer"},
       nothing_sent},
      {"lgSpiWrite of 4096 bytes",
       [](Bus& b) { return b.write(4096); },
       4096,
       {},
       [](Bus&) {
         ASSERT_EQ(vpanel::commands().size(), 4096u);  // the D/C line is low: all commands
       }},
      {"lgGpioRead that fails",
       [](Bus& b) {
         // A setting takes effect through reset(), which starts a new session. The Bus opened
         // before it belongs to the old one, so it is replaced before the read.
         vpanel::Config config;
         config.gpio_read_fails = true;
         vpanel::reset(config);
         b = Bus{};
         return lgGpioRead(b.chip, vpanel::kBusyPin);
       },
       LG_BAD_READ,
       {},
       nullptr},
      {"lgGpioWrite of a line not claimed",
       [](Bus& b) { return lgGpioWrite(b.chip, 5, 1); },
       0,
       {"write to GPIO 5, which is not claimed (lgpio claims it as an output on the fly)"},
       [](Bus&) {
         EXPECT_TRUE(vpanel::line(5).claimed && vpanel::line(5).output);
         EXPECT_EQ(vpanel::line(5).level, 1);
       }},
      {"lgGpioWrite of an input",
       [](Bus& b) { return lgGpioWrite(b.chip, vpanel::kBusyPin, 1); },
       0,
       {"write to GPIO 24, which is claimed as an input (lgpio makes it an output on the fly)"},
       [](Bus& b) {
         EXPECT_TRUE(vpanel::line(vpanel::kBusyPin).output);
         EXPECT_EQ(lgGpioRead(b.chip, vpanel::kBusyPin), 1);  // now reads what it drives
       }},
      {"lgGpioRead of a line not claimed",
       [](Bus& b) {
         lgGpioWrite(b.chip, vpanel::kResetPin, 1);
         return lgGpioRead(b.chip, 7);
       },
       0,
       {"read of GPIO 7, which is not claimed (lgpio claims it as an input on the fly)"},
       [](Bus&) { EXPECT_TRUE(vpanel::line(7).claimed && !vpanel::line(7).output); }},
      {"lgGpioClaimOutput of a line claimed as output",
       [](Bus& b) { return lgGpioClaimOutput(b.chip, 0, vpanel::kResetPin, 0); },
       0,
       {},
       [](Bus& b) {
         // The reset line stays high: no reset edge reaches the controller.
         EXPECT_EQ(vpanel::line(vpanel::kResetPin).level, 1);
         // The second claim asked for level 0. Reading 1 shows that its level was ignored,
         // although the call returned 0 as if it had worked.
         EXPECT_EQ(lgGpioRead(b.chip, vpanel::kResetPin), 1);
         const char reset = 0x12;
         EXPECT_EQ(lgSpiWrite(b.spi, &reset, 1), 1);
         EXPECT_EQ(vpanel::commands().size(), 1u);
       }},
      {"lgGpioClaimInput of an output",
       [](Bus& b) { return lgGpioClaimInput(b.chip, LG_SET_PULL_UP, vpanel::kDcPin); },
       0,
       {},
       [](Bus&) { EXPECT_FALSE(vpanel::line(vpanel::kDcPin).output); }},
      {"lgGpioClaimInput again with other flags",
       [](Bus& b) {
         // The first claim has no pull-up and the second asks for one. The second returns 0 but
         // changes nothing, so the open line keeps reading 0.
         lgGpioClaimInput(b.chip, 0, 5);
         return lgGpioClaimInput(b.chip, LG_SET_PULL_UP, 5);
       },
       0,
       {},
       [](Bus& b) {
         EXPECT_EQ(vpanel::line(5).flags, 0);  // no new request: still no pull-up
         EXPECT_EQ(lgGpioRead(b.chip, 5), 0);
       }},
      {"lgGpioClaimOutput of a line another handle holds",
       [](Bus&) { return lgGpioClaimOutput(lgGpiochipOpen(0), 0, vpanel::kDcPin, 1); },
       LG_GPIO_BUSY,
       {},
       [](Bus&) { EXPECT_EQ(vpanel::line(vpanel::kDcPin).level, 0); }},
      {"lgGpioClaimInput of a line another handle holds",
       [](Bus&) { return lgGpioClaimInput(lgGpiochipOpen(0), 0, vpanel::kResetPin); },
       LG_GPIO_BUSY,
       {},
       [](Bus&) { EXPECT_TRUE(vpanel::line(vpanel::kResetPin).output); }},
      {"lgGpioWrite of a line another handle holds",
       [](Bus&) { return lgGpioWrite(lgGpiochipOpen(0), vpanel::kResetPin, 0); },
       LG_GPIO_BUSY,
       {},
       [](Bus&) { EXPECT_EQ(vpanel::line(vpanel::kResetPin).level, 1); }},
      {"lgGpioClaimOutput of line 54 on a 54-line chip",
       [](Bus& b) { return lgGpioClaimOutput(b.chip, 0, 54, 0); },
       LG_UNEGPECTED_ERROR,
       {},
       nullptr},
      {"lgGpioClaimOutput of line 200",
       [](Bus& b) { return lgGpioClaimOutput(b.chip, 0, 200, 0); },
       LG_NOT_PERMITTED,
       {},
       nullptr},
      {"lgSpiWrite of 0 bytes on a bad handle",
       [](Bus&) {
         // The handle is wrong as well, but the count is checked first, so the answer is the bad
         // count and not a bad handle.
         const char byte = 0;
         return lgSpiWrite(12345, &byte, 0);
       },
       LG_BAD_SPI_COUNT,
       {},
       nothing_sent},
      {"lgSpiWrite with no buffer and a count of 1",
       [](Bus& b) { return lgSpiWrite(b.spi, nullptr, 1); },
       1,
       {"unknown command 0x00"},  // the zero byte the kernel sent reached the controller
       [](Bus&) { EXPECT_EQ(vpanel::record().back().bytes, std::vector<uint8_t>{0x00}); }},
      {"lgSpiRead of 0 bytes",
       [](Bus& b) {
         char byte = 0;
         return lgSpiRead(b.spi, &byte, 0);
       },
       LG_BAD_SPI_COUNT,
       {},
       nullptr},
      {"lgSpiRead of 4097 bytes",
       [](Bus& b) {
         // The buffer is large enough for the whole count, so the failure comes from spidev's
         // limit, which holds for reads as it does for writes.
         std::vector<char> bytes(4097);
         return lgSpiRead(b.spi, bytes.data(), 4097);
       },
       LG_SPI_XFER_FAILED,
       {"transfer of 4097 bytes exceeds spidev's 4096-byte buffer"},
       nullptr},
      {"lgSpiOpen of a channel with no device",
       [](Bus&) { return lgSpiOpen(0, 2, 8000000, 0); },
       LG_SPI_OPEN_FAILED,
       {},
       nullptr},
  };
  // A reset and a new Bus for each row keep claims, levels and violations of one row out of the
  // next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    vpanel::reset();
    Bus bus;
    EXPECT_EQ(row.act(bus), row.result);
    // Compared before the row's check runs, because a check may make lgpio calls of its own.
    EXPECT_EQ(violation_texts(), row.violations);
    if (row.check) row.check(bus);
  }
}

// lgpio's close of a chip takes about 100 ms; the virtual panel takes as long only when its
// timing is realistic.
TEST(RealLgpio, ClosingAChipTakesAsLongOnlyInRealisticTiming) {
  using Ms = std::chrono::milliseconds;
  for (const bool realistic : {true, false}) {
    SCOPED_TRACE(realistic);
    vpanel::Config config;
    config.real_sleep = realistic;
    vpanel::reset(config);
    // Opened before the clock starts, so that the close alone is timed.
    const int chip = lgGpiochipOpen(0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lgGpiochipClose(chip), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    if (realistic) {
      EXPECT_GE(took, Ms(100));
    } else {
      EXPECT_LT(took, Ms(100));
    }
  }
}

TEST(InjectedFailures, LineClaimsFailAsWhenAnotherProgramHoldsTheLine) {
  // With all set, every claim fails; otherwise the claim of the one line in gpio fails, and -1
  // stands for no line.
  struct Case {
    bool all;
    int gpio;         // claim_fails_gpio
    Strings failing;  // of the three panel lines
  };
  const Case cases[] = {{true, -1, {"17", "25", "24"}}, {false, 25, {"25"}}, {false, -1, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gpio);
    vpanel::Config config;
    config.claims_fail = c.all;
    config.claim_fails_gpio = c.gpio;
    vpanel::reset(config);
    const int chip = lgGpiochipOpen(0);
    Strings failing;
    // The order of this list is the order in which failing lines are collected, and the expected
    // texts follow it: 17, 25, 24.
    for (int gpio : {17, 25, 24}) {
      const int result = gpio == 24 ? lgGpioClaimInput(chip, LG_SET_PULL_UP, gpio)
                                    : lgGpioClaimOutput(chip, 0, gpio, 0);
      if (result == LG_GPIO_BUSY) failing.push_back(std::to_string(gpio));
      // Ties the panel's view to the result. A refused claim must leave the line unclaimed, and an
      // error other than busy would not slip through as a success.
      EXPECT_EQ(vpanel::line(gpio).claimed, result == 0);
    }
    EXPECT_EQ(failing, c.failing);
    // Claiming on the fly fails the same way.
    if (c.all) {
      // The line was never claimed here, so the write has to claim it first, and that claim is
      // refused.
      EXPECT_EQ(lgGpioWrite(chip, 17, 1), LG_GPIO_BUSY);
    }
  }
}

TEST(InjectedFailures, LineWritesFailAndLeaveTheLineAsItWas) {
  struct Case {
    bool all;
    int gpio;                  // gpio_write_fails_gpio
    std::vector<int> results;  // of writing 1 to GPIO 17, then 25
  };
  const Case cases[] = {{true, -1, {LG_BAD_WRITE, LG_BAD_WRITE}},
                        {false, 25, {0, LG_BAD_WRITE}},
                        {false, -1, {0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gpio);
    vpanel::Config config;
    config.gpio_writes_fail = c.all;
    config.gpio_write_fails_gpio = c.gpio;
    vpanel::reset(config);
    Bus bus;  // claims 17 high and 25 low
    lgGpioWrite(bus.chip, 17, 0);
    const std::vector<int> results = {lgGpioWrite(bus.chip, 17, 1), lgGpioWrite(bus.chip, 25, 1)};
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(vpanel::line(25).level, c.results[1] == 0 ? 1 : 0);
    // An injected failure is the hardware's doing, so it must not count against the program as a
    // violation.
    EXPECT_TRUE(vpanel::violations().empty());
  }
}

TEST(InjectedFailures, SpiWritesFailFromTheNthOnAndSendNothing) {
  struct Case {
    // Counted from 1, with 0 for no failure. With 3, writes one and two succeed and writes three
    // to five fail, so two commands arrive.
    uint64_t from;
    std::vector<int> results;  // of five one-byte writes
  };
  const Case cases[] = {
      {0, {1, 1, 1, 1, 1}}, {1, {-48, -48, -48, -48, -48}}, {3, {1, 1, -48, -48, -48}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    vpanel::Config config;
    config.spi_writes_fail_from = c.from;
    vpanel::reset(config);
    Bus bus;
    std::vector<int> results;
    for (int i = 0; i < 5; i++) {
      // Repeating 0x11 without its data byte is no violation, so the list checked below stays
      // empty even when five of them get through.
      const char code = 0x11;
      results.push_back(lgSpiWrite(bus.spi, &code, 1));
    }
    EXPECT_EQ(results, c.results);
    std::size_t sent = 0;
    for (int r : results) sent += r > 0;
    EXPECT_EQ(vpanel::commands().size(), sent);
    EXPECT_TRUE(vpanel::violations().empty());
  }
}

TEST(ErrorText, EveryCodeHasLgpiosOwnText) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {0, "No error"},
      {LG_BAD_HANDLE, "unknown handle"},
      {LG_NOT_PERMITTED, "GPIO operation not permitted"},
      {LG_GPIO_IN_USE, "GPIO already in use"},
      {LG_I2C_OPEN_FAILED, "can not open I2C device"},
      {LG_SERIAL_OPEN_FAILED, "can not open serial device"},
      {LG_SPI_OPEN_FAILED, "can not open SPI device"},
      {LG_BAD_SPI_COUNT, "bad SPI count"},
      {LG_SPI_XFER_FAILED, "spi xfer/read/write failed"},
      {LG_BAD_GPIO_NUMBER, "bad GPIO number"},
      {LG_BAD_READ, "bad GPIO read"},
      {LG_BAD_WRITE, "bad GPIO write"},
      {LG_CANNOT_OPEN_CHIP, "can not open gpiochip"},
      {LG_GPIO_BUSY, "GPIO busy"},
      {LG_GPIO_NOT_ALLOCATED, "GPIO not allocated"},
      {LG_TOO_MANY_GPIOS, "too many GPIO"},
      {LG_UNEGPECTED_ERROR, "unexpected error"},
      {LG_GPIO_NOT_AN_OUTPUT, "GPIO not set as an output"},
      {-9999, "unknown error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(lguErrorText(c.code), c.text);
  }
  // The virtual panel's own conditions have codes of their own, outside lgpio's, and texts
  // that say whose they are.
  for (int own : {vpanel::kBadCount, vpanel::kNoSerialData}) {
    SCOPED_TRACE(own);
    EXPECT_LT(own, -200);
    // Searching backwards from position 0 can match at the very start or not at all, which makes
    // this a test for the prefix.
    EXPECT_EQ(std::string(lguErrorText(own)).rfind("virtual panel: ", 0), 0u);
  }
}

// Reads to the end of the stream. A line longer than the buffer comes in pieces of 127 characters
// that are joined again. The caller still has to close the stream.
std::string read_all(FILE* stream) {
  std::string text;
  char buffer[128];
  while (std::fgets(buffer, sizeof buffer, stream)) text += buffer;
  return text;
}

TEST(BoardTest, TheConfiguredBoardAnswersTheBoardCommand) {
  struct Case {
    vpanel::Board board;
    bool starts;
    const char* output;
    // In the form wait() gives it, with the exit code in the second byte: 1 << 8 is a command that
    // ended with 1.
    int status;  // of pclose
  };
  const Case cases[] = {
      {vpanel::Board::Pi5, true, "Model\t\t: Raspberry Pi 5 Model B Rev 1.0\n", 0},
      {vpanel::Board::Pi4, true, "", 1 << 8},
      {vpanel::Board::Unknown, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.board));
    vpanel::Config config;
    config.board = c.board;
    vpanel::reset(config);
    FILE* stream = popen(vpanel::kBoardCommand, "r");
    ASSERT_EQ(stream != nullptr, c.starts);
    // Checked before the case without a stream is left, because a popen that fails is recorded
    // too.
    EXPECT_EQ(vpanel::record().back().op, Op::Popen);
    EXPECT_EQ(vpanel::record().back().text, vpanel::kBoardCommand);
    if (!stream) continue;
    EXPECT_EQ(read_all(stream), c.output);
    EXPECT_EQ(pclose(stream), c.status);
    EXPECT_EQ(vpanel::record().back().op, Op::Pclose);
  }
}

// Only that one command: anything else is the C library's business and is not recorded.
TEST(BoardTest, OtherCommandsRunAsUsual) {
  // Empties the record, so that the check at the end sees nothing but what this test caused.
  vpanel::reset();
  FILE* stream = popen("echo other", "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(read_all(stream), "other\n");
  EXPECT_EQ(pclose(stream), 0);
  EXPECT_TRUE(vpanel::record().empty());
}

// A stream the board test opened before a reset still closes as the board test's.
TEST(BoardTest, StreamOutlivesAReset) {
  vpanel::Config config;
  config.board = vpanel::Board::Pi5;
  vpanel::reset(config);
  FILE* stream = popen(vpanel::kBoardCommand, "r");
  ASSERT_NE(stream, nullptr);
  // The stream is still open across this reset. Its pclose below must be recognised although the
  // session that opened it is gone.
  vpanel::reset();
  EXPECT_EQ(pclose(stream), 0);
}

}  // namespace
