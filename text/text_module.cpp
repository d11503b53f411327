// The table of text functions the epd tool calls, built both into the module epd29-text.so and
// into the tool that has the text library linked in (epd-serve).
#include "text/text_module.h"

namespace epd29 {
namespace text {
namespace detail {

namespace {

bool draw(const std::string& utf8, const Style& style, int width, int height,
          std::vector<uint8_t>& ink, std::string& error, void (*warn)(const std::string& message)) {
  Engine engine([warn](const std::string& message) {
    if (warn) warn(message);
  });
  engine.set_family_cache(family_cache_file());
  Layout layout;
  if (!engine.layout(utf8, style, width, height, layout, error)) return false;
  Mask mask(width, height);
  engine.draw(layout, mask);
  ink = std::move(mask.ink);
  return true;
}

const TextModule table{kTextModuleAbi, EPD_TEXT_MODULE_BUILD, sizeof(Style),
                       draw,           parse_align,           parse_valign};

}  // namespace

#ifdef EPD_TEXT_MODULE_LINKED
// Linked into the program: the table is this one, and the loader is not linked.
const TextModule* text_module(std::string&) { return &table; }
#endif

}  // namespace detail
}  // namespace text
}  // namespace epd29

const epd29::text::detail::TextModule* epd29_text_module() { return &epd29::text::detail::table; }
