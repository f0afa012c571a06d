// The conference panel's and the floating call card's rules as tables: titles, subtitles and
// participant rows over every phase, the recipient matching, the action row and the compact
// controls; the call card's status label and its five actions.
#include "features/softphone/presentation/conference_panel_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/softphone/presentation/call_overlay_rules.h"

namespace quillmarsh {
namespace {

VoiceCall call(QString name, QString number) {
  VoiceCall made;
  // The id is built from the number and so has to be set before the number is moved away below.
  made.id = number + QStringLiteral("@host");
  made.name = std::move(name);
  made.number = std::move(number);
  return made;
}

// An id, a name or a number left out stays unset, which is different from an empty text; the
// fallback tests depend on that.
ThreeWayParticipant participant(QString role, std::optional<QString> id,
                                std::optional<QString> name = std::nullopt,
                                std::optional<QString> number = std::nullopt) {
  ThreeWayParticipant made;
  made.role = std::move(role);
  made.participantId = std::move(id);
  made.callerIdName = std::move(name);
  made.callerIdNumber = std::move(number);
  return made;
}

ThreeWayOperation operationOf(QList<ThreeWayParticipant> participants) {
  ThreeWayOperation made;
  // The id is the same for every operation made here, so tests can tell operations apart only by
  // their participants.
  made.operationId = QStringLiteral("op-1");
  made.participants = std::move(participants);
  return made;
}

std::string phaseText(ThreeWayPhase phase) {
  // Failure messages are written to a standard stream, so the name is converted to a standard
  // string first.
  return valueName(phase).toStdString();
}

// The texts are UTF-8 and go through QString::fromUtf8 before they are compared, because several
// hold an ellipsis, a curly apostrophe or a middle dot.
struct HeadingCase {
  ThreeWayPhase phase;
  const char* title;
  const char* subtitle;
};

TEST(ConferenceHeadingTableTest, TitleAndSubtitleByPhase) {
  // Only the connected subtitle uses the count and the duration, although the loop passes both for
  // every phase.
  const std::vector<HeadingCase> table{
      {ThreeWayPhase::idle, "Call", ""},
      {ThreeWayPhase::preparing, "Adding a caller", "Placing your caller on hold\u2026"},
      {ThreeWayPhase::selecting, "Add a caller", "Your original caller is on hold."},
      {ThreeWayPhase::dialing, "Calling added participant",
       "Your original caller is waiting on hold."},
      {ThreeWayPhase::consulting, "Private consultation",
       "Speak privately, then merge when you\u2019re ready."},
      {ThreeWayPhase::merging, "Connecting conference",
       "Moving both callers into the conference\u2026"},
      {ThreeWayPhase::connected, "Conference call", "3 participants \u00b7 4:07"},
      {ThreeWayPhase::ending, "Ending conference", "Releasing calls\u2026"},
  };
  for (const HeadingCase& row : table) {
    EXPECT_EQ(conferenceHeading(row.phase, 3, QStringLiteral("4:07")),
              (ConferenceHeading{QString::fromUtf8(row.title), QString::fromUtf8(row.subtitle)}))
        << phaseText(row.phase);
  }
  // Without an operation the connected count is 0.
  EXPECT_EQ(conferenceHeading(ThreeWayPhase::connected, 0, QStringLiteral("0:09")).subtitle,
            QString::fromUtf8("0 participants \u00b7 0:09"));
}

TEST(ConferenceHeadingTableTest, TheBusyBarWhileBusyMergingOrEnding) {
  // The loop visits each phase by its number and relies on ending being the last one. A phase
  // added after it would not be covered until this bound is moved.
  for (int position = 0; position <= static_cast<int>(ThreeWayPhase::ending); ++position) {
    const auto phase = static_cast<ThreeWayPhase>(position);
    const bool merges = phase == ThreeWayPhase::merging || phase == ThreeWayPhase::ending;
    EXPECT_EQ(conferenceBusyBar(phase, false), merges) << phaseText(phase);
    // The busy flag alone is enough to show the bar, whatever the phase.
    EXPECT_TRUE(conferenceBusyBar(phase, true)) << phaseText(phase);
  }
}

struct RowText {
  const char* name;
  const char* detail;
  const char* status;
  const char* icon;
};

void expectRows(const QList<ConferenceRow>& rows, const std::vector<RowText>& expected,
                const std::string& label) {
  // The sizes must match before the loop indexes both lists. A failed ASSERT leaves only this
  // helper, and the test that called it goes on.
  ASSERT_EQ(rows.size(), static_cast<qsizetype>(expected.size())) << label;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ConferenceRow& row = rows[static_cast<qsizetype>(i)];
    EXPECT_EQ(row.name, QString::fromUtf8(expected[i].name)) << label << " row " << i;
    EXPECT_EQ(row.detail, QString::fromUtf8(expected[i].detail)) << label << " row " << i;
    EXPECT_EQ(row.status, QString::fromUtf8(expected[i].status)) << label << " row " << i;
    EXPECT_EQ(row.icon, QString::fromUtf8(expected[i].icon)) << label << " row " << i;
  }
}

TEST(ConferenceRowsTableTest, BeforeTheConferenceIsConnected) {
  // The two flags say which call snapshots the case provides. An absent one stays unset in the
  // inputs.
  struct Case {
    ThreeWayPhase phase;
    bool original;
    bool added;
    std::vector<RowText> rows;
  };
  // In these phases the original caller's row exists even without its call, under a placeholder
  // name, and reads On hold. The second row needs an added call, and its status follows the phase:
  // Calling, Private, Connecting, and Private again while ending.
  const std::vector<Case> table{
      {ThreeWayPhase::preparing, true, false, {{"Dana Whitfield", "201", "On hold", "pause"}}},
      {ThreeWayPhase::selecting, false, false, {{"Original caller", "", "On hold", "pause"}}},
      {ThreeWayPhase::dialing,
       true,
       true,
       {{"Dana Whitfield", "201", "On hold", "pause"},
        {"Lee Park", "202", "Calling\u2026", "person"}}},
      {ThreeWayPhase::consulting,
       true,
       true,
       {{"Dana Whitfield", "201", "On hold", "pause"}, {"Lee Park", "202", "Private", "person"}}},
      {ThreeWayPhase::merging,
       true,
       true,
       {{"Dana Whitfield", "201", "On hold", "pause"},
        {"Lee Park", "202", "Connecting\u2026", "person"}}},
      {ThreeWayPhase::ending,
       true,
       true,
       {{"Dana Whitfield", "201", "On hold", "pause"}, {"Lee Park", "202", "Private", "person"}}},
  };
  for (const Case& row : table) {
    ConferenceRowInputs inputs;
    inputs.phase = row.phase;
    if (row.original) inputs.originalCall = call("Dana Whitfield", "201");
    if (row.added) inputs.addedCall = call("Lee Park", "202");
    // An operation already known does not turn them into conference rows.
    inputs.operation = operationOf({participant("host", "p0"), participant("transferred", "p1")});
    const QList<ConferenceRow> rows = conferenceRows(inputs);
    expectRows(rows, row.rows, phaseText(row.phase));
    // Hanging up on one participant belongs to the connected conference, so no earlier or later
    // phase offers it.
    for (const ConferenceRow& made : rows) EXPECT_FALSE(made.removable) << phaseText(row.phase);
  }
}

TEST(ConferenceRowsTableTest, AConnectedConferenceWithItsThreeRoles) {
  ConferenceRowInputs inputs;
  inputs.phase = ThreeWayPhase::connected;
  inputs.originalCall = call("Dana Whitfield", "201");
  inputs.addedCall = call("Lee Park", "202");
  // The caller-id texts differ from those of the calls, so the expected rows show which source
  // wins: Dana appears with 201 from her call, not with 9201.
  inputs.operation = operationOf({participant("host", "p0", "Me", "100"),
                                  participant("transferred", "p1", "Caller-ID Dana", "9201"),
                                  participant("invited", "p2", "Caller-ID Lee", "9202")});
  QList<ConferenceRow> rows = conferenceRows(inputs);
  expectRows(rows,
             {{"You", "Conference host", "Connected", "headset"},
              {"Dana Whitfield", "201", "Connected", "person"},
              {"Lee Park", "202", "Connected", "person"}},
             "connected");
  // The host's row offers no removal; the rows of the two callers do.
  EXPECT_FALSE(rows[0].removable);
  for (const int i : {1, 2}) {
    EXPECT_TRUE(rows[i].removable);
    EXPECT_TRUE(rows[i].removeEnabled);
  }
  EXPECT_EQ(rows[1].removeTooltip, QStringLiteral("Disconnect Dana Whitfield"));
  EXPECT_EQ(rows[2].removeTooltip, QStringLiteral("Disconnect Lee Park"));
  // The row carries its participant, so the id to disconnect is at hand without matching names or
  // positions.
  EXPECT_EQ(rows[2].participant->participantId, QStringLiteral("p2"));

  // Muted: the host's row says so.
  inputs.muted = true;
  // The rows are a result computed from the inputs and do not follow later changes, so each change
  // needs a new call.
  rows = conferenceRows(inputs);
  EXPECT_EQ(rows[0].status, QStringLiteral("Muted"));
  EXPECT_EQ(rows[0].icon, QStringLiteral("mic-off"));

  // A removal in flight: its row disconnects, and no hang-up can be pressed.
  inputs.removingParticipantId = QStringLiteral("p2");
  // The removal names p2, so only that row changes its status. The button of p1 goes off as well,
  // which allows one removal at a time.
  rows = conferenceRows(inputs);
  EXPECT_EQ(rows[1].status, QStringLiteral("Connected"));
  EXPECT_EQ(rows[2].status, QString::fromUtf8("Disconnecting\u2026"));
  for (const int i : {1, 2}) EXPECT_FALSE(rows[i].removeEnabled) << i;
}

TEST(ConferenceRowsTableTest, NamesAndDetailsFallBackToTheCallerIdThenTheRole) {
  ConferenceRowInputs inputs;
  inputs.phase = ThreeWayPhase::connected;
  // No call snapshots: the caller-id texts, and without them the role's name.
  inputs.operation =
      operationOf({participant("host", "p0"), participant("transferred", "p1", "Dana W", "201"),
                   participant("invited", "p2"), participant("transferred", "p3"),
                   participant("invited", std::nullopt, "Lee P", std::nullopt)});
  // No calls are given, so p1 shows its caller-id texts while p2 and p3 have none and take the
  // name of their role. A missing number leaves the detail empty instead of borrowing another
  // text.
  const QList<ConferenceRow> rows = conferenceRows(inputs);
  expectRows(rows,
             {{"You", "Conference host", "Connected", "headset"},
              {"Dana W", "201", "Connected", "person"},
              {"Added caller", "", "Connected", "person"},
              {"Original caller", "", "Connected", "person"},
              {"Lee P", "", "Connected", "person"}},
             "fallbacks");
  // Without an id the hang-up cannot be pressed.
  EXPECT_TRUE(rows[3].removeEnabled);
  EXPECT_FALSE(rows[4].removeEnabled);
  // The tooltip uses the name shown in the row, and it is there even when the button is off.
  EXPECT_EQ(rows[4].removeTooltip, QStringLiteral("Disconnect Lee P"));

  // Connected without an operation: only the host.
  inputs.operation.reset();
  // The host's row comes from the phase alone, so it stays when there is no operation to list
  // participants from.
  expectRows(conferenceRows(inputs), {{"You", "Conference host", "Connected", "headset"}},
             "no operation");
}

// Contacts are visible unless the last argument says otherwise.
Contact contact(QString id, QString name, QString extension, bool hidden = false) {
  Contact made;
  made.id = std::move(id);
  made.name = std::move(name);
  made.extension = std::move(extension);
  made.isHidden = hidden;
  return made;
}

TEST(ConferenceContactMatchingTableTest, NameCaseInsensitiveExtensionAsTyped) {
  // The hidden contact has a 4 in both its name and its extension, so a search for 4 would find it
  // twice over if hidden contacts were not left out.
  const QList<Contact> directory{
      contact("c1", "Dana Whitfield", "201"), contact("c2", "Room 4B", "300"),
      contact("c3", "Secret 4", "401", true), contact("c4", "Lee Park", "240"),
      contact("c5", "Front Desk", "Ext-9"),
  };
  struct Case {
    const char* query;
    QStringList ids;
  };
  // Blanks around the query are dropped, and a query that is then empty lists every visible
  // contact. Otherwise a part of the name in any letter case is enough, or a part of the extension
  // exactly as typed: 4 finds Room 4B by name and Lee Park by 240.
  const std::vector<Case> table{
      {"", {"c1", "c2", "c4", "c5"}},
      {"  ", {"c1", "c2", "c4", "c5"}},
      // A 4 in the name or the extension; the hidden contact never.
      {"4", {"c2", "c4"}},
      {"WHIT", {"c1"}},
      {" park ", {"c4"}},
      // The extension as typed: its letter case counts.
      {"Ext-9", {"c5"}},
      {"ext-9", {}},
      // Digits with blanks inside are not cleaned.
      {"2 01", {}},
      {"55", {}},
  };
  for (const Case& row : table) {
    QStringList ids;
    for (const Contact& match :
         matchingConferenceContacts(directory, QString::fromUtf8(row.query))) {
      ids.append(match.id);
    }
    // The ids are compared as a list, so the matches must also keep the order of the directory.
    EXPECT_EQ(ids, row.ids) << row.query;
  }
}

TEST(ConferenceActionRowTableTest, CancelReturnAndMergeWithTheRowsWidth) {
  // The row's values are, in order: whether it is shown, the label of the way back, whether merge
  // is shown, whether merge is enabled, and the width. An empty row stands for nothing shown.
  struct Case {
    ThreeWayPhase phase;
    bool canCancel;
    bool canMerge;
    ConferenceActionRow row;
  };
  // Merge appears during the consultation even while it cannot be pressed; canMerge only enables
  // it. The width is 374 when both buttons are there and 180 with one, as in the case that can
  // merge but not cancel.
  const std::vector<Case> table{
      {ThreeWayPhase::preparing, true, false, {true, "Return to caller", false, false, 180}},
      {ThreeWayPhase::preparing, false, false, {}},
      {ThreeWayPhase::selecting, true, false, {true, "Cancel", false, false, 180}},
      {ThreeWayPhase::dialing, true, false, {true, "Return to caller", false, false, 180}},
      {ThreeWayPhase::consulting, true, false, {true, "Return to caller", true, false, 374}},
      {ThreeWayPhase::consulting, true, true, {true, "Return to caller", true, true, 374}},
      {ThreeWayPhase::consulting, false, true, {true, "", true, true, 180}},
      {ThreeWayPhase::merging, false, false, {}},
      {ThreeWayPhase::connected, false, false, {}},
      {ThreeWayPhase::ending, false, false, {}},
  };
  for (const Case& row : table) {
    EXPECT_EQ(conferenceActionRow(row.phase, row.canCancel, row.canMerge), row.row)
        << phaseText(row.phase) << " cancel " << row.canCancel << " merge " << row.canMerge;
  }
}

TEST(ConferenceCompactControlsTableTest, MuteKeypadAndHoldOnlyWhenConnected) {
  // Reduces the controls to their keys, so that which ones appear and in what order can be checked
  // apart from their labels and states.
  auto keys = [](const QList<ConferenceControlSpec>& controls) {
    QStringList out;
    for (const ConferenceControlSpec& control : controls) out.append(control.key);
    return out;
  };
  for (int position = 0; position <= static_cast<int>(ThreeWayPhase::ending); ++position) {
    const auto phase = static_cast<ThreeWayPhase>(position);
    // While a recipient is being selected there are no controls at all. Hold joins only in the
    // connected phase; the others have mute and keypad.
    const QStringList expected = phase == ThreeWayPhase::selecting ? QStringList{}
                                 : phase == ThreeWayPhase::connected
                                     ? QStringList{"mute", "keypad", "hold"}
                                     : QStringList{"mute", "keypad"};
    // Only the phase is set and the permissions keep their defaults, so a control that cannot be
    // used yet is still listed.
    EXPECT_EQ(keys(conferenceCompactControls({.phase = phase})), expected) << phaseText(phase);
  }
  const QList<ConferenceControlSpec> plain = conferenceCompactControls(
      {.phase = ThreeWayPhase::connected, .canControlCall = true, .canHold = true});
  // The last two values are active and enabled. Here nothing is switched on and both permissions
  // are given, so all three controls are inactive and enabled.
  EXPECT_EQ(plain[0], (ConferenceControlSpec{"mute", "Mute", "mic", false, true}));
  EXPECT_EQ(plain[1], (ConferenceControlSpec{"keypad", "Keypad", "dial-pad", false, true}));
  EXPECT_EQ(plain[2], (ConferenceControlSpec{"hold", "Hold", "pause", false, true}));
  const QList<ConferenceControlSpec> turned =
      conferenceCompactControls({.phase = ThreeWayPhase::connected,
                                 .muted = true,
                                 .held = true,
                                 .keypadOpen = true,
                                 .canControlCall = false,
                                 .canHold = false});
  // The label names what a press would do, so a muted call offers Unmute. Active and enabled are
  // independent: the control shows as on although the call cannot be controlled.
  EXPECT_EQ(turned[0], (ConferenceControlSpec{"mute", "Unmute", "mic-off", true, false}));
  // The keypad opens whatever the call can do.
  EXPECT_EQ(turned[1], (ConferenceControlSpec{"keypad", "Keypad", "dial-pad", true, true}));
  // Hold follows canHold, not canControlCall, and a held call turns it into Resume with the play
  // icon.
  EXPECT_EQ(turned[2], (ConferenceControlSpec{"hold", "Resume", "play", true, false}));
}

// ---- the floating call card

TEST(BackgroundCallStatusTableTest, ByTransferPhaseSessionPhaseAndHold) {
  struct Case {
    VoiceTransferPhase transfer;
    CallPhase session;
    bool held;
    // The leg matters only once the consultation is connected.
    std::optional<VoiceTransferLeg> leg;
    const char* label;
  };
  using T = VoiceTransferPhase;
  using L = VoiceTransferLeg;
  // A transfer in progress or failed decides the label before the session is looked at, so a
  // failed transfer reads TRANSFER ISSUE even while dialing and held. Without a transfer the order
  // is dialing, held, and CONNECTED for the rest, an incoming session included. With a connected
  // consultation, primary gives WITH CALLER, and consult or no leg gives WITH CONSULT.
  const std::vector<Case> table{
      {T::idle, CallPhase::dialing, false, {}, "CALLING\u2026"},
      // Dialing wins over a held flag.
      {T::idle, CallPhase::dialing, true, {}, "CALLING\u2026"},
      {T::idle, CallPhase::active, true, {}, "ON HOLD"},
      {T::idle, CallPhase::active, false, {}, "CONNECTED"},
      {T::idle, CallPhase::incoming, false, {}, "CONNECTED"},
      {T::holdingPrimary, CallPhase::active, true, {}, "HOLDING CALLER"},
      {T::dialingConsult, CallPhase::active, true, L::consult, "CALLING CONSULT"},
      {T::consultRinging, CallPhase::active, false, L::consult, "CONSULT RINGING"},
      {T::consultConnected, CallPhase::active, false, L::primary, "WITH CALLER"},
      {T::consultConnected, CallPhase::active, false, L::consult, "WITH CONSULT"},
      {T::consultConnected, CallPhase::active, true, std::nullopt, "WITH CONSULT"},
      {T::completing, CallPhase::active, false, {}, "TRANSFERRING"},
      {T::failed, CallPhase::active, false, {}, "TRANSFER ISSUE"},
      {T::failed, CallPhase::dialing, true, {}, "TRANSFER ISSUE"},
  };
  for (const Case& row : table) {
    EXPECT_EQ(backgroundCallStatus(row.transfer, row.session, row.held, row.leg),
              QString::fromUtf8(row.label))
        << valueName(row.transfer).toStdString() << " " << valueName(row.session).toStdString()
        << " held " << row.held;
  }
  // Success needs the first flag set and the second clear. With the second set, or the first
  // clear, the dot takes the warning role.
  EXPECT_EQ(backgroundCallDotRole(true, false), QStringLiteral("success"));
  EXPECT_EQ(backgroundCallDotRole(true, true), QStringLiteral("onWarningSoft"));
  EXPECT_EQ(backgroundCallDotRole(false, false), QStringLiteral("onWarningSoft"));
}

TEST(BackgroundCallActionsTableTest, EnabledStatesLabelsAndTooltips) {
  struct Case {
    const char* label;
    // Flags a case does not name keep their defaults, so the dialing case is the card with nothing
    // permitted.
    BackgroundCallInputs inputs;
    // Mute, Hold, Keypad, Transfer, Add call.
    std::vector<bool> enabled;
    std::vector<const char*> labels;
    const char* addTooltip;
  };
  // Mute needs a controllable call, and Hold also needs the transfer not to be busy. Keypad stays
  // enabled throughout. Transfer needs a controllable call or an active warm transfer. Add call
  // needs canAddCall or a setup that can be retried. A pending hold changes only the label:
  // Holding when the call is not held yet, Resuming when it is.
  const std::vector<Case> table{
      {"dialing",
       {},
       {false, false, true, false, false},
       {"Mute", "Hold", "Keypad", "Transfer", "Add call"},
       "Add call"},
      {"active",
       {.canControlCall = true, .canAddCall = true},
       {true, true, true, true, true},
       {"Mute", "Hold", "Keypad", "Transfer", "Add call"},
       "Add call"},
      {"transfer busy",
       {.canControlCall = true, .transferBusy = true},
       {true, false, true, true, false},
       {"Mute", "Hold", "Keypad", "Transfer", "Add call"},
       "Add call"},
      {"holding",
       {.holdPending = true, .canControlCall = true},
       {true, true, true, true, false},
       {"Mute", "Holding\u2026", "Keypad", "Transfer", "Add call"},
       "Add call"},
      {"resuming",
       {.muted = true, .held = true, .holdPending = true, .canControlCall = true},
       {true, true, true, true, false},
       {"Unmute", "Resuming\u2026", "Keypad", "Transfer", "Add call"},
       "Add call"},
      {"held",
       {.held = true, .canControlCall = true},
       {true, true, true, true, false},
       {"Mute", "Resume", "Keypad", "Transfer", "Add call"},
       "Add call"},
      // A warm transfer keeps Transfer open to its progress while the call cannot be controlled.
      {"warm transfer",
       {.isWarmTransferActive = true},
       {false, false, true, true, false},
       {"Mute", "Hold", "Keypad", "Transfer", "Add call"},
       "Add call"},
      {"not ready",
       {.canControlCall = true, .readinessMessage = QStringLiteral("Three-way calling is off.")},
       {true, true, true, true, false},
       {"Mute", "Hold", "Keypad", "Transfer", "Add call"},
       "Three-way calling is off."},
      {"retry",
       {.canControlCall = true,
        .canRetryConferenceSetup = true,
        .readinessMessage = QStringLiteral("Setup failed.")},
       {true, true, true, true, true},
       {"Mute", "Hold", "Keypad", "Transfer", "Retry"},
       "Retry three-way calling setup"},
  };
  for (const Case& row : table) {
    const QList<LabeledActionSpec> actions = backgroundCallActions(row.inputs);
    // Stops the test before the loop below indexes five entries.
    ASSERT_EQ(actions.size(), 5) << row.label;
    QStringList keys;
    for (int i = 0; i < 5; ++i) {
      keys.append(actions[i].key);
      EXPECT_EQ(actions[i].enabled, row.enabled[i]) << row.label << " " << i;
      EXPECT_EQ(actions[i].label, QString::fromUtf8(row.labels[i])) << row.label << " " << i;
      // The first four tooltips repeat the label. Add call is left out because its tooltip can be
      // the readiness message or the retry text, and the retry text wins when both apply.
      if (i < 4) {
        EXPECT_EQ(actions[i].tooltip, actions[i].label) << row.label << " " << i;
      }
    }
    // The key stays addCall even when the label reads Retry, so code that handles a press must
    // look at more than the key to know which is meant.
    EXPECT_EQ(keys, QStringList({"mute", "hold", "keypad", "transfer", "addCall"}));
    EXPECT_EQ(actions[4].tooltip, QString::fromUtf8(row.addTooltip)) << row.label;
    EXPECT_FALSE(actions[4].active) << row.label;
  }
}

TEST(BackgroundCallActionsTableTest, ActivesAndIcons) {
  const QList<LabeledActionSpec> off = backgroundCallActions({.canControlCall = true});
  // Every switch is on at once here, which shows that the actions do not suppress each other's
  // active state.
  const QList<LabeledActionSpec> on = backgroundCallActions({.muted = true,
                                                             .held = true,
                                                             .keypadOpen = true,
                                                             .transferPickerOpen = true,
                                                             .canControlCall = true,
                                                             .canRetryConferenceSetup = true});
  const QStringList offIcons{"mic", "pause", "dial-pad", "swap", "user-plus"};
  // The keypad and transfer icons are the same in both lists, so only the active flag shows that
  // those two are open. The last icon changes because of the retry, not because anything is open.
  const QStringList onIcons{"mic-off", "play", "dial-pad", "swap", "refresh"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(off[i].active) << i;
    EXPECT_EQ(off[i].icon, offIcons[i]) << i;
    EXPECT_EQ(on[i].icon, onIcons[i]) << i;
    // Add call is never shown as active.
    EXPECT_EQ(on[i].active, i < 4) << i;
  }
}

}  // namespace
}  // namespace quillmarsh
