#include "cli/serve.h"

#include <malloc.h>
#include <mosquitto.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#ifdef EPD_SERVE_HTTP
#include <httplib.h>
#endif
#ifdef EPD_SERVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "cli/config.h"
#include "cli/panel.h"
#include "cli/tool.h"
#include "cli/usage.h"
#include "picture/options.h"
#include "picture/picture.h"
#include "state/panel_state.h"
#include "text/text.h"
#include "text/typeset.h"

namespace epdtool {

namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& text) { std::fprintf(stderr, "epd: %s\n", text.c_str()); }

void notify([[maybe_unused]] const char* what) {
#ifdef EPD_SERVE_SYSTEMD
  sd_notify(0, what);
#endif
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Settings -----------------------------------------------------------------------------------

// How pictures and text are turned into the panel's picture and refreshed: the command line
// sets them, the options topic changes them.
struct Look {
  picture::Options picture;
  int font = 0;                          // a built-in bitmap font's size, 0 for a TrueType font
  std::string font_name = "sans-serif";  // the TrueType font: a family, or a file
  // Lines centred from top to bottom by default, as epd text does.
  epd29::text::Style style = [] {
    epd29::text::Style s;
    s.valign = epd29::text::VAlign::Middle;
    return s;
  }();
  picture::Align align = picture::Align::Left;
  std::optional<Refresh> refresh;  // none: partial where the shown picture is known
  uint32_t full_every = 10;
};

using picture::parse_whole;

// One setting by its command-line name (without "--"); false with `error` for a bad value.
// Flags take "true" or "false".
bool set_look(Look& look, const std::string& name, const std::string& value, std::string& error) {
  long long number = 0;
  auto bad = [&](const std::string& accepts) {
    error = name + " '" + value + "': " + accepts;
    return false;
  };
  auto flag = [&](bool& target) {
    if (value != "true" && value != "false") return bad("use true or false");
    target = value == "true";
    return true;
  };
  if (name == "portrait") return flag(look.picture.portrait);
  if (name == "invert") return flag(look.picture.invert);
  if (name == "auto-levels") return flag(look.picture.auto_levels);
  if (name == "no-autorotate") {
    bool keep = false;
    if (!flag(keep)) return false;
    look.picture.autorotate = !keep;
    return true;
  }
  // Scale, tone, gravity and dither: the picture options every front end takes alike.
  switch (picture::take_option(look.picture, name, value, error)) {
    case picture::Taken::Yes: return true;
    case picture::Taken::Bad: error.erase(0, 2); return false;  // named as set_look names
    case picture::Taken::No: break;
  }
  if (name == "fit") {
    if (!picture::parse_fit(value, look.picture.fit)) return bad("use contain, cover or stretch");
  } else if (name == "rotate") {
    if (!parse_whole(value, 0, 270, number) || number % 90 != 0)
      return bad("use 0, 90, 180 or 270");
    look.picture.rotate = static_cast<int>(number);
  } else if (name == "threshold") {
    if (!parse_whole(value, 0, 255, number)) return bad("use a whole number from 0 to 255");
    look.picture.threshold = static_cast<int>(number);
  } else if (name == "font") {
    if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
      if (!parse_whole(value, 8, 24, number) || !picture::font_of_size(static_cast<int>(number))) {
        return bad("use 8, 12, 16, 20 or 24 for a built-in font, or a font family or file");
      }
      look.font = static_cast<int>(number);
    } else {
      if (value.empty()) return bad("use a font family, a font file, or 8, 12, 16, 20 or 24");
      look.font = 0;
      look.font_name = value;
    }
  } else if (name == "size") {
    if (value == "auto") {
      look.style.size = 0;
    } else if (parse_whole(value, epd29::text::kMinSize, epd29::text::kMaxSize, number)) {
      look.style.size = static_cast<int>(number);
    } else {
      return bad("use auto or a whole number of pixels from " +
                 std::to_string(epd29::text::kMinSize) + " to " +
                 std::to_string(epd29::text::kMaxSize));
    }
  } else if (name == "valign") {
    if (!epd29::text::parse_valign(value, look.style.valign))
      return bad("use top, middle or bottom");
  } else if (name == "margin") {
    if (!parse_whole(value, 0, 100, number))
      return bad("use a whole number of pixels from 0 to 100");
    look.style.margin = static_cast<int>(number);
  } else if (name == "line-spacing") {
    double factor = 0;
    if (!picture::parse_decimal(value, 0.5, 4, factor)) return bad("use a number from 0.5 to 4");
    look.style.line_spacing = factor;
  } else if (name == "align") {
    if (!picture::parse_align(value, look.align)) return bad("use left, center or right");
    epd29::text::parse_align(value, look.style.align);
  } else if (name == "refresh") {
    if (value == "auto")
      look.refresh.reset();
    else if (value == "full")
      look.refresh = Refresh::Full;
    else if (value == "fast")
      look.refresh = Refresh::Fast;
    else if (value == "partial")
      look.refresh = Refresh::Partial;
    else
      return bad("use auto, full, fast or partial");
  } else if (name == "full-every") {
    if (!parse_whole(value, 0, 1000000, number))
      return bad("use a whole number from 0 (never) to 1000000");
    look.full_every = static_cast<uint32_t>(number);
  } else {
    error = "unknown option '" + name + "'";
    return false;
  }
  return true;
}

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
      text = std::to_string(value.get<long long>());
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
    if (!set_look(next, name, text, error)) {
      error = "options: " + error;
      return false;
    }
  }
  look = next;
  return true;
}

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
};

