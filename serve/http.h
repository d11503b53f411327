// The sign's local HTTP interface (--http): the topic table's routes, POST for its inputs and
// GET for its pages, answered with the status chosen from each outcome's code.
#ifndef EPD_SERVE_HTTP_H
#define EPD_SERVE_HTTP_H

#include <memory>
#include <string>

#include "serve/service.h"
#include "serve/settings.h"

namespace epdtool::serve {

class HttpServer {
 public:
  HttpServer(const Config& config, Service& service);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on --http's address; false with `error` when it cannot.
  bool start(std::string& error);
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The HTTP status for an outcome.
int http_status(const Outcome& outcome);

}  // namespace epdtool::serve

#endif
