#include "cli/tool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "cli/config.h"
#include "cli/signals.h"
#include "cli/usage.h"
#include "options/options.h"
#include "picture/picture.h"
#include "state/update.h"
#include "text/text.h"
#include "text/text_module.h"
#include "text/typeset.h"
#include "util/numbers.h"
#include "util/own_part.h"
#include "util/utf8.h"
#ifdef EPD_TOOL_LAYOUT
#include "layout/draw_module.h"
#endif
#ifdef EPD_TOOL_SERVE
#include "serve/serve.h"
#endif

namespace epdtool {

namespace {

// Turns a finished panel command into its exit status. A signal held back during the refresh wins
// over `status`, even over a panel failure, and gives 128 plus its number as a shell reports it:
// SIGINT, 2, gives 130 and SIGTERM, 15, gives 143.
int after_panel(int status) {
  const int caught = stop_signal();
  if (caught == 0) return status;
  std::fprintf(stderr, "epd: stopped by %s after the refresh; the panel sleeps\n",
               stop_signal_name(caught));
  return 128 + caught;
}

// Every message is one line: file names and values from the command line in it may hold line
// feeds or a terminal's escape codes, which are shown escaped instead.
void say(const std::string& text) {
  std::fprintf(stderr, "epd: %s\n", epd29::util::printable(text).c_str());
}

// Arguments ----------------------------------------------------------------------------------

// The settings every front end shares (picture, text, refresh: the option table's Look), and
// the tool's own.
struct Args : epd29::options::Look {
  std::string command;
  std::vector<std::string> files;
  std::string state;
  std::string output;
  bool has_output = false;
  std::string truetype_only;  // the first option given that needs a TrueType font
  bool help = false;
  bool verbose = false;
  epd29::Wiring wiring;                                   // the config file's, or today's
  std::vector<std::pair<std::string, std::string>> sets;  // draw's --set NAME=VALUE, in order
};

// What messages call the -o target.
std::string output_name(const Args& args) {
  return args.output == "-" ? "standard output" : args.output;
}

// Sets `error` to the message for a bad option; true when the option was taken.
bool take_option(Args& args, const std::string& name, const std::string& value,
                 std::string& error) {
  auto bad = [&](const std::string& accepts) {
    error = "--" + name + " '" + value + "': " + accepts;
    return false;
  };
  // The settings of the option table, which serve and the Python module take alike.
  switch (epd29::options::take(args, name, value, epd29::options::FlagForm::Bare, error)) {
    case epd29::options::Taken::Yes: {
      const epd29::options::Row* row = epd29::options::find(name);
      if (row->truetype_only && args.truetype_only.empty()) args.truetype_only = "--" + name;
      return true;
    }
    case epd29::options::Taken::Bad: error = "--" + error; return false;
    case epd29::options::Taken::No: break;
  }
  if (name == "help") {
    args.help = true;
  } else if (name == "verbose") {
    args.verbose = true;
  } else if (name == "state") {
    if (value.empty()) return bad("use a file path");
    args.state = value;
  } else if (name == "output") {
    if (value.empty()) return bad("use a file path, or - for standard output");
    args.output = value;
    args.has_output = true;
  } else if (name == "set") {
    const std::size_t eq = value.find('=');
    if (eq == std::string::npos || eq == 0) return bad("use NAME=VALUE");
    args.sets.emplace_back(value.substr(0, eq), value.substr(eq + 1));
  }
  return true;
}

// Adds the arguments after the command to `args` without resetting it: a later option replaces an
// earlier value, while files pile up. argv[1] must be a command in the usage table, as the lookup
// is dereferenced unchecked; run makes sure of it.
bool parse_args(int argc, char** argv, Args& args, std::string& error) {
  args.command = argv[1];
  const usage::Command& command = *usage::find_command(args.command);
  bool options_end = false;
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    // A lone "-" is a FILE, not an option, and so is an empty argument. Files and options may be
    // mixed; after "--" even "-5" is a FILE or a word of the text.
    if (options_end || arg == "-" || arg.empty() || arg[0] != '-') {
      args.files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    std::string name, value;
    bool has_value = false;
    const usage::Option* option = nullptr;
    // Short options are two characters long and are not bundled: "-vx" matches no branch and is
    // reported as unknown. A letter the command lacks leaves `option` null and ends there too.
    if (arg == "-h")
      name = "help";
    else if (arg.size() == 2 && arg[1] != '-' &&
             (option = usage::find_short_option(command, arg[1]))) {
      name = option->name;
    } else if (arg.rfind("--", 0) == 0) {
      name = arg.substr(2);
      // Split at the first "=", so "--output=a=b" gives the value "a=b". "--state=" counts as
      // having a value, an empty one, and does not swallow the next argument.
      const std::size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        has_value = true;
      }
    } else {
      error = "unknown option '" + arg + "' for epd " + args.command;
      return false;
    }
    // Looked up by its long name, whichever form was typed. Help is accepted without an entry in
    // the table.
    if (name != "help") option = usage::find_option(command, name);
    if (name != "help" && !option) {
      error = "unknown option '" + arg + "' for epd " + args.command;
      return false;
    }
    const bool valued = option && option->value;
    if (valued && !has_value) {
      if (i + 1 >= argc) {
        error = "option '" + arg + "' needs a value";
        return false;
      }
      // Taken as it stands, even with a leading dash: "--output -" names standard output.
      value = argv[++i];
    } else if (!valued && has_value) {
      error = "option '--" + name + "' takes no value";
      return false;
    }
    if (!take_option(args, name, value, error)) return false;
  }
  return true;
}

// Commands -----------------------------------------------------------------------------------

// Shows a frame image with the refresh the state file and the options call for, and keeps
// the state file in step with what the panel shows. The state stays locked from before it is
// read until it holds the new picture, so that two updates at once take turns.
int update_panel(const std::vector<uint8_t>& frame, const Args& args) {
  epd29::UpdateRequest request;
  request.path = args.state;
  std::string error;
  if (request.path.empty()) {
    request.path = epd29::default_state_path(error);
    if (request.path.empty()) say("note: no state file (" + error + "); use --state FILE");
  }
  request.policy.asked = args.refresh;
  request.policy.full_every = args.full_every;
  request.waiting = [](const std::string& text) { say(text); };
  // A stop signal from here on waits for the refresh to end, as the panel needs.
  request.starting = [] { defer_stop_signals(); };
  const epd29::UpdateOutcome outcome = epd29::run_update(
      request, frame.data(), [&](Refresh refresh, const uint8_t* previous, std::string& why) {
        return panel_show(frame.data(), previous, refresh, why, args.wiring);
      });
  for (const epd29::UpdateNote& note : outcome.notes) {
    say((note.kind == epd29::UpdateNote::Kind::Unrecorded ? "warning: " : "note: ") + note.text);
  }
  using Status = epd29::UpdateOutcome::Status;
  switch (outcome.status) {
    case Status::Shown:
    case Status::Skipped: return after_panel(kExitDone);
    case Status::Refused:
      say(outcome.error + "; it is left as it is: name another file with --state");
      return kExitUsage;
    case Status::Unrecordable:
      say(outcome.error + ": name another file with --state");
      return kExitUsage;
    case Status::Busy:
    case Status::Stopped: say(outcome.error); return kExitPanel;
    case Status::PanelFailed:
      say("the panel failed: " + outcome.error);
      return after_panel(kExitPanel);
  }
  return kExitPanel;
}

// Prints the message with a hint and hands back the status, so that callers can return it
// directly. For "clear" the hint is 'epd clear --help'; an empty command gives 'epd --help'.
int usage_error(const std::string& message, const std::string& command) {
  say(message + "; try 'epd " + (command.empty() ? "" : command + " ") + "--help'");
  return kExitUsage;
}

// The finished view either as a PNG at -o, or on the panel.
int render_or_show(const picture::View& view, bool render, const Args& args) {
  // This way out touches neither the panel nor the state file.
  if (render) {
    std::string error;
    if (!picture::write_png(view, args.output, error)) {
      say(output_name(args) + ": cannot write: " + error);
      return kExitUsage;
    }
    return kExitDone;
  }
  std::vector<uint8_t> frame(picture::kFrameBytes);
  picture::to_frame(view, frame.data());
  return update_panel(frame, args);
}

// What a decoder's library passes over in a file, said only with -v.
void decoder_note(const char* message) { say(std::string("note: the decoder says: ") + message); }

int cmd_picture(const Args& args) {
  if (args.files.size() != 1) {
    return usage_error(args.files.empty() ? "which picture? name a FILE, or - for standard input"
                                          : "one picture at a time",
                       args.command);
  }
  if (args.command == "render" && !args.has_output) {
    return usage_error("where to? add -o OUT.png", args.command);
  }
  const std::string& file = args.files[0];
  const std::string name = file == "-" ? "standard input" : file;
  if (args.verbose) picture::set_warning_hook(decoder_note);
  std::string error;
  picture::View view;
  picture::Report report;
  // From the file as it is read: a large PNG or JPEG is never held whole.
  if (!picture::render_file(file, args.picture, view, error, &report)) {
    say(name + ": " + error);
    return kExitUsage;
  }
  if (args.verbose) {
    if (!report.upright.empty()) say(name + ": " + report.upright);
    say(name + ": scaled " + report.scale);
    say(name + ": dithered " + report.dither);
  }
  return render_or_show(view, args.command == "render", args);
}

// Standard input up to what the text layout keeps: a character is at most 4 bytes, so
// reading a few bytes more than 4 a character tells the layout that more came, and it says so.
bool read_text_input(std::string& text, std::string& error) {
  constexpr std::size_t kLimit = 4 * epd29::text::kMaxCharacters + 8;
  text.clear();
  char chunk[65536];
  while (text.size() < kLimit) {
    const std::size_t want = std::min(sizeof chunk, kLimit - text.size());
    const std::size_t got = std::fread(chunk, 1, want, stdin);
    text.append(chunk, got);
    // fread returns less than asked for only at the end of the input or on an error, and ferror
    // tells the two apart. An empty input is no error here and gives an empty text.
    if (got < want) {
      if (std::ferror(stdin)) {
        error = std::strerror(errno);
        return false;
      }
      break;
    }
  }
  return true;
}

// A view of width x height from `source`, turned clockwise by `degrees` (source is
// height x width for 90 and 270).
picture::View turn(const picture::View& source, int degrees) {
  if (degrees == 0) return source;
  picture::View out;
  const bool quarter = degrees == 90 || degrees == 270;
  out.width = quarter ? source.height : source.width;
  out.height = quarter ? source.width : source.height;
  out.white.resize(source.white.size());
  // Goes through the target's pixels and looks up where each comes from, so that every one is set
  // exactly once. A source 3 wide and 2 high turned by 90 becomes 2 wide and 3 high: its top right
  // pixel (1, 0) is read from (0, 2 - 1 - 1) = (0, 0), the source's top left.
  for (int y = 0; y < out.height; y++) {
    for (int x = 0; x < out.width; x++) {
      int sx = x, sy = y;
      if (degrees == 90)
        sx = y, sy = source.height - 1 - x;
      else if (degrees == 180)
        sx = source.width - 1 - x, sy = source.height - 1 - y;
      else if (degrees == 270)
        sx = source.width - 1 - y, sy = x;
      out.white[static_cast<std::size_t>(y) * out.width + x] =
          source.white[static_cast<std::size_t>(sy) * source.width + sx];
    }
  }
  return out;
}

int cmd_text(const Args& args) {
  std::string text;
  if (args.files.empty() || (args.files.size() == 1 && args.files[0] == "-")) {
    std::string error;
    if (!read_text_input(text, error)) {
      say("standard input: " + error);
      return kExitUsage;
    }
  } else {
    for (std::size_t i = 0; i < args.files.size(); i++) text += (i ? " " : "") + args.files[i];
  }
  const int degrees = args.picture.rotate;
  const bool quarter = degrees == 90 || degrees == 270;
  // The text is laid out upright in the box it has before the view is turned.
  const bool portrait = args.picture.portrait != quarter;
  const int width = portrait ? picture::kLandscapeHeight : picture::kLandscapeWidth;
  const int height = portrait ? picture::kLandscapeWidth : picture::kLandscapeHeight;
  picture::View view;
  if (args.font != 0) {
    if (!args.truetype_only.empty()) {
      return usage_error(args.truetype_only + " needs a TrueType font, not the built-in font " +
                             std::to_string(args.font),
                         args.command);
    }
    bool replaced = false, cut = false;
    const std::string ascii = picture::to_ascii(text, replaced, cut);
    if (cut) {
      say("warning: the text is cut after " + std::to_string(picture::kMaxTextCharacters) +
          " characters, more than the panel can show");
    }
    if (replaced) say("warning: characters outside printable ASCII are shown as '?'");
    const picture::TextLayout layout = picture::layout_text(ascii, args.font, width, height);
    if (layout.truncated) {
      say("warning: the text does not fit in font " + std::to_string(layout.font_size) +
          "; it ends with '...' after " + std::to_string(layout.lines.size()) + " lines");
    }
    view = picture::draw_text(layout, args.align, args.picture.invert, portrait);
  } else {
    epd29::text::Style style = args.style;
    style.font = args.font_name;
    std::string error;
    const epd29::text::detail::TextModule* layout = epd29::text::detail::text_module(error);
    if (!layout) {
      say("cannot draw text: " + error);
      return kExitUsage;
    }
    std::vector<uint8_t> ink;
    if (!layout->draw(text, style, width, height, ink, error,
                      [](const std::string& message) { say("warning: " + message); })) {
      say(error);
      return kExitUsage;
    }
    view.width = width;
    view.height = height;
    view.white.resize(ink.size());
    for (std::size_t i = 0; i < ink.size(); i++)
      view.white[i] = (ink[i] != 0) == args.picture.invert;
  }
  return render_or_show(turn(view, degrees), args.has_output, args);
}

#ifdef EPD_TOOL_LAYOUT
// A layout document: checked whole, then drawn with the values given, shown or written.
int cmd_draw(const Args& args) {
  if (args.files.size() != 1) {
    return usage_error(args.files.empty() ? "which layout? name a FILE, or - for standard input"
                                          : "one layout at a time",
                       args.command);
  }
  const std::string& file = args.files[0];
  // The layout documents are drawn by their module, loaded now, so that the other commands
  // start none of their libraries.
  std::string error;
  const epd29::layout::detail::DrawModule* draw = epd29::layout::detail::draw_module(error);
  if (!draw) {
    say("cannot draw layouts: " + error);
    return kExitUsage;
  }
  const std::string name = file == "-" ? "standard input" : file;
  epd29::layout::detail::DrawJob job;
  if (file == "-") {
    std::vector<uint8_t> bytes;
    if (!picture::read_file("-", bytes, error, draw->max_document_bytes)) {
      say("standard input: " + error);
      return kExitUsage;
    }
    job.document.assign(bytes.begin(), bytes.end());  // given on the command line: files allowed
  } else {
    job.file = file;
  }
  job.sets = args.sets;
  job.warn_layout = [&](const std::string& message) { say("warning: " + name + ": " + message); };
  job.warn_text = [](const std::string& message) { say("warning: " + message); };
  epd29::layout::detail::Drawn drawn;
  draw->draw(job, drawn);
  using Fault = epd29::layout::detail::Drawn::Fault;
  if (drawn.fault == Fault::Set)
    return usage_error("--set " + drawn.set_name + ": " + drawn.message, args.command);
  if (drawn.fault != Fault::None) {
    say(name + ": " + drawn.message);
    return kExitUsage;
  }
  if (args.has_output) {
    return render_or_show(picture::from_frame(drawn.frame.data(), drawn.portrait), true, args);
  }
  return update_panel(drawn.frame, args);
}
#else
int cmd_draw(const Args&) {
  say("draw is not built into this epd: it needs nlohmann-json, toml++ and libqrencode at build "
      "time");
  return kExitUsage;
}
#endif

// Overrides any --refresh with a full one. It goes through update_panel like a picture, so the
// state file records the cleared frame and a partial count of 0.
int cmd_clear(const Args& args) {
  if (!args.files.empty()) return usage_error("clear takes no FILE", args.command);
  Args full = args;
  full.refresh = Refresh::Full;
  return update_panel(std::vector<uint8_t>(picture::kFrameBytes, 0xFF), full);
}

// Leaves the state file alone, as no new picture is sent. Signals are held back first, so that the
// panel is not left halfway through the command.
int cmd_sleep(const Args& args) {
  if (!args.files.empty()) return usage_error("sleep takes no FILE", args.command);
  defer_stop_signals();
  std::string error;
  if (!panel_sleep(error, args.wiring)) {
    say("the panel failed: " + error);
    return after_panel(kExitPanel);
  }
  return after_panel(kExitDone);
}

}  // namespace

