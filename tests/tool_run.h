// One run of the epd tool inside a test, on a freshly powered virtual panel (as a new process
// would find it, so that only the state file carries the previous picture): its exit status and
// what it said on standard error.
#ifndef EPD_TESTS_TOOL_RUN_H
#define EPD_TESTS_TOOL_RUN_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tool.h"
#include "virtual_panel.h"

namespace clitest {

struct Outcome {
  int status;
  std::string err;
};

inline Outcome epd(std::vector<std::string> args) {
  vpanel::reset();
  args.insert(args.begin(), "epd");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  const int status = epdtool::epd_main(static_cast<int>(args.size()), argv.data());
  return Outcome{status, testing::internal::GetCapturedStderr()};
}

}  // namespace clitest

#endif
