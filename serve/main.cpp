#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "serve/serve.h"

#ifdef EPD_SERVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "cli/tool.h"
#include "serve/http.h"
#include "serve/log.h"
#include "serve/mqtt.h"
#include "serve/service.h"
#include "serve/settings.h"

namespace epdtool {

namespace {

using namespace serve;

void notify([[maybe_unused]] const char* what) {
#ifdef EPD_SERVE_SYSTEMD
  sd_notify(0, what);
#endif
}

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
  MqttLink mqtt(config, service);
  if (config.homeassistant_remove) return mqtt.remove_discovery();
  if (!config.host.empty()) {
    const int started = mqtt.start();
    if (started >= 0) return started;
  }

  HttpServer http(config, service);
  if (config.http_port) {
    std::string error;
    if (!http.start(error)) {
#ifdef EPD_SERVE_HTTP
      say(error);
      service.stop();
#else
      say("warning: " + error);
#endif
    }
  }

  service.start();
  std::thread signal_thread(wait_for_signals, signals, std::ref(service));
  signal_thread.detach();
  notify("READY=1");
  service.run();
  notify("STOPPING=1");

  http.stop();
  const bool decoder_done = service.finish();
  mqtt.finish();
  if (!decoder_done) {
    // The decoder is still at a picture: the process ends without waiting for it.
    say("stopped; the panel sleeps (a picture was still being decoded)");
    std::fflush(nullptr);
    std::_Exit(kExitDone);
  }
  say("stopped; the panel sleeps");
  return kExitDone;
}

}  // namespace epdtool
