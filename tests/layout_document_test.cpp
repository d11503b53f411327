// Layout documents as they are read: what is refused (with its code and JSON path), TOML as
// JSON, placeholders and their formats, values from the document and the caller, and when a
// time element must be drawn again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layout_broken.h"
#include "layout_testing.h"

namespace {

using epd29::layout::Code;
using epd29::layout::Format;
using epd29::layout::Layout;
using epd29::layout::Result;
using epd29::layout::Source;
using layouttest::with;

// Feeds documents to Layout::parse and checks the Result, then what the accepted ones leave
// behind: names, values, missing placeholders, pixels and the next redraw time. Broken documents
// go through a fresh Layout per row, and the refusal's text must start with the path, a colon and
// a space. Values come in two layers, the document's and the caller's: set() covers the document's
// value and unset() uncovers it again. The time zone belongs to the whole process, so the test
// that switches it puts UTC back at its end.
TEST(LayoutDocument, EachBrokenDocumentIsRefusedWithItsPath) {
  for (const layouttest::Broken& c : layouttest::broken_documents()) {
    Layout layout;
    const Result r = layout.parse(c.document, c.format);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.text();
    EXPECT_EQ(r.path, c.path) << c.what << ": " << r.text();
    EXPECT_FALSE(r.message.empty()) << c.what;
    EXPECT_EQ(r.text().rfind(c.path + ": ", 0), 0u) << c.what << ": " << r.text();
  }
}

// The two documents differ in what can be asked afterwards: the first is portrait and waits for
// {who}, the second states no orientation and has no placeholder. Had the refused one replaced the
// first, portrait() and missing() would show it.
TEST(LayoutDocument, ARefusedDocumentLeavesTheLastGoodOne) {
  Layout layout;
  ASSERT_TRUE(layout.parse(
      R"({"orientation": "portrait", "elements": [{"type": "text", "value": "{who}", "x": 0, "y": 0}]})",
      Format::Json));
  EXPECT_FALSE(layout.parse(with(R"({"type": "nope"})"), Format::Json));
  EXPECT_TRUE(layout.portrait());
  EXPECT_EQ(layout.missing(), std::vector<std::string>{"who"});
}

TEST(LayoutDocument, FilesOnlyFromAFileOrTheCommandLine) {
  const std::string doc = with(R"({"type": "picture", "file": "logo.png"})");
  Layout layout;
  EXPECT_EQ(layout.parse(doc, Format::Json).code, Code::NotAllowed);
  // With no Source given, a file field is refused while parsing; files = true is the permission.
  // Nothing is rendered, so the picture itself plays no part.
  Source source;
  source.files = true;
  EXPECT_TRUE(layout.parse(doc, Format::Json, source));
}

TEST(LayoutDocument, TomlIsTheSameDocumentAsJson) {
  layouttest::utc();
  const std::string json = R"({
    "font": 16, "values": {"room": "2.14", "load": [1, 3, 2]},
    "elements": [
      {"type": "rectangle", "box": [0, 0, 295, 20], "fill": "black"},
      {"type": "text", "value": "Room {room}", "x": 4, "y": 2, "color": "white"},
      {"type": "plot", "box": [200, 40, 290, 120], "values": "{load}"}
    ]})";
  // Order matters in TOML: font has to stand before [values], because a key after a table header
  // belongs to that table. Each [[elements]] header appends one more element, so the drawing order
  // matches the JSON array.
  const std::string toml = R"(font = 16
