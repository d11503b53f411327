// Whether a Python object has an attribute, as the module asks it of what it is given (a
// picture's mode, size, tobytes). pybind11's hasattr takes any exception the attribute raises
// as "no such attribute", which turns a caller's own error (a property that raises) into a
// misleading "must be a PIL image"; here only AttributeError means that, and any other
// exception goes on to the caller as it was raised.
#ifndef EPD_PYTHON_ATTRIBUTE_H
#define EPD_PYTHON_ATTRIBUTE_H

#include <pybind11/pybind11.h>

namespace epd29_python {

inline bool has_attribute(pybind11::handle object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (value) {
    Py_DECREF(value);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return false;
  }
  throw pybind11::error_already_set();
}

}  // namespace epd29_python

#endif
