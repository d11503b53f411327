// epd_serve_goals: the service's goal runs against a Mosquitto broker of their own on
// 127.0.0.1, each printing its figures beside its target:
//   fleet     a retained picture on epd/all/image reaches N signs (fast timing), each showing
//             what epd render makes of it, all within 2 s of publishing
//   restart   the broker killed and started again: every sign of the fleet back within 5 s of
//             its return, showing the picture retained after it
//   flood     1000 pictures as fast as they go to one sign at the real panel's pace: it ends
//             on the last, refreshes a few times, its resident memory grows by under 1 MB, and
//             it uses next to no processor time between updates
//   malformed 10,000 bad messages: no crash, no hang, the reason in the status, the panel
//             untouched, memory bounded
//   kill      kill -9 during a refresh, then a restart: the next update is a full refresh and
//             shows the right picture
//   values    a layout's value from publish to its status in under 1 s at the real pace, with
//             a partial refresh; a burst of 1000 values ends on the last with few refreshes
//   idle      a sign with Home Assistant's discovery and its page costs no more memory and
//             processor time when idle than a plain one
//   families  2000 distinct font family names on the options topic, each with a text: the
//             sign's resident memory grows by under 1 MB over the second thousand (its fonts
//             are bounded and evict, where each name was kept for ever)
//   memory    one picture of every format, three times over, to a sign at the fast pace, then
//             EPD_BENCH_IDLE_SECONDS idle (5 by default; the goal's own measure is a minute):
//             its resident memory (target: under 24 MB) and time from publish to status per
//             picture of the module formats, decoded in the carried program (what serve does),
//             beside a bare fork and beside decoding in the sign itself
//   latency   a small PNG published, one at a time, to a sign at the fast pace: the median
//             time from the publish to the status that says it is shown (target: under
//             15 ms), beside the same for the epd named by EPD_SERVE_BEFORE (a build from
//             before TCP_NODELAY, where the status waited out Nagle's delay: 48 to 88 ms)
// Usage: epd_serve_goals EPD MOSQUITTO OUT [GOAL...] (all goals when none are named). Exit
// status 0 when every goal run met its target, 1 when one did not.
#include <sys/resource.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "cli_testing.h"
#include "every_format.h"
#include "serve_testing.h"
#include "virtual_panel.h"

namespace {

using namespace servetest;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Set once by main before a goal runs. The goals and the helpers that start processes read them
// from here instead of taking them as parameters.
std::string program, broker_program;
fs::path out;
// Only ever goes from true to false: verdict ANDs each result in, so one missed goal decides the
// exit status whatever the later ones do.
bool all_met = true;

// Flushes after each line, so that a goal's figures can be read while the next goal, which may
// take minutes, is still running.
void verdict(const std::string& goal, const std::string& figures, bool met) {
  std::printf("%-10s %s  [%s]\n", (goal + ":").c_str(), figures.c_str(), met ? "met" : "NOT MET");
  std::fflush(stdout);
  all_met = all_met && met;
}

// Declared apart from its definition because GCC takes the attribute only on a declaration. It
// makes the compiler check the arguments against the pattern, as it does for printf.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
  // vsnprintf never writes past the buffer: a longer text is cut after 511 characters.
  char text[512];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof text, pattern, args);
  va_end(args);
  return text;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A picture that shows `number` (0..1023) as ten bars, so that every one is a different frame.
std::vector<uint8_t> numbered_picture(int number) {
  // 100 pixels across at ten to a bar gives the ten bars. One byte is pushed for each pixel, row
  // by row.
  clitest::Pixels p{100, 40, 1, {}};
  for (int y = 0; y < p.height; y++) {
    for (int x = 0; x < p.width; x++) {
      // Bar x / 10 shows the bit of that rank, lowest at the left: 5 is binary 101, so columns 0
      // to 9 and 20 to 29 are dark and the rest light.
      const bool bit = (number >> (x / 10)) & 1;
      // A clear bit is not flat: every fourth row is 120 and the others 240, so the light bars
      // have a pattern in them too.
      p.data.push_back(bit ? 15 : (y % 4 == 0 ? 120 : 240));
    }
  }
  return clitest::png_bytes(p);
}

// The black and white plane read back from a frame file, which is the form in which shown and
// expected pictures are compared. A failed read gives an empty plane, dropping anything read_png
// had stored before it failed.
std::vector<uint8_t> plane_of(const fs::path& png) {
  std::vector<uint8_t> bw;
  std::string error;
  if (!vpanel::read_png(png.string(), bw, error)) bw.clear();
  return bw;
}

// Gets the expected plane by running the program's own render command on the same bytes, so a sign
// is held to what that command makes and not to a second implementation here. The file names in
// `dir` are fixed: each call overwrites the last one's, and two calls on one directory must not
// overlap.
std::vector<uint8_t> rendered(const std::vector<uint8_t>& bytes, const fs::path& dir) {
  const fs::path in = dir / "render-in.png", png = dir / "render-out.png";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the child opens the file.
  std::ofstream(in, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  Child child;
  child.start({program, "render", in.string(), "-o", png.string()}, {"EPD_SIM_OUT=-"},
              (dir / "render.log").string());
  child.wait(seconds(30));
  return plane_of(png);
}

// The last frame file a sign's virtual panel wrote, or "" when none.
std::string last_frame(const fs::path& frames) {
  // A set keeps the names in string order, so the last one is the newest frame as long as the
  // numbers that begin the names sort as text in the order they were written.
  std::set<std::string> names;
  std::error_code ec;
  // With the error code, a directory that does not exist yet gives an empty range instead of an
  // exception, and the result is "".
  for (const auto& entry : fs::directory_iterator(frames, ec)) {
    const std::string name = entry.path().filename().string();
    // The size is tested first: it keeps the subtraction in compare from wrapping round and makes
    // name[0] a real character.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 &&
        name.find("-x") == std::string::npos && std::isdigit(static_cast<unsigned char>(name[0]))) {
      names.insert(name);
    }
  }
  return names.empty() ? "" : *names.rbegin();
}

