#pragma once
// Announcing one group of properties only when what it shows changed: the group's values as
// last announced are kept beside the object, and a change compares the new values with them.
//
//   announceGroup(this, shownPlayback_, {playing(), durationText()},
//                 &VoicemailScreenModel::playbackChanged);

#include <utility>

#include <QVariantList>

namespace quillmarsh {

// Emits `signal` of `owner` and keeps `now` as `last` when the two differ.
template <class Owner, class Values>
void announceGroup(Owner* owner, Values& last, Values now, void (Owner::*signal)()) {
  if (now == last) return;
  last = std::move(now);
  Q_EMIT(owner->*signal)();
}

}  // namespace quillmarsh
