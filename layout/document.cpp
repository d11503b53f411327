// Reading a layout document: JSON through nlohmann-json, TOML through toml++ turned into the
// same tree, then every field checked against its element type's row, with the JSON path of
// anything refused.
#include <toml++/toml.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "layout/model.h"
#include "options/options.h"

namespace epd29 {
namespace layout {

using json = nlohmann::json;

// Loading goes from load to parse, which builds one json tree for either format and hands it to a
// Reader. The Reader fills a fresh document: root fields first, because elements copy the font and
// size defaults and measure against the orientation, then the elements in list order. The small
// read_ functions each check one value and return a Result; the first failure is passed straight
// up, so one message is reported per attempt. While elements are read, the document also gathers
// placeholder names and the shortest refresh period. Only a document that passed completely
// replaces the one the Layout held.
const char* code_name(Code code) {
  switch (code) {
    case Code::Ok: return "ok";
    case Code::Syntax: return "syntax";
    case Code::Type: return "type";
    case Code::Missing: return "missing";
    case Code::Unknown: return "unknown";
    case Code::Range: return "range";
    case Code::Limit: return "limit";
    case Code::NotAllowed: return "not-allowed";
    case Code::Unreadable: return "unreadable";
    case Code::Picture: return "picture";
    case Code::Font: return "font";
    case Code::Canvas: return "canvas";
  }
  // Reached only when the value matches none of the cases above; it then reads the same as
  // Code::Unknown.
  return "unknown";
}

// An empty path means the message stands alone, which is how load reports a file it could not
// read; otherwise the two are joined, as in "$.size: expected a whole number, not a string".
std::string Result::text() const { return path.empty() ? message : path + ": " + message; }

// Looks only at the last extension and ignores its case, so "panel.TOML" gives Toml. Anything
// else, including no extension at all, counts as JSON.
Format format_of(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "conf.toml/panel" has no
  // extension and is read as JSON.
  if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
    std::string ext = path.substr(dot + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char holds for bytes above 127 where it is signed.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "toml") return Format::Toml;
  }
  return Format::Json;
}

namespace {

Result fail(Code code, const std::string& path, const std::string& message) {
  return Result{code, path, message};
}

// Appends one key to a JSON path. A key of letters, digits and underscores that does not start
// with a digit is written with a dot, as "$.max_lines"; any other is quoted in brackets, as "$[\"a
// b\"]", so that dots or spaces in a key cannot be mistaken for path steps.
std::string key_path(const std::string& parent, const std::string& key) {
  bool plain = !key.empty() && !std::isdigit(static_cast<unsigned char>(key[0]));
  for (char c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') plain = false;
  }
  if (plain) return parent + "." + key;
  return parent + "[" + json(key).dump() + "]";
}

std::string index_path(const std::string& parent, std::size_t index) {
  return parent + "[" + std::to_string(index) + "]";
}

// The depth of nesting checked as the text is read, before any tree is built, so that a
// document of a million brackets is refused at the first one too many, with where it is; and
// a number past what a double holds (which the tree builder would throw on), with its path.
class DepthCheck : public nlohmann::json_sax<json> {
 public:
  std::string path = "$";
  bool too_deep = false;
  bool too_large = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(false); }
  // Key events come only inside an open object, so a frame is there to hold the name. Each key
  // overwrites the one before it, leaving the frame at the field now being read.
  bool key(string_t& name) override {
    frames_.back().key = name;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_array() override { return close(); }
  // Returning false ends the scan. Only the overflow is recorded here; for any other error both
  // flags stay false and parse_json lets the full parse word it.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (e.id == 406) {  // a number that overflows a double
      path = where();
      too_large = true;
    }
    return false;
  }

 private:
  struct Frame {
    bool array;
    std::size_t index = 0;
    std::string key;
  };
  // One frame for each object or array still open, outermost first: its current key or its current
  // index. Together they give the position in the document at any moment.
  std::vector<Frame> frames_;

  // Builds the path from the open frames, and only when something is refused, so a document that
  // passes costs no path strings. With an object at key "elements", an array at index 1 and an
  // object at key "x", it gives "$.elements[1].x".
  std::string where() const {
    std::string out = "$";
    for (const Frame& f : frames_) out = f.array ? index_path(out, f.index) : key_path(out, f.key);
    return out;
  }
  // A finished value moves an enclosing array on to its next index. In an object there is nothing
  // to count, as the next key event replaces the name.
  bool value() {
    if (!frames_.empty() && frames_.back().array) frames_.back().index++;
    return true;
  }
  // Checks before pushing, so kMaxDepth open containers are accepted and the next one is refused.
  // The path is that of the container being opened, since its own frame is not there yet.
  bool open(bool array) {
    if (static_cast<int>(frames_.size()) >= kMaxDepth) {
      path = where();
      too_deep = true;
      return false;
    }
    frames_.push_back(Frame{array, 0, {}});
    return true;
  }
  // The closed container is itself a value of its parent, so after the pop it is counted like one:
  // closing the first object of "elements" moves that array's index from 0 to 1.
  bool close() {
    frames_.pop_back();
    return value();
  }
};

std::string depth_message() {
  return "nested more than " + std::to_string(kMaxDepth) + " deep; a layout needs 4";
}