// Resident memory in kB, read from the process's status in /proc, or -1 when the process is gone
// or has no such line.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // substr(6) drops "VmRSS:"; stol skips the blanks after it and stops at the unit, so "VmRSS:
    // 5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Processor time (user + system) the process has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold spaces or a ')', so fields can be
  // counted reliably only after the last one.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the ')' and the space behind it, which leaves the stream at field 3, the process state.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // `i` is the field's number in /proc's own count, from 1: 14 is user time and 15 system time.
  for (int i = 3; i <= 15 && fields >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both are in clock ticks: at 100 ticks a second, 20 user and 5 system ticks give 0.25 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One running `serve` process. The name is also the middle part of its topics, epd/NAME/..., and
// `dir` holds its panel state, its frames and its log.
struct Sign {
  std::string name;
  fs::path dir;
  Child child;
};

void start_sign(Sign& sign, const Broker& broker, const std::string& time,
                std::vector<std::string> extra = {}, const std::string& tool = "",
                std::vector<std::string> env = {}) {
  fs::create_directories(sign.dir);
  std::vector<std::string> argv = {tool.empty() ? program : tool,
                                   "serve",
                                   "--broker",
                                   broker.url(),
                                   "--name",
                                   sign.name,
                                   "--state",
                                   (sign.dir / "panel.state").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  env.push_back("EPD_SIM_OUT=" + (sign.dir / "frames").string());
  env.push_back("EPD_SIM_TIME=" + time);
  env.push_back("EPD_SIM_SCALE=1");
  sign.child.start(argv, env, (sign.dir / "serve.log").string());
}

// Parses with exceptions off, so text that is not JSON gives null. Callers that keep the result
// const must test for null before using [], which throws on a const null. On the unnamed result,
// [] turns null into an object with a null member, which simply compares unequal.
json status_of(Client& client, const std::string& name) {
  const json doc = json::parse(client.last("epd/" + name + "/status"), nullptr, false);
  return doc.is_discarded() ? json() : doc;
}

// Waits until every sign's status satisfies `ready`; each sign's time from `start`, or -1.
std::vector<double> wait_all(Client& client, std::vector<std::unique_ptr<Sign>>& signs,
                             const std::function<bool(const json&)>& ready, Clock::time_point start,
                             milliseconds limit) {
  std::vector<double> times(signs.size(), -1);
  wait_until(
      [&] {
        bool done = true;
        for (std::size_t i = 0; i < signs.size(); i++) {
          // A sign keeps the time at which it was first seen ready. It is not asked again, so a
          // later change of its status does not undo it.
          if (times[i] >= 0) continue;
          const json status = status_of(client, signs[i]->name);
          // The null test has to come first, because `ready` indexes the status and a sign may not
          // have sent one yet.
          if (!status.is_null() && ready(status))
            times[i] = since(start);
          else
            done = false;
        }
        return done;
      },
      limit);
  return times;
}

// Gives up each pass at the first sign that is not online; false means that the limit passed
// first.
bool all_online(Client& client, std::vector<std::unique_ptr<Sign>>& signs, milliseconds limit) {
  return wait_until(
      [&] {
        for (auto& sign : signs) {
          if (client.last("epd/" + sign->name + "/availability") != "online") return false;
        }
        return true;
      },
      limit);
}

// fleet and restart ---------------------------------------------------------------------------

void fleet_and_restart(int count, bool fleet, bool restart) {
  const fs::path dir = out / "fleet";
  // Frames and panel states of an earlier run would otherwise be taken for this one's by
  // last_frame and by the signs themselves.
  fs::remove_all(dir);
  Broker broker(broker_program, dir / "broker");
  if (!broker.start()) {
    verdict("fleet", "the broker does not start", false);
    return;
  }
  Client client(broker.port());
  client.wait_connected();
  // Covers the availability and status topics of every sign, which all the waits below read
  // through client.last.
  client.subscribe("epd/#");
  std::vector<std::unique_ptr<Sign>> signs;
  for (int i = 0; i < count; i++) {
    signs.push_back(std::make_unique<Sign>());
    signs.back()->name = format("sign%02d", i + 1);
    signs.back()->dir = dir / signs.back()->name;
    start_sign(*signs.back(), broker, "fast");
  }
  if (!all_online(client, signs, seconds(30))) {
    verdict("fleet", "not every sign came online within 30 s", false);
    return;
  }

  // Counts the signs whose newest frame equals `expected` and which made exactly `refreshes`
  // refreshes, so a sign that reached the right picture by way of an extra refresh is not counted.
  auto shows = [&](const std::vector<uint8_t>& expected, int refreshes) {
    int right = 0;
    for (auto& sign : signs) {
      const std::string frame = last_frame(sign->dir / "frames");
      if (!frame.empty() && plane_of(sign->dir / "frames" / frame) == expected &&
          status_of(client, sign->name)["refreshes"] == refreshes) {
        right++;
      }
    }
    return right;
  };

  if (fleet) {
    // 341 is binary 0101010101 and the restart goal's 682 is 1010101010: each bar differs between
    // the two, so the old picture cannot pass for the new one.
    const std::vector<uint8_t> picture = numbered_picture(341);
    // Rendered before the clock starts, so that this child's run is not part of the signs' time.
    const std::vector<uint8_t> expected = rendered(picture, dir);
    const auto start = Clock::now();
    client.publish("epd/all/image", picture, true);
    // Waits far beyond the 2 s target, so that a slow fleet still yields figures to print instead
    // of just a failure.
    const std::vector<double> times = wait_all(
        client, signs,
        [](const json& s) { return s["refreshes"].get<int>() >= 1 && s["state"] == "idle"; }, start,
        seconds(30));
    // The largest time hides a sign that never got there: of 0.8, 1.1 and -1 it is 1.1. That is
    // why `missing` is worked out separately and enters the verdict as well.
    const double slowest = *std::max_element(times.begin(), times.end());
    const bool missing = std::count(times.begin(), times.end(), -1.0) > 0;
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const int right = shows(expected, 1);
    verdict("fleet",
            format("%d signs: %d show exactly what epd render makes; the first in %.2f s, "
                   "half in %.2f s, all in %.2f s after publishing (target: all %d, within 2 s)",
                   count, right, sorted.front(), sorted[sorted.size() / 2],
                   missing ? -1.0 : slowest, count),
            !missing && slowest < 2.0 && right == count);
  }

  if (restart) {
    broker.stop();
    // The waits below read client.last, where an "online" or a status from before the stop must
    // not remain: it would count as a reconnection at once.
    client.forget();
    std::this_thread::sleep_for(seconds(3));
    if (!broker.start()) {
      verdict("restart", "the broker does not start again", false);
      return;
    }
    // Zero for both restart figures, taken as soon as the broker has started again.
    const auto back = Clock::now();
    client.wait_connected();
    // The harness's own client reconnects first; what it publishes is retained, so every sign
    // gets it on its own reconnection.
    const std::vector<uint8_t> picture = numbered_picture(682);
    // This render runs after `back` was taken, so its time is part of what the signs are given to
    // show the picture.
    const std::vector<uint8_t> expected = rendered(picture, dir);
    // The client may still be reconnecting, so publishing is tried again until it is accepted, and
    // stops at the first success.
    wait_until([&] { return client.publish("epd/all/image", picture, true) == MOSQ_ERR_SUCCESS; },
               seconds(10));
    // The sign processes live through the broker's restart and go on counting: after the fleet
    // goal the new picture is refresh 2, without it refresh 1.
    const int before = fleet ? 1 : 0;
    std::vector<double> reconnected(signs.size(), -1);
    wait_until(
        [&] {
          bool done = true;
          for (std::size_t i = 0; i < signs.size(); i++) {
            if (reconnected[i] >= 0) continue;
            // Availability alone is not enough: the status must have arrived again too, as
            // wait_all and `shows` read it next.
            if (client.last("epd/" + signs[i]->name + "/availability") == "online" &&
                !status_of(client, signs[i]->name).is_null()) {
              reconnected[i] = since(back);
            } else {
              done = false;
            }
          }
          return done;
        },
        seconds(30));
    // Starts only after the wait above has ended, so each of these times is later than every
    // reconnection. The verdict therefore needs to hold only slowest_shown to the 5 s.
    const std::vector<double> shown = wait_all(
        client, signs,
        [&](const json& s) {
          return s["refreshes"].get<int>() >= before + 1 && s["state"] == "idle";
        },
        back, seconds(30));
    const double slowest_online = *std::max_element(reconnected.begin(), reconnected.end());
    const double slowest_shown = *std::max_element(shown.begin(), shown.end());
    const bool missing = std::count(reconnected.begin(), reconnected.end(), -1.0) > 0 ||
                         std::count(shown.begin(), shown.end(), -1.0) > 0;
    const int right = shows(expected, before + 1);
    verdict("restart",
            format("%d signs: all reconnected %.2f s and showed the picture retained after "
                   "the restart %.2f s after the broker's return; %d show it exactly "
                   "(target: every sign within 5 s)",
                   count, missing ? -1.0 : slowest_online, missing ? -1.0 : slowest_shown, right),
            !missing && slowest_shown < 5.0 && right == count);
  }
  // All are signalled before the first is waited for, so that the signs shut down side by side and
  // not one after another.
  for (auto& sign : signs) sign->child.signal(SIGTERM);
  for (auto& sign : signs) sign->child.wait(seconds(10));
}

// flood ---------------------------------------------------------------------------------------

void flood(int count) {
  const fs::path dir = out / "flood";
  fs::remove_all(dir);
  Broker broker(broker_program, dir / "broker");
  if (!broker.start()) {
    verdict("flood", "the broker does not start", false);
    return;
  }
  Client client(broker.port());
  client.wait_connected();
  client.subscribe("epd/#");
  Sign sign{"flood", dir / "flood", {}};
  start_sign(sign, broker, "real");
  wait_until([&] { return client.last("epd/flood/availability") == "online"; }, seconds(20));

  std::vector<std::vector<uint8_t>> pictures;
  // One more than `count`: picture 0 sets the baseline and 1 to `count` are the flood. The
  // remainder keeps the number within ten bars; up to 1023 every picture is different, so the last
  // cannot be mistaken for another.
  for (int i = 0; i <= count; i++) pictures.push_back(numbered_picture(i % 1024));
  // One picture first, so that the baseline is that of a sign that has shown something.
  client.publish("epd/flood/image", pictures[0]);
  wait_until(
      [&] {
        return status_of(client, "flood")["refreshes"] == 1 &&
               status_of(client, "flood")["state"] == "idle";
      },
      seconds(20));
  std::this_thread::sleep_for(milliseconds(500));
  const long rss_before = rss_kb(sign.child.pid());
  const auto start = Clock::now();
  for (int i = 1; i <= count; i++) client.publish("epd/flood/image", pictures[i]);
  const double publish_seconds = since(start);
  // Done when the counts add up: every picture either refreshed or overtaken.
  const bool settled = wait_until(
      [&] {
        const json s = status_of(client, "flood");
        // The baseline's refresh is taken off first. With 5 refreshes and 996 dropped, 5 - 1 + 996
        // = 1000, and the flood is dealt with. The state must be idle as well, so that no refresh
        // is still running.
        return !s.is_null() && s["state"] == "idle" &&
               s["refreshes"].get<int>() - 1 + s["dropped"].get<int>() >= count;
      },
      seconds(120));
  const double total_seconds = since(start);
  const json status = status_of(client, "flood");
  // Read before the idle period, so the figure shows what the flood left behind.
  const long rss_after = rss_kb(sign.child.pid());
  // Idle: what it uses in 5 s with nothing to do.
  const double cpu_start = cpu_seconds(sign.child.pid());
  std::this_thread::sleep_for(seconds(5));
  // The difference of two readings, which leaves out the time spent on starting and on the flood.
  const double idle_cpu = cpu_seconds(sign.child.pid()) - cpu_start;
  const std::string frame = last_frame(sign.dir / "frames");
  const bool last_shown =
      !frame.empty() && plane_of(sign.dir / "frames" / frame) == rendered(pictures[count], dir);
  const int refreshes = status["refreshes"].get<int>() - 1;
  const long growth = rss_after - rss_before;
  // The bounds behind the words: at most 10 refreshes after the baseline, under 1024 kB of growth,
  // and under 0.05 s of processor time in the 5 s, which is 1 % of one processor.
  verdict("flood",
          format("%d pictures published in %.2f s; %d refreshes, %d dropped, settled after "
                 "%.1f s; ends on the last: %s; resident memory %ld kB before, %ld kB after "
                 "(%+ld kB); %.3f s of processor time in 5 s idle "
                 "(target: the last shown, a few refreshes, < 1024 kB growth, next to no "
                 "processor time)",
                 count, publish_seconds, refreshes, status["dropped"].get<int>(), total_seconds,
                 last_shown ? "yes" : "no", rss_before, rss_after, growth, idle_cpu),
          settled && last_shown && refreshes <= 10 && growth < 1024 && idle_cpu < 0.05);
  sign.child.signal(SIGTERM);
  sign.child.wait(seconds(10));
}

// malformed -----------------------------------------------------------------------------------

void malformed(int count) {
  const fs::path dir = out / "malformed";
  fs::remove_all(dir);
  Broker broker(broker_program, dir / "broker");
  if (!broker.start()) {
    verdict("malformed", "the broker does not start", false);
    return;
  }
  Client client(broker.port());
  client.wait_connected();
  client.subscribe("epd/#");
  Sign sign{"junk", dir / "junk", {}};
  // Low limits, so that messages just above them can be made cheaply: the oversized payloads below
  // start at 65537 bytes and the long texts at 1001 characters.
  start_sign(sign, broker, "fast", {"--max-payload", "65536", "--max-text", "1000"});
  wait_until([&] { return client.last("epd/junk/availability") == "online"; }, seconds(20));
  const std::vector<uint8_t> good = numbered_picture(5);
  // A good picture first, so that there is something on the panel for the bad messages to disturb,
  // and so that memory is measured on a sign that has drawn once.
  client.publish("epd/junk/image", good);
  wait_until([&] { return status_of(client, "junk")["refreshes"] == 1; }, seconds(20));
  std::this_thread::sleep_for(milliseconds(300));
  const long rss_before = rss_kb(sign.child.pid());

  // A fixed seed, so that each run draws the same sequence of random numbers and a failure can be
  // repeated.
  std::mt19937 random(24);
  auto bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random() & 0xFF);
    return s;
  };
  const std::vector<uint8_t> png = numbered_picture(77);
  const std::string png_text(png.begin(), png.end());
  std::map<std::string, int> kinds;
  long rss_peak = rss_before;
  const auto start = Clock::now();
  for (int i = 0; i < count; i++) {
    std::string topic = "epd/junk/image", payload, kind;
    // The nine kinds take turns: 10,000 messages are 1112 of case 0 and 1111 of each other kind.
    switch (i % 9) {
      case 0: kind = "random bytes", payload = bytes(1 + random() % 4000); break;
      // Cut before the end of the compressed pixels; a cut in the checksums or the end chunk
      // behind them leaves a whole picture, which is shown.
      case 1:
        // Keeps 1 to size - 25 bytes. The end chunk takes 12, and the checksums of the pixel chunk
        // and of its zlib stream 4 each, so a cut of 25 always reaches into the compressed pixels.
        kind = "truncated PNG", payload = png_text.substr(0, 1 + random() % (png_text.size() - 25));
        break;
      case 2:
        // The header promises at least 100,000 by 900,000 pixels, 90 GB at a byte each, and 100
        // bytes follow. A reader that reserved memory on the header's word would show up in the
        // memory figures or die.
        kind = "huge PNM", payload = "P5\n" + std::to_string(100000 + random() % 900000) +
                                     " 900000\n255\n" + bytes(100);
        break;
      case 3:
        // The literal's length is given because it holds zero bytes, at which a string made from a
        // plain literal would end.
        kind = "huge BMP",
        payload = "BM" + bytes(16) +
                  std::string("\xff\xff\xff\x7f\xff\xff\xff\x7f\x01\x00\x18\x00", 12) + bytes(40);
        break;
      case 4: kind = "oversized", payload = bytes(65537 + random() % 100000); break;
      case 5: {
        kind = "invalid UTF-8", topic = "epd/junk/text";
        payload = "ok " + bytes(1 + random() % 50);
        payload += "\xC3";  // a sequence cut short, so that it is never valid
        break;
      }
      case 6:
        kind = "long text", topic = "epd/junk/text",
        payload = std::string(1001 + random() % 5000, 'a');
        break;
      case 7: {
        kind = "bad JSON", topic = "epd/junk/options";
        // The remainder taken below must equal the number of entries here, now eight.
        static const char* const bad[] = {"{",
                                          "[1,2]",
                                          "{\"dither\": 5}",
                                          "{\"fit\": \"sideways\"}",
                                          "{\"nope\": true}",
                                          "null",
                                          "{\"full_every\": \"x\"}",
                                          "\"str\""};
        payload = bad[random() % 8];
        break;
      }
      case 8:
        // The length may be 0, which leaves a lone "{".
        kind = "random JSON bytes", topic = "epd/junk/options",
        payload = "{" + bytes(random() % 300);
        break;
    }
    kinds[kind]++;
    client.publish(topic, payload);
    // Memory is sampled once in 500 messages, so that reading /proc does not slow the stream; the
    // wait after the loop samples it on every pass.
    if (i % 500 == 0) rss_peak = std::max(rss_peak, rss_kb(sign.child.pid()));
  }
  // A good picture last: shown once everything before it was dealt with.
  const std::vector<uint8_t> after = numbered_picture(9);
  client.publish("epd/junk/image", after);
  // Refresh 2 is this picture, as the good one sent before the bad messages was refresh 1.
  const bool served = wait_until(
      [&] {
        const json s = status_of(client, "junk");
        rss_peak = std::max(rss_peak, rss_kb(sign.child.pid()));
        return !s.is_null() && s["refreshes"] == 2 && s["state"] == "idle";
      },
      seconds(120));
  const double seconds_taken = since(start);
  std::this_thread::sleep_for(milliseconds(300));
  const long rss_after = rss_kb(sign.child.pid());
  const json status = status_of(client, "junk");
  const bool alive = sign.child.running();
  std::vector<std::string> frames;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(sign.dir / "frames", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find("-x") == std::string::npos && name.size() > 4 &&
        name.substr(name.size() - 4) == ".png")
      frames.push_back(name);
  }
  // Two frame files, the two good pictures: a bad message that had reached the panel would have
  // left a third, even if the last picture then covered it.
  const bool untouched =
      frames.size() == 2 &&
      plane_of(sign.dir / "frames" / last_frame(sign.dir / "frames")) == rendered(after, dir);
  // The last bad message's reason stays in the status until another one comes.
  const std::string log = sign.child.log();
  // The last such line has the highest count. From "(10000 refused so far)" the text between the
  // parenthesis and the space is taken, the 2 being those two characters, which gives "10000".
  // Without such a line the count stays "?".
  const std::size_t refused_at = log.rfind("refused so far)");
  std::string refused = "?";
  if (refused_at != std::string::npos) {
    const std::size_t open = log.rfind('(', refused_at);
    refused = log.substr(open + 1, refused_at - open - 2);
  }
  // Memory is judged by what remains afterwards, under 4096 kB more than before; the peak is
  // printed but does not decide.
  verdict(
      "malformed",
      format("%d messages (%zu kinds) and a good picture taken in %.1f s; alive: %s; "
             "refusals logged up to %s; frames written: %zu (the good ones only: %s); "
             "resident memory %ld kB before, peak %ld kB, %ld kB after; last reason "
             "in the status: \"%s\" (target: no crash or hang, the reason in the "
             "status, the panel untouched, memory bounded)",
             count, kinds.size(), seconds_taken, alive ? "yes" : "no", refused.c_str(),
             frames.size(), untouched ? "yes" : "no", rss_before, rss_peak, rss_after,
             status["error"].is_object() ? status["error"]["reason"].get<std::string>().c_str()
                                         : "none"),
      served && alive && untouched && status["error"].is_object() && rss_after - rss_before < 4096);
  sign.child.signal(SIGTERM);
  sign.child.wait(seconds(10));
}

