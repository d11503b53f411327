/*
 * Turns messages from the network into frames on the panel through two one-place slots. A take
 * call checks sizes and hands the message to `queue`, which fills `input_`; the decoding thread
 * renders that into a Job in `pending_`, and `run`, on its caller's thread, gives the job to the
 * Sign. A newer entry overwrites one still waiting in either slot. What went wrong and what is
 * shown are kept under `mutex_`, and a third thread sends them out as the status. Set the
 * publishers first, then call `start` and `run`; `stop` ends the loops and `finish` collects the
 * threads.
 */
#include "serve/service.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#ifdef EPD_TOOL_LAYOUT
#include "layout/layout.h"
#endif
#include "picture/picture.h"
#include "serve/log.h"

namespace epdtool::serve {

using Clock = std::chrono::steady_clock;

// Values set for a layout are bounded as the layout bounds its own.
constexpr std::size_t kMaxSetValues = 1000;
constexpr std::size_t kMaxValueBytes = 4096;

// Two locks, so that the status and new inputs need not wait while a layout is drawn. Where both
// are held, `mutex` is taken first and the service's `mutex_` second; the other order could
// deadlock against `take_set` or `render_layout`.
struct Service::Layouts {
  // The layout and its warnings belong to whoever holds `mutex` (taking values, drawing); the
  // rest to whoever holds the service's mutex.
  std::mutex mutex;
#ifdef EPD_TOOL_LAYOUT
  std::optional<epd29::layout::Layout> layout;
#endif
  // Read and written under `mutex`, together with the layout, unlike the fields below it. Empty
  // means there is no layout to give out.
  std::string document;                       // the layout as it was given
  // Changed in `take_set` alone, with both locks held, so holding either one is enough to read it.
  std::map<std::string, std::string> values;  // from set/KEY, kept across layouts
  // Flipped when an input is queued, not when it is drawn. A set/KEY arriving while a picture
  // still waits therefore finds it false and does not push the picture out of the slot.
  bool active = false;             // the layout is what the panel shows: values and time redraw it
  bool portrait = false;           // the layout's way round, for the frame's PNG while it is shown
  std::vector<std::string> lacks;  // its placeholders with no value at its last drawing
  std::time_t next = 0;            // when a time element changes next; 0 for never
};

// `config` is kept by reference and has to outlive the service. `shown_` and `partials_` are read
// from `sign_`, which works because the class declares `sign_` before them; members are
// initialised in the order of declaration, not of this list.
Service::Service(const Config& config)
    : layouts_(std::make_unique<Layouts>()),
      config_(config),
      sign_(config.state, config.wiring),
      look_(config.look),
      shown_(sign_.shown()),
      partials_(sign_.partials()),
      prefix_("epd/" + config.name) {}

// Joins what `finish` has not already dealt with, since destroying a joinable std::thread
// terminates the process. After `finish` the threads are no longer joinable and both steps are
// skipped.
Service::~Service() {
  stop();
  if (status_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(status_mutex_);
      status_stopping_ = true;
    }
    status_wake_.notify_all();
    status_thread_.join();
  }
  if (decoder_.joinable()) decoder_.join();
}

// The publishers are read without a lock from whichever thread has something to send, so they have
// to be set before `start` and before the first input.
void Service::set_publisher(std::function<void(const std::string&)> publish) {
  publish_ = std::move(publish);
}

void Service::set_frame_publisher(std::function<void(const std::vector<uint8_t>&)> publish) {
  publish_frame_ = std::move(publish);
}

// The size is checked while the payload is still a view of the caller's buffer, so a picture over
// the limit is never copied.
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
  // An empty text goes on to the renderer, unlike an empty picture.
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
  // Parsed into a copy, so that a bad options message leaves the settings in force as they were.
  Look next = current_look();
  std::string error;
  if (!look_from_json(std::string(message.payload), next, error)) {
    return refuse(message.source, Outcome::refused(Code::Bad, error));
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Nothing is redrawn for this: an input already queued carries its own copy of the look, and
    // the next one picks up the new settings.
    look_ = next;
  }
  // The status carries the settings a remote control shows.
  publish_status();
  return {};
}

void Service::set_names_publisher(
    std::function<void(const std::vector<std::pair<std::string, std::string>>&)> publish) {
  publish_names_ = std::move(publish);
}

