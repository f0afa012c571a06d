#pragma once
// The transfer picker's rules, apart from its QML so that they can be read and tested as tables:
// which content the card shows for the controller's transfer flow, which directory contacts a
// typed destination matches, how tall the contact list is, and the warm transfer's status badge.
// `DesktopTransferPickerRules` gives QML the same rules over contacts as plain maps.
//
//   transferPickerContent(CallTransferMode::warm, VoiceTransferPhase::dialingConsult, true, true)
//       == TransferPickerContent::warmProgress
//   matchingTransferContacts(contacts, "(2) 0-1")   // "5201" matches by its digits

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include "features/softphone/domain/softphone_models.h"
#include "features/voice/domain/voice_models.h"

namespace quillmarsh {

enum class TransferPickerContent { transferring, modeChoice, warmProgress, destination };

// Its name as the QML reads it: "transferring", "modeChoice", "warmProgress", "destination".
QString valueName(TransferPickerContent value);

// In this order: a blind transfer completing shows only its note; no mode, the mode choice; an
// active warm transfer, or a warm mode with a consult session, the warm progress; otherwise the
// destination picker.
TransferPickerContent transferPickerContent(std::optional<CallTransferMode> mode,
                                            VoiceTransferPhase phase, bool hasConsultSession,
                                            bool warmTransferActive);

// Hidden contacts never match; an empty trimmed query matches every other one; otherwise the
// lower-cased trimmed query inside the lower-cased name, initials or extension, or its digits
// (when it has any) inside the extension's digits.
bool transferContactMatches(const Contact& contact, const QString& query);
// The matching contacts in the order given.
QList<Contact> matchingTransferContacts(const QList<Contact>& contacts, const QString& query);

inline constexpr int kTransferContactRowHeight = 41;
inline constexpr int kTransferContactListMaxHeight = 176;
inline constexpr int kTransferNoMatchHeight = 52;
// The list box's height: the empty note's box without matches, else one row per match within
// one row and 176 pixels.
int transferContactListHeight(int matches);

// The warm transfer's status badge: its text and the theme roles of its text and fill.
struct TransferBadge {
  QString text;
  QString foreground;
  QString fill;
  bool operator==(const TransferBadge&) const = default;
};
// By the phase's position in VoiceTransferPhase; a position outside it reads as a failure.
TransferBadge transferBadge(int phasePosition);

// A contact as the picker's QML reads it (id, name, extension, initials, isHidden), and back;
// missing fields are empty.
QVariantMap contactForQml(const Contact& contact);
Contact contactFromQml(const QVariant& value);

class DesktopTransferPickerRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;

  // `mode` a CallController::TransferMode (NoTransferMode for none); `phase` the
  // VoiceTransferPhase position.
  Q_INVOKABLE QString content(int mode, int phase, bool hasConsultSession,
                              bool warmTransferActive) const;
  // The matching entries of `contacts` (maps as contactForQml makes them), unchanged, in order.
  Q_INVOKABLE QVariantList matchingContacts(const QVariantList& contacts,
                                            const QString& query) const;
  Q_INVOKABLE int listHeight(int matches) const { return transferContactListHeight(matches); }
  // {text, foreground, fill}: the roles are names of SpTheme.colors.
  Q_INVOKABLE QVariantMap badge(int phase) const;
};

// The directory contacts as the picker's `contacts` input, in order.
QVariantList contactsForQml(const QList<Contact>& contacts);

}  // namespace quillmarsh
