#include "python/text_engine.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace epd29_python {

std::vector<std::string>& pending() {
  static std::vector<std::string> messages;
  return messages;
}

void warn_pending() {
  std::vector<std::string> messages;
  messages.swap(pending());
  for (const std::string& message : messages) {
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
  }
}

epd29::text::Engine& engine() {
  // Never destroyed: Python may still draw text while the process's statics go.
  static epd29::text::Engine* shared =
      new epd29::text::Engine([](const std::string& message) { pending().push_back(message); });
  return *shared;
}

}  // namespace epd29_python
