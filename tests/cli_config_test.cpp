// The epd tool's config file: [epd] defaults under the command line's options, --config before
// or after the command, the default file, and a bad file refused with its name, line and key.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cli/tool.h"
#include "cli_testing.h"
#include "tool_run.h"
#include "virtual_panel.h"

namespace {

namespace fs = std::filesystem;

using clitest::epd;
using clitest::Outcome;

// Takes the whole file as bytes, so that two pictures compare equal only when their PNG files
// match byte for byte. A file that can't be opened gives an empty vector rather than an error,
// which is why callers check the tool's exit status first.
std::vector<uint8_t> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Gives each test a directory of its own holding ramp.png. A typical test writes a TOML file with
// config(), hands the returned path to --config, and compares what render() reads back with the
// picture made by spelling out the same settings as options.
class Config : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name together keep tests that run at the same time in separate
    // processes out of each other's files.
    dir_ = fs::path(testing::TempDir()) /
           ("epd-config-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by a run that died before TearDown could still
    // be here; tests that expect a file to be absent need an empty start.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A grey ramp, so that every dither and threshold gives a picture of its own.
    clitest::Pixels ramp = clitest::flat(64, 32, 1, 0);
    // Column x has the grey x * 4, from 0 at the left to 252 at x = 63, which still fits a byte. A
    // threshold of 200 meets the ramp at column 50 and one of 50 between columns 12 and 13, so the
    // two give different pictures.
    for (int y = 0; y < 32; y++) {
      for (int x = 0; x < 64; x++) ramp.data[y * 64 + x] = static_cast<uint8_t>(x * 4);
    }
    const std::vector<uint8_t> png = clitest::png_bytes(ramp);
    // The stream is a temporary, destroyed at the end of this statement, so the PNG is flushed and
    // closed before a test runs the tool on it.
    std::ofstream(dir_ / "ramp.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), png.size());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Replaces a file of the same name, which lets a loop reuse one name for many texts. The name
  // may contain subdirectories, but they must exist already, since opening a stream creates none.
  std::string config(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name) << text;
    return path(name);
  }
  // The PNG that `epd render ramp.png` writes with these arguments.
  std::vector<uint8_t> render(std::vector<std::string> args) {
    // The command, input and output go in front, so the caller's options always follow them; a
    // test that needs --config before the command has to call epd itself. Each call overwrites the
    // same out.png.
    args.insert(args.begin(), {"render", path("ramp.png"), "-o", path("out.png")});
    const Outcome run = epd(args);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns one.
    EXPECT_EQ(run.status, 0) << run.err;
    return read(dir_ / "out.png");
  }

  fs::path dir_;
};

TEST_F(Config, EpdTableGivesDefaultsThatTheCommandLineOverrides) {
  const std::string file = config("epd.toml",
                                  "# the tool's defaults\n"
                                  "[epd]\n"
                                  "dither = \"threshold\"\n"
                                  "threshold = 200\n"
                                  "invert = true\n"
                                  "portrait = false\n"
                                  "font = 12  # for epd text; render leaves it\n");
  const std::vector<uint8_t> by_options =
      render({"--dither", "threshold", "--threshold", "200", "--invert"});
  // Shows that these options change the picture at all; without this, the comparisons below would
  // also hold for a tool that ignored the file.
  EXPECT_NE(by_options, render({}));
  EXPECT_EQ(render({"--config", file}), by_options);
  EXPECT_EQ(render({"--config=" + file}), by_options);
  {
    // Before the command, too.
    const Outcome run = epd({"--config", file, "render", path("ramp.png"), "-o", path("out.png")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read(dir_ / "out.png"), by_options);
  }
  // Only the threshold is overridden, 50 in place of the file's 200; dither and invert must still
  // come from the file.
  EXPECT_EQ(render({"--config", file, "--threshold", "50"}),
            render({"--dither", "threshold", "--threshold", "50", "--invert"}));
  // Here an option stands on each side of --config and both win, so the file's values must rank
  // below the options wherever --config is placed, not take effect at its position.
  EXPECT_EQ(render({"--threshold", "50", "--config", file, "--dither", "ordered"}),
            render({"--dither", "ordered", "--threshold", "50", "--invert"}));
}

TEST_F(Config, StateAndFullEveryComeFromTheFile) {
  // Nothing here creates the directory "kept", so the check that the state file exists also
  // requires the tool to create the parent directory.
  const std::string state = path("kept/panel.state");
  const std::string file = config("epd.toml", "[epd]\nstate = \"" + state + "\"\nfull-every = 1\n");
  // With full-every = 1 a single partial update may follow a full one. The first show has no state
  // to build on, the second is partial, and the third, below, has to be full again.
  for (int i = 0; i < 2; i++) {
    const Outcome run = epd({"show", path("ramp.png"), "--config", file});
    EXPECT_EQ(run.status, 0) << run.err;
  }
  EXPECT_TRUE(vpanel::frames().back().partial);
  EXPECT_TRUE(fs::exists(state));
  const Outcome run = epd({"show", path("ramp.png"), "--config", file});
  EXPECT_NE(run.err.find("1 partial updates in a row: this one is full (--full-every 1)"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(vpanel::frames().back().partial);
}

// One file serves epd serve and epd show alike: serve's refresh = "auto" is the tool's default
// too, never a reason to refuse the file.
TEST_F(Config, RefreshAutoInTheFileIsTheDefaultRefresh) {
  const std::string state = path("panel.state");
  const std::string file = config("epd.toml", "[epd]\nrefresh = \"auto\"\n");
  for (int i = 0; i < 2; i++) {
    const Outcome run = epd({"show", path("ramp.png"), "--config", file, "--state", state});
    ASSERT_EQ(run.status, 0) << run.err;
    // The first run finds no state file and refreshes fully; the second finds the state the first
    // one left and can update partially.
    EXPECT_EQ(vpanel::frames().back().partial, i == 1);
  }
  // The same word given as an option, without the file: it continues from the same state, so the
  // update is partial again.
  const Outcome run = epd({"show", path("ramp.png"), "--refresh", "auto", "--state", state});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(vpanel::frames().back().partial);
}

TEST_F(Config, TheDefaultFileIsUnderXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned;
  // afterwards that pointer is only tested for null.
  const std::string keep = saved ? saved : "";
  fs::create_directories(dir_ / "home" / "epd");
  config("home/epd/epd.toml", "[epd]\ndither = \"threshold\"\nthreshold = 200\ninvert = true\n");
  ::setenv("XDG_CONFIG_HOME", path("home").c_str(), 1);
  const std::vector<uint8_t> from_default = render({});
  ::setenv("XDG_CONFIG_HOME", path("nowhere").c_str(), 1);
  // The directory "nowhere" does not exist, and render() still expects status 0: a missing default
  // file is no error, whereas a missing file named by --config is refused.
  const std::vector<uint8_t> without = render({});
  // Restored before the checks, and unset if it was unset before, so that later tests in this
  // process see the original environment.
  if (saved)
    ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(from_default, render({"--dither", "threshold", "--threshold", "200", "--invert"}));
  EXPECT_NE(from_default, without);
}

// Every fault exits 2 with the file, the line and the key, and nothing is sent to the panel.
TEST_F(Config, ABadFileIsRefusedNamingTheFileTheLineAndTheKey) {
  struct Case {
    const char* text;
    const char* says;  // after "FILE"
  };
  // Lines count from 1, so a key after "[epd]" and a blank line is reported at :3. Of two keys
  // that claim one GPIO, the later is named; busy = 25 clashes although the file never sets dc, so
  // the check covers default lines as well. Many expected texts are only the start of the message.
  const Case cases[] = {
      {"[epd]\nrotate = 45\n", ":2: [epd] rotate = 45: use 0, 90, 180 or 270"},
      {"[epd]\ndither = \"blue\"\n", ":2: [epd] dither = \"blue\": use "},
      {"[epd]\n\ncolour = 1\n",
       ":3: [epd] colour: unknown key; [epd] takes portrait, fit, rotate, dither"},
      {"[epd]\nportrait = \"yes\"\n", ":2: [epd] portrait = \"yes\": use true or false"},
      {"[epd]\nrotate = true\n", ":2: [epd] rotate = true: use one of 0 90 180 270"},
      {"[epd]\nfont = 99\n", ":2: [epd] font = 99: use 8, 12, 16, 20 or 24"},
      {"[epd]\noutput = \"x.png\"\n", ":2: [epd] output: unknown key"},
      {"[epd]\nset = \"temp=21\"\n", ":2: [epd] set: unknown key"},
      {"[epd]\nfit = 1.5\n", ":2: [epd] fit = 1.5"},
      // Each value quoted as the file writes it, not as a number it reads back as.
      {"[epd]\nrotate = 90.0\n", ":2: [epd] rotate = 90.0: use a string, a whole number or"},
      {"[epd]\ngamma = 1.23456789  # lighter\n", ":2: [epd] gamma = 1.23456789: use a string"},
      {"[epd]\nrotate = 0x2D\n", ":2: [epd] rotate = 0x2D: use 0, 90, 180 or 270"},
      {"[wiring]\nreset = 1e3\n", ":2: [wiring] reset = 1e3: use a GPIO line from 0 to 53"},
      {"[wiring]\nreset = 0o777\n", ":2: [wiring] reset = 0o777: use a GPIO line"},
      {"[wiring]\nreset = 99\n", ":2: [wiring] reset = 99: use a GPIO line from 0 to 53"},
      {"[wiring]\nreset = 5\ndc = 5\n", ":3: [wiring] dc: GPIO 5 is the reset line already"},
      {"[wiring]\nbusy = 25\n", ":2: [wiring] busy: GPIO 25 is the dc line already"},
      {"[wiring]\nspi = \"0\"\n", ":2: [wiring] spi = \"0\": use \"BUS.CHANNEL\", as \"0.0\""},
      {"[wiring]\nspi = 0\n", ":2: [wiring] spi = 0: use \"BUS.CHANNEL\""},
      {"[wiring]\nchip = \"gpiochip0\"\n",
       ":2: [wiring] chip = \"gpiochip0\": use \"auto\" (by board) or a GPIO chip"},
      {"[wiring]\nspi_hz = 0\n", ":2: [wiring] spi_hz = 0: use an SPI clock in Hz"},
      {"[wiring]\npins = 3\n",
       ":2: [wiring] pins: unknown key; [wiring] takes reset, dc, busy, chip, spi and spi_hz"},
      {"[display]\nx = 1\n", ":1: unknown table [display]; the file takes [wiring] and [epd]"},
      {"wiring = 1\n", ":1: wiring must be a table"},
      {"[wiring]\nreset = 5\nreset = 6\n", ":3: not valid TOML"},
      {"[epd\n", ":1: not valid TOML"},
  };
  for (const Case& c : cases) {
    const std::string file = config("bad.toml", c.text);
    // Both commands must refuse every fault, so a bad [wiring] value stops render too, although it
    // only writes a PNG.
    for (const char* command : {"show", "render"}) {
      std::vector<std::string> args = {command, path("ramp.png"), "--config", file};
      if (std::string(command) == "render")
        args.insert(args.end(), {"-o", path("out.png")});
      else
        args.insert(args.end(), {"--state", path("panel.state")});
      const Outcome run = epd(args);
      EXPECT_EQ(run.status, 2) << c.text;
      EXPECT_NE(run.err.find("epd: " + file + c.says), std::string::npos) << c.text << "\n"
                                                                          << run.err;
      EXPECT_TRUE(vpanel::record().empty()) << c.text;
    }
  }
  // The directory started empty and no run above may succeed, so one check after the loop covers
  // all cases: a refused run leaves neither a picture nor a state file.
  EXPECT_FALSE(fs::exists(dir_ / "out.png"));
  EXPECT_FALSE(fs::exists(dir_ / "panel.state"));

  fs::create_directories(dir_ / "folder");
  // Faults of the --config option itself, which have no line or key to name. In the last case
  // neither "a" nor "b" is created here, yet the complaint expected is about the repetition, not
  // an unreadable file.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } others[] = {
      {{"render", path("ramp.png"), "-o", path("out.png"), "--config", path("missing.toml")},
       path("missing.toml") + ": cannot read the config file (No such file or directory)"},
      {{"render", path("ramp.png"), "-o", path("out.png"), "--config", path("folder")},
       path("folder") + ": not a config file (not a regular file)"},
      {{"render", path("ramp.png"), "-o", path("out.png"), "--config"},
       "option '--config' needs a value"},
      {{"render", path("ramp.png"), "--config", "a", "-o", path("out.png"), "--config", "b"},
       "--config is given twice"},
  };
  for (const auto& other : others) {
    const Outcome run = epd(other.args);
    EXPECT_EQ(run.status, 2) << other.says;
    EXPECT_NE(run.err.find(other.says), std::string::npos) << run.err;
  }
}

// The help needs no config file, so that a broken one can still be looked up.
TEST_F(Config, HelpNeedsNoConfigFile) {
  const std::string file = config("bad.toml", "[epd\n");
  // Captured and dropped, only to keep the help text out of the test's own output.
  testing::internal::CaptureStdout();
  const Outcome run = epd({"show", "--help", "--config", file});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.status, 0) << run.err;
}

#ifdef EPD_TOOL_PROGRAM
// The program with a config file on a virtual board wired at run time: the wiring the file
// gives reaches the panel and shows the picture; a file that says otherwise than the board
// fails as real hardware does, within the busy wait's bound, naming the wiring it used.
TEST_F(Config, TheWiringOfTheFileDrivesThePanel) {
  const std::string wired =
      config("wired.toml", "[wiring]\nreset = 5\ndc = 6\nbusy = 13\nspi = \"0.1\"\n");
  struct Case {
    const char* name;
    const char* board;  // EPD_SIM_WIRING
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"wired as the file says", "reset:5,dc:6,busy:13,spi:0.1", 0, "1 frame in"},
      {"wired as the README says", "", 1,
       "epd: the panel failed: the panel's busy line (GPIO 13) stayed high for 50 ms; giving up "
       "the wait; is the panel wired as this run expects (reset GPIO 5, data/command GPIO 6, busy "
       "GPIO 13, SPI 0.1) and powered?"},
  };
  std::vector<pid_t> children;
  const auto start = std::chrono::steady_clock::now();
  // Both children are started before either is waited for, so they run side by side. The index in
  // the names of their frames, stderr and state files keeps them apart.
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must end in execl or _exit: returning would run the rest of the test program a
    // second time. The codes 126 and 127 match no expected status, so a failed launch can't pass
    // for a result of the tool.
    if (child == 0) {
      ::setenv("EPD_SIM_TIME", "fast", 1);
      ::setenv("EPD_SIM_OUT", path("frames" + std::to_string(i)).c_str(), 1);
      ::setenv("EPD_SIM_WIRING", cases[i].board, 1);
      ::setenv("EPD_BUSY_TIMEOUT_MS", "50", 1);  // the bound's length is not what is tested
      if (!::freopen(path("stderr" + std::to_string(i)).c_str(), "w", stderr)) ::_exit(126);
      const std::string state = path("state" + std::to_string(i));
      ::execl(EPD_TOOL_PROGRAM, "epd", "--config", wired.c_str(), "show", path("ramp.png").c_str(),
              "--state", state.c_str(), nullptr);
      ::_exit(127);
    }
    children.push_back(child);
  }
  for (std::size_t i = 0; i < std::size(cases); i++) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
    // WEXITSTATUS means something only after a normal exit, so a child killed by a signal stops
    // the test here.
    ASSERT_TRUE(WIFEXITED(status)) << cases[i].name;
    EXPECT_EQ(WEXITSTATUS(status), cases[i].status) << cases[i].name;
    std::ifstream in(path("stderr" + std::to_string(i)));
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function named err.
    const std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(err.find(cases[i].says), std::string::npos) << cases[i].name << ": " << err;
    if (cases[i].status == 0) {
      EXPECT_NE(err.find("no protocol violations"), std::string::npos) << err;
      EXPECT_TRUE(fs::exists(path("state" + std::to_string(i))));
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}
#endif

}  // namespace