// kill -9 ---------------------------------------------------------------------------------------

void kill_during_refresh() {
  const fs::path dir = out / "kill";
  fs::remove_all(dir);
  Broker broker(broker_program, dir / "broker");
  if (!broker.start()) {
    verdict("kill", "the broker does not start", false);
    return;
  }
  Client client(broker.port());
  client.wait_connected();
  client.subscribe("epd/#");
  Sign sign{"killed", dir / "killed", {}};
  // The real panel's pace makes a refresh last long enough to be killed in the middle; the
  // restarted sign runs fast, since its timing no longer matters.
  start_sign(sign, broker, "real");
  wait_until([&] { return client.last("epd/killed/availability") == "online"; }, seconds(20));
  client.publish("epd/killed/image", numbered_picture(1));
  wait_until(
      [&] {
        return status_of(client, "killed")["refreshes"] == 1 &&
               status_of(client, "killed")["state"] == "idle";
      },
      seconds(20));
  client.publish("epd/killed/image", numbered_picture(2));
  wait_until([&] { return status_of(client, "killed")["state"] == "refreshing"; }, seconds(20));
  std::this_thread::sleep_for(milliseconds(150));  // into the refresh
  // SIGKILL cannot be caught, so the sign has no chance to save its state or say goodbye: the
  // "offline" awaited below has to come from the broker, as the sign's last will.
  sign.child.signal(SIGKILL);
  sign.child.wait(seconds(5));
  // Awaited before the restart also so that the next wait for "online" sees the new process and
  // not what the killed one had announced.
  const bool will =
      wait_until([&] { return client.last("epd/killed/availability") == "offline"; }, seconds(10));

  const fs::path frames_before = sign.dir / "frames";
  // Moves the killed process's frames aside, so that last_frame finds only what the restarted one
  // writes.
  fs::rename(frames_before, sign.dir / "frames-before-kill");
  start_sign(sign, broker, "fast");
  wait_until([&] { return client.last("epd/killed/availability") == "online"; }, seconds(20));
  const std::vector<uint8_t> next = numbered_picture(3);
  client.publish("epd/killed/image", next);
  // The new process counts its refreshes from zero. The killed one's last status also had a count
  // of 1 but said "refreshing", so asking for idle keeps it from ending this wait.
  wait_until(
      [&] {
        return status_of(client, "killed")["refreshes"] == 1 &&
               status_of(client, "killed")["state"] == "idle";
      },
      seconds(20));
  const json status = status_of(client, "killed");
  const std::string frame = last_frame(sign.dir / "frames");
  const bool right = !frame.empty() && plane_of(sign.dir / "frames" / frame) == rendered(next, dir);
  // All three must hold: the will was delivered, the refresh was full and the picture is right.
  // Without a full refresh, a right picture alone does not meet the goal.
  verdict("kill",
          format("killed 0.15 s into a partial refresh: last will 'offline': %s; after the "
                 "restart the next update is a %s refresh (%s), showing the right picture: %s "
                 "(target: a full refresh, right)",
                 will ? "yes" : "no",
                 status["refresh"].is_string() ? status["refresh"].get<std::string>().c_str() : "?",
                 frame.c_str(), right ? "yes" : "no"),
          will && status["refresh"] == "full" && right);
  sign.child.signal(SIGTERM);
  sign.child.wait(seconds(10));
}

