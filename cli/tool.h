// The `epd` command line: show, render, text, clear and sleep. Messages go to standard error
// and start with "epd: "; standard output carries only a picture asked for with "-o -".
#ifndef EPD_CLI_TOOL_H
#define EPD_CLI_TOOL_H

#include <cstdint>
#include <optional>
#include <string>

#include "cli/panel.h"
#include "state/panel_state.h"

namespace epdtool {

// Exit statuses.
constexpr int kExitDone = 0;
constexpr int kExitPanel = 1;  // the panel failed
constexpr int kExitUsage = 2;  // bad usage, or an input that cannot be used

// The whole program; returns its exit status.
int epd_main(int argc, char** argv);

struct RefreshChoice {
  Refresh refresh;
  std::string note;  // why it is not the one asked for or expected, or empty
};
// The refresh for an update: `asked` when it is full or fast; otherwise partial when the state
// file held the previous picture and fewer than `full_every` partial updates (0: no limit)
// came in a row, full when not.
RefreshChoice choose_refresh(std::optional<Refresh> asked, epd29::StateCheck check,
                             const std::string& why, uint32_t partials, uint32_t full_every,
                             const std::string& path);

}  // namespace epdtool

#endif
