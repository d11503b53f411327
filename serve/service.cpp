#include "serve/service.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>

#include "picture/picture.h"
#include "serve/log.h"

namespace epdtool::serve {

using Clock = std::chrono::steady_clock;

Service::Service(const Config& config)
    : config_(config),
      sign_(config.state, config.wiring),
      look_(config.look),
      shown_(sign_.shown()),
      partials_(sign_.partials()),
      prefix_("epd/" + config.name) {}

Service::~Service() {
  stop();
  if (decoder_.joinable()) decoder_.join();
}

void Service::set_publisher(std::function<void(const std::string&)> publish) {
  publish_ = std::move(publish);
}

void Service::set_frame_publisher(std::function<void(const std::vector<uint8_t>&)> publish) {
  publish_frame_ = std::move(publish);
}

Outcome Service::take_image(const Message& message) {
  if (message.payload.size() > config_.max_payload) {
    return refuse(
        message.source,
        Outcome::refused(Code::TooLarge, "picture of " + std::to_string(message.payload.size()) +
                                             " bytes is over the limit of " +
                                             std::to_string(config_.max_payload) +
                                             " bytes (--max-payload)"));
  }
  if (message.payload.empty()) {
    return refuse(message.source, Outcome::refused(Code::Bad, "empty picture"));
  }
  return queue(Kind::Image, message);
}

Outcome Service::take_text(const Message& message) {
  if (message.payload.size() > config_.max_text) {
    return refuse(message.source,
                  Outcome::refused(Code::TooLarge,
                                   "text of " + std::to_string(message.payload.size()) +
                                       " bytes is over the limit of " +
                                       std::to_string(config_.max_text) + " bytes (--max-text)"));
  }
  return queue(Kind::Text, message);
}

Outcome Service::take_clear(const Message& message) { return queue(Kind::Clear, message); }

Outcome Service::take_options(const Message& message) {
  if (message.payload.size() > kMaxOptionsBytes) {
    return refuse(
        message.source,
        Outcome::refused(Code::TooLarge, "options of " + std::to_string(message.payload.size()) +
                                             " bytes are over the limit of " +
                                             std::to_string(kMaxOptionsBytes)));
  }
  Look next = current_look();
  std::string error;
  if (!look_from_json(std::string(message.payload), next, error)) {
    return refuse(message.source, Outcome::refused(Code::Bad, error));
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    look_ = next;
  }
  // The status carries the settings a remote control shows.
  publish_status();
  return {};
}

Outcome Service::refuse_topic(const std::string& topic) {
  return refuse(topic, Outcome::refused(Code::NoSuchTopic, "unknown topic"));
}

Outcome Service::preview(const std::string& kind, std::string_view payload,
                         const std::string& options, std::vector<uint8_t>& png) {
  Look look = current_look();
  std::string error;
  if (!options.empty() && !look_from_json(options, look, error)) {
    return Outcome::refused(Code::Bad, error);
  }
  const std::size_t limit = kind == "text" ? config_.max_text : config_.max_payload;
  if (payload.size() > limit) {
    return Outcome::refused(Code::TooLarge, kind + " of " + std::to_string(payload.size()) +
                                                " bytes is over the limit of " +
                                                std::to_string(limit) + " bytes");
  }
  std::vector<uint8_t> frame;
  bool ok = false;
  if (kind == "image") {
    ok = !payload.empty() && renderer_.image(payload, look, frame, error);
    if (payload.empty()) error = "empty picture";
  } else if (kind == "text") {
    ok = renderer_.text(payload, look, frame, error);
  } else {
    return Outcome::refused(Code::Bad, "nothing to preview: kind is image or text");
  }
  if (!ok) return Outcome::refused(Code::Bad, error);
  png = picture::encode_png(picture::from_frame(frame.data(), look.picture.portrait));
  return {};
}

Outcome Service::queue(Kind kind, const Message& message) {
  Input input;
  input.kind = kind;
  input.payload.assign(message.payload.data(), message.payload.size());
  input.source = message.source;
  input.retained = message.retained;
  input.reply = message.reply;
  std::shared_ptr<std::promise<Outcome>> overtaken;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    input.look = look_;
  }
  if (!message.options.empty()) {
    std::string error;
    if (!look_from_json(message.options, input.look, error)) {
      return refuse(message.source, Outcome::refused(Code::Bad, error));
    }
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (input_) {
      dropped_++;
      overtaken = std::move(input_->reply);
    }
    input_ = std::move(input);
  }
  if (overtaken) overtaken->set_value({});
  decode_wake_.notify_one();
  Outcome outcome;
  outcome.queued = true;
  return outcome;
}

