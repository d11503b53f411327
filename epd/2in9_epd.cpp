#include "epd/2in9_epd.h"

#include <lgpio.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "epd/panel.h"
#include "hal/lgpio_port.h"

namespace {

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
constexpr uint8_t UPDATE_DISPLAYS = 0x04;

// Data bytes that need a name.
constexpr uint8_t lo(uint32_t value) { return static_cast<uint8_t>(value & 0xFF); }
constexpr uint8_t hi(uint32_t value) { return static_cast<uint8_t>(value >> 8); }
constexpr uint32_t LAST_ROW = EPD_HEIGHT - 1;       // RAM row 295 (0x127)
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

constexpr uint32_t RESET_SPIN = 10;
constexpr uint32_t DRIVER_OUTPUT_SPIN = 10;
constexpr uint32_t DEEP_SLEEP_SPIN = 100;

constexpr uint32_t ROW_BYTES = EPD_WIDTH / 8;

// All-white frame, so that clearing is an ordinary frame transfer.
constexpr std::array<uint8_t, EPD_FRAME_BYTES> white_frame() {
  std::array<uint8_t, EPD_FRAME_BYTES> frame{};
  for (auto& byte : frame) byte = 0xFF;
  return frame;
}
constexpr std::array<uint8_t, EPD_FRAME_BYTES> WHITE_FRAME = white_frame();

// The fast set-up leaves the controller's Y address counting up from row 0, where the full
// set-up counts down from row 295: its frame goes row by row in the opposite order, so that
// the picture lands the same way up.
void reverse_rows(const uint8_t* frame, uint8_t* out) {
  for (uint32_t row = 0; row < EPD_HEIGHT; row++) {
    std::memcpy(out + row * ROW_BYTES, frame + (EPD_HEIGHT - 1 - row) * ROW_BYTES, ROW_BYTES);
  }
}

}  // namespace

