// The dial pad's tables: the active call's header by the conference and transfer phases, the
// action rows' tooltips, icons and enabled states, the keys' accessible labels and the action
// buttons' entrance; and the model over the real call controller, whose row runs the controller's
// operations and the three-way conference's retry.
#include "features/softphone/presentation/dial_pad_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "in_call_views_test_support.h"
#include "quillmarsh/testing/notify_spies.h"

namespace quillmarsh {
namespace {

using ::testing::ElementsAre;
using testing::InCallWorld;

// Each row also passes a completing transfer and still expects the elapsed time, so the conference
// phase is decided first. The held flag picks between ON HOLD and IN CONFERENCE once connected;
// the selecting row is held too, yet reads CALLER HELD just like preparing, which is not.
TEST(ActiveCallHeaderTest, TheStatusByTheConferencePhase) {
  struct Case {
    ThreeWayPhase phase;
    bool held;
    const char* label;
    const char* color;
  };
  const Case cases[] = {
      {ThreeWayPhase::connected, true, "ON HOLD", "success"},
      {ThreeWayPhase::connected, false, "IN CONFERENCE", "success"},
      {ThreeWayPhase::consulting, false, "PRIVATE CALL", "accentStrong"},
      {ThreeWayPhase::dialing, false, "CALLING", "accentStrong"},
      {ThreeWayPhase::merging, false, "CONNECTING", "accentStrong"},
      {ThreeWayPhase::ending, false, "ENDING", "accentStrong"},
      {ThreeWayPhase::preparing, false, "CALLER HELD", "accentStrong"},
      {ThreeWayPhase::selecting, true, "CALLER HELD", "accentStrong"},
  };
  for (const Case& c : cases) {
    // During a conference the value is the elapsed time, whatever the transfer says.
    EXPECT_EQ(activeCallStatus(c.phase, c.held, VoiceTransferPhase::completing, std::nullopt,
                               QStringLiteral("Lee"), QStringLiteral("3:07")),
              (ActiveCallStatus{c.label, "3:07", c.color}))
        << c.label;
  }
}

// The target takes the place of the elapsed time in the holdingPrimary, dialingConsult and
// completing rows. The idle, consultConnected and failed rows pass a target as well and still
// expect "1:05". A connected consult without a leg reads WITH CONSULT; it takes an explicit
// primary leg to get WITH CALLER.
TEST(ActiveCallHeaderTest, TheStatusByTheTransferPhaseWithTargetOrElapsed) {
  struct Case {
    VoiceTransferPhase phase;
    bool held;
    std::optional<VoiceTransferLeg> leg;
    // Both ways of having no target are covered: one holdingPrimary row passes no value,
    // consultRinging an empty string, and both fall back to the elapsed time.
    std::optional<QString> target;
    ActiveCallStatus expected;
  };
  const QString lee = QStringLiteral("Lee Park");
  const Case cases[] = {
      {VoiceTransferPhase::idle, true, {}, lee, {"ON HOLD", "1:05", "success"}},
      {VoiceTransferPhase::idle, false, {}, lee, {"IN CALL", "1:05", "success"}},
      {VoiceTransferPhase::holdingPrimary,
       false,
       {},
       lee,
       {"HOLDING CALLER", lee, "onWarningSoft"}},
      {VoiceTransferPhase::holdingPrimary,
       false,
       {},
       {},
       {"HOLDING CALLER", "1:05", "onWarningSoft"}},
      {VoiceTransferPhase::dialingConsult,
       false,
       {},
       lee,
       {"CALLING CONSULT", lee, "accentStrong"}},
      {VoiceTransferPhase::consultRinging,
       false,
       {},
       QString(),
       {"CONSULT RINGING", "1:05", "onWarningSoft"}},
      {VoiceTransferPhase::consultConnected,
       false,
       VoiceTransferLeg::primary,
       lee,
       {"WITH CALLER", "1:05", "success"}},
      {VoiceTransferPhase::consultConnected,
       false,
       VoiceTransferLeg::consult,
       lee,
       {"WITH CONSULT", "1:05", "success"}},
      {VoiceTransferPhase::consultConnected, false, {}, lee, {"WITH CONSULT", "1:05", "success"}},
      {VoiceTransferPhase::completing, false, {}, lee, {"TRANSFERRING", lee, "accentStrong"}},
      {VoiceTransferPhase::failed, false, {}, lee, {"TRANSFER ISSUE", "1:05", "onDangerSoft"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(activeCallStatus(std::nullopt, c.held, c.phase, c.leg, c.target, "1:05"), c.expected)
        << valueName(c.phase).toStdString() << " " << c.expected.label.toStdString();
  }
}

// Three participants alone do not switch the header: while merging, the caller's initials, name
// and number stay, and the number fills both the second field and the subtitle. Once connected,
// the second field is empty and the session's details are not used.
TEST(ActiveCallHeaderTest, TheConferenceLookOnlyOnceConnected) {
  CallSession session;
  session.name = QStringLiteral("Dana Whitfield");
  session.number = QStringLiteral("201");
  session.initials = QStringLiteral("DW");
  EXPECT_EQ(activeCallIdentity(ThreeWayPhase::connected, 3, session),
            (ActiveCallIdentity{"3W", "", "Three-way call", "3 participants", true}));
  EXPECT_EQ(activeCallIdentity(ThreeWayPhase::connected, 0, session).subtitle,
            QStringLiteral("0 participants"));
  EXPECT_EQ(activeCallIdentity(ThreeWayPhase::merging, 3, session),
            (ActiveCallIdentity{"DW", "201", "Dana Whitfield", "201", false}));
  EXPECT_EQ(activeCallIdentity(std::nullopt, 0, session).title, QStringLiteral("Dana Whitfield"));
}

// Registration is checked before the text: "201" and the empty field both get the waiting tooltip
// while canStart is false. An empty field asks for a number only after that check has passed.
TEST(DialPadActionsTest, TheIdleCallAndBackspaceButtons) {
  struct Case {
    const char* label;
    bool canStart;
    const char* tooltip;
    bool enabled;
  };
  const Case cases[] = {
      {"201", false, "Waiting for softphone registration", false},
      {"", false, "Waiting for softphone registration", false},
      {"", true, "Enter a number", false},
      {"+1555", true, "Call +1555", true},
  };
  for (const Case& c : cases) {
    const ActionButton call = idleCallButton(c.label, c.canStart);
    EXPECT_EQ(call.tooltip, QString::fromUtf8(c.tooltip)) << c.label;
    EXPECT_EQ(call.enabled, c.enabled) << c.label;
    EXPECT_EQ(call.icon, QStringLiteral("phone"));
  }
  EXPECT_TRUE(idleBackspaceButton("1", true).enabled);
  EXPECT_FALSE(idleBackspaceButton("", true).enabled);
  EXPECT_FALSE(idleBackspaceButton("1", false).enabled);
  EXPECT_EQ(idleBackspaceButton("1", true).tooltip, QStringLiteral("Backspace"));
  EXPECT_EQ(dialingCancelButton().tooltip, QStringLiteral("Cancel call"));
}

// Keeps the row's order, so comparing ids checks both which buttons are present and where they
// stand.
QStringList idsOf(const QList<ActionButton>& row) {
  QStringList ids;
  for (const ActionButton& button : row) ids.append(button.id);
  return ids;
}

// One facts object is carried through the first steps and changed in place, so a row also reflects
// the earlier changes. A fact set in the middle reaches the expectations after it.
TEST(DialPadActionsTest, TheInCallRowByItsFacts) {
  ActiveCallFacts facts{.canControlCall = true,
                        .canHold = true,
                        .canTransfer = true,
                        .canAddCall = true,
                        .readinessMessage = std::nullopt};
  QList<ActionButton> row = activeCallActions(facts);
  ASSERT_EQ(idsOf(row), QStringList({"mute", "hold", "transfer", "add", "end"}));
  // The last value steps by 40 over mute, hold and transfer; Add call has none, and End goes on at
  // 120 as if Add call took no step.
  EXPECT_EQ(row[0], (ActionButton{"mute", "mic", "Mute", true, false, 0}));
  EXPECT_EQ(row[1], (ActionButton{"hold", "pause", "Hold", true, false, 40}));
  EXPECT_EQ(row[2], (ActionButton{"transfer", "swap", "Transfer", true, false, 80}));
  EXPECT_EQ(row[3], (ActionButton{"add", "plus", "Add call", true, false, std::nullopt}));
  EXPECT_EQ(row[4], (ActionButton{"end", "call-end", "End call", true, false, 120}));

  // Toggles that are on are inverted; Add call never is.
  facts.muted = true;
  facts.held = true;
  facts.transferPickerOpen = true;
  // canAddCall is still true here, so the retry tooltip expected below shows that a possible retry
  // outranks a plain add.
  facts.canRetryConferenceSetup = true;
  row = activeCallActions(facts);
  EXPECT_EQ(row[0], (ActionButton{"mute", "mic-off", "Unmute", true, true, 0}));
  EXPECT_EQ(row[1], (ActionButton{"hold", "play", "Resume", true, true, 40}));
  EXPECT_EQ(row[2].tooltip, QStringLiteral("Close transfer"));
  EXPECT_TRUE(row[2].inverted);
  EXPECT_EQ(row[3], (ActionButton{"add", "plus", "Retry three-way calling setup", true, false,
                                  std::nullopt}));

  // A pending hold says where it goes.
  facts.holdPending = true;
  // The held flag keeps the present state while the change is pending: held means the call is
  // being resumed, not held means it is being put on hold.
  EXPECT_EQ(activeCallActions(facts)[1].tooltip, QString::fromUtf8("Resuming\u2026"));
  facts.held = false;
  EXPECT_EQ(activeCallActions(facts)[1].tooltip, QString::fromUtf8("Holding\u2026"));

  // Not ready for three-way calling: the readiness sentence, disabled.
  ActiveCallFacts notReady{
      .canControlCall = true,
      .readinessMessage = QStringLiteral("Three-way calling is being set up.")};
  row = activeCallActions(notReady);
  EXPECT_EQ(row[3].tooltip, QStringLiteral("Three-way calling is being set up."));
  EXPECT_FALSE(row[3].enabled);
  // canTransfer and canHold are left out of the initializer and stay false, which disables the two
  // buttons but keeps them in the row.
  EXPECT_FALSE(row[2].enabled);
  EXPECT_FALSE(row[1].enabled);

  // In a conference: no Transfer and no Add call; End ends them all.
  ActiveCallFacts merging{.canControlCall = true,
                          .canTransfer = true,
                          .canAddCall = true,
                          .conference = ThreeWayPhase::merging,
                          .readinessMessage = std::nullopt};
  // The facts allow Transfer and Add call, yet both are gone from the row, not just disabled. Code
  // that finds a button by position must allow for this: End moves from index 4 to index 2.
  row = activeCallActions(merging);
  EXPECT_EQ(idsOf(row), QStringList({"mute", "hold", "end"}));
  EXPECT_EQ(row[2].tooltip, QStringLiteral("End all calls"));
}

// With the last argument true the label says what a press does, "Send 5", and leaves the letters
// out. Otherwise the letters follow after a space, and a key without letters gets no trailing
// space.
TEST(DialPadKeysTest, TheAccessibleLabels) {
  EXPECT_EQ(dialKeyAccessibleName("5", "JKL", true), QStringLiteral("Send 5"));
  EXPECT_EQ(dialKeyAccessibleName("5", "JKL", false), QStringLiteral("5 JKL"));
  EXPECT_EQ(dialKeyAccessibleName("0", "+", false), QStringLiteral("0 +"));
  EXPECT_EQ(dialKeyAccessibleName("1", "", false), QStringLiteral("1"));
  EXPECT_EQ(dialKeyAccessibleName("#", "", true), QStringLiteral("Send #"));
}

// Worked for a delay of 40 at 40: x = 40 / 300 = 0.1333, t = 0.5194, and v = (0.5194 * 300 - 40) /
// 260 = 0.4455. At 0 the same delay gives t = 0 and v = -40 / 260, which the clamp raises to 0. At
// 170, t is about 1.10 and is cut to 1. Without a delay, v is t itself.
TEST(DialPadEntranceTest, TheProgressOverTheDelayAndTheEaseOutBackCurve) {
  struct Case {
    int delay;
    double at;
    double progress;
  };
  // t = 1 + 2.70158 (x - 1)^3 + 1.70158 (x - 1)^2 for x = at / (delay + 260); with a delay,
  // v = (t (delay + 260) - delay) / 260; clamped to 0..1 (the curve overshoots 1).
  const Case cases[] = {
      {0, 0, 0.0},  {0, 40, 0.581603},  {0, 170, 1.0},  {0, 300, 1.0},
      {40, 0, 0.0}, {40, 40, 0.445516}, {40, 170, 1.0}, {40, 300, 1.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(entranceProgress(c.delay, c.at), c.progress, 1e-5) << c.delay << " at " << c.at;
  // At 0.5 the terms are 1 - 0.3377 + 0.4254 = 1.0877. The bare curve is not clamped; the limit to
  // 0..1 belongs to entranceProgress, so a direct caller must accept values above 1.
  EXPECT_NEAR(easeOutBack(0.5), 0.5 * 0 + 1 - 2.70158 / 8 + 1.70158 / 4, 1e-9);
  EXPECT_GT(easeOutBack(0.8), 1.0) << "the curve overshoots";
}

// ---- the model over the call controller

class DesktopDialPadModelTest : public ::testing::Test {
 protected:
  void SetUp() override { model.setController(world.calls.get()); }
  // Counts what reached the recording voice object, so a test sees that a press went through the
  // controller and not just that the model accepted it.
  int count(const char* operation) const {
    int n = 0;
    for (const auto& call : world.voice.invocations)
      if (call.operation == QLatin1String(operation)) ++n;
    return n;
  }
  // Declared before the model because members are destroyed in reverse order: the controller and
  // the log, which the model is given as bare pointers, outlive it.
  InCallWorld world;
  DesktopDialPadModel model{nullptr, world.log.get()};
};

TEST_F(DesktopDialPadModelTest, TheViewFollowsTheCallsPhase) {
  EXPECT_EQ(model.view(), QStringLiteral("idle"));
  world.calls->startOutbound("Dana", "201", "D");
  EXPECT_EQ(model.view(), QStringLiteral("dialing"));
  world.activeCall();
  EXPECT_EQ(model.view(), QStringLiteral("active"));
  EXPECT_EQ(model.property("status").toMap()["label"].toString(), QStringLiteral("IN CALL"));
}

// The first press of Transfer opens the picker and the second closes it. Both three-way operations
// are checked after Add call, since that one button can mean either of them.
TEST_F(DesktopDialPadModelTest, TheRowRunsTheControllersOperationsAndSkipsDisabledOnes) {
  world.activeCall();
  model.trigger("mute");
  EXPECT_EQ(count("toggleMute"), 1);
  model.trigger("hold");
  EXPECT_EQ(count("toggleHold"), 1);
  model.trigger("transfer");
  EXPECT_TRUE(world.calls->transferPickerOpen());
  model.trigger("transfer");
  EXPECT_FALSE(world.calls->transferPickerOpen());
  // Three-way calling is not ready: Add call is disabled and does nothing.
  model.trigger("add");
  EXPECT_EQ(world.threeWay.count("begin"), 0);
  EXPECT_EQ(world.threeWay.count("retryProvisioning"), 0);
  model.trigger("end");
  EXPECT_EQ(count("hangup"), 1);
}

TEST_F(DesktopDialPadModelTest, AFailedSetupIsRetriedFromTheAddCallButton) {
  world.activeCall();
  world.threeWay.set({.readiness = ThreeWayReadiness::failed});
  const QVariantList row = model.property("actions").toList();
  ASSERT_EQ(row.size(), 5);
  // Still the Add call glyph (the button has no caption), named by what a press does.
  EXPECT_EQ(row[3].toMap()["icon"].toString(), QStringLiteral("plus"));
  EXPECT_EQ(row[3].toMap()["tooltip"].toString(), QStringLiteral("Retry three-way calling setup"));
  // The id stays "add" in both meanings; with the readiness failed, the press must reach
  // retryProvisioning instead of beginning a three-way call.
  model.trigger("add");
  EXPECT_EQ(world.threeWay.count("retryProvisioning"), 1);
  world.threeWay.release("retryProvisioning");
}

TEST_F(DesktopDialPadModelTest, TheConferenceLookAndTheRetryOfItsSetup) {
  world.activeCall();
  ThreeWayOperation operation;
  // Default-made participants are enough, because the expectations below use just their number, 3.
  operation.participants = {ThreeWayParticipant{}, ThreeWayParticipant{}, ThreeWayParticipant{}};
  world.threeWay.set({.phase = ThreeWayPhase::connected, .operation = operation});
  EXPECT_EQ(model.participantCount(), 3);
  const QVariantMap identity = model.property("identity").toMap();
  EXPECT_EQ(identity["initials"].toString(), QStringLiteral("3W"));
  EXPECT_EQ(identity["subtitle"].toString(), QStringLiteral("3 participants"));
  EXPECT_EQ(model.property("status").toMap()["label"].toString(), QStringLiteral("IN CONFERENCE"));
  QStringList ids;
  for (const QVariant& button : model.property("actions").toList())
    ids.append(button.toMap()["id"].toString());
  EXPECT_EQ(ids, QStringList({"mute", "hold", "end"}));
}

TEST_F(DesktopDialPadModelTest, TheCallsSecondTickAnnouncesTheStatusAlone) {
  world.activeCall();
  testing::NotifySpies spies(&model);
  // This pins the full set of notify signals: a property with a new signal of its own fails here
  // until the signal is added to the list.
  EXPECT_THAT(spies.all(),
              ElementsAre("actionsChanged", "conferenceChanged", "controllerChanged",
                          "identityChanged", "statusChanged", "viewChanged"));
  const QString before = model.property("status").toMap()["value"].toString();
  // One second on the test clock is enough to change the shown time. A signal from another group
  // would make QML read values again that have not changed.
  world.clock.advance(std::chrono::seconds(1));
  EXPECT_NE(model.property("status").toMap()["value"].toString(), before);
  EXPECT_EQ(spies.fired(), QStringList{"statusChanged"});
  EXPECT_EQ(spies.count("statusChanged"), 1);

  // Opening the transfer picker changes the row's buttons, not the header.
  spies.clear();
  model.trigger("transfer");
  EXPECT_EQ(spies.count("actionsChanged"), 1);
  EXPECT_EQ(spies.count("identityChanged"), 0);
  EXPECT_EQ(spies.count("viewChanged"), 0);

  // The call's end changes the view, compared as the enum QML reads.
  spies.clear();
  // The spies were cleared just before, so the single viewChanged counted below belongs to the end
  // of the call.
  world.callGone();
  EXPECT_EQ(model.property("view").value<DesktopDialPadModel::View>(),
            DesktopDialPadModel::View::Idle);
  EXPECT_EQ(spies.count("viewChanged"), 1);
}

}  // namespace
}  // namespace quillmarsh