Outcome Service::take_layout(const Message& message) {
#ifdef EPD_TOOL_LAYOUT
  // An empty document takes the layout away but leaves `values`, so a layout sent later is filled
  // with them again. Clearing `active` and `next` ends the redraws for values and for the time.
  if (message.payload.empty()) {
    {
      std::lock_guard<std::mutex> layouts(layouts_->mutex);
      layouts_->layout.reset();
      layouts_->document.clear();
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      layouts_->active = false;
      layouts_->next = 0;
      layouts_->lacks.clear();
    }
    say(message.source + ": no layout any more; the panel keeps what it shows");
    names_changed();
    publish_status();
    return {};
  }
  if (message.payload.size() > std::min(config_.max_payload, epd29::layout::kMaxDocumentBytes)) {
    return refuse(
        message.source,
        Outcome::refused(
            Code::TooLarge,
            "layout of " + std::to_string(message.payload.size()) + " bytes is over the limit of " +
                std::to_string(std::min(config_.max_payload, epd29::layout::kMaxDocumentBytes)) +
                " bytes"));
  }
  // From the network: it may name no files of the sign's.
  epd29::layout::Layout next;
  // Parsed into a local layout first; when it is refused, the present layout and its document stay
  // in use.
  const epd29::layout::Result parsed =
      next.parse(std::string(message.payload), epd29::layout::Format::Json, {});
  if (!parsed) {
    return refuse(message.source, Outcome::refused(Code::Bad, "layout: " + parsed.text()));
  }
  const std::string source = message.source;
  next.set_warn([source](const std::string& warning) { say(source + ": " + warning); });
  // Its pictures as the sign's own: the module formats' libraries never come into the sign.
  next.set_decode(
      [](const uint8_t* data, std::size_t size, const picture::Options& options, picture::Grey& out,
         std::string& error) { return picture::decode_apart(data, size, options, out, error); });
  {
    std::lock_guard<std::mutex> layouts(layouts_->mutex);
    // The copy cannot go stale before the new layout is in place: a change to `values` needs
    // `layouts_->mutex`, which is held for the whole block.
    std::map<std::string, std::string> values;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      values = layouts_->values;
    }
    // Each was checked when it was set.
    for (const auto& [key, value] : values) next.set(key, value);
    layouts_->layout = std::move(next);
    layouts_->document = std::string(message.payload);
  }
  // Called after the block above has ended, because it takes `layouts_->mutex` itself and
  // std::mutex may not be locked twice by one thread.
  names_changed();
  return queue(Kind::Layout, message);
#else
  return refuse(message.source, Outcome::refused(Code::Bad,
                                                 "layouts are not built into this epd (it needs "
                                                 "nlohmann-json, toml++ and libqrencode)"));
#endif
}

Outcome Service::take_set(const Message& message) {
  // "epd/door/set/temp" gives "temp". Without a slash, `rfind` returns npos, adding 1 wraps to 0
  // and the whole source is the key.
  const std::string key = message.source.substr(message.source.rfind('/') + 1);
  const std::string value(message.payload);
  if (value.size() > kMaxValueBytes) {
    return refuse(message.source,
                  Outcome::refused(Code::TooLarge, "value of " + std::to_string(value.size()) +
                                                       " bytes is over the limit of " +
                                                       std::to_string(kMaxValueBytes)));
  }
  bool redraw = false, full = false;
  {
    std::lock_guard<std::mutex> layouts(layouts_->mutex);
#ifdef EPD_TOOL_LAYOUT
    // The layout's own rules for names and values, with or without a document.
    epd29::layout::Layout scratch;
    // With no layout yet, the value is tried on an empty one, so a bad name or value is refused
    // when it arrives and not when a layout comes to use it.
    epd29::layout::Layout& into = layouts_->layout ? *layouts_->layout : scratch;
    if (value.empty()) {
      into.unset(key);
    } else {
      const epd29::layout::Result result = into.set(key, value);
      if (!result) {
        return refuse(message.source, Outcome::refused(Code::Bad, key + ": " + result.message));
      }
    }
#endif
    // Taken while `layouts_->mutex` is still held, the order that the rest of the code follows,
    // and kept to the end of the block so that `redraw` is decided together with the change.
    std::lock_guard<std::mutex> hold(mutex_);
    auto& values = layouts_->values;
    const auto at = values.find(key);
    if (value.empty()) {
      // Taking away a value that was not there changes nothing, so there is neither a redraw nor a
      // status.
      if (at == values.end()) return {};
      values.erase(at);
    } else {
      if (at != values.end() && at->second == value) return {};  // nothing to redraw
      // The limit holds for new keys: with 1000 values stored, a change to one of them still goes
      // through and a 1001st key is refused.
      if (at == values.end() && values.size() >= kMaxSetValues) {
        full = true;
      } else {
        values[key] = value;
      }
    }
    redraw = layouts_->active && !full;
  }
  // Refused out here, after both locks are released, because `refuse` locks `mutex_`.
  if (full) {
    return refuse(
        message.source,
        Outcome::refused(Code::TooLarge, "more than " + std::to_string(kMaxSetValues) + " values"));
  }
  // The queued message is merely the signal to draw; `render_layout` reads the values from the
  // layout and ignores the payload. Ten values in a quick burst overtake one another in the slot,
  // and one drawing can show them all.
  if (redraw) return queue(Kind::Layout, message);
  // The status lists the values, so it changes even when the panel does not.
  publish_status();
  return {};
}