// A picture is refused before decoding when it would take more memory than this, far below
// the tool's own bound: a long-running service should not swell on one message.
constexpr std::size_t kServeDecodeBytes = std::size_t{64} << 20;
// Options messages are a few settings; anything larger is not one.
constexpr std::size_t kMaxOptionsBytes = 4096;

// The panel -----------------------------------------------------------------------------------

// The panel and what it shows, behind one small seam: show a frame with the refresh the
// settings and the state file call for, and keep the state file in step. The state file is
// locked for each update only, so that `epd show` may take turns with the sign.
class Sign {
 public:
  Sign(std::string path, const epd29::Wiring& wiring) : path_(std::move(path)), wiring_(wiring) {
    if (path_.empty()) return;
    epd29::StateFile file(path_);
    std::string error;
    if (file.open(error) == epd29::StateFile::Open::Ok && file.check() == epd29::StateCheck::Ok) {
      shown_ = file.state().frame;
      partials_ = file.state().partials;
    }
  }

  // What the last update here left; another program may have shown something since, which
  // the next update reads from the state file.
  bool known() const { return !shown_.empty(); }
  const std::vector<uint8_t>& shown() const { return shown_; }
  uint32_t partials() const { return partials_; }

  struct Result {
    bool ok = false;
    bool skipped = false;  // the panel shows this picture already
    Refresh refresh = Refresh::Full;
    std::string error, note;
  };
  // `starting` is called just before the first byte goes to the panel.
  Result show(const std::vector<uint8_t>& frame, bool full, bool retained, const Look& look,
              const std::function<void()>& starting) {
    Result result;
    std::optional<epd29::StateFile> file;
    std::string error;
    if (!path_.empty()) {
      file.emplace(path_);
      switch (file->open(error)) {
        case epd29::StateFile::Open::Ok: break;
        case epd29::StateFile::Open::Busy:
          result.error = error + "; nothing was sent to the panel";
          return result;
        case epd29::StateFile::Open::Refused:
        case epd29::StateFile::Open::Unlockable:
          result.note = error + "; the update goes ahead without the state file";
          file.reset();
          break;
      }
    }
    const epd29::StateCheck check = file ? file->check() : epd29::StateCheck::Missing;
    const epd29::PanelState state = file ? file->state() : epd29::PanelState{};
    shown_ = state.frame;
    partials_ = state.partials;
    if ((!full || retained) && check == epd29::StateCheck::Ok && state.frame == frame) {
      // The picture the panel shows already, as after a reconnect: nothing to refresh. A
      // clear asked for now is a full refresh even so; a retained one that is shown is not
      // repeated at every reconnection.
      result.ok = result.skipped = true;
      return result;
    }
    const std::optional<Refresh> asked =
        full ? std::optional<Refresh>(Refresh::Full) : look.refresh;
    const RefreshChoice choice =
        choose_refresh(asked, check, file ? file->why() : "", state.partials, look.full_every,
                       file ? file->path() : "(none)");
    result.refresh = choice.refresh;
    // Marked as under way first: a stop half way (kill -9, power) leaves a state that says
    // so, and the next update after a restart is a full one.
    if (file && !file->begin_update(error)) {
      file->forget();
      result.note = "cannot write the state file " + file->path() + " (" + error +
                    "); the next update will be a full one";
      file.reset();
    }
    shown_.clear();
    partials_ = 0;
    starting();
    if (!panel_show(frame.data(), state.frame.empty() ? nullptr : state.frame.data(),
                    choice.refresh, result.error, wiring_)) {
      if (file) file->forget();
      result.error = "the panel failed: " + result.error;
      return result;
    }
    result.ok = true;
    const uint32_t partials = choice.refresh == Refresh::Partial ? state.partials + 1 : 0;
    if (file && !file->finish_update(frame.data(), partials, error)) {
      file->forget();
      result.note = "cannot write the state file " + file->path() + " (" + error +
                    "); the next update will be a full one";
    }
    shown_ = frame;
    partials_ = partials;
    return result;
  }

