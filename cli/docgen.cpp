// epd_docs VERSION MANPAGE COMPLETION: writes the man page epd(1) and the bash completion of
// the `epd` tool from the table its --help is printed from, so that neither can fall behind.
// epd_docs --readme README.md writes the README's tables of settings from the option table
// (between their markers); --check-readme says whether they are what it would write.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "cli/usage.h"
#include "options/options.h"

namespace {

using epdtool::usage::Command;
using epdtool::usage::Complete;
using epdtool::usage::Group;
using epdtool::usage::Option;
namespace usage = epdtool::usage;

// Text as roff reads it literally: hyphens that are minus signs, backslashes, and a line
// that would start with a control character.
std::string roff(const std::string& text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '-')
      out += "\\-";
    else if (c == '\\')
      out += "\\e";
    else
      out += c;
    line_start = c == '\n';
  }
  return out;
}

std::string option_term(const Option& option) {
  std::string out;
  if (option.short_name) out += std::string("\\fB\\-") + option.short_name + "\\fR, ";
  out += "\\fB" + roff(std::string("--") + option.name) + "\\fR";
  if (option.value) out += " \\fI" + roff(option.value) + "\\fR";
  return out;
}

std::string group_roff(const Group& group) {
  std::string out;
  if (group.title) out += ".PP\n" + roff(std::string(group.title)) + ":\n";
  for (const Option& option : group.options) {
    out += ".TP\n" + option_term(option) + "\n" + roff(option.help) + "\n";
  }
  return out;
}

// A section's text: paragraphs, where "NAME\tTEXT" is a tagged item.
std::string section_roff(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\n\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string paragraph = text.substr(at, end - at);
    const std::size_t tab = paragraph.find('\t');
    if (tab == std::string::npos) {
      out += ".PP\n" + roff(paragraph) + "\n";
    } else {
      out += ".TP\n\\fB" + roff(paragraph.substr(0, tab)) + "\\fR\n" +
             roff(paragraph.substr(tab + 1)) + "\n";
    }
    at = end + 2;
  }
  return out;
}

std::string man_page(const std::string& version) {
  namespace usage = epdtool::usage;
  std::string out =
      ".\\\" Written by epd_docs from the table epd --help is printed from; do not edit.\n";
  out += ".TH EPD 1 \"\" \"epd " + roff(version) + "\" \"User Commands\"\n";
  out += ".SH NAME\nepd \\- show pictures and text on a 2.9-inch e-paper panel\n";
  out += ".SH SYNOPSIS\n";
  for (const Command& command : usage::commands()) {
    out += ".B epd " + roff(command.name) + "\n";
    if (*command.operands) out += roff(command.operands) + "\n";
    out += ".br\n";
  }
  out += ".B epd \\-\\-help\n.br\n.B epd \\-\\-version\n";
  for (const usage::Section& section : usage::man_sections()) {
    if (std::string(section.title) != "DESCRIPTION") continue;
    out += ".SH DESCRIPTION\n" + section_roff(section.text);
  }
  out += ".SH COMMANDS\n";
  for (const Command& command : usage::commands()) {
    out += ".SS \"epd " + roff(command.name) + (*command.operands ? " " : "") +
           roff(command.operands) + "\"\n";
    out += roff(command.summary) + ".\n.PP\n" + roff(command.description) + "\n";
    for (const Group* group : command.groups) out += group_roff(*group);
    out += ".PP\nExample:\n.RS\n.nf\nepd " + roff(command.example) + "\n.fi\n.RE\n";
  }
  out += ".SH OPTIONS\nOptions of epd itself, besides the commands' own:\n" +
         group_roff(usage::general_options());
  out += ".SH \"EXIT STATUS\"\n" + roff(usage::exit_status()) + "\n";
  for (const usage::Section& section : usage::man_sections()) {
    if (std::string(section.title) == "DESCRIPTION") continue;
    out += ".SH " + std::string(section.title) + "\n" + section_roff(section.text);
  }
  return out;
}

// The general options that take a value are read before or after the command (--config);
// the flags among them (--help, --version) only stand alone.
bool also_after_command(const Option& option) { return option.value != nullptr; }

// The shell words of options: "--fit --rotate -o --output".
std::string words_of(const Group& group, bool (*keep)(const Option&)) {
  std::string out;
  for (const Option& option : group.options) {
    if (keep && !keep(option)) continue;
    if (option.short_name) out += std::string(" -") + option.short_name;
    out += std::string(" --") + option.name;
  }
  return out;
}

