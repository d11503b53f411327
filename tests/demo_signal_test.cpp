// The demo program stopped by SIGINT, SIGTERM and the other stop signals, as a user stops it:
// started as a child process on the virtual panel with its realistic timing, signalled at a
// few points, and checked from outside (exit status, what it printed, the virtual panel's
// trace and summary).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/demo.h"
#include "hal/lgpio_port.h"
#include "virtual_panel.h"

namespace {

namespace fs = std::filesystem;

const std::string kStart = "2.9inch epaper demo\r\nopen pi gpiochip\nInit gpio for lgpio\r\n";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// epd_demo running in the background, its standard output going to a pipe or to a file.
class Demo {
 public:
  Demo(const fs::path& dir, bool to_pipe) : dir_(dir), to_pipe_(to_pipe) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    int fds[2] = {-1, -1};
    if (to_pipe && pipe(fds) != 0) return;
    const std::string program = std::string(EPD_DEMO_PROGRAM);
    const std::string trace = "EPD_SIM_TRACE=" + (dir / "trace.txt").string();
    pid_ = fork();
    if (pid_ == 0) {
      const int out = to_pipe ? fds[1] : open((dir / "stdout").c_str(), O_WRONLY | O_CREAT, 0644);
      const int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      if (to_pipe) close(fds[0]);
      // Whatever the test runner ignores or blocks, the demo starts as a shell would start it.
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM}) signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
      char* const envp[] = {const_cast<char*>("EPD_SIM_OUT=-"), const_cast<char*>(trace.c_str()),
                            nullptr};
      execve(program.c_str(), argv, envp);
      _exit(127);
    }
    if (to_pipe) {
      close(fds[1]);
      out_ = fds[0];
    }
  }

  ~Demo() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool started() const { return pid_ > 0; }

  // Waits until the program has printed `line`; false if it ends first or takes far longer
  // than the whole demonstration.
  bool wait_for(const std::string& line) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < give_up) {
      if (to_pipe_) {
        char buffer[256];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
      } else {
        output_ = read_file(dir_ / "stdout");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (output_.find(line) != std::string::npos) return true;
    }
    return false;
  }

  void send(int sig) const { kill(pid_, sig); }

  // Waits for the end; returns the wait status and collects the rest of the output.
  int finish() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    if (to_pipe_) {
      char buffer[256];
      ssize_t n;
      while ((n = read(out_, buffer, sizeof buffer)) > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
      }
    } else {
      output_ = read_file(dir_ / "stdout");
    }
    return status;
  }

  const std::string& output() const { return output_; }
  std::string summary() const { return read_file(dir_ / "stderr"); }
  std::string trace() const { return read_file(dir_ / "trace.txt"); }

 private:
  fs::path dir_;
  bool to_pipe_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// The command lines of the trace ("    9522  0x10: 01  (deep sleep mode)"), without their
// record positions and names.
std::vector<std::string> trace_commands(const std::string& trace) {
  std::vector<std::string> commands;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find("0x");
    if (at == std::string::npos) continue;
    commands.push_back(line.substr(at, line.find("  (", at) - at));
  }
  return commands;
}

struct SignalCase {
  const char* name;
  int after_ms;  // how long after the start-up's last line the signal is sent
  bool to_pipe;
  int sig;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

// Where the signal lands depends on the machine's speed; roughly, with the panel's timing:
const SignalCase kCases[] = {
    // before or in the first set-up,
    {"sigint_at_the_start", 0, true, SIGINT},
    // in the first picture's fast refresh (the panel busy),
    {"sigint_in_the_first_refresh", 1000, true, SIGINT},
    // in the pause after the first picture (the panel already asleep).
    {"sigterm_in_the_pause_after_a_picture", 3000, false, SIGTERM},
    // the other signals that would end it at once, in the first refresh.
    {"sighup_in_the_first_refresh", 1000, true, SIGHUP},
    {"sigquit_in_the_first_refresh", 1000, true, SIGQUIT},
    {"sigpipe_in_the_first_refresh", 1000, true, SIGPIPE},
    {"sigalrm_in_the_first_refresh", 1000, false, SIGALRM},
};

const char* name_of(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
  }
  return "?";
}

class DemoSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(DemoSignal, FinishesTheOperationSleepsThePanelAndSaysSo) {
#if !EPD_DEMO_VIRTUAL
  GTEST_SKIP() << "epd_demo drives real hardware in this build";
#endif
  const SignalCase& c = GetParam();
  Demo demo(fs::path(EPD_BINARY_DIR) / "demo-signal-test" / c.name, c.to_pipe);
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(demo.wait_for("Init gpio for lgpio\r\n")) << demo.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(c.after_ms));
  demo.send(c.sig);
  const int status = demo.finish();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + c.sig);
  EXPECT_EQ(demo.output(), kStart + "EPD: stopped by " + name_of(c.sig) +
                               "; the panel is asleep and the hardware released\n");

  // The panel got the deep-sleep command last, or no command at all, and nothing was amiss:
  // no byte while busy or asleep, not left awake.
  const std::string summary = demo.summary();
  EXPECT_NE(summary.find("no protocol violations"), std::string::npos) << summary;
  EXPECT_NE(summary.find("trace in"), std::string::npos) << summary;
  const std::string trace = demo.trace();
  const std::vector<std::string> commands = trace_commands(trace);
  if (!commands.empty()) {
    EXPECT_EQ(commands.back(), "0x10: 01");
  }
  // Released: the channel, then the chip, after the last command.
  const auto sleep = trace.rfind("0x10: 01");
  const auto spi = trace.find("SPI channel closed");
  const auto chip = trace.find("GPIO chip closed");
  ASSERT_NE(spi, std::string::npos) << trace.substr(trace.size() > 400 ? trace.size() - 400 : 0);
  ASSERT_NE(chip, std::string::npos);
  EXPECT_LT(spi, chip);
  if (sleep != std::string::npos) {
    EXPECT_LT(sleep, spi);
  }
}

INSTANTIATE_TEST_SUITE_P(Points, DemoSignal, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                           return std::string(info.param.name);
                         });

// A second signal while the first is being honoured ends the program at once; what it had
// printed is in the file all the same.
TEST(DemoSignal, SecondSignalEndsAtOnceAndKeepsThePrintedLines) {
#if !EPD_DEMO_VIRTUAL
  GTEST_SKIP() << "epd_demo drives real hardware in this build";
#endif
  Demo demo(fs::path(EPD_BINARY_DIR) / "demo-signal-test" / "second_signal", false);
  ASSERT_TRUE(demo.started());
  ASSERT_TRUE(demo.wait_for("Init gpio for lgpio\r\n")) << demo.output();
  demo.send(SIGINT);
  // Two signals sent together may arrive as one; give the first its moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  demo.send(SIGINT);
  const int status = demo.finish();
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(demo.output(), kStart);
}

// A signal in a pause stops the demo there: no new set-up wakes the panel only to be put back
// to sleep. Run in a child process of its own (the signal handlers stay there), with real
// pauses and an instant busy line, so that the signal, sent from a thread after 500 ms, lands
// in the 2 s pause after the first picture.
std::vector<std::string> stop_in_the_first_pause() {
  vpanel::Config config;
  config.real_sleep = true;
  Gpio_release();
  vpanel::reset(config);
  demo_catch_signals();
  std::thread signaller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(getpid(), SIGINT);
  });
  testing::internal::CaptureStdout();
  const int status = demo_run();
  const std::string output = testing::internal::GetCapturedStdout();
  signaller.join();

  std::vector<std::string> problems;
  if (status != 130) problems.push_back("status " + std::to_string(status));
  if (output !=
      kStart + "EPD: stopped by SIGINT; the panel is asleep and the hardware released\n") {
    problems.push_back("output " + output);
  }
  const auto& frames = vpanel::frames();
  if (frames.size() != 1) problems.push_back(std::to_string(frames.size()) + " frames");
  if (frames.empty()) return problems;
  // After the first picture: its deep sleep, and no reset pulse or command after it.
  std::vector<std::string> after;
  for (const vpanel::Command& c : vpanel::commands(frames[0].event + 1)) {
    after.push_back(vpanel::format(c));
  }
  if (after != std::vector<std::string>{"0x10: 01"}) {
    std::string listed;
    for (const std::string& line : after) listed += line + "; ";
    problems.push_back("commands after the picture: " + listed);
  }
  const auto& record = vpanel::record();
  for (std::size_t i = frames[0].event; i < record.size(); i++) {
    if (record[i].op == vpanel::Op::GpioWrite && record[i].args.at(1) == vpanel::kResetPin) {
      problems.push_back("reset line written at #" + std::to_string(i));
    }
  }
  if (vpanel::awake_after_use() || !vpanel::violations().empty()) {
    problems.push_back("panel awake or protocol violated");
  }
  return problems;
}

TEST(DemoSignalInAPause, StopsThereWithoutWakingThePanelAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::vector<std::string> problems = stop_in_the_first_pause();
        for (const std::string& problem : problems) std::fprintf(stderr, "%s\n", problem.c_str());
        std::_Exit(problems.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
