// One update of the panel through its state file, the same for every front end (the epd tool,
// the Python module, epd serve): take the lock, read and check the state, choose the refresh,
// mark the update as under way, show the frame, and record what the panel now shows (or
// forget it when the panel failed). The refresh itself is the caller's: this library touches
// no hardware and prints nothing; what a program should say comes back as notes.
//
// The state is never left stale: an update that cannot record what it shows marks the old
// state in place as not to be trusted, and where even that cannot be done it refuses before
// anything is sent to the panel.
#ifndef EPD29_STATE_UPDATE_H
#define EPD29_STATE_UPDATE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "epd/model.h"
#include "state/panel_state.h"

namespace epd29 {

// How many partial refreshes in a row an update allows before it makes a full one, unless the
// front end is told otherwise.
constexpr uint32_t kFullEvery = 10;
// The largest full_every a front end takes.
constexpr uint32_t kMaxFullEvery = 1000000;

struct RefreshPolicy {
  // Full or Fast: that one, always. Partial, or none ("auto"): partial where the picture the
  // panel shows is known and fewer than full_every partial updates came in a row, else full.
  std::optional<Refresh> asked;
  uint32_t full_every = kFullEvery;  // 0: no limit
  // How the front end names full_every in the note of a forced full refresh ("--full-every").
  std::string full_every_name = "--full-every";
};

struct RefreshChoice {
  Refresh refresh;
  std::string note;  // why it is not the one asked for or expected, or empty
};

// The refresh for an update from what the state file says (`path` names it in the note).
RefreshChoice choose_refresh(const RefreshPolicy& policy, StateCheck check, const std::string& why,
                             uint32_t partials, const std::string& path);

struct UpdateNote {
  enum class Kind {
    Info,        // expected: no state yet, a full refresh after full_every, a wait for the lock
    Untrusted,   // the state could not be used: damaged, another version, no lock
    Unrecorded,  // what was shown could not be recorded: the next update will be a full one
  };
  Kind kind;
  std::string text;
};

struct UpdateOutcome {
  enum class Status {
    Shown,         // the panel took the frame
    Skipped,       // the skip check said the panel shows it already: nothing was sent
    PanelFailed,   // the show callback failed (error is its message); the state is forgotten
    Refused,       // the path holds something that is not a state file: nothing was sent
    Busy,          // another program kept the lock past the wait: nothing was sent
    Stopped,       // the stop check ended the wait for the lock: nothing was sent
    Unrecordable,  // neither a new state nor a mark on the old one can be written: nothing sent
  };
  Status status = Status::Shown;
  Refresh refresh = Refresh::Full;  // the refresh chosen (for Shown and PanelFailed)
  uint32_t partials = 0;            // the partial updates in a row the state now counts
  std::vector<UpdateNote> notes;    // in the order they happened
  std::string error;                // a sentence for every status but Shown and Skipped
};

struct UpdateRequest {
  std::string path;  // the state file; "" for none
  RefreshPolicy policy;
  std::chrono::milliseconds lock_wait = kStateLockWait;
  // What the program itself knows the panel shows (nullptr: nothing) and the partial updates
  // in a row since, for an update without a state file to tell (none given, or none usable).
  const uint8_t* own_picture = nullptr;
  uint32_t own_partials = 0;
  // Called once, with a sentence, when the update has to wait for the lock ("waiting for
  // another program ..."): a status to show.
  std::function<void(const std::string&)> waiting;
  // Asked between tries of the lock: true gives up the wait (Stopped).
  std::function<bool()> stop;
  // Asked once the state is read, with the picture it holds when it can be trusted (else
  // nullptr): true when the panel shows the frame already and nothing should be sent.
  std::function<bool(const uint8_t* shown)> skip;
  // Called just before the first byte goes to the panel.
  std::function<void()> starting;
};

// The refresh: `refresh` as chosen, from `previous` (the picture the panel shows, nullptr when
// it is not known). False, with `error`, when the panel failed.
using ShowFrame = std::function<bool(Refresh refresh, const uint8_t* previous, std::string& error)>;

// The whole update of `frame` (the model's frame bytes).
UpdateOutcome run_update(const UpdateRequest& request, const uint8_t* frame, const ShowFrame& show);

}  // namespace epd29

#endif
