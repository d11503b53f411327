// The EPD_SIM_* environment settings of program mode (documented in sim/README.md). A value
// that is not understood is an error, never a silent default: a mistyped setting would
// otherwise give a preview that quietly differs from what was asked for.
#include <cstdlib>
#include <string>

#include "internal.h"

namespace vpanel {

namespace {

// A program's record keeps about this many recent events: enough to look back from the end
// of a run, small beside the stack's own memory.
constexpr std::size_t kProgramRecordLimit = 1 << 14;

// An unset variable and an empty one both mean the default.
std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string trimmed(const std::string& text) {
  // Text of only spaces and tabs has to return here, because npos as a start would make substr()
  // throw. Past this check the search from the end must find something too.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Turns one name from EPD_SIM_FAIL into a setting and returns false for a name it does not know,
// which the caller reports. Names add up over the list, but a repeated claim@GPIO keeps only the
// last line.
bool apply_failure(Config& config, const std::string& name) {
  struct Failure {
    const char* name;
    bool Config::*flag;
    bool value;  // what the flag becomes
  };
  // The flags differ in sense: the opens are true when they work, so failing sets them false,
  // while the read flags are set true to fail.
  static const Failure kFailures[] = {
      {"gpiochip0", &Config::chip0_opens, false}, {"gpiochip4", &Config::chip4_opens, false},
      {"spi", &Config::spi_opens, false},         {"serial", &Config::serial_opens, false},
      {"i2c", &Config::i2c_opens, false},         {"gpioread", &Config::gpio_read_fails, true},
      {"spiread", &Config::spi_read_fails, true}, {"serialread", &Config::serial_read_fails, true},
  };
  for (const Failure& failure : kFailures) {
    if (name == failure.name) {
      config.*failure.flag = failure.value;
      return true;
    }
  }
  if (name == "claim") {
    config.claims_fail = true;
    return true;
  }
  if (name == "gpiowrite") {
    config.gpio_writes_fail = true;
    return true;
  }
  if (name == "spiwrite") {
    // The same as spiwrite@1.
    config.spi_writes_fail_from = 1;
    return true;
  }
  // claim@GPIO (0..53) and spiwrite@N (1 or more).
  const std::size_t at = name.find('@');
  if (at == std::string::npos) return false;
  const std::string what = name.substr(0, at), number = name.substr(at + 1);
  // Digits only, so stoull() sees no sign or space, and at most 18 of them, which always fit an
  // unsigned long long; it therefore cannot throw.
  if (number.empty() || number.size() > 18 ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long value = std::stoull(number);
  // The range is checked before the cast, so a huge number is refused instead of wrapping into a
  // valid line.
  if (what == "claim" && value < static_cast<unsigned>(detail::kGpioCount)) {
    config.claim_fails_gpio = static_cast<int>(value);
    return true;
  }
  if (what == "gpiowrite" && value < static_cast<unsigned>(detail::kGpioCount)) {
    config.gpio_write_fails_gpio = static_cast<int>(value);
    return true;
  }
  if (what == "spiwrite" && value >= 1) {
    config.spi_writes_fail_from = value;
    return true;
  }
  return false;
}

// EPD_SIM_WIRING: "reset:5,dc:6,busy:13,spi:0.1", any of the four keys, each at most once;
// the others keep the default wiring. Each line 0 to 53 and no two the same.
bool parse_wiring(const std::string& text, PanelWiring& wiring, std::string& error) {
  const std::string accepts =
      "; use a comma-separated list of reset:GPIO, dc:GPIO, busy:GPIO (0 to 53, each line its "
      "own) and spi:BUS.CHANNEL, as reset:5,dc:6,busy:13,spi:0.1";
  // Takes one or two digits, so "05" passes and "005" does not. A number above high is stored
  // before it is refused, but only in the local w, which is then discarded.
  auto number = [](const std::string& digits, int high, int& value) {
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    value = std::atoi(digits.c_str());
    return value <= high;
  };
  // Starts from the default wiring, so keys not named keep it. The caller's wiring changes only
  // once the whole text has passed.
  PanelWiring w;
  std::string seen;
  // For "reset:5,dc:6" the first item ends at the comma at 7 and start becomes 8; the second ends
  // at the size, 12, and start becomes 13, which stops the loop.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = trimmed(text.substr(start, end - start));
    start = end + 1;
    // Skipping empty items allows a trailing comma.
    if (item.empty()) continue;
    const std::size_t colon = item.find(':');
    const std::string key = colon == std::string::npos ? item : item.substr(0, colon);
    // Only the item as a whole is trimmed, so "reset: 5" fails on the space before the digit.
    const std::string value = colon == std::string::npos ? "" : item.substr(colon + 1);
    bool ok = false;
    if (key == "reset" || key == "dc" || key == "busy") {
      int& pin = key == "reset" ? w.reset : key == "dc" ? w.dc : w.busy;
      ok = number(value, detail::kGpioCount - 1, pin);
    } else if (key == "spi") {
      const std::size_t dot = value.find('.');
      ok = dot != std::string::npos && number(value.substr(0, dot), 31, w.spi_bus) &&
           number(value.substr(dot + 1), 31, w.spi_channel);
    }
    // The commas around each key in seen make the search match whole keys. A repeat is refused
    // even when it gives the same value.
    if (!ok || seen.find("," + key + ",") != std::string::npos) {
      error = "EPD_SIM_WIRING names '" + item + "'" + accepts;
      return false;
    }
    seen += "," + key + ",";
  }
  // Checked after the loop because a single named key can also collide with the default of one
  // that was not named.
  if (w.reset == w.dc || w.reset == w.busy || w.dc == w.busy) {
    error = "EPD_SIM_WIRING is '" + text + "', which puts two of the panel's lines on one GPIO" +
            accepts;
    return false;
  }
  wiring = w;
  return true;
}

}  // namespace

// Everything is built in a local Config, so on failure result is untouched and error says which
// setting was refused.
bool config_from_env(Config& result, std::string& error) {
  Config config;
  config.out_dir = "epd-frames";
  config.busy = Busy::Realistic;
  config.real_sleep = true;
  // Besides bounding the record, a limit above 0 makes add_violation() stop keeping violations
  // after the first 1000 and only count the rest.
  config.record_limit = kProgramRecordLimit;
  config.keep_planes = false;  // the pictures are in the files

  // Read with getenv() directly, so a variable set to nothing leaves out_dir empty, just as "-"
  // does; only an unset one keeps the default folder.
  if (const char* out = std::getenv("EPD_SIM_OUT")) {
    const std::string dir = out;
    config.out_dir = dir == "-" ? "" : dir;
  }

  const std::string board = setting("EPD_SIM_BOARD");
  if (board == "pi5") {
    config.board = Board::Pi5;
  } else if (board == "unknown") {
    config.board = Board::Unknown;
  } else if (!board.empty() && board != "pi4") {
    error = "EPD_SIM_BOARD is '" + board +
            "'; use pi4 (any model but the Pi 5, the default), pi5, or unknown (the board "
            "test cannot run)";
    return false;
  }

  const std::string time = setting("EPD_SIM_TIME");
  if (time == "fast") {
    config.busy = Busy::Instant;
    config.real_sleep = false;
  } else if (!time.empty() && time != "real") {
    error = "EPD_SIM_TIME is '" + time +
            "'; use real (realistic busy times and real sleeps, the default) or fast (instant "
            "busy line, sleeps only recorded)";
    return false;
  }

  const std::string busy = setting("EPD_SIM_BUSY");
  // Has to follow EPD_SIM_TIME, which also sets busy: with fast and stuck together the line is
  // stuck and sleeps are still only recorded. The value normal leaves the choice made there.
  if (busy == "stuck") {
    config.busy = Busy::Stuck;
  } else if (!busy.empty() && busy != "normal") {
    error = "EPD_SIM_BUSY is '" + busy +
            "'; use normal (the default) or stuck (the busy line stays high once raised)";
    return false;
  }

  const std::string failures = setting("EPD_SIM_FAIL");
  for (std::size_t start = 0; start < failures.size();) {
    std::size_t end = failures.find(',', start);
    if (end == std::string::npos) end = failures.size();
    const std::string name = trimmed(failures.substr(start, end - start));
    if (!name.empty() && !apply_failure(config, name)) {
      error = "EPD_SIM_FAIL names '" + name +
              "'; use a comma-separated list of gpiochip0, gpiochip4, spi, serial, i2c, "
              "gpioread, spiread, serialread, claim, claim@GPIO (0 to 53), gpiowrite, "
              "gpiowrite@GPIO (0 to 53), spiwrite, spiwrite@N (N from 1)";
      return false;
    }
    start = end + 1;
  }

  config.trace_path = setting("EPD_SIM_TRACE");

  const std::string scale = setting("EPD_SIM_SCALE");
  if (!scale.empty()) {
    const bool digits =
        scale.size() <= 2 && scale.find_first_not_of("0123456789") == std::string::npos;
    // Anything but one or two digits becomes 0, which the range check below refuses with the same
    // message.
    const int value = digits ? std::atoi(scale.c_str()) : 0;
    if (value < 1 || value > kMaxScale) {
      error = "EPD_SIM_SCALE is '" + scale + "'; use a whole number from 1 to " +
              std::to_string(kMaxScale) + " (default 4)";
      return false;
    }
    config.scale = value;
  }

  const std::string rotate = setting("EPD_SIM_ROTATE");
  if (!rotate.empty()) {
    // Compared as text, so "090" or "+90" is refused and atoi() only sees one of the four values.
    if (rotate != "0" && rotate != "90" && rotate != "180" && rotate != "270") {
      error = "EPD_SIM_ROTATE is '" + rotate +
              "'; use 0, 90, 180 or 270 (degrees clockwise, default 0)";
      return false;
    }
    config.rotate = std::atoi(rotate.c_str());
  }

  const std::string wiring = setting("EPD_SIM_WIRING");
  // An unset or empty setting passes through as an empty list and gives the default wiring.
  if (!parse_wiring(wiring, config.wiring, error)) return false;

  const std::string strict = setting("EPD_SIM_STRICT");
  if (strict == "1") {
    config.strict = true;
  } else if (!strict.empty() && strict != "0") {
    error = "EPD_SIM_STRICT is '" + strict +
            "'; use 1 (a run that broke the panel's protocol exits with status 3) or 0 (the "
            "default)";
    return false;
  }

  result = config;
  return true;
}

}  // namespace vpanel
