// Which of the retained messages a (re)connecting sign shows. The broker hands them over in
// the order of the subscriptions, not of their publication, and MQTT carries no time, so the
// sign keeps what it can know: a digest of the last message it took on each topic that draws,
// in the order they came (in a small file beside the state file, so that a restart knows it
// too). A retained message the sign took before is as old as it was then; one it never took
// came while it was away, so it is newer than all it took.
#ifndef EPD_SERVE_RETAINED_H
#define EPD_SERVE_RETAINED_H

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace epdtool::serve {

class Seen {
 public:
  // `path` empty: kept in memory only.
  explicit Seen(std::string path);

  // Records a message taken on `topic` as the newest.
  void took(const std::string& topic, std::string_view payload);

  struct Message {
    std::string topic;
    std::string payload;
  };
  // The index in `retained` of the newest: the newest never taken (the sign's own topics
  // before epd/all's, then image, text, clear), else the one taken last; -1 for none.
  // `prefix` is the sign's ("epd/NAME").
  int newest(const std::vector<Message>& retained, const std::string& prefix) const;

  // After `retained[chosen]` is taken: the others never taken are recorded as older than it,
  // so that the same set chooses the same one again.
  void settle(const std::vector<Message>& retained, int chosen);

 private:
  struct Entry {
    uint64_t order = 0;
    uint64_t digest = 0;
  };
  bool known(const Message& message, uint64_t& order) const;
  void record(const std::string& topic, std::string_view payload);
  void save();

  std::string path_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> last_;
  uint64_t next_ = 1;
};

}  // namespace epdtool::serve

#endif