// "-o|--output", as a case pattern.
std::string case_names(const Option& option) {
  std::string names = std::string("--") + option.name;
  if (option.short_name) names = std::string("-") + option.short_name + "|" + names;
  return names;
}

// The case branch that completes an option's value, or "" for a flag.
std::string value_branch(const Option& option, const char* indent) {
  if (!option.value) return "";
  std::string out = indent + case_names(option) + ") ";
  if (option.complete == Complete::Choices) {
    out += std::string("COMPREPLY=($(compgen -W '") + option.choices + "' -- \"$cur\"))";
  } else if (option.complete == Complete::File) {
    out += "_epd_files \"$cur\"";
  } else {
    out += ":";
  }
  return out + "; return ;;\n";
}

std::string completion() {
  namespace usage = epdtool::usage;
  const Group& general = usage::general_options();
  std::string commands, skip_values, general_values;
  for (const Command& command : usage::commands()) commands += std::string(command.name) + " ";
  for (const Option& option : general.options) {
    if (!option.value) continue;
    skip_values += (skip_values.empty() ? "" : "|") + case_names(option);
    general_values += value_branch(option, "        ");
  }
  std::string out =
      "# bash completion for epd(1): commands, options, their values and file names.\n"
      "# Written by epd_docs from the table epd --help is printed from; do not edit.\n"
      "_epd_files() {\n"
      "    compopt -o filenames 2>/dev/null\n"
      "    local IFS=$'\\n'\n"
      "    COMPREPLY=($(compgen -f -- \"$1\"))\n"
      "}\n"
      "_epd() {\n"
      "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} i at=0 command=\n"
      "    COMPREPLY=()\n"
      "    # bash splits --name=value at the '=' into three words.\n"
      "    if [ \"$cur\" = = ]; then\n"
      "        cur=\n"
      "    elif [ \"$prev\" = = ] && [ \"$COMP_CWORD\" -ge 3 ]; then\n"
      "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
      "    fi\n"
      "    # The command is the first word that is neither an option of epd itself nor its value.\n"
      "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "        case ${COMP_WORDS[i]} in\n";
  if (!skip_values.empty()) {
    out +=
        "            " + skip_values + ") [ \"${COMP_WORDS[i+1]}\" = = ] && ((i++)); ((i++)) ;;\n";
  }
  out +=
      "            -*) ;;\n"
      "            *) command=${COMP_WORDS[i]} at=$i; break ;;\n"
      "        esac\n"
      "    done\n"
      "    case $prev in\n" +
      general_values +
      "    esac\n"
      "    if [ -z \"$command\" ]; then\n"
      "        COMPREPLY=($(compgen -W '" +
      commands + words_of(general, nullptr).substr(1) +
      "' -- \"$cur\"))\n"
      "        return\n"
      "    fi\n"
      "    local options= operand=\n"
      "    case $command in\n";
  const std::string after = words_of(general, also_after_command);
  for (const Command& command : usage::commands()) {
    std::string options;
    for (const Group* group : command.groups) options += words_of(*group, nullptr);
    options += " -h --help" + after;
    out += "        " + std::string(command.name) + ")\n";
    out += "            options='" + options.substr(1) + "'\n";
    out += std::string("            operand=") +
           (command.operand == Complete::File ? "file" : "none") + "\n";
    out += "            case $prev in\n";
    for (const Group* group : command.groups) {
      for (const Option& option : group->options) out += value_branch(option, "                ");
    }
    out += "            esac ;;\n";
  }
  out +=
      "        *) return ;;\n"
      "    esac\n"
      "    # After -- every word is an operand.\n"
      "    for ((i = at + 1; i < COMP_CWORD; i++)); do\n"
      "        [ \"${COMP_WORDS[i]}\" = -- ] && { [ $operand = file ] && _epd_files \"$cur\"; "
      "return; }\n"
      "    done\n"
      "    if [[ $cur == -* ]]; then\n"
      "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      "    elif [ $operand = file ]; then\n"
      "        _epd_files \"$cur\"\n"
      "    fi\n"
      "}\n"
      "complete -F _epd epd\n";
  return out;
}

bool write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::fprintf(stderr, "epd_docs: cannot write %s\n", path.c_str());
  return static_cast<bool>(out);
}

// README tables ---------------------------------------------------------------------------

namespace settings = epd29::options;

// What a setting takes, as the README says it: its words in code quotes, else the range of
// the message for a bad value.
std::string takes(const settings::Row& row) {
  switch (row.kind) {
    case settings::Kind::Flag: return "no value: on when given";
    case settings::Kind::Choice: return settings::listed(settings::words(row), "`");
    case settings::Kind::Font:
      return "a font family or file, or a built-in bitmap font: " +
             settings::listed(settings::words(row), "`");
    default: {
      const std::string use = settings::accepts(row);
      std::string out = use.substr(4);  // past "use "
      if (row.word) out.replace(0, std::string(row.word).size(), "`" + std::string(row.word) + "`");
      return out;
    }
  }
}

