// Writes the layout fuzz target's first inputs (layout_input.h): the example signs with
// values of their own and at other moments, the documents the layout tests refuse, and one
// small document for each element type and its options that the examples leave out.
//   epd_fuzz_layout_seeds EXAMPLES_DIR CORPUS_DIR
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/layout_input.h"
#include "picture/picture.h"
#include "tests/layout_broken.h"

namespace {

// The run's -max_len: a longer seed would be cut at it, and the bounds it tests are past it.
constexpr std::size_t kMaxSeed = 65536;

std::string base64(const std::vector<uint8_t>& bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) n |= uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += digits[n >> 18 & 63];
    out += digits[n >> 12 & 63];
    out += i + 1 < bytes.size() ? digits[n >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? digits[n & 63] : '=';
  }
  return out;
}

// A 12 x 8 checkerboard as a PNG in base64, for a picture element's data.
std::string small_png() {
  picture::View view;
  view.width = 12;
  view.height = 8;
  for (int y = 0; y < 8; y++) {
    for (int x = 0; x < 12; x++) view.white.push_back((x / 3 + y / 2) % 2);
  }
  return base64(picture::encode_png(view));
}

std::string elements(const std::string& list, const std::string& top = "") {
  return "{" + top + R"("elements": [)" + list + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: epd_fuzz_layout_seeds EXAMPLES_DIR CORPUS_DIR\n";
    return 2;
  }
  const std::string examples = argv[1], corpus = argv[2];
  int written = 0;
  auto seed = [&](const std::string& name, const fuzzlayout::Input& in) {
    const std::string bytes = fuzzlayout::encode(in);
    if (bytes.size() > kMaxSeed) return;
    std::ofstream out(corpus + "/seed-" + name, std::ios::binary);
    out << bytes;
    written += out ? 1 : 0;
  };

  // The examples: as they are, with two of their values set (one a number, one words that
  // wrap), and at moments that cross a day, a change of daylight saving time and a year.
  for (const char* name : {"weather.json", "room.toml", "badge.json", "status.json"}) {
    std::ifstream file(examples + "/" + name, std::ios::binary);
    fuzzlayout::Input in;
    in.document.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (in.document.empty()) {
      std::cerr << examples << "/" << name << ": cannot be read\n";
      return 1;
    }
    in.toml = epd29::layout::format_of(name) == epd29::layout::Format::Toml;
    seed(name, in);
    epd29::layout::Layout layout;
    if (!layout.parse(in.document,
                      in.toml ? epd29::layout::Format::Toml : epd29::layout::Format::Json)) {
      std::cerr << name << ": not a layout\n";
      return 1;
    }
    const std::vector<std::string>& names = layout.names();
    if (!names.empty()) in.values.push_back({names.front(), "-3.25"});
    if (names.size() > 1) in.values.push_back({names.back(), "Zwölf Wörter, die umbrechen müssen"});
    in.offset = 86400 * 84 - 9 * 3600 + 30;  // 2027-03-28 00:41:30 in Berlin, before 2 am
    seed(std::string(name) + "-values", in);
    in.values.clear();
    in.offset = 86400 * 362 + 14 * 3600 + 18 * 60 + 59;  // 2027-12-31 23:59:59 in Berlin
    seed(std::string(name) + "-year", in);
  }

  // What the layout tests refuse, within the seeds' length.
  int broken = 0;
  for (const layouttest::Broken& b : layouttest::broken_documents()) {
    fuzzlayout::Input in;
    in.toml = b.format == epd29::layout::Format::Toml;
    in.document = b.document;
    seed("broken-" + std::to_string(broken++), in);
  }

  // Each element type with the fields the examples do not use.
  const struct {
    const char* name;
    std::string document;
    bool toml;
  } extra[] = {
      {"picture",
       elements(R"({"type": "picture", "data": ")" + small_png() +
                R"(", "box": [10, 10, 60, 40], "fit": "cover", "dither": "atkinson",
                              "invert": true, "rotate": 90})"),
       false},
      {"picture-url",
       elements(R"({"type": "picture", "data": "data:image/png;base64,)" + small_png() +
                    R"(", "threshold": 100})",
                R"("orientation": "portrait", )"),
       false},
      {"qrcode",
       elements(R"({"type": "qrcode", "data": "{url}", "x": 148, "y": 64,
                              "anchor": "mm", "size": 100, "ecc": "H", "version": 3, "border": 0})",
                R"("values": {"url": "https://example.org/?q=1"}, )"),
       false},
      {"progress",
       elements(R"({"type": "progress", "box": [4, 4, 200, 30], "value": "{v}",
                                "min": "{lo}", "max": 50, "label": "{v:05.1f} of {lo:d}",
                                "outline": false, "font": 16})",
                R"("values": {"v": 12.5, "lo": -10}, )"),
       false},
      {"plot", elements(R"({"type": "plot", "box": [0, 0, 295, 127], "values": [3, -1, 4, 1e3, 5],
                            "width": 5, "mark_last": false, "baseline": 2},
                           {"type": "plot", "box": [10, 10, 10, 10], "values": [7]})"),
       false},
      {"shapes",
       elements(R"({"type": "circle", "x": 0, "y": 127, "radius": 4096, "width": 64,
                              "fill": "white", "outline": "black"},
                             {"type": "rectangle", "box": [-4096, -4096, 4096, 4096],
                              "radius": 148, "width": 64, "fill": true},
                             {"type": "line", "box": [300, -20, -5, 140], "width": 7,
                              "color": "white"})",
                R"("background": "black", )"),
       false},
      {"text",
       elements(R"({"type": "text", "value": "{a:.0%} {{b}} {c:e}\nzwei\tZeilen",
                            "box": [-10, 100, 40, 4096], "size": "auto", "max_lines": 1,
                            "align": "right", "valign": "bottom"},
                           {"type": "text", "value": "Built-in {a}", "x": 148, "y": 64,
                            "anchor": "ms", "font": 24, "align": "center"},
                           {"type": "icon", "value": "{icon}", "x": -50, "y": 500, "anchor": "rb",
                            "size": 200})",
                R"("values": {"a": 0.256, "c": 1e15, "icon": "nope"}, "font": "serif", )"),
       false},
      {"time",
       elements(R"({"type": "time", "format": "%S %Z %-I%p %A %B %Y %s %%", "x": 0,
                            "y": 0, "font": 8}, {"type": "time", "format": "{fmt}", "box":
                            [0, 64, 295, 127], "size": "auto"})",
                R"("values": {"fmt": "%H:%M:%S"}, )"),
       false},
      {"toml", R"(orientation = "portrait"
background = "white"
[values]
load = [1.5, 2, 0.25]
[[elements]]
type = "plot"
box = [0, 0, 127, 60]
values = "{load}"
min = 0
max = 3
[[elements]]
type = "progress"
box = [0, 70, 127, 90]
value = "{pct}"
label = "{pct:3d}%"
)",
       true},
  };
  for (const auto& e : extra) {
    fuzzlayout::Input in;
    in.toml = e.toml;
    in.document = e.document;
    in.values = {{"pct", "42"}, {"v", "not a number"}, {"bad name", "x"}};
    seed(e.name, in);
  }
  std::cout << written << " seeds in " << corpus << "\n";
  return written > 0 ? 0 : 1;
}
