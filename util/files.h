// Files as the stack reads and writes them: a regular file read with a bound and without ever
// blocking, and a file replaced whole, so that no reader sees it half written.
#ifndef EPD29_UTIL_FILES_H
#define EPD29_UTIL_FILES_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace epd29::util {

struct ReadResult {
  enum class Kind {
    Ok,          // `bytes` holds the file, or its first max_bytes + 1 bytes when it is longer
    Missing,     // nothing at the path
    NotRegular,  // a folder, FIFO, device or socket (`mode` says which)
    Failed,      // it could not be opened or read (`error` is the errno; ELOOP for a link
                 // not followed)
  };
  Kind kind = Kind::Ok;
  int error = 0;
  mode_t mode = 0;
};

// What a mode is, for a message: "a folder", "a FIFO", "a device", "a socket".
inline const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

// Reads the regular file at `path` into `bytes` (a std::string or a byte vector), at most
// max_bytes + 1 of them, so that a file longer than the bound shows by its size and nothing
// past it is read. It is opened without blocking (a FIFO is looked at, never waited on) and,
// unless `follow_links`, never through a symbolic link.
template <typename Bytes>
ReadResult read_regular(const std::string& path, std::size_t max_bytes, bool follow_links,
                        Bytes& bytes) {
  ReadResult result;
  bytes.clear();
  const int fd = ::open(
      path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    result.error = errno;
    result.kind = errno == ENOENT ? ReadResult::Kind::Missing : ReadResult::Kind::Failed;
    return result;
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    result.kind = ReadResult::Kind::NotRegular;
    result.mode = info.st_mode;
    ::close(fd);
    return result;
  }
  bytes.resize(max_bytes + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(fd, &bytes[have], bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.kind = ReadResult::Kind::Failed;
      result.error = errno;
      ::close(fd);
      bytes.clear();
      return result;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(have);
  return result;
}

// All of `size` bytes to a descriptor, through short writes and signals; false on an error
// (errno says which).
inline bool write_all(int fd, const void* bytes, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct ReplaceOptions {
  mode_t mode = 0600;       // the new file's mode
  bool less_umask = false;  // mode less the process's umask (a file for everyone)
  bool durable = false;     // on the disk before the rename, and the rename itself too
  bool hidden = false;      // the temporary name starts with a '.': ".name.XXXXXX"
  bool keep_links = false;  // a symbolic link at the path is left alone: an error, not replaced
};

// Writes a new file under a temporary name beside `path` ("name.XXXXXX", made with mkostemp),
// filled by `write`, and renames it over `path`, so that `path` is the old file or the whole
// new one, never a part. On failure the temporary file is gone and `error` says why (the
// system's text).
inline bool replace_file(const std::string& path, const std::function<bool(std::FILE*)>& write,
                         const ReplaceOptions& options, std::string& error) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string temp = options.hidden
                         ? (folder / ("." + target.filename().string() + ".XXXXXX")).string()
                         : path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  mode_t mode = options.mode;
  if (options.less_umask) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  if (mode != 0600) ::fchmod(fd, mode);
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    error = std::strerror(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return false;
  }
  errno = 0;
  bool written = write(file);
  written = std::fflush(file) == 0 && written;
  if (written && options.durable) written = ::fsync(fd) == 0;
  const int saved = errno;
  written = std::fclose(file) == 0 && written;
  if (!written) {
    error = saved ? std::strerror(saved) : "it could not be written";
    ::unlink(temp.c_str());
    return false;
  }
  struct stat existing {};
  if (options.keep_links && ::lstat(path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode)) {
    ::unlink(temp.c_str());
    error = "a symbolic link is in the way; it is left alone";
    return false;
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(temp.c_str());
    return false;
  }
  if (options.durable) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return true;
}

// The same for bytes in memory.
inline bool replace_file(const std::string& path, const void* bytes, std::size_t size,
                         const ReplaceOptions& options, std::string& error) {
  return replace_file(
      path, [&](std::FILE* file) { return size == 0 || std::fwrite(bytes, 1, size, file) == size; },
      options, error);
}

}  // namespace epd29::util

#endif
