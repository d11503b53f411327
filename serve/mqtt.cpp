#include "serve/mqtt.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/tool.h"
#include "options/options.h"
#include "picture/picture.h"
#include "serve/homeassistant.h"
#include "serve/log.h"
#include "serve/retained.h"
#include "serve/topics.h"

namespace epdtool::serve {

namespace {

// Reconnection waits: 1 s, then twice as long each time, at most this long, so that a sign
// is back within a few seconds of its broker's return and a fleet does not hammer one that is
// down.
constexpr int kReconnectMaxSeconds = 3;
// How long after the subscriptions hold the sign waits for its own "online" to come back,
// which marks the end of the retained messages, before it goes on without.
constexpr auto kRetainedWait = std::chrono::seconds(5);

// A broker drops a client when another connects with its client id: two signs of one name
// push each other off, each right after it connected. A connection lost within
// kShortLivedSeconds of being made, twice in a row, is taken for that: the sign says so and
// waits kTakeoverSeconds before connecting again, doubled each time it happens again up to
// kTakeoverMaxSeconds, so that the two do not take turns for ever.
constexpr int kShortLivedSeconds = 10;
constexpr int kTakeoverSeconds = 30;
constexpr int kTakeoverMaxSeconds = 600;

using Clock = std::chrono::steady_clock;

}  // namespace

struct MqttLink::State {
  const Config& config;
  Service& service;
  mosquitto* mosq = nullptr;
  std::atomic<bool> connected{false};
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  int offline_mid = -1;
  bool offline_sent = false;
  std::thread network;
  bool library = false;
  // Home Assistant's discovery (also only to remove what an earlier run left); the frame topic.
  std::unique_ptr<homeassistant::Discovery> discovery;
  bool removing = false;
  std::atomic<bool> subscribed{false};
  // Why the last attempt to reach the broker failed, said once until it changes.
  std::string failure;
  Clock::time_point connected_at;
  int short_lived = 0;    // connections in a row lost soon after they were made
  int takeover_wait = 0;  // seconds before the next attempt after a takeover; 0 for none

  // Between a connection and the end of its retained messages (the network thread's alone):
  // the retained messages are kept, and what comes live meanwhile waits behind them.
  bool collecting = false;
  Clock::time_point collect_until;
  std::vector<Seen::Message> retained;  // of the topics that draw, the last of each
  struct Held {
    const Topic* row;
    std::string topic, payload;
  };
  // Retained settings and values (options, a layout's values), in their order; then what came
  // live meanwhile.
  std::vector<Held> retained_settings, held;
  Seen seen;

