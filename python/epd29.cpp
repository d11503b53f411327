// The Python module epd29: the panel driver and the drawing library for Python programs.
//
// Each Canvas is an epd29::Canvas, with its own buffer and record, so canvases never meet;
// each Panel is a panel session of its own (epd29::Panel) on its wiring. Arguments are checked
// here, so that a bad one is a TypeError or a ValueError that
// names it, never a silent wrap-around at 16 bits.
#include <pthread.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "epd/2in9_epd.h"
#include "epd/panel.h"
#include "epd/wiring.h"
#include "fonts/fonts.h"
#include "gui/canvas.h"
#include "gui/epd_gui.h"
#include "options/options.h"
#include "python/shared_state.h"
#include "state/panel_state.h"
#include "state/update.h"
#include "util/numbers.h"
#include "util/utf8.h"
#ifdef EPD29_PICTURE
#include "picture/picture.h"
#include "python/attribute.h"
#include "python/picture_binding.h"
#endif

namespace py = pybind11;

#ifdef EPD29_TEXT
// TrueType text and pasted pictures on the Canvas class (text_binding.cpp).
namespace epd29_python {
void add_text(py::module_& m, py::object canvas_class, epd29::Canvas& (*canvas_of)(py::handle));
}
#endif
#ifdef EPD29_LAYOUT
// Layouts (layout_binding.cpp): the class, and its render for Panel.show.
namespace epd29_python {
void add_layout(py::module_& m, py::object canvas_class, epd29::Canvas& (*canvas_of)(py::handle));
bool is_layout(py::handle object);
py::object render_layout(py::handle layout, py::handle canvas_class,
                         epd29::Canvas& (*canvas_of)(py::handle), const py::kwargs& values);
}  // namespace epd29_python
#endif

