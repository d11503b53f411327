// The config file reader on its own: the wiring as the file gives it, today's wiring where it
// gives none, and the keys of [epd] as written, for the front end to take.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"

namespace {

namespace fs = std::filesystem;

// Each test writes TOML text to a temporary file, has read_config fill a Config or an error from
// it, and compares the result. The file is named by process id alone, so a later call overwrites
// the earlier text and one file must be read before the next is written. The stream is a temporary
// that closes at the end of its statement, so the text is written out before the path is returned.
std::string file_with(const std::string& text) {
  const fs::path path =
      fs::path(testing::TempDir()) / ("epd-config-" + std::to_string(::getpid()) + ".toml");
  std::ofstream(path) << text;
  return path.string();
}

TEST(ConfigFile, WiringIsReadAndTodaysWhereTheFileGivesNone) {
  struct Case {
    const char* text;
    epd29::Wiring wiring;
    bool has_wiring;
  };
  epd29::Wiring hat;
  hat.reset = 5, hat.dc = 6, hat.busy = 13, hat.chip = 4, hat.spi_bus = 1, hat.spi_channel = 2,
  hat.spi_hz = 2000000;
  epd29::Wiring by_board = hat;
  by_board.chip = epd29::Wiring::kChipByBoard;
  // The last three rows spell the same wiring differently: "1.2" is bus 1, channel 2; chip may be
  // a number, the same number quoted, or "auto" for kChipByBoard; and the table may be inline.
  const Case cases[] = {
      {"", epd29::Wiring{}, false},
      {"[epd]\ndither = \"fs\"\n", epd29::Wiring{}, false},
      {"[wiring]\nreset = 5\ndc = 6\nbusy = 13\nchip = 4\nspi = \"1.2\"\nspi_hz = 2_000_000\n", hat,
       true},
      {"[wiring]\nreset = 5\ndc = 6\nbusy = 13\nchip = \"auto\"\nspi = \"1.2\"\nspi_hz = 2000000\n",
       by_board, true},
      {"wiring = { reset = 5, dc = 6, busy = 13, chip = \"4\", spi = \"1.2\", spi_hz = 2000000 }\n",
       hat, true},
  };
  for (const Case& c : cases) {
    const std::string path = file_with(c.text);
    epd29::Config config;
    std::string error;
    ASSERT_TRUE(epd29::read_config(path, config, error)) << c.text << error;
    EXPECT_TRUE(config.wiring == c.wiring) << c.text;
    EXPECT_EQ(config.has_wiring, c.has_wiring) << c.text;
    EXPECT_EQ(config.path, path);
    fs::remove(path);
  }
}

TEST(ConfigFile, EpdKeysAreKeptAsWrittenInOrder) {
  const std::string path =
      file_with("[epd]\nrotate = 90\nportrait = true\ndither = \"atkinson\"\n");
  epd29::Config config;
  std::string error;
  ASSERT_TRUE(epd29::read_config(path, config, error)) << error;
  ASSERT_EQ(config.defaults.size(), 3u);
  EXPECT_EQ(config.defaults[0].key, "rotate");
  EXPECT_EQ(config.defaults[0].text(), "90");
  EXPECT_EQ(config.defaults[0].line, 2);
  EXPECT_EQ(config.defaults[1].text(), "true");
  EXPECT_EQ(config.defaults[2].text(), "atkinson");
  EXPECT_EQ(config.defaults[2].kind, epd29::ConfigValue::Kind::String);
  fs::remove(path);
}

// /dev/zero is a config file of no end: refused before it is read.
TEST(ConfigFile, WhatIsNoRegularFileIsNotRead) {
  epd29::Config config;
  std::string error;
  EXPECT_FALSE(epd29::read_config("/dev/zero", config, error));
  EXPECT_EQ(error, "/dev/zero: not a config file (not a regular file)");
  // One byte over the limit, and all of it a TOML comment, so only the length can be the reason
  // for refusal.
  const std::string path = file_with(std::string(epd29::kConfigMaxBytes + 1, '#'));
  EXPECT_FALSE(epd29::read_config(path, config, error));
  EXPECT_EQ(error, path + ": not a config file (longer than 64 KiB)");
  fs::remove(path);
}

}  // namespace