// Reads the text twice: DepthCheck first, then the real parse. The order matters, because the
// second pass nests as deep as the text does, and the catch below takes only parse_error, not the
// out_of_range that an overflowing number raises.
Result parse_json(const std::string& text, json& out) {
  DepthCheck check;
  // The result is not needed: a refusal shows in the two flags, and a plain syntax error is met
  // again by json::parse. The last argument turns off the check for text after the document, which
  // json::parse makes as well.
  json::sax_parse(text, &check, json::input_format_t::json, false);
  if (check.too_deep) return fail(Code::Limit, check.path, depth_message());
  if (check.too_large) return fail(Code::Limit, check.path, "a number up to 1e15 either side of 0");
  try {
    out = json::parse(text);
  } catch (const json::parse_error& e) {
    // nlohmann's words after its own prefix: "syntax error while parsing value - ...".
    std::string what = e.what();
    // The bracket ends the library's prefix with its exception name and number; what follows it is
    // kept. If the bracket is absent, the whole text is used.
    const std::size_t colon = what.find("] ");
    if (colon != std::string::npos) what = what.substr(colon + 2);
    return fail(Code::Syntax, "$", "not JSON: " + what);
  }
  return {};
}

// Copies a toml++ node into out, calling itself for tables and arrays. The depth is checked on
// entry, before going further down, and the path grows with each step so that a refusal names the
// exact node.
Result toml_to_json(const toml::node& node, const std::string& path, int depth, json& out) {
  if (depth > kMaxDepth) return fail(Code::Limit, path, depth_message());
  if (const toml::table* table = node.as_table()) {
    out = json::object();
    for (const auto& [key, value] : *table) {
      const std::string name(key.str());
      // The child is written straight into its place in the parent object. On a failure out is
      // left half filled, which does no harm since parse gives up the tree.
      Result r = toml_to_json(value, key_path(path, name), depth + 1, out[name]);
      if (!r) return r;
    }
  } else if (const toml::array* array = node.as_array()) {
    out = json::array();
    for (std::size_t i = 0; i < array->size(); i++) {
      json item;
      Result r = toml_to_json(*array->get(i), index_path(path, i), depth + 1, item);
      if (!r) return r;
      out.push_back(std::move(item));
    }
  } else if (auto s = node.value_exact<std::string>()) {
    // value_exact matches the stored type without converting, so 3 stays an integer and 3.0 a
    // floating-point number; each dumps in its own form later when used as text.
    out = *s;
  } else if (auto i = node.value_exact<int64_t>()) {
    out = *i;
  } else if (auto d = node.value_exact<double>()) {
    out = *d;
  } else if (auto b = node.value_exact<bool>()) {
    out = *b;
  } else {
    // What is left after the other types are dates, times and date-times, which JSON has no type
    // for.
    return fail(Code::Type, path,
                "expected a string, a number or true or false, not a date or time");
  }
  return {};
}

Result parse_toml(const std::string& text, json& out) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(Code::Syntax, "$",
                "not TOML: line " + std::to_string(e.source().begin.line) + ": " +
                    std::string(e.description()));
  }
  // The root table counts as depth 1, so nesting is measured from the document itself as
  // DepthCheck does.
  return toml_to_json(table, "$", 1, out);
}

// One field's reading, with its path for messages.
struct Field {
  // A reference into the parsed tree, not a copy: a Field must not outlive the json it was made
  // from.
  const json& value;
  std::string path;
};

const char* type_word(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "true or false";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    // The integer, unsigned and floating-point types all land here, since a message need not tell
    // them apart.
    default: return "a number";
  }
}

Result wrong_type(const Field& f, const std::string& wanted) {
  return fail(Code::Type, f.path, "expected " + wanted + ", not " + type_word(f.value));
}

