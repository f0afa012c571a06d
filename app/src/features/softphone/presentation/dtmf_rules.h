#pragma once
// The call digits' rules, apart from their QML so that they can be read and tested as tables:
// the keypad's keys, what the focused digits line does with a key event, and the line's title
// and text. `DesktopDtmfRules` gives QML the same rules.
//
//   dtmfKeyHandling(Qt::NoModifier, "5", false, true, true)   // handled, and the tone is sent
//   dtmfKeyHandling(Qt::ControlModifier, "5", false, true, true)  // left to others

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include "features/voice/domain/voice_models.h"

namespace quillmarsh {

struct DtmfKey {
  QString symbol;
  QString letters;  // "" for the keys without letters
};
// The twelve keys in the keypad's order, three to a row.
const QList<DtmfKey>& dtmfKeys();

// Exactly one of 0-9, "*" and "#".
bool isDtmfSymbol(const QString& text);

struct DtmfKeyHandling {
  // The event goes no further.
  bool handled = false;
  // A tone is sent for the event's text.
  bool send = false;
  bool operator==(const DtmfKeyHandling&) const = default;
};
// Control, Meta or Alt held, no text, or a text that is not a tone's symbol: left to others.
// Otherwise handled; a tone only for a first press (not a repeat, not a release) while the call
// can be controlled. Shift is allowed: "*" and "#" need it on most layouts.
DtmfKeyHandling dtmfKeyHandling(Qt::KeyboardModifiers modifiers, const QString& text,
                                bool isAutoRepeat, bool isPress, bool canControlCall);

// The line's title by the transfer's active leg: "Consult digits", "Caller digits", or
// "Call digits" with no leg.
QString dtmfHistoryTitle(std::optional<VoiceTransferLeg> leg);

struct DtmfHistoryValue {
  QString text;
  // A hint in the small muted style, not digits.
  bool hint = false;
  bool operator==(const DtmfHistoryValue&) const = default;
};
// The digits when there are any, else the hint for a call that can or cannot be controlled.
DtmfHistoryValue dtmfHistoryValue(const QString& digits, bool canControlCall);

class DesktopDtmfRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // [{symbol, letters}] in the keypad's order.
  Q_PROPERTY(QVariantList keys READ keys CONSTANT)
  Q_PROPERTY(QString accessibleHint READ accessibleHint CONSTANT)

 public:
  using QObject::QObject;

  QVariantList keys() const;
  QString accessibleHint() const {
    return QStringLiteral("Click and type 0\u20139, * or # to send call digits");
  }
  // {handled, send}; `modifiers` as a key event carries them.
  Q_INVOKABLE QVariantMap keyHandling(int modifiers, const QString& text, bool isAutoRepeat,
                                      bool isPress, bool canControlCall) const;
  // `leg` a CallController::TransferLeg (NoTransferLeg for none).
  Q_INVOKABLE QString title(int leg) const;
  // {text, hint}.
  Q_INVOKABLE QVariantMap value(const QString& digits, bool canControlCall) const;
};

}  // namespace quillmarsh
