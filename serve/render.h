// Pictures and text into the panel's frame, with a look. Slow work (a large picture, an SVG,
// long text): it runs on the sign's decoding thread, never on a network thread.
#ifndef EPD_SERVE_RENDER_H
#define EPD_SERVE_RENDER_H

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "serve/settings.h"
#include "text/typeset.h"

namespace epdtool::serve {

class Renderer {
 public:
  // A picture in any format the pipeline decodes; false with `error` when it cannot be shown.
  bool image(std::string_view payload, const Look& look, std::vector<uint8_t>& frame,
             std::string& error);
  // Runs `draw` with the text engine, one thread at a time (a layout's text).
  template <typename Draw>
  auto with_engine(Draw draw) {
    std::lock_guard<std::mutex> hold(text_mutex_);
    return draw(text_engine_);
  }
  // UTF-8 text, laid out as epd text does.
  bool text(std::string_view payload, const Look& look, std::vector<uint8_t>& frame,
            std::string& error);

 private:
  // One engine for all texts, its fonts loaded once; it serves one thread at a time.
  std::mutex text_mutex_;
  epd29::text::Engine text_engine_;
};

}  // namespace epdtool::serve

#endif
