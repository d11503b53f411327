// The virtual panel: an in-process stand-in for lgpio, the board's GPIO chips and buses, and
// the panel controller at the other end of the wires. Tests configure it, read back what the
// stack did (an ordered record of every call, the decoded controller commands, the RAM planes,
// the frames shown, the protocol violations) and reset it between cases. The demo built
// against it writes one PNG per frame shown, chosen by EPD_SIM_* environment settings.
//
// It never calls into the stack; the stack never calls into it except through lgpio.h (and,
// for the demo's pauses, the C library's usleep, which the virtual panel also provides so
// that tests see each pause and need not wait for it).
#ifndef EPD_SIM_VIRTUAL_PANEL_H
#define EPD_SIM_VIRTUAL_PANEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vpanel {

// Wiring of the panel on the emulated board.
constexpr int kResetPin = 17;
constexpr int kDcPin = 25;
constexpr int kBusyPin = 24;

// Controller RAM geometry: 16 bytes across (X address 0..15) by 296 rows (Y address 0..295).
constexpr int kRamBytesPerRow = 16;
constexpr int kRamRows = 296;
constexpr int kPlaneBytes = kRamBytesPerRow * kRamRows;  // 4736

// Preview geometry: the landscape view of the black/white plane.
constexpr int kPreviewWidth = 296;
constexpr int kPreviewHeight = 128;

// What the injected read failures of Config return: lgpio's LG_BAD_READ, as when the device
// has gone away under the caller.
constexpr int kInjectedReadError = -76;
// Error results of the virtual panel's own, where lgpio.h names no code.
constexpr int kNoSerialData = -87;  // the serial port has delivered all of serial_rx
constexpr int kBadCount = -84;      // a negative count, or a null buffer with a count

// lgSpiWrite: lgpio refuses counts outside 1..kMaxSpiCount; a stock kernel's spidev refuses
// transfers over its buffer of kSpidevBuffer bytes.
constexpr int kMaxSpiCount = 65536;
constexpr int kSpidevBuffer = 4096;

// The board test: the one shell command the hardware access layer runs through popen to tell
// a Raspberry Pi 5 from the other models. The virtual board answers exactly this command.
constexpr const char* kBoardCommand = "cat /proc/cpuinfo | grep 'Pi 5'";

// The board the board test reports.
enum class Board {
  Pi4,      // any model but the Pi 5: grep prints nothing, the stack opens chip 0
  Pi5,      // grep prints the model line, the stack opens chip 4
  Unknown,  // the board test cannot run: popen fails
};

// How long the busy line stays high after a software reset (0x12) or a master activation
// (0x20).
enum class Busy {
  Instant,    // a few reads, for tests
  Realistic,  // about as long as a real panel: full 2 s, fast 1.5 s, partial 0.4 s
  Stuck,      // high for ever once raised
};

struct Config {
  Board board = Board::Pi4;
  // Which GPIO chips exist on the board and open.
  bool chip0_opens = true;
  bool chip4_opens = true;
  // Line claims fail with LG_GPIO_IN_USE, as when another program holds the line: every
  // claim, or only those of claim_fails_gpio (-1 for none).
  bool claims_fail = false;
  int claim_fails_gpio = -1;
  // lgSpiWrite fails with LG_SPI_XFER_FAILED from its Nth call on (counted from 1 at reset);
  // 0 never, 1 every write.
  uint64_t spi_writes_fail_from = 0;
  // Failure injection for the buses.
  bool spi_opens = true;
  bool serial_opens = true;
  bool i2c_opens = true;
  bool gpio_read_fails = false;    // every lgGpioRead returns an error code
  bool spi_read_fails = false;     // every lgSpiRead returns an error code
  bool serial_read_fails = false;  // lgSerialReadByte and lgSerialRead return an error code
  uint8_t spi_rx_byte = 0xFF;  // what every successful SPI read delivers
  std::string serial_rx;       // bytes the serial port has to deliver, in order
  Busy busy = Busy::Instant;
  bool real_sleep = false;  // usleep and lguSleep really sleep, and lgGpiochipClose takes as
                            // long as lgpio's (otherwise only recorded)
  // Output of the preview; empty means none is written.
  std::string out_dir;     // one PNG per frame, plus a scaled copy
  std::string trace_path;  // the decoded command record as text
  int scale = 4;           // whole factor of the larger PNG copy
};

// Puts the board, the controller and the record back to power-on and applies `config`. Once a
// test has called it, the environment settings are never read.
void reset(const Config& config = Config{});
const Config& config();

