// SVG: refused when it names anything outside itself, else drawn by librsvg in a child process
// (svg_draw.cpp) that is killed at the decode's time bound. librsvg cannot be stopped once it
// draws, and one filter primitive (feTurbulence of a million octaves) keeps it busy for
// minutes; a thread cannot be stopped either, but a process can, from any thread, and it ends
// with the program. The drawing program is carried inside the library and run from a sealed
// in-memory copy, so that the tool, the Python module (from a wheel too) and serve need no
// path to find it, and a fork of a process of many threads never runs librsvg on locks another
// thread held.
#include "picture/svg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "picture/linear.h"
#include "picture/salience.h"
#include "picture/vips_decode.h"

extern char** environ;

namespace picture {
namespace detail {

// The drawing program's executable, written into the library by the build (svg_draw_image.cpp).
extern const unsigned char kSvgDrawImage[];
extern const std::size_t kSvgDrawSize;

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor moved to 4 or above, close-on-exec: the child's 0 to 3 are set from these, and
// one that was itself 0 to 3 (a daemon with its standard input closed) would be overwritten.
int high(int fd) {
  if (fd < 0 || fd > 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
  ::close(fd);
  return moved;
}

bool write_all(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The drawing program as a sealed in-memory file, open read-only (a file still open for
// writing cannot be run), made once; -1 with the reason where the system cannot.
int program(std::string& why) {
  static int fd = -1;
  static std::string reason;
  static std::once_flag once;
  std::call_once(once, [] {
    const int made = ::memfd_create("epd29-svg-draw", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (made < 0) {
      reason = std::string("cannot make the SVG drawing program: ") + std::strerror(errno);
      return;
    }
    const bool written =
        write_all(made, kSvgDrawImage, kSvgDrawSize) && ::fchmod(made, 0500) == 0 &&
        ::fcntl(made, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0;
    const std::string self = "/proc/self/fd/" + std::to_string(made);
    const int reopened = written ? ::open(self.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (reopened < 0)
      reason = std::string("cannot make the SVG drawing program: ") + std::strerror(errno);
    ::close(made);
    fd = high(reopened);
  });
  why = reason;
  return fd;
}

// stop_decoding(): a flag, and a pipe that is written once and never read, so that every
// drawing waiting on it (now or later) wakes at once.
std::atomic<bool> stopping{false};
std::atomic<int> stop_read{-1}, stop_write{-1};

int stop_pipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    stop_read = high(ends[0]);
    stop_write = high(ends[1]);
  });
  return stop_read;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// The child and its answer, read as it comes within the deadline. The child is killed and
// reaped however this ends.
struct Child {
  pid_t pid = -1;
  int out = -1;
  Clock::time_point deadline;
  double seconds = 0;            // the bound it was given
  std::vector<uint8_t> pending;  // read but not yet taken
  std::size_t taken = 0;
  std::string failure;  // why reading stopped: the time bound, a stop, a read error

  bool answered = false;  // it gave its whole answer, and ends by itself

  ~Child() {
    if (out >= 0) ::close(out);
    if (pid > 0) {
      // One that answered is reaped, not killed: were it reaped already (a program that
      // ignores SIGCHLD), its pid might be another process's by now.
      if (!answered) ::kill(pid, SIGKILL);
      reap();
    }
  }
  // The child's end: its status, or -1 where it cannot be known (SIGCHLD ignored reaps it).
  int reap() {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    pid = -1;
    return got > 0 ? status : -1;
  }
  // More of the answer into `pending`; false at its end or when reading must stop.
  bool fill() {
    if (taken > 0 && taken == pending.size()) pending.clear(), taken = 0;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        failure = "decoding took longer than " + seconds_text(seconds) + " s";
        return false;
      }
      pollfd wait[2] = {{out, POLLIN, 0}, {stop_read, POLLIN, 0}};
      const int ready = ::poll(wait, stop_read >= 0 ? 2 : 1,
                               static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
      if (ready < 0 && errno != EINTR) {
        failure = std::strerror(errno);
        return false;
      }
      if (stopping) {
        failure = "decoding was stopped: the program is ending";
        return false;
      }
      if (ready <= 0 || !(wait[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      uint8_t chunk[1 << 16];
      const ssize_t n = ::read(out, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = std::strerror(errno);
        return false;
      }
      if (n == 0) return false;
      pending.insert(pending.end(), chunk, chunk + n);
      return true;
    }
  }
  // One line of the answer, without its line feed; false where there is none.
  bool line(std::string& text) {
    for (;;) {
      const auto begin = pending.begin() + static_cast<std::ptrdiff_t>(taken);
      const auto end = std::find(begin, pending.end(), uint8_t('\n'));
      if (end != pending.end()) {
        text.assign(begin, end);
        taken = static_cast<std::size_t>(end - pending.begin()) + 1;
        return true;
      }
      if (pending.size() - taken > 4096 || !fill()) return false;
    }
  }
  // Exactly `size` bytes of the answer into `into`; false where it ends first.
  bool take(uint8_t* into, std::size_t size) {
    while (size > 0) {
      if (taken == pending.size() && !fill()) return false;
      const std::size_t n = std::min(size, pending.size() - taken);
      std::memcpy(into, pending.data() + taken, n);
      taken += n, into += n, size -= n;
    }
    return true;
  }
};

// Starts the drawing program on `input` (a file holding the SVG); the child's pid, or -1 with
// the reason.
pid_t spawn(int exe, int input, int out, const Options& options, double seconds,
            std::string& error) {
  const bool turned = options.rotate == 90 || options.rotate == 270;
  const std::string args[] = {"epd29-svg-draw",
                              std::to_string(view_width(options)),
                              std::to_string(view_height(options)),
                              options.fit == Fit::Contain ? "contain" : "fill",
                              turned ? "1" : "0",
                              std::to_string(kMaxPixels),
                              seconds_text(seconds),
                              std::to_string(::getpid())};
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, exe, 3);
  // Nothing else of the program's (its sockets, its files) goes with the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  // Signals as a new program has them, whatever the caller blocks or catches.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
#ifdef EPD_TEST_EMULATOR
  // A cross build's tests run under user-mode emulation, where the kernel cannot start the
  // drawing program: the emulator starts it, as binfmt_misc would.
  std::vector<char*> run = {const_cast<char*>(EPD_TEST_EMULATOR), const_cast<char*>("-L"),
                            const_cast<char*>(EPD_TEST_EMULATOR_ROOT),
                            const_cast<char*>("/proc/self/fd/3")};
  run.insert(run.end(), argv.begin() + 1, argv.end());
  const int failed =
      posix_spawn(&pid, EPD_TEST_EMULATOR, &actions, &attributes, run.data(), environ);
#else
  const int failed =
      posix_spawn(&pid, "/proc/self/fd/3", &actions, &attributes, argv.data(), environ);
#endif
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    error = std::string("cannot start drawing the SVG: ") + std::strerror(failed);
    return -1;
  }
  return pid;
}

}  // namespace

double svg_seconds() {
  // Read each time, so that a test can set it for one case.
  const char* text = std::getenv("EPD_TEST_SVG_SECONDS");
  char* end = nullptr;
  const double given = text ? std::strtod(text, &end) : 0;
  // Only ever a lower bound than the one the README promises.
  return text && end != text && *end == '\0' && given > 0 && given < kMaxDecodeSeconds
             ? given
             : kMaxDecodeSeconds;
}

bool svg_decode(const uint8_t* data, std::size_t size, const Options& options, Grey& out,
                std::string& error) {
  out = Grey{};
  const Clock::time_point start = Clock::now();
  bool unreadable = false;
  const std::string outside = svg_outside_reference(data, size, &unreadable);
  if (unreadable) {
    error = "not a readable SVG: " + outside;
    return false;
  }
  if (!outside.empty()) {
    error = "the SVG refers to something outside itself (" + outside + "), which is never followed";
    return false;
  }
  std::string why;
  const int exe = program(why);
  if (exe < 0) {
    error = why;
    return false;
  }
  stop_pipe();
  if (stopping) {
    error = "decoding was stopped: the program is ending";
    return false;
  }
  // The SVG as a file the child maps; the answer through a pipe.
  const int input = high(::memfd_create("epd29-svg", MFD_CLOEXEC));
  int ends[2] = {-1, -1};
  if (input < 0 || !write_all(input, data, size) || ::pipe2(ends, O_CLOEXEC) != 0) {
    error = std::string("cannot start drawing the SVG: ") + std::strerror(errno);
    if (input >= 0) ::close(input);
    return false;
  }
  Child child;
  child.out = high(ends[0]);
  const int write_end = high(ends[1]);
  child.seconds = svg_seconds();
  child.deadline = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(child.seconds));
  child.pid = spawn(exe, input, write_end, options, child.seconds, error);
  ::close(input);
  ::close(write_end);
  if (child.pid < 0) return false;

  std::string line;
  for (;;) {
    if (!child.line(line)) {
      if (!child.failure.empty()) {
        error = child.failure;
      } else {
        const int status = child.reap();
        error =
            status >= 0 && WIFSIGNALED(status)
                ? "cannot draw the SVG: librsvg ended by signal " + std::to_string(WTERMSIG(status))
                : "cannot draw the SVG: its drawing ended without an answer";
      }
      return false;
    }
    if (line.rfind("warning ", 0) == 0) {
      pass_warning(line.c_str() + 8);
    } else if (line.rfind("error ", 0) == 0) {
      error = line.substr(6);
      child.answered = true;
      return false;
    } else {
      break;
    }
  }
  int pw = 0, ph = 0;
  if (std::sscanf(line.c_str(), "ok %d %d", &pw, &ph) != 2 || pw < 1 || ph < 1 ||
      double(pw) * ph > double(kMaxPixels)) {
    error = "cannot draw the SVG: its drawing gave no picture";
    return false;
  }
  const float* lin = linear16();
  out.width = pw;
  out.height = ph;
  out.value.resize(static_cast<std::size_t>(pw) * ph);
  detail::SalienceRows salience(pw, ph);
  std::vector<uint32_t> row(static_cast<std::size_t>(pw));
  for (int y = 0; y < ph; y++) {
    if (!child.take(reinterpret_cast<uint8_t*>(row.data()), row.size() * 4)) {
      error =
          !child.failure.empty() ? child.failure : "cannot draw the SVG: its drawing ended early";
      out = Grey{};
      return false;
    }
    for (int x = 0; x < pw; x++) {
      // Cairo's pixels are premultiplied by alpha: a * colour, which is undone before the
      // colour is taken from sRGB to linear light.
      const uint32_t p = row[x];
      const unsigned a = p >> 24;
      float luma = 0;
      if (a > 0) {
        auto channel = [&](int shift) {
          return lin[std::min(65535u, ((p >> shift) & 0xFF) * 65535u / a)];
        };
        luma = kRed * channel(16) + kGreen * channel(8) + kBlue * channel(0);
      }
      const float alpha = a / 255.0f;
      out.value[static_cast<std::size_t>(y) * pw + x] = alpha * luma + (1.0f - alpha);
    }
    salience.row(y, [&](long long x, unsigned& r, unsigned& g, unsigned& b) {
      const uint32_t p = row[static_cast<std::size_t>(x)];
      const unsigned a = p >> 24;
      auto level = [&](int shift) {
        return a ? std::min(255u, ((p >> shift) & 0xFF) * 255u / a) : 0u;
      };
      r = level(16), g = level(8), b = level(0);
      return a / 255.0f;
    });
  }
  child.answered = true;
  salience.finish(out);
  return true;
}

}  // namespace detail

void stop_decoding() {
  detail::stopping = true;
  const int fd = detail::stop_write;
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
}

}  // namespace picture
