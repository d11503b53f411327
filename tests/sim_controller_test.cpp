// The controller model on its own, without lgpio: every row of its command table, the update
// options decoded in one place, and what it tells its observers.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "controller.h"
#include "epd/model.h"
#include "virtual_panel.h"

namespace {

// The virtual panel keeps its own geometry, as the test oracle must; it is the panel model's.
static_assert(vpanel::kRamBytesPerRow == epd29::kModel.row_bytes &&
                  vpanel::kRamRows == epd29::kModel.height &&
                  vpanel::kPlaneBytes == epd29::kModel.frame_bytes &&
                  vpanel::kPreviewWidth == epd29::kModel.view_width &&
                  vpanel::kPreviewHeight == epd29::kModel.view_height,
              "the virtual panel is the model it stands in for");

using vpanel::Clock;
using vpanel::PanelController;
using Bytes = std::vector<uint8_t>;

// Collects what the controller tells its observers.
struct Events final : vpanel::PanelObserver {
  // Entries stay in the order of the calls, across the different callbacks, so a test can also
  // check which of two events came first.
  std::vector<std::string> seen;
  // The code is written in decimal: 0x20 becomes "run 32" and 0x12 becomes "run 18".
  void command_run(const PanelController&, uint8_t code) override {
    seen.push_back("run " + std::to_string(code));
  }
  // The windows are counted during the call, because the controller's list is empty again once the
  // frame is done.
  void frame_shown(const PanelController& panel, const vpanel::UpdateOptions& u) override {
    seen.push_back(std::string("frame ") + vpanel::frame_kind_name(u.kind) + " " +
                   std::to_string(panel.windows().size()) + " windows");
  }
  void fault(const std::string& what) override { seen.push_back("fault " + what); }
  void woke(const PanelController&) override { seen.push_back("woke"); }
};

// A controller out of reset, with the time standing still unless a test moves it.
struct Bench {
  PanelController panel{vpanel::Busy::Instant};
  Events events;
  Clock::time_point now{};
  // Passing true holds the reset line low and false lets it go, after which the controller takes
  // commands. The observer is attached before the pulse, yet its list is still empty afterwards: a
  // release that ends no sleep is not told as a wake-up.
  Bench() {
    panel.add_observer(&events);
    panel.reset_line(true, now);
    panel.reset_line(false, now);
  }
  // The second argument of byte() is the data/command level: false for the code, true for the data
  // behind it. The whole command happens at one moment, since the time does not move in between.
  void command(uint8_t code, const Bytes& data = {}) {
    panel.byte(code, false, now);
    for (uint8_t byte : data) panel.byte(byte, true, now);
  }
  void wait_idle() {
    for (int i = 0; i < 10 && panel.read_busy(now); i++) {
    }
  }
};

struct CommandCase {
  uint8_t code;
  Bytes data;
  std::function<bool(const PanelController&)> effect;  // what the command changed
};

const CommandCase kCases[] = {
    {0x01,
     {0x27, 0x01, 0x01},
     [](const PanelController& p) {
       // Two-byte values arrive low byte first: 0x27 and 0x01 give 0x127, which is 295. The third
       // byte goes to a register of its own.
       return p.registers().gates == 0x127 && p.registers().scan == 1;
     }},
    {0x10, {0x01}, [](const PanelController& p) { return p.asleep(); }},
    {0x11, {0x05}, [](const PanelController& p) { return p.registers().data_entry == 0x05; }},
    {0x12, {}, [](const PanelController& p) { return p.registers().data_entry == 0x03; }},
    {0x18, {0x80}, [](const PanelController& p) { return p.registers().temp_sensor == 0x80; }},
    {0x1A,
     {0x64, 0x01},
     [](const PanelController& p) {
       return p.registers().temperature[0] == 0x64 && p.registers().temperature[1] == 0x01;
     }},
    {0x20, {}, [](const PanelController& p) { return p.windows().empty(); }},
    {0x21,
     {0x00, 0x80},
     [](const PanelController& p) {
       return p.registers().update1[0] == 0x00 && p.registers().update1[1] == 0x80;
     }},
    {0x22, {0xC7}, [](const PanelController& p) { return p.registers().update2 == 0xC7; }},
    {0x24,
     {0xAB, 0xCD},
     [](const PanelController& p) { return p.bw()[0] == 0xAB && p.bw()[1] == 0xCD; }},
    {0x26, {0x5A}, [](const PanelController& p) { return p.red()[0] == 0x5A; }},
    {0x3C, {0x80}, [](const PanelController& p) { return p.registers().border == 0x80; }},
    {0x44,
     {0x02, 0x05},
     [](const PanelController& p) {
       return p.registers().x_start == 2 && p.registers().x_end == 5;
     }},
    {0x45,
     {0x27, 0x01, 0x10, 0x00},
     [](const PanelController& p) {
       // Start and end take two bytes each, low byte first: 0x27 0x01 is 295, 0x10 0x00 is 16. A
       // start above the end is stored as it comes.
       return p.registers().y_start == 0x127 && p.registers().y_end == 0x10;
     }},
    {0x4E, {0x07}, [](const PanelController& p) { return p.registers().x_counter == 7; }},
    {0x4F, {0x27, 0x01}, [](const PanelController& p) { return p.registers().y_counter == 0x127; }},
};

// Every row of the table has a case here, and every case a row: a new command cannot come
// without its test.
TEST(CommandTable, EachRowHasItsCaseAndItsEffect) {
  std::set<uint8_t> rows, cases;
  for (const auto* row = PanelController::table_begin(); row != PanelController::table_end();
       row++) {
    rows.insert(row->code);
    EXPECT_NE(std::string(row->name), "");
    // This also catches a code listed twice: find() returns one pointer, so two rows with the same
    // code cannot both be the row it finds.
    EXPECT_EQ(PanelController::find(row->code), row);
    // A row lacks a function exactly when its data may have any length: such a command has no last
    // byte at which it could run.
    EXPECT_EQ(row->run == nullptr, row->length == PanelController::kAnyLength) << int(row->code);
  }
  for (const CommandCase& c : kCases) cases.insert(c.code);
  EXPECT_EQ(rows, cases);

  for (const CommandCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "command 0x" << std::hex << int(c.code));
    Bench bench;
    // The effect expected of 0x12 is a data_entry of 0x03. With 0x00 written first, that value
    // cannot be a leftover.
    if (c.code == 0x12) bench.command(0x11, {0x00});  // something for the reset to undo
    const PanelController::Command* row = PanelController::find(c.code);
    // The row is used below, so a missing one has to stop here. An ASSERT leaves the whole test,
    // and the remaining cases are then not tried.
    ASSERT_NE(row, nullptr);
    if (row->length != PanelController::kAnyLength) {
      ASSERT_EQ(c.data.size(), static_cast<std::size_t>(row->length));
    }
    // Drops the "run 17" that the extra 0x11 in front of the 0x12 case leaves behind.
    bench.events.seen.clear();
    bench.command(c.code, c.data);
    EXPECT_TRUE(c.effect(bench.panel));
    // A command of fixed length runs once its data is complete, and says so; nothing is wrong.
    std::vector<std::string> expected;
    if (row->run) expected.push_back("run " + std::to_string(c.code));
    // Comparing the complete list also rules out faults. For a command of any length, such as
    // 0x24, it has to be empty.
    EXPECT_EQ(bench.events.seen, expected);
  }
}

