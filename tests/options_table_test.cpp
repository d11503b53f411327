// The settings table: each kind of value parsed strictly, with the very message every front end
// gives for a bad one, and a good one set where its row says.
#include <gtest/gtest.h>

#include <string>

#include "options/options.h"

namespace {

using epd29::options::FlagForm;
using epd29::options::Look;
using epd29::options::Taken;

// Each row goes through take() alone and has to come back as Bad with its message matched in full,
// so rewording a message or moving a limit in the settings table means changing the row here too.
TEST(OptionTable, BadValuesGetWhatTheSettingAccepts) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;  // after "NAME 'TEXT': "
  };
  // Several rows hold text that a lenient number parser would accept: "090" equals 90, "+5" lies
  // within -100 to 100, and "1e1" equals 10, the top of sharpen's range. Others sit one step
  // outside a limit, such as 256, -101 and 1000001. An empty font gets a message of its own,
  // different from the one for a number that is no built-in size.
  const Case cases[] = {
      {"rotate", "45", "use 0, 90, 180 or 270"},
      {"rotate", "090", "use 0, 90, 180 or 270"},
      {"fit", "fill", "use contain, cover or stretch"},
      {"dither", "floyd", "use auto, refined, fs, atkinson, ordered or threshold"},
      {"gravity", "up", "use attention, center, north, south, east or west"},
      {"scale", "big", "use auto, smooth or sharp"},
      {"threshold", "256", "use a whole number from 0 to 255"},
      {"brightness", "+5", "use a whole number from -100 to 100"},
      {"contrast", "-101", "use a whole number from -100 to 100"},
      {"gamma", "0", "use a number from 0.1 to 10"},
      {"sharpen", "1e1", "use a number from 0 to 10"},
      {"size", "5", "use auto or a whole number of pixels from 6 to 1024"},
      {"size", "Auto", "use auto or a whole number of pixels from 6 to 1024"},
      {"margin", "101", "use a whole number of pixels from 0 to 100"},
      {"line-spacing", "4.5", "use a number from 0.5 to 4"},
      {"align", "centre", "use left, center or right"},
      {"valign", "center", "use top, middle or bottom"},
      {"font", "10", "use 8, 12, 16, 20 or 24 for a built-in font, or a font family or file"},
      {"font", "012", "use 8, 12, 16, 20 or 24 for a built-in font, or a font family or file"},
      {"font", "", "use a font family, a font file, or 8, 12, 16, 20 or 24"},
      {"refresh", "slow", "use auto, full, fast or partial"},
      {"full-every", "-1", "use a whole number from 0 (never) to 1000000"},
      {"full-every", "1000001", "use a whole number from 0 (never) to 1000000"},
      {"portrait", "yes", "use true or false"},
      {"no-autorotate", "", "use true or false"},
  };
  for (const Case& c : cases) {
    // A new Look and error for each row keep one row's outcome from reaching the next.
    Look look;
    std::string error;
    EXPECT_EQ(epd29::options::take(look, c.name, c.text, FlagForm::Words, error), Taken::Bad)
        << c.name << " " << c.text;
    // For the first row this builds "rotate '45': use 0, 90, 180 or 270"; with FlagForm::Words the
    // name stands without dashes.
    EXPECT_EQ(error, std::string(c.name) + " '" + c.text + "': " + c.message);
  }
  Look look;
  std::string error;
  // A name that is no setting gives No rather than Bad, so a caller can tell an unknown name from
  // a refused value.
  EXPECT_EQ(epd29::options::take(look, "colour", "red", FlagForm::Words, error), Taken::No);
}

