// What a layout draws is read back as a person's phone or eyes would: QR codes of versions 1
// to 10 at every module size that fits scan with zbarimg, and text reads with tesseract.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout_testing.h"

namespace {

using epd29::layout::Format;
using epd29::layout::Layout;
using picture::View;

// Renders layouts, writes the frame as a PNG and has an outside program read it back, then
// compares what was read with what the document asked for. Frames pass through enlarged() at four
// times their size before the program sees them. scratch() makes the folder for the PNGs; a test
// writes the same name over and over, so a picture must be read before the next is written. Where
// zbarimg or tesseract is not installed, its test is skipped.
std::string scratch() {
  const std::string dir = std::string(EPD_BINARY_DIR) + "/layout-readable";
  EXPECT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  return dir;
}

// The view enlarged `k` times, as the virtual panel's preview shows it and a camera sees it.
View enlarged(const View& v, int k) {
  // Nearest pixel, no smoothing: integer division maps a block of k by k output pixels to one
  // source pixel, so with k of 4 output (9, 6) reads source (2, 1).
  View out;
  out.width = v.width * k;
  out.height = v.height * k;
  out.white.resize(static_cast<std::size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; y++) {
    for (int x = 0; x < out.width; x++) {
      out.white[static_cast<std::size_t>(y) * out.width + x] = v.white[(y / k) * v.width + x / k];
    }
  }
  return out;
}

TEST(LayoutReadable, QrCodesOfVersionsOneToTenScanAtEveryModuleSizeThatFits) {
  if (!layouttest::have_program("zbarimg", "--help", "zbarimg"))
    GTEST_SKIP() << "needs zbarimg (zbar-tools)";
  layouttest::utc();
  epd29::text::Engine engine;
  const std::string png = scratch() + "/code.png";
  const int border = 2;
  // Bytes each version holds at error correction M: the data fills its version.
  const int capacity[] = {14, 26, 42, 62, 84, 106, 122, 152, 180, 213};
  int scanned = 0;
  for (int version = 1; version <= 10; version++) {
    const int modules = 17 + 4 * version;
    // The border counts on both sides, and 128 is the panel's short side. Version 1 has 21
    // modules, 25 with borders, and goes up to 5 pixels a module; version 10 has 57, 61 with
    // borders, and stops at 2.
    for (int module = 1; (modules + 2 * border) * module <= 128; module++) {
      // The version and module size lead the data, so a code read from an earlier picture cannot
      // pass for this one; letters then pad it to exactly the capacity.
      std::string data = "v" + std::to_string(version) + " m" + std::to_string(module) + " ";
      while (static_cast<int>(data.size()) < capacity[version - 1])
        data += static_cast<char>('a' + data.size() % 26);
      Layout layout;
      ASSERT_TRUE(layout.parse(R"({"elements": [{"type": "qrcode", "data": ")" + data +
                                   R"(", "x": 148, "y": 64, "anchor": "mm", "version": )" +
                                   std::to_string(version) + R"(, "module": )" +
                                   std::to_string(module) + "}]}",
                               Format::Json));
      epd29::Canvas canvas = layout.canvas();
      const epd29::layout::Result drawn = layout.render(canvas, engine, layouttest::kNow);
      ASSERT_TRUE(drawn) << drawn.text();
      std::string error;
      const View shown = layouttest::view_of(canvas, false);
      const layouttest::Box ink = layouttest::ink_box(shown);
      // The finder patterns reach the code's outer edges, so the ink is as wide as the modules
      // alone, without the border.
      ASSERT_EQ(ink.right - ink.left + 1, modules * module) << "version " << version;
      ASSERT_TRUE(picture::write_png(enlarged(shown, 4), png, error));
      EXPECT_EQ(layouttest::output_of("zbarimg -q --raw " + png + " 2>/dev/null"), data + "\n")
          << "version " << version << ", " << module << " px a module";
      scanned++;
    }
  }
  // The two loops make 28 codes in all; this catches a change that leaves them nearly empty.
  EXPECT_GT(scanned, 10);
}

TEST(LayoutReadable, TextReadsBackWithTesseract) {
  if (!layouttest::have_program("tesseract", "--version", "tesseract"))
    GTEST_SKIP() << "needs tesseract (tesseract-ocr)";
  layouttest::utc();
  epd29::text::Engine engine;
  struct Case {
    const char* what;
    std::string elements;
    std::vector<std::string> words;
  };
  // Words are looked for one by one, so line breaks and spacing in the recognised text do not
  // matter. 21.46 must read as 21.5, and {level} has no value, so its label ends in a dash.
  const std::vector<Case> cases = {
      {"anchored TrueType",
       R"({"type": "text", "value": "Kitchen {temp:.1f} degrees", "x": 148, "y": 64, "anchor": "mm", "size": 22, "font": "DejaVu Sans"})",
       {"Kitchen", "21.5", "degrees"}},
      {"auto size in a box",
       R"({"type": "text", "value": "Back at three with coffee", "box": [4, 4, 291, 123], "size": "auto", "font": "DejaVu Sans"})",
       {"Back", "three", "with", "coffee"}},
      {"built-in font",
       R"({"type": "text", "value": "Platform 4 Berlin", "x": 3, "y": 50, "font": 24})",
       {"Platform", "Berlin"}},
      {"time",
       R"({"type": "time", "format": "%H:%M on %A", "x": 10, "y": 10, "size": 30, "font": "DejaVu Sans"})",
       {"09:41", "Sunday"}},
      {"a progress bar's label",
       R"({"type": "progress", "box": [10, 40, 285, 90], "value": 0, "label": "Battery {level}", "font": "DejaVu Sans"})",
       {"Battery", "-"}},
  };
  const std::string png = scratch() + "/text.png";
  for (const Case& c : cases) {
    Layout layout;
    ASSERT_TRUE(layout.parse(R"({"values": {"temp": 21.46}, "elements": [)" + c.elements + "]}",
                             Format::Json))
        << c.what;
    epd29::Canvas canvas = layout.canvas();
    ASSERT_TRUE(layout.render(canvas, engine, layouttest::kNow)) << c.what;
    std::string error;
    ASSERT_TRUE(picture::write_png(enlarged(layouttest::view_of(canvas, false), 4), png, error));
    // An unenlarged copy per case, numbered by the case's place in the vector; the subtraction
    // works because c refers to the element itself and is no copy.
    picture::write_png(layouttest::view_of(canvas, false),
                       png + std::to_string(&c - cases.data()) + ".png", error);
    const std::string read = layouttest::output_of("tesseract " + png + " - 2>/dev/null");
    for (const std::string& word : c.words) {
      EXPECT_NE(read.find(word), std::string::npos)
          << c.what << ": '" << word << "' not in: " << read;
    }
  }
}

}  // namespace
