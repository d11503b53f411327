// The driver keeps its internals to itself: a program may define globals of the same names.
#include <gtest/gtest.h>

#include <cstdint>

#include "epd/2in9_epd.h"
#include "hal/lgpio_port.h"
#include "virtual_panel.h"

// A program's own global named like the driver's transfer buffer. Were the driver's exported,
// this file would not link.
uint8_t tmp[2] = {0xA5, 0x5A};

namespace {

TEST(DriverNames, AProgramsOwnTmpLinksAndIsLeftAlone) {
  Gpio_release();
  vpanel::reset();
  testing::internal::CaptureStdout();
  EPD_GPIO_Init();
  testing::internal::GetCapturedStdout();
  Epaper_Write_Command(0x12);
  EXPECT_EQ(tmp[0], 0xA5);
  EXPECT_EQ(tmp[1], 0x5A);
  const auto commands = vpanel::commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].code, 0x12);
}

}  // namespace
