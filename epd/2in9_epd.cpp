#include "epd/2in9_epd.h"

#include <lgpio.h>

#include <array>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <initializer_list>

#include "hal/lgpio_port.h"

namespace {

// The byte writers' transfer buffer (only the first byte is used). Internal to the driver, so
// that a program with its own global of that name still links.
uint8_t tmp[2];

// Controller commands.
constexpr uint8_t DRIVER_OUTPUT_CONTROL = 0x01;
constexpr uint8_t DEEP_SLEEP_MODE = 0x10;
constexpr uint8_t DATA_ENTRY_MODE = 0x11;
constexpr uint8_t SW_RESET = 0x12;
constexpr uint8_t TEMPERATURE_SENSOR = 0x18;
constexpr uint8_t WRITE_TEMPERATURE = 0x1A;
constexpr uint8_t MASTER_ACTIVATION = 0x20;
constexpr uint8_t DISPLAY_UPDATE_CONTROL_1 = 0x21;
constexpr uint8_t DISPLAY_UPDATE_CONTROL_2 = 0x22;
constexpr uint8_t WRITE_RAM_BW = 0x24;
constexpr uint8_t WRITE_RAM_SECOND = 0x26;
constexpr uint8_t BORDER_WAVEFORM = 0x3C;
constexpr uint8_t RAM_X_WINDOW = 0x44;
constexpr uint8_t RAM_Y_WINDOW = 0x45;
constexpr uint8_t RAM_X_COUNTER = 0x4E;
constexpr uint8_t RAM_Y_COUNTER = 0x4F;

// Display update control 2 options (bits: 0x80 clock on, 0x40 analog on, 0x20 load
// temperature, 0x10 load waveform, 0x08 display mode 2, 0x04 display, 0x02 analog off,
// 0x01 clock off).
constexpr uint8_t UPDATE_FULL = 0xF7;
constexpr uint8_t UPDATE_FAST = 0xC7;
constexpr uint8_t UPDATE_PARTIAL = 0xFF;
constexpr uint8_t LOAD_TEMPERATURE_AND_WAVEFORM = 0xB1;
constexpr uint8_t LOAD_WAVEFORM_FOR_TEMPERATURE = 0x91;

// Data bytes that need a name.
constexpr uint8_t lo(uint32_t value) { return static_cast<uint8_t>(value & 0xFF); }
constexpr uint8_t hi(uint32_t value) { return static_cast<uint8_t>(value >> 8); }
constexpr uint32_t LAST_ROW = EPD_HEIGHT - 1;        // RAM row 295 (0x127)
constexpr uint8_t LAST_X_BYTE = EPD_WIDTH / 8 - 1;  // RAM byte 15
constexpr uint8_t GATES_LOW = lo(EPD_HEIGHT - 1);   // 296 gate lines, sent as 296 - 1
constexpr uint8_t GATES_HIGH = hi(EPD_HEIGHT - 1);
constexpr uint8_t GATE_SCAN_FORWARD = 0x00;
constexpr uint8_t GATE_SCAN_REVERSE = 0x01;        // the drawing set-up scans backwards
constexpr uint8_t X_UP_Y_DOWN = 0x01;              // data entry: X up, Y down, X first
constexpr uint8_t BORDER_FOLLOWS_WAVEFORM = 0x05;  // set-ups: the border refreshes too
constexpr uint8_t BORDER_HELD = 0x80;              // partial refreshes: border held at VCOM
constexpr uint8_t RAM_AS_WRITTEN = 0x00;           // update control 1: no plane inverted
constexpr uint8_t SOURCE_OUTPUT_MODE = 0x80;       // update control 1: its source output bit
constexpr uint8_t INTERNAL_SENSOR = 0x80;
// 0x64 = 100 degrees C: with this value in the temperature register the controller loads its
// shortest waveform, which the fast refresh then uses.
constexpr uint8_t FAST_TEMPERATURE = 0x64;
constexpr uint8_t DEEP_SLEEP_1 = 0x01;

constexpr int32_t SPI_BUS = 0;
constexpr int32_t SPI_CHANNEL = 0;
constexpr int32_t SPI_SPEED = 8000000;

constexpr uint32_t RESET_SPIN = 10;
constexpr uint32_t DRIVER_OUTPUT_SPIN = 10;
constexpr uint32_t DEEP_SLEEP_SPIN = 100;

// All-white frame, so that clearing is an ordinary frame transfer.
constexpr std::array<uint8_t, EPD_FRAME_BYTES> white_frame() {
  std::array<uint8_t, EPD_FRAME_BYTES> frame{};
  for (auto& byte : frame) byte = 0xFF;
  return frame;
}
constexpr std::array<uint8_t, EPD_FRAME_BYTES> WHITE_FRAME = white_frame();

EpdLink link = EPD_LINK_BYTE;

// The first fault since EPD_GPIO_Init and the line printed for it.
EpdFault fault = EPD_FAULT_NONE;
char fault_message[320] = "";
// Set by every fault: from then on nothing is sent or waited for, until EPD_GPIO_Init.
bool shut = false;
// Woken by a reset pulse and not sent to sleep since: what EPD_Shutdown has to undo.
bool awake = false;

__attribute__((format(printf, 2, 3))) void fail(EpdFault kind, const char* format, ...) {
  shut = true;
  if (fault != EPD_FAULT_NONE) return;
  fault = kind;
  va_list args;
  va_start(args, format);
  vsnprintf(fault_message, sizeof fault_message, format, args);
  va_end(args);
  puts(fault_message);
}

const char* line_name(int32_t pin) {
  switch (pin) {
    case EPD_RST_PIN:
      return "reset";
    case EPD_DC_PIN:
      return "data/command";
    case EPD_BUSY_PIN:
      return "busy";
  }
  return "unknown";
}

// Whether the link may carry the next call: no fault so far, and the lines and the channel
// open (so that no call goes out with a handle this run does not hold).
bool sending() {
  if (shut) return false;
  if (!Lgpio_chip_open() || !LG_SPI_open()) {
    fail(EPD_FAULT_LINK,
         "EPD: the panel's link is not open: EPD_GPIO_Init opens it, Gpio_unexport closes it");
    return false;
  }
  return true;
}

void set_line(int32_t pin, int32_t level) {
  if (!sending()) return;
  Lgpio_write_pin(pin, level);
  const LgpioFault layer = Lgpio_fault();
  if (layer.failure == LGPIO_FAILURE_WRITE) {
    fail(EPD_FAULT_LINE_WRITE,
         "EPD: cannot set GPIO %d, the panel's %s line: %s; nothing more is sent to the panel",
         layer.pin, line_name(layer.pin), lguErrorText(layer.error));
  }
}

void set_dc(int32_t level) { set_line(EPD_DC_PIN, level); }

constexpr std::size_t MAX_TRANSFER = EPD_MAX_TRANSFER;

void transfer(const uint8_t* data, std::size_t count) {
  if (!sending()) return;
  const int sent =
      lgSpiWrite(SPI_handle, reinterpret_cast<const char*>(data), static_cast<int>(count));
  if (sent == static_cast<int>(count)) return;
  if (sent < 0) {
    fail(EPD_FAULT_SPI_WRITE, "EPD: SPI write to the panel failed: %s; nothing more is sent",
         lguErrorText(sent));
  } else {
    fail(EPD_FAULT_SPI_WRITE, "EPD: SPI write to the panel sent %d of %zu bytes; nothing more "
         "is sent", sent, count);
  }
}

// The byte link's one step: the data/command level, then the byte on its own.
void send_byte(uint8_t value, int32_t dc_level) {
  tmp[0] = value;
  set_dc(dc_level);
  transfer(tmp, 1);
}

// A command's data bytes, as the link sends them: byte by byte, or after one data/command
// write in transfers that spidev accepts.
void send_data(const uint8_t* data, std::size_t count) {
  if (link == EPD_LINK_BYTE) {
    for (std::size_t i = 0; i < count; i++) send_byte(data[i], 1);
    return;
  }
  if (count == 0) return;
  set_dc(1);
  for (std::size_t sent = 0; sent < count; sent += MAX_TRANSFER) {
    transfer(data + sent, count - sent < MAX_TRANSFER ? count - sent : MAX_TRANSFER);
  }
}

// One line of a set-up table: a command and its data bytes.
void command(uint8_t code, std::initializer_list<uint8_t> data = {}) {
  send_byte(code, 0);
  send_data(data.begin(), data.size());
}

// Driver output control wants a pause before each of its data bytes, so each is a transfer of
// its own in both links.
void driver_output_control(uint8_t gate_scan) {
  const uint8_t data[] = {GATES_LOW, GATES_HIGH, gate_scan};
  send_byte(DRIVER_OUTPUT_CONTROL, 0);
  if (shut) return;  // no pauses for bytes that will not be sent
  if (link == EPD_LINK_BLOCK) set_dc(1);
  for (const uint8_t& byte : data) {
    delay_xms(DRIVER_OUTPUT_SPIN);
    if (link == EPD_LINK_BYTE) {
      send_byte(byte, 1);
    } else {
      transfer(&byte, 1);
    }
  }
}

void reset_pulse() {
  if (!sending()) return;
  set_line(EPD_RST_PIN, 0);
  delay_xms(RESET_SPIN);
  set_line(EPD_RST_PIN, 1);
  delay_xms(RESET_SPIN);
  if (!shut) awake = true;
}

// The frame writer behind every full-screen transfer: one RAM plane, all rows in order.
void write_frame(uint8_t ram, const uint8_t* frame) {
  send_byte(ram, 0);
  send_data(frame, EPD_FRAME_BYTES);
}

void trigger(uint8_t option) {
  command(DISPLAY_UPDATE_CONTROL_2, {option});
  command(MASTER_ACTIVATION);
  Epaper_READBUSY();
}

// The full and drawing set-ups differ only in the gate scan direction and in whether display
// update control 1 is sent.
void full_setup(uint8_t gate_scan, bool update_control_1) {
  reset_pulse();
  Epaper_READBUSY();
  command(SW_RESET);
  Epaper_READBUSY();
  driver_output_control(gate_scan);
  command(DATA_ENTRY_MODE, {X_UP_Y_DOWN});
  command(RAM_X_WINDOW, {0x00, LAST_X_BYTE});
  command(RAM_Y_WINDOW, {lo(LAST_ROW), hi(LAST_ROW), 0x00, 0x00});  // row 295 down to 0
  command(BORDER_WAVEFORM, {BORDER_FOLLOWS_WAVEFORM});
  if (update_control_1) command(DISPLAY_UPDATE_CONTROL_1, {RAM_AS_WRITTEN, SOURCE_OUTPUT_MODE});
  command(TEMPERATURE_SENSOR, {INTERNAL_SENSOR});
  command(RAM_X_COUNTER, {0x00});
  command(RAM_Y_COUNTER, {lo(LAST_ROW), hi(LAST_ROW)});
  Epaper_READBUSY();
}

// One window of a partial refresh: bounds, counters at the start corner, then its bytes.
void send_window(uint32_t x, uint32_t y_start, uint32_t y_end, const uint8_t* data,
                 uint32_t rows, uint32_t width) {
  const uint8_t x_start = static_cast<uint8_t>(x / 8);
  const uint8_t x_end = static_cast<uint8_t>(x / 8 + width / 8 - 1);
  command(RAM_X_WINDOW, {x_start, x_end});
  command(RAM_Y_WINDOW, {lo(y_start), hi(y_start), lo(y_end), hi(y_end)});
  command(RAM_X_COUNTER, {x_start});
  command(RAM_Y_COUNTER, {lo(y_start), hi(y_start)});
  send_byte(WRITE_RAM_BW, 0);
  send_data(data, rows * width / 8);
}

void partial_preamble() {
  reset_pulse();
  command(BORDER_WAVEFORM, {BORDER_HELD});
}

}  // namespace

