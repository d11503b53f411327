// Panel sessions against the virtual panel: one call per refresh with the row order each needs,
// the partial refresh from the picture shown, the log hook instead of standard output, the
// wiring, and sessions that share nothing with the default one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "epd/panel.h"
#include "virtual_panel.h"

namespace {

using Lines = std::vector<std::string>;
using Messages = std::vector<std::pair<epd29::LogLevel, std::string>>;

// A frame whose every row differs, so misplaced rows show.
epd29::Frame pattern(int seed) {
  epd29::Frame frame;
  for (int i = 0; i < EPD_FRAME_BYTES; i++) frame[i] = static_cast<uint8_t>(i * 7 + i / 16 + seed);
  return frame;
}

std::vector<uint8_t> bytes(const epd29::Frame& frame) { return {frame.begin(), frame.end()}; }

// The RAM plane the full set-up leaves for a frame: frame row r lands on RAM row 295 - r.
std::vector<uint8_t> plane_of(const epd29::Frame& frame) {
  std::vector<uint8_t> plane(frame.size());
  for (int row = 0; row < EPD_HEIGHT; row++) {
    std::copy_n(frame.begin() + row * 16, 16, plane.begin() + (EPD_HEIGHT - 1 - row) * 16);
  }
  return plane;
}

// The commands from `from` on that come after the last set-up's final counter (0x4F), as text.
Lines after_setup(std::size_t from) {
  const Lines lines = vpanel::protocol_lines(from);
  Lines tail;
  for (const std::string& line : lines) {
    if (line.rfind("0x4F", 0) == 0 || line.rfind("0x1A", 0) == 0)
      tail.clear();
    else
      tail.push_back(line);
  }
  return tail;
}

class Session : public testing::Test {
 protected:
  void SetUp() override {
    vpanel::reset();
    panel_.set_log(
        [this](epd29::LogLevel level, const char* line) { messages_.emplace_back(level, line); });
  }

