// The README's pictures of the epd tool are what their generator makes today.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ToolDocs, ReadmePicturesAreReproduced) {
#ifndef EPD_README_PICTURES
  GTEST_SKIP() << "the generator is not built (EPD_BUILD_TOOLS=OFF)";
#else
  const fs::path photo = "/usr/share/backgrounds/mate/nature/Garden.jpg";
  if (!fs::exists(photo)) GTEST_SKIP() << photo << " is missing (Debian package mate-backgrounds)";
  const fs::path out = fs::path(testing::TempDir()) / ("epd-readme-" + std::to_string(::getpid()));
  fs::create_directories(out);
  const std::string command = std::string(EPD_README_PICTURES) + " '" + photo.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const char* name : {"photo.png", "fs.png", "atkinson.png", "ordered.png", "threshold.png"}) {
    const fs::path committed = fs::path(EPD_SOURCE_DIR) / "docs" / "render" / name;
    EXPECT_TRUE(contents(out / name) == contents(committed))
        << name << " differs from its generator's output; regenerate with: epd_readme_pictures "
        << photo.string() << " docs/render (the new one is in " << out.string() << ")";
  }
  if (!HasFailure()) fs::remove_all(out);
#endif
}

}  // namespace