// Takes any number without a fraction, so 21 and 21.0 both give 21 while 21.5 is a type error.
// Both bounds are included, and out is written only on success, which leaves the caller's default
// in place otherwise.
Result read_int(const Field& f, int low, int high, int& out) {
  if (!f.value.is_number()) return wrong_type(f, "a whole number");
  const double d = f.value.get<double>();
  // This also refuses a TOML nan, which is not equal to anything, before it can reach the
  // comparisons below, where it would pass as within bounds.
  if (d != std::floor(d)) return wrong_type(f, "a whole number");
  // The check is made on the double, before the cast, because converting a double that does not
  // fit an int is undefined. A value beyond kMaxCoordinate either way is reported as Limit, one
  // merely outside this field's bounds as Range.
  if (d < low || d > high) {
    return fail(std::fabs(d) > kMaxCoordinate ? Code::Limit : Code::Range, f.path,
                "a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                    ", not " + f.value.dump());
  }
  out = static_cast<int>(d);
  return {};
}

Result read_double(const Field& f, double& out) {
  if (!f.value.is_number()) return wrong_type(f, "a number");
  out = f.value.get<double>();
  // TOML can write inf and nan, which JSON cannot, so finiteness has to be tested here for both
  // formats.
  if (!std::isfinite(out) || std::fabs(out) > 1e15) {
    return fail(Code::Limit, f.path, "a number up to 1e15 either side of 0");
  }
  return {};
}

// The limit counts bytes, not characters, so an accented letter in UTF-8 uses two or more. The
// default suits ordinary text; picture data passes a larger one.
Result read_string(const Field& f, std::string& out, std::size_t limit = kMaxString) {
  if (!f.value.is_string()) return wrong_type(f, "a string");
  const std::string& s = f.value.get_ref<const std::string&>();
  if (s.size() > limit) {
    return fail(
        Code::Limit, f.path,
        "a string of at most " + std::to_string(limit) + " bytes, not " + std::to_string(s.size()));
  }
  out = s;
  return {};
}

Result read_bool(const Field& f, bool& out) {
  if (!f.value.is_boolean()) return wrong_type(f, "true or false");
  out = f.value.get<bool>();
  return {};
}

// "black" or "white"; for fills and outlines also true (black), false and "none".
Result read_ink(const Field& f, bool may_be_none, Ink& out) {
  const std::string choices =
      may_be_none ? "\"black\", \"white\", \"none\", true or false" : "\"black\" or \"white\"";
  // Booleans are accepted only where none is a possible answer, because false has to mean
  // Ink::None. For a plain color they fall through to the type error.
  if (may_be_none && f.value.is_boolean()) {
    out = f.value.get<bool>() ? Ink::Black : Ink::None;
    return {};
  }
  if (!f.value.is_string()) return wrong_type(f, choices);
  const std::string& s = f.value.get_ref<const std::string&>();
  if (s == "black") {
    out = Ink::Black;
  } else if (s == "white") {
    out = Ink::White;
  } else if (may_be_none && s == "none") {
    out = Ink::None;
  } else {
    return fail(Code::Range, f.path, choices + ", not " + f.value.dump());
  }
  return {};
}

// A number, or a string holding a placeholder that gives one at render.
Result read_number(const Field& f, Number& out) {
  if (f.value.is_string()) {
    Result r = read_string(f, out.text);
    if (!r) return r;
    // A string with no brace could never be replaced by a value, so "50" in quotes is refused here
    // and not left to fail when drawing.
    if (out.text.find('{') == std::string::npos) {
      return wrong_type(f, "a number or a string with a placeholder such as \"{battery}\"");
    }
    return {};
  }
  return read_double(f, out.value);
}

Result read_coordinate(const Field& f, int& out) {
  return read_int(f, -kMaxCoordinate, kMaxCoordinate, out);
}

// The corners are both part of the box, so [10, 20, 10, 20] is valid and covers one pixel.
// Coordinates may lie outside the panel, up to kMaxCoordinate either way.
Result read_box(const Field& f, int box[4], bool ordered = true) {
  if (!f.value.is_array()) return wrong_type(f, "a list [x1, y1, x2, y2]");
  if (f.value.size() != 4) {
    return fail(Code::Range, f.path,
                "a list of 4 numbers [x1, y1, x2, y2], not " + std::to_string(f.value.size()));
  }
  for (std::size_t i = 0; i < 4; i++) {
    Result r = read_coordinate(Field{f.value[i], index_path(f.path, i)}, box[i]);
    if (!r) return r;
  }
  if (ordered && (box[2] < box[0] || box[3] < box[1])) {
    return fail(Code::Range, f.path, "x2 and y2 must not be left of or above x1 and y1");
  }
  return {};
}

Result read_anchor(const Field& f, Element& e) {
  std::string s;
  Result r = read_string(f, s);
  if (!r) return r;
  // The length is tested first, so that both letters exist before they are looked up. The first
  // letter is the horizontal part and the second the vertical, and the order is fixed: "lt" is
  // taken, "tl" is not.
  if (s.size() != 2 || std::strchr("lmr", s[0]) == nullptr ||
      std::strchr("tmbs", s[1]) == nullptr) {
    return fail(Code::Range, f.path,
                "two letters: l, m or r (left, middle, right) then t, m, b or s (top, middle, "
                "bottom, baseline), as \"lt\" or \"ms\"; not " +
                    f.value.dump());
  }
  e.h_anchor = s[0];
  e.v_anchor = s[1];
  return {};
}

// A font: a family name, a file's path, or a built-in bitmap font by its size (8 .. 24).
Result read_font(const Field& f, std::string& family, int& bitmap) {
  if (f.value.is_number()) {
    int size = 0;
    Result r = read_int(f, 8, 24, size);
    // Being within 8 .. 24 is not enough: 14 passes read_int but has no built-in font. Either
    // failure gives the same message, which lists the sizes there are.
    if (!r || font_of_size(size) == nullptr) {
      return fail(Code::Range, f.path,
                  "a font family, a font file or a built-in font: 8, 12, 16, 20 or 24");
    }
    bitmap = size;
    family.clear();
    return {};
  }
  Result r = read_string(f, family);
  if (!r) return wrong_type(f, "a font family, a font file or a built-in font 8 .. 24");
  if (family.empty()) return fail(Code::Range, f.path, "a font family, not an empty string");
  bitmap = 0;
  return {};
}

// Stores "auto" as 0, and fields later checks that such an element has a box to fit. Any other
// string is reported as out of range, because strings as such are allowed here.
Result read_size(const Field& f, int& size) {
  if (f.value.is_string() && f.value.get<std::string>() == "auto") {
    size = 0;
    return {};
  }
  if (f.value.is_string()) return fail(Code::Range, f.path, "a size in pixels or \"auto\"");
  return read_int(f, text::kMinSize, 296, size);
}

// The element types, each one row: its name, the fields it takes besides `type` (those that
// must be there first, marked with '!'), and what it draws.
struct Row {
  const char* name;
  Kind kind;
  std::vector<const char*> fields;
};

// Built once, on the first call. A row decides which fields are accepted and named in messages,
// but not how they are read: a new field needs a line in Reader::fields as well, or, for a
// picture, must be handled by picture_fields, or it is accepted and has no effect.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"text",
       Kind::Text,
       {"!value", "x", "y", "anchor", "box", "align", "valign", "size", "font", "max_lines",
        "color"}},
      {"icon", Kind::Icon, {"!value", "!x", "!y", "anchor", "size", "color"}},
      {"line", Kind::Line, {"!box", "width", "color"}},
      {"rectangle", Kind::Rectangle, {"!box", "fill", "outline", "width", "radius"}},
      {"circle", Kind::Circle, {"!x", "!y", "!radius", "fill", "outline", "width"}},
      {"picture",
       Kind::Picture,
       {"box", "file", "data", "fit", "dither", "threshold", "invert", "rotate", "scale", "gravity",
        "auto_levels", "brightness", "contrast", "gamma", "sharpen"}},
      {"qrcode",
       Kind::Qrcode,
       {"!data", "!x", "!y", "anchor", "module", "size", "border", "ecc", "version"}},
      {"progress", Kind::Progress, {"!box", "!value", "min", "max", "outline", "label", "font"}},
      {"plot", Kind::Plot, {"!box", "!values", "min", "max", "baseline", "mark_last", "width"}},
      {"time",
       Kind::Time,
       {"!format", "x", "y", "anchor", "box", "align", "valign", "size", "font", "color"}},
  };
  return table;
}

