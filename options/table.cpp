/*
 * Keeps one table of settings and turns a name and a text into a change of a Look. take finds the
 * row by name, has parse check the text by the row's kind and fill a Value, then calls the row's
 * setter to store it. A choice travels as the index of its word, so the order of a row's words is
 * part of what its setter means. Messages for a refused text are built from the same row by
 * accepts. The table is built on first use and stays constant, and it is the only state kept
 * between calls.
 */
#include <cmath>
#include <cstdio>

#include "options/options.h"
#include "util/numbers.h"

namespace epd29::options {

namespace {

using picture::Dither;
using picture::Fit;
using picture::Gravity;
using picture::Scale;

// The words of the choice rows, in the order of their lists, and what each sets.
constexpr Fit kFits[] = {Fit::Contain, Fit::Cover, Fit::Stretch};
// The setter indexes this array with the word's position and no bounds check: "fs" is word 2 of
// the dither row, so entry 2 must be FloydSteinberg. A new word needs its entry at the same
// position.
constexpr Dither kDithers[] = {Dither::Auto,     Dither::Refined, Dither::FloydSteinberg,
                               Dither::Atkinson, Dither::Ordered, Dither::Threshold};
constexpr Scale kScales[] = {Scale::Auto, Scale::Smooth, Scale::Sharp};
constexpr Gravity kGravities[] = {Gravity::Attention, Gravity::Center, Gravity::North,
                                  Gravity::South,     Gravity::East,   Gravity::West};
constexpr picture::Align kAligns[] = {picture::Align::Left, picture::Align::Center,
                                      picture::Align::Right};
// Read with the same index as kAligns, because the one "align" row sets both; the two arrays must
// keep the same order.
constexpr epd29::text::Align kTextAligns[] = {epd29::text::Align::Left, epd29::text::Align::Center,
                                              epd29::text::Align::Right};
constexpr epd29::text::VAlign kVAligns[] = {epd29::text::VAlign::Top, epd29::text::VAlign::Middle,
                                            epd29::text::VAlign::Bottom};

// These builders fill Row by position, so a member added to or moved in Row must be matched in
// each of them and in the "font" row, which is written out in full.
Row flag(const char* name, Group group, const char* summary, Setter set) {
  return {name,    Kind::Flag, group,   nullptr, 0,       0,     0,  0,
          nullptr, nullptr,    nullptr, "off",   summary, false, set};
}

// The fallback is text for people and is not applied to a Look here. The default in force comes
// from the initializers of Look and its parts, so change both together.
Row choice(const char* name, Group group, const char* words, const char* fallback,
           const char* summary, Setter set) {
  return {name,    Kind::Choice, group,   words,    0,       0,     0,  0,
          nullptr, nullptr,      nullptr, fallback, summary, false, set};
}

// Leaves word, unit and zero null; rows that need them set them on the returned copy.
Row whole(const char* name, Group group, long long low, long long high, const char* fallback,
          const char* summary, Setter set) {
  return {name,    Kind::Whole, group,   nullptr,  low,     high,  0,  0,
          nullptr, nullptr,     nullptr, fallback, summary, false, set};
}

// The range goes into low_decimal and high_decimal; the whole-number range stays 0 and is not read
// for this kind.
Row decimal(const char* name, Group group, double low, double high, const char* fallback,
            const char* summary, Setter set) {
  return {name,    Kind::Decimal, group,   nullptr,  0,       0,     low, high,
          nullptr, nullptr,       nullptr, fallback, summary, false, set};
}

// Takes and returns the row by value so that calls nest around a builder, as in the "margin" row.
Row with_unit(Row row, const char* unit) {
  row.unit = unit;
  return row;
}

// Only marks the row. Neither parse nor take looks at the mark, so the setting is stored whichever
// font is chosen.
Row truetype(Row row) {
  row.truetype_only = true;
  return row;
}

// The table. A setting added here is taken by every front end that takes its group; the help
// of the epd tool (cli/usage.cpp) says what it does there.
const std::vector<Row>& table() {
  // Built once, at the first call, and never changed, so the pointers find returns stay valid
  // while the program runs. The setters capture nothing, which lets them convert to the plain
  // function pointer Setter.
  static const std::vector<Row> kRows = [] {
    const auto G = Group::Picture;
    const auto T = Group::Text;
    const auto R = Group::Refresh;
    std::vector<Row> rows = {
        flag("portrait", G, "the panel turned a quarter clockwise: 128 x 296",
             [](Look& l, const Value& v) { l.picture.portrait = v.on; }),
        choice("fit", G, "contain cover stretch", "contain", "how the picture fills the panel",
               [](Look& l, const Value& v) { l.picture.fit = kFits[v.choice]; }),
        choice("rotate", G, "0 90 180 270", "0", "degrees clockwise, before fitting",
               [](Look& l, const Value& v) { l.picture.rotate = static_cast<int>(v.choice) * 90; }),
        choice("dither", G, "auto refined fs atkinson ordered threshold", "auto",
               "how grey becomes black and white",
               [](Look& l, const Value& v) { l.picture.dither = kDithers[v.choice]; }),
        choice("scale", G, "auto smooth sharp", "auto", "how the picture is resampled",
               [](Look& l, const Value& v) { l.picture.scale = kScales[v.choice]; }),
        whole("threshold", G, 0, 255, "128", "the level from which --dither threshold is white",
              [](Look& l, const Value& v) { l.picture.threshold = static_cast<int>(v.whole); }),
        flag("invert", G, "black and white swapped",
             [](Look& l, const Value& v) { l.picture.invert = v.on; }),
        choice("gravity", G, "attention center north south east west", "attention",
               "the part --fit cover keeps",
               [](Look& l, const Value& v) { l.picture.gravity = kGravities[v.choice]; }),
        flag("auto-levels", G, "the tones stretched over the whole range",
             [](Look& l, const Value& v) { l.picture.auto_levels = v.on; }),
        whole("brightness", G, -100, 100, "0", "added to every level",
              [](Look& l, const Value& v) { l.picture.brightness = static_cast<int>(v.whole); }),
        whole("contrast", G, -100, 100, "0", "tones spread from mid grey, or drawn towards it",
              [](Look& l, const Value& v) { l.picture.contrast = static_cast<int>(v.whole); }),
        decimal("gamma", G, 0.1, 10, "1", "above 1 lightens the mid tones, below 1 darkens them",
                [](Look& l, const Value& v) { l.picture.gamma = v.decimal; }),
        decimal("sharpen", G, 0, 10, "0", "fine detail lifted at the panel's resolution",
                [](Look& l, const Value& v) { l.picture.sharpen = v.decimal; }),
        flag("no-autorotate", G, "the EXIF orientation not applied",
             [](Look& l, const Value& v) { l.picture.autorotate = !v.on; }),

        {"font", Kind::Font, T, "8 12 16 20 24", 0, 0, 0, 0, nullptr, nullptr, nullptr,
         "sans-serif", "a font family or file, or a built-in bitmap font's size", false,
         [](Look& l, const Value& v) {
           // A bitmap size leaves font_name as it was, while a family or file sets font back to 0.
           // Of two settings in a row, the later one therefore decides.
           l.font = static_cast<int>(v.whole);
           if (v.whole == 0) l.font_name = v.text;
         }},
        truetype([] {
          Row row = with_unit(
              whole("size", T, epd29::text::kMinSize, epd29::text::kMaxSize, "auto",
                    "pixels per em, or the largest that fits",
                    [](Look& l, const Value& v) { l.style.size = static_cast<int>(v.whole); }),
              "pixels");
          // "auto" parses to a whole of 0, so the setter stores 0 as the size.
          row.word = "auto";
          return row;
        }()),
        choice("align", T, "left center right", "left", "lines aligned across the panel",
               [](Look& l, const Value& v) {
                 // One word sets both the alignment of the Look and that of the text style, which
                 // keeps them in step.
                 l.align = kAligns[v.choice];
                 l.style.align = kTextAligns[v.choice];
               }),
        truetype(choice("valign", T, "top middle bottom", "middle",
                        "the block of lines placed up and down",
                        [](Look& l, const Value& v) { l.style.valign = kVAligns[v.choice]; })),
        truetype(with_unit(
            whole("margin", T, 0, 100, "4", "paper kept on each side",
                  [](Look& l, const Value& v) { l.style.margin = static_cast<int>(v.whole); }),
            "pixels")),
        truetype(decimal("line-spacing", T, 0.5, 4, "1", "times the font's own line height",
                         [](Look& l, const Value& v) { l.style.line_spacing = v.decimal; })),

        choice("refresh", R, "auto full fast partial", "auto",
               "partial where the picture shown is known, full otherwise",
               [](Look& l, const Value& v) {
                 // Entry 0 only holds the place of "auto", which is handled below without reading
                 // the array; it keeps "full" at 1, "fast" at 2 and "partial" at 3.
                 static constexpr epd29::Refresh kinds[] = {
                     epd29::Refresh::Full, epd29::Refresh::Full, epd29::Refresh::Fast,
                     epd29::Refresh::Partial};
                 // "auto" clears the optional, so it also undoes a kind set earlier.
                 if (v.choice == 0)
                   l.refresh.reset();
                 else
                   l.refresh = kinds[v.choice];
               }),
        [] {
          Row row =
              whole("full-every", R, 0, epd29::kMaxFullEvery, "10",
                    "partial updates in a row before a full one",
                    [](Look& l, const Value& v) { l.full_every = static_cast<uint32_t>(v.whole); });
          // Changes only the message, which then reads "from 0 (never) to ..."; the 0 itself is
          // parsed like the other numbers.
          row.zero = "never";
          return row;
        }(),
    };
    return rows;
  }();
  return kRows;
}

}  // namespace

const std::vector<Row>& rows() { return table(); }

// Matches the whole name exactly, case included and without leading dashes.
const Row* find(const std::string& name) {
  for (const Row& row : table()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// The position of a word in the result is the index that parse stores in Value::choice. A row
// without words gives an empty list, and extra spaces give no empty words.
std::vector<std::string> words(const Row& row) {
  std::vector<std::string> out;
  std::string word;
  // The loop has no condition because the terminating zero must be processed too: it ends the last
  // word, and only then does the break leave.
  for (const char* c = row.words ? row.words : "";; c++) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) out.push_back(word);
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  return out;
}

std::string listed(const std::vector<std::string>& words, const std::string& quote) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); i++) {
    // The joiner goes before each word but the first, so two words give "a or b" and a single word
    // stands alone.
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += quote + words[i] + quote;
  }
  return out;
}

