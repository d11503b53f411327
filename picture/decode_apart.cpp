// Decoding in a child process, for a program that runs for days (epd serve): the formats whose
// decoders come as a module (WebP, HEIF, AVIF, TIFF, and an interlaced PNG too large to hold
// whole; formats.h) bring libwebp, libheif, libtiff, and for what those leave libvips and GLib,
// with them, which can never be unloaded again (GLib's libraries stay once mapped, and libvips
// keeps its threads), so a sign that had shown one of each stayed 5 MB larger for good, 25 MB
// once libvips had read a picture. A child that decodes and ends takes all of that, and
// whatever its decoders held, with it. (SVG is drawn in a process of its own already.)
//
// The child is a program the library carries (decode_program.cpp), started by posix_spawn: a
// bare fork of a program of many threads (MQTT's, HTTP's) would run the decoders on a copy of
// every lock those threads held at that moment (the dynamic loader's, stdio's, GLib's, a
// once-flag half through), and hang on the first it needs. A fresh program holds none. Measured
// beside the bare fork in a sign (epd_serve_goals memory) it costs the same, about 25 ms from
// publish to status for a module format's picture against 20 ms decoded in the sign: either
// child loads the decoders afresh, and a fork's copy of a larger process costs it more
// (epd_bench_cli DecodeApart).
#include "picture/decode_apart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "picture/module_paths.h"
#include "picture/own_program.h"
#include "picture/picture.h"
#include "picture/vips_decode.h"

