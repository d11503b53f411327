// The libvips decoders loaded from their module when the first picture needs them, for the
// epd tool: a render of a PNG or a JPEG then maps only the libraries it uses, and starts in
// milliseconds instead of tens of them.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "picture/module_paths.h"
#include "picture/vips_backend.h"
#include "util/own_part.h"

namespace picture {
namespace detail {

namespace {

bool fits(const VipsBackend& backend) {
  return backend.abi == kVipsBackendAbi && !std::strcmp(backend.build, EPD_DECODERS_BUILD) &&
         backend.options_size == sizeof(Options) && backend.grey_size == sizeof(Grey);
}

// One module from the first of its places that loads, by its entry point.
const VipsBackend* load(const std::vector<std::string>& paths, const char* entry_name,
                        std::string& why) {
  const VipsBackend* backend =
      epd29::util::load_own_module<VipsBackend>(paths, entry_name, fits, why);
  if (!backend && why.empty()) {
    why = "its decoders are not installed (" +
          (paths.empty() ? std::string("none") : paths.back()) + " is missing)";
  }
  return backend;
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
