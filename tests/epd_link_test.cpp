// The two links against the virtual panel: every panel operation sends the same commands with
// the same data and leaves the same RAM planes and frames in both; the block link keeps to one
// data/command write per command's data and to transfers spidev accepts, and sleeps between
// busy polls.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "busy_bound.h"
#include "epd/2in9_epd.h"
#include "hal/lgpio_port.h"
#include "virtual_panel.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vpanel::Op;

// A frame whose every row differs, so misplaced rows show.
Bytes pattern(std::size_t size, int seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; i++) bytes[i] = static_cast<uint8_t>(i * 7 + i / 16 + seed);
  return bytes;
}

const Bytes kFrame = pattern(EPD_FRAME_BYTES, 0);
const Bytes kPrevious = pattern(EPD_FRAME_BYTES, 9);
const Bytes kGlyphs[5] = {pattern(256, 1), pattern(256, 2), pattern(256, 3), pattern(256, 4),
                          pattern(256, 5)};

struct Operation {
  const char* name;
  void (*run)();
};

void PrintTo(const Operation& operation, std::ostream* out) { *out << operation.name; }

// Every panel operation, each after the set-up it belongs with.
const Operation kOperations[] = {
    {"full_setup", [] { EPD_HW_Init(); }},
    {"fast_setup", [] { EPD_HW_Init_Fast(); }},
    {"drawing_setup", [] { EPD_HW_Init_GUI(); }},
    {"update",
     [] {
       EPD_HW_Init();
       EPD_Update();
     }},
    {"update_fast",
     [] {
       EPD_HW_Init_Fast();
       EPD_Update_Fast();
     }},
    {"part_update",
     [] {
       EPD_HW_Init();
       EPD_Part_Update();
     }},
    {"white_screen_all",
     [] {
       EPD_HW_Init();
       EPD_WhiteScreen_ALL(kFrame.data());
     }},
    {"white_screen_all_fast",
     [] {
       EPD_HW_Init_Fast();
       EPD_WhiteScreen_ALL_Fast(kFrame.data());
     }},
    {"display",
     [] {
       EPD_HW_Init_GUI();
       EPD_Display(kFrame.data());
     }},
    {"white_screen_white",
     [] {
       EPD_HW_Init();
       EPD_WhiteScreen_White();
     }},
    {"deep_sleep",
     [] {
       EPD_HW_Init();
       EPD_DeepSleep();
     }},
    {"base_map",
     [] {
       EPD_HW_Init();
       EPD_SetRAMValue_BaseMap(kFrame.data());
     }},
    {"one_window",
     [] {
       EPD_HW_Init();
       EPD_Dis_Part(37, 10, kGlyphs[0].data(), 8, 16);
     }},
    // 295 rows of 16 bytes: a window larger than one transfer of the block link.
    {"one_large_window",
     [] {
       EPD_HW_Init();
       EPD_Dis_Part(0, 1, kFrame.data(), 295, 128);
     }},
    {"five_windows",
     [] {
       EPD_HW_Init();
       EPD_SetRAMValue_BaseMap(kFrame.data());
       EPD_Dis_Part_myself(32, 92, kGlyphs[0].data(), 32, 124, kGlyphs[1].data(), 32, 164,
                           kGlyphs[2].data(), 32, 206, kGlyphs[3].data(), 32, 238,
                           kGlyphs[4].data(), 32, 64);
     }},
    {"second_ram",
     [] {
       EPD_HW_Init();
       EPD_WriteSecondRAM(kFrame.data());
     }},
    {"whole_screen_partial",
     [] {
       EPD_HW_Init();
       EPD_Dis_Part_Frame(kPrevious.data(), kFrame.data());
     }},
    {"data_block",
     [] {
       EPD_HW_Init();
       Epaper_Write_Command(0x24);
       Epaper_Write_Data_Block(kFrame.data(), EPD_FRAME_BYTES);
     }},
    {"byte_writers",
     [] {
       Lgpio_write_pin(EPD_RST_PIN, 1);  // out of reset, so that the panel listens
       Epaper_Write_Command(0x3C);
       Epaper_Write_Data(0x05);
     }},
};

// What an operation left behind, as far as the panel can tell.
struct Outcome {
  std::vector<std::string> protocol;  // reset edges, busy waits, commands with short data
  std::vector<vpanel::Command> commands;
  Bytes bw, red;
  std::vector<Bytes> frames;
  std::vector<std::string> violations;
};

Outcome run_in(EpdLink link, const Operation& operation) {
  Gpio_release();
  vpanel::reset();
  EPD_SetLink(link);
  testing::internal::CaptureStdout();
  EPD_GPIO_Init();
  testing::internal::GetCapturedStdout();
  operation.run();
  EPD_SetLink(EPD_LINK_BYTE);

  Outcome outcome;
  outcome.protocol = vpanel::protocol_lines();
  outcome.commands = vpanel::commands();
  outcome.bw.assign(vpanel::ram_bw(), vpanel::ram_bw() + vpanel::kPlaneBytes);
  outcome.red.assign(vpanel::ram_red(), vpanel::ram_red() + vpanel::kPlaneBytes);
  for (const auto& frame : vpanel::frames()) outcome.frames.push_back(frame.bw);
  for (const auto& violation : vpanel::violations()) outcome.violations.push_back(violation.what);
  return outcome;
}

class BothLinks : public testing::TestWithParam<Operation> {};

