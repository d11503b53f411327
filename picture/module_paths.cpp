#include "picture/module_paths.h"

#include <mutex>

#include "util/own_part.h"

namespace picture {
namespace detail {

namespace {

std::mutex given_mutex;
bool given = false;
std::vector<std::string> given_vips, given_codecs;

}  // namespace

std::vector<std::string> vips_module_paths() {
  std::lock_guard<std::mutex> hold(given_mutex);
  if (given) return given_vips;
  return epd29::util::own_part_paths(EPD_VIPS_MODULE_BUILT, EPD_VIPS_MODULE_FROM_PROGRAM,
                                     EPD_VIPS_MODULE_INSTALLED);
}

std::vector<std::string> codec_module_paths() {
  std::lock_guard<std::mutex> hold(given_mutex);
  if (given) return given_codecs;
  return epd29::util::own_part_paths(EPD_CODEC_MODULE_BUILT, EPD_CODEC_MODULE_FROM_PROGRAM,
                                     EPD_CODEC_MODULE_INSTALLED);
}

void use_module_paths(std::vector<std::string> vips, std::vector<std::string> codecs) {
  std::lock_guard<std::mutex> hold(given_mutex);
  given = true;
  given_vips = std::move(vips);
  given_codecs = std::move(codecs);
}

}  // namespace detail
}  // namespace picture