// values and idle --------------------------------------------------------------------------------

// A layout at the real panel's pace: one value from publish to a status that shows it drawn,
// then 1000 values as fast as they go, which end on the last with few refreshes.
void layout_values() {
  const fs::path dir = out / "values";
  fs::remove_all(dir);
  Broker broker(broker_program, dir / "broker");
  if (!broker.start()) {
    verdict("values", "the broker does not start", false);
    return;
  }
  Client client(broker.port());
  client.wait_connected();
  client.subscribe("epd/#");
  Sign sign{"board", dir / "board", {}};
  start_sign(sign, broker, "real");
  wait_until([&] { return client.last("epd/board/availability") == "online"; }, seconds(20));
  const std::string layout =
      R"({"font": "DejaVu Sans", "elements": [
           {"type": "text", "value": "{temperature} °C", "x": 8, "y": 8, "size": 40},
           {"type": "progress", "box": [8, 90, 288, 110], "value": "{temperature}", "max": 1000}]})";
  client.publish("epd/board/set/temperature", std::string("0"));
  client.publish("epd/board/layout", layout);
  const auto drawn = [&](int refreshes) {
    const json s = status_of(client, "board");
    return !s.is_null() && s["refreshes"].get<int>() >= refreshes && s["state"] == "idle";
  };
  wait_until([&] { return drawn(1); }, seconds(30));
  const auto start = Clock::now();
  client.publish("epd/board/set/temperature", std::string("1"));
  const bool one = wait_until([&] { return drawn(2); }, seconds(30));
  const double to_status = since(start);
  const std::string refresh = status_of(client, "board")["refresh"].is_string()
                                  ? status_of(client, "board")["refresh"].get<std::string>()
                                  : "?";
  for (int i = 2; i <= 1001; i++) client.publish("epd/board/set/temperature", std::to_string(i));
  const bool settled = wait_until(
      [&] {
        const json s = status_of(client, "board");
        return !s.is_null() && s["values"]["temperature"] == "1001" && s["state"] == "idle";
      },
      seconds(120));
  std::this_thread::sleep_for(seconds(3));  // a redraw still waiting would start by now
  wait_until([&] { return status_of(client, "board")["state"] == "idle"; }, seconds(30));
  const json status = status_of(client, "board");
  const int burst = status["refreshes"].get<int>() - 2;
  verdict("values",
          format("one value from publish to its status %.2f s (a %s refresh); 1000 values: %d "
                 "refreshes, ends on the last: %s (target: under 1 s, a partial refresh; a few "
                 "refreshes, the last value)",
                 to_status, refresh.c_str(), burst, settled ? "yes" : "no"),
          one && to_status < 1.0 && refresh == "partial" && settled && burst <= 10);
  sign.child.signal(SIGTERM);
  sign.child.wait(seconds(10));
}