class Reader {
 public:
  Reader(const Source& source, Layout::Document& doc) : source_(source), doc_(doc) {}

  // The order of the steps carries meaning. Orientation comes before width and height, which are
  // checked against it, and before the elements, since circles and pictures use it; font and size
  // come before the elements, which start with copies of them.
  Result document(const json& root) {
    if (!root.is_object()) return wrong_type(Field{root, "$"}, "an object with \"elements\"");
    static const std::vector<std::string> top = {"orientation", "background", "font",  "size",
                                                 "elements",    "values",     "width", "height"};
    for (const auto& item : root.items()) {
      // Unknown names are refused before anything is read, so a misspelt field is reported and not
      // silently ignored.
      if (std::find(top.begin(), top.end(), item.key()) == top.end()) {
        return unknown_field(key_path("$", item.key()), item.key(),
                             "orientation, background, font, size, values, elements");
      }
    }
    if (root.contains("orientation")) {
      const Field f{root["orientation"], "$.orientation"};
      std::string s;
      Result r = read_string(f, s);
      if (!r) return r;
      if (s != "landscape" && s != "portrait") {
        return fail(Code::Range, f.path, "\"landscape\" (296 x 128) or \"portrait\" (128 x 296)");
      }
      doc_.portrait = s == "portrait";
    }
    // width and height follow from the orientation; given, they must agree with it.
    for (const char* side : {"width", "height"}) {
      if (!root.contains(side)) continue;
      // The comparison swaps the sides for portrait. Landscape width is true != false, giving 296,
      // and its height false != false, giving 128; in portrait the two results change places.
      const int want = (std::strcmp(side, "width") == 0) != doc_.portrait ? 296 : 128;
      int got = 0;
      const Field f{root[side], std::string("$.") + side};
      Result r = read_int(f, 0, kMaxCoordinate, got);
      if (!r) return r;
      if (got != want) {
        return fail(Code::Range, f.path,
                    std::to_string(want) +
                        " in this orientation (the panel's size); set "
                        "\"orientation\" to turn it");
      }
    }
    if (root.contains("background")) {
      Result r = read_ink(Field{root["background"], "$.background"}, false, doc_.background);
      if (!r) return r;
    }
    if (root.contains("font")) {
      Result r = read_font(Field{root["font"], "$.font"}, doc_.font, doc_.bitmap);
      if (!r) return r;
    }
    if (root.contains("size")) {
      // The document's size has to be a number; "auto" is taken only on an element, where there
      // can be a box to fill.
      Result r = read_int(Field{root["size"], "$.size"}, text::kMinSize, 296, doc_.size);
      if (!r) return r;
    }
    if (root.contains("values")) {
      Result r = values(Field{root["values"], "$.values"});
      if (!r) return r;
    }
    if (!root.contains("elements")) {
      return fail(Code::Missing, "$.elements", "missing: the list of elements to draw");
    }
    const Field list{root["elements"], "$.elements"};
    if (!list.value.is_array()) return wrong_type(list, "a list of elements");
    // Counted before the loop, so an overlong list is refused without reading any of its elements.
    if (list.value.size() > kMaxElements) {
      return fail(Code::Limit, list.path,
                  std::to_string(list.value.size()) + " elements; a layout takes at most " +
                      std::to_string(kMaxElements));
    }
    for (std::size_t i = 0; i < list.value.size(); i++) {
      Element e;
      Result r = element(Field{list.value[i], index_path(list.path, i)}, e);
      if (!r) return r;
      doc_.elements.push_back(std::move(e));
    }
    return {};
  }

 private:
  const Source& source_;
  Layout::Document& doc_;
  // Kept for the whole document because the limit is on the sum: many pictures that each pass the
  // side limit could still be too large together.
  std::size_t picture_pixels_ = 0;  // of all the pictures' boxes so far

