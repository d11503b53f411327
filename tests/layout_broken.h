// Broken layout documents, each with the code and the JSON path its refusal must carry: the
// document tests check each refusal, and the fuzz target's seed generator starts from them.
#ifndef EPD_TESTS_LAYOUT_BROKEN_H
#define EPD_TESTS_LAYOUT_BROKEN_H

#include <cstddef>
#include <string>
#include <vector>

#include "layout/layout.h"

namespace layouttest {

using epd29::layout::Code;
using epd29::layout::Format;

// Builds a table of layout documents that the parser must refuse, pairing a document with the
// refusal it should produce. A row is a Broken, and broken_documents() returns the rows by value.
// Rows about a single element usually pass its JSON through with(), which adds the smallest
// enclosing document, so the element lands at $.elements[0] and the expected path can be written
// by hand. Rows that need bulk use repeat() or a loop, which keeps a document of megabytes short
// in the source. Nothing is parsed here.
inline std::string with(const std::string& element) { return R"({"elements": [)" + element + "]}"; }

// Joins n copies of piece with no separator, so a caller that needs commas puts them inside the
// piece. With n of 0 the result is empty.
inline std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; i++) out += piece;
  return out;
}

// One row of the table, filled by position: the braced values follow the order of the fields, so
// moving a field changes what the rows mean.
struct Broken {
  const char* what;
  std::string document;
  Code code;
  // Compared for equality, so it has to name the exact field or index, with $ for the document
  // itself.
  std::string path;
  // Last and defaulted, so that JSON rows can leave it out and just the TOML rows name it.
  Format format = Format::Json;
};

