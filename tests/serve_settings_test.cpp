// epd serve's options messages, read into the look without a broker: each setting as JSON
// writes it, and a bad one refused with the option table's words, nothing taken.
#include <gtest/gtest.h>

#include <string>

#include "serve/settings.h"

namespace {

using epdtool::serve::Look;
using epdtool::serve::look_from_json;

// Each payload is read into a new Look, so no row leans on an earlier one. Gamma comes once as a
// number and once as a string, and both must end as the same kind of value: "0.5" gives 0.5.
TEST(ServeSettings, OptionsTakeEachSettingAsJsonWritesIt) {
  struct Case {
    const char* payload;
    // A plain function pointer, so the lambdas below cannot capture and judge by the Look alone.
    bool (*holds)(const Look& look);
  };
  const Case cases[] = {
      {R"({"gamma": 1.5})", [](const Look& l) { return l.picture.gamma == 1.5; }},
      {R"({"gamma": "0.5"})", [](const Look& l) { return l.picture.gamma == 0.5; }},
      {R"({"line_spacing": 0.75})", [](const Look& l) { return l.style.line_spacing == 0.75; }},
      {R"({"sharpen": 2.0})", [](const Look& l) { return l.picture.sharpen == 2; }},
      {R"({"rotate": 90, "portrait": true})",
       [](const Look& l) { return l.picture.rotate == 90 && l.picture.portrait; }},
      {R"({"no_autorotate": true})", [](const Look& l) { return !l.picture.autorotate; }},
      {R"({"font": "serif"})",
       [](const Look& l) { return l.font_name == "serif" && l.font_family_only; }},
      {R"({"refresh": "auto", "full_every": 3})",
       [](const Look& l) { return !l.refresh && l.full_every == 3; }},
  };
  for (const Case& c : cases) {
    Look look;
    // With Fast set beforehand, the "auto" row passes only if reading it empties refresh.
    look.refresh = epd29::Refresh::Fast;
    std::string error;
    // Stops the test at the first refused payload, since the check after it needs a Look that was
    // filled.
    ASSERT_TRUE(look_from_json(c.payload, look, error)) << c.payload << ": " << error;
    EXPECT_TRUE(c.holds(look)) << c.payload;
  }
}

TEST(ServeSettings, ABadSettingIsRefusedAndNoneIsTaken) {
  struct Case {
    const char* payload;
    const char* error;
  };
  // A decimal point alone rules out a whole-number setting: margin 4.0 is refused like rotate 1.5,
  // though sharpen takes 2.0 above.
  const Case cases[] = {
      {R"({"dither": "fs", "gamma": 1e-05})",
       "options: gamma '1e-05': use a number from 0.1 to 10"},
      {R"({"dither": "fs", "gamma": 11.5})", "options: gamma '11.5': use a number from 0.1 to 10"},
      {R"({"rotate": 1.5})", "options: rotate must be a string, a whole number or true/false"},
      {R"({"margin": 4.0})", "options: margin must be a string, a whole number or true/false"},
      {R"({"dither": "fs", "portrait": 1})", "options: portrait '1': use true or false"},
      {R"({"colour": "red"})", "options: unknown option 'colour'"},
  };
  for (const Case& c : cases) {
    Look look;
    std::string error;
    EXPECT_FALSE(look_from_json(c.payload, look, error)) << c.payload;
    EXPECT_EQ(error, c.error);
    // Rows pairing a good dither with a bad setting prove all-or-nothing: "fs" must not stay
    // behind when gamma 11.5 fails.
    EXPECT_EQ(look.picture.dither, picture::Dither::Auto) << c.payload;
  }
}

}  // namespace