std::string number_text(double number) {
  // Ranges are written with a few digits at most; %g writes 0.1 and 4, not 0.100000.
  char text[32];
  // %g keeps six significant digits, so even a long result such as -1.23457e-308 fits the buffer
  // easily.
  std::snprintf(text, sizeof text, "%g", number);
  return text;
}

// For "gamma" this gives "use a number from 0.1 to 10", for "margin" "use a whole number of pixels
// from 0 to 100".
std::string accepts(const Row& row) {
  switch (row.kind) {
    case Kind::Flag: return "use true or false";
    case Kind::Choice: return "use " + listed(words(row));
    case Kind::Decimal:
      return "use a number from " + number_text(row.low_decimal) + " to " +
             number_text(row.high_decimal);
    case Kind::Whole: {
      std::string out = "use ";
      if (row.word) out += std::string(row.word) + " or ";
      out += "a whole number ";
      if (row.unit) out += std::string("of ") + row.unit + " ";
      out += "from " + std::to_string(row.low);
      if (row.zero) out += std::string(" (") + row.zero + ")";
      return out + " to " + std::to_string(row.high);
    }
    case Kind::Font:
      return "use " + listed(words(row)) + " for a built-in font, or a font family or file";
  }
  return "";
}

bool parse(const Row& row, const std::string& text, FlagForm form, Value& value,
           std::string& error) {
  // Clears what an earlier call left, so the members of other kinds hold their defaults. The
  // "auto" case below relies on it too.
  value = Value{};
  switch (row.kind) {
    case Kind::Flag:
      if (form == FlagForm::Bare) {
        value.on = true;
        return true;
      }
      // Only these two exact words count; "True" or "1" breaks out to the common error at the end.
      if (text != "true" && text != "false") break;
      value.on = text == "true";
      return true;
    case Kind::Choice: {
      // For rotate, "180" is word 2, and the setter turns that into 2 * 90 degrees.
      const std::vector<std::string> all = words(row);
      for (std::size_t i = 0; i < all.size(); i++) {
        if (text == all[i]) {
          value.choice = i;
          return true;
        }
      }
      break;
    }
    case Kind::Whole:
      // The word is tried before the number and leaves whole at 0, which is what the setter then
      // receives.
      if (row.word && text == row.word) return true;
      if (epd29::util::parse_whole(text, row.low, row.high, value.whole)) return true;
      break;
    case Kind::Decimal:
      if (epd29::util::parse_decimal(text, row.low_decimal, row.high_decimal, value.decimal))
        return true;
      break;
    case Kind::Font: {
      // Text made only of digits is taken as a bitmap size and never as a family: "13" is refused,
      // while "12px" passes as a name. Whether such a font exists is not checked here.
      const bool digits =
          !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
      if (!digits && !text.empty()) {
        value.text = text;
        return true;
      }
      if (text.empty()) {
        error = "use a font family, a font file, or " + listed(words(row));
        return false;
      }
      // Sizes are compared as text, so "08" is refused although 8 is in the list.
      for (const std::string& size : words(row)) {
        if (text == size) {
          value.whole = std::stoll(size);
          return true;
        }
      }
      break;
    }
  }
  error = accepts(row);
  return false;
}

