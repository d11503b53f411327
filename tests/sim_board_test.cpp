// The virtual panel's lgpio surface and record: chips and handles, line claims, reads and
// writes, error results, failure injection, the buses that only record, the sleeps, and the
// folding of the driver's busy-wait spins and 1 ms pauses.
#include <gtest/gtest.h>
#include <lgpio.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "virtual_panel.h"

namespace {

using Ints = std::vector<int>;
using vpanel::Op;

// Gives the newest event, so the record must hold at least one call since the last reset. A check
// through it belongs directly after the call under test, because a further recorded call takes
// over the back place.
const vpanel::Event& last() { return vpanel::record().back(); }

TEST(Chips, OpenAsTheBoardIsConfigured) {
  struct Case {
    bool chip0_opens, chip4_opens;
    int chip;
    bool opens;
  };
  // Chips 1 and -1 are refused even with both settings true, so only 0 and 4 can open, each under
  // its own setting.
  const Case cases[] = {{true, true, 0, true},   {true, true, 4, true},  {false, true, 0, false},
                        {true, false, 4, false}, {true, true, 1, false}, {true, true, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "chip " << c.chip << " " << c.chip0_opens << c.chip4_opens);
    vpanel::Config config;
    config.chip0_opens = c.chip0_opens;
    config.chip4_opens = c.chip4_opens;
    vpanel::reset(config);
    const int result = lgGpiochipOpen(c.chip);
    // The reset in each pass starts the handle counter again, so a successful open is handle 1 in
    // every case.
    EXPECT_EQ(result, c.opens ? 1 : LG_CANNOT_OPEN_CHIP);
    EXPECT_EQ(last().op, Op::GpiochipOpen);
    // A refused open is recorded as well, with the chip asked for and the error as its result.
    EXPECT_EQ(last().args, Ints{c.chip});
    EXPECT_EQ(last().result, result);
  }
}

TEST(Handles, OneCounterFromOneAtEachReset) {
  // The second pass expects the same values 1 to 6, which holds only if a reset restarts the
  // counter and drops the handles of the first pass.
  for (int session = 0; session < 2; session++) {
    vpanel::reset();
    EXPECT_EQ(lgGpiochipOpen(0), 1);
    EXPECT_EQ(lgGpiochipOpen(4), 2);
    // SPI, serial and I2C draw from the same counter as the chips, so a value names one open
    // device whatever its kind.
    EXPECT_EQ(lgSpiOpen(0, 0, 8000000, 0), 3);
    EXPECT_EQ(lgSerialOpen("/dev/ttyS0", 9600, 0), 4);
    EXPECT_EQ(lgI2cOpen(1, 0x3C, 0), 5);
    EXPECT_EQ(lgSpiClose(3), 0);
    EXPECT_EQ(lgSpiOpen(0, 0, 8000000, 0), 6);  // a closed value is not given out again
  }
}

// Each kind of handle serves only its own calls; anything else is lgpio's bad handle.
TEST(Handles, WrongOrUnknownHandleIsBad) {
  vpanel::reset();
  const int chip = lgGpiochipOpen(0);
  const int spi = lgSpiOpen(0, 0, 8000000, 0);
  const int serial = lgSerialOpen("/dev/ttyS0", 9600, 0);
  char byte = 0;
  // The handles are 1 for the chip, 2 for SPI and 3 for serial; each call below gets one of
  // another kind, or a value that was never given out.
  EXPECT_EQ(lgGpioClaimOutput(spi, 0, 17, 0), LG_BAD_HANDLE);
  EXPECT_EQ(lgGpioRead(serial, 17), LG_BAD_HANDLE);
  EXPECT_EQ(lgGpioWrite(77, 17, 1), LG_BAD_HANDLE);
  EXPECT_EQ(lgSpiWrite(chip, &byte, 1), LG_BAD_HANDLE);
  EXPECT_EQ(lgSpiRead(serial, &byte, 1), LG_BAD_HANDLE);
  EXPECT_EQ(lgSerialWriteByte(spi, 1), LG_BAD_HANDLE);
  EXPECT_EQ(lgTxPwm(spi, 18, 100.0f, 50.0f, 0, 0), LG_BAD_HANDLE);
  EXPECT_EQ(lgSpiClose(chip), LG_BAD_HANDLE);
  EXPECT_EQ(lgGpiochipClose(-78), LG_BAD_HANDLE);
  // A value that never named anything is the caller's bad luck, not a protocol fault.
  EXPECT_TRUE(vpanel::violations().empty());
}

TEST(Handles, UseAfterCloseIsAViolation) {
  vpanel::reset();
  const int chip = lgGpiochipOpen(0);
  const int spi = lgSpiOpen(0, 0, 8000000, 0);
  // Claimed only so that the close of the chip has a line to free.
  lgGpioClaimOutput(chip, 0, 17, 0);
  EXPECT_EQ(lgSpiClose(spi), 0);
  EXPECT_EQ(lgGpiochipClose(chip), 0);
  EXPECT_FALSE(vpanel::line(17).claimed);  // closing the chip frees its lines
  char byte = 0;
  // Each entry uses a handle closed above, and closing it a second time counts as a use too. The
  // lambdas hold the locals by reference, so they must run inside this test.
  const std::vector<std::function<int()>> uses = {
      [&] { return lgSpiWrite(spi, &byte, 1); }, [&] { return lgSpiRead(spi, &byte, 1); },
      [&] { return lgSpiClose(spi); },           [&] { return lgGpioWrite(chip, 17, 1); },
      [&] { return lgGpioRead(chip, 17); },      [&] { return lgGpioClaimInput(chip, 0, 24); },
      [&] { return lgGpiochipClose(chip); },     [&] { return lgTxPwm(chip, 18, 1, 1, 0, 0); }};
  for (std::size_t i = 0; i < uses.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(uses[i](), LG_BAD_HANDLE);
    // One more violation per call: after the third use there must be exactly three. It is an
    // ASSERT because the next lines index the list at i.
    ASSERT_EQ(vpanel::violations().size(), i + 1);
    // A violation names its event by index in the record. The refused call is itself recorded, so
    // right after it the index is that of the last event.
    EXPECT_EQ(vpanel::violations()[i].event, vpanel::record().size() - 1);
    EXPECT_NE(vpanel::violations()[i].what.find("use after close"), std::string::npos);
  }
}

// Starts each test from a fresh record with chip 0 open, so the tests need only claim the lines
// they use. The open itself is event 0 of the record.
class Lines : public testing::Test {
 protected:
  void SetUp() override {
    vpanel::reset();
    chip_ = lgGpiochipOpen(0);
  }
  int chip_ = -1;
};

TEST_F(Lines, ClaimsRememberFlagsAndInitialLevel) {
  EXPECT_EQ(lgGpioClaimOutput(chip_, 4, 17, 1), 0);
  EXPECT_EQ(lgGpioClaimInput(chip_, LG_SET_PULL_UP, 24), 0);
  // The arguments keep the order of the call: handle, flags, line.
  EXPECT_EQ(last().args, (Ints{chip_, LG_SET_PULL_UP, 24}));
  // Taken as values after both claims, so the checks below compare one state of each line.
  const vpanel::LineState out = vpanel::line(17), in = vpanel::line(24);
  EXPECT_TRUE(out.claimed && out.output);
  EXPECT_EQ(out.flags, 4);
  EXPECT_EQ(out.level, 1);
  EXPECT_TRUE(in.claimed && !in.output);
  EXPECT_EQ(in.flags, LG_SET_PULL_UP);
  EXPECT_FALSE(vpanel::line(25).claimed);
  // Asking for the state of a line that does not exist is allowed and answers unclaimed.
  EXPECT_FALSE(vpanel::line(99).claimed);
}

TEST_F(Lines, ReadsGiveTheLevelOfWhatDrivesTheLine) {
  lgGpioClaimOutput(chip_, 0, 17, 0);
  lgGpioClaimInput(chip_, LG_SET_PULL_UP, 5);
  lgGpioClaimInput(chip_, 0, 6);
  lgGpioClaimInput(chip_, LG_SET_PULL_UP, 24);
  EXPECT_EQ(lgGpioRead(chip_, 17), 0);
  lgGpioWrite(chip_, 17, 1);
  EXPECT_EQ(lgGpioRead(chip_, 17), 1);
  EXPECT_EQ(lgGpioRead(chip_, 5), 1);   // pulled up
  EXPECT_EQ(lgGpioRead(chip_, 6), 0);   // no bias
  EXPECT_EQ(lgGpioRead(chip_, 24), 0);  // the controller is idle at power-on
  // The state reports the level that a read gives, bias included, and not just levels set by a
  // claim or a write.
  EXPECT_EQ(vpanel::line(5).level, 1);
  EXPECT_TRUE(vpanel::violations().empty());
}

TEST_F(Lines, OnlyLinesZeroTo53Exist) {
  struct Case {
    int gpio;
    int claim;  // what a claim answers: lgpio's own check, or the kernel's refusal
  };
  for (const Case& c : {Case{-1, LG_NOT_PERMITTED}, Case{54, LG_UNEGPECTED_ERROR},
                        Case{55, LG_NOT_PERMITTED}, Case{1000, LG_NOT_PERMITTED}}) {
    SCOPED_TRACE(c.gpio);
    EXPECT_EQ(lgGpioClaimOutput(chip_, 0, c.gpio, 0), c.claim);
    EXPECT_EQ(lgGpioClaimInput(chip_, 0, c.gpio), c.claim);
    EXPECT_EQ(lgGpioRead(chip_, c.gpio), LG_BAD_GPIO);
    EXPECT_EQ(lgGpioWrite(chip_, c.gpio, 1), LG_BAD_GPIO);
    EXPECT_EQ(lgTxPwm(chip_, c.gpio, 1, 1, 0, 0), LG_BAD_GPIO);
  }
  // The two ends of the range, 0 and 53, must still be claimable.
  EXPECT_EQ(lgGpioClaimOutput(chip_, 0, 0, 0), 0);
  EXPECT_EQ(lgGpioClaimOutput(chip_, 0, 53, 0), 0);
}

// Each setting fails its own calls and nothing else.
TEST(FailureInjection, EachSettingFailsItsCalls) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop set whichever bool of Config the row names. `value` is the
    // state that causes the failure: false for the `_opens` settings, true for the `_fails` ones.
    bool vpanel::Config::*flag;
    bool value;
    std::function<int()> call;
    int result;
  };
  char buffer[4] = {};
  // Returns only the result of the read. The open and the claim before it must succeed, so that
  // the injected error can come from nothing but the read.
  auto claimed_read = [](int gpio) {
    const int chip = lgGpiochipOpen(0);
    lgGpioClaimInput(chip, LG_SET_PULL_UP, gpio);
    return lgGpioRead(chip, gpio);
  };
  auto serial = [] { return lgSerialOpen("/dev/ttyAMA0", 115200, 0); };
  // Each call opens what it needs itself, because the loop resets before every call and no handle
  // outlives that.
  const Case cases[] = {
      {"gpiochip0", &vpanel::Config::chip0_opens, false, [] { return lgGpiochipOpen(0); },
       LG_CANNOT_OPEN_CHIP},
      {"gpiochip4", &vpanel::Config::chip4_opens, false, [] { return lgGpiochipOpen(4); },
       LG_CANNOT_OPEN_CHIP},
      {"spi", &vpanel::Config::spi_opens, false, [] { return lgSpiOpen(0, 0, 8000000, 0); },
       LG_SPI_OPEN_FAILED},
      {"serial", &vpanel::Config::serial_opens, false, serial, LG_SERIAL_OPEN_FAILED},
      {"i2c", &vpanel::Config::i2c_opens, false, [] { return lgI2cOpen(1, 0x3C, 0); },
       LG_I2C_OPEN_FAILED},
      {"gpioread busy line", &vpanel::Config::gpio_read_fails, true,
       [&] { return claimed_read(24); }, vpanel::kInjectedReadError},
      {"gpioread other line", &vpanel::Config::gpio_read_fails, true,
       [&] { return claimed_read(5); }, vpanel::kInjectedReadError},
      {"spiread", &vpanel::Config::spi_read_fails, true,
       [&] { return lgSpiRead(lgSpiOpen(0, 0, 8000000, 0), buffer, 4); },
       vpanel::kInjectedReadError},
      {"serialread byte", &vpanel::Config::serial_read_fails, true,
       [&] { return lgSerialReadByte(serial()); }, vpanel::kInjectedReadError},
      {"serialread", &vpanel::Config::serial_read_fails, true,
       [&] { return lgSerialRead(serial(), buffer, 4); }, vpanel::kInjectedReadError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vpanel::Config config;
    config.serial_rx = "abc";  // there is data: the failure is the injected one
    config.*c.flag = c.value;
    vpanel::reset(config);
    EXPECT_EQ(c.call(), c.result);
    // The opens nested in a call are recorded before the call under test, so the last event is the
    // one that failed.
    EXPECT_EQ(last().result, c.result);
    EXPECT_TRUE(vpanel::violations().empty());
    // The same call works without the setting.
    config.*c.flag = !c.value;
    vpanel::reset(config);
    // Success differs by call: 0 or 1 for a line, 4 bytes from SPI, 3 from the serial read as only
    // "abc" is there, and a positive handle from an open. Not negative is what they share.
    EXPECT_GE(c.call(), 0);
  }
}