namespace {

// An integer argument as Python gave it: any int (or object with __index__) is accepted here,
// and its range is checked by the function that knows the argument's name.
struct Int {
  long long value = 0;
  PyObject* source = nullptr;  // borrowed: the caller holds it for the call
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<Int> {
  PYBIND11_TYPE_CASTER(Int, const_name("int"));
  bool load(handle src, bool) {
    if (!src || PyFloat_Check(src.ptr()) || !PyIndex_Check(src.ptr())) return false;
    object index = reinterpret_steal<object>(PyNumber_Index(src.ptr()));
    if (!index) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    value.value = overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
    value.source = src.ptr();
    return true;
  }
  static handle cast(const Int& v, return_value_policy, handle) {
    return PyLong_FromLongLong(v.value);
  }
};
}  // namespace pybind11::detail

namespace {

constexpr long long kU16Max = 65535;
// A dot of this size already covers a 511 x 511 square: larger ones only cost time.
constexpr long long kMaxDotSize = 256;
// Canvas sides: the library counts in 16 bits, but a buffer past this is a mistake, not a
// picture for a 296 x 128 panel.
constexpr long long kMaxCanvasSide = 4096;

std::string repr(PyObject* object) { return py::repr(py::handle(object)).cast<std::string>(); }

long long checked(const Int& v, const char* name, long long low, long long high) {
  if (v.value < low || v.value > high) {
    throw py::value_error(std::string(name) + " must be " + std::to_string(low) + " to " +
                          std::to_string(high) + ", got " + repr(v.source));
  }
  return v.value;
}

uint16_t coord(const Int& v, const char* name) {
  return static_cast<uint16_t>(checked(v, name, 0, kU16Max));
}
uint16_t color(const Int& v, const char* name) { return coord(v, name); }
uint32_t dot_size(const Int& v, const char* name) {
  return static_cast<uint32_t>(checked(v, name, 1, kMaxDotSize));
}

// The start and end corners that clear_window, line and rectangle take.
struct Corners {
  uint16_t x0, y0, x1, y1;
};
Corners corners(const Int& x0, const Int& y0, const Int& x1, const Int& y1) {
  return {coord(x0, "x_start"), coord(y0, "y_start"), coord(x1, "x_end"), coord(y1, "y_end")};
}

const FontDesc* font_of(const Int& v) {
  const bool small = v.value >= 0 && v.value <= 24;  // the cast below cannot wrap
  const FontDesc* font = small ? font_of_size(static_cast<int>(v.value)) : nullptr;
  if (font == nullptr) {
    throw py::value_error(
        "font must be one of 8, 12, 16, 20, 24 (the cell heights of the "
        "built-in fonts), got " +
        repr(v.source));
  }
  return font;
}

// One cell per character: the fonts hold printable ASCII only, so anything else (accented
// letters, line feeds, NUL) becomes '?' rather than a blank cell or the end of the string.
std::string cells(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    uint32_t point = 0;
    const int length = epd29::util::utf8_next(utf8, i, point);
    out += length > 0 && point >= kFontFirstChar && point <= kFontLastChar
               ? static_cast<char>(point)
               : '?';
    i += length > 0 ? static_cast<size_t>(length) : 1;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Canvas

class Canvas {
 public:
  Canvas(const Int& width, const Int& height, const Int& rotate, MirrorMode mirror, const Int& fill)
      : canvas_(make(width, height, rotate, mirror, fill)) {
    shape_[0] = canvas_.rows();
    shape_[1] = strides_[0] = canvas_.row_bytes();
    strides_[1] = 1;
  }

  // The panel's canvas: landscape as the default one, or portrait (the panel turned a quarter
  // turn clockwise), the two views the picture pipeline gives.
  explicit Canvas(bool portrait)
      : Canvas(Int{portrait ? EPD_WIDTH : EPD_HEIGHT, nullptr},
               Int{portrait ? EPD_HEIGHT : EPD_WIDTH, nullptr}, Int{portrait ? 0 : 90, nullptr},
               FLIP_X, Int{COLOR_WHITE, nullptr}) {}

  epd29::Canvas& canvas() { return canvas_; }
  const CanvasDesc& desc() const { return canvas_.record(); }
  // The buffer's shape for the buffer protocol: (rows, bytes per row), rows contiguous.
  Py_ssize_t* shape() { return shape_; }
  Py_ssize_t* strides() { return strides_; }
  uint8_t* data() { return canvas_.data(); }
  size_t size() const { return canvas_.size(); }
  bool is_frame() const {
    return canvas_.buffer_width() == epd29::kModel.width &&
           canvas_.buffer_height() == epd29::kModel.height;
  }

 private:
  // The arguments checked, so that a bad one is a ValueError naming it.
  static epd29::Canvas make(const Int& width, const Int& height, const Int& rotate,
                            MirrorMode mirror, const Int& fill) {
    const auto w = static_cast<uint16_t>(checked(width, "width", 1, kMaxCanvasSide));
    const auto h = static_cast<uint16_t>(checked(height, "height", 1, kMaxCanvasSide));
    const long long r = rotate.value;
    if (r != 0 && r != 90 && r != 180 && r != 270) {
      throw py::value_error("rotate must be 0, 90, 180 or 270, got " + repr(rotate.source));
    }
    if (static_cast<unsigned>(mirror) > FLIP_XY)
      throw py::value_error("mirror is not a MirrorMode");
    return epd29::Canvas(w, h, static_cast<uint16_t>(r), mirror, color(fill, "color"));
  }

  epd29::Canvas canvas_;
  Py_ssize_t shape_[2] = {0, 0};
  Py_ssize_t strides_[2] = {0, 0};
};

// The buffer protocol by hand rather than through pybind11: with no release function, the
// canvas is accepted by the consumers that want a plain bytes-like object (PIL's frombuffer
// among them), and nothing needs releasing: the buffer lives as long as the canvas, which
// each view keeps alive.
int canvas_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  Canvas* canvas = nullptr;
  try {
    canvas = py::cast<Canvas*>(py::handle(self));
  } catch (const std::exception&) {
  }
  if (canvas == nullptr) {
    PyErr_SetString(PyExc_BufferError, "the canvas is not initialised");
    view->obj = nullptr;
    return -1;
  }
  view->obj = self;
  Py_INCREF(self);
  view->buf = canvas->data();
  view->len = static_cast<Py_ssize_t>(canvas->size());
  view->readonly = 0;
  view->itemsize = 1;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("B") : nullptr;
  const bool nd = (flags & PyBUF_ND) == PyBUF_ND;
  view->ndim = nd ? 2 : 1;
  view->shape = nd ? canvas->shape() : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? canvas->strides() : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

py::object pil_image_module() {
  try {
    return py::module_::import("PIL.Image");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    throw py::import_error("this needs PIL (Debian package python3-pil)");
  }
}

// The canvas as drawn on, width x height, in PIL's mode "1": the buffer read back through the
// mirror and then the rotation, the inverse of how Gui_SetPixel maps a point.
py::object to_image(Canvas& canvas) {
  const CanvasDesc& d = canvas.desc();
  py::object pil = pil_image_module();
  py::bytes raw(reinterpret_cast<const char*>(canvas.data()), canvas.size());
  py::object image = pil.attr("frombytes")("1", py::make_tuple(d.MemWidth, d.MemHeight), raw, "raw",
                                           "1", d.WidthBytes, 1);
  py::object t = pil.attr("Transpose");
  if (d.Mirror == FLIP_X || d.Mirror == FLIP_XY)
    image = image.attr("transpose")(t.attr("FLIP_LEFT_RIGHT"));
  if (d.Mirror == FLIP_Y || d.Mirror == FLIP_XY)
    image = image.attr("transpose")(t.attr("FLIP_TOP_BOTTOM"));
  switch (d.Rotate) {
    case 90: image = image.attr("transpose")(t.attr("ROTATE_90")); break;
    case 180: image = image.attr("transpose")(t.attr("ROTATE_180")); break;
    case 270: image = image.attr("transpose")(t.attr("ROTATE_270")); break;
    default: break;
  }
  return image;
}

// An int from Python of any size (clamped to the range of long long, so that the range check
// that follows names it), or a TypeError naming `what`.
Int int_of(py::handle value, const std::string& what) {
  py::detail::make_caster<Int> caster;
  if (!PyLong_Check(value.ptr()) || !caster.load(value, false)) {
    throw py::type_error(what + " must be an int, got " + repr(value.ptr()));
  }
  return py::detail::cast_op<Int>(caster);
}

// hh, mm, ss from a datetime.time or datetime.datetime, or a sequence of three ints.
TimeDesc time_of(const py::handle& value) {
  std::array<py::object, 3> fields;
  if (py::hasattr(value, "hour") && py::hasattr(value, "minute") && py::hasattr(value, "second")) {
    fields = {value.attr("hour"), value.attr("minute"), value.attr("second")};
  } else if (py::isinstance<py::sequence>(value) && !py::isinstance<py::str>(value) &&
             py::len(value) == 3) {
    py::sequence s = py::reinterpret_borrow<py::sequence>(value);
    fields = {s[0], s[1], s[2]};
  } else {
    throw py::type_error(
        "time must be a datetime.time, a datetime.datetime or (hour, minute, "
        "second), got " +
        repr(value.ptr()));
  }
  TimeDesc t{};
  const char* names[] = {"hour", "minute", "second"};
  uint8_t* slots[] = {&t.Hour, &t.Min, &t.Sec};
  for (int i = 0; i < 3; i++) {
    *slots[i] = static_cast<uint8_t>(checked(int_of(fields[i], names[i]), names[i], 0, 99));
  }
  return t;
}

#ifdef EPD29_PICTURE
// ---------------------------------------------------------------------------------------------
// Pictures: the `epd` tool's own pipeline (decode, fit, resample, dither), so that Python and
// `epd render` give the very same pixels.

// The first picture options, as the option table has them, in the module's own words.
picture::Options picture_options(bool portrait, const std::string& fit, const Int& rotate,
                                 const std::string& dither, const Int& threshold, bool invert) {
  namespace settings = epd29::options;
  settings::Look look;
  std::string error;
  auto take = [&](const char* name, const std::string& text) {
    return settings::take(look, name, text, settings::FlagForm::Words, error) ==
           settings::Taken::Yes;
  };
  auto words = [](const char* name, const char* quote) {
    return settings::listed(settings::words(*settings::find(name)), quote);
  };
  look.picture.portrait = portrait;
  if (!take("fit", fit)) {
    throw py::value_error("fit must be " + words("fit", "\"") + ", got \"" + fit + "\"");
  }
  if (!take("rotate", std::to_string(rotate.value))) {
    throw py::value_error("rotate must be " + words("rotate", "") + ", got " + repr(rotate.source));
  }
  if (!take("dither", dither)) {
    throw py::value_error("dither must be " + words("dither", "\"") + ", got \"" + dither + "\"");
  }
  const settings::Row& level = *settings::find("threshold");
  look.picture.threshold = static_cast<int>(checked(threshold, "threshold", level.low, level.high));
  look.picture.invert = invert;
  return look.picture;
}

Canvas canvas_of(const picture::View& view, bool portrait) {
  Canvas canvas(portrait);
  picture::to_frame(view, canvas.data());
  return canvas;
}

// Decoded pixels of a PIL image or a numpy array, as the pipeline takes them: 8-bit samples,
// 1 to 4 a pixel (grey, grey and alpha, RGB, RGBA), rows packed.
struct Pixels {
  py::object owner;  // keeps the bytes alive
  const uint8_t* data = nullptr;
  int width = 0, height = 0, channels = 0;
};

// A picture's side, from PIL's size or numpy's shape.
int side(py::handle value, const char* name) {
  return static_cast<int>(checked(int_of(value, std::string("the picture's ") + name),
                                  (std::string("the picture's ") + name).c_str(), 0, INT_MAX));
}

// An object that looks like a PIL image is taken at its word only as far as it can be checked:
// its mode a str, its size two ints, tobytes() bytes of exactly the size they promise.
Pixels pil_pixels(py::object image) {
  py::object mode_attr = image.attr("mode");
  if (!py::isinstance<py::str>(mode_attr)) {
    throw py::type_error("a picture's mode must be a str, got " + repr(mode_attr.ptr()));
  }
  std::string mode = mode_attr.cast<std::string>();
  static const char* const kept[] = {"L", "LA", "RGB", "RGBA"};
  const bool ok = std::find(std::begin(kept), std::end(kept), mode) != std::end(kept);
  if (!ok) {
    if (mode == "I" || mode == "F" || mode.rfind("I;16", 0) == 0) {
      throw py::value_error("PIL images of mode " + mode +
                            " (more than 8 bits) are not taken; "
                            "give render() the file, which keeps all its bits");
    }
    // Palettes, 1-bit, CMYK, ...: their colours, with transparency where the image has some.
    const bool transparent =
        py::bool_(image.attr("info").attr("__contains__")("transparency")) || mode == "PA";
    mode = transparent ? "RGBA" : "RGB";
    image = image.attr("convert")(mode);
  }
  Pixels p;
  py::object size = image.attr("size");
  if (!py::isinstance<py::sequence>(size) || py::isinstance<py::str>(size) || py::len(size) != 2) {
    throw py::type_error("a picture's size must be (width, height), got " + repr(size.ptr()));
  }
  p.width = side(size[py::int_(0)], "width");
  p.height = side(size[py::int_(1)], "height");
  p.channels = static_cast<int>(mode.size() == 1 ? 1 : mode == "LA" ? 2 : mode.size());
  p.owner = image.attr("tobytes")();
  if (!py::isinstance<py::bytes>(p.owner)) {
    throw py::type_error("a picture's tobytes() must return bytes, got " +
                         std::string(py::str(py::type::handle_of(p.owner).attr("__name__"))));
  }
  const auto need = static_cast<unsigned long long>(p.width) * p.height * p.channels;
  const auto have = static_cast<unsigned long long>(PyBytes_GET_SIZE(p.owner.ptr()));
  if (have != need) {
    throw py::value_error("a picture's tobytes() gave " + std::to_string(have) + " bytes, but " +
                          std::to_string(p.width) + " x " + std::to_string(p.height) +
                          " pixels of mode " + mode + " are " + std::to_string(need));
  }
  p.data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(p.owner.ptr()));
  return p;
}

Pixels array_pixels(py::object array) {
  py::object np = py::module_::import("numpy");
  // The shape is checked before a copy is made: a broadcast array of any shape costs nothing
  // until it is made contiguous.
  array = np.attr("asarray")(array);
  const std::string dtype = py::str(array.attr("dtype"));
  if (dtype != "bool" && dtype != "uint8") {
    throw py::value_error(
        "a numpy picture must be of dtype uint8 (0 black to 255 white) or "
        "bool (True white), not " +
        dtype);
  }
  py::tuple shape = array.attr("shape");
  const size_t dims = shape.size();
  const long long channels = dims == 2 ? 1 : dims == 3 ? int_of(shape[2], "channels").value : 0;
  if (channels < 1 || channels > 4) {
    throw py::value_error(
        "a numpy picture has the shape (height, width) or (height, width, "
        "channels) with 1 to 4 channels, not " +
        std::string(py::str(shape)));
  }
  Pixels p;
  p.height = side(shape[0], "height");
  p.width = side(shape[1], "width");
  p.channels = static_cast<int>(channels);
  array = np.attr("ascontiguousarray")(array);
  if (dtype == "bool") array = array.attr("astype")("uint8").attr("__mul__")(255);  // True is white
  py::buffer_info info = py::buffer(array).request();
  p.owner = array;
  p.data = static_cast<const uint8_t*>(info.ptr);
  return p;
}

// The pixels of a PIL image or a numpy array; TypeError for anything else, `what` saying
// what the caller takes.
Pixels pixels_of(py::object image, const std::string& what) {
  Pixels pixels;
  if (epd29_python::has_attribute(image, "mode") && epd29_python::has_attribute(image, "tobytes")) {
    pixels = pil_pixels(image);
  } else if (epd29_python::has_attribute(image, "__array_interface__")) {
    pixels = array_pixels(image);
  } else {
    throw py::type_error(what + ", not " +
                         std::string(py::str(py::type::handle_of(image).attr("__name__"))));
  }
  if (pixels.width < 1 || pixels.height < 1) throw py::value_error("the picture is empty");
  return pixels;
}

Canvas from_image(py::object image, const picture::Options& options) {
  picture::View bits;
  if (epd29_python::one_bit_view(image, options, bits)) return canvas_of(bits, options.portrait);
  const Pixels pixels = pixels_of(image, "a picture must be a PIL image or a numpy array");
  picture::View view;
  std::string error;
  bool ok;
  {
    py::gil_scoped_release nogil;
    picture::Grey grey;
    ok = picture::from_pixels(pixels.data, pixels.width, pixels.height, pixels.channels, grey,
                              error);
    if (ok) {
      view = picture::finish(grey, options);
    }
  }
  if (!ok) throw py::value_error(error);
  return canvas_of(view, options.portrait);
}

bool is_file_source(py::handle source) {
  return py::isinstance<py::str>(source) || py::isinstance<py::bytes>(source) ||
         py::hasattr(source, "__fspath__");
}

// The path of a picture file given as a str, bytes or os.PathLike, as the system takes it
// (whatever the file system's encoding); `name` is how messages name it. A NUL would end it
// early, so it is refused as open() refuses it.
std::string file_path(py::handle source, std::string& name) {
  const std::string path = py::bytes(py::module_::import("os").attr("fsencode")(source));
  if (path.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  name = epd29::util::printable(path);
  return path;
}

// The bytes of a picture file given as a path (str or os.PathLike) or as its bytes; `name`
// is how messages name it. OSError when the file cannot be read.
std::vector<uint8_t> file_bytes(py::handle source, std::string& name) {
  std::vector<uint8_t> bytes;
  name = "<bytes>";
  if (py::isinstance<py::bytes>(source)) {
    const std::string data = source.cast<std::string>();
    bytes.assign(data.begin(), data.end());
    return bytes;
  }
  const std::string path = file_path(source, name);
  std::string error;
  bool read, unreadable = true;
  {
    py::gil_scoped_release nogil;
    read = picture::read_picture_file(path, bytes, error, &unreadable);
  }
  if (!read && !unreadable) throw py::value_error(name + ": " + error);
  if (!read) {
    PyErr_SetString(PyExc_OSError, (name + ": " + error).c_str());
    throw py::error_already_set();
  }
  return bytes;
}

Canvas render(py::object source, const picture::Options& options) {
  if (!is_file_source(source)) return from_image(source, options);
  std::string name, error;
  if (!py::isinstance<py::bytes>(source)) {
    const std::string path = file_path(source, name);
    // From the file as it is read, as the tool does: a large PNG or JPEG is never held whole.
    picture::View view;
    bool ok, unreadable = false;
    {
      py::gil_scoped_release nogil;
      picture::Grey decoded;
      ok = picture::decode_file(path, options, decoded, error, &unreadable);
      if (ok) view = picture::finish(decoded, options);
    }
    if (!ok && unreadable) {
      PyErr_SetString(PyExc_OSError, (name + ": " + error).c_str());
      throw py::error_already_set();
    }
    if (!ok) throw py::value_error(name + ": " + error);
    return canvas_of(view, options.portrait);
  }
  const std::vector<uint8_t> bytes = file_bytes(source, name);
  picture::View view;
  bool ok;
  {
    py::gil_scoped_release nogil;
    ok = picture::render(bytes.data(), bytes.size(), options, view, error);
  }
  if (!ok) throw py::value_error(name + ": " + error);
  return canvas_of(view, options.portrait);
}

#ifdef EPD29_TEXT
// ---------------------------------------------------------------------------------------------
// Canvas.paste with picture options: the picture through the same pipeline as render(), into
// a box on the canvas instead of onto the panel's view.

// A box side or a picture's place, as text_box takes them.
constexpr long long kMaxBoxSide = 4096;

// An argument as the keywords render() names take it: any int or object with __index__ (a
// numpy integer), not a float.
Int index_of(py::handle value, const std::string& what) {
  py::detail::make_caster<Int> caster;
  if (!caster.load(value, false)) {
    throw py::type_error(what + " must be an int, got " + repr(value.ptr()));
  }
  return py::detail::cast_op<Int>(caster);
}

// The picture options paste takes: render()'s, but for portrait (the box is the view).
// `threshold` given without a dither asks for dither "threshold".
picture::Options paste_options(py::handle threshold, const py::kwargs& keywords) {
  py::dict rest;
  std::string fit = "contain", dither = "auto";
  bool dither_given = false, invert = false;
  Int rotate{0, nullptr};
  for (const auto& item : keywords) {
    const std::string key = py::str(item.first);
    const py::handle value = item.second;
    if (key == "portrait") {
      throw py::type_error(
          "paste takes no portrait: the picture goes into the box of width x "
          "height at (x, y)");
    } else if (key == "fit" || key == "dither") {
      if (!py::isinstance<py::str>(value))
        throw py::type_error(key + " must be a str, got " + repr(value.ptr()));
      (key == "fit" ? fit : dither) = value.cast<std::string>();
      dither_given = dither_given || key == "dither";
    } else if (key == "rotate") {
      rotate = index_of(value, "rotate");
    } else if (key == "invert") {
      if (!py::isinstance<py::bool_>(value)) throw py::type_error("invert must be True or False");
      invert = value.cast<bool>();
    } else {
      rest[item.first] = value;
    }
  }
  Int level{128, nullptr};
  if (!threshold.is_none()) {
    level = index_of(threshold, "threshold");
    checked(level, "threshold", 1, 255);
    if (!dither_given) {
      dither = "threshold";
    } else if (dither != "threshold") {
      throw py::value_error("threshold is for dither=\"threshold\", not dither=\"" + dither +
                            "\": give one or the other");
    }
  }
  picture::Options options = picture_options(false, fit, rotate, dither, level, invert);
  epd29_python::take_picture_keywords(options, py::kwargs(rest));
  return options;
}

std::optional<int> box_side(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return static_cast<int>(checked(index_of(value, name), name, 1, kMaxBoxSide));
}

// The box for a picture of tw x th (as turned by rotate): width x height as given, one of them
// with the other from the picture's aspect, or else its own size, shrunk (its aspect kept) where
// it would pass the canvas's right or bottom edge, `room_w` x `room_h` from its place. Empty
// when nothing of it is on the canvas.
std::pair<int, int> box_of(double tw, double th, std::optional<int> width,
                           std::optional<int> height, long long room_w, long long room_h) {
  auto side = [](double v) {
    return static_cast<int>(std::max(1.0, std::min(double(kMaxBoxSide), std::round(v))));
  };
  if (width && height) return {*width, *height};
  if (width) return {*width, side(*width * th / tw)};
  if (height) return {side(*height * tw / th), *height};
  if (room_w <= 0 || room_h <= 0) return {0, 0};
  const double s = std::min({1.0, room_w / tw, room_h / th});
  return {std::min<int>(side(tw * s), static_cast<int>(std::min(room_w, kMaxBoxSide))),
          std::min<int>(side(th * s), static_cast<int>(std::min(room_h, kMaxBoxSide)))};
}

// The pipeline's result at (x, y) of the canvas, clipped at its edges; where `shown` holds an
// opacity, the pixels under transparent parts are left as they are.
void put_view(epd29::Canvas& canvas, const picture::View& view, const picture::Grey* shown, int x,
              int y) {
  const int cw = canvas.width(), ch = canvas.height();
  for (int row = std::max(0, -y); row < view.height && y + row < ch; row++) {
    for (int col = std::max(0, -x); col < view.width && x + col < cw; col++) {
      const std::size_t i = static_cast<std::size_t>(row) * view.width + col;
      if (shown && shown->value[i] < 0.5f) continue;
      canvas.set_pixel(static_cast<uint16_t>(x + col), static_cast<uint16_t>(y + row),
                       view.white[i] ? COLOR_WHITE : COLOR_BLACK);
    }
  }
}

void paste_picture(epd29::Canvas& canvas, py::object image, int x, int y, std::optional<int> width,
                   std::optional<int> height, picture::Options options) {
  const long long room_w = canvas.width() - static_cast<long long>(x);
  const long long room_h = canvas.height() - static_cast<long long>(y);
  const bool turned = options.rotate == 90 || options.rotate == 270;
  picture::View view;
  picture::Grey shown;
  bool has_alpha = false;
  std::string error, name;
  bool ok = true;
  if (is_file_source(image)) {
    const std::vector<uint8_t> bytes = file_bytes(image, name);
    // Decoded for the box where it is known, else for the most it can be: a JPEG is then
    // shrunk by its decoder only as far as the box allows.
    options.width = width    ? *width
                    : height ? int(kMaxBoxSide)
                             : int(std::clamp(room_w, 1LL, kMaxBoxSide));
    options.height = height  ? *height
                     : width ? int(kMaxBoxSide)
                             : int(std::clamp(room_h, 1LL, kMaxBoxSide));
    picture::Grey grey;
    bool visible = true;
    {
      py::gil_scoped_release nogil;
      ok = picture::decode(bytes.data(), bytes.size(), options, grey, error);
      if (ok) {
        const double tw = turned ? grey.height : grey.width, th = turned ? grey.width : grey.height;
        const auto box = box_of(tw, th, width, height, room_w, room_h);
        visible = box.first > 0;
        options.width = box.first;
        options.height = box.second;
        if (visible) view = picture::finish(grey, options);
      }
    }
    if (!ok) throw py::value_error(name + ": " + error);
    if (!visible) return;
  } else {
    const Pixels pixels = pixels_of(
        image, "paste takes a PIL image, a numpy array, a picture file's path or its bytes");
    const double tw = turned ? pixels.height : pixels.width;
    const double th = turned ? pixels.width : pixels.height;
    const auto box = box_of(tw, th, width, height, room_w, room_h);
    if (box.first <= 0) return;
    options.width = box.first;
    options.height = box.second;
    if (!epd29_python::one_bit_view(image, options, view)) {
      has_alpha = pixels.channels == 2 || pixels.channels == 4;
      py::gil_scoped_release nogil;
      picture::Grey grey;
      ok = picture::from_pixels(pixels.data, pixels.width, pixels.height, pixels.channels, grey,
                                error);
      if (ok && has_alpha) {
        picture::Grey opacity;
        opacity.width = pixels.width;
        opacity.height = pixels.height;
        opacity.value.resize(grey.value.size());
        const std::size_t step = static_cast<std::size_t>(pixels.channels);
        for (std::size_t i = 0; i < opacity.value.size(); i++)
          opacity.value[i] = pixels.data[i * step + step - 1] / 255.0f;
        view = picture::finish(grey, options, opacity, shown);
      } else if (ok) {
        view = picture::finish(grey, options);
      }
    }
    if (!ok) throw py::value_error(error);
  }
  put_view(canvas, view, has_alpha ? &shown : nullptr, x, y);
}

// Canvas.paste of the text module (the picture thresholded where it is) gains the picture
// options: with any of them, or a box size, or a picture file, it is the pipeline's.
void add_paste(py::object canvas_class) {
  const py::object thresholded = canvas_class.attr("paste");
  canvas_class.attr("paste") = py::cpp_function(
      [thresholded](py::handle self, py::object image, py::handle x, py::handle y,
                    py::handle threshold, py::handle width, py::handle height,
                    const py::kwargs& keywords) {
        if (width.is_none() && height.is_none() && keywords.empty() && !is_file_source(image)) {
          thresholded(self, image, x, y, threshold.is_none() ? py::int_(128) : threshold);
          return;
        }
        const int left =
            static_cast<int>(checked(index_of(x, "x"), "x", -kMaxBoxSide, kMaxBoxSide));
        const int top = static_cast<int>(checked(index_of(y, "y"), "y", -kMaxBoxSide, kMaxBoxSide));
        const std::optional<int> w = box_side(width, "width"), h = box_side(height, "height");
        const picture::Options options = paste_options(threshold, keywords);
        paste_picture(py::cast<Canvas&>(self).canvas(), image, left, top, w, h, options);
      },
      py::name("paste"), py::is_method(canvas_class), py::arg("image"), py::arg("x") = 0,
      py::arg("y") = 0, py::arg("threshold") = py::none(), py::arg("width") = py::none(),
      py::arg("height") = py::none(),
      "A picture at (x, y), its top left, clipped at the canvas's edges.\n\n"
      "Without picture options: a PIL image of any mode (what ImageDraw drew on a mode '1' "
      "image pastes exactly; transparent pixels are left as they are) or a 2-dimensional numpy "
      "array of levels 0 (black) to 255 (white), bool True white, at its own size; a level at "
      "least `threshold` (1 to 255, default 128) is white.\n\n"
      "With width or height or any of render()'s picture options (fit, rotate, dither, invert, "
      "scale, gravity, auto_levels, brightness, contrast, gamma, sharpen, autorotate; not "
      "portrait), and always for a picture file's path or its bytes: the picture, as "
      "from_image or render() takes it, goes through their pipeline into the box of width x "
      "height and comes out as render() would give it in a view of that size. Without a box, "
      "the picture's own size (as turned by rotate), shrunk, its aspect kept, where it would "
      "pass the canvas's right or bottom edge; with one side only, the other from its aspect. "
      "Margins of fit \"contain\" are white, as render() gives them, unless the picture has "
      "transparency (a PIL image or an array with alpha): its transparent parts and the "
      "margins are then left as they are. threshold here means dither \"threshold\" "
      "(a ValueError with another dither).");
}
#endif
#endif

// ---------------------------------------------------------------------------------------------
// Panel

py::object panel_error;  // epd29.PanelError

[[noreturn]] void raise_panel_error(const std::string& message) {
  PyErr_SetString(panel_error.ptr(), message.c_str());
  throw py::error_already_set();
}

// The wiring keywords of Panel(), checked as the config file's values are.
struct WiringArgs {
  Int reset, dc, busy;
  py::object chip;  // "auto" or an int
  std::string spi;  // "BUS.CHANNEL"
  Int spi_hz;
};

epd29::Wiring wiring_of(const WiringArgs& a) {
  epd29::Wiring w;
  w.reset = static_cast<int32_t>(checked(a.reset, "reset", 0, epd29::kMaxGpio));
  w.dc = static_cast<int32_t>(checked(a.dc, "dc", 0, epd29::kMaxGpio));
  w.busy = static_cast<int32_t>(checked(a.busy, "busy", 0, epd29::kMaxGpio));
  if (py::isinstance<py::str>(a.chip)) {
    if (!epd29::parse_chip(a.chip.cast<std::string>(), w.chip) ||
        w.chip != epd29::Wiring::kChipByBoard) {
      throw py::value_error("chip must be \"auto\" (by board) or a GPIO chip number, got " +
                            repr(a.chip.ptr()));
    }
  } else if (PyIndex_Check(a.chip.ptr()) && !PyFloat_Check(a.chip.ptr())) {
    const Int chip{a.chip.cast<long long>(), a.chip.ptr()};
    w.chip = static_cast<int32_t>(checked(chip, "chip", 0, epd29::kMaxChip));
  } else {
    throw py::type_error("chip must be \"auto\" or an int, got " + repr(a.chip.ptr()));
  }
  if (!epd29::parse_spi(a.spi, w.spi_bus, w.spi_channel)) {
    throw py::value_error(
        "spi must be \"BUS.CHANNEL\" (/dev/spidevBUS.CHANNEL), as \"0.0\", "
        "each 0 to 31, got \"" +
        a.spi + "\"");
  }
  w.spi_hz = static_cast<int32_t>(checked(a.spi_hz, "spi_hz", 1, epd29::kMaxSpiHz));
  std::string key, why;
  if (!epd29::check_wiring(w, key, why)) throw py::value_error(key + ": " + why);
  return w;
}

// The first line or channel two wirings share, as a phrase; "" when they share none.
std::string shared_part(const epd29::Wiring& a, const epd29::Wiring& b) {
  const std::pair<const char*, int32_t> lines[] = {
      {"reset", a.reset}, {"data/command", a.dc}, {"busy", a.busy}};
  for (const auto& line : lines) {
    if (line.second == b.reset || line.second == b.dc || line.second == b.busy) {
      return "GPIO " + std::to_string(line.second) + " (this one's " + line.first + " line)";
    }
  }
  if (a.spi_bus == b.spi_bus && a.spi_channel == b.spi_channel) {
    return "SPI " + epd29::spi_text(a.spi_bus, a.spi_channel);
  }
  return "";
}

// A path keyword: a str or an os.PathLike, never with a NUL (which would cut it short).
std::string path_of(py::handle value, const char* what) {
  if (!py::isinstance<py::str>(value) && !py::hasattr(value, "__fspath__")) {
    throw py::type_error(std::string(what) +
                         " must be a path (str or os.PathLike), None or False, got " +
                         repr(value.ptr()));
  }
  py::object text = py::module_::import("os").attr("fspath")(value);
  if (!py::isinstance<py::str>(text)) {
    throw py::type_error(std::string(what) + " must be a str path, got " + repr(text.ptr()));
  }
  const std::string path = text.cast<std::string>();
  if (path.empty()) throw py::value_error(std::string(what) + " must not be an empty path");
  if (path.find('\0') != std::string::npos) {
    throw py::value_error(std::string(what) + " holds an embedded null character");
  }
  return path;
}

bool is_false(py::handle value) { return value.ptr() == Py_False; }

// The config file of Panel(config=...): the default one where it exists, none, or the one named.
epd29::Config panel_config(py::handle config) {
  epd29::Config file;
  const std::string path = config.is_none()   ? epd29::default_config_path()
                           : is_false(config) ? std::string()
                                              : path_of(config, "config");
  std::string error;
  if (!path.empty() && !epd29::read_config(path, file, error)) throw py::value_error(error);
  return file;
}

// The state file of Panel(state=...): by default the one the epd tool uses.
std::string panel_state_path(py::handle state, const epd29::Config& config) {
  if (is_false(state)) return "";
  if (!state.is_none()) return path_of(state, "state");
  for (const epd29::ConfigValue& entry : config.defaults) {
    if (entry.key == "state" && entry.kind == epd29::ConfigValue::Kind::String &&
        !entry.string.empty()) {
      return entry.string;
    }
  }
  std::string why;
  return epd29::default_state_path(why);  // "" without HOME: no state file then
}

// The config file's [epd] full-every, as the epd tool takes it, else the default.
uint32_t panel_full_every(const epd29::Config& config) {
  for (const epd29::ConfigValue& entry : config.defaults) {
    if (entry.key != "full-every") continue;
    const std::string text = entry.text();
    epd29::options::Look look;
    std::string error;
    if (epd29::options::take(look, entry.key, text, epd29::options::FlagForm::Words, error) !=
        epd29::options::Taken::Yes) {
      throw py::value_error(config.path + ":" + std::to_string(entry.line) +
                            ": [epd] full-every = " + text + ": " +
                            epd29::options::accepts(*epd29::options::find(entry.key)));
    }
    return look.full_every;
  }
  return epd29::kFullEvery;
}

class Panel {
 public:
  // `state`: the state file shared with the epd tool and other processes; "" for none.
  // `full_every`: the partial refreshes in a row that auto allows before a full one.
  Panel(const epd29::Wiring& wiring, std::string state, uint32_t full_every = epd29::kFullEvery)
      : state_path_(std::move(state)),
        full_every_(full_every),
        session_(std::make_unique<epd29::Panel>(wiring)) {
    {
      // Before the interpreter is let go, so that no other thread opens the same lines
      // meanwhile: lgpio gives a line one owner.
      Registry& registry = *registry_;
      std::lock_guard<std::mutex> lock(registry.mutex);
      for (const Panel* other : registry.open) {
        const std::string shared = shared_part(wiring, other->session_->wiring());
        if (!shared.empty()) {
          throw std::runtime_error("a Panel is already open on " + shared +
                                   "; close it (or "
                                   "leave its with block) first");
        }
      }
      registry.open.push_back(this);
    }
    session_->set_link(EPD_LINK_BLOCK);  // block transfers, a busy wait that sleeps
    session_->set_log(
        [this](epd29::LogLevel level, const char* line) { pending_.emplace_back(level, line); });
    std::string error;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(mutex_);
      session_->open();
      if (session_->ok()) session_->wake();
      error = session_->fault_message();
      if (!error.empty()) session_->shutdown();
    }
    emit_log();
    if (!error.empty()) {
      forget();
      raise_panel_error(error);
    }
    open_flag_ = true;
  }
  ~Panel() {
    if (!mine()) {
      // A forked child's copy: the hardware is the parent's, so the session is left as it is,
      // never shut down, and no lock is taken (a thread fork() did not copy may hold it).
      static_cast<void>(session_.release());  // the pointer, not the hardware
      return;
    }
    // Forgotten without close(): still leave the panel asleep and the lines free.
    if (open_flag_) release();
    forget();
  }

  bool is_open() const { return open_flag_ && mine(); }

  static void close_all() {
    std::vector<Panel*> panels;
    {
      std::lock_guard<std::mutex> lock(registry_->mutex);
      panels = registry_->open;
    }
    for (Panel* panel : panels) panel->close();
  }

  // In a forked child, at once after fork(): the panels open so far are the parent's.
  static void forget_all_in_child() { registry_ = new Registry; }

  void show(Canvas& canvas, const std::string& refresh, const std::optional<Int>& full_every) {
    // The epd tool's --refresh and --full-every, as the option table has them.
    namespace settings = epd29::options;
    settings::Look look;
    std::string error;
    const settings::Row& refresh_row = *settings::find("refresh");
    if (settings::take(look, refresh_row.name, refresh, settings::FlagForm::Words, error) !=
        settings::Taken::Yes) {
      throw py::value_error("refresh must be " +
                            settings::listed(settings::words(refresh_row), "\"") + ", got \"" +
                            refresh + "\"");
    }
    const settings::Row& every = *settings::find("full-every");
    if (full_every && (full_every->value < every.low || full_every->value > every.high)) {
      throw py::value_error("full_every must be from " + std::to_string(every.low) + " (" +
                            every.zero + ") to " + std::to_string(every.high) + ", got " +
                            std::to_string(full_every->value));
    }
    if (!canvas.is_frame()) {
      const CanvasDesc& d = canvas.desc();
      throw py::value_error(
          "show() needs a canvas over the panel's frame, a buffer of 128 x 296 pixels, as "
          "Canvas() (296 x 128 at rotate=90) and Canvas(128, 296, rotate=0) are; this one is " +
          std::to_string(d.Width) + " x " + std::to_string(d.Height) +
          " at rotate=" + std::to_string(d.Rotate) + ", a buffer of " + std::to_string(d.MemWidth) +
          " x " + std::to_string(d.MemHeight));
    }
    // A copy, so that other threads may draw on the canvas while the panel refreshes.
    epd29::Frame frame;
    std::memcpy(frame.data(), canvas.data(), frame.size());
    refresh_frame(frame, look.refresh,
                  full_every ? static_cast<uint32_t>(full_every->value) : full_every_);
  }

  void clear() {
    epd29::Frame white;
    white.fill(0xFF);
    refresh_frame(white, epd29::Refresh::Full, full_every_);
  }

  const std::string& state_path() const { return state_path_; }

  void sleep() {
    run([&] { session_->sleep(); });
  }

  void close() {
    if (!is_open()) return;
    {
      py::gil_scoped_release nogil;
      release();
    }
    emit_log();
  }

 private:
  // One panel operation with the interpreter free for other threads meanwhile; a fault the
  // driver kept becomes a PanelError.
  template <typename Op>
  void run(Op op) {
    if (!mine()) {
      throw py::value_error("the panel is closed in this process: it belongs to process " +
                            std::to_string(pid_) + ", which opened it and then forked this one");
    }
    if (!open_flag_) throw py::value_error("the panel is closed");
    bool closed = false;
    std::string error;
    {
      py::gil_scoped_release nogil;
      std::lock_guard<std::mutex> lock(mutex_);
      closed = !open_flag_;
      if (!closed) {
        op();
        error = session_->fault_message();
      }
    }
    emit_log();
    if (closed) throw py::value_error("the panel is closed");
    if (!error.empty()) raise_panel_error(error);
  }

  // One refresh, through the state file where this panel has one; `asked` none is auto.
  void refresh_frame(const epd29::Frame& frame, std::optional<epd29::Refresh> asked,
                     uint32_t full_every) {
    epd29py::StateShow outcome = epd29py::StateShow::Shown;
    std::string error;
    run([&] {
      std::vector<std::pair<epd29::LogLevel, std::string>> notes;
      outcome = epd29py::show_with_state(*session_, state_path_, frame.data(), asked, full_every,
                                         own_partials_, notes, error);
      pending_.insert(pending_.end(), notes.begin(), notes.end());
    });
    if (outcome == epd29py::StateShow::Refused) throw py::value_error(error);
    if (outcome == epd29py::StateShow::Busy) raise_panel_error(error);
    if (outcome == epd29py::StateShow::Unrecordable) {
      PyErr_SetString(PyExc_OSError, error.c_str());
      throw py::error_already_set();
    }
  }

  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_flag_) return;
    session_->shutdown();  // also after a fault: as safe as the link still allows
    open_flag_ = false;
    forget();
  }