namespace epd29 {

const char* refresh_name(Refresh refresh) {
  switch (refresh) {
    case Refresh::Full: return "full";
    case Refresh::Fast: return "fast";
    case Refresh::Partial: return "partial";
  }
  return "?";
}

bool parse_refresh(const std::string& text, Refresh& refresh) {
  for (Refresh r : {Refresh::Full, Refresh::Fast, Refresh::Partial}) {
    if (text == refresh_name(r)) {
      refresh = r;
      return true;
    }
  }
  return false;
}

Panel::Panel(const Wiring& wiring) : wiring_(wiring), port_(&own_port_) {}

Panel::Panel(Default) : port_(&default_port()) {}

Panel::~Panel() {
  if (holds_hardware()) shutdown();
}

Panel& default_panel() {
  // Never destroyed: a program's last calls may come from its own static destructors.
  static Panel* panel = new Panel(Panel::Default{});
  return *panel;
}

void Panel::fail(EpdFault kind, const char* format, ...) {
  shut_ = true;
  shown_known_ = false;  // what a failed exchange left on the panel is anyone's guess
  if (fault_ != EPD_FAULT_NONE) return;
  fault_ = kind;
  va_list args;
  va_start(args, format);
  vsnprintf(fault_message_, sizeof fault_message_, format, args);
  va_end(args);
  port_->log(EPD_LOG_ERROR, fault_message_);
}

const char* Panel::line_name(int32_t pin) const {
  if (pin == wiring_.reset) return "reset";
  if (pin == wiring_.dc) return "data/command";
  if (pin == wiring_.busy) return "busy";
  return "unknown";
}

// Whether the link may carry the next call: no fault so far, and the lines and the channel
// open (so that no call goes out with a handle this session does not hold).
bool Panel::sending() {
  if (shut_) return false;
  if (!port_->chip_open() || !port_->spi_open()) {
    fail(EPD_FAULT_LINK,
         "EPD: the panel's link is not open: EPD_GPIO_Init opens it, Gpio_unexport closes it");
    return false;
  }
  return true;
}

void Panel::set_line(int32_t pin, int32_t level) {
  if (!sending() || port_->write(pin, level)) return;
  const LgpioFault layer = port_->fault();
  if (layer.failure == LGPIO_FAILURE_WRITE) {
    fail(EPD_FAULT_LINE_WRITE,
         "EPD: cannot set GPIO %d, the panel's %s line: %s; nothing more is sent to the panel",
         layer.pin, line_name(layer.pin), lguErrorText(layer.error));
  }
}

void Panel::transfer(const uint8_t* bytes, uint32_t count) {
  if (!sending()) return;
  const int sent = port_->spi_write(bytes, static_cast<int>(count));
  if (sent == static_cast<int>(count)) return;
  if (sent < 0) {
    fail(EPD_FAULT_SPI_WRITE, "EPD: SPI write to the panel failed: %s; nothing more is sent",
         lguErrorText(sent));
  } else {
    fail(EPD_FAULT_SPI_WRITE,
         "EPD: SPI write to the panel sent %d of %u bytes; nothing more "
         "is sent",
         sent, static_cast<unsigned>(count));
  }
}

// The byte link's one step: the data/command level, then the byte on its own.
void Panel::send_byte(uint8_t value, int32_t dc_level) {
  set_line(wiring_.dc, dc_level);
  transfer(&value, 1);
}

// A command's data bytes, as the link sends them: byte by byte, or after one data/command
// write in transfers that spidev accepts.
void Panel::send_data(const uint8_t* bytes, uint32_t count) {
  if (link_ == EPD_LINK_BYTE) {
    for (uint32_t i = 0; i < count; i++) send_byte(bytes[i], 1);
    return;
  }
  if (count == 0) return;
  set_line(wiring_.dc, 1);
  constexpr uint32_t MAX_TRANSFER = EPD_MAX_TRANSFER;
  for (uint32_t sent = 0; sent < count; sent += MAX_TRANSFER) {
    transfer(bytes + sent, std::min(count - sent, MAX_TRANSFER));
  }
}

// One line of a set-up table: a command and its data bytes.
void Panel::send(uint8_t code, std::initializer_list<uint8_t> bytes) {
  send_byte(code, 0);
  send_data(bytes.begin(), static_cast<uint32_t>(bytes.size()));
}

// Driver output control wants a pause before each of its data bytes, so each is a transfer of
// its own in both links.
void Panel::driver_output_control(uint8_t gate_scan) {
  const uint8_t bytes[] = {GATES_LOW, GATES_HIGH, gate_scan};
  send_byte(DRIVER_OUTPUT_CONTROL, 0);
  if (shut_) return;  // no pauses for bytes that will not be sent
  if (link_ == EPD_LINK_BLOCK) set_line(wiring_.dc, 1);
  for (const uint8_t& byte : bytes) {
    delay_xms(DRIVER_OUTPUT_SPIN);
    if (link_ == EPD_LINK_BYTE) {
      send_byte(byte, 1);
    } else {
      transfer(&byte, 1);
    }
  }
}

void Panel::reset_pulse() {
  if (!sending()) return;
  set_line(wiring_.reset, 0);
  delay_xms(RESET_SPIN);
  set_line(wiring_.reset, 1);
  delay_xms(RESET_SPIN);
  if (!shut_) awake_ = true;
}

// The frame writer behind every full-screen transfer: one RAM plane, all rows in order.
void Panel::write_frame(uint8_t ram, const uint8_t* frame) {
  send_byte(ram, 0);
  send_data(frame, EPD_FRAME_BYTES);
}

void Panel::trigger(uint8_t option) {
  // A refresh shows whatever the RAM holds: only show() knows that it is a frame it was given.
  if (option & UPDATE_DISPLAYS) shown_known_ = false;
  send(DISPLAY_UPDATE_CONTROL_2, {option});
  send(MASTER_ACTIVATION);
  wait_busy();
}

// The full and drawing set-ups differ only in the gate scan direction and in whether display
// update control 1 is sent.
void Panel::full_setup(uint8_t gate_scan, bool update_control_1) {
  reset_pulse();
  wait_busy();
  send(SW_RESET);
  wait_busy();
  driver_output_control(gate_scan);
  send(DATA_ENTRY_MODE, {X_UP_Y_DOWN});
  send(RAM_X_WINDOW, {0x00, LAST_X_BYTE});
  send(RAM_Y_WINDOW, {lo(LAST_ROW), hi(LAST_ROW), 0x00, 0x00});  // row 295 down to 0
  send(BORDER_WAVEFORM, {BORDER_FOLLOWS_WAVEFORM});
  if (update_control_1) send(DISPLAY_UPDATE_CONTROL_1, {RAM_AS_WRITTEN, SOURCE_OUTPUT_MODE});
  send(TEMPERATURE_SENSOR, {INTERNAL_SENSOR});
  send(RAM_X_COUNTER, {0x00});
  send(RAM_Y_COUNTER, {lo(LAST_ROW), hi(LAST_ROW)});
  wait_busy();
}

// One window of a partial refresh: bounds, counters at the start corner, then its bytes.
void Panel::send_window(uint32_t x, uint32_t y_start, uint32_t y_end, const uint8_t* bytes,
                        uint32_t rows, uint32_t width) {
  const uint8_t x_start = static_cast<uint8_t>(x / 8);
  const uint8_t x_end = static_cast<uint8_t>(x / 8 + width / 8 - 1);
  send(RAM_X_WINDOW, {x_start, x_end});
  send(RAM_Y_WINDOW, {lo(y_start), hi(y_start), lo(y_end), hi(y_end)});
  send(RAM_X_COUNTER, {x_start});
  send(RAM_Y_COUNTER, {lo(y_start), hi(y_start)});
  send_byte(WRITE_RAM_BW, 0);
  send_data(bytes, rows * width / 8);
}

void Panel::partial_preamble() {
  reset_pulse();
  send(BORDER_WAVEFORM, {BORDER_HELD});
}

void Panel::open() {
  fault_ = EPD_FAULT_NONE;
  fault_message_[0] = '\0';
  shut_ = false;
  awake_ = false;
  shown_known_ = false;
  std::string key, why;
  if (!check_wiring(wiring_, key, why)) {
    fail(EPD_FAULT_WIRING, "EPD: the panel's wiring cannot be used: %s: %s", key.c_str(),
         why.c_str());
    return;
  }
  const bool chip_open = port_->open_chip(wiring_.chip) == 0;
  port_->log(EPD_LOG_INFO, "Init gpio for lgpio\r");
  port_->claim(wiring_.reset, 1);
  port_->claim(wiring_.dc, 1);
  port_->claim(wiring_.busy, 0);
  const LgpioFault claim = port_->fault();
  if (chip_open && claim.failure == LGPIO_FAILURE_CLAIM) {
    fail(EPD_FAULT_LINE_CLAIM,
         "EPD: cannot claim GPIO %d, the panel's %s line: %s. Another program may hold the "
         "line; stop it and try again.",
         claim.pin, line_name(claim.pin), lguErrorText(claim.error));
  }
  port_->open_spi(wiring_.spi_bus, wiring_.spi_channel, wiring_.spi_hz);
  if (!port_->spi_open()) port_->log(EPD_LOG_WARNING, "lgpio lib init failed! \r");
  if (!chip_open || !port_->spi_open()) {
    fail(EPD_FAULT_LINK,
         "EPD: cannot reach the panel. Check that SPI is enabled and that this user may open "
         "/dev/gpiochip* and /dev/spidev%d.%d without root (groups gpio and spi).",
         static_cast<int>(wiring_.spi_bus), static_cast<int>(wiring_.spi_channel));
  }
}

void Panel::shutdown() {
  // A busy fault leaves the lines and the channel working, so the panel can still be told to
  // sleep; a reset pulse first ends a refresh it may still be busy with. After a failed claim,
  // line write or SPI write nothing more can reach it.
  const bool busy_fault = fault_ == EPD_FAULT_BUSY_TIMEOUT || fault_ == EPD_FAULT_BUSY_UNREADABLE;
  if (awake_ && (fault_ == EPD_FAULT_NONE || busy_fault)) {
    shut_ = false;
    if (busy_fault) reset_pulse();
    deep_sleep();
  }
  shut_ = fault_ != EPD_FAULT_NONE;
  awake_ = false;
  port_->release();
}

void Panel::wait_busy() {
  // After a fault, the panel is not waited for again: one bound in all, not one per wait.
  if (!sending()) return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(EPD_BUSY_TIMEOUT_MS);
  for (;;) {
    const uint8_t level = port_->read(wiring_.busy);
    if (level == 0) return;
    if (level == LGPIO_READ_FAILED) {
      fail(EPD_FAULT_BUSY_UNREADABLE,
           "EPD: cannot read the panel's busy line (GPIO %d); not waiting for it",
           static_cast<int>(wiring_.busy));
      return;
    }
    if (Clock::now() >= deadline) {
      fail(EPD_FAULT_BUSY_TIMEOUT,
           "EPD: the panel's busy line (GPIO %d) stayed high for %d ms; giving up the wait",
           static_cast<int>(wiring_.busy), EPD_BUSY_TIMEOUT_MS);
      return;
    }
    if (link_ == EPD_LINK_BLOCK) delay(EPD_BUSY_POLL_MS);
  }
}

void Panel::command(uint8_t value) { send_byte(value, 0); }

void Panel::data(uint8_t value) { send_byte(value, 1); }

void Panel::data(const uint8_t* bytes, uint32_t count) { send_data(bytes, count); }

void Panel::setup_full() { full_setup(GATE_SCAN_FORWARD, true); }

void Panel::setup_drawing() { full_setup(GATE_SCAN_REVERSE, false); }

void Panel::setup_fast() {
  reset_pulse();
  send(SW_RESET);  // at once: no busy wait before it
  wait_busy();
  send(TEMPERATURE_SENSOR, {INTERNAL_SENSOR});
  trigger(LOAD_TEMPERATURE_AND_WAVEFORM);
  send(WRITE_TEMPERATURE, {FAST_TEMPERATURE, 0x00});
  trigger(LOAD_WAVEFORM_FOR_TEMPERATURE);
}

void Panel::update_full() { trigger(UPDATE_FULL); }

void Panel::update_fast() { trigger(UPDATE_FAST); }

void Panel::update_partial() { trigger(UPDATE_PARTIAL); }

void Panel::display(const uint8_t* frame) {
  write_frame(WRITE_RAM_BW, frame);
  update_full();
}

void Panel::display_fast(const uint8_t* frame) {
  write_frame(WRITE_RAM_BW, frame);
  update_fast();
}

void Panel::clear_white() { display(WHITE_FRAME.data()); }

void Panel::deep_sleep() {
  send(DEEP_SLEEP_MODE, {DEEP_SLEEP_1});
  if (shut_) return;
  awake_ = false;
  delay_xms(DEEP_SLEEP_SPIN);
}

void Panel::base_map(const uint8_t* frame) {
  write_frame(WRITE_RAM_BW, frame);
  write_frame(WRITE_RAM_SECOND, frame);
  update_full();
}

void Panel::write_second_ram(const uint8_t* frame) { write_frame(WRITE_RAM_SECOND, frame); }

void Panel::partial_frame(const uint8_t* previous, const uint8_t* frame) {
  send(BORDER_WAVEFORM, {BORDER_HELD});
  write_frame(WRITE_RAM_SECOND, previous);
  // Back to the start corner of the full set-up (byte 0, row 295) for the first plane.
  send(RAM_X_COUNTER, {0x00});
  send(RAM_Y_COUNTER, {lo(LAST_ROW), hi(LAST_ROW)});
  write_frame(WRITE_RAM_BW, frame);
  update_partial();
}

void Panel::partial_window(uint32_t x, uint32_t y, const uint8_t* bytes, uint32_t rows,
                           uint32_t width) {
  partial_preamble();
  send_window(x, y, y + rows - 1, bytes, rows, width);
  update_partial();
}

void Panel::partial_windows(const uint32_t xs[5], const uint32_t ys[5],
                            const uint8_t* const images[5], uint32_t rows, uint32_t width) {
  partial_preamble();
  // Each window starts one row above its position: the clock's glyphs are laid out for it.
  for (int w = 0; w < 5; w++) {
    send_window(xs[w], ys[w] - 1, ys[w] + rows - 1, images[w], rows, width);
  }
  update_partial();
}

bool Panel::show(const uint8_t* frame, Refresh refresh, const uint8_t* previous) {
  // A copy first: `frame` or `previous` may be shown() itself, which the refresh forgets.
  Frame next, before;
  std::memcpy(next.data(), frame, next.size());
  const bool partial_from = refresh == Refresh::Partial && (previous != nullptr || shown_known_);
  if (partial_from) std::memcpy(before.data(), previous ? previous : shown_.data(), before.size());
  switch (refresh) {
    case Refresh::Full:
      setup_full();
      if (ok()) display(next.data());
      break;
    case Refresh::Fast: {
      Frame reversed;
      reverse_rows(next.data(), reversed.data());
      setup_fast();
      if (ok()) display_fast(reversed.data());
      break;
    }
    case Refresh::Partial:
      setup_full();
      // Nothing known on the panel: the picture becomes the base of later partial refreshes.
      if (ok() && partial_from) partial_frame(before.data(), next.data());
      if (ok() && !partial_from) base_map(next.data());
      break;
  }
  if (!ok()) return false;
  shown_ = next;
  shown_known_ = true;
  return true;
}

void Panel::set_shown(const uint8_t* frame) {
  shown_known_ = frame != nullptr;
  if (frame != nullptr && frame != shown_.data()) std::memcpy(shown_.data(), frame, shown_.size());
}

}  // namespace epd29

