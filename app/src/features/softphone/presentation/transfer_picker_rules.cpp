/*
 * Decides what a call-transfer picker shows: its current content, the contacts that fit a search,
 * the height of their list and a badge for the transfer phase. Plain functions hold the rules, and
 * the DesktopTransferPickerRules methods wrap them for QML, turning integers into enum values and
 * maps into contacts before asking. Out-of-range integers are absorbed at that border, an unknown
 * mode becoming no mode and an unknown phase becoming failed. Nothing is kept between calls, so
 * each answer depends on its arguments alone.
 */
#include "features/softphone/presentation/transfer_picker_rules.h"

#include <algorithm>

#include "features/softphone/presentation/call_controller.h"

namespace quillmarsh {
namespace {

// Keeps the ASCII digits in their order and drops the rest, so "10-4" gives "104" and text without
// digits gives an empty string.
QString digitsOf(const QString& text) {
  QString digits;
  for (const QChar character : text) {
    // Decimal digits only: other scripts' digits are not what a phone extension holds.
    if (character >= QLatin1Char('0') && character <= QLatin1Char('9')) digits.append(character);
  }
  return digits;
}

// An integer that is neither Blind nor Warm means no mode is chosen yet, which
// transferPickerContent answers with the mode choice.
std::optional<CallTransferMode> modeOf(int mode) {
  if (mode == int(CallController::TransferMode::Blind)) return CallTransferMode::blind;
  if (mode == int(CallController::TransferMode::Warm)) return CallTransferMode::warm;
  return std::nullopt;
}

// The range is tested before the cast, which relies on idle being the first enumerator and failed
// the last; a phase added outside those two would be read as failed.
VoiceTransferPhase phaseAt(int position) {
  if (position < static_cast<int>(VoiceTransferPhase::idle) ||
      position > static_cast<int>(VoiceTransferPhase::failed)) {
    return VoiceTransferPhase::failed;
  }
  return static_cast<VoiceTransferPhase>(position);
}

}  // namespace

QString valueName(TransferPickerContent value) {
  switch (value) {
    case TransferPickerContent::transferring:
      return QStringLiteral("transferring");
    case TransferPickerContent::modeChoice:
      return QStringLiteral("modeChoice");
    case TransferPickerContent::warmProgress:
      return QStringLiteral("warmProgress");
    case TransferPickerContent::destination:
      return QStringLiteral("destination");
  }
  return {};
}

// The order of the tests is the rule. A completing blind transfer wins over an active warm one,
// and a missing mode gives the mode choice even while warmTransferActive is set. Warm mode without
// a consult session or an active transfer still asks for a destination.
TransferPickerContent transferPickerContent(std::optional<CallTransferMode> mode,
                                            VoiceTransferPhase phase, bool hasConsultSession,
                                            bool warmTransferActive) {
  if (mode == CallTransferMode::blind && phase == VoiceTransferPhase::completing) {
    return TransferPickerContent::transferring;
  }
  if (!mode) return TransferPickerContent::modeChoice;
  if (warmTransferActive) return TransferPickerContent::warmProgress;
  if (mode == CallTransferMode::warm && hasConsultSession) {
    return TransferPickerContent::warmProgress;
  }
  return TransferPickerContent::destination;
}

// A hidden contact never matches, not even an empty query, which otherwise accepts everyone. Text
// is compared without regard to case.
bool transferContactMatches(const Contact& contact, const QString& query) {
  if (contact.isHidden) return false;
  const QString q = query.trimmed().toLower();
  if (q.isEmpty()) return true;
  if (contact.name.toLower().contains(q) || contact.initials.toLower().contains(q) ||
      contact.extension.toLower().contains(q)) {
    return true;
  }
  const QString qd = digitsOf(q);
  // Compares digits alone, so "1-04" finds extension "2104". The empty test is needed because
  // every string contains the empty one: without it, a query with no digits would match every
  // visible contact.
  return !qd.isEmpty() && digitsOf(contact.extension).contains(qd);
}

QList<Contact> matchingTransferContacts(const QList<Contact>& contacts, const QString& query) {
  QList<Contact> matches;
  for (const Contact& contact : contacts) {
    if (transferContactMatches(contact, query)) matches.append(contact);
  }
  return matches;
}

int transferContactListHeight(int matches) {
  if (matches <= 0) return kTransferNoMatchHeight;
  // Multiplied in long long so that a huge match count cannot overflow before the clamp brings it
  // back into int range.
  const long long rows = static_cast<long long>(matches) * kTransferContactRowHeight;
  return static_cast<int>(
      std::clamp<long long>(rows, kTransferContactRowHeight, kTransferContactListMaxHeight));
}

TransferBadge transferBadge(int phasePosition) {
  switch (phaseAt(phasePosition)) {
    case VoiceTransferPhase::idle:
      return {QStringLiteral("Warm transfer"), QStringLiteral("textSecondary"),
              QStringLiteral("surfaceAlt")};
    case VoiceTransferPhase::holdingPrimary:
      return {QStringLiteral("Holding caller"), QStringLiteral("onWarningSoft"),
              QStringLiteral("warningSoft")};
    case VoiceTransferPhase::dialingConsult:
      return {QStringLiteral("Calling consult"), QStringLiteral("onAccentSoft"),
              QStringLiteral("accentSoft")};
    case VoiceTransferPhase::consultRinging:
      return {QStringLiteral("Consult ringing"), QStringLiteral("onWarningSoft"),
              QStringLiteral("warningSoft")};
    case VoiceTransferPhase::consultConnected:
      return {QStringLiteral("Consult connected"), QStringLiteral("onSuccessSoft"),
              QStringLiteral("successSoft")};
    case VoiceTransferPhase::completing:
      return {QStringLiteral("Completing transfer"), QStringLiteral("onAccentSoft"),
              QStringLiteral("accentSoft")};
    // Leaves the switch for the shared return below, which also serves positions that phaseAt
    // turned into failed.
    case VoiceTransferPhase::failed:
      break;
  }
  return {QStringLiteral("Transfer issue"), QStringLiteral("onDangerSoft"),
          QStringLiteral("dangerSoft")};
}

QVariantMap contactForQml(const Contact& contact) {
  return {{QStringLiteral("id"), contact.id},
          {QStringLiteral("name"), contact.name},
          {QStringLiteral("extension"), contact.extension},
          {QStringLiteral("initials"), contact.initials},
          {QStringLiteral("isHidden"), contact.isHidden}};
}

// Missing keys, or a value that is not a map, leave empty strings and a false isHidden, so such an
// entry counts as visible.
Contact contactFromQml(const QVariant& value) {
  const QVariantMap map = value.toMap();
  Contact contact;
  contact.id = map.value(QStringLiteral("id")).toString();
  contact.name = map.value(QStringLiteral("name")).toString();
  contact.extension = map.value(QStringLiteral("extension")).toString();
  contact.initials = map.value(QStringLiteral("initials")).toString();
  contact.isHidden = map.value(QStringLiteral("isHidden")).toBool();
  return contact;
}

QString DesktopTransferPickerRules::content(int mode, int phase, bool hasConsultSession,
                                            bool warmTransferActive) const {
  return valueName(
      transferPickerContent(modeOf(mode), phaseAt(phase), hasConsultSession, warmTransferActive));
}

QVariantList DesktopTransferPickerRules::matchingContacts(const QVariantList& contacts,
                                                          const QString& query) const {
  QVariantList matches;
  for (const QVariant& entry : contacts) {
    // The original entry is appended rather than the converted contact, so keys that Contact does
    // not carry reach QML intact.
    if (transferContactMatches(contactFromQml(entry), query)) matches.append(entry);
  }
  return matches;
}

QVariantMap DesktopTransferPickerRules::badge(int phase) const {
  const TransferBadge shown = transferBadge(phase);
  return {{QStringLiteral("text"), shown.text},
          {QStringLiteral("foreground"), shown.foreground},
          {QStringLiteral("fill"), shown.fill}};
}

QVariantList contactsForQml(const QList<Contact>& contacts) {
  QVariantList out;
  out.reserve(contacts.size());
  for (const Contact& contact : contacts) out.append(contactForQml(contact));
  return out;
}

}  // namespace quillmarsh
