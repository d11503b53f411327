// The Python module's layouts: epd29.Layout(path_or_dict), layout.render(**values) giving a
// Canvas, and what Panel.show(layout, **values) draws, on the layout library. A refused
// document raises LayoutError (a ValueError) with the library's code and JSON path; the
// library's warnings become Python warnings.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <string>
#include <vector>

#include "gui/canvas.h"
#include "layout/layout.h"
#include "python/text_engine.h"
#include "text/typeset.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace epd29_python {

namespace {

// Null until add_layout runs, so raise() must not be reached before that. It holds its own
// reference for the life of the process; being a raw pointer, it has no destructor to touch Python
// objects after the interpreter has shut down.
PyObject* layout_error = nullptr;

// Builds the exception by calling the Python class with the result's text, then hangs `code` and
// `path` on the instance. The error has to be set in Python first, because error_already_set takes
// over whatever error is pending when it is constructed.
[[noreturn]] void raise(const epd29::layout::Result& result) {
  py::object error = py::reinterpret_borrow<py::object>(layout_error)(result.text());
  error.attr("code") = epd29::layout::code_name(result.code);
  error.attr("path") = result.path;
  PyErr_SetObject(layout_error, error.ptr());
  throw py::error_already_set();
}

// A value as the layout takes it: text as it is, numbers as Python writes them, a list or
// tuple of numbers comma-separated (what a plot takes).
std::string value_text(const std::string& name, const py::handle& value) {
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  // Must come before the int test: Python's bool is a subclass of int, so True would otherwise be
  // written "True" instead of "true".
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>() ? "true" : "false";
  if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value)) {
    return py::str(value).cast<std::string>();
  }
  if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    std::string out;
    for (const py::handle item : value) {
      if (!py::isinstance<py::int_>(item) && !py::isinstance<py::float_>(item)) {
        throw py::type_error("value " + name + ": a list of numbers, not of " +
                             std::string(py::str(item.get_type().attr("__name__"))));
      }
      // The comma goes in front of every item but the first, so [1, 2.5] becomes "1,2.5" and an
      // empty list or tuple gives an empty string.
      out += (out.empty() ? "" : ",") + py::str(item).cast<std::string>();
    }
    return out;
  }
  throw py::type_error("value " + name + ": a str, an int, a float or a list of numbers, not " +
                       std::string(py::str(value.get_type().attr("__name__"))));
}

struct PyLayout {
  epd29::layout::Layout layout;
};

// Values go in one at a time. When one is refused the exception leaves the loop, and those before
// it have already been handed to the layout.
void set_values(PyLayout& self, const py::kwargs& values) {
  for (const auto& [key, value] : values) {
    const std::string name = key.cast<std::string>();
    const epd29::layout::Result r = self.layout.set(name, value_text(name, value));
    if (!r) raise(r);
  }
}

}  // namespace

py::object render_layout(py::handle layout, py::handle canvas_class,
                         epd29::Canvas& (*canvas_of)(py::handle), const py::kwargs& values) {
  // Throws a cast error when the object is not a PyLayout, so a caller that takes several kinds of
  // object asks is_layout first.
  PyLayout& self = layout.cast<PyLayout&>();
  set_values(self, values);
  // Both shapes cover the same 128 by 296 pixels; a landscape layout gets the sides swapped and a
  // rotation of 90.
  py::object canvas = self.layout.portrait() ? canvas_class(128, 296, "rotate"_a = 0)
                                             : canvas_class(296, 128, "rotate"_a = 90);
  epd29::layout::Result r = self.layout.render(canvas_of(canvas), engine());
  // Comes before the check of r because raise() throws: messages queued while drawing would
  // otherwise stay in pending() and surface at some later, unrelated call.
  warn_pending();
  if (!r) raise(r);
  return canvas;
}

bool is_layout(py::handle object) { return py::isinstance<PyLayout>(object); }

