// `epd draw LAYOUT`: a layout rendered to a PNG exactly as the panel shows it, shown with the
// refresh the state file calls for, values from --set, and refused documents that send nothing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>
#include <utility>

#include "picture/picture.h"
#include "tool_run.h"
#include "virtual_panel.h"

namespace {

namespace fs = std::filesystem;
using clitest::epd;
using clitest::Outcome;

// Runs the draw command in this process through epd(), against a virtual panel, and judges the
// result as black and white pixels. Test files live in a directory of the test's own, which SetUp
// fills with a sample sign and TearDown removes. No reference pictures are stored: the expected
// view comes from the same tool drawing a second layout with the text already filled in. A match
// therefore proves that values are put in correctly, not that the letters are well shaped. The
// last test runs the built program through the shell instead.
class Draw : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::path(testing::TempDir()) /
           ("epd-draw-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // {room} has a default and {who} has none, so one layout serves both the override and the
    // missing value.
    write("sign.json",
          R"({"font": 16, "values": {"room": "2.14"},
              "elements": [{"type": "text", "value": "Room {room}: {who}", "x": 4, "y": 4},
                           {"type": "rectangle", "box": [0, 100, 295, 127], "fill": "black"}]})");
    // A trial draw, because only its message tells whether layouts are built in. Any other failure
    // is left for the test to report. A skip here keeps the test body from running, but TearDown
    // still does.
    if (epd({"draw", path("sign.json"), "-o", path("probe.png")}).err.find("not built") !=
        std::string::npos) {
      GTEST_SKIP() << "this epd is built without the layout library";
    }
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ / name) << text;
  }
  // Reads a PNG back as a View. A level of exactly 0.5 counts as black. A failed decode is
  // recorded without stopping the test, since a function that returns a value cannot use ASSERT.
  static picture::View png(const std::string& file) {
    picture::Grey grey;
    std::string error;
    EXPECT_TRUE(picture::decode_file(file, picture::Options{}, grey, error)) << error;
    picture::View view;
    view.width = grey.width;
    view.height = grey.height;
    for (float v : grey.value) view.white.push_back(v > 0.5f);
    return view;
  }
  // The same sign with its text written out, rendered by the tool.
  picture::View written(const std::string& text) {
    // The text goes into the JSON unescaped, so it must hold no quotes, backslashes or {names}.
    // Font, position and rectangle must stay equal to those of sign.json, or the comparisons fail
    // for reasons other than the text.
    write(
        "plain.json",
        R"({"font": 16, "elements": [{"type": "text", "value": ")" + text +
            R"(", "x": 4, "y": 4}, {"type": "rectangle", "box": [0, 100, 295, 127], "fill": "black"}]})");
    EXPECT_EQ(epd({"draw", path("plain.json"), "-o", path("plain.png")}).status, 0);
    return png(path("plain.png"));
  }
  fs::path dir_;
};

