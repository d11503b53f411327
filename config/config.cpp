/*
 * Finds, reads and checks the TOML config file, turning [wiring] into a Wiring and [epd] into a
 * list of typed values. read_config drives it: read_text loads the text, toml++ parses it from
 * memory, take_wiring checks and stores one wiring key at a time, and check_wiring judges the
 * combined result after the loop. The same text is kept beside the parsed tree because error
 * messages quote values as they were typed, which as_written recovers from source positions.
 * Failures come back as false with a message; the first one ends the read.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/files.h"

namespace epd29 {

namespace {

// True for whatever stat can reach, a directory included; whether it is a regular file is left to
// read_text, so a wrong kind of file gives an error instead of being passed over. A dangling
// symlink counts as absent.
bool exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The whole file, refused when it is not a regular file (a FIFO would block, a device never
// end) or longer than a config file can be.
bool read_text(const std::string& path, std::string& text, std::string& error) {
  const util::ReadResult read = util::read_regular(path, kConfigMaxBytes, true, text);
  switch (read.kind) {
    case util::ReadResult::Kind::Ok: break;
    case util::ReadResult::Kind::Missing:
    case util::ReadResult::Kind::Failed:
      error = path + ": cannot read the config file (" + std::strerror(read.error) + ")";
      return false;
    case util::ReadResult::Kind::NotRegular:
      error = path + ": not a config file (not a regular file)";
      return false;
  }
  // A file of exactly 65536 bytes still passes; only a longer one is refused.
  if (text.size() > kConfigMaxBytes) {
    error = path + ": not a config file (longer than " + std::to_string(kConfigMaxBytes / 1024) +
            " KiB)";
    return false;
  }
  return true;
}

std::string where(const std::string& path, const toml::node& node) {
  return path + ":" + std::to_string(node.source().begin.line);
}

// The value as the file writes it ("90.0", "0x1F", "1e400"), from the node's place in the
// file's text, or "" where that place is not one line of it. toml++ counts columns in
// characters, not bytes.
std::string as_written(const std::string& text, const toml::node& node) {
  const toml::source_region& at = node.source();
  if (at.begin.line == 0 || at.begin.line != at.end.line || at.end.column <= at.begin.column)
    return "";
  std::size_t i = 0;
  for (toml::source_index line = 1; line < at.begin.line; line++) {
    i = text.find('\n', i);
    if (i == std::string::npos) return "";
    i++;
  }
  // Moves i forward by whole UTF-8 characters, skipping continuation bytes (10xxxxxx). It fails if
  // the line or the text ends before the columns are used up.
  auto advance = [&](toml::source_index columns) {
    for (; columns > 0 && i < text.size() && text[i] != '\n'; columns--) {
      i++;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) i++;
    }
    return columns == 0;
  };
  // Columns start at 1 and the end column is one past the value: in "reset = 99" the value runs
  // from column 9 to 11, so this skips 8 characters and the next call takes 2.
  if (!advance(at.begin.column - 1)) return "";
  const std::size_t start = i;
  if (!advance(at.end.column - at.begin.column)) return "";
  return text.substr(start, i - start);
}

// The value for a message: a string quoted as "...", anything else as the file writes it.
std::string shown(const std::string& text, const toml::node& node) {
  // Strings are shown from their parsed value, so escapes appear already decoded.
  if (const auto* s = node.as_string()) return "\"" + s->get() + "\"";
  if (!node.is_table() && !node.is_array()) {
    const std::string written = as_written(text, node);
    if (!written.empty()) return written;
  }
  if (const auto* i = node.as_integer()) return std::to_string(i->get());
  if (const auto* b = node.as_boolean()) return b->get() ? "true" : "false";
  if (const auto* f = node.as_floating_point()) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", f->get());
    return text;
  }
  if (node.is_table()) return "a table";
  if (node.is_array()) return "an array";
  return "a date or time";
}

// One key of [wiring] into the wiring; false with `why` saying what it accepts.
bool take_wiring(const std::string& key, const toml::node& value, Wiring& wiring,
                 std::string& why) {
  // The range is checked in 64 bits before narrowing; otherwise 4294967313 would wrap to 17 and
  // pass as a valid line. A float such as 17.0 or a quoted "17" is not an integer node and is
  // refused, leaving the field untouched.
  auto whole = [&](int32_t& into, int64_t low, int64_t high, const std::string& accepts) {
    const auto* number = value.as_integer();
    if (!number || number->get() < low || number->get() > high) {
      why = accepts;
      return false;
    }
    into = static_cast<int32_t>(number->get());
    return true;
  };
  const std::string line = "use a GPIO line from 0 to " + std::to_string(kMaxGpio);
  if (key == "reset") return whole(wiring.reset, 0, kMaxGpio, line);
  if (key == "dc") return whole(wiring.dc, 0, kMaxGpio, line);
  if (key == "busy") return whole(wiring.busy, 0, kMaxGpio, line);
  if (key == "spi_hz") {
    return whole(wiring.spi_hz, 1, kMaxSpiHz,
                 "use an SPI clock in Hz, a whole number from 1 to " + std::to_string(kMaxSpiHz));
  }
  if (key == "chip") {
    const std::string accepts =
        "use \"auto\" (by board) or a GPIO chip number from 0 to " + std::to_string(kMaxChip);
    // An integer is settled here, in range or not; only other types go on to the string form.
    if (value.is_integer()) return whole(wiring.chip, 0, kMaxChip, accepts);
    const auto* text = value.as_string();
    if (text && parse_chip(text->get(), wiring.chip)) return true;
    why = accepts;
    return false;
  }
  if (key == "spi") {
    const auto* text = value.as_string();
    if (text && parse_spi(text->get(), wiring.spi_bus, wiring.spi_channel)) return true;
    why = "use \"BUS.CHANNEL\", as \"0.0\" for /dev/spidev0.0";
    return false;
  }
  // read_config looks for the leading words "unknown key" to choose its message form, so the two
  // must change together.
  why = "unknown key; [wiring] takes reset, dc, busy, chip, spi and spi_hz";
  return false;
}

}  // namespace

// Built from the parsed value, not from `written`: 0x5A in the file gives "90".
std::string ConfigValue::text() const {
  switch (kind) {
    case Kind::Boolean: return boolean ? "true" : "false";
    case Kind::Integer: return std::to_string(integer);
    case Kind::String: return string;
  }
  return "";
}

// An absolute XDG_CONFIG_HOME replaces HOME altogether: if it holds no epd/epd.toml, ~/.config is
// not tried and the search goes on to /etc.
std::string default_config_path() {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::string base;
  // A relative folder is ignored, as for every XDG variable.
  if (config_home && config_home[0] == '/')
    base = config_home;
  else if (home && home[0] == '/')
    base = std::string(home) + "/.config";
  if (!base.empty() && exists(base + "/epd/epd.toml")) return base + "/epd/epd.toml";
  if (exists("/etc/epd.toml")) return "/etc/epd.toml";
  return "";
}

// The config is reset first and filled as keys are accepted, so after a false return it may hold
// part of the file; use it only on true.
bool read_config(const std::string& path, Config& config, std::string& error) {
  config = Config{};
  config.path = path;
  std::string text;
  if (!read_text(path, text, error)) return false;
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& failure) {
    error = path + ":" + std::to_string(failure.source().begin.line) +
            ": not valid TOML: " + std::string(failure.description());
    return false;
  }
  std::vector<std::pair<std::string, int>> wiring_keys;
  for (auto&& [name, node] : root) {
    const std::string table(name.str());
    if (table != "wiring" && table != "epd") {
      error =
          where(path, node) + ": unknown table [" + table + "]; the file takes [wiring] and [epd]";
      return false;
    }
    // Null when the name is given a plain value, as in "wiring = 3".
    const toml::table* keys = node.as_table();
    if (!keys) {
      error = where(path, node) + ": " + table + " must be a table ([" + table +
              "] and its keys below it)";
      return false;
    }
    for (auto&& [key_name, value] : *keys) {
      const std::string key(key_name.str());
      const std::string at = where(path, value) + ": [" + table + "] " + key;
      if (table == "wiring") {
        std::string why;
        if (!take_wiring(key, value, config.wiring, why)) {
          // An unknown key is reported without its value, since the value is not what is wrong; a
          // bad value is quoted, as in "[wiring] reset = 99: use a GPIO line ...".
          error = at +
                  (why.rfind("unknown key", 0) == 0 ? ": " : " = " + shown(text, value) + ": ") +
                  why;
          return false;
        }
        // The line is remembered because check_wiring, run after the loop, names only a key.
        wiring_keys.emplace_back(key, static_cast<int>(value.source().begin.line));
        config.has_wiring = true;
        continue;
      }
      ConfigValue entry;
      entry.key = key;
      entry.line = static_cast<int>(value.source().begin.line);
      entry.written = shown(text, value);
      if (const auto* b = value.as_boolean()) {
        entry.kind = ConfigValue::Kind::Boolean;
        entry.boolean = b->get();
      } else if (const auto* i = value.as_integer()) {
        entry.kind = ConfigValue::Kind::Integer;
        entry.integer = i->get();
      } else if (const auto* s = value.as_string()) {
        entry.kind = ConfigValue::Kind::String;
        entry.string = s->get();
      } else {
        // Floats, dates, arrays and nested tables end up here.
        error = at + " = " + shown(text, value) + ": use a string, a whole number or true/false";
        return false;
      }
      config.defaults.push_back(entry);
    }
  }
  // toml++ keeps a table's keys sorted by name; the file's order is the one its reader knows.
  std::stable_sort(config.defaults.begin(), config.defaults.end(),
                   [](const ConfigValue& a, const ConfigValue& b) { return a.line < b.line; });
  // Each value was in range; together they must still make a wiring (no line used twice).
  std::string key, why;
  if (!check_wiring(config.wiring, key, why)) {
    // Stays 0 when the key named by check_wiring is not in the file, as when a given line clashes
    // with a default one; the message then leaves the line number out.
    int line = 0;
    for (const auto& given : wiring_keys) {
      if (given.first == key) line = given.second;
    }
    error = path + (line ? ":" + std::to_string(line) : "") + ": [wiring] " + key + ": " + why;
    return false;
  }
  return true;
}

}  // namespace epd29
