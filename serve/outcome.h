// What became of an input: taken, or refused with a code and the reason in words. Callers
// choose by the code (an HTTP status, a log line), never by reading the words.
#ifndef EPD_SERVE_OUTCOME_H
#define EPD_SERVE_OUTCOME_H

#include <string>
#include <utility>

namespace epdtool::serve {

enum class Code {
  Taken,        // shown, waiting to be shown, or overtaken by a newer update
  TooLarge,     // over --max-payload, --max-text or the options' bound
  Bad,          // cannot be shown or used: not a picture, not UTF-8, a bad setting
  NoSuchTopic,  // nothing of this sign's is there
};

struct Outcome {
  Code code = Code::Taken;
  std::string reason;  // empty when taken
  // Taken into the queue: what decoding makes of it comes later (see Message::reply).
  bool queued = false;

  bool taken() const { return code == Code::Taken; }
  static Outcome refused(Code code, std::string reason) {
    return Outcome{code, std::move(reason), false};
  }
};

}  // namespace epdtool::serve

#endif