TEST_F(Draw, RendersWithValuesFromSetAndADashForAMissingOne) {
  Outcome run = epd({"draw", path("sign.json"), "-o", path("out.png")});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("warning: " + path("sign.json") + ": no value for {who}: shown as a dash"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(png(path("out.png")) == written("Room 2.14: -"));
  run = epd(
      {"draw", path("sign.json"), "--set", "who=Ada", "--set", "room=3.01", "-o", path("out.png")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(png(path("out.png")) == written("Room 3.01: Ada"));
  EXPECT_TRUE(vpanel::frames().empty()) << "a render touches no panel";
}

TEST_F(Draw, ShowsOnThePanelFullThenPartialAsTheStateFileSays) {
  // The file does not exist yet in the fresh directory, so the first draw has no earlier picture
  // to build on and must be a full refresh.
  const std::string state = path("panel.state");
  Outcome run = epd({"draw", path("sign.json"), "--set", "who=Ada", "--state", state});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(vpanel::frames().size(), 1u);
  EXPECT_FALSE(vpanel::frames()[0].partial);
  run = epd({"draw", path("sign.json"), "--set", "who=Bob", "--state", state});
  ASSERT_EQ(run.status, 0) << run.err;
  // One again, not two: the frames are those of the latest epd() call alone.
  ASSERT_EQ(vpanel::frames().size(), 1u);
  EXPECT_TRUE(vpanel::frames()[0].partial);
  EXPECT_TRUE(vpanel::violations().empty());
  EXPECT_TRUE(vpanel::asleep());
  // What the panel shows is what -o writes.
  const std::vector<uint8_t>& bw = vpanel::frames().back().bw;
  // Copied out pixel by pixel, row after row as View keeps them, before written() below calls
  // epd() again and replaces the frames.
  picture::View shown;
  shown.width = 296;
  shown.height = 128;
  for (int y = 0; y < 128; y++) {
    for (int x = 0; x < 296; x++) shown.white.push_back(vpanel::preview_white(bw, x, y));
  }
  EXPECT_TRUE(shown == written("Room 2.14: Bob"));
}

TEST_F(Draw, RefusedLayoutsAndValuesSendNothing) {
  write("bad.json", R"({"elements": [{"type": "text", "value": "a", "x": "left"}]})");
  // Valid as a layout, but its file is absent. The expected message shows that a relative name is
  // looked up beside the layout.
  write("picture.json", R"({"elements": [{"type": "picture", "file": "nowhere.png"}]})");
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  // Each text is a fragment to be found anywhere in the error output, so endings that may vary are
  // left out.
  const std::vector<Case> cases = {
      {{"draw", path("bad.json")}, path("bad.json") + ": $.elements[0].x: expected a whole number"},
      {{"draw", path("missing.json")}, path("missing.json") + ": "},
      {{"draw", path("picture.json")}, "$.elements[0].file: " + path("nowhere.png")},
      {{"draw", path("sign.json"), "--set", "who"}, "--set 'who': use NAME=VALUE"},
      {{"draw", path("sign.json"), "--set", "1x=3"}, "--set 1x: a value's name is"},
      {{"draw"}, "which layout?"},
  };
  for (const Case& c : cases) {
    const Outcome run = epd(c.args);
    EXPECT_EQ(run.status, 2) << c.said << ": " << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_TRUE(vpanel::frames().empty()) << c.said;
    EXPECT_TRUE(vpanel::record().empty()) << c.said;
  }
}

#ifdef EPD_TOOL_PROGRAM
// The program itself draws a layout through its draw module, as the tool linked here draws it;
// copied where none of its modules are, a layout or a text in a font of the system's is refused
// with exit 2 and the reason, while what needs no module still works.
TEST_F(Draw, TheProgramDrawsThroughItsModuleAndSaysWhenItIsMissing) {
  // Returns the exit code and the error output, which err.txt holds until the next run overwrites
  // it. The code is -1 if the shell did not exit normally, which matches no expected status.
  const auto run = [&](const std::string& program, const std::string& args) {
    const std::string command =
        program + " " + args + " > /dev/null 2> " + path("err.txt") + " < /dev/null";
    const int status = std::system(command.c_str());
    std::ifstream in(path("err.txt"));
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, said);
  };
  const std::string program = EPD_TOOL_PROGRAM;
  auto [status, said] =
      run(program, "draw " + path("sign.json") + " --set who=Ada -o " + path("program.png"));
  ASSERT_EQ(status, 0) << said;
  ASSERT_EQ(epd({"draw", path("sign.json"), "--set", "who=Ada", "-o", path("linked.png")}).status,
            0);
  EXPECT_TRUE(png(path("program.png")) == png(path("linked.png")));

#ifdef EPD_UNDER_EMULATION
  GTEST_SKIP() << "the program runs through the emulator's script, which a copy does not move";
#endif
  const fs::path alone = dir_ / "alone" / "bin" / "epd";
  fs::create_directories(alone.parent_path());
  // The copy keeps the file's permissions, so it can be executed.
  fs::copy_file(program, alone);
  struct Case {
    std::string args;
    int status;
    std::string said;
  };
  const Case cases[] = {
      {"draw " + path("sign.json") + " -o " + path("alone.png"), 2,
       "epd: cannot draw layouts: its layout documents are not installed ("},
      {"text --font sans-serif Hi -o " + path("alone.png"), 2,
       "epd: cannot draw text: its text layout is not installed ("},
      {"text --font 8 Hi -o " + path("alone.png"), 0, ""},
  };
  for (const Case& c : cases) {
    std::tie(status, said) = run(alone.string(), c.args);
    // Checked before the statuses are compared, since modules of another build would also make the
    // run fail, but with a different message.
    if (said.find("is of another build") != std::string::npos)
      GTEST_SKIP() << "another build's modules are installed: " << said;
    // Success where a refusal was due means the copy found modules elsewhere. The skip ends the
    // whole test, later cases included.
    if (status == 0 && c.status != 0)
      GTEST_SKIP() << "the modules are installed on this machine, so none is missing: " << said;
    EXPECT_EQ(status, c.status) << c.args << ": " << said;
    // Only the start is compared, as the expected refusals stop at an opening bracket whose
    // contents depend on the machine.
    EXPECT_EQ(said.substr(0, c.said.size()), c.said) << c.args;
  }
}
#endif

}  // namespace