TEST(Spi, ReadsDeliverTheConfiguredByte) {
  vpanel::Config config;
  config.spi_rx_byte = 0x5A;
  vpanel::reset(config);
  const int spi = lgSpiOpen(0, 0, 8000000, 0);
  char buffer[3] = {};
  EXPECT_EQ(lgSpiRead(spi, buffer, 3), 3);
  // 0x5A is the ASCII code of 'Z', and every byte of a read is the configured one.
  EXPECT_EQ(std::string(buffer, 3), "ZZZ");
  // The arguments hold the handle and the count; the data delivered goes into `bytes`.
  EXPECT_EQ(last().args, (Ints{spi, 3}));
  EXPECT_EQ(last().bytes, (std::vector<uint8_t>{0x5A, 0x5A, 0x5A}));
}

TEST(Spi, NullBuffersTransferZerosAndBadCountsAreRefused) {
  vpanel::reset();
  const int spi = lgSpiOpen(0, 1, 8000000, 0);  // chip select 1: nothing attached
  char byte = 0;
  // A null buffer is not an error here: the write is recorded as that many zero bytes, and the
  // read below still reports its full count with nowhere to store it.
  EXPECT_EQ(lgSpiWrite(spi, nullptr, 2), 2);
  EXPECT_EQ(last().bytes, (std::vector<uint8_t>{0x00, 0x00}));
  EXPECT_EQ(lgSpiRead(spi, nullptr, 3), 3);
  EXPECT_EQ(lgSpiWrite(spi, &byte, -1), LG_BAD_SPI_COUNT);
  EXPECT_EQ(lgSpiRead(spi, &byte, -1), LG_BAD_SPI_COUNT);
  EXPECT_TRUE(vpanel::commands().empty());
  EXPECT_TRUE(vpanel::violations().empty());
}

