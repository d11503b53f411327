#include "epd/2in9_epd.h"

#include <lgpio.h>

#include <chrono>
#include <cstdio>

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

constexpr int32_t SPI_BUS = 0;
constexpr int32_t SPI_CHANNEL = 0;
constexpr int32_t SPI_SPEED = 8000000;

constexpr uint32_t RESET_SPIN = 10;
constexpr uint32_t DRIVER_OUTPUT_SPIN = 10;
constexpr uint32_t DEEP_SLEEP_SPIN = 100;

constexpr int32_t BYTES_PER_ROW = EPD_WIDTH / 8;

EpdFault fault = EPD_FAULT_NONE;

void note_fault(EpdFault kind) {
  if (fault == EPD_FAULT_NONE) fault = kind;
}

void send_byte(uint8_t value, int32_t dc_level) {
  tmp[0] = value;
  Lgpio_write_pin(EPD_DC_PIN, dc_level);
  lgSpiWrite(SPI_handle, reinterpret_cast<const char*>(tmp), 1);
}

void reset_pulse() {
  Lgpio_write_pin(EPD_RST_PIN, 0);
  delay_xms(RESET_SPIN);
  Lgpio_write_pin(EPD_RST_PIN, 1);
  delay_xms(RESET_SPIN);
}

void write_y(uint32_t row) {
  Epaper_Write_Data(static_cast<uint8_t>(row & 0xFF));
  Epaper_Write_Data(static_cast<uint8_t>(row >> 8));
}

void write_frame(uint8_t ram, const uint8_t* frame) {
  Epaper_Write_Command(ram);
  for (int32_t i = 0; i < EPD_FRAME_BYTES; i++) Epaper_Write_Data(frame[i]);
}

void trigger(uint8_t option) {
  Epaper_Write_Command(DISPLAY_UPDATE_CONTROL_2);
  Epaper_Write_Data(option);
  Epaper_Write_Command(MASTER_ACTIVATION);
  Epaper_READBUSY();
}

// The full and drawing set-ups differ only in the gate scan direction and in whether display
// update control 1 is sent.
void full_setup(uint8_t gate_scan, bool update_control_1) {
  reset_pulse();
  Epaper_READBUSY();
  Epaper_Write_Command(SW_RESET);
  Epaper_READBUSY();

  // 0x127 + 1 = 296 gate lines; the controller wants a pause before each byte here.
  Epaper_Write_Command(DRIVER_OUTPUT_CONTROL);
  delay_xms(DRIVER_OUTPUT_SPIN);
  Epaper_Write_Data(0x27);
  delay_xms(DRIVER_OUTPUT_SPIN);
  Epaper_Write_Data(0x01);
  delay_xms(DRIVER_OUTPUT_SPIN);
  Epaper_Write_Data(gate_scan);

  Epaper_Write_Command(DATA_ENTRY_MODE);  // X increases, Y decreases, X first
  Epaper_Write_Data(0x01);
  Epaper_Write_Command(RAM_X_WINDOW);  // bytes 0 to 15
  Epaper_Write_Data(0x00);
  Epaper_Write_Data(0x0F);
  Epaper_Write_Command(RAM_Y_WINDOW);  // rows 295 down to 0
  write_y(EPD_HEIGHT - 1);
  write_y(0);
  Epaper_Write_Command(BORDER_WAVEFORM);
  Epaper_Write_Data(0x05);
  if (update_control_1) {
    Epaper_Write_Command(DISPLAY_UPDATE_CONTROL_1);
    Epaper_Write_Data(0x00);
    Epaper_Write_Data(0x80);
  }
  Epaper_Write_Command(TEMPERATURE_SENSOR);  // internal sensor
  Epaper_Write_Data(0x80);
  Epaper_Write_Command(RAM_X_COUNTER);
  Epaper_Write_Data(0x00);
  Epaper_Write_Command(RAM_Y_COUNTER);
  write_y(EPD_HEIGHT - 1);
  Epaper_READBUSY();
}

// One window of a partial refresh: bounds, counters at the start corner, then its bytes.
void send_window(uint32_t x, uint32_t y_start, uint32_t y_end, const uint8_t* data,
                 uint32_t rows, uint32_t width) {
  const uint32_t x_start = x / 8;
  const uint32_t x_end = x / 8 + width / 8 - 1;
  const uint32_t count = rows * width / 8;

  Epaper_Write_Command(RAM_X_WINDOW);
  Epaper_Write_Data(static_cast<uint8_t>(x_start));
  Epaper_Write_Data(static_cast<uint8_t>(x_end));
  Epaper_Write_Command(RAM_Y_WINDOW);
  write_y(y_start);
  write_y(y_end);
  Epaper_Write_Command(RAM_X_COUNTER);
  Epaper_Write_Data(static_cast<uint8_t>(x_start));
  Epaper_Write_Command(RAM_Y_COUNTER);
  write_y(y_start);
  Epaper_Write_Command(WRITE_RAM_BW);
  for (uint32_t i = 0; i < count; i++) Epaper_Write_Data(data[i]);
}

