#pragma once
// How the voice connection's phase is shown: a palette colour and the account-status label. The
// sidebar's account area and the settings screen's registration row read it. Pure.
//
//   VoiceConnectionPresentation::profileLabel(VoiceConnectionPhase::reconnecting, true)
//       == "In call · Reconnecting"
//   VoiceConnectionPresentation::color(VoiceConnectionPhase::registered, SpTheme.colors) == success

#include <QColor>
#include <QString>

#include "core/theme/sp_colors.h"
#include "features/voice/domain/voice_models.h"

namespace quillmarsh {

struct VoiceConnectionPresentation {
  // The name of the palette field (SpColors) of the phase: "textMuted", "warning", "success" or
  // "danger"; views read the colour by that name in the theme of the moment.
  static QString colorRole(VoiceConnectionPhase phase);
  static QColor color(VoiceConnectionPhase phase, const SpColors& colors);
  // Out of a call the phase's availability label; in a call "In call" while registered, else
  // "In call · " and that label. With do not disturb on, a registered phone out of a call is not
  // available: it reads "Do not disturb" (a connection problem or a call still says what it is).
  static QString profileLabel(VoiceConnectionPhase phase, bool inCall, bool dndEnabled = false);
  // The account area's dot: danger in a call while registered or under do not disturb, else the
  // phase's colour.
  static QString profileDotRole(VoiceConnectionPhase phase, bool inCall, bool dndEnabled = false);
};

// A palette colour by its field name; textMuted for an unknown name.
QColor paletteColor(const SpColors& colors, const QString& role);

}  // namespace quillmarsh