// What Home Assistant's discovery, the page and the frame topic cost a sign that has nothing to
// do: two signs side by side, one plain and one with all of them, each after one picture.
void idle_cost() {
  const fs::path dir = out / "idle";
  fs::remove_all(dir);
  Broker broker(broker_program, dir / "broker");
  if (!broker.start()) {
    verdict("idle", "the broker does not start", false);
    return;
  }
  Client client(broker.port());
  client.wait_connected();
  client.subscribe("epd/#");
  Sign plain{"plain", dir / "plain", {}}, full{"full", dir / "full", {}};
  start_sign(plain, broker, "fast");
  start_sign(full, broker, "fast", {"--homeassistant", "--http", std::to_string(free_port())});
  for (const char* name : {"plain", "full"}) {
    wait_until(
        [&] { return client.last(std::string("epd/") + name + "/availability") == "online"; },
        seconds(20));
    client.publish(std::string("epd/") + name + "/image", numbered_picture(5));
  }
  for (const char* name : {"plain", "full"}) {
    wait_until([&] { return status_of(client, name)["refreshes"] == 1; }, seconds(20));
  }
  std::this_thread::sleep_for(seconds(1));
  const double cpu0[2] = {cpu_seconds(plain.child.pid()), cpu_seconds(full.child.pid())};
  std::this_thread::sleep_for(seconds(10));
  const double cpu[2] = {cpu_seconds(plain.child.pid()) - cpu0[0],
                         cpu_seconds(full.child.pid()) - cpu0[1]};
  const long rss[2] = {rss_kb(plain.child.pid()), rss_kb(full.child.pid())};
  verdict("idle",
          format("10 s idle after one picture: plain %ld kB, %.3f s of processor time; with "
                 "--homeassistant and --http %ld kB (%+ld kB), %.3f s (target: within 1024 kB "
                 "and 0.02 s of the plain sign)",
                 rss[0], cpu[0], rss[1], rss[1] - rss[0], cpu[1]),
          rss[1] - rss[0] < 1024 && cpu[1] - cpu[0] < 0.02);
  for (Sign* sign : {&plain, &full}) {
    sign->child.signal(SIGTERM);
    sign->child.wait(seconds(10));
  }
}

