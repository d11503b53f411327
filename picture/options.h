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

// Numbers given to options, one rule for all of them: decimal digits with no leading zero (but
// in 0 itself), a '-' before them for a number below 0, and for parse_decimal a '.' and more
// digits after them. No '+', blanks, exponents or other bases: ' 12', +12 and 0090 are refused
// rather than guessed at. False also outside low..high. (The rule of "util/numbers.h", for the
// pipeline's callers.)
bool parse_whole(const std::string& text, long long low, long long high, long long& value);
bool parse_decimal(const std::string& text, double low, double high, double& value);

}  // namespace picture

#endif
