// Every input the layout fuzz target once failed on (fuzz/layout-crashers), run as the target
// runs it: each must now end in a refusal or a frame, with every promise the target checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/layout_input.h"
#include "layout_testing.h"

namespace {

TEST(LayoutFuzzed, InputsTheFuzzerFoundStayFixed) {
  const std::filesystem::path folder =
      std::filesystem::path(EPD_SOURCE_DIR) / "fuzz" / "layout-crashers";
  fuzzlayout::use_zone();
  epd29::text::Engine engine([](const std::string&) {});
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    fuzzlayout::run(engine, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    count++;
  }
  layouttest::utc();
  EXPECT_GT(count, 0);
}

}  // namespace
