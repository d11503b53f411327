// What the virtual panel gives back besides its record: the preview mapping and its PNG files,
// the frame files of a session, the text trace, the summary line, the EPD_SIM_* settings and
// program mode (configured from the environment, checked and summed up at exit).
#include <gtest/gtest.h>
#include <lgpio.h>
#include <png.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "virtual_panel.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A folder of this test's own, empty: ctest runs tests side by side.
fs::path fresh_dir() {
  // The folder is named after the test alone, without its suite, so two tests that call this need
  // different names.
  const fs::path dir = fs::path(EPD_BINARY_DIR) / "sim-test-output" /
                       testing::UnitTest::GetInstance()->current_test_info()->name();
  // Files of an earlier run are removed first, because several tests count or list what is in the
  // folder. A second call within one test empties it again.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A file that is missing reads as an empty string, just like an empty one. Where the difference
// matters, check that it exists first.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The single "x" is what later checks look for to see that a file was left untouched.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// The panel's link as the driver opens it, and its byte protocol.
struct Link {
  int chip = lgGpiochipOpen(0);
  int spi = -1;

  Link() {
    // The reset line is claimed low and raised by a write at the end, after the SPI channel is
    // open. From then on the controller takes bytes, and that write is what the trace shows as
    // "reset high".
    lgGpioClaimOutput(chip, 0, vpanel::kResetPin, 0);
    lgGpioClaimOutput(chip, 0, vpanel::kDcPin, 0);
    lgGpioClaimInput(chip, LG_SET_PULL_UP, vpanel::kBusyPin);
    spi = lgSpiOpen(0, 0, 8000000, 0);
    lgGpioWrite(chip, vpanel::kResetPin, 1);
  }
  // The data/command line has to be set before the transfer, since its level decides how the byte
  // is taken: 0 for a command, 1 for data. One byte per transfer also makes the summary count as
  // many transfers as bytes.
  void send(uint8_t byte, int dc) {
    lgGpioWrite(chip, vpanel::kDcPin, dc);
    const char b = static_cast<char>(byte);
    lgSpiWrite(spi, &b, 1);
  }
  void command(uint8_t code, const Bytes& data = {}) {
    send(code, 0);
    for (uint8_t byte : data) send(byte, 1);
  }
  // Reads until the busy line is no longer 1, but at most ten times, so that a line that stays
  // busy cannot hang a test. Giving up is silent.
  void wait_idle() {
    for (int reads = 0; reads < 10 && lgGpioRead(chip, vpanel::kBusyPin) == 1; reads++) {
    }
  }
  // A frame in the controller's reset addressing (frame row r at RAM row r), then shown.
  void show(const Bytes& frame, uint8_t option) {
    // The software reset puts the addressing back to its start, and the wait behind it is needed
    // because a busy controller refuses commands. With a full plane this makes 1 + 4737 + 2 + 1 =
    // 4741 bytes, a number the summary tests rely on.
    command(0x12);
    wait_idle();
    command(0x24, frame);
    command(0x22, {option});
    command(0x20);
    // Waits for the update to end, so that another show() can follow directly.
    wait_idle();
  }
};

// A plane with one pixel of the view white: column c, line l is bit l of RAM row 295 - c.
struct PixelCase {
  int column, line;
  int row, x_byte;
  uint8_t mask;
};

TEST(Preview, ColumnIsRamRowFromTheEndLineIsTheBit) {
  const PixelCase cases[] = {{0, 0, 295, 0, 0x80},  {0, 127, 295, 15, 0x01},
                             {295, 0, 0, 0, 0x80},  {295, 127, 0, 15, 0x01},
                             {10, 9, 285, 1, 0x40}, {200, 70, 95, 8, 0x02}};
  for (const PixelCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "column " << c.column << ", line " << c.line);
    Bytes plane(vpanel::kPlaneBytes, 0);
    plane[c.row * vpanel::kRamBytesPerRow + c.x_byte] = c.mask;
    int white = 0;
    for (int col = 0; col < vpanel::kPreviewWidth; col++) {
      for (int line = 0; line < vpanel::kPreviewHeight; line++) {
        // The whole view is counted, not just the expected pixel, so a bit that showed up in two
        // places would be noticed.
        if (vpanel::preview_white(plane, col, line)) white++;
      }
    }
    EXPECT_EQ(white, 1);
    EXPECT_TRUE(vpanel::preview_white(plane, c.column, c.line));
  }
}

TEST(Preview, OutsideTheViewOrAWrongPlaneIsBlack) {
  const Bytes white(vpanel::kPlaneBytes, 0xFF);
  // Shows that this plane is white inside the view. Without it, the checks below would also pass
  // if everything read as black.
  EXPECT_TRUE(vpanel::preview_white(white, 0, 0));
  // The nearest positions outside each edge: 295 and 127 are the last ones inside.
  for (auto [col, line] : {std::pair{-1, 0}, {296, 0}, {0, -1}, {0, 128}}) {
    EXPECT_FALSE(vpanel::preview_white(white, col, line)) << col << "," << line;
  }
  // The size has to be checked before the plane is read: pixel (0, 0) lies in row 295, at byte
  // 4720, far behind these 100 bytes.
  EXPECT_FALSE(vpanel::preview_white(Bytes(100, 0xFF), 0, 0));
}

struct Png {
  bool ok = false;
  int width = 0, height = 0;
  Bytes pixels;  // 8-bit grey
  // The rows follow each other without padding. There is no bounds check, so a test has to look at
  // ok first.
  uint8_t at(int x, int y) const { return pixels[y * width + x]; }
};

