// `epd serve` against a real Mosquitto broker on 127.0.0.1 and a free port, each sign on the
// virtual panel with a frames folder and state file of its own. What a sign shows is read from
// the frames the virtual panel writes, and compared with what `epd render` and `epd text -o`
// make of the same input.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "cli_testing.h"
#include "every_format.h"
#include "programs.h"
#include "serve/retained.h"
#include "serve/serve.h"
#include "serve/topics.h"
#include "serve_testing.h"
#include "state/panel_state.h"
#include "virtual_panel.h"

#ifdef EPD_SERVE_HTTP
#include <httplib.h>
#endif

namespace {

using namespace servetest;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// valid_utf8 ---------------------------------------------------------------------------------

TEST(ServeUtf8, TellsWellFormedFromEveryKindOfBadSequence) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
    std::size_t where;  // of the first bad byte
  };
  const Case cases[] = {
      {"empty", "", true, 0},
      {"ASCII", "Back at 3 pm\n", true, 0},
      {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true, 0},
      {"highest code point", "\xF4\x8F\xBF\xBF", true, 0},
      {"lone continuation", "ab\x80", false, 2},
      {"overlong two-byte", "\xC0\xAF", false, 0},
      {"overlong three-byte", "x\xE0\x80\xAF", false, 1},
      {"surrogate", "\xED\xA0\x80", false, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, 0},
      {"truncated at the end", "ok\xE2\x82", false, 2},
      {"continuation missing in the middle", "\xE2\x82x", false, 0},
      {"0xFF", "\xFF", false, 0},
  };
  for (const Case& c : cases) {
    std::size_t where = 99;
    EXPECT_EQ(epdtool::valid_utf8(c.bytes, where), c.valid) << c.what;
    if (!c.valid) {
      EXPECT_EQ(where, c.where) << c.what;
    }
  }
}

// The topic table: a sign acts on its own topics and the fleet's, exactly, and on nothing
// else the broker may hand it.
TEST(ServeTopics, AMessageIsForTheSignOnlyOnItsOwnTopicsOrTheFleetsExactly) {
  struct Case {
    const char* topic;
    const char* row;  // nullptr: none of its own
  };
  const Case cases[] = {
      {"epd/hall/image", "image"},
      {"epd/hall/text", "text"},
      {"epd/hall/clear", "clear"},
      {"epd/hall/options", "options"},
      {"epd/all/image", "image"},
      {"epd/all/text", "text"},
      {"epd/all/clear", nullptr},
      {"epd/all/options", nullptr},
      {"epd/other/options", nullptr},
      {"nothing/subscribed/text", nullptr},
      {"epd/hall/image/extra", nullptr},
      {"epd/hall/status", nullptr},
      {"epd/hallway/image", nullptr},
      {"epd/hal/image", nullptr},
      {"epd/hall", nullptr},
      {"epd/hall/layout", "layout"},
      {"epd/hall/set/temperature", "set/+"},
      {"epd/hall/set/", nullptr},
      {"epd/hall/set/a/b", nullptr},
      {"epd/all/layout", nullptr},
      {"epd/all/set/temperature", nullptr},
  };
  for (const Case& c : cases) {
    const epdtool::serve::Topic* row = epdtool::serve::input_topic(c.topic, "epd/hall");
    if (c.row == nullptr) {
      EXPECT_EQ(row, nullptr) << c.topic << " taken as " << row->name;
    } else {
      ASSERT_NE(row, nullptr) << c.topic;
      EXPECT_STREQ(row->name, c.row) << c.topic;
    }
  }
  const std::vector<std::string> subscribed = epdtool::serve::subscriptions("epd/hall");
  EXPECT_EQ(subscribed, (std::vector<std::string>{
                            "epd/hall/image", "epd/hall/text", "epd/hall/clear", "epd/hall/options",
                            "epd/hall/layout", "epd/hall/set/+", "epd/all/image", "epd/all/text"}));
}

// Which retained message a reconnecting sign shows: the one it took last, unless one came
// while it was away; of several such, its own topics before the fleet's, then image, text,
// clear. The record outlives the process, and a choice made stays made.
TEST(ServeRetained, TheNewestIsTheOneTakenLastOrOneThatCameWhileTheSignWasAway) {
  using Messages = std::vector<epdtool::serve::Seen::Message>;
  struct Case {
    const char* what;
    Messages history;  // taken, in this order
    Messages retained;
    const char* newest;  // its topic, or nullptr
  };
  const Case cases[] = {
      {"picture after text",
       {{"epd/all/text", "A"}, {"epd/hall/image", "P"}},
       {{"epd/hall/image", "P"}, {"epd/all/text", "A"}},
       "epd/hall/image"},
      {"text after picture",
       {{"epd/hall/image", "P"}, {"epd/all/text", "A"}},
       {{"epd/hall/image", "P"}, {"epd/all/text", "A"}},
       "epd/all/text"},
      {"a text while away",
       {{"epd/hall/image", "P"}, {"epd/all/text", "A"}},
       {{"epd/hall/image", "P"}, {"epd/all/text", "B"}},
       "epd/all/text"},
      {"a picture while away",
       {{"epd/all/text", "A"}, {"epd/hall/image", "P"}},
       {{"epd/hall/image", "Q"}, {"epd/all/text", "A"}},
       "epd/hall/image"},
      {"two while away: its own first",
       {},
       {{"epd/all/image", "X"}, {"epd/hall/text", "Y"}},
       "epd/hall/text"},
      {"two while away: image before text",
       {},
       {{"epd/hall/text", "Y"}, {"epd/hall/image", "X"}},
       "epd/hall/image"},
      {"two while away: text before clear",
       {},
       {{"epd/hall/clear", "now"}, {"epd/hall/text", "Y"}},
       "epd/hall/text"},
      {"nothing retained", {{"epd/hall/image", "P"}}, {}, nullptr},
  };
  const fs::path file = fs::path(EPD_BINARY_DIR) / "test-output" / "serve-seen";
  fs::create_directories(file.parent_path());
  for (const Case& c : cases) {
    fs::remove(file);
    std::string chosen;
    {
      epdtool::serve::Seen seen(file.string());
      for (const auto& m : c.history) seen.took(m.topic, m.payload);
      const int newest = seen.newest(c.retained, "epd/hall");
      if (c.newest == nullptr) {
        EXPECT_EQ(newest, -1) << c.what;
        continue;
      }
      ASSERT_GE(newest, 0) << c.what;
      chosen = c.retained[static_cast<std::size_t>(newest)].topic;
      EXPECT_EQ(chosen, c.newest) << c.what;
      seen.settle(c.retained, newest);
    }
    // A restart reads the record, and the same set gives the same answer.
    epdtool::serve::Seen again(file.string());
    const int newest = again.newest(c.retained, "epd/hall");
    ASSERT_GE(newest, 0) << c.what;
    EXPECT_EQ(c.retained[static_cast<std::size_t>(newest)].topic, chosen) << c.what;
  }
}

// The unit lets the sign into both channels of the header's SPI bus, either of which the
// config file's [wiring] may name.
TEST(ServeUnit, AllowsBothChannelsOfTheHeadersSpiBus) {
  std::ifstream unit(std::string(EPD_SOURCE_DIR) + "/cli/epd.service");
  ASSERT_TRUE(unit);
  std::set<std::string> allowed;
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("DeviceAllow=", 0) == 0) allowed.insert(line.substr(12));
  }
  for (const char* device : {"/dev/spidev0.0 rw", "/dev/spidev0.1 rw", "char-gpiochip rw"}) {
    EXPECT_EQ(allowed.count(device), 1u) << device;
  }
}

#if defined(EPD_TOOL_PROGRAM) && defined(EPD_MOSQUITTO)

// Pictures and their renders -------------------------------------------------------------------