void Service::start() {
  decoder_ = std::thread([this] { decode_loop(); });
}

// The decoding thread: the newest input into a frame, handed to the panel's thread.
void Service::decode_loop() {
  for (;;) {
    Input input;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      decode_wake_.wait(hold, [&] { return stopping_ || input_; });
      if (stopping_) return;
      input = std::move(*input_);
      input_.reset();
      decoding_ = true;
    }
    Job job;
    job.source = input.source;
    job.retained = input.retained;
    std::string error;
    bool ok = true;
    switch (input.kind) {
      case Kind::Image: ok = renderer_.image(input.payload, input.look, job.frame, error); break;
      case Kind::Text: ok = renderer_.text(input.payload, input.look, job.frame, error); break;
      case Kind::Clear:
        job.frame.assign(picture::kFrameBytes, 0xFF);
        job.full = true;
        break;
    }
    input.payload = std::string();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      decoding_ = false;
      if (ok) {
        if (pending_) dropped_++;
        pending_ = std::move(job);
      }
    }
    if (!ok) {
      const Outcome outcome = refuse(input.source, Outcome::refused(Code::Bad, error));
      if (input.reply) input.reply->set_value(outcome);
      malloc_trim(0);
      continue;
    }
    if (input.reply) input.reply->set_value({});
    wake_.notify_one();
  }
}

void Service::run() {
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
      problem_ = !result.ok;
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
    if (result.ok && publish_frame_) publish_frame_(frame_png());
    malloc_trim(0);
  }
}

void Service::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  decode_wake_.notify_all();
}

bool Service::finish() {
  if (!decoder_.joinable()) return true;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (decoding_) {
      // A picture that takes long to decode (an SVG's filters) must not hold up the stop:
      // the process ends with the decoder still at it.
      decoder_.detach();
      return false;
    }
  }
  decoder_.join();
  return true;
}

std::string Service::status_json() {
  std::lock_guard<std::mutex> hold(mutex_);
  nlohmann::json doc = {{"name", config_.name},
                        {"state", state_},
                        {"updated", updated_.empty() ? nlohmann::json() : nlohmann::json(updated_)},
                        {"source", source_.empty() ? nlohmann::json() : nlohmann::json(source_)},
                        {"refresh", refresh_.empty() ? nlohmann::json() : nlohmann::json(refresh_)},
                        {"partials", partials_},
                        {"refreshes", refreshes_},
                        {"dropped", dropped_},
                        {"unchanged", unchanged_},
                        {"error", error_},
                        {"problem", problem_},
                        // The settings a remote control shows (Home Assistant's selects).
                        {"options",
                         {{"dither", picture::dither_name(look_.picture.dither)},
                          {"refresh", look_.refresh ? refresh_name(*look_.refresh) : "auto"}}},
                        {"version", EPD_TOOL_VERSION}};
  // Text from a message may hold anything; bad UTF-8 in it comes out replaced.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Service::publish_status() {
  if (publish_) publish_(status_json());
}

Page Service::read_status() { return Page{status_json(), "application/json", true}; }

Page Service::read_frame() {
  const std::vector<uint8_t> png = frame_png();
  if (png.empty()) return Page{"", "image/png", false};
  return Page{std::string(png.begin(), png.end()), "image/png", true};
}

std::vector<uint8_t> Service::frame_png() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (shown_.empty() || state_ == "refreshing") return {};
  return picture::encode_png(picture::from_frame(shown_.data(), look_.picture.portrait));
}

Look Service::current_look() {
  std::lock_guard<std::mutex> hold(mutex_);
  return look_;
}

Outcome Service::refuse(const std::string& source, Outcome outcome) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    error_ = {{"reason", outcome.reason}, {"source", source}, {"time", utc_now()}};
    problem_ = true;
    refused_++;
  }
  // Every refusal is in the status; the log keeps the first few of a burst only.
  if (refused_ <= 20 || refused_ % 1000 == 0) {
    say(source + ": refused: " + outcome.reason + " (" + std::to_string(refused_) +
        " refused so far)");
  }
  publish_status();
  return outcome;
}

}  // namespace epdtool::serve