void Service::names_changed() {
  // The list is built under the lock and published after it, so a slow publisher does not hold up
  // a drawing. With no layout an empty list goes out, which tells the receiver that the earlier
  // names are gone.
  if (!publish_names_) return;
  std::vector<std::pair<std::string, std::string>> names;
#ifdef EPD_TOOL_LAYOUT
  {
    std::lock_guard<std::mutex> layouts(layouts_->mutex);
    if (layouts_->layout) {
      const std::map<std::string, std::string> values = layouts_->layout->values();
      for (const std::string& name : layouts_->layout->names()) {
        const auto at = values.find(name);
        names.emplace_back(name, at == values.end() ? "" : at->second);
      }
    }
  }
#endif
  publish_names_(names);
}

bool Service::render_layout(Input& input, std::vector<uint8_t>& frame, std::string& error) {
#ifdef EPD_TOOL_LAYOUT
  // Held for the whole drawing, so the layout cannot be replaced or given a value halfway through.
  // A `take_set` or `take_layout` that arrives meanwhile waits here.
  std::lock_guard<std::mutex> layouts(layouts_->mutex);
  if (!layouts_->layout) {
    error = "no layout to draw";
    return false;
  }
  epd29::layout::Layout& layout = *layouts_->layout;
  epd29::Canvas canvas = layout.canvas();
  epd29::layout::Report report;
  // One reading of the clock serves both the drawing and `next_redraw`. If a clock showing minutes
  // were drawn at 10:59:59 and the next change worked out from a second reading at 11:00:00, the
  // change at 11:00 would be missed.
  const std::time_t now = std::time(nullptr);
  const epd29::layout::Result result = renderer_.with_engine(
      [&](epd29::text::Engine& engine) { return layout.render(canvas, engine, now, &report); });
  if (!result) {
    error = "layout: " + result.text();
    return false;
  }
  frame.assign(canvas.data(), canvas.data() + canvas.size());
  // `status_json`, `frame_png` and the decoding loop read these three fields under `mutex_` alone,
  // so they are stored under it, after the slow part is done.
  std::lock_guard<std::mutex> hold(mutex_);
  layouts_->lacks = report.missing;
  layouts_->next = layout.next_redraw(now);
  layouts_->portrait = layout.portrait();
  (void)input;
  return true;
#else
  (void)input;
  (void)frame;
  error = "layouts are not built into this epd";
  return false;
#endif
}

Outcome Service::refuse_topic(const std::string& topic) {
  return refuse(topic, Outcome::refused(Code::NoSuchTopic, "unknown topic"));
}