 private:
  std::string path_;
  epd29::Wiring wiring_;
  std::vector<uint8_t> shown_;  // empty: not known
  uint32_t partials_ = 0;
};

// The service -------------------------------------------------------------------------------

struct Job {
  std::vector<uint8_t> frame;
  bool full = false;
  bool retained = false;  // from the broker's store, as on every (re)connection
  std::string source;
};

class Service {
 public:
  explicit Service(const Config& config)
      : config_(config),
        sign_(config.state, config.wiring),
        look_(config.look),
        shown_(sign_.shown()),
        partials_(sign_.partials()),
        prefix_("epd/" + config.name) {}

  const Config& config() const { return config_; }
  const std::string& prefix() const { return prefix_; }
  void set_mqtt(mosquitto* mosq) { mosq_ = mosq; }

  // Inputs, from the broker's thread or the HTTP server's. Each either replaces the update
  // waiting (newest wins) or leaves the panel alone and puts the reason into the status.
  // Returns the reason, or empty when taken.
  std::string take(const std::string& kind, std::string_view payload, const std::string& source,
                   bool retained = false) {
    std::string error;
    Job job;
    job.source = source;
    job.retained = retained;
    const Look look = current_look();
    if (kind == "image") {
      if (!render_image(payload, look, job.frame, error)) return refuse(source, error);
    } else if (kind == "text") {
      if (!render_text(payload, look, job.frame, error)) return refuse(source, error);
    } else if (kind == "clear") {
      job.frame.assign(picture::kFrameBytes, 0xFF);
      job.full = true;
    } else if (kind == "options") {
      if (payload.size() > kMaxOptionsBytes) {
        return refuse(source, "options of " + std::to_string(payload.size()) +
                                  " bytes are over the limit of " +
                                  std::to_string(kMaxOptionsBytes));
      }
      Look next = look;
      if (!look_from_json(std::string(payload), next, error)) return refuse(source, error);
      std::lock_guard<std::mutex> hold(mutex_);
      look_ = next;
      return "";
    } else {
      return refuse(source, "unknown topic");
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (pending_) dropped_++;
      pending_ = std::move(job);
    }
    wake_.notify_one();
    return "";
  }