// A picture that differs with `seed`: bars of grey at an angle.
std::vector<uint8_t> picture_bytes(int seed) {
  clitest::Pixels p{90, 40, 1, {}};
  for (int y = 0; y < p.height; y++) {
    for (int x = 0; x < p.width; x++) {
      p.data.push_back(static_cast<uint8_t>(
          ((x + y * (seed % 5 + 1) + seed * 7) / (4 + seed % 3)) % 2 ? 230 : 20));
    }
  }
  return clitest::png_bytes(p);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The frames a sign's virtual panel wrote, in order: "01-full", "02-partial", ...
std::vector<std::string> frames_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    static const std::regex frame("^[0-9]+-[a-z]+\\.png$");
    if (std::regex_match(name, frame)) names.insert(name.substr(0, name.size() - 4));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

std::vector<uint8_t> plane_of(const fs::path& png) {
  std::vector<uint8_t> bw;
  std::string error;
  EXPECT_TRUE(vpanel::read_png(png.string(), bw, error)) << png << ": " << error;
  return bw;
}

// What fontconfig keeps from its start and never frees, out of LeakSanitizer's report in a
// sanitizer build (the tool and the sign start it for a font family), as for the text tests.
const std::string kLeaksOfFontconfig =
    "LSAN_OPTIONS=suppressions=" + std::string(EPD_SOURCE_DIR) + "/fuzz/lsan-text.supp";

int run_tool(const std::vector<std::string>& args, const fs::path& log) {
  Child child;
  std::vector<std::string> argv = {EPD_TOOL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!child.start(argv, {"EPD_SIM_OUT=-", "EPD_SIM_TIME=fast", kLeaksOfFontconfig}, log.string()))
    return -1;
  const int status = child.wait(seconds(30));
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Serve : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(EPD_BINARY_DIR) / "test-output" / "serve" / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (const std::string problem = testprograms::program_problem(EPD_MOSQUITTO); !problem.empty())
      GTEST_SKIP() << problem;
    broker_ = std::make_unique<Broker>(EPD_MOSQUITTO, dir_ / "broker");
    ASSERT_TRUE(broker_->start()) << broker_->log();
    client_ = std::make_unique<Client>(broker_->port());
    ASSERT_TRUE(client_->wait_connected());
    client_->subscribe("epd/#");
  }
  void TearDown() override {
    signs_.clear();  // killed first, while the broker still runs
    client_.reset();
    broker_.reset();
  }

  // Starts sign NAME; `time` is the virtual panel's pace.
  Child& start_sign(const std::string& name, std::vector<std::string> extra = {},
                    const std::string& time = "fast", std::vector<std::string> env = {},
                    const std::string& cwd = "") {
    auto& child = signs_[name];
    if (!child) child = std::make_unique<Child>();
    std::vector<std::string> argv = {
        EPD_TOOL_PROGRAM, "serve", "--broker", broker_->url(),
        "--name",         name,    "--state",  (dir_ / name / "panel.state").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    fs::create_directories(dir_ / name);
    env.push_back("EPD_SIM_OUT=" + (dir_ / name / "frames").string());
    env.push_back("EPD_SIM_TIME=" + time);
    env.push_back("EPD_SIM_SCALE=1");
    env.push_back(kLeaksOfFontconfig);
    EXPECT_TRUE(child->start(argv, env, (dir_ / name / "serve.log").string(), cwd));
    return *child;
  }
  fs::path frames_dir(const std::string& name) const { return dir_ / name / "frames"; }

  // The sign's status once `ready` holds for it, within a generous bound; null on timeout.
  json status_when(const std::string& name, const std::function<bool(const json&)>& ready,
                   milliseconds limit = seconds(20)) {
    const std::string text = client_->wait_for(
        "epd/" + name + "/status",
        [&](const std::string& s) {
          const json doc = json::parse(s, nullptr, false);
          return !doc.is_discarded() && ready(doc);
        },
        limit);
    return text.empty() ? json() : json::parse(text);
  }
  json after_refreshes(const std::string& name, int count, milliseconds limit = seconds(20)) {
    return status_when(
        name,
        [&](const json& s) {
          return s["refreshes"].get<int>() >= count && s["state"] != "refreshing";
        },
        limit);
  }
  bool online(const std::string& name) {
    return !client_
                ->wait_for("epd/" + name + "/availability",
                           [](const std::string& s) { return s == "online"; })
                .empty();
  }

  // What `epd render` makes of the bytes, as the plane the frames show.
  std::vector<uint8_t> rendered(const std::vector<uint8_t>& bytes,
                                std::vector<std::string> options = {}) {
    const fs::path in = dir_ / "render-in.png", out = dir_ / "render-out.png";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    std::vector<std::string> args = {"render", in.string(), "-o", out.string()};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(run_tool(args, dir_ / "render.log"), 0) << slurp(dir_ / "render.log");
    return plane_of(out);
  }
  std::vector<uint8_t> text_rendered(const std::string& text, std::vector<std::string> options) {
    const fs::path out = dir_ / "text-out.png";
    std::vector<std::string> args = {"text", "-o", out.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.push_back(text);
    EXPECT_EQ(run_tool(args, dir_ / "text.log"), 0) << slurp(dir_ / "text.log");
    return plane_of(out);
  }
  void expect_frame(const std::string& name, const std::string& frame,
                    const std::vector<uint8_t>& expected) {
    const std::vector<uint8_t> actual = plane_of(frames_dir(name) / (frame + ".png"));
    if (actual != expected) {
      const int differ =
          vpanel::write_frame_diff((dir_ / (name + "-" + frame)).string(), actual, expected, 2);
      ADD_FAILURE() << name << " " << frame << ": " << differ << " pixels differ; see " << dir_;
    }
  }

  fs::path dir_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<Client> client_;
  std::map<std::string, std::unique_ptr<Child>> signs_;
};

TEST_F(Serve, ShowsTheRetainedPictureOnConnectThenEachNewOneAsEpdRenderMakesIt) {
  const std::vector<uint8_t> first = picture_bytes(1), second = picture_bytes(2);
  client_->publish("epd/all/image", first, true);
  start_sign("hall");
  ASSERT_FALSE(after_refreshes("hall", 1).is_null()) << signs_["hall"]->log();
  EXPECT_TRUE(online("hall"));

  client_->publish("epd/hall/image", second);
  const json status = after_refreshes("hall", 2);
  ASSERT_FALSE(status.is_null()) << signs_["hall"]->log();
  EXPECT_EQ(status["state"], "idle");
  EXPECT_EQ(status["refresh"], "partial");
  EXPECT_EQ(status["partials"], 1);
  EXPECT_EQ(status["source"], "epd/hall/image");
  EXPECT_TRUE(status["error"].is_null()) << status;
  EXPECT_TRUE(status["updated"].is_string());
  EXPECT_FALSE(status["version"].get<std::string>().empty());

  ASSERT_EQ(frames_in(frames_dir("hall")), (std::vector<std::string>{"01-full", "02-partial"}));
  expect_frame("hall", "01-full", rendered(first));
  expect_frame("hall", "02-partial", rendered(second));
}

TEST_F(Serve, TextTakesTheOptionsTopicsSettingsAndClearIsAFullWhiteRefresh) {
  start_sign("desk");
  ASSERT_TRUE(online("desk"));
  client_->publish("epd/desk/options",
                   std::string(R"({"align": "center", "invert": true, "font": 16})"));
  client_->publish("epd/desk/text", std::string("Back at 3 pm"));
  ASSERT_FALSE(after_refreshes("desk", 1).is_null()) << signs_["desk"]->log();
  client_->publish("epd/desk/clear", std::string());
  const json status = after_refreshes("desk", 2);
  ASSERT_FALSE(status.is_null());
  EXPECT_EQ(status["refresh"], "full");
  EXPECT_EQ(status["partials"], 0);

  ASSERT_EQ(frames_in(frames_dir("desk")), (std::vector<std::string>{"01-full", "02-full"}));
  expect_frame("desk", "01-full",
               text_rendered("Back at 3 pm", {"--align", "center", "--invert", "--font", "16"}));
  const std::vector<uint8_t> white = plane_of(frames_dir("desk") / "02-full.png");
  EXPECT_TRUE(std::all_of(white.begin(), white.end(), [](uint8_t b) { return b == 0xFF; }));
}

// Without options, text comes in the TrueType font epd text uses by default.
TEST_F(Serve, TextWithoutOptionsIsWhatEpdTextMakesOfIt) {
  start_sign("door");
  ASSERT_TRUE(online("door"));
  const std::string text =
      "Meeting room 2: \xE2\x80\x9C"
      "Budget\xE2\x80\x9D until 15:00";
  client_->publish("epd/door/text", text);
  ASSERT_FALSE(after_refreshes("door", 1).is_null()) << signs_["door"]->log();
  expect_frame("door", "01-full", text_rendered(text, {}));
}

// The config file's [epd] keys of serve are its defaults, the command line wins over them,
// and a password is refused there without being repeated.
TEST_F(Serve, TakesItsSettingsFromTheConfigFileAndNoPasswordThere) {
  const fs::path file = dir_ / "epd.toml";
  std::ofstream(file) << "[epd]\nbroker = \"" << broker_->url() << "\"\nname = \"from-file\"\n"
                      << "dither = \"threshold\"\nstate = \""
                      << (dir_ / "cellar" / "panel.state").string() << "\"\n";
  std::unique_ptr<Child>& sign = signs_["cellar"];
  sign = std::make_unique<Child>();
  fs::create_directories(dir_ / "cellar");
  ASSERT_TRUE(sign->start(
      {EPD_TOOL_PROGRAM, "serve", "--config", file.string(), "--name", "cellar"},
      {"EPD_SIM_OUT=" + frames_dir("cellar").string(), "EPD_SIM_TIME=fast", "EPD_SIM_SCALE=1"},
      (dir_ / "cellar" / "serve.log").string()));
  ASSERT_TRUE(online("cellar")) << sign->log();
  const std::vector<uint8_t> bytes = picture_bytes(8);
  client_->publish("epd/cellar/image", bytes);
  ASSERT_FALSE(after_refreshes("cellar", 1).is_null()) << sign->log();
  expect_frame("cellar", "01-full", rendered(bytes, {"--dither", "threshold"}));
  EXPECT_TRUE(fs::exists(dir_ / "cellar" / "panel.state"));

  std::ofstream(file) << "[epd]\nbroker = \"" << broker_->url()
                      << "\"\npassword = \"s3cret-word\"\n";
  EXPECT_EQ(run_tool({"serve", "--config", file.string()}, dir_ / "refused.log"), 2);
  const std::string log = slurp(dir_ / "refused.log");
  EXPECT_NE(log.find("epd.toml:3: [epd] password"), std::string::npos) << log;
  EXPECT_NE(log.find("keep the password out of the config file"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret-word"), std::string::npos) << log;
}

TEST_F(Serve, AfterFullEveryPartialRefreshesTheNextIsFullAndTheRefreshKindCanBeSet) {
  start_sign("shelf", {"--full-every", "2"});
  ASSERT_TRUE(online("shelf"));
  for (int i = 1; i <= 4; i++) {
    client_->publish("epd/shelf/image", picture_bytes(i));
    ASSERT_FALSE(after_refreshes("shelf", i).is_null()) << i << "\n" << signs_["shelf"]->log();
  }
  client_->publish("epd/shelf/options", std::string(R"({"refresh": "fast"})"));
  client_->publish("epd/shelf/image", picture_bytes(5));
  ASSERT_FALSE(after_refreshes("shelf", 5).is_null());
  // The same picture again is no refresh at all.
  client_->publish("epd/shelf/image", picture_bytes(5));
  client_->publish("epd/shelf/text", std::string("after"));
  ASSERT_FALSE(after_refreshes("shelf", 6).is_null());
  EXPECT_EQ(frames_in(frames_dir("shelf")),
            (std::vector<std::string>{"01-full", "02-partial", "03-partial", "04-full", "05-fast",
                                      "06-fast"}));
}

// Every kind of bad input: the reason in the status, the panel not touched, the sign still
// serving, and its settings as they were.
TEST_F(Serve, BadInputPutsTheReasonIntoTheStatusAndLeavesThePanelAlone) {
  start_sign("lobby", {"--max-payload", "3000", "--max-text", "40"});
  ASSERT_TRUE(online("lobby"));
  const std::vector<uint8_t> good = picture_bytes(3);
  client_->publish("epd/lobby/image", good);
  ASSERT_FALSE(after_refreshes("lobby", 1).is_null()) << signs_["lobby"]->log();

  std::string truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  // A few bytes that declare a picture of a million by a million pixels.
  const std::string huge = "P5\n1000000 1000000\n255\n" + std::string(64, 'x');
  struct Case {
    const char* topic;
    std::string payload;
    const char* reason;
  };
  const Case cases[] = {
      {"image", "hello, not a picture", "not a PNG, JPEG"},
      {"image", truncated, "truncated or damaged PNG"},
      {"image", huge, "1000000"},
      {"image", std::string(3001, 'x'), "over the limit of 3000 bytes"},
      {"image", "", "empty picture"},
      {"text", std::string(41, 'a'), "over the limit of 40 bytes"},
      {"text", "caf\xC3", "not valid UTF-8 (byte 3)"},
      {"options", "{\"dither\": ", "not valid JSON"},
      {"options", "[1, 2]", "must be a JSON object"},
      {"options", R"({"dither": "sepia"})", "dither 'sepia'"},
      {"options", R"({"gamma": "11"})", "gamma '11': use a number from 0.1 to 10"},
      {"options", R"({"auto_levels": "yes"})", "use true or false"},
      {"options", R"({"colour": "red"})", "unknown option 'colour'"},
      {"options", R"({"full_every": -1})", "full-every '-1'"},
      {"options", R"({"portrait": "yes"})", "use true or false"},
      {"options", R"({"rotate": 1.5})", "must be a string, a whole number or true/false"},
      {"options", std::string(5000, ' '), "over the limit"},
      {"options", R"({"font": "/etc/passwd"})", "a font file only on the command line"},
      {"options", R"({"size": 2})", "size '2'"},
      // Past 2^63: refused by the option's range, never wrapped into it.
      {"options", R"({"brightness": 18446744073709551516})",
       "brightness '18446744073709551516': use a whole number"},
      {"options", R"({"full_every": 18446744073709551615})", "full-every '18446744073709551615'"},
  };
  for (const Case& c : cases) {
    const std::string topic = std::string("epd/lobby/") + c.topic;
    client_->publish(topic, c.payload);
    const json status = status_when("lobby", [&](const json& s) {
      return s["error"].is_object() && s["error"]["source"] == topic &&
             s["error"]["reason"].get<std::string>().find(c.reason) != std::string::npos;
    });
    EXPECT_FALSE(status.is_null())
        << topic << " '" << c.reason << "': " << client_->last("epd/lobby/status");
  }
  // Still serving, with the settings it had: the next good picture is a partial refresh of
  // what epd render makes of it with no options.
  const std::vector<uint8_t> next = picture_bytes(4);
  client_->publish("epd/lobby/image", next);
  const json status = after_refreshes("lobby", 2);
  ASSERT_FALSE(status.is_null());
  EXPECT_EQ(status["state"], "idle");
  ASSERT_EQ(frames_in(frames_dir("lobby")), (std::vector<std::string>{"01-full", "02-partial"}));
  expect_frame("lobby", "02-partial", rendered(next));
}

TEST_F(Serve, SigtermLetsTheRefreshEndPutsThePanelToSleepPublishesOfflineAndExits0) {
  Child& sign = start_sign("porch", {}, "real");
  ASSERT_TRUE(online("porch"));
  client_->publish("epd/porch/image", picture_bytes(1));
  ASSERT_FALSE(
      status_when("porch", [](const json& s) { return s["state"] == "refreshing"; }).is_null());
  sign.signal(SIGTERM);
  const int status = sign.wait(seconds(15));
  ASSERT_NE(status, -1) << "still running";
  ASSERT_TRUE(WIFEXITED(status)) << sign.log();
  EXPECT_EQ(WEXITSTATUS(status), 0) << sign.log();
  EXPECT_EQ(client_->wait_for("epd/porch/availability",
                              [](const std::string& s) { return s == "offline"; }),
            "offline");
  const std::string log = sign.log();
  EXPECT_NE(log.find("virtual panel: 1 frame in"), std::string::npos) << log;
  EXPECT_NE(log.find("no protocol violations"), std::string::npos) << "left awake? " << log;
  const json last = json::parse(client_->last("epd/porch/status"));
  EXPECT_EQ(last["refreshes"], 1) << "the refresh under way was not finished";
}

// Another program holds the state file: the status says the sign waits, and a stop then
// stops at once, with nothing sent to the panel.
TEST_F(Serve, WaitingForTheStateFileTheStatusSaysSoAndSigtermStopsAtOnce) {
  const fs::path state = dir_ / "study" / "panel.state";
  fs::create_directories(state.parent_path());
  const int lock = ::open((state.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  Child& sign = start_sign("study");
  ASSERT_TRUE(online("study"));
  client_->publish("epd/study/image", picture_bytes(1));
  EXPECT_FALSE(
      status_when("study", [](const json& s) { return s["state"] == "waiting"; }).is_null())
      << sign.log();
  const auto asked = Clock::now();
  sign.signal(SIGTERM);
  const int status = sign.wait(seconds(10));
  const double took = std::chrono::duration<double>(Clock::now() - asked).count();
  ::close(lock);
  ASSERT_NE(status, -1) << sign.log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sign.log();
  EXPECT_LT(took, 2.0) << sign.log();
  EXPECT_TRUE(frames_in(frames_dir("study")).empty()) << sign.log();
  EXPECT_NE(sign.log().find("waiting for another program"), std::string::npos) << sign.log();
}

// kill -9 in the middle of a partial refresh: the broker sends the last will, and after the
// restart the picture the panel shows is unknown, so the retained picture comes full.
TEST_F(Serve, KilledDuringARefreshTheRestartedSignShowsTheRetainedPictureFull) {
  Child& sign = start_sign("attic", {}, "real");
  ASSERT_TRUE(online("attic"));
  client_->publish("epd/attic/image", picture_bytes(1));
  ASSERT_FALSE(after_refreshes("attic", 1).is_null()) << sign.log();
  const std::vector<uint8_t> latest = picture_bytes(2);
  client_->publish("epd/attic/image", latest, true);
  ASSERT_FALSE(
      status_when("attic", [](const json& s) { return s["state"] == "refreshing"; }).is_null());
  sign.signal(SIGKILL);
  sign.wait(seconds(5));
  EXPECT_EQ(client_->wait_for("epd/attic/availability",
                              [](const std::string& s) { return s == "offline"; }),
            "offline");
  {
    const std::string bytes = slurp(dir_ / "attic" / "panel.state");
    epd29::PanelState state;
    std::string why;
    EXPECT_EQ(epd29::decode_state(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                  state, why),
              epd29::StateCheck::UnderWay)
        << "the state names a picture the panel may not show: " << why;
  }

  start_sign("attic");
  const json status = status_when(
      "attic", [](const json& s) { return s["refreshes"] == 1 && s["state"] == "idle"; });
  ASSERT_FALSE(status.is_null()) << signs_["attic"]->log();
  EXPECT_EQ(status["refresh"], "full");
  ASSERT_EQ(frames_in(frames_dir("attic")), std::vector<std::string>{"01-full"});
  expect_frame("attic", "01-full", rendered(latest));
}

// Retained messages are shown by the order of their publication as far as the sign saw it,
// not in the order of its subscriptions: a restarted sign shows what it showed last, in
// either order of a picture and a text.
TEST_F(Serve, ARestartedSignShowsTheNewestRetainedMessageInEitherOrder) {
  struct Case {
    const char* name;
    bool picture_last;
  };
  for (const Case c : {Case{"parlour", true}, Case{"pantry", false}}) {
    const std::string prefix = std::string("epd/") + c.name,
                      text = std::string("Closed: ") + c.name;
    Child& sign = start_sign(c.name);
    ASSERT_TRUE(online(c.name));
    const auto publish = [&](int which) {
      if (which == 0)
        client_->publish(prefix + "/image", picture_bytes(5), true);
      else
        client_->publish("epd/all/text", text, true);
    };
    publish(c.picture_last ? 1 : 0);
    ASSERT_FALSE(after_refreshes(c.name, 1).is_null()) << c.name << "\n" << sign.log();
    publish(c.picture_last ? 0 : 1);
    ASSERT_FALSE(after_refreshes(c.name, 2).is_null()) << c.name << "\n" << sign.log();
    sign.signal(SIGTERM);
    ASSERT_NE(sign.wait(seconds(10)), -1);

    Child& again = start_sign(c.name);
    const json status =
        status_when(c.name, [](const json& s) { return s["unchanged"].get<int>() >= 1; });
    ASSERT_FALSE(status.is_null()) << c.name << "\n" << again.log();
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(json::parse(client_->last(prefix + "/status"))["refreshes"], 0)
        << c.name << ": the older retained message was shown again\n"
        << again.log();
    EXPECT_EQ(frames_in(frames_dir(c.name)).size(), 2u) << c.name;
    again.signal(SIGTERM);
    again.wait(seconds(10));
    // No longer retained, for the next case.
    client_->publish("epd/all/text", std::string(), true);
    std::this_thread::sleep_for(milliseconds(300));
  }
}

// Retained options are taken before the retained picture, which is drawn with them.
TEST_F(Serve, RetainedOptionsApplyToTheRetainedPictureShownAtTheStart) {
  const std::vector<uint8_t> picture = picture_bytes(6);
  client_->publish("epd/loft/image", picture, true);
  client_->publish("epd/loft/options", std::string(R"({"invert": true})"), true);
  Child& sign = start_sign("loft");
  ASSERT_FALSE(after_refreshes("loft", 1).is_null()) << sign.log();
  expect_frame("loft", "01-full", rendered(picture, {"--invert"}));
}

// What is retained comes again at every start and reconnection: what the panel shows already
// is not refreshed again, a clear asked for now is.
TEST_F(Serve, ARestartedSignRefreshesNothingItShowsAlready) {
  // Any payload: an empty retained message would remove the retained one instead.
  client_->publish("epd/cabin/clear", std::string("now"), true);
  Child& sign = start_sign("cabin");
  ASSERT_FALSE(after_refreshes("cabin", 1).is_null()) << sign.log();
  sign.signal(SIGTERM);
  ASSERT_NE(sign.wait(seconds(10)), -1);
  client_->forget();

  Child& again = start_sign("cabin");
  const json status = status_when("cabin", [](const json& s) { return s["unchanged"] == 1; });
  ASSERT_FALSE(status.is_null()) << again.log();
  EXPECT_EQ(status["refreshes"], 0);
  EXPECT_NE(again.log().find("epd/cabin/clear: unchanged"), std::string::npos) << again.log();
  client_->publish("epd/cabin/clear", std::string());
  ASSERT_FALSE(after_refreshes("cabin", 1).is_null()) << again.log();
  EXPECT_EQ(frames_in(frames_dir("cabin")), std::vector<std::string>{"01-full"});
}

TEST_F(Serve, ReconnectsAfterTheBrokerRestartsAndShowsThePictureRetainedThere) {
  Child& sign = start_sign("garage");
  ASSERT_TRUE(online("garage"));
  broker_->stop();
  // Refused while it is down, and said so once.
  EXPECT_TRUE(
      wait_until([&] { return sign.log().find("cannot reach the broker (") != std::string::npos; },
                 seconds(10)))
      << sign.log();
  ASSERT_TRUE(broker_->start()) << broker_->log();
  ASSERT_TRUE(client_->wait_connected());
  const std::vector<uint8_t> after = picture_bytes(6);
  ASSERT_TRUE(
      wait_until([&] { return client_->publish("epd/all/image", after, true) == MOSQ_ERR_SUCCESS; },
                 seconds(10)));
  ASSERT_FALSE(after_refreshes("garage", 1).is_null()) << signs_["garage"]->log();
  expect_frame("garage", "01-full", rendered(after));
  EXPECT_NE(signs_["garage"]->log().find("reconnecting"), std::string::npos);
}

// A font name from the options topic is a family, even where a file of that name is in the
// sign's working folder (its state folder under systemd): the network opens no files.
TEST_F(Serve, AFontNamedOnTheOptionsTopicIsAFamilyNeverAFileInTheWorkingFolder) {
  const std::string serif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
  if (!fs::exists(serif)) GTEST_SKIP() << "no " << serif;
  const fs::path folder = dir_ / "workshop" / "work";
  fs::create_directories(folder);
  fs::copy_file(serif, folder / "copy.ttf");
  std::ofstream(folder / "secret.txt") << "not for the network\n";
  Child& sign = start_sign("workshop", {}, "fast", {}, folder.string());
  ASSERT_TRUE(online("workshop")) << sign.log();
  int shown = 0;
  for (const char* font : {"secret.txt", "copy.ttf"}) {
    client_->publish("epd/workshop/options", json{{"font", font}}.dump());
    client_->publish("epd/workshop/text", std::string("Hello ") + font);
    ASSERT_FALSE(after_refreshes("workshop", ++shown).is_null()) << font << "\n" << sign.log();
    const json status = json::parse(client_->last("epd/workshop/status"));
    EXPECT_TRUE(status["error"].is_null()) << font << ": " << status;
  }
  const std::vector<std::string> frames = frames_in(frames_dir("workshop"));
  ASSERT_EQ(frames.size(), 2u);
  // As epd text makes of the same names where no such files are.
  expect_frame("workshop", frames[0], text_rendered("Hello secret.txt", {"--font", "secret.txt"}));
  expect_frame("workshop", frames[1], text_rendered("Hello copy.ttf", {"--font", "copy.ttf"}));
  EXPECT_NE(plane_of(frames_dir("workshop") / (frames[1] + ".png")),
            text_rendered("Hello copy.ttf", {"--font", serif}))
      << "the file in the working folder was used";
}

// A family that is not installed is said once, in the log and the status; where fontconfig's
// nearest is no sans-serif (a calligraphic script for "Comic Sans MS" here) the default
// sans-serif draws instead.
TEST_F(Serve, AMissingFontFamilyIsSaidOnceAndNeverReplacedByAScript) {
  FILE* match = ::popen("fc-match -f '%{family[0]}' 'Comic Sans MS' 2>/dev/null", "r");
  char nearest[256] = {};
  if (match) {
    if (!std::fgets(nearest, sizeof nearest, match)) nearest[0] = 0;
    ::pclose(match);
  }
  Child& sign = start_sign("gallery");
  ASSERT_TRUE(online("gallery"));
  struct Case {
    const char* family;
    const char* note;
    std::vector<std::string> like;  // the epd text options that draw the same
  };
  const bool script = std::string(nearest).find("Sans") == std::string::npos;
  const Case cases[] = {
      {"Comic Sans MS",
       script ? "is no sans-serif; using the default sans-serif instead" : "is not installed",
       script ? std::vector<std::string>{} : std::vector<std::string>{"--font", "Comic Sans MS"}},
      {"Nonexistent Family", "fontconfig's nearest", {"--font", "Nonexistent Family"}},
  };
  int shown = 0;
  for (const Case& c : cases) {
    client_->publish("epd/gallery/options", json{{"font", c.family}}.dump());
    for (const char* text : {"Hello", "Hello again"}) {
      client_->publish("epd/gallery/text", std::string(text));
      const json status = after_refreshes("gallery", ++shown);
      ASSERT_FALSE(status.is_null()) << sign.log();
      ASSERT_TRUE(status["warning"].is_object()) << status;
      EXPECT_NE(status["warning"]["reason"].get<std::string>().find(c.note), std::string::npos)
          << status;
      expect_frame("gallery", frames_in(frames_dir("gallery")).back(), text_rendered(text, c.like));
    }
    const std::string log = sign.log(), said = "font '" + std::string(c.family) + "' is not";
    const std::size_t first = log.find(said);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(said, first + 1), std::string::npos) << "said twice\n" << log;
  }
}

// Families named on the network are bounded: after many, text in a script the first font
// lacks still finds its fallback font (where the faces once ran out and drew boxes).
TEST_F(Serve, ManyFontFamiliesFromTheNetworkNeitherGrowTheSignNorTurnTextIntoBoxes) {
  std::vector<std::string> families;
  if (FILE* list = ::popen("fc-list : family 2>/dev/null | cut -d, -f1 | sort -u", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, list)) {
      std::string family = line;
      while (!family.empty() && (family.back() == '\n' || family.back() == '\r')) family.pop_back();
      if (!family.empty() && family.find("Icons") == std::string::npos) families.push_back(family);
    }
    ::pclose(list);
  }
  if (families.size() < 52) GTEST_SKIP() << "only " << families.size() << " font families here";
  families.resize(52);
  Child& sign = start_sign("archive");
  ASSERT_TRUE(online("archive"));
  int shown = 0;
  for (const std::string& family : families) {
    client_->publish("epd/archive/options", json{{"font", family}}.dump());
    client_->publish("epd/archive/text", "Ab " + family);
    ASSERT_FALSE(after_refreshes("archive", ++shown).is_null()) << family << "\n" << sign.log();
  }
  client_->publish("epd/archive/options", std::string(R"({"font": "sans-serif"})"));
  const std::string text = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xCE\xB1\xCE\xB2";  // 日本語 αβ
  client_->publish("epd/archive/text", text);
  ASSERT_FALSE(after_refreshes("archive", ++shown).is_null()) << sign.log();
  expect_frame("archive", frames_in(frames_dir("archive")).back(), text_rendered(text, {}));
}

// Option names and values reach the log escaped, one line each: no forged line, no terminal
// escape.
TEST_F(Serve, WhatTheLogShowsFromTheNetworkIsEscapedOneLineEach) {
  Child& sign = start_sign("hallway");
  ASSERT_TRUE(online("hallway"));
  const std::string forged = "epd: epd/hallway/image: shown with a full refresh (0.10 s)";
  client_->publish("epd/hallway/options", json{{"dither", "sepia\n" + forged}}.dump());
  client_->publish("epd/hallway/options", json{{"x\x1b[2J\n" + forged, true}}.dump());
  ASSERT_FALSE(status_when("hallway",
                           [](const json& s) {
                             return s["error"].is_object() &&
                                    s["error"]["reason"].get<std::string>().find(
                                        "unknown option") != std::string::npos;
                           })
                   .is_null())
      << sign.log();
  const std::string log = sign.log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  EXPECT_NE(log.find("\\n" + forged), std::string::npos) << log;
  EXPECT_NE(log.find("\\x1B[2J"), std::string::npos) << log;
}

// An SVG whose filter takes seconds to draw: decoded beside the network, so that the broker
// keeps hearing from the sign (a keepalive of 5 s, the least libmosquitto takes: dropped
// after 7.5 s of silence) and other messages are answered meanwhile.
std::string slow_svg(int octaves) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"296\" height=\"128\">"
         "<filter id=\"f\"><feTurbulence baseFrequency=\"0.05\" numOctaves=\"" +
         std::to_string(octaves) +
         "\"/></filter><rect width=\"296\" height=\"128\" filter=\"url(#f)\"/></svg>";
}

TEST_F(Serve, APictureThatTakesSecondsToDecodeStarvesNeitherTheKeepaliveNorOtherMessages) {
#ifdef EPD_UNDER_EMULATION
  // Emulated, librsvg draws some twenty times slower: fewer octaves take the same seconds.
  const std::string svg = slow_svg(300);
#else
  const std::string svg = slow_svg(8000);
#endif
  std::ofstream(dir_ / "quick.svg") << slow_svg(1);
  if (run_tool({"render", (dir_ / "quick.svg").string(), "-o", (dir_ / "quick.png").string()},
               dir_ / "quick.log") != 0) {
    GTEST_SKIP() << "epd render takes no SVG here: " << slurp(dir_ / "quick.log");
  }
  Child& sign = start_sign("studio", {}, "fast", {"EPD_MQTT_KEEPALIVE=5"});
  ASSERT_TRUE(online("studio")) << sign.log();
  client_->publish("epd/studio/image", svg);
  std::this_thread::sleep_for(milliseconds(300));
  const auto asked = Clock::now();
  client_->publish("epd/studio/options", std::string(R"({"dither": "sepia"})"));
  ASSERT_FALSE(status_when("studio", [](const json& s) {
                 return s["error"].is_object() && s["error"]["source"] == "epd/studio/options";
               }).is_null());
  const double answered = std::chrono::duration<double>(Clock::now() - asked).count();
  // Shown; or, on a machine loaded enough to take the drawing past the 30 s decode bound,
  // refused for that: either way the sign answered and kept the broker meanwhile.
  ASSERT_FALSE(status_when(
                   "studio",
                   [](const json& s) {
                     return (s["refreshes"].get<int>() >= 1 && s["state"] != "refreshing") ||
                            (s["error"].is_object() && s["error"]["source"] == "epd/studio/image" &&
                             s["error"].dump().find("took longer") != std::string::npos);
                   },
                   seconds(60))
                   .is_null())
      << sign.log();
  EXPECT_LT(answered, 1.5) << "the options waited for the picture";
  EXPECT_EQ(sign.log().find("lost the broker"), std::string::npos) << sign.log();
  EXPECT_EQ(broker_->log().find("exceeded timeout"), std::string::npos) << broker_->log();
}

// What of the decoders' libraries a process has mapped ("" for none).
std::string decoders_mapped_in(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    for (const char* part : {"epd29-codecs", "epd29-decoders", "libvips", "libheif", "librsvg"}) {
      if (line.find(part) != std::string::npos) return line;
    }
  }
  return "";
}

// The children of `pid` that are still there.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = slurp(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
      found.push_back(std::stoi(name));
  }
  return found;
}

