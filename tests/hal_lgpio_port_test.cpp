// The hardware access layer against the virtual panel: board test and chip choice, line
// claims, reads, SPI, sleeps, release, and the serial, I2C and PWM wrappers.
#include <gtest/gtest.h>
#include <lgpio.h>

#include <string>
#include <vector>

#include "hal/lgpio_port.h"
#include "virtual_panel.h"

namespace {

using vpanel::Op;

// Where the calls of interest begin in the virtual panel's record.
std::size_t mark = 0;

// Copies the calls recorded from `mark` on, so the result stays as it is while later calls add to
// the record. `mark` must not lie beyond the end of the record, which is why start() sets it back
// to 0 together with the panel's reset.
std::vector<vpanel::Event> since_mark() {
  const auto& record = vpanel::record();
  return std::vector<vpanel::Event>(record.begin() + mark, record.end());
}

// Keeps the order of the calls, so index 0 is the earliest match since `mark` and back() the
// latest.
std::vector<vpanel::Event> events(Op op) {
  std::vector<vpanel::Event> found;
  for (const auto& event : since_mark()) {
    if (event.op == op) found.push_back(event);
  }
  return found;
}

// Gives each test a released layer, zeroed handles and a freshly configured virtual panel. A test
// that needs another configuration calls start() again, which replaces the default one that SetUp
// installed.
class HalTest : public testing::Test {
 protected:
  void SetUp() override { start(vpanel::Config{}); }

  void start(const vpanel::Config& config) {
    // The release runs before the panel's reset, so closes left over from an earlier test are made
    // against the old panel state and are not counted in this test.
    Gpio_release();  // forget what an earlier test opened
    // A release leaves the old numbers in these globals. Without the zeroing, a handle from an
    // earlier test could pass for one that this test obtained.
    Gpio_handle = SPI_handle = UART_handle = I2C_handle = 0;
    vpanel::reset(config);
    mark = 0;
  }

  // Runs Lgpio_export and returns what it printed.
  std::string export_board(int32_t* result) {
    // The capture must be ended by GetCapturedStdout before another begins, because googletest
    // allows one capture of stdout at a time.
    testing::internal::CaptureStdout();
    *result = Lgpio_export();
    return testing::internal::GetCapturedStdout();
  }

  // Opens a chip the way the panel driver does, for the tests that need one.
  void open_chip() {
    int32_t result;
    export_board(&result);
    // A fatal assertion in a helper leaves only the helper. The calling test would go on, with
    // `mark` not moved.
    ASSERT_EQ(result, 0);
    // From here since_mark() and events() leave out the board test and the chip's open, so a test
    // sees just its own calls.
    mark = vpanel::record().size();
  }
};

// One board and the outcome expected of it. `chips_tried` lists the chip numbers in the order they
// are opened, empty when no open is attempted, and `printed` is the whole output, not a part of
// it.
struct BoardCase {
  const char* name;
  vpanel::Board board;
  bool chip0_opens;
  bool chip4_opens;
  std::vector<int> chips_tried;
  const char* printed;
  int32_t result;
};

class BoardTest : public HalTest, public testing::WithParamInterface<BoardCase> {};

// The virtual board answers the board test, so these hold on any host, a Pi 5 among them.
TEST_P(BoardTest, ChoosesAndOpensTheChipOfTheBoard) {
  const BoardCase& c = GetParam();
  vpanel::Config config;
  config.board = c.board;
  config.chip0_opens = c.chip0_opens;
  config.chip4_opens = c.chip4_opens;
  start(config);
  // Has to follow start(), which zeroes the handle.
  Gpio_handle = 1234;  // shows whether the open wrote it

  int32_t result;
  EXPECT_EQ(export_board(&result), c.printed);
  EXPECT_EQ(result, c.result);

  // The fixed command, once, and its stream closed again when it started.
  const auto tests = events(Op::Popen);
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].text, "cat /proc/cpuinfo | grep 'Pi 5'");
  EXPECT_EQ(tests[0].result < 0, c.board == vpanel::Board::Unknown);
  // A command that did not start has no stream to close, so Unknown expects no Pclose and the
  // other boards exactly one.
  EXPECT_EQ(events(Op::Pclose).size(), tests[0].result < 0 ? 0u : 1u);

  std::vector<int> tried;
  for (const auto& open : events(Op::GpiochipOpen)) tried.push_back(open.args.at(0));
  EXPECT_EQ(tried, c.chips_tried);
  if (c.chips_tried.empty()) {
    EXPECT_EQ(Gpio_handle, 1234);
  } else {
    // The open's return value is stored even when it is an error: if chip 4 fails, the result is
    // -1 and the handle holds the negative code.
    EXPECT_EQ(Gpio_handle, events(Op::GpiochipOpen).back().result);
    EXPECT_EQ(Gpio_handle < 0, c.result < 0);
  }
}