// Decodes with libpng's simplified interface. On failure ok stays false; when the file cannot even
// be opened as a PNG, the size stays 0 and there are no pixels. A picture stored in colour also
// counts as not ok.
Png read_png(const fs::path& path) {
  Png png;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return png;
  const bool grey = image.format == PNG_FORMAT_GRAY;  // as stored, before any conversion
  // Asks for 8-bit grey whatever the stored depth, so a white pixel reads 255. This must come
  // before PNG_IMAGE_SIZE, which works out the buffer size from the format.
  image.format = PNG_FORMAT_GRAY;
  png.width = static_cast<int>(image.width);
  png.height = static_cast<int>(image.height);
  png.pixels.resize(PNG_IMAGE_SIZE(image));
  // The stride of 0 lets libpng pack the rows tightly, which is what at() expects.
  png.ok = png_image_finish_read(&image, nullptr, png.pixels.data(), 0, nullptr) && grey;
  return png;
}

TEST(Png, WritesTheViewAsGreyScaledBlocks) {
  const fs::path dir = fresh_dir();
  Bytes plane(vpanel::kPlaneBytes, 0);
  plane[285 * 16 + 1] = 0x40;  // column 10, line 9
  for (int scale : {1, 3}) {
    SCOPED_TRACE(scale);
    const fs::path path = dir / ("view-" + std::to_string(scale) + ".png");
    ASSERT_TRUE(vpanel::write_png(path.string(), plane, scale));
    const Png png = read_png(path);
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.width, 296 * scale);
    EXPECT_EQ(png.height, 128 * scale);
    for (int dy = 0; dy < scale; dy++) {
      // The pixel becomes a block of scale by scale. At scale 3 it covers x 30 to 32 and y 27 to
      // 29.
      for (int dx = 0; dx < scale; dx++) EXPECT_EQ(png.at(10 * scale + dx, 9 * scale + dy), 255);
    }
    // The neighbours to the left and below stay black, so the block is neither shifted nor too
    // large. At scale 3 these are (29, 27) and (30, 30).
    EXPECT_EQ(png.at(10 * scale - 1, 9 * scale), 0);
    EXPECT_EQ(png.at(10 * scale, 10 * scale), 0);
    EXPECT_EQ(png.at(0, 0), 0);
    // Stored with one bit per pixel: the bit depth and colour type of the header.
    const std::string bytes = read_file(path);
    // In a PNG, 8 bytes of signature, 8 of chunk length and type and 8 of width and height come
    // first. Byte 24 is therefore the bit depth and byte 25 the colour type, where 0 is grey.
    ASSERT_GT(bytes.size(), 26u);
    EXPECT_EQ(bytes[24], 1);
    EXPECT_EQ(bytes[25], 0);
  }
}

TEST(Png, RefusesWhatItCannotWrite) {
  const fs::path dir = fresh_dir();
  const Bytes plane(vpanel::kPlaneBytes, 0xFF);
  // The wrong plane size, the scales on either side of 1 to 16 and a missing folder each make it
  // return false. Scale 16 itself is still accepted.
  EXPECT_FALSE(vpanel::write_png((dir / "a.png").string(), Bytes(10, 0)));
  EXPECT_FALSE(vpanel::write_png((dir / "b.png").string(), plane, 0));
  EXPECT_FALSE(vpanel::write_png((dir / "c.png").string(), plane, 17));
  // Folders are not created here; for the frame files, reset() does that.
  EXPECT_FALSE(vpanel::write_png((dir / "no-such-folder" / "d.png").string(), plane));
  EXPECT_TRUE(vpanel::write_png((dir / "e.png").string(), plane, 16));
}

TEST(FrameFiles, EachFrameAtOnceWithItsKindAndALargerCopy) {
  // The folder does not exist yet, and reset() has to make it.
  const fs::path dir = fresh_dir() / "made-by-reset";
  vpanel::Config config;
  config.out_dir = dir.string();
  config.scale = 3;
  vpanel::reset(config);
  Link link;
  Bytes frame(vpanel::kPlaneBytes, 0);
  frame[0] = 0x80;  // frame row 0 is RAM row 0: column 295, line 0
  link.show(frame, 0xF7);
  EXPECT_TRUE(fs::exists(dir / "01-full.png"));  // written at once, not at the end
  link.show(frame, 0xC7);
  link.show(frame, 0xFF);
  link.show(frame, 0xB1);  // no display: no frame

  const char* names[] = {"01-full", "02-fast", "03-partial"};
  ASSERT_EQ(vpanel::frames().size(), 3u);
  for (std::size_t k = 0; k < 3; k++) {
    SCOPED_TRACE(names[k]);
    // The record names the plain picture; the enlarged copy has to be found by its name.
    EXPECT_EQ(vpanel::frames()[k].file, (dir / (std::string(names[k]) + ".png")).string());
    const Png small = read_png(vpanel::frames()[k].file);
    const Png large = read_png(dir / (std::string(names[k]) + "-x3.png"));
    ASSERT_TRUE(small.ok && large.ok);
    EXPECT_EQ(small.width, 296);
    EXPECT_EQ(large.width, 296 * 3);
    EXPECT_EQ(small.at(295, 0), 255);
    EXPECT_EQ(small.at(294, 0), 0);
    // The lower right corner of the 3 by 3 block: x = 295 * 3 + 2 = 887 is the last column of a
    // picture 888 wide.
    EXPECT_EQ(large.at(295 * 3 + 2, 2), 255);
  }
  // Three frames with a picture and a copy each make six. This also rules out temporary files left
  // behind and a picture for the 0xB1 update.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 6);
}

