// The epd command line against the virtual panel: bad inputs, the state file and the refresh
// it chooses, the protocol of each refresh, text, and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include "cli/tool.h"
#include "cli_testing.h"
#include "picture/picture.h"
#include "text/text.h"
#include "text/typeset.h"
#include "tool_run.h"
#include "virtual_panel.h"

namespace {

namespace fs = std::filesystem;
using picture::View;

using clitest::epd;
using clitest::Outcome;

// Creates the file or empties an existing one. The stream is a temporary, so it is flushed and
// closed when the statement ends, and a later read() or tool run sees the whole content. The
// folder must already exist, which is why the state tests make the state folder before calling
// this.
void write(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads to the end of the stream, so the size need not be known. A file that cannot be opened
// gives an empty vector and no error, which state_at then reports through its decode check.
std::vector<uint8_t> read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Decodes through libpng's simplified API, which turns whatever the PNG holds into 8-bit grey. A
// file that cannot be decoded gives a View that was never filled in, so the size checks in the
// tests fail instead of the helper.
View read_png_view(const fs::path& path) {
  const std::vector<uint8_t> bytes = read(path);
  png_image image;
  // The simplified API wants a zeroed structure with the version set before the first call;
  // begin_read refuses the image otherwise.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  View view;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return view;
  // The format is chosen between begin_read, which fills in the size, and finish_read, which
  // converts to it. PNG_IMAGE_SIZE depends on it too: one byte a pixel here, so 296 x 128 needs
  // 37888 bytes.
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> grey(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr)) return view;
  // The size is stored only once the pixels have been decoded, so a PNG damaged in its pixel data
  // never yields a view that has a size but no pixels.
  view.width = image.width;
  view.height = image.height;
  // The grey level is cut in the middle: 127 is black and 128 is white. For a picture of pure 0
  // and 255 this loses nothing.
  for (uint8_t g : grey) view.white.push_back(g > 127);
  return view;
}

// What the virtual panel showed last, as a view.
View shown(bool portrait = false) {
  View view;
  // Without a frame there is no plane to read; the unfilled view then differs from a rendered
  // picture.
  if (vpanel::frames().empty()) return view;
  const std::vector<uint8_t>& bw = vpanel::frames().back().bw;
  view.width = portrait ? 128 : 296;
  view.height = portrait ? 296 : 128;
  for (int y = 0; y < view.height; y++) {
    // For portrait, pixel (x, y) is read from landscape (y, 127 - x). Portrait (0, 0) is landscape
    // (0, 127), the bottom left corner, and portrait (127, 0) is landscape (0, 0), so the
    // landscape's top left ends up at the top right. Both branches push row by row, the order
    // read_png_view uses, so the two views can be compared directly.
    for (int x = 0; x < view.width; x++) {
      // Portrait is the landscape view turned a quarter clockwise.
      view.white.push_back(portrait ? vpanel::preview_white(bw, y, 127 - x)
                                    : vpanel::preview_white(bw, x, y));
    }
  }
  return view;
}

// A RAM plane in frame-image order: frame row r lands at RAM row 295 - r.
std::vector<uint8_t> as_frame(const uint8_t* plane) {
  std::vector<uint8_t> frame;
  // Goes through the 296 rows of 16 bytes from the last to the first, giving 4736 bytes. The first
  // 16 come from offset 295 * 16 = 4720. The plane must hold all 4736 bytes, as no length is
  // passed.
  for (int row = 295; row >= 0; row--)
    frame.insert(frame.end(), plane + row * 16, plane + row * 16 + 16);
  return frame;
}

// The commands after the set-up: from the first write into a RAM plane to the end.
std::vector<std::string> after_setup() {
  std::vector<std::string> out;
  bool started = false;
  for (const vpanel::Command& c : vpanel::commands()) {
    // The command 0x3C counts as the start only with the single data byte 0x80, with which a
    // partial update begins; with other data it is taken as part of the set-up. Once started,
    // later commands are kept whatever they are, so the lists compared against run to the closing
    // 0x10.
    if (c.code == 0x24 || c.code == 0x26 ||
        (c.code == 0x3C && c.data == std::vector<uint8_t>{0x80}))
      started = true;
    if (started) out.push_back(vpanel::format(c));
  }
  return out;
}

// Gives each test a folder of its own with two pictures and a path for a state file. The tests run
// the tool through show() or epd(), then compare the virtual panel's record, the message and the
// state file. The panel's record covers the latest run only, so what a test needs from an earlier
// run has to be copied before the next one.
class Tool : public testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test's name keep test programs that run side by side out of each
    // other's folders. Remains of an earlier run under the same name are removed first, as a
    // leftover state file would change which refresh is chosen.
    dir_ = fs::path(testing::TempDir()) /
           ("epd-cli-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Only the path is set. Its folder "state" is not made here, so the first update has to create
    // it, and tests that write a state file by hand before any update create it themselves.
    state_ = (dir_ / "state" / "panel.state").string();
    // A white picture of exactly the panel's size with columns 0 to 99 black. Its counterpart has
    // columns 196 to 295 black, so the black parts do not overlap and a mix-up of the old and the
    // new picture shows in the frame bytes.
    Pixels left = clitest::flat(296, 128, 1, 255);
    for (int y = 0; y < 128; y++)
      for (int x = 0; x < 100; x++) left.data[y * 296 + x] = 0;
    write(dir_ / "left.png", clitest::png_bytes(left));
    Pixels right = clitest::flat(296, 128, 1, 255);
    for (int y = 0; y < 128; y++)
      for (int x = 196; x < 296; x++) right.data[y * 296 + x] = 0;
    write(dir_ / "right.png", clitest::png_bytes(right));
  }
  void TearDown() override { fs::remove_all(dir_); }

  using Pixels = clitest::Pixels;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Runs "epd show" on a file of the test's folder with the test's own state file, so that the
  // user's default state file stays out of it. The extra options are put last.
  Outcome show(const std::string& name, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"show", path(name), "--state", state_};
    args.insert(args.end(), more.begin(), more.end());
    return epd(args);
  }
  epd29::PanelState state() const { return state_at(state_); }
  // Reads and decodes a state file and expects it to be good. The check is EXPECT, not ASSERT,
  // because ASSERT returns without a value and so works only in void functions; after a failed
  // decode the caller still gets a PanelState and the test goes on, already marked as failed.
  static epd29::PanelState state_at(const std::string& file) {
    epd29::PanelState s;
    std::string why;
    const std::vector<uint8_t> bytes = read(file);
    EXPECT_EQ(epd29::decode_state(bytes.data(), bytes.size(), s, why), epd29::StateCheck::Ok)
        << why;
    return s;
  }

  fs::path dir_;
  std::string state_;
};

// Bad inputs ---------------------------------------------------------------------------------

// A PNG that claims `width` x `height`: a valid header (with its CRC), then the start of the
// pixel data.
std::vector<uint8_t> png_header(uint32_t width, uint32_t height) {
  // The 8 signature bytes, then the header chunk: its length 13 as four bytes, highest first, and
  // its type. The type starts at offset 8 + 4 = 12, where the checksum below starts as well.
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n',
                              0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  // PNG stores numbers with the highest byte first: 30000 is 0x7530 and becomes 00 00 75 30.
  for (uint32_t v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
  }
  // The last five of the 13 header bytes: 8 bits a channel, colour type RGB, and the standard
  // compression, filter and no interlacing. They have to be valid, or the file would be refused
  // for them and not for its size.
  out.insert(out.end(), {8, 2, 0, 0, 0});
  // A chunk's checksum covers its type and data but not its length: 4 + 13 = 17 bytes from offset
  // 12. It must be right, since otherwise the decoder would report damage before it came to the
  // size.
  const uLong crc = crc32(0, out.data() + 12, 17);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
  out.insert(out.end(), {0, 0, 0, 0, 'I', 'D', 'A', 'T'});
  // The data chunk claims length 0, so its checksum covers just the four letters of its type,
  // which are the last four bytes at this point.
  const uLong idat = crc32(0, out.data() + out.size() - 4, 4);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(idat >> s));
  return out;
}

// A progressive JPEG whose frame header claims `size` x `size`.
std::vector<uint8_t> huge_progressive_jpeg(uint16_t size) {
  std::vector<uint8_t> bytes = clitest::jpeg_bytes(clitest::flat(16, 16, 3, 100));
  // Re-encode progressive through libjpeg: simplest is to patch a baseline SOF0 into SOF2 and
  // its dimensions; the decoder reads the header, and the bound refuses it before any scan.
  for (std::size_t i = 2; i + 8 < bytes.size(); i++) {
    // In a JPEG frame header the marker FF C0 is followed by two length bytes and one for the
    // precision, so the height is at +5 and +6 and the width at +7 and +8, high byte first. The
    // loop's bound i + 8 keeps these writes inside the vector. Size 30000 is written as 75 30
    // twice. Only the first marker is changed.
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
      bytes[i + 1] = 0xC2;
      bytes[i + 5] = size >> 8, bytes[i + 6] = size & 0xFF;
      bytes[i + 7] = size >> 8, bytes[i + 8] = size & 0xFF;
      break;
    }
  }
  return bytes;
}

