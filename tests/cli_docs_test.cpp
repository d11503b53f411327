// The epd tool's documents: the man page says what --help says, and the README's pictures are
// what their generator makes today.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/tool.h"
#include "cli/usage.h"
#include "options/options.h"
#include "programs.h"

namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so a test that needs the file asserts that the text is
// not empty.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What `epd ARGS...` prints on standard output.
std::string help_of(std::vector<std::string> args) {
  args.insert(args.begin(), "epd");
  std::vector<char*> argv;
  // The pointers refer to the strings inside `args`, so the vector must not grow or change from
  // here until epd_main returns.
  for (std::string& a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  EXPECT_EQ(epdtool::epd_main(static_cast<int>(args.size()), argv.data()), 0);
  return testing::internal::GetCapturedStdout();
}

// The items of a help text: the leading words of lines indented by two ("--fit MODE",
// "-o, --output OUT.png", "show FILE"), up to the column of their description.
std::set<std::string> help_items(const std::string& help) {
  std::set<std::string> items;
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);) {
    // Deeper indentation marks a continued description, not an item. Reading line[2] is valid even
    // for a line of just two spaces, because a string's element at its size is the null character.
    if (line.rfind("  ", 0) != 0 || line[2] == ' ') continue;
    // The search starts past the indent, which is itself two spaces. For "  -o, --output OUT.png
    // text" the gap is at 22, so the item is the 20 characters from position 2. Single spaces
    // within an item do not end it.
    const std::size_t gap = line.find("  ", 2);
    items.insert(line.substr(2, gap == std::string::npos ? std::string::npos : gap - 2));
  }
  return items;
}

// roff as plain text: fonts dropped, escaped hyphens and quotes made plain.
std::string plain(std::string text) {
  // Each pass shortens the text, so the loops end. For `\-` only the backslash goes and the hyphen
  // stays, while `\&` prints nothing and goes whole: `\fB\-\-fit\fR \fIMODE\fR` becomes `--fit
  // MODE`.
  for (const char* font : {"\\fB", "\\fI", "\\fR"}) {
    for (std::size_t at; (at = text.find(font)) != std::string::npos;) text.erase(at, 3);
  }
  for (std::size_t at; (at = text.find("\\-")) != std::string::npos;) text.erase(at, 1);
  for (std::size_t at; (at = text.find("\\&")) != std::string::npos;) text.erase(at, 2);
  return text;
}

// The man page's option items (the line after each .TP) by section: "" for the part before
// the first command's .SS, then "epd show [options] FILE" and so on.
std::map<std::string, std::set<std::string>> man_items(const std::string& page) {
  std::map<std::string, std::set<std::string>> items;
  std::string section;
  std::istringstream lines(page);
  bool tagged = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(".SS ", 0) == 0) {
      section = plain(line.substr(4));
      if (section.size() > 1 && section.front() == '"')
        section = section.substr(1, section.size() - 2);
      // Creates the entry even if no option follows, so a command without options still has a
      // section to find and to count.
      items[section];
    } else if (line.rfind(".SH ", 0) == 0 && !section.empty()) {
      // Every .SH after the first command shares this one key. A .SH before any command leaves the
      // section empty, so its items stay under "".
      section = "after the commands";
    } else if (tagged) {
      items[section].insert(plain(line));
    }
    // Set last, so that it describes the previous line when the next one is examined; only the
    // single line after .TP is taken as an item.
    tagged = line == ".TP";
  }
  return items;
}

TEST(ToolDocs, TheManPageHasEveryCommandAndOptionOfTheHelp) {
#ifndef EPD_MAN_PAGE
  GTEST_SKIP() << "the man page is not built";
#else
  const std::string page = contents(EPD_MAN_PAGE);
  ASSERT_FALSE(page.empty()) << EPD_MAN_PAGE;
  const auto man = man_items(page);
  // Each command of `epd --help` has a section of its own, with exactly its help's options.
  std::set<std::string> commands;
  for (const std::string& item : help_items(help_of({"--help"}))) {
    // Options listed by the general help belong to no command, so they are looked up in the part
    // after the command sections.
    if (item[0] == '-') {
      EXPECT_TRUE(man.at("after the commands").count(item))
          << item << " is not in the man page's OPTIONS";
      continue;
    }
    const std::string name = item.substr(0, item.find(' '));
    commands.insert(name);
    const std::string usage = help_of({name, "--help"});
    ASSERT_EQ(usage.rfind("usage: ", 0), 0u) << usage;
    // The 7 skips "usage: ", and the rest of that line must equal the .SS heading exactly, so a
    // changed usage line needs the same change in the man page.
    const std::string heading = usage.substr(7, usage.find('\n') - 7);
    ASSERT_TRUE(man.count(heading)) << "no section '" << heading << "' in the man page";
    EXPECT_EQ(man.at(heading), help_items(usage)) << heading;
    const std::size_t example = usage.find("example: ") + 9;
    // The page is made plain first, since the example's hyphens may be escaped in roff.
    EXPECT_NE(plain(page).find(usage.substr(example, usage.find('\n', example) - example)),
              std::string::npos)
        << "the man page lacks the example of " << name;
  }
  // The loop only proves that the help is covered by the page; this count catches the reverse, a
  // section for a command that is gone. The extra one is "after the commands".
  EXPECT_EQ(commands.size() + 1, man.size()) << "the man page has a section the help does not";
#endif
}