RefreshChoice choose_refresh(std::optional<Refresh> asked, epd29::StateCheck check,
                             const std::string& why, uint32_t partials, uint32_t full_every,
                             const std::string& path) {
  epd29::RefreshPolicy policy;
  policy.asked = asked;
  policy.full_every = full_every;
  const epd29::RefreshChoice choice = epd29::choose_refresh(policy, check, why, partials, path);
  return {choice.refresh, choice.note};
}

namespace {

#ifdef EPD_SERVE_PROGRAM_INSTALLED
// `epd serve` as the program epd-serve, in this process (so systemd, a shell's job control and
// a pid file see one program), with the same arguments and --config.
int run_serve_program(int argc, char** argv, const std::optional<std::string>& config_file) {
  std::vector<char*> args{argv[0]};
  std::string config = config_file ? *config_file : std::string();
  char config_option[] = "--config";
  if (config_file) {
    args.push_back(config_option);
    args.push_back(&config[0]);
  }
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);
  const std::vector<std::string> paths = epd29::util::own_part_paths(
      EPD_SERVE_PROGRAM_BUILT, EPD_SERVE_PROGRAM_FROM_PROGRAM, EPD_SERVE_PROGRAM_INSTALLED);
  std::string why = EPD_SERVE_PROGRAM_INSTALLED " is missing";
  for (const std::string& path : paths) {
    if (::access(path.c_str(), X_OK) != 0) continue;
    ::execv(path.c_str(), args.data());
    why = path + ": " + std::strerror(errno);
  }
  say("serve is not installed with this epd (" + why + ")");
  return kExitUsage;
}
#endif