  Result unknown_field(const std::string& path, const std::string& key, const std::string& known) {
    return fail(Code::Unknown, path, "unknown field \"" + key + "\" (known: " + known + ")");
  }

  // Turns each entry into text, whatever its type, because placeholders are filled from text: true
  // becomes "true" and 21.5 becomes "21.5".
  Result values(const Field& f) {
    if (!f.value.is_object()) return wrong_type(f, "an object of names and their values");
    if (f.value.size() > kMaxValues) {
      return fail(Code::Limit, f.path, "at most " + std::to_string(kMaxValues) + " values");
    }
    for (const auto& item : f.value.items()) {
      const Field v{item.value(), key_path(f.path, item.key())};
      std::string text;
      if (v.value.is_string()) {
        Result r = read_string(v, text);
        if (!r) return r;
      } else if (v.value.is_number() || v.value.is_boolean()) {
        text = v.value.dump();
      } else if (v.value.is_array()) {
        // A list of numbers: the comma-separated text a plot takes.
        for (std::size_t i = 0; i < v.value.size(); i++) {
          double d = 0;
          Result r = read_double(Field{v.value[i], index_path(v.path, i)}, d);
          if (!r) return r;
          // The comma goes before every number but the first, and the number keeps its JSON form:
          // [1, 2.5, 3] becomes "1,2.5,3".
          text += (i ? "," : "") + v.value[i].dump();
        }
      } else {
        return wrong_type(v, "a string, a number, true or false, or a list of numbers");
      }
      doc_.values[item.key()] = text;
    }
    return {};
  }

  // Notes the placeholders of a string field, refusing a stray brace.
  Result placeholders(const Field& f, const std::string& text) {
    std::vector<Piece> pieces;
    std::string why;
    if (!split_placeholders(text, pieces, why)) return fail(Code::Range, f.path, why);
    for (const Piece& p : pieces) {
      // Pieces of plain text have no name or format to check.
      if (!p.name) continue;
      std::string out;
      // The format is tried on the sample value "0", and the formatted text is thrown away; only
      // whether it was accepted counts.
      if (!p.format.empty() && !format_value("0", p.format, out)) {
        return fail(Code::Range, f.path,
                    "\"{" + p.text + ":" + p.format +
                        "}\": a format such as .1f, 3d, .0% or e after the colon");
      }
      // Each name is kept once, in the order first met, even if several elements use it.
      if (std::find(doc_.names.begin(), doc_.names.end(), p.text) == doc_.names.end()) {
        doc_.names.push_back(p.text);
      }
    }
    return {};
  }

  // Reads a field that ends up as drawn or encoded text. The key must be present, which its
  // callers ensure through a '!' in the row or a has check. A number returns early because its
  // digits cannot hold a placeholder.
  Result text_field(const json& obj, const std::string& path, const char* key, std::string& out,
                    std::size_t limit = kMaxString) {
    const Field f{obj[key], key_path(path, key)};
    if (f.value.is_number()) {
      out = f.value.dump();  // "value": 21 shows as 21
      return {};
    }
    Result r = read_string(f, out, limit);
    if (!r) return r;
    return placeholders(f, out);
  }

  Result number_field(const json& obj, const std::string& path, const char* key, Number& out) {
    const Field f{obj[key], key_path(path, key)};
    Result r = read_number(f, out);
    if (!r) return r;
    // An empty text means the field was a plain number, so there is nothing to split.
    return out.text.empty() ? Result{} : placeholders(f, out.text);
  }

  // Checks the element as a whole before reading any value: its type, then its required fields,
  // then unknown ones. A misspelt required field is thus reported as missing: an icon with "val"
  // in place of "value" is told that it needs "value".
  Result element(const Field& f, Element& e) {
    e.path = f.path;
    if (!f.value.is_object()) return wrong_type(f, "an element: an object with \"type\"");
    std::string names;
    for (const Row& row : rows()) names += (names.empty() ? "" : ", ") + std::string(row.name);
    if (!f.value.contains("type")) {
      return fail(Code::Missing, key_path(f.path, "type"), "missing: one of " + names);
    }
    std::string type;
    const Field tf{f.value["type"], key_path(f.path, "type")};
    Result r = read_string(tf, type);
    if (!r) return r;
    const Row* row = nullptr;
    for (const Row& candidate : rows()) {
      if (type == candidate.name) row = &candidate;
    }
    if (row == nullptr) {
      return fail(Code::Unknown, tf.path, "unknown element type \"" + type + "\" (" + names + ")");
    }
    e.kind = row->kind;
    std::string known;
    for (const char* field : row->fields) {
      // The '!' is a mark in the table and not part of the name, so it is stepped over before the
      // name is compared or shown.
      const char* name = field[0] == '!' ? field + 1 : field;
      known += (known.empty() ? "" : ", ") + std::string(name);
      if (field[0] == '!' && !f.value.contains(name)) {
        return fail(Code::Missing, key_path(f.path, name),
                    std::string("missing: a ") + type + " needs \"" + name + "\"");
      }
    }
    for (const auto& item : f.value.items()) {
      if (item.key() == "type") continue;
      bool found = false;
      for (const char* field : row->fields) {
        found = found || item.key() == (field[0] == '!' ? field + 1 : field);
      }
      if (!found) return unknown_field(key_path(f.path, item.key()), item.key(), known);
    }
    // These copies have to be made before fields runs, since the element's own font and size then
    // overwrite them. An element that gives neither keeps the document's.
    e.font = doc_.font;
    e.bitmap = doc_.bitmap;
    e.size = doc_.size;
    return fields(f.value, f.path, e);
  }