  void forget() {
    Registry& registry = *registry_;
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.open.erase(std::remove(registry.open.begin(), registry.open.end(), this),
                        registry.open.end());
  }

  // Whether this process opened the panel, and not a child forked since.
  bool mine() const { return pid_ == ::getpid(); }

  // The driver's lines of the last operation, to the logger "epd29", with the interpreter
  // held: the hook itself runs while other Python threads may run.
  void emit_log() {
    std::vector<std::pair<epd29::LogLevel, std::string>> lines;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines.swap(pending_);
    }
    if (lines.empty() || !Py_IsInitialized()) return;
    py::object logger = py::module_::import("logging").attr("getLogger")("epd29");
    for (auto& [level, text] : lines) {
      const std::size_t end = text.find_last_not_of(" \r\n");
      text.erase(end == std::string::npos ? 0 : end + 1);
      const int python_level = level == EPD_LOG_ERROR ? 40 : level == EPD_LOG_WARNING ? 30 : 20;
      logger.attr("log")(python_level, "%s", text);
    }
  }

  // The panels open in this process. A forked child gets a new one, the parent's left behind
  // with its lock as fork() found it.
  struct Registry {
    std::mutex mutex;
    std::vector<Panel*> open;
  };

  const pid_t pid_ = ::getpid();
  const std::string state_path_;
  const uint32_t full_every_;
  uint32_t own_partials_ = 0;  // partial refreshes in a row, for a Panel without a state file
  std::mutex mutex_;           // one operation of this panel at a time
  bool open_flag_ = false;
  std::vector<std::pair<epd29::LogLevel, std::string>> pending_;  // under mutex_
  // Last: its lines go to pending_ until it is gone. Held by pointer so that a forked child's
  // copy can be let go without its destructor, which would shut the parent's panel down.
  std::unique_ptr<epd29::Panel> session_;

  static Registry* registry_;
};

