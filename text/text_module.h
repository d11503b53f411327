// The TrueType text layout behind a table of functions, for the epd tool: linked in, or loaded
// from the module epd29-text.so when a command first draws text, so that a render, a show or
// --version starts none of HarfBuzz, fontconfig, FreeType, FriBidi, libunibreak and what they
// bring (GLib, graphite2, PCRE2, expat, Brotli). Internal to the tool.
#ifndef EPD_TEXT_TEXT_MODULE_H
#define EPD_TEXT_TEXT_MODULE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/typeset.h"

namespace epd29 {
namespace text {
namespace detail {

// Raised whenever the table or the types it passes change, so that a module of another build
// is refused rather than called.
constexpr int kTextModuleAbi = 1;

struct TextModule {
  int abi;
  const char* build;       // the project's version it was built as
  std::size_t style_size;  // what the module was built with
  // Lays `utf8` out in width x height by `style` and draws it into `ink` (width x height,
  // 1 ink, 0 paper); `warn` hears what the engine warns of. False with `error` as
  // Engine::layout gives it.
  bool (*draw)(const std::string& utf8, const Style& style, int width, int height,
               std::vector<uint8_t>& ink, std::string& error,
               void (*warn)(const std::string& message));
  bool (*parse_align)(const std::string& name, Align& align);
  bool (*parse_valign)(const std::string& name, VAlign& valign);
};

// Where the tool remembers the fonts of the families it looked up, so that its next command
// naming one starts no fontconfig: the user's cache folder ($XDG_CACHE_HOME, else ~/.cache),
// or "" where there is none.
inline std::string family_cache_file() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache && cache[0] == '/') return std::string(cache) + "/epd/families";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/epd/families";
  return "";
}

// The table: linked in, or the module loaded on first use; nullptr with the reason in `error`
// when the module cannot be loaded.
const TextModule* text_module(std::string& error);

}  // namespace detail
}  // namespace text
}  // namespace epd29

// The module's one entry point.
extern "C" __attribute__((visibility("default"))) const epd29::text::detail::TextModule*
epd29_text_module();

#endif