// One picture of every format, while the sign's MQTT thread takes a stream of messages it
// logs and its HTTP threads a stream of requests: the module formats are decoded in a child
// started from this threaded process, which must neither hang on a lock another thread held
// nor change a pixel; and their libraries never come into the sign.
TEST_F(Serve, EveryFormatIsShownAsEpdRenderMakesItWhileTheNetworkThreadsAreBusy) {
  const std::vector<everyformat::Picture> pictures = everyformat::every_format();
  std::vector<std::string> extra;
#ifdef EPD_SERVE_HTTP
  const int port = free_port();
  extra = {"--http", std::to_string(port)};
#endif
  Child& sign = start_sign("gallery", extra);
  ASSERT_TRUE(online("gallery")) << sign.log();
  std::atomic<bool> done{false};
  std::atomic<int> busy{0};
  // Bounded: at most two minutes' worth, and it ends with the pictures.
  std::thread noise([&] {
    Client other(broker_->port());
    other.wait_connected();
#ifdef EPD_SERVE_HTTP
    httplib::Client http("127.0.0.1", port);
    http.set_connection_timeout(1);
    http.set_read_timeout(2);
#endif
    const auto until = Clock::now() + seconds(120);
    while (!done && Clock::now() < until) {
      // Refused and logged: the MQTT thread takes stdio's lock for each.
      other.publish("epd/gallery/options", std::string(R"({"dither": "sepia"})"));
      other.publish("epd/gallery/set/noise", std::to_string(busy.load()));
#ifdef EPD_SERVE_HTTP
      http.Get("/status");
      http.Post("/text", std::string(5000, 'x'), "text/plain");  // refused: too large
#endif
      busy++;
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  struct Joined {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Joined() {
      done = true;
      thread.join();
    }
  } joined{done, noise};
  int shown = 0;
  for (const everyformat::Picture& p : pictures) {
    if (p.bytes.empty()) {
      std::printf("(no %s encoder in this libvips: left out)\n", p.format.c_str());
      continue;
    }
    const std::vector<uint8_t> expected = rendered(p.bytes);
    client_->publish("epd/gallery/image", p.bytes);
    const json status = after_refreshes("gallery", ++shown, seconds(30));
    ASSERT_FALSE(status.is_null()) << p.format << " was not shown:\n" << sign.log();
    const std::vector<std::string> frames = frames_in(frames_dir("gallery"));
    ASSERT_EQ(frames.size(), std::size_t(shown)) << p.format;
    expect_frame("gallery", frames.back(), expected);
  }
  // A layout's picture too, as `epd draw` makes it (where this build draws layouts).
  const std::vector<uint8_t> webp =
      everyformat::vips_saved(everyformat::drawing(300, 200, 9), ".webp[Q=80]");
  const std::string layout =
      R"({"elements": [{"type": "picture", "box": [10, 10, 200, 120], "data": ")" +
      everyformat::base64(webp) + R"("}, {"type": "rectangle", "box": [210, 10, 280, 120]}]})";
  std::ofstream(dir_ / "layout.json") << layout;
  const int drawn =
      run_tool({"draw", (dir_ / "layout.json").string(), "-o", (dir_ / "layout.png").string()},
               dir_ / "draw.log");
  if (!webp.empty() && slurp(dir_ / "draw.log").find("not built") == std::string::npos) {
    ASSERT_EQ(drawn, 0) << slurp(dir_ / "draw.log");
    client_->publish("epd/gallery/layout", layout);
    ASSERT_FALSE(after_refreshes("gallery", ++shown, seconds(30)).is_null()) << sign.log();
    expect_frame("gallery", frames_in(frames_dir("gallery")).back(), plane_of(dir_ / "layout.png"));
  }
  EXPECT_GT(busy.load(), 20) << "the network threads were hardly busy";
  EXPECT_GE(shown, 7);
  EXPECT_TRUE(sign.running()) << sign.log();
  EXPECT_EQ(decoders_mapped_in(sign.pid()), "") << "the decoders' libraries came into the sign";
  EXPECT_TRUE(children_of(sign.pid()).empty()) << "a decoding child was left behind";
}