  epd29::Panel panel_;
  Messages messages_;
};

TEST_F(Session, EachRefreshShowsTheFrameUprightInOneCall) {
  struct Case {
    epd29::Refresh refresh;
    bool partial;
    uint8_t option;
    Lines tail;  // after the set-up
  };
  const Case cases[] = {
      {epd29::Refresh::Full,
       false,
       0xF7,
       {"busy wait", "0x24: <4736 bytes>", "0x22: F7", "0x20", "busy wait"}},
      {epd29::Refresh::Fast,
       false,
       0xC7,
       {"0x22: 91", "0x20", "busy wait", "0x24: <4736 bytes>", "0x22: C7", "0x20", "busy wait"}},
      // Nothing shown yet: the picture becomes the base, in both planes, with a full refresh.
      {epd29::Refresh::Partial,
       false,
       0xF7,
       {"busy wait", "0x24: <4736 bytes>", "0x26: <4736 bytes>", "0x22: F7", "0x20", "busy wait"}},
  };
  const epd29::Frame frame = pattern(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(epd29::refresh_name(c.refresh));
    vpanel::reset();
    panel_.open();
    ASSERT_TRUE(panel_.show(frame.data(), c.refresh));
    EXPECT_EQ(after_setup(0), c.tail);
    ASSERT_EQ(vpanel::frames().size(), 1u);
    EXPECT_EQ(vpanel::frames()[0].partial, c.partial);
    EXPECT_EQ(vpanel::frames()[0].option, c.option);
    EXPECT_TRUE(vpanel::frames()[0].bw == plane_of(frame)) << "the picture is not upright";
    ASSERT_NE(panel_.shown(), nullptr);
    EXPECT_EQ(std::vector<uint8_t>(panel_.shown(), panel_.shown() + EPD_FRAME_BYTES), bytes(frame));
    panel_.shutdown();
    EXPECT_TRUE(vpanel::asleep());
    EXPECT_TRUE(vpanel::violations().empty());
  }
}

TEST_F(Session, PartialStartsFromThePictureShownOrTheOneGiven) {
  const epd29::Frame first = pattern(1), second = pattern(2), given = pattern(3);
  const Lines partial_tail = {"busy wait", "0x3C: 80",    "0x26: <4736 bytes>",
                              "0x4E: 00",  "0x4F: 27 01", "0x24: <4736 bytes>",
                              "0x22: FF",  "0x20",        "busy wait"};
  panel_.open();
  panel_.show(first.data(), epd29::Refresh::Full);

  std::size_t from = vpanel::record().size();
  ASSERT_TRUE(panel_.show(second.data(), epd29::Refresh::Partial));
  const Lines lines = vpanel::protocol_lines(from);
  EXPECT_EQ(Lines(lines.end() - partial_tail.size(), lines.end()), partial_tail);
  EXPECT_TRUE(std::vector<uint8_t>(vpanel::ram_red(), vpanel::ram_red() + 4736) == plane_of(first));
  EXPECT_TRUE(vpanel::frames().back().partial);
  EXPECT_TRUE(vpanel::frames().back().bw == plane_of(second));

  // A picture given (another process showed it) wins over the session's own.
  ASSERT_TRUE(panel_.show(first.data(), epd29::Refresh::Partial, given.data()));
  EXPECT_TRUE(std::vector<uint8_t>(vpanel::ram_red(), vpanel::ram_red() + 4736) == plane_of(given));

  // The frame shown may be handed back as the next frame itself.
  ASSERT_TRUE(panel_.show(panel_.shown(), epd29::Refresh::Partial));
  EXPECT_TRUE(vpanel::frames().back().bw == plane_of(first));

  panel_.shutdown();
  EXPECT_TRUE(vpanel::violations().empty());
}

// Another refresh through the driver's steps (the C names on the default session) leaves the
// picture unknown: the next partial is a base again, never a partial from a stale picture.
TEST(DefaultSession, ARefreshByTheStepsForgetsThePictureShown) {
  const epd29::Frame first = pattern(1), second = pattern(2), given = pattern(3);
  vpanel::reset();
  testing::internal::CaptureStdout();
  EPD_GPIO_Init();
  ASSERT_TRUE(EPD_Show(first.data(), EPD_REFRESH_FULL));
  EXPECT_NE(epd29::default_panel().shown(), nullptr);
  EPD_HW_Init();
  EPD_Display(given.data());
  EXPECT_EQ(epd29::default_panel().shown(), nullptr);
  ASSERT_TRUE(EPD_Show(second.data(), EPD_REFRESH_PARTIAL));
  EXPECT_FALSE(vpanel::frames().back().partial);
  EXPECT_TRUE(std::vector<uint8_t>(vpanel::ram_red(), vpanel::ram_red() + 4736) ==
              plane_of(second));
  EPD_Shutdown();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(vpanel::violations().empty());
}

TEST_F(Session, AFaultForgetsThePictureAndShowSaysSo) {
  vpanel::Config config;
  config.spi_writes_fail_from = 40;
  vpanel::reset(config);
  panel_.open();
  const epd29::Frame frame = pattern(1);
  EXPECT_FALSE(panel_.show(frame.data(), epd29::Refresh::Full));
  EXPECT_EQ(panel_.fault(), EPD_FAULT_SPI_WRITE);
  EXPECT_EQ(panel_.shown(), nullptr);
  EXPECT_TRUE(vpanel::frames().empty());
  panel_.shutdown();
  ASSERT_FALSE(messages_.empty());
  EXPECT_EQ(messages_.back().first, EPD_LOG_ERROR);
  EXPECT_EQ(messages_.back().second, panel_.fault_message());
}

TEST_F(Session, MessagesGoToTheHookNotToStandardOutput) {
  testing::internal::CaptureStdout();
  panel_.open();
  panel_.shutdown();
  vpanel::Config config;
  config.spi_opens = false;
  vpanel::reset(config);
  panel_.open();
  panel_.shutdown();
  epd29::Panel silent;  // no hook: nothing anywhere
  silent.open();
  silent.shutdown();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const Messages expected = {
      {EPD_LOG_INFO, "open pi gpiochip"},
      {EPD_LOG_INFO, "Init gpio for lgpio\r"},
      {EPD_LOG_INFO, "open pi gpiochip"},
      {EPD_LOG_INFO, "Init gpio for lgpio\r"},
      {EPD_LOG_WARNING, "lgpio lib init failed! \r"},
      {EPD_LOG_ERROR,
       "EPD: cannot reach the panel. Check that SPI is enabled and that this user may open "
       "/dev/gpiochip* and /dev/spidev0.0 without root (groups gpio and spi)."}};
  EXPECT_EQ(messages_, expected);
}

// The C names keep printing their lines, unless the program gives the default session a hook.
TEST(DefaultSession, PrintsUntilAHookIsSetAndAgainAfterItIsTakenAway) {
  struct Seen {
    std::vector<std::string> lines;
  } seen;
  vpanel::reset();
  testing::internal::CaptureStdout();
  EPD_GPIO_Init();
  Gpio_unexport();
  EPD_SetLog([](void* context, EpdLogLevel,
                const char* line) { static_cast<Seen*>(context)->lines.push_back(line); },
             &seen);
  EPD_GPIO_Init();
  Gpio_unexport();
  EPD_SetLog(nullptr, nullptr);
  EPD_GPIO_Init();
  Gpio_unexport();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "open pi gpiochip\nInit gpio for lgpio\r\nopen pi gpiochip\nInit gpio for lgpio\r\n");
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"open pi gpiochip", "Init gpio for lgpio\r"}));
}