TEST(Spi, OnlyTheBoardsDevicesOpen) {
  struct Case {
    int bus, channel;
    bool opens;
  };
  // One reset serves all five rows, so 0.0 is still open when 0.1 is opened.
  vpanel::reset();
  for (const Case& c : {Case{0, 0, true}, Case{0, 1, true}, Case{0, 2, false}, Case{1, 0, false},
                        Case{-1, 0, false}}) {
    SCOPED_TRACE(testing::Message() << c.bus << "." << c.channel);
    const int result = lgSpiOpen(c.bus, c.channel, 1000000, 0);
    if (c.opens) {
      EXPECT_GE(result, 0);
    } else {
      EXPECT_EQ(result, LG_SPI_OPEN_FAILED);
    }
  }
  vpanel::Config config;
  // The list replaces the default one instead of adding to it: 1.0 now opens and 0.1 no longer
  // does.
  config.spi_devices = {{1, 0}};  // an overlay that adds bus 1
  vpanel::reset(config);
  EXPECT_GE(lgSpiOpen(1, 0, 1000000, 0), 0);
  EXPECT_GE(lgSpiOpen(0, 0, 1000000, 0), 0);  // the panel's channel is always there
  EXPECT_EQ(lgSpiOpen(0, 1, 1000000, 0), LG_SPI_OPEN_FAILED);
}

