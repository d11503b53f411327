// What the layout tests share: a layout rendered into the panel's view, the view's ink as
// ASCII art and its box, and the programs some tests hand pictures to.
#ifndef EPD_TESTS_LAYOUT_TESTING_H
#define EPD_TESTS_LAYOUT_TESTING_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "layout/layout.h"
#include "picture/picture.h"

namespace layouttest {

// 2027-01-03 09:41:00 UTC: the moment every test and the examples' pictures are drawn at.
constexpr std::time_t kNow = 1798969260;

// The tests read times in UTC whatever the machine's zone.
inline void utc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

inline picture::View view_of(const epd29::Canvas& canvas, bool portrait) {
  return picture::from_frame(canvas.data(), portrait);
}

// Parses and renders a JSON document, failing the test where either fails.
inline picture::View render(const std::string& json, epd29::text::Engine& engine,
                            epd29::layout::Layout* keep = nullptr) {
  epd29::layout::Layout local;
  epd29::layout::Layout& layout = keep ? *keep : local;
  const epd29::layout::Result parsed = layout.parse(json, epd29::layout::Format::Json);
  EXPECT_TRUE(parsed) << parsed.text();
  epd29::Canvas canvas = layout.canvas();
  const epd29::layout::Result drawn = layout.render(canvas, engine, kNow);
  EXPECT_TRUE(drawn) << drawn.text();
  return view_of(canvas, layout.portrait());
}

inline bool ink(const picture::View& v, int x, int y) {
  return v.white[static_cast<std::size_t>(y) * v.width + x] == 0;
}

// Rows y0 .. y1 and columns x0 .. x1 of a view: '#' ink, '.' paper, a line feed after each row.
inline std::string art(const picture::View& v, int x0, int y0, int x1, int y1) {
  std::string out;
  for (int y = y0; y <= y1; y++) {
    for (int x = x0; x <= x1; x++) out += ink(v, x, y) ? '#' : '.';
    out += '\n';
  }
  return out;
}

struct Box {
  int left = -1, top = -1, right = -1, bottom = -1;
  int pixels = 0;
};
inline Box ink_box(const picture::View& v) {
  Box b;
  for (int y = 0; y < v.height; y++) {
    for (int x = 0; x < v.width; x++) {
      if (!ink(v, x, y)) continue;
      if (b.pixels++ == 0) b.left = b.right = x, b.top = b.bottom = y;
      b.left = std::min(b.left, x), b.right = std::max(b.right, x);
      b.top = std::min(b.top, y), b.bottom = std::max(b.bottom, y);
    }
  }
  return b;
}

// Compares two views; on a difference both are written beside the build for a look.
inline ::testing::AssertionResult same(const picture::View& got, const picture::View& want,
                                       const std::string& name) {
  if (got == want) return ::testing::AssertionSuccess();
  std::string error;
  const std::string base = std::string(EPD_BINARY_DIR) + "/layout-" + name;
  picture::write_png(got, base + "-got.png", error);
  picture::write_png(want, base + "-want.png", error);
  int differ = 0;
  for (std::size_t i = 0; i < got.white.size() && i < want.white.size(); i++)
    differ += got.white[i] != want.white[i];
  return ::testing::AssertionFailure()
         << name << ": " << differ << " pixels differ; see " << base << "-got.png and -want.png";
}

// A program on PATH that is what its name says: what `program option` prints holds
// `signature`.
inline bool have_program(const std::string& program, const std::string& option,
                         const std::string& signature) {
  FILE* pipe = ::popen((program + " " + option + " 2>&1").c_str(), "r");
  if (!pipe) return false;
  std::string out;
  char buffer[512];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  return ::pclose(pipe) == 0 && out.find(signature) != std::string::npos;
}

inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

}  // namespace layouttest

#endif
