#include "serve/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/config.h"
#include "cli/tool.h"
#include "cli/usage.h"
#include "serve/log.h"
#include "state/panel_state.h"
#include "text/text.h"
#include "util/numbers.h"

namespace epdtool::serve {

using epd29::util::parse_whole;

namespace {

// One setting of the option table by its command-line name (without "--"), as serve's
// settings give it: flags as "true" or "false", messages naming it without the dashes.
bool take_look(Look& look, const std::string& name, const std::string& value, std::string& error) {
  switch (epd29::options::take(look, name, value, epd29::options::FlagForm::Words, error)) {
    case epd29::options::Taken::Yes: return true;
    case epd29::options::Taken::Bad: return false;
    case epd29::options::Taken::No: break;
  }
  error = "unknown option '" + name + "'";
  return false;
}

}  // namespace

// An options message: a JSON object of settings by their command-line names, with '_' for
// '-' (full_every). All of them or none are taken.
bool look_from_json(const std::string& payload, Look& look, std::string& error) {
  const nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded()) {
    error = "options are not valid JSON";
    return false;
  }
  if (!doc.is_object()) {
    error = "options must be a JSON object, such as {\"dither\": \"atkinson\"}";
    return false;
  }
  Look next = look;
  for (const auto& [key, value] : doc.items()) {
    std::string name = key;
    for (char& c : name) c = c == '_' ? '-' : c;
    const epd29::options::Row* row = epd29::options::find(name);
    if (name == "full-every" && !value.is_number_integer()) {
      error = "options: full_every must be a whole number";
      return false;
    }
    std::string text;
    if (value.is_string())
      text = value.get<std::string>();
    else if (value.is_boolean())
      text = value.get<bool>() ? "true" : "false";
    else if (value.is_number_integer())
      // The digits as written, so that one past any range (above 2^63 too) is refused by the
      // option's own range, never wrapped into it.
      text = value.dump();
    else if (value.is_number_float() && row && row->kind == epd29::options::Kind::Decimal)
      // A fraction where the setting takes one ("gamma": 1.5), as JSON writes it; one the
      // setting's numbers do not allow (1e-05) is refused by its range.
      text = value.dump();
    else {
      error = "options: " + key + " must be a string, a whole number or true/false";
      return false;
    }
    if (name == "font" && text.find('/') != std::string::npos) {
      // Whoever may publish must not make the sign open files of its choosing.
      error =
          "options: font '" + text + "': a font family here; a font file only on the command line";
      return false;
    }
    if (!take_look(next, name, text, error)) {
      error = "options: " + error;
      return false;
    }
    // Whatever name the network gives is looked up as a family, never opened as a file.
    if (name == "font") next.font_family_only = true;
  }
  look = next;
  return true;
}

int usage_error(const std::string& message) {
  say(message + "; try 'epd serve --help'");
  return kExitUsage;
}

namespace {

// A password file holds one line; anything past this is not one.
constexpr std::size_t kMaxPasswordFileBytes = 64 * 1024;

// The first line of a regular file of at most kMaxPasswordFileBytes. Opened without waiting,
// so that a FIFO or a device at the path is refused instead of hanging the start or reading
// for ever.
bool read_password_file(const std::string& path, std::string& password, std::string& error) {
  const std::string where = "the password file " + path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = "cannot read " + where + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error = "cannot read " + where + ": not a regular file";
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > kMaxPasswordFileBytes) {
    ::close(fd);
    error = where + " is " + std::to_string(st.st_size) + " bytes, over the " +
            std::to_string(kMaxPasswordFileBytes) + " a password file may hold";
    return false;
  }
  std::string bytes(kMaxPasswordFileBytes + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + where + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0 || (got += static_cast<std::size_t>(n)) == bytes.size()) break;
  }
  ::close(fd);
  if (got > kMaxPasswordFileBytes) {
    error = where + " grew past the " + std::to_string(kMaxPasswordFileBytes) +
            " bytes a password file may hold";
    return false;
  }
  bytes.resize(got);
  password = bytes.substr(0, bytes.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    error = where + " is empty: its first line is the password";
    return false;
  }
  return true;
}

bool parse_broker(const std::string& url, Config& config, std::string& error) {
  std::string rest;
  if (url.rfind("mqtt://", 0) == 0) {
    rest = url.substr(7);
    config.port = 1883;
  } else if (url.rfind("mqtts://", 0) == 0) {
    rest = url.substr(8);
    config.port = 8883;
    config.tls = true;
  } else {
    error = "--broker '" + url + "': use mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('@') != std::string::npos) {
    // A password in the URL would show in ps and in every message about the broker.
    error = "--broker: no user or password in the URL; use --username and --password-file";
    return false;
  }
  std::string host = rest, port;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      error = "--broker '" + url + "': an IPv6 address ends with ']'";
      return false;
    }
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        error = "--broker '" + url + "': a port follows ':'";
        return false;
      }
      port = rest.substr(close + 2);
    }
  } else if (rest.find(':') != std::string::npos) {
    host = rest.substr(0, rest.find(':'));
    port = rest.substr(rest.find(':') + 1);
  }
  long long number = 0;
  if (!port.empty()) {
    if (!parse_whole(port, 1, 65535, number)) {
      error = "--broker '" + url + "': the port is a number from 1 to 65535";
      return false;
    }
    config.port = static_cast<int>(number);
  }
  if (host.empty() || host.find('/') != std::string::npos) {
    error = "--broker '" + url + "': name the broker's host, as in mqtt://broker.local:1883";
    return false;
  }
  config.host = host;
  return true;
}