const char* group_name(settings::Group group) {
  switch (group) {
    case settings::Group::Picture: return "picture";
    case settings::Group::Text: return "text";
    case settings::Group::Refresh: return "refresh";
  }
  return "";
}

// The commands whose options include this setting.
std::string commands_of(const settings::Row& row) {
  std::string out;
  for (const Command& command : usage::commands()) {
    if (usage::find_option(command, row.name)) {
      out += (out.empty() ? "" : ", ") + std::string("`") + command.name + "`";
    }
  }
  return out;
}

std::string settings_table() {
  std::string out =
      "| option | takes | default | what it sets | commands |\n"
      "|---|---|---|---|---|\n";
  for (const settings::Row& row : settings::rows()) {
    out += "| `--" + std::string(row.name) + "` | " + takes(row) + " | `" + row.fallback + "` | " +
           group_name(row.group) + ": " + row.summary +
           (row.truetype_only ? " (TrueType fonts only)" : "") + " | " + commands_of(row) + " |\n";
  }
  return out;
}

std::string options_topic_table() {
  std::string out =
      "| key | JSON value | takes |\n"
      "|---|---|---|\n";
  for (const settings::Row& row : settings::rows()) {
    std::string key = row.name;
    for (char& c : key) c = c == '-' ? '_' : c;
    std::string json = "a string", what = takes(row);
    switch (row.kind) {
      case settings::Kind::Flag:
        json = "`true` or `false`";
        what = "`true` as `--" + std::string(row.name) + "`, `false` without it";
        break;
      case settings::Kind::Font:
        json = "a string, or a whole number for a built-in font";
        what = "a font family, or a built-in bitmap font: " +
               settings::listed(settings::words(row), "`") +
               "; never a font file: a name is looked up as a family even where a file of that "
               "name exists";
        break;
      case settings::Kind::Whole:
        json =
            row.word ? "a whole number or `\"" + std::string(row.word) + "\"`" : "a whole number";
        break;
      case settings::Kind::Decimal: json = "a number"; break;
      case settings::Kind::Choice:
        if (std::string(row.words).find_first_not_of("0123456789 ") == std::string::npos)
          json = "a whole number";
        break;
    }
    out += "| `" + key + "` | " + json + " | " + what + " |\n";
  }
  return out;
}

// `text` with what lies between each pair of markers of `tables` replaced; false with
// `error` for a marker that is missing.
bool with_tables(std::string text, std::string& out, std::string& error) {
  const std::pair<const char*, std::string> tables[] = {
      {"settings", settings_table()},
      {"options-topic", options_topic_table()},
  };
  for (const auto& [name, table] : tables) {
    const std::string begin = std::string("<!-- epd_docs ") + name + " -->\n";
    const std::string end = std::string("<!-- /epd_docs ") + name + " -->\n";
    const std::size_t from = text.find(begin);
    const std::size_t to = from == std::string::npos ? from : text.find(end, from);
    if (to == std::string::npos) {
      error = "no '" + begin.substr(0, begin.size() - 1) + "' ... '" +
              end.substr(0, end.size() - 1) + "' in it";
      return false;
    }
    text.replace(from + begin.size(), to - from - begin.size(), table);
  }
  out = text;
  return true;
}

int readme(const std::string& path, bool check) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) {
    std::fprintf(stderr, "epd_docs: cannot read %s\n", path.c_str());
    return 1;
  }
  std::string out, error;
  if (!with_tables(text, out, error)) {
    std::fprintf(stderr, "epd_docs: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  if (!check) return write(path, out) ? 0 : 1;
  if (out == text) return 0;
  std::fprintf(stderr,
               "epd_docs: %s: the tables of settings are not what the option table gives; write "
               "them again with: epd_docs --readme %s (build/cli/epd_docs in the build folder)\n",
               path.c_str(), path.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 &&
      (std::string(argv[1]) == "--readme" || std::string(argv[1]) == "--check-readme")) {
    return readme(argv[2], std::string(argv[1]) == "--check-readme");
  }
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: epd_docs VERSION MANPAGE COMPLETION\n"
                 "       epd_docs --readme README.md | --check-readme README.md\n");
    return 2;
  }
  return write(argv[2], man_page(argv[1])) && write(argv[3], completion()) ? 0 : 1;
}