// EPD_SIM_ROTATE turns the frames as the panel is mounted: the view's top-right pixel (column
// 295, line 0) lands where that corner is then seen, and the report's picture and partial
// windows turn with it.
TEST(FrameFiles, RotatedFramesShowThePanelAsItIsMounted) {
  struct Case {
    int rotate, width, height, x, y;
  };
  // At 90 degrees the view turns clockwise: x = 127 - line and y = column, so (295, 0) lands on
  // (127, 295). At 270 degrees x = line and y = 295 - column, which gives (0, 0). Width and height
  // change places in both.
  const Case cases[] = {{0, 296, 128, 295, 0},
                        {90, 128, 296, 127, 295},
                        {180, 296, 128, 0, 127},
                        {270, 128, 296, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotate);
    const fs::path dir = fresh_dir() / ("turned-" + std::to_string(c.rotate));
    vpanel::Config config;
    config.out_dir = dir.string();
    config.scale = 2;
    config.rotate = c.rotate;
    vpanel::reset(config);
    Link link;
    Bytes frame(vpanel::kPlaneBytes, 0);
    frame[0] = 0x80;  // RAM row 0, first bit: column 295, line 0 of the landscape view
    link.show(frame, 0xF7);
    const Png small = read_png(dir / "01-full.png"), large = read_png(dir / "01-full-x2.png");
    ASSERT_TRUE(small.ok && large.ok);
    EXPECT_EQ(small.width, c.width);
    EXPECT_EQ(small.height, c.height);
    EXPECT_EQ(large.width, 2 * c.width);
    std::size_t white = 0;
    for (int y = 0; y < c.height; y++) {
      // Adds 1 for each white pixel. The total must be 1, so the turn neither loses nor doubles a
      // pixel.
      for (int x = 0; x < c.width; x++) white += small.at(x, y) == 255;
    }
    EXPECT_EQ(white, 1u);
    EXPECT_EQ(small.at(c.x, c.y), 255);
    // The far corner of the 2 by 2 block, so the enlarged copy has to be turned in the same way.
    EXPECT_EQ(large.at(2 * c.x + 1, 2 * c.y + 1), 255);
  }
}

TEST(FrameFiles, ScaleOneWritesNoCopyAndNoFolderWritesNothing) {
  const fs::path dir = fresh_dir();
  vpanel::Config config;
  config.out_dir = dir.string() + "/";  // a trailing slash is fine
  config.scale = 1;
  vpanel::reset(config);
  // The temporary Link lives to the end of the statement, long enough for the whole frame.
  Link().show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xF7);
  EXPECT_EQ(vpanel::frames().at(0).file, (dir / "01-full.png").string());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  config.out_dir = (dir / "blocked").string();
  touch(dir / "blocked");  // a file where the folder should be
  // A session with an unusable folder still starts; the error shows once a frame has to be
  // written. In program mode the same setting ends the program at its first call.
  vpanel::reset(config);
  testing::internal::CaptureStderr();
  Link().show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xF7);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot write"), std::string::npos);
  // The frame still counts as shown. An empty file name is what tells that its picture is missing.
  EXPECT_TRUE(vpanel::frames().at(0).file.empty());
}

// Frames are written under a temporary name and renamed; nothing is written or removed
// through a symbolic link, and each link in the way is reported and left alone.
TEST(FrameFiles, NeverThroughASymlinkNorLeftHalfWritten) {
  const fs::path top = fresh_dir(), dir = top / "frames";
  fs::create_directories(dir);
  touch(top / "kept.png");
  // Both links carry the names that the first two frames will want. One points to a file that does
  // not exist and must not come into being, the other to a file that must keep its content.
  fs::create_symlink(top / "outside.png", dir / "01-full.png");  // dangling
  fs::create_symlink(top / "kept.png", dir / "02-fast.png");     // named like a stale frame
  touch(dir / ".03-full.png.Ab12Cd");  // what a run cut short while writing left
  vpanel::Config config;
  config.out_dir = dir.string();
  config.scale = 1;
  // Capturing starts before reset(), so that what it prints about the folder is caught as well.
  testing::internal::CaptureStderr();
  vpanel::reset(config);
  Link link;
  link.show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xF7);
  link.show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xC7);
  // The third frame is black and has no link in its way. It shows that the failures before it do
  // not stop later pictures and do not shift the numbering.
  link.show(Bytes(vpanel::kPlaneBytes, 0x00), 0xF7);
  const std::string err = testing::internal::GetCapturedStderr();

  // symlink_status looks at the path itself and follows nothing, so this tells whether a file was
  // created through the dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(top / "outside.png")));
  EXPECT_EQ(read_file(top / "kept.png"), "x");
  EXPECT_TRUE(fs::is_symlink(dir / "01-full.png"));
  EXPECT_TRUE(fs::is_symlink(dir / "02-fast.png"));
  EXPECT_TRUE(vpanel::frames()[0].file.empty());
  EXPECT_TRUE(vpanel::frames()[1].file.empty());
  EXPECT_EQ(vpanel::frames()[2].file, (dir / "03-full.png").string());
  EXPECT_EQ(read_png(dir / "03-full.png").at(0, 0), 0);
  // Temporary names start with a dot. Neither the one placed above nor one from this session may
  // remain.
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
  // Two messages are expected for each link, one about the link itself and one about the frame
  // picture that could not be written.
  for (const char* name : {"01-full.png", "02-fast.png"}) {
    EXPECT_NE(err.find((dir / name).string() + " is a symbolic link; it is left alone"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("cannot write the frame picture " + (dir / name).string() +
                       ": a symbolic link is in the way; it is left alone"),
              std::string::npos)
        << err;
  }
  EXPECT_NE(vpanel::summary().find("(not all could be written)"), std::string::npos);
}

TEST(FrameFiles, OnlyFrameNamesCountAsStale) {
  struct Case {
    const char* name;
    bool frame;
  };
  // A frame name needs at least two digits, one of the three kinds in lower case, optionally -x
  // with a number, and .png at the very end. Names that pass may be deleted as stale, so the near
  // misses matter as much as the matches.
  const Case cases[] = {
      {"01-full.png", true},      {"18-fast.png", true},    {"03-partial.png", true},
      {"123-full.png", true},     {"01-full-x4.png", true}, {"07-partial-x16.png", true},
      {"1-full.png", false},      {"01-slow.png", false},   {"01-full.PNG", false},
      {"01-full.png.bak", false}, {"01-full-x.png", false}, {"01-full-4.png", false},
      {"ab-full.png", false},     {"notes.txt", false},     {"01-fullx4.png", false},
      {"01_full.png", false}};
  for (const Case& c : cases) EXPECT_EQ(vpanel::is_frame_file(c.name), c.frame) << c.name;
}

