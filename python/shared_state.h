// The Python module's refreshes through the panel's state file, the one the epd tool keeps: a
// partial refresh in one process starts from the picture another process showed. The state
// is locked from before it is read until it holds the new picture, marked before the first
// byte goes to the panel, and forgotten when the panel fails, as the tool does it.
#ifndef EPD29_PYTHON_SHARED_STATE_H
#define EPD29_PYTHON_SHARED_STATE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "epd/panel.h"
#include "hal/lgpio_port.h"

namespace epd29py {

enum class StateShow {
  Shown,    // or the panel failed: the session's fault says which
  Refused,  // the path holds something that is not a state file; nothing was sent
  Busy,     // another program kept the state locked past the bound; nothing was sent
};

// Shows `frame` on `session` with `refresh`, a partial one from the picture the state file at
// `path` holds (a full refresh that makes the picture the base where it holds none that can
// be trusted). `notes` gets what a program should hear (a damaged state, a wait for another
// program), `error` the sentence for Refused and Busy.
StateShow show_with_state(epd29::Panel& session, const std::string& path, const uint8_t* frame,
                          epd29::Refresh refresh,
                          std::vector<std::pair<epd29::LogLevel, std::string>>& notes,
                          std::string& error);

}  // namespace epd29py

#endif