// A layout drawn as it would be shown: `values` (a JSON object of "set.NAME" fields) over the
// values the sign has.
Outcome Service::preview_layout(std::string_view document, const std::string& values,
                                std::vector<uint8_t>& png) {
#ifdef EPD_TOOL_LAYOUT
  // A layout of its own, so the preview needs no `layouts_->mutex` and leaves the sign's layout
  // and values untouched.
  epd29::layout::Layout layout;
  const epd29::layout::Result parsed =
      layout.parse(std::string(document), epd29::layout::Format::Json, {});
  if (!parsed) return Outcome::refused(Code::Bad, "layout: " + parsed.text());
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [key, value] : layouts_->values) layout.set(key, value);
  }
  // The last argument turns exceptions off: malformed JSON gives a discarded value, which is not
  // an object, and the preview goes on with the sign's own values.
  const nlohmann::json given =
      nlohmann::json::parse(values.empty() ? "{}" : values, nullptr, false);
  if (given.is_object()) {
    for (const auto& [key, value] : given.items()) {
      // "set.temp" sets "temp"; other fields of the form, and values that are not strings, are
      // passed over.
      if (key.rfind("set.", 0) != 0 || !value.is_string()) continue;
      const epd29::layout::Result set = layout.set(key.substr(4), value.get<std::string>());
      if (!set) return Outcome::refused(Code::Bad, key.substr(4) + ": " + set.message);
    }
  }
  epd29::Canvas canvas = layout.canvas();
  const epd29::layout::Result drawn = renderer_.with_engine(
      [&](epd29::text::Engine& engine) { return layout.render(canvas, engine); });
  if (!drawn) return Outcome::refused(Code::Bad, "layout: " + drawn.text());
  png = picture::encode_png(picture::from_frame(canvas.data(), layout.portrait()));
  return {};
#else
  (void)document;
  (void)values;
  (void)png;
  return Outcome::refused(Code::Bad, "layouts are not built into this epd");
#endif
}

Outcome Service::preview(const std::string& kind, std::string_view payload,
                         const std::string& options, std::vector<uint8_t>& png) {
  // For a layout, `options` holds "set.NAME" values instead of settings.
  if (kind == "layout") return preview_layout(payload, options, png);
  // A copy, so options given for the preview end with it.
  Look look = current_look();
  std::string error;
  if (!options.empty() && !look_from_json(options, look, error)) {
    return Outcome::refused(Code::Bad, error);
  }
  // An unknown kind is measured against the picture limit here and refused further down.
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
    return Outcome::refused(Code::Bad, "nothing to preview: kind is image, text or layout");
  }
  if (!ok) return Outcome::refused(Code::Bad, error);
  png = picture::encode_png(picture::from_frame(frame.data(), look.picture.portrait));
  return {};
}

// Puts an input into the single waiting slot and returns without waiting for it to be decoded.
// `queued` tells the caller that the message was accepted so far; the verdict on its content comes
// later, through `reply` if there is one.
Outcome Service::queue(Kind kind, const Message& message) {
  Input input;
  input.kind = kind;
  input.payload.assign(message.payload.data(), message.payload.size());
  input.source = message.source;
  input.retained = message.retained;
  input.reply = message.reply;
  std::shared_ptr<std::promise<Outcome>> overtaken;
  {
    // Released again before the options are parsed, since a bad one leads to `refuse`, which locks
    // `mutex_` itself.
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
    // The newest update is what the panel shows: a picture, a text or a clear puts the layout
    // aside (its values are still taken), a layout makes it the panel's again.
    layouts_->active = kind == Kind::Layout;
    // The promise is moved out before the slot is overwritten, as the caller behind it may still
    // be waiting for an answer.
    if (input_) {
      dropped_++;
      overtaken = std::move(input_->reply);
    }
    input_ = std::move(input);
  }
  // The overtaken caller gets a default Outcome, the same as for an input that decoded well. It is
  // answered after the lock is released, so the thread it wakes does not run straight into
  // `mutex_`.
  if (overtaken) overtaken->set_value({});
  decode_wake_.notify_one();
  Outcome outcome;
  outcome.queued = true;
  return outcome;
}

// Call it once: assigning to a std::thread that is still joinable terminates the process.
void Service::start() {
  decoder_ = std::thread([this] { decode_loop(); });
  status_thread_ = std::thread([this] { status_loop(); });
}

// The status goes out from a thread of its own, the newest each time and at most one every
// kStatusGap: a burst of refusals (10,000 bad messages) is a few statuses, not a queue of
// thousands waiting at the broker's pace in memory.
void Service::status_loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(status_mutex_);
      status_wake_.wait(hold, [&] { return status_dirty_ || status_stopping_; });
      // A status still due is sent even when stopping, because the thread leaves only once nothing
      // is dirty.
      if (!status_dirty_) return;
      // Cleared before sending. A change during the send sets it again and gets a round of its
      // own; clearing it afterwards would lose that change.
      status_dirty_ = false;
    }
    publish_status_now();
    std::this_thread::sleep_for(kStatusGap);
  }
}

