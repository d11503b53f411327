#include "serve/http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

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
  return 500;
}

#ifdef EPD_SERVE_HTTP

namespace {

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

using Clock = std::chrono::steady_clock;

// The interface's bounds, so that neither idle nor slow clients can take it from the others:
// connections served at once (each has a thread; one more is answered 503 at once and
// closed), the time a client has for its request line and headers, and for the whole request
// with its body. Each wait for the network is at most kNetworkWait.
constexpr std::size_t kConnections = 24;
constexpr auto kHeaderTime = std::chrono::seconds(5);
constexpr auto kRequestTime = std::chrono::seconds(60);
constexpr int kNetworkWaitMs = 5000;
// The request line and headers together: far more than any client of the sign sends.
constexpr std::size_t kHeaderBytes = 64 * 1024;

// Set on the thread that would have to queue a connection: it is refused instead.
thread_local bool t_refuse = false;

// kConnections threads; a connection that finds them all busy is refused, never queued.
class Pool : public httplib::TaskQueue {
 public:
  Pool() {
    for (std::size_t i = 0; i < kConnections; i++) threads_.emplace_back([this] { work(); });
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (jobs_.size() + busy_ < kConnections) {
        jobs_.push_back(std::move(fn));
        wake_.notify_one();
        return;
      }
    }
    t_refuse = true;
    fn();  // on this thread, where it only refuses and closes
    t_refuse = false;
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> hold(mutex_);
        wake_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        busy_++;
      }
      job();
      std::lock_guard<std::mutex> hold(mutex_);
      busy_--;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// One connection's socket, read within its deadlines: the headers by kHeaderTime after it
// was accepted, then the whole request by kRequestTime.
class Connection : public httplib::Stream {
 public:
  explicit Connection(int sock)
      : sock_(sock), start_(Clock::now()), deadline_(start_ + kHeaderTime) {}
  // Reads the request line and headers, within kHeaderTime; what came is read again by the
  // server. False when they do not come whole in time (or exceed kHeaderBytes).
  bool read_head(std::string& head) {
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kHeaderBytes) return false;
      const ssize_t n = read(buffer, sizeof buffer);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    replay_ = head;
    deadline_ = start_ + kRequestTime;
    return true;
  }

  bool is_readable() const override { return !replay_.empty() || wait(POLLIN, deadline_); }
  bool is_writable() const override {
    return wait(POLLOUT, Clock::now() + std::chrono::milliseconds(kNetworkWaitMs));
  }
  ssize_t read(char* ptr, size_t size) override {
    if (!replay_.empty()) {
      const std::size_t n = std::min(size, replay_.size());
      std::copy(replay_.begin(), replay_.begin() + static_cast<std::ptrdiff_t>(n), ptr);
      replay_.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    for (;;) {
      const ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  bool wait(short events, Clock::time_point until) const {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{sock_, events, 0};
      const int n = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, kNetworkWaitMs)));
      if (n > 0) return true;
      if (n == 0 && left <= kNetworkWaitMs) return false;
      if (n < 0 && errno != EINTR) return false;
    }
  }
  template <class Get>
  void address(Get get, std::string& ip, int& port) const {
    sockaddr_storage where{};
    socklen_t size = sizeof where;
    ip.clear();
    port = 0;
    if (get(sock_, reinterpret_cast<sockaddr*>(&where), &size) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (where.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&where);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      port = ntohs(in->sin_port);
    } else if (where.ss_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(&where);
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
      port = ntohs(in->sin6_port);
    }
    ip = text;
  }

  int sock_;
  Clock::time_point start_, deadline_;
  std::string replay_;
};

// A header's value, by its name in any case; empty when it is not there.
std::string header_value(const std::string& head, const std::string& name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2, end = head.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    const std::string line = head.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      const std::size_t value = line.find_first_not_of(" \t", colon + 1);
      return value == std::string::npos
                 ? ""
                 : line.substr(value, line.find_last_not_of(" \t") + 1 - value);
    }
    at = end;
  }
  return "";
}

// A whole answer written straight to the socket, for a request the server is not given.
void answer(int sock, const char* status, const std::string& reason) {
  const std::string body = nlohmann::json{{"error", reason}}.dump();
  const std::string text =
      std::string("HTTP/1.1 ") + status +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  ::send(sock, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// httplib's server, one request to a connection, each read within its deadlines and the
// number of connections bounded.
class GuardedServer : public httplib::Server {
 public:
  GuardedServer() {
    new_task_queue = [] { return new Pool; };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    const auto close = [sock](bool ok) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return ok;
    };
    if (t_refuse) {
      answer(sock, "503 Service Unavailable", "too many connections; try again");
      return close(false);
    }
    Connection connection(sock);
    std::string head;
    if (!connection.read_head(head)) return close(false);
    // Before the body is read: a compressed one would be inflated without a bound first.
    const std::string encoding = header_value(head, "Content-Encoding");
    if (!encoding.empty() && encoding != "identity") {
      answer(sock, "415 Unsupported Media Type",
             "Content-Encoding '" + encoding + "' is not taken; send the picture or text as it is");
      return close(false);
    }
    bool closed = false;
    return close(process_request(connection, true, closed, [](httplib::Request&) {}));
  }
};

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

struct HttpServer::State {
  const Config& config;
  Service& service;
  GuardedServer server;
  std::thread thread;
  State(const Config& c, Service& s) : config(c), service(s) {}
};

HttpServer::HttpServer(const Config& config, Service& service)
    : state_(std::make_unique<State>(config, service)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(std::string& error) {
  State& http = *state_;
  Service& service = http.service;
  web::install(http.server, http.config, service);
  for (const Topic& row : topics()) {
    // A row's "+" is one path component of its own (set/+: /set/temperature).
    std::string path = std::string("/") + row.name;
    if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/+") == 0) {
      path.replace(path.size() - 1, 1, "[A-Za-z0-9_.-]+");
    }
    if (row.http == Http::Post) {
      const Topic* topic = &row;
      http.server.Post(path, [&service, topic, path](const httplib::Request& request,
                                                     httplib::Response& response) {
        Message message;
        std::string body = request.body;
        if (request.is_multipart_form_data()) {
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
        message.reply = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> decoded = message.reply->get_future();
        Outcome outcome = (service.*(topic->take))(message);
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
    if (!response.body.empty()) return;
    const std::string reason = response.status == 413
                                   ? "the request is over the size limit (--max-payload)"
                               : response.status == 404 ? "no such page: " + routes()
                                                        : "the request cannot be served";
    json_reply(response, response.status, {{"error", reason}});
  });
  http.server.set_payload_max_length(http.config.max_payload);
  // The address alone, not the port shared (SO_REUSEPORT, the library's default): a second
  // sign on the same port is an error, not one that answers every other request.
  http.server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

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

void HttpServer::stop() {
  State& http = *state_;
  if (http.thread.joinable()) {
    http.server.stop();
    http.thread.join();
  }
}

#else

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
