// The layout examples render exactly their committed frames (examples/layouts/NAME.png,
// written by tools/layoutpics): the README shows them, and the generator reproduces them.
#include <gtest/gtest.h>

#include "layout_testing.h"
#include "tools/layoutpics/examples.h"

namespace {

TEST(LayoutExamples, EachRendersItsExpectedFrame) {
  const std::string dir = std::string(EPD_SOURCE_DIR) + "/examples/layouts/";
  for (const std::string& example : layoutpics::examples()) {
    picture::View got;
    std::string error;
    ASSERT_TRUE(layoutpics::render_example(dir + example, got, error)) << error;
    picture::Grey grey;
    ASSERT_TRUE(picture::decode_file(dir + layoutpics::frame_name(example), picture::Options{},
                                     grey, error))
        << error;
    picture::View want;
    want.width = grey.width;
    want.height = grey.height;
    for (float v : grey.value) want.white.push_back(v > 0.5f);
    EXPECT_TRUE(layouttest::same(got, want, example))
        << example
        << ": if the change is meant, run cmake --build build --target epd_layout_frames";
  }
}

}  // namespace
