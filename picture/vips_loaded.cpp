// The libvips decoders loaded from their module when the first picture needs them, for the
// epd tool: a render of a PNG or a JPEG then maps only the libraries it uses, and starts in
// milliseconds instead of tens of them.
//
// The module is looked for where this build puts it: beside the build tree's program while it
// runs from the build tree, else where it is installed, found from the program's own place (so
// a staged or moved installation finds its own) and then at the installed path. Nothing is
// taken from the current folder or from an environment variable.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "picture/vips_backend.h"

namespace picture {
namespace detail {

namespace {

// The running program's own path, or "" where Linux does not say.
std::string program_path() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::vector<std::string> candidates() {
  std::vector<std::string> out;
  const std::string program = program_path();
  const std::string build_tree = EPD_BUILD_TREE "/";
  if (!program.empty() && program.compare(0, build_tree.size(), build_tree) == 0)
    out.push_back(EPD_VIPS_MODULE_BUILT);
  if (!program.empty()) out.push_back(folder_of(program) + "/" EPD_VIPS_MODULE_FROM_PROGRAM);
  out.push_back(EPD_VIPS_MODULE_INSTALLED);
  return out;
}

const VipsBackend* load(std::string& why) {
  std::string reasons;
  for (const std::string& path : candidates()) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* text = ::dlerror();
      reasons = text ? text : path + ": cannot be loaded";
      continue;
    }
    using Entry = const VipsBackend* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(module, "epd29_vips_backend"));
    const VipsBackend* backend = entry ? entry() : nullptr;
    if (backend && backend->abi == kVipsBackendAbi && !std::strcmp(backend->build, EPD_DECODERS_BUILD) &&
        backend->options_size == sizeof(Options) && backend->grey_size == sizeof(Grey)) {
      return backend;  // kept loaded for the rest of the program
    }
    ::dlclose(module);
    reasons = path + " is of another build";
  }
  why = reasons.empty() ? "its decoders are not installed (" EPD_VIPS_MODULE_INSTALLED " is missing)"
                        : reasons;
  return nullptr;
}

}  // namespace

const VipsBackend* vips_backend(std::string& error) {
  static std::once_flag once;
  static const VipsBackend* backend = nullptr;
  static std::string why;
  std::call_once(once, [] { backend = load(why); });
  if (!backend) error = why;
  return backend;
}

}  // namespace detail
}  // namespace picture
