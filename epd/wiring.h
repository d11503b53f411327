// How the panel is wired to the board: its three GPIO lines, the GPIO chip they are on, and
// the SPI bus, chip select and clock. A panel session (epd29::Panel) takes one; the defaults
// are the wiring the demo and the README's Raspberry Pi set-up use.
#ifndef EPD_WIRING_H
#define EPD_WIRING_H

#include <cstdint>
#include <string>

namespace epd29 {

struct Wiring {
  static constexpr int32_t kChipByBoard = -1;  // chip 4 on a Raspberry Pi 5, chip 0 elsewhere

  int32_t reset = 17;           // reset line, output
  int32_t dc = 25;              // data/command line, output: low command, high data
  int32_t busy = 24;            // busy line, input: high while busy
  int32_t chip = kChipByBoard;  // GPIO chip number, or kChipByBoard
  int32_t spi_bus = 0;          // /dev/spidev<bus>.<channel>
  int32_t spi_channel = 0;
  int32_t spi_hz = 8000000;  // SPI clock

  bool operator==(const Wiring& other) const;
  bool operator!=(const Wiring& other) const { return !(*this == other); }
};

// The ranges a wiring value may take.
constexpr int32_t kMaxGpio = 53;    // lines 0..53 of a Raspberry Pi's GPIO chip
constexpr int32_t kMaxChip = 63;    // /dev/gpiochip0 .. 63
constexpr int32_t kMaxSpiBus = 31;  // /dev/spidev0.x .. 31.x
constexpr int32_t kMaxSpiChannel = 31;
constexpr int32_t kMaxSpiHz = 125000000;  // far above what the panel takes (about 20 MHz)

// Whether a wiring can be used: each line 0 to kMaxGpio and no two the same, a chip of 0 to
// kMaxChip or kChipByBoard, a bus and channel in range, a clock of 1 Hz to kMaxSpiHz. When
// not, `key` is the value at fault ("reset", "dc", "busy", "chip", "spi", "spi_hz", as the
// config file names them) and `why` says what it accepts.
bool check_wiring(const Wiring& wiring, std::string& key, std::string& why);

// The texts the config file and the tools use: "auto" or a chip number, and "BUS.CHANNEL".
// False, with the wiring unchanged, for a text that is not one.
bool parse_chip(const std::string& text, int32_t& chip);
bool parse_spi(const std::string& text, int32_t& bus, int32_t& channel);
// "auto" or the number; "0.0".
std::string chip_text(int32_t chip);
std::string spi_text(int32_t bus, int32_t channel);

}  // namespace epd29

#endif
