/*
 * Answers where a module is looked for: from the program's built-in places through
 * own_part_paths(), or, once use_module_paths() has been called, from the lists it was given. One
 * mutex covers the flag and the lists, so a lookup on another thread sees them change together.
 */
#include "picture/module_paths.h"

#include <mutex>
#include <utility>

#include "util/own_part.h"

namespace picture {
namespace detail {

namespace {

std::mutex given_mutex;
bool given = false;
std::vector<std::vector<std::string>> given_paths;

}  // namespace

std::vector<std::string> module_paths(Module module) {
  const int index = static_cast<int>(module);
  {
    std::lock_guard<std::mutex> hold(given_mutex);
    // Given lists replace the built-in places with no fallback: with two lists given, Module::Tiff
    // (index 2) gets an empty one.
    if (given)
      return index < int(given_paths.size()) ? given_paths[index] : std::vector<std::string>();
  }
  switch (module) {
    case Module::Vips:
      return epd29::util::own_part_paths(EPD_VIPS_MODULE_BUILT, EPD_VIPS_MODULE_FROM_PROGRAM,
                                         EPD_VIPS_MODULE_INSTALLED);
    case Module::Codecs:
      return epd29::util::own_part_paths(EPD_CODEC_MODULE_BUILT, EPD_CODEC_MODULE_FROM_PROGRAM,
                                         EPD_CODEC_MODULE_INSTALLED);
    case Module::Tiff:
      return epd29::util::own_part_paths(EPD_TIFF_MODULE_BUILT, EPD_TIFF_MODULE_FROM_PROGRAM,
                                         EPD_TIFF_MODULE_INSTALLED);
  }
  return {};
}

void use_module_paths(std::vector<std::vector<std::string>> paths) {
  std::lock_guard<std::mutex> hold(given_mutex);
  given = true;
  given_paths = std::move(paths);
}

}  // namespace detail
}  // namespace picture