// Reads the EPD_SIM_* environment settings into a Config. On a bad value it sets `error` to a
// message naming the setting and the accepted values and returns false.
bool config_from_env(Config& config, std::string& error);

enum class Op {
  GpiochipOpen,
  GpiochipClose,
  ClaimOutput,
  ClaimInput,
  GpioRead,
  GpioWrite,
  SpiOpen,
  SpiClose,
  SpiRead,
  SpiWrite,
  LguSleep,
  Usleep,
  SerialOpen,
  SerialWriteByte,
  SerialReadByte,
  SerialWrite,
  SerialRead,
  I2cOpen,
  TxPwm,
  Popen,   // the board test started: text is the command
  Pclose,  // the board test's stream closed
};
const char* op_name(Op op);

// One call, as the virtual panel received it.
struct Event {
  Op op;
  std::vector<int> args;       // the integer arguments in call order (for SpiWrite, SpiRead,
                               // SerialWrite, SerialRead: handle and count)
  std::vector<double> reals;   // lguSleep: seconds; TxPwm: frequency and duty as received
  std::string text;            // SerialOpen: the device name; Popen: the command
  std::vector<uint8_t> bytes;  // bytes written (SpiWrite, SerialWrite, SerialWriteByte) or
                               // delivered to the caller (SpiRead, SerialRead)
  int dc = -1;                 // SpiWrite: level of the data/command line at that moment
  int result = 0;
  uint64_t repeat = 1;   // consecutive identical GpioRead or Usleep calls fold into one event
  uint64_t time_ns = 0;  // steady clock at the call (of the first call when folded)
};
const std::vector<Event>& record();

// The SPI stream decoded: each command byte with the data bytes that followed it.
struct Command {
  uint8_t code;
  std::vector<uint8_t> data;
  std::size_t event;  // index in record() of the command byte's write
};
std::vector<Command> commands(std::size_t from_event = 0);
// A short name of a controller command ("RAM X window"), or nullptr for an unknown code.
const char* command_name(uint8_t code);
// "0x44: 04 0B"; data longer than `max_bytes` is shortened to its count: "0x24: <4736 bytes>".
std::string format(const Command& command, std::size_t max_bytes = 8);

// A frame the panel showed: one master activation whose option had the display bit.
struct Frame {
  bool partial;               // option bit 0x08: display mode 2
  uint8_t option;             // the option byte of 0x22 in force
  std::vector<uint8_t> bw;    // the black/white plane at that moment, kPlaneBytes
  std::size_t event;          // index in record() of the 0x20 that showed it
  std::string file;           // the PNG written for it, or empty
};
const std::vector<Frame>& frames();

struct Violation {
  std::size_t event;  // index in record() where it happened
  std::string what;
};
const std::vector<Violation>& violations();

struct LineState {
  bool claimed = false;
  bool output = false;
  int flags = 0;
  int level = 0;  // last level written (outputs) or read (inputs)
};
LineState line(int gpio);

// Controller state.
struct Registers {
  uint8_t data_entry;      // 0x11
  uint8_t x_start, x_end;  // 0x44
  uint16_t y_start, y_end; // 0x45
  uint8_t x_counter;       // 0x4E and the running X address
  uint16_t y_counter;      // 0x4F and the running Y address
  uint16_t gates;          // 0x01 first two bytes: gate lines - 1
  uint8_t scan;            // 0x01 third byte
  uint8_t border;          // 0x3C
  uint8_t update1[2];      // 0x21
  uint8_t update2;         // 0x22
  uint8_t temp_sensor;     // 0x18
  uint8_t temperature[2];  // 0x1A
};
Registers registers();
const uint8_t* ram_bw();   // kPlaneBytes, row-major: ram_bw()[row * 16 + x_byte]
const uint8_t* ram_red();  // the second plane, same layout
bool asleep();
bool awake_after_use();  // used and not in deep sleep: what the exit check reports

// The preview: pixel (column, line) of the landscape view of a black/white plane, true for
// white. Column c, line l is bit l of RAM row 295 - c.
bool preview_white(const std::vector<uint8_t>& bw, int column, int line);
// Writes a plane's preview as a PNG, each pixel as a scale x scale block. False on failure.
bool write_png(const std::string& path, const std::vector<uint8_t>& bw, int scale = 1);

// True for the names the frame files get, "<NN>-<kind>.png" and "<NN>-<kind>-x<scale>.png":
// the files program mode removes from the folder at start, as stale frames of an earlier run.
bool is_frame_file(const std::string& name);

// The line the demo prints on standard error at exit: frames, where, violations.
std::string summary();

}  // namespace vpanel

#endif