  // The panel's side: until stop(), shows the newest update whenever there is one.
  void run() {
    for (;;) {
      Job job;
      Look look;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait(hold, [&] { return stopping_ || pending_; });
        if (stopping_) return;
        job = std::move(*pending_);
        pending_.reset();
        look = look_;
      }
      const auto start = Clock::now();
      const Sign::Result result = sign_.show(job.frame, job.full, job.retained, look, [this] {
        {
          std::lock_guard<std::mutex> hold(mutex_);
          state_ = "refreshing";
        }
        publish_status();
      });
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      if (!result.note.empty()) say("note: " + result.note);
      {
        std::lock_guard<std::mutex> hold(mutex_);
        shown_ = sign_.shown();
        partials_ = sign_.partials();
      }
      if (result.skipped) {
        {
          std::lock_guard<std::mutex> hold(mutex_);
          unchanged_++;
        }
        publish_status();
        continue;
      }
      {
        std::lock_guard<std::mutex> hold(mutex_);
        refreshes_++;
        if (result.ok) {
          state_ = "idle";
          updated_ = utc_now();
          refresh_ = refresh_name(result.refresh);
          source_ = job.source;
        } else {
          state_ = "failed";
          error_ = {{"reason", result.error}, {"source", job.source}, {"time", utc_now()}};
        }
      }
      char took[32];
      std::snprintf(took, sizeof took, "%.2f s", seconds);
      if (result.ok) {
        say(job.source + ": shown with a " + refresh_name(result.refresh) + " refresh (" + took +
            ")");
      } else {
        say(job.source + ": " + result.error);
      }
      publish_status();
      malloc_trim(0);
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  std::string status_json() {
    std::lock_guard<std::mutex> hold(mutex_);
    nlohmann::json doc = {
        {"name", config_.name},
        {"state", state_},
        {"updated", updated_.empty() ? nlohmann::json() : nlohmann::json(updated_)},
        {"source", source_.empty() ? nlohmann::json() : nlohmann::json(source_)},
        {"refresh", refresh_.empty() ? nlohmann::json() : nlohmann::json(refresh_)},
        {"partials", partials_},
        {"refreshes", refreshes_},
        {"dropped", dropped_},
        {"unchanged", unchanged_},
        {"error", error_},
        {"version", EPD_TOOL_VERSION}};
    // Text from a message may hold anything; bad UTF-8 in it comes out replaced.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  void publish_status() {
    if (!mosq_) return;
    const std::string body = status_json();
    mosquitto_publish(mosq_, nullptr, (prefix_ + "/status").c_str(), static_cast<int>(body.size()),
                      body.data(), 1, true);
  }

  // What the panel shows, as a PNG the way round the settings say; empty when not known.
  std::vector<uint8_t> frame_png() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (shown_.empty() || state_ == "refreshing") return {};
    return picture::encode_png(picture::from_frame(shown_.data(), look_.picture.portrait));
  }

 private:
  Look current_look() {
    std::lock_guard<std::mutex> hold(mutex_);
    return look_;
  }

