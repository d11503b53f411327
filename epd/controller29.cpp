#include "epd/controller29.h"

#include <array>
#include <cstring>

#include "epd/panel.h"

namespace epd29 {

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

bool ok(const Link& link) { return link.fault() == EPD_FAULT_NONE; }

}  // namespace

const Controller29& controller29() {
  static const Controller29 controller;
  return controller;
}

// Driver output control wants a pause before each of its data bytes.
void Controller29::driver_output_control(Link& link, uint8_t gate_scan) const {
  const uint8_t bytes[] = {GATES_LOW, GATES_HIGH, gate_scan};
  link.command(DRIVER_OUTPUT_CONTROL);
  link.paced_data(bytes, 3, DRIVER_OUTPUT_SPIN);
}

// The frame writer behind every full-screen transfer: one RAM plane, all rows in order.
void Controller29::write_frame(Link& link, uint8_t ram, const uint8_t* frame) const {
  link.command(ram);
  link.data(frame, EPD_FRAME_BYTES);
}

void Controller29::trigger(Link& link, uint8_t option) const {
  // A refresh shows whatever the RAM holds: only the session knows that it is a frame it gave.
  if (option & UPDATE_DISPLAYS) link.refreshing();
  link.send(DISPLAY_UPDATE_CONTROL_2, {option});
  link.send(MASTER_ACTIVATION);
  link.wait_busy();
}

// The full and drawing set-ups differ only in the gate scan direction and in whether display
// update control 1 is sent.
void Controller29::full_setup(Link& link, uint8_t gate_scan, bool update_control_1) const {
  link.reset_pulse(RESET_SPIN);
  link.wait_busy();
  link.send(SW_RESET);
  link.wait_busy();
  driver_output_control(link, gate_scan);
  link.send(DATA_ENTRY_MODE, {X_UP_Y_DOWN});
  link.send(RAM_X_WINDOW, {0x00, LAST_X_BYTE});
  link.send(RAM_Y_WINDOW, {lo(LAST_ROW), hi(LAST_ROW), 0x00, 0x00});  // row 295 down to 0
  link.send(BORDER_WAVEFORM, {BORDER_FOLLOWS_WAVEFORM});
  if (update_control_1) link.send(DISPLAY_UPDATE_CONTROL_1, {RAM_AS_WRITTEN, SOURCE_OUTPUT_MODE});
  link.send(TEMPERATURE_SENSOR, {INTERNAL_SENSOR});
  link.send(RAM_X_COUNTER, {0x00});
  link.send(RAM_Y_COUNTER, {lo(LAST_ROW), hi(LAST_ROW)});
  link.wait_busy();
}

// One window of a partial refresh: bounds, counters at the start corner, then its bytes.
void Controller29::send_window(Link& link, uint32_t x, uint32_t y_start, uint32_t y_end,
                               const uint8_t* bytes, uint32_t rows, uint32_t width) const {
  const uint8_t x_start = static_cast<uint8_t>(x / 8);
  const uint8_t x_end = static_cast<uint8_t>(x / 8 + width / 8 - 1);
  link.send(RAM_X_WINDOW, {x_start, x_end});
  link.send(RAM_Y_WINDOW, {lo(y_start), hi(y_start), lo(y_end), hi(y_end)});
  link.send(RAM_X_COUNTER, {x_start});
  link.send(RAM_Y_COUNTER, {lo(y_start), hi(y_start)});
  link.command(WRITE_RAM_BW);
  link.data(bytes, rows * width / 8);
}

void Controller29::partial_preamble(Link& link) const {
  link.reset_pulse(RESET_SPIN);
  link.send(BORDER_WAVEFORM, {BORDER_HELD});
}

void Controller29::reset(Link& link) const { link.reset_pulse(RESET_SPIN); }

void Controller29::setup_full(Link& link) const { full_setup(link, GATE_SCAN_FORWARD, true); }

void Controller29::setup_drawing(Link& link) const { full_setup(link, GATE_SCAN_REVERSE, false); }

