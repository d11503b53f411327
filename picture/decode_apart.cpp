// Decoding in a child process, for a program that runs for days (epd serve): the formats whose
// decoders come as a module (WebP, HEIF, AVIF, TIFF, SVG) bring libvips, libheif, librsvg and
// GLib with them, which can never be unloaded again (GLib's libraries stay once mapped, and
// libvips keeps its threads), so a sign that had shown one of each stayed 25 to 45 MB larger
// for good. A child that decodes and ends takes all of that, and whatever its decoders held,
// with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "picture/formats.h"
#include "picture/picture.h"
#include "picture/vips_decode.h"

namespace picture {

namespace {

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n, size -= static_cast<std::size_t>(n);
  }
  return true;
}

// What the child sends: a byte (1 decoded, 0 refused), then the picture's four sizes and its
// two planes, or the reason's length and words.
void child(int fd, const uint8_t* data, std::size_t size, const Options& options,
           std::size_t max_bytes) {
  Grey grey;
  std::string error;
  const uint8_t ok = decode(data, size, options, grey, error, max_bytes) ? 1 : 0;
  bool sent = write_all(fd, &ok, 1);
  if (ok) {
    const int32_t sizes[4] = {grey.width, grey.height, grey.salience_width, grey.salience_height};
    sent = sent && write_all(fd, sizes, sizeof sizes) &&
           write_all(fd, grey.value.data(), grey.value.size() * sizeof(float)) &&
           write_all(fd, grey.salience.data(), grey.salience.size() * sizeof(float));
  } else {
    const uint32_t length = static_cast<uint32_t>(error.size());
    sent = sent && write_all(fd, &length, sizeof length) && write_all(fd, error.data(), length);
  }
  ::_exit(sent ? 0 : 1);
}

// Reads what the child sends until it closes its end, within `deadline`.
bool read_all(int fd, std::vector<uint8_t>& into, std::chrono::steady_clock::time_point deadline) {
  uint8_t buffer[1 << 16];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    into.insert(into.end(), buffer, buffer + n);
  }
}

}  // namespace

bool decode_apart(const uint8_t* data, std::size_t size, const Options& options, Grey& out,
                  std::string& error, std::size_t max_bytes) {
  out = Grey{};
  const detail::FormatRow* format = size ? detail::format_of(data, size) : nullptr;
  if (!format || format->decoder == detail::Decoder::Core)
    return decode(data, size, options, out, error, max_bytes);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("cannot start the decoder: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("cannot start the decoder: ") + std::strerror(errno);
    ::close(fds[0]), ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], data, size, options, max_bytes);
  }
  ::close(fds[1]);
  std::vector<uint8_t> reply;
  // The decoder's own time bound, and some for its start and its words.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(kMaxDecodeSeconds + 10));
  const bool read = read_all(fds[0], reply, deadline);
  ::close(fds[0]);
  if (!read) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read) {
    error = "decoding took longer than " + std::to_string(int(kMaxDecodeSeconds)) + " s";
    return false;
  }
  if (WIFSIGNALED(status)) {
    error = "the decoder stopped with signal " + std::to_string(WTERMSIG(status));
    return false;
  }
  std::size_t at = 1;
  auto take = [&](void* to, std::size_t n) {
    if (reply.size() - at < n || at > reply.size()) return false;
    std::memcpy(to, reply.data() + at, n);
    at += n;
    return true;
  };
  if (!reply.empty() && reply[0] == 0) {
    uint32_t length = 0;
    if (take(&length, sizeof length) && reply.size() - at >= length) {
      error.assign(reinterpret_cast<const char*>(reply.data() + at), length);
      return false;
    }
  } else if (!reply.empty()) {
    int32_t sizes[4];
    if (take(sizes, sizeof sizes) && sizes[0] >= 0 && sizes[1] >= 0 && sizes[2] >= 0 &&
        sizes[3] >= 0) {
      const std::size_t values = std::size_t(sizes[0]) * std::size_t(sizes[1]);
      const std::size_t cells = std::size_t(sizes[2]) * std::size_t(sizes[3]);
      if (reply.size() - at == (values + cells) * sizeof(float)) {
        out.width = sizes[0], out.height = sizes[1];
        out.salience_width = sizes[2], out.salience_height = sizes[3];
        out.value.resize(values);
        out.salience.resize(cells);
        take(out.value.data(), values * sizeof(float));
        take(out.salience.data(), cells * sizeof(float));
        return true;
      }
    }
  }
  error = "the decoder ended without an answer";
  return false;
}

}  // namespace picture