[values]
room = "2.14"
load = [1, 3, 2]
[[elements]]
type = "rectangle"
box = [0, 0, 295, 20]
fill = "black"
[[elements]]
type = "text"
value = "Room {room}"
x = 4
y = 2
color = "white"
[[elements]]
type = "plot"
box = [200, 40, 290, 120]
values = "{load}"
)";
  epd29::text::Engine engine;
  Layout a, b;
  ASSERT_TRUE(a.parse(json, Format::Json));
  const Result parsed = b.parse(toml, Format::Toml);
  ASSERT_TRUE(parsed) << parsed.text();
  epd29::Canvas ca = a.canvas(), cb = b.canvas();
  ASSERT_TRUE(a.render(ca, engine, layouttest::kNow));
  ASSERT_TRUE(b.render(cb, engine, layouttest::kNow));
  EXPECT_TRUE(
      layouttest::same(layouttest::view_of(cb, false), layouttest::view_of(ca, false), "toml"));
  // Two blank frames would also be equal, so this asks for real ink: the black rectangle covers
  // 296 by 21 pixels, 6216 before the white text is taken out.
  EXPECT_GT(layouttest::ink_box(layouttest::view_of(ca, false)).pixels, 300);
  EXPECT_EQ(epd29::layout::format_of("sign.TOML"), Format::Toml);
  EXPECT_EQ(epd29::layout::format_of("sign.json"), Format::Json);
  // A .toml in a folder name does not count, and a name without an extension is read as JSON.
  EXPECT_EQ(epd29::layout::format_of("dir.toml/sign"), Format::Json);
}

TEST(LayoutDocument, PlaceholderFormats) {
  struct Case {
    const char* value;
    const char* format;
    const char* shown;  // nullptr: refused
  };
  // Rounding and signs are the subtle rows: d rounds 7.6 to 8 and does not truncate, % multiplies
  // first, so 0.256 is 25.6 and then 26%, and -0.04 rounds to 0.0 with no minus sign. Text passes
  // with an empty format but is refused by a numeric one, as are nan and an empty value.
  const std::vector<Case> cases = {
      {"21.46", "", "21.46"},  {"21.46", ".1f", "21.5"},
      {"21.46", ".0f", "21"},  {"7", "03d", "007"},
      {"7.6", "d", "8"},       {"0.256", ".0%", "26%"},
      {"-0.04", ".1f", "0.0"}, {"1234.5", ".2e", "1.23e+03"},
      {"21", "5.1f", " 21.0"}, {"warm", ".1f", nullptr},
      {"21", ".1q", nullptr},  {"21", "1.", nullptr},
      {"nan", ".1f", nullptr}, {"", "d", nullptr},
      {"warm", "", "warm"},
  };
  for (const Case& c : cases) {
    // A marker, so that the check below can tell a refusal that leaves out alone from one that
    // clears or half fills it.
    std::string out = "untouched";
    const bool ok = epd29::layout::format_value(c.value, c.format, out);
    EXPECT_EQ(ok, c.shown != nullptr) << c.value << " :" << c.format;
    EXPECT_EQ(out, c.shown ? c.shown : "untouched") << c.value << " :" << c.format;
  }
}

