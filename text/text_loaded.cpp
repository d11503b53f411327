// The text module loaded when the epd tool first draws text, so that its other commands map
// none of the text libraries.
#include <cstring>
#include <mutex>

#include "text/text_module.h"
#include "util/own_part.h"

namespace epd29 {
namespace text {
namespace detail {

namespace {

bool fits(const TextModule& table) {
  return table.abi == kTextModuleAbi && !std::strcmp(table.build, EPD_TEXT_MODULE_BUILD) &&
         table.style_size == sizeof(Style);
}

const TextModule* load(std::string& why) {
  const TextModule* table = epd29::util::load_own_module<TextModule>(
      EPD_TEXT_MODULE_BUILT, EPD_TEXT_MODULE_FROM_PROGRAM, EPD_TEXT_MODULE_INSTALLED,
      "epd29_text_module", fits, why);
  if (!table && why.empty())
    why = "its text layout is not installed (" EPD_TEXT_MODULE_INSTALLED " is missing)";
  return table;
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
