// The config file the epd tool and the Python module read: the panel's wiring ([wiring]) and
// the tool's own defaults ([epd]), in TOML. It reads and checks the file and says what is
// wrong with the file's name, the line and the key; it prints nothing. What a key of [epd]
// means is the front end's to decide: the tool takes its long options there.
#ifndef EPD29_CONFIG_CONFIG_H
#define EPD29_CONFIG_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "epd/wiring.h"

namespace epd29 {

// A config file is a few lines; anything past this is not one (and /dev/zero is never read to
// its end).
constexpr std::size_t kConfigMaxBytes = 64 * 1024;

// One key of the front end's table, as written.
struct ConfigValue {
  enum class Kind { Boolean, Integer, String };
  std::string key;
  Kind kind = Kind::String;
  bool boolean = false;
  int64_t integer = 0;
  std::string string;
  int line = 0;
  std::string written;  // the value as the file writes it, for messages: "0x5A", "\"fs\""

  // The value as it would be given on a command line: "true", "90", "atkinson".
  std::string text() const;
};

struct Config {
  std::string path;  // the file read; empty when there is none
  Wiring wiring;     // today's wiring where the file names none
  bool has_wiring = false;
  std::vector<ConfigValue> defaults;  // the keys of [epd], in the file's order
};

// The file used when none is named: $XDG_CONFIG_HOME/epd/epd.toml (~/.config/epd/epd.toml
// when XDG_CONFIG_HOME is unset or not absolute) when it exists, else /etc/epd.toml when it
// exists, else none ("").
std::string default_config_path();

// Reads and checks a config file. False, with `error` naming the file and, where it lies in
// the file, the line and the key ("epd.toml:3: [wiring] reset = 99: use a GPIO line from 0 to
// 53, not 99"), for a file that cannot be read, is not TOML, has an unknown table or a key of
// [wiring] it does not know, or a value that cannot be.
bool read_config(const std::string& path, Config& config, std::string& error);

}  // namespace epd29

#endif