TEST(LayoutDocument, ValuesComeFromTheDocumentAndTheCallerAndAMissingOneIsADashReportedOnce) {
  layouttest::utc();
  std::vector<std::string> warnings;
  Layout layout;
  layout.set_warn([&](const std::string& m) { warnings.push_back(m); });
  const std::string doc = R"({"font": 16, "values": {"temp": 20, "unit": "C"},
    "elements": [{"type": "text", "value": "{temp:.1f} {unit} {{x}} {wind}", "x": 0, "y": 0}]})";
  ASSERT_TRUE(layout.parse(doc, Format::Json));
  EXPECT_EQ(layout.names(), (std::vector<std::string>{"temp", "unit", "wind"}));
  EXPECT_EQ(layout.missing(), std::vector<std::string>{"wind"});
  ASSERT_TRUE(layout.set("temp", "21.46"));
  EXPECT_EQ(layout.values().at("temp"), "21.46");

  // The same as the text written out, in the same bitmap font.
  auto shown = [&](const std::string& text) {
    // The text goes through the placeholder parser here as well, so {{x}} is treated alike on both
    // sides of the comparison.
    Layout plain;
    EXPECT_TRUE(plain.parse(R"({"font": 16, "elements": [{"type": "text", "value": ")" + text +
                                R"(", "x": 0, "y": 0}]})",
                            Format::Json));
    epd29::text::Engine engine;
    epd29::Canvas canvas = plain.canvas();
    EXPECT_TRUE(plain.render(canvas, engine, layouttest::kNow));
    return layouttest::view_of(canvas, false);
  };
  epd29::text::Engine engine;
  epd29::layout::Report report;
  // Two renders with one Report: the warning for {wind} comes once for the layout, while the
  // report names it on both rounds without piling up.
  for (int round = 0; round < 2; round++) {
    epd29::Canvas canvas = layout.canvas();
    ASSERT_TRUE(layout.render(canvas, engine, layouttest::kNow, &report));
    EXPECT_TRUE(layouttest::same(layouttest::view_of(canvas, false), shown("21.5 C {{x}} -"),
                                 "placeholders"));
    EXPECT_EQ(report.missing, std::vector<std::string>{"wind"});
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"no value for {wind}: shown as a dash"});

  ASSERT_TRUE(layout.set("wind", "3 m/s"));
  EXPECT_TRUE(layout.missing().empty());
  layout.unset("temp");
  EXPECT_EQ(layout.values().at("temp"), "20");

  for (const char* bad : {"", "1st", "a b", "a{b}"}) {
    EXPECT_EQ(layout.set(bad, "1").code, Code::Range) << bad;
  }
  EXPECT_EQ(layout.set("long", std::string(5000, 'x')).code, Code::Limit);
}

TEST(LayoutDocument, NextRedrawIsWhenTheTimeTextChanges) {
  struct Case {
    const char* zone;
    const char* format;
    const char* at;    // local time of `now`, as strftime %F %T gives it
    const char* next;  // "" for never
  };
  const std::vector<Case> cases = {
      {"UTC", "%H:%M", "2027-01-03 09:41:27", "2027-01-03 09:42:00"},
      {"UTC", "%H:%M:%S", "2027-01-03 09:41:27", "2027-01-03 09:41:28"},
      {"UTC", "%-I %p", "2027-01-03 09:41:27", "2027-01-03 10:00:00"},
      {"UTC", "%A %d", "2027-01-03 23:59:59", "2027-01-04 00:00:00"},
      {"UTC", "%B", "2027-12-31 12:00:00", "2028-01-01 00:00:00"},
      {"UTC", "%Y", "2027-06-01 12:00:00", "2028-01-01 00:00:00"},
      {"UTC", "today", "2027-06-01 12:00:00", ""},
      // The night the clocks go forward: midnight comes 23 hours after the one before.
      {"Europe/Berlin", "%d.%m.", "2027-03-28 00:30:00", "2027-03-29 00:00:00"},
      {"Europe/Berlin", "%H:%M", "2027-03-28 01:59:30", "2027-03-28 03:00:00"},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    Layout layout;
    ASSERT_TRUE(layout.parse(
        with(std::string(R"({"type": "time", "format": ")") + c.format + R"(", "x": 0, "y": 0})"),
        Format::Json));
    std::tm tm{};
    ASSERT_NE(strptime(c.at, "%Y-%m-%d %H:%M:%S", &tm), nullptr);
    // strptime does not work out daylight saving, so -1 makes mktime decide from the zone. The
    // Berlin rows need that: on that night 02:00 becomes 03:00, so from 01:59:30 the next minute
    // is 30 seconds away and reads 03:00:00.
    tm.tm_isdst = -1;
    const std::time_t now = std::mktime(&tm);
    const std::time_t next = layout.next_redraw(now);
    std::string shown;
    // Zero means that the text never changes, and shown then stays empty to match the table.
    if (next != 0) {
      char buffer[32];
      std::tm local{};
      localtime_r(&next, &local);
      std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
      shown = buffer;
    }
    EXPECT_EQ(shown, c.next) << c.zone << " " << c.format << " at " << c.at;
  }
  layouttest::utc();
}

}  // namespace
