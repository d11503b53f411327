#include "python/picture_binding.h"

#include <string>

#include "options/options.h"
#include "python/attribute.h"

namespace py = pybind11;

namespace epd29_python {

namespace {

namespace settings = epd29::options;

// The keyword of a picture row: its name with '_' for '-', and autorotate for no-autorotate
// (Python says yes where the command line says no).
std::string keyword_of(const settings::Row& row) {
  std::string name = row.name;
  if (name == "no-autorotate") return "autorotate";
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

// The picture rows render() and Canvas.from_image() take as parameters of their own.
bool is_parameter(const std::string& name) {
  for (const char* own : {"portrait", "fit", "rotate", "dither", "threshold", "invert"}) {
    if (name == own) return true;
  }
  return false;
}

const settings::Row* row_of_keyword(const std::string& key) {
  for (const settings::Row& row : settings::rows()) {
    if (row.group == settings::Group::Picture && !is_parameter(row.name) && keyword_of(row) == key)
      return &row;
  }
  return nullptr;
}

}  // namespace

void take_picture_keywords(picture::Options& options, const py::kwargs& keywords) {
  for (const auto& item : keywords) {
    const std::string key = py::str(item.first);
    const py::handle value = item.second;
    const settings::Row* row = row_of_keyword(key);
    if (!row) throw py::type_error("unexpected keyword argument '" + key + "'");
    const bool is_bool = py::isinstance<py::bool_>(value);
    settings::Value parsed;
    switch (row->kind) {
      case settings::Kind::Flag:
        if (!is_bool) throw py::type_error(key + " must be True or False");
        // autorotate=True is no --no-autorotate.
        parsed.on = value.cast<bool>() != (std::string(row->name) == "no-autorotate");
        break;
      case settings::Kind::Choice:
        if (!py::isinstance<py::str>(value)) throw py::type_error(key + " must be a str");
        break;
      case settings::Kind::Whole:
        if (!py::isinstance<py::int_>(value) || is_bool)
          throw py::type_error(key + " must be an int");
        break;
      default:
        if (!(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) || is_bool) {
          throw py::type_error(key + " must be a number");
        }
    }
    std::string error;
    if (row->kind != settings::Kind::Flag &&
        !settings::parse(*row, py::str(value), settings::FlagForm::Words, parsed, error)) {
      // "use a number from 0.1 to 10" as "gamma must be a number from 0.1 to 10, got 0"
      throw py::value_error(key + " must be " + error.substr(error.rfind("use ", 0) == 0 ? 4 : 0) +
                            ", got " + std::string(py::repr(value)));
    }
    settings::Look look;
    look.picture = options;
    row->set(look, parsed);
    options = look.picture;
  }
}

bool one_bit_view(py::handle image, const picture::Options& options, picture::View& view) {
  if (!has_attribute(image, "mode") || !has_attribute(image, "size") ||
      !has_attribute(image, "tobytes"))
    return false;
  const py::object mode = image.attr("mode");
  if (!py::isinstance<py::str>(mode) || mode.cast<std::string>() != "1") return false;
  const int width = picture::view_width(options), height = picture::view_height(options);
  // Anything but a tuple of the view's two sides goes the general way, which checks it and
  // says what is wrong.
  const py::object size = image.attr("size");
  if (!py::isinstance<py::tuple>(size) || py::len(size) != 2 ||
      !py::object(size[py::int_(0)]).equal(py::int_(width)) ||
      !py::object(size[py::int_(1)]).equal(py::int_(height)))
    return false;
  if (options.rotate != 0 || options.auto_levels || options.brightness != 0 ||
      options.contrast != 0 || options.gamma != 1 || options.sharpen != 0) {
    return false;
  }
  // Mode "1" packs each row into bytes, the first pixel in the top bit, a set bit white.
  const std::string bits = py::bytes(image.attr("tobytes")());
  const std::size_t row_bytes = (static_cast<std::size_t>(width) + 7) / 8;
  if (bits.size() != row_bytes * height) return false;
  view.width = width;
  view.height = height;
  view.white.resize(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      const bool white = static_cast<uint8_t>(bits[y * row_bytes + x / 8]) & (0x80 >> (x % 8));
      view.white[static_cast<std::size_t>(y) * width + x] = white != options.invert;
    }
  }
  return true;
}

}  // namespace epd29_python
