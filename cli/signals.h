// The signals that would end the `epd` tool in the middle of a refresh: from the first byte
// sent to the panel on, they are held until the refresh under way has ended, the panel sleeps,
// the hardware is released and the state file says what the panel shows.
#ifndef EPD_CLI_SIGNALS_H
#define EPD_CLI_SIGNALS_H

namespace epdtool {

// Catches SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and SIGALRM from now on; each is then only
// remembered. One ignored when the program started (nohup's SIGHUP) stays ignored.
void defer_stop_signals();
// The first such signal caught since the program started, or 0.
int stop_signal();
// Forgets it, for a new run of the commands in the same process (the tests).
void clear_stop_signal();
// "SIGHUP" and so on.
const char* stop_signal_name(int number);

}  // namespace epdtool

#endif
