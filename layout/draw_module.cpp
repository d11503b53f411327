// The table the epd tool draws layouts through, built both into the module epd29-draw.so and
// into the tool that links the layout library anyway (epd-serve).
#include "layout/draw_module.h"

#include "layout/layout.h"
#include "text/text_module.h"

namespace epd29 {
namespace layout {
namespace detail {

namespace {

void draw(const DrawJob& job, Drawn& drawn) {
  drawn = Drawn{};
  Layout layout;
  Result result;
  if (job.file.empty()) {
    Source source;
    source.files = true;
    result = layout.parse(job.document, Format::Json, source);
  } else {
    result = layout.load(job.file);
  }
  if (!result) {
    drawn.fault = Drawn::Fault::Document;
    drawn.message = result.text();
    return;
  }
  for (const auto& [name, value] : job.sets) {
    result = layout.set(name, value);
    if (!result) {
      drawn.fault = Drawn::Fault::Set;
      drawn.set_name = name;
      drawn.message = result.message;
      return;
    }
  }
  layout.set_warn([&job](const std::string& message) {
    if (job.warn_layout) job.warn_layout(message);
  });
  text::Engine engine([&job](const std::string& message) {
    if (job.warn_text) job.warn_text(message);
  });
  engine.set_family_cache(text::detail::family_cache_file());
  Canvas canvas = layout.canvas();
  result = layout.render(canvas, engine);
  if (!result) {
    drawn.fault = Drawn::Fault::Render;
    drawn.message = result.text();
    return;
  }
  drawn.portrait = layout.portrait();
  drawn.frame.assign(canvas.data(), canvas.data() + canvas.size());
}

const DrawModule table{kDrawModuleAbi, EPD_DRAW_MODULE_BUILD, sizeof(DrawJob),
                       sizeof(Drawn),  kMaxDocumentBytes,     draw};

}  // namespace

#ifdef EPD_DRAW_MODULE_LINKED
// Linked into the program: the table is this one, and the loader is not linked.
const DrawModule* draw_module(std::string&) { return &table; }
#endif

}  // namespace detail
}  // namespace layout
}  // namespace epd29

const epd29::layout::detail::DrawModule* epd29_draw_module() {
  return &epd29::layout::detail::table;
}