// The Look changes only after the text has parsed, so No and Bad leave it as it was. No also
// leaves `error` untouched.
Taken take(Look& look, const std::string& name, const std::string& text, FlagForm form,
           std::string& error) {
  const Row* row = find(name);
  if (!row) return Taken::No;
  Value value;
  if (!parse(*row, text, form, value, error)) {
    // Puts the setting before the reason parse gave: "rotate '45': use 0, 90, 180 or 270".
    error = name + " '" + text + "': " + error;
    return Taken::Bad;
  }
  row->set(look, value);
  return Taken::Yes;
}

Taken take_picture(picture::Options& options, const std::string& name, const std::string& text,
                   std::string& error) {
  const Row* row = find(name);
  // Which way round the panel is belongs to whoever has the whole view, not to one picture.
  if (!row || row->group != Group::Picture || name == "portrait") return Taken::No;
  // The setters need a Look, so the options are copied into a temporary one. This works because
  // the setters of the Picture rows write only to its picture member.
  Look look;
  look.picture = options;
  const Taken taken = take(look, name, text, FlagForm::Bare, error);
  if (taken == Taken::Bad) error = "--" + error;
  // Copied back on success alone, so a refused text leaves the caller's options unchanged.
  if (taken == Taken::Yes) options = look.picture;
  return taken;
}

}  // namespace epd29::options
