// The demonstration with the hardware failing under it, one injected fault a row: the exit
// status, what it prints, what the driver keeps as the fault, how the panel is left (asleep,
// awake where nothing could reach it any more, or never touched), the hardware released, no
// protocol violation, and no lgpio call with a handle that the run did not hold.
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "app/demo.h"
#include "busy_bound.h"
#include "epd/2in9_epd.h"
#include "hal/lgpio_port.h"
#include "virtual_panel.h"

namespace {

using vpanel::Op;

const std::string kStart = "2.9inch epaper demo\r\nopen pi gpiochip\nInit gpio for lgpio\r\n";
const std::string kLinkHint =
    "EPD: cannot reach the panel. Check that SPI is enabled and that this user may open "
    "/dev/gpiochip* and /dev/spidev0.0 without root (groups gpio and spi).";
const std::string kStopped = "EPD: demo stopped; check the panel's wiring and power.\n";

std::string claim_message(int gpio, const char* line) {
  return "EPD: cannot claim GPIO " + std::to_string(gpio) + ", the panel's " + line +
         " line: GPIO busy. Another program may hold the line; stop it and try again.";
}
const std::string kSpiMessage =
    "EPD: SPI write to the panel failed: spi xfer/read/write failed; nothing more is sent";
std::string write_message(int gpio, const char* line) {
  return "EPD: cannot set GPIO " + std::to_string(gpio) + ", the panel's " + line +
         " line: bad GPIO write; nothing more is sent to the panel";
}
const std::string kUnreadable =
    "EPD: cannot read the panel's busy line (GPIO 24); not waiting for it";
const std::string kTimeout =
    "EPD: the panel's busy line (GPIO 24) stayed high for 50 ms; giving up the wait";

enum class Panel {
  Untouched,  // no line written and no byte sent
  NoByte,     // reset, but no byte reached the controller
  Asleep,     // the failure path sent it to deep sleep
  Awake,      // used, then the link broke: nothing could tell it to sleep
};

struct FaultCase {
  const char* name;
  void (*inject)(vpanel::Config&);
  std::string output;  // all of standard output
  EpdFault fault;
  std::string message;  // EPD_FaultMessage()
  Panel panel;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

const FaultCase kCases[] = {
    {"every_claim_fails", [](vpanel::Config& c) { c.claims_fail = true; },
     kStart + claim_message(17, "reset") + "\n", EPD_FAULT_LINE_CLAIM, claim_message(17, "reset"),
     Panel::Untouched},
    {"data_command_line_held", [](vpanel::Config& c) { c.claim_fails_gpio = 25; },
     kStart + claim_message(25, "data/command") + "\n", EPD_FAULT_LINE_CLAIM,
     claim_message(25, "data/command"), Panel::Untouched},
    {"busy_line_held", [](vpanel::Config& c) { c.claim_fails_gpio = 24; },
     kStart + claim_message(24, "busy") + "\n", EPD_FAULT_LINE_CLAIM, claim_message(24, "busy"),
     Panel::Untouched},
    {"every_spi_write_fails", [](vpanel::Config& c) { c.spi_writes_fail_from = 1; },
     kStart + kSpiMessage + "\n" + kStopped, EPD_FAULT_SPI_WRITE, kSpiMessage, Panel::NoByte},
    // In the middle of the first picture's bytes.
    {"spi_writes_fail_from_the_3000th", [](vpanel::Config& c) { c.spi_writes_fail_from = 3000; },
     kStart + kSpiMessage + "\n" + kStopped, EPD_FAULT_SPI_WRITE, kSpiMessage, Panel::Awake},
    // The first write of the reset pulse.
    {"every_line_write_fails", [](vpanel::Config& c) { c.gpio_writes_fail = true; },
     kStart + write_message(17, "reset") + "\n" + kStopped, EPD_FAULT_LINE_WRITE,
     write_message(17, "reset"), Panel::NoByte},
    // The data/command level of the first command byte.
    {"data_command_line_write_fails", [](vpanel::Config& c) { c.gpio_write_fails_gpio = 25; },
     kStart + write_message(25, "data/command") + "\n" + kStopped, EPD_FAULT_LINE_WRITE,
     write_message(25, "data/command"), Panel::NoByte},
    {"busy_line_unreadable", [](vpanel::Config& c) { c.gpio_read_fails = true; },
     kStart + kUnreadable + "\n" + kStopped, EPD_FAULT_BUSY_UNREADABLE, kUnreadable, Panel::Asleep},
    {"busy_line_stuck", [](vpanel::Config& c) { c.busy = vpanel::Busy::Stuck; },
     kStart + kTimeout + "\n" + kStopped, EPD_FAULT_BUSY_TIMEOUT, kTimeout, Panel::Asleep},
    {"chip_does_not_open", [](vpanel::Config& c) { c.chip0_opens = false; },
     "2.9inch epaper demo\r\ngpiochip0 open failed\nInit gpio for lgpio\r\n" + kLinkHint + "\n",
     EPD_FAULT_LINK, kLinkHint, Panel::Untouched},
    {"board_test_cannot_run", [](vpanel::Config& c) { c.board = vpanel::Board::Unknown; },
     "2.9inch epaper demo\r\nThe Raspberry PI model is not determine!\nInit gpio for lgpio\r\n" +
         kLinkHint + "\n",
     EPD_FAULT_LINK, kLinkHint, Panel::Untouched},
    {"spi_does_not_open", [](vpanel::Config& c) { c.spi_opens = false; },
     kStart + "lgpio lib init failed! \r\n" + kLinkHint + "\n", EPD_FAULT_LINK, kLinkHint,
     Panel::Untouched},
};

// The GPIO chip and SPI handles the record hands to lgpio that the session did not hold at
// that moment: never opened, or already closed.
std::vector<std::string> foreign_handles() {
  std::map<int, bool> open;  // handle -> still open
  std::vector<std::string> misuse;
  const auto& record = vpanel::record();
  for (std::size_t i = 0; i < record.size(); i++) {
    const vpanel::Event& e = record[i];
    switch (e.op) {
      case Op::GpiochipOpen:
      case Op::SpiOpen:
        if (e.result >= 0) open[e.result] = true;
        break;
      case Op::GpiochipClose:
      case Op::SpiClose:
      case Op::ClaimOutput:
      case Op::ClaimInput:
      case Op::GpioRead:
      case Op::GpioWrite:
      case Op::SpiRead:
      case Op::SpiWrite:
      case Op::TxPwm: {
        const int handle = e.args.at(0);
        if (!open.count(handle) || !open[handle]) {
          misuse.push_back("#" + std::to_string(i) + " " + vpanel::op_name(e.op) + " handle " +
                           std::to_string(handle));
        }
        if (e.op == Op::GpiochipClose || e.op == Op::SpiClose) open[handle] = false;
        break;
      }
      default: break;
    }
  }
  for (const auto& [handle, still_open] : open) {
    if (still_open) misuse.push_back("handle " + std::to_string(handle) + " left open");
  }
  return misuse;
}

std::size_t count(Op op, bool succeeded_only = false) {
  std::size_t n = 0;
  for (const auto& e : vpanel::record()) {
    if (e.op == op && (!succeeded_only || e.result >= 0)) n += e.repeat;
  }
  return n;
}

class DemoFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(DemoFaults, StopsWithTheFaultAndLeavesThePanelSafe) {
  const FaultCase& c = GetParam();
  const testing_busy::ShortBusyBound bound;
  vpanel::Config config;
  c.inject(config);
  Gpio_release();
  vpanel::reset(config);
  testing::internal::CaptureStdout();
  const int status = demo_run();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(EPD_Fault(), c.fault);
  EXPECT_EQ(EPD_FaultMessage(), c.message);

