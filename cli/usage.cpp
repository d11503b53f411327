/*
 * Holds the commands and their options as constant tables and serves them as lookups and as help
 * text. While the program starts, setting() takes a row of the settings table, filled() writes
 * that row's range, words and default into the help, and kept() stores the result, because an
 * Option holds bare pointers. Groups collect these options and kCommands points to the groups, so
 * a constant must be defined above the ones that read it. Later the find functions return pointers
 * into the tables, and tool_help() and command_help() lay them out through group_lines(),
 * item_lines() and wrap().
 */
#include "cli/usage.h"

#include <cstring>
#include <deque>

#include "options/options.h"
#include "picture/formats.h"

namespace epdtool {
namespace usage {

namespace {

using C = Complete;
namespace settings = epd29::options;

// Text that the options below point into, kept for the program's life.
const char* kept(std::string text) {
  // The list is local to the function so that it exists at the first call, which comes from the
  // initializers of the constants below. A deque leaves its elements in place when one is added at
  // the end; a vector would move them as it grows, and the pointers handed out earlier would
  // dangle.
  static std::deque<std::string> texts;
  texts.push_back(std::move(text));
  return texts.back().c_str();
}

// `help` with its values filled in from the option table's row, so that a range, a list of
// words or a default is written once: {values} ("0, 90, 180 or 270"), {low}, {high}, {word}
// ("auto") and {default}.
std::string filled(const settings::Row& row, const std::string& help) {
  // A row keeps its range in one of two pairs, low and high or low_decimal and high_decimal, and
  // the kind tells which one holds the numbers to print.
  const bool decimal = row.kind == settings::Kind::Decimal;
  // The five texts are built for every row, whether or not its help uses them. A row with no
  // special word has a null `word`, which must become an empty text, since a std::string cannot be
  // made from null.
  const std::pair<const char*, std::string> fields[] = {
      {"{values}", settings::listed(settings::words(row))},
      {"{low}", decimal ? settings::number_text(row.low_decimal) : std::to_string(row.low)},
      {"{high}", decimal ? settings::number_text(row.high_decimal) : std::to_string(row.high)},
      {"{word}", row.word ? row.word : ""},
      {"{default}", row.fallback},
  };
  std::string out;
  // The index moves by a whole key after a match and by one character otherwise. With a low of 0
  // and a high of 50, "{low} to {high}" becomes "0 to 50". Text put in goes straight to `out` and
  // is not searched again, so a value that holds braces stays as it is.
  for (std::size_t at = 0; at < help.size();) {
    bool done = false;
    // Every field starts with '{': the rest of the text is copied as it is, with no search,
    // since every command (--version too) builds these texts as it starts.
    for (const auto& [key, text] : fields) {
      if (help[at] != '{') break;
      // The key includes its closing brace, so one key cannot match as the beginning of a longer
      // one.
      if (help.compare(at, std::strlen(key), key) == 0) {
        out += text;
        at += std::strlen(key);
        done = true;
        break;
      }
    }
    // This also copies a '{' that begins none of the keys, so a misspelled field shows up
    // unchanged in the help.
    if (!done) out += help[at++];
  }
  return out;
}

// An option of the settings table (options/options.h): what its value is called and what it
// does here, with its words, range and default from its row. `families` go before a font's
// built-in sizes in the completion.
Option setting(const char* name, const char* value, const char* help,
               const char* families = nullptr) {
  // `name` must be the name of a row in the settings table, since the row is read at once. This
  // runs before main, so a name without a row would stop every command and not just the one that
  // takes the option.
  const settings::Row& row = *settings::find(name);
  // A flag gets a null value name whatever the caller passed, and null is what option_lines() and
  // command_help() read as "takes no value". Completion starts as Nothing and the switch below
  // changes it where there is something to offer.
  Option option{
      row.name,   '\0', row.kind == settings::Kind::Flag ? nullptr : value, kept(filled(row, help)),
      C::Nothing, ""};
  switch (row.kind) {
    // The row's own list of words is used here, so a word added to the table is offered without a
    // change in this file.
    case settings::Kind::Choice:
      option.complete = C::Choices;
      option.choices = row.words;
      break;
    case settings::Kind::Font:
      option.complete = C::Choices;
      // Choices are one text with blanks between the words. With kFamilies the list starts
      // "sans-serif serif monospace" and goes on with the built-in fonts. The joined text is a
      // temporary, so it has to go through kept().
      option.choices = kept(families ? std::string(families) + " " + row.words : row.words);
      break;
    case settings::Kind::Whole:
      // The numbers of a range are not listed, so the special word is the one choice offered. Such
      // an option then counts as Choices in command_help() too, and does not by itself bring up
      // the note on how numbers are written.
      if (row.word) {
        option.complete = C::Choices;
        option.choices = row.word;
      }
      break;
    // Flags and decimal numbers keep Nothing, as does any other kind not named above.
    default: break;
  }
  return option;
}

// The groups, each option once. Keep the help short: one or two lines, values and default.

// The families a font's completion offers before the built-in sizes.
constexpr const char* kFamilies = "sans-serif serif monospace";

// Options that more than one command takes, word for word.
const Option kAlign = setting("align", "SIDE", "left (default), center or right");
// The words and the default are spelled out in this help, as in that of --align, to mark the
// default within the list. The completion takes its words from the row, so a change to the row
// needs a change here as well.
const Option kValign = setting("valign", "SIDE", "top, middle (default) or bottom");
// The shared options are copied into each group that names them. They must stay above those
// groups, because a group copies the option while it is being initialized.
const Option kMargin = setting("margin", "PX",
                               "paper kept on each side, {low} to {high}, that keeps ink off the "
                               "panel's edge (default {default}); one that leaves no room is "
                               "refused");
const Option kLineSpacing = setting("line-spacing", "FACTOR",
                                    "times the font's own line height, {low} to {high} (default "
                                    "{default})");
// "{low} never" reads correctly only while the row's lowest value is 0, the number that
// choose_refresh() takes as no limit.
const Option kFullEvery = setting("full-every", "N",
                                  "after N partial updates in a row the next is full (default "
                                  "{default}; {low} never)");

// These options belong to no command's group list, so find_option() and find_short_option() do not
// find them. A caller has to look through general_options() as well.
const Group kGeneral = {
    nullptr,
    {
        {"help", 'h', nullptr, "this help; 'epd COMMAND --help' for a command's options",
         C::Nothing, ""},
        {"version", '\0', nullptr, "the version", C::Nothing, ""},
        {"config", '\0', "FILE",
         "the config file, before or after the command (default $XDG_CONFIG_HOME/epd/epd.toml, "
         "else /etc/epd.toml): the panel's [wiring] and [epd] defaults of the long options",
         C::File, ""},
    }};

// Shared by show, render and serve, so each help text must hold for all three. Defaults that need
// an explanation, such as the "auto" of --dither, are written by hand; plain ones come from
// {default} and follow the table.
const Group kPicture = {
    "picture options",
    {
        setting("portrait", nullptr,
                "the panel turned a quarter clockwise: 128 x 296 (default 296 x 128); the "
                "virtual panel writes such a frame upright with EPD_SIM_ROTATE=90"),
        setting("fit", "MODE",
                "contain (default: the whole picture, white margins), cover (fills the panel, "
                "crops as --gravity says) or stretch"),
        setting("rotate", "DEGREES", "{values}, clockwise, before fitting (default {default})"),
        setting("dither", "METHOD",
                "auto (default: two-level where the picture is drawn, as line art, text, "
                "screens, charts and codes are, refined diffusion where it is photographic), "
                "refined (Floyd-Steinberg refined pixel by pixel for the eye), fs "
                "(Floyd-Steinberg), atkinson, ordered (8 x 8 Bayer) or threshold"),
        setting("scale", "HOW",
                "auto (default: sharp for a drawn picture, smooth for a photograph), smooth "
                "(linear-light filters) or sharp (nearest neighbour enlarging: hard edges and "
                "QR modules stay whole pixels)"),
        setting("threshold", "LEVEL",
                "{low}..{high} for --dither threshold: pixels at least this light are white "
                "(default {default})"),
        setting("invert", nullptr, "black and white swapped"),
        setting("gravity", "SIDE",
                "the part --fit cover keeps: attention (default: where the detail is), center, "
                "north, south, east or west"),
        setting("auto-levels", nullptr,
                "stretch the tones: the darkest 0.5 % black, the lightest 0.5 % white"),
        setting("brightness", "N", "{low}..{high}, added to every level (default {default})"),
        setting("contrast", "N",
                "{low}..{high}: tones spread from mid grey, or drawn towards it (default "
                "{default})"),
        setting("gamma", "G",
                "{low}..{high}: above 1 lightens the mid tones, below 1 darkens them (default "
                "{default})"),
        setting("sharpen", "AMOUNT",
                "{low}..{high}: lift fine detail at the panel's resolution (default {default}; 1 "
                "is moderate)"),
        setting("no-autorotate", nullptr,
                "keep the picture as stored: its EXIF orientation is not applied"),
        {"verbose", 'v', nullptr,
         "say how the picture was read, turned upright (by which EXIF orientation) and turned "
         "to black and white, and what its decoder passed over",
         C::Nothing, ""},
    }};

// Shared by show, text and draw. The state file named here supplies what "auto" depends on: the
// previous picture and the number of partial updates in a row.
const Group kRefresh = {
    "refresh options",
    {
        setting("refresh", "KIND",
                "auto (default: partial when the state file holds the previous picture, full "
                "otherwise), full (flashes, clears ghosting), fast, or partial (no flash, only "
                "the changed pixels change)"),
        kFullEvery,
        {"state", '\0', "FILE",
         "the state file (default $XDG_STATE_HOME/epd/panel.state, or "
         "~/.local/state/epd/panel.state)",
         C::File, ""},
    }};

// With no title, group_lines() prints no heading, so this option stands right below the command's
// description and ahead of "picture options:".
const Group kRenderOwn = {
    nullptr,
    {
        {"output", 'o', "OUT.png", "where to write it (- writes standard output)", C::File, ""},
    }};

// --rotate, --invert and --portrait use the same table rows as in kPicture but have their own
// wording, since setting() takes the help from its caller. kPicture must not be added to the text
// command as well: each of these names would then be listed twice.
const Group kTextOwn = {
    nullptr,
    {
        setting("font", "FONT",
                "a font family or a font file (default: the system's sans-serif, as fc-match "
                "sans-serif names it: DejaVu Sans where fonts-dejavu-core is the only font), or "
                "a built-in bitmap font: {values}",
                kFamilies),
        setting("size", "PX",
                "pixels per em, {low} to {high}, or {word} (default: the largest at which the "
                "text fits, in 1-pixel steps)"),
        kAlign,
        kValign,
        kMargin,
        kLineSpacing,
        setting("rotate", "DEGREES", "{values}: the text turned clockwise (default {default})"),
        setting("invert", nullptr, "white on black"),
        setting("portrait", nullptr,
                "128 x 296; the virtual panel writes such a frame upright with EPD_SIM_ROTATE=90"),
        {"output", 'o', "OUT.png", "render to a PNG instead of showing (- writes standard output)",
         C::File, ""},
    }};

// These options are written out directly and do not pass through filled(), so the braces of {NAME}
// reach the reader as they stand.
const Group kDrawOwn = {
    nullptr,
    {
        {"set", '\0', "NAME=VALUE",
         "a value for {NAME} in the layout, over the layout's own values; repeat for more",
         C::Nothing, ""},
        {"output", 'o', "OUT.png", "render to a PNG instead of showing (- writes standard output)",
         C::File, ""},
    }};

// clear always refreshes fully, so --refresh and --full-every are left out, and find_option()
// returns null for them with this command.
const Group kClearOwn = {nullptr,
                         {
                             {"state", '\0', "FILE", "the state file to reset", C::File, ""},
                         }};

// None of these options comes from the settings table, so the ports and size limits in the texts
// are plain words that must be kept equal to the values in use. The 8388608 bytes of --max-payload
// are 8 x 1024 x 1024, or 8 MiB.
const Group kServeOwn = {
    "broker options",
    {
        {"broker", '\0', "URL",
         "mqtt://HOST[:PORT] (port 1883) or mqtts://HOST[:PORT] (TLS, port 8883)", C::Nothing, ""},
        {"name", '\0', "NAME",
         "the sign's name in its topics, epd/NAME/... (default: the host name)", C::Nothing, ""},
        {"username", '\0', "USER", "the broker user", C::Nothing, ""},
        {"password-file", '\0', "FILE",
         "the broker password: the file's first line (or EPD_MQTT_PASSWORD in the environment)",
         C::File, ""},
        {"password", '\0', "PASS",
         "the broker password itself; others see it in ps until the start", C::Nothing, ""},
        {"cafile", '\0', "FILE", "CA certificates for TLS (default for mqtts: the system's)",
         C::File, ""},
        {"capath", '\0', "DIR", "a folder of CA certificates for TLS", C::File, ""},
        {"cert", '\0', "FILE", "a client certificate for TLS, with --key", C::File, ""},
        {"key", '\0', "FILE", "the client certificate's key", C::File, ""},
        {"http", '\0', "[HOST:]PORT",
         "also serve the sign's page at / and POST /image, POST /text, GET /status and GET "
         "/frame.png over HTTP, on 127.0.0.1 unless HOST is given (default: off)",
         C::Nothing, ""},
        {"http-token", '\0', "FILE",
         "a secret every HTTP request must carry (the file's first line, 16 characters or "
         "more); needed for a HOST beyond this machine",
         C::File, ""},
        {"homeassistant", '\0', nullptr,
         "announce the sign to Home Assistant (MQTT discovery: a device with its entities)",
         C::Nothing, ""},
        {"homeassistant-prefix", '\0', "PREFIX",
         "Home Assistant's discovery prefix (default homeassistant)", C::Nothing, ""},
        {"homeassistant-remove", '\0', nullptr,
         "take the sign's configurations out of Home Assistant, then exit", C::Nothing, ""},
        {"max-payload", '\0', "BYTES", "the largest picture taken (default 8388608)", C::Nothing,
         ""},
        {"max-text", '\0', "BYTES", "the longest text taken (default 4096)", C::Nothing, ""},
    }};

// serve also takes kPicture, which already brings --rotate, --invert and --portrait. They are left
// out here so that each name occurs once among the command's options.
const Group kServeText = {
    "text options",
    {
        setting("font", "FONT",
                "a font family or a font file (default: the system's sans-serif), or a built-in "
                "bitmap font: {values}; the options topic takes families and sizes only",
                kFamilies),
        setting("size", "PX",
                "pixels per em, {low} to {high}, or {word} (default: the largest at which the "
                "text fits)"),
        kAlign,
        kValign,
        kMargin,
        kLineSpacing,
    }};

// This stands in for kRefresh because serve has another default for the state file. --refresh and
// --state are worded anew, while --full-every is the shared option.
const Group kServeRefresh = {
    "refresh options",
    {
        setting("refresh", "KIND",
                "auto (default: partial where the picture shown is known, full otherwise), "
                "full, fast or partial"),
        kFullEvery,
        {"state", '\0', "FILE",
         "the state file (default $STATE_DIRECTORY/panel.state under systemd, else as for show)",
         C::File, ""},
    }};

// The formats `show` reads, from the picture pipeline's table of them.
const std::string kShowSummary =
    "show a picture: " + picture::detail::help_format_list() + " (- reads standard input)";

// The order here is the order in tool_help(), and the order of a command's groups is both the
// order in its help and the order of the search in find_option(). The summary of show points into
// kShowSummary, which must therefore be defined earlier and stay unchanged. Descriptions carry
// their own line breaks, because command_help() prints them without wrapping.
const std::vector<Command> kCommands = {
    {"show",
     "[options] FILE",
     kShowSummary.c_str(),
     "Shows a picture (- reads standard input): decoded, fitted, scaled in linear light,\n"
     "dithered to black and white, then refreshed; the panel is left asleep.",
     {&kPicture, &kRefresh},
     "show photo.jpg --fit cover --refresh full",
     C::File},
    {"render",
     "[options] FILE -o OUT.png",
     "the same picture as the panel would show it, as a PNG; no panel needed",
     "The picture as the panel would show it, as a black-and-white PNG of 296 x 128\n"
     "(128 x 296 with --portrait). Touches no hardware.",
     {&kRenderOwn, &kPicture},
     "render photo.jpg --dither ordered -o preview.png",
     C::File},
    {"text",
     "[options] [TEXT]",
     "show word-wrapped text (no TEXT or - reads standard input)",
     "Shows word-wrapped text in any language; no TEXT or - reads standard input.\n"
     "A line feed starts a new line; :name: is a Material Design icon (:wb_sunny:).\n"
     "Characters no font has are boxes; the built-in fonts show only ASCII ('?').",
     {&kTextOwn, &kRefresh},
     "text --align center \":wb_sunny: Back at 3 pm\"",
     C::Nothing},
    {"draw",
     "[options] LAYOUT",
     "show a layout: text, icons, shapes, QR codes, bars and plots from a JSON or TOML file",
     "Shows a layout document (JSON, or TOML by the extension .toml; - reads JSON from\n"
     "standard input): its elements drawn in order, {name} filled from its values and\n"
     "--set, a dash for a name with no value. A refused document names the JSON path at\n"
     "fault, as $.elements[2].x, and nothing is sent to the panel.",
     {&kDrawOwn, &kRefresh},
     "draw weather.json --set temp=21.5 -o weather.png",
     C::File},
    {"clear",
     "[options]",
     "white, with a full refresh",
     "Makes the panel white with a full refresh and leaves it asleep.",
     {&kClearOwn},
     "clear",
     C::Nothing},
    {"sleep",
     "",
     "deep sleep only, for a panel left awake",
     "Puts the panel into deep sleep and releases the hardware, for a panel that a\n"
     "stopped program left awake. What the panel shows stays.",
     {},
     "sleep",
     C::Nothing},
    {"serve",
     "--broker URL [options]",
     "a sign fed over MQTT, until stopped",
     "Runs a sign: shows what is published to an MQTT broker below epd/NAME, the newest\n"
     "first, and keeps the panel asleep in between. In: image and text (also epd/all/image\n"
     "and epd/all/text), clear, options (JSON settings, such as {\"dither\": \"atkinson\"}).\n"
     "Out, retained: status (JSON: state, last update, refresh, last error) and availability\n"
     "(online, or offline also as the last will). SIGTERM or SIGINT: the refresh under way\n"
     "ends, the panel sleeps, offline is published, exit status 0.",
     {&kServeOwn, &kPicture, &kServeText, &kServeRefresh},
     "serve --broker mqtt://broker.local --name kitchen",
     C::Nothing},
};

// A blank line separates paragraphs or entries, and in ENVIRONMENT and FILES a tab separates a
// name from its explanation. Code that prints these sections has to handle both marks, and a new
// entry needs them too.
const std::vector<Section> kSections = {
    {"DESCRIPTION",
     "epd puts any picture or a few lines of text on the 2.9-inch black-and-white e-paper panel "
     "(128 x 296 pixels) wired to a Raspberry Pi, or renders them as a PNG exactly as the panel "
     "would show them. Pictures are fitted onto the panel seen landscape (296 x 128) or "
     "portrait, scaled in linear light and dithered to black and white.\n\n"
     "Numbers given to options are written in decimal digits with no leading zero (but in 0 "
     "itself, or 0.5), a - before them where an option takes numbers below 0 and a . and "
     "digits after them where it takes fractions: no +, blanks or exponents.\n\n"
     "Every command that drives the panel ends with deep sleep and releases the hardware. "
     "Messages go to standard error and start with \"epd: \"; standard output carries only a "
     "picture asked for with -o -."},
    {"ENVIRONMENT",
     "XDG_STATE_HOME\tthe folder of the default state file, epd/panel.state in it; "
     "~/.local/state when unset\n\n"
     "EPD_MQTT_PASSWORD\tfor serve: the broker password, where no --password-file or "
     "--password is given\n\n"
     "STATE_DIRECTORY\tfor serve: the folder of the default state file, panel.state in it (set by "
     "systemd's StateDirectory=)\n\n"
     "EPD_SIM_OUT\tonly where epd was built for the virtual panel: the folder the frames "
     "shown are written into as PNG files (default epd-frames; - for none)\n\n"
     "EPD_SIM_TIME\tonly for the virtual panel: fast skips the real panel's waits"},
    {"FILES",
     "~/.config/epd/epd.toml, /etc/epd.toml\tthe config file (the first that exists, or the one "
     "given with --config): a [wiring] table with reset, dc, busy, chip, spi (\"0.0\") and "
     "spi_hz, and an [epd] table whose keys are long options (dither = \"atkinson\", "
     "full-every = 5, portrait = true), which the command line overrides\n\n"
     "~/.local/state/epd/panel.state\tthe picture the panel shows and the count of partial "
     "updates in a row, from which the next update chooses its refresh; checked with a "
     "checksum, written under a temporary name and renamed, marked before the first byte goes "
     "to the panel, removed when the panel fails. panel.state.lock beside it is locked while "
     "an update runs: a second one waits for it, up to 60 s"},
};

// Words of `text` filled into lines of at most `width` characters; "\n" forces a break.
std::vector<std::string> wrap(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line, word;
  auto put_word = [&] {
    // Nothing is collected between two blanks in a row, so runs of blanks shrink to one and
    // leading blanks vanish.
    if (word.empty()) return;
    // The 1 is the blank before the word. At width 14, "epd show" and "photo" make 8 + 1 + 5 = 14
    // and share a line; at width 13 "photo" starts the next one. A word longer than the width is
    // not split but gets a line to itself.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
    word.clear();
  };
  for (char c : text) {
    if (c == ' ') {
      put_word();
    } else if (c == '\n') {
      // The word before the break has to be placed first, or it would end up on the line after it.
      // The line is then stored even when empty, so two breaks in a row leave a blank line.
      put_word();
      lines.push_back(line);
      line.clear();
    } else {
      word += c;
    }
  }
  // The text seldom ends in a blank or a break, so the last word is still waiting here.
  put_word();
  // An empty rest is dropped: a break at the very end adds no blank line, and an empty text gives
  // no lines at all.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Help text gets the rest of the line, 92 - 24 = 68 characters.
constexpr std::size_t kColumn = 24;  // where an option's help starts
constexpr std::size_t kWidth = 92;   // the longest line

// `left` ("  -o, --output OUT.png") with `help` wrapped in the column beside it; a long left
// side gets a line of its own.
std::string item_lines(std::string left, const std::string& help) {
  std::string out;
  // At least two blanks must remain before the help. "  -o, --output OUT.png" has 22 characters
  // and just fits, while "  --line-spacing FACTOR" has 23 and goes on a line of its own.
  if (left.size() + 2 > kColumn) {
    out += left + "\n";
    left.clear();
  }
  for (const std::string& line : wrap(help, kWidth - kColumn)) {
    // The first pass pads the left side to the column. `left` is cleared after each line, so later
    // passes, and the first one after a long left side, begin with 24 blanks. The left side is
    // printed along with help text, so a short one with an empty help would not appear.
    left.resize(kColumn, ' ');
    out += left + line + "\n";
    left.clear();
  }
  return out;
}

// A '\0' short name and a null value name mean that the option has none, and that part is left
// out.
std::string option_lines(const Option& option) {
  std::string left = "  ";
  if (option.short_name) left += std::string("-") + option.short_name + ", ";
  left += std::string("--") + option.name;
  if (option.value) left += std::string(" ") + option.value;
  return item_lines(left, option.help);
}

// An untitled group starts directly with its options, which lets a command's own options come
// before the titled groups.
std::string group_lines(const Group& group) {
  std::string out;
  if (group.title) out += std::string(group.title) + ":\n";
  for (const Option& option : group.options) out += option_lines(option);
  return out;
}

// The operands of a usage line without "[options]", for the list of commands.
std::string operands_only(const Command& command) {
  // Each word is added with a blank before it, so the result can follow the command's name
  // directly and is empty when nothing is left. "[options] FILE -o OUT.png" becomes " FILE -o
  // OUT.png".
  std::string out, word;
  for (const char* c = command.operands;; c++) {
    // The closing '\0' is treated like a blank so that the last word is added too; the loop ends
    // only after that.
    if (*c == ' ' || *c == '\0') {
      if (!word.empty() && word != "[options]") out += " " + word;
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  return out;
}

}  // namespace

// These return references to constants that are filled in while the program starts. Initializers
// of globals in other source files must not rely on them, since the order between source files is
// not fixed.
const std::vector<Command>& commands() { return kCommands; }
const Group& general_options() { return kGeneral; }
const std::vector<Section>& man_sections() { return kSections; }

const char* tool_summary() {
  return "Puts a picture or text on the 2.9-inch e-paper panel, or renders it as the panel "
         "shows it.";
}

// The numbers must agree with kExitDone, kExitPanel and kExitUsage in cli/tool.h. The text is a
// single paragraph with no breaks, which tool_help() wraps to the full width.
const char* exit_status() {
  return "0 done, 1 the panel failed (or another program kept the state file locked), 2 bad "
         "usage or an input that cannot be used; 128 + the signal's number after SIGINT (130), "
         "SIGTERM (143), SIGHUP, SIGQUIT, SIGPIPE or SIGALRM, once the refresh under way has "
         "finished.";
}

// The name must match in full, with no abbreviations; null means there is no such command. The
// pointer leads into kCommands and must not be freed.
const Command* find_command(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// `name` comes without its dashes. The groups are searched in the command's order and the first
// match wins, so a name should occur once per command. A command without groups, such as sleep,
// gives null for every name.
const Option* find_option(const Command& command, const std::string& name) {
  for (const Group* group : command.groups) {
    for (const Option& option : group->options) {
      if (name == option.name) return &option;
    }
  }
  return nullptr;
}

// `letter` must not be '\0': options without a short name hold that value, and the first of them
// would be returned.
const Option* find_short_option(const Command& command, char letter) {
  for (const Group* group : command.groups) {
    for (const Option& option : group->options) {
      if (option.short_name == letter) return &option;
    }
  }
  return nullptr;
}

std::string tool_help() {
  std::string out = "usage: epd COMMAND [options] [FILE]\n\n";
  out += std::string(tool_summary()) + "\n\ncommands:\n";
  for (const Command& command : kCommands) {
    // Commands use the same columns as options. "  serve --broker URL" has 20 characters and keeps
    // its summary beside it, while "  render FILE -o OUT.png" has 24 and puts it on the next line.
    out += item_lines("  " + std::string(command.name) + operands_only(command), command.summary);
  }
  out += "\n" + group_lines(kGeneral) + "\nexample: epd show photo.jpg --dither atkinson\n\n";
  for (const std::string& line : wrap("Exit status: " + std::string(exit_status()), kWidth)) {
    out += line + "\n";
  }
  return out;
}

std::string command_help(const Command& command) {
  std::string out = std::string("usage: epd ") + command.name;
  // The operands may be empty, as for sleep, but not null, since the first character is read.
  // Without this test the usage line would end in a stray blank.
  if (*command.operands) out += std::string(" ") + command.operands;
  out += "\n\n" + std::string(command.description) + "\n\n";
  bool numbers = false;
  for (const Group* group : command.groups) {
    out += group_lines(*group) + "\n";
    for (const Option& option : group->options) {
      // An option counts when it takes a value that is completed neither from a list nor as a
      // file. The --state of clear is a file, so that command's help goes without the note, and so
      // does that of sleep, which has no options.
      numbers = numbers || (option.value && option.complete != Complete::Choices &&
                            option.complete != Complete::File);
    }
  }
  if (numbers) {
    out +=
        "Numbers are decimal digits with no leading zero (but in 0 or 0.5), - and . only\n"
        "where an option takes them, and no +, blanks or exponents.\n\n";
  }
  out += std::string("example: epd ") + command.example + "\n";
  return out;
}

}  // namespace usage
}  // namespace epdtool
