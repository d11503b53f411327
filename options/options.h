// The settings every front end takes alike (the epd tool's long options, the config file's
// [epd] keys, epd serve's options topic, the Python module's keywords), as one table: a row
// per setting with its name, the kind of value it takes and the range or the words it
// accepts, its default, and the setter that puts it into a Look. Parsing, the messages for a
// bad value ("use 0, 90, 180 or 270"), the help's values and the README's tables all come from
// these rows, so that no front end can drift from another.
//
// Header-light on purpose: the rows fill plain structures (picture::Options, the text Style)
// and call no library, so that the documentation generator links them with nothing else.
#ifndef EPD_OPTIONS_OPTIONS_H
#define EPD_OPTIONS_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "epd/model.h"
#include "picture/picture.h"
#include "state/update.h"
#include "text/text.h"
#include "text/typeset.h"

namespace epd29::options {

// How a picture becomes the panel's picture, how text is laid out on it and how the panel
// is refreshed: what the rows set.
struct Look {
  picture::Options picture;
  int font = 0;                          // a built-in bitmap font's size, 0 for a TrueType font
  std::string font_name = "sans-serif";  // the TrueType font: a family, or a file
  // Lines centred from top to bottom by default, as the built-in fonts have always been.
  epd29::text::Style style = [] {
    epd29::text::Style s;
    s.valign = epd29::text::VAlign::Middle;
    return s;
  }();
  picture::Align align = picture::Align::Left;
  std::optional<epd29::Refresh> refresh;  // none: partial where the shown picture is known
  uint32_t full_every = epd29::kFullEvery;
};

enum class Kind {
  Flag,     // no value on the command line; true or false elsewhere
  Whole,    // a whole number in low..high, maybe a word beside it ("auto")
  Decimal,  // a number with or without a fraction in low..high
  Choice,   // one of the row's words
  Font,     // a built-in bitmap font's size, or a TrueType family or file
};

// What a setting is about: the groups of the help and of the README's tables.
enum class Group { Picture, Text, Refresh };

// A value as parsed from its row; only the members of its kind are meaningful.
struct Value {
  bool on = false;         // Flag
  long long whole = 0;     // Whole (0 for the word); Font: the built-in size, 0 for TrueType
  double decimal = 0;      // Decimal
  std::size_t choice = 0;  // Choice: the index of the word in the row's list
  std::string text;        // Font: the family or file
};

using Setter = void (*)(Look& look, const Value& value);

struct Row {
  const char* name;  // the long option's name, without "--"
  Kind kind;
  Group group;
  const char* words;  // Choice: the words, space-separated; Font: the built-in sizes
  long long low;      // Whole: the range
  long long high;
  double low_decimal;  // Decimal: the range
  double high_decimal;
  const char* word;      // Whole: a word taken besides the numbers ("auto"), or nullptr
  const char* unit;      // Whole: what the number counts ("pixels"), or nullptr
  const char* zero;      // Whole: what 0 means ("never"), or nullptr
  const char* fallback;  // the default, as a user writes it
  const char* summary;   // what it does, in a few words (the README's tables)
  bool truetype_only;    // text: a built-in bitmap font has no such setting
  Setter set;
};

// Every row, in the order of the help.
const std::vector<Row>& rows();
// The row of this long name, or nullptr.
const Row* find(const std::string& name);

// A row's words one by one: "0", "90", ... for rotate.
std::vector<std::string> words(const Row& row);
// The words as a sentence lists them: "0, 90, 180 or 270", each between `quote`s where given
// ("'left', 'center' or 'right'", as the Python module writes strings).
std::string listed(const std::vector<std::string>& words, const std::string& quote = "");
// A number of a range as the messages and the help write it: 0.1, 4, -100.
std::string number_text(double number);

// What a row accepts, as the message for a bad value ends: "use 0, 90, 180 or 270".
std::string accepts(const Row& row);

// How a flag comes: bare on the command line and in the config file (any text turns it on),
// as true or false in epd serve's settings.
enum class FlagForm { Bare, Words };

// Parses `text` by the row: true with `value`, or false with `accepts(row)` (or the flag's
// "use true or false") in `error`.
bool parse(const Row& row, const std::string& text, FlagForm form, Value& value,
           std::string& error);

enum class Taken { No, Yes, Bad };

// Parses and sets the setting `name` in one: No for a name with no row; Bad with `error` as
// "NAME 'TEXT': use ...", which the command line gives with "--" before it.
Taken take(Look& look, const std::string& name, const std::string& text, FlagForm form,
           std::string& error);

// The picture pipeline's settings alone (the Picture rows), for a caller with no Look: a
// layout's picture element, the Python module's picture keywords. `error` as
// "--NAME 'TEXT': use ...".
Taken take_picture(picture::Options& options, const std::string& name, const std::string& text,
                   std::string& error);

}  // namespace epd29::options

#endif
