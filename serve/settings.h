// epd serve's settings: the command line over the config file's [epd] keys, and the look of
// pictures and text, which the options topic changes at run time (an options JSON object).
#ifndef EPD_SERVE_SETTINGS_H
#define EPD_SERVE_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/panel.h"
#include "epd/wiring.h"
#include "options/options.h"
#include "picture/picture.h"
#include "text/text.h"
#include "text/typeset.h"

namespace epdtool::serve {

// How pictures and text are turned into the panel's picture and refreshed: the settings of
// the option table, which the command line sets and the options topic changes.
struct Look : epd29::options::Look {
  bool font_family_only = false;  // font_name came from the network: a family only
};

// An options message: a JSON object of settings by their command-line names, with '_' for
// '-' (full_every). All of them or none are taken.
bool look_from_json(const std::string& payload, Look& look, std::string& error);

struct Config {
  std::string host;
  int port = 0;
  bool tls = false;
  std::string name;
  std::string username, password;
  std::string cafile, capath, certfile, keyfile;
  std::string http_host;
  int http_port = 0;
  std::string state;
  epd29::Wiring wiring;
  Look look;
  std::size_t max_payload = std::size_t{8} << 20;
  std::size_t max_text = 4096;
  // Home Assistant's MQTT discovery: on, its prefix, or a run that only removes it.
  bool homeassistant = false;
  std::string homeassistant_prefix = "homeassistant";
  bool homeassistant_remove = false;
  // The secret every HTTP request must carry (--http-token's file); required beyond loopback.
  std::string http_token;
  // How often the broker hears from the sign at the least (EPD_MQTT_KEEPALIVE); the broker
  // drops it after one and a half of these in silence.
  int keepalive = 30;
};

// A picture is refused before decoding when it would take more memory than this, far below
// the tool's own bound: a long-running service should not swell on one message.
constexpr std::size_t kServeDecodeBytes = std::size_t{64} << 20;
// Options messages are a few settings; anything larger is not one.
constexpr std::size_t kMaxOptionsBytes = 4096;

// Parses the command line into `config`, over the config file's [epd] defaults and with its
// wiring; returns -1 to go on, or an exit status. The options are those of the usage table's
// serve entry, which --help prints.
int parse_serve(int argc, char** argv, const std::optional<std::string>& config_file,
                Config& config);

// Says `message` with a pointer to --help; the exit status for bad usage.
int usage_error(const std::string& message);

}  // namespace epdtool::serve

#endif