  std::string refuse(const std::string& source, const std::string& reason) {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      error_ = {{"reason", reason}, {"source", source}, {"time", utc_now()}};
      refused_++;
    }
    // Every refusal is in the status; the log keeps the first few of a burst only.
    if (refused_ <= 20 || refused_ % 1000 == 0) {
      say(source + ": refused: " + reason + " (" + std::to_string(refused_) + " refused so far)");
    }
    publish_status();
    return reason;
  }

  bool render_image(std::string_view payload, const Look& look, std::vector<uint8_t>& frame,
                    std::string& error) {
    if (payload.size() > config_.max_payload) {
      error = "picture of " + std::to_string(payload.size()) + " bytes is over the limit of " +
              std::to_string(config_.max_payload) + " bytes (--max-payload)";
      return false;
    }
    if (payload.empty()) {
      error = "empty picture";
      return false;
    }
    picture::Grey grey;
    if (!picture::decode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                         look.picture, grey, error, kServeDecodeBytes)) {
      return false;
    }
    frame.resize(picture::kFrameBytes);
    picture::to_frame(picture::finish(grey, look.picture), frame.data());
    return true;
  }

  bool render_text(std::string_view given, const Look& look, std::vector<uint8_t>& frame,
                   std::string& error) {
    if (given.size() > config_.max_text) {
      error = "text of " + std::to_string(given.size()) + " bytes is over the limit of " +
              std::to_string(config_.max_text) + " bytes (--max-text)";
      return false;
    }
    const std::string payload(given);
    std::size_t where = 0;
    if (!valid_utf8(payload, where)) {
      error = "text is not valid UTF-8 (byte " + std::to_string(where) + ")";
      return false;
    }
    const bool portrait = look.picture.portrait;
    const int width = portrait ? picture::kLandscapeHeight : picture::kLandscapeWidth;
    const int height = portrait ? picture::kLandscapeWidth : picture::kLandscapeHeight;
    picture::View view;
    if (look.font != 0) {
      bool replaced = false, cut = false;
      const std::string ascii = picture::to_ascii(payload, replaced, cut);
      view = picture::draw_text(picture::layout_text(ascii, look.font, width, height), look.align,
                                look.picture.invert, portrait);
    } else {
      // One engine for all texts, its fonts loaded once; it serves one thread at a time.
      std::lock_guard<std::mutex> hold(text_mutex_);
      epd29::text::Style style = look.style;
      style.font = look.font_name;
      epd29::text::Layout layout;
      if (!text_engine_.layout(payload, style, width, height, layout, error)) return false;
      epd29::text::Mask mask(width, height);
      text_engine_.draw(layout, mask);
      view.width = width;
      view.height = height;
      view.white.resize(mask.ink.size());
      for (std::size_t i = 0; i < mask.ink.size(); i++) {
        view.white[i] = (mask.ink[i] != 0) == look.picture.invert;
      }
    }
    frame.resize(picture::kFrameBytes);
    picture::to_frame(view, frame.data());
    return true;
  }

  const Config& config_;
  Sign sign_;
  std::mutex text_mutex_;
  epd29::text::Engine text_engine_;
  mosquitto* mosq_ = nullptr;

  std::mutex mutex_;
  std::condition_variable wake_;
  Look look_;
  // What the sign showed after its last update, for the status and GET /frame.png; the
  // Sign's own copy belongs to the panel's thread.
  std::vector<uint8_t> shown_;
  uint32_t partials_ = 0;
  std::optional<Job> pending_;
  bool stopping_ = false;
  const std::string prefix_;
  std::string state_ = "idle", updated_, refresh_, source_;
  nlohmann::json error_;  // null until something is refused or the panel fails
  uint64_t refreshes_ = 0, dropped_ = 0, unchanged_ = 0;
  std::atomic<uint64_t> refused_{0};
};

// MQTT ---------------------------------------------------------------------------------------

// Reconnection waits: 1 s, then twice as long each time, at most this long, so that a sign
// is back within a few seconds of its broker's return and a fleet does not hammer one that is
// down.
constexpr int kReconnectMaxSeconds = 3;
constexpr int kKeepaliveSeconds = 30;

struct Link {
  Service* service;
  mosquitto* mosq = nullptr;
  std::atomic<bool> connected{false};
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  int offline_mid = -1;
  bool offline_sent = false;
};

