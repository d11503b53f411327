/*
 * Runs a program carried in memory as a child process and reads its answer under a deadline.
 * OwnProgram writes the image to a sealed memory file once and spawns it from there; Child buffers
 * what arrives on `out` and hands it on as lines or as counted bytes. fill() is where waiting for
 * output, the deadline and the stop request meet. The stop flag and its pipe are shared by the
 * whole process, so one stop_decoding() ends the wait of every Child.
 */
#include "picture/own_program.h"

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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "picture/picture.h"

extern char** environ;

namespace picture {
namespace detail {

// Moves a descriptor out of 0..3, the numbers spawn() fills in the child: one left there could be
// overwritten before it was copied. The original is closed even when the copy fails, and the
// result is then -1.
int high(int fd) {
  if (fd < 0 || fd > 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 4);
  ::close(fd);
  return moved;
}

// A write may accept only part of the data, so the rest is offered again until none is left; after
// a false, some of it may already be written.
bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

namespace {

// A file still open for writing cannot be run: the program is written, sealed, and opened
// again read-only.
int sealed(const char* name, const char* what, const unsigned char* image, std::size_t size,
           std::string& reason) {
  const int made = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (made < 0) {
    reason = std::string("cannot make ") + what + ": " + std::strerror(errno);
    return -1;
  }
  // The order matters: after F_SEAL_WRITE no byte could be added, and F_SEAL_SEAL closes the set
  // of seals. The chain stops at the first step that fails, so errno is still that step's when the
  // reason is worded.
  const bool written =
      write_all(made, image, size) && ::fchmod(made, 0500) == 0 &&
      ::fcntl(made, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0;
  const std::string self = "/proc/self/fd/" + std::to_string(made);
  // Opening through /proc makes a new open file with its own read-only mode; a dup would share the
  // writable one.
  const int reopened = written ? ::open(self.c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (reopened < 0) reason = std::string("cannot make ") + what + ": " + std::strerror(errno);
  ::close(made);
  return high(reopened);
}

// stop_decoding(): a flag, and a pipe that is written once and never read, so that every
// child waited for (now or later) wakes at once.
std::atomic<bool> stop_asked{false};
std::atomic<int> stop_read{-1}, stop_write{-1};

}  // namespace

int OwnProgram::fd(std::string& why) {
  // Made once for the program's life, whichever thread asks first.
  static std::mutex making;
  std::lock_guard<std::mutex> hold(making);
  if (!made_) {
    // Set before the attempt, so a failure is remembered too: later calls return the same result
    // and reason without trying again.
    made_ = true;
    fd_ = sealed(name_, what_, image_, size_, reason_);
  }
  why = reason_;
  return fd_;
}

pid_t OwnProgram::spawn(const std::vector<std::string>& args, int input, int output,
                        const char* what, std::string& error) {
  const int exe = fd(error);
  if (exe < 0) return -1;
  // These pointers borrow the strings of `args`, which outlive the spawn call.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The actions run in the child in this order, so `output` must not be 0, or `input` would
  // replace it before it is copied. The program's descriptor is 4 or above thanks to high(), and
  // its copy on 3 stays open across the exec.
  posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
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
  // A cross build's tests run under user-mode emulation, where the kernel cannot start a
  // program from memory: the emulator starts it, as binfmt_misc would.
  std::vector<char*> run = {const_cast<char*>(EPD_TEST_EMULATOR), const_cast<char*>("-L"),
                            const_cast<char*>(EPD_TEST_EMULATOR_ROOT),
                            const_cast<char*>("/proc/self/fd/3")};
  // The emulator takes the program's path in place of argv[0]. The closing nullptr comes along
  // with the rest, so `args` must hold at least the name.
  run.insert(run.end(), argv.begin() + 1, argv.end());
  const int failed =
      posix_spawn(&pid, EPD_TEST_EMULATOR, &actions, &attributes, run.data(), environ);
#else
  const int failed =
      posix_spawn(&pid, "/proc/self/fd/3", &actions, &attributes, argv.data(), environ);
#endif
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself rather than setting errno.
  if (failed != 0) {
    error = std::string(what) + ": " + std::strerror(failed);
    return -1;
  }
  return pid;
}

bool stopping() { return stop_asked; }

int stop_fd() {
  static std::once_flag once;
  std::call_once(once, [] {
    int ends[2];
    // Without a pipe both ends stay -1, and fill() then notices a stop only through the flag.
    // Non-blocking, so repeated stops cannot hang on a full pipe.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    stop_read = high(ends[0]);
    stop_write = high(ends[1]);
  });
  return stop_read;
}

Child::~Child() {
  // Closed before the wait, so that a child still writing to a pipe is not left blocked while
  // reap() waits for it.
  if (out >= 0) ::close(out);
  if (pid > 0) {
    // One that answered is reaped, not killed: were it reaped already (a program that
    // ignores SIGCHLD), its pid might be another process's by now.
    if (!answered) ::kill(pid, SIGKILL);
    reap();
  }
}

// Returns the raw wait status, to be read with WIFEXITED and its kin, or -1 when there was none to
// collect. Clearing pid keeps the destructor from waiting a second time.
int Child::reap() {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  pid = -1;
  return got > 0 ? status : -1;
}

// Adds one read's worth of bytes to `pending`, first dropping them if they were all taken. False
// means the end of output, with `failure` left as it was, or an error, timeout or stop, with
// `failure` set.
bool Child::fill() {
  if (taken > 0 && taken == pending.size()) pending.clear(), taken = 0;
  const int stop = stop_fd();
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      failure = "decoding took longer than " + seconds_text(seconds) + " s";
      return false;
    }
    pollfd wait[2] = {{out, POLLIN, 0}, {stop, POLLIN, 0}};
    // One millisecond is added because the cast rounds down: 2.6 ms left counts as 2 and waits 3,
    // past the deadline. The cap of 1000 has the stop flag looked at about once a second even
    // without the pipe.
    const int ready = ::poll(wait, stop >= 0 ? 2 : 1,
                             static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    if (ready < 0 && errno != EINTR) {
      failure = std::strerror(errno);
      return false;
    }
    if (stop_asked) {
      failure = "decoding was stopped: the program is ending";
      return false;
    }
    // A hang-up goes on to read() as well, which gives any bytes still waiting before it reports
    // the end.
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

bool Child::line(std::string& text, std::size_t longest) {
  for (;;) {
    // Found anew each round, since fill() may reallocate or clear `pending`.
    const auto begin = pending.begin() + static_cast<std::ptrdiff_t>(taken);
    const auto end = std::find(begin, pending.end(), uint8_t('\n'));
    if (end != pending.end()) {
      text.assign(begin, end);
      // Steps past the newline, which is not part of `text`: from "ok\nAB" the line is "ok",
      // `taken` becomes 3, and "AB" stays for take().
      taken = static_cast<std::size_t>(end - pending.begin()) + 1;
      return true;
    }
    // `longest` bounds the bytes held without a newline, so output that never ends a line cannot
    // grow the buffer without limit.
    if (pending.size() - taken > longest || !fill()) return false;
  }
}

// Uses what line() left over before reading more. On false, `into` may already be partly filled.
bool Child::take(uint8_t* into, std::size_t size) {
  while (size > 0) {
    if (taken == pending.size() && !fill()) return false;
    const std::size_t n = std::min(size, pending.size() - taken);
    std::memcpy(into, pending.data() + taken, n);
    taken += n, into += n, size -= n;
  }
  return true;
}

}  // namespace detail

void stop_decoding() {
  // The flag is set before the byte is written, so a fill() woken by the pipe finds it set.
  detail::stop_asked = true;
  const int fd = detail::stop_write;
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
}

}  // namespace picture