// Builds the whole table anew on each call, large strings included, so call it once and keep the
// result.
inline std::vector<Broken> broken_documents() {
  const std::string text = R"({"type": "text", "value": "a", "x": 1, "y": 2})";
  std::string many = R"({"elements": [)";
  // The comma goes before an element unless it is the first, which keeps the JSON well formed: the
  // row expects a refusal of the count at $.elements, not a syntax error at $. At 46 bytes plus a
  // comma, 100,000 elements come to about 4.7 MB.
  for (int i = 0; i < 100000; i++) many += std::string(i ? "," : "") + text;
  many += "]}";
  // Near neighbours separate the codes: a text size of 1000 is Range but 100000 is Limit. The
  // order of checks is pinned too: "x": 1.5 without a y still expects the path of x. In the row of
  // pictures, a box from 0 to 1023 is 1024 pixels a side, so four make 4,194,304 pixels, and the
  // fifth, which gives no box, is refused at its box path. The nesting rows expect a path far
  // shorter than their brackets, so the refusal comes at a bounded depth.
  return {
      {"not JSON", R"({"elements": [)", Code::Syntax, "$"},
      {"not TOML", "elements = [", Code::Syntax, "$", Format::Toml},
      {"not an object", "[1, 2]", Code::Type, "$"},
      {"no elements", R"({"orientation": "portrait"})", Code::Missing, "$.elements"},
      {"unknown top-level field", R"({"elements": [], "colour": "red"})", Code::Unknown,
       "$.colour"},
      {"bad orientation", R"({"orientation": "sideways", "elements": []})", Code::Range,
       "$.orientation"},
      {"width against the orientation", R"({"width": 128, "elements": []})", Code::Range,
       "$.width"},
      {"element not an object", with("3"), Code::Type, "$.elements[0]"},
      {"no type", with(R"({"value": "a"})"), Code::Missing, "$.elements[0].type"},
      {"unknown element", with(R"({"type": "barcode", "data": "1"})"), Code::Unknown,
       "$.elements[0].type"},
      {"unknown field", with(R"({"type": "line", "box": [0, 0, 5, 5], "colour": "red"})"),
       Code::Unknown, "$.elements[0].colour"},
      {"missing field", with(R"({"type": "icon", "value": "home", "x": 3})"), Code::Missing,
       "$.elements[0].y"},
      {"wrong type", with(R"({"type": "text", "value": "a", "x": "left", "y": 0})"), Code::Type,
       "$.elements[0].x"},
      {"fraction for a whole number", with(R"({"type": "text", "value": "a", "x": 1.5})"),
       Code::Type, "$.elements[0].x"},
      {"short box", with(R"({"type": "rectangle", "box": [0, 0, 5]})"), Code::Range,
       "$.elements[0].box"},
      {"box corner of the wrong type", with(R"({"type": "rectangle", "box": [0, 0, "5", 5]})"),
       Code::Type, "$.elements[0].box[2]"},
      {"box upside down", with(R"({"type": "rectangle", "box": [0, 9, 5, 5]})"), Code::Range,
       "$.elements[0].box"},
      {"huge coordinate", with(R"({"type": "rectangle", "box": [0, 0, 100000000, 5]})"),
       Code::Limit, "$.elements[0].box[2]"},
      {"huge size", with(R"({"type": "text", "value": "a", "size": 100000})"), Code::Limit,
       "$.elements[0].size"},
      {"size too large", with(R"({"type": "text", "value": "a", "size": 1000})"), Code::Range,
       "$.elements[0].size"},
      {"number past any panel", with(R"({"type": "plot", "box": [0, 0, 9, 9], "values": [1e300]})"),
       Code::Limit, "$.elements[0].values[0]"},
      {"number past a double", with(R"({"type": "plot", "box": [0, 0, 9, 9], "values": [1e400]})"),
       Code::Limit, "$.elements[0].values[0]"},
      {"value past a double", R"({"values": {"big": -1e999}, "elements": []})", Code::Limit,
       "$.values.big"},
      {"document past a double", "1e400", Code::Limit, "$"},
      {"auto size with no box", with(R"({"type": "text", "value": "a", "size": "auto"})"),
       Code::Range, "$.elements[0].size"},
      {"bad anchor", with(R"({"type": "text", "value": "a", "anchor": "top"})"), Code::Range,
       "$.elements[0].anchor"},
      {"bad colour", with(R"({"type": "text", "value": "a", "color": "red"})"), Code::Range,
       "$.elements[0].color"},
      {"bad font", with(R"({"type": "text", "value": "a", "font": 13})"), Code::Range,
       "$.elements[0].font"},
      {"stray brace", with(R"({"type": "text", "value": "{temp"})"), Code::Range,
       "$.elements[0].value"},
      {"bad placeholder format", with(R"({"type": "text", "value": "{temp:.1q}"})"), Code::Range,
       "$.elements[0].value"},
      {"bad ecc", with(R"({"type": "qrcode", "data": "a", "x": 0, "y": 0, "ecc": "X"})"),
       Code::Range, "$.elements[0].ecc"},
      {"circle centre off the panel", with(R"({"type": "circle", "x": 400, "y": 5, "radius": 3})"),
       Code::Range, "$.elements[0].x"},
      {"plot max not above min",
       with(R"({"type": "plot", "box": [0, 0, 9, 9], "values": [1], "min": 5, "max": 5})"),
       Code::Range, "$.elements[0].max"},
      {"progress value not a number or placeholder",
       with(R"({"type": "progress", "box": [0, 0, 9, 9], "value": "half"})"), Code::Type,
       "$.elements[0].value"},
      {"picture with neither file nor data", with(R"({"type": "picture"})"), Code::Missing,
       "$.elements[0].data"},
      {"picture file where files are not allowed",
       with(R"({"type": "picture", "file": "/etc/passwd"})"), Code::NotAllowed,
       "$.elements[0].file"},
      {"picture option out of range",
       with(R"({"type": "picture", "data": "AA==", "dither": "sparkle"})"), Code::Range,
       "$.elements[0].dither"},
      {"picture box past the bound",
       with(R"({"type": "picture", "data": "AA==", "box": [-4096, -4096, 4096, 4096]})"),
       Code::Limit, "$.elements[0].box"},
      {"pictures past their total",
       with(repeat(R"({"type": "picture", "data": "AA==", "box": [0, 0, 1023, 1023]},)", 4) +
            R"({"type": "picture", "data": "AA=="})"),
       Code::Limit, "$.elements[4].box"},
      {"value of a list of strings", R"({"values": {"a": ["x"]}, "elements": []})", Code::Type,
       "$.values.a[0]"},
      {"value of an object", R"({"values": {"a": {}}, "elements": []})", Code::Type, "$.values.a"},
      {"string past the bound",
       with(R"({"type": "text", "value": ")" + std::string(5000, 'a') + "\"}"), Code::Limit,
       "$.elements[0].value"},
      {"100,000 elements", many, Code::Limit, "$.elements"},
      {"deep nesting",
       R"({"elements": [{"type": "line", "box": )" + repeat("[", 100000) + repeat("]", 100000) +
           "}]}",
       Code::Limit, "$.elements[0].box[0][0][0][0][0][0][0][0][0][0][0][0][0]"},
      {"deep nesting in TOML", "elements = " + repeat("[", 40) + repeat("]", 40), Code::Limit,
       "$.elements[0][0][0][0][0][0][0][0][0][0][0][0][0][0][0]", Format::Toml},
      {"a document past the bound", std::string(epd29::layout::kMaxDocumentBytes + 1, ' '),
       Code::Limit, "$"},
  };
}

}  // namespace layouttest

#endif
