#include "cli/signals.h"

#include <csignal>
#include <cstring>

namespace epdtool {

namespace {

struct Stop {
  int number;
  const char* name;
};
// Every signal whose default action ends the process and that a user, a terminal, a pipe or a
// timer sends in normal use.
constexpr Stop kStops[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},
                           {SIGQUIT, "SIGQUIT"}, {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}};

volatile std::sig_atomic_t caught = 0;

void on_signal(int number) {
  if (caught == 0) caught = number;
}

}  // namespace

void defer_stop_signals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const Stop& stop : kStops) {
    struct sigaction before;
    if (sigaction(stop.number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    sigaction(stop.number, &action, nullptr);
  }
}

int stop_signal() { return caught; }

void clear_stop_signal() { caught = 0; }

const char* stop_signal_name(int number) {
  for (const Stop& stop : kStops) {
    if (stop.number == number) return stop.name;
  }
  return "a signal";
}

}  // namespace epdtool
