/*
 * Loads and saves the picture the panel shows, together with its count of partial updates, as one
 * small binary file of fixed size. Reading tests the magic, then the length, then the version, and
 * fills the caller's state only once all three hold. Writing builds the whole image in memory and
 * puts it in place by a rename, so a reader does not meet a half-written file under the final
 * name.
 */
#include "cli/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace epdtool {

namespace {

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  // The top byte is widened before its shift: as a promoted int, a value of 128 or more would run
  // into the sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

StateRead read_state(const std::string& path, PanelState& state, std::string& why) {
  // Emptied first, so that each early return below leaves no old picture behind.
  state = PanelState{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return errno == ENOENT ? StateRead::Missing : StateRead::Unreadable;
  }
  // One byte more than a state file holds tells a longer file from a whole one.
  std::vector<uint8_t> bytes(kStateBytes + 1);
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return StateRead::Unreadable;
    }
    // Ends at the end of the file or with the buffer full at 4753 bytes, one more than the 4752 of
    // a whole file.
    if (n == 0 || (have += static_cast<std::size_t>(n)) == bytes.size()) break;
  }
  ::close(fd);
  // Magic before length: 100 bytes that start with it are a truncated state file, 5 bytes of
  // anything are foreign.
  const bool ours = have >= sizeof kStateMagic && std::memcmp(bytes.data(), kStateMagic, sizeof kStateMagic) == 0;
  if (!ours) {
    why = "not an epd state file";
    return StateRead::Foreign;
  }
  if (have < kStateBytes) {
    why = "truncated (" + std::to_string(have) + " of " + std::to_string(kStateBytes) + " bytes)";
    return StateRead::Truncated;
  }
  if (have > kStateBytes || get32(&bytes[8]) != kStateVersion) {
    why = "of another version or damaged";
    return StateRead::Foreign;
  }
  state.partials = get32(&bytes[12]);
  state.frame.assign(bytes.begin() + kStateHeaderBytes, bytes.begin() + kStateBytes);
  return StateRead::Ok;
}

bool write_state(const std::string& path, const PanelState& state, std::string& error) {
  std::vector<uint8_t> bytes(kStateBytes);
  std::memcpy(bytes.data(), kStateMagic, sizeof kStateMagic);
  put32(&bytes[8], kStateVersion);
  put32(&bytes[12], state.partials);
  // The frame must hold 4736 bytes: the copy takes that many whatever its size.
  std::memcpy(&bytes[kStateHeaderBytes], state.frame.data(), kStateBytes - kStateHeaderBytes);

  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      error = "cannot create " + folder.string() + ": " + ec.message();
      return false;
    }
  }
  // Beside the target, because a rename cannot cross file systems.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<std::size_t>(n);
  }
  // On the disk before the rename, so that a crash leaves the old state or the new one.
  const bool written = done == bytes.size() && ::fsync(fd) == 0;
  // Kept because close may overwrite the errno of a failed write or fsync.
  const int saved = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    error = std::strerror(written ? errno : saved);
    ::unlink(temp.c_str());
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void remove_state(const std::string& path) { ::unlink(path.c_str()); }

std::string default_state_path(std::string& error) {
  // The base folder must be absolute; a relative one is ignored, as for every XDG variable.
  const char* state_home = std::getenv("XDG_STATE_HOME");
  if (state_home && state_home[0] == '/') return std::string(state_home) + "/epd/panel.state";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/epd/panel.state";
  error = "neither XDG_STATE_HOME nor HOME is an absolute path";
  return "";
}

}  // namespace epdtool
