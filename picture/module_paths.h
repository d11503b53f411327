// Where the decoders' modules are looked for, in order (util/own_part.h): the program's own
// places, or those a decoding program was given by the process that started it, which it
// cannot find from its own place (it runs from memory). Internal to the picture library.
#ifndef EPD_PICTURE_MODULE_PATHS_H
#define EPD_PICTURE_MODULE_PATHS_H

#include <string>
#include <vector>

namespace picture {
namespace detail {

// The modules, in the order the lists below give them.
enum class Module { Vips, Codecs, Tiff };
constexpr int kModules = 3;

std::vector<std::string> module_paths(Module module);
inline std::vector<std::string> vips_module_paths() { return module_paths(Module::Vips); }
inline std::vector<std::string> codec_module_paths() { return module_paths(Module::Codecs); }
inline std::vector<std::string> tiff_module_paths() { return module_paths(Module::Tiff); }

// The places to look from now on, instead of the program's own: one list a module.
void use_module_paths(std::vector<std::vector<std::string>> paths);

}  // namespace detail
}  // namespace picture

#endif