  // Reads what the element has, and relies on element having refused any field its type does not
  // take. That is why the shared fields can be tried for each kind without asking whether they
  // belong to it.
  Result fields(const json& o, const std::string& path, Element& e) {
    auto has = [&](const char* key) { return o.contains(key); };
    // Call this only for a key known to be present: operator[] on a const json is undefined for a
    // missing key. In the conditions below, has comes first and the && keeps field from being
    // called.
    auto field = [&](const char* key) { return Field{o[key], key_path(path, key)}; };
    Result r;
    if (has("x") && !(r = read_coordinate(field("x"), e.x))) return r;
    if (has("y") && !(r = read_coordinate(field("y"), e.y))) return r;
    if (has("anchor") && !(r = read_anchor(field("anchor"), e))) return r;
    if (has("box")) {
      // A line's box is its two ends, in either order.
      if (!(r = read_box(field("box"), e.box, e.kind != Kind::Line))) return r;
      e.has_box = true;
    }
    if (has("font") && !(r = read_font(field("font"), e.font, e.bitmap))) return r;
    if (has("size")) {
      // A QR code's size is kept in code_size, apart from the text size, so it neither accepts
      // "auto" nor mixes with the size copied from the document.
      if (e.kind == Kind::Qrcode) {
        if (!(r = read_int(field("size"), 1, 296, e.code_size))) return r;
      } else if (!(r = read_size(field("size"), e.size))) {
        return r;
      }
    }
    // Has to come after both box and size are read. An icon takes no box, so "auto" is always
    // refused for it; a QR code is left out because it does not use this size.
    if (e.size == 0 && !e.has_box && e.kind != Kind::Qrcode) {
      return fail(Code::Range, key_path(path, "size"),
                  "\"auto\" needs a \"box\" to fill; give a size in pixels");
    }
    if (has("align")) {
      std::string s;
      if (!(r = read_string(field("align"), s))) return r;
      e.align_given = true;
      if (!text::parse_align(s, e.align)) {
        return fail(Code::Range, key_path(path, "align"), "\"left\", \"center\" or \"right\"");
      }
    }
    if (has("valign")) {
      std::string s;
      if (!(r = read_string(field("valign"), s))) return r;
      if (!text::parse_valign(s, e.valign)) {
        return fail(Code::Range, key_path(path, "valign"), "\"top\", \"middle\" or \"bottom\"");
      }
    }
    if (has("max_lines") && !(r = read_int(field("max_lines"), 1, 100, e.max_lines))) return r;
    if (has("color") && !(r = read_ink(field("color"), false, e.color))) return r;
    if (has("fill") && !(r = read_ink(field("fill"), true, e.fill))) return r;
    if (has("outline") && !(r = read_ink(field("outline"), true, e.outline))) return r;
    // A fill given alone means a shape without an outline. With neither given, or with an outline
    // given, the outline set before this line stays.
    if (e.kind == Kind::Rectangle && has("fill") && !has("outline")) e.outline = Ink::None;
    if (e.kind == Kind::Circle && has("fill") && !has("outline")) e.outline = Ink::None;
    if (has("width") && !(r = read_int(field("width"), 1, 64, e.width))) return r;
    if (has("radius")) {
      // 148 is half of the panel's 296-pixel long side, so a larger corner radius could not fit a
      // box on it. A circle's radius may be far larger than the panel; only its centre is held to
      // it, below.
      if (!(r = read_int(field("radius"), 0, e.kind == Kind::Circle ? kMaxCoordinate : 148,
                         e.radius))) {
        return r;
      }
    }

    switch (e.kind) {
      case Kind::Text:
      case Kind::Icon:
        if (!(r = text_field(o, path, "value", e.value))) return r;
        break;
      case Kind::Time:
        if (!(r = text_field(o, path, "format", e.value))) return r;
        // The document keeps the shortest period of all its time elements, so one format that
        // changes more often sets the pace for the whole layout. Formats giving kNone do not take
        // part.
        if (period_of(e.value) != kNone &&
            (doc_.period == kNone || period_of(e.value) < doc_.period)) {
          doc_.period = period_of(e.value);
        }
        break;
      case Kind::Qrcode:
        if (!(r = text_field(o, path, "data", e.value))) return r;
        if (has("module") && !(r = read_int(field("module"), 1, 64, e.module))) return r;
        if (has("border") && !(r = read_int(field("border"), 0, 16, e.border))) return r;
        if (has("version") && !(r = read_int(field("version"), 1, 40, e.version))) return r;
        if (has("ecc")) {
          std::string s;
          if (!(r = read_string(field("ecc"), s))) return r;
          const std::string levels = "LMQH";
          if (s.size() != 1 || levels.find(s[0]) == std::string::npos) {
            return fail(Code::Range, key_path(path, "ecc"), "\"L\", \"M\", \"Q\" or \"H\"");
          }
          // The stored number is the letter's place in "LMQH": L is 0, M 1, Q 2 and H 3.
          e.ecc = static_cast<int>(levels.find(s[0]));
        }
        break;
      case Kind::Progress:
        if (!(r = number_field(o, path, "value", e.number))) return r;
        // The defaults are set first so that a given min or max replaces them; without either, the
        // bar runs from 0 to 100. Both may be placeholders, so their order cannot be compared
        // here.
        e.low.value = 0;
        e.high.value = 100;
        if (has("min") && !(r = number_field(o, path, "min", e.low))) return r;
        if (has("max") && !(r = number_field(o, path, "max", e.high))) return r;
        if (has("label") && !(r = text_field(o, path, "label", e.value))) return r;
        break;
      case Kind::Plot: {
        const Field v = field("values");
        // A string is kept as text in points_text, to be turned into numbers once its placeholders
        // have values; a list goes straight into points. Only one of the two is filled.
        if (v.value.is_string()) {
          if (!(r = text_field(o, path, "values", e.points_text))) return r;
        } else if (v.value.is_array()) {
          if (v.value.size() > kMaxPlotPoints) {
            return fail(Code::Limit, v.path,
                        "at most " + std::to_string(kMaxPlotPoints) + " values");
          }
          for (std::size_t i = 0; i < v.value.size(); i++) {
            double d = 0;
            if (!(r = read_double(Field{v.value[i], index_path(v.path, i)}, d))) return r;
            e.points.push_back(d);
          }
        } else {
          return wrong_type(v, "a list of numbers, or a string such as \"{history}\"");
        }
        if (has("min")) {
          if (!(r = read_double(field("min"), e.low.value))) return r;
          e.has_low = true;
        }
        if (has("max")) {
          if (!(r = read_double(field("max"), e.high.value))) return r;
          e.has_high = true;
        }
        // A plot's min and max are plain numbers, so they can be compared now. Equal values are
        // refused too, as they leave a range of no height. If only one is given there is nothing
        // to compare it with yet.
        if (e.has_low && e.has_high && e.high.value <= e.low.value) {
          return fail(Code::Range, key_path(path, "max"), "must be above \"min\"");
        }
        if (has("baseline")) {
          if (!(r = read_double(field("baseline"), e.baseline))) return r;
          e.has_baseline = true;
        }
        if (has("mark_last") && !(r = read_bool(field("mark_last"), e.mark_last))) return r;
        break;
      }
      case Kind::Picture:
        if (!(r = picture_fields(o, path, e))) return r;
        break;
      default: break;
    }
    // Text and time are the types whose rows allow both ways of placing; a box already fixes the
    // position, so x or y beside it would contradict it.
    if ((e.kind == Kind::Text || e.kind == Kind::Time) && e.has_box && (has("x") || has("y"))) {
      return fail(Code::Range, key_path(path, "box"), "either a box or x and y, not both");
    }
    if (e.kind == Kind::Circle) {
      const int w = doc_.portrait ? 128 : 296, h = doc_.portrait ? 296 : 128;
      // The last pixel is one less than the side, so in landscape x runs from 0 to 295 and y from
      // 0 to 127. If both are outside, the message names x.
      if (e.x < 0 || e.y < 0 || e.x >= w || e.y >= h) {
        return fail(Code::Range, key_path(path, e.x < 0 || e.x >= w ? "x" : "y"),
                    "a circle's centre must be on the panel (" + std::to_string(w) + " x " +
                        std::to_string(h) + ")");
      }
    }
    return {};
  }

