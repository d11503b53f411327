// The virtual panel: an in-process stand-in for lgpio, the board's GPIO chips and buses, and
// the panel controller at the other end of the wires. Tests configure it, read back what the
// stack did (an ordered record of every call, the decoded protocol, the RAM planes, the
// frames shown, the protocol violations) and reset it between cases. A program built against
// it writes one PNG per frame shown and a run report, chosen by EPD_SIM_* settings.
//
// It never calls into the stack; the stack never calls into it except through lgpio.h (and,
// for the demo's pauses and the board test, the C library's usleep, popen and pclose, which
// the virtual panel also provides so that tests see each pause and never read the host).
#ifndef EPD_SIM_VIRTUAL_PANEL_H
#define EPD_SIM_VIRTUAL_PANEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "controller.h"

namespace vpanel {

// Wiring of the panel on the emulated board, unless Config::wiring says otherwise.
constexpr int kResetPin = 17;
constexpr int kDcPin = 25;
constexpr int kBusyPin = 24;

// Where the panel is wired on the board: the lines its controller listens to and drives, and
// the SPI channel it is on. A program that drives other lines or another channel reaches no
// panel, as on a real board: its bytes go nowhere and its busy line reads high (the pull-up).
struct PanelWiring {
  int reset = kResetPin;
  int dc = kDcPin;
  int busy = kBusyPin;
  int spi_bus = 0;
  int spi_channel = 0;
};

// Preview geometry: the landscape view of the black/white plane.
constexpr int kPreviewWidth = 296;
constexpr int kPreviewHeight = 128;
// The largest size factor of a picture copy.
constexpr int kMaxScale = 16;

// What the injected read failures of Config return: lgpio's LG_BAD_READ, as when the device
// has gone away under the caller.
constexpr int kInjectedReadError = -76;
// Error results of the virtual panel's own conditions, which lgpio has none for: numbers far
// below lgpio's own (-1 to about -130), so that none is mistaken for one of lgpio's.
constexpr int kNoSerialData = -1001;  // the serial port has delivered all of serial_rx
constexpr int kBadCount = -1002;      // serial: a negative count, or a null buffer with a count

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

struct Config {
  Board board = Board::Pi4;
  // Which GPIO chips exist on the board and open.
  bool chip0_opens = true;
  bool chip4_opens = true;
  // Line claims fail with LG_GPIO_BUSY, as when another program holds the line: every
  // claim, or only those of claim_fails_gpio (-1 for none).
  bool claims_fail = false;
  int claim_fails_gpio = -1;
  // lgGpioWrite fails with LG_BAD_WRITE and leaves the line as it was: every write, or only
  // those of gpio_write_fails_gpio (-1 for none).
  bool gpio_writes_fail = false;
  int gpio_write_fails_gpio = -1;
  // lgSpiWrite fails with LG_SPI_XFER_FAILED from its Nth call on (counted from 1 at reset);
  // 0 never, 1 every write.
  uint64_t spi_writes_fail_from = 0;
  // The SPI devices the board has, as bus and channel: a Raspberry Pi's defaults, bus 0 with
  // chip selects 0 and 1. The panel's own channel is there too, wherever it is wired.
  // lgSpiOpen of any other fails with LG_SPI_OPEN_FAILED, as lgpio's does with no spidev node.
  std::vector<std::pair<int, int>> spi_devices = {{0, 0}, {0, 1}};
  PanelWiring wiring;  // EPD_SIM_WIRING
  // A program run that broke the panel's protocol exits with status 3 after its summary
  // (EPD_SIM_STRICT); tests read the violations themselves.
  bool strict = false;
  // Failure injection for the buses.
  bool spi_opens = true;
  bool serial_opens = true;
  bool i2c_opens = true;
  bool gpio_read_fails = false;    // every lgGpioRead returns an error code
  bool spi_read_fails = false;     // every lgSpiRead returns an error code
  bool serial_read_fails = false;  // lgSerialReadByte and lgSerialRead return an error code
  uint8_t spi_rx_byte = 0xFF;      // what every successful SPI read delivers
  std::string serial_rx;           // bytes the serial port has to deliver, in order
  Busy busy = Busy::Instant;
  bool real_sleep = false;  // usleep and lguSleep really sleep, and lgGpiochipClose takes as
                            // long as lgpio's (otherwise only recorded)
  // Output of the preview; empty means none is written.
  std::string out_dir;     // one PNG per frame, plus a scaled copy; index.html at the end
                           // of a program run
  std::string trace_path;  // the decoded command record as text, written as it happens
  int scale = 4;           // whole factor of the larger PNG copy
  int rotate = 0;          // 0, 90, 180 or 270: the frames and the report turned clockwise,
                           // as the panel is mounted (90 shows a portrait badge upright)
  // Most events the record keeps: 0 keeps all (tests); a program keeps the recent ones only,
  // so that a long run does not grow without bound. Positions keep counting either way.
  std::size_t record_limit = 0;
  bool keep_planes = true;  // each Frame keeps a copy of the plane it showed
};

// Puts the board, the controller and the record back to power-on and applies `config`
// (creating out_dir and removing the frame files an earlier run left there). Once a test has
// called it, the environment settings are never read.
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
// The record: every call from reset() on, in order; with Config::record_limit, only the
// most recent ones, record()[0] being at position record_start().
const std::vector<Event>& record();
std::size_t record_start();

// The protocol as the record shows it, decoded in one place: the bytes that reached the
// panel's SPI channel (failed writes sent nothing) as commands with their data, the edges
// written to the reset line and the waits on the busy line. The data/command line's own
// writes are left out: each byte carries its level.
struct Command {
  uint8_t code;
  std::vector<uint8_t> data;  // as many as the command takes (RAM writes and unknown
                              // commands: up to the next step); the rest is stray data
  std::size_t event;          // position in the record of the command byte's write
};
struct Step {
  enum Kind { Cmd, ResetLow, ResetHigh, BusyWait, StrayData } kind;
  Command command;  // Cmd: the command; StrayData: code unused, data the one byte
};
std::vector<Step> protocol(std::size_t from_event = 0);
// protocol(), each step as format() writes it: "reset low", "busy wait", "0x44: 04 0B".
std::vector<std::string> protocol_lines(std::size_t from_event = 0);
// Only the commands.
std::vector<Command> commands(std::size_t from_event = 0);
// The data of every `code` command from `from_event` on, in order.
std::vector<std::vector<uint8_t>> command_data(uint8_t code, std::size_t from_event = 0);
// A short name of a controller command ("RAM X window"), or nullptr for an unknown code.
const char* command_name(uint8_t code);
// "0x44: 04 0B"; data longer than `max_bytes` is shortened to its count: "0x24: <4736 bytes>".
std::string format(const Command& command, std::size_t max_bytes = 8);
std::string format(const Step& step, std::size_t max_bytes = 8);

// A frame the panel showed: one master activation whose option had the display bit.
struct Frame {
  FrameKind kind;
  bool partial;                    // display mode 2 (kind Partial)
  uint8_t option;                  // the option byte of 0x22 in force
  std::vector<uint8_t> bw;         // the plane at that moment, kPlaneBytes (Config::keep_planes)
  std::vector<RamWindow> windows;  // the parts of the plane written since the frame before
  std::size_t event;               // position in the record of the 0x20 that showed it
  uint64_t time_ns;                // since reset() or the program's first call
  uint64_t refresh_ns;             // about how long the panel takes to show it
  std::string file;                // the PNG written for it, or empty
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
const PanelController& controller();
Registers registers();
const uint8_t* ram_bw();   // kPlaneBytes, row-major: ram_bw()[row * 16 + x_byte]
const uint8_t* ram_red();  // the second plane, same layout
bool asleep();
bool awake_after_use();  // used and not in deep sleep: what the exit check reports

// The preview: pixel (column, line) of the landscape view of a black/white plane, true for
// white. Column c, line l is bit l of RAM row 295 - c.
bool preview_white(const std::vector<uint8_t>& bw, int column, int line);
// Writes a plane's preview as a 1-bit PNG, each pixel as a scale x scale block, under a
// temporary name beside `path` and then renamed; a symbolic link at `path` is left alone.
// False on failure, with `error` (when given) saying why.
bool write_png(const std::string& path, const std::vector<uint8_t>& bw, int scale = 1,
               std::string* error = nullptr);
// Reads a preview PNG of any scale (296 x 128 times a whole factor, grey or colour) back into
// the plane it shows, a pixel white when its block's first pixel is light. False, with
// `error` saying why, for a file that is not such a picture.
bool read_png(const std::string& path, std::vector<uint8_t>& bw, std::string& error);
// For tests that compare whole frames: writes <stem>-actual.png, <stem>-expected.png and
// <stem>-diff.png (black where they differ) at `scale`, and returns how many pixels differ.
int write_frame_diff(const std::string& stem, const std::vector<uint8_t>& actual,
                     const std::vector<uint8_t>& expected, int scale = 1);

// True for the names the frame files get, "<NN>-<kind>.png" and "<NN>-<kind>-x<scale>.png":
// the files program mode removes from the folder at start, as stale frames of an earlier run.
bool is_frame_file(const std::string& name);

// The line the demo prints on standard error at exit: frames, where, violations.
std::string summary();

}  // namespace vpanel

#endif