void on_connect(mosquitto* mosq, void* data, int rc) {
  Link& link = *static_cast<Link*>(data);
  if (rc != 0) {
    say(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
    return;
  }
  link.connected = true;
  const std::string& prefix = link.service->prefix();
  say("connected to the broker as " + prefix);
  // Subscribing anew on every connection also brings the retained messages again, so a sign
  // that was away shows the newest picture.
  const char* const own[] = {"/image", "/text", "/clear", "/options"};
  std::vector<std::string> topics;
  for (const char* kind : own) topics.push_back(prefix + kind);
  topics.push_back("epd/all/image");
  topics.push_back("epd/all/text");
  std::vector<char*> names;
  for (std::string& topic : topics) names.push_back(topic.data());
  mosquitto_subscribe_multiple(mosq, nullptr, static_cast<int>(names.size()), names.data(), 1, 0,
                               nullptr);
}

// Online once the subscriptions hold, so that what is published after seeing it arrives.
void on_subscribe(mosquitto* mosq, void* data, int, int, const int*) {
  Link& link = *static_cast<Link*>(data);
  const std::string online = "online";
  mosquitto_publish(mosq, nullptr, (link.service->prefix() + "/availability").c_str(),
                    static_cast<int>(online.size()), online.data(), 1, true);
  link.service->publish_status();
}

void on_disconnect(mosquitto*, void* data, int rc) {
  Link& link = *static_cast<Link*>(data);
  const bool was = link.connected.exchange(false);
  std::lock_guard<std::mutex> hold(link.mutex);
  if (rc != 0 && was && !link.stopping) say("lost the broker; reconnecting");
}

void on_publish(mosquitto*, void* data, int mid) {
  Link& link = *static_cast<Link*>(data);
  std::lock_guard<std::mutex> hold(link.mutex);
  if (mid == link.offline_mid) {
    link.offline_sent = true;
    link.wake.notify_all();
  }
}

void on_message(mosquitto*, void* data, const mosquitto_message* message) {
  Link& link = *static_cast<Link*>(data);
  const std::string topic = message->topic ? message->topic : "";
  const std::string kind = topic.substr(topic.rfind('/') + 1);
  // A view of the library's buffer: a payload over a limit is refused without a copy.
  const std::string_view payload(
      static_cast<const char*>(message->payload),
      static_cast<std::size_t>(message->payloadlen > 0 ? message->payloadlen : 0));
  link.service->take(kind, payload, topic, message->retain);
}

// The network loop of its own thread: reconnects after a wait that grows to
// kReconnectMaxSeconds, and sleeps on the socket in between, never spinning.
void network_loop(Link& link) {
  int delay = 1;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(link.mutex);
      if (link.stopping) return;
    }
    const int rc = mosquitto_loop(link.mosq, 1000, 1);
    if (rc == MOSQ_ERR_SUCCESS) {
      if (link.connected) delay = 1;
      continue;
    }
    {
      std::unique_lock<std::mutex> hold(link.mutex);
      link.wake.wait_for(hold, std::chrono::seconds(delay), [&] { return link.stopping; });
      if (link.stopping) return;
    }
    delay = std::min(delay * 2, kReconnectMaxSeconds);
    mosquitto_reconnect(link.mosq);
  }
}

// Arguments ----------------------------------------------------------------------------------

int usage_error(const std::string& message) {
  say(message + "; try 'epd serve --help'");
  return kExitUsage;
}

