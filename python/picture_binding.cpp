#include "python/picture_binding.h"

#include <string>

#include "options/options.h"
#include "python/attribute.h"

namespace py = pybind11;

namespace epd29_python {

void take_picture_keywords(picture::Options& options, const py::kwargs& keywords) {
  for (const auto& item : keywords) {
    const std::string key = py::str(item.first);
    const py::handle value = item.second;
    std::string name, text, error;
    if (key == "auto_levels" || key == "autorotate") {
      if (!py::isinstance<py::bool_>(value)) throw py::type_error(key + " must be True or False");
      const bool on = value.cast<bool>();
      if (key == "auto_levels")
        options.auto_levels = on;
      else
        options.autorotate = on;
      continue;
    }
    if (key == "scale" || key == "gravity") {
      if (!py::isinstance<py::str>(value)) throw py::type_error(key + " must be a str");
    } else if (key == "brightness" || key == "contrast") {
      if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
        throw py::type_error(key + " must be an int");
    } else if (key == "gamma" || key == "sharpen") {
      if (!(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) ||
          py::isinstance<py::bool_>(value)) {
        throw py::type_error(key + " must be a number");
      }
    } else {
      throw py::type_error("unexpected keyword argument '" + key + "'");
    }
    name = key;
    text = py::str(value);
    if (epd29::options::take_picture(options, name, text, error) != epd29::options::Taken::Yes) {
      // "--gamma '0': use a number from 0.1 to 10" as "gamma must be a number from 0.1 to 10, got
      // 0"
      const std::size_t use = error.find(": use ");
      throw py::value_error(key + " must be " +
                            (use == std::string::npos ? "valid" : error.substr(use + 6)) +
                            ", got " + std::string(py::repr(value)));
    }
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