  Result picture_fields(const json& o, const std::string& path, Element& e) {
    Result r;
    const bool file = o.contains("file"), data = o.contains("data");
    // Equal means both or neither is there, and either is an error: two sources are a Range
    // failure, none is Missing.
    if (file == data) {
      return fail(file ? Code::Range : Code::Missing, path + (file ? ".file" : ".data"),
                  file ? "either \"file\" or \"data\", not both"
                       : "missing: a picture needs \"data\" (base64) or \"file\"");
    }
    if (file) {
      const Field f{o["file"], key_path(path, "file")};
      // Whether a layout may name files is decided by whoever supplied the Source, not by the
      // document. It is checked before the path is read, so a layout without that right learns
      // nothing about the path.
      if (!source_.files) {
        return fail(Code::NotAllowed, f.path,
                    "a picture's file is taken only from a layout read from a file or the "
                    "command line; send the picture as base64 \"data\"");
      }
      if (!(r = read_string(f, e.file))) return r;
      if (e.file.empty()) return fail(Code::Range, f.path, "a file's path, not an empty string");
      // A relative path is taken from the layout's own directory: "img/a.png" in a layout under
      // "panels" becomes "panels/img/a.png". Absolute paths, and any path when there is no base,
      // stay as written.
      if (e.file[0] != '/' && !source_.base.empty()) e.file = source_.base + "/" + e.file;
    } else {
      const Field f{o["data"], key_path(path, "data")};
      // Base64 data can be far longer than other strings, so its limit is that of the whole
      // document. It is not decoded here.
      if (!(r = read_string(f, e.data, kMaxDocumentBytes))) return r;
    }
    if (!e.has_box) {
      // Without a box the far corner is put on the panel's last pixel, 295 and 127 in landscape.
      // has_box stays false, so it can still be told that none was given.
      e.box[2] = (doc_.portrait ? 128 : 296) - 1;
      e.box[3] = (doc_.portrait ? 296 : 128) - 1;
    }
    // Both corners belong to the box, hence the 1 added: 0 to 295 is 296 pixels. read_box has
    // refused reversed corners for a picture, so neither side can be below 1.
    e.options.width = e.box[2] - e.box[0] + 1;
    e.options.height = e.box[3] - e.box[1] + 1;
    const std::string box_path = key_path(path, "box");
    if (e.options.width > kMaxPictureSide || e.options.height > kMaxPictureSide) {
      return fail(Code::Limit, box_path,
                  "a picture's box of at most " + std::to_string(kMaxPictureSide) + " x " +
                      std::to_string(kMaxPictureSide) + " pixels, not " +
                      std::to_string(e.options.width) + " x " + std::to_string(e.options.height));
    }
    // The cast makes the multiplication run in size_t. The sides have just been checked against
    // kMaxPictureSide, so the product added is bounded.
    picture_pixels_ += static_cast<std::size_t>(e.options.width) * e.options.height;
    if (picture_pixels_ > kMaxPicturePixels) {
      return fail(Code::Limit, box_path,
                  "the pictures' boxes together of at most " + std::to_string(kMaxPicturePixels) +
                      " pixels (the panel is 296 x 128)");
    }
    // The remaining fields are options, and share their names, limits and parsing with the option
    // table. Their keys were checked against the picture row in element.
    for (const auto& item : o.items()) {
      const std::string& key = item.key();
      if (key == "type" || key == "box" || key == "file" || key == "data") continue;
      std::string name = key, value;
      // Layout keys use underscores and the option table uses hyphens, so "auto_levels" is looked
      // up as "auto-levels". Messages keep the layout's own key.
      for (char& c : name) c = c == '_' ? '-' : c;
      const json& v = item.value();
      if (v.is_boolean()) {
        // A false option is skipped whole and keeps its default. A true one goes on with an empty
        // value, as a switch without an argument.
        if (!v.get<bool>()) continue;  // the option's default
      } else if (v.is_string()) {
        value = v.get<std::string>();
      } else if (v.is_number()) {
        value = v.dump();
      } else {
        return wrong_type(Field{v, key_path(path, key)}, "a string, a number, true or false");
      }
      std::string why;
      const Field f{v, key_path(path, key)};
      // The picture settings of the option table, in a layout's own words.
      const epd29::options::Row* row = epd29::options::find(name);
      if (name == "fit") {
        if (!picture::parse_fit(value, e.options.fit)) {
          return fail(Code::Range, f.path,
                      epd29::options::listed(epd29::options::words(*row), "\""));
        }
        continue;
      }
      if (name == "rotate" || name == "threshold") {
        int number = 0;
        const std::vector<std::string> turns = epd29::options::words(*row);
        // The table's last word gives the upper bound for a turn, so the words have to stay in
        // rising order. The bound alone lets other numbers through, and the search below accepts
        // only the listed ones.
        Result r = name == "rotate" ? read_int(f, 0, std::stoi(turns.back()), number)
                                    : read_int(f, static_cast<int>(row->low),
                                               static_cast<int>(row->high), number);
        if (!r) return r;
        if (name == "rotate" &&
            std::find(turns.begin(), turns.end(), std::to_string(number)) == turns.end()) {
          return fail(Code::Range, f.path, epd29::options::listed(turns));
        }
        (name == "rotate" ? e.options.rotate : e.options.threshold) = number;
        continue;
      }
      if (name == "invert") {
        e.options.invert = true;
        continue;
      }
      // Handles the settings with no case of their own above, such as brightness or gamma. The
      // general message is used only when no reason was given in why.
      if (epd29::options::take_picture(e.options, name, value, why) != epd29::options::Taken::Yes) {
        return fail(Code::Range, key_path(path, key), why.empty() ? "not taken here" : why);
      }
    }
    return {};
  }
};

}  // namespace

