// The Python module's TrueType text and pictures pasted at a position: Canvas.text with a font
// family or file, Canvas.text_box, Canvas.measure_text and Canvas.paste, on the text library.
//
// The library's warnings become Python warnings (UserWarning), so nothing is printed and a
// program can filter or log them as it does any other.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gui/canvas.h"
#include "gui/epd_gui.h"
#include "options/options.h"
#include "python/attribute.h"
#include "python/text_engine.h"
#include "text/typeset.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace epd29_python {

namespace {

// Sides of a text box: a panel is 296 pixels, more is a mistake.
constexpr int kMaxSide = 4096;

// A box side from Python, 1 to 4096 inclusive. The value is read as long long and narrowed after
// the range check, so 4294967297 is refused and quoted in the message instead of wrapping to 1.
int side(const py::handle& value, const char* name) {
  const long long v = value.cast<long long>();
  if (v < 1 || v > kMaxSide) {
    throw py::value_error(std::string(name) + " must be 1 to " + std::to_string(kMaxSide) +
                          ", got " + std::to_string(v));
  }
  return static_cast<int>(v);
}

// A position may be negative, since text or a picture can start off the canvas and be clipped by
// put() or paste. The bound keeps later sums small: 4096 plus a side of 4096 is 8192, far inside
// an int.
int coordinate(const py::handle& value, const char* name) {
  const long long v = value.cast<long long>();
  if (v < -kMaxSide || v > kMaxSide) {
    throw py::value_error(std::string(name) + " must be " + std::to_string(-kMaxSide) + " to " +
                          std::to_string(kMaxSide) + ", got " + std::to_string(v));
  }
  return static_cast<int>(v);
}

// Accepts the two panel colours and nothing between them, so a grey level passed by mistake raises
// a ValueError instead of reaching set_pixel.
uint16_t colour(const py::handle& value, const char* name) {
  const long long v = value.cast<long long>();
  if (v != COLOR_WHITE && v != COLOR_BLACK) {
    throw py::value_error(std::string(name) + " must be COLOR_WHITE or COLOR_BLACK, got " +
                          std::to_string(v));
  }
  return static_cast<uint16_t>(v);
}

// The text settings as the option table has them (the epd tool's --size, --align, --valign and
// --line-spacing), in the module's own words.
epd29::text::Style style_of(const py::handle& font, const py::handle& size,
                            const std::string& align, const std::string& valign,
                            const py::handle& margin, double line_spacing, bool icons) {
  namespace settings = epd29::options;
  // The option table writes into a Look, so the style being built is a reference into one. What
  // take() stores for align and valign therefore lands in the style returned at the end.
  settings::Look look;
  epd29::text::Style& style = look.style;
  style = epd29::text::Style{};
  style.font = font.cast<std::string>();
  std::string error;
  // Reports success or failure and no more. The text left in error goes unread, because the
  // messages below are worded for Python arguments.
  auto take = [&](const char* name, const std::string& text) {
    return settings::take(look, name, text, settings::FlagForm::Words, error) ==
           settings::Taken::Yes;
  };
  // The word for the automatic size and both limits come from the table row, so the check and its
  // message follow the table. The row must exist, as the result of find() is dereferenced
  // unchecked; the same goes for "line-spacing" below.
  const settings::Row& sizes = *settings::find("size");
  if (py::isinstance<py::str>(size)) {
    if (size.cast<std::string>() != sizes.word)
      throw py::value_error(std::string("size must be a number of pixels or '") + sizes.word + "'");
    // In the style, 0 stands for the automatic size, so the layout has to choose one.
    style.size = 0;
  } else {
    const long long s = size.cast<long long>();
    if (s < sizes.low || s > sizes.high) {
      throw py::value_error("size must be " + std::to_string(sizes.low) + " to " +
                            std::to_string(sizes.high) + " pixels or '" + sizes.word + "', got " +
                            std::to_string(s));
    }
    style.size = static_cast<int>(s);
  }
  // Here the option name and the Python keyword are the same word, so one string serves for the
  // lookup and for the message. The pairs hold references to the two arguments, which outlive the
  // loop.
  for (const auto& [name, text] :
       {std::pair<const char*, const std::string&>{"align", align}, {"valign", valign}}) {
    if (!take(name, text)) {
      throw py::value_error(std::string(name) + " must be " +
                            settings::listed(settings::words(*settings::find(name)), "'") +
                            ", got '" + text + "'");
    }
  }
  const settings::Row& spacing = *settings::find("line-spacing");
  // Written as a negated "inside the range" so that NaN is refused too: both comparisons are false
  // for NaN, while a test for "below or above" would let it through.
  if (!(line_spacing >= spacing.low_decimal && line_spacing <= spacing.high_decimal)) {
    throw py::value_error("line_spacing must be " + settings::number_text(spacing.low_decimal) +
                          " to " + settings::number_text(spacing.high_decimal) + ", got " +
                          std::to_string(line_spacing));
  }
  style.line_spacing = line_spacing;
  style.icons = icons;
  // None: the text library's default for the box.
  if (margin.is_none()) return style;
  // This checks the number alone. Whether the margin leaves room for text depends on the box,
  // which is not known here and reaches the library in lay_out().
  const long long m = margin.cast<long long>();
  if (m < 0 || m > 1000)
    throw py::value_error("margin must be 0 to 1000, got " + std::to_string(m));
  style.margin = static_cast<int>(m);
  return style;
}

// The one way from text and style to a layout, shared by text, text_box and measure_text, so that
// what is measured and what is drawn come from the same call. A failed layout becomes a ValueError
// carrying the library's message.
epd29::text::Layout lay_out(const std::string& text, const epd29::text::Style& style, int width,
                            int height) {
  epd29::text::Layout layout;
  std::string error;
  const bool ok = engine().layout(text, style, width, height, layout, error);
  if (!ok) {
    // Warnings gathered during a layout that failed are dropped. Left in place, they would come
    // out with the next successful call, which has nothing to do with them.
    pending().clear();
    // A font that cannot be used: the file is named in the message.
    throw py::value_error(error);
  }
  // Warnings go out before the layout is returned, and so before put() has changed a pixel.
  warn_pending();
  return layout;
}

// Copies the metrics into a Python dict that does not depend on the layout, which its callers let
// go on return. The lines must be valid UTF-8, because py::str decodes them.
py::dict metrics_of(const epd29::text::Layout& layout) {
  const epd29::text::Metrics& m = layout.metrics();
  py::list lines;
  for (const std::string& line : layout.lines()) lines.append(py::str(line));
  return py::dict("size"_a = m.size, "lines"_a = lines, "width"_a = m.width, "height"_a = m.height,
                  "baseline"_a = m.baseline, "truncated"_a = m.truncated,
                  "cut_words"_a = m.cut_words);
}

// The layout's ink at (x, y) of the canvas as drawn on, in `foreground`; with a background,
// the box is painted first.
void put(epd29::Canvas& canvas, const epd29::text::Layout& layout, int x, int y, int width,
         int height, uint16_t foreground, const py::handle& background) {
  const int cw = canvas.width(), ch = canvas.height();
  if (!background.is_none()) {
    const uint16_t paper = colour(background, "background");
    // The box is cut to the canvas before the loop, not pixel by pixel. The lower bound of 0
    // matters because set_pixel is given uint16_t, where -1 would become 65535. With x = -5 and
    // width 20, columns 0 to 14 are painted.
    for (int row = std::max(0, y); row < std::min(ch, y + height); row++) {
      for (int col = std::max(0, x); col < std::min(cw, x + width); col++) {
        canvas.set_pixel(static_cast<uint16_t>(col), static_cast<uint16_t>(row), paper);
      }
    }
  }
  // Only the box's own pixels, and only those on the canvas.
  const int left = std::max(0, x), top = std::max(0, y);
  // From here on the work is in the visible part of the box, whose top left is (left, top). With x
  // = -5 and width 100 on a canvas 296 wide, left is 0 and right is 95.
  const int right = std::min(cw, x + width), bottom = std::min(ch, y + height);
  // A box wholly off the canvas ends here; otherwise the spans would be asked for with a zero or
  // negative size. At x = 300 on a canvas 296 wide, left is 300 and right 296.
  if (left >= right || top >= bottom) return;
  // The layout's origin is passed relative to the visible part: 0 when the box starts on the
  // canvas, negative when it starts before it. In the example with x = -5 it is -5 in a window 95
  // wide, so the first five columns of the box fall outside.
  engine().draw_spans(layout, x - left, y - top, right - left, bottom - top,
                      [&](int row, int x0, int x1) {
                        // A span covers x0 up to but not including x1 and counts from the visible
                        // part's corner, so left and top are added back to reach canvas
                        // coordinates.
                        for (int col = x0; col < x1; col++) {
                          canvas.set_pixel(static_cast<uint16_t>(left + col),
                                           static_cast<uint16_t>(top + row), foreground);
                        }
                      });
}

// Grey levels of a picture, 0 black .. 255 white, with `opaque` false where it is transparent.
struct Levels {
  // Both vectors hold width x height entries, row after row, so the pixel at (col, row) is at row
  // * width + col. Either side may be 0, which leaves them empty.
  int width = 0, height = 0;
  std::vector<uint8_t> grey;
  std::vector<uint8_t> opaque;
};

// Reads a picture by what it offers, not by its class. An object with mode, convert and size is
// handled as a PIL image; a numpy array has a size but neither of the others and goes on to the
// array part. The result has its own copy of the pixels.
Levels levels_of(const py::object& image) {
  Levels out;
  if (epd29_python::has_attribute(image, "mode") && epd29_python::has_attribute(image, "convert") &&
      epd29_python::has_attribute(image, "size")) {
    // A str is a sequence as well, so "ab" would pass as a pair without the separate test.
    const py::object size = image.attr("size");
    if (!py::isinstance<py::sequence>(size) || py::isinstance<py::str>(size) ||
        py::len(size) != 2) {
      throw py::type_error("the image's size must be (width, height), got " +
                           std::string(py::repr(size)));
    }
    // Each side as Python has it, of any size, so that the message quotes it.
    auto side = [&](int index, const char* name) {
      const py::object value = size[py::int_(index)];
      // bool is a subclass of int in Python, so True would count as a side of 1 if it were not
      // refused by itself.
      if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        throw py::type_error(std::string("the image's ") + name + " must be an int, got " +
                             std::string(py::repr(value)));
      }
      int past = 0;  // beyond long long: -1 below it, 1 above
      const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &past);
      // On overflow the call returns -1 and sets past, so v means something only while past is 0.
      // For 2**70, v is -1 and past is 1; without the past == 0 test it would be reported as
      // negative instead of too large.
      if (past < 0 || (past == 0 && v < 0)) {
        throw py::value_error(std::string("the image's ") + name + " must be 0 or more, got " +
                              std::string(py::repr(value)));
      }
      if (past > 0 || v > kMaxSide) {
        throw py::value_error("the image must be at most " + std::to_string(kMaxSide) +
                              " pixels each way, got " + std::string(py::repr(size)));
      }
      return static_cast<int>(v);
    };
    out.width = side(0, "width");
    out.height = side(1, "height");
    const std::string mode = image.attr("mode").cast<std::string>();
    // Decides whether a second conversion is needed for the alpha channel. A palette image may
    // keep its transparency in the info dict instead of the mode, hence the lookup there.
    const bool alpha =
        mode == "RGBA" || mode == "LA" || mode == "PA" ||
        (mode == "P" && image.attr("info").attr("get")("transparency").is_none() == false);
    // Mode "L" has one byte per pixel and no padding between rows, so the bytes can be copied as
    // they are. A mode "1" image becomes pure 0 and 255, which gives the same result at any
    // threshold from 1 to 255.
    const py::object grey = image.attr("convert")("L");
    const py::bytes bytes = grey.attr("tobytes")();
    const std::string g = bytes;
    const std::size_t n = static_cast<std::size_t>(out.width) * out.height;
    // paste indexes by width and height, not by the length of the data. An object whose bytes do
    // not match its size has to stop here, or that loop would read past the end.
    if (g.size() != n)
      throw py::value_error("the image's tobytes() gave " + std::to_string(g.size()) +
                            " bytes for " + std::to_string(n) + " pixels");
    out.grey.assign(g.begin(), g.end());
    out.opaque.assign(n, 1);
    if (alpha) {
      // The alpha is fetched through RGBA because the conversion to "L" drops it, and because a
      // palette image has no "A" channel of its own to ask for.
      const std::string a =
          py::bytes(image.attr("convert")("RGBA").attr("getchannel")("A").attr("tobytes")());
      // Alpha is cut at half: 127 leaves the canvas as it is, 128 paints. The cast to uint8_t is
      // needed where char is signed, as 200 would otherwise compare as -56. Pixels beyond a short
      // alpha string keep the 1 assigned above.
      for (std::size_t i = 0; i < n && i < a.size(); i++)
        out.opaque[i] = static_cast<uint8_t>(a[i]) >= 128;
    }
    return out;
  }
  // A numpy array (or anything with the buffer protocol) of height x width levels; bool True
  // is white.
  const py::array array = py::array::ensure(image);
  // ensure() gives an empty object and clears the Python error when the conversion fails, so the
  // TypeError below is the one the caller sees. The number of dimensions is asked only of a real
  // array.
  if (!array || array.ndim() != 2) {
    throw py::type_error(
        "paste takes a PIL image or a 2-dimensional array of levels (height x width); with "
        "picture options (dither=...), also a picture file's path or bytes and an array of "
        "channels");
  }
  // Taken from the original array, because after the conversion to uint8_t a bool True is just the
  // number 1.
  const bool boolean = array.dtype().kind() == 'b';
  // c_style makes the data contiguous in row order, copying if it must, so a transposed or sliced
  // array can be read below through one plain pointer.
  const auto levels =
      py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!levels)
    throw py::type_error("the array's values must be numbers from 0 (black) to 255 (white)");
  // Tested on numpy's own wide sizes, before they are narrowed to int. It also limits the copy
  // below to 4096 x 4096 bytes.
  if (levels.shape(0) > kMaxSide || levels.shape(1) > kMaxSide) {
    throw py::value_error("the array must be at most " + std::to_string(kMaxSide) +
                          " pixels each way");
  }
  // numpy gives rows first: an array of shape (128, 296) is a picture 296 wide and 128 high.
  out.height = static_cast<int>(levels.shape(0));
  out.width = static_cast<int>(levels.shape(1));
  const uint8_t* data = levels.data();
  out.grey.assign(data, data + static_cast<std::size_t>(out.width) * out.height);
  if (boolean) {
    // True arrives as 1, which the default threshold of 128 would turn black, so it is raised to
    // full white.
    for (uint8_t& v : out.grey) v = v ? 255 : 0;
  }
  out.opaque.assign(out.grey.size(), 1);
  return out;
}

}  // namespace