// An 8-bit BMP of 4 x 2 pixels, both rows `row`, with `colours` black and white palette
// entries (less than none moves the pixels' start before the palette's end).
std::vector<uint8_t> palette_bmp(int colours, const std::vector<uint8_t>& row) {
  // With 2 colours the pixels start at 14 + 40 + 8 = 62 and the file has 70 bytes. With -2 they
  // start at 54 - 8 = 46, inside the header itself, and the size is 54. The 8 added are two rows
  // of four one-byte pixels, so `row` must hold exactly four bytes; rows of four need no padding
  // in a BMP.
  const uint32_t offset = 14 + 40 + 4 * colours, size = offset + 8;
  std::vector<uint8_t> b = {'B', 'M'};
  // Appends the lowest n bytes of v, lowest first, as BMP stores its numbers: 62 in four bytes is
  // 3E 00 00 00.
  auto le = [&](uint32_t v, int n) {
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  le(size, 4), le(0, 4), le(offset, 4);
  le(40, 4), le(4, 4), le(2, 4), le(1, 2), le(8, 2), le(0, 4), le(8, 4), le(0, 4), le(0, 4);
  // A negative count is stored as 0, which in an 8-bit BMP stands for the full palette of 256
  // entries. The pixel offset written above then lies before the end of that palette.
  le(colours > 0 ? colours : 0, 4), le(0, 4);
  for (int i = 0; i < colours; i++) le(i ? 0xFFFFFF : 0, 4);
  // Does nothing for a count of 0 or more, as the header and the palette then fill exactly
  // `offset` bytes. For -2 it cuts the 54 bytes already written down to 46, so that the rows
  // really start where the header says and the file size still agrees.
  b.resize(offset);
  for (int y = 0; y < 2; y++) b.insert(b.end(), row.begin(), row.end());
  return b;
}

// One refused input: `make` puts the file at the path it is given, or does nothing for the missing
// one, and `says` is a part of the message that must appear after the file's name.
struct BadInput {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* says;
};

// Every case is run through both render and show, since the two must refuse a picture in the same
// way: status 2, a message that begins with "epd: " and the file's path, the reason, and no call
// to the panel.
TEST_F(Tool, BadInputsAreRefusedWithTheFileAndTheReasonAndNothingSent) {
  const std::vector<uint8_t> png = clitest::png_bytes(clitest::flat(64, 64, 3, 40));
  const std::vector<uint8_t> jpeg = clitest::jpeg_bytes(clitest::flat(64, 64, 3, 40));
  // Three bytes for each of 64 x 64 pixels are 12288, and 54 bytes of headers make 12342; half of
  // it is 6171, the two numbers the message for half.bmp has to give.
  const std::vector<uint8_t> bmp = clitest::bmp_bytes(clitest::flat(64, 64, 3, 40));
  const std::vector<uint8_t> gif = clitest::gif_bytes(clitest::flat(64, 64, 1, 0));
  auto half = [](const std::vector<uint8_t>& v) {
    return std::vector<uint8_t>(v.begin(), v.begin() + v.size() / 2);
  };
  // The byte counts in the expected messages follow from the data. For cut.pgm the header "P5\n4
  // 4\n255\n" has 11 bytes and 4 x 4 pixels need 16 more, 27 in all, while only 8 letters follow
  // it, which makes 19. For huge.png, 30000 x 30000 is 900 million pixels, well past 512
  // megapixels.
  const BadInput cases[] = {
      {"empty.png", [](const fs::path& p) { write(p, {}); }, "empty file"},
      {"half.png",
       [&](const fs::path& p) {
         write(p, std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2));
       },
       "truncated or damaged PNG"},
      {"half.jpg",
       [&](const fs::path& p) {
         write(p, std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
       },
       "truncated or damaged JPEG"},
      {"half.bmp", [&](const fs::path& p) { write(p, half(bmp)); },
       "truncated or damaged BMP: the file ends early (6171 of 12342 bytes)"},
      // An 8-bit BMP whose pixels name colours its palette lacks (stb_image would look them
      // up in memory it never filled), and one whose pixels start before any palette.
      {"past-palette.bmp",
       [](const fs::path& p) {
         // Colours 0 and 1 exist in the palette of two, 5 does not. The bad pixel is the third in
         // the row, so a check of the first pixel alone would miss it.
         write(p, palette_bmp(2, {0, 1, 5, 1}));
       },
       "damaged BMP: a pixel names colour 5 of a palette of 2"},
      {"no-palette.bmp",
       [](const fs::path& p) {
         // The pixel values are all 0, so nothing but the position of the pixels is there to be
         // refused.
         write(p, palette_bmp(-2, {0, 0, 0, 0}));
       },
       "damaged BMP: its pixels start before its palette ends"},
      {"half.gif", [&](const fs::path& p) { write(p, half(gif)); },
       "truncated or damaged GIF: the file ends before its first picture's data is complete"},
      {"text.png", [](const fs::path& p) { std::ofstream(p) << "hello\n"; },
       "not a PNG, JPEG, BMP, GIF, PNM, WebP, HEIF, AVIF, TIFF or SVG file (starts with 'hell')"},
      {"folder.png", [](const fs::path& p) { fs::create_directory(p); }, "is a directory"},
      {"missing.png", [](const fs::path&) {}, "No such file or directory"},
      {"huge.png", [](const fs::path& p) { write(p, png_header(30000, 30000)); },
       "30000 x 30000 pixels: more than the 512 megapixels allowed"},
      {"huge.jpg", [](const fs::path& p) { write(p, huge_progressive_jpeg(30000)); },
       "30000 x 30000 pixels would need"},
      {"ascii.pbm", [](const fs::path& p) { std::ofstream(p) << "P1\n1 1\n0\n"; },
       "type P1, which is not supported"},
      {"cut.pgm", [](const fs::path& p) { std::ofstream(p) << "P5\n4 4\n255\nabcdefgh"; },
       "truncated or damaged PNM: the file ends early (19 of 27 bytes)"},
      {"scans.jpg", [](const fs::path& p) { write(p, clitest::many_scans_jpeg(16, 16, 600)); },
       "16 x 16 pixels in more than 500 scans would take too long to decode"},
      // Sparse: refused by its size, not read.
      {"huge-file.png",
       [](const fs::path& p) {
         // The header claims a modest 64 x 64, so the limit on pixels does not apply and the
         // file's size is the one reason left to refuse it. Extending the file with resize_file
         // adds zeros without writing 300 MB to the disk on file systems that keep holes.
         write(p, png_header(64, 64));
         fs::resize_file(p, 300u << 20);
       },
       "is 300 MB, more than the 256 MB allowed"},
  };
  for (const BadInput& c : cases) {
    c.make(dir_ / c.name);
    for (const char* command : {"render", "show"}) {
      const bool render = std::string(command) == "render";
      // Render gets an output file and show a state file. Neither may exist after the loop, which
      // shows that no case got as far as writing one.
      const Outcome run = epd(
          {command, path(c.name), render ? "-o" : "--state", render ? path("out.png") : state_});
      EXPECT_EQ(run.status, 2) << c.name;
      // Searching backwards from position 0 can match only at the very start, so this tests how
      // the message begins.
      EXPECT_EQ(run.err.rfind("epd: " + path(c.name) + ": ", 0), 0u) << run.err;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
      EXPECT_TRUE(vpanel::record().empty()) << c.name << ": the panel was touched";
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "out.png"));
  EXPECT_FALSE(fs::exists(state_));
}

// A stream over the input bound is refused without its bytes ever being held twice over: the
// program's memory is limited to what the bound and a copy need, not what a doubling buffer
// grows to (bounds on address space do not work under AddressSanitizer's shadow memory).
TEST(ToolInput, AStreamOverTheLimitIsRefusedWithinTheLimitsMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
#endif
  // The limit is set in a child because a lowered hard limit cannot be raised again by an ordinary
  // process, and it would hamper the tests that follow. The child leaves through _exit, so it does
  // not run the parent's exit handlers or write out its buffered output a second time.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    // The first number in statm is the size of the whole address space in pages. The child
    // inherits the test program's mappings, so the limit has to be counted from there and not from
    // zero.
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t now = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE);
    // 600 MB more than it has now. The allowed 256 MB and one copy need 512 MB and fit; a buffer
    // that doubles from 256 to 512 MB while it still holds the old block needs 768 MB and does
    // not.
    const rlimit limit = {now + (600u << 20), now + (600u << 20)};
    ::setrlimit(RLIMIT_AS, &limit);
    std::vector<uint8_t> bytes;
    std::string error;
    // /dev/zero never ends and reports no useful size, so only counting the bytes as they are read
    // can stop this. An error from the reader with an empty vector gives exit 0, anything else 3;
    // running out of memory shows as another exit or as a signal.
    const bool read = picture::read_file("/dev/zero", bytes, error);
    ::_exit(!read && error == "more than the 256 MB allowed" && bytes.empty() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                              : "exit " + std::to_string(WEXITSTATUS(status)));
}

// A stream is refused on its first bytes when they begin no picture, having read only those;
// one that begins like a picture and goes on past the bound is refused holding no more than
// the bound (not twice it, as a doubling buffer would). Each runs in a child whose address
// space is limited to what it may take.
TEST(ToolInput, AStreamOfNoPictureIsRefusedOnItsFirstBytesAndNoneHoldsMoreThanTheBound) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
#endif
  const std::vector<uint8_t> png = clitest::png_bytes(clitest::flat(64, 64, 1, 0));
  // 8 bytes of signature, then the header chunk: 4 for the length, 4 for the type, 13 of data and
  // 4 of checksum, 33 in all. The start is a genuine PNG, so the reader has to go on past it.
  const std::string png_head(png.begin(), png.begin() + 33);  // its signature and header
  const std::string none =
      "not a PNG, JPEG, BMP, GIF, PNM, WebP, HEIF, AVIF, TIFF or SVG file (starts with ";
  // One stream and the way it is read. The child compares the whole error text, so `error` is
  // exact and not just a part.
  struct Case {
    const char* what;
    std::string head;    // what the stream starts with, zeros following for ever
    bool decode;         // decode_file, else read_picture_file
    unsigned megabytes;  // the address space it may take beyond what it has
    std::string error;
  };
  // Streams that begin no picture get 32 MB, far less than the 256 MB bound, so they pass only if
  // the reader stops early. The PNG's start gets 300 MB: room for the 256 MB bound, but not for
  // that and a second buffer of its size. The four bytes quoted in a message are printed as text
  // where they are printable and as hex where they are not.
  const Case cases[] = {
      {"zeros, decoded", "", true, 32, none + "bytes 00 00 00 00)"},
      {"zeros, read", "", false, 32, none + "bytes 00 00 00 00)"},
      {"text, decoded", "hello, world", true, 32, none + "'hell')"},
      {"XML of another root", "<?xml version='1.0'?><html><svg/>", true, 32, none + "'<?xm')"},
      {"a PNG's start, decoded", png_head, true, 300, "more than the 256 MB allowed"},
      {"a PNG's start, read", png_head, false, 300, "more than the 256 MB allowed"},
  };
  for (const Case& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The stream: a writer of its own on a pipe that is standard input.
      int ends[2];
      // Exit 4 tells a failed set-up from a wrong answer, which is 3.
      if (::pipe(ends) != 0) ::_exit(4);
      // The writer is forked before the address space is limited, so the limit holds for the
      // reader alone. It has closed its copy of the reading end; with that copy open the pipe
      // would still have a reader after the child is gone, and the writer would block in write for
      // ever.
      if (::fork() == 0) {
        ::close(ends[0]);
        std::vector<char> zeros(1 << 16, 0);
        if (::write(ends[1], c.head.data(), c.head.size()) < 0) ::_exit(0);
        // Runs until nobody reads any more. Writing to a pipe without a reader raises SIGPIPE,
        // which ends the writer, or fails where that signal is ignored, which ends the loop.
        while (::write(ends[1], zeros.data(), zeros.size()) > 0) {
        }
        ::_exit(0);
      }
      ::close(ends[1]);
      ::dup2(ends[0], 0);
      // Measured after the pipe and the writer are set up and directly before the limit is
      // applied, so what the child already uses is not charged to the reader.
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const rlim_t now = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE);
      const rlimit limit = {now + (rlim_t{c.megabytes} << 20), now + (rlim_t{c.megabytes} << 20)};
      ::setrlimit(RLIMIT_AS, &limit);
      std::string error;
      bool done;
      // Both entry points take "-" for standard input, which is the pipe by now. Decoding and
      // plain reading must refuse a stream with the same words.
      if (c.decode) {
        picture::Grey out;
        done = picture::decode_file("-", {}, out, error);
      } else {
        std::vector<uint8_t> bytes;
        done = picture::read_picture_file("-", bytes, error);
      }
      ::_exit(!done && error == c.error ? 0 : 3);
    }
    int status = 0;
    // Waits for the reading child only. The writer is the child's own child and ends by itself
    // once the reading end is closed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.what << ": "
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status)));
  }
}

// A name holding a line feed or a terminal's escape codes is shown escaped: the message stays
// one line and the terminal is left as it was.
TEST_F(Tool, MessagesShowControlCharactersInNamesEscaped) {
  // The name holds a line feed, a sequence that would clear a terminal, a bell, and the single
  // byte 9B, which some terminals take as the start of a control sequence.
  const std::string name = "evil\n\x1B[2J\x07\x9B.png";
  const Outcome run = epd({"render", path(name), "-o", path("out\r.png")});
  EXPECT_EQ(run.status, 2);
  // The whole of standard error is compared, so a second line or a raw control byte would fail.
  // path("") is the test's folder with a slash at its end, because joining an empty name to a path
  // adds the separator.
  EXPECT_EQ(run.err,
            "epd: " + path("") + "evil\\n\\x1B[2J\\x07\\x9B.png: No such file or directory\n");
  // The value of an option goes through the same escaping as a file name. The option is refused
  // before the picture is looked for, so a.png need not exist.
  const Outcome option = epd({"show", "a.png", "--dither", "\x1B]0;title\x07"});
  EXPECT_EQ(option.err,
            "epd: --dither '\\x1B]0;title\\x07': use auto, refined, fs, atkinson, ordered or "
            "threshold; try "
            "'epd show --help'\n");
}

