// The test page as the panel shows it, against the committed picture docs/test-page.png. The
// picture is made by the build target epd_test_page from the demo itself; when the demo's
// drawing changes, this fails until the picture is made again and committed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/demo.h"
#include "hal/lgpio_port.h"
#include "tests/frame_match.h"
#include "virtual_panel.h"

namespace {

TEST(TestPage, IsTheCommittedPicture) {
  Gpio_release();
  vpanel::reset();
  testing::internal::CaptureStdout();
  ASSERT_EQ(demo_run(), 0);
  testing::internal::GetCapturedStdout();
  const auto& frames = vpanel::frames();
  ASSERT_EQ(frames.size(), 18u);
  const vpanel::Frame& page = frames[16];  // the full refresh after the clock

  std::vector<uint8_t> committed;
  std::string error;
  const std::string path = std::string(EPD_SOURCE_DIR) + "/docs/test-page.png";
  ASSERT_TRUE(vpanel::read_png(path, committed, error)) << path << ": " << error;
  EXPECT_PRED_FORMAT2(frame_match::Equal, page.bw, committed)
      << "(if the change to the page is meant, run: cmake --build build --target epd_test_page)";
}

// A mismatch shows the pictures, not "false".
TEST(FrameMatch, MismatchNamesThePicturesItWrote) {
  std::vector<uint8_t> white(vpanel::kPlaneBytes, 0xFF), dotted = white;
  dotted[100] = 0x7F;
  const testing::AssertionResult result = frame_match::Equal("dotted", "white", dotted, white);
  ASSERT_FALSE(result);
  const std::string message = result.message();
  EXPECT_NE(message.find("dotted differs from white in 1 pixels"), std::string::npos) << message;
  for (const char* kind : {"-actual.png", "-expected.png", "-diff.png"}) {
    const std::size_t at = message.find(kind);
    ASSERT_NE(at, std::string::npos) << message;
    const std::size_t start = message.rfind(' ', at) + 1;
    std::vector<uint8_t> plane;
    std::string error;
    const std::string file = message.substr(start, at + std::string(kind).size() - start);
    EXPECT_TRUE(vpanel::read_png(file, plane, error)) << file << ": " << error;
  }
  EXPECT_TRUE(frame_match::Equal("a", "b", white, white));
}

}  // namespace