// Two signs of one name: the one pushed off the broker says why and waits, instead of the two
// taking the connection from each other every second.
TEST_F(Serve, TwoSignsOfOneNameDoNotPushEachOtherOffTheBrokerForEver) {
  Child& first = start_sign("twin");
  ASSERT_TRUE(online("twin")) << first.log();
  signs_["twin-again"] = std::make_unique<Child>();
  Child& second = *signs_["twin-again"];
  fs::create_directories(dir_ / "twin-again");
  ASSERT_TRUE(second.start({EPD_TOOL_PROGRAM, "serve", "--broker", broker_->url(), "--name", "twin",
                            "--state", (dir_ / "twin-again" / "panel.state").string()},
                           {"EPD_SIM_OUT=-", "EPD_SIM_TIME=fast"},
                           (dir_ / "twin-again" / "serve.log").string()));
  std::this_thread::sleep_for(seconds(6));
  const std::string log = broker_->log();
  std::size_t takeovers = 0;
  for (std::size_t at = log.find("already connected"); at != std::string::npos;
       at = log.find("already connected", at + 1)) {
    takeovers++;
  }
  EXPECT_GE(takeovers, 1u) << log;
  EXPECT_LE(takeovers, 3u) << log;
  const std::string logs = first.log() + second.log();
  EXPECT_NE(logs.find("a second sign named 'twin'?) connects as epd-twin and takes the "
                      "connection over"),
            std::string::npos)
      << logs;
  EXPECT_TRUE(first.running() && second.running()) << logs;
}