TEST(CommandTable, UnknownCodesAreFaults) {
  Bench bench;
  // Three bytes give one fault: the data behind an unknown code is not reported again.
  bench.command(0x99, {1, 2});
  EXPECT_EQ(bench.events.seen, std::vector<std::string>{"fault unknown command 0x99"});
  EXPECT_EQ(PanelController::find(0x99), nullptr);
}

// The one place that reads the option byte of 0x22.
TEST(UpdateOptions, DecodedInOnePlace) {
  struct Case {
    uint8_t option;
    bool display, partial;
    vpanel::FrameKind kind;
    int ms;
  };
  using K = vpanel::FrameKind;
  // In these rows display goes with bit 0x04 and partial with bit 0x08: 0x0C has both, 0x14 has
  // the first alone, 0xB1 has neither. Options that show nothing still take time, here 200 ms.
  const Case cases[] = {{0xF7, true, false, K::Full, 2000},  {0xC7, true, false, K::Fast, 1500},
                        {0xFF, true, true, K::Partial, 400}, {0xB1, false, false, K::Full, 200},
                        {0x91, false, false, K::Full, 200},  {0x0C, true, true, K::Partial, 400},
                        {0x14, true, false, K::Full, 2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.option));
    const vpanel::UpdateOptions u = vpanel::decode_update(c.option);
    EXPECT_EQ(u.display, c.display);
    EXPECT_EQ(u.partial, c.partial);
    // The kind counts for options that show a frame; the Full in the 0xB1 and 0x91 rows is a
    // filler and is not compared.
    if (u.display) {
      EXPECT_EQ(u.kind, c.kind);
    }
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(u.duration).count(), c.ms);
  }
  EXPECT_STREQ(vpanel::frame_kind_name(K::Partial), "partial");
}

