// The epd tool's side of the config file: where it is (--config FILE, before or after the
// command, or the default file), and its [epd] table taken as the defaults of the tool's own
// long options, which the command line then overrides.
#ifndef EPD_CLI_CONFIG_H
#define EPD_CLI_CONFIG_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/usage.h"
#include "config/config.h"

namespace epdtool {

// Takes --config FILE or --config=FILE out of the arguments (after the program's name, up to
// a "--"): `rest` gets the others, the very strings of argv (a command may still overwrite
// them in place, as epd serve hides a password). False, with `error`, for a --config without
// a file or given twice.
bool take_config_option(int argc, char** argv, std::vector<char*>& rest,
                        std::optional<std::string>& file, std::string& error);

// Reads the named file, or the default one where there is one (see epd29::default_config_path).
bool load_config(const std::optional<std::string>& named, epd29::Config& config,
                 std::string& error);

// Takes one option as the command line gives it: its long name and value ("" for a flag).
using TakeOption =
    std::function<bool(const std::string& name, const std::string& value, std::string& error)>;

// Hands each key of [epd] that `command` takes to `take`, in the file's order, and those of the
// other commands' options to `check`, so that a bad value is found whatever the command.
// False, with `error` naming the file, the line and the key, for a key that is no option of
// the tool's, or a value the option does not take.
bool apply_config_defaults(const epd29::Config& config, const usage::Command& command,
                           const TakeOption& take, const TakeOption& check, std::string& error);

}  // namespace epdtool

#endif