// families -------------------------------------------------------------------------------------

void families(int count) {
  const fs::path dir = out / "families";
  fs::remove_all(dir);
  Broker broker(broker_program, dir / "broker", "set_tcp_nodelay true\n");
  if (!broker.start()) {
    verdict("families", "the broker does not start", false);
    return;
  }
  Client client(broker.port());
  client.wait_connected();
  client.subscribe("epd/#");
  Sign sign{"fonts", dir / "fonts", {}};
  start_sign(sign, broker, "fast");
  wait_until([&] { return client.last("epd/fonts/availability") == "online"; }, seconds(20));
  const auto show = [&](int i, const std::string& family) {
    client.publish("epd/fonts/options", json{{"font", family}}.dump());
    client.publish("epd/fonts/text", "Family " + std::to_string(i));
    return wait_until(
        [&] {
          const json s = status_of(client, "fonts");
          return !s.is_null() && s["refreshes"] == i + 1 && s["state"] == "idle";
        },
        seconds(20));
  };
  show(0, "DejaVu Sans");
  const long before = rss_kb(sign.child.pid());
  bool all = true;
  long half = 0;
  for (int i = 1; i <= count && all; i++) {
    // Long names, each new: what a publisher could send to swell the sign.
    all = show(i, "Family " + std::to_string(i) + " " + std::string(200, 'x'));
    if (i == count / 2) half = rss_kb(sign.child.pid());
  }
  std::this_thread::sleep_for(milliseconds(300));
  const long after = rss_kb(sign.child.pid());
  verdict("families",
          format("%d distinct families, each with a text: all shown: %s; resident memory %ld kB "
                 "before, %ld kB half way, %ld kB after (%+ld kB over the second half; target: "
                 "under 1024 kB)",
                 count, all ? "yes" : "no", before, half, after, after - half),
          all && after - half < 1024);
  sign.child.signal(SIGTERM);
  sign.child.wait(seconds(10));
}

