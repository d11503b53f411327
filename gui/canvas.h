// Canvases as objects: each drawing operation works on the canvas it is called on, so any
// number of canvases live side by side and no caller saves or restores another's state.
//
//   epd29::Canvas canvas(296, 128, 90);   // the panel seen landscape, white
//   canvas.draw_str(10, 10, "Hello", &Font16, COLOR_WHITE, COLOR_BLACK);
//   EPD_WhiteScreen_ALL(canvas.data());    // the finished buffer goes to the panel driver
//
// A Canvas owns its buffer and its record (size, rotation, mirror); a CanvasView draws
// through a record the caller keeps, over a buffer the caller keeps (the fixed C names of
// gui/epd_gui.h are the same operations on the record Image). Both draw the same pixels as
// the C names, whose comments in gui/epd_gui.h say what each operation does at its edges.
//
// Like the rest of the drawing library this knows nothing of the panel. It never prints: the
// one thing it has to say (a circle whose centre is beyond the canvas) goes to the canvas's
// log hook, which is unset (silent) for a new canvas. Two threads may draw on two canvases at
// once; one canvas is one thread's at a time.
#ifndef EPD_GUI_CANVAS_H
#define EPD_GUI_CANVAS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "fonts/fonts.h"
#include "gui/epd_gui.h"

namespace epd29 {

// Where a canvas sends its messages: one sentence each, without a line end. An empty hook
// drops them.
using CanvasLog = std::function<void(const char* message)>;

// The record Image_Init makes for a buffer of width x height pixels: canvas width x height at
// rotation 0 or 180, height x width at any other, mirror FLIP_X. The buffer is not touched.
CanvasDesc canvas_record(uint8_t* buffer, uint16_t width, uint16_t height, uint16_t rotate,
                         uint16_t color = COLOR_WHITE);

// Drawing through a canvas record that outlives the view; copying a view copies the reference.
class CanvasView {
 public:
  explicit CanvasView(CanvasDesc& record, CanvasLog log = {}) : d_(&record), log_(std::move(log)) {}

  const CanvasDesc& record() const { return *d_; }
  uint16_t width() const { return d_->Width; }  // as drawn on, after rotation
  uint16_t height() const { return d_->Height; }
  uint16_t rotate() const { return d_->Rotate; }
  uint8_t mirror() const { return static_cast<uint8_t>(d_->Mirror); }
  uint8_t* data() const { return d_->Buffer; }
  // Bytes in the buffer: rows() rows of row_bytes() bytes.
  size_t size() const { return static_cast<size_t>(d_->WidthBytes) * d_->HeightBytes; }
  uint16_t row_bytes() const { return d_->WidthBytes; }
  uint16_t rows() const { return d_->HeightBytes; }

  // As Gui_SetRotate and Gui_SetMirror: values outside 0/90/180/270 and 0..3 are ignored, and
  // the rotation does not exchange width and height.
  void set_rotate(uint16_t rotate);
  void set_mirror(uint8_t mirror);
  void set_log(CanvasLog log) { log_ = std::move(log); }
  const CanvasLog& log() const { return log_; }

  void set_pixel(uint16_t x, uint16_t y, uint16_t color);
  void clear(uint16_t color);
  void clear_window(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd, uint16_t color);
  void draw_bitmap(const uint8_t* source);
  void draw_point(uint16_t x, uint16_t y, uint16_t color, uint32_t size, PointStyle style);
  void draw_line(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd, uint16_t color,
                 uint32_t width, LineStyle style);
  void draw_rectangle(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                      uint16_t color, FillMode fill, uint32_t width);
  // False, with a message to the log hook, when the centre is beyond the canvas (nothing is
  // drawn then); true otherwise, also for a fill value that draws nothing.
  bool draw_circle(uint16_t xCenter, uint16_t yCenter, uint16_t radius, uint16_t color,
                   FillMode fill, uint32_t width);
  void draw_char(uint16_t x, uint16_t y, uint8_t character, const FontDesc* font,
                 uint16_t background, uint16_t foreground);
  void draw_str(uint16_t x, uint16_t y, const char* text, const FontDesc* font, uint16_t background,
                uint16_t foreground);
  void draw_num(uint16_t x, uint16_t y, int32_t value, const FontDesc* font, uint16_t background,
                uint16_t foreground);
  void draw_time(uint16_t x, uint16_t y, const TimeDesc& time, const FontDesc* font,
                 uint16_t background, uint16_t foreground);

 protected:
  void rebind(CanvasDesc& record) { d_ = &record; }

 private:
  CanvasDesc* d_;
  CanvasLog log_;
};

// A canvas with a buffer and a record of its own. Copies are deep; a moved-from canvas is
// empty (0 x 0, every operation a no-op).
class Canvas : public CanvasView {
 public:
  // A canvas of width x height pixels as drawn on, its buffer turned by `rotate` (0, 90, 180
  // or 270) and then mirrored by `mirror` (a MirrorMode), every byte set to the low 8 bits of
  // `fill`; another rotation or mirror is std::invalid_argument. Canvas(296, 128, 90) is the
  // panel seen landscape, as the demo draws it.
  Canvas(uint16_t width, uint16_t height, uint16_t rotate = 0, uint8_t mirror = FLIP_X,
         uint16_t fill = COLOR_WHITE);
  Canvas(const Canvas& other);
  Canvas(Canvas&& other) noexcept;
  Canvas& operator=(const Canvas& other);
  Canvas& operator=(Canvas&& other) noexcept;
  ~Canvas() = default;

  // Buffer pixels, as the panel driver and Image_Init count them.
  uint16_t buffer_width() const { return desc_.MemWidth; }
  uint16_t buffer_height() const { return desc_.MemHeight; }

 private:
  std::vector<uint8_t> buffer_;
  CanvasDesc desc_{};
};

}  // namespace epd29

#endif
