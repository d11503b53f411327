// Helpers of the `epd serve` tests and goal runs: a Mosquitto broker of their own on
// 127.0.0.1 and a free port, child processes that are always killed at the end, and an MQTT
// client that publishes and keeps the last message of each topic.
#ifndef EPD_TESTS_SERVE_TESTING_H
#define EPD_TESTS_SERVE_TESTING_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace servetest {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A port on 127.0.0.1 that nothing listens on now.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

inline bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool open =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return open;
}

// Polls `ready` every few milliseconds until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A child process with its standard error (and output) in a file; killed with SIGKILL when
// still running at destruction.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { kill_now(); }

  // `dir`, when given, is the child's working folder.
  bool start(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& log, const std::string& dir = "") {
    kill_now();
    log_ = log;
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      for (const std::string& setting : env) ::putenv(const_cast<char*>(setting.c_str()));
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) ::dup2(fd, 1), ::dup2(fd, 2);
      if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return true;
  }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }
  void signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }
  // Waits for the exit within `limit`; the wait status, or -1 when still running.
  int wait(std::chrono::milliseconds limit) {
    if (!wait_until([&] { return !running(); }, limit)) return -1;
    return status_;
  }
  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
      pid_ = -1;
    }
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string log_;
};

// Mosquitto on 127.0.0.1 only, anonymous, in memory; start() again after stop() keeps the port.
// `more` is configuration after the anonymous listener: further listeners of their own
// settings (TLS, users), each also on 127.0.0.1 only.
class Broker {
 public:
  Broker(std::string program, fs::path dir, std::string more = "")
      : program_(std::move(program)), dir_(std::move(dir)), more_(std::move(more)) {}
  bool start() {
    if (port_ == 0) port_ = free_port();
    fs::create_directories(dir_);
    const fs::path conf = dir_ / "mosquitto.conf";
    std::ofstream(conf) << "per_listener_settings true\npersistence false\n"
                        << "max_queued_messages 20000\n"
                        << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                        << more_;
    if (!child_.start({program_, "-c", conf.string()}, {}, (dir_ / "mosquitto.log").string()))
      return false;
    return wait_until([&] { return port_open(port_) || !child_.running(); },
                      std::chrono::seconds(10)) &&
           child_.running();
  }
  void stop() { child_.kill_now(); }
  int port() const { return port_; }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return child_.log(); }

 private:
  std::string program_;
  fs::path dir_;
  std::string more_;
  int port_ = 0;
  Child child_;
};

// An MQTT client that keeps the last message of every topic it sees; reconnects by itself.
class Client {
 public:
  explicit Client(int port, const std::string& id = "") {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(id.empty() ? nullptr : id.c_str(), true, this);
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* client = static_cast<Client*>(self);
      std::lock_guard<std::mutex> hold(client->mutex_);
      client->last_[m->topic] = std::string(static_cast<const char*>(m->payload),
                                            static_cast<std::size_t>(m->payloadlen));
      client->count_[m->topic]++;
      client->changed_.notify_all();
    });
    mosquitto_connect_callback_set(mosq_, [](mosquitto* mosq, void* self, int rc) {
      auto* client = static_cast<Client*>(self);
      if (rc != 0) return;
      std::lock_guard<std::mutex> hold(client->mutex_);
      for (const std::string& pattern : client->patterns_) {
        mosquitto_subscribe(mosq, nullptr, pattern.c_str(), 1);
      }
      client->connected_ = true;
      client->changed_.notify_all();
    });
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    // Its small packets (PUBACKs) sent at once, so that timings are the sign's and the broker's.
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
  }
  ~Client() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool wait_connected(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return connected_; });
  }
  // Subscribes now and on every reconnection.
  void subscribe(const std::string& pattern) {
    std::lock_guard<std::mutex> hold(mutex_);
    patterns_.push_back(pattern);
    if (connected_) mosquitto_subscribe(mosq_, nullptr, pattern.c_str(), 1);
  }
  int publish(const std::string& topic, const std::string& payload, bool retain = false) {
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain);
  }
  int publish(const std::string& topic, const std::vector<uint8_t>& payload, bool retain = false) {
    return publish(topic, std::string(payload.begin(), payload.end()), retain);
  }
  // Waits until the last message on `topic` satisfies `ready`; that message, or "" on timeout.
  std::string wait_for(const std::string& topic,
                       const std::function<bool(const std::string&)>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> hold(mutex_);
    std::string found;
    changed_.wait_for(hold, limit, [&] {
      auto it = last_.find(topic);
      if (it == last_.end() || !ready(it->second)) return false;
      found = it->second;
      return true;
    });
    return found;
  }
  std::string last(const std::string& topic) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = last_.find(topic);
    return it == last_.end() ? "" : it->second;
  }
  // Forgets what was seen, so that only what comes after counts.
  void forget() {
    std::lock_guard<std::mutex> hold(mutex_);
    last_.clear();
  }
  mosquitto* handle() { return mosq_; }

 private:
  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> last_;
  std::map<std::string, int> count_;
  std::vector<std::string> patterns_;
  bool connected_ = false;
};

}  // namespace servetest

#endif
