// The emulated board behind lgpio.h: GPIO chips 0 and 4 with lines 0..53, SPI buses with the
// panel on bus 0 channel 0, a serial port, I2C bus 1 and PWM. Every call is recorded with its
// arguments and result before it returns; GPIO and SPI misuse is a protocol violation.
//
// It also defines the C library's usleep, popen and pclose: linked into a program, the
// virtual panel's definitions are the ones the program's calls reach, so that tests see each
// pause and need not wait for it, and the board test is answered by the configured board
// instead of the host. Any other command goes to the C library's popen.
#include <dlfcn.h>
#include <lgpio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "internal.h"

using namespace vpanel;
using namespace vpanel::detail;

namespace {

constexpr int kI2cBus = 1;

uint64_t to_ns(Clock::time_point time) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// Starts handling a call: the event it will be recorded as.
Packed begin(Op op, std::initializer_list<int> args) {
  start_if_needed();
  State& s = state();
  steady.reads = 0;
  s.steady_granted = 0;
  s.recorded = false;
  s.pending_violations.clear();
  Packed event;
  event.op = op;
  for (int arg : args) event.args[event.nargs++] = arg;
  // The controller sees the time the record shows, so that busy times read off the record
  // are exact.
  s.now = Clock::now();
  event.time_ns = to_ns(s.now);
  return event;
}

// Records the call with its result and the bytes it carried, then the violations it caused.
// What the call does to the controller comes after, so that the trace reads in order.
int finish(Packed& event, int result, const void* bytes = nullptr, std::size_t length = 0) {
  State& s = state();
  event.result = result;
  s.current = s.record.add(event, bytes, length);
  s.recorded = true;
  if (s.trace.active()) {
    const Packed& kept = *s.record.last();
    s.trace.feed(kept, s.current, s.record.bytes(kept));
  }
  for (const std::string& what : s.pending_violations) add_violation(s.current, what);
  s.pending_violations.clear();
  return result;
}

int new_handle(Device device, int number, int channel = 0) {
  State& s = state();
  const int handle = s.next_handle++;
  s.handles[handle] = Handle{device, number, channel, true};
  return handle;
}

const char* device_name(Device device) {
  switch (device) {
    case Device::Chip: return "GPIO chip";
    case Device::Spi: return "SPI";
    case Device::Serial: return "serial";
    case Device::I2c: return "I2C";
  }
  return "?";
}

// The open handle of that device, or nullptr. Using a closed GPIO chip or SPI channel is a
// violation; any other unknown value is simply a bad handle, as lgpio would say.
Handle* usable(int handle, Device device) {
  auto found = state().handles.find(handle);
  if (found == state().handles.end() || found->second.device != device) return nullptr;
  if (found->second.open) return &found->second;
  if (device == Device::Chip || device == Device::Spi) {
    violation(std::string(device_name(device)) + " use after close (handle " +
              std::to_string(handle) + ")");
  }
  return nullptr;
}

bool valid_gpio(int gpio) { return gpio >= 0 && gpio < kGpioCount; }

// What lgpio answers to a claim of a line the chip does not have: its own check refuses a
// number past the chip's line count (negative ones included) as not permitted; the one just
// past the last line gets through that check and the kernel refuses it.
int claim_range_error(int gpio) {
  const unsigned number = static_cast<unsigned>(gpio);
  if (number > static_cast<unsigned>(kGpioCount)) return LG_NOT_PERMITTED;
  if (number == static_cast<unsigned>(kGpioCount)) return LG_UNEGPECTED_ERROR;
  return 0;
}

Line& line_at(int gpio) { return state().lines[gpio]; }

// Closing a chip takes lgpio about this long; part of the realistic timing.
constexpr double kChipCloseSeconds = 0.1;

// Claims a line whose handle and number have been checked. A line that another chip handle
// holds is busy, as the kernel answers lgpio for a line another program holds. A line this
// handle holds already keeps its claim as lgpio keeps it, with no new request to the kernel:
// an output its level, an input its flags; only an output claimed as an input turns round.
int claim_line(int handle, int flags, int gpio, bool output, int level) {
  const Config& config = state().config;
  if (config.claims_fail || config.claim_fails_gpio == gpio) return LG_GPIO_BUSY;
  Line& line = line_at(gpio);
  if (line.state.claimed && line.owner != handle) return LG_GPIO_BUSY;
  if (line.state.claimed && line.state.output == output) return 0;
  line.owner = handle;
  line.state.claimed = true;
  line.state.output = output;
  line.state.flags = flags;
  line.state.level = output && level ? 1 : 0;
  return 0;
}

// After a claim or a write is recorded: the controller sees the level of its reset line.
void drive_reset_line(int gpio) {
  const Line& line = line_at(gpio);
  if (gpio != wired.reset || !line.state.claimed || !line.state.output) return;
  state().panel.reset_line(line.state.level == 0, state().now);
}

// Reads of the busy line that the poll may make without the clock: half of what fits before
// the line can next change, at the rate the reads came so far, and at most this many, so
// that a drop is seen within a few microseconds of its time.
constexpr uint64_t kMaxSteadyReads = 1 << 16;

void grant_steady_reads(int handle, uint64_t granted, Clock::time_point since) {
  State& s = state();
  const Clock::time_point until = s.panel.busy_steady_until(s.now);
  if (until <= s.now) return;
  if (granted > 0) {
    const double elapsed = std::chrono::duration<double, std::nano>(s.now - since).count();
    s.read_ns = std::max(1.0, elapsed / static_cast<double>(granted + 1));
  }
  const double left = until == Clock::time_point::max()
                          ? 1e9
                          : std::chrono::duration<double, std::nano>(until - s.now).count();
  const double reads = left / (2 * s.read_ns);
  s.steady_granted = reads >= kMaxSteadyReads ? kMaxSteadyReads : static_cast<uint64_t>(reads);
  s.steady_since = s.now;
  steady.reads = s.steady_granted;
  steady.handle = handle;
  steady.gpio = state().config.wiring.busy;
  steady.level = 1;
  steady.repeat = &s.record.last()->repeat;
}

int gpio_read(int handle, int gpio);

int claim(int handle, int flags, int gpio, bool output, int level) {
  if (!usable(handle, Device::Chip)) return LG_BAD_HANDLE;
  if (const int error = claim_range_error(gpio)) return error;
  return claim_line(handle, flags, gpio, output, level);
}

bool spi_device_exists(int bus, int channel) {
  const PanelWiring& panel = state().config.wiring;
  if (bus == panel.spi_bus && channel == panel.spi_channel) return true;
  for (const auto& device : state().config.spi_devices) {
    if (device.first == bus && device.second == channel) return true;
  }
  return false;
}

// lgpio checks an SPI count before the handle: 1 to kMaxSpiCount bytes.
bool bad_spi_count(int count) { return count < 1 || count > kMaxSpiCount; }

// Null buffers and negative counts are refused before anything is touched.
bool bad_transfer(const void* buffer, int count) { return count < 0 || (count > 0 && !buffer); }

void pause_anyway(double seconds) {
  if (!(seconds > 0)) return;
  double whole;
  const double fraction = std::modf(seconds, &whole);
  timespec left{static_cast<time_t>(whole), static_cast<long>(fraction * 1e9)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Sleeps only with realistic timing; otherwise a pause is only recorded.
void pause(double seconds) {
  if (state().config.real_sleep) pause_anyway(seconds);
}

// The board test's streams, kept across reset() so that a stream opened before it still
// closes here and never reaches the C library's pclose.
struct BoardStream {
  FILE* stream;
  int status;  // what pclose reports: grep's exit status as a wait status
};
std::vector<BoardStream> board_streams;

// What grep prints on each board, and its exit status (1: no line matched).
FILE* board_test_open(Board board) {
  static char pi5_line[] = "Model\t\t: Raspberry Pi 5 Model B Rev 1.0\n";
  static char nothing[1] = {};
  FILE* stream = nullptr;
  int status = 0;
  switch (board) {
    case Board::Pi5: stream = fmemopen(pi5_line, std::strlen(pi5_line), "r"); break;
    case Board::Pi4:
      stream = fmemopen(nothing, 0, "r");
      status = 1 << 8;
      break;
    case Board::Unknown: errno = ENOENT; return nullptr;
  }
  if (stream) board_streams.push_back(BoardStream{stream, status});
  return stream;
}

bool board_test_close(FILE* stream, int& status) {
  const auto found = std::find_if(board_streams.begin(), board_streams.end(),
                                  [&](const BoardStream& b) { return b.stream == stream; });
  if (found == board_streams.end()) return false;
  status = found->status;
  std::fclose(stream);
  board_streams.erase(found);
  return true;
}

}  // namespace

namespace vpanel::detail {

bool on_panel_channel(int handle) {
  auto found = state().handles.find(handle);
  const PanelWiring& panel = wired;
  return found != state().handles.end() && found->second.device == Device::Spi &&
         found->second.number == panel.spi_bus && found->second.channel == panel.spi_channel;
}

}  // namespace vpanel::detail

extern "C" {

int lgGpiochipOpen(int gpioDev) {
  Packed event = begin(Op::GpiochipOpen, {gpioDev});
  const Config& config = state().config;
  const bool opens = (gpioDev == 0 && config.chip0_opens) || (gpioDev == 4 && config.chip4_opens);
  return finish(event, opens ? new_handle(Device::Chip, gpioDev) : LG_CANNOT_OPEN_CHIP);
}

int lgGpiochipClose(int handle) {
  Packed event = begin(Op::GpiochipClose, {handle});
  Handle* chip = usable(handle, Device::Chip);
  if (!chip) return finish(event, LG_BAD_HANDLE);
  chip->open = false;
  // Closing the chip frees its claims; the controller still sees the levels they were left at.
  for (Line& line : state().lines) {
    if (line.state.claimed && line.owner == handle) line = Line{};
  }
  finish(event, 0);
  state().trace.note(state().current, "GPIO chip closed");
  pause(kChipCloseSeconds);
  return 0;
}

int lgGpioClaimOutput(int handle, int lFlags, int gpio, int level) {
  Packed event = begin(Op::ClaimOutput, {handle, lFlags, gpio, level});
  const int result = finish(event, claim(handle, lFlags, gpio, true, level));
  if (result == 0) drive_reset_line(gpio);
  return result;
}

int lgGpioClaimInput(int handle, int lFlags, int gpio) {
  Packed event = begin(Op::ClaimInput, {handle, lFlags, gpio});
  return finish(event, claim(handle, lFlags, gpio, false, 0));
}

int lgGpioRead(int handle, int gpio) {
  // The tight poll of a busy line the controller holds high: one counter step per read.
  if (steady.reads > 0 && handle == steady.handle && gpio == steady.gpio) {
    steady.reads--;
    ++*steady.repeat;
    return steady.level;
  }
  return gpio_read(handle, gpio);
}

}  // extern "C"

namespace {

__attribute__((noinline)) int gpio_read(int handle, int gpio) {
  State& s = state();
  const uint64_t granted = s.steady_granted;
  const Clock::time_point since = s.steady_since;
  Packed event = begin(Op::GpioRead, {handle, gpio});
  if (!usable(handle, Device::Chip)) return finish(event, LG_BAD_HANDLE);
  if (!valid_gpio(gpio)) return finish(event, LG_BAD_GPIO);
  Line& line = line_at(gpio);
  // lgpio would claim it on the fly for this handle, and the kernel says it is busy.
  if (line.state.claimed && line.owner != handle) return finish(event, LG_GPIO_BUSY);
  if (!line.state.claimed) {
    // A fault of the caller even though lgpio covers it up, as it is done here too.
    const std::string fix = " (lgpio claims it as an input on the fly)";
    violation(gpio == s.config.wiring.busy
                  ? "read of the busy line (GPIO " + std::to_string(gpio) +
                        ") before it is claimed" + fix
                  : "read of GPIO " + std::to_string(gpio) + ", which is not claimed" + fix);
    const int claimed = claim_line(handle, 0, gpio, false, 0);
    if (claimed < 0) return finish(event, claimed);
  }
  if (s.config.gpio_read_fails) return finish(event, kInjectedReadError);
  if (!line.state.output) {
    if (gpio == s.config.wiring.busy) {
      line.state.level = s.panel.read_busy(s.now) ? 1 : 0;
    } else {
      line.state.level = line.state.flags & LG_SET_PULL_UP ? 1 : 0;
    }
  }
  const int level = finish(event, line.state.level);
  if (gpio == s.config.wiring.busy && level == 1 && !line.state.output) {
    grant_steady_reads(handle, granted, since);
  }
  return level;
}

}  // namespace

extern "C" {

int lgGpioWrite(int handle, int gpio, int level) {
  Packed event = begin(Op::GpioWrite, {handle, gpio, level});
  if (!usable(handle, Device::Chip)) return finish(event, LG_BAD_HANDLE);
  if (!valid_gpio(gpio)) return finish(event, LG_BAD_GPIO);
  const Config& config = state().config;
  if (config.gpio_writes_fail || config.gpio_write_fails_gpio == gpio) {
    return finish(event, LG_BAD_WRITE);
  }
  Line& line = line_at(gpio);
  if (line.state.claimed && line.owner != handle) return finish(event, LG_GPIO_BUSY);
  int result = 0;
  if (!line.state.claimed || !line.state.output) {
    // As with reads: reported, then done the way lgpio does it.
    violation("write to GPIO " + std::to_string(gpio) +
              (line.state.claimed
                   ? ", which is claimed as an input (lgpio makes it an output on the fly)"
                   : ", which is not claimed (lgpio claims it as an output on the fly)"));
    result = claim_line(handle, 0, gpio, true, level);
  } else {
    line.state.level = level ? 1 : 0;
  }
  finish(event, result);
  if (result == 0) drive_reset_line(gpio);
  return result;
}

int lgSpiOpen(int spiDev, int spiChan, int spiBaud, int spiFlags) {
  Packed event = begin(Op::SpiOpen, {spiDev, spiChan, spiBaud, spiFlags});
  if (!state().config.spi_opens || !spi_device_exists(spiDev, spiChan)) {
    return finish(event, LG_SPI_OPEN_FAILED);
  }
  return finish(event, new_handle(Device::Spi, spiDev, spiChan));
}

int lgSpiClose(int handle) {
  Packed event = begin(Op::SpiClose, {handle});
  Handle* spi = usable(handle, Device::Spi);
  if (!spi) return finish(event, LG_BAD_HANDLE);
  spi->open = false;
  finish(event, 0);
  state().trace.note(state().current, "SPI channel closed");
  return 0;
}

int lgSpiRead(int handle, char* rxBuf, int count) {
  Packed event = begin(Op::SpiRead, {handle, count});
  const State& s = state();
  if (bad_spi_count(count)) return finish(event, LG_BAD_SPI_COUNT);
  if (!usable(handle, Device::Spi)) return finish(event, LG_BAD_HANDLE);
  if (s.config.spi_read_fails) return finish(event, kInjectedReadError);
  if (count > kSpidevBuffer) {
    violation("transfer of " + std::to_string(count) + " bytes exceeds spidev's " +
              std::to_string(kSpidevBuffer) + "-byte buffer");
    return finish(event, LG_SPI_XFER_FAILED);
  }
  // With no buffer the kernel clocks the bytes in and keeps them, as it does for lgpio.
  std::vector<char> received(static_cast<std::size_t>(count),
                             static_cast<char>(s.config.spi_rx_byte));
  if (rxBuf) std::copy(received.begin(), received.end(), rxBuf);
  return finish(event, count, received.data(), received.size());
}

int lgSpiWrite(int handle, const char* txBuf, int count) {
  Packed event = begin(Op::SpiWrite, {handle, count});
  State& s = state();
  // An unwired data/command input reads low: every byte a command.
  const bool dc_wired = valid_gpio(wired.dc) && s.lines[wired.dc].state.claimed;
  event.dc = static_cast<int8_t>(dc_wired ? s.lines[wired.dc].state.level : 0);
  s.spi_writes++;
  if (bad_spi_count(count)) return finish(event, LG_BAD_SPI_COUNT);
  if (!usable(handle, Device::Spi)) return finish(event, LG_BAD_HANDLE);
  const uint64_t fail_from = s.config.spi_writes_fail_from;
  if (fail_from > 0 && s.spi_writes >= fail_from) return finish(event, LG_SPI_XFER_FAILED);
  if (count > kSpidevBuffer) {
    violation("transfer of " + std::to_string(count) + " bytes exceeds spidev's " +
              std::to_string(kSpidevBuffer) + "-byte buffer");
    return finish(event, LG_SPI_XFER_FAILED);
  }
  // With no buffer the kernel sends zero bytes, and lgpio reports the transfer as done.
  std::vector<char> zeros;
  if (!txBuf) {
    zeros.assign(static_cast<std::size_t>(count), 0);
    txBuf = zeros.data();
  }
  finish(event, count, txBuf, static_cast<std::size_t>(count));
  s.spi_transfers++;
  s.spi_bytes += static_cast<uint64_t>(count);
  if (on_panel_channel(handle)) {
    s.panel_bytes += static_cast<uint64_t>(count);
    for (int i = 0; i < count; i++) {
      s.panel.byte(static_cast<uint8_t>(txBuf[i]), event.dc != 0, s.now);
    }
  }
  return count;
}

void lguSleep(double sleepSecs) {
  Packed event = begin(Op::LguSleep, {});
  event.reals[event.nreals++] = sleepSecs;
  finish(event, 0);
  pause(sleepSecs);
}

int lgSerialOpen(const char* serDev, int serBaud, int serFlags) {
  Packed event = begin(Op::SerialOpen, {serBaud, serFlags});
  event.text = true;
  const std::size_t length = serDev ? std::strlen(serDev) : 0;
  if (!state().config.serial_opens || !serDev) {
    return finish(event, LG_SERIAL_OPEN_FAILED, serDev, length);
  }
  return finish(event, new_handle(Device::Serial, 0), serDev, length);
}

int lgSerialWriteByte(int handle, int byteVal) {
  Packed event = begin(Op::SerialWriteByte, {handle, byteVal});
  if (!usable(handle, Device::Serial)) return finish(event, LG_BAD_HANDLE);
  const uint8_t byte = static_cast<uint8_t>(byteVal);
  return finish(event, 0, &byte, 1);
}

int lgSerialReadByte(int handle) {
  Packed event = begin(Op::SerialReadByte, {handle});
  State& s = state();
  if (!usable(handle, Device::Serial)) return finish(event, LG_BAD_HANDLE);
  if (s.config.serial_read_fails) return finish(event, kInjectedReadError);
  if (s.serial_next >= s.config.serial_rx.size()) return finish(event, kNoSerialData);
  const uint8_t byte = static_cast<uint8_t>(s.config.serial_rx[s.serial_next++]);
  return finish(event, byte, &byte, 1);
}

int lgSerialWrite(int handle, const char* txBuf, int count) {
  Packed event = begin(Op::SerialWrite, {handle, count});
  if (!usable(handle, Device::Serial)) return finish(event, LG_BAD_HANDLE);
  if (bad_transfer(txBuf, count)) return finish(event, kBadCount);
  return finish(event, 0, txBuf, static_cast<std::size_t>(count));
}

int lgSerialRead(int handle, char* rxBuf, int count) {
  Packed event = begin(Op::SerialRead, {handle, count});
  State& s = state();
  if (!usable(handle, Device::Serial)) return finish(event, LG_BAD_HANDLE);
  if (s.config.serial_read_fails) return finish(event, kInjectedReadError);
  if (bad_transfer(rxBuf, count)) return finish(event, kBadCount);
  const std::size_t left = s.config.serial_rx.size() - s.serial_next;
  if (count > 0 && left == 0) return finish(event, kNoSerialData);
  const std::size_t n = std::min(left, static_cast<std::size_t>(count));
  std::copy_n(s.config.serial_rx.data() + s.serial_next, n, rxBuf);
  s.serial_next += n;
  return finish(event, static_cast<int>(n), rxBuf, n);
}

int lgI2cOpen(int i2cDev, int i2cAddr, int i2cFlags) {
  Packed event = begin(Op::I2cOpen, {i2cDev, i2cAddr, i2cFlags});
  // The board has one I2C bus, with 7-bit addresses.
  const bool opens =
      state().config.i2c_opens && i2cDev == kI2cBus && i2cAddr >= 0 && i2cAddr < 0x80;
  return finish(event, opens ? new_handle(Device::I2c, i2cDev) : LG_I2C_OPEN_FAILED);
}

int lgTxPwm(int handle, int gpio, float pwmFrequency, float pwmDutyCycle, int pwmOffset,
            int pwmCycles) {
  Packed event = begin(Op::TxPwm, {handle, gpio, pwmOffset, pwmCycles});
  event.reals[event.nreals++] = pwmFrequency;
  event.reals[event.nreals++] = pwmDutyCycle;
  if (!usable(handle, Device::Chip)) return finish(event, LG_BAD_HANDLE);
  if (!valid_gpio(gpio)) return finish(event, LG_BAD_GPIO);
  return finish(event, 0);
}

FILE* popen(const char* command, const char* mode) {
  if (!command || !mode || std::strcmp(command, kBoardCommand) != 0 ||
      std::strcmp(mode, "r") != 0) {
    using Popen = FILE* (*)(const char*, const char*);
    static const auto next = reinterpret_cast<Popen>(dlsym(RTLD_NEXT, "popen"));
    if (!next) {
      errno = ENOSYS;
      return nullptr;
    }
    return next(command, mode);
  }
  Packed event = begin(Op::Popen, {});
  event.text = true;
  FILE* stream = board_test_open(state().config.board);
  finish(event, stream ? 0 : -1, command, std::strlen(command));
  return stream;
}

int pclose(FILE* stream) {
  int status = 0;
  if (!board_test_close(stream, status)) {
    using Pclose = int (*)(FILE*);
    static const auto next = reinterpret_cast<Pclose>(dlsym(RTLD_NEXT, "pclose"));
    if (!next) {
      errno = ENOSYS;
      return -1;
    }
    return next(stream);
  }
  Packed event = begin(Op::Pclose, {});
  return finish(event, status);
}

// Before a program's first lgpio call its pauses are the C library's own: a program that
// never touches the panel is not a run of the virtual panel.
int usleep(useconds_t usec) {
  if (!state().started) {
    using Usleep = int (*)(useconds_t);
    static const auto next = reinterpret_cast<Usleep>(dlsym(RTLD_NEXT, "usleep"));
    if (next) return next(usec);
    pause_anyway(usec / 1e6);
    return 0;
  }
  Packed event = begin(Op::Usleep, {static_cast<int>(usec)});
  finish(event, 0);
  pause(usec / 1e6);
  return 0;
}

}  // extern "C"
