// The libvips decoders loaded from their module when the first picture needs them, for the
// epd tool: a render of a PNG or a JPEG then maps only the libraries it uses, and starts in
// milliseconds instead of tens of them.
#include <cstring>
#include <mutex>
#include <string>

#include "picture/vips_backend.h"
#include "util/own_part.h"

namespace picture {
namespace detail {

namespace {

bool fits(const VipsBackend& backend) {
  return backend.abi == kVipsBackendAbi && !std::strcmp(backend.build, EPD_DECODERS_BUILD) &&
         backend.options_size == sizeof(Options) && backend.grey_size == sizeof(Grey);
}

// One module by its places (as own_part_paths takes them) and its entry point.
const VipsBackend* load(const char* built, const char* from_program, const char* installed,
                        const char* entry_name, std::string& why) {
  const VipsBackend* backend = epd29::util::load_own_module<VipsBackend>(
      built, from_program, installed, entry_name, fits, why);
  if (!backend && why.empty())
    why = "its decoders are not installed (" + std::string(installed) + " is missing)";
  return backend;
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