// EPD_Show is Panel::show on the default session: the same bytes as the steps it stands for,
// the fast refresh's rows turned as the fast set-up needs.
TEST(DefaultSession, ShowIsTheStepsItStandsFor) {
  const epd29::Frame frame = pattern(5);
  epd29::Frame reversed;
  for (int row = 0; row < EPD_HEIGHT; row++) {
    std::copy_n(frame.begin() + (EPD_HEIGHT - 1 - row) * 16, 16, reversed.begin() + row * 16);
  }
  auto run = [](auto steps) {
    vpanel::reset();
    testing::internal::CaptureStdout();
    EPD_GPIO_Init();
    testing::internal::GetCapturedStdout();
    const std::size_t from = vpanel::record().size();
    steps();
    Gpio_unexport();
    return vpanel::commands(from);
  };
  const auto by_steps = run([&] {
    EPD_HW_Init_Fast();
    EPD_WhiteScreen_ALL_Fast(reversed.data());
  });
  const std::vector<uint8_t> plane(vpanel::ram_bw(), vpanel::ram_bw() + 4736);
  const auto by_show = run([&] { EXPECT_TRUE(EPD_Show(frame.data(), EPD_REFRESH_FAST)); });
  ASSERT_EQ(by_show.size(), by_steps.size());
  for (std::size_t k = 0; k < by_steps.size(); k++) {
    EXPECT_EQ(vpanel::format(by_show[k], 4736), vpanel::format(by_steps[k], 4736)) << k;
  }
  EXPECT_TRUE(std::vector<uint8_t>(vpanel::ram_bw(), vpanel::ram_bw() + 4736) == plane);
  EXPECT_TRUE(plane == plane_of(frame)) << "the fast refresh's picture stands as the full one's";
}

// A session of its own leaves the default one as it was: its fault, its link, its handles.
TEST(DefaultSession, IsUntouchedByASessionOfItsOwn) {
  vpanel::reset();
  testing::internal::CaptureStdout();
  EPD_GPIO_Init();
  testing::internal::GetCapturedStdout();
  const int32_t chip = Gpio_handle, spi = SPI_handle;
  {
    epd29::Wiring lines;  // lines and a channel of its own: lgpio gives a line one owner
    lines.reset = 5;
    lines.dc = 6;
    lines.busy = 13;
    lines.spi_channel = 1;
    epd29::Panel other(lines);
    other.set_link(EPD_LINK_BLOCK);
    other.open();
    other.release();
    other.wake();  // after release: a fault of its own
    EXPECT_EQ(other.fault(), EPD_FAULT_LINK);
  }
  EXPECT_EQ(EPD_Fault(), EPD_FAULT_NONE);
  EXPECT_EQ(EPD_Link(), EPD_LINK_BYTE);
  EXPECT_EQ(Gpio_handle, chip);
  EXPECT_EQ(SPI_handle, spi);
  EXPECT_TRUE(Lgpio_chip_open());
  Gpio_unexport();
}

