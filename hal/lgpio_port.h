// The hardware access layer: the program's only road to the Raspberry Pi's GPIO lines, SPI
// channel, serial port, I2C bus and PWM, each operation a thin wrapper over one lgpio call.
// Nothing else in the stack includes lgpio.h except the panel driver's byte writers, which
// hand SPI_handle to lgSpiWrite themselves.
//
// No GPIO or SPI operation hands lgpio a handle that this run did not open or has closed
// again: without an open chip the GPIO operations call nothing (claims and writes are kept as
// failures, reads give LGPIO_READ_FAILED), and Gpio_unexport closes only what is open.
#ifndef EPD_HAL_LGPIO_PORT_H
#define EPD_HAL_LGPIO_PORT_H

#include <cstdint>

// Process-wide handles: 0 at start, written only by their open operation with lgpio's result
// (a handle of 0 or more, or a negative error code), never reset.
extern int32_t Gpio_handle;
extern int32_t SPI_handle;
extern int32_t UART_handle;
extern int32_t I2C_handle;

// What Lgpio_read_pin returns when lgpio cannot read the line: no level has this value.
constexpr uint8_t LGPIO_READ_FAILED = 0xFF;

// Finds the board model and opens its GPIO chip into Gpio_handle: chip 4 on a Raspberry Pi 5,
// chip 0 otherwise. Prints which, or why none. Returns 0 when a chip is open, -1 otherwise.
int32_t Lgpio_export();
// Mode 1 claims the line as an output driven low, mode 0 as an input with the pull-up bias;
// any other mode claims nothing. Always returns 0; a failed claim is kept (Lgpio_fault).
int32_t Lgpio_set_pinmode(int32_t pin, int32_t mode);
// 0 for a low line, 1 for a high one, LGPIO_READ_FAILED when the read fails.
uint8_t Lgpio_read_pin(int32_t pin);
// A failed write is kept (Lgpio_fault).
void Lgpio_write_pin(int32_t pin, int32_t value);

// The first failed line claim or line write since Lgpio_export last ran.
enum LgpioFailure { LGPIO_FAILURE_NONE = 0, LGPIO_FAILURE_CLAIM, LGPIO_FAILURE_WRITE };
struct LgpioFault {
  LgpioFailure failure;
  int32_t pin;
  int32_t error;  // lgpio's error code (LG_BAD_HANDLE when no chip was open)
};
LgpioFault Lgpio_fault();

// Whether this run opened the GPIO chip / the SPI channel and has not closed it since.
bool Lgpio_chip_open();
bool LG_SPI_open();

void LG_SPI_Init(int32_t device, int32_t channel, int32_t speed);
void LG_SPI_writebyte(uint8_t value);
// The byte received, or 0 when the read fails.
uint8_t LG_SPI_readbyte();
void LG_SPI_write_bytes(const uint8_t* buffer, int32_t count);

// Sleeps `milliseconds` through lgpio's own sleep.
void delay(uint32_t milliseconds);

// Closes the SPI channel, then the GPIO chip, each only when it is open: a failed start-up is
// undone without handing lgpio a handle that is not ours. The handle values stay as they were.
void Gpio_unexport();
// The same as Gpio_unexport, under the name the failure paths use.
void Gpio_release();

// Serial, I2C and PWM. Until LG_UART_Init has opened the port the serial transfers do
// nothing, and LG_UART_readbyte returns the failed open's code (LG_BAD_HANDLE if none was
// tried).
void LG_UART_Init(const char* device, int32_t baud);
void LG_UART_writebyte(uint8_t value);
// The byte read (0 to 255) or lgpio's negative error code.
int32_t LG_UART_readbyte();
void LG_UART_writebytes(const uint8_t* buffer, int32_t count);
void LG_UART_readbytes(uint8_t* buffer, int32_t count);
// Opens `address` on I2C bus 1.
void LG_I2C_Init(uint8_t address);
// Starts continuous PWM on `pin` of the open GPIO chip: frequency in hertz, duty in percent.
void LG_PWM(int32_t pin, float frequency, float duty);

#endif