// Adds the methods to the module's Canvas class; `canvas_of` gives the canvas a Python Canvas
// draws on. Canvas.text keeps its bitmap fonts (an int `font`) and gains TrueType (a str).
void add_text(py::module_& m, py::object canvas_class, epd29::Canvas& (*canvas_of)(py::handle)) {
  // Fetched before the attribute is replaced below. The new method calls this object for bitmap
  // fonts; looking "text" up at call time would find the new method itself. The class must
  // therefore have its own text before add_text runs.
  const py::object bitmap_text = canvas_class.attr("text");
  // pybind11 keeps its own copy of a docstring.
  const std::string doc =
      "Text at (x, y), its top left, in a TrueType font (font a str) or a built-in bitmap font "
      "(font 8, 12, 16, 20 or 24, the default 12).\n\n"
      "TrueType: a family ('DejaVu Sans', 'serif') or a font file, at `size` pixels per em "
      "(default 20): any language, right-to-left included, fallback fonts for characters the "
      "font lacks, Material Design icons by name (':wb_sunny:'). Lines wrap at the canvas's "
      "right edge; a line feed starts a new one. Returns the metrics as measure_text gives "
      "them. A replaced family, characters no font has and invalid UTF-8 are UserWarnings.\n\n"
      "Bitmap fonts: " +
      py::str(bitmap_text.attr("__doc__")).cast<std::string>();
  const py::object black = py::int_(COLOR_BLACK);

  // Assigned without py::sibling, so this replaces the earlier method instead of joining it as an
  // overload. The choice between the two kinds of font is made inside, by the type of font.
  canvas_class.attr("text") = py::cpp_function(
      [bitmap_text, canvas_of](py::handle self, py::handle x, py::handle y, const std::string& text,
                               py::handle font, py::handle background, py::handle foreground,
                               py::handle size, double line_spacing, bool icons) -> py::object {
        if (!py::isinstance<py::str>(font)) {
          // An explicit size is refused here, not ignored. That is why the argument defaults to
          // None and the 20 is filled in further down: with 20 as the default, a size nobody gave
          // could not be told from one that was.
          if (!size.is_none())
            throw py::type_error("size is for TrueType fonts; a bitmap font is its size");
          // Without a background the bitmap method is given white, whereas the TrueType way below
          // leaves the pixels around the ink untouched. The arguments are passed on as Python
          // objects, so their checks are that method's own.
          bitmap_text(self, x, y, text, font,
                      background.is_none() ? py::int_(COLOR_WHITE)
                                           : py::reinterpret_borrow<py::object>(background),
                      foreground);
          return py::none();
        }
        epd29::Canvas& canvas = canvas_of(self);
        const int left = coordinate(x, "x"), top = coordinate(y, "y");
        // Left, top and a margin of 0 put the text block's corner at (x, y) itself, as with the
        // bitmap fonts.
        const epd29::text::Style style = style_of(font, size.is_none() ? py::int_(20) : size,
                                                  "left", "top", py::int_(0), line_spacing, icons);
        // The box reaches to the canvas's right and bottom edges; lines wrap at the right.
        const int width = std::max(1, canvas.width() - left),
                  height = std::max(1, canvas.height() - top);
        // Both sides are at least 1 even when the position is past an edge: x = 300 on a canvas
        // 296 wide gives -4, raised to 1. The layout still runs and gives metrics, and put() draws
        // nothing. A negative x widens the box instead: -10 gives 306, which still ends at the
        // right edge.
        const epd29::text::Layout layout = lay_out(text, style, width, height);
        // A background of 0x00FF is treated like None: the box is not painted, and the number
        // never reaches colour(), which checks for the two panel colours.
        put(canvas, layout, left, top, width, height, colour(foreground, "foreground"),
            background.is_none() || background.cast<long long>() == 0x00FF ? py::none()
                                                                           : background);
        return metrics_of(layout);
      },
      py::name("text"), py::is_method(canvas_class), py::arg("x"), py::arg("y"), py::arg("text"),
      py::arg("font") = 12, py::arg("background") = py::none(), py::arg("foreground") = black,
      py::arg("size") = py::none(), py::arg("line_spacing") = 1.0, py::arg("icons") = true,
      doc.c_str());

  canvas_class.attr("text_box") = py::cpp_function(
      [canvas_of](py::handle self, py::handle x, py::handle y, py::handle width, py::handle height,
                  const std::string& text, py::handle font, py::handle size,
                  const std::string& align, const std::string& valign, py::handle margin,
                  double line_spacing, bool icons, py::handle foreground, py::handle background,
                  const std::string& render) {
        epd29::Canvas& canvas = canvas_of(self);
        const int left = coordinate(x, "x"), top = coordinate(y, "y");
        // The box keeps the size asked for even where it runs off the canvas, so line breaks do
        // not depend on the position. At x = 200 with width 200 on a canvas 296 wide, lines wrap
        // to 200 pixels and the first 96 columns show.
        const int w = side(width, "width"), h = side(height, "height");
        epd29::text::Style style = style_of(font, size, align, valign, margin, line_spacing, icons);
        // 'auto' assigns nothing and so keeps the style's initial render setting. Any word other
        // than these three is an error.
        if (render == "mono")
          style.render = epd29::text::Render::Mono;
        else if (render == "grey")
          style.render = epd29::text::Render::Grey;
        else if (render != "auto")
          throw py::value_error("render must be 'auto', 'mono' or 'grey', got '" + render + "'");
        const epd29::text::Layout layout = lay_out(text, style, w, h);
        // Both colours are checked before the first pixel is set, foreground on the way into put()
        // and background at its start, so a refused argument leaves the canvas unchanged.
        put(canvas, layout, left, top, w, h, colour(foreground, "foreground"), background);
        return metrics_of(layout);
      },
      py::name("text_box"), py::is_method(canvas_class), py::arg("x"), py::arg("y"),
      py::arg("width"), py::arg("height"), py::arg("text"), py::arg("font") = "sans-serif",
      py::arg("size") = "auto", py::arg("align") = "left", py::arg("valign") = "top",
      py::arg("margin") = py::none(), py::arg("line_spacing") = 1.0, py::arg("icons") = true,
      py::arg("foreground") = black, py::arg("background") = py::none(), py::arg("render") = "auto",
      "Text wrapped into the box of width x height at (x, y): at `size` pixels per em, or with "
      "'auto' the largest size, in 1-pixel steps, at which it fits; aligned left, center or "
      "right and top, middle or bottom, `margin` pixels in from each side (default 4, which "
      "keeps ink off the panel's edge, or an eighth of the box's smaller side where that is "
      "less; a margin that leaves no room is a ValueError). What does not fit "
      "at the smallest size is cut and ends with '\u2026' (a UserWarning). With a background "
      "colour the box is painted first. render 'mono' (FreeType's hinted monochrome) or "
      "'grey' (grey cut at half coverage) overrides the one chosen per size. Returns the metrics "
      "(size, lines, width, height, baseline, truncated, cut_words: a word wider than a line "
      "even at the smallest size, cut between letters with a UserWarning; the automatic size "
      "never cuts a word a smaller size keeps whole). Icons are placed by their ink.");

  // Goes through the same style_of() and lay_out() as text_box but stops before put(), so the
  // canvas is not needed and self goes unused. Warnings from the layout are still raised.
  canvas_class.attr("measure_text") = py::cpp_function(
      [](py::handle, const std::string& text, py::handle font, py::handle size, py::handle width,
         py::handle height, double line_spacing, bool icons, py::handle margin) {
        epd29::text::Style style = style_of(font, size, "left", "top", margin, line_spacing, icons);
        // A side left out counts as 4096, the largest side() accepts. With just one side given,
        // that one is then the smaller and decides the default margin below.
        const int w = width.is_none() ? kMaxSide : side(width, "width");
        const int h = height.is_none() ? kMaxSide : side(height, "height");
        // Without a box there is no edge to keep ink off.
        if (margin.is_none())
          style.margin =
              width.is_none() && height.is_none() ? 0 : epd29::text::default_margin(w, h);
        return metrics_of(lay_out(text, style, w, h));
      },
      py::name("measure_text"), py::is_method(canvas_class), py::arg("text"),
      py::arg("font") = "sans-serif", py::arg("size") = 20, py::arg("width") = py::none(),
      py::arg("height") = py::none(), py::arg("line_spacing") = 1.0, py::arg("icons") = true,
      py::arg("margin") = py::none(),
      "What text_box would draw, without drawing: a dict of the size, the lines, the width and "
      "height of the block, the first baseline from its top, whether it was cut and whether a "
      "word was cut between letters. Without a "
      "width the text wraps only at line feeds. The margin is text_box's (none without a "
      "box).");

  canvas_class.attr("paste") = py::cpp_function(
      [canvas_of](py::handle self, py::object image, py::handle x, py::handle y, int threshold) {
        // The ends are left out because they would make the picture one colour: at 0 each level
        // passes as white, and at 256 none could. At 1 only level 0 is black; at 255 only level
        // 255 is white.
        if (threshold < 1 || threshold > 255) {
          throw py::value_error("threshold must be 1 to 255, got " + std::to_string(threshold));
        }
        epd29::Canvas& canvas = canvas_of(self);
        const int left = coordinate(x, "x"), top = coordinate(y, "y");
        // The whole picture is read and checked before the loop, so an image that is refused
        // leaves the canvas as it was.
        const Levels levels = levels_of(image);
        const int cw = canvas.width(), ch = canvas.height();
        for (int row = 0; row < levels.height; row++) {
          const int py_ = top + row;
          // Rows and columns are tested as int, before the casts to uint16_t below, where a
          // position of -1 would turn into 65535.
          if (py_ < 0 || py_ >= ch) continue;
          for (int col = 0; col < levels.width; col++) {
            const int px = left + col;
            const std::size_t i = static_cast<std::size_t>(row) * levels.width + col;
            // A transparent pixel is skipped, not painted white, so what was drawn there before
            // shows through.
            if (px < 0 || px >= cw || !levels.opaque[i]) continue;
            canvas.set_pixel(static_cast<uint16_t>(px), static_cast<uint16_t>(py_),
                             levels.grey[i] >= threshold ? COLOR_WHITE : COLOR_BLACK);
          }
        }
      },
      py::name("paste"), py::is_method(canvas_class), py::arg("image"), py::arg("x") = 0,
      py::arg("y") = 0, py::arg("threshold") = 128,
      "A picture at (x, y), its top left, clipped at the canvas's edges: a PIL image of any "
      "mode (what ImageDraw drew on a mode '1' image pastes exactly; transparent pixels are "
      "left as they are) or a 2-dimensional numpy array of levels 0 (black) to 255 (white), "
      "bool True white. A level at least `threshold` is white. For photographs, "
      "Canvas.from_image dithers instead.");
  (void)m;
}

}  // namespace epd29_python