// The line ends are removed. A file that cannot be opened gives no lines, which looks the same as
// an empty trace.
std::vector<std::string> trace_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Trace, OneLinePerCommandWithNotesInOrder) {
  const fs::path path = fresh_dir() / "trace.txt";
  vpanel::Config config;
  config.trace_path = path.string();
  vpanel::reset(config);
  Link link;
  // The command first writes the data/command line, which takes the next free index in the record;
  // the transfer with the code then takes the one after it.
  const std::size_t window = vpanel::record().size() + 1;  // after its data/command write
  link.command(0x44, {0x00, 0x0F});
  link.show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xF7);
  // One stray byte gives two lines, first the data and then the violation it causes.
  link.send(0x05, 1);  // 0x20 takes no data
  link.command(0x10, {0x01});
  vpanel::reset();  // ends the session: the trace is complete

  std::vector<std::string> texts;  // without the record index
  for (const std::string& line : trace_lines(path)) {
    // An indexed line starts with a number field of 8 characters and two blanks, which are cut
    // off. The opening line has a letter in position 8 and is kept whole.
    texts.push_back(line.size() > 10 && line[8] == ' ' ? line.substr(10) : line);
  }
  const std::vector<std::string> expected = {
      "--- virtual panel powered on",
      "reset high",  // the claim drove it low: only writes show
      "0x44: 00 0F  (RAM X window)",
      "0x12  (software reset)",
      "busy wait",
      "0x24: <4736 bytes>  (write black/white RAM)",
      "0x22: F7  (display update control 2)",
      "0x20  (master activation)",
      "frame 01 shown (full)",
      "busy wait",
      "data 05 (no command takes it)",
      "violation: data byte 0x05 beyond the 0 that 0x20 takes",
      "0x10: 01  (deep sleep mode)",
  };
  EXPECT_EQ(texts, expected);
  // Each line starts with the record index of what it tells.
  const auto lines = trace_lines(path);
  // Has to hold before lines[2] is read.
  ASSERT_EQ(lines.size(), expected.size());
  EXPECT_EQ(std::stoul(lines[2]), window);
}

// The releases show in the trace, so that a test outside the process can see them.
TEST(Trace, ReleasesAreNoted) {
  const fs::path path = fresh_dir() / "trace.txt";
  vpanel::Config config;
  config.trace_path = path.string();
  vpanel::reset(config);
  Link link;
  lgSpiClose(link.spi);
  lgSpiClose(link.spi);  // already closed: a violation, not a release
  lgGpiochipClose(link.chip);
  vpanel::reset();
  std::vector<std::string> notes;
  for (const std::string& line : trace_lines(path)) {
    // Picks the releases and the violations out of the trace. Both kinds have an index in front,
    // so cutting 10 characters is possible.
    if (line.find("closed") != std::string::npos || line.find("violation") != std::string::npos) {
      notes.push_back(line.substr(10));
    }
  }
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "SPI channel closed",
                       "violation: SPI use after close (handle 2)",
                       "GPIO chip closed",
                   }));
}

TEST(Trace, SessionsAppend) {
  const fs::path path = fresh_dir() / "trace.txt";
  vpanel::Config config;
  config.trace_path = path.string();
  for (int session = 0; session < 2; session++) {
    // The second reset() ends the first session and opens the same file again, which must not
    // empty it.
    vpanel::reset(config);
    Link().command(0x12);
  }
  // Ends the second session. It sets no trace path itself, so it adds no third opening line.
  vpanel::reset();
  const auto lines = trace_lines(path);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "--- virtual panel powered on"), 2);
}

TEST(Summary, SaysWhatWasShownWhereAndWhatWentWrong) {
  const fs::path dir = fresh_dir();
  vpanel::reset();
  EXPECT_EQ(vpanel::summary(),
            "virtual panel: no frames shown, 0 SPI transfers, 0 bytes, no protocol violations");

  Link().show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xF7);
  // 0x12, 0x24 with its 4736 bytes, 0x22 with one, 0x20: one byte per transfer.
  EXPECT_EQ(vpanel::summary(),
            "virtual panel: 1 frame (no pictures written), 4741 SPI "
            "transfers, 4741 bytes, no protocol violations");

  vpanel::Config config;
  config.out_dir = dir.string();
  config.trace_path = (dir / "trace.txt").string();
  vpanel::reset(config);
  Link link;
  link.show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xF7);
  link.show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xC7);
  // Twice 4741 makes 9482. Several pictures are named by the first and the last.
  EXPECT_EQ(vpanel::summary(), "virtual panel: 2 frames in " + dir.string() +
                                   "/ (01-full.png .. 02-fast.png), 9482 SPI transfers, 9482 "
                                   "bytes, trace in " +
                                   config.trace_path + ", no protocol violations");
  // A block transfer is one transfer of many bytes.
  vpanel::reset();
  Link block;
  const std::vector<char> frame(4096, 0);
  // With the line high the block counts as data, so its zero bytes are not taken as 4096 commands.
  lgGpioWrite(block.chip, vpanel::kDcPin, 1);
  lgSpiWrite(block.spi, frame.data(), 4096);
  lgSpiWrite(block.spi, frame.data(), 4097);  // refused: not counted
  // Just the counts are searched for, because data without a command before it adds a violation to
  // the end of the line.
  EXPECT_NE(vpanel::summary().find(", 1 SPI transfer, 4096 bytes, "), std::string::npos)
      << vpanel::summary();

  vpanel::reset();
  Link faulty;
  faulty.send(0x01, 1);
  const std::string one = vpanel::summary();
  // A single violation is given in full, with its index in the record, and the counts of 1 are in
  // the singular.
  EXPECT_EQ(one, "virtual panel: no frames shown, 1 SPI transfer, 1 byte, 1 protocol violation: #" +
                     std::to_string(vpanel::violations()[0].event) +
                     " data byte 0x01 with no command before it");
  // Three unknown commands on top of the stray byte make four violations. The list is then cut
  // short and ends in "; ...", and the summary stays on one line.
  for (int i = 0; i < 3; i++) faulty.command(0x99);
  const std::string many = vpanel::summary();
  EXPECT_NE(many.find("4 protocol violations: #"), std::string::npos) << many;
  EXPECT_EQ(many.substr(many.size() - 5), "; ...") << many;
  EXPECT_EQ(many.find('\n'), std::string::npos);
}