TEST(SessionWiring, TakesItsLinesChipAndSpiChannel) {
  vpanel::reset();
  epd29::Wiring wiring;
  wiring.chip = 4;  // no board test
  wiring.spi_channel = 1;
  wiring.spi_hz = 4000000;
  wiring.reset = 5;
  wiring.dc = 6;
  wiring.busy = 13;
  epd29::Panel panel(wiring);
  panel.open();
  ASSERT_TRUE(panel.ok()) << panel.fault_message();
  std::vector<std::string> calls;
  for (const auto& event : vpanel::record()) {
    const std::string op = vpanel::op_name(event.op);
    std::string call = op;
    for (int arg : event.args) call += " " + std::to_string(arg);
    calls.push_back(call);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "lgGpiochipOpen 4",
                       "lgGpioClaimOutput 1 0 5 0",
                       "lgGpioClaimOutput 1 0 6 0",
                       "lgGpioClaimInput 1 32 13",
                       "lgSpiOpen 0 1 4000000 0",
                   }));
  panel.release();
}

// The virtual board wired otherwise than the default: a session wired the same way shows its
// picture; one on the default wiring gets what a real board gives, nothing shown and a busy
// line that reads high (its pull-up) until the bound.
TEST(SessionWiring, OnABoardWiredTheSameWayShowsItsPictureAndOtherwiseTimesOut) {
  vpanel::Config config;
  config.wiring = {5, 6, 13, 0, 1};
  config.real_sleep = true;  // so that the bound passes in the block link's sleeps
  epd29::Wiring wiring;
  wiring.reset = 5;
  wiring.dc = 6;
  wiring.busy = 13;
  wiring.spi_channel = 1;
  const epd29::Frame frame = pattern(4);
  for (const bool matching : {true, false}) {
    SCOPED_TRACE(matching ? "matching" : "default wiring");
    vpanel::reset(config);
    epd29::Panel panel(matching ? wiring : epd29::Wiring{});
    panel.set_link(EPD_LINK_BLOCK);
    panel.set_busy_timeout(std::chrono::milliseconds(50));
    panel.open();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(panel.show(frame.data(), epd29::Refresh::Full), matching);
    panel.shutdown();
    EXPECT_TRUE(vpanel::violations().empty());
    if (matching) {
      ASSERT_EQ(vpanel::frames().size(), 1u);
      EXPECT_TRUE(vpanel::frames()[0].bw == plane_of(frame));
      EXPECT_TRUE(vpanel::asleep());
    } else {
      EXPECT_TRUE(vpanel::frames().empty());
      EXPECT_EQ(panel.fault(), EPD_FAULT_BUSY_TIMEOUT);
      EXPECT_STREQ(panel.fault_message(),
                   "EPD: the panel's busy line (GPIO 24) stayed high for 50 ms; giving up "
                   "the wait");
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50 + 2000));
    }
  }
}

