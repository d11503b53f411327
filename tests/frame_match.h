// Whole-frame comparisons that show the picture when they fail: the actual frame, the
// expected one and their difference are written as PNGs into the test's own output folder,
// and the failure message names them.
//
//   EXPECT_PRED_FORMAT2(frame_match::Equal, actual_plane, expected_plane);
#ifndef EPD_TESTS_FRAME_MATCH_H
#define EPD_TESTS_FRAME_MATCH_H

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "virtual_panel.h"

namespace frame_match {

// build/test-output/<suite>.<test>/, made empty once per test.
inline std::filesystem::path output_dir() {
  namespace fs = std::filesystem;
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
  }
  const fs::path dir = fs::path(EPD_BINARY_DIR) / "test-output" / name;
  static std::string made;
  if (made != dir.string()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    made = dir.string();
  }
  return dir;
}

inline testing::AssertionResult Equal(const char* actual_text, const char* expected_text,
                                      const std::vector<uint8_t>& actual,
                                      const std::vector<uint8_t>& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  if (actual.size() != static_cast<std::size_t>(vpanel::kPlaneBytes) ||
      expected.size() != static_cast<std::size_t>(vpanel::kPlaneBytes)) {
    return testing::AssertionFailure()
           << actual_text << " has " << actual.size() << " bytes, " << expected_text << " "
           << expected.size() << "; a frame has " << vpanel::kPlaneBytes;
  }
  static int count = 0;
  const std::string stem = (output_dir() / ("frame-" + std::to_string(++count))).string();
  const int pixels = vpanel::write_frame_diff(stem, actual, expected, 2);
  return testing::AssertionFailure()
         << actual_text << " differs from " << expected_text << " in " << pixels << " pixels; see "
         << stem << "-actual.png, " << stem << "-expected.png and " << stem
         << "-diff.png (black where they differ)";
}

// A frame image (the stack's layout) as the plane the panel keeps it in: the same bytes.
inline std::vector<uint8_t> plane(const uint8_t* image) {
  return std::vector<uint8_t>(image, image + vpanel::kPlaneBytes);
}

}  // namespace frame_match

#endif
