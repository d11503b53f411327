// The draw module loaded when the epd tool first draws a layout, so that its other commands map
// none of the libraries the layout documents need.
#include <cstring>
#include <mutex>

#include "layout/draw_module.h"
#include "util/own_part.h"

namespace epd29 {
namespace layout {
namespace detail {

namespace {

bool fits(const DrawModule& table) {
  return table.abi == kDrawModuleAbi && !std::strcmp(table.build, EPD_DRAW_MODULE_BUILD) &&
         table.job_size == sizeof(DrawJob) && table.drawn_size == sizeof(Drawn);
}

const DrawModule* load(std::string& why) {
  const DrawModule* table = epd29::util::load_own_module<DrawModule>(
      EPD_DRAW_MODULE_BUILT, EPD_DRAW_MODULE_FROM_PROGRAM, EPD_DRAW_MODULE_INSTALLED,
      "epd29_draw_module", fits, why);
  if (!table && why.empty())
    why = "its layout documents are not installed (" EPD_DRAW_MODULE_INSTALLED " is missing)";
  return table;
}

}  // namespace

const DrawModule* draw_module(std::string& error) {
  static std::once_flag once;
  static const DrawModule* table = nullptr;
  static std::string why;
  std::call_once(once, [] { table = load(why); });
  if (!table) error = why;
  return table;
}

}  // namespace detail
}  // namespace layout
}  // namespace epd29
