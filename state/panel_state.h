// The panel's state file: the picture the panel shows and the number of partial updates since
// the last full one, kept between programs so that a partial refresh in one starts from the
// picture another showed. It owns the file's format, its checks, its lock and its atomic
// writes; it prints nothing (what a caller should say comes back as text) and touches no
// hardware.
#ifndef EPD29_STATE_PANEL_STATE_H
#define EPD29_STATE_PANEL_STATE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "epd/model.h"

namespace epd29 {

// File layout, little-endian: "EPDSTATE", version (u32) 3, the panel model's id (u32, see
// "epd/model.h"), flags (u32: bit 0 an update under way), partial count (u32), the frame image
// (the model's frame bytes), CRC-32 of everything before it. Version 2 is the same without the
// model, which was always the 2.9-inch panel: it is still read. Version 1 had no flags and no
// checksum: 16 header bytes and the frame.
constexpr char kStateMagic[8] = {'E', 'P', 'D', 'S', 'T', 'A', 'T', 'E'};
constexpr uint32_t kStateVersion = 3;
constexpr std::size_t kStateFrameBytes = kModel.frame_bytes;
constexpr std::size_t kStateHeaderBytes = 24;
constexpr std::size_t kStateBytes = kStateHeaderBytes + kStateFrameBytes + 4;
constexpr std::size_t kStateV2Bytes = kStateBytes - 4;
constexpr std::size_t kStateV1Bytes = 16 + kStateFrameBytes;

// How long an update waits for another one to finish with the state. An update holds the lock
// from before its first byte to the panel until its state is written: about 3 s on a working
// panel (a full refresh of 2 s, the set-up and the sleep), and one whose panel stops answering
// gives up at its first busy wait, after 10 s. A minute is well past the worst case, even for
// a queue of a few updates, and still short enough that a stuck program is noticed.
constexpr std::chrono::milliseconds kStateLockWait{60000};

struct PanelState {
  std::vector<uint8_t> frame;  // kStateFrameBytes: the picture the panel shows
  uint32_t partials = 0;       // partial updates in a row since the last full refresh
};

// What a state file says about the panel.
enum class StateCheck {
  Ok,            // the picture the panel shows; a partial refresh may start from it
  Missing,       // no state file yet
  Damaged,       // empty, cut short, too long, or its checksum does not match
  OtherVersion,  // written by an older or newer program
  OtherModel,    // written for another panel model than this build drives
  UnderWay,      // an update began and never finished: the panel may show anything
};

// The bytes of a state file; `under_way` marks an update that has begun.
std::vector<uint8_t> encode_state(const PanelState& state, bool under_way);
// Checks the bytes of a file; `state` holds them only when the answer is Ok. `why` says what
// was found otherwise ("damaged (checksum mismatch)", ...).
StateCheck decode_state(const uint8_t* bytes, std::size_t size, PanelState& state,
                        std::string& why);

// One program's use of a state file, from its lock to its release (at destruction).
class StateFile {
 public:
  enum class Open {
    Ok,          // locked, read and checked
    Refused,     // something at the path is not a state file: it is left untouched
    Busy,        // another program kept the lock past the wait
    Unlockable,  // the lock or the folder could not be made (read-only, no permission)
  };

  explicit StateFile(std::string path, std::chrono::milliseconds wait = kStateLockWait);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // Looks at what is at the path (a symbolic link is followed to its target), creates the
  // folder, takes the lock (waiting up to the bound; `waiting` is called once with a sentence
  // when it has to wait), reads and checks the state and removes the temporary files of
  // updates cut short. Anything but Ok sets `error` to a sentence naming the path. `stop`, when
  // given, is asked between tries of the lock: true gives up the wait (Busy, and stopped()).
  Open open(std::string& error, const std::function<void(const std::string&)>& waiting = {},
            const std::function<bool()>& stop = {});

  // Whether the last open() gave up its wait because `stop` said so.
  bool stopped() const { return stopped_; }
  StateCheck check() const { return check_; }
  // What was found when check() is not Ok, for a note.
  const std::string& why() const { return why_; }
  // The state read; its frame is empty unless check() is Ok.
  const PanelState& state() const { return state_; }
  // The file the state lives in, its links followed.
  const std::string& path() const { return path_; }

  // Records that an update has begun, before its first byte goes to the panel, so that a
  // program killed during the refresh leaves a state that says so.
  bool begin_update(std::string& error);
  // Records the picture the panel now shows, ending the update.
  bool finish_update(const uint8_t* frame, uint32_t partials, std::string& error);
  // Removes the state: what the panel shows is no longer known. Where the folder lets nothing
  // be removed or replaced, the state is marked in place as an update under way instead. True
  // when no state that could be trusted is left.
  bool forget();
  // Marks the state at the path, in place, as an update under way that never finished, so that
  // no later update trusts it; for a folder where nothing can be replaced (and without the
  // lock, which could not be had there). True when no trusted state is left (none was there).
  bool mark_untrusted(std::string& error);

 private:
  bool write(const std::vector<uint8_t>& bytes, std::string& error);
  void remove_leftovers();

  std::string given_, path_;
  std::chrono::milliseconds wait_;
  int lock_fd_ = -1;
  bool stopped_ = false;
  StateCheck check_ = StateCheck::Missing;
  std::string why_;
  PanelState state_;
};

// What a state check means for the next update, as a note ("the state file X is damaged
// (checksum mismatch)"); empty for Ok.
std::string describe_state(StateCheck check, const std::string& path, const std::string& why);

// $XDG_STATE_HOME/epd/panel.state, else ~/.local/state/epd/panel.state: the file the epd tool
// and the Python module share by default. Empty, with `error` saying why, when neither variable
// gives an absolute folder.
std::string default_state_path(std::string& error);

}  // namespace epd29

#endif
