#include "hal/lgpio_port.h"

#include <lgpio.h>

#include <cstdio>

int32_t Gpio_handle = 0;
int32_t SPI_handle = 0;
int32_t UART_handle = 0;
int32_t I2C_handle = 0;

namespace {

// The board test: grep prints a line only on a Raspberry Pi 5. The command is fixed; no
// outside input ever takes part in it.
constexpr const char* kBoardCommand = "cat /proc/cpuinfo | grep 'Pi 5'";

constexpr int kPi5Chip = 4;
constexpr int kOtherChip = 0;
constexpr int kInputFlags = LG_SET_PULL_UP;
constexpr int kPwmOffset = 0;
constexpr int kPwmCycles = 0;  // 0 runs the PWM until it is changed

bool uart_opened = false;

}  // namespace

namespace epd29 {

void print_line(LogLevel, const char* line) { std::puts(line); }

const char* error_text(int32_t error) { return lguErrorText(error); }

Port::Port() : chip_(&own_chip_), spi_(&own_spi_) {}

Port::Port(Globals) : chip_(&Gpio_handle), spi_(&SPI_handle), log_(print_line) {}

Port& default_port() {
  // Never destroyed: a program's last calls may come from its own static destructors.
  static Port* port = new Port(Port::Globals{});
  return *port;
}

int32_t Port::open_chip(int32_t chip) {
  fault_ = {LGPIO_FAILURE_NONE, 0, 0};
  const char* opened = nullptr;
  const char* failed = nullptr;
  char opened_line[32], failed_line[32];
  if (chip < 0) {
    FILE* board = popen(kBoardCommand, "r");
    if (board == nullptr) {
      log(EPD_LOG_WARNING, "The Raspberry PI model is not determine!");
      return -1;
    }
    // Only whether grep printed anything counts, not what it printed.
    char line[4];
    const bool pi5 = fgets(line, sizeof line, board) != nullptr;
    pclose(board);
    chip = pi5 ? kPi5Chip : kOtherChip;
    opened = pi5 ? "open pi 5 gpiochip" : "open pi gpiochip";
    failed = pi5 ? "gpiochip4 open failed" : "gpiochip0 open failed";
  } else {
    std::snprintf(opened_line, sizeof opened_line, "open gpiochip%d", static_cast<int>(chip));
    std::snprintf(failed_line, sizeof failed_line, "gpiochip%d open failed",
                  static_cast<int>(chip));
    opened = opened_line;
    failed = failed_line;
  }
  *chip_ = lgGpiochipOpen(chip);
  if (*chip_ < 0) {
    chip_opened_ = false;  // whatever was open before, its handle is gone
    log(EPD_LOG_WARNING, failed);
    return -1;
  }
  chip_opened_ = true;
  log(EPD_LOG_INFO, opened);
  return 0;
}

void Port::claim(int32_t pin, int32_t mode) {
  if (mode != 0 && mode != 1) return;
  auto keep = [&](int error) {
    if (fault_.failure == LGPIO_FAILURE_NONE) fault_ = {LGPIO_FAILURE_CLAIM, pin, error};
  };
  if (!chip_opened_) return keep(LG_BAD_HANDLE);
  const int result =
      mode == 1 ? lgGpioClaimOutput(*chip_, 0, pin, 0) : lgGpioClaimInput(*chip_, kInputFlags, pin);
  if (result < 0) keep(result);
}

uint8_t Port::read(int32_t pin) const {
  if (!chip_opened_) return LGPIO_READ_FAILED;
  const int level = lgGpioRead(*chip_, pin);
  // An error code is not a level; its low byte could pass for one (or for "busy").
  if (level < 0) return LGPIO_READ_FAILED;
  return static_cast<uint8_t>(level);
}

bool Port::write(int32_t pin, int32_t level) {
  const int result = chip_opened_ ? lgGpioWrite(*chip_, pin, level) : LG_BAD_HANDLE;
  if (result >= 0) return true;
  if (fault_.failure == LGPIO_FAILURE_NONE) fault_ = {LGPIO_FAILURE_WRITE, pin, result};
  return false;
}

void Port::open_spi(int32_t bus, int32_t channel, int32_t hz) {
  *spi_ = lgSpiOpen(bus, channel, hz, 0);
  spi_opened_ = *spi_ >= 0;
}

int Port::spi_write(const uint8_t* data, int count) const {
  if (!spi_opened_) return LG_BAD_HANDLE;
  return lgSpiWrite(*spi_, reinterpret_cast<const char*>(data), count);
}

uint8_t Port::spi_read_byte() const {
  // A failed read leaves the buffer unwritten, so start from a known value.
  char byte = 0;
  if (!spi_opened_ || lgSpiRead(*spi_, &byte, 1) != 1) return 0;
  return static_cast<uint8_t>(byte);
}

void Port::release() {
  if (spi_opened_) lgSpiClose(*spi_);
  if (chip_opened_) lgGpiochipClose(*chip_);
  spi_opened_ = false;
  chip_opened_ = false;
}

}  // namespace epd29

using epd29::default_port;

int32_t Lgpio_export() { return default_port().open_chip(-1); }

int32_t Lgpio_set_pinmode(int32_t pin, int32_t mode) {
  default_port().claim(pin, mode);
  return 0;
}

uint8_t Lgpio_read_pin(int32_t pin) { return default_port().read(pin); }

void Lgpio_write_pin(int32_t pin, int32_t value) { default_port().write(pin, value); }

LgpioFault Lgpio_fault() { return default_port().fault(); }

bool Lgpio_chip_open() { return default_port().chip_open(); }

bool LG_SPI_open() { return default_port().spi_open(); }

void LG_SPI_Init(int32_t device, int32_t channel, int32_t speed) {
  default_port().open_spi(device, channel, speed);
}

void LG_SPI_writebyte(uint8_t value) { default_port().spi_write(&value, 1); }

uint8_t LG_SPI_readbyte() { return default_port().spi_read_byte(); }

void LG_SPI_write_bytes(const uint8_t* buffer, int32_t count) {
  default_port().spi_write(buffer, count);
}

void delay(uint32_t milliseconds) { lguSleep(milliseconds / 1000.0); }

void Gpio_unexport() { default_port().release(); }

void Gpio_release() { Gpio_unexport(); }

void LG_UART_Init(const char* device, int32_t baud) {
  UART_handle = lgSerialOpen(device, baud, 0);
  uart_opened = UART_handle >= 0;
}

// Without an open port the serial calls reach no lgpio function: a handle of 0, or a stale
// one, could name another device.
void LG_UART_writebyte(uint8_t value) {
  if (uart_opened) lgSerialWriteByte(UART_handle, value);
}

int32_t LG_UART_readbyte() {
  if (!uart_opened) return UART_handle < 0 ? UART_handle : LG_BAD_HANDLE;
  return lgSerialReadByte(UART_handle);
}

void LG_UART_writebytes(const uint8_t* buffer, int32_t count) {
  if (uart_opened) lgSerialWrite(UART_handle, reinterpret_cast<const char*>(buffer), count);
}

void LG_UART_readbytes(uint8_t* buffer, int32_t count) {
  if (uart_opened) lgSerialRead(UART_handle, reinterpret_cast<char*>(buffer), count);
}

void LG_I2C_Init(uint8_t address) { I2C_handle = lgI2cOpen(1, address, 0); }

void LG_PWM(int32_t pin, float frequency, float duty) {
  if (default_port().chip_open()) {
    lgTxPwm(Gpio_handle, pin, frequency, duty, kPwmOffset, kPwmCycles);
  }
}