  State(const Config& c, Service& s)
      : config(c), service(s), seen(c.state.empty() ? "" : c.state + ".seen") {}
};

namespace {

using State = MqttLink::State;

// Hands a message to the service; one that draws is recorded as the newest of its topic.
void dispatch(State& link, const Topic& row, const std::string& topic, std::string_view payload,
              bool retained) {
  Message input;
  input.payload = payload;
  input.source = topic;
  input.retained = retained;
  if (row.draws) link.seen.took(topic, payload);
  (link.service.*(row.take))(input);
}

// The retained messages are all in: settings and values first, so that the picture or layout
// is drawn with them,
// then the newest of those that draw, then what came live meanwhile, in its order.
void end_collecting(State& link) {
  if (!link.collecting) return;
  link.collecting = false;
  const std::string& prefix = link.service.prefix();
  for (const State::Held& held : link.retained_settings)
    dispatch(link, *held.row, held.topic, held.payload, true);
  const int newest = link.seen.newest(link.retained, prefix);
  if (newest >= 0) {
    const Seen::Message& chosen = link.retained[static_cast<std::size_t>(newest)];
    Message input;
    input.payload = chosen.payload;
    input.source = chosen.topic;
    input.retained = true;
    (link.service.*(input_topic(chosen.topic, prefix)->take))(input);
    link.seen.settle(link.retained, newest);
  }
  for (const State::Held& held : link.held)
    dispatch(link, *held.row, held.topic, held.payload, false);
  link.retained.clear();
  link.retained_settings.clear();
  link.held.clear();
}

void on_connect(mosquitto* mosq, void* data, int rc) {
  State& link = *static_cast<State*>(data);
  if (rc != 0) {
    say(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
    return;
  }
  link.connected = true;
  {
    std::lock_guard<std::mutex> hold(link.mutex);
    link.failure.clear();
    link.connected_at = Clock::now();
  }
  const std::string& prefix = link.service.prefix();
  say("connected to the broker as " + prefix);
  // Subscribing anew on every connection also brings the retained messages again, so a sign
  // that was away shows the newest picture. Its own availability comes last: the "online" it
  // publishes once the subscriptions hold comes back after every retained message.
  link.collecting = !link.removing;
  link.subscribed = false;
  link.retained.clear();
  link.retained_settings.clear();
  link.held.clear();
  std::vector<std::string> topics =
      link.removing ? std::vector<std::string>{} : subscriptions(prefix);
  if (!link.removing) topics.push_back(prefix + "/availability");
  if (link.discovery) {
    for (const std::string& topic : link.discovery->subscriptions()) topics.push_back(topic);
  }
  std::vector<char*> names;
  for (std::string& topic : topics) names.push_back(topic.data());
  mosquitto_subscribe_multiple(mosq, nullptr, static_cast<int>(names.size()), names.data(), 1, 0,
                               nullptr);
}

// Online once the subscriptions hold, so that what is published after seeing it arrives.
void on_subscribe(mosquitto* mosq, void* data, int, int, const int*) {
  State& link = *static_cast<State*>(data);
  link.collect_until = Clock::now() + kRetainedWait;
  link.subscribed = true;
  if (link.removing) return;
  const std::string online = "online";
  mosquitto_publish(mosq, nullptr, (link.service.prefix() + "/availability").c_str(),
                    static_cast<int>(online.size()), online.data(), 1, true);
  link.service.publish_status();
  const std::vector<uint8_t> frame = link.service.frame_png();
  if (!frame.empty()) {
    mosquitto_publish(mosq, nullptr, (link.service.prefix() + "/frame").c_str(),
                      static_cast<int>(frame.size()), frame.data(), 1, true);
  }
  if (link.discovery) link.discovery->connected();
}

void on_disconnect(mosquitto*, void* data, int rc) {
  State& link = *static_cast<State*>(data);
  const bool was = link.connected.exchange(false);
  std::lock_guard<std::mutex> hold(link.mutex);
  if (link.stopping || rc == 0 || !was) return;
  const bool soon = Clock::now() - link.connected_at < std::chrono::seconds(kShortLivedSeconds);
  link.short_lived = soon ? link.short_lived + 1 : 0;
  if (link.short_lived >= 2) {
    link.takeover_wait =
        std::min(kTakeoverSeconds << std::min(link.short_lived - 2, 5), kTakeoverMaxSeconds);
    say("the broker dropped this sign right after it connected, again: another client (a "
        "second sign named '" +
        link.config.name + "'?) connects as epd-" + link.config.name +
        " and takes the connection over; connecting again in " +
        std::to_string(link.takeover_wait) + " s");
    return;
  }
  say("lost the broker; reconnecting");
}

void on_publish(mosquitto*, void* data, int mid) {
  State& link = *static_cast<State*>(data);
  std::lock_guard<std::mutex> hold(link.mutex);
  if (mid == link.offline_mid) {
    link.offline_sent = true;
    link.wake.notify_all();
  }
}

void on_message(mosquitto*, void* data, const mosquitto_message* message) {
  State& link = *static_cast<State*>(data);
  const std::string topic = message->topic ? message->topic : "";
  // A view of the library's buffer: a payload over a limit is refused without a copy.
  const std::string_view payload(
      static_cast<const char*>(message->payload),
      static_cast<std::size_t>(message->payloadlen > 0 ? message->payloadlen : 0));
  if (topic == link.service.prefix() + "/availability") {
    // Its own "online" back, live: every retained message came before it.
    if (!message->retain) end_collecting(link);
    return;
  }
  if (link.discovery && link.discovery->take(topic, std::string(payload), message->retain)) {
    return;
  }
  const Topic* row = input_topic(topic, link.service.prefix());
  if (!row) {
    link.service.refuse_topic(topic);
    return;
  }
  if (link.collecting) {
    if (!message->retain) {
      link.held.push_back({row, topic, std::string(payload)});
    } else if (!row->draws) {
      link.retained_settings.push_back({row, topic, std::string(payload)});
    } else {
      auto same = std::find_if(link.retained.begin(), link.retained.end(),
                               [&](const Seen::Message& m) { return m.topic == topic; });
      if (same == link.retained.end())
        link.retained.push_back({topic, std::string(payload)});
      else
        same->payload = std::string(payload);
    }
    return;
  }
  dispatch(link, *row, topic, payload, message->retain);
}

// The network loop of its own thread: reconnects after a wait that grows to
// kReconnectMaxSeconds, and sleeps on the socket in between, never spinning.
void network_loop(State& link) {
  int delay = 1;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(link.mutex);
      if (link.stopping) return;
    }
    const int rc = mosquitto_loop(link.mosq, 1000, 1);
    if (link.collecting && link.subscribed && Clock::now() >= link.collect_until) {
      say("the broker did not hand back this sign's availability; showing the retained "
          "messages as they are");
      end_collecting(link);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
      if (link.connected) delay = 1;
      continue;
    }
    {
      std::unique_lock<std::mutex> hold(link.mutex);
      const int wait = link.takeover_wait ? link.takeover_wait : delay;
      link.takeover_wait = 0;
      link.wake.wait_for(hold, std::chrono::seconds(wait), [&] { return link.stopping; });
      if (link.stopping) return;
    }
    delay = std::min(delay * 2, kReconnectMaxSeconds);
    const int again = mosquitto_reconnect(link.mosq);
    if (again != MOSQ_ERR_SUCCESS) {
      const std::string why =
          again == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(again);
      std::lock_guard<std::mutex> hold(link.mutex);
      if (why != link.failure) {
        say("cannot reach the broker (" + why + "); retrying every " +
            std::to_string(kReconnectMaxSeconds) + " s");
        link.failure = why;
      }
    }
  }
}

// Waits on the link's clock until `ready` holds or `limit` has passed; whether it holds.
template <typename Ready>
bool wait_for(State& link, Ready ready, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(link.mutex);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (link.wake.wait_until(hold, std::min(deadline, std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return ready();
    }
  }
  return true;
}

// What Home Assistant is told of this sign.
homeassistant::Sign discovery_facts(const Config& config, const std::string& prefix) {
  homeassistant::Sign sign;
  sign.name = config.name;
  sign.base = prefix;
  sign.prefix = config.homeassistant_prefix;
  sign.version = EPD_TOOL_VERSION;
  if (config.http_port) {
    // A wildcard address is no place to browse to: the host's name is.
    std::string host = config.http_host;
    if (host == "0.0.0.0" || host == "::") {
      char name[256] = {};
      host = ::gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
    }
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    sign.configuration_url = "http://" + host + ":" + std::to_string(config.http_port) + "/";
  }
  // Home Assistant's selects offer what the options topic takes.
  sign.dithers = epd29::options::words(*epd29::options::find("dither"));
  sign.refreshes = epd29::options::words(*epd29::options::find("refresh"));
  return sign;
}

// Discovery whenever its prefix is known: on, or off only to take away what an earlier run
// with it left on the broker.
std::unique_ptr<homeassistant::Discovery> make_discovery(State& link) {
  const Config& config = link.config;
  mosquitto* mosq = link.mosq;
  return std::make_unique<homeassistant::Discovery>(
      discovery_facts(config, link.service.prefix()),
      config.homeassistant && !config.homeassistant_remove,
      [mosq](const std::string& topic, const std::string& payload) {
        mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, true);
      });
}

}  // namespace

