// The panel's state file on its own: the format round trip, the lock two users take turns on,
// and the bound on the wait.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "state/panel_state.h"
#include "state/update.h"

namespace {

namespace fs = std::filesystem;
using epd29::StateFile;

class State : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("epd-state-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "sub" / "panel.state").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string path_;
};

std::vector<uint8_t> picture(uint8_t seed) {
  std::vector<uint8_t> frame(epd29::kStateFrameBytes);
  for (std::size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 7 + seed);
  return frame;
}

TEST(StateFormat, RoundTripsAndEveryFlippedBitIsCaught) {
  const epd29::PanelState state{picture(3), 41};
  const std::vector<uint8_t> bytes = epd29::encode_state(state, false);
  ASSERT_EQ(bytes.size(), epd29::kStateBytes);
  epd29::PanelState back;
  std::string why;
  ASSERT_EQ(epd29::decode_state(bytes.data(), bytes.size(), back, why), epd29::StateCheck::Ok)
      << why;
  EXPECT_EQ(back.frame, state.frame);
  EXPECT_EQ(back.partials, 41u);
  // Past the version word, any single flipped bit is a damaged state, never a trusted one.
  for (std::size_t bit = 12 * 8; bit < bytes.size() * 8; bit += 61) {
    std::vector<uint8_t> bad = bytes;
    bad[bit / 8] ^= static_cast<uint8_t>(1 << bit % 8);
    EXPECT_NE(epd29::decode_state(bad.data(), bad.size(), back, why), epd29::StateCheck::Ok) << bit;
    EXPECT_TRUE(back.frame.empty());
  }
  const std::vector<uint8_t> begun = epd29::encode_state(state, true);
  EXPECT_EQ(epd29::decode_state(begun.data(), begun.size(), back, why),
            epd29::StateCheck::UnderWay);
}

// A state written before the file recorded the panel model is read as the 2.9-inch panel's.
TEST(StateFormat, TheVersionBeforeTheModelIsStillRead) {
  const std::vector<uint8_t> frame = picture(5);
  std::vector<uint8_t> v2(frame.size() + 24);
  const uint8_t header[20] = {'E', 'P', 'D', 'S', 'T', 'A', 'T', 'E', 2, 0,
                              0,   0,   0,   0,   0,   0,   7,   0,   0, 0};  // flags 0, 7 partials
  std::copy(std::begin(header), std::end(header), v2.begin());
  std::copy(frame.begin(), frame.end(), v2.begin() + 20);
  const uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0, nullptr, 0), v2.data(), static_cast<uInt>(v2.size() - 4)));
  for (int i = 0; i < 4; i++) v2[v2.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  ASSERT_EQ(v2.size(), epd29::kStateV2Bytes);
  epd29::PanelState back;
  std::string why;
  ASSERT_EQ(epd29::decode_state(v2.data(), v2.size(), back, why), epd29::StateCheck::Ok) << why;
  EXPECT_EQ(back.frame, frame);
  EXPECT_EQ(back.partials, 7u);
}