// The settings, each set alone on top of an environment without any.
class Settings : public testing::Test {
 protected:
  // A setting missing from this list would not be cleared, and a value from the caller's
  // environment or from an earlier case could then change a result.
  static constexpr const char* kNames[] = {
      "EPD_SIM_OUT",   "EPD_SIM_TIME",  "EPD_SIM_BUSY",   "EPD_SIM_FAIL",   "EPD_SIM_TRACE",
      "EPD_SIM_SCALE", "EPD_SIM_BOARD", "EPD_SIM_WIRING", "EPD_SIM_STRICT", "EPD_SIM_ROTATE",
  };
  // Cleared before the test because of the caller's environment, and after it so that nothing is
  // left for the tests that follow.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* name : kNames) unsetenv(name);
  }
};

TEST_F(Settings, DefaultsArePreviewFolderAndRealTime) {
  vpanel::Config config;
  std::string error;
  ASSERT_TRUE(vpanel::config_from_env(config, error));
  // This is the default for an unset variable. Setting it to an empty string or to "-" turns the
  // pictures off instead.
  EXPECT_EQ(config.out_dir, "epd-frames");
  EXPECT_EQ(config.busy, vpanel::Busy::Realistic);
  EXPECT_TRUE(config.real_sleep);
  EXPECT_EQ(config.scale, 4);
  EXPECT_EQ(config.trace_path, "");
  EXPECT_TRUE(config.chip0_opens && config.chip4_opens && config.spi_opens);
  EXPECT_TRUE(config.serial_opens && config.i2c_opens);
  EXPECT_FALSE(config.gpio_read_fails || config.spi_read_fails || config.serial_read_fails);
  EXPECT_EQ(config.board, vpanel::Board::Pi4);
  EXPECT_FALSE(config.claims_fail);
  // No single line is chosen, written as -1; for the SPI writes below, 0 means that none fails.
  EXPECT_EQ(config.claim_fails_gpio, -1);
  EXPECT_EQ(config.spi_writes_fail_from, 0u);
}

TEST_F(Settings, EachValueLandsInTheConfig) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::function<bool(const vpanel::Config&)> check;
  };
  using C = const vpanel::Config&;
  // An empty value counts as the default except for EPD_SIM_OUT, where it means no folder. Blanks
  // around the items of a list are ignored. A stuck busy line wins over the instant one of fast
  // time, while the pauses stay short.
  const Case cases[] = {
      {{{"EPD_SIM_OUT", ""}}, [](C c) { return c.out_dir.empty(); }},
      {{{"EPD_SIM_OUT", "-"}}, [](C c) { return c.out_dir.empty(); }},
      {{{"EPD_SIM_OUT", "out/frames"}}, [](C c) { return c.out_dir == "out/frames"; }},
      {{{"EPD_SIM_TIME", "fast"}},
       [](C c) { return c.busy == vpanel::Busy::Instant && !c.real_sleep; }},
      {{{"EPD_SIM_TIME", "real"}},
       [](C c) { return c.busy == vpanel::Busy::Realistic && c.real_sleep; }},
      {{{"EPD_SIM_TIME", ""}}, [](C c) { return c.busy == vpanel::Busy::Realistic; }},
      {{{"EPD_SIM_BUSY", "stuck"}, {"EPD_SIM_TIME", "fast"}},
       [](C c) { return c.busy == vpanel::Busy::Stuck && !c.real_sleep; }},
      {{{"EPD_SIM_BUSY", "normal"}}, [](C c) { return c.busy == vpanel::Busy::Realistic; }},
      {{{"EPD_SIM_FAIL", "gpiochip0,gpiochip4"}},
       [](C c) { return !c.chip0_opens && !c.chip4_opens; }},
      {{{"EPD_SIM_FAIL", "spi, serial ,i2c"}},
       [](C c) { return !c.spi_opens && !c.serial_opens && !c.i2c_opens && c.chip0_opens; }},
      {{{"EPD_SIM_FAIL", "gpioread,spiread,serialread"}},
       [](C c) { return c.gpio_read_fails && c.spi_read_fails && c.serial_read_fails; }},
      {{{"EPD_SIM_FAIL", ""}}, [](C c) { return c.spi_opens; }},
      {{{"EPD_SIM_FAIL", "claim"}}, [](C c) { return c.claims_fail && c.claim_fails_gpio < 0; }},
      {{{"EPD_SIM_FAIL", "claim@25"}},
       [](C c) { return !c.claims_fail && c.claim_fails_gpio == 25; }},
      {{{"EPD_SIM_FAIL", "spiwrite"}}, [](C c) { return c.spi_writes_fail_from == 1; }},
      {{{"EPD_SIM_FAIL", "gpiowrite"}},
       [](C c) { return c.gpio_writes_fail && c.gpio_write_fails_gpio < 0; }},
      {{{"EPD_SIM_FAIL", "gpiowrite@17"}},
       [](C c) { return !c.gpio_writes_fail && c.gpio_write_fails_gpio == 17; }},
      {{{"EPD_SIM_FAIL", "spiwrite@3000"}}, [](C c) { return c.spi_writes_fail_from == 3000; }},
      {{{"EPD_SIM_BOARD", "pi5"}}, [](C c) { return c.board == vpanel::Board::Pi5; }},
      {{{"EPD_SIM_BOARD", "pi4"}}, [](C c) { return c.board == vpanel::Board::Pi4; }},
      {{{"EPD_SIM_BOARD", "unknown"}}, [](C c) { return c.board == vpanel::Board::Unknown; }},
      {{{"EPD_SIM_TRACE", "run.txt"}}, [](C c) { return c.trace_path == "run.txt"; }},
      {{{"EPD_SIM_SCALE", "1"}}, [](C c) { return c.scale == 1; }},
      {{{"EPD_SIM_SCALE", "16"}}, [](C c) { return c.scale == 16; }},
      {{{"EPD_SIM_ROTATE", "90"}}, [](C c) { return c.rotate == 90; }},
      {{{"EPD_SIM_ROTATE", "270"}}, [](C c) { return c.rotate == 270; }},
      {{{"EPD_SIM_ROTATE", "0"}}, [](C c) { return c.rotate == 0; }},
      {{{"EPD_SIM_WIRING", "reset:5,dc:6,busy:13,spi:0.1"}},
       [](C c) {
         // The two numbers of spi:0.1 are the bus and the channel, in that order.
         const vpanel::PanelWiring& w = c.wiring;
         return w.reset == 5 && w.dc == 6 && w.busy == 13 && w.spi_bus == 0 && w.spi_channel == 1;
       }},
      {{{"EPD_SIM_WIRING", " busy:23 , spi:1.0"}},
       [](C c) {
         // Lines that are not named keep their defaults, here 17 and 25, so a setting can move
         // just one of them.
         const vpanel::PanelWiring& w = c.wiring;
         return w.reset == 17 && w.dc == 25 && w.busy == 23 && w.spi_bus == 1 && w.spi_channel == 0;
       }},
      {{{"EPD_SIM_WIRING", ""}}, [](C c) { return c.wiring.reset == 17 && c.wiring.busy == 24; }},
      {{{"EPD_SIM_STRICT", "1"}}, [](C c) { return c.strict; }},
      {{{"EPD_SIM_STRICT", "0"}}, [](C c) { return !c.strict; }},
      {{{"EPD_SIM_STRICT", ""}}, [](C c) { return !c.strict; }},
  };
  for (const Case& c : cases) {
    // A case may set fewer variables than the one before it, so the old values have to go first.
    clear();
    std::string setting;
    for (const auto& [name, value] : c.env) {
      setenv(name, value, 1);
      setting += std::string(name) + "='" + value + "' ";
    }
    SCOPED_TRACE(setting);
    vpanel::Config config;
    std::string error;
    ASSERT_TRUE(vpanel::config_from_env(config, error)) << error;
    EXPECT_TRUE(c.check(config));
  }
}