bool read_password_file(const std::string& path, std::string& password, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the password file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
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

// What the options give beyond `Config`, checked once all are in.
struct Given {
  std::string broker, password_file;
  bool password = false;
};

// One option into `config`, from the command line or the config file; false with `error`
// ("--name 'value': what it takes") for a bad value.
bool take_serve_option(Config& config, Given& given, const std::string& name,
                       const std::string& value, std::string& error) {
  static const std::vector<std::string> look_names = {
      "portrait", "invert",     "fit",         "rotate",       "dither",     "threshold",
      "font",     "size",       "align",       "valign",       "margin",     "line-spacing",
      "refresh",  "full-every", "scale",       "gravity",      "brightness", "contrast",
      "gamma",    "sharpen",    "auto-levels", "no-autorotate"};
  long long number = 0;
  if (std::find(look_names.begin(), look_names.end(), name) != look_names.end()) {
    // A flag comes as "" from the command line and the file alike.
    if (!set_look(config.look, name, value.empty() ? "true" : value, error)) {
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
  if (config.name.empty()) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || !valid_name(host)) {
      return usage_error("the host name does not make a sign name; add --name NAME");
    }
    config.name = host;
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

// Signals ------------------------------------------------------------------------------------

// SIGINT and SIGTERM are blocked in every thread and taken by one that waits for them: the
// first stops the service after the refresh under way, a second ends the program at once.
void wait_for_signals(sigset_t set, Service& service) {
  int number = 0;
  if (sigwait(&set, &number) != 0) return;
  say(std::string("stopping on ") + (number == SIGINT ? "SIGINT" : "SIGTERM") +
      " after the refresh under way");
  service.stop();
  if (sigwait(&set, &number) == 0) std::_Exit(128 + number);
}

// HTTP ---------------------------------------------------------------------------------------

#ifdef EPD_SERVE_HTTP
void http_routes(httplib::Server& server, Service& service) {
  auto json_reply = [](httplib::Response& response, int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         "application/json");
  };
  auto input = [&service, json_reply](const char* kind) {
    return
        [&service, json_reply, kind](const httplib::Request& request, httplib::Response& response) {
          std::string body = request.body;
          if (request.is_multipart_form_data() && !request.files.empty()) {
            body = request.files.begin()->second.content;
          }
          const std::string error = service.take(kind, body, std::string("http POST /") + kind);
          if (error.empty())
            json_reply(response, 202, {{"accepted", true}});
          else
            json_reply(response, error.find("over the limit") != std::string::npos ? 413 : 400,
                       {{"error", error}});
        };
  };
  server.Post("/image", input("image"));
  server.Post("/text", input("text"));
  server.Get("/status", [&service](const httplib::Request&, httplib::Response& response) {
    response.set_content(service.status_json(), "application/json");
  });
  server.Get("/frame.png",
             [&service, json_reply](const httplib::Request&, httplib::Response& response) {
               const std::vector<uint8_t> png = service.frame_png();
               if (png.empty()) {
                 json_reply(response, 404, {{"error", "what the panel shows is not known yet"}});
                 return;
               }
               response.set_content(std::string(png.begin(), png.end()), "image/png");
             });
  server.set_error_handler([json_reply](const httplib::Request&, httplib::Response& response) {
    if (!response.body.empty()) return;
    const char* reason = response.status == 413
                             ? "the request is over the size limit (--max-payload)"
                         : response.status == 404 ? "no such page: POST /image, POST /text, GET "
                                                    "/status, GET /frame.png"
                                                  : "the request cannot be served";
    json_reply(response, response.status, {{"error", reason}});
  });
}
#endif

}  // namespace

bool valid_utf8(const std::string& bytes, std::size_t& where) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    where = i;
    const unsigned char c = s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    int more = 0;
    uint32_t code = 0, least = 0;
    if (c >= 0xC2 && c <= 0xDF)
      more = 1, code = c & 0x1F, least = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
      more = 2, code = c & 0x0F, least = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
      more = 3, code = c & 0x07, least = 0x10000;
    else
      return false;
    if (n - i <= static_cast<std::size_t>(more)) return false;
    for (int k = 1; k <= more; k++) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (s[i + k] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(more) + 1;
  }
  where = n;
  return true;
}

