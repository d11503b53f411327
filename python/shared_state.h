// The Python module's refreshes, through the panel's state file where the Panel has one: the
// update transaction the epd tool uses (state/update.h), so that a partial refresh in one
// process starts from the picture another process showed, and the refresh is chosen by the
// same policy (auto: partial from a known picture, full after full_every partials in a row).
#ifndef EPD29_PYTHON_SHARED_STATE_H
#define EPD29_PYTHON_SHARED_STATE_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "epd/panel.h"
#include "hal/lgpio_port.h"

namespace epd29py {

enum class StateShow {
  Shown,         // or the panel failed: the session's fault says which
  Refused,       // the path holds something that is not a state file; nothing was sent
  Busy,          // another program kept the state locked past the bound; nothing was sent
  Unrecordable,  // the state can neither be written nor marked out of date; nothing was sent
};

// Shows `frame` on `session`: with `asked` (none: auto) under the policy, from the picture the
// state file at `path` holds ("" for none: from what this session showed, `own_partials`
// counting its partial refreshes in a row). `notes` gets what a program should hear (a
// damaged state, a wait for another program), `error` the sentence for the refusals.
StateShow show_with_state(epd29::Panel& session, const std::string& path, const uint8_t* frame,
                          std::optional<epd29::Refresh> asked, uint32_t full_every,
                          uint32_t& own_partials,
                          std::vector<std::pair<epd29::LogLevel, std::string>>& notes,
                          std::string& error);

}  // namespace epd29py

#endif