Panel::Registry* Panel::registry_ = new Panel::Registry;

}  // namespace

#ifdef EPD29_VIRTUAL
void add_vpanel_module(py::module_& m);
#endif

PYBIND11_MODULE(epd29, m) {
  m.doc() =
      "The 2.9-inch 128 x 296 black-and-white e-paper panel: draw on a Canvas, show it on a "
      "Panel.\n\n"
      "    with epd29.Panel() as panel:\n"
      "        canvas = epd29.Canvas()\n"
      "        canvas.text(10, 10, \"Hello\", font=24)\n"
      "        panel.show(canvas)\n";
  m.attr("__version__") = EPD29_VERSION;
  m.attr("COLOR_WHITE") = COLOR_WHITE;
  m.attr("COLOR_BLACK") = COLOR_BLACK;
  m.attr("WIDTH") =
      epd29::kModel.view_width;  // the panel as seen landscape, as the canvas draws it
  m.attr("HEIGHT") = epd29::kModel.view_height;
  m.attr("FONTS") = py::make_tuple(8, 12, 16, 20, 24);
#ifdef EPD29_VIRTUAL
  m.attr("PANEL") = "virtual";
#else
  m.attr("PANEL") = "lgpio";
#endif

  py::enum_<MirrorMode>(m, "MirrorMode", "How the buffer is mirrored after the rotation.")
      .value("FLIP_NONE", FLIP_NONE)
      .value("FLIP_X", FLIP_X, "columns mirrored (the library's default)")
      .value("FLIP_Y", FLIP_Y, "rows mirrored")
      .value("FLIP_XY", FLIP_XY, "both")
      .export_values();
  py::enum_<PointStyle>(m, "PointStyle",
                        "A dot of size s at (x, y) is not centred: PT_SPREAD covers the square "
                        "of side 2s - 1 from (x - s, y - s), PT_CORNER the square of side s from "
                        "(x - 1, y - 1). Size 1 sets (x - 1, y - 1) in both styles.")
      .value("PT_SPREAD", PT_SPREAD)
      .value("PT_CORNER", PT_CORNER)
      .export_values();
  py::enum_<LineStyle>(m, "LineStyle",
                       "LN_DOTTED draws only every third step (never the start point).")
      .value("LN_SOLID", LN_SOLID)
      .value("LN_DOTTED", LN_DOTTED)
      .export_values();
  py::enum_<FillMode>(m, "FillMode")
      .value("SHAPE_OUTLINE", SHAPE_OUTLINE)
      .value("SHAPE_FILLED", SHAPE_FILLED)
      .export_values();

  panel_error = py::reinterpret_borrow<py::object>(PyErr_NewExceptionWithDoc(
      "epd29.PanelError", "The panel failed; the message is the driver's.", PyExc_RuntimeError,
      nullptr));
  m.attr("PanelError") = panel_error;

  const Int white{COLOR_WHITE, nullptr}, black{COLOR_BLACK, nullptr};
  using py::arg;

#ifdef EPD29_PICTURE
  static const char* const kPictureDoc =
      "A canvas of the panel's size with the picture on it, through the `epd` tool's own "
      "pipeline, so that it gives the same pixels as `epd render` with the same options.\n\n"
      "The picture, a PIL image or a numpy array of uint8 (height x width, or height x width x "
      "1 to 4 channels: grey, grey and alpha, RGB, RGBA) or bool (True white), is scaled in "
      "linear light (an area filter when shrinking, Catmull-Rom when enlarging), alpha "
      "composited on white. portrait: 128 x 296 instead of 296 x 128. fit: \"contain\" (the "
      "whole picture, white margins), \"cover\" (fills the panel, crops as gravity says) or "
      "\"stretch\". rotate: 0, 90, 180 or 270 degrees clockwise, before fitting. dither: "
      "\"auto\" (two-level where the picture is drawn, refined diffusion where photographic), "
      "\"refined\", \"fs\" (Floyd-Steinberg, serpentine), \"atkinson\", \"ordered\" (8 x 8 "
      "Bayer) or \"threshold\" (white from `threshold`, 0 to 255, up). invert swaps black and "
      "white. Further keywords, as the epd tool's options: scale (\"auto\", \"smooth\", "
      "\"sharp\"), gravity (\"attention\", \"center\", \"north\", \"south\", \"east\", "
      "\"west\"), auto_levels (bool), brightness and contrast (-100 to 100), gamma (0.1 to 10), "
      "sharpen (0 to 10), autorotate (bool, default True: a file's EXIF orientation applied). "
      "A PIL image of mode \"1\" the panel's size goes onto the canvas as it is.";
#endif

  py::class_<Canvas>(
      m, "Canvas", py::custom_type_setup([](PyHeapTypeObject* type) {
        type->as_buffer.bf_getbuffer = canvas_getbuffer;
        type->as_buffer.bf_releasebuffer = nullptr;
        type->ht_type.tp_as_buffer = &type->as_buffer;
      }),
      "A 1-bit frame buffer to draw on, with its own rotation and mirroring.\n\n"
      "width and height are the canvas as drawn on (x to the right, y down); the buffer "
      "behind it is turned by `rotate` (0, 90, 180 or 270) and then mirrored by `mirror`. "
      "The default, 296 x 128 at rotation 90 with FLIP_X, is the panel seen landscape, "
      "upright; Canvas(128, 296, rotate=0) is the panel turned a quarter clockwise. Only "
      "canvases of the panel's size can be shown.\n\n"
      "Coordinates and colours are 0 to 65535. Everything ends in a pixel write that drops "
      "what falls outside the canvas. A colour of zero draws black, any other value white.\n\n"
      "The buffer (rows of ceil(buffer width / 8) bytes, most significant bit leftmost, a set "
      "bit white) is exposed through the buffer protocol: numpy.asarray(canvas) is a "
      "writable view of shape (rows, bytes per row), and PIL.Image.frombuffer can wrap it.")
      .def(py::init<const Int&, const Int&, const Int&, MirrorMode, const Int&>(),
           arg("width") = Int{epd29::kModel.view_width, nullptr},
           arg("height") = Int{epd29::kModel.view_height, nullptr}, py::kw_only(),
           arg("rotate") = Int{90, nullptr}, arg("mirror") = FLIP_X, arg("color") = white,
           "A canvas filled with `color` (white by default).")
      .def_property_readonly(
          "width", [](const Canvas& c) { return c.desc().Width; },
          "Canvas width in pixels, as drawn on.")
      .def_property_readonly(
          "height", [](const Canvas& c) { return c.desc().Height; },
          "Canvas height in pixels, as drawn on.")
      .def_property_readonly("rotate", [](const Canvas& c) { return c.desc().Rotate; })
      .def_property_readonly(
          "mirror", [](const Canvas& c) { return static_cast<MirrorMode>(c.desc().Mirror); })
      .def_property_readonly("bytes_per_row", [](const Canvas& c) { return c.desc().WidthBytes; })
      .def_property_readonly(
          "rows", [](const Canvas& c) { return c.desc().HeightBytes; }, "Buffer rows.")
      .def("__len__", &Canvas::size, "Bytes in the buffer.")
      .def(
          "copy", [](const Canvas& c) { return Canvas(c); }, "A canvas of its own, the same.")
      .def("__copy__", [](const Canvas& c) { return Canvas(c); })
      .def("__deepcopy__", [](const Canvas& c, py::dict) { return Canvas(c); })
      .def("__repr__",
           [](const Canvas& c) {
             const CanvasDesc& d = c.desc();
             return "<epd29.Canvas " + std::to_string(d.Width) + " x " + std::to_string(d.Height) +
                    ", rotate " + std::to_string(d.Rotate) + ", mirror " +
                    std::to_string(d.Mirror) + ">";
           })
      .def(
          "clear",
          [](Canvas& c, const Int& col) {
            const uint16_t v = color(col, "color");
            c.canvas().clear(v);
          },
          arg("color") = white,
          "Stores the low 8 bits of the colour in every byte of the buffer, padding bits "
          "included.")
      .def(
          "clear_window",
          [](Canvas& c, const Int& x0, const Int& y0, const Int& x1, const Int& y1,
             const Int& col) {
            const Corners k = corners(x0, y0, x1, y1);
            const uint16_t v = color(col, "color");
            c.canvas().clear_window(k.x0, k.y0, k.x1, k.y1, v);
          },
          arg("x_start"), arg("y_start"), arg("x_end"), arg("y_end"), arg("color") = white,
          "Every canvas pixel with xStart <= x < xEnd and yStart <= y < yEnd.")
      .def(
          "pixel",
          [](Canvas& c, const Int& x, const Int& y, const Int& col) {
            const uint16_t a = coord(x, "x"), b = coord(y, "y"), v = color(col, "color");
            c.canvas().set_pixel(a, b, v);
          },
          arg("x"), arg("y"), arg("color") = black,
          "One pixel. x < Width and y < Height; anything else, or a point that rotation and "
          "mirroring carry outside the buffer, is dropped. Only the one bit is changed.")
      .def(
          "point",
          [](Canvas& c, const Int& x, const Int& y, const Int& col, const Int& size,
             PointStyle style) {
            const uint16_t a = coord(x, "x"), b = coord(y, "y"), v = color(col, "color");
            const uint32_t s = dot_size(size, "size");
            c.canvas().draw_point(a, b, v, s, style);
          },
          arg("x"), arg("y"), arg("color") = black, arg("size") = Int{1, nullptr},
          arg("style") = PT_SPREAD,
          "A dot of size s (1 to 256) at (x, y) is not centred: PT_SPREAD covers the square "
          "of side 2s - 1 from (x - s, y - s), PT_CORNER the square of side s from "
          "(x - 1, y - 1). Size 1 sets (x - 1, y - 1) in both styles. A coordinate greater "
          "than Width or Height (equal still passes) draws nothing.")
      .def(
          "line",
          [](Canvas& c, const Int& x0, const Int& y0, const Int& x1, const Int& y1, const Int& col,
             const Int& width, LineStyle style) {
            const Corners k = corners(x0, y0, x1, y1);
            const uint16_t v = color(col, "color");
            const uint32_t w = dot_size(width, "width");
            c.canvas().draw_line(k.x0, k.y0, k.x1, k.y1, v, w, style);
          },
          arg("x_start"), arg("y_start"), arg("x_end"), arg("y_end"), arg("color") = black,
          arg("width") = Int{1, nullptr}, arg("style") = LN_SOLID,
          "A walk over all octants with both ends included, one PT_SPREAD dot of the given "
          "width (1 to 256) per step. LN_DOTTED draws only every third step (never the start "
          "point).")
      .def(
          "rectangle",
          [](Canvas& c, const Int& x0, const Int& y0, const Int& x1, const Int& y1, const Int& col,
             FillMode fill, const Int& width) {
            const Corners k = corners(x0, y0, x1, y1);
            const uint16_t v = color(col, "color");
            const uint32_t w = dot_size(width, "width");
            c.canvas().draw_rectangle(k.x0, k.y0, k.x1, k.y1, v, fill, w);
          },
          arg("x_start"), arg("y_start"), arg("x_end"), arg("y_end"), arg("color") = black,
          arg("fill") = SHAPE_OUTLINE, arg("width") = Int{1, nullptr},
          "SHAPE_FILLED draws rows yStart up to yEnd - 1; SHAPE_OUTLINE draws the outline "
          "with lines of the given width (1 to 256). A coordinate greater than Width or "
          "Height (equal still passes) draws nothing.")
      .def(
          "circle",
          [](Canvas& c, const Int& x, const Int& y, const Int& radius, const Int& col,
             FillMode fill, const Int& width) {
            const uint16_t a = coord(x, "x"), b = coord(y, "y"), r = coord(radius, "radius"),
                           v = color(col, "color");
            const uint32_t w = dot_size(width, "width");
            const CanvasDesc& d = c.desc();
            if (a > d.Width || b > d.Height) {
              // Where the library draws nothing and tells its log hook: said here with the numbers.
              throw py::value_error("circle center point out of screen area: (" +
                                    std::to_string(a) + ", " + std::to_string(b) +
                                    ") is beyond the " + std::to_string(d.Width) + " x " +
                                    std::to_string(d.Height) + " canvas");
            }
            c.canvas().draw_circle(a, b, r, v, fill, w);
          },
          arg("x"), arg("y"), arg("radius"), arg("color") = black, arg("fill") = SHAPE_OUTLINE,
          arg("width") = Int{1, nullptr},
          "A midpoint walk over one octant, mirrored eight ways, with dots of the given width "
          "(1 to 256). A centre beyond the canvas (greater than Width or Height) raises "
          "ValueError.")
      .def(
          "text",
          [](Canvas& c, const Int& x, const Int& y, const std::string& text, const Int& font,
             const Int& background, const Int& foreground) {
            const uint16_t a = coord(x, "x"), b = coord(y, "y"),
                           bg = color(background, "background"),
                           fg = color(foreground, "foreground");
            const FontDesc* f = font_of(font);
            const std::string s = cells(text);
            c.canvas().draw_str(a, b, s.c_str(), f, bg, fg);
          },
          arg("x"), arg("y"), arg("text"), arg("font") = Int{12, nullptr},
          arg("background") = white, arg("foreground") = black,
          "One cell per character, in the font of that cell height (8, 12, 16, 20 or 24). "
          "Before each character: when the cell would pass the right edge, go back to the "
          "start column one line lower; then, when it would pass the bottom, go back to the "
          "start row one cell to the right. No character is a line break; characters outside "
          "printable ASCII draw as '?'.\n\n"
          "A background of exactly 0x00FF leaves the non-ink pixels untouched; any other "
          "background is painted into them. (x, y) is the top-left corner of the first cell; "
          "a start point beyond the canvas (greater than Width or Height) draws nothing.")
      .def(
          "number",
          [](Canvas& c, const Int& x, const Int& y, const Int& value, const Int& font,
             const Int& background, const Int& foreground) {
            const uint16_t a = coord(x, "x"), b = coord(y, "y"),
                           bg = color(background, "background"),
                           fg = color(foreground, "foreground");
            const auto v = static_cast<int32_t>(checked(value, "value", INT32_MIN, INT32_MAX));
            const FontDesc* f = font_of(font);
            c.canvas().draw_num(a, b, v, f, bg, fg);
          },
          arg("x"), arg("y"), arg("value"), arg("font") = Int{12, nullptr},
          arg("background") = white, arg("foreground") = black,
          "Decimal digits, most significant first, with a leading minus sign for a negative "
          "value; 0 draws \"0\". Wraps like a string. value is a signed 32-bit number.")
      .def(
          "time",
          [](Canvas& c, const Int& x, const Int& y, py::handle value, const Int& font,
             const Int& background, const Int& foreground) {
            const uint16_t a = coord(x, "x"), b = coord(y, "y"),
                           bg = color(background, "background"),
                           fg = color(foreground, "foreground");
            const TimeDesc t = time_of(value);
            const FontDesc* f = font_of(font);
            c.canvas().draw_time(a, b, t, f, bg, fg);
          },
          arg("x"), arg("y"), arg("time"), arg("font") = Int{12, nullptr},
          arg("background") = white, arg("foreground") = black,
          "hh:mm:ss in eight cells on row y, the colons in half-cell gaps: the whole spans 7 "
          "cells. time is a datetime.time, a datetime.datetime or (hour, minute, second), "
          "each 0 to 99.")
      .def("to_image", &to_image,
           "The canvas as drawn on, width x height, as a PIL image of mode \"1\" (a copy).")
#ifdef EPD29_PICTURE
      .def_static(
          "from_image",
          [](py::object image, bool portrait, const std::string& fit, const Int& rotate,
             const std::string& dither, const Int& threshold, bool invert, const py::kwargs& more) {
            picture::Options options =
                picture_options(portrait, fit, rotate, dither, threshold, invert);
            epd29_python::take_picture_keywords(options, more);
            return from_image(image, options);
          },
          arg("image"), py::kw_only(), arg("portrait") = false, arg("fit") = "contain",
          arg("rotate") = Int{0, nullptr}, arg("dither") = "auto",
          arg("threshold") = Int{128, nullptr}, arg("invert") = false, kPictureDoc)
#endif
      ;

#ifdef EPD29_TEXT
  epd29_python::add_text(m, m.attr("Canvas"), [](py::handle self) -> epd29::Canvas& {
    return py::cast<Canvas&>(self).canvas();
  });
#ifdef EPD29_PICTURE
  add_paste(m.attr("Canvas"));
#endif
#endif

#ifdef EPD29_LAYOUT
  epd29_python::add_layout(m, m.attr("Canvas"), [](py::handle self) -> epd29::Canvas& {
    return py::cast<Canvas&>(self).canvas();
  });
#endif

  py::class_<Panel>(
      m, "Panel",
      "The panel, or the virtual panel in a build without lgpio. Opening it opens the GPIO "
      "chip, the lines and the SPI channel and does the controller's set-up; closing it (also "
      "when a with block ends by an exception or KeyboardInterrupt) puts the panel into deep "
      "sleep and releases the hardware. Two Panels open at once must not share a GPIO line or "
      "the SPI device.\n\n"
      "The driver's messages go to the logging module's logger \"epd29\" (progress at INFO, "
      "a failure at WARNING and ERROR); nothing is printed.\n\n"
      "While the panel refreshes, other Python threads keep running.")
      .def(py::init([](std::optional<Int> reset, std::optional<Int> dc, std::optional<Int> busy,
                       py::object chip, std::optional<std::string> spi, std::optional<Int> spi_hz,
                       py::object state, py::object config) {
             const epd29::Config file = panel_config(config);
             const epd29::Wiring& w = file.wiring;
             py::object chip_given = chip;
             if (chip.is_none()) {
               chip_given = w.chip == epd29::Wiring::kChipByBoard ? py::object(py::str("auto"))
                                                                  : py::object(py::int_(w.chip));
             }
             const WiringArgs args{reset.value_or(Int{w.reset, nullptr}),
                                   dc.value_or(Int{w.dc, nullptr}),
                                   busy.value_or(Int{w.busy, nullptr}),
                                   chip_given,
                                   spi.value_or(epd29::spi_text(w.spi_bus, w.spi_channel)),
                                   spi_hz.value_or(Int{w.spi_hz, nullptr})};
             const epd29::Wiring wiring = wiring_of(args);
             return std::make_unique<Panel>(wiring, panel_state_path(state, file),
                                            panel_full_every(file));
           }),
           py::kw_only(), arg("reset") = py::none(), arg("dc") = py::none(),
           arg("busy") = py::none(), arg("chip") = py::none(), arg("spi") = py::none(),
           arg("spi_hz") = py::none(), arg("state") = py::none(), arg("config") = py::none(),
           "Opens the panel on its wiring: the reset, data/command and busy GPIO lines, the "
           "GPIO chip (\"auto\": 4 on a Raspberry Pi 5, 0 elsewhere, or its number), the SPI "
           "device \"BUS.CHANNEL\" and its clock in Hz. A keyword left out takes the config "
           "file's [wiring] value, else the default (reset 17, dc 25, busy 24, chip \"auto\", "
           "spi \"0.0\", spi_hz 8000000).\n\n"
           "config: the config file the epd tool reads (None: $XDG_CONFIG_HOME/epd/epd.toml, "
           "else /etc/epd.toml, where one exists; False: none; or a path).\n\n"
           "state: the state file of the picture the panel shows, shared with the epd tool and "
           "other processes, so that a partial refresh starts from what another one showed "
           "(None: the epd tool's, the config file's [epd] state or "
           "$XDG_STATE_HOME/epd/panel.state; False: none, only what this Panel showed; or a "
           "path).\n\n"
           "PanelError when the panel cannot be opened or does not answer; ValueError for a "
           "wiring that cannot be or a config file that is not right.")
      .def(
          "__enter__",
          [](Panel& p) -> Panel& {
            if (!p.is_open()) throw py::value_error("the panel is closed");
            return p;
          },
          py::return_value_policy::reference)
      .def("__exit__",
           [](Panel& p, py::args) {
             p.close();
             return false;
           })
      .def(
          "show",
          [](Panel& panel, py::object what, const std::string& refresh,
             const std::optional<Int>& full_every, const py::kwargs& values) {
#ifdef EPD29_LAYOUT
            if (epd29_python::is_layout(what)) {
              py::object canvas = epd29_python::render_layout(
                  what, py::type::of<Canvas>(),
                  [](py::handle self) -> epd29::Canvas& {
                    return py::cast<Canvas&>(self).canvas();
                  },
                  values);
              return panel.show(canvas.cast<Canvas&>(), refresh, full_every);
            }
#endif
            if (!values.empty()) throw py::type_error("show() takes values only with a Layout");
            if (py::isinstance<Canvas>(what)) {
              return panel.show(what.cast<Canvas&>(), refresh, full_every);
            }
#ifdef EPD29_PICTURE
            Canvas canvas = render(what, picture::Options{});
            panel.show(canvas, refresh, full_every);
#else
             throw py::type_error("show() takes a Canvas (this build has no picture pipeline "
                                  "for files, PIL images and numpy arrays)");
#endif
          },
          arg("canvas"), arg("refresh") = "auto", py::kw_only(), arg("full_every") = py::none(),
          "Shows a canvas of the panel's size, a picture (a file, its bytes, a PIL image or "
          "a numpy array) as render(picture) gives it, or a Layout drawn with the values given "
          "as keywords: show(layout, refresh=\"partial\", temp=21.5).\n\n"
          "refresh=\"auto\" (the default, as the epd tool's) is a partial refresh where the "
          "picture the panel shows is known and fewer than full_every partial refreshes came "
          "in a row, a full one otherwise; full_every=None takes the config file's [epd] "
          "full-every, else 10 (0: no limit). \"full\" flashes and clears ghosting; \"fast\" "
          "is the quicker full-screen refresh; \"partial\" changes only the pixels that differ "
          "from what the panel shows, without a flash: the picture the state file holds, "
          "whichever process showed it (or what this Panel showed last, with state=False), "
          "and is full after full_every in a row too. Where nothing trustworthy is known, it "
          "is a full refresh that makes the picture the base.\n\n"
          "OSError when the state file can be neither written nor marked as out of date (a "
          "read-only folder): nothing is sent then, since the state would no longer describe "
          "the panel.")
      .def("clear", &Panel::clear, "White, with a full refresh.")
      .def("sleep", &Panel::sleep,
           "Deep sleep; a panel asleep already is sent nothing. The next show or clear wakes "
           "the panel with its set-up.")
      .def("close", &Panel::close, "Deep sleep, then the hardware is released. Idempotent.")
      .def_property_readonly("closed", [](const Panel& p) { return !p.is_open(); })
      .def_property_readonly(
          "state",
          [](const Panel& p) -> py::object {
            if (p.state_path().empty()) return py::none();
            return py::str(p.state_path());
          },
          "The state file this Panel keeps in step with the panel, or None.");

  // A panel left open when the interpreter exits is put to sleep and released all the same.
  py::module_::import("atexit").attr("register")(py::cpp_function(&Panel::close_all));
  // After fork() the child owns no panel: the parent's stays the parent's.
  pthread_atfork(nullptr, nullptr, &Panel::forget_all_in_child);

#ifdef EPD29_PICTURE
  m.def(
      "render",
      [](py::object source, bool portrait, const std::string& fit, const Int& rotate,
         const std::string& dither, const Int& threshold, bool invert, const py::kwargs& more) {
        picture::Options options =
            picture_options(portrait, fit, rotate, dither, threshold, invert);
        epd29_python::take_picture_keywords(options, more);
        return render(source, options);
      },
      arg("source"), py::kw_only(), arg("portrait") = false, arg("fit") = "contain",
      arg("rotate") = Int{0, nullptr}, arg("dither") = "auto", arg("threshold") = Int{128, nullptr},
      arg("invert") = false,
      (std::string("render(source, ...) is `epd render` from Python: source is a picture file "
                   "(a path; PNG, JPEG, BMP, GIF or PNM, any size, colour or grey, 8 or 16 "
                   "bits), its bytes, or a picture as Canvas.from_image takes it. OSError when "
                   "the file cannot be read, ValueError when it is not a picture.\n\n") +
       kPictureDoc)
          .c_str());
#endif

#ifdef EPD29_VIRTUAL
  add_vpanel_module(m);
#endif
}