TEST_F(Settings, BadValueNamesTheSettingAndWhatItAccepts) {
  struct Case {
    const char* name;
    const char* value;
    // Compared as a part of the message, so other wording around it may change.
    const char* accepted;  // part of the message
  };
  // Most rows sit just outside what is accepted: 54 is the first GPIO too high, 17 the first scale
  // too large. The value with twenty nines does not fit into 64 bits and must be refused, not
  // wrapped. dc:17 is valid alone but collides with the default reset line.
  const Case cases[] = {{"EPD_SIM_TIME", "slow", "use real (realistic busy times"},
                        {"EPD_SIM_TIME", "FAST", "or fast (instant busy line"},
                        {"EPD_SIM_BUSY", "sometimes", "use normal (the default) or stuck"},
                        {"EPD_SIM_FAIL", "spi,foo",
                         "gpiochip0, gpiochip4, spi, serial, i2c, gpioread, spiread, serialread"},
                        {"EPD_SIM_FAIL", "claim@54", "claim@GPIO (0 to 53)"},
                        {"EPD_SIM_FAIL", "claim@", "claim@GPIO (0 to 53)"},
                        {"EPD_SIM_FAIL", "gpiowrite@99", "gpiowrite@GPIO (0 to 53)"},
                        {"EPD_SIM_FAIL", "spiwrite@0", "spiwrite@N (N from 1)"},
                        {"EPD_SIM_FAIL", "spiwrite@-1", "spiwrite@N (N from 1)"},
                        {"EPD_SIM_FAIL", "spiwrite@99999999999999999999", "spiwrite@N"},
                        {"EPD_SIM_BOARD", "pi3", "use pi4 (any model but the Pi 5"},
                        {"EPD_SIM_SCALE", "0", "a whole number from 1 to 16"},
                        {"EPD_SIM_SCALE", "17", "a whole number from 1 to 16"},
                        {"EPD_SIM_SCALE", "4x", "a whole number from 1 to 16"},
                        {"EPD_SIM_SCALE", "-3", "a whole number from 1 to 16"},
                        {"EPD_SIM_SCALE", "2.5", "a whole number from 1 to 16"},
                        {"EPD_SIM_ROTATE", "45", "use 0, 90, 180 or 270"},
                        {"EPD_SIM_ROTATE", "-90", "use 0, 90, 180 or 270"},
                        {"EPD_SIM_WIRING", "reset:54", "reset:GPIO, dc:GPIO, busy:GPIO (0 to 53"},
                        {"EPD_SIM_WIRING", "reset=5", "names 'reset=5'"},
                        {"EPD_SIM_WIRING", "cs:1", "names 'cs:1'"},
                        {"EPD_SIM_WIRING", "busy:13,busy:14", "names 'busy:14'"},
                        {"EPD_SIM_WIRING", "spi:0", "spi:BUS.CHANNEL"},
                        {"EPD_SIM_WIRING", "spi:0.x", "spi:BUS.CHANNEL"},
                        {"EPD_SIM_WIRING", "dc:17", "puts two of the panel's lines on one GPIO"},
                        {"EPD_SIM_STRICT", "yes", "use 1 (a run that broke the panel's protocol"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    clear();
    setenv(c.name, c.value, 1);
    vpanel::Config config;
    // Neither the default of 4 nor a value from the rows, so a config that was partly filled or
    // set back to defaults before the error would show.
    config.scale = 9;
    std::string error;
    EXPECT_FALSE(vpanel::config_from_env(config, error));
    // The message has to begin with the name of the setting, not merely contain it.
    EXPECT_EQ(error.find(c.name), 0u) << error;
    EXPECT_NE(error.find(c.accepted), std::string::npos) << error;
    EXPECT_EQ(config.scale, 9);  // untouched
  }
}

// Program mode runs in a process of its own, which gtest starts afresh (the "threadsafe"
// death-test style re-executes this program), so that no reset() came before its first call.
class ProgramMode : public Settings {
 protected:
  // The base clears the settings first, so a test starts from the defaults. The environment it
  // then sets is handed on to the child process.
  void SetUp() override {
    Settings::SetUp();
    // In this style the child runs the test again from its beginning up to the EXPECT_EXIT.
    // Statements before it, such as fresh_dir() and setenv(), therefore happen in both processes,
    // and the parent looks at the files afterwards.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(ProgramMode, RunWritesFramesRemovesStaleOnesAndSumsUpOnStderr) {
  const fs::path dir = fresh_dir() / "frames";
  fs::create_directories(dir);
  // These have the form of frame names and belong to no frame of the run, so they must be gone
  // afterwards. The names in the next line just miss that form.
  for (const char* stale : {"03-full.png", "03-full-x4.png", "12-partial.png"}) touch(dir / stale);
  for (const char* kept : {"notes.txt", "1-full.png", "03-full.png.bak"}) touch(dir / kept);
  fs::create_directories(dir / "04-fast.png");  // a folder, not a stale frame
  // The trace and the captured output lie beside the frame folder, so they do not appear in its
  // listing.
  const fs::path trace = dir.parent_path() / "trace.txt";
  const fs::path out = dir.parent_path() / "stdout.txt";
  setenv("EPD_SIM_OUT", dir.c_str(), 1);
  setenv("EPD_SIM_TIME", "fast", 1);
  setenv("EPD_SIM_TRACE", trace.c_str(), 1);

  // The pattern is matched against the child's standard error and spans all of it. The sleep
  // command adds its code and one data byte to the 4741 of the frame, which makes 4743.
  EXPECT_EXIT(
      {
        std::freopen(out.c_str(), "w", stdout);
        Link link;
        link.show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xF7);
        link.command(0x10, {0x01});
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^virtual panel: 1 frame in .*/frames/ \\(01-full\\.png, index\\.html\\), 4743 SPI "
      "transfers, 4743 bytes, trace in .*trace\\.txt, no protocol violations\n$");

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // A folder is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // The copy carries x4 because the scale is left at its default. The report, index.html, is
  // written in program mode.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "01-full-x4.png",
                       "01-full.png",
                       "03-full.png.bak",
                       "04-fast.png",
                       "1-full.png",
                       "index.html",
                       "notes.txt",
                   }));
  EXPECT_NE(read_file(trace).find("frame 01 shown (full)"), std::string::npos);
  // Needed before the next line, because a missing file would read as empty too.
  ASSERT_TRUE(fs::exists(out));
  EXPECT_EQ(read_file(out), "");  // standard output is the program's own
}

