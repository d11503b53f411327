/*
 * Keeps a record of the payload last taken on each topic, as a digest with a rising order number,
 * so that a reconnecting sign can tell which retained message was newest. The constructor loads
 * the record, took() adds to it as messages are handed on, newest() picks among a batch of
 * retained ones and settle() then records that batch. The public calls hold mutex_; known(),
 * record() and save() take no lock and rely on their caller's.
 */
#include "serve/retained.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace epdtool::serve {

namespace {

// FNV-1a, 64 bits: enough to tell one payload on a topic from the next.
uint64_t digest_of(std::string_view bytes) {
  uint64_t hash = 1469598103934665603ULL;
  for (const char c : bytes) {
    // Without the cast, bytes from 0x80 up would sign-extend where char is signed and give another
    // hash there.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Where a topic stands among those never taken: the sign's own first, then by kind.
int rank(const std::string& topic, const std::string& prefix) {
  static const char* const kinds[] = {"/image", "/text", "/clear"};
  int kind = 3;
  for (int i = 0; i < 3; i++) {
    const std::string end = kinds[i];
    if (topic.size() >= end.size() &&
        topic.compare(topic.size() - end.size(), end.size(), end) == 0)
      kind = i;
  }
  // The slash keeps a prefix "epd/a" from claiming "epd/ab/image".
  const bool own = topic.rfind(prefix + "/", 0) == 0;
  return (own ? 0 : 4) + kind;
}

}  // namespace

Seen::Seen(std::string path) : path_(std::move(path)) {
  if (path_.empty()) return;
  // One line each: order, digest (hex), topic. A file that does not read so is started anew.
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Entry entry;
    std::string topic;
    // A line that fails is skipped alone; topics may contain spaces, so the rest of the line is
    // read.
    if (!(fields >> entry.order >> std::hex >> entry.digest >> std::dec) ||
        !std::getline(fields >> std::ws, topic) || topic.empty()) {
      continue;
    }
    last_[topic] = entry;
    // New entries must sort after all loaded ones.
    if (entry.order >= next_) next_ = entry.order + 1;
  }
}

void Seen::took(const std::string& topic, std::string_view payload) {
  std::lock_guard<std::mutex> hold(mutex_);
  record(topic, payload);
  save();
}

bool Seen::known(const Message& message, uint64_t& order) const {
  const auto found = last_.find(message.topic);
  if (found == last_.end() || found->second.digest != digest_of(message.payload)) return false;
  order = found->second.order;
  return true;
}

// An unrecorded or changed payload beats any known one, as it must have come while the sign was
// away; -1 when there are none.
int Seen::newest(const std::vector<Message>& retained, const std::string& prefix) const {
  std::lock_guard<std::mutex> hold(mutex_);
  int unknown = -1, latest = -1;
  uint64_t latest_order = 0;
  for (std::size_t i = 0; i < retained.size(); i++) {
    uint64_t order = 0;
    const int index = static_cast<int>(i);
    if (!known(retained[i], order)) {
      if (unknown < 0 || rank(retained[i].topic, prefix) <
                             rank(retained[static_cast<std::size_t>(unknown)].topic, prefix))
        unknown = index;
    } else if (latest < 0 || order > latest_order) {
      latest = index;
      latest_order = order;
    }
  }
  return unknown >= 0 ? unknown : latest;
}

void Seen::settle(const std::vector<Message>& retained, int chosen) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (std::size_t i = 0; i < retained.size(); i++) {
    uint64_t order = 0;
    if (static_cast<int>(i) != chosen && !known(retained[i], order))
      record(retained[i].topic, retained[i].payload);
  }
  // Recorded last for the highest order: with two unknown messages, the other gets 5 and this one
  // 6, so the next newest() picks it again.
  if (chosen >= 0 && static_cast<std::size_t>(chosen) < retained.size()) {
    const Message& taken = retained[static_cast<std::size_t>(chosen)];
    record(taken.topic, taken.payload);
  }
  save();
}

void Seen::record(const std::string& topic, std::string_view payload) {
  last_[topic] = Entry{next_++, digest_of(payload)};
}

void Seen::save() {
  if (path_.empty()) return;
  // Written beside and renamed over, so that a stop half way leaves the old record whole.
  const std::string temporary = path_ + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& [topic, entry] : last_) {
      out << entry.order << ' ' << std::hex << entry.digest << std::dec << ' ' << topic << '\n';
    }
    if (!out.flush()) {
      out.close();
      std::remove(temporary.c_str());
      return;
    }
  }
  if (std::rename(temporary.c_str(), path_.c_str()) != 0) std::remove(temporary.c_str());
}

}  // namespace epdtool::serve
