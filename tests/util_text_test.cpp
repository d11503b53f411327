// The utilities every part reads outside text and files with: UTF-8, strict numbers, the
// bounded read that never blocks and the replace that never leaves half a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/files.h"
#include "util/numbers.h"
#include "util/utf8.h"

namespace {

namespace fs = std::filesystem;
using epd29::util::ReadResult;

// Each row goes through both utf8_next at position 0 and valid_utf8, and the two must agree. That
// works because a good row holds exactly one character: the bytes E2 82 AC give 2, 2 and 2C as
// payload, so 0x2000 + 0x80 + 0x2C = 0x20AC with length 3.
TEST(Utf8, TakesTheShortestFormsOnlyAndNothingPastTheCodeSpace) {
  struct Case {
    const char* bytes;
    int length;  // 0: no character there
    uint32_t point;
  };
  const Case cases[] = {
      {"A", 1, 0x41},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x87\xA9", 4, 0x1F1E9},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xE0\x80\xAF", 0, 0},      // overlong '/'
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xE2\x82", 0, 0},          // cut short
      {"\x80", 0, 0},              // a continuation byte on its own
      {"\xC3\x28", 0, 0},          // a lead byte without its continuation
  };
  for (const Case& c : cases) {
    uint32_t point = 0;
    EXPECT_EQ(epd29::util::utf8_next(c.bytes, 0, point), c.length) << c.bytes;
    // The code point is compared only where a character was taken; a refused row says nothing
    // about what is left in it.
    if (c.length > 0) {
      EXPECT_EQ(point, c.point) << c.bytes;
    }
    EXPECT_EQ(epd29::util::valid_utf8(c.bytes), c.length > 0) << c.bytes;
  }
  // Empty text is valid though it holds no character, so it cannot be a row above, where length 0
  // means invalid.
  EXPECT_TRUE(epd29::util::valid_utf8(""));
}

// One table serves both parsers, and only "2.5" tells them apart. Zero is taken as "0" but not as
// "-0", and spaces, exponents, hex and leading zeros are refused by both.
TEST(Numbers, AreDigitsAsWrittenNeverGuessedAt) {
  struct Case {
    const char* text;
    bool whole;    // taken by parse_whole in -1000..1000
    bool decimal;  // taken by parse_decimal in -1000..1000
  };
  const Case cases[] = {
      {"0", true, true},     {"42", true, true},     {"-7", true, true},
      {"2.5", false, true},  {"-0", false, false},   {"-0.0", false, false},
      {"007", false, false}, {"+1", false, false},   {" 1", false, false},
      {"1 ", false, false},  {"1e2", false, false},  {"0x10", false, false},
      {"", false, false},    {"-", false, false},    {"1.", false, false},
      {".5", false, false},  {"1001", false, false}, {"9999999999999", false, false},
  };
  for (const Case& c : cases) {
    long long whole = 0;
    double decimal = 0;
    // The range comes from the caller: "1001" is well formed and is refused only for being one
    // past 1000.
    EXPECT_EQ(epd29::util::parse_whole(c.text, -1000, 1000, whole), c.whole) << c.text;
    EXPECT_EQ(epd29::util::parse_decimal(c.text, -1000, 1000, decimal), c.decimal) << c.text;
  }
}

// Gives every test a folder of its own, named after the process and the test, so that runs side by
// side do not share files.
class Files : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("epd-util-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process number can come round again, so what an interrupted run left under the same name
    // goes first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    // A directory is listed in no set order; sorting lets a test compare the whole listing, where
    // a stray temporary file would show.
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST_F(Files, AReadIsBoundedAndNeverWaitsOnAFifo) {
  const std::string file = (dir_ / "file").string(), fifo = (dir_ / "fifo").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(file) << "0123456789";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string bytes;
  EXPECT_EQ(epd29::util::read_regular(file, 100, true, bytes).kind, ReadResult::Kind::Ok);
  EXPECT_EQ(bytes, "0123456789");
  // A file over the bound still reads as Ok. The caller tells by the size: 5 bytes came back for a
  // bound of 4. The ten bytes from the read before must be gone too.
  EXPECT_EQ(epd29::util::read_regular(file, 4, true, bytes).kind, ReadResult::Kind::Ok);
  EXPECT_EQ(bytes, "01234") << "one byte past the bound, and no more";
  // Nothing has the other end of the fifo open, so an ordinary blocking open for reading would
  // hang the test here.
  const ReadResult from_fifo = epd29::util::read_regular(fifo, 4, true, bytes);
  EXPECT_EQ(from_fifo.kind, ReadResult::Kind::NotRegular);
  EXPECT_TRUE(S_ISFIFO(from_fifo.mode));
  EXPECT_EQ(epd29::util::read_regular(dir_.string(), 4, true, bytes).kind,
            ReadResult::Kind::NotRegular);
  EXPECT_EQ(epd29::util::read_regular((dir_ / "none").string(), 4, true, bytes).kind,
            ReadResult::Kind::Missing);
  fs::create_symlink(file, dir_ / "link");
  // With false as the third argument a link at the path is not followed, even though its target is
  // a regular file that was read above.
  EXPECT_EQ(epd29::util::read_regular((dir_ / "link").string(), 100, false, bytes).error, ELOOP);
}

TEST_F(Files, AReplaceIsWholeOrNothingAndLeavesNoTemporaryFile) {
  const std::string path = (dir_ / "out").string();
  // The same options serve every step below, so a flag set later stays set for the steps after it.
  epd29::util::ReplaceOptions options;
  options.mode = 0644;
  std::string error;
  // The later steps compare against this content, so the test stops here if the first replace
  // fails.
  ASSERT_TRUE(epd29::util::replace_file(path, "new", 3, options, error)) << error;
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // A writer that fails: the old file stays as it was, and its temporary file goes.
  EXPECT_FALSE(epd29::util::replace_file(
      path, [](std::FILE* file) { return std::fputs("half", file) >= 0 && false; }, options,
      error));
  // The path is opened afresh, since the first stream has already been read to its end and would
  // not show a file put in its place.
  std::ifstream again(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "new");
  // The whole listing is compared, so a temporary file left by either the good or the failed
  // replace would be caught whatever its name.
  EXPECT_EQ(names(), std::vector<std::string>{"out"});
  // A link in the way is left alone when asked.
  fs::create_symlink("out", dir_ / "link");
  options.keep_links = true;
  options.hidden = true;
  EXPECT_FALSE(epd29::util::replace_file((dir_ / "link").string(), "x", 1, options, error));
  EXPECT_EQ(error, "a symbolic link is in the way; it is left alone");
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  // The refused replace must leave nothing behind either, hidden names included, as the directory
  // listing shows those too.
  EXPECT_EQ(names(), (std::vector<std::string>{"link", "out"}));
}

}  // namespace