// The decoding thread: the newest input into a frame, handed to the panel's thread.
void Service::decode_loop() {
  for (;;) {
    Input input;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      for (;;) {
        // Checked before the slot, so an input still waiting at the stop is not decoded.
        if (stopping_) return;
        if (input_) {
          input = std::move(*input_);
          input_.reset();
          break;
        }
        // A layout with the time in it is drawn again when that text changes, and the
        // thread sleeps until then.
        const std::time_t next = layouts_->active ? layouts_->next : 0;
        // Reached only with an empty slot: a waiting input goes before a redraw for the time. The
        // loop tests everything again after each wake, so a spurious or early one does no harm.
        if (next && std::time(nullptr) >= next) {
          // Zeroed before drawing and set again by `render_layout` when it succeeds. If it kept
          // its past value after a failed drawing, this loop would try again at once, without end.
          layouts_->next = 0;
          input.kind = Kind::Layout;
          input.source = prefix_ + "/layout (the time)";
          break;
        }
        if (next) {
          decode_wake_.wait_until(hold, std::chrono::system_clock::from_time_t(next));
        } else {
          decode_wake_.wait(hold);
        }
      }
      // Set under the same lock that takes the input, so `finish` cannot see an idle decoder that
      // already holds a picture.
      decoding_ = true;
    }
    Job job;
    job.source = input.source;
    job.retained = input.retained;
    std::string error;
    bool ok = true;
    switch (input.kind) {
      case Kind::Image: ok = renderer_.image(input.payload, input.look, job.frame, error); break;
      case Kind::Text:
        ok = renderer_.text(input.payload, input.look, job.frame, error);
        // Notes do not stop the text from being shown. Each is logged, and the last one stays in
        // the status as the warning.
        for (const std::string& note : renderer_.take_notes()) {
          say(input.source + ": " + note);
          std::lock_guard<std::mutex> hold(mutex_);
          warning_ = {{"reason", note}, {"source", input.source}, {"time", utc_now()}};
        }
        break;
      case Kind::Clear:
        job.frame.assign(picture::kFrameBytes, 0xFF);
        job.full = true;
        break;
      case Kind::Layout: ok = render_layout(input, job.frame, error); break;
    }
    input.payload = std::string();
    {
      std::lock_guard<std::mutex> hold(mutex_);
      decoding_ = false;
      if (ok) {
        // A frame that the panel has not fetched yet is replaced and counted as dropped, as is an
        // input overtaken in `queue`. Its caller was already answered after decoding.
        if (pending_) dropped_++;
        pending_ = std::move(job);
      }
    }
    if (!ok) {
      // Runs with `mutex_` released, since `refuse` locks it. The frame waiting in `pending_`, if
      // there is one, is left alone.
      const Outcome outcome = refuse(input.source, Outcome::refused(Code::Bad, error));
      if (input.reply) input.reply->set_value(outcome);
      // glibc tends to keep freed memory for itself; this hands what it can back to the system
      // after the large buffers of a decoding.
      malloc_trim(0);
      continue;
    }
    // The answer means that the input could be decoded, not that the panel shows it; the refresh
    // may come much later or be overtaken.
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
      // Stopping goes before a waiting frame, which is then not shown.
      if (stopping_) return;
      job = std::move(*pending_);
      pending_.reset();
      // These are the settings in force now, while the frame was rendered with the look its input
      // carried.
      look = look_;
    }
    const auto start = Clock::now();
    // Each hook locks `mutex_` for itself, so `show` has to be called without it. They publish
    // after letting it go, because `publish_status` may build the status on this very thread.
    Sign::Hooks hooks;
    hooks.waiting = [this](const std::string& sentence) {
      say(sentence);
      {
        std::lock_guard<std::mutex> hold(mutex_);
        state_ = "waiting";
      }
      publish_status();
    };
    hooks.stopped = [this] {
      std::lock_guard<std::mutex> hold(mutex_);
      return stopping_;
    };
    hooks.starting = [this] {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        state_ = "refreshing";
      }
      publish_status();
    };
    const Sign::Result result = sign_.show(job.frame, job.full, job.retained, look, hooks);
    // Given up because of the stop: it counts neither as a refresh nor as a failure, and the loop
    // ends here.
    if (result.stopped) {
      say(job.source + ": " + result.error);
      std::lock_guard<std::mutex> hold(mutex_);
      state_ = "idle";
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.note.empty()) say("note: " + result.note);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Copied after every outcome except a stop, so that other threads read these copies and
      // never the Sign, which this thread is using.
      shown_ = sign_.shown();
      partials_ = sign_.partials();
    }
    if (result.skipped) {
      {
        std::lock_guard<std::mutex> hold(mutex_);
        unchanged_++;
      }
      say(job.source + ": unchanged; the panel shows it already");
      publish_status();
      continue;
    }
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // Failed attempts are counted too. A success clears `problem_` but leaves `error_`, so the
      // status still tells what went wrong last.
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
    // Comes after the block that updated `shown_`, so the PNG is of the new picture; `frame_png`
    // takes `mutex_` itself.
    if (result.ok && publish_frame_) publish_frame_(frame_png());
    malloc_trim(0);
  }
}