bool parse_http(const std::string& value, Config& config, std::string& error) {
  std::string host = "127.0.0.1", port = value;
  if (!value.empty() && value[0] == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':') {
      error = "--http '" + value + "': use [ADDRESS]:PORT for IPv6";
      return false;
    }
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else if (value.rfind(':') != std::string::npos) {
    host = value.substr(0, value.rfind(':'));
    port = value.substr(value.rfind(':') + 1);
  }
  long long number = 0;
  if (host.empty() || !parse_whole(port, 1, 65535, number)) {
    error = "--http '" + value + "': use [HOST:]PORT, such as 127.0.0.1:8080";
    return false;
  }
  config.http_host = host;
  config.http_port = static_cast<int>(number);
  return true;
}

bool valid_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "all") return false;
  for (char c : name) {
    if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) <= ' ' ||
        static_cast<unsigned char>(c) >= 0x7F) {
      return false;
    }
  }
  return true;
}

// A discovery prefix: Home Assistant's topics start with it.
bool valid_prefix(const std::string& prefix) {
  if (prefix.empty() || prefix.size() > 128 || prefix.front() == '/' || prefix.back() == '/')
    return false;
  for (char c : prefix) {
    if (c == '+' || c == '#' || static_cast<unsigned char>(c) <= ' ' ||
        static_cast<unsigned char>(c) >= 0x7F) {
      return false;
    }
  }
  return true;
}

// Whether an HTTP listener's host is this machine only.
bool loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// What the options give beyond `Config`, checked once all are in.
struct Given {
  std::string broker, password_file, http_token_file;
  bool password = false;
};

// One option into `config`, from the command line or the config file; false with `error`
// ("--name 'value': what it takes") for a bad value.
bool take_serve_option(Config& config, Given& given, const std::string& name,
                       const std::string& value, std::string& error) {
  long long number = 0;
  if (epd29::options::find(name)) {
    // A flag comes as "" from the command line and the file alike.
    if (!take_look(config.look, name, value.empty() ? "true" : value, error)) {
      error = "--" + error;
      return false;
    }
  } else if (name == "broker") {
    given.broker = value;
    return parse_broker(value, config, error);
  } else if (name == "name") {
    if (!valid_name(value)) {
      error = "--name '" + value +
              "': up to 64 printable characters without '/', '+', '#' or "
              "spaces, and not 'all'";
      return false;
    }
    config.name = value;
  } else if (name == "username") {
    config.username = value;
  } else if (name == "password") {
    config.password = value;
    given.password = true;
  } else if (name == "password-file") {
    given.password_file = value;
  } else if (name == "cafile") {
    config.cafile = value;
  } else if (name == "capath") {
    config.capath = value;
  } else if (name == "cert") {
    config.certfile = value;
  } else if (name == "key") {
    config.keyfile = value;
  } else if (name == "http") {
    return parse_http(value, config, error);
  } else if (name == "http-token") {
    given.http_token_file = value;
  } else if (name == "homeassistant") {
    config.homeassistant = value != "false";
  } else if (name == "homeassistant-remove") {
    config.homeassistant_remove = value != "false";
  } else if (name == "homeassistant-prefix") {
    if (!valid_prefix(value)) {
      error = "--homeassistant-prefix '" + value +
              "': a topic of printable characters without '+', '#' or spaces, not starting or "
              "ending with '/'";
      return false;
    }
    config.homeassistant_prefix = value;
  } else if (name == "state") {
    if (value.empty()) {
      error = "--state '': use a file path";
      return false;
    }
    config.state = value;
  } else if (name == "max-payload" || name == "max-text") {
    if (!parse_whole(value, 1, 1LL << 28, number)) {
      error = "--" + name + " '" + value + "': use a number of bytes from 1 to 268435456";
      return false;
    }
    (name == "max-payload" ? config.max_payload : config.max_text) =
        static_cast<std::size_t>(number);
  }
  return true;
}

}  // namespace