TEST_F(ProgramMode, PanelLeftAwakeIsReportedAtExit) {
  setenv("EPD_SIM_OUT", "-", 1);
  setenv("EPD_SIM_TIME", "fast", 1);
  // No 0x10 is sent, and this is found at exit, after the program's last call. Without the strict
  // setting the exit status stays 0.
  EXPECT_EXIT(
      {
        Link().show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xC7);
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^virtual panel: 1 frame \\(no pictures written\\), 4741 SPI transfers, 4741 bytes, 1 "
      "protocol violation: #[0-9]+ the panel was left awake: no deep sleep after it was used\n$");
}

// A strict run ends with status 3 after its summary when the protocol was broken, whatever
// the program's own status; a good one keeps its own.
TEST_F(ProgramMode, StrictRunThatBrokeTheProtocolExitsThree) {
  setenv("EPD_SIM_OUT", "-", 1);
  setenv("EPD_SIM_TIME", "fast", 1);
  setenv("EPD_SIM_STRICT", "1", 1);
  // The program ends with 0, but the panel left awake turns that into 3.
  EXPECT_EXIT(
      {
        Link().show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xC7);
        std::exit(0);
      },
      testing::ExitedWithCode(3), "1 protocol violation: #[0-9]+ the panel was left awake");
  // With the panel put to sleep nothing is wrong, and the program's own 1 comes through unchanged.
  EXPECT_EXIT(
      {
        Link link;
        link.show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xC7);
        link.command(0x10, {0x01});
        std::exit(1);
      },
      testing::ExitedWithCode(1), "no protocol violations\n$");
}

