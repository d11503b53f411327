#include "state/panel_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "util/files.h"

namespace epd29 {

namespace {

// Where a version's fields are: version 2 had no model, so each field sits 4 bytes earlier.
struct Layout {
  std::size_t model_at, flags_at, partials_at, frame_at, bytes;
  std::size_t crc_at() const { return bytes - 4; }
};
constexpr Layout kLayout3{12, 16, 20, kStateHeaderBytes, kStateBytes};
constexpr Layout kLayout2{0, 12, 16, 20, kStateV2Bytes};
constexpr uint32_t kFlagUnderWay = 1;
// How often a waiting update tries the lock again: far below a refresh, far above a busy loop.
constexpr std::chrono::milliseconds kLockPoll{20};
// Links followed to the state file before giving up, as the kernel does for a path.
constexpr int kMaxLinks = 40;

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t crc_of(const uint8_t* bytes, std::size_t size) {
  return static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), bytes, static_cast<uInt>(size)));
}

std::string errno_text(int error) { return std::strerror(error); }

std::string seconds(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", wait.count() / 1000.0);
  return text;
}

// A file's first bytes tell whether it is one of ours: the magic, or a part of it in a file cut
// short before it was whole.
bool starts_like_state(const uint8_t* bytes, std::size_t size) {
  return std::memcmp(bytes, kStateMagic, std::min(size, sizeof kStateMagic)) == 0;
}

using util::kind_of;

enum class Look { Missing, Ours, Refused };

// What is at `path`, never blocking (a FIFO is opened without waiting for a writer, and looked
// at before anything is read) and never changing it. `bytes` gets up to one byte more than a
// state file holds, which tells a longer file from a whole one.
Look look_at(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  const util::ReadResult read =
      util::read_regular(path, std::max({kStateBytes, kStateV2Bytes, kStateV1Bytes}), false, bytes);
  switch (read.kind) {
    case util::ReadResult::Kind::Ok: break;
    case util::ReadResult::Kind::Missing: return Look::Missing;
    case util::ReadResult::Kind::NotRegular:
      error = path + " is " + kind_of(read.mode) + ", not an epd state file";
      return Look::Refused;
    case util::ReadResult::Kind::Failed:
      error = path + ": cannot be read (" + errno_text(read.error) + ")";
      return Look::Refused;
  }
  if (!starts_like_state(bytes.data(), bytes.size())) {
    error = path + " is not an epd state file";
    return Look::Refused;
  }
  return Look::Ours;
}

// The target of a chain of symbolic links, so that the link stays and its target is replaced.
bool follow_links(const std::string& path, std::string& target, std::string& error) {
  namespace fs = std::filesystem;
  target = path;
  for (int hops = 0; hops < kMaxLinks; hops++) {
    struct stat info;
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
    std::error_code ec;
    const fs::path to = fs::read_symlink(target, ec);
    if (ec) {
      error = path + ": cannot follow its link (" + ec.message() + ")";
      return false;
    }
    target = to.is_absolute() ? to.string() : (fs::path(target).parent_path() / to).string();
  }
  error = path + ": too many levels of symbolic links";
  return false;
}

