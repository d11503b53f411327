// The `epd` tool's road to the panel: one session on the efficient link, one refresh, deep
// sleep and the release of the hardware. The driver's warnings go to standard error with the
// tool's prefix; its fault comes back as the error.
#ifndef EPD_CLI_PANEL_H
#define EPD_CLI_PANEL_H

#include <cstdint>
#include <string>

#include "epd/panel.h"
#include "epd/wiring.h"

namespace epdtool {

using Refresh = epd29::Refresh;
using epd29::refresh_name;

// Shows a frame image with the refresh and leaves the panel asleep and the hardware released.
// A partial refresh starts from `previous` (the picture the panel shows; see Panel::show).
// False, with the driver's message, when the panel failed.
bool panel_show(const uint8_t* frame, const uint8_t* previous, Refresh refresh, std::string& error,
                const epd29::Wiring& wiring = epd29::Wiring{});
// Deep sleep only, for a panel left awake; then releases the hardware.
bool panel_sleep(std::string& error, const epd29::Wiring& wiring = epd29::Wiring{});

}  // namespace epdtool

#endif
