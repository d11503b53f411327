// The programs the picture library carries and runs in a process of their own (the SVG drawing,
// the decoding of the module formats): each as a sealed in-memory file, started with nothing of
// the caller's but the descriptors it is given, its answer read within a deadline and cut short
// by stop_decoding(). A program of many threads starts them safely: nothing runs between the
// fork and the exec but the system's own spawn. Internal to the picture library.
#ifndef EPD_PICTURE_OWN_PROGRAM_H
#define EPD_PICTURE_OWN_PROGRAM_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace picture {
namespace detail {

// A descriptor moved to 4 or above, close-on-exec: the child's 0 to 3 are set from these, and
// one that was itself 0 to 3 (a daemon with its standard input closed) would be overwritten.
int high(int fd);

bool write_all(int fd, const void* data, std::size_t size);

// One carried program, made into a sealed in-memory file open read-only the first time it is
// asked for; -1 with the reason where the system cannot.
class OwnProgram {
 public:
  // `name` is its process's name; `what` says what it is in a message ("the SVG drawing
  // program").
  OwnProgram(const char* name, const char* what, const unsigned char* image, std::size_t size)
      : name_(name), what_(what), image_(image), size_(size) {}
  int fd(std::string& why);

  // Starts it with `args` (args[0] its name), `input` as its standard input, `output` as its
  // standard output, standard error to /dev/null and itself as descriptor 3; signals as a new
  // program has them. The pid, or -1 with the reason (after `what`: "cannot start ...").
  pid_t spawn(const std::vector<std::string>& args, int input, int output, const char* what,
              std::string& error);

 private:
  const char* name_;
  const char* what_;
  const unsigned char* image_;
  std::size_t size_;
  bool made_ = false;
  int fd_ = -1;
  std::string reason_;
};

// Whether stop_decoding() was called; the descriptor that becomes readable when it is (-1
// where no pipe could be made).
bool stopping();
int stop_fd();

// A child and its answer, read as it comes within the deadline. The child is killed and reaped
// however this ends.
struct Child {
  using Clock = std::chrono::steady_clock;

  pid_t pid = -1;
  int out = -1;
  Clock::time_point deadline;
  double seconds = 0;            // the bound it was given
  std::vector<uint8_t> pending;  // read but not yet taken
  std::size_t taken = 0;
  std::string failure;  // why reading stopped: the time bound, a stop, a read error

  bool answered = false;  // it gave its whole answer, and ends by itself

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
  // The child's end: its status, or -1 where it cannot be known (SIGCHLD ignored reaps it).
  int reap();
  // More of the answer into `pending`; false at its end or when reading must stop.
  bool fill();
  // One line of the answer, without its line feed; false where there is none (or one longer
  // than `longest`).
  bool line(std::string& text, std::size_t longest = 4096);
  // Exactly `size` bytes of the answer into `into`; false where it ends first.
  bool take(uint8_t* into, std::size_t size);
};

// The seconds as a message says them ("30", "0.5").
std::string seconds_text(double seconds);

}  // namespace detail
}  // namespace picture

#endif
