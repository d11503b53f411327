// The demo on a Raspberry Pi 5, as the virtual board plays one: whatever the host is, the
// board test reports a Pi 5, so chip 4 opens and the run is otherwise the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/demo.h"
#include "hal/lgpio_port.h"
#include "virtual_panel.h"

namespace {

TEST(DemoOnPi5, OpensChipFourAndRunsToTheEnd) {
  Gpio_release();
  vpanel::Config config;
  config.board = vpanel::Board::Pi5;
  vpanel::reset(config);
  testing::internal::CaptureStdout();
  const int status = demo_run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "2.9inch epaper demo\r\nopen pi 5 gpiochip\nInit gpio for lgpio\r\nout of counting\n"
            "end\n");
  EXPECT_EQ(status, 0);

  std::vector<int> chips;
  for (const auto& event : vpanel::record()) {
    if (event.op == vpanel::Op::GpiochipOpen) chips.push_back(event.args.at(0));
  }
  EXPECT_EQ(chips, std::vector<int>{4});
  EXPECT_EQ(vpanel::frames().size(), 18u);
  EXPECT_TRUE(vpanel::violations().empty());
}

}  // namespace
