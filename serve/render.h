// Pictures and text into the panel's frame, with a look. Slow work (a large picture, an SVG,
// long text): it runs on the sign's decoding thread, never on a network thread.
#ifndef EPD_SERVE_RENDER_H
#define EPD_SERVE_RENDER_H

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "serve/settings.h"
#include "text/typeset.h"

namespace epdtool::serve {

class Renderer {
 public:
  Renderer();

  // A picture in any format the pipeline decodes (the module formats in a child process that
  // ends with the decode); false with `error` when it cannot be shown.
  bool image(std::string_view payload, const Look& look, std::vector<uint8_t>& frame,
             std::string& error);
  // Runs `draw` with the text engine, one thread at a time (a layout's text).
  template <typename Draw>
  auto with_engine(Draw draw) {
    std::lock_guard<std::mutex> hold(text_mutex_);
    return draw(*engine_);
  }
  // UTF-8 text, laid out as epd text does.
  bool text(std::string_view payload, const Look& look, std::vector<uint8_t>& frame,
            std::string& error);

  // What the user should hear about the texts since the last call (a family that is not
  // installed and what is used instead), each once.
  std::vector<std::string> take_notes();

 private:
  // The family to lay out for one asked on the options topic: itself where it is installed,
  // or where fontconfig's nearest is a sans-serif; the default sans-serif where it is not.
  std::string family_for(const std::string& asked);
  void fresh_engine();

  // One engine for all texts, its fonts loaded once; it serves one thread at a time. It is
  // started afresh after kFamilies distinct families, so that names from the network cannot
  // grow it without end, nor use up its faces.
  std::mutex text_mutex_;
  std::unique_ptr<epd29::text::Engine> engine_;
  std::list<std::string> families_;            // used since the engine started
  std::map<std::string, std::string> chosen_;  // asked family -> the one laid out
  std::vector<std::string> notes_;
};

}  // namespace epdtool::serve

#endif
