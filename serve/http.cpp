/*
 * Serves the topic table over HTTP, with one handler registered for each row that has a method. A
 * POST becomes a Message for the row's Service method, and its Outcome becomes the status and JSON
 * answer; a GET returns the Page that the row's read method gives. The handlers run on the
 * server's threads and hold references to the service and the table, so both must outlive the
 * server. Without EPD_SERVE_HTTP the same class is built with a start that only reports an error.
 */
#include "serve/http.h"

#include <chrono>
#include <thread>

#ifdef EPD_SERVE_HTTP
#include <httplib.h>
#endif

#include "serve/log.h"
#include "serve/topics.h"
#include "serve/web.h"

namespace epdtool::serve {

int http_status(const Outcome& outcome) {
  switch (outcome.code) {
    case Code::Taken: return 202;
    case Code::TooLarge: return 413;
    case Code::Bad: return 400;
    case Code::NoSuchTopic: return 404;
  }
  // Reached only by a value outside the enumeration. The switch has no default, so that compilers
  // can warn when a new code is not handled.
  return 500;
}

#ifdef EPD_SERVE_HTTP

namespace {

// A field "set.temperature" is taken like a POST to /set/temperature; fields without the prefix
// are skipped.
void set_from_form(Service& service, const httplib::Request& request) {
  const std::string head = "set.";
  for (const auto& [name, part] : request.files) {
    if (name.compare(0, head.size(), head) != 0) continue;
    Message value;
    value.payload = part.content;
    value.source = "http POST /set/" + name.substr(head.size());
    service.take_set(value);
  }
}

// How long a POST waits for its picture to be decoded before it is answered as taken: the
// decoders' own bound, and a little more.
constexpr auto kDecodeWait = std::chrono::seconds(35);

void json_reply(httplib::Response& response, int status, const nlohmann::json& body) {
  response.status = status;
  response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json");
}

// "POST /image, POST /text, GET /status, GET /frame.png", from the table.
std::string routes() {
  std::string text;
  for (const Topic& row : topics()) {
    if (row.http == Http::None) continue;
    if (!text.empty()) text += ", ";
    text += std::string(row.http == Http::Post ? "POST /" : "GET /") + row.name;
  }
  return text;
}

}  // namespace

// Config and service are held by reference, not copied, and must live longer than the server.
struct HttpServer::State {
  const Config& config;
  Service& service;
  httplib::Server server;
  std::thread thread;
  State(const Config& c, Service& s) : config(c), service(s) {}
};

HttpServer::HttpServer(const Config& config, Service& service)
    : state_(std::make_unique<State>(config, service)) {}

// A std::thread destroyed while still joinable ends the program, so the destructor always goes
// through stop.
HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(std::string& error) {
  State& http = *state_;
  Service& service = http.service;
  // httplib tries routes in the order they were added, so any that web::install adds go before the
  // table's.
  web::install(http.server, http.config, service);
  for (const Topic& row : topics()) {
    // A row's "+" is one path component of its own (set/+: /set/temperature).
    std::string path = std::string("/") + row.name;
    // "/set/+" becomes "/set/[A-Za-z0-9_.-]+". The class has no slash, so "/set/a/b" does not
    // match.
    if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/+") == 0) {
      path.replace(path.size() - 1, 1, "[A-Za-z0-9_.-]+");
    }
    if (row.http == Http::Post) {
      // The handler keeps this pointer and uses it long after the loop has ended, so it must point
      // into the table itself and not to a copy of the row.
      const Topic* topic = &row;
      http.server.Post(path, [&service, topic, path](const httplib::Request& request,
                                                     httplib::Response& response) {
        Message message;
        std::string body = request.body;
        if (request.is_multipart_form_data()) {
          // A picture arrives in the form field "file", every other input in a field named after
          // its topic.
          body = web::take_form(request, topic->name == std::string("image") ? "file" : topic->name,
                                message.options);
          if (topic->take == &Service::take_layout) {
            // The page sends the layout with its values (set.NAME fields): those first.
            set_from_form(service, request);
            message.options.clear();
          }
        }
        message.payload = body;
        message.source = "http POST " + request.path;
        // Shared ownership lets the promise be fulfilled even after this handler has stopped
        // waiting and returned.
        message.reply = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> decoded = message.reply->get_future();
        Outcome outcome = (service.*(topic->take))(message);
        // Only a queued message has a later result to wait for. A picture that fails to decode
        // within 35 seconds gets its own error; one that needs 40 is answered with 202 at 35, as
        // the first outcome still stands.
        if (outcome.taken() && outcome.queued &&
            decoded.wait_for(kDecodeWait) == std::future_status::ready) {
          outcome = decoded.get();
        }
        if (outcome.taken())
          json_reply(response, 202, {{"accepted", true}});
        else
          json_reply(response, http_status(outcome), {{"error", outcome.reason}});
      });
    } else if (row.http == Http::Get) {
      const Topic* topic = &row;
      http.server.Get(
          path, [&service, topic](const httplib::Request&, httplib::Response& response) {
            const Page page = (service.*(topic->read))();
            if (!page.known) {
              json_reply(response, 404, {{"error", "what the panel shows is not known yet"}});
              return;
            }
            response.set_content(page.body, page.type);
          });
    }
  }
  http.server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    // httplib calls this for the handlers' own error answers too; those already have a body, which
    // must not be overwritten.
    if (!response.body.empty()) return;
    const std::string reason = response.status == 413
                                   ? "the request is over the size limit (--max-payload)"
                               : response.status == 404 ? "no such page: " + routes()
                                                        : "the request cannot be served";
    json_reply(response, response.status, {{"error", reason}});
  });
  http.server.set_payload_max_length(http.config.max_payload);
  // The port is bound here, on the caller's thread, so that a failure can be returned; only the
  // accepting runs on the new thread.
  if (!http.server.bind_to_port(http.config.http_host.c_str(), http.config.http_port)) {
    error = "cannot listen on " + http.config.http_host + ":" +
            std::to_string(http.config.http_port) +
            " for --http (in use, or not an address of this machine)";
    return false;
  }
  say("HTTP on http://" + http.config.http_host + ":" + std::to_string(http.config.http_port));
  http.thread = std::thread([&http] { http.server.listen_after_bind(); });
  return true;
}

// May be called again, as the destructor does after an explicit stop: a joined thread is no longer
// joinable. The join also ensures that the thread is done with State before it is freed.
void HttpServer::stop() {
  State& http = *state_;
  if (http.thread.joinable()) {
    http.server.stop();
    http.thread.join();
  }
}

#else

// Left empty, but defined, because unique_ptr needs the complete type to destroy it.
struct HttpServer::State {};

HttpServer::HttpServer(const Config&, Service&) {}
HttpServer::~HttpServer() = default;

bool HttpServer::start(std::string& error) {
  error = "--http is not built into this epd (no cpp-httplib)";
  return false;
}

void HttpServer::stop() {}

#endif

}  // namespace epdtool::serve
