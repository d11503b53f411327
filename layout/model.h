// The parsed document as the renderer takes it: every field checked, placeholders kept as
// written until render. Private to the layout library.
#ifndef EPD29_LAYOUT_MODEL_H
#define EPD29_LAYOUT_MODEL_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "layout/layout.h"
#include "picture/picture.h"

namespace epd29 {
namespace layout {

enum class Kind { Text, Icon, Line, Rectangle, Circle, Picture, Qrcode, Progress, Plot, Time };

// A number that may also be a placeholder, resolved at render.
struct Number {
  double value = 0;
  std::string text;  // the template where the document gave a string
};

// No colour, black or white (the canvas's colours), for fills and outlines.
enum class Ink { None, Black, White };

struct Element {
  Kind kind = Kind::Text;
  std::string path;  // "$.elements[3]"

  // Positions: a point with an anchor, or a box (x1, y1, x2, y2, both corners inside).
  int x = 0, y = 0;
  char h_anchor = 'l', v_anchor = 't';
  bool has_box = false;
  int box[4] = {0, 0, 0, 0};

  std::string value;  // text, icon name, QR data, time format, progress label
  std::string font;   // a family or file; empty with a bitmap font
  int bitmap = 0;     // the built-in font's size, 8 .. 24
  int size = 0;       // pixels per em; 0 auto
  text::Align align = text::Align::Left;
  bool align_given = false;  // else text anchored at a point aligns as its anchor
  text::VAlign valign = text::VAlign::Top;
  int max_lines = 0;  // 0: as many as fit
  Ink color = Ink::Black;

  // Shapes.
  Ink fill = Ink::None;
  Ink outline = Ink::Black;
  int width = 1;
  int radius = 0;

  // Pictures: a file (resolved against the document's base) or base64 data, and the options
  // of the picture pipeline; decoded once, at the first render.
  std::string file;
  std::string data;
  picture::Options options;
  std::shared_ptr<picture::View> decoded;

  // QR codes.
  int module = 0;  // pixels a module; 0: from size
  int code_size = 0;
  int border = 2;
  int ecc = 1;      // 0 L, 1 M, 2 Q, 3 H
  int version = 0;  // the smallest version to use; 0: as the data needs

  // Progress bars and plots.
  Number number, low, high;  // value, min, max
  bool has_low = false, has_high = false;
  std::vector<double> points;
  std::string points_text;  // "{history}", resolved at render
  bool has_baseline = false;
  double baseline = 0;
  bool mark_last = true;
};

struct Layout::Document {
  bool portrait = false;
  Ink background = Ink::White;
  std::string font = "sans-serif";
  int bitmap = 0;
  int size = 16;
  std::map<std::string, std::string> values;
  std::vector<Element> elements;
  std::vector<std::string> names;  // placeholders in order of first use
  int period = 0;                  // the finest time unit a time element shows (see next_redraw)
};

// Placeholders: splits `text` into literal pieces and `{name[:format]}`; false with `why` for a
// brace that opens none. `{{` and `}}` are braces.
struct Piece {
  bool name = false;
  std::string text;  // the literal, or the name
  std::string format;
};
// A value's name as set() takes it.
bool valid_name(const std::string& name);
bool split_placeholders(const std::string& text, std::vector<Piece>& pieces, std::string& why);

// The time units next_redraw steps by, finest first.
enum Period { kNone = 0, kSecond, kMinute, kHour, kDay, kMonth, kYear };
int period_of(const std::string& format);

}  // namespace layout
}  // namespace epd29

#endif