TEST(Spi, OtherChannelsHaveNothingAttached) {
  vpanel::reset();
  const int chip = lgGpiochipOpen(0);
  // With the D/C line high the bytes below would count as data. The event still notes that level,
  // although the channel does not lead to the panel.
  lgGpioClaimOutput(chip, 0, vpanel::kDcPin, 1);
  const int other = lgSpiOpen(0, 1, 1000000, 0);
  const char bytes[] = {0x11, 0x03};
  EXPECT_EQ(lgSpiWrite(other, bytes, 2), 2);
  EXPECT_EQ(last().dc, 1);
  EXPECT_EQ(last().bytes, (std::vector<uint8_t>{0x11, 0x03}));
  EXPECT_TRUE(vpanel::commands().empty());
  EXPECT_TRUE(vpanel::violations().empty());  // data with no command, had it reached the panel
  EXPECT_FALSE(vpanel::awake_after_use());
}

TEST(Serial, DeliversItsBytesThenReportsNoData) {
  vpanel::Config config;
  config.serial_rx = "hello";
  vpanel::reset(config);
  const int serial = lgSerialOpen("/dev/ttyS0", 9600, 0);
  // The device path is kept in `text`, so `args` has only the speed and the flags.
  EXPECT_EQ(last().text, "/dev/ttyS0");
  EXPECT_EQ(last().args, (Ints{9600, 0}));
  // Single-byte and block reads take from the same queue: 'h' here, then "ell", then the 'o' that
  // is left.
  EXPECT_EQ(lgSerialReadByte(serial), 'h');
  char buffer[8] = {};
  EXPECT_EQ(lgSerialRead(serial, buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "ell");
  EXPECT_EQ(lgSerialRead(serial, buffer, 8), 1);  // only what is left
  EXPECT_EQ(buffer[0], 'o');
  EXPECT_EQ(last().bytes, std::vector<uint8_t>{'o'});
  // An empty queue gives kNoSerialData for both kinds of read, not a count of 0.
  EXPECT_EQ(lgSerialReadByte(serial), vpanel::kNoSerialData);
  EXPECT_EQ(lgSerialRead(serial, buffer, 8), vpanel::kNoSerialData);
  EXPECT_EQ(lgSerialOpen(nullptr, 9600, 0), LG_SERIAL_OPEN_FAILED);
}

TEST(Serial, WritesAreRecorded) {
  vpanel::reset();
  const int serial = lgSerialOpen("/dev/ttyS0", 9600, 0);
  EXPECT_EQ(lgSerialWriteByte(serial, 0xAB), 0);
  // For a single byte the second argument is the byte itself; for a block, below, it is the count.
  EXPECT_EQ(last().args, (Ints{serial, 0xAB}));
  EXPECT_EQ(last().bytes, std::vector<uint8_t>{0xAB});
  // A serial write answers 0 on success, while an SPI write answers the number of bytes.
  EXPECT_EQ(lgSerialWrite(serial, "hi", 2), 0);
  EXPECT_EQ(last().args, (Ints{serial, 2}));
  EXPECT_EQ(last().bytes, (std::vector<uint8_t>{'h', 'i'}));
  // Unlike SPI, serial does not take a null buffer as zeros: with a count of 2 it is refused.
  EXPECT_EQ(lgSerialWrite(serial, nullptr, 2), vpanel::kBadCount);
}

TEST(I2c, OnlyBusOneWithSevenBitAddresses) {
  vpanel::reset();
  EXPECT_GE(lgI2cOpen(1, 0x3C, 0), 0);
  EXPECT_EQ(last().args, (Ints{1, 0x3C, 0}));
  EXPECT_EQ(lgI2cOpen(0, 0x3C, 0), LG_I2C_OPEN_FAILED);
  // 0x80 is 128, one past 0x7F, the highest value that seven bits hold.
  EXPECT_EQ(lgI2cOpen(1, 0x80, 0), LG_I2C_OPEN_FAILED);
}

TEST(Pwm, RecordsItsArgumentsAsReceived) {
  vpanel::reset();
  const int chip = lgGpiochipOpen(0);
  EXPECT_EQ(lgTxPwm(chip, 18, 0.1f, 33.3f, 5, 7), 0);
  // Whole numbers and reals are kept apart: handle, line, offset and cycles here, frequency and
  // duty cycle in `reals`.
  EXPECT_EQ(last().args, (Ints{chip, 18, 5, 7}));
  // Compared as widened floats: 0.1f becomes about 0.1000000015 as a double, so a plain 0.1 would
  // not be equal.
  EXPECT_EQ(last().reals, (std::vector<double>{double(0.1f), double(33.3f)}));
}

TEST(Record, EveryCallInOrderWithItsTime) {
  vpanel::reset();
  const int chip = lgGpiochipOpen(0);
  lgGpioClaimOutput(chip, 0, 25, 0);
  lgGpioWrite(chip, 25, 1);
  lguSleep(0.25);
  usleep(10);
  const auto& record = vpanel::record();
  // Stops the test on a wrong size, because `ops` has five entries and the loop indexes it by the
  // size of the record.
  ASSERT_EQ(record.size(), 5u);
  const Op ops[] = {Op::GpiochipOpen, Op::ClaimOutput, Op::GpioWrite, Op::LguSleep, Op::Usleep};
  for (std::size_t i = 0; i < record.size(); i++) {
    EXPECT_EQ(record[i].op, ops[i]) << vpanel::op_name(record[i].op);
    EXPECT_EQ(record[i].repeat, 1u);
    if (i > 0) {
      // Equal times are allowed, as two calls can fall on the same clock reading.
      EXPECT_GE(record[i].time_ns, record[i - 1].time_ns);
    }
  }
  EXPECT_EQ(record[2].args, (Ints{chip, 25, 1}));
  // lguSleep takes seconds as a real and leaves `args` empty; usleep takes whole microseconds,
  // which go into `args`.
  EXPECT_EQ(record[3].reals, std::vector<double>{0.25});
  EXPECT_TRUE(record[3].args.empty());
  EXPECT_EQ(record[4].args, Ints{10});
  EXPECT_STREQ(vpanel::op_name(Op::SpiWrite), "lgSpiWrite");
}

// Only runs of the same call with the same outcome fold; anything in between starts a new event.
TEST(Record, BusySpinsAndPausesFold) {
  vpanel::reset();
  const int chip = lgGpiochipOpen(0);
  lgGpioClaimInput(chip, LG_SET_PULL_UP, 5);
  lgGpioClaimInput(chip, 0, 6);
  // The open and the two claims come first, so the expected events start at index 3.
  const std::size_t from = vpanel::record().size();
  for (int i = 0; i < 100000; i++) lgGpioRead(chip, 5);
  lgGpioRead(chip, 6);  // another line
  lgGpioRead(chip, 6);
  for (int i = 0; i < 800; i++) usleep(1000);
  usleep(500);  // another length
  // The same read as before the pauses, but a fold reaches only the event directly before it, so
  // this is a new event with a repeat of 1.
  lgGpioRead(chip, 6);
  lguSleep(0.1);  // lguSleep does not fold
  lguSleep(0.1);

  struct Expected {
    Op op;
    Ints args;
    uint64_t repeat;
  };
  const Expected expected[] = {{Op::GpioRead, {chip, 5}, 100000},
                               {Op::GpioRead, {chip, 6}, 2},
                               {Op::Usleep, {1000}, 800},
                               {Op::Usleep, {500}, 1},
                               {Op::GpioRead, {chip, 6}, 1},
                               {Op::LguSleep, {}, 1},
                               {Op::LguSleep, {}, 1}};
  const auto& record = vpanel::record();
  // Three events of setup and seven expected ones make 10, although more than 100,000 calls were
  // made.
  ASSERT_EQ(record.size(), from + std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(record[from + i].op, expected[i].op);
    EXPECT_EQ(record[from + i].args, expected[i].args);
    EXPECT_EQ(record[from + i].repeat, expected[i].repeat);
  }
}

TEST(Record, ResultChangeEndsAFold) {
  vpanel::reset();
  const int chip = lgGpiochipOpen(0);
  lgGpioClaimOutput(chip, 0, 17, 0);
  lgGpioRead(chip, 17);
  lgGpioRead(chip, 17);
  const uint64_t first = vpanel::record().back().time_ns;
  // Writing changes the level, and the write itself ends the fold; read again to compare.
  lgGpioWrite(chip, 17, 1);
  // The record is now open, claim, two folded reads, write, read: the fold is event 2, and this
  // read of level 1 is event 4.
  lgGpioRead(chip, 17);
  const auto& record = vpanel::record();
  EXPECT_EQ(record[2].repeat, 2u);
  EXPECT_EQ(record[2].time_ns, first);  // the time of the first call of the run
  EXPECT_EQ(record.back().result, 1);
}

TEST(Sleeps, RecordedAndSleptOnlyWhenAsked) {
  using Ms = std::chrono::milliseconds;
  struct Case {
    bool real_sleep;
    std::function<void()> sleep;
  };
  // The rows without real sleep ask for 2 s, so that a real one would stand out. The others ask
  // for 30 ms, written as 30000 microseconds and as 0.03 seconds.
  const Case cases[] = {{false, [] { usleep(2000000); }},
                        {false, [] { lguSleep(2.0); }},
                        {true, [] { usleep(30000); }},
                        {true, [] { lguSleep(0.03); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.real_sleep);
    vpanel::Config config;
    config.real_sleep = c.real_sleep;
    vpanel::reset(config);
    // A steady clock, so that a change of the system time cannot distort the measured span.
    const auto start = std::chrono::steady_clock::now();
    c.sleep();
    const auto took = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - start);
    if (c.real_sleep) {
      EXPECT_GE(took, Ms(30));
    } else {
      EXPECT_LT(took, Ms(1000));  // far below the 2 s asked for
    }
    // The sleep is recorded whether or not it is really slept, and it is the only event since the
    // reset of this pass.
    EXPECT_EQ(vpanel::record().size(), 1u);
  }
}

}  // namespace
