// What the layout library's fuzz target makes of its input, shared with the seed generator
// and with the test that replays the inputs it once failed on (fuzz/layout-crashers).
//
// An input is a flags byte (bit 0: the document is TOML; bits 1-2: how many values follow),
// the moment of the render as 4 bytes (seconds after kMoment, little-endian, signed), the
// values (each a name's length in one byte, a value's length in two, then both), and the
// document: the rest. Each run parses the document with files not allowed, as one from the
// network is, into a layout that holds a good one already; a refused document must leave that
// one as it was, and an accepted one is rendered onto a canvas with guard bytes around it,
// with the values set and again with the first taken away, and asked when it changes next.
// A broken promise aborts.
#ifndef EPD_FUZZ_LAYOUT_INPUT_H
#define EPD_FUZZ_LAYOUT_INPUT_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "layout/layout.h"

namespace fuzzlayout {

// 2027-01-03 09:41:00 UTC, the moment the examples are drawn at.
constexpr std::time_t kMoment = 1798969260;
constexpr std::size_t kMaxValues = 3;

struct Input {
  bool toml = false;
  int32_t offset = 0;  // seconds after kMoment
  std::vector<std::pair<std::string, std::string>> values;
  std::string document;
};

inline std::string encode(const Input& in) {
  std::string out;
  const std::size_t n = in.values.size() < kMaxValues ? in.values.size() : kMaxValues;
  out += static_cast<char>((in.toml ? 1 : 0) | (n << 1));
  const uint32_t offset = static_cast<uint32_t>(in.offset);
  for (int i = 0; i < 4; i++) out += static_cast<char>((offset >> (8 * i)) & 0xff);
  for (std::size_t i = 0; i < n; i++) {
    const std::string name = in.values[i].first.substr(0, 255);
    const std::string value = in.values[i].second.substr(0, 65535);
    out += static_cast<char>(name.size());
    out += static_cast<char>(value.size() & 0xff);
    out += static_cast<char>(value.size() >> 8);
    out += name + value;
  }
  return out + in.document;
}

// False for an input too short for its header; lengths past the end are cut to it.
inline bool decode(const uint8_t* data, std::size_t size, Input& in) {
  if (size < 5) return false;
  in.toml = data[0] & 1;
  const std::size_t n = (data[0] >> 1) & 3;
  in.offset = static_cast<int32_t>(static_cast<uint32_t>(data[1]) | uint32_t{data[2]} << 8 |
                                   uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24);
  std::size_t at = 5;
  auto take = [&](std::size_t length) {
    length = length < size - at ? length : size - at;
    std::string s(reinterpret_cast<const char*>(data + at), length);
    at += length;
    return s;
  };
  in.values.clear();
  for (std::size_t i = 0; i < n && at + 3 <= size; i++) {
    const std::size_t name_length = data[at];
    const std::size_t value_length = data[at + 1] | std::size_t{data[at + 2]} << 8;
    at += 3;
    std::string name = take(name_length);
    in.values.emplace_back(std::move(name), take(value_length));
  }
  in.document = take(size - at);
  return true;
}

inline void check(bool ok) {
  if (!ok) std::abort();
}

// The zone every run draws in: one with daylight saving time, so that the next redraw
// crosses its changes.
inline void use_zone() {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
}

// The good layout in place before each input's document: portrait, with values of its own
// and a time, so that any trace of a refused document shows in what it draws.
inline const char* good_document() {
  return R"({"orientation": "portrait", "font": 12, "values": {"who": "good"},
    "elements": [{"type": "text", "value": "{who} {n}", "x": 2, "y": 2},
                 {"type": "time", "format": "%H", "x": 2, "y": 20},
                 {"type": "rectangle", "box": [0, 280, 127, 295], "fill": "black"}]})";
}

// A refusal or a render failure names what is at fault: a code, a JSON path, words.
inline void check_failure(const epd29::layout::Result& r) {
  check(r.code != epd29::layout::Code::Ok);
  check(!r.path.empty() && r.path[0] == '$');
  check(!r.message.empty());
}

// Renders onto a copy of the layout's own canvas whose buffer has guard bytes either side,
// and checks that they are untouched; the frame drawn is returned.
inline std::vector<uint8_t> render_guarded(epd29::layout::Layout& layout,
                                           epd29::text::Engine& engine, std::time_t now) {
  constexpr std::size_t kGuard = 4096;
  constexpr uint8_t kFill = 0xA5;
  const epd29::Canvas canvas = layout.canvas();
  std::vector<uint8_t> buffer(kGuard + canvas.size() + kGuard, kFill);
  std::memcpy(buffer.data() + kGuard, canvas.data(), canvas.size());
  CanvasDesc record = canvas.record();
  record.Buffer = buffer.data() + kGuard;
  epd29::CanvasView view(record);
  const epd29::layout::Result r = layout.render(view, engine, now);
  if (!r) check_failure(r);
  for (std::size_t i = 0; i < kGuard; i++) {
    check(buffer[i] == kFill && buffer[kGuard + canvas.size() + i] == kFill);
  }
  return std::vector<uint8_t>(buffer.begin() + kGuard, buffer.end() - kGuard);
}

// When the layout is due again: never (0), or after `now` and within a year and a day.
inline void check_next(const epd29::layout::Layout& layout, std::time_t now) {
  const std::time_t next = layout.next_redraw(now);
  check(next == 0 || (next > now && next - now <= 367 * 86400));
}

// What a run came to: the parse's words ("" for accepted) and each frame drawn after it, so
// that two runs of one input can be compared.
struct Outcome {
  std::string parsed;
  std::vector<std::vector<uint8_t>> frames;
  bool operator==(const Outcome& o) const { return parsed == o.parsed && frames == o.frames; }
};

inline Outcome run(epd29::text::Engine& engine, const uint8_t* data, std::size_t size) {
  using epd29::layout::Code;
  using epd29::layout::Layout;
  Outcome outcome;
  Input in;
  if (!decode(data, size, in)) return outcome;
  const std::time_t now = kMoment + in.offset;

  static const Layout good = [] {
    Layout layout;
    check(static_cast<bool>(layout.parse(good_document(), epd29::layout::Format::Json)));
    return layout;
  }();
  Layout layout = good;
  layout.set_warn([](const std::string& note) { check(!note.empty()); });
  for (const auto& [name, value] : in.values) {
    const epd29::layout::Result r = layout.set(name, value);
    check(r || r.code == Code::Range || r.code == Code::Limit);
  }
  const auto values = layout.values();
  const std::vector<uint8_t> before = render_guarded(layout, engine, now);

  const epd29::layout::Result parsed = layout.parse(
      in.document, in.toml ? epd29::layout::Format::Toml : epd29::layout::Format::Json);
  if (!parsed) {
    check_failure(parsed);
    outcome.parsed = parsed.text();
    // The good layout is still the one in place, all of it.
    check(layout.portrait() && layout.width() == good.width() && layout.names() == good.names());
    check(layout.values() == values);
    check(layout.next_redraw(now) == good.next_redraw(now));
    check(render_guarded(layout, engine, now) == before);
    return outcome;
  }
  check(layout.width() * layout.height() == 296 * 128);
  outcome.frames.push_back(render_guarded(layout, engine, now));
  check_next(layout, now);
  if (!in.values.empty()) {
    layout.unset(in.values.front().first);
    outcome.frames.push_back(render_guarded(layout, engine, now));
  }
  for (const std::string& name : layout.missing()) check(layout.values().count(name) == 0);
  return outcome;
}

}  // namespace fuzzlayout

#endif