using epd29::default_panel;

void EPD_SetLink(EpdLink chosen) { default_panel().set_link(chosen); }

EpdLink EPD_Link() { return default_panel().link(); }

EpdFault EPD_Fault() { return default_panel().fault(); }

const char* EPD_FaultMessage() { return default_panel().fault_message(); }

void EPD_SetLog(EpdLogFunction function, void* context) {
  if (function == nullptr) {
    default_panel().set_log(epd29::print_line);
  } else {
    default_panel().set_log([function, context](epd29::LogLevel level, const char* line) {
      function(context, level, line);
    });
  }
}

void EPD_GPIO_Init() { default_panel().open(); }

void EPD_Shutdown() { default_panel().shutdown(); }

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

void Epaper_READBUSY() { default_panel().wait_busy(); }

void Epaper_Write_Command(uint8_t value) { default_panel().command(value); }

void Epaper_Write_Data(uint8_t value) { default_panel().data(value); }

void Epaper_Write_Data_Block(const uint8_t* data, uint32_t count) {
  default_panel().data(data, count);
}

void EPD_HW_Init() { default_panel().setup_full(); }

void EPD_HW_Init_GUI() { default_panel().setup_drawing(); }

void EPD_HW_Init_Fast() { default_panel().setup_fast(); }

void EPD_Update() { default_panel().update_full(); }