// Parses the command line into `config`, over the config file's [epd] defaults and with its
// wiring; returns -1 to go on, or an exit status. The options are those of the usage table's
// serve entry, which --help prints.
int parse_serve(int argc, char** argv, const std::optional<std::string>& config_file,
                Config& config) {
  const usage::Command& command = *usage::find_command("serve");
  std::vector<std::pair<std::string, std::string>> options;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i], name, value;
    bool has_value = false;
    if (arg == "-h" || arg == "--help") {
      std::fputs(usage::command_help(command).c_str(), stdout);
      return kExitDone;
    }
    if (arg.rfind("--", 0) != 0) return usage_error("unexpected argument '" + arg + "'");
    name = arg.substr(2);
    const std::size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const usage::Option* option = usage::find_option(command, name);
    if (!option) return usage_error("unknown option '" + arg + "' for epd serve");
    if (!option->value) {
      if (has_value) return usage_error("option '--" + name + "' takes no value");
    } else if (!has_value) {
      if (i + 1 >= argc) return usage_error("option '--" + name + "' needs a value");
      value = argv[++i];
      if (name == "password") {
        // Out of the process's command line, which other users read in ps; what is left
        // shows only that a password was given.
        std::memset(argv[i], 'x', std::strlen(argv[i]));
      }
    } else if (name == "password") {
      std::memset(argv[i] + std::strlen("--password="), 'x', value.size());
    }
    options.emplace_back(name, value);
  }

  epd29::Config file;
  std::string error;
  if (!load_config(config_file, file, error)) {
    say(error);
    return kExitUsage;
  }
  config.wiring = file.wiring;
  for (const epd29::ConfigValue& entry : file.defaults) {
    if (entry.key == "password") {
      // A file that others may read, copied and backed up: the password stays out of it, and
      // out of this message too.
      say(file.path + ":" + std::to_string(entry.line) +
          ": [epd] password: keep the password out "
          "of the config file; name a file that only this user reads with password-file");
      return kExitUsage;
    }
  }
  Given given;
  const auto take = [&](const std::string& name, const std::string& value, std::string& why) {
    return take_serve_option(config, given, name, value, why);
  };
  // The other commands' keys are theirs to check.
  const auto leave = [](const std::string&, const std::string&, std::string&) { return true; };
  if (!apply_config_defaults(file, command, take, leave, error)) {
    say(error);
    return kExitUsage;
  }
  for (const auto& [name, value] : options) {
    if (!take_serve_option(config, given, name, value, error)) return usage_error(error);
  }
  const std::string& broker = given.broker;
  const std::string& password_file = given.password_file;
  bool password_given = given.password;
  if (broker.empty() && config.http_port == 0) {
    return usage_error("where from? add --broker mqtt://HOST[:PORT] (or --http PORT)");
  }
  if (config.certfile.empty() != config.keyfile.empty()) {
    return usage_error("a client certificate needs both --cert and --key");
  }
  if (!config.cafile.empty() || !config.capath.empty() || !config.certfile.empty()) {
    if (broker.empty()) return usage_error("TLS options need --broker");
    config.tls = true;
  }
  if (!password_file.empty()) {
    std::string error;
    if (!read_password_file(password_file, config.password, error)) return usage_error(error);
    password_given = true;
  } else if (!password_given) {
    const char* env = std::getenv("EPD_MQTT_PASSWORD");
    if (env && *env) {
      config.password = env;
      password_given = true;
    }
  }
  if (password_given && config.username.empty()) return usage_error("a password needs --username");
  if (!given.http_token_file.empty()) {
    std::string error;
    if (!read_password_file(given.http_token_file, config.http_token, error)) {
      return usage_error(error);
    }
    // Guessable tokens would make the check worth little; the words of the error leave the
    // token out.
    if (config.http_token.size() < 16) {
      return usage_error("--http-token " + given.http_token_file +
                         ": the token must be at least 16 characters");
    }
  }
  if (config.http_port && !loopback_host(config.http_host) && config.http_token.empty()) {
    return usage_error("--http " + config.http_host +
                       ": a listener beyond this machine needs --http-token FILE (a secret of "
                       "16 or more characters that every request must carry)");
  }
  if (config.homeassistant_remove && broker.empty()) {
    return usage_error("--homeassistant-remove needs --broker");
  }
  if (config.name.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !valid_name(host)) {
      return usage_error("the host name does not make a sign name; add --name NAME");
    }
    config.name = host;
  }
  if (const char* keepalive = std::getenv("EPD_MQTT_KEEPALIVE"); keepalive && *keepalive) {
    long long seconds = 0;
    if (!parse_whole(keepalive, 5, 65535, seconds)) {
      return usage_error(std::string("EPD_MQTT_KEEPALIVE '") + keepalive +
                         "': use a whole number of seconds from 5 to 65535");
    }
    config.keepalive = static_cast<int>(seconds);
  }
  if (config.state.empty()) {
    const char* dir = std::getenv("STATE_DIRECTORY");  // systemd's StateDirectory=
    if (dir && dir[0] == '/') {
      std::string first = dir;
      first = first.substr(0, first.find(':'));
      config.state = first + "/panel.state";
    } else {
      std::string why;
      config.state = epd29::default_state_path(why);
      if (config.state.empty()) say("note: no state file (" + why + "); use --state FILE");
    }
  }
  return -1;
}

}  // namespace epdtool::serve
