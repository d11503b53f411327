// Signs described instead of programmed: a layout document (JSON, or the same as TOML) lists
// elements (text, icons, lines, rectangles, circles, pictures, QR codes, progress bars, plots
// and the time of day) and is rendered into a canvas, its `{name}` placeholders filled with
// values that may change from one render to the next.
//
//   epd29::layout::Layout layout;
//   epd29::layout::Result result = layout.load("kitchen.json");  // or parse(text, ...)
//   if (!result) std::fprintf(stderr, "%s\n", result.text().c_str());  // "$.elements[2].x: ..."
//   layout.set("temp", "21.5");
//   epd29::Canvas canvas = layout.canvas();
//   epd29::text::Engine engine;
//   layout.render(canvas, engine);
//
// A document is checked whole when it is parsed: every refusal carries a code, the JSON path
// of the value at fault and words, and nothing of it is kept. Rendering draws on the canvas
// and the text library's engine the caller gives; it prints nothing. What a user should hear
// of while rendering (a placeholder with no value, a font replaced) goes to the warning hook,
// each thing once for the life of the layout.
#ifndef EPD29_LAYOUT_LAYOUT_H
#define EPD29_LAYOUT_LAYOUT_H

#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/canvas.h"

namespace picture {
struct Options;
struct Grey;
}  // namespace picture
#include "text/typeset.h"

namespace epd29 {
namespace layout {

// Bounds on what a document may ask for: far past any sign the panel can show, yet small
// enough that a hostile document costs little to refuse.
constexpr std::size_t kMaxDocumentBytes = std::size_t{8} << 20;  // base64 pictures included
constexpr std::size_t kMaxElements = 1000;
constexpr int kMaxDepth = 16;             // objects and arrays inside one another
constexpr std::size_t kMaxString = 4096;  // bytes of any string but a picture's data
constexpr std::size_t kMaxValues = 1000;  // values a layout holds
constexpr std::size_t kMaxPlotPoints = 1000;
constexpr int kMaxCoordinate = 4096;  // |x| and |y| of any position, in pixels
// A picture is decoded and dithered at its box's size and kept so: its box's sides, and all
// the pictures' boxes together, are bounded so that one document cannot ask for gigabytes.
constexpr int kMaxPictureSide = 1024;
constexpr std::size_t kMaxPicturePixels = std::size_t{4} << 20;

enum class Code {
  Ok = 0,
  Syntax,      // not JSON or TOML
  Type,        // a value of the wrong type
  Missing,     // a field that must be there is not
  Unknown,     // a field, an element type or a name this library does not know
  Range,       // a number or a name outside what the field takes
  Limit,       // past one of the bounds above
  NotAllowed,  // a picture's `file` where the layout did not come from a file
  Unreadable,  // a file that cannot be read
  Picture,     // a picture that cannot be decoded
  Font,        // a font that cannot be used
  Canvas,      // a canvas of another size than the layout's
};

// The name of a code, "syntax", "type", ...: stable words for programs (an HTTP status, an
// exception class) to choose by.
const char* code_name(Code code);

struct Result {
  Code code = Code::Ok;
  std::string path;     // "$.elements[3].box[2]"; "$" for the document itself
  std::string message;  // what is wrong and what the field takes
  explicit operator bool() const { return code == Code::Ok; }
  // "$.elements[3].box[2]: a number from -4096 to 4096"
  std::string text() const;
};

enum class Format { Json, Toml };
// The format by a file name's extension: ".toml" is TOML, anything else JSON.
Format format_of(const std::string& path);

// Where the document comes from, which decides what it may name: a picture's `file` is
// allowed only where the layout comes from a file or the command line (never from the
// network), relative to `base` (a folder; "" for the working directory).
struct Source {
  bool files = false;
  std::string base;
};

// What a render did besides drawing.
struct Report {
  std::vector<std::string> missing;  // placeholders shown as a dash, each name once
};

class Layout {
 public:
  using Warn = std::function<void(const std::string&)>;
  Layout();
  ~Layout();
  Layout(const Layout&);
  Layout& operator=(const Layout&);
  Layout(Layout&&) noexcept;
  Layout& operator=(Layout&&) noexcept;

  // Parses and checks a whole document; on failure the layout is left as it was.
  Result parse(const std::string& text, Format format, const Source& source = {});
  // Reads a file (at most kMaxDocumentBytes) and parses it as its extension says, with files
  // allowed relative to its folder. A file that cannot be read is Unreadable (or Limit), its
  // message without the file's name and with no path.
  Result load(const std::string& path);

  void set_warn(Warn warn);

  // How a picture given in the document's `data` is decoded: picture::decode by default; a
  // program that runs for days gives picture::decode_apart, so that the decoders' libraries
  // never stay in it.
  using Decode =
      std::function<bool(const uint8_t* data, std::size_t size, const picture::Options& options,
                         picture::Grey& out, std::string& error)>;
  void set_decode(Decode decode);

  // A value for `{name}`: the caller's values win over the document's own `values`. Names are
  // letters, digits, '_', '-' and '.', starting with a letter or '_', at most 64 bytes; the
  // value at most kMaxString bytes.
  Result set(const std::string& name, const std::string& value);
  // Takes the caller's value away again: the document's own, or none, is used.
  void unset(const std::string& name);
  // The values in use: the document's with the caller's over them.
  std::map<std::string, std::string> values() const;
  // Names the elements refer to that have no value now, in order of first use.
  std::vector<std::string> missing() const;
  // The names the elements refer to, in order of first use.
  const std::vector<std::string>& names() const;

  bool portrait() const;
  int width() const;   // 296 landscape, 128 portrait
  int height() const;  // 128 landscape, 296 portrait
  // A white canvas of the layout's size, turned as the panel's frame image wants it: its
  // data() is the frame to show.
  Canvas canvas() const;

  // Draws the layout on `canvas` (of the layout's width and height) as at `now`: its
  // background first, then each element in order. A picture is decoded at its first render
  // and kept. Fails (with the element's path) only for what the document could not show:
  // a font or picture that cannot be used, a QR code too large for its place; what was drawn
  // before stays.
  Result render(CanvasView& canvas, text::Engine& engine, std::time_t now = std::time(nullptr),
                Report* report = nullptr);

  // When a time element's text changes next after `now` (the start of the next second,
  // minute, hour, day, month or year its format shows, in the local time zone): the time to
  // render again. 0 when nothing in the layout changes with time.
  std::time_t next_redraw(std::time_t now) const;

  struct Document;

 private:
  std::shared_ptr<Document> doc_;  // shared between copies until one parses anew
  std::map<std::string, std::string> set_;
  Warn warn_;
  Decode decode_;
  std::vector<std::string> warned_;
};

// One placeholder's text as the layout shows it: `format` is what follows the ':' in
// `{name:.1f}` ("" for none): [0][width][.precision][d|f|e|g|%] on a number; the value as it is
// without a format. False (and `out` untouched) for a value that is not a number where the format
// wants one, or a format this does not know.
bool format_value(const std::string& value, const std::string& format, std::string& out);

}  // namespace layout
}  // namespace epd29

#endif