MqttLink::MqttLink(const Config& config, Service& service)
    : state_(std::make_unique<State>(config, service)) {}

MqttLink::~MqttLink() {
  State& link = *state_;
  if (link.network.joinable()) {
    {
      std::lock_guard<std::mutex> hold(link.mutex);
      link.stopping = true;
    }
    link.wake.notify_all();
    link.network.join();
  }
  if (link.mosq) mosquitto_destroy(link.mosq);
  if (link.library) mosquitto_lib_cleanup();
}

int MqttLink::start() {
  State& link = *state_;
  const Config& config = link.config;
  mosquitto_lib_init();
  link.library = true;
  // A removal runs beside the sign itself: an id of its own keeps the sign connected.
  const std::string id = "epd-" + config.name + (link.removing ? "-remove" : "");
  link.mosq = mosquitto_new(id.c_str(), true, &link);
  if (!link.mosq) {
    say("cannot start the MQTT client: " + std::string(std::strerror(errno)));
    return kExitPanel;
  }
  mosquitto_threaded_set(link.mosq, true);
  // Small packets (a PUBACK, the status) go out at once, not after Nagle's wait for more.
  mosquitto_int_option(link.mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(link.mosq, on_connect);
  mosquitto_disconnect_callback_set(link.mosq, on_disconnect);
  mosquitto_publish_callback_set(link.mosq, on_publish);
  mosquitto_subscribe_callback_set(link.mosq, on_subscribe);
  mosquitto_message_callback_set(link.mosq, on_message);
  const std::string will_topic = link.service.prefix() + "/availability";
  if (!link.removing) mosquitto_will_set(link.mosq, will_topic.c_str(), 7, "offline", 1, true);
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
      return usage_error(std::string("TLS: ") + mosquitto_strerror(rc) +
                         " (check --cafile, --capath, --cert and --key)");
    }
  }
  mosquitto* mosq = link.mosq;
  link.discovery = make_discovery(link);
  homeassistant::Discovery* discovery = link.discovery.get();
  link.service.set_names_publisher(
      [discovery](const std::vector<std::pair<std::string, std::string>>& names) {
        std::vector<homeassistant::Value> values;
        for (const auto& [name, value] : names) {
          // A value that reads as a number is a number entity; the rest text.
          char* end = nullptr;
          std::strtod(value.c_str(), &end);
          values.push_back({name, !value.empty() && end && *end == '\0'});
        }
        discovery->set_values(std::move(values));
      });
  const std::string frame_topic = link.service.prefix() + "/frame";
  link.service.set_frame_publisher([mosq, frame_topic](const std::vector<uint8_t>& png) {
    if (png.empty()) return;
    mosquitto_publish(mosq, nullptr, frame_topic.c_str(), static_cast<int>(png.size()), png.data(),
                      1, true);
  });
  const std::string status_topic = link.service.prefix() + "/status";
  link.service.set_publisher([mosq, status_topic](const std::string& body) {
    mosquitto_publish(mosq, nullptr, status_topic.c_str(), static_cast<int>(body.size()),
                      body.data(), 1, true);
  });
  say("serving as epd/" + config.name + " on " + (config.tls ? "mqtts://" : "mqtt://") +
      config.host + ":" + std::to_string(config.port));
  const int rc =
      mosquitto_connect_async(link.mosq, config.host.c_str(), config.port, config.keepalive);
  if (rc != MOSQ_ERR_SUCCESS) {
    link.failure = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    say("cannot reach the broker yet (" + link.failure + "); retrying");
  }
  link.network = std::thread(network_loop, std::ref(link));
  return -1;
}