void partial_preamble() {
  reset_pulse();
  Epaper_Write_Command(BORDER_WAVEFORM);
  Epaper_Write_Data(0x80);
}

}  // namespace

EpdFault EPD_Fault() { return fault; }

void EPD_GPIO_Init() {
  fault = EPD_FAULT_NONE;
  const bool chip_open = Lgpio_export() == 0;
  puts("Init gpio for lgpio\r");
  Lgpio_set_pinmode(EPD_RST_PIN, 1);
  Lgpio_set_pinmode(EPD_DC_PIN, 1);
  Lgpio_set_pinmode(EPD_BUSY_PIN, 0);
  LG_SPI_Init(SPI_BUS, SPI_CHANNEL, SPI_SPEED);
  if (SPI_handle < 0) puts("lgpio lib init failed! \r");
  if (!chip_open || SPI_handle < 0) note_fault(EPD_FAULT_LINK);
}

void delay_xms(uint32_t count) {
  // volatile keeps the compiler from removing a loop that does nothing but take time.
  while (count != 0) {
    count--;
    volatile uint32_t spin = EPD_SPIN_PER_COUNT;
    while (spin != 0) spin = spin - 1;
  }
}

void Epaper_READBUSY() {
  // A panel that did not answer once is not waited for again: one bound, not one per wait.
  if (fault == EPD_FAULT_BUSY_TIMEOUT || fault == EPD_FAULT_BUSY_UNREADABLE) return;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(EPD_BUSY_TIMEOUT_MS);
  for (;;) {
    const uint8_t level = Lgpio_read_pin(EPD_BUSY_PIN);
    if (level == 0) return;
    if (level == LGPIO_READ_FAILED) {
      printf("EPD: cannot read the panel's busy line (GPIO %d); not waiting for it\n",
             EPD_BUSY_PIN);
      note_fault(EPD_FAULT_BUSY_UNREADABLE);
      return;
    }
    if (Clock::now() >= deadline) {
      printf("EPD: the panel's busy line (GPIO %d) stayed high for %d ms; giving up the wait\n",
             EPD_BUSY_PIN, EPD_BUSY_TIMEOUT_MS);
      note_fault(EPD_FAULT_BUSY_TIMEOUT);
      return;
    }
  }
}

void Epaper_Write_Command(uint8_t value) { send_byte(value, 0); }

void Epaper_Write_Data(uint8_t value) { send_byte(value, 1); }

void EPD_HW_Init() { full_setup(0x00, true); }

void EPD_HW_Init_GUI() { full_setup(0x01, false); }

void EPD_HW_Init_Fast() {
  reset_pulse();
  Epaper_Write_Command(SW_RESET);
  Epaper_READBUSY();
  Epaper_Write_Command(TEMPERATURE_SENSOR);  // internal sensor
  Epaper_Write_Data(0x80);
  trigger(LOAD_TEMPERATURE_AND_WAVEFORM);
  // A fixed temperature value selects the fast waveform, which 0xC7 then uses unchanged.
  Epaper_Write_Command(WRITE_TEMPERATURE);
  Epaper_Write_Data(0x64);
  Epaper_Write_Data(0x00);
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
  Epaper_Write_Command(WRITE_RAM_BW);
  for (int32_t row = 0; row < EPD_HEIGHT; row++) {
    for (int32_t byte = 0; byte < BYTES_PER_ROW; byte++) {
      Epaper_Write_Data(frame[row * BYTES_PER_ROW + byte]);
    }
  }
  EPD_Update();
}

void EPD_WhiteScreen_White() {
  Epaper_Write_Command(WRITE_RAM_BW);
  for (int32_t i = 0; i < EPD_FRAME_BYTES; i++) Epaper_Write_Data(0xFF);
  EPD_Update();
}

void EPD_DeepSleep() {
  Epaper_Write_Command(DEEP_SLEEP_MODE);
  Epaper_Write_Data(0x01);
  delay_xms(DEEP_SLEEP_SPIN);
}

void EPD_SetRAMValue_BaseMap(const uint8_t* frame) {
  write_frame(WRITE_RAM_BW, frame);
  write_frame(WRITE_RAM_SECOND, frame);
  EPD_Update();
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
