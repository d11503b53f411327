// The sign's service: takes inputs from any thread (MQTT's, HTTP's), decodes pictures and
// text on a thread of its own, and shows the newest on the panel, one update at a time. Only
// one input waits to be decoded and one frame waits for the panel: a newer one overtakes it.
#ifndef EPD_SERVE_SERVICE_H
#define EPD_SERVE_SERVICE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serve/outcome.h"
#include "serve/render.h"
#include "serve/settings.h"
#include "serve/sign.h"

namespace epdtool::serve {

struct Message {
  std::string_view payload;  // a view of the caller's buffer, copied only when taken
  std::string source;        // its topic, or "http POST /image"
  bool retained = false;     // from the broker's store, as on every (re)connection
  // Settings for this update only, as an options message's JSON object (the web page's form
  // fields); empty for none.
  std::string options;
  // Given by a caller that waits for what decoding makes of it (HTTP); may be null.
  std::shared_ptr<std::promise<Outcome>> reply;
};

// A page read over HTTP: its body and type; `known` false for one that has nothing yet.
struct Page {
  std::string body;
  const char* type = "application/json";
  bool known = true;
};

class Service {
 public:
  explicit Service(const Config& config);
  ~Service();

  const Config& config() const { return config_; }
  const std::string& prefix() const { return prefix_; }
  // Where the status goes whenever it changes (the MQTT link); none by default.
  void set_publisher(std::function<void(const std::string& status)> publish);
  // Where what the panel shows goes, as a PNG, after every refresh (the MQTT link's frame
  // topic); none by default.
  void set_frame_publisher(std::function<void(const std::vector<uint8_t>& png)> publish);

  // The inputs, one for each row of the topic table. Each either replaces the update waiting
  // (newest wins) or leaves the panel alone and puts the reason into the status.
  Outcome take_image(const Message& message);
  Outcome take_text(const Message& message);
  Outcome take_clear(const Message& message);
  Outcome take_options(const Message& message);
  // A layout document (JSON) to show from now on, its values filled from set/KEY; empty: the
  // layout is forgotten (the panel keeps what it shows).
  Outcome take_layout(const Message& message);
  // One value of the layout, KEY the last part of the message's source: the sign redraws.
  // Values may come before their layout; an empty one takes the value away.
  Outcome take_set(const Message& message);
  // An image or a text rendered as the panel would show it, with `options` (a JSON object,
  // may be empty) over the sign's settings, without touching the panel: a PNG in `png`.
  Outcome preview(const std::string& kind, std::string_view payload, const std::string& options,
                  std::vector<uint8_t>& png);
  // Where the layout's placeholders go whenever the layout changes (Home Assistant's entities):
  // each name with its value now ("" for none).
  void set_names_publisher(
      std::function<void(const std::vector<std::pair<std::string, std::string>>&)> publish);
  // A message on a topic that is none of this sign's.
  Outcome refuse_topic(const std::string& topic);
  Page read_status();
  Page read_frame();
  Page read_layout();  // the layout document as it was given

  // The decoding thread; then the panel's side, until stop(): shows the newest update
  // whenever there is one.
  void start();
  void run();
  void stop();
  // Ends the decoding thread; false when it is still busy on a picture and was left to the
  // process's exit.
  bool finish();

  std::string status_json();
  void publish_status();
  // What the panel shows, as a PNG the way round the settings say; empty when not known.
  std::vector<uint8_t> frame_png();

 private:
  enum class Kind { Image, Text, Clear, Layout };
  struct Input {
    Kind kind = Kind::Image;
    std::string payload;
    Look look;  // as it was when the input came, so that later options do not change it
    std::string source;
    bool retained = false;
    std::shared_ptr<std::promise<Outcome>> reply;
  };
  struct Job {
    std::vector<uint8_t> frame;
    bool full = false;
    bool retained = false;
    std::string source;
  };

  Outcome queue(Kind kind, const Message& message);
  // The layout and the values given for it, kept apart from the class so that its parts
  // are the same wherever this header is read.
  struct Layouts;
  std::unique_ptr<Layouts> layouts_;
  std::function<void(const std::vector<std::pair<std::string, std::string>>&)> publish_names_;
  bool render_layout(Input& input, std::vector<uint8_t>& frame, std::string& error);
  Outcome preview_layout(std::string_view document, const std::string& values,
                         std::vector<uint8_t>& png);
  void names_changed();
  void decode_loop();
  Look current_look();
  Outcome refuse(const std::string& source, Outcome outcome);

  const Config& config_;
  Sign sign_;
  Renderer renderer_;
  std::function<void(const std::string&)> publish_;
  std::function<void(const std::vector<uint8_t>&)> publish_frame_;

  std::mutex mutex_;
  std::condition_variable wake_, decode_wake_;
  Look look_;
  // What the sign showed after its last update, for the status and GET /frame.png; the
  // Sign's own copy belongs to the panel's thread.
  std::vector<uint8_t> shown_;
  uint32_t partials_ = 0;
  std::optional<Input> input_;  // waiting to be decoded
  std::optional<Job> pending_;  // decoded, waiting for the panel
  bool stopping_ = false;
  bool decoding_ = false;
  std::thread decoder_;
  const std::string prefix_;
  std::string state_ = "idle", updated_, refresh_, source_;
  nlohmann::json error_;  // null until something is refused or the panel fails
  bool problem_ = false;  // the last thing that happened was a refusal or a failure
  uint64_t refreshes_ = 0, dropped_ = 0, unchanged_ = 0;
  std::atomic<uint64_t> refused_{0};
};

}  // namespace epdtool::serve

#endif