// Driven on lines the panel is not wired to, a program shows nothing, and the summary says
// where the panel is.
TEST_F(ProgramMode, ARunWiredOtherwiseIsToldWhereThePanelIs) {
  setenv("EPD_SIM_OUT", "-", 1);
  setenv("EPD_SIM_TIME", "fast", 1);
  setenv("EPD_SIM_WIRING", "reset:5,dc:6,busy:13,spi:0.1", 1);
  // The transfer is counted although it goes to another channel than the panel's. Since the panel
  // was never used, there is no complaint about it being left awake.
  EXPECT_EXIT(
      {
        Link link;  // the default wiring: reset 17, data/command 25, busy 24, SPI 0.0
        link.command(0x12, {});
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^virtual panel: no frames shown, 1 SPI transfer, 1 byte, nothing reached the panel \\(it "
      "is wired to reset GPIO 5, data/command GPIO 6, busy GPIO 13, SPI 0\\.1\\), no protocol "
      "violations\n$");
}

TEST_F(ProgramMode, BadSettingStopsTheProgramAtItsFirstCall) {
  setenv("EPD_SIM_SCALE", "0", 1);
  // The complete message is matched, so the program stops with status 2 and prints neither a
  // summary nor anything else.
  EXPECT_EXIT(
      lgGpiochipOpen(0), testing::ExitedWithCode(2),
      "^virtual panel: EPD_SIM_SCALE is '0'; use a whole number from 1 to 16 \\(default 4\\)\n$");
  // Without this the bad scale would still be set along with the bad time, and either could be the
  // one reported.
  clear();
  setenv("EPD_SIM_TIME", "slow", 1);
  EXPECT_EXIT(lgSpiOpen(0, 0, 8000000, 0), testing::ExitedWithCode(2), "EPD_SIM_TIME is 'slow'");
  clear();
  // A file where the folder should be. Even a pause through lguSleep counts as a first call and
  // has the settings checked.
  const fs::path blocked = fresh_dir() / "file";
  touch(blocked);
  setenv("EPD_SIM_OUT", blocked.c_str(), 1);
  EXPECT_EXIT(lguSleep(0), testing::ExitedWithCode(2), "EPD_SIM_OUT is '.*file'");
}

// A trace that cannot be written is said once on stderr and in the summary; the program's
// exit status is its own.
TEST_F(ProgramMode, TraceThatCannotBeWrittenIsReportedOnce) {
  setenv("EPD_SIM_OUT", "-", 1);
  setenv("EPD_SIM_TIME", "fast", 1);
  // On Linux this device can be opened, but a write to it fails as if the disk were full, so the
  // error comes with the first line and not with the open.
  setenv("EPD_SIM_TRACE", "/dev/full", 1);
  // One message for the trace and then the summary, although many more lines would have followed.
  // The 3 is the program's own status; the strict setting is not on.
  EXPECT_EXIT(
      {
        Link link;
        link.show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xF7);
        link.command(0x10, {0x01});
        std::exit(3);
      },
      testing::ExitedWithCode(3),
      "^virtual panel: cannot write the trace file /dev/full \\(No space left on device\\); the "
      "trace stops here\nvirtual panel: 1 frame \\(no pictures written\\), 4743 SPI transfers, "
      "4743 bytes, trace /dev/full not written \\(No space left on device\\), no protocol "
      "violations\n$");

  const fs::path dir = fresh_dir();
  // The link points to a file that does not exist. Following it would create that file, which the
  // last check rules out.
  fs::create_symlink(dir / "elsewhere.txt", dir / "trace.txt");
  setenv("EPD_SIM_TRACE", (dir / "trace.txt").c_str(), 1);
  EXPECT_EXIT(
      {
        Link().command(0x10, {0x01});
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "cannot open the trace file .*trace.txt \\(it is a symbolic link, which is not "
      "followed\\)\n.*trace .*trace.txt not written \\(it is a symbolic link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "elsewhere.txt")));
}

// Each line reaches the file as soon as it is known, so a program that is killed leaves a
// trace that is complete up to its last command.
TEST_F(ProgramMode, TraceIsCompleteUpToTheLastCommandWhenKilled) {
  const fs::path path = fresh_dir() / "trace.txt";
  setenv("EPD_SIM_OUT", "-", 1);
  setenv("EPD_SIM_TIME", "fast", 1);
  setenv("EPD_SIM_TRACE", path.c_str(), 1);
  // SIGKILL cannot be caught, so no exit handler runs and no buffer is flushed. What the parent
  // then finds was written while the program ran.
  EXPECT_EXIT(
      {
        Link link;
        link.command(0x44, {0x00, 0x0F});
        link.command(0x11, {0x03});
        raise(SIGKILL);
      },
      testing::KilledBySignal(SIGKILL), "");
  const auto lines = trace_lines(path);
  ASSERT_FALSE(lines.empty());
  // The last line holds the command together with its data byte, so it was complete when the
  // signal came. The first 10 characters are the index.
  EXPECT_EQ(lines.back().substr(10), "0x11: 03  (data entry mode)");
}

// A program that goes wrong on every call keeps the first violations and counts them all.
TEST_F(ProgramMode, ViolationsAreCountedAllButKeptFirstOnly) {
  const fs::path dir = fresh_dir() / "frames";
  setenv("EPD_SIM_OUT", dir.c_str(), 1);
  setenv("EPD_SIM_TIME", "fast", 1);
  // The child checks the list itself, since the parent cannot see its memory, and reports through
  // its exit status: 1000 violations are kept while the summary counts 1500.
  EXPECT_EXIT(
      {
        Link link;
        for (int i = 0; i < 1500; i++) link.send(0x01, 1);
        link.command(0x10, {0x01});
        std::exit(vpanel::violations().size() == 1000 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "1500 protocol violations: #[0-9]+ data byte 0x01 with no ");
  const std::string html = read_file(dir / "index.html");
  // The report lists the ones that were kept and gives the rest as a number: 1500 - 1000 = 500.
  EXPECT_NE(html.find("<p>... and 500 more.</p>"), std::string::npos);
  EXPECT_NE(html.find("<td>data byte 0x01 with no command before it</td>"), std::string::npos);
}

// A program that only pauses never touched the panel: no folder, no summary.
TEST_F(ProgramMode, StartsAtTheFirstLgpioCallNotAtAPause) {
  const fs::path dir = fresh_dir() / "frames";
  setenv("EPD_SIM_OUT", dir.c_str(), 1);
  // usleep alone starts nothing, so standard error stays empty and the folder named in the
  // settings is not made.
  EXPECT_EXIT(
      {
        usleep(1000);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
  EXPECT_FALSE(fs::exists(dir));
  // Once it has started, the pauses are seen.
  setenv("EPD_SIM_TIME", "fast", 1);
  // lguSleep starts program mode, and the usleep after it must be the last event in the record. In
  // fast time the two seconds are noted and not waited for.
  EXPECT_EXIT(
      {
        lguSleep(0);
        usleep(2000000);
        std::exit(vpanel::record().back().op == vpanel::Op::Usleep ? 0 : 1);
      },
      testing::ExitedWithCode(0), "no frames shown");
}

TEST_F(ProgramMode, ResetFirstMeansNoProgramMode) {
  setenv("EPD_SIM_SCALE", "0", 1);  // would stop program mode
  // Neither the bad scale nor the panel left awake is reported: after a reset() the environment is
  // not read and nothing is summed up at exit, as the test programs need it.
  EXPECT_EXIT(
      {
        vpanel::reset();
        Link().show(Bytes(vpanel::kPlaneBytes, 0xFF), 0xF7);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

}  // namespace
