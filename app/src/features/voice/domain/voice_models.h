#pragma once
// The voice service's values that leave it: the record of a finished call, which the session
// controller hands to the account repository for the call history, and the enumerations it is
// made of. The order of every enumeration is part of its contract: users index by position.

#include <QString>

#include "quillmarsh/core/clock.h"

namespace quillmarsh {

enum class VoiceCallDirection { incoming, outgoing };
enum class VoiceCallDisposition { incoming, outgoing, missed, rejected, failed };

// The value's name ("failed") and its text form ("VoiceCallDisposition.failed").
QString valueName(VoiceCallDirection value);
QString valueName(VoiceCallDisposition value);
QString textForm(VoiceCallDirection value);
QString textForm(VoiceCallDisposition value);

// One finished call for the history.
struct CompletedVoiceCall {
  QString id{};
  VoiceCallDirection direction = VoiceCallDirection::outgoing;
  VoiceCallDisposition disposition = VoiceCallDisposition::outgoing;
  QString name{};
  QString number{};
  // When the record was made.
  WallTime endedAt{};
  // From the moment the leg was first connected to `endedAt`; zero when it never was.
  Micros duration{0};
};

}  // namespace quillmarsh