namespace picture {
namespace detail {

// The decoding program's executable, written into the library by the build
// (decode_program_image.cpp).
extern const unsigned char kDecodeProgramImage[];
extern const std::size_t kDecodeProgramSize;

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
using detail::Child;

detail::OwnProgram decoding("epd29-decode", "the decoding program", detail::kDecodeProgramImage,
                            detail::kDecodeProgramSize);

// Some time past the decoders' own bound for the child to start, load its libraries and send
// its answer; the child's own alarm is between the two.
constexpr double kStartSeconds = 5;

// The child's answer: its warnings to the hook, then the picture or the reason.
bool answer(Child& child, const char* kind, Grey& out, std::string& error) {
  std::string line;
  for (;;) {
    if (!child.line(line, 256)) {
      if (!child.failure.empty()) {
        error = child.failure;
        return false;
      }
      const int status = child.reap();
      if (status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        error = "decoding took longer than " + detail::seconds_text(child.seconds) + " s";
      } else if (status >= 0 && WIFSIGNALED(status)) {
        error = std::string("cannot read ") + kind + ": its decoder ended by signal " +
                std::to_string(WTERMSIG(status));
      } else {
        error = std::string("cannot read ") + kind + ": its decoder ended without an answer";
      }
      return false;
    }
    unsigned long length = 0;
    char word[16] = {};
    if (std::sscanf(line.c_str(), "%15s %lu", word, &length) == 2 &&
        (!std::strcmp(word, "warning") || !std::strcmp(word, "error")) && length <= 1 << 20) {
      std::string text(length, '\0');
      if (!child.take(reinterpret_cast<uint8_t*>(text.data()), length)) break;
      if (word[0] == 'e') {
        error = text;
        child.answered = true;
        return false;
      }
      detail::pass_warning(text.c_str());
      continue;
    }
    int w = -1, h = -1, sw = -1, sh = -1, orientation = 1;
    if (std::sscanf(line.c_str(), "ok %d %d %d %d %d", &w, &h, &sw, &sh, &orientation) != 5 ||
        w < 0 || h < 0 || sw < 0 || sh < 0 || double(w) * h > double(kMaxPixels) ||
        double(sw) * sh > double(kMaxPixels)) {
      break;
    }
    out.width = w, out.height = h;
    out.salience_width = sw, out.salience_height = sh;
    out.orientation = orientation;
    out.value.resize(std::size_t(w) * std::size_t(h));
    out.salience.resize(std::size_t(sw) * std::size_t(sh));
    if (!child.take(reinterpret_cast<uint8_t*>(out.value.data()), out.value.size() * 4) ||
        !child.take(reinterpret_cast<uint8_t*>(out.salience.data()), out.salience.size() * 4)) {
      out = Grey{};
      break;
    }
    child.answered = true;
    return true;
  }
  error = !child.failure.empty()
              ? child.failure
              : std::string("cannot read ") + kind + ": its decoder gave no picture";
  return false;
}

void start_clock(Child& child, Clock::time_point start) {
  child.seconds = detail::decode_seconds();
  child.deadline = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(child.seconds + kStartSeconds));
}

// Through the carried program: the options and the picture in a sealed file it maps.
bool spawned(const uint8_t* data, std::size_t size, const char* kind, const Options& options,
             Grey& out, std::string& error, std::size_t max_bytes) {
  const Clock::time_point start = Clock::now();
  const int input = detail::high(::memfd_create("epd29-picture", MFD_CLOEXEC));
  int ends[2] = {-1, -1};
  if (input < 0 || !detail::write_all(input, &options, sizeof options) ||
      !detail::write_all(input, data, size) || ::pipe2(ends, O_CLOEXEC) != 0) {
    error = std::string("cannot start the decoder: ") + std::strerror(errno);
    if (input >= 0) ::close(input);
    return false;
  }
  Child child;
  child.out = detail::high(ends[0]);
  const int write_end = detail::high(ends[1]);
  start_clock(child, start);
  std::vector<std::string> args = {"epd29-decode", kind, std::to_string(max_bytes),
                                   detail::seconds_text(child.seconds), std::to_string(::getpid())};
  for (const detail::Module module :
       {detail::Module::Vips, detail::Module::Codecs, detail::Module::Tiff}) {
    const std::vector<std::string> paths = detail::module_paths(module);
    args.push_back(std::to_string(paths.size()));
    args.insert(args.end(), paths.begin(), paths.end());
  }
  child.pid = decoding.spawn(args, input, write_end, "cannot start the decoder", error);
  ::close(input);
  ::close(write_end);
  if (child.pid < 0) return false;
  return answer(child, kind, out, error);
}

// Through a bare fork, for the benchmark beside the carried program: the child does only what
// is safe after a fork until it decodes, and its warnings come back with its answer.
bool forked(const uint8_t* data, std::size_t size, const char* kind, const Options& options,
            Grey& out, std::string& error, std::size_t max_bytes) {
  const Clock::time_point start = Clock::now();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    error = std::string("cannot start the decoder: ") + std::strerror(errno);
    return false;
  }
  Child child;
  child.out = ends[0];
  start_clock(child, start);
  child.pid = ::fork();
  if (child.pid < 0) {
    error = std::string("cannot start the decoder: ") + std::strerror(errno);
    ::close(ends[1]);
    return false;
  }
  if (child.pid == 0) {
    ::close(ends[0]);
    detail::send_warnings_to(ends[1]);
    ::alarm(static_cast<unsigned>(std::ceil(child.seconds)) + 2);
    Grey grey;
    std::string reason;
    const bool ok = detail::vips_decode(data, size, kind, options, grey, reason, max_bytes);
    ::_exit(detail::send_answer(ends[1], ok, grey, reason) ? 0 : 1);
  }
  ::close(ends[1]);
  return answer(child, kind, out, error);
}

}  // namespace

bool decode_apart(const uint8_t* data, std::size_t size, const Options& options, Grey& out,
                  std::string& error, std::size_t max_bytes) {
  out = Grey{};
  const char* kind = detail::module_kind(data, size, max_bytes);
  // How, for the benchmarks that measure the ways side by side: "here" in this process,
  // "fork" by a bare fork; the carried program otherwise.
  const char* how = std::getenv("EPD_TEST_DECODE_APART");
  if (!kind || (how && !std::strcmp(how, "here")))
    return decode(data, size, options, out, error, max_bytes);
  detail::stop_fd();  // before the stop is looked at, so that one from now on wakes the wait
  if (detail::stopping()) {
    error = "decoding was stopped: the program is ending";
    return false;
  }
  return how && !std::strcmp(how, "fork")
             ? forked(data, size, kind, options, out, error, max_bytes)
             : spawned(data, size, kind, options, out, error, max_bytes);
}

}  // namespace picture
