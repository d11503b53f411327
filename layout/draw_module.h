// `epd draw` behind a table of functions, for the epd tool: linked in, or loaded from the module
// epd29-draw.so when a layout is first drawn, so that the tool's other commands start none of
// what the layout documents need (the text libraries, libqrencode, toml++). Internal to the
// tool.
#ifndef EPD29_LAYOUT_DRAW_MODULE_H
#define EPD29_LAYOUT_DRAW_MODULE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace epd29 {
namespace layout {
namespace detail {

// Raised whenever the table or the types it passes change, so that a module of another build
// is refused rather than called.
constexpr int kDrawModuleAbi = 1;

// One layout to draw: from a file, or a document given whole (standard input), with the
// caller's values over the document's own.
struct DrawJob {
  std::string file;      // "" where `document` is the layout
  std::string document;  // JSON, its files allowed (it came from the command line)
  std::vector<std::pair<std::string, std::string>> sets;
  std::function<void(const std::string&)> warn_layout;  // what the layout warns of
  std::function<void(const std::string&)> warn_text;    // what the text engine warns of
};

struct Drawn {
  enum class Fault {
    None,
    Document,  // the document was refused: `message` is the refusal with its JSON path
    Set,       // a value was refused: `set_name` is its name, `message` why
    Render,    // it could not be drawn: `message` with the element's path
  };
  Fault fault = Fault::None;
  std::string set_name;
  std::string message;
  bool portrait = false;
  std::vector<uint8_t> frame;  // the panel's frame, as the canvas holds it
};

struct DrawModule {
  int abi;
  const char* build;  // the project's version it was built as
  std::size_t job_size;
  std::size_t drawn_size;
  std::size_t max_document_bytes;  // what a document may be, read from standard input
  void (*draw)(const DrawJob& job, Drawn& drawn);
};

// The table: linked in, or the module loaded on first use; nullptr with the reason in `error`
// when the module cannot be loaded.
const DrawModule* draw_module(std::string& error);

}  // namespace detail
}  // namespace layout
}  // namespace epd29

// The module's one entry point.
extern "C" __attribute__((visibility("default"))) const epd29::layout::detail::DrawModule*
epd29_draw_module();

#endif