using vpanel::Board;
// In both failure cases the other chip could be opened, so a fallback would show up as a second
// entry in the list of chips tried. The case names become part of the test names, so they must be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Boards, BoardTest,
    testing::Values(
        BoardCase{"Pi5", Board::Pi5, true, true, {4}, "open pi 5 gpiochip\n", 0},
        BoardCase{"OtherBoard", Board::Pi4, true, true, {0}, "open pi gpiochip\n", 0},
        BoardCase{
            "Chip4FailsNoSecondTry", Board::Pi5, true, false, {4}, "gpiochip4 open failed\n", -1},
        BoardCase{
            "Chip0FailsNoSecondTry", Board::Pi4, false, true, {0}, "gpiochip0 open failed\n", -1},
        BoardCase{"CommandCannotStart",
                  Board::Unknown,
                  true,
                  true,
                  {},
                  "The Raspberry PI model is not determine!\n",
                  -1}),
    [](const testing::TestParamInfo<BoardCase>& info) { return info.param.name; });

struct ClaimCase {
  int32_t mode;
  Op op;                  // the claim made, or GpioRead for none
  std::vector<int> args;  // after the handle
};

TEST_F(HalTest, ClaimsLinesByMode) {
  const ClaimCase cases[] = {
      {1, Op::ClaimOutput, {0, 17, 0}},  // no flags, low from the claim on
      {0, Op::ClaimInput, {32, 24}},     // pull-up bias
      {2, Op::GpioRead, {}},
      {-1, Op::GpioRead, {}},
  };
  for (const ClaimCase& c : cases) {
    // A fresh start for each mode, so a line claimed in one case is not still claimed in the next.
    SCOPED_TRACE(c.mode);
    start(vpanel::Config{});
    open_chip();
    const int32_t pin = c.mode == 0 ? 24 : 17;
    // The return value is 0 for the unknown modes 2 and -1 too; only the record shows that they
    // claim nothing.
    EXPECT_EQ(Lgpio_set_pinmode(pin, c.mode), 0);
    const auto record = since_mark();
    if (c.op == Op::GpioRead) {
      EXPECT_TRUE(record.empty());
      EXPECT_FALSE(vpanel::line(pin).claimed);
      continue;
    }
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(record[0].op, c.op);
    // The handle is known only once the chip is open, so it is put in front here: mode 1 expects
    // {Gpio_handle, 0, 17, 0}, that is handle, flags, line and first level.
    std::vector<int> expected{Gpio_handle};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(record[0].args, expected);
    EXPECT_TRUE(vpanel::line(pin).claimed);
    EXPECT_EQ(vpanel::line(pin).output, c.mode == 1);
    EXPECT_EQ(vpanel::line(pin).level, 0);
  }
}

TEST_F(HalTest, ReadsAndWritesLevels) {
  open_chip();
  Lgpio_set_pinmode(17, 1);
  Lgpio_set_pinmode(24, 0);
  Lgpio_write_pin(17, 1);
  EXPECT_EQ(vpanel::line(17).level, 1);
  EXPECT_EQ(Lgpio_read_pin(24), 0);  // an idle panel out of reset
  // An output line can be read back as well and gives the level last written.
  EXPECT_EQ(Lgpio_read_pin(17), 1);
  EXPECT_TRUE(vpanel::violations().empty());
}

