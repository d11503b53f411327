// The `epd` tool's road to the panel: one refresh, deep sleep and the release of the hardware,
// through the panel driver on the efficient link.
#ifndef EPD_CLI_PANEL_H
#define EPD_CLI_PANEL_H

#include <cstdint>
#include <string>

namespace epdtool {

enum class Refresh { Full, Fast, Partial };
const char* refresh_name(Refresh refresh);

// Shows a frame image with the refresh and leaves the panel asleep and the hardware released.
// A partial refresh sends `previous` (the picture the panel shows) into the second RAM plane
// and `frame` into the first, so its result never depends on what the panel kept. False, with
// the driver's message, when the panel failed.
bool panel_show(const uint8_t* frame, const uint8_t* previous, Refresh refresh,
                std::string& error);
// Deep sleep only, for a panel left awake; then releases the hardware.
bool panel_sleep(std::string& error);

}  // namespace epdtool

#endif
