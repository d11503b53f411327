// epd_docs VERSION MANPAGE COMPLETION: writes the man page epd(1) and the bash completion of
// the `epd` tool from the table its --help is printed from, so that neither can fall behind.
#include <cstdio>
#include <fstream>
#include <string>

#include "cli/usage.h"

namespace {

using epdtool::usage::Command;
using epdtool::usage::Complete;
using epdtool::usage::Group;
using epdtool::usage::Option;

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: epd_docs VERSION MANPAGE COMPLETION\n");
    return 2;
  }
  return write(argv[2], man_page(argv[1])) && write(argv[3], completion()) ? 0 : 1;
}