TEST_F(HalTest, FailingReadsGiveNoLevel) {
  vpanel::Config config;
  config.gpio_read_fails = true;
  config.spi_read_fails = true;
  start(config);
  open_chip();
  Lgpio_set_pinmode(24, 0);
  // A level is 0 or 1; an error must not pass for either.
  EXPECT_EQ(Lgpio_read_pin(24), LGPIO_READ_FAILED);
  LG_SPI_Init(0, 0, 8000000);
  // Unlike the pin read, a failed SPI read has no code of its own here; it gives 0, which a zero
  // byte would give too.
  EXPECT_EQ(LG_SPI_readbyte(), 0);
}

TEST_F(HalTest, SpiTransfers) {
  vpanel::Config config;
  config.spi_rx_byte = 0xA5;
  start(config);
  // No chip is opened first: the SPI channel does not depend on the GPIO chip.
  LG_SPI_Init(0, 0, 8000000);
  const auto opens = events(Op::SpiOpen);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].args, (std::vector<int>{0, 0, 8000000, 0}));
  EXPECT_EQ(SPI_handle, opens[0].result);
  EXPECT_GE(SPI_handle, 0);

  LG_SPI_writebyte(0x12);
  const uint8_t bytes[] = {1, 2, 3};
  LG_SPI_write_bytes(bytes, 3);
  EXPECT_EQ(LG_SPI_readbyte(), 0xA5);
  const auto writes = events(Op::SpiWrite);
  // The single byte also goes out as an ordinary SPI write, of length 1, and the read adds none,
  // which makes two.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].bytes, (std::vector<uint8_t>{0x12}));
  EXPECT_EQ(writes[1].bytes, (std::vector<uint8_t>{1, 2, 3}));  // one transfer of three
  EXPECT_EQ(writes[1].args, (std::vector<int>{SPI_handle, 3}));
}

TEST_F(HalTest, SpiOpenFailureLeavesTheCode) {
  vpanel::Config config;
  config.spi_opens = false;
  start(config);
  LG_SPI_Init(0, 0, 8000000);
  EXPECT_EQ(SPI_handle, LG_SPI_OPEN_FAILED);
}

TEST_F(HalTest, DelayPassesSecondsToLgpio) {
  delay(800);
  delay(0);
  const auto sleeps = events(Op::LguSleep);
  ASSERT_EQ(sleeps.size(), 2u);
  // Milliseconds become seconds: 800 / 1000 = 0.8. The comparison is exact, so a division in
  // single precision would fail it. A delay of 0 still makes its call.
  EXPECT_EQ(sleeps[0].reals, (std::vector<double>{0.8}));
  EXPECT_EQ(sleeps[1].reals, (std::vector<double>{0.0}));
}

TEST_F(HalTest, UnexportClosesSpiThenChipAndKeepsHandles) {
  open_chip();
  LG_SPI_Init(0, 0, 8000000);
  const int32_t chip = Gpio_handle, spi = SPI_handle;
  // Moves past the SPI open, so that the two closes are all that is left to see.
  mark = vpanel::record().size();

  Gpio_unexport();
  const auto record = since_mark();
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0].op, Op::SpiClose);
  EXPECT_EQ(record[0].args, (std::vector<int>{spi}));
  EXPECT_EQ(record[1].op, Op::GpiochipClose);
  EXPECT_EQ(record[1].args, (std::vector<int>{chip}));
  EXPECT_EQ(Gpio_handle, chip);
  EXPECT_EQ(SPI_handle, spi);
}

TEST_F(HalTest, ReleaseClosesOnlyWhatOpened) {
  vpanel::Config config;
  config.chip0_opens = false;
  start(config);
  int32_t result;
  export_board(&result);
  LG_SPI_Init(0, 0, 8000000);
  Gpio_release();
  // `mark` is still 0, so this covers the whole run: the chip's failed open left nothing to close,
  // while the channel did open.
  EXPECT_EQ(events(Op::GpiochipClose).size(), 0u);
  ASSERT_EQ(events(Op::SpiClose).size(), 1u);
  EXPECT_EQ(events(Op::SpiClose)[0].args, (std::vector<int>{SPI_handle}));

  Gpio_release();  // nothing is left open
  EXPECT_EQ(events(Op::SpiClose).size(), 1u);
}

