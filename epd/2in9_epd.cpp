#include "epd/2in9_epd.h"

#include "epd/controller29.h"
#include "epd/panel.h"

namespace epd29 {

// The C names' steps of the default session: its link, and the controller's steps on it.
struct DefaultSteps {
  static Link& link() { return default_panel().link_; }
};

}  // namespace epd29

namespace {

epd29::Link& link() { return epd29::DefaultSteps::link(); }
const epd29::Controller29& steps() { return epd29::controller29(); }

}  // namespace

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

void Epaper_READBUSY() { link().wait_busy(); }

void Epaper_Write_Command(uint8_t value) { link().command(value); }

void Epaper_Write_Data(uint8_t value) { link().data(&value, 1); }

void Epaper_Write_Data_Block(const uint8_t* data, uint32_t count) { link().data(data, count); }

void EPD_HW_Init() { steps().setup_full(link()); }

void EPD_HW_Init_GUI() { steps().setup_drawing(link()); }

void EPD_HW_Init_Fast() { steps().setup_fast(link()); }

void EPD_Update() { steps().update_full(link()); }

void EPD_Update_Fast() { steps().update_fast(link()); }

void EPD_Part_Update() { steps().update_partial(link()); }

void EPD_WhiteScreen_ALL(const uint8_t* frame) { steps().display(link(), frame); }

void EPD_WhiteScreen_ALL_Fast(const uint8_t* frame) { steps().display_fast(link(), frame); }

void EPD_Display(const uint8_t* frame) { steps().display(link(), frame); }

void EPD_WhiteScreen_White() { steps().clear_white(link()); }

void EPD_DeepSleep() { steps().deep_sleep(link()); }

void EPD_SetRAMValue_BaseMap(const uint8_t* frame) { steps().base_map(link(), frame); }

void EPD_WriteSecondRAM(const uint8_t* frame) { steps().write_second_ram(link(), frame); }

void EPD_Dis_Part_Frame(const uint8_t* previous, const uint8_t* frame) {
  steps().partial_frame(link(), previous, frame);
}

void EPD_Dis_Part(uint32_t x, uint32_t y, const uint8_t* data, uint32_t rows, uint32_t width) {
  steps().partial_window(link(), x, y, data, rows, width);
}

void EPD_Dis_Part_myself(uint32_t x1, uint32_t y1, const uint8_t* data1, uint32_t x2, uint32_t y2,
                         const uint8_t* data2, uint32_t x3, uint32_t y3, const uint8_t* data3,
                         uint32_t x4, uint32_t y4, const uint8_t* data4, uint32_t x5, uint32_t y5,
                         const uint8_t* data5, uint32_t rows, uint32_t width) {
  const epd29::Window windows[] = {
      {x1, y1, data1}, {x2, y2, data2}, {x3, y3, data3}, {x4, y4, data4}, {x5, y5, data5}};
  steps().windows(link(), windows, 5, rows, width);
}

bool EPD_Show(const uint8_t* frame, EpdRefresh refresh, const uint8_t* previous) {
  return default_panel().show(frame, static_cast<epd29::Refresh>(refresh), previous);
}