TEST(PrintableText, EscapesControlsAndBrokenUtf8AndKeepsTheRest) {
  // Line feed, tab and carriage return get their short forms, other controls two hex digits. The
  // NUL case passes its length 5, since a string made from the bare literal would stop at the NUL.
  // Literals are split after \x9B because the digit 1 after it would be read as part of the hex
  // number. U+009B is well-formed UTF-8 and still escaped, byte by byte, because it is a control
  // character.
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.png", "plain name.png"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x1B[31m\x7F", "\\x1B[31m\\x7F"},
      {"\xC2\x9B"
       "1m",
       "\\xC2\\x9B1m"},  // C1 CSI, as UTF-8
      {"\x9B"
       "1m \xFF \xC3",
       "\\x9B1m \\xFF \\xC3"},                                  // bytes that are no UTF-8
      {"\xC0\xAF \xED\xA0\x80", "\\xC0\\xAF \\xED\\xA0\\x80"},  // overlong, surrogate
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(picture::printable(text), shown) << shown;
}

TEST_F(Tool, AFileWithoutReadPermissionIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write(dir_ / "secret.png", clitest::png_bytes(clitest::flat(4, 4, 1, 0)));
  // Takes all permission bits away, from the owner too. The folder stays writable, which is what
  // removing the file in TearDown needs.
  fs::permissions(dir_ / "secret.png", fs::perms::none);
  const Outcome run = epd({"render", path("secret.png"), "-o", path("out.png")});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
}

TEST_F(Tool, OnePixelPictureRenders) {
  write(dir_ / "dot.png", clitest::png_bytes(clitest::flat(1, 1, 1, 0)));
  ASSERT_EQ(epd({"render", path("dot.png"), "-o", path("out.png")}).status, 0);
  const View view = read_png_view(dir_ / "out.png");
  EXPECT_EQ(view.width, 296);
  // The single black pixel is scaled to the largest square that fits, 128 x 128, and the rest
  // stays white: 128 * 128 of 296 * 128 pixels, or 128 / 296, about 0.43.
  EXPECT_NEAR(clitest::black_fraction(view), 128.0 / 296, 1e-9);
  EXPECT_TRUE(vpanel::record().empty()) << "render touches no lgpio function";
}

// A command line without the program's name, and a part of the message it must give.
struct Usage {
  std::vector<std::string> args;
  const char* says;
};

TEST(ToolUsage, UsageErrorsSayWhatIsWrongAndWhereToLook) {
  // These cases run without the Tool fixture, and the files they name need not exist: the command
  // line is judged before a file is opened. Where a line has a picture and a bad option, the
  // expected message is about the option.
  const Usage cases[] = {
      {{}, "usage: epd COMMAND"},
      {{"paint"},
       "epd: unknown command 'paint' (show, render, text, draw, clear, sleep, serve); try 'epd "
       "--help'"},
      {{"--bogus"},
       "epd: unknown option '--bogus'; a command comes first (show, render, text, draw, clear, "
       "sleep, "
       "serve); try 'epd --help'"},
      {{"show"}, "epd: which picture? name a FILE, or - for standard input; try 'epd show --help'"},
      {{"show", "a.png", "b.png"}, "one picture at a time"},
      {{"render", "a.png"}, "where to? add -o OUT.png; try 'epd render --help'"},
      {{"show", "a.png", "--dither", "random"},
       "epd: --dither 'random': use auto, refined, fs, atkinson, ordered or threshold; try 'epd "
       "show --help'"},
      {{"show", "a.png", "--rotate=45"}, "--rotate '45': use 0, 90, 180 or 270"},
      {{"show", "a.png", "--threshold", "256"},
       "--threshold '256': use a whole number from 0 to 255"},
      {{"show", "a.png", "--fit", "fill"}, "--fit 'fill': use contain, cover or stretch"},
      {{"show", "a.png", "--refresh", "slow"}, "--refresh 'slow': use auto, full, fast or partial"},
      {{"show", "a.png", "--full-every", "-1"}, "--full-every '-1'"},
      {{"show", "a.png", "--fit"}, "option '--fit' needs a value"},
      {{"show", "a.png", "--invert=yes"}, "option '--invert' takes no value"},
      {{"show", "a.png", "--font", "12"}, "unknown option '--font' for epd show"},
      {{"render", "a.png", "-o", "x.png", "--refresh", "full"},
       "unknown option '--refresh' for epd render"},
      {{"text", "--font", "10", "hi"},
       "--font '10': use 8, 12, 16, 20 or 24 for a built-in font, or a font family or file"},
      {{"text", "--size", "5", "hi"},
       "--size '5': use auto or a whole number of pixels from 6 to 1024"},
      {{"text", "--valign", "centre", "hi"}, "--valign 'centre': use top, middle or bottom"},
      {{"text", "--line-spacing", "9", "hi"}, "--line-spacing '9': use a number from 0.5 to 4"},
      {{"text", "--line-spacing", "1x", "hi"}, "--line-spacing '1x': use a number from 0.5 to 4"},
      {{"text", "--line-spacing", "1e0", "hi"}, "--line-spacing '1e0': use a number from 0.5 to 4"},
      {{"text", "--line-spacing", " 1.5", "hi"},
       "--line-spacing ' 1.5': use a number from 0.5 to 4"},
      {{"text", "--margin", "-1", "hi"},
       "--margin '-1': use a whole number of pixels from 0 to 100"},
      {{"text", "--rotate", "45", "hi"}, "--rotate '45': use 0, 90, 180 or 270"},
      {{"text", "--font", "12", "--size", "20", "hi"},
       "--size needs a TrueType font, not the built-in font 12"},
      {{"text", "--align", "middle", "hi"}, "--align 'middle': use left, center or right"},
      {{"clear", "x"}, "clear takes no FILE"},
      {{"sleep", "--state", "x"}, "unknown option '--state' for epd sleep"},
  };
  // Status 2 is the same code that bad input files give; a panel that fails gives 1. No case may
  // reach the panel.
  for (const Usage& c : cases) {
    const Outcome run = epd(c.args);
    EXPECT_EQ(run.status, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_TRUE(vpanel::record().empty());
  }
}

// Numbers are plain decimal digits; anything else is refused with what is accepted.
TEST(ToolUsage, NumbersArePlainDecimalDigits) {
  // The picture does not exist, so the run fails in any case. What counts is that the message does
  // not mention --threshold, which means the value was accepted and the run went on to the file.
  for (const char* value : {"0", "7", "128", "255"}) {
    EXPECT_EQ(
        epd({"render", "/nonexistent.png", "-o", "/nonexistent-out.png", "--threshold", value})
            .err.find("--threshold"),
        std::string::npos)
        << value;
  }
  // Among these are a blank on either side, signs, leading zeros, hex and exponent forms, the
  // empty string, the full-width digits 1 and 2 in UTF-8, and twenty nines, which is more than 64
  // bits can hold. Each must be refused and not cut short, wrapped round or read up to the first
  // bad character.
  for (const char* value : {" 12", "12 ", "+12", "-0", "0090", "00", "012", "0x10", "1e2", "12.0",
                            "12abc", "", "\xEF\xBC\x91\xEF\xBC\x92", "99999999999999999999"}) {
    // The form with "=" ties the value to its option, so that an empty one, or one with a blank in
    // front, arrives exactly as written.
    const Outcome run =
        epd({"render", "a.png", "-o", "x.png", std::string("--threshold=") + value});
    EXPECT_EQ(run.status, 2) << "'" << value << "'";
    EXPECT_NE(run.err.find("': use a whole number from 0 to 255"), std::string::npos) << run.err;
  }
  // Each list has the option at index 2 and its value at index 3; the checks below build the
  // expected message from these places, so a new entry has to keep to that order.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"show", "a.png", "--rotate", "090"},
                                             {"show", "a.png", "--rotate", "+90"},
                                             {"show", "a.png", "--full-every", " 3"},
                                             {"text", "hi", "--font", "08"},
                                             {"show", "a.png", "--brightness", "+20"},
                                             {"show", "a.png", "--brightness", "-020"},
                                             {"show", "a.png", "--brightness", "-0"},
                                             {"show", "a.png", "--gamma", "1e0"},
                                             {"show", "a.png", "--gamma", ".5"},
                                             {"show", "a.png", "--gamma", "1."},
                                             {"show", "a.png", "--gamma", "01.5"},
                                             {"show", "a.png", "--gamma", " 1.5"},
                                             {"show", "a.png", "--gamma", "1,5"},
                                             {"show", "a.png", "--gamma", "inf"},
                                             {"show", "a.png", "--sharpen", "0x1p0"},
                                             {"text", "hi", "--line-spacing", "+1"}}) {
    const Outcome run = epd(args);
    EXPECT_EQ(run.status, 2) << args[2] << " '" << args[3] << "'";
    EXPECT_NE(run.err.find(args[2] + " '" + args[3] + "': use "), std::string::npos) << run.err;
  }
  // Below 0 and fractions, where an option takes them.
  for (const std::vector<std::string>& option :
       std::vector<std::vector<std::string>>{{"--brightness", "-20"},
                                             {"--contrast", "-100"},
                                             {"--gamma", "1.5"},
                                             {"--gamma", "0.5"},
                                             {"--sharpen", "0"},
                                             {"--sharpen", "10.000"}}) {
    // The same method as for the accepted thresholds: the missing picture is what makes the run
    // fail, and the option's name must not be in the message.
    const Outcome run =
        epd({"render", "/nonexistent.png", "-o", "/nonexistent-out.png", option[0], option[1]});
    EXPECT_EQ(run.err.find(option[0]), std::string::npos) << run.err;
  }
}

TEST(ToolUsage, EveryCommandHasHelpWithAnExampleAndThereIsAVersion) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{{"--help"},
                                                                             {"show", "--help"},
                                                                             {"render", "-h"},
                                                                             {"text", "--help"},
                                                                             {"clear", "--help"},
                                                                             {"sleep", "--help"}}) {
    // Help and version go to standard output, which is captured around the call here; standard
    // error comes back in the Outcome.
    testing::internal::CaptureStdout();
    const Outcome run = epd(args);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.status, 0) << args[0];
    EXPECT_NE(out.find("usage: epd"), std::string::npos) << out;
    EXPECT_NE(out.find("example: epd "), std::string::npos) << out;
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(epd({"--version"}).status, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("epd ", 0), 0u);
}

// The help says the text library's default margin, and how the virtual panel shows a portrait
// frame upright.
TEST(ToolUsage, TextHelpSaysTheDefaultMarginAndHowToSeePortraitFramesUpright) {
  for (const char* command : {"text", "show"}) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(epd({command, "--help"}).status, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("EPD_SIM_ROTATE=90"), std::string::npos) << out;
    if (std::string(command) == "text") {
      // The expected number is taken from the constant the text library uses, so changing the
      // margin there without changing the help makes this fail.
      EXPECT_NE(out.find("(default " + std::to_string(epd29::text::kDefaultMargin) + ")"),
                std::string::npos)
          << out;
    }
  }
}

// What the panel shows ------------------------------------------------------------------------