void EPD_Update_Fast() { default_panel().update_fast(); }

void EPD_Part_Update() { default_panel().update_partial(); }

void EPD_WhiteScreen_ALL(const uint8_t* frame) { default_panel().display(frame); }

void EPD_WhiteScreen_ALL_Fast(const uint8_t* frame) { default_panel().display_fast(frame); }

void EPD_Display(const uint8_t* frame) { default_panel().display(frame); }

void EPD_WhiteScreen_White() { default_panel().clear_white(); }

void EPD_DeepSleep() { default_panel().deep_sleep(); }

void EPD_SetRAMValue_BaseMap(const uint8_t* frame) { default_panel().base_map(frame); }

void EPD_WriteSecondRAM(const uint8_t* frame) { default_panel().write_second_ram(frame); }

void EPD_Dis_Part_Frame(const uint8_t* previous, const uint8_t* frame) {
  default_panel().partial_frame(previous, frame);
}

void EPD_Dis_Part(uint32_t x, uint32_t y, const uint8_t* data, uint32_t rows, uint32_t width) {
  default_panel().partial_window(x, y, data, rows, width);
}

void EPD_Dis_Part_myself(uint32_t x1, uint32_t y1, const uint8_t* data1, uint32_t x2, uint32_t y2,
                         const uint8_t* data2, uint32_t x3, uint32_t y3, const uint8_t* data3,
                         uint32_t x4, uint32_t y4, const uint8_t* data4, uint32_t x5, uint32_t y5,
                         const uint8_t* data5, uint32_t rows, uint32_t width) {
  const uint32_t xs[] = {x1, x2, x3, x4, x5};
  const uint32_t ys[] = {y1, y2, y3, y4, y5};
  const uint8_t* const images[] = {data1, data2, data3, data4, data5};
  default_panel().partial_windows(xs, ys, images, rows, width);
}

bool EPD_Show(const uint8_t* frame, EpdRefresh refresh, const uint8_t* previous) {
  return default_panel().show(frame, static_cast<epd29::Refresh>(refresh), previous);
}
