// The libvips decoders loaded from their module when the first picture needs them, for the
// epd tool: a render of a PNG or a JPEG then maps only the libraries it uses, and starts in
// milliseconds instead of tens of them.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "picture/vips_backend.h"
#include "util/own_part.h"

namespace picture {
namespace detail {

namespace {

// One module by its places (as own_part_paths takes them) and its entry point.
const VipsBackend* load(const char* built, const char* from_program, const char* installed,
                        const char* entry_name, std::string& why) {
  std::string reasons;
  for (const std::string& path : epd29::util::own_part_paths(built, from_program, installed)) {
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
  why = reasons.empty()
            ? "its decoders are not installed (" + std::string(installed) + " is missing)"
            : reasons;
  return nullptr;
}

}  // namespace

const VipsBackend* vips_backend(std::string& error) {
  static std::once_flag once;
  static const VipsBackend* backend = nullptr;
  static std::string why;
  std::call_once(once, [] {
    backend = load(EPD_VIPS_MODULE_BUILT, EPD_VIPS_MODULE_FROM_PROGRAM, EPD_VIPS_MODULE_INSTALLED,
                   "epd29_vips_backend", why);
  });
  if (!backend) error = why;
  return backend;
}

const VipsBackend* codec_backend(std::string& error) {
  static std::once_flag once;
  static const VipsBackend* backend = nullptr;
  static std::string why;
  std::call_once(once, [] {
    backend = load(EPD_CODEC_MODULE_BUILT, EPD_CODEC_MODULE_FROM_PROGRAM,
                   EPD_CODEC_MODULE_INSTALLED, "epd29_codec_backend", why);
  });
  if (!backend) error = why;
  return backend;
}

const VipsBackend* tiff_backend(std::string& error) {
  static std::once_flag once;
  static const VipsBackend* backend = nullptr;
  static std::string why;
  std::call_once(once, [] {
    backend = load(EPD_TIFF_MODULE_BUILT, EPD_TIFF_MODULE_FROM_PROGRAM, EPD_TIFF_MODULE_INSTALLED,
                   "epd29_tiff_backend", why);
  });
  if (!backend) error = why;
  return backend;
}

}  // namespace detail
}  // namespace picture