TEST(OptionTable, GoodValuesAreSetWhereTheirRowSays) {
  struct Case {
    const char* name;
    const char* text;
    // A plain function pointer, so the lambdas in the table must capture nothing; each reads all
    // it needs from the Look it is given.
    bool (*holds)(const Look& look);
  };
  // Some values are stored in another form than they are written: size "auto" becomes 0,
  // "no-autorotate" set to true clears autorotate, and a font family leaves font at 0 while "16"
  // sets the number and the name sans-serif. Comparing fractions with == works because 2.5 and 0.5
  // are exact in binary.
  const Case cases[] = {
      {"rotate", "270", [](const Look& l) { return l.picture.rotate == 270; }},
      {"fit", "stretch", [](const Look& l) { return l.picture.fit == picture::Fit::Stretch; }},
      {"dither", "fs",
       [](const Look& l) { return l.picture.dither == picture::Dither::FloydSteinberg; }},
      {"threshold", "0", [](const Look& l) { return l.picture.threshold == 0; }},
      {"gamma", "2.5", [](const Look& l) { return l.picture.gamma == 2.5; }},
      {"brightness", "-20", [](const Look& l) { return l.picture.brightness == -20; }},
      {"no-autorotate", "true", [](const Look& l) { return !l.picture.autorotate; }},
      {"auto-levels", "true", [](const Look& l) { return l.picture.auto_levels; }},
      {"invert", "false", [](const Look& l) { return !l.picture.invert; }},
      {"font", "16", [](const Look& l) { return l.font == 16 && l.font_name == "sans-serif"; }},
      {"font", "DejaVu Serif",
       [](const Look& l) { return l.font == 0 && l.font_name == "DejaVu Serif"; }},
      {"size", "auto", [](const Look& l) { return l.style.size == 0; }},
      {"size", "1024", [](const Look& l) { return l.style.size == 1024; }},
      {"align", "center",
       [](const Look& l) {
         // One setting fills two fields of different enum types, one for pictures and one for
         // text, so both are checked.
         return l.align == picture::Align::Center && l.style.align == epd29::text::Align::Center;
       }},
      {"valign", "bottom",
       [](const Look& l) { return l.style.valign == epd29::text::VAlign::Bottom; }},
      {"margin", "0", [](const Look& l) { return l.style.margin == 0; }},
      {"line-spacing", "0.5", [](const Look& l) { return l.style.line_spacing == 0.5; }},
      {"refresh", "fast", [](const Look& l) { return l.refresh == epd29::Refresh::Fast; }},
      {"refresh", "full", [](const Look& l) { return l.refresh == epd29::Refresh::Full; }},
      {"full-every", "0", [](const Look& l) { return l.full_every == 0; }},
  };
  for (const Case& c : cases) {
    Look look;
    std::string error;
    // A refused row ends the test here, before holds() could judge a Look that was never set.
    ASSERT_EQ(epd29::options::take(look, c.name, c.text, FlagForm::Words, error), Taken::Yes)
        << error;
    EXPECT_TRUE(c.holds(look)) << c.name << " " << c.text;
  }
  // auto takes back a refresh set before.
  Look look;
  std::string error;
  // Set first, so that an empty refresh afterwards shows that "auto" cleared it and not merely
  // that it was never touched.
  look.refresh = epd29::Refresh::Partial;
  ASSERT_EQ(epd29::options::take(look, "refresh", "auto", FlagForm::Words, error), Taken::Yes);
  EXPECT_FALSE(look.refresh);
  // On the command line a flag is bare.
  ASSERT_EQ(epd29::options::take(look, "portrait", "", FlagForm::Bare, error), Taken::Yes);
  // Bare turns the empty text into true, while under Words the empty "no-autorotate" in the test
  // above is Bad.
  EXPECT_TRUE(look.picture.portrait);
}

TEST(OptionTable, PictureSettingsAloneForCallersWithoutALook) {
  picture::Options options;
  std::string error;
  EXPECT_EQ(epd29::options::take_picture(options, "gamma", "0", error), Taken::Bad);
  // take_picture() is given no FlagForm, and its message names the setting with leading dashes.
  EXPECT_EQ(error, "--gamma '0': use a number from 0.1 to 10");
  EXPECT_EQ(epd29::options::take_picture(options, "sharpen", "2", error), Taken::Yes);
  EXPECT_EQ(options.sharpen, 2);
  // Text and refresh are no picture's, and neither is the way the panel is turned.
  for (const char* name : {"size", "refresh", "portrait"}) {
    // "auto" is a good value for size and refresh in take(), so No here comes from the name and
    // not from the text.
    EXPECT_EQ(epd29::options::take_picture(options, name, "auto", error), Taken::No) << name;
  }
}

}  // namespace
