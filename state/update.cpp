#include "state/update.h"

#include <optional>
#include <utility>

namespace epd29 {

namespace {

using Kind = UpdateNote::Kind;
using Status = UpdateOutcome::Status;

std::string unrecorded(const std::string& path, const std::string& error) {
  return "cannot write the state file " + path + " (" + error +
         "); the next update will be a full one";
}

}  // namespace

RefreshChoice choose_refresh(const RefreshPolicy& policy, StateCheck check, const std::string& why,
                             uint32_t partials, const std::string& path) {
  if (policy.asked && *policy.asked != Refresh::Partial) return {*policy.asked, ""};
  if (check != StateCheck::Ok) {
    return {Refresh::Full, describe_state(check, path, why) + ": full refresh"};
  }
  if (policy.full_every > 0 && partials >= policy.full_every) {
    return {Refresh::Full,
            std::to_string(partials) + " partial updates in a row: this one is full (" +
                policy.full_every_name + " " + std::to_string(policy.full_every) + ")"};
  }
  return {Refresh::Partial, ""};
}

UpdateOutcome run_update(const UpdateRequest& request, const uint8_t* frame,
                         const ShowFrame& show) {
  UpdateOutcome out;
  std::optional<StateFile> file;
  std::string error;
  if (!request.path.empty()) {
    file.emplace(request.path, request.lock_wait);
    switch (file->open(error, request.waiting, request.stop)) {
      case StateFile::Open::Ok: break;
      case StateFile::Open::Refused:
        out.status = Status::Refused;
        out.error = error;
        return out;
      case StateFile::Open::Busy:
        out.status = file->stopped() ? Status::Stopped : Status::Busy;
        out.error = error + "; nothing was sent to the panel";
        return out;
      case StateFile::Open::Unlockable: {
        // Without the lock nothing can be replaced here, but a state left as it is would be
        // taken by the next update as the picture this one replaces.
        std::string why;
        if (!file->mark_untrusted(why)) {
          out.status = Status::Unrecordable;
          out.error = error + ", and the state in it cannot be marked as out of date (" + why +
                      "); nothing was sent to the panel";
          return out;
        }
        const bool marked = file->check() == StateCheck::UnderWay;
        out.notes.push_back(
            {Kind::Untrusted, error + (marked ? "; the state in it is marked as out of date, and "
                                                "the update goes ahead without it"
                                              : "; the update goes ahead without the state file")});
        file.reset();
        break;
      }
    }
  }

  // What the panel is known to show, and from which partial count this update goes on.
  const bool from_state = file.has_value();
  const PanelState state = from_state ? file->state() : PanelState{};
  const uint8_t* known =
      from_state ? (state.frame.empty() ? nullptr : state.frame.data()) : request.own_picture;
  const uint32_t partials = from_state ? state.partials : request.own_partials;
  out.partials = partials;
  if (request.skip && request.skip(known)) {
    out.status = Status::Skipped;
    return out;
  }

  RefreshChoice choice;
  if (from_state) {
    choice = choose_refresh(request.policy, file->check(), file->why(), partials, file->path());
  } else {
    choice = choose_refresh(request.policy, known ? StateCheck::Ok : StateCheck::Missing, "",
                            partials, "");
    if (!known && !choice.note.empty()) {
      // No state file asked for: nothing to say. One that could not be used: said already.
      choice.note = request.path.empty()
                        ? ""
                        : "what the panel shows is not known without the state file: full refresh";
    }
  }
  out.refresh = choice.refresh;
  if (!choice.note.empty()) {
    const bool expected =
        !from_state || file->check() == StateCheck::Ok || file->check() == StateCheck::Missing;
    out.notes.push_back({expected ? Kind::Info : Kind::Untrusted, choice.note});
  }

  // Marked as under way first: a stop half way (kill -9, power) leaves a state that says so.
  if (file && !file->begin_update(error)) {
    if (!file->forget()) {
      out.status = Status::Unrecordable;
      out.error = "cannot write the state file " + file->path() + " (" + error +
                  "), nor mark the state in it as out of date; nothing was sent to the panel";
      return out;
    }
    out.notes.push_back({Kind::Unrecorded, unrecorded(file->path(), error)});
    file.reset();
  }
  if (request.starting) request.starting();
  if (!show(choice.refresh, known, out.error)) {
    // What the panel shows is no longer known: the next update must be a full one.
    if (file) file->forget();
    out.status = Status::PanelFailed;
    out.partials = 0;
    return out;
  }
  out.status = Status::Shown;
  out.partials = choice.refresh == Refresh::Partial && known ? partials + 1 : 0;
  if (file && !file->finish_update(frame, out.partials, error)) {
    file->forget();  // marked as under way already, so never trusted even if it stays
    out.notes.push_back({Kind::Unrecorded, unrecorded(file->path(), error)});
  }
  return out;
}

}  // namespace epd29