// A stop while such a picture is still being decoded is taken at once: offline, exit 0.
TEST_F(Serve, SigtermWhileAPictureIsStillBeingDecodedStopsAtOnce) {
  std::ofstream(dir_ / "quick.svg") << slow_svg(1);
  if (run_tool({"render", (dir_ / "quick.svg").string(), "-o", (dir_ / "quick.png").string()},
               dir_ / "quick.log") != 0) {
    GTEST_SKIP() << "epd render takes no SVG here: " << slurp(dir_ / "quick.log");
  }
  Child& sign = start_sign("cellar");
  ASSERT_TRUE(online("cellar"));
  client_->publish("epd/cellar/image", slow_svg(8000));
  std::this_thread::sleep_for(milliseconds(500));
  const auto asked = Clock::now();
  sign.signal(SIGTERM);
  const int status = sign.wait(seconds(20));
  const double took = std::chrono::duration<double>(Clock::now() - asked).count();
  ASSERT_NE(status, -1) << sign.log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sign.log();
  EXPECT_LT(took, 3.0) << sign.log();
  EXPECT_EQ(client_->wait_for("epd/cellar/availability",
                              [](const std::string& s) { return s == "offline"; }),
            "offline");
  EXPECT_TRUE(frames_in(frames_dir("cellar")).empty());
}