// The help of a setting that the option table holds offers exactly the words its row takes,
// in the row's order, and completes to them: a word added to or dropped from a row cannot go
// unsaid.
TEST(ToolDocs, TheHelpOfASettingNamesTheWordsItsRowTakes) {
  namespace settings = epd29::options;
  for (const epdtool::usage::Command& command : epdtool::usage::commands()) {
    for (const epdtool::usage::Group* group : command.groups) {
      for (const epdtool::usage::Option& option : group->options) {
        const settings::Row* row = settings::find(option.name);
        if (!row) continue;
        const std::string where = std::string(command.name) + " --" + option.name;
        EXPECT_EQ(option.value == nullptr, row->kind == settings::Kind::Flag) << where;
        std::vector<std::string> words = settings::words(*row);
        if (row->word) words.push_back(row->word);
        const std::string choices = std::string(" ") + option.choices + " ";
        const std::string help = option.help;
        std::size_t at = 0;
        for (const std::string& word : words) {
          EXPECT_NE(choices.find(" " + word + " "), std::string::npos)
              << where << " does not complete to " << word;
          if (row->kind != settings::Kind::Choice) continue;
          const std::size_t found = help.find(word, at);
          EXPECT_NE(found, std::string::npos) << where << "'s help lacks " << word << ": " << help;
          if (found != std::string::npos) at = found + word.size();
        }
      }
    }
  }
}

TEST(ToolDocs, TheVersionIsTheProjects) {
  std::string version = contents(fs::path(EPD_SOURCE_DIR) / "VERSION");
  // Keeps the first line only. VERSION must contain a newline, since resize throws when find
  // returns npos.
  version.resize(version.find('\n'));
  EXPECT_EQ(help_of({"--version"}), "epd " + version + "\n");
#ifdef EPD_MAN_PAGE
  // The closing quote is part of the search, so a longer version that merely begins with this one
  // does not match.
  EXPECT_NE(contents(EPD_MAN_PAGE).find("\"epd " + version + "\""), std::string::npos);
#endif
}

TEST(ToolDocs, TheManPageFormatsWithoutWarnings) {
#ifndef EPD_MAN_PAGE
  GTEST_SKIP() << "the man page is not built";
#else
  if (std::system("command -v groff > /dev/null") != 0) GTEST_SKIP() << "no groff";
  const std::string log = testing::TempDir() + "/epd-man-" + std::to_string(::getpid()) + ".txt";
  const std::string command =
      std::string("groff -man -ww -z -Tutf8 '") + EPD_MAN_PAGE + "' 2> '" + log + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  // groff can warn and still exit with 0, so the log of its standard error must be empty too.
  EXPECT_EQ(contents(log), "");
  std::remove(log.c_str());
#endif
}

TEST(ToolDocs, ReadmePicturesAreReproduced) {
#ifndef EPD_README_PICTURES
  GTEST_SKIP() << "the generator is not built (EPD_BUILD_TOOLS=OFF)";
#else
  const fs::path photo = "/usr/share/backgrounds/mate/nature/Garden.jpg";
  if (!fs::exists(photo)) GTEST_SKIP() << photo << " is missing (Debian package mate-backgrounds)";
  if (const std::string problem = testprograms::program_problem("qrencode"); !problem.empty())
    GTEST_SKIP() << problem;
  const fs::path out = fs::path(testing::TempDir()) / ("epd-readme-" + std::to_string(::getpid()));
  fs::create_directories(out);
  const std::string command =
      std::string(EPD_README_PICTURES) + " '" + photo.string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const char* name :
       {"photo.png", "fs.png", "atkinson.png", "ordered.png", "threshold.png", "auto-photo.png",
        "screenshot.png", "auto-screenshot.png", "qr.png", "auto-qr.png"}) {
    const fs::path committed = fs::path(EPD_SOURCE_DIR) / "docs" / "render" / name;
    EXPECT_TRUE(contents(out / name) == contents(committed))
        << name << " differs from its generator's output; regenerate with: epd_readme_pictures "
        << photo.string() << " docs/render (the new one is in " << out.string() << ")";
  }
  if (!HasFailure()) fs::remove_all(out);
#endif
}

}  // namespace