void Controller29::setup_fast(Link& link) const {
  link.reset_pulse(RESET_SPIN);
  link.send(SW_RESET);  // at once: no busy wait before it
  link.wait_busy();
  link.send(TEMPERATURE_SENSOR, {INTERNAL_SENSOR});
  trigger(link, LOAD_TEMPERATURE_AND_WAVEFORM);
  link.send(WRITE_TEMPERATURE, {FAST_TEMPERATURE, 0x00});
  trigger(link, LOAD_WAVEFORM_FOR_TEMPERATURE);
}

void Controller29::update_full(Link& link) const { trigger(link, UPDATE_FULL); }

void Controller29::update_fast(Link& link) const { trigger(link, UPDATE_FAST); }

void Controller29::update_partial(Link& link) const { trigger(link, UPDATE_PARTIAL); }

void Controller29::display(Link& link, const uint8_t* frame) const {
  write_frame(link, WRITE_RAM_BW, frame);
  update_full(link);
}

void Controller29::display_fast(Link& link, const uint8_t* frame) const {
  write_frame(link, WRITE_RAM_BW, frame);
  update_fast(link);
}

void Controller29::clear_white(Link& link) const { display(link, WHITE_FRAME.data()); }

void Controller29::deep_sleep(Link& link) const {
  link.send(DEEP_SLEEP_MODE, {DEEP_SLEEP_1});
  link.fell_asleep(DEEP_SLEEP_SPIN);
}

void Controller29::base_map(Link& link, const uint8_t* frame) const {
  write_frame(link, WRITE_RAM_BW, frame);
  write_frame(link, WRITE_RAM_SECOND, frame);
  update_full(link);
}

void Controller29::write_second_ram(Link& link, const uint8_t* frame) const {
  write_frame(link, WRITE_RAM_SECOND, frame);
}

void Controller29::partial_frame(Link& link, const uint8_t* previous, const uint8_t* frame) const {
  link.send(BORDER_WAVEFORM, {BORDER_HELD});
  write_frame(link, WRITE_RAM_SECOND, previous);
  // Back to the start corner of the full set-up (byte 0, row 295) for the first plane.
  link.send(RAM_X_COUNTER, {0x00});
  link.send(RAM_Y_COUNTER, {lo(LAST_ROW), hi(LAST_ROW)});
  write_frame(link, WRITE_RAM_BW, frame);
  update_partial(link);
}

void Controller29::partial_window(Link& link, uint32_t x, uint32_t y, const uint8_t* bytes,
                                  uint32_t rows, uint32_t width) const {
  partial_preamble(link);
  send_window(link, x, y, y + rows - 1, bytes, rows, width);
  update_partial(link);
}

void Controller29::windows(Link& link, const Window* windows, int count, uint32_t rows,
                           uint32_t width) const {
  partial_preamble(link);
  // Each window starts one row above its position: the clock's glyphs are laid out for it.
  for (int w = 0; w < count; w++) {
    send_window(link, windows[w].x, windows[w].y - 1, windows[w].y + rows - 1, windows[w].bytes,
                rows, width);
  }
  update_partial(link);
}

void Controller29::show(Link& link, const uint8_t* frame, Refresh refresh,
                        const uint8_t* previous) const {
  switch (refresh) {
    case Refresh::Full:
      setup_full(link);
      if (ok(link)) display(link, frame);
      break;
    case Refresh::Fast: {
      std::array<uint8_t, EPD_FRAME_BYTES> reversed;
      reverse_rows(frame, reversed.data());
      setup_fast(link);
      if (ok(link)) display_fast(link, reversed.data());
      break;
    }
    case Refresh::Partial:
      setup_full(link);
      // Nothing known on the panel: the picture becomes the base of later partial refreshes.
      if (ok(link) && previous != nullptr) partial_frame(link, previous, frame);
      if (ok(link) && previous == nullptr) base_map(link, frame);
      break;
  }
}

}  // namespace epd29
