/*
 * Refreshes the panel while keeping a state file in step with what it displays. The file's
 * recorded frame is handed to the session first, the update is marked as begun, the frame is
 * shown, and then the result is recorded or the record is forgotten. A refused or busy file stops
 * the call before the panel is touched; other file trouble becomes a note and the refresh goes
 * ahead.
 */
#include "python/shared_state.h"

#include <optional>

#include "state/panel_state.h"

namespace epd29py {

StateShow show_with_state(epd29::Panel& session, const std::string& path, const uint8_t* frame,
                          epd29::Refresh refresh,
                          std::vector<std::pair<epd29::LogLevel, std::string>>& notes,
                          std::string& error) {
  // An empty optional means carrying on without a file; the later steps test for it.
  std::optional<epd29::StateFile> file;
  file.emplace(path);
  const auto waiting = [&](const std::string& text) { notes.emplace_back(EPD_LOG_INFO, text); };
  switch (file->open(error, waiting)) {
    case epd29::StateFile::Open::Ok: break;
    case epd29::StateFile::Open::Refused: return StateShow::Refused;
    case epd29::StateFile::Open::Busy:
      error += "; nothing was sent to the panel";
      return StateShow::Busy;
    case epd29::StateFile::Open::Unlockable:
      // What this session showed itself is still known; another process's picture is not.
      notes.emplace_back(EPD_LOG_WARNING,
                         error + "; the refresh goes ahead without the state file");
      file.reset();
      break;
  }
  const bool trusted = file && file->check() == epd29::StateCheck::Ok;
  const epd29::PanelState state = trusted ? file->state() : epd29::PanelState{};
  if (file) {
    if (trusted) {
      session.set_shown(state.frame.data());
    } else {
      // Drops whatever the session remembered, since the file cannot confirm it; a partial refresh
      // then has no earlier picture to start from.
      session.set_shown(nullptr);
      if (refresh == epd29::Refresh::Partial) {
        const epd29::LogLevel level =
            file->check() == epd29::StateCheck::Missing ? EPD_LOG_INFO : EPD_LOG_WARNING;
        notes.emplace_back(level, epd29::describe_state(file->check(), file->path(), file->why()) +
                                      ": full refresh");
      }
    }
    if (!file->begin_update(error)) {
      // Without the mark a process killed during the refresh would leave the old picture.
      file->forget();
      notes.emplace_back(EPD_LOG_WARNING, "cannot write the state file " + file->path() + " (" +
                                              error + "); the next refresh will be a full one");
      file.reset();
    }
  }
  // Must be read before show(), because it asks about the picture that was there beforehand.
  const bool from_picture = refresh == epd29::Refresh::Partial && session.shown() != nullptr;
  session.show(frame, refresh);
  // Shown says only that the refresh was attempted; session.ok() tells whether it worked.
  if (!file) return StateShow::Shown;
  if (!session.ok()) {
    file->forget();  // what the panel shows is no longer known
    return StateShow::Shown;
  }
  // Counts partial refreshes in a row: a stored 4 becomes 5, while a full refresh starts again at
  // 0.
  const uint32_t partials = from_picture ? state.partials + 1 : 0;
  std::string why;
  // The picture is already on the panel, so a failed write is only a warning, and forgetting the
  // record keeps a stale frame from being used next time.
  if (!file->finish_update(frame, partials, why)) {
    file->forget();
    notes.emplace_back(EPD_LOG_WARNING, "cannot write the state file " + file->path() + " (" + why +
                                            "); the next refresh will be a full one");
  }
  return StateShow::Shown;
}

}  // namespace epd29py