TEST_F(Serve, APasswordGivenIsNeitherInTheCommandLineNorInTheLog) {
#ifdef EPD_UNDER_EMULATION
  // The emulator is the process the kernel knows: /proc shows its own arguments, which the
  // program it runs cannot rewrite.
  GTEST_SKIP() << "under user-mode emulation /proc shows the emulator's command line";
#endif
  Child& sign = start_sign("vault", {"--username", "sign", "--password", "s3cret-word"});
  ASSERT_TRUE(online("vault")) << sign.log();
  const std::string cmdline = slurp("/proc/" + std::to_string(sign.pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find("s3cret-word"), std::string::npos);
  EXPECT_NE(cmdline.find("--username"), std::string::npos) << "read the wrong process";
  client_->publish("epd/vault/text", std::string("\xFF"));
  ASSERT_FALSE(
      status_when("vault", [](const json& s) { return s["error"].is_object(); }).is_null());
  sign.signal(SIGTERM);
  sign.wait(seconds(10));
  EXPECT_EQ(sign.log().find("s3cret-word"), std::string::npos) << sign.log();
  EXPECT_EQ(client_->last("epd/vault/status").find("s3cret-word"), std::string::npos);
}

#ifdef EPD_SERVE_HTTP
TEST_F(Serve, TheLocalHttpInterfaceTakesPicturesAndTextAndServesTheFrameAndStatus) {
  const int port = free_port();
  start_sign("kiosk", {"--http", std::to_string(port), "--max-text", "100"});
  ASSERT_TRUE(online("kiosk"));
  httplib::Client http("127.0.0.1", port);
  ASSERT_TRUE(wait_until([&] { return static_cast<bool>(http.Get("/status")); }, seconds(10)));

  auto missing = http.Get("/frame.png");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  const std::vector<uint8_t> bytes = picture_bytes(7);
  auto posted = http.Post("/image", std::string(bytes.begin(), bytes.end()), "image/png");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 202) << posted->body;
  ASSERT_FALSE(after_refreshes("kiosk", 1).is_null());

  auto frame = http.Get("/frame.png");
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->status, 200);
  const fs::path got = dir_ / "frame.png";
  std::ofstream(got, std::ios::binary) << frame->body;
  EXPECT_EQ(plane_of(got), rendered(bytes));

  auto status = http.Get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(status->body)["refreshes"], 1);

  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"/text", std::string(101, 'a'), 413, "over the limit of 100 bytes"},
      {"/text", "\xC3(", 400, "not valid UTF-8"},
      {"/image", "hello", 400, "not a PNG, JPEG"},
      {"/nowhere", "x", 404, "no such page"},
  };
  for (const Case& c : cases) {
    auto reply = http.Post(c.path, c.body, "application/octet-stream");
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path << " " << reply->body;
    EXPECT_NE(json::parse(reply->body)["error"].get<std::string>().find(c.error), std::string::npos)
        << reply->body;
  }
  auto text = http.Post("/text", "Hello", "text/plain");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->status, 202);
  ASSERT_FALSE(after_refreshes("kiosk", 2).is_null());
  EXPECT_EQ(frames_in(frames_dir("kiosk")), (std::vector<std::string>{"01-full", "02-partial"}));
}

