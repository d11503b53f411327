// The run report: index.html beside the frame pictures, written at the end of a program run.
// Plain HTML and CSS that a browser shows offline, with no script: every frame in the order
// shown with its number, kind, time and refresh duration, the windows a partial refresh
// updated outlined on its picture, then the SPI traffic and the protocol violations.
#include <cstdio>
#include <string>

#include "internal.h"

namespace vpanel::detail {

namespace {

// Pictures are shown at twice their size, drawn as sharp pixels, each in a blue border so that
// a white frame shows too.
constexpr int kShown = 2;

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string seconds(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
  return text;
}

const char kStyle[] = R"(
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #222; background: #f4f4f0; }
h1 { font-size: 1.4em; }
.frames { display: flex; flex-wrap: wrap; gap: 1.2em; }
figure { margin: 0; padding: 0.6em; background: #fff; border: 1px solid #ccc; }
figcaption { margin-bottom: 0.4em; }
.picture { position: relative; width: 592px; height: 256px; border: 2px solid #2a7ab0; }
.picture img { display: block; width: 100%; height: 100%; image-rendering: pixelated; }
.window { position: absolute; box-sizing: border-box; border: 2px solid #e03020; }
.missing { color: #a00; }
table { border-collapse: collapse; background: #fff; }
td, th { border: 1px solid #ccc; padding: 0.2em 0.6em; text-align: left; }
)";

std::string figure(const Frame& frame, std::size_t number, int rotate) {
  const bool quarter = rotate == 90 || rotate == 270;
  // Turned a quarter, the picture is portrait; otherwise it keeps the class's size.
  const std::string size = !quarter
                               ? ""
                               : " style=\"width:" + std::to_string(kPreviewHeight * kShown) +
                                     "px;height:" + std::to_string(kPreviewWidth * kShown) + "px\"";
  char caption[160];
  std::snprintf(caption, sizeof caption,
                "<b>%02zu</b> %s &middot; at %s &middot; refresh %s &middot; record #%zu", number,
                frame_kind_name(frame.kind), seconds(frame.time_ns).c_str(),
                seconds(frame.refresh_ns).c_str(), frame.event);
  std::string html = "<figure id=\"frame-" + std::to_string(number) + "\" class=\"" +
                     frame_kind_name(frame.kind) + "\">\n<figcaption>" + caption +
                     "</figcaption>\n<div class=\"picture\"" + size + ">";
  if (frame.file.empty()) {
    html += "<p class=\"missing\">picture not written</p>";
  } else {
    html += "<img src=\"" + escaped(base_name(frame.file)) + "\" alt=\"frame " +
            std::to_string(number) + "\">";
  }
  // A window of RAM rows y_low..y_high and X bytes x_low..x_high is, in the view, columns
  // 295 - y_high .. 295 - y_low and lines 8 * x_low .. 8 * x_high + 7.
  // With EPD_SIM_ROTATE the window turns with the picture.
  if (frame.partial) {
    for (const RamWindow& w : frame.windows) {
      const int c0 = kRamRows - 1 - w.y_high, l0 = w.x_low * 8;
      const int cw = w.y_high - w.y_low + 1, lh = (w.x_high - w.x_low + 1) * 8;
      int left = c0, top = l0, width = cw, height = lh;
      if (rotate == 90) left = kPreviewHeight - l0 - lh, top = c0, width = lh, height = cw;
      if (rotate == 180) left = kPreviewWidth - c0 - cw, top = kPreviewHeight - l0 - lh;
      if (rotate == 270) left = l0, top = kPreviewWidth - c0 - cw, width = lh, height = cw;
      char box[160];
      std::snprintf(box, sizeof box,
                    "<div class=\"window\" style=\"left:%dpx;top:%dpx;width:%dpx;height:%dpx\">"
                    "</div>",
                    left * kShown, top * kShown, width * kShown, height * kShown);
      html += box;
    }
  }
  return html + "</div>\n</figure>\n";
}

}  // namespace

bool write_report(std::string& file) {
  const State& s = state();
  std::string dir = s.config.out_dir;
  if (dir.back() != '/') dir += '/';
  const std::string path = dir + "index.html";

  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Virtual panel run</title>\n<style>" +
      std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>Virtual panel run</h1>\n";
  html += "<h2>Frames</h2>\n";
  if (s.frames.empty()) html += "<p>No frames shown.</p>\n";
  html += "<div class=\"frames\">\n";
  for (std::size_t i = 0; i < s.frames.size(); i++)
    html += figure(s.frames[i], i + 1, s.config.rotate);
  html += "</div>\n<h2>SPI traffic</h2>\n<table>\n";
  html += "<tr><th>transfers</th><td id=\"spi-transfers\">" + std::to_string(s.spi_transfers) +
          "</td></tr>\n<tr><th>bytes</th><td id=\"spi-bytes\">" + std::to_string(s.spi_bytes) +
          "</td></tr>\n</table>\n<h2>Protocol violations</h2>\n";
  if (s.violations.empty()) {
    html += "<p id=\"violations\">None.</p>\n";
  } else {
    html += "<table id=\"violations\">\n<tr><th>record</th><th>what</th></tr>\n";
    for (const Violation& v : s.violations) {
      html +=
          "<tr><td>#" + std::to_string(v.event) + "</td><td>" + escaped(v.what) + "</td></tr>\n";
    }
    html += "</table>\n";
    if (s.violation_count > s.violations.size()) {
      html +=
          "<p>... and " + std::to_string(s.violation_count - s.violations.size()) + " more.</p>\n";
    }
  }
  if (!s.file_problems.empty()) {
    html += "<h2>Files</h2>\n<ul>\n";
    for (const std::string& p : s.file_problems) html += "<li>" + escaped(p) + "</li>\n";
    html += "</ul>\n";
  }
  html += "</body>\n</html>\n";

  std::string error;
  const bool written = replace_file(
      path,
      [&](std::FILE* out) { return std::fwrite(html.data(), 1, html.size(), out) == html.size(); },
      &error);
  if (!written) {
    report_file_problem("cannot write the run report " + path + " (" + error + ")");
    return false;
  }
  file = path;
  return true;
}

}  // namespace vpanel::detail