  EXPECT_TRUE(vpanel::frames().empty());
  switch (c.panel) {
    case Panel::Untouched:
      EXPECT_EQ(count(Op::GpioWrite), 0u);
      EXPECT_EQ(count(Op::SpiWrite), 0u);
      break;
    case Panel::NoByte:
      EXPECT_EQ(count(Op::SpiWrite, true), 0u);
      EXPECT_FALSE(vpanel::awake_after_use());
      break;
    case Panel::Asleep: EXPECT_TRUE(vpanel::asleep()); break;
    case Panel::Awake:
      EXPECT_TRUE(vpanel::awake_after_use());
      // The first failed write is the last one: nothing more is tried.
      EXPECT_EQ(count(Op::SpiWrite) - count(Op::SpiWrite, true), 1u);
      break;
  }
  EXPECT_EQ(vpanel::violations().size(), 0u) << vpanel::violations().front().what;
  EXPECT_EQ(foreign_handles(), std::vector<std::string>{});
  for (int gpio : {EPD_RST_PIN, EPD_DC_PIN, EPD_BUSY_PIN}) {
    EXPECT_FALSE(vpanel::line(gpio).claimed) << "GPIO " << gpio << " still claimed";
  }
}

INSTANTIATE_TEST_SUITE_P(Injected, DemoFaults, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

// A whole demonstration, the hardware released at its end.
void run_to_the_end() {
  Gpio_release();
  vpanel::reset();
  testing::internal::CaptureStdout();
  const int status = demo_run();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0);
}

// A finished run, then a second start-up whose board test cannot run: the chip handle of the
// first run is closed, and nothing may use it again (lgpio hands out handle numbers anew).
TEST(DemoFaults, SecondStartUpUsesNoStaleHandle) {
  ASSERT_NO_FATAL_FAILURE(run_to_the_end());

  vpanel::Config config;
  config.board = vpanel::Board::Unknown;
  vpanel::reset(config);
  testing::internal::CaptureStdout();
  EPD_GPIO_Init();
  EPD_HW_Init();
  EPD_Shutdown();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(EPD_Fault(), EPD_FAULT_LINK);
  EXPECT_EQ(foreign_handles(), std::vector<std::string>{});
  EXPECT_EQ(count(Op::ClaimOutput) + count(Op::GpioWrite) + count(Op::SpiWrite), 0u);
}

// After the hardware is released, a panel operation sends nothing and says why once.
TEST(DemoFaults, OperationAfterReleaseSendsNothing) {
  ASSERT_NO_FATAL_FAILURE(run_to_the_end());
  const std::size_t from = vpanel::record().size();
  testing::internal::CaptureStdout();
  EPD_HW_Init();
  EPD_WhiteScreen_White();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "EPD: the panel's link is not open: EPD_GPIO_Init opens it, Gpio_unexport closes it\n");
  EXPECT_EQ(EPD_Fault(), EPD_FAULT_LINK);
  EXPECT_EQ(vpanel::record().size(), from);
}

}  // namespace
