// Where the decoders' modules are looked for, in order (util/own_part.h): the program's own
// places, or those a decoding program was given by the process that started it, which it
// cannot find from its own place (it runs from memory). Internal to the picture library.
#ifndef EPD_PICTURE_MODULE_PATHS_H
#define EPD_PICTURE_MODULE_PATHS_H

#include <string>
#include <vector>

namespace picture {
namespace detail {

std::vector<std::string> vips_module_paths();
std::vector<std::string> codec_module_paths();

// The places to look from now on, instead of the program's own.
void use_module_paths(std::vector<std::string> vips, std::vector<std::string> codecs);

}  // namespace detail
}  // namespace picture

#endif