void EPD_SetLink(EpdLink chosen) { link = chosen; }

EpdLink EPD_Link() { return link; }

EpdFault EPD_Fault() { return fault; }

const char* EPD_FaultMessage() { return fault_message; }

void EPD_GPIO_Init() {
  fault = EPD_FAULT_NONE;
  fault_message[0] = '\0';
  shut = false;
  awake = false;
  const bool chip_open = Lgpio_export() == 0;
  puts("Init gpio for lgpio\r");
  Lgpio_set_pinmode(EPD_RST_PIN, 1);
  Lgpio_set_pinmode(EPD_DC_PIN, 1);
  Lgpio_set_pinmode(EPD_BUSY_PIN, 0);
  const LgpioFault claim = Lgpio_fault();
  if (chip_open && claim.failure == LGPIO_FAILURE_CLAIM) {
    fail(EPD_FAULT_LINE_CLAIM,
         "EPD: cannot claim GPIO %d, the panel's %s line: %s. Another program may hold the "
         "line; stop it and try again.",
         claim.pin, line_name(claim.pin), lguErrorText(claim.error));
  }
  LG_SPI_Init(SPI_BUS, SPI_CHANNEL, SPI_SPEED);
  if (SPI_handle < 0) puts("lgpio lib init failed! \r");
  if (!chip_open || SPI_handle < 0) {
    fail(EPD_FAULT_LINK,
         "EPD: cannot reach the panel. Check that SPI is enabled and that this user may open "
         "/dev/gpiochip* and /dev/spidev0.0 without root (groups gpio and spi).");
  }
}

