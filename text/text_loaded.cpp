// The text module loaded when the epd tool first draws text, so that its other commands map
// none of the text libraries.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "text/text_module.h"
#include "util/own_part.h"

namespace epd29 {
namespace text {
namespace detail {

namespace {

const TextModule* load(std::string& why) {
  std::string reasons;
  for (const std::string& path : epd29::util::own_part_paths(
           EPD_TEXT_MODULE_BUILT, EPD_TEXT_MODULE_FROM_PROGRAM, EPD_TEXT_MODULE_INSTALLED)) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* text = ::dlerror();
      reasons = text ? text : path + ": cannot be loaded";
      continue;
    }
    using Entry = const TextModule* (*)();
    const auto entry = reinterpret_cast<Entry>(::dlsym(module, "epd29_text_module"));
    const TextModule* table = entry ? entry() : nullptr;
    if (table && table->abi == kTextModuleAbi &&
        !std::strcmp(table->build, EPD_TEXT_MODULE_BUILD) && table->style_size == sizeof(Style)) {
      return table;  // kept loaded for the rest of the program
    }
    ::dlclose(module);
    reasons = path + " is of another build";
  }
  why = reasons.empty() ? "its text layout is not installed (" EPD_TEXT_MODULE_INSTALLED
                          " is missing)"
                        : reasons;
  return nullptr;
}

}  // namespace

const TextModule* text_module(std::string& error) {
  static std::once_flag once;
  static const TextModule* table = nullptr;
  static std::string why;
  std::call_once(once, [] { table = load(why); });
  if (!table) error = why;
  return table;
}

}  // namespace detail
}  // namespace text
}  // namespace epd29
