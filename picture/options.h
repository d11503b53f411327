// The picture options of the command line, taken here so that the epd tool, its help and the
// Python module agree on names, ranges and messages.
#ifndef EPD_PICTURE_OPTIONS_H
#define EPD_PICTURE_OPTIONS_H

#include <string>

#include "picture/picture.h"

namespace picture {

enum class Taken { No, Yes, Bad };

// Takes the option `name` (without "--") with its value ("" for a flag) into `options`. No: not
// a picture option this function knows; Bad: `error` says what the option accepts.
Taken take_option(Options& options, const std::string& name, const std::string& value,
                  std::string& error);

}  // namespace picture

#endif