void EPD_Shutdown() {
  // A busy fault leaves the lines and the channel working, so the panel can still be told to
  // sleep; a reset pulse first ends a refresh it may still be busy with. After a failed claim,
  // line write or SPI write nothing more can reach it.
  const bool busy_fault = fault == EPD_FAULT_BUSY_TIMEOUT || fault == EPD_FAULT_BUSY_UNREADABLE;
  if (awake && (fault == EPD_FAULT_NONE || busy_fault)) {
    shut = false;
    if (busy_fault) reset_pulse();
    EPD_DeepSleep();
  }
  shut = fault != EPD_FAULT_NONE;
  awake = false;
  Gpio_release();
}

// Aligned so that the loop's speed does not depend on where the linker puts it: a copy of this
// function inside a shared module ran two to six times slower than in a program.
__attribute__((aligned(64))) void delay_xms(uint32_t count) {
  // volatile keeps the compiler from removing a loop that does nothing but take time.
  while (count != 0) {
    count--;
    volatile uint32_t spin = EPD_SPIN_PER_COUNT;
    while (spin != 0) spin = spin - 1;
  }
}

void Epaper_READBUSY() {
  // After a fault, the panel is not waited for again: one bound in all, not one per wait.
  if (!sending()) return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(EPD_BUSY_TIMEOUT_MS);
  for (;;) {
    const uint8_t level = Lgpio_read_pin(EPD_BUSY_PIN);
    if (level == 0) return;
    if (level == LGPIO_READ_FAILED) {
      fail(EPD_FAULT_BUSY_UNREADABLE,
           "EPD: cannot read the panel's busy line (GPIO %d); not waiting for it", EPD_BUSY_PIN);
      return;
    }
    if (Clock::now() >= deadline) {
      fail(EPD_FAULT_BUSY_TIMEOUT,
           "EPD: the panel's busy line (GPIO %d) stayed high for %d ms; giving up the wait",
           EPD_BUSY_PIN, EPD_BUSY_TIMEOUT_MS);
      return;
    }
    if (link == EPD_LINK_BLOCK) delay(EPD_BUSY_POLL_MS);
  }
}