// The arguments once --config FILE is out of them.
int run(int argc, char** argv, const std::optional<std::string>& config_file) {
  if (argc < 2) {
    std::fputs(usage::tool_help().c_str(), stderr);
    return kExitUsage;
  }
  const std::string first = argv[1];
  if (first == "-h" || first == "--help" || first == "help") {
    std::fputs(usage::tool_help().c_str(), stdout);
    return kExitDone;
  }
  if (first == "--version") {
    std::printf("epd %s\n", EPD_TOOL_VERSION);
    return kExitDone;
  }
  if (first == "serve") {
#ifdef EPD_TOOL_SERVE
    return serve_main(argc - 1, argv + 1, config_file);
#elif defined(EPD_SERVE_PROGRAM_INSTALLED)
    return run_serve_program(argc, argv, config_file);
#else
    say("serve is not built into this epd: it needs libmosquitto and nlohmann-json at build time");
    return kExitUsage;
#endif
  }
  static const std::map<std::string, int (*)(const Args&)> commands = {
      {"show", cmd_picture}, {"render", cmd_picture}, {"text", cmd_text},
      {"draw", cmd_draw},    {"clear", cmd_clear},    {"sleep", cmd_sleep}};
  // A command runs only with its entry in the usage table, which lists its options.
  auto command = commands.find(first);
  if (!usage::find_command(first)) command = commands.end();
  std::string names;
  for (const usage::Command& known : usage::commands()) {
    names += (names.empty() ? "" : ", ") + std::string(known.name);
  }
  if (command == commands.end() && first.size() > 1 && first[0] == '-') {
    return usage_error("unknown option '" + first + "'; a command comes first (" + names + ")", "");
  }
  if (command == commands.end()) {
    return usage_error("unknown command '" + first + "' (" + names + ")", "");
  }
  Args args;
  std::string error;
  if (!parse_args(argc, argv, args, error)) return usage_error(error, first);
  if (args.help) {
    std::fputs(usage::command_help(*usage::find_command(first)).c_str(), stdout);
    return kExitDone;
  }
  // The file's defaults first, then the command line's options over them.
  epd29::Config config;
  if (!load_config(config_file, config, error)) {
    say(error);
    return kExitUsage;
  }
  args = Args{};
  args.wiring = config.wiring;
  Args scratch;
  const auto take = [&](const std::string& name, const std::string& value, std::string& why) {
    return take_option(args, name, value, why);
  };
  const auto check = [&](const std::string& name, const std::string& value, std::string& why) {
    return take_option(scratch, name, value, why);
  };
  if (!apply_config_defaults(config, *usage::find_command(first), take, check, error)) {
    say(error);
    return kExitUsage;
  }
  if (!parse_args(argc, argv, args, error)) return usage_error(error, first);
  return command->second(args);
}

}  // namespace

int epd_main(int argc, char** argv) {
  // Only the first signal is remembered until it is cleared; one left from an earlier run in the
  // same process would otherwise set this run's exit status.
  clear_stop_signal();
  std::vector<char*> rest;
  std::optional<std::string> config_file;
  std::string error;
  // --config is taken out before the command is looked for, so it may stand in front of it.
  if (!take_config_option(argc, argv, rest, config_file, error)) return usage_error(error, "");
  return run(static_cast<int>(rest.size()) - 1, rest.data(), config_file);
}

}  // namespace epdtool
