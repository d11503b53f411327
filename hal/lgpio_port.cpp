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

// What this run opened, so that a failed start-up can be undone without closing handles that
// belong to nobody (a handle of 0 is both "never opened" and a valid lgpio handle).
bool chip_opened = false;
bool spi_opened = false;
bool uart_opened = false;

LgpioFault layer_fault = {LGPIO_FAILURE_NONE, 0, 0};

void keep_failure(LgpioFailure failure, int32_t pin, int error) {
  if (layer_fault.failure == LGPIO_FAILURE_NONE) layer_fault = {failure, pin, error};
}

int32_t open_chip(int chip, const char* opened, const char* failed) {
  Gpio_handle = lgGpiochipOpen(chip);
  if (Gpio_handle < 0) {
    chip_opened = false;  // whatever was open before, its handle is gone
    puts(failed);
    return -1;
  }
  chip_opened = true;
  puts(opened);
  return 0;
}

}  // namespace

int32_t Lgpio_export() {
  layer_fault = {LGPIO_FAILURE_NONE, 0, 0};
  FILE* board = popen(kBoardCommand, "r");
  if (board == nullptr) {
    puts("The Raspberry PI model is not determine!");
    return -1;
  }
  // Only whether grep printed anything counts, not what it printed.
  char line[4];
  const bool pi5 = fgets(line, sizeof line, board) != nullptr;
  pclose(board);
  if (pi5) {
    return open_chip(kPi5Chip, "open pi 5 gpiochip", "gpiochip4 open failed");
  }
  return open_chip(kOtherChip, "open pi gpiochip", "gpiochip0 open failed");
}

int32_t Lgpio_set_pinmode(int32_t pin, int32_t mode) {
  if (mode != 0 && mode != 1) return 0;
  if (!chip_opened) {
    keep_failure(LGPIO_FAILURE_CLAIM, pin, LG_BAD_HANDLE);
    return 0;
  }
  const int result = mode == 1 ? lgGpioClaimOutput(Gpio_handle, 0, pin, 0)
                               : lgGpioClaimInput(Gpio_handle, kInputFlags, pin);
  if (result < 0) keep_failure(LGPIO_FAILURE_CLAIM, pin, result);
  return 0;
}

uint8_t Lgpio_read_pin(int32_t pin) {
  if (!chip_opened) return LGPIO_READ_FAILED;
  const int level = lgGpioRead(Gpio_handle, pin);
  // An error code is not a level; its low byte could pass for one (or for "busy").
  if (level < 0) return LGPIO_READ_FAILED;
  return static_cast<uint8_t>(level);
}

void Lgpio_write_pin(int32_t pin, int32_t value) {
  const int result = chip_opened ? lgGpioWrite(Gpio_handle, pin, value) : LG_BAD_HANDLE;
  if (result < 0) keep_failure(LGPIO_FAILURE_WRITE, pin, result);
}

LgpioFault Lgpio_fault() { return layer_fault; }

bool Lgpio_chip_open() { return chip_opened; }

bool LG_SPI_open() { return spi_opened; }

void LG_SPI_Init(int32_t device, int32_t channel, int32_t speed) {
  SPI_handle = lgSpiOpen(device, channel, speed, 0);
  spi_opened = SPI_handle >= 0;
}

void LG_SPI_writebyte(uint8_t value) {
  const char byte = static_cast<char>(value);
  if (spi_opened) lgSpiWrite(SPI_handle, &byte, 1);
}

uint8_t LG_SPI_readbyte() {
  // A failed read leaves the buffer unwritten, so start from a known value.
  char byte = 0;
  if (!spi_opened || lgSpiRead(SPI_handle, &byte, 1) != 1) return 0;
  return static_cast<uint8_t>(byte);
}

void LG_SPI_write_bytes(const uint8_t* buffer, int32_t count) {
  if (spi_opened) lgSpiWrite(SPI_handle, reinterpret_cast<const char*>(buffer), count);
}

void delay(uint32_t milliseconds) { lguSleep(milliseconds / 1000.0); }

void Gpio_unexport() {
  if (spi_opened) lgSpiClose(SPI_handle);
  if (chip_opened) lgGpiochipClose(Gpio_handle);
  spi_opened = false;
  chip_opened = false;
}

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
  if (chip_opened) lgTxPwm(Gpio_handle, pin, frequency, duty, kPwmOffset, kPwmCycles);
}
