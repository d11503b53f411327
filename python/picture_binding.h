// The picture options of render() and Canvas.from_image() beyond the first few, and the
// straight path for a 1-bit PIL image the panel's size (picture_binding.cpp).
#ifndef EPD_PYTHON_PICTURE_BINDING_H
#define EPD_PYTHON_PICTURE_BINDING_H

#include <pybind11/pybind11.h>

#include "picture/picture.h"

namespace epd29_python {

// scale, gravity, auto_levels, brightness, contrast, gamma, sharpen and autorotate, taken as
// the epd tool takes --scale, --gravity, ...; TypeError for a keyword no picture option has,
// ValueError for a value out of range.
void take_picture_keywords(picture::Options& options, const pybind11::kwargs& keywords);

// A PIL image of mode "1" exactly the view's size (296 x 128, or 128 x 296 portrait) needs no
// fitting or dithering: its bits are the view, inverted if asked. False for any other picture
// or when options ask for a turn or tone changes, which then go through the pipeline.
bool one_bit_view(pybind11::handle image, const picture::Options& options, picture::View& view);

}  // namespace epd29_python

#endif
