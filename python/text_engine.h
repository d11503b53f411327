// The text engine the Python module's TrueType text and layouts share (text_engine.cpp): fonts
// load once for both, and the library's warnings wait for Python until the call has returned.
#ifndef EPD_PYTHON_TEXT_ENGINE_H
#define EPD_PYTHON_TEXT_ENGINE_H

#include <string>
#include <vector>

#include "text/typeset.h"

namespace epd29_python {

// The library's warnings of the call under way, given to Python once the library has returned
// (a warning turned into an error must not unwind through it).
std::vector<std::string>& pending();

// The pending warnings as UserWarnings; error_already_set where a filter turned one into an
// error.
void warn_pending();

// One engine for the process: its glyph cache serves every canvas and layout. It is used with
// the GIL held, so never by two threads at once.
epd29::text::Engine& engine();

}  // namespace epd29_python

#endif