TEST_P(BothLinks, SendTheSameCommandsAndLeaveTheSameRam) {
  const Outcome bytes = run_in(EPD_LINK_BYTE, GetParam());
  const Outcome block = run_in(EPD_LINK_BLOCK, GetParam());

  EXPECT_EQ(block.protocol, bytes.protocol);
  ASSERT_EQ(block.commands.size(), bytes.commands.size());
  for (std::size_t k = 0; k < bytes.commands.size(); k++) {
    EXPECT_EQ(block.commands[k].code, bytes.commands[k].code) << "command " << k;
    EXPECT_EQ(block.commands[k].data, bytes.commands[k].data) << "command " << k;
  }
  EXPECT_TRUE(block.bw == bytes.bw) << "black/white plane differs";
  EXPECT_TRUE(block.red == bytes.red) << "second plane differs";
  EXPECT_TRUE(block.frames == bytes.frames) << "frames differ";
  EXPECT_EQ(block.violations, std::vector<std::string>{});
  EXPECT_EQ(bytes.violations, std::vector<std::string>{});
}

// In the block link, between one command byte and the next, the data/command line is written
// once (high) when the command has data, and no transfer is larger than spidev takes.
TEST_P(BothLinks, BlockLinkWritesTheDataCommandLineOncePerCommand) {
  run_in(EPD_LINK_BLOCK, GetParam());
  const auto& record = vpanel::record();
  const auto commands = vpanel::commands();
  for (std::size_t k = 0; k < commands.size(); k++) {
    SCOPED_TRACE("command " + std::to_string(k) + " " + vpanel::format(commands[k]));
    const std::size_t end = k + 1 < commands.size() ? commands[k + 1].event - 1 : record.size();
    int dc_writes = 0, data_bytes = 0;
    for (std::size_t i = commands[k].event + 1; i < end; i++) {
      const vpanel::Event& e = record[i];
      if (e.op == Op::GpioWrite && e.args.at(1) == EPD_DC_PIN) {
        EXPECT_EQ(e.args.at(2), 1);
        dc_writes++;
      }
      if (e.op == Op::SpiWrite) {
        EXPECT_LE(e.args.at(1), EPD_MAX_TRANSFER);
        EXPECT_EQ(e.result, e.args.at(1));
        data_bytes += e.args.at(1);
      }
    }
    EXPECT_EQ(dc_writes, commands[k].data.empty() ? 0 : 1);
    EXPECT_EQ(data_bytes, static_cast<int>(commands[k].data.size()));
    // The command byte itself goes low, on its own.
    const vpanel::Event& dc = record.at(commands[k].event - 1);
    EXPECT_EQ(dc.op, Op::GpioWrite);
    EXPECT_EQ(dc.args.at(2), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, BothLinks, testing::ValuesIn(kOperations),
                         [](const testing::TestParamInfo<Operation>& info) {
                           return std::string(info.param.name);
                         });

TEST(Link, ByteLinkIsTheDefault) {
  EXPECT_EQ(EPD_Link(), EPD_LINK_BYTE);
  EPD_SetLink(EPD_LINK_BLOCK);
  EXPECT_EQ(EPD_Link(), EPD_LINK_BLOCK);
  EPD_SetLink(EPD_LINK_BYTE);
}

// The sleeps between the polls of one busy wait, in order: the block link sleeps 1 ms after
// each busy read, the byte link never.
std::vector<double> sleeps_between_polls(EpdLink link) {
  Gpio_release();
  vpanel::reset();  // instant busy: high for two reads
  EPD_SetLink(link);
  testing::internal::CaptureStdout();
  EPD_GPIO_Init();
  testing::internal::GetCapturedStdout();
  Lgpio_write_pin(EPD_RST_PIN, 1);  // out of reset, so that the panel listens
  const std::size_t from = vpanel::record().size();
  EPD_Update();
  EPD_SetLink(EPD_LINK_BYTE);

  std::vector<double> sleeps;
  const auto& record = vpanel::record();
  for (std::size_t i = from; i < record.size(); i++) {
    if (record[i].op == Op::LguSleep) {
      EXPECT_EQ(record[i - 1].op, Op::GpioRead);
      EXPECT_EQ(record[i - 1].result, 1);
      sleeps.push_back(record[i].reals.at(0));
    }
  }
  return sleeps;
}

TEST(Link, BlockLinkSleepsBetweenBusyPolls) {
  EXPECT_EQ(sleeps_between_polls(EPD_LINK_BLOCK), (std::vector<double>{0.001, 0.001}));
  EXPECT_EQ(sleeps_between_polls(EPD_LINK_BYTE), std::vector<double>{});
}

TEST(Link, BlockLinkKeepsTheBusyBoundAndItsMessage) {
  const testing_busy::ShortBusyBound bound;
  vpanel::Config config;
  config.busy = vpanel::Busy::Stuck;
  config.real_sleep = true;  // so that the bound passes in 1 ms sleeps, not in a spin
  Gpio_release();
  vpanel::reset(config);
  EPD_SetLink(EPD_LINK_BLOCK);
  testing::internal::CaptureStdout();
  EPD_GPIO_Init();
  testing::internal::GetCapturedStdout();
  Lgpio_write_pin(EPD_RST_PIN, 1);
  testing::internal::CaptureStdout();
  EPD_Update();
  EPD_SetLink(EPD_LINK_BYTE);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "EPD: the panel's busy line (GPIO 24) stayed high for 50 ms; giving up the wait\n");
  EXPECT_EQ(EPD_Fault(), EPD_FAULT_BUSY_TIMEOUT);
}

}  // namespace
