// lguErrorText: lgpio's text for each of its error results the virtual panel gives, so that
// the stack's messages read the same as with lgpio.
#include <lgpio.h>

#include "virtual_panel.h"

extern "C" const char* lguErrorText(int error) {
  struct Text {
    int error;
    const char* text;
  };
  // lgpio's own words, so that a message read on the virtual panel reads the same on a Pi.
  static const Text kTexts[] = {
      {LG_OKAY, "No error"},
      {LG_BAD_HANDLE, "unknown handle"},
      {LG_NOT_PERMITTED, "GPIO operation not permitted"},
      {LG_GPIO_IN_USE, "GPIO already in use"},
      {LG_I2C_OPEN_FAILED, "can not open I2C device"},
      {LG_SERIAL_OPEN_FAILED, "can not open serial device"},
      {LG_SPI_OPEN_FAILED, "can not open SPI device"},
      {LG_BAD_SPI_COUNT, "bad SPI count"},
      {LG_SPI_XFER_FAILED, "spi xfer/read/write failed"},
      {LG_BAD_GPIO_NUMBER, "bad GPIO number"},
      {LG_BAD_READ, "bad GPIO read"},
      {LG_BAD_WRITE, "bad GPIO write"},
      {LG_CANNOT_OPEN_CHIP, "can not open gpiochip"},
      {LG_GPIO_BUSY, "GPIO busy"},
      {LG_GPIO_NOT_ALLOCATED, "GPIO not allocated"},
      {LG_TOO_MANY_GPIOS, "too many GPIO"},
      {LG_UNEGPECTED_ERROR, "unexpected error"},
      {LG_GPIO_NOT_AN_OUTPUT, "GPIO not set as an output"},
      {vpanel::kBadCount, "virtual panel: negative count or missing buffer"},
      {vpanel::kNoSerialData, "virtual panel: no serial data left"},
  };
  for (const Text& t : kTexts) {
    if (t.error == error) return t.text;
  }
  return "unknown error";
}
