// The hardware access layer when lgpio fails or nothing is open: failed claims and writes are
// kept for the driver (the first one), and no GPIO or SPI call goes out with a handle that the
// run does not hold.
#include <gtest/gtest.h>
#include <lgpio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hal/lgpio_port.h"
#include "virtual_panel.h"

namespace {

using vpanel::Op;

void start(const vpanel::Config& config = vpanel::Config{}) {
  Gpio_release();
  vpanel::reset(config);
}

// Opens the chip and, with `spi`, the channel, without the layer's messages.
void open_link(bool spi) {
  testing::internal::CaptureStdout();
  Lgpio_export();
  testing::internal::GetCapturedStdout();
  if (spi) LG_SPI_Init(0, 0, 8000000);
}

std::vector<Op> ops_since(std::size_t from) {
  std::vector<Op> ops;
  const auto& record = vpanel::record();
  for (std::size_t i = from; i < record.size(); i++) ops.push_back(record[i].op);
  return ops;
}

// Every GPIO and SPI operation of the layer, as a caller would use them.
void use_everything() {
  Lgpio_set_pinmode(17, 1);
  Lgpio_set_pinmode(24, 0);
  Lgpio_write_pin(17, 1);
  EXPECT_EQ(Lgpio_read_pin(24), LGPIO_READ_FAILED);
  const uint8_t bytes[] = {1, 2};
  LG_SPI_writebyte(0x12);
  LG_SPI_write_bytes(bytes, 2);
  EXPECT_EQ(LG_SPI_readbyte(), 0);
  LG_PWM(18, 1000.0f, 50.0f);
}

struct ClaimCase {
  const char* name;
  int fails;  // the line whose claim fails, -1 all
  int kept;   // the line of the fault kept
};

TEST(HalFaults, AFailedClaimIsKeptAndStillReturnsZero) {
  for (const ClaimCase& c :
       {ClaimCase{"all", -1, 17}, ClaimCase{"data/command", 25, 25}, ClaimCase{"busy", 24, 24}}) {
    SCOPED_TRACE(c.name);
    vpanel::Config config;
    config.claims_fail = c.fails == -1;
    config.claim_fails_gpio = c.fails;
    start(config);
    open_link(false);
    EXPECT_EQ(Lgpio_fault().failure, LGPIO_FAILURE_NONE);
    EXPECT_EQ(Lgpio_set_pinmode(17, 1), 0);
    EXPECT_EQ(Lgpio_set_pinmode(25, 1), 0);
    EXPECT_EQ(Lgpio_set_pinmode(24, 0), 0);
    const LgpioFault fault = Lgpio_fault();
    EXPECT_EQ(fault.failure, LGPIO_FAILURE_CLAIM);
    EXPECT_EQ(fault.pin, c.kept);
    EXPECT_EQ(fault.error, LG_GPIO_BUSY);
    EXPECT_STREQ(lguErrorText(fault.error), "GPIO busy");

    // A new start forgets it.
    vpanel::reset();
    open_link(false);
    EXPECT_EQ(Lgpio_fault().failure, LGPIO_FAILURE_NONE);
  }
}

TEST(HalFaults, WithoutAnOpenChipNothingReachesLgpio) {
  vpanel::Config config;
  config.chip0_opens = false;
  start(config);
  open_link(false);  // the chip fails; the channel is not opened
  EXPECT_FALSE(Lgpio_chip_open());
  EXPECT_FALSE(LG_SPI_open());
  const std::size_t from = vpanel::record().size();
  use_everything();
  EXPECT_EQ(ops_since(from), std::vector<Op>{});
  // The first of them is kept: a claim that could not be made.
  const LgpioFault fault = Lgpio_fault();
  EXPECT_EQ(fault.failure, LGPIO_FAILURE_CLAIM);
  EXPECT_EQ(fault.pin, 17);
  EXPECT_EQ(fault.error, LG_BAD_HANDLE);
}

// After Gpio_unexport the old handle numbers mean nothing: lgpio may give them to the next
// device it opens.
TEST(HalFaults, AfterUnexportNothingUsesTheClosedHandles) {
  start();
  open_link(true);
  EXPECT_TRUE(Lgpio_chip_open());
  EXPECT_TRUE(LG_SPI_open());
  Gpio_unexport();
  EXPECT_FALSE(Lgpio_chip_open());
  EXPECT_FALSE(LG_SPI_open());
  const std::size_t from = vpanel::record().size();
  use_everything();
  Gpio_unexport();  // a second release closes nothing again
  EXPECT_EQ(ops_since(from), std::vector<Op>{});
  EXPECT_TRUE(vpanel::violations().empty());
}

TEST(HalFaults, AFailedWriteIsKept) {
  struct Case {
    const char* name;
    int write_fails;  // the line whose writes fail, -1 none
    int pin;          // the line written
    int error;
  };
  for (const Case& c :
       {Case{"refused", 17, 17, LG_BAD_WRITE}, Case{"no such line", -1, 99, LG_BAD_GPIO}}) {
    SCOPED_TRACE(c.name);
    vpanel::Config config;
    config.gpio_write_fails_gpio = c.write_fails;
    start(config);
    open_link(false);
    Lgpio_set_pinmode(17, 1);
    Lgpio_set_pinmode(25, 1);
    Lgpio_write_pin(25, 1);
    EXPECT_EQ(Lgpio_fault().failure, LGPIO_FAILURE_NONE);
    Lgpio_write_pin(c.pin, 1);
    Lgpio_write_pin(25, 0);  // a later good write changes nothing
    const LgpioFault fault = Lgpio_fault();
    EXPECT_EQ(fault.failure, LGPIO_FAILURE_WRITE);
    EXPECT_EQ(fault.pin, c.pin);
    EXPECT_EQ(fault.error, c.error);
  }
}

}  // namespace
