#include "serve/sign.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "cli/panel.h"
#include "cli/tool.h"
#include "state/panel_state.h"
#include "state/update.h"

namespace epdtool::serve {

Sign::Sign(std::string path, const epd29::Wiring& wiring)
    : path_(std::move(path)), wiring_(wiring) {
  if (path_.empty()) return;
  // Not waited for: held by another program, what it shows is read at the first update.
  epd29::StateFile file(path_, std::chrono::milliseconds(0));
  std::string error;
  if (file.open(error) == epd29::StateFile::Open::Ok && file.check() == epd29::StateCheck::Ok) {
    shown_ = file.state().frame;
    partials_ = file.state().partials;
  }
}

Sign::Result Sign::show(const std::vector<uint8_t>& frame, bool full, bool retained,
                        const Look& look, const Hooks& hooks) {
  Result result;
  epd29::UpdateRequest request;
  request.path = path_;
  request.policy.asked = full ? std::optional<Refresh>(Refresh::Full) : look.refresh;
  request.policy.full_every = look.full_every;
  request.policy.full_every_name = "full_every";
  // Without a state file, what this sign showed itself is what it knows.
  request.own_picture = shown_.size() == frame.size() ? shown_.data() : nullptr;
  request.own_partials = partials_;
  request.waiting = hooks.waiting;
  request.stop = hooks.stopped;
  request.skip = [&](const uint8_t* shown) {
    // The picture the panel shows already, as after a reconnect: nothing to refresh. A clear
    // asked for now is a full refresh even so; a retained one that is shown is not repeated at
    // every reconnection.
    return (!full || retained) && shown && std::equal(frame.begin(), frame.end(), shown);
  };
  request.starting = [&] {
    shown_.clear();
    partials_ = 0;
    if (hooks.starting) hooks.starting();
  };
  const auto show = [&](Refresh refresh, const uint8_t* previous, std::string& error) {
    return panel_show(frame.data(), previous, refresh, error, wiring_);
  };
  epd29::UpdateOutcome outcome = epd29::run_update(request, frame.data(), show);
  if (outcome.status == epd29::UpdateOutcome::Status::Refused) {
    // Something that is no state file where the state file should be: the sign goes on
    // without one rather than stay dark, and says so.
    result.note = outcome.error + "; the update goes ahead without the state file";
    request.path.clear();
    outcome = epd29::run_update(request, frame.data(), show);
  }
  for (const epd29::UpdateNote& note : outcome.notes) {
    if (note.kind == epd29::UpdateNote::Kind::Info) continue;
    result.note += (result.note.empty() ? "" : "; ") + note.text;
  }
  switch (outcome.status) {
    case epd29::UpdateOutcome::Status::Shown:
      result.ok = true;
      result.refresh = outcome.refresh;
      shown_ = frame;
      partials_ = outcome.partials;
      break;
    case epd29::UpdateOutcome::Status::Skipped:
      result.ok = result.skipped = true;
      shown_ = frame;
      break;
    case epd29::UpdateOutcome::Status::PanelFailed:
      result.refresh = outcome.refresh;
      result.error = "the panel failed: " + outcome.error;
      break;
    case epd29::UpdateOutcome::Status::Stopped:
      result.stopped = true;
      result.error = outcome.error;
      break;
    case epd29::UpdateOutcome::Status::Busy:
    case epd29::UpdateOutcome::Status::Refused:
    case epd29::UpdateOutcome::Status::Unrecordable: result.error = outcome.error; break;
  }
  return result;
}

}  // namespace epdtool::serve
