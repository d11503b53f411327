// `epd serve`: a sign fed over the network. It takes pictures, text, clear and options from an
// MQTT broker (and, when asked, from a local HTTP interface), shows the newest on the panel,
// keeps the panel asleep between updates and reports its state back to the broker.
#ifndef EPD_SERVE_SERVE_H
#define EPD_SERVE_SERVE_H

#include <cstddef>
#include <optional>
#include <string>

namespace epdtool {

// `epd serve ...`: argv[0] is "serve"; the config file's [epd] keys that serve takes are its
// defaults, its [wiring] the panel's. Returns the exit status: 0 after a stop by SIGTERM or
// SIGINT, 2 for bad usage.
int serve_main(int argc, char** argv, const std::optional<std::string>& config_file);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). On false, `where` is the offset of the first bad byte.
bool valid_utf8(const std::string& bytes, std::size_t& where);

}  // namespace epdtool

#endif
