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
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "picture/linear.h"
#include "picture/own_program.h"
#include "picture/salience.h"
#include "picture/vips_decode.h"

namespace picture {
namespace detail {

// The drawing program's executable, written into the library by the build (svg_draw_image.cpp).
extern const unsigned char kSvgDrawImage[];
extern const std::size_t kSvgDrawSize;

namespace {

using Clock = std::chrono::steady_clock;

OwnProgram drawing("epd29-svg-draw", "the SVG drawing program", kSvgDrawImage, kSvgDrawSize);

// Starts the drawing program on `input` (a file holding the SVG); the child's pid, or -1 with
// the reason.
pid_t spawn(int input, int out, const Options& options, double seconds, std::string& error) {
  const bool turned = options.rotate == 90 || options.rotate == 270;
  return drawing.spawn(
      {"epd29-svg-draw", std::to_string(view_width(options)), std::to_string(view_height(options)),
       options.fit == Fit::Contain ? "contain" : "fill", turned ? "1" : "0",
       std::to_string(kMaxPixels), seconds_text(seconds), std::to_string(::getpid())},
      input, out, "cannot start drawing the SVG", error);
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
  stop_fd();  // before the stop is looked at, so that one from now on wakes the wait
  if (stopping()) {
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
  child.pid = spawn(input, write_end, options, child.seconds, error);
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
}  // namespace picture
