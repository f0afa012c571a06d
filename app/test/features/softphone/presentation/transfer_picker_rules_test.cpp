// The transfer picker's rules as tables: the content the card shows, which contacts a typed
// destination matches, the list's height and the warm transfer's badge.
#include "features/softphone/presentation/transfer_picker_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "features/softphone/presentation/call_controller.h"

namespace quillmarsh {
namespace {

Contact contact(QString id, QString name, QString extension, QString initials,
                bool hidden = false) {
  Contact made;
  made.id = std::move(id);
  made.name = std::move(name);
  made.extension = std::move(extension);
  made.initials = std::move(initials);
  made.isHidden = hidden;
  return made;
}

const QList<Contact> kDirectory{
    contact("c1", "Dana Whitfield", "5201", "DW"),
    contact("c2", "Ravi Okonkwo", "202", "RO"),
    contact("c3", "Secret Room", "299", "SR", /*hidden=*/true),
    contact("c4", "Front Desk", "ext-10", "FD"),
    contact("c5", "Amélie Durand", "7-201", "AD"),
};

QStringList idsOf(const QList<Contact>& contacts) {
  QStringList ids;
  for (const Contact& made : contacts) ids.append(made.id);
  return ids;
}

struct MatchCase {
  const char* query;
  QStringList ids;
};

TEST(TransferContactMatchingTableTest, NameInitialsExtensionAndDigits) {
  const std::vector<MatchCase> table{
      {"", {"c1", "c2", "c4", "c5"}},
      {"   ", {"c1", "c2", "c4", "c5"}},
      {"WHIT", {"c1"}},
      {"  okonk ", {"c2"}},
      {"AMÉL", {"c5"}},
      // Initials, and a part that is in a name too ("ro" in "Front").
      {"fd", {"c4"}},
      {"Ro", {"c2", "c4"}},
      // The extension as written, letters included; its digit alone matches by digits too.
      {"EXT-1", {"c1", "c4", "c5"}},  // "ext-10" as written; the others by the digit 1
      // Digits written with brackets, blanks and dashes match the extension's digits in a row.
      {"(2) 0-1", {"c1", "c5"}},
      {"52 01", {"c1"}},
      {"10", {"c4"}},
      // The digits must follow each other in the extension.
      {"5-2-1", {}},
      // A hidden contact is never listed, not even for its exact extension.
      {"299", {}},
      {"Secret", {}},
      // No digits in the query: only the text comparisons count.
      {"()-", {}},
      {"zzz", {}},
  };
  for (const MatchCase& row : table) {
    EXPECT_EQ(idsOf(matchingTransferContacts(kDirectory, QString::fromUtf8(row.query))), row.ids)
        << row.query;
  }
}

TEST(TransferContactMatchingTableTest, TheQmlFormKeepsTheEntriesAndTheirOrder) {
  const QVariantList contacts = contactsForQml(kDirectory);
  ASSERT_EQ(contacts.size(), kDirectory.size());
  const DesktopTransferPickerRules rules;
  const QVariantList matches = rules.matchingContacts(contacts, QStringLiteral("(2) 0-1"));
  ASSERT_EQ(matches.size(), 2);
  EXPECT_EQ(matches[0], contacts[0]);
  EXPECT_EQ(matches[1], contacts[4]);
  EXPECT_TRUE(rules.matchingContacts(contacts, QStringLiteral("299")).isEmpty());
  // An entry without the fields is an empty, visible contact: it matches only the blank query.
  const QVariantList odd{QVariantMap{}, QVariant(5)};
  EXPECT_EQ(rules.matchingContacts(odd, QString()).size(), 2);
  EXPECT_TRUE(rules.matchingContacts(odd, QStringLiteral("5")).isEmpty());
}

TEST(TransferContactListHeightTest, OneRowPerMatchWithinTheBounds) {
  const std::vector<std::pair<int, int>> table{{0, 52},  {1, 41},   {2, 82},  {4, 164},
                                               {5, 176}, {40, 176}, {-1, 52}, {1 << 30, 176}};
  for (const auto& [matches, height] : table) {
    EXPECT_EQ(transferContactListHeight(matches), height) << matches;
    EXPECT_EQ(DesktopTransferPickerRules().listHeight(matches), height) << matches;
  }
}

struct ContentCase {
  std::optional<CallTransferMode> mode;
  VoiceTransferPhase phase;
  bool consultSession;
  bool warmActive;
  TransferPickerContent content;
};

TEST(TransferPickerContentTest, ChosenInOrder) {
  using enum VoiceTransferPhase;
  using C = TransferPickerContent;
  constexpr auto blind = CallTransferMode::blind;
  constexpr auto warm = CallTransferMode::warm;
  const std::vector<ContentCase> table{
      // A blind transfer completing shows only its note, whatever else holds.
      {blind, completing, false, false, C::transferring},
      {blind, completing, true, true, C::transferring},
      // No mode: the tiles, even with a consult session or an active warm transfer.
      {std::nullopt, idle, false, false, C::modeChoice},
      {std::nullopt, completing, false, false, C::modeChoice},
      {std::nullopt, consultConnected, true, true, C::modeChoice},
      // An active warm transfer shows its progress in either mode.
      {warm, dialingConsult, false, true, C::warmProgress},
      {blind, holdingPrimary, false, true, C::warmProgress},
      {warm, completing, false, true, C::warmProgress},
      // A warm mode with a consult session shows the progress; a blind one does not.
      {warm, failed, true, false, C::warmProgress},
      {blind, failed, true, false, C::destination},
      // Otherwise the destination picker.
      {warm, idle, false, false, C::destination},
      {warm, failed, false, false, C::destination},
      {blind, idle, false, false, C::destination},
      {blind, failed, false, false, C::destination},
      {warm, completing, false, false, C::destination},
  };
  for (const ContentCase& row : table) {
    EXPECT_EQ(
        valueName(transferPickerContent(row.mode, row.phase, row.consultSession, row.warmActive)),
        valueName(row.content))
        << (row.mode ? int(*row.mode) : -1) << " " << valueName(row.phase).toStdString() << " "
        << row.consultSession << row.warmActive;
  }
}

TEST(TransferPickerContentTest, TheQmlFormReadsTheControllersTexts) {
  const DesktopTransferPickerRules rules;
  using Mode = CallController::TransferMode;
  EXPECT_EQ(rules.content(int(Mode::Blind), int(VoiceTransferPhase::completing), false, false),
            QStringLiteral("transferring"));
  EXPECT_EQ(rules.content(int(Mode::NoTransferMode), int(VoiceTransferPhase::idle), false, false),
            QStringLiteral("modeChoice"));
  EXPECT_EQ(rules.content(99, int(VoiceTransferPhase::idle), false, false),
            QStringLiteral("modeChoice"));
  EXPECT_EQ(rules.content(int(Mode::Warm), int(VoiceTransferPhase::idle), true, false),
            QStringLiteral("warmProgress"));
  EXPECT_EQ(rules.content(int(Mode::Warm), int(VoiceTransferPhase::idle), false, false),
            QStringLiteral("destination"));
}

TEST(TransferBadgeTest, ByThePhasesPosition) {
  const std::vector<std::pair<VoiceTransferPhase, TransferBadge>> table{
      {VoiceTransferPhase::idle, {"Warm transfer", "textSecondary", "surfaceAlt"}},
      {VoiceTransferPhase::holdingPrimary, {"Holding caller", "onWarningSoft", "warningSoft"}},
      {VoiceTransferPhase::dialingConsult, {"Calling consult", "onAccentSoft", "accentSoft"}},
      {VoiceTransferPhase::consultRinging, {"Consult ringing", "onWarningSoft", "warningSoft"}},
      {VoiceTransferPhase::consultConnected, {"Consult connected", "onSuccessSoft", "successSoft"}},
      {VoiceTransferPhase::completing, {"Completing transfer", "onAccentSoft", "accentSoft"}},
      {VoiceTransferPhase::failed, {"Transfer issue", "onDangerSoft", "dangerSoft"}},
  };
  for (const auto& [phase, badge] : table) {
    EXPECT_EQ(transferBadge(static_cast<int>(phase)), badge) << valueName(phase).toStdString();
  }
  // Positions outside the enumeration read as a failure, never as a step of the flow.
  EXPECT_EQ(transferBadge(-1).text, QStringLiteral("Transfer issue"));
  EXPECT_EQ(transferBadge(7).text, QStringLiteral("Transfer issue"));
  const QVariantMap shown = DesktopTransferPickerRules().badge(4);
  EXPECT_EQ(shown.value("text").toString(), QStringLiteral("Consult connected"));
  EXPECT_EQ(shown.value("fill").toString(), QStringLiteral("successSoft"));
}

}  // namespace
}  // namespace quillmarsh