// The environment setting starts a session's busy bound; a value that is not one is said when
// the session opens, and the bound stays the default.
TEST(SessionBusyBound, StartsAsTheEnvironmentSaysAndABadValueIsSaid) {
  struct Case {
    const char* value;
    long long bound_ms;
    const char* warning;  // "" for none
  };
  const Case cases[] = {
      {"50", 50, ""},
      {"600000", 600000, ""},
      {"0", EPD_BUSY_TIMEOUT_MS,
       "EPD: EPD_BUSY_TIMEOUT_MS '0' is not a whole number of milliseconds from 1 to 600000; the "
       "busy bound stays 10000 ms"},
      {"600001", EPD_BUSY_TIMEOUT_MS,
       "EPD: EPD_BUSY_TIMEOUT_MS '600001' is not a whole number of milliseconds from 1 to 600000; "
       "the busy bound stays 10000 ms"},
      {"5s\x1b[2J", EPD_BUSY_TIMEOUT_MS,
       "EPD: EPD_BUSY_TIMEOUT_MS '5s?[2J' is not a whole number of milliseconds from 1 to 600000; "
       "the busy bound stays 10000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    vpanel::reset();
    ::setenv("EPD_BUSY_TIMEOUT_MS", c.value, 1);
    epd29::Panel panel;
    ::unsetenv("EPD_BUSY_TIMEOUT_MS");
    Messages messages;
    panel.set_log([&](epd29::LogLevel level, const char* line) {
      if (level == EPD_LOG_WARNING) messages.emplace_back(level, line);
    });
    EXPECT_EQ(panel.busy_timeout().count(), c.bound_ms);
    panel.open();
    const Messages expected = c.warning[0] ? Messages{{EPD_LOG_WARNING, c.warning}} : Messages{};
    EXPECT_EQ(messages, expected);
    panel.release();
  }
}

TEST(SessionWiring, AWiringThatCannotBeUsedIsAFaultBeforeAnythingIsTouched) {
  vpanel::reset();
  epd29::Wiring wiring;
  wiring.busy = 25;  // the data/command line's
  epd29::Panel panel(wiring);
  panel.open();
  EXPECT_EQ(panel.fault(), EPD_FAULT_WIRING);
  EXPECT_STREQ(panel.fault_message(),
               "EPD: the panel's wiring cannot be used: busy: GPIO 25 is the dc line already: "
               "each line of the panel needs its own");
  EXPECT_TRUE(vpanel::record().empty());
}

TEST(SessionWiring, ChecksEveryValue) {
  struct Case {
    void (*change)(epd29::Wiring&);
    const char* key;  // "" for a wiring that can be used
  };
  const Case cases[] = {
      {[](epd29::Wiring&) {}, ""},
      {[](epd29::Wiring& w) { w.reset = 54; }, "reset"},
      {[](epd29::Wiring& w) { w.dc = -1; }, "dc"},
      {[](epd29::Wiring& w) { w.busy = 17; }, "busy"},
      {[](epd29::Wiring& w) { w.chip = 64; }, "chip"},
      {[](epd29::Wiring& w) { w.chip = -2; }, "chip"},
      {[](epd29::Wiring& w) { w.chip = 0; }, ""},
      {[](epd29::Wiring& w) { w.spi_bus = 32; }, "spi"},
      {[](epd29::Wiring& w) { w.spi_channel = -1; }, "spi"},
      {[](epd29::Wiring& w) { w.spi_hz = 0; }, "spi_hz"},
      {[](epd29::Wiring& w) { w.spi_hz = 125000001; }, "spi_hz"},
  };
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    SCOPED_TRACE(i);
    epd29::Wiring wiring;
    cases[i].change(wiring);
    std::string key, why;
    EXPECT_EQ(epd29::check_wiring(wiring, key, why), *cases[i].key == '\0') << why;
    EXPECT_EQ(key, cases[i].key);
  }
}

TEST(SessionWiring, ReadsTheTextsOfTheConfigFile) {
  struct Case {
    const char* text;
    bool ok;
    int32_t bus, channel;
  };
  const Case spi[] = {{"0.0", true, 0, 0},   {"1.2", true, 1, 2},   {"10.31", true, 10, 31},
                      {"0", false, 0, 0},    {"0.", false, 0, 0},   {".0", false, 0, 0},
                      {"0.32", false, 0, 0}, {"-1.0", false, 0, 0}, {"0.0.0", false, 0, 0},
                      {" 0.0", false, 0, 0}};
  for (const Case& c : spi) {
    SCOPED_TRACE(c.text);
    int32_t bus = 9, channel = 9;
    EXPECT_EQ(epd29::parse_spi(c.text, bus, channel), c.ok);
    if (c.ok) {
      EXPECT_EQ(bus, c.bus);
      EXPECT_EQ(channel, c.channel);
      EXPECT_EQ(epd29::spi_text(bus, channel), c.text);
    } else {
      EXPECT_EQ(bus, 9);
    }
  }
  int32_t chip = 7;
  EXPECT_TRUE(epd29::parse_chip("auto", chip));
  EXPECT_EQ(chip, epd29::Wiring::kChipByBoard);
  EXPECT_TRUE(epd29::parse_chip("4", chip));
  EXPECT_EQ(chip, 4);
  EXPECT_FALSE(epd29::parse_chip("64", chip));
  EXPECT_FALSE(epd29::parse_chip("Auto", chip));
  EXPECT_FALSE(epd29::parse_chip("", chip));
  EXPECT_EQ(chip, 4);
  EXPECT_EQ(epd29::chip_text(epd29::Wiring::kChipByBoard), "auto");
}

TEST(SessionLifetime, ASessionLeftOpenSleepsAndReleasesWhenItEnds) {
  vpanel::reset();
  {
    epd29::Panel panel;
    panel.open();
    panel.show(pattern(1).data(), epd29::Refresh::Full);
  }
  EXPECT_TRUE(vpanel::asleep());
  const auto& record = vpanel::record();
  ASSERT_GE(record.size(), 2u);
  EXPECT_EQ(record[record.size() - 2].op, vpanel::Op::SpiClose);
  EXPECT_EQ(record.back().op, vpanel::Op::GpiochipClose);
}

}  // namespace
