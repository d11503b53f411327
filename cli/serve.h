// `epd serve`: a sign fed over the network. It takes pictures, text, clear and options from an
// MQTT broker (and, when asked, from a local HTTP interface), shows the newest on the panel,
// keeps the panel asleep between updates and reports its state back to the broker.
#ifndef EPD_CLI_SERVE_H
#define EPD_CLI_SERVE_H

#include <cstddef>
#include <string>

namespace epdtool {

// `epd serve ...`: argv[0] is "serve". Returns the exit status: 0 after a stop by SIGTERM or
// SIGINT, 2 for bad usage.
int serve_main(int argc, char** argv);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF). On false, `where` is the offset of the first bad byte.
bool valid_utf8(const std::string& bytes, std::size_t& where);

}  // namespace epdtool

#endif