TEST_F(HalTest, SerialWrappersPassArgumentsUnchanged) {
  vpanel::Config config;
  // One byte is waiting, so the first read below returns 0x41 and the second finds nothing.
  config.serial_rx = "\x41";
  start(config);
  LG_UART_Init("/dev/ttyS0", 115200);
  const auto opens = events(Op::SerialOpen);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].text, "/dev/ttyS0");
  EXPECT_EQ(opens[0].args, (std::vector<int>{115200, 0}));
  EXPECT_EQ(UART_handle, opens[0].result);

  LG_UART_writebyte(0xAB);
  const uint8_t bytes[] = {'h', 'i'};
  LG_UART_writebytes(bytes, 2);
  EXPECT_EQ(events(Op::SerialWriteByte).at(0).args, (std::vector<int>{UART_handle, 0xAB}));
  EXPECT_EQ(events(Op::SerialWrite).at(0).bytes, (std::vector<uint8_t>{'h', 'i'}));

  EXPECT_EQ(LG_UART_readbyte(), 0x41);
  EXPECT_LT(LG_UART_readbyte(), 0);  // nothing left: lgpio's code, not a byte
  uint8_t buffer[4] = {};
  LG_UART_readbytes(buffer, 4);
  EXPECT_EQ(events(Op::SerialRead).at(0).args, (std::vector<int>{UART_handle, 4}));
}

TEST_F(HalTest, SerialFailuresReachTheCaller) {
  vpanel::Config config;
  config.serial_opens = false;
  start(config);
  LG_UART_Init("/dev/ttyS0", 9600);
  EXPECT_EQ(UART_handle, LG_SERIAL_OPEN_FAILED);
  // With no open port, the read returns the code that the failed open left in UART_handle.
  EXPECT_EQ(LG_UART_readbyte(), LG_SERIAL_OPEN_FAILED);
  // The failed open's code is no handle: nothing goes to lgpio with it.
  uint8_t buffer[2] = {'a', 'b'};
  LG_UART_writebyte(0x55);
  LG_UART_writebytes(buffer, 2);
  LG_UART_readbytes(buffer, 2);
  EXPECT_TRUE(events(Op::SerialWriteByte).empty());
  EXPECT_TRUE(events(Op::SerialReadByte).empty());
  EXPECT_TRUE(events(Op::SerialWrite).empty());
  EXPECT_TRUE(events(Op::SerialRead).empty());
  // The refused read leaves the caller's buffer as it was.
  EXPECT_EQ(buffer[0], 'a');

  config.serial_opens = true;
  config.serial_read_fails = true;
  // A byte is waiting, so the negative result comes from the failing read and not from an empty
  // line.
  config.serial_rx = "x";
  start(config);
  LG_UART_Init("/dev/ttyS0", 9600);
  const int32_t code = LG_UART_readbyte();
  EXPECT_LT(code, 0);
  EXPECT_EQ(code, events(Op::SerialReadByte).at(0).result);
}

TEST_F(HalTest, I2cOpensBusOneWithNoFlags) {
  LG_I2C_Init(0x3C);
  const auto opens = events(Op::I2cOpen);
  ASSERT_EQ(opens.size(), 1u);
  // Bus, device address and flags, in lgpio's order; the caller chooses only the address.
  EXPECT_EQ(opens[0].args, (std::vector<int>{1, 0x3C, 0}));
  EXPECT_EQ(I2C_handle, opens[0].result);

  vpanel::Config config;
  config.i2c_opens = false;
  start(config);
  LG_I2C_Init(0x3C);
  EXPECT_EQ(I2C_handle, LG_I2C_OPEN_FAILED);
}

TEST_F(HalTest, PwmRunsContinuouslyInSinglePrecision) {
  open_chip();
  LG_PWM(18, 0.1f, 33.3f);
  const auto pwm = events(Op::TxPwm);
  ASSERT_EQ(pwm.size(), 1u);
  // A cycle count of 0 makes lgpio repeat the pulses until told otherwise.
  EXPECT_EQ(pwm[0].args, (std::vector<int>{Gpio_handle, 18, 0, 0}));  // offset 0, cycles 0
  // The float values themselves, not their double-precision neighbours.
  EXPECT_EQ(pwm[0].reals, (std::vector<double>{double(0.1f), double(33.3f)}));
  // LG_PWM makes no claim of its own for the line.
  EXPECT_TRUE(events(Op::ClaimOutput).empty());
}

}  // namespace