TEST_F(Tool, RenderIsExactlyWhatThePanelShowsWhateverTheRefresh) {
  // A picture with no symmetry: a mirrored or turned frame shows.
  Pixels corner = clitest::flat(600, 300, 3, 200);
  // The block at the top left is 150 x 100 pixels, a quarter of the width and a third of the
  // height. Only the first of the three channel bytes is set to 0, which leaves 0, 200, 200
  // against 200, 200, 200 around it: greys that have to be dithered, so the comparison covers the
  // dots as well as the outline.
  for (int y = 0; y < 100; y++)
    for (int x = 0; x < 150; x++) corner.data[(y * 600 + x) * 3] = 0;
  write(dir_ / "photo.jpg", clitest::jpeg_bytes(corner));
  for (bool portrait : {false, true}) {
    // The order matters: the full refresh of the first round writes the state file, without which
    // a partial refresh would be turned into a full one and the check of `partial` would fail.
    for (const char* refresh : {"full", "fast", "partial"}) {
      std::vector<std::string> options = {"--dither", "atkinson"};
      if (portrait) options.push_back("--portrait");
      std::vector<std::string> render = {"render", path("photo.jpg"), "-o", path("out.png")};
      render.insert(render.end(), options.begin(), options.end());
      // Render and show get the same picture options. The refresh is added for show only, after
      // render has run, because render does not know that option.
      ASSERT_EQ(epd(render).status, 0);
      options.insert(options.end(), {"--refresh", refresh});
      ASSERT_EQ(show("photo.jpg", options).status, 0);
      // Each run of the tool starts with an empty record, so one frame is expected each time and
      // not a growing number.
      ASSERT_EQ(vpanel::frames().size(), 1u);
      EXPECT_EQ(vpanel::frames()[0].partial, std::string(refresh) == "partial");
      const View expected = read_png_view(dir_ / "out.png");
      EXPECT_EQ(expected.width, portrait ? 128 : 296);
      EXPECT_EQ(shown(portrait), expected) << "portrait " << portrait << ", " << refresh;
    }
  }
}

TEST_F(Tool, RenderWritesNoHalfFileAndCanWriteStandardOutput) {
  ASSERT_EQ(epd({"render", path("left.png"), "-o", path("out.png")}).status, 0);
  for (const auto& entry : fs::directory_iterator(dir_)) {
    // A temporary file would be named after its target with a dot and something more. The finished
    // out.png has no dot at its end and so does not match.
    EXPECT_EQ(entry.path().filename().string().find("out.png."), std::string::npos)
        << "temporary left";
  }
  testing::internal::CaptureStdout();
  // With "-" the PNG goes to standard output. It must be the same bytes as the file, so nothing
  // else may be printed there.
  EXPECT_EQ(epd({"render", path("left.png"), "-o", "-"}).status, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::vector<uint8_t> file = read(dir_ / "out.png");
  EXPECT_EQ(out, std::string(file.begin(), file.end()));
}

TEST_F(Tool, RenderWritesThroughALinkAndIntoADeviceWithoutReplacingThem) {
  ASSERT_EQ(epd({"render", path("left.png"), "-o", path("out.png")}).status, 0);
  const std::vector<uint8_t> expected = read(dir_ / "out.png");

  fs::create_directory(dir_ / "pictures");
  // The link names a file that does not exist yet. The tool has to follow it and create the file
  // there, inside the other folder, while the link stays a link.
  fs::create_symlink(dir_ / "pictures" / "shown.png", dir_ / "link.png");
  ASSERT_EQ(epd({"render", path("left.png"), "-o", path("link.png")}).status, 0);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.png")) << "the link itself was replaced";
  EXPECT_EQ(read(dir_ / "pictures" / "shown.png"), expected);

  // A pipe (or a device) is written as it is: renaming over it would put a file in its place.
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO opened for writing waits for a reader, so the reading end is opened first, and with
  // O_NONBLOCK so that this call does not itself wait for a writer. Tool and reader share one
  // thread here: the picture has to fit in the pipe's buffer, as it is read only after the tool
  // has returned.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(epd({"render", path("left.png"), "-o", fifo.string()}).status, 0);
  // One byte more than expected, so that surplus output shows as a larger count from read.
  std::vector<uint8_t> piped(expected.size() + 1);
  EXPECT_EQ(::read(reader, piped.data(), piped.size()), static_cast<ssize_t>(expected.size()));
  piped.resize(expected.size());
  EXPECT_EQ(piped, expected);
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A folder is refused before anything is written in it, with status 2 as for other bad
  // arguments.
  const Outcome folder = epd({"render", path("left.png"), "-o", path("pictures")});
  EXPECT_EQ(folder.status, 2);
  EXPECT_NE(folder.err.find("cannot write: Is a directory"), std::string::npos) << folder.err;
}

// The state file and the refresh -------------------------------------------------------------

const std::vector<std::string> kFullTail = {"0x24: <4736 bytes>", "0x22: F7", "0x20", "0x10: 01"};
// A partial update writes both planes: first 0x26, the previous picture, then 0x24, the new one.
// In between, the position is set again, as the first write has moved it on; "27 01" is 0x0127
// with the low byte first, 295, the RAM row where as_frame finds frame row 0. Both lists end with
// the same 0x10 command that `epd sleep` ends with.
const std::vector<std::string> kPartialTail = {
    "0x3C: 80",           "0x26: <4736 bytes>", "0x4E: 00", "0x4F: 27 01",
    "0x24: <4736 bytes>", "0x22: FF",           "0x20",     "0x10: 01"};

TEST_F(Tool, FirstShowIsFullThenPartialFromTheStateFile) {
  // No state file exists, so what the panel shows is unknown and a full refresh is the only
  // correct choice. The note tells the user why it was not a partial one.
  Outcome run = show("left.png");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("epd: note: no state file " + state_ + " yet: full refresh"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(after_setup(), kFullTail);
  ASSERT_EQ(vpanel::frames().size(), 1u);
  EXPECT_FALSE(vpanel::frames()[0].partial);
  EXPECT_TRUE(vpanel::violations().empty());
  EXPECT_TRUE(vpanel::asleep());
  // Copied now, because the next run starts the virtual panel anew. It is needed again below as
  // the picture that the partial update has to load into the second plane.
  const std::vector<uint8_t> left = as_frame(vpanel::ram_bw());
  EXPECT_EQ(state().frame, left);
  EXPECT_EQ(state().partials, 0u);

  run = show("right.png");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "") << "a partial update from a good state says nothing";
  EXPECT_EQ(after_setup(), kPartialTail);
  ASSERT_EQ(vpanel::frames().size(), 1u);
  EXPECT_TRUE(vpanel::frames()[0].partial);
  // The previous picture in the second plane, the new one in the first: the panel needed to
  // keep nothing (this virtual panel was powered on afresh).
  EXPECT_EQ(as_frame(vpanel::ram_red()), left);
  const std::vector<uint8_t> right = as_frame(vpanel::ram_bw());
  EXPECT_NE(right, left);
  // The state has to hold the new picture and a count of one; the next partial update starts from
  // both.
  EXPECT_EQ(state().frame, right);
  EXPECT_EQ(state().partials, 1u);
  EXPECT_TRUE(vpanel::violations().empty());
  EXPECT_TRUE(vpanel::asleep());
}

TEST_F(Tool, ABadStateFileMeansAFullRefreshAndANote) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* says;
  };
  // A good state to damage: an all-white picture, no partial updates so far, and no update under
  // way. The cases below each change one thing in a copy, so each message has a single cause.
  const std::vector<uint8_t> good =
      epd29::encode_state({std::vector<uint8_t>(4736, 0xFF), 0}, false);
  std::vector<uint8_t> flipped = good;
  // The checksum is left as it was, so this single changed bit can be noticed by the checksum
  // alone.
  flipped[epd29::kStateHeaderBytes + 1234] ^= 0x10;  // one pixel of the stored picture
  // Version 1 files are shorter than today's, so the copy is cut to their length before the
  // version byte at offset 8 is changed.
  std::vector<uint8_t> version1(good.begin(), good.begin() + epd29::kStateV1Bytes);
  version1[8] = 1;
  std::vector<uint8_t> newer = good;
  // The checksum is not brought up to date here, yet the message must name the version: the
  // version is looked at before the checksum, since a newer layout may keep its checksum
  // elsewhere.
  newer[8] = 4;
  std::vector<uint8_t> other_model = good;
  other_model[12] = 9;  // the model's id
  // The checksum is worked out again over all but the last four bytes and stored low byte first.
  // Without that, the file would be reported as damaged and the check of the model would not be
  // reached. The inner crc32 call with a null buffer gives the starting value.
  const uLong crc = crc32(crc32(0, nullptr, 0), other_model.data(), other_model.size() - 4);
  for (int i = 0; i < 4; i++) other_model[other_model.size() - 4 + i] = (crc >> (8 * i)) & 0xFF;
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  // The sizes in the messages: a picture of 296 x 128 bits is 4736 bytes, and a whole state file
  // has 4764, so 28 bytes go to the fields around the picture.
  const Case cases[] = {
      {"truncated", std::vector<uint8_t>(good.begin(), good.begin() + 1000),
       "is truncated (1000 of 4764 bytes): full refresh"},
      {"magic cut short", std::vector<uint8_t>(good.begin(), good.begin() + 5),
       "is truncated (5 of 4764 bytes): full refresh"},
      {"empty", {}, "is empty: full refresh"},
      {"one bit flipped", flipped, "is damaged (checksum mismatch): full refresh"},
      {"version 1", version1, "is of version 1, which has no checksum: full refresh"},
      {"newer version", newer,
       "is of version 4, which this program does not read (it writes version 3): full refresh"},
      {"another panel model", other_model,
       "is for another panel (model 9) than this one (2.9-inch 128 x 296 black and white): full "
       "refresh"},
      {"too long", longer, "is damaged (longer than 4764 bytes): full refresh"},
      {"update under way", epd29::encode_state({std::vector<uint8_t>(4736, 0xFF), 0}, true),
       "is left by an update that did not finish: the panel may show part of it: full refresh"},
  };
  for (const Case& c : cases) {
    fs::create_directories(fs::path(state_).parent_path());
    write(state_, c.bytes);
    // Asks for a partial refresh on purpose. A state that cannot be relied on has to overrule the
    // request, since a partial update from the wrong old picture would leave traces of what is
    // really shown.
    const Outcome run = show("left.png", {"--refresh", "partial"});
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_NE(run.err.find("epd: note: the state file " + state_ + " " + c.says), std::string::npos)
        << c.name << ": " << run.err;
    EXPECT_EQ(after_setup(), kFullTail) << c.name;
    // After the full refresh a good state with count 0 stands in the place of the damaged one, so
    // the fault does not come back with the next update.
    EXPECT_EQ(state().partials, 0u) << "replaced by a good one";
  }
  // The good state is taken as it stands.
  write(state_, good);
  // The counterpart to the loop: the same state undamaged gives no note and a partial refresh, so
  // the notes above come from the damage and not from how the file was put there.
  EXPECT_EQ(show("left.png").err, "");
  EXPECT_EQ(after_setup(), kPartialTail);
}

// Only a state file, or nothing, is replaced: whatever else is at the path stays as it is, and
// nothing is created beside it.
TEST_F(Tool, WhatIsNotAStateFileIsRefusedAndLeftUntouched) {
  struct Case {
    const char* name;
    std::string path;
    const char* says;
  };
  write(dir_ / "notes.txt", {'h', 'i', '\n'});
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(dir_ / "notes.txt", dir_ / "link");
  fs::create_directories(dir_ / "locked");
  // Here the state file itself is good and its lock's place is taken by a folder, so a refusal can
  // only come from the lock.
  write(dir_ / "locked" / "panel.state",
        epd29::encode_state({std::vector<uint8_t>(4736, 0xFF), 0}, false));
  fs::create_directories(dir_ / "locked" / "panel.state.lock");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const Case cases[] = {
      {"a device", "/dev/null", "/dev/null is a device, not an epd state file"},
      // Opened without waiting for a writer, so this returns at once.
      {"a FIFO", path("fifo"), "fifo is a FIFO, not an epd state file"},
      {"a folder", path("folder"), " is a folder, not an epd state file"},
      {"a text file", path("notes.txt"), "notes.txt is not an epd state file"},
      {"the picture itself", path("left.png"), "left.png is not an epd state file"},
      {"a link to a text file", path("link"), "notes.txt is not an epd state file"},
      {"a folder in the lock's place", path("locked/panel.state"),
       "panel.state.lock is a folder, not the state file's lock"},
  };
  for (const Case& c : cases) {
    struct stat before;
    // stat follows links, so for the link case the inode and mode compared are those of notes.txt
    // behind it. That the link survived is checked after the loop.
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0) << c.name;
    // Only regular files are read back. Opening the FIFO for reading would wait for a writer that
    // never comes.
    const std::vector<uint8_t> bytes =
        S_ISREG(before.st_mode) ? read(c.path) : std::vector<uint8_t>{};
    const Outcome run = epd({"show", path("right.png"), "--state", c.path});
    EXPECT_EQ(run.status, 2) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.name << ": " << run.err;
    EXPECT_NE(run.err.find("it is left as it is"), std::string::npos) << c.name << ": " << run.err;
    EXPECT_TRUE(vpanel::record().empty()) << c.name << ": nothing goes to the panel";
    struct stat after;
    ASSERT_EQ(::stat(c.path.c_str(), &after), 0) << c.name;
    // A file replaced by renaming a new one over it gets another inode, even if its contents were
    // the same. Equal inode, mode and bytes together show that nothing was written.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": replaced";
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(read(c.path), bytes) << c.name;
    }
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_FALSE(fs::exists(dir_ / "notes.txt.lock")) << "nothing is made beside what is refused";
  EXPECT_FALSE(fs::exists(dir_ / "left.png.lock"));
}

