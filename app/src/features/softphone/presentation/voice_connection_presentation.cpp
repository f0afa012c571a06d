/*
 * Turns a voice connection phase, with the in-call and do-not-disturb flags, into label text, a
 * palette role name or a colour. Roles travel as strings: colorRole picks one from the phase,
 * profileDotRole may override it, and paletteColor looks it up in the given palette. Views can
 * therefore keep the role and resolve it again when the theme changes.
 */
#include "features/softphone/presentation/voice_connection_presentation.h"

namespace quillmarsh {

QString VoiceConnectionPresentation::colorRole(VoiceConnectionPhase phase) {
  switch (phase) {
    case VoiceConnectionPhase::connecting:
    case VoiceConnectionPhase::reconnecting:
      return QStringLiteral("warning");
    case VoiceConnectionPhase::registered:
      return QStringLiteral("success");
    case VoiceConnectionPhase::failed:
    case VoiceConnectionPhase::untrusted:
      return QStringLiteral("danger");
    // Listed instead of using a default, so a compiler's switch warning can point out a newly
    // added phase.
    case VoiceConnectionPhase::notConfigured:
    case VoiceConnectionPhase::offline:
    case VoiceConnectionPhase::suspended:
      break;
  }
  return QStringLiteral("textMuted");
}

QColor VoiceConnectionPresentation::color(VoiceConnectionPhase phase, const SpColors& colors) {
  return paletteColor(colors, colorRole(phase));
}

QString VoiceConnectionPresentation::profileLabel(VoiceConnectionPhase phase, bool inCall,
                                                  bool dndEnabled) {
  // Must precede the plain out-of-call return, which would otherwise answer for a registered phone
  // and hide do not disturb.
  if (!inCall && dndEnabled && phase == VoiceConnectionPhase::registered)
    return QStringLiteral("Do not disturb");
  if (!inCall) return availabilityLabel(phase);
  if (phase == VoiceConnectionPhase::registered) return QStringLiteral("In call");
  return QStringLiteral("In call · ") + availabilityLabel(phase);
}

QString VoiceConnectionPresentation::profileDotRole(VoiceConnectionPhase phase, bool inCall,
                                                    bool dndEnabled) {
  // Registered with do not disturb gives danger; reconnecting in a call skips this and gives
  // warning.
  if ((inCall || dndEnabled) && phase == VoiceConnectionPhase::registered)
    return QStringLiteral("danger");
  return colorRole(phase);
}

QColor paletteColor(const SpColors& colors, const QString& role) {
  if (role == QLatin1String("accent")) return colors.accent;
  if (role == QLatin1String("warning")) return colors.warning;
  if (role == QLatin1String("success")) return colors.success;
  if (role == QLatin1String("danger")) return colors.danger;
  if (role == QLatin1String("onDangerSoft")) return colors.onDangerSoft;
  if (role == QLatin1String("dangerSoft")) return colors.dangerSoft;
  if (role == QLatin1String("onAccent")) return colors.onAccent;
  // Also the normal path for "textMuted", which has no comparison above; a new role without one
  // would silently look muted.
  return colors.textMuted;
}

}  // namespace quillmarsh
