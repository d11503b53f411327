#include "python/shared_state.h"

#include "state/update.h"

namespace epd29py {

StateShow show_with_state(epd29::Panel& session, const std::string& path, const uint8_t* frame,
                          std::optional<epd29::Refresh> asked, uint32_t full_every,
                          uint32_t& own_partials,
                          std::vector<std::pair<epd29::LogLevel, std::string>>& notes,
                          std::string& error) {
  epd29::UpdateRequest request;
  request.path = path;
  request.policy.asked = asked;
  request.policy.full_every = full_every;
  request.policy.full_every_name = "full_every";
  // What this session showed itself is known without a state file; another process's is not.
  request.own_picture = session.shown();
  request.own_partials = own_partials;
  request.waiting = [&](const std::string& text) { notes.emplace_back(EPD_LOG_INFO, text); };
  const epd29::UpdateOutcome outcome = epd29::run_update(
      request, frame, [&](epd29::Refresh refresh, const uint8_t* previous, std::string&) {
        session.set_shown(previous);
        // A partial asked for where nothing is known makes the picture the base of the next
        // ones (both RAM planes), as the session's own partial refresh does.
        const bool base = asked == epd29::Refresh::Partial && refresh == epd29::Refresh::Full &&
                          previous == nullptr;
        return session.show(frame, base ? epd29::Refresh::Partial : refresh);
      });
  for (const epd29::UpdateNote& note : outcome.notes) {
    notes.emplace_back(note.kind == epd29::UpdateNote::Kind::Info ? EPD_LOG_INFO : EPD_LOG_WARNING,
                       note.text);
  }
  using Status = epd29::UpdateOutcome::Status;
  error = outcome.error;
  switch (outcome.status) {
    case Status::Shown:
    case Status::Skipped:
    case Status::PanelFailed: break;  // the session's fault says it
    case Status::Refused: return StateShow::Refused;
    case Status::Busy:
    case Status::Stopped: return StateShow::Busy;
    case Status::Unrecordable: return StateShow::Unrecordable;
  }
  own_partials = outcome.partials;
  return StateShow::Shown;
}

}  // namespace epd29py