// memory ---------------------------------------------------------------------------------------

struct MemoryRun {
  long rss_kb = -1;
  double module_ms = -1;  // median publish to status of a module format's picture
  double other_ms = -1;   // the same for PNG, JPEG, GIF, BMP and PNM
  bool all_shown = false;
};

// A sign decoding the module formats `how` (as EPD_TEST_DECODE_APART says) shown every format
// `rounds` times, then left idle.
MemoryRun memory_run(const std::string& how, int rounds, double idle_seconds) {
  MemoryRun run;
  const fs::path dir = out / ("memory-" + how);
  fs::remove_all(dir);
  Broker broker(broker_program, dir / "broker", "set_tcp_nodelay true\n");
  if (!broker.start()) return run;
  Client client(broker.port());
  client.wait_connected();
  client.subscribe("epd/#");
  Sign sign{"gallery", dir / "gallery", {}};
  start_sign(sign, broker, "fast", {}, "", {"EPD_TEST_DECODE_APART=" + how});
  wait_until([&] { return client.last("epd/gallery/availability") == "online"; }, seconds(20));
  std::vector<double> module_ms, other_ms;
  int shown = 0;
  run.all_shown = true;
  for (int round = 0; round < rounds && run.all_shown; round++) {
    for (const everyformat::Picture& p : everyformat::every_format(round * 20)) {
      if (p.bytes.empty()) continue;
      const auto start = Clock::now();
      client.publish("epd/gallery/image", p.bytes);
      shown++;
      run.all_shown = wait_until(
          [&] {
            const json s = status_of(client, "gallery");
            return !s.is_null() && s["refreshes"] == shown && s["state"] == "idle";
          },
          seconds(30));
      if (!run.all_shown) break;
      (p.module && p.format != "SVG" ? module_ms : other_ms).push_back(since(start) * 1000);
    }
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
  run.rss_kb = rss_kb(sign.child.pid());
  auto median = [](std::vector<double> v) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  run.module_ms = median(module_ms);
  run.other_ms = median(other_ms);
  sign.child.signal(SIGTERM);
  sign.child.wait(seconds(10));
  return run;
}

void memory() {
  const char* given = std::getenv("EPD_BENCH_IDLE_SECONDS");
  const double idle = given && std::atof(given) > 0 ? std::atof(given) : 5;
  const MemoryRun apart = memory_run("program", 3, idle);
  const MemoryRun forked = memory_run("fork", 3, idle);
  const MemoryRun here = memory_run("here", 3, idle);
  auto said = [](const MemoryRun& r) {
    return r.all_shown ? format("%.1f MB, %.1f ms a module picture (others %.1f ms)",
                                r.rss_kb / 1024.0, r.module_ms, r.other_ms)
                       : std::string("not every picture was shown");
  };
  verdict("memory",
          format("every format three times, then %.0f s idle: decoded in the carried program "
                 "%s; by a bare fork %s; in the sign %s (target: under 24 MB)",
                 idle, said(apart).c_str(), said(forked).c_str(), said(here).c_str()),
          apart.all_shown && apart.rss_kb >= 0 && apart.rss_kb < 24 * 1024);
}

// latency --------------------------------------------------------------------------------------

// The median milliseconds from publishing a small PNG to the status saying it is shown, for
// the sign of `tool`; -1 when it never was.
double publish_to_status(const std::string& tool, const std::string& label) {
  const fs::path dir = out / ("latency-" + label);
  fs::remove_all(dir);
  // The broker sends at once as well (Mosquitto's own Nagle setting; off by default), so that
  // what is measured is the sign.
  Broker broker(broker_program, dir / "broker", "set_tcp_nodelay true\n");
  if (!broker.start()) return -1;
  Client client(broker.port());
  client.wait_connected();
  client.subscribe("epd/#");
  Sign sign{"quick", dir / "quick", {}};
  start_sign(sign, broker, "fast", {}, tool);
  wait_until([&] { return client.last("epd/quick/availability") == "online"; }, seconds(20));
  std::vector<double> times;
  for (int i = 0; i < 21; i++) {
    const std::vector<uint8_t> picture = numbered_picture(i + 1);
    const auto start = Clock::now();
    client.publish("epd/quick/image", picture);
    const bool shown = wait_until(
        [&] {
          const json s = status_of(client, "quick");
          return !s.is_null() && s["refreshes"] == i + 1 && s["state"] == "idle";
        },
        seconds(10));
    if (!shown) break;
    times.push_back(since(start) * 1000);
  }
  sign.child.signal(SIGTERM);
  sign.child.wait(seconds(10));
  if (times.size() < 21) return -1;
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void latency() {
  const double now = publish_to_status(program, "now");
  const char* before_tool = std::getenv("EPD_SERVE_BEFORE");
  const double before = before_tool && *before_tool ? publish_to_status(before_tool, "before") : -1;
  const std::string beside = before >= 0
                                 ? format("%.1f ms", before)
                                 : std::string("not measured (EPD_SERVE_BEFORE names no epd)");
  verdict("latency",
          format("publish to status for a small PNG at the fast pace: median %.1f ms of 21; "
                 "before: %s (target: under 15 ms)",
                 now, beside.c_str()),
          now >= 0 && now < 15);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: epd_serve_goals EPD MOSQUITTO OUT "
                 "[fleet|restart|flood|malformed|kill|values|idle|families|memory|latency...]\n");
    return 2;
  }
  program = argv[1];
  broker_program = argv[2];
  out = argv[3];
  fs::create_directories(out);
  std::set<std::string> goals;
  for (int i = 4; i < argc; i++) goals.insert(argv[i]);
  auto wanted = [&](const char* goal) { return goals.empty() || goals.count(goal); };
  // Fifty signs with their broker connections and files need more descriptors than some
  // shells allow by default.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(4096, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (wanted("fleet") || wanted("restart"))
    fleet_and_restart(50, wanted("fleet"), wanted("restart"));
  if (wanted("flood")) flood(1000);
  if (wanted("malformed")) malformed(10000);
  if (wanted("kill")) kill_during_refresh();
  if (wanted("values")) layout_values();
  if (wanted("idle")) idle_cost();
  if (wanted("families")) families(2000);
  if (wanted("memory")) memory();
  if (wanted("latency")) latency();
  return all_met ? 0 : 1;
}
