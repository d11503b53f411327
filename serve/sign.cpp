#include "serve/sign.h"

#include <optional>
#include <utility>

#include "cli/panel.h"
#include "cli/tool.h"
#include "state/panel_state.h"

namespace epdtool::serve {

Sign::Sign(std::string path, const epd29::Wiring& wiring)
    : path_(std::move(path)), wiring_(wiring) {
  if (path_.empty()) return;
  epd29::StateFile file(path_);
  std::string error;
  if (file.open(error) == epd29::StateFile::Open::Ok && file.check() == epd29::StateCheck::Ok) {
    shown_ = file.state().frame;
    partials_ = file.state().partials;
  }
}

Sign::Result Sign::show(const std::vector<uint8_t>& frame, bool full, bool retained,
                        const Look& look, const std::function<void()>& starting) {
  Result result;
  std::optional<epd29::StateFile> file;
  std::string error;
  if (!path_.empty()) {
    file.emplace(path_);
    switch (file->open(error)) {
      case epd29::StateFile::Open::Ok: break;
      case epd29::StateFile::Open::Busy:
        result.error = error + "; nothing was sent to the panel";
        return result;
      case epd29::StateFile::Open::Refused:
      case epd29::StateFile::Open::Unlockable:
        result.note = error + "; the update goes ahead without the state file";
        file.reset();
        break;
    }
  }
  const epd29::StateCheck check = file ? file->check() : epd29::StateCheck::Missing;
  const epd29::PanelState state = file ? file->state() : epd29::PanelState{};
  shown_ = state.frame;
  partials_ = state.partials;
  if ((!full || retained) && check == epd29::StateCheck::Ok && state.frame == frame) {
    // The picture the panel shows already, as after a reconnect: nothing to refresh. A
    // clear asked for now is a full refresh even so; a retained one that is shown is not
    // repeated at every reconnection.
    result.ok = result.skipped = true;
    return result;
  }
  const std::optional<Refresh> asked = full ? std::optional<Refresh>(Refresh::Full) : look.refresh;
  const RefreshChoice choice = choose_refresh(asked, check, file ? file->why() : "", state.partials,
                                              look.full_every, file ? file->path() : "(none)");
  result.refresh = choice.refresh;
  // Marked as under way first: a stop half way (kill -9, power) leaves a state that says
  // so, and the next update after a restart is a full one.
  if (file && !file->begin_update(error)) {
    file->forget();
    result.note = "cannot write the state file " + file->path() + " (" + error +
                  "); the next update will be a full one";
    file.reset();
  }
  shown_.clear();
  partials_ = 0;
  starting();
  if (!panel_show(frame.data(), state.frame.empty() ? nullptr : state.frame.data(), choice.refresh,
                  result.error, wiring_)) {
    if (file) file->forget();
    result.error = "the panel failed: " + result.error;
    return result;
  }
  result.ok = true;
  const uint32_t partials = choice.refresh == Refresh::Partial ? state.partials + 1 : 0;
  if (file && !file->finish_update(frame.data(), partials, error)) {
    file->forget();
    result.note = "cannot write the state file " + file->path() + " (" + error +
                  "); the next update will be a full one";
  }
  shown_ = frame;
  partials_ = partials;
  return result;
}

}  // namespace epdtool::serve
