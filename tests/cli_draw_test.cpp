// `epd draw LAYOUT`: a layout rendered to a PNG exactly as the panel shows it, shown with the
// refresh the state file calls for, values from --set, and refused documents that send nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "picture/picture.h"
#include "tool_run.h"
#include "virtual_panel.h"

namespace {

namespace fs = std::filesystem;
using clitest::epd;
using clitest::Outcome;

class Draw : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("epd-draw-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write("sign.json",
          R"({"font": 16, "values": {"room": "2.14"},
              "elements": [{"type": "text", "value": "Room {room}: {who}", "x": 4, "y": 4},
                           {"type": "rectangle", "box": [0, 100, 295, 127], "fill": "black"}]})");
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
  const std::string state = path("panel.state");
  Outcome run = epd({"draw", path("sign.json"), "--set", "who=Ada", "--state", state});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(vpanel::frames().size(), 1u);
  EXPECT_FALSE(vpanel::frames()[0].partial);
  run = epd({"draw", path("sign.json"), "--set", "who=Bob", "--state", state});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(vpanel::frames().size(), 1u);
  EXPECT_TRUE(vpanel::frames()[0].partial);
  EXPECT_TRUE(vpanel::violations().empty());
  EXPECT_TRUE(vpanel::asleep());
  // What the panel shows is what -o writes.
  const std::vector<uint8_t>& bw = vpanel::frames().back().bw;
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
  write("picture.json", R"({"elements": [{"type": "picture", "file": "nowhere.png"}]})");
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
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

}  // namespace