void Epaper_Write_Command(uint8_t value) { send_byte(value, 0); }

void Epaper_Write_Data(uint8_t value) { send_byte(value, 1); }

void Epaper_Write_Data_Block(const uint8_t* data, uint32_t count) { send_data(data, count); }

void EPD_HW_Init() { full_setup(GATE_SCAN_FORWARD, true); }

void EPD_HW_Init_GUI() { full_setup(GATE_SCAN_REVERSE, false); }

void EPD_HW_Init_Fast() {
  reset_pulse();
  command(SW_RESET);  // at once: no busy wait before it
  Epaper_READBUSY();
  command(TEMPERATURE_SENSOR, {INTERNAL_SENSOR});
  trigger(LOAD_TEMPERATURE_AND_WAVEFORM);
  command(WRITE_TEMPERATURE, {FAST_TEMPERATURE, 0x00});
  trigger(LOAD_WAVEFORM_FOR_TEMPERATURE);
}

void EPD_Update() { trigger(UPDATE_FULL); }

void EPD_Update_Fast() { trigger(UPDATE_FAST); }

void EPD_Part_Update() { trigger(UPDATE_PARTIAL); }

void EPD_WhiteScreen_ALL(const uint8_t* frame) {
  write_frame(WRITE_RAM_BW, frame);
  EPD_Update();
}

