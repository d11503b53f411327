// The hardware access layer: the program's only road to the Raspberry Pi's GPIO lines, SPI
// channel, serial port, I2C bus and PWM, each operation a thin wrapper over one lgpio call.
// Nothing else in the stack includes lgpio.h: the panel driver reports lgpio's error texts
// through error_text().
//
// The GPIO chip and the SPI channel of a panel session belong to an epd29::Port; the C names
// below work on the default port, whose handles are Gpio_handle and SPI_handle. No GPIO or SPI
// operation hands lgpio a handle that its port did not open or has closed again: without an
// open chip the GPIO operations call nothing (claims and writes are kept as failures, reads
// give LGPIO_READ_FAILED), and Gpio_unexport closes only what is open.
//
// The layer prints nothing itself: its messages go to its port's log hook. The default port's
// hook prints each line on standard output, as the demo has always shown them.
#ifndef EPD_HAL_LGPIO_PORT_H
#define EPD_HAL_LGPIO_PORT_H

#include <cstdint>
#include <functional>
#include <utility>

// The default port's handles and the serial and I2C ones: 0 at start, written only by their
// open operation with lgpio's result (a handle of 0 or more, or a negative error code), never
// reset.
extern int32_t Gpio_handle;
extern int32_t SPI_handle;
extern int32_t UART_handle;
extern int32_t I2C_handle;

// What Lgpio_read_pin returns when lgpio cannot read the line: no level has this value.
constexpr uint8_t LGPIO_READ_FAILED = 0xFF;

// Finds the board model and opens its GPIO chip into Gpio_handle: chip 4 on a Raspberry Pi 5,
// chip 0 otherwise. Says which, or why none. Returns 0 when a chip is open, -1 otherwise.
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

// The C form of a log hook: `line` without its line feed, valid for the call only.
enum EpdLogLevel {
  EPD_LOG_INFO = 0,     // progress: which chip opened, the lines claimed
  EPD_LOG_WARNING = 1,  // the detail of a failure that the fault after it sums up
  EPD_LOG_ERROR = 2     // a fault: the line EPD_FaultMessage keeps
};
typedef void (*EpdLogFunction)(void* context, EpdLogLevel level, const char* line);

namespace epd29 {

using LogLevel = EpdLogLevel;
// Where a session's messages go, one line a call, without its line feed. An empty hook drops
// them.
using PanelLog = std::function<void(LogLevel level, const char* line)>;

// What the default port's hook does: the line and a line feed on standard output.
void print_line(LogLevel level, const char* line);

// lgpio's short text for one of its error codes (never null), so that no one else needs
// lgpio.h for it.
const char* error_text(int32_t error);

// The hardware of one panel session: its GPIO chip and SPI channel, what it opened, the first
// failed line claim or line write, and the hook its messages go to. A port of its own keeps
// its handles to itself; the default one (default_port()) keeps them in Gpio_handle and
// SPI_handle. Not copyable: the handles it opened are its own.
class Port {
 public:
  Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Opens GPIO chip `chip` (0 and up), or with a negative one the board's: chip 4 on a
  // Raspberry Pi 5, chip 0 otherwise. Returns 0 when it is open, -1 otherwise.
  int32_t open_chip(int32_t chip);
  // Mode 1 claims the line as an output driven low, mode 0 as an input with the pull-up bias;
  // any other mode claims nothing. A failed claim is kept (fault()).
  void claim(int32_t pin, int32_t mode);
  // 0 for a low line, 1 for a high one, LGPIO_READ_FAILED when the read fails.
  uint8_t read(int32_t pin) const;
  // A failed write is kept (fault()); true when the line took the level.
  bool write(int32_t pin, int32_t level);
  // The first failed claim or write since open_chip last ran.
  LgpioFault fault() const { return fault_; }

  void open_spi(int32_t bus, int32_t channel, int32_t hz);
  // lgSpiWrite's result: the count sent or a negative error code (LG_BAD_HANDLE when the
  // channel is not open).
  int spi_write(const uint8_t* data, int count) const;
  // The byte received, or 0 when the read fails.
  uint8_t spi_read_byte() const;

  bool chip_open() const { return chip_opened_; }
  bool spi_open() const { return spi_opened_; }
  int32_t chip_handle() const { return *chip_; }
  int32_t spi_handle() const { return *spi_; }

  // Closes the SPI channel, then the GPIO chip, each only when it is open.
  void release();

  void set_log(PanelLog hook) { log_ = std::move(hook); }
  void log(LogLevel level, const char* line) const {
    if (log_) log_(level, line);
  }

 private:
  friend Port& default_port();
  struct Globals {};
  explicit Port(Globals);

  int32_t own_chip_ = 0;
  int32_t own_spi_ = 0;
  int32_t* chip_;
  int32_t* spi_;
  // What this port opened, so that a failed start-up can be undone without closing handles
  // that belong to nobody (a handle of 0 is both "never opened" and a valid lgpio handle).
  bool chip_opened_ = false;
  bool spi_opened_ = false;
  LgpioFault fault_ = {LGPIO_FAILURE_NONE, 0, 0};
  PanelLog log_;
};

// The port of the C names: Gpio_handle, SPI_handle, and a hook that prints (print_line).
Port& default_port();

}  // namespace epd29

#endif
