// The program that decodes one picture of a module format for decode_apart, in a process of
// its own so that the decoders' libraries, which stay once loaded, go when it ends. The library
// runs it from a copy it carries, never from a path (decode_apart.cpp); it is not meant to be
// run by hand.
//
//   epd29-decode KIND MAX_BYTES SECONDS PARENT N VIPS_MODULE... N CODEC_MODULE... N TIFF_MODULE...
//
// Standard input is a file the library wrote: its Options as this build lays them out, then the
// picture. The modules are looked for where the parent would look for them, given in the
// arguments. On standard output come the decoder's warnings, then its answer (decode_apart.h).
// It dies with its parent, and on its own after SECONDS and two more.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "picture/decode_apart.h"
#include "picture/formats.h"
#include "picture/module_paths.h"
#include "picture/picture.h"
#include "picture/vips_decode.h"

namespace {

bool number(const char* text, double low, double high, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(text, &end);
  return errno == 0 && end != text && *end == '\0' && out >= low && out <= high;
}

[[noreturn]] void fail(const std::string& why) {
  picture::detail::send_answer(1, false, picture::Grey{}, why);
  ::_exit(1);
}

// N, then N paths, from argv[at]; false where they are not there.
bool paths(int argc, char** argv, int& at, std::vector<std::string>& out) {
  double n = 0;
  if (at >= argc || !number(argv[at], 0, 16, n) || argc - at - 1 < n) return false;
  for (int i = 1; i <= int(n); i++) out.emplace_back(argv[at + i]);
  at += int(n) + 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A kind the modules read (formats.h), or a PNG through libvips.
  const picture::detail::FormatRow* format =
      argc > 1 ? picture::detail::format_named(argv[1]) : nullptr;
  const bool known = format && (format->decoder == picture::detail::Decoder::Codecs ||
                                format->decoder == picture::detail::Decoder::Tiff ||
                                format->kind == picture::detail::Format::Png);
  double max_bytes = 0, seconds = 0, parent = 0;
  int at = 5;
  std::vector<std::vector<std::string>> modules(picture::detail::kModules);
  bool listed = true;
  for (auto& list : modules) listed = listed && paths(argc, argv, at, list);
  if (argc < 5 || !known || !number(argv[2], 1, 1e15, max_bytes) ||
      !number(argv[3], 0.001, 1e6, seconds) || !number(argv[4], 1, 1e9, parent) || !listed ||
      at != argc) {
    std::fprintf(stderr, "epd29-decode: run by the picture library only\n");
    return 2;
  }
  // Gone with the thread that started it, and of its own accord once its time is up.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::prctl(PR_SET_NAME, "epd29-decode");  // run from a descriptor, it would be called "3"
  if (::getppid() != static_cast<pid_t>(parent)) ::_exit(1);
  ::alarm(static_cast<unsigned>(std::ceil(seconds)) + 2);

  picture::detail::use_module_paths(modules);
  picture::detail::send_warnings_to(1);
  struct stat info;
  if (::fstat(0, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) <= sizeof(picture::Options)) {
    fail("cannot read the picture: the decoder was given none");
  }
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, 0, 0);
  if (mapped == MAP_FAILED) fail(std::string("cannot read the picture: ") + std::strerror(errno));
  picture::Options options;
  std::memcpy(&options, mapped, sizeof options);
  const auto* data = static_cast<const uint8_t*>(mapped) + sizeof options;

  picture::Grey grey;
  std::string error;
  const bool ok = picture::detail::vips_decode(data, size - sizeof options, format->name, options,
                                               grey, error, static_cast<std::size_t>(max_bytes));
  // Straight out: what the decoders' libraries keep to the end is the system's to take back.
  ::_exit(picture::detail::send_answer(1, ok, grey, error) ? 0 : 1);
}