// A frame tells its observers which parts of the plane were written since the one before.
TEST(Observers, FrameComesWithTheWindowsWrittenSinceTheLastOne) {
  Bench bench;
  // Writes a window one byte wide and two rows high. The counters are set to its corner before
  // 0x24, so the two data bytes land in rows y and y + 1 of the same column: window(2, 10) gives
  // {2, 2, 10, 11}.
  auto window = [&](uint8_t x, uint8_t y) {
    bench.command(0x44, {x, x});
    bench.command(0x45, {y, 0, static_cast<uint8_t>(y + 1), 0});
    bench.command(0x4E, {x});
    bench.command(0x4F, {y, 0});
    bench.command(0x24, {1, 2});
  };
  window(2, 10);
  window(5, 40);
  bench.command(0x24);  // written to nowhere: no window
  std::vector<vpanel::RamWindow> windows;
  // Copies the windows from inside the callback, since they can no longer be read from the
  // controller after the frame. The pointer must be set before the first frame arrives.
  struct Grab final : vpanel::PanelObserver {
    std::vector<vpanel::RamWindow>* into;
    void frame_shown(const PanelController& p, const vpanel::UpdateOptions&) override {
      *into = p.windows();
    }
  } grab;
  grab.into = &windows;
  bench.panel.add_observer(&grab);
  bench.command(0x22, {0xFF});
  bench.command(0x20);
  EXPECT_EQ(windows, (std::vector<vpanel::RamWindow>{{2, 2, 10, 11}, {5, 5, 40, 41}}));
  EXPECT_TRUE(bench.panel.windows().empty());  // the next frame starts afresh
  // The frame is told before the command that caused it: 0x20 shows the frame while it runs and is
  // reported as run (32) afterwards.
  const std::vector<std::string> last(bench.events.seen.end() - 2, bench.events.seen.end());
  EXPECT_EQ(last, (std::vector<std::string>{"frame partial 2 windows", "run 32"}));
}

TEST(Observers, WakeAndRefusedBytes) {
  Bench bench;
  bench.command(0x10, {0x01});
  bench.events.seen.clear();
  bench.command(0x11, {0x01});
  bench.panel.reset_line(true, bench.now);
  bench.command(0x11);
  bench.panel.reset_line(false, bench.now);
  // The software reset leaves the controller busy, and nothing reads the busy line here, so the
  // next command is refused.
  bench.command(0x12);
  bench.command(0x11);
  EXPECT_EQ(bench.events.seen,
            (std::vector<std::string>{"fault command 0x11 while asleep",
                                      "fault data byte 0x01 while asleep",
                                      "fault command 0x11 while the reset line is low", "woke",
                                      "run 18", "fault command 0x11 while busy"}));
}

// The controller runs on the time it is given, so its busy periods can be checked exactly.
TEST(Busy, RealisticPeriodsEndOnTheClockTheyAreGiven) {
  PanelController panel{vpanel::Busy::Realistic};
  Clock::time_point t{};
  panel.reset_line(true, t);
  panel.reset_line(false, t);
  panel.byte(0x22, false, t);
  panel.byte(0xFF, true, t);
  // The busy time comes from the option sent with 0x22: 0xFF is a partial update of 400 ms,
  // counted from the moment 0x20 arrives.
  panel.byte(0x20, false, t);
  EXPECT_EQ(panel.busy_steady_until(t), t + std::chrono::milliseconds(400));
  // The end is exclusive: still busy at 399 ms, free at exactly 400 ms.
  EXPECT_TRUE(panel.read_busy(t + std::chrono::milliseconds(399)));
  EXPECT_FALSE(panel.read_busy(t + std::chrono::milliseconds(400)));

  PanelController stuck{vpanel::Busy::Stuck};
  stuck.byte(0x12, false, t);
  EXPECT_EQ(stuck.busy_steady_until(t), Clock::time_point::max());
  PanelController instant{vpanel::Busy::Instant};
  instant.byte(0x12, false, t);
  EXPECT_EQ(instant.busy_steady_until(t), t);  // counted in reads: no promise in time
}

}  // namespace
