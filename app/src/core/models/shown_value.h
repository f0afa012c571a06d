#pragma once
// What a view model last told its views, kept so that it announces a group of properties only
// when the group's values have really changed.
//
//   if (takeIfChanged(shownCard_, card())) Q_EMIT cardChanged();
//   announceGroup(this, shownPlayback_, {playing(), durationText()},
//                 &VoicemailScreenModel::playbackChanged);

#include <utility>

namespace quillmarsh {

// Replaces `shown` by `now` and answers true when they differ; otherwise leaves it.
template <typename T>
bool takeIfChanged(T& shown, T now) {
  if (now == shown) return false;
  shown = std::move(now);
  return true;
}

// Emits `signal` of `owner` and keeps `now` as `last` when the two differ.
template <class Owner, class Values>
void announceGroup(Owner* owner, Values& last, Values now, void (Owner::*signal)()) {
  if (takeIfChanged(last, std::move(now))) Q_EMIT(owner->*signal)();
}

}  // namespace quillmarsh