// A connection to 127.0.0.1:`port`, or -1.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    count++;
  }
  return count;
}

// What the HTTP interface cannot take safely it refuses: a port another sign has, a body it
// would have to inflate first, a form whose field it cannot tell; a form's field is taken by
// its name, and during a refresh the last frame shown is still served.
TEST_F(Serve, TheHttpInterfaceRefusesWhatItCannotTakeSafelyAndTakesTheNamedFieldOfAForm) {
  const int port = free_port();
  Child& sign = start_sign("booth", {"--http", std::to_string(port)}, "real");
  ASSERT_TRUE(online("booth"));
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(20, 0);
  ASSERT_TRUE(wait_until([&] { return static_cast<bool>(http.Get("/status")); }, seconds(10)));

  Child& twin = start_sign("booth-twin", {"--http", std::to_string(port)});
  const int status = twin.wait(seconds(10));
  ASSERT_NE(status, -1) << "a second sign on a taken port kept running";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << twin.log();
  EXPECT_NE(twin.log().find("cannot listen on 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << twin.log();

  httplib::Headers gzip = {{"Content-Encoding", "gzip"}};
  auto inflated = http.Post("/image", gzip, std::string("\x1f\x8b\x08\x00", 4), "image/png");
  ASSERT_TRUE(inflated);
  EXPECT_EQ(inflated->status, 415) << inflated->body;

  const std::vector<uint8_t> first = picture_bytes(3), second = picture_bytes(4);
  // "dither" comes before "file" in the alphabet: a setting for this picture, which is the
  // field named file.
  const httplib::MultipartFormDataItems form = {
      {"dither", "threshold", "", ""},
      {"file", std::string(first.begin(), first.end()), "first.png", "image/png"}};
  auto posted = http.Post("/image", form);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 202) << posted->body;
  ASSERT_FALSE(after_refreshes("booth", 1).is_null()) << sign.log();

  ASSERT_EQ(http.Post("/image", std::string(second.begin(), second.end()), "image/png")->status,
            202);
  ASSERT_FALSE(
      status_when("booth", [](const json& s) { return s["state"] == "refreshing"; }).is_null());
  auto during = http.Get("/frame.png");
  ASSERT_TRUE(during);
  ASSERT_EQ(during->status, 200) << during->body;
  std::ofstream(dir_ / "during.png", std::ios::binary) << during->body;
  EXPECT_EQ(plane_of(dir_ / "during.png"), rendered(first, {"--dither", "threshold"}));
  ASSERT_FALSE(after_refreshes("booth", 2).is_null()) << sign.log();
  expect_frame("booth", "01-full", rendered(first, {"--dither", "threshold"}));
}

// Idle connections are bounded and cut after the time for the headers, slow ones by the time
// for the whole request, so that the status is still answered and the descriptors last.
TEST_F(Serve, IdleAndSlowHttpClientsNeitherExhaustDescriptorsNorHoldTheStatus) {
  const int port = free_port();
  Child& sign = start_sign("foyer", {"--http", std::to_string(port)});
  ASSERT_TRUE(online("foyer"));
  httplib::Client http("127.0.0.1", port);
  http.set_connection_timeout(3, 0);
  http.set_read_timeout(3, 0);
  ASSERT_TRUE(wait_until([&] { return static_cast<bool>(http.Get("/status")); }, seconds(10)));
  const std::size_t before = open_descriptors(sign.pid());

  std::vector<int> idle;
  for (int i = 0; i < 200; i++) {
    const int fd = connect_to(port);
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(500));
  const std::size_t during = open_descriptors(sign.pid());
  EXPECT_LT(during, before + 40) << "descriptors grow with idle connections";
  // All cut once their time for the headers is over.
  ASSERT_TRUE(wait_until([&] { return http.Get("/status") && http.Get("/status")->status == 200; },
                         seconds(10)));
  for (int fd : idle) ::close(fd);

  // Slow clients: a byte of a request line each half second, far inside any one wait.
  std::vector<int> slow;
  for (int i = 0; i < 16; i++) {
    const int fd = connect_to(port);
    if (fd >= 0) slow.push_back(fd);
  }
  const auto start = Clock::now();
  const std::string line = "GET /status HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  bool answered_meanwhile = false;
  std::size_t cut = 0;
  for (int step = 0; step < 20 && cut < slow.size(); step++) {
    cut = 0;
    for (int fd : slow) {
      const char byte = line[static_cast<std::size_t>(step) % line.size()];
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) cut++;
    }
    if (step == 2) {
      auto status = http.Get("/status");
      answered_meanwhile = status && status->status == 200;
    }
    std::this_thread::sleep_for(milliseconds(500));
  }
  const double seconds_taken = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(answered_meanwhile) << "the status waited behind slow clients";
  EXPECT_EQ(cut, slow.size()) << "slow clients kept their connections for " << seconds_taken
                              << " s";
  EXPECT_TRUE(sign.running()) << sign.log();
}

