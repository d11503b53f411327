// `epd`: puts a picture or text on the panel, or renders it as the panel would show it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/tool.h"

namespace {

// Descriptors 0, 1 and 2 open before anything else is: a program started with one closed
// would otherwise give that number to the next file it opens (a state file, a trace, the
// panel's SPI device), and whatever is printed would be written into it.
bool standard_descriptors_open() {
  for (int fd = 0; fd <= 2; fd++) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: this one, since those below it are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!standard_descriptors_open()) {
    dprintf(2, "epd: cannot open /dev/null in place of a closed standard descriptor\n");
    return epdtool::kExitUsage;
  }
  return epdtool::epd_main(argc, argv);
}
