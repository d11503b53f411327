/*
 * Compares wirings, checks that one can be used, and converts its chip and SPI values to and from
 * text. The parsers share one digits-only reader and write to the caller's variables only after
 * every part has passed. The wiring check stops at the first fault, so it names a single value,
 * and leaves key and why untouched when it succeeds.
 */
#include "epd/wiring.h"

#include <cstdlib>

namespace epd29 {

namespace {

// A whole number of at most `digits` decimal digits, nothing else.
bool parse_whole(const std::string& text, std::size_t digits, int32_t& value) {
  // Digits only means no sign or space gets through, so callers need test only the upper bound;
  // the length cap of 3 they pass keeps the result within int32_t. Leading zeros count: "007" is
  // 7, "0007" is refused.
  if (text.empty() || text.size() > digits ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  value = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
  return true;
}

bool in(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

}  // namespace

bool Wiring::operator==(const Wiring& o) const {
  return reset == o.reset && dc == o.dc && busy == o.busy && chip == o.chip &&
         spi_bus == o.spi_bus && spi_channel == o.spi_channel && spi_hz == o.spi_hz;
}

bool check_wiring(const Wiring& w, std::string& key, std::string& why) {
  const std::string lines = "a GPIO line from 0 to " + std::to_string(kMaxGpio);
  const struct {
    const char* key;
    int32_t value;
  } pins[] = {{"reset", w.reset}, {"dc", w.dc}, {"busy", w.busy}};
  for (const auto& pin : pins) {
    if (!in(pin.value, 0, kMaxGpio)) {
      key = pin.key;
      why = "use " + lines + ", not " + std::to_string(pin.value);
      return false;
    }
  }
  // The later line of a clashing pair is blamed: reset 17 with dc 17 gives key "dc" and "GPIO 17
  // is the reset line already".
  for (int a = 0; a < 3; a++) {
    for (int b = a + 1; b < 3; b++) {
      if (pins[a].value == pins[b].value) {
        key = pins[b].key;
        why = "GPIO " + std::to_string(pins[b].value) + " is the " + pins[a].key +
              " line already: each line of the panel needs its own";
        return false;
      }
    }
  }
  // kChipByBoard is -1, outside the range, so it needs its own exemption.
  if (w.chip != Wiring::kChipByBoard && !in(w.chip, 0, kMaxChip)) {
    key = "chip";
    why = "use auto (by board) or a GPIO chip from 0 to " + std::to_string(kMaxChip);
    return false;
  }
  if (!in(w.spi_bus, 0, kMaxSpiBus) || !in(w.spi_channel, 0, kMaxSpiChannel)) {
    key = "spi";
    why = "use BUS.CHANNEL, a bus from 0 to " + std::to_string(kMaxSpiBus) +
          " and a chip select from 0 to " + std::to_string(kMaxSpiChannel) + ", as \"0.0\"";
    return false;
  }
  if (!in(w.spi_hz, 1, kMaxSpiHz)) {
    key = "spi_hz";
    why = "use an SPI clock from 1 to " + std::to_string(kMaxSpiHz) + " Hz, not " +
          std::to_string(w.spi_hz);
    return false;
  }
  return true;
}

bool parse_chip(const std::string& text, int32_t& chip) {
  if (text == "auto") {
    chip = Wiring::kChipByBoard;
    return true;
  }
  int32_t value = 0;
  if (!parse_whole(text, 3, value) || value > kMaxChip) return false;
  chip = value;
  return true;
}

bool parse_spi(const std::string& text, int32_t& bus, int32_t& channel) {
  // Splitting at the first dot leaves "0.1" as the channel of "0.0.1", which the digit test
  // refuses.
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos) return false;
  // Locals keep bus unchanged when only the channel fails, as in "1.99".
  int32_t b = 0, c = 0;
  if (!parse_whole(text.substr(0, dot), 3, b) || !parse_whole(text.substr(dot + 1), 3, c) ||
      b > kMaxSpiBus || c > kMaxSpiChannel) {
    return false;
  }
  bus = b;
  channel = c;
  return true;
}

std::string chip_text(int32_t chip) {
  return chip == Wiring::kChipByBoard ? "auto" : std::to_string(chip);
}

std::string spi_text(int32_t bus, int32_t channel) {
  return std::to_string(bus) + "." + std::to_string(channel);
}

}  // namespace epd29
