// The text trace: the decoded protocol and the notes of the controller, one line each, written
// with one write(2) per line so that the file is complete up to the last line even when the
// program ends abruptly. The file is appended to and never reached through a symbolic link.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal.h"

namespace vpanel::detail {

void TraceWriter::open(const std::string& path) {
  close();
  error_.clear();
  wrote_ = false;
  path_ = path;
  if (path.empty()) return;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error_ = errno == ELOOP ? "it is a symbolic link, which is not followed" : std::strerror(errno);
    report_file_problem("cannot open the trace file " + path + " (" + error_ + ")");
    return;
  }
  decoder_.restart();
  line(static_cast<std::size_t>(-1), "--- virtual panel powered on");
}

void TraceWriter::line(std::size_t position, const std::string& text) {
  if (fd_ < 0) return;
  std::string out;
  if (position == static_cast<std::size_t>(-1)) {
    out = text + "\n";
  } else {
    char number[24];
    std::snprintf(number, sizeof number, "%8zu  ", position);
    out = number + text + "\n";
  }
  const char* at = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Reported once; the trace stops here and the run goes on.
      error_ = n < 0 ? std::strerror(errno) : "nothing could be written";
      report_file_problem("cannot write the trace file " + path_ + " (" + error_ +
                          "); the trace stops here");
      ::close(fd_);
      fd_ = -1;
      return;
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  wrote_ = true;
}

void TraceWriter::step(const Step& step) {
  if (step.kind == Step::Cmd) {
    const char* name = command_name(step.command.code);
    line(step.command.event, format(step) + "  (" + (name ? name : "unknown command") + ")");
  } else if (step.kind == Step::StrayData) {
    line(step.command.event,
         "data " + hex(step.command.data.at(0), false) + " (no command takes it)");
  } else {
    line(step.command.event, format(step));
  }
}

void TraceWriter::note(std::size_t position, const std::string& text) {
  if (fd_ < 0) return;
  decoder_.flush();
  line(position, text);
}

void TraceWriter::close() {
  if (fd_ < 0) return;
  decoder_.flush();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vpanel::detail