// A name like the temporary files this library makes beside `base`: "panel.state.Ab12Cd".
bool temporary_name(const std::string& name, const std::string& base) {
  if (name.size() != base.size() + 7 || name.compare(0, base.size(), base) != 0) return false;
  if (name[base.size()] != '.') return false;
  for (std::size_t i = base.size() + 1; i < name.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) return false;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> encode_state(const PanelState& state, bool under_way) {
  std::vector<uint8_t> bytes(kStateBytes, 0xFF);
  std::memcpy(bytes.data(), kStateMagic, sizeof kStateMagic);
  put32(&bytes[8], kStateVersion);
  put32(&bytes[kLayout3.model_at], kModel.id);
  put32(&bytes[kLayout3.flags_at], under_way ? kFlagUnderWay : 0);
  put32(&bytes[kLayout3.partials_at], state.partials);
  if (state.frame.size() == kStateFrameBytes) {
    std::memcpy(&bytes[kLayout3.frame_at], state.frame.data(), kStateFrameBytes);
  }
  put32(&bytes[kLayout3.crc_at()], crc_of(bytes.data(), kLayout3.crc_at()));
  return bytes;
}

StateCheck decode_state(const uint8_t* bytes, std::size_t size, PanelState& state,
                        std::string& why) {
  state = PanelState{};
  if (size == 0) {
    why = "empty";
    return StateCheck::Damaged;
  }
  if (!starts_like_state(bytes, size)) {
    why = "not an epd state file";
    return StateCheck::Damaged;
  }
  if (size < 12) {
    why = "truncated (" + std::to_string(size) + " of " + std::to_string(kStateBytes) + " bytes)";
    return StateCheck::Damaged;
  }
  const uint32_t version = get32(bytes + 8);
  if (version != kStateVersion && version != 2) {
    why = "of version " + std::to_string(version) +
          ", which this program does not read (it writes version " + std::to_string(kStateVersion) +
          ")";
    if (version == 1) why = "of version 1, which has no checksum";
    return StateCheck::OtherVersion;
  }
  const Layout& layout = version == 2 ? kLayout2 : kLayout3;
  if (size < layout.bytes) {
    why = "truncated (" + std::to_string(size) + " of " + std::to_string(layout.bytes) + " bytes)";
    return StateCheck::Damaged;
  }
  if (size > layout.bytes) {
    why = "damaged (longer than " + std::to_string(layout.bytes) + " bytes)";
    return StateCheck::Damaged;
  }
  if (get32(bytes + layout.crc_at()) != crc_of(bytes, layout.crc_at())) {
    why = "damaged (checksum mismatch)";
    return StateCheck::Damaged;
  }
  // Version 2 was only ever written for the 2.9-inch panel.
  const uint32_t model = version == 2 ? kPanel29.id : get32(bytes + layout.model_at);
  if (model != kModel.id) {
    const PanelModel* other = model_of_id(model);
    why = "for another panel (" +
          (other ? std::string(other->name) : "model " + std::to_string(model)) +
          ") than this one (" + kModel.name + ")";
    return StateCheck::OtherModel;
  }
  if (get32(bytes + layout.flags_at) & kFlagUnderWay) {
    why = "left by an update that did not finish: the panel may show part of it";
    return StateCheck::UnderWay;
  }
  state.partials = get32(bytes + layout.partials_at);
  state.frame.assign(bytes + layout.frame_at, bytes + layout.frame_at + kStateFrameBytes);
  return StateCheck::Ok;
}

StateFile::StateFile(std::string path, std::chrono::milliseconds wait)
    : given_(std::move(path)), wait_(wait) {}

StateFile::~StateFile() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing the last descriptor releases the lock
}

