/*
 * Decides from plain arguments what a key event does to a call's digits and what the digits line
 * shows, then repackages the same answers for QML. The free functions hold the rules; the
 * `DesktopDtmfRules` methods only convert, from ints to enums and from structs to maps, so a rule
 * is changed in one place. No state passes between calls apart from the constant key table.
 */
#include "features/softphone/presentation/dtmf_rules.h"

#include "features/softphone/presentation/call_controller.h"

namespace quillmarsh {

const QList<DtmfKey>& dtmfKeys() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers that hold it.
  static const QList<DtmfKey> keys{
      {QStringLiteral("1"), {}},
      {QStringLiteral("2"), QStringLiteral("ABC")},
      {QStringLiteral("3"), QStringLiteral("DEF")},
      {QStringLiteral("4"), QStringLiteral("GHI")},
      {QStringLiteral("5"), QStringLiteral("JKL")},
      {QStringLiteral("6"), QStringLiteral("MNO")},
      {QStringLiteral("7"), QStringLiteral("PQRS")},
      {QStringLiteral("8"), QStringLiteral("TUV")},
      {QStringLiteral("9"), QStringLiteral("WXYZ")},
      {QStringLiteral("*"), {}},
      {QStringLiteral("0"), QStringLiteral("+")},
      {QStringLiteral("#"), {}},
  };
  return keys;
}

bool isDtmfSymbol(const QString& text) {
  if (text.size() != 1) return false;
  const QChar symbol = text.front();
  // An ASCII range test, not `QChar::isDigit`, which would also let through the digits of other
  // scripts.
  return (symbol >= QLatin1Char('0') && symbol <= QLatin1Char('9')) || symbol == QLatin1Char('*') ||
         symbol == QLatin1Char('#');
}

DtmfKeyHandling dtmfKeyHandling(Qt::KeyboardModifiers modifiers, const QString& text,
                                bool isAutoRepeat, bool isPress, bool canControlCall) {
  if (modifiers & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier)) return {};
  if (text.isEmpty() || !isDtmfSymbol(text)) return {};
  // Holding down "5" gives a press, repeats and a release: all are handled, but only the first
  // press can send, so one hold is one tone. Without control of the call the key is still
  // consumed, with no tone.
  return {.handled = true, .send = isPress && !isAutoRepeat && canControlCall};
}

QString dtmfHistoryTitle(std::optional<VoiceTransferLeg> leg) {
  // An empty optional equals neither leg, so it falls through to the neutral title.
  if (leg == VoiceTransferLeg::consult) return QStringLiteral("Consult digits");
  if (leg == VoiceTransferLeg::primary) return QStringLiteral("Caller digits");
  return QStringLiteral("Call digits");
}

DtmfHistoryValue dtmfHistoryValue(const QString& digits, bool canControlCall) {
  // Digits already entered win over `canControlCall`, so they stay visible when control is lost.
  if (!digits.isEmpty()) return {.text = digits, .hint = false};
  return {.text = canControlCall ? QStringLiteral("Click and type 0\u20139, * or #")
                                 : QStringLiteral("Wait for the call to connect"),
          .hint = true};
}

QVariantList DesktopDtmfRules::keys() const {
  QVariantList out;
  for (const DtmfKey& key : dtmfKeys()) {
    out.append(QVariantMap{{QStringLiteral("symbol"), key.symbol},
                           {QStringLiteral("letters"), key.letters}});
  }
  return out;
}

QVariantMap DesktopDtmfRules::keyHandling(int modifiers, const QString& text, bool isAutoRepeat,
                                          bool isPress, bool canControlCall) const {
  const DtmfKeyHandling handling = dtmfKeyHandling(Qt::KeyboardModifiers::fromInt(modifiers), text,
                                                   isAutoRepeat, isPress, canControlCall);
  return {{QStringLiteral("handled"), handling.handled}, {QStringLiteral("send"), handling.send}};
}

QString DesktopDtmfRules::title(int leg) const {
  // Any int that matches neither leg ends in the neutral title.
  if (leg == int(CallController::TransferLeg::ConsultLeg)) {
    return dtmfHistoryTitle(VoiceTransferLeg::consult);
  }
  if (leg == int(CallController::TransferLeg::PrimaryLeg)) {
    return dtmfHistoryTitle(VoiceTransferLeg::primary);
  }
  return dtmfHistoryTitle(std::nullopt);
}

QVariantMap DesktopDtmfRules::value(const QString& digits, bool canControlCall) const {
  const DtmfHistoryValue shown = dtmfHistoryValue(digits, canControlCall);
  return {{QStringLiteral("text"), shown.text}, {QStringLiteral("hint"), shown.hint}};
}

}  // namespace quillmarsh
