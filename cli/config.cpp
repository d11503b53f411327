#include "cli/config.h"

#include <algorithm>
#include <set>

namespace epdtool {

namespace {

// Long options that are no defaults: what to do, not how.
// A layout's values (draw's --set) belong in the layout's own `values`.
const std::set<std::string> kNotInFile = {
    "help", "version", "output", "config", "homeassistant-remove", "set"};

// Every option a config file may set, in the order of the usage table.
std::vector<const usage::Option*> settable() {
  std::vector<const usage::Option*> out;
  std::set<std::string> seen;
  for (const usage::Command& command : usage::commands()) {
    for (const usage::Group* group : command.groups) {
      for (const usage::Option& option : group->options) {
        // An option that several commands share is kept once, as first listed, so that entry's
        // kind and choices stand for it in the checks below.
        if (kNotInFile.count(option.name) || !seen.insert(option.name).second) continue;
        out.push_back(&option);
      }
    }
  }
  return out;
}

}  // namespace

bool take_config_option(int argc, char** argv, std::vector<char*>& rest,
                        std::optional<std::string>& file, std::string& error) {
  // The program's name is kept unexamined; with argc 0 there is none to copy.
  rest.assign(argv, argv + (argc > 0 ? 1 : 0));
  bool options_end = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    // The "--" itself still goes into `rest`, as does every word after it, even one spelled
    // --config.
    if (arg == "--") options_end = true;
    std::optional<std::string> value;
    if (!options_end && arg == "--config") {
      if (i + 1 >= argc) {
        error = "option '--config' needs a value";
        return false;
      }
      value = argv[++i];
    } else if (!options_end && arg.rfind("--config=", 0) == 0) {
      // 9 is the length of "--config=", so "--config=a.toml" gives "a.toml" and a bare "--config="
      // gives "", refused below.
      value = arg.substr(9);
    }
    if (!value) {
      rest.push_back(argv[i]);
      continue;
    }
    // `file` must come in empty, or the first --config would count as the second.
    if (file) {
      error = "--config is given twice";
      return false;
    }
    if (value->empty()) {
      error = "--config '': use a file path";
      return false;
    }
    file = *value;
  }
  // Ends the list with a null as argv does, so rest.size() is one more than the number of
  // arguments.
  rest.push_back(nullptr);
  return true;
}

bool load_config(const std::optional<std::string>& named, epd29::Config& config,
                 std::string& error) {
  config = epd29::Config{};
  const std::string path = named ? *named : epd29::default_config_path();
  // Having no default path is no error: the config stays empty.
  if (path.empty()) return true;
  return epd29::read_config(path, config, error);
}

bool apply_config_defaults(const epd29::Config& config, const usage::Command& command,
                           const TakeOption& take, const TakeOption& check, std::string& error) {
  const std::vector<const usage::Option*> options = settable();
  for (const epd29::ConfigValue& entry : config.defaults) {
    const std::string at = config.path + ":" + std::to_string(entry.line) + ": [epd] " + entry.key;
    const usage::Option* option = nullptr;
    // homeassistant_prefix as well as homeassistant-prefix, as the options topic takes them.
    std::string key = entry.key;
    std::replace(key.begin(), key.end(), '_', '-');
    for (const usage::Option* candidate : options) {
      if (key == candidate->name) option = candidate;
    }
    if (!option) {
      std::string names;
      for (const usage::Option* candidate : options)
        names += std::string(names.empty() ? "" : ", ") + candidate->name;
      error = at + ": unknown key; [epd] takes " + names;
      return false;
    }
    // What the file says, as it says it ("0x5A", not the 90 it stands for).
    const std::string written = !entry.written.empty() ? entry.written
                                : entry.kind == epd29::ConfigValue::Kind::String
                                    ? "\"" + entry.text() + "\""
                                    : entry.text();
    if (!option->value && entry.kind != epd29::ConfigValue::Kind::Boolean) {
      error = at + " = " + written + ": use true or false";
      return false;
    }
    if (option->value && entry.kind == epd29::ConfigValue::Kind::Boolean) {
      error = at + " = " + written + ": use " +
              (option->complete == usage::Complete::Choices
                   ? std::string("one of ") + option->choices
                   : std::string("a value, as --") + option->name + " takes");
      return false;
    }
    if (!option->value && !entry.boolean) continue;  // a flag left off
    const TakeOption& into = usage::find_option(command, key) ? take : check;
    std::string why;
    if (!into(key, option->value ? entry.text() : "", why)) {
      // The option's own words, on the file's terms: "--rotate '45': use ..." becomes
      // "epd.toml:2: [epd] rotate = 45: use ...".
      const std::string prefix = "--" + key + " '" + entry.text() + "': ";
      if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
      error = at + " = " + written + ": " + why;
      return false;
    }
  }
  return true;
}

}  // namespace epdtool