TEST_F(State, AnUpdateIsMarkedBeforeAndRecordedAfter) {
  std::optional<StateFile> file;
  file.emplace(path_);
  std::string error;
  ASSERT_EQ(file->open(error), StateFile::Open::Ok) << error;
  EXPECT_EQ(file->check(), epd29::StateCheck::Missing);
  ASSERT_TRUE(file->begin_update(error)) << error;
  {
    StateFile other(path_, std::chrono::milliseconds(0));
    EXPECT_EQ(other.open(error), StateFile::Open::Busy);
  }
  std::ifstream in(path_, std::ios::binary);
  const std::vector<uint8_t> marked((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
  epd29::PanelState read;
  std::string why;
  EXPECT_EQ(epd29::decode_state(marked.data(), marked.size(), read, why),
            epd29::StateCheck::UnderWay);
  const std::vector<uint8_t> frame = picture(9);
  ASSERT_TRUE(file->finish_update(frame.data(), 2, error)) << error;
  file.reset();  // the lock goes with it

  StateFile again(path_);
  ASSERT_EQ(again.open(error), StateFile::Open::Ok) << error;
  EXPECT_EQ(again.check(), epd29::StateCheck::Ok);
  EXPECT_EQ(again.state().frame, frame);
  EXPECT_EQ(again.state().partials, 2u);
}

// The second user waits while the first holds the lock, says so once, and gives up at the
// bound with a sentence naming the file; once the first is done, it gets the lock at once.
TEST_F(State, ASecondUserWaitsWithABound) {
  std::optional<StateFile> first;
  first.emplace(path_);
  std::string error;
  ASSERT_EQ(first->open(error), StateFile::Open::Ok) << error;

  std::vector<std::string> told;
  StateFile second(path_, std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second.open(error, [&](const std::string& text) { told.push_back(text); }),
            StateFile::Open::Busy);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(error, "the state file " + path_ + " is still locked by another program after 0.2 s");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], "waiting for another program that is updating the panel (it holds " + path_ +
                         ".lock); giving up after 0.2 s");

  // Released while the third waits: it goes on with what the first wrote.
  const std::vector<uint8_t> frame = picture(1);
  ASSERT_TRUE(first->finish_update(frame.data(), 0, error));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first.reset();
  });
  StateFile third(path_, std::chrono::seconds(20));
  EXPECT_EQ(third.open(error), StateFile::Open::Ok) << error;
  release.join();
  EXPECT_EQ(third.check(), epd29::StateCheck::Ok);
  EXPECT_EQ(third.state().frame, frame);
}

}  // namespace

namespace {

// The transaction as a sign uses it: a status while it waits for the lock, a stop that ends
// the wait at once with nothing sent, and a skip for a picture the panel shows already.
TEST_F(State, AnUpdateSaysItWaitsStopsWhenToldAndSkipsWhatIsShown) {
  const std::vector<uint8_t> frame = picture(4);
  int shows = 0;
  const epd29::ShowFrame show = [&](epd29::Refresh, const uint8_t*, std::string&) {
    shows++;
    return true;
  };
  epd29::UpdateRequest request;
  request.path = path_;
  ASSERT_EQ(epd29::run_update(request, frame.data(), show).status,
            epd29::UpdateOutcome::Status::Shown);

  std::optional<StateFile> holder;
  holder.emplace(path_);
  std::string error;
  ASSERT_EQ(holder->open(error), StateFile::Open::Ok) << error;
  std::vector<std::string> status;
  std::atomic<bool> stop{false};
  request.waiting = [&](const std::string& text) {
    status.push_back(text);
    stop = true;  // as a SIGTERM that comes while the sign waits
  };
  request.stop = [&] { return stop.load(); };
  const auto start = std::chrono::steady_clock::now();
  const epd29::UpdateOutcome stopped = epd29::run_update(request, frame.data(), show);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(stopped.status, epd29::UpdateOutcome::Status::Stopped);
  EXPECT_EQ(stopped.error,
            "stopped while waiting for " + path_ + ".lock; nothing was sent to the panel");
  EXPECT_EQ(status.size(), 1u);
  EXPECT_EQ(shows, 1);
  holder.reset();

  request.stop = {};
  request.skip = [&](const uint8_t* shown) {
    return shown && std::equal(frame.begin(), frame.end(), shown);
  };
  const epd29::UpdateOutcome skipped = epd29::run_update(request, frame.data(), show);
  EXPECT_EQ(skipped.status, epd29::UpdateOutcome::Status::Skipped);
  EXPECT_EQ(shows, 1);
  StateFile after(path_);
  ASSERT_EQ(after.open(error), StateFile::Open::Ok) << error;
  EXPECT_EQ(after.check(), epd29::StateCheck::Ok) << "a skip leaves the state as it was";
}

}  // namespace
