// The `epd` tool's state file: the picture the panel shows and the number of partial updates
// since the last full one, so that a partial refresh can send the previous picture too.
#ifndef EPD_CLI_STATE_H
#define EPD_CLI_STATE_H

#include <cstdint>
#include <string>
#include <vector>

namespace epdtool {

// File layout: "EPDSTATE", version (u32, little-endian) 1, partial count (u32), then one
// frame image of 4736 bytes. Any other size or header is not ours.
constexpr char kStateMagic[8] = {'E', 'P', 'D', 'S', 'T', 'A', 'T', 'E'};
constexpr uint32_t kStateVersion = 1;
constexpr std::size_t kStateHeaderBytes = 16;
constexpr std::size_t kStateBytes = kStateHeaderBytes + 4736;

struct PanelState {
  std::vector<uint8_t> frame;  // 4736 bytes
  uint32_t partials = 0;       // partial updates in a row since the last full refresh
};

enum class StateRead { Ok, Missing, Truncated, Foreign, Unreadable };

// Reads the state; anything but Ok leaves `state` empty and `why` saying what was found.
StateRead read_state(const std::string& path, PanelState& state, std::string& why);
// Writes it under a temporary name beside `path` (creating the folder) and renames it.
bool write_state(const std::string& path, const PanelState& state, std::string& error);
// Removes it: the panel no longer shows what it says.
void remove_state(const std::string& path);

// $XDG_STATE_HOME/epd/panel.state, else ~/.local/state/epd/panel.state. Empty, with `error`
// saying why, when neither variable gives a usable folder.
std::string default_state_path(std::string& error);

}  // namespace epdtool

#endif