int serve_main(int argc, char** argv, const std::optional<std::string>& config_file) {
  Config config;
  const int parsed = parse_serve(argc, argv, config_file, config);
  if (parsed >= 0) return parsed;

  // Pictures come and go in large blocks; mapped ones go back to the system when freed, so
  // that the resident size stays where it was after a large one.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // Before any thread starts, so that all of them inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Service service(config);
  Link link;
  link.service = &service;

  if (!config.host.empty()) {
    mosquitto_lib_init();
    const std::string id = "epd-" + config.name;
    link.mosq = mosquitto_new(id.c_str(), true, &link);
    if (!link.mosq) {
      say("cannot start the MQTT client: " + std::string(std::strerror(errno)));
      return kExitPanel;
    }
    mosquitto_threaded_set(link.mosq, true);
    mosquitto_connect_callback_set(link.mosq, on_connect);
    mosquitto_disconnect_callback_set(link.mosq, on_disconnect);
    mosquitto_publish_callback_set(link.mosq, on_publish);
    mosquitto_subscribe_callback_set(link.mosq, on_subscribe);
    mosquitto_message_callback_set(link.mosq, on_message);
    const std::string will_topic = service.prefix() + "/availability";
    mosquitto_will_set(link.mosq, will_topic.c_str(), 7, "offline", 1, true);
    if (!config.username.empty()) {
      mosquitto_username_pw_set(link.mosq, config.username.c_str(),
                                config.password.empty() ? nullptr : config.password.c_str());
    }
    if (config.tls) {
      int rc = MOSQ_ERR_SUCCESS;
      if (config.cafile.empty() && config.capath.empty()) {
        rc = mosquitto_int_option(link.mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      }
      if (rc == MOSQ_ERR_SUCCESS &&
          (!config.cafile.empty() || !config.capath.empty() || !config.certfile.empty())) {
        rc = mosquitto_tls_set(link.mosq, config.cafile.empty() ? nullptr : config.cafile.c_str(),
                               config.capath.empty() ? nullptr : config.capath.c_str(),
                               config.certfile.empty() ? nullptr : config.certfile.c_str(),
                               config.keyfile.empty() ? nullptr : config.keyfile.c_str(), nullptr);
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(link.mosq);
        return usage_error(std::string("TLS: ") + mosquitto_strerror(rc) +
                           " (check --cafile, --capath, --cert and --key)");
      }
    }
    service.set_mqtt(link.mosq);
    say("serving as epd/" + config.name + " on " + (config.tls ? "mqtts://" : "mqtt://") +
        config.host + ":" + std::to_string(config.port));
    const int rc =
        mosquitto_connect_async(link.mosq, config.host.c_str(), config.port, kKeepaliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
      say(std::string("cannot reach the broker yet (") +
          (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)) + "); retrying");
    }
  }
  std::thread network;
  if (link.mosq) network = std::thread(network_loop, std::ref(link));

#ifdef EPD_SERVE_HTTP
  httplib::Server http;
  std::thread http_thread;
  if (config.http_port) {
    http_routes(http, service);
    http.set_payload_max_length(config.max_payload);
    if (!http.bind_to_port(config.http_host.c_str(), config.http_port)) {
      say("cannot listen on " + config.http_host + ":" + std::to_string(config.http_port) +
          " for --http (in use, or not an address of this machine)");
      service.stop();
    } else {
      say("HTTP on http://" + config.http_host + ":" + std::to_string(config.http_port));
      http_thread = std::thread([&http] { http.listen_after_bind(); });
    }
  }
#else
  if (config.http_port) say("warning: --http is not built into this epd (no cpp-httplib)");
#endif

  std::thread signal_thread(wait_for_signals, signals, std::ref(service));
  signal_thread.detach();
  notify("READY=1");
  service.run();
  notify("STOPPING=1");

#ifdef EPD_SERVE_HTTP
  if (http_thread.joinable()) {
    http.stop();
    http_thread.join();
  }
#endif
  if (link.mosq) {
    service.publish_status();
    if (link.connected) {
      // Offline on a clean stop as well, where the broker would not send the last will; waited
      // for, within a bound, so that it reaches the broker before the connection closes.
      std::unique_lock<std::mutex> hold(link.mutex);
      const std::string offline = "offline";
      mosquitto_publish(link.mosq, &link.offline_mid, (service.prefix() + "/availability").c_str(),
                        static_cast<int>(offline.size()), offline.data(), 1, true);
      link.wake.wait_for(hold, std::chrono::seconds(3), [&] { return link.offline_sent; });
    }
    {
      std::lock_guard<std::mutex> hold(link.mutex);
      link.stopping = true;
    }
    link.wake.notify_all();
    mosquitto_disconnect(link.mosq);
    network.join();
    mosquitto_destroy(link.mosq);
    mosquitto_lib_cleanup();
  }
  say("stopped; the panel sleeps");
  return kExitDone;
}

}  // namespace epdtool
