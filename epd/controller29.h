// The controller of the 2.9-inch panel: its command sequences, step by step as the C names of
// "epd/2in9_epd.h" take them, and as one whole refresh for a session. Not installed: programs
// use a session (epd/panel.h) or the C names.
#ifndef EPD29_EPD_CONTROLLER29_H
#define EPD29_EPD_CONTROLLER29_H

#include <cstdint>

#include "epd/controller.h"

namespace epd29 {

class Controller29 final : public Controller {
 public:
  void show(Link& link, const uint8_t* frame, Refresh refresh,
            const uint8_t* previous) const override;
  void windows(Link& link, const Window* windows, int count, uint32_t rows,
               uint32_t width) const override;
  void wake(Link& link) const override { setup_full(link); }
  void sleep(Link& link) const override { deep_sleep(link); }
  void reset(Link& link) const override;

  void setup_full(Link& link) const;
  void setup_fast(Link& link) const;
  void setup_drawing(Link& link) const;
  void update_full(Link& link) const;
  void update_fast(Link& link) const;
  void update_partial(Link& link) const;
  void display(Link& link, const uint8_t* frame) const;       // first RAM plane, full refresh
  void display_fast(Link& link, const uint8_t* frame) const;  // first RAM plane, fast refresh
  void clear_white(Link& link) const;
  void deep_sleep(Link& link) const;
  void base_map(Link& link, const uint8_t* frame) const;
  void write_second_ram(Link& link, const uint8_t* frame) const;
  void partial_frame(Link& link, const uint8_t* previous, const uint8_t* frame) const;
  void partial_window(Link& link, uint32_t x, uint32_t y, const uint8_t* bytes, uint32_t rows,
                      uint32_t width) const;

 private:
  void driver_output_control(Link& link, uint8_t gate_scan) const;
  void write_frame(Link& link, uint8_t ram, const uint8_t* frame) const;
  void trigger(Link& link, uint8_t option) const;
  void full_setup(Link& link, uint8_t gate_scan, bool update_control_1) const;
  void send_window(Link& link, uint32_t x, uint32_t y_start, uint32_t y_end, const uint8_t* bytes,
                   uint32_t rows, uint32_t width) const;
  void partial_preamble(Link& link) const;
};

const Controller29& controller29();

}  // namespace epd29

#endif
