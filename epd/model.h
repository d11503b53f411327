// The panel model: the geometry of the panel this stack drives and the facts its front ends
// need (the frame image's size, the landscape view the pictures and text are laid out in, the
// name a state file records). Everything that knows how large the panel is asks here; the
// driver's fixed names (EPD_WIDTH, EPD_HEIGHT, EPD_FRAME_BYTES) are checked against it.
//
// It is a plain header of constants with no library behind it, so that the state file, the
// picture pipeline and the text library can use it without linking the driver.
#ifndef EPD29_EPD_MODEL_H
#define EPD29_EPD_MODEL_H

#include <cstdint>

namespace epd29 {

struct PanelModel {
  uint32_t id;          // what a state file records, never reused for another panel
  const char* name;     // for messages: "2.9-inch 128 x 296 black and white"
  int32_t width;        // pixels along a RAM row (the source lines), a multiple of 8
  int32_t height;       // RAM rows (the gate lines)
  int32_t row_bytes;    // width / 8: one bit a pixel, the leftmost in the top bit
  int32_t frame_bytes;  // one frame image: height rows of row_bytes
  int32_t view_width;   // the panel seen landscape, as pictures and text are laid out:
  int32_t view_height;  // rows become columns, so height x width
};

constexpr PanelModel make_model(uint32_t id, const char* name, int32_t width, int32_t height) {
  return PanelModel{id, name, width, height, width / 8, width / 8 * height, height, width};
}

// The 2.9-inch black-and-white panel of 128 x 296 pixels.
inline constexpr PanelModel kPanel29 =
    make_model(1, "2.9-inch 128 x 296 black and white", 128, 296);

// The panel this build drives.
inline constexpr const PanelModel& kModel = kPanel29;

static_assert(kModel.width % 8 == 0, "a RAM row is whole bytes");

// The refreshes the panel offers, as EPD_REFRESH_FULL, _FAST and _PARTIAL number them
// (refresh_name and parse_refresh in "epd/panel.h" give their names).
enum class Refresh {
  Full = 0,    // flashes, clears ghosting
  Fast = 1,    // the quicker full-screen refresh
  Partial = 2  // no flash, only changed pixels change
};

// The model a state file names, or nullptr for one this build does not know.
constexpr const PanelModel* model_of_id(uint32_t id) {
  return id == kPanel29.id ? &kPanel29 : nullptr;
}

}  // namespace epd29

#endif
