// What the `epd` tool accepts and says about it: its commands and their options as data, the
// one source of `epd --help`, `epd COMMAND --help`, the parser's list of options, the man page
// epd(1) and the bash completion (the last two are written by epd_docs at build time). A new
// setting that serve and the Python module take too is a row of the option table
// (options/options.h), listed here in its group with its help; an option of the tool's alone
// is added here and taken in tool.cpp's take_option.
#ifndef EPD_CLI_USAGE_H
#define EPD_CLI_USAGE_H

#include <string>
#include <vector>

namespace epdtool {
namespace usage {

// What a value or an operand completes to in the shell.
enum class Complete {
  Nothing,  // free text or a number
  Choices,  // one of the option's `choices`
  File,     // a file name
};

struct Option {
  const char* name;     // the long name, without "--"
  char short_name;      // '\0' when there is none
  const char* value;    // the value's name in the help (MODE), or nullptr for a flag
  const char* help;     // what it does, its values and default; wrapped when printed
  Complete complete;    // what its value completes to
  const char* choices;  // the values it accepts, space-separated, for Complete::Choices
};

// Options that go together; the same group may serve several commands.
struct Group {
  const char* title;  // "picture options", or nullptr for a command's own options
  std::vector<Option> options;
};

struct Command {
  const char* name;
  const char* operands;     // what follows the name in the usage line: "[options] FILE"
  const char* summary;      // one line, for the list of commands
  const char* description;  // a paragraph; "\n" starts a new line
  std::vector<const Group*> groups;
  const char* example;  // one command line, without "epd "
  Complete operand;     // what the operands complete to
};

// A paragraph of the man page that --help does not carry (files, environment, ...).
struct Section {
  const char* title;  // the man page's section heading: "ENVIRONMENT"
  const char* text;   // paragraphs separated by "\n\n"; a line "NAME\tTEXT" is a tagged item
};

const std::vector<Command>& commands();
const Group& general_options();  // --help and --version, before a command
const char* tool_summary();      // the one line under the usage line and in the man page's NAME
const char* exit_status();       // the exit statuses, one sentence
const std::vector<Section>& man_sections();

const Command* find_command(const std::string& name);
// The option a command accepts under this long name or short letter, or nullptr.
const Option* find_option(const Command& command, const std::string& name);
const Option* find_short_option(const Command& command, char letter);

// The help texts exactly as printed.
std::string tool_help();
std::string command_help(const Command& command);

}  // namespace usage
}  // namespace epdtool

#endif