#endif

// TLS with the broker's own CA and a user with a password, as Mosquitto users set them up: the
// right password from a file gets in, a wrong one is refused by the broker and named as such,
// and neither ever shows.
TEST(ServeTls, ConnectsOverTlsWithAUserAndSaysWhenTheBrokerRefusesThePassword) {
  const fs::path dir = fs::path(EPD_BINARY_DIR) / "test-output" / "serve" / "tls";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  const std::string make_cert =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' > '" + (dir / "openssl.log").string() + "' 2>&1";
  if (std::system(make_cert.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";
  const std::string passwords = (dir / "passwords").string();
  const std::string add_user =
      "mosquitto_passwd -b -c '" + passwords + "' sign 'c0rrect-h0rse' > /dev/null 2>&1";
  if (std::system(add_user.c_str()) != 0) GTEST_SKIP() << "no mosquitto_passwd";
  // Mosquitto started by root reads its files as its own user: these throwaway ones are
  // readable to all.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  fs::permissions(passwords, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
  const int tls_port = free_port();
  if (const std::string problem = testprograms::program_problem(EPD_MOSQUITTO); !problem.empty())
    GTEST_SKIP() << problem;
  Broker broker(EPD_MOSQUITTO, dir / "broker",
                "listener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + cert +
                    "\ncertfile " + cert + "\nkeyfile " + key + "\npassword_file " + passwords +
                    "\nallow_anonymous false\n");
  ASSERT_TRUE(broker.start()) << broker.log();
  Client client(broker.port());
  ASSERT_TRUE(client.wait_connected());
  client.subscribe("epd/#");

  std::ofstream(dir / "good-password") << "c0rrect-h0rse\n";
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(tls_port);
  Child good, bad;
  ASSERT_TRUE(
      good.start({EPD_TOOL_PROGRAM, "serve", "--broker", url, "--name", "secure", "--cafile", cert,
                  "--username", "sign", "--password-file", (dir / "good-password").string(),
                  "--state", (dir / "secure.state").string()},
                 {"EPD_SIM_OUT=" + (dir / "frames").string(), "EPD_SIM_TIME=fast"},
                 (dir / "good.log").string()));
  ASSERT_TRUE(
      bad.start({EPD_TOOL_PROGRAM, "serve", "--broker", url, "--name", "intruder", "--cafile", cert,
                 "--username", "sign", "--state", (dir / "intruder.state").string()},
                {"EPD_SIM_OUT=-", "EPD_SIM_TIME=fast", "EPD_MQTT_PASSWORD=wr0ng-h0rse"},
                (dir / "bad.log").string()));
  EXPECT_EQ(client.wait_for("epd/secure/availability",
                            [](const std::string& s) { return s == "online"; }),
            "online")
      << good.log() << broker.log();
  const std::vector<uint8_t> bytes = picture_bytes(9);
  client.publish("epd/secure/image", bytes);
  EXPECT_FALSE(client
                   .wait_for("epd/secure/status",
                             [](const std::string& s) { return json::parse(s)["refreshes"] == 1; })
                   .empty())
      << good.log();

  EXPECT_TRUE(wait_until(
      [&] { return bad.log().find("the broker refused the connection") != std::string::npos; },
      seconds(10)))
      << bad.log();
  EXPECT_TRUE(bad.running()) << "a refusal ends the sign; it should keep trying";
  EXPECT_TRUE(client.last("epd/intruder/availability").empty());
  good.signal(SIGTERM);
  bad.signal(SIGTERM);
  good.wait(seconds(10));
  bad.wait(seconds(10));
  for (const std::string& log : {good.log(), bad.log()}) {
    EXPECT_EQ(log.find("c0rrect-h0rse"), std::string::npos) << log;
    EXPECT_EQ(log.find("wr0ng-h0rse"), std::string::npos) << log;
  }
}

// Usage mistakes stop before anything is started, with a message that names the fault and no
// password in it.
TEST(ServeUsage, MistakesExit2WithAMessageAndNoPassword) {
  // Password files that are none: a FIFO (which would wait for a writer for ever), a folder,
  // a device that never ends, and an empty file.
  const fs::path files = fs::path(EPD_BINARY_DIR) / "test-output" / "serve-usage";
  fs::remove_all(files);
  fs::create_directories(files);
  const std::string fifo = (files / "fifo").string(), empty = (files / "empty").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream{empty};
  const auto password_file = [](const std::string& path) {
    return std::vector<std::string>{"--broker", "mqtt://host",     "--username",
                                    "u",        "--password-file", path};
  };
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "where from? add --broker"},
      {{"--broker", "http://x"}, "use mqtt://HOST[:PORT]"},
      {{"--broker", "mqtt://user:s3cret-word@host"}, "no user or password in the URL"},
      {{"--broker", "mqtt://host:99999"}, "the port is a number from 1 to 65535"},
      {{"--broker", "mqtt://host", "--name", "all"}, "not 'all'"},
      {{"--broker", "mqtt://host", "--name", "a/b"}, "without '/'"},
      {{"--broker", "mqtt://host", "--password", "s3cret-word"}, "a password needs --username"},
      {{"--broker", "mqtt://host", "--cert", "c.pem"}, "needs both --cert and --key"},
      {{"--broker", "mqtt://host", "--http", "localhost:none"}, "use [HOST:]PORT"},
      {{"--broker", "mqtt://host", "--dither", "sepia"}, "--dither 'sepia'"},
      {{"--broker", "mqtt://host", "--brightness", "500"}, "--brightness '500': use a whole"},
      {{"--broker", "mqtt://host", "--gravity", "up"}, "--gravity 'up': use attention"},
      {{"--broker", "mqtt://host", "--colour"}, "unknown option '--colour'"},
      {{"--broker", "mqtt://host", "--max-payload", "0"}, "use a number of bytes"},
      {{"--broker", "mqtt://host", "--username", "u", "--password-file", "/nonexistent/pw"},
       "cannot read the password file"},
      {password_file(fifo), "not a regular file"},
      {password_file("/"), "not a regular file"},
      {password_file("/dev/zero"), "not a regular file"},
      {password_file(empty), "is empty: its first line is the password"},
      // Past 2^63: refused, never wrapped to -100.
      {{"--broker", "mqtt://host", "--brightness", "18446744073709551516"},
       "--brightness '18446744073709551516': use a whole"},
  };
  const fs::path log = fs::path(EPD_BINARY_DIR) / "test-output" / "serve-usage.log";
  fs::create_directories(log.parent_path());
  for (const Case& c : cases) {
    std::vector<std::string> args = {"serve"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run_tool(args, log), 2) << c.message;
    const std::string text = slurp(log);
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_NE(text.find("try 'epd serve --help'"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret-word"), std::string::npos) << text;
  }
}

#endif

}  // namespace
