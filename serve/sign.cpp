#include "serve/sign.h"

#include <chrono>
#include <optional>
#include <utility>

#include "cli/panel.h"
#include "cli/tool.h"
#include "state/panel_state.h"

namespace epdtool::serve {

namespace {

// One turn at the state file's lock: short, so that a stop waits no longer than this.
constexpr std::chrono::milliseconds kLockTurn{200};

}  // namespace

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
  std::optional<epd29::StateFile> file;
  std::string error;
  if (!path_.empty()) {
    // The lock is tried in short turns up to the state file's own bound, so that a stop
    // while another program holds it is taken at once.
    const auto deadline = std::chrono::steady_clock::now() + epd29::kStateLockWait;
    bool told = false;
    epd29::StateFile::Open open = epd29::StateFile::Open::Busy;
    for (;;) {
      file.emplace(path_, kLockTurn);
      open = file->open(error, [&](const std::string&) {
        if (told || !hooks.waiting) return;
        told = true;
        hooks.waiting("waiting for another program that is updating the panel (" + path_ +
                      " is locked); giving up after " +
                      std::to_string(epd29::kStateLockWait.count() / 1000) + " s");
      });
      if (open != epd29::StateFile::Open::Busy) break;
      if (hooks.stopped && hooks.stopped()) {
        result.stopped = true;
        result.error = "stopped while waiting for the state file; nothing was sent to the panel";
        return result;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error = "the state file " + path_ + " is still locked by another program after " +
                std::to_string(epd29::kStateLockWait.count() / 1000) + " s";
        break;
      }
    }
    switch (open) {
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
  if (hooks.starting) hooks.starting();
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