// A link to a state file is followed: the link stays, the file it names is updated.
TEST_F(Tool, ALinkToAStateFileIsFollowed) {
  ASSERT_EQ(show("left.png").status, 0);
  fs::create_symlink(state_, dir_ / "link.state");
  // The partial refresh shows that the state was read through the link, and the count of 1 in the
  // file it names shows that it was written through the link too.
  const Outcome run = epd({"show", path("right.png"), "--state", path("link.state")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(after_setup(), kPartialTail);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.state"));
  EXPECT_EQ(state().partials, 1u);
}

// Temporary files of updates cut short are removed by the next one; a file of a like name that
// holds something else is not.
TEST_F(Tool, TemporaryFilesLeftByEarlierRunsAreRemoved) {
  ASSERT_EQ(show("left.png").status, 0);
  const fs::path folder = fs::path(state_).parent_path();
  const std::vector<uint8_t> whole = read(state_);
  // Three kinds of leftovers: a whole state, the first 100 bytes of one, and an empty file.
  // "backup" has six characters like their endings, so the name cannot tell it apart; its content
  // "mine", which is no beginning of a state, is what has to save it.
  write(folder / "panel.state.Ab12Cd", whole);
  write(folder / "panel.state.x9Y8z7", std::vector<uint8_t>(whole.begin(), whole.begin() + 100));
  write(folder / "panel.state.qqqqqq", {});
  write(folder / "panel.state.backup", {'m', 'i', 'n', 'e'});
  ASSERT_EQ(show("right.png").status, 0);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  // The exact set is compared. The lock file is among the names: it stays after an update.
  EXPECT_EQ(names,
            (std::set<std::string>{"panel.state", "panel.state.lock", "panel.state.backup"}));
}

TEST_F(Tool, AfterFullEveryPartialUpdatesTheNextIsFull) {
  // The full refresh sets the count to 0. The next three shows are partial and bring it to 1, 2
  // and 3; the one after them finds 3, the limit given, and is full, which sets it back to 0.
  ASSERT_EQ(show("left.png", {"--full-every", "3"}).status, 0);
  const char* pictures[] = {"right.png", "left.png", "right.png"};
  for (uint32_t n = 1; n <= 3; n++) {
    EXPECT_EQ(show(pictures[n - 1], {"--full-every", "3"}).err, "");
    EXPECT_TRUE(vpanel::frames().back().partial) << n;
    EXPECT_EQ(state().partials, n);
  }
  const Outcome run = show("left.png", {"--full-every", "3"});
  EXPECT_NE(run.err.find("note: 3 partial updates in a row: this one is full (--full-every 3)"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(after_setup(), kFullTail);
  EXPECT_EQ(state().partials, 0u);
  // 0: never forced.
  epd29::PanelState many = state();
  // A count no earlier test step could have reached, written straight into the file: with
  // --full-every 0 even 1000 partial updates in a row do not force a full one.
  many.partials = 1000;
  write(state_, epd29::encode_state(many, false));
  EXPECT_EQ(show("right.png", {"--full-every", "0"}).err, "");
  EXPECT_TRUE(vpanel::frames().back().partial);
}

TEST_F(Tool, FullAndFastAreTakenAsAskedAndStartTheCountAgain) {
  ASSERT_EQ(show("left.png").status, 0);
  ASSERT_EQ(show("right.png").status, 0);
  EXPECT_EQ(state().partials, 1u);
  // A fast refresh writes the first plane only, as a full one does, and differs from it in the
  // data of 0x22. It counts as a fresh start, so the count goes from 1 back to 0.
  ASSERT_EQ(show("left.png", {"--refresh", "fast"}).status, 0);
  EXPECT_EQ(after_setup(),
            (std::vector<std::string>{"0x24: <4736 bytes>", "0x22: C7", "0x20", "0x10: 01"}));
  EXPECT_EQ(state().partials, 0u);
  ASSERT_EQ(show("right.png", {"--refresh", "full"}).status, 0);
  EXPECT_EQ(after_setup(), kFullTail);
}

TEST_F(Tool, ClearShowsWhiteWithAFullRefreshAndSleepOnlySleeps) {
  ASSERT_EQ(show("left.png").status, 0);
  ASSERT_EQ(epd({"clear", "--state", state_}).status, 0);
  EXPECT_EQ(after_setup(), kFullTail);
  // White is a set bit, so a cleared panel is 4736 bytes of FF, and the state has to say so for
  // the next partial update.
  EXPECT_EQ(state().frame, std::vector<uint8_t>(4736, 0xFF));
  EXPECT_TRUE(vpanel::asleep());

  ASSERT_EQ(epd({"sleep"}).status, 0);
  EXPECT_TRUE(vpanel::frames().empty()) << "sleep shows nothing";
  // Sleep still sends commands to wake and reach the panel, so the list is not empty; the last one
  // must put it to sleep again.
  const std::vector<vpanel::Command> commands = vpanel::commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(vpanel::format(commands.back()), "0x10: 01");
  EXPECT_TRUE(vpanel::asleep());
  EXPECT_TRUE(vpanel::violations().empty());
}

TEST_F(Tool, APanelThatFailsExitsOneWithTheDriversMessageAndForgetsTheState) {
  ASSERT_EQ(show("left.png").status, 0);
  ASSERT_TRUE(fs::exists(state_));
  vpanel::Config config;
  // The tool's entry point is called directly, since the virtual panel has to be reset with this
  // configuration and not with the usual one. The successful show before it leaves a state file,
  // so that its removal can be seen.
  config.spi_opens = false;
  std::vector<std::string> args = {"epd", "show", path("right.png"), "--state", state_};
  // The pointers lead into the strings of `args`, so `args` must not be changed or go out of scope
  // before the call has returned.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  vpanel::reset(config);
  testing::internal::CaptureStderr();
  const int status = epdtool::epd_main(static_cast<int>(args.size()), argv.data());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("epd: the panel failed: "), std::string::npos) << err;
  EXPECT_EQ(err.find("EPD: "), std::string::npos) << "one prefix is enough: " << err;
  // The update failed somewhere on its way, so neither the old nor the new picture may be taken as
  // shown. With the file gone, the next update is a full one.
  EXPECT_FALSE(fs::exists(state_)) << "what the panel shows is unknown now";
  EXPECT_TRUE(vpanel::frames().empty());
}

TEST_F(Tool, StateFileIsWrittenWholeUnderItsFolder) {
  ASSERT_EQ(show("left.png").status, 0);
  EXPECT_EQ(fs::file_size(state_), epd29::kStateBytes);
  for (const auto& entry : fs::directory_iterator(fs::path(state_).parent_path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "panel.state" || name == "panel.state.lock")
        << "a temporary file was left: " << name;
  }
}

TEST(ToolState, DefaultPathFollowsXdgStateHome) {
  const char* saved_state = std::getenv("XDG_STATE_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copies, because the pointers from getenv may become invalid as soon as the variables are
  // changed below.
  const std::string keep_state = saved_state ? saved_state : "",
                    keep_home = saved_home ? saved_home : "";
  std::string error;
  setenv("XDG_STATE_HOME", "/x/state", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(epd29::default_state_path(error), "/x/state/epd/panel.state");
  // The XDG rules ask for an absolute path, so a relative value is treated as if the variable were
  // not set and the folder under HOME is used.
  setenv("XDG_STATE_HOME", "relative", 1);
  EXPECT_EQ(epd29::default_state_path(error), "/home/u/.local/state/epd/panel.state");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(epd29::default_state_path(error), "/home/u/.local/state/epd/panel.state");
  // With neither variable there is no place to name: the path is empty and the error says which
  // variable is missing.
  unsetenv("HOME");
  EXPECT_EQ(epd29::default_state_path(error), "");
  EXPECT_NE(error.find("HOME"), std::string::npos);
  // Restored only if they were set before, so that a variable that did not exist is not left
  // behind as an empty one. Both are unset at this point.
  if (saved_state) setenv("XDG_STATE_HOME", keep_state.c_str(), 1);
  if (saved_home) setenv("HOME", keep_home.c_str(), 1);
}

// Text ---------------------------------------------------------------------------------------

TEST(ToolText, LargestFontThatFitsWrapsAtSpacesAndCutsWhatDoesNotFit) {
  // `font` 0 asks for the largest built-in font that holds the text; another number forces that
  // font. `lines` is compared only when nothing was cut, so the last case can leave it empty.
  struct Case {
    std::string text;
    int font;
    int size;
    std::vector<std::string> lines;
    bool truncated;
  };
  const std::string many(2000, 'x');
  // With 17 columns, "The quick brown" takes 15 and " fox" would make 19, so the line ends there.
  // A word longer than a line is cut at the 17th letter, q. The 2000 letters do not fit even in
  // Font8, where 59 columns by 16 lines hold 944.
  const Case cases[] = {
      {"Hello", 0, 24, {"Hello"}, false},
      // 17 columns of Font24 on 296 pixels, 5 lines of 24 on 128.
      {"The quick brown fox jumps over the lazy dog",
       0,
       24,
       {"The quick brown", "fox jumps over", "the lazy dog"},
       false},
      {"one\n\nthree\n", 0, 24, {"one", "", "three"}, false},
      {"abcdefghijklmnopqrstuvwxyz", 0, 24, {"abcdefghijklmnopq", "rstuvwxyz"}, false},
      {"a b c d e f g", 12, 12, {"a b c d e f g"}, false},
      {many, 0, 8, {}, true},
  };
  for (const Case& c : cases) {
    const picture::TextLayout layout = picture::layout_text(c.text, c.font, 296, 128);
    EXPECT_EQ(layout.font_size, c.size) << c.text;
    EXPECT_EQ(layout.truncated, c.truncated) << c.text;
    if (!c.truncated) {
      EXPECT_EQ(layout.lines, c.lines) << c.text;
    }
  }
  // 59 columns by 16 lines of Font8: the last line ends with the ellipsis.
  const picture::TextLayout cut = picture::layout_text(many, 0, 296, 128);
  ASSERT_EQ(cut.lines.size(), 16u);
  // 56 letters and three dots fill the 59 columns: the dots replace the last letters and do not
  // widen the line.
  EXPECT_EQ(cut.lines.back(), std::string(56, 'x') + "...");
  // Font24 has 7 columns in a box 128 wide and 2 lines in one 48 high. "one two" fills the first
  // line exactly; "three" stands alone on the second, and since words are left over it is cut to
  // four letters and three dots, 7 again.
  const picture::TextLayout forced =
      picture::layout_text("one two three four five six", 24, 128, 48);
  EXPECT_EQ(forced.lines, (std::vector<std::string>{"one two", "thre..."}));
}

TEST(ToolText, Utf8BecomesPrintableAscii) {
  bool replaced = false;
  // The carriage return goes, the line feed stays and the tab becomes one blank. None of this
  // counts as a replacement, so no warning would follow.
  EXPECT_EQ(picture::to_ascii("plain text\r\n\tok", replaced), "plain text\n ok");
  EXPECT_FALSE(replaced);
  // One question mark stands for a whole character, whether it takes two, three or four bytes. In
  // the bad input further down, each stray byte gets one of its own.
  EXPECT_EQ(picture::to_ascii("caf\xC3\xA9 \xE2\x82\xAC 5 \xF0\x9F\x98\x80!", replaced),
            "caf? ? 5 ?!");
  EXPECT_TRUE(replaced);
  EXPECT_EQ(picture::to_ascii("bad \xFF\xC3 end\x01", replaced), "bad ?? end?");
}

// A 10 MB word once took minutes to wrap, and 100 MB of words a gigabyte: text past what the
// panel could show is cut as it is read, and what is left wraps in linear time.
TEST(ToolText, HugeTextIsCutWhileReadAndWrapsInLinearTime) {
  bool replaced = false, cut = false;
  // One word without a blank, 10 MB long: there is no place to wrap, so a wrapper that measured
  // the rest of the word again for each line would be very slow.
  const std::string word(10 << 20, 'w');
  const std::string ascii = picture::to_ascii(word, replaced, cut);
  EXPECT_TRUE(cut);
  EXPECT_EQ(ascii.size(), picture::kMaxTextCharacters);
  const picture::TextLayout layout = picture::layout_text(ascii, 0, 296, 128);
  EXPECT_TRUE(layout.truncated);
  EXPECT_EQ(layout.lines.size(), 16u);
  std::string words;
  while (words.size() < (10u << 20)) words += "word ";
  // The same length limit holds for text with blanks. The short text after it shows that `cut` is
  // set back to false by a call that cuts nothing.
  EXPECT_EQ(picture::to_ascii(words, replaced, cut).size(), picture::kMaxTextCharacters);
  EXPECT_TRUE(cut);
  EXPECT_FALSE(picture::to_ascii("short", replaced, cut).empty());
  EXPECT_FALSE(cut);
  // A box narrower than one glyph still ends.
  EXPECT_EQ(picture::layout_text("abc", 8, 3, 8).lines.size(), 1u);
}

TEST_F(Tool, HugeTextGivesOneWarningAndIsShown) {
  // A built-in font and a system font are drawn in different ways, and both must give the warning.
  for (const std::string& font : {std::string("8"), std::string("sans-serif")}) {
    const Outcome run =
        epd({"text", "--font", font, std::string(10 << 20, 'w'), "-o", path("huge.png")});
    EXPECT_EQ(run.status, 0) << font;
    // 37888 is 296 * 128, one character for each pixel of the panel, so what is cut off could not
    // have been shown anyway.
    const std::string cut = "the text is cut after 37888 characters";
    ASSERT_NE(run.err.find(cut), std::string::npos) << font << ": " << run.err;
    // The first and the last place where the message is found are the same, so it is there exactly
    // once.
    EXPECT_EQ(run.err.find(cut), run.err.rfind(cut)) << run.err;
  }
}

// The default font is the system's sans-serif: words of any language, with no warning.
TEST_F(Tool, TextInAnyLanguageIsDrawnInTheSystemFont) {
  Outcome run = epd({"text",
                     "Gr\xC3\xBC\xC3\x9F"
                     "e, 21 \xC2\xB0"
                     "C, M\xC3\xBC"
                     "nchen",
                     "-o", path("t.png")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const View view = read_png_view(dir_ / "t.png");
  // Some ink must be there: at least a twentieth of the pixels. The exact letters depend on the
  // font that is installed.
  EXPECT_GT(clitest::black_fraction(view), 0.05);
  // Turned half a turn, it is the same picture upside down.
  run = epd({"text", "--rotate", "180",
             "Gr\xC3\xBC\xC3\x9F"
             "e, 21 \xC2\xB0"
             "C, M\xC3\xBC"
             "nchen",
             "-o", path("r.png")});
  EXPECT_EQ(run.status, 0);
  const View turned = read_png_view(dir_ / "r.png");
  // Checked first, because std::equal with three iterators takes the second range to be at least
  // as long as the first. Half a turn moves pixel i to the place counted from the end, so the
  // reversed picture must equal the first.
  ASSERT_EQ(turned.white.size(), view.white.size());
  EXPECT_TRUE(std::equal(view.white.begin(), view.white.end(), turned.white.rbegin()));
  // A quarter turn in portrait: the text runs down the panel's long side.
  run = epd({"text", "--portrait", "--rotate", "90", "Back at 3 pm", "-o", path("p.png")});
  EXPECT_EQ(run.status, 0);
  const View quarter = read_png_view(dir_ / "p.png");
  // Turning the text does not turn the picture: a portrait frame stays 128 wide and 296 high.
  EXPECT_EQ(quarter.width, 128);
  EXPECT_EQ(quarter.height, 296);
}

// What users get wrong or send by mistake: each a clear message, no crash.
TEST_F(Tool, TextBadInputTable) {
  const std::string nonfont = path("notes.txt");
  std::ofstream(nonfont) << "not a font\n";
  // Opening a FIFO with no writer would hang the tool, so it has to notice that this is no regular
  // file and refuse it.
  const std::string fifo = path("font.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // in standard error
  };
  // Status 2 is an error and no picture is made; status 0 is a warning and the picture is still
  // made. The limit of 63 follows from the shorter side: two margins of 64 use up all 128 pixels,
  // two of 63 leave 2.
  const Case cases[] = {
      {{"--font", nonfont, "hi"}, 2, "epd: " + nonfont + ": not a font file\n"},
      {{"--font", "/no/such/font.ttf", "hi"}, 2, "epd: /no/such/font.ttf: no such font file\n"},
      {{"--margin", "64", "hi"},
       2,
       "epd: a margin of 64 pixels leaves no room in a box of 296 x 128 pixels (at most 63)\n"},
      {{"--margin", "64", "--portrait", "hi"},
       2,
       "epd: a margin of 64 pixels leaves no room in a box of 128 x 296 pixels (at most 63)\n"},
      {{"--font", fifo, "hi"}, 2, "epd: " + fifo + ": not a font file (not a regular file)\n"},
      {{"--font", "No Such Family", "hi"},
       0,
       "epd: warning: font 'No Such Family' is not installed; using "},
      {{"ab\xFF\xFE"
        "cd"},
       0,
       "epd: warning: the text is not valid UTF-8; the bad bytes are shown as U+FFFD\n"},
      {{"a\xCD\xB8"
        "b"},
       0,
       "epd: warning: no installed font has U+0378 '\xCD\xB8'; shown as a box\n"},
      {{std::string(3000, 'w') + " end"},
       0,
       "epd: warning: the text does not fit even at size 6; it ends with \xE2\x80\xA6\n"},
      {{"--size", "60", "three words here"},
       0,
       "epd: warning: the text does not fit at size 60; it ends with \xE2\x80\xA6\n"},
      {{"--portrait",
        "Rindfleischetikettierungs\xC3\xBC"
        "berwachungsaufgaben\xC3\xBC"
        "bertragungsgesetz"},
       0,
       "epd: warning: the word 'Rindfleischetikettierungs\xC3\xBC"
       "berwachungsauf\xE2\x80\xA6' is wider than a line even at size 6; cut between letters at "
       "size "},
      {{":no_icon_like_this: hi"},
       0,
       "epd: warning: unknown icon name :no_icon_like_this:, shown as text\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"text"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", path("bad.png")});
    const Outcome run = epd(args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << ": " << run.err;
    // Only the beginning is compared, since some warnings go on with a font's name or a size that
    // depends on the machine. The count of line feeds below makes sure that nothing more than the
    // rest of that line follows.
    EXPECT_EQ(run.err.substr(0, c.message.size()), c.message) << c.args[0];
    // One line: one warning, or one error.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

TEST_F(Tool, TextIsShownOrRenderedWithOneWarningEach) {
  Outcome run = epd({"text", "--align", "right", "--font", "12", "caf\xC3\xA9 na\xC3\xAFve", "-o",
                     path("t.png")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "epd: warning: characters outside printable ASCII are shown as '?'\n");
  EXPECT_TRUE(vpanel::record().empty());
  const View view = read_png_view(dir_ / "t.png");
  // Right-aligned: the ink ends in the last cell; centred from top to bottom.
  int left = 296, right = -1, top = 128, bottom = -1;
  // Finds the box around the black pixels. The starting values are outside the picture on the
  // opposite side, so a picture without ink keeps right at -1 and fails the checks.
  for (int y = 0; y < 128; y++) {
    for (int x = 0; x < 296; x++) {
      if (!view.white[y * 296 + x]) {
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y),
        bottom = std::max(bottom, y);
      }
    }
  }
  EXPECT_GT(left, 296 - 10 * 7 - 1);
  EXPECT_GE(right, 296 - 7);
  EXPECT_GE(top, (128 - 12) / 2);
  EXPECT_LT(bottom, (128 - 12) / 2 + 12);

  // Without -o the text goes to the panel, so this run needs a state file and leaves a frame
  // behind, which the run before it must not do.
  run = epd({"text", "--font", "8", std::string(2000, 'w'), "--state", state_});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find(
                "epd: warning: the text does not fit in font 8; it ends with '...' after 16 lines"),
            std::string::npos)
      << run.err;
  ASSERT_EQ(vpanel::frames().size(), 1u);
  EXPECT_GT(clitest::black_fraction(shown()), 0.05);
}

#ifdef EPD_TOOL_PROGRAM
// A family the program looked up before opens its font without starting fontconfig, drawing
// the same picture, until something fontconfig reads changes; a damaged or hostile cache file
// costs only a fontconfig start and is written anew. Whether fontconfig started shows by its
// own cache of the test's font folder, which it writes whenever it starts without one.
TEST(FamilyCache, AFamilyLookedUpBeforeStartsNoFontconfigUntilItsFilesChange) {
  const fs::path font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  if (!fs::exists(font)) GTEST_SKIP() << font << " is missing (fonts-dejavu-core)";
  const fs::path dir =
      fs::path(testing::TempDir()) / ("epd-families-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "fonts");
  // The font is copied into a folder of the test's own, and the configuration names only that
  // folder, so the result does not depend on the machine's other fonts and the test can change the
  // folder.
  fs::copy_file(font, dir / "fonts" / "DejaVuSans.ttf");
  const fs::path conf = dir / "fonts.conf";
  const fs::path fc_cache = dir / "fccache";
  std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << (dir / "fonts").string()
                      << "</dir><cachedir>" << fc_cache.string() << "</cachedir></fontconfig>\n";
  const fs::path cache = dir / "xdg" / "epd" / "families";
  // Reads the file as bytes, without changing line ends, so that the cache can be damaged at exact
  // places and pictures compared exactly.
  const auto slurp = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  struct Run {
    int status;
    std::string said, png;
    bool fontconfig;
  };
  const auto run = [&](const std::string& family, const std::string& env = "") {
    // Removed before each run, so that the folder exists afterwards only if fontconfig started in
    // this very run. That is the value `fontconfig` gets.
    fs::remove_all(fc_cache);
    const std::string command = "env FONTCONFIG_FILE=" + conf.string() +
                                " XDG_CACHE_HOME=" + (dir / "xdg").string() + " " + env + " " +
                                EPD_TOOL_PROGRAM + " text --font '" + family + "' Hi -o " +
                                (dir / "out.png").string() + " 2> " + (dir / "err").string();
    const int status = std::system(command.c_str());
    // -1 stands for a program that did not exit by itself, so it cannot be taken for one of the
    // tool's own statuses.
    return Run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir / "err"),
               slurp(dir / "out.png"), fs::exists(fc_cache)};
  };

  const Run first = run("DejaVu Sans");
  ASSERT_EQ(first.status, 0) << first.said;
  // The rest of the test relies on this sign. Where fontconfig cannot write its cache, each later
  // run would seem to have done without it, so the test stops here.
  ASSERT_TRUE(first.fontconfig) << "fontconfig wrote no cache of its own: cannot tell";
  ASSERT_TRUE(fs::exists(cache));
  const std::string good = slurp(cache);
  // Runs the same family again and expects a good exit, no start of fontconfig and the same
  // picture. It follows each change below to show that the cache was written anew and is used.
  const auto same_again = [&](const std::string& what) {
    const Run again = run("DejaVu Sans");
    EXPECT_EQ(again.status, 0) << what << ": " << again.said;
    EXPECT_FALSE(again.fontconfig) << what << ": fontconfig started";
    EXPECT_EQ(again.png, first.png) << what;
  };
  same_again("looked up before");

  // Damaged or hostile files: fontconfig starts, the picture is the same, and the file is
  // good again for the next command.
  std::string huge = good;
  while (huge.size() < 300 * 1024) huge += huge;
  std::string other = good;
  // Finds the first family entry and the mark for the file list after it. What is between them is
  // replaced by an entry that leads the known family to a file that is no font; the lines around
  // it stay as they were.
  const std::size_t at = other.find("\tf\t", other.find("family\t"));
  ASSERT_NE(at, std::string::npos);
  other.replace(other.find("family\t"), at - other.find("family\t"),
                "family\tDejaVu Sans\t/etc/passwd\t0\t/etc/passwd");
  const struct {
    const char* name;
    std::string text;
  } damaged[] = {
      {"empty", ""},
      {"not ours", "\x89PNG\r\n\x1a\n garbage\n"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"past its bound", huge},
      {"another file named", other},
      {"a line feed lost", good.substr(0, good.size() - 1)},
  };
  // Nothing is said on standard error: a bad cache costs time but is no reason to warn the user.
  // The picture must equal the first one, and the run after it must find a good cache again.
  for (const auto& d : damaged) {
    std::ofstream(cache, std::ios::binary) << d.text;
    const Run r = run("DejaVu Sans");
    EXPECT_EQ(r.status, 0) << d.name << ": " << r.said;
    EXPECT_EQ(r.said, "") << d.name;
    EXPECT_TRUE(r.fontconfig) << d.name << ": the file was taken";
    EXPECT_EQ(r.png, first.png) << d.name;
    same_again(d.name);
  }

  // A family that is not installed: its stand-in is remembered, and so is the warning.
  const Run missing = run("No Such Family");
  EXPECT_TRUE(missing.fontconfig);
  const Run missing_again = run("No Such Family");
  EXPECT_FALSE(missing_again.fontconfig);
  // The warning has to come back word for word from the cache. If only the font were remembered,
  // the second run would quietly draw in another font than the one asked for.
  EXPECT_EQ(missing_again.said, missing.said);
  EXPECT_NE(missing.said.find("font 'No Such Family' is not installed; using DejaVu Sans"),
            std::string::npos)
      << missing.said;

  // What fontconfig reads changing: the font folder, its configuration, its language.
  std::ofstream(dir / "fonts" / "new.txt") << "not a font";
  EXPECT_TRUE(run("DejaVu Sans").fontconfig) << "a font folder changed";
  same_again("after the font folder changed");
  // Comments are allowed after the closing tag in XML, so the file changes while its meaning stays
  // the same: a change in the file is enough to make the cache out of date.
  std::ofstream(conf, std::ios::app) << "<!-- changed -->\n";
  EXPECT_TRUE(run("DejaVu Sans").fontconfig) << "the configuration changed";
  same_again("after the configuration changed");
  // The language can change which font fontconfig prefers, so an answer found under another one
  // may not be used again.
  EXPECT_TRUE(run("DejaVu Sans", "FC_LANG=he").fontconfig) << "the language changed";
  fs::remove_all(dir);
}
#endif

// Signals ------------------------------------------------------------------------------------

#ifdef EPD_TOOL_PROGRAM
// 20 MB on standard input: read only as far as the layout keeps, one warning, a picture.
TEST_F(Tool, HugeStandardInputIsCutWhileRead) {
  for (const std::string font : {"8", "sans-serif"}) {
    const std::string err = path("err.txt");
    // Without a text argument the tool reads standard input. The shell returns the status of the
    // last program in the pipe, so it does not matter that `yes` and `head` may be ended when the
    // tool stops reading early. The variable is set for the tool alone.
    const std::string command = "yes 'word word' | head -c 20000000 | EPD_SIM_OUT=- " +
                                std::string(EPD_TOOL_PROGRAM) + " text --font " + font + " -o " +
                                path("in.png") + " 2> " + err;
    EXPECT_EQ(std::system(command.c_str()), 0) << font;
    std::ifstream in(err);
    // The extra brackets around the first iterator are needed: without them the line would declare
    // a function named `said` and no string.
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string cut = "the text is cut after 37888 characters";
    ASSERT_NE(said.find(cut), std::string::npos) << font << ": " << said;
    EXPECT_EQ(said.find(cut), said.rfind(cut)) << said;
    EXPECT_TRUE(fs::exists(path("in.png")));
  }
}

// Started with standard output closed, the program does not hand descriptor 1 to the first file
// it opens: the trace would receive what the driver prints.
TEST_F(Tool, AClosedStandardOutputIsNotGivenToAFile) {
  const fs::path trace = dir_ / "trace.txt";
  // A picture of a few bytes, made for this test; the trace is what is looked at, not the picture.
  write(dir_ / "dark.pgm", clitest::pnm_bytes(clitest::flat(4, 4, 1, 0)));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("EPD_SIM_TIME", "fast", 1);
    ::setenv("EPD_SIM_OUT", "-", 1);
    ::setenv("EPD_SIM_TRACE", trace.c_str(), 1);
    ::freopen("/dev/null", "w", stderr);
    ::close(1);
    ::execl(EPD_TOOL_PROGRAM, "epd", "show", path("dark.pgm").c_str(), "--state", state_.c_str(),
            nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child exits with 127 if the program could not be started at all, which this catches as
  // well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(trace);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first check shows that the trace was written, without which the second would pass on an
  // empty file. "Init gpio" is what the driver prints, and it may not turn up in there.
  EXPECT_NE(text.find("frame 01 shown"), std::string::npos) << text;
  EXPECT_EQ(text.find("Init gpio"), std::string::npos) << text;
  EXPECT_EQ(state().partials, 0u);
}

// The program on the virtual panel at the real panel's pace: SIGTERM during the refresh lets
// the refresh end, the panel sleep and the hardware go, then exits 143.
TEST_F(Tool, SigtermDuringTheRefreshFinishesItSleepsAndExits143) {
  const fs::path frames = dir_ / "frames";
  const fs::path err = dir_ / "stderr.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("EPD_SIM_TIME", "real", 1);
    ::setenv("EPD_SIM_OUT", frames.c_str(), 1);
    ::setenv("EPD_SIM_SCALE", "1", 1);
    ::freopen(err.c_str(), "w", stderr);
    ::execl(EPD_TOOL_PROGRAM, "epd", "show", path("left.png").c_str(), "--state", state_.c_str(),
            nullptr);
    ::_exit(127);
  }
  // The frame's picture is written when the refresh starts; the refresh then lasts 2 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the refresh to start, for 20 s at the most, so that the signal arrives while the
  // panel is busy. If the file never appears the signal is sent all the same, and the checks below
  // fail instead of the test hanging.
  while (!fs::exists(frames / "01-full.png") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed instead of finishing";
  // 143 is 128 + 15, the number of SIGTERM: the status a shell reports for a program ended by it,
  // although this one exited by itself.
  EXPECT_EQ(WEXITSTATUS(status), 143);
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("epd: stopped by SIGTERM after the refresh; the panel sleeps"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("virtual panel: 1 frame in"), std::string::npos) << text;
  EXPECT_NE(text.find("no protocol violations"), std::string::npos) << "left awake? " << text;
  EXPECT_EQ(state().partials, 0u) << "the picture that was shown is remembered";
}

// The program as a child on the virtual panel at the real panel's pace, its standard error in
// a file; `ignore` is a signal it starts with ignored (as under nohup).
pid_t start_epd(const std::vector<std::string>& args, const fs::path& frames, const fs::path& err,
                int ignore = 0) {
  const pid_t child = ::fork();
  // The parent returns here, and so does a failed fork with -1, which the callers check for. The
  // rest runs in the child and does not return: it becomes the program or ends with _exit.
  if (child != 0) return child;
  ::setenv("EPD_SIM_TIME", "real", 1);
  ::setenv("EPD_SIM_OUT", frames.c_str(), 1);
  ::setenv("EPD_SIM_SCALE", "1", 1);
  // An ignored signal stays ignored through exec, while a handler would be set back to the
  // default. That is why the program can find it ignored at its start.
  if (ignore) ::signal(ignore, SIG_IGN);
  if (!::freopen(err.c_str(), "w", stderr)) ::_exit(126);
  std::vector<std::string> all = {"epd"};
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of `all`, so all arguments are in place before the first
  // pointer is taken. execv finds the end of the list by the null pointer added last.
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(EPD_TOOL_PROGRAM, argv.data());
  ::_exit(127);
}

// Waits for a file to appear: the virtual panel writes a frame's picture when its refresh
// starts, which then lasts 2 s (full) or 0.4 s (partial).
bool appears(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Asks every 2 ms, short against a refresh of 0.4 s, so the caller can act while it still runs.
  // After 20 s it gives up with false, so that a program that did not start cannot hang the test.
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The frame image a frame picture of the virtual panel shows.
std::vector<uint8_t> shown_at(const fs::path& png) {
  std::vector<uint8_t> plane;
  std::string error;
  EXPECT_TRUE(vpanel::read_png(png.string(), plane, error)) << error;
  // read_png gives the picture as a RAM plane, which as_frame turns into the order the state file
  // uses. An empty plane is returned as it is, because as_frame reads 4736 bytes without asking
  // for a length.
  return plane.empty() ? plane : as_frame(plane.data());
}

std::string text_of(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every signal that would end the program at once is held like SIGTERM: the refresh ends, the
// panel sleeps, and the state holds the picture the panel shows. All run at once.
TEST_F(Tool, DeadlySignalsDuringTheRefreshFinishItAndKeepTheStateTrue) {
  struct Case {
    int signal;
    const char* name;
    int ignored;  // the signal the program starts with ignored
    int status;
  };
  // The expected status is 128 plus the signal's number: 1, 3, 13 and 14 give 129, 131, 141 and
  // 142. In the last case the program was started with SIGHUP ignored and has to leave it so: the
  // signal changes nothing and the status is 0.
  const Case cases[] = {
      {SIGHUP, "SIGHUP", 0, 129},
      {SIGQUIT, "SIGQUIT", 0, 131},
      {SIGPIPE, "SIGPIPE", 0, 141},
      {SIGALRM, "SIGALRM", 0, 142},
      {SIGHUP, "SIGHUP ignored from the start (nohup)", SIGHUP, 0},
  };
  std::vector<pid_t> children;
  for (std::size_t i = 0; i < std::size(cases); i++) {
    // Each child has its own state file and so its own lock. With a shared one they would wait for
    // each other and could not all be refreshing at the same time.
    const fs::path run = dir_ / ("run" + std::to_string(i));
    fs::create_directories(run);
    children.push_back(
        start_epd({"show", path("left.png"), "--state", (run / "panel.state").string()},
                  run / "frames", run / "stderr.txt", cases[i].ignored));
    ASSERT_GT(children.back(), 0);
  }
  // All children are already running, so each has its signal before the first is waited for. The
  // programs spend their refreshes side by side, which keeps the test about as long as one of
  // them.
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const fs::path run = dir_ / ("run" + std::to_string(i));
    EXPECT_TRUE(appears(run / "frames" / "01-full.png")) << cases[i].name;
    ::kill(children[i], cases[i].signal);
  }
  for (std::size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    const fs::path run = dir_ / ("run" + std::to_string(i));
    int status = 0;
    ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
    // A program that was ended by the signal itself would leave the panel awake and the state
    // unfinished, so it must have exited, even though the status looks the same in a shell.
    ASSERT_TRUE(WIFEXITED(status)) << c.name << ": killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.name;
    const std::string err = text_of(run / "stderr.txt");
    if (!c.ignored) {
      EXPECT_NE(err.find(std::string("epd: stopped by ") + c.name +
                         " after the refresh; the panel sleeps"),
                std::string::npos)
          << err;
    }
    EXPECT_NE(err.find("virtual panel: 1 frame in"), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find("no protocol violations"), std::string::npos)
        << c.name << ": left awake? " << err;
    const epd29::PanelState after = state_at((run / "panel.state").string());
    EXPECT_EQ(after.partials, 0u) << c.name;
    // Compares the stored picture with the one the panel really showed, not with the input file,
    // so a wrong turn or order of rows would be found as well.
    EXPECT_EQ(after.frame, shown_at(run / "frames" / "01-full.png"))
        << c.name << ": the state holds what the panel shows";
  }
}

// SIGKILL cannot be held: the state says the update had begun, so the next one is full.
TEST_F(Tool, AfterSigkillDuringTheRefreshTheNextUpdateIsFullWithANote) {
  ASSERT_EQ(show("left.png").status, 0);
  // A full refresh: 2 s in which to kill it.
  const pid_t child = start_epd({"show", path("right.png"), "--state", state_, "--refresh", "full"},
                                dir_ / "frames", dir_ / "stderr.txt");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(appears(dir_ / "frames" / "01-full.png"));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Makes sure that the program really was killed in its refresh. Had it finished first, the state
  // would be good and the rest would test nothing.
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::vector<uint8_t> bytes = read(state_);
  epd29::PanelState left_behind;
  std::string why;
  // The mark is written before the refresh, as nothing can be written after SIGKILL. The check is
  // made before the next show, which replaces the file.
  EXPECT_EQ(epd29::decode_state(bytes.data(), bytes.size(), left_behind, why),
            epd29::StateCheck::UnderWay)
      << why;
  const Outcome next = show("left.png");
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(
      next.err.find(
          "epd: note: the state file " + state_ +
          " is left by an update that did not finish: the panel may show part of it: full refresh"),
      std::string::npos)
      << next.err;
  EXPECT_EQ(after_setup(), kFullTail);
  EXPECT_EQ(state().partials, 0u);
}

// Two updates at once take turns on the state: both end well, no partial is lost from the
// count, and the state holds the picture shown last, from which a third update makes a
// partial refresh. The test holds the lock while both start, so that both are sure to wait.
TEST_F(Tool, TwoShowsAtOnceTakeTurnsAndLeaveAWholeState) {
  ASSERT_EQ(show("left.png").status, 0);
  // An optional, so that the lock can be let go at a chosen line with reset() and not only at the
  // end of the test.
  std::optional<epd29::StateFile> held;
  held.emplace(state_);
  std::string error;
  ASSERT_EQ(held->open(error), epd29::StateFile::Open::Ok) << error;
  const char* pictures[] = {"right.png", "left.png"};
  pid_t children[2];
  for (int i = 0; i < 2; i++) {
    const std::string n = std::to_string(i + 1);
    children[i] = start_epd({"show", path(pictures[i]), "--state", state_}, dir_ / ("frames" + n),
                            dir_ / ("stderr" + n + ".txt"));
    ASSERT_GT(children[i], 0);
  }
  const std::string waiting =
      "epd: waiting for another program that is updating the panel (it holds " + state_ +
      ".lock); giving up after 60 s";
  // One deadline for both programs together, so the wait cannot add up to twice 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; i < 2; i++) {
    const fs::path err = dir_ / ("stderr" + std::to_string(i + 1) + ".txt");
    // The lock is kept until both have said that they are waiting. If it were let go earlier, one
    // might finish before the other had started, and they would not have to take turns.
    while (text_of(err).find(waiting) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(text_of(err).find(waiting), std::string::npos) << text_of(err);
  }
  held.reset();
  for (int i = 0; i < 2; i++) {
    int status = 0;
    ASSERT_EQ(::waitpid(children[i], &status, 0), children[i]);
    ASSERT_TRUE(WIFEXITED(status));
    const std::string err = text_of(dir_ / ("stderr" + std::to_string(i + 1) + ".txt"));
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    EXPECT_NE(err.find("1 frame in"), std::string::npos) << err;
    EXPECT_NE(err.find("no protocol violations"), std::string::npos) << err;
    EXPECT_EQ(err.find("note:"), std::string::npos) << "each starts from a whole state: " << err;
  }
  // The first show was full, count 0, and each of the two children adds one. If both had read the
  // state before either wrote it, the count would be 1.
  EXPECT_EQ(state().partials, 2u) << "one partial lost from the count";
  // The one that refreshed last left its picture.
  const fs::path first = dir_ / "frames1" / "01-partial.png",
                 second = dir_ / "frames2" / "01-partial.png";
  // Which of the two gets the lock first is not fixed. A frame's picture is written when its
  // refresh starts, and the refreshes follow each other, so the newer file belongs to the later
  // one.
  const fs::path last = fs::last_write_time(first) > fs::last_write_time(second) ? first : second;
  const std::vector<uint8_t> shown_last = shown_at(last);
  EXPECT_EQ(state().frame, shown_last);

  const Outcome third = show("right.png");
  EXPECT_EQ(third.err, "");
  EXPECT_EQ(after_setup(), kPartialTail);
  // The second plane must hold what the later child showed, taken from the state file, as the
  // virtual panel in this process never saw that picture.
  EXPECT_EQ(as_frame(vpanel::ram_red()), shown_last)
      << "the partial starts from the picture shown last";
  EXPECT_EQ(state().partials, 3u);
}

// Run on a virtual board whose panel is wired elsewhere, the tool fails as on real hardware:
// nothing shown, the busy wait's bound, a message that names the wiring it used.
TEST_F(Tool, APanelWiredElsewhereFailsWithinTheBusyBoundAndSaysWhy) {
  const fs::path err = dir_ / "stderr.txt";
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("EPD_SIM_TIME", "fast", 1);
    ::setenv("EPD_SIM_OUT", "-", 1);
    ::setenv("EPD_SIM_WIRING", "reset:5,dc:6,busy:13,spi:0.1", 1);
    ::setenv("EPD_BUSY_TIMEOUT_MS", "50", 1);  // the bound's length is not what is tested
    ::freopen(err.c_str(), "w", stderr);
    ::execl(EPD_TOOL_PROGRAM, "epd", "show", path("left.png").c_str(), "--state", state_.c_str(),
            nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Far more than the 50 ms set for the wait, to leave room for a slow machine, yet it still fails
  // if the tool kept to a much longer wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  ASSERT_TRUE(WIFEXITED(status));
  // Status 1 is for a panel that fails, against 2 for a wrong command line or a bad file. The last
  // lines come from the virtual board, which saw the signals go to pins where no panel is
  // connected.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("epd: the panel failed: the panel's busy line (GPIO 24) stayed high for "
                      "50 ms; giving up the wait; is the panel wired as this run expects "
                      "(reset GPIO 17, data/command GPIO 25, busy GPIO 24, SPI 0.0) and powered?"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("virtual panel: no frames shown"), std::string::npos) << text;
  EXPECT_NE(text.find("nothing reached the panel (it is wired to reset GPIO 5"), std::string::npos)
      << text;
  EXPECT_FALSE(fs::exists(state_)) << "nothing is known to be shown";
}

#endif

}  // namespace

namespace {

// Runs `op` with `folder` read-only to it: the folder's write bits taken away and, for root
// (whom no mode stops), as the user nobody, owner of the folder and of the files in it.
template <typename Op>
void with_read_only_folder(const fs::path& folder, Op op) {
  constexpr uid_t kNobody = 65534;
  // Read before anything is changed: it decides about the steps after `op` too, when the effective
  // user has been another one in between.
  const bool root = ::geteuid() == 0;
  if (root) {
    // Owner of the folder and its files, nobody is stopped by the mode bits alone, as an ordinary
    // user would be with files of their own. This has to come before seteuid, since only root may
    // give files away.
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::directory_iterator(folder)) {
      ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
    }
  }
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  if (root) {
    // Only the effective user changes. The saved one stays root, which is what allows the way back
    // after `op`.
    ASSERT_EQ(::seteuid(kNobody), 0);
  }
  op();
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  // Gives the owner the write bit again, so that the folder can be removed for the next case and
  // in TearDown. A failed ASSERT above leaves this function only and not the test that called it.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace

// An update that cannot replace the state (a read-only state folder) must not leave the old
// picture there for the next update to start a partial refresh from: it marks the state as
// out of date in place and refreshes in full, or, where even that cannot be written, sends
// nothing at all.
TEST_F(Tool, AReadOnlyStateFolderNeverLeavesAStaleState) {
  struct Case {
    const char* name;
    bool lock_there;      // the lock file was made before the folder became read-only
    bool state_writable;  // the state file itself may still be written over
    int status;
    const char* says;
  };
  // In the first two cases the state file can still be written in place, although no new file can
  // be put beside it, so the update goes ahead with a warning. In the third even that fails: the
  // old picture would stay in the file as if it were still shown, so the tool stops with 2 before
  // it touches the panel.
  const Case cases[] = {
      {"lock there", true, true, 0, "epd: warning: cannot write the state file " /* path */},
      {"no lock", false, true, 0,
       "; the state in it is marked as out of date, and the update "
       "goes ahead without it"},
      {"state read-only too", false, false, 2,
       ", and the state in it cannot be marked as out of date (Permission denied); nothing was "
       "sent to the panel: name another file with --state"},
  };
  const fs::path folder = fs::path(state_).parent_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new folder and one good show, so there is a real state with left.png
    // in it that could go stale.
    fs::remove_all(folder);
    ASSERT_EQ(show("left.png").status, 0);
    if (!c.lock_there) fs::remove(state_ + ".lock");
    if (!c.state_writable) fs::permissions(state_, fs::perms::owner_read);
    Outcome run{}, next{};
    // Starts as true, the bad answer, so that the check below fails if the function returns before
    // it has run the two shows.
    bool partial_after = true;
    with_read_only_folder(folder, [&] {
      run = show("right.png");
      // The second update asks for a partial refresh. If the first had left left.png in the state
      // while right.png is on the panel, it would be granted, from the wrong picture.
      next = show("left.png", {"--refresh", "partial"});
      partial_after = !vpanel::frames().empty() && vpanel::frames().back().partial;
    });
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("(none)"), std::string::npos) << run.err;
    if (c.status == 0) {
      EXPECT_EQ(next.status, 0) << next.err;
      EXPECT_FALSE(partial_after) << "a partial refresh from a stale picture: " << next.err;
      EXPECT_NE(next.err.find("full refresh"), std::string::npos) << next.err;
    } else {
      // The record is that of the second show, which must have been refused like the first.
      EXPECT_TRUE(vpanel::frames().empty()) << "nothing is sent that the state would belie";
      // The state is as the last update that could write it left it: still the truth.
      fs::permissions(state_, fs::perms::owner_read | fs::perms::owner_write);
      // state() also expects the file to decode as good. It may not carry the mark of an update
      // under way, because no update had begun.
      EXPECT_EQ(state().frame.size(), epd29::kStateFrameBytes);
    }
  }
}