StateFile::Open StateFile::open(std::string& error,
                                const std::function<void(const std::string&)>& waiting,
                                const std::function<bool()>& stop) {
  namespace fs = std::filesystem;
  stopped_ = false;
  if (!follow_links(given_, path_, error)) return Open::Refused;
  // Looked at before anything is created beside it: nothing is made next to a device.
  std::vector<uint8_t> bytes;
  if (look_at(path_, bytes, error) == Look::Refused) return Open::Refused;

  const fs::path folder = fs::path(path_).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      error = "cannot create " + folder.string() + " for the state file (" + ec.message() + ")";
      return Open::Unlockable;
    }
  }
  // The lock is on a file of its own beside the state, which is never replaced: a lock on the
  // state file itself would be lost with each rename over it.
  const std::string lock_path = path_ + ".lock";
  lock_fd_ = ::open(lock_path.c_str(),
                    O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
  if (lock_fd_ < 0) {
    const int saved = errno;
    struct stat info;
    if (::lstat(lock_path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
      error = lock_path + " is " +
              (S_ISLNK(info.st_mode) ? "a symbolic link" : kind_of(info.st_mode)) +
              ", not the state file's lock";
      return Open::Refused;
    }
    error = "cannot lock the state file: " + lock_path + ": " + errno_text(saved);
    return Open::Unlockable;
  }
  struct stat info;
  if (::fstat(lock_fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = lock_path + " is " + kind_of(info.st_mode) + ", not the state file's lock";
    ::close(lock_fd_);
    lock_fd_ = -1;
    return Open::Refused;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  bool told = false;
  while (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      error = "cannot lock the state file: " + lock_path + ": " + errno_text(errno);
      return Open::Unlockable;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error =
          "the state file " + path_ + " is still locked by another program after " + seconds(wait_);
      ::close(lock_fd_);
      lock_fd_ = -1;
      return Open::Busy;
    }
    if (stop && stop()) {
      error = "stopped while waiting for " + lock_path;
      ::close(lock_fd_);
      lock_fd_ = -1;
      stopped_ = true;
      return Open::Busy;
    }
    if (!told && waiting) {
      waiting("waiting for another program that is updating the panel (it holds " + lock_path +
              "); giving up after " + seconds(wait_));
    }
    told = true;
    std::this_thread::sleep_for(kLockPoll);
  }

  // Read again under the lock: the other program may have changed it meanwhile.
  switch (look_at(path_, bytes, error)) {
    case Look::Refused: return Open::Refused;
    case Look::Missing:
      check_ = StateCheck::Missing;
      why_ = "";
      break;
    case Look::Ours: check_ = decode_state(bytes.data(), bytes.size(), state_, why_); break;
  }
  remove_leftovers();
  return Open::Ok;
}

void StateFile::remove_leftovers() {
  namespace fs = std::filesystem;
  const fs::path target(path_);
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  const std::string base = target.filename().string();
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (temporary_name(entry->d_name, base)) names.push_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    // Only what such a file can hold: a state, or the start of one.
    const std::string path = folder + "/" + name;
    std::vector<uint8_t> bytes;
    std::string ignored;
    if (look_at(path, bytes, ignored) == Look::Ours && bytes.size() <= kStateBytes) {
      ::unlink(path.c_str());
    }
  }
}

bool StateFile::write(const std::vector<uint8_t>& bytes, std::string& error) {
  // On the disk before the rename, and the rename too, so that a crash leaves the old state
  // or the new one. Private, as the temporary file is made.
  util::ReplaceOptions replace;
  replace.durable = true;
  return util::replace_file(path_, bytes.data(), bytes.size(), replace, error);
}

bool StateFile::begin_update(std::string& error) {
  PanelState begun = state_;
  if (check_ != StateCheck::Ok) begun = PanelState{};
  if (!write(encode_state(begun, true), error)) return false;
  check_ = StateCheck::UnderWay;
  return true;
}

bool StateFile::finish_update(const uint8_t* frame, uint32_t partials, std::string& error) {
  PanelState next{std::vector<uint8_t>(frame, frame + kStateFrameBytes), partials};
  if (!write(encode_state(next, false), error)) return false;
  state_ = std::move(next);
  check_ = StateCheck::Ok;
  return true;
}

bool StateFile::forget() {
  state_ = PanelState{};
  check_ = StateCheck::Missing;
  if (path_.empty() || ::unlink(path_.c_str()) == 0 || errno == ENOENT) return true;
  std::string ignored;
  return mark_untrusted(ignored);
}

bool StateFile::mark_untrusted(std::string& error) {
  if (path_.empty() && !follow_links(given_, path_, error)) return false;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    error = errno_text(errno);
    return false;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = std::string("it is ") + kind_of(info.st_mode);
    ::close(fd);
    return false;
  }
  // Over the old bytes from the start: whatever is left past them, or a write cut short,
  // still reads as damaged or under way, never as the old picture.
  const std::vector<uint8_t> marked = encode_state(PanelState{}, true);
  const bool written = util::write_all(fd, marked.data(), marked.size()) &&
                       ::ftruncate(fd, static_cast<off_t>(marked.size())) == 0 && ::fsync(fd) == 0;
  if (!written) error = errno_text(errno);
  ::close(fd);
  if (written) {
    state_ = PanelState{};
    check_ = StateCheck::UnderWay;
  }
  return written;
}

std::string describe_state(StateCheck check, const std::string& path, const std::string& why) {
  switch (check) {
    case StateCheck::Ok: return "";
    case StateCheck::Missing: return "no state file " + path + " yet";
    case StateCheck::Damaged:
    case StateCheck::OtherVersion:
    case StateCheck::OtherModel:
    case StateCheck::UnderWay: return "the state file " + path + " is " + why;
  }
  return "";
}

std::string default_state_path(std::string& error) {
  // The base folder must be absolute; a relative one is ignored, as for every XDG variable.
  const char* state_home = std::getenv("XDG_STATE_HOME");
  if (state_home && state_home[0] == '/') return std::string(state_home) + "/epd/panel.state";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/state/epd/panel.state";
  error = "neither XDG_STATE_HOME nor HOME is an absolute path";
  return "";
}

}  // namespace epd29
