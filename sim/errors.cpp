// lguErrorText: a short text for each error result the virtual panel gives, so that the
// stack's messages read the same as with lgpio.
#include <lgpio.h>

#include "virtual_panel.h"

extern "C" const char* lguErrorText(int error) {
  struct Text {
    int error;
    const char* text;
  };
  static const Text kTexts[] = {
      {0, "no error"},
      {LG_BAD_HANDLE, "unknown handle"},
      {LG_GPIO_IN_USE, "GPIO already in use"},
      {LG_I2C_OPEN_FAILED, "cannot open the I2C device"},
      {LG_SERIAL_OPEN_FAILED, "cannot open the serial device"},
      {LG_SPI_OPEN_FAILED, "cannot open the SPI device"},
      {LG_BAD_SPI_COUNT, "bad SPI count"},
      {LG_SPI_XFER_FAILED, "SPI transfer failed"},
      {LG_BAD_GPIO, "bad GPIO number"},
      {LG_BAD_READ, "GPIO read failed"},
      {LG_BAD_WRITE, "GPIO write failed"},
      {LG_CANNOT_OPEN_CHIP, "cannot open the gpiochip"},
      {LG_GPIO_NOT_ALLOCATED, "GPIO not allocated"},
      {vpanel::kBadCount, "bad count or missing buffer"},
      {vpanel::kNoSerialData, "no serial data left"},
  };
  for (const Text& t : kTexts) {
    if (t.error == error) return t.text;
  }
  return "unknown error";
}