void MqttLink::finish() {
  State& link = *state_;
  if (!link.mosq) return;
  if (!link.removing) link.service.publish_status();
  if (link.connected && !link.removing) {
    // Offline on a clean stop as well, where the broker would not send the last will; waited
    // for, within a bound, so that it reaches the broker before the connection closes.
    std::unique_lock<std::mutex> hold(link.mutex);
    const std::string offline = "offline";
    mosquitto_publish(link.mosq, &link.offline_mid,
                      (link.service.prefix() + "/availability").c_str(),
                      static_cast<int>(offline.size()), offline.data(), 1, true);
    link.wake.wait_for(hold, std::chrono::seconds(3), [&] { return link.offline_sent; });
  }
  {
    std::lock_guard<std::mutex> hold(link.mutex);
    link.stopping = true;
  }
  link.wake.notify_all();
  mosquitto_disconnect(link.mosq);
  if (link.network.joinable()) link.network.join();
}

int MqttLink::remove_discovery() {
  State& link = *state_;
  link.removing = true;
  const int started = start();
  if (started >= 0) return started;
  // The broker hands over what it keeps right after the subscription; a moment more lets
  // those messages arrive (each one found is removed as it comes).
  if (!wait_for(
          link, [&] { return link.subscribed.load(); }, std::chrono::seconds(10))) {
    say("cannot reach the broker to remove the configurations");
    finish();
    return kExitPanel;
  }
  wait_for(
      link, [] { return false; }, std::chrono::milliseconds(1500));
  link.discovery->remove_all();
  wait_for(
      link, [] { return false; }, std::chrono::milliseconds(500));
  say("removed the Home Assistant configurations of " + link.service.prefix() + " (" +
      std::to_string(link.discovery->removed()) + " messages)");
  finish();
  return kExitDone;
}

}  // namespace epdtool::serve