void EPD_WhiteScreen_ALL_Fast(const uint8_t* frame) {
  write_frame(WRITE_RAM_BW, frame);
  EPD_Update_Fast();
}

void EPD_Display(const uint8_t* frame) {
  write_frame(WRITE_RAM_BW, frame);
  EPD_Update();
}

void EPD_WhiteScreen_White() {
  write_frame(WRITE_RAM_BW, WHITE_FRAME.data());
  EPD_Update();
}

void EPD_DeepSleep() {
  command(DEEP_SLEEP_MODE, {DEEP_SLEEP_1});
  if (shut) return;
  awake = false;
  delay_xms(DEEP_SLEEP_SPIN);
}

void EPD_SetRAMValue_BaseMap(const uint8_t* frame) {
  write_frame(WRITE_RAM_BW, frame);
  write_frame(WRITE_RAM_SECOND, frame);
  EPD_Update();
}

void EPD_WriteSecondRAM(const uint8_t* frame) { write_frame(WRITE_RAM_SECOND, frame); }

void EPD_Dis_Part_Frame(const uint8_t* previous, const uint8_t* frame) {
  command(BORDER_WAVEFORM, {BORDER_HELD});
  write_frame(WRITE_RAM_SECOND, previous);
  // Back to the start corner of the full set-up (byte 0, row 295) for the first plane.
  command(RAM_X_COUNTER, {0x00});
  command(RAM_Y_COUNTER, {lo(LAST_ROW), hi(LAST_ROW)});
  write_frame(WRITE_RAM_BW, frame);
  EPD_Part_Update();
}

void EPD_Dis_Part(uint32_t x, uint32_t y, const uint8_t* data, uint32_t rows, uint32_t width) {
  partial_preamble();
  send_window(x, y, y + rows - 1, data, rows, width);
  EPD_Part_Update();
}

void EPD_Dis_Part_myself(uint32_t x1, uint32_t y1, const uint8_t* data1,
                         uint32_t x2, uint32_t y2, const uint8_t* data2,
                         uint32_t x3, uint32_t y3, const uint8_t* data3,
                         uint32_t x4, uint32_t y4, const uint8_t* data4,
                         uint32_t x5, uint32_t y5, const uint8_t* data5,
                         uint32_t rows, uint32_t width) {
  const uint32_t xs[] = {x1, x2, x3, x4, x5};
  const uint32_t ys[] = {y1, y2, y3, y4, y5};
  const uint8_t* const images[] = {data1, data2, data3, data4, data5};
  partial_preamble();
  // Each window starts one row above its position: the clock's glyphs are laid out for it.
  for (int w = 0; w < 5; w++) {
    send_window(xs[w], ys[w] - 1, ys[w] + rows - 1, images[w], rows, width);
  }
  EPD_Part_Update();
}
