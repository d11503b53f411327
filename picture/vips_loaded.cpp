// The libvips decoders loaded from their module when the first picture needs them, for the
// epd tool: a render of a PNG or a JPEG then maps only the libraries it uses, and starts in
// milliseconds instead of tens of them.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "picture/module_paths.h"
#include "picture/vips_backend.h"

namespace picture {
namespace detail {

namespace {

// One module from the first of its places that loads, by its entry point.
const VipsBackend* load(const std::vector<std::string>& paths, const char* entry_name,
                        std::string& why) {
  std::string reasons;
  for (const std::string& path : paths) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* text = ::dlerror();
      reasons = text ? text : path + ": cannot be loaded";
      continue;
    }
    using Entry = const VipsBackend* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(module, entry_name));
    const VipsBackend* backend = entry ? entry() : nullptr;
    if (backend && backend->abi == kVipsBackendAbi &&
        !std::strcmp(backend->build, EPD_DECODERS_BUILD) &&
        backend->options_size == sizeof(Options) && backend->grey_size == sizeof(Grey)) {
      return backend;  // kept loaded for the rest of the program
    }
    ::dlclose(module);
    reasons = path + " is of another build";
  }
  why = reasons.empty() ? "its decoders are not installed (" +
                              (paths.empty() ? std::string("none") : paths.back()) + " is missing)"
                        : reasons;
  return nullptr;
}

}  // namespace

const VipsBackend* vips_backend(std::string& error) {
  static std::once_flag once;
  static const VipsBackend* backend = nullptr;
  static std::string why;
  std::call_once(once, [] { backend = load(vips_module_paths(), "epd29_vips_backend", why); });
  if (!backend) error = why;
  return backend;
}

const VipsBackend* codec_backend(std::string& error) {
  static std::once_flag once;
  static const VipsBackend* backend = nullptr;
  static std::string why;
  std::call_once(once, [] { backend = load(codec_module_paths(), "epd29_codec_backend", why); });
  if (!backend) error = why;
  return backend;
}

const VipsBackend* tiff_backend(std::string& error) {
  static std::once_flag once;
  static const VipsBackend* backend = nullptr;
  static std::string why;
  std::call_once(once, [] { backend = load(tiff_module_paths(), "epd29_tiff_backend", why); });
  if (!backend) error = why;
  return backend;
}

}  // namespace detail
}  // namespace picture
