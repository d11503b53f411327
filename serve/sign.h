// The panel and what it shows, behind one small seam: show a frame with the refresh the
// settings and the state file call for, and keep the state file in step. The state file is
// locked for each update only, so that `epd show` may take turns with the sign.
#ifndef EPD_SERVE_SIGN_H
#define EPD_SERVE_SIGN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "epd/wiring.h"
#include "serve/settings.h"

namespace epdtool::serve {

class Sign {
 public:
  Sign(std::string path, const epd29::Wiring& wiring);

  // What the last update here left; another program may have shown something since, which
  // the next update reads from the state file.
  bool known() const { return !shown_.empty(); }
  const std::vector<uint8_t>& shown() const { return shown_; }
  uint32_t partials() const { return partials_; }

  struct Result {
    bool ok = false;
    bool skipped = false;  // the panel shows this picture already
    Refresh refresh = Refresh::Full;
    std::string error, note;
  };
  // `starting` is called just before the first byte goes to the panel.
  Result show(const std::vector<uint8_t>& frame, bool full, bool retained, const Look& look,
              const std::function<void()>& starting);

 private:
  std::string path_;
  epd29::Wiring wiring_;
  std::vector<uint8_t> shown_;  // empty: not known
  uint32_t partials_ = 0;
};

}  // namespace epdtool::serve

#endif