void Service::stop() {
  {
    // The flag is set under the lock so that a thread between its test and its wait cannot miss
    // the wake-up. This call joins nothing and returns at once.
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  decode_wake_.notify_all();
}

// Call `stop` first: an idle decoder returns only when it sees `stopping_`, and the join at the
// end would otherwise wait forever. The status thread goes first and may take up to one
// `kStatusGap`, when it is in its pause.
bool Service::finish() {
  if (status_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> hold(status_mutex_);
      status_stopping_ = true;
    }
    status_wake_.notify_all();
    status_thread_.join();
  }
  if (!decoder_.joinable()) return true;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Read under `mutex_`: when it is false, the decoder is waiting or nearly done and will find
    // `stopping_` set, so joining it is quick.
    if (decoding_) {
      // A picture that takes long to decode (an SVG's filters) must not hold up the stop:
      // the process ends with the decoder still at it.
      decoder_.detach();
      // The detached thread goes on using this object's members, so after false the service has to
      // stay alive until the process exits.
      return false;
    }
  }
  decoder_.join();
  return true;
}

std::string Service::status_json() {
  // All fields come from one moment, as the lock is held throughout. Callers must not hold
  // `mutex_` already.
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
                        {"warning", warning_},
                        {"problem", problem_},
                        {"values", layouts_->values},
                        {"lacks", layouts_->lacks},
                        {"layout", layouts_->active},
                        // The settings a remote control shows (Home Assistant's selects).
                        {"options",
                         {{"dither", picture::dither_name(look_.picture.dither)},
                          {"refresh", look_.refresh ? refresh_name(*look_.refresh) : "auto"}}},
                        {"version", EPD_TOOL_VERSION}};
  // Text from a message may hold anything; bad UTF-8 in it comes out replaced.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Service::publish_status() {
  {
    std::lock_guard<std::mutex> hold(status_mutex_);
    // Before `start` and after `finish` there is no thread to pass the status to, so the caller
    // sends it itself, below, once `status_mutex_` is released.
    if (!status_thread_.joinable()) {
      status_dirty_ = false;
    } else {
      status_dirty_ = true;
      status_wake_.notify_one();
      return;
    }
  }
  publish_status_now();
}

void Service::publish_status_now() {
  if (publish_) publish_(status_json());
}

Page Service::read_status() { return Page{status_json(), "application/json", true}; }

Page Service::read_layout() {
  std::lock_guard<std::mutex> layouts(layouts_->mutex);
  // An empty document is never stored as a layout, so empty surely means that there is none.
  if (layouts_->document.empty()) return Page{"", "application/json", false};
  return Page{layouts_->document, "application/json", true};
}

Page Service::read_frame() {
  const std::vector<uint8_t> png = frame_png();
  if (png.empty()) return Page{"", "image/png", false};
  return Page{std::string(png.begin(), png.end()), "image/png", true};
}

std::vector<uint8_t> Service::frame_png() {
  std::lock_guard<std::mutex> hold(mutex_);
  // During a refresh it is still the last picture shown, until the new one is.
  if (shown_.empty()) return {};
  // The bytes of the frame are the same either way; this only picks how the PNG is turned, by the
  // layout's own direction while it is active and by the settings otherwise.
  const bool portrait = layouts_->active ? layouts_->portrait : look_.picture.portrait;
  return picture::encode_png(picture::from_frame(shown_.data(), portrait));
}

Look Service::current_look() {
  std::lock_guard<std::mutex> hold(mutex_);
  return look_;
}

// The common end of a refused input: it records the reason, logs it, publishes the status and
// returns the outcome, so callers can write `return refuse(...)`. Not to be called with `mutex_`
// held.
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
