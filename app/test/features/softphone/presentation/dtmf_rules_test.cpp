// The call digits' rules as tables: the keypad's keys, what the focused digits line does with a
// key event, and the line's title and text.
#include "features/softphone/presentation/dtmf_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "features/softphone/presentation/call_controller.h"

namespace quillmarsh {
namespace {

TEST(DtmfKeysTest, TwelveKeysInTheKeypadsOrderWithTheirLetters) {
  QStringList symbols;
  QStringList letters;
  for (const DtmfKey& key : dtmfKeys()) {
    symbols.append(key.symbol);
    letters.append(key.letters);
  }
  EXPECT_EQ(symbols, QStringList({"1", "2", "3", "4", "5", "6", "7", "8", "9", "*", "0", "#"}));
  EXPECT_EQ(letters, QStringList({"", "ABC", "DEF", "GHI", "JKL", "MNO", "PQRS", "TUV", "WXYZ", "",
                                  "+", ""}));
  EXPECT_EQ(DesktopDtmfRules().keys().size(), 12);
}

struct KeyCase {
  Qt::KeyboardModifiers modifiers;
  QString text;
  bool autoRepeat;
  bool press;
  bool canControl;
  DtmfKeyHandling handling;
};

TEST(DtmfKeyHandlingTest, ModifiersCharactersRepeatsAndControl) {
  constexpr DtmfKeyHandling left{.handled = false, .send = false};
  constexpr DtmfKeyHandling swallowed{.handled = true, .send = false};
  constexpr DtmfKeyHandling sent{.handled = true, .send = true};
  const auto none = Qt::KeyboardModifiers();
  const std::vector<KeyCase> table{
      // Each tone's symbol, pressed once on a call that can be controlled.
      {none, "0", false, true, true, sent},
      {none, "5", false, true, true, sent},
      {none, "9", false, true, true, sent},
      {Qt::ShiftModifier, "*", false, true, true, sent},
      {Qt::ShiftModifier, "#", false, true, true, sent},
      {Qt::KeypadModifier, "7", false, true, true, sent},
      // Held down: the repeats are swallowed without a tone, and so is the release.
      {none, "5", true, true, true, swallowed},
      {none, "5", false, false, true, swallowed},
      // A call that cannot be controlled: swallowed, no tone.
      {none, "5", false, true, false, swallowed},
      // Control, Meta or Alt held: left to others.
      {Qt::ControlModifier, "5", false, true, true, left},
      {Qt::MetaModifier, "5", false, true, true, left},
      {Qt::AltModifier, "#", false, true, true, left},
      {Qt::ControlModifier | Qt::ShiftModifier, "*", false, true, true, left},
      // No text (arrows, Tab, function keys), or a text that is not a tone.
      {none, "", false, true, true, left},
      {none, "a", false, true, true, left},
      {none, "A", false, true, true, left},
      {none, "+", false, true, true, left},
      {none, "55", false, true, true, left},
      {none, " ", false, true, true, left},
      {none, QString(QChar(0x0665)), false, true, true, left},  // an Arabic-Indic five
      {none, "\r", false, true, true, left},
  };
  for (const KeyCase& row : table) {
    EXPECT_EQ(dtmfKeyHandling(row.modifiers, row.text, row.autoRepeat, row.press, row.canControl),
              row.handling)
        << row.text.toStdString() << " modifiers " << row.modifiers.toInt() << " repeat "
        << row.autoRepeat << " press " << row.press << " control " << row.canControl;
  }
  const QVariantMap qml =
      DesktopDtmfRules().keyHandling(Qt::ControlModifier, QStringLiteral("5"), false, true, true);
  EXPECT_FALSE(qml.value("handled").toBool());
  EXPECT_TRUE(DesktopDtmfRules()
                  .keyHandling(0, QStringLiteral("#"), false, true, true)
                  .value("send")
                  .toBool());
}

struct HistoryCase {
  std::optional<VoiceTransferLeg> leg;
  bool canControl;
  QString digits;
  QString title;
  DtmfHistoryValue value;
};

TEST(DtmfHistoryTest, TitleAndTextByLegControlAndDigits) {
  const QString click = QString::fromUtf8("Click and type 0\u20139, * or #");
  const QString wait = QStringLiteral("Wait for the call to connect");
  const std::vector<HistoryCase> table{
      {std::nullopt, true, "", "Call digits", {click, true}},
      {std::nullopt, false, "", "Call digits", {wait, true}},
      {std::nullopt, true, "12#", "Call digits", {"12#", false}},
      // Digits already sent stay shown while the call cannot be controlled.
      {std::nullopt, false, "12#", "Call digits", {"12#", false}},
      {VoiceTransferLeg::primary, true, "", "Caller digits", {click, true}},
      {VoiceTransferLeg::primary, false, "4", "Caller digits", {"4", false}},
      {VoiceTransferLeg::consult, true, "", "Consult digits", {click, true}},
      {VoiceTransferLeg::consult, false, "", "Consult digits", {wait, true}},
      {VoiceTransferLeg::consult, true, "*0", "Consult digits", {"*0", false}},
  };
  for (const HistoryCase& row : table) {
    EXPECT_EQ(dtmfHistoryTitle(row.leg), row.title);
    EXPECT_EQ(dtmfHistoryValue(row.digits, row.canControl), row.value)
        << row.digits.toStdString() << " " << row.canControl;
  }
  const DesktopDtmfRules rules;
  EXPECT_EQ(rules.title(int(CallController::TransferLeg::ConsultLeg)),
            QStringLiteral("Consult digits"));
  EXPECT_EQ(rules.title(int(CallController::TransferLeg::PrimaryLeg)),
            QStringLiteral("Caller digits"));
  EXPECT_EQ(rules.title(int(CallController::TransferLeg::NoTransferLeg)),
            QStringLiteral("Call digits"));
  EXPECT_EQ(rules.accessibleHint(),
            QString::fromUtf8("Click and type 0\u20139, * or # to send call digits"));
}

}  // namespace
}  // namespace quillmarsh
