// A panel controller's command sequences, apart from the session that runs them: what to send
// for each kind of refresh, for the partial windows, to wake the panel and to put it to sleep.
// A controller sends through the session's link (epd/link.h) and keeps nothing itself, so one
// instance serves every session. Another controller is one more implementation of this
// interface and a row in the panel models (epd/model.h) that names it.
#ifndef EPD29_EPD_CONTROLLER_H
#define EPD29_EPD_CONTROLLER_H

#include <cstdint>

#include "epd/link.h"
#include "epd/model.h"

namespace epd29 {

// One window of a partial refresh: x in pixels (a multiple of 8), its first row, its width in
// pixels (a multiple of 8) and its rows, and rows * width / 8 bytes of picture.
struct Window {
  uint32_t x, y;
  const uint8_t* bytes;
};

class Controller {
 public:
  virtual ~Controller() = default;
  // The whole refresh of a frame image (the model's frame bytes, rows as the full set-up takes
  // them): the set-up, the transfers and the update. A partial refresh starts from `previous`;
  // without one, it makes the frame the base of later partial refreshes.
  virtual void show(Link& link, const uint8_t* frame, Refresh refresh,
                    const uint8_t* previous) const = 0;
  // Windows of one size and one partial refresh, after a full refresh set the base.
  virtual void windows(Link& link, const Window* windows, int count, uint32_t rows,
                       uint32_t width) const = 0;
  // Wakes the panel and lets a refresh still running end, so that the next command is taken.
  virtual void wake(Link& link) const = 0;
  // The deep-sleep command of an awake panel.
  virtual void sleep(Link& link) const = 0;
  // The reset pulse alone, which ends a refresh the panel may still be busy with; no wait.
  virtual void reset(Link& link) const = 0;
};

// The controller of a panel model.
const Controller& controller_of(const PanelModel& model);

}  // namespace epd29

#endif