void add_layout(py::module_& m, py::object canvas_class, epd29::Canvas& (*canvas_of)(py::handle)) {
  // The part of the name before the dot becomes the class's __module__. With ValueError as base, a
  // caller's `except ValueError` catches it too.
  layout_error = PyErr_NewExceptionWithDoc(
      "epd29.LayoutError",
      "A layout document that cannot be used: its `code` says why in one word (\"syntax\", "
      "\"type\", \"missing\", \"unknown\", \"range\", \"limit\", \"not-allowed\", "
      "\"unreadable\", \"picture\", \"font\") and its `path` is the JSON path of the value at "
      "fault, as \"$.elements[2].x\".",
      PyExc_ValueError, nullptr);
  // add_object takes a reference of its own, so the one in layout_error stays valid even if the
  // module attribute is deleted.
  m.add_object("LayoutError", py::handle(layout_error));

  py::class_<PyLayout>(
      m, "Layout",
      "A sign described as a layout document: a dict, or the path of a JSON file (TOML where "
      "its name ends in .toml), with `elements` (text, icon, line, rectangle, circle, picture, "
      "qrcode, progress, plot, time) drawn in order and `{name}` placeholders filled from "
      "`values`. The README's \"Signs described as layouts\" says what each element takes.\n\n"
      "The document is checked whole here: LayoutError names the JSON path at fault, OSError "
      "a file that cannot be read.")
      .def(py::init([](py::object source) {
             // Owned here until returned as the Python object's holder, so any throw below frees
             // the half-made layout.
             auto self = std::make_unique<PyLayout>();
             epd29::layout::Result r;
             if (py::isinstance<py::dict>(source)) {
               // A dict takes the same road as a JSON document, by way of its text; a value json
               // cannot write raises Python's own TypeError here.
               const std::string text =
                   py::module_::import("json").attr("dumps")(source).cast<std::string>();
               epd29::layout::Source from;
               from.files = true;  // the program's own document, with its own files
               r = self->layout.parse(text, epd29::layout::Format::Json, from);
             } else {
               // fspath accepts a str or a path object such as pathlib.Path and raises TypeError
               // for anything else that is not a path.
               const std::string path =
                   py::module_::import("os").attr("fspath")(source).cast<std::string>();
               // A C file call ends a name at its first null, so "a.json\0.toml" could open a.json
               // while its ending says TOML.
               if (path.find('\0') != std::string::npos) {
                 throw py::value_error("embedded null byte in the layout's path");
               }
               r = self->layout.load(path);
               // Has to precede the general check below, which would turn an unreadable file into
               // a LayoutError. OSError gets a single string, so its errno stays None.
               if (r.code == epd29::layout::Code::Unreadable) {
                 PyErr_SetString(PyExc_OSError, (path + ": " + r.message).c_str());
                 throw py::error_already_set();
               }
             }
             if (!r) raise(r);
             // The callback only queues the message and captures nothing, so it does not depend on
             // this object's address; render_layout turns the queue into Python warnings once
             // drawing is over.
             self->layout.set_warn([](const std::string& m) { pending().push_back(m); });
             return self;
           }),
           py::arg("source"))
      .def(
          "render",
          [canvas_class, canvas_of](py::object self, const py::kwargs& values) {
            // The lambda's copy of canvas_class keeps that Python class alive as long as the
            // method exists.
            return render_layout(self, canvas_class, canvas_of, values);
          },
          "render(**values) -> Canvas: the layout drawn now, its placeholders filled from the "
          "document's values and these (numbers, text, lists of numbers for a plot), which "
          "stay set for later renders. A placeholder with no value shows a dash, with one "
          "UserWarning.")
      .def(
          "set",
          [](PyLayout& self, const std::string& name, py::object value) {
            // Uses the same conversion as render's keyword values, so a wrong type raises
            // TypeError and a refused value LayoutError at this call, not at the next render.
            const epd29::layout::Result r = self.layout.set(name, value_text(name, value));
            if (!r) raise(r);
          },
          py::arg("name"), py::arg("value"), "Sets one value for later renders.")
      .def_property_readonly(
          "values", [](const PyLayout& self) { return self.layout.values(); },
          "The values in use: the document's, with those set over them.")
      .def_property_readonly(
          "missing", [](const PyLayout& self) { return self.layout.missing(); },
          "The names the elements use that have no value.")
      .def(
          "next_redraw",
          [](const PyLayout& self, std::optional<double> now) -> py::object {
            const double at =
                now ? *now : py::module_::import("time").attr("time")().cast<double>();
            // floor rounds down on both sides of the epoch: 10.9 becomes 10 and -0.5 becomes -1,
            // where a plain cast would give 0.
            const std::time_t next =
                self.layout.next_redraw(static_cast<std::time_t>(std::floor(at)));
            // Zero is the layout's answer for no coming change, so it must not reach Python as the
            // time 0.0.
            if (next == 0) return py::none();
            return py::float_(static_cast<double>(next));
          },
          py::arg("now") = py::none(),
          "When a time element's text next changes after `now` (seconds since the epoch; "
          "default: now), as seconds since the epoch; None when nothing changes with time.")
      .def_property_readonly("portrait",
                             [](const PyLayout& self) { return self.layout.portrait(); })
      .def_property_readonly("width", [](const PyLayout& self) { return self.layout.width(); })
      .def_property_readonly("height", [](const PyLayout& self) { return self.layout.height(); });
}

}  // namespace epd29_python