Result Layout::parse(const std::string& text, Format format, const Source& source) {
  // The size is checked before either parser sees the text, which bounds the work and memory of
  // all the later steps.
  if (text.size() > kMaxDocumentBytes) {
    return fail(Code::Limit, "$",
                "a document of " + std::to_string(text.size()) + " bytes; at most " +
                    std::to_string(kMaxDocumentBytes));
  }
  json root;
  Result r = format == Format::Toml ? parse_toml(text, root) : parse_json(text, root);
  if (!r) return r;
  // The new document is built to one side, so a failure at any point leaves the layout that was
  // loaded before in use, together with its warned_ state.
  auto doc = std::make_shared<Document>();
  Reader reader(source, *doc);
  r = reader.document(root);
  if (!r) return r;
  doc_ = std::move(doc);
  warned_.clear();
  return {};
}

// Reads the file and gives parse the right to open picture files, with the layout's directory as
// the base for relative paths.
Result Layout::load(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!picture::read_file(path, bytes, error, kMaxDocumentBytes)) {
    // The caller names the file; the words say what is wrong with it.
    return fail(error.find("more than") != std::string::npos ? Code::Limit : Code::Unreadable, "",
                error);
  }
  Source source;
  source.files = true;
  const std::size_t slash = path.rfind('/');
  // The base is what stands before the last slash: "panels/hall.toml" gives "panels". For a file
  // in the root directory the slash itself is kept, since an empty base would mean no directory; a
  // bare file name leaves it empty, so pictures are then found from the working directory.
  if (slash != std::string::npos) source.base = path.substr(0, slash == 0 ? 1 : slash);
  return parse(std::string(bytes.begin(), bytes.end()), format_of(path), source);
}

}  // namespace layout
}  // namespace epd29
