// The pure readings behind the signed-in window: the connection status, the queue pill and the
// page header's arrangement.

#include <gtest/gtest.h>

#include <chrono>

#include "core/theme/sp_colors.h"
#include "features/softphone/presentation/desktop_page_header_layout.h"
#include "features/softphone/presentation/queue_session_pill.h"
#include "features/softphone/presentation/voice_connection_presentation.h"
#include "quillmarsh/testing/notify_spies.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;

// Takes each phase through four situations: idle, in a call, idle with do not disturb, and in a
// call with do not disturb. The order of precedence is what matters: a connection problem shows
// through all of them, and do not disturb changes nothing but the registered phase outside a call.
TEST(VoiceConnectionPresentationTest, ColourAndLabelOfEveryPhaseInAndOutOfACall) {
  struct Row {
    VoiceConnectionPhase phase;
    // The palette role of the phase itself, which is also the profile dot's role outside a call.
    const char* role;
    const char* outOfCall;
    const char* inCall;
    // Kept apart from `role` because the registered phase turns from "success" to "danger" when a
    // call is up; in the other rows the two are equal.
    const char* dotInCall;
  };
  // The in-call label is "In call" followed by the phase's own label, except for registered, where
  // a working connection needs no mention.
  const Row rows[] = {
      {VoiceConnectionPhase::notConfigured, "textMuted", "Not configured",
       "In call · Not configured", "textMuted"},
      {VoiceConnectionPhase::connecting, "warning", "Connecting", "In call · Connecting",
       "warning"},
      {VoiceConnectionPhase::registered, "success", "Available", "In call", "danger"},
      {VoiceConnectionPhase::reconnecting, "warning", "Reconnecting", "In call · Reconnecting",
       "warning"},
      {VoiceConnectionPhase::offline, "textMuted", "Offline", "In call · Offline", "textMuted"},
      {VoiceConnectionPhase::suspended, "textMuted", "Suspended", "In call · Suspended",
       "textMuted"},
      {VoiceConnectionPhase::failed, "danger", "Registration failed",
       "In call · Registration failed", "danger"},
      {VoiceConnectionPhase::untrusted, "danger", "Certificate not trusted",
       "In call · Certificate not trusted", "danger"},
  };
  const SpColors& light = SpColors::light();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.outOfCall);
    // Role names are plain ASCII and are read as Latin-1. The labels below are read as UTF-8,
    // since the in-call ones hold a middle dot that Latin-1 would turn into two characters.
    EXPECT_EQ(VoiceConnectionPresentation::colorRole(row.phase), QString::fromLatin1(row.role));
    EXPECT_EQ(VoiceConnectionPresentation::color(row.phase, light),
              paletteColor(light, QString::fromLatin1(row.role)));
    EXPECT_EQ(VoiceConnectionPresentation::profileLabel(row.phase, false),
              QString::fromUtf8(row.outOfCall));
    EXPECT_EQ(VoiceConnectionPresentation::profileLabel(row.phase, true),
              QString::fromUtf8(row.inCall));
    EXPECT_EQ(VoiceConnectionPresentation::profileDotRole(row.phase, false),
              QString::fromLatin1(row.role));
    EXPECT_EQ(VoiceConnectionPresentation::profileDotRole(row.phase, true),
              QString::fromLatin1(row.dotInCall));
    // Do not disturb replaces only "Available"; a call or a connection problem still shows.
    const bool available = row.phase == VoiceConnectionPhase::registered;
    EXPECT_EQ(VoiceConnectionPresentation::profileLabel(row.phase, false, true),
              available ? QStringLiteral("Do not disturb") : QString::fromUtf8(row.outOfCall));
    EXPECT_EQ(VoiceConnectionPresentation::profileDotRole(row.phase, false, true),
              available ? QStringLiteral("danger") : QString::fromLatin1(row.role));
    EXPECT_EQ(VoiceConnectionPresentation::profileLabel(row.phase, true, true),
              QString::fromUtf8(row.inCall));
  }
  // In the loop both sides of the colour check depend on role names. These two compare with the
  // palette's members directly, and the second shows that the palette passed in is the one used.
  EXPECT_EQ(VoiceConnectionPresentation::color(VoiceConnectionPhase::reconnecting, light),
            light.warning);
  EXPECT_EQ(VoiceConnectionPresentation::color(VoiceConnectionPhase::failed, SpColors::dark()),
            SpColors::dark().danger);
}

// Below 880 the title takes the whole width and the 300 wide dialer goes under it, centred, with a
// gap of 12. From 880 on they share a row: the dialer ends at the right edge and the title gets
// what remains less a space of 32.
TEST(DesktopPageHeaderLayoutTest, NarrowBelow880AndWideWhileTheWidthIsUnknown) {
  const PageHeaderGeometry narrow = pageHeaderGeometry(879);
  EXPECT_TRUE(narrow.narrow);
  EXPECT_EQ(narrow.titleWidth, 879);
  // The result is 289.5: dividing by 2.0 keeps the half pixel that integer division would drop.
  EXPECT_EQ(narrow.dialerX, (879 - 300) / 2.0);
  EXPECT_EQ(narrow.dialerTopGap, 12);

  const PageHeaderGeometry wide = pageHeaderGeometry(880);
  EXPECT_FALSE(wide.narrow);
  // 332 is the dialer's 300 plus the space of 32, so the title ends at 548 and the dialer starts
  // at 580.
  EXPECT_EQ(wide.titleWidth, 880 - 332);
  EXPECT_EQ(wide.dialerX, 880 - 300);
  EXPECT_EQ(wide.dialerTopGap, 0);

  // Without a width there is nothing to measure against, so the arrangement falls back to wide and
  // the title width stays unset instead of becoming a number computed from nothing.
  const PageHeaderGeometry unknown = pageHeaderGeometry(std::nullopt);
  EXPECT_FALSE(unknown.narrow);
  EXPECT_FALSE(unknown.titleWidth);

  // The object wraps the same rules for QML and starts in the unknown state. Crossing from 879 to
  // 1200 must recompute everything: the title gets 1200 - 332 = 868 and the dialer starts at 1200
  // - 300 = 900.
  DesktopPageHeaderLayout layout;
  EXPECT_FALSE(layout.narrow());
  layout.setInnerWidth(879);
  EXPECT_TRUE(layout.narrow());
  layout.setInnerWidth(1200);
  EXPECT_FALSE(layout.narrow());
  EXPECT_EQ(layout.titleWidth(), 868);
  EXPECT_EQ(layout.dialerX(), 900);

  // The places are announced when they move, not for every width that leaves them.
  testing::NotifySpies spies(&layout);
  // Both widths are wide, yet the title grows and the dialer moves right, so the geometry is
  // announced together with the width.
  layout.setInnerWidth(1300);
  EXPECT_EQ(spies.fired(), (QStringList{"geometryChanged", "innerWidthChanged"}));
  layout.setInnerWidth(-1);
  // The step from 1300 to -1 has its own notifications; they are dropped here so that the next
  // check sees the step from -1 to -2 alone. That step changes the width but leaves the
  // arrangement as it was.
  spies.clear();
  layout.setInnerWidth(-2);
  EXPECT_EQ(spies.fired(), QStringList{"innerWidthChanged"});
}

// A confirmed agent with a live, fresh, online queue, no command pending and no error. Tests start
// from this state and change one field, so a different pill can be traced to that field.
QueueState agent(QueueSessionState session = {}) {
  QueueState state;
  state.isAgent = true;
  state.hydrated = true;
  state.connection = QueueConnection::live;
  state.stale = false;
  state.online = true;
  state.session = session;
  return state;
}

// An empty `availability` or `loginTime` means the queue has not given one, which the pill treats
// differently from any value: without a login time the clock reads "--:--:--".
QueueSessionState session(const char* status, std::optional<QString> availability,
                          std::optional<WallTime> loginTime) {
  QueueSessionState s;
  s.status = QString::fromLatin1(status);
  s.availability = availability;
  s.loginTime = loginTime;
  return s;
}

// Each row is one queue state with the whole pill expected for it. Several conditions can hold at
// once in the fields, so the rows also fix which message and indicator win over the plain "Live
// queue updates" and its dot.
TEST(QueueSessionPillTest, WhatThePillShowsForEachQueueState) {
  const WallTime now =
      WallTime(std::chrono::sys_days(std::chrono::year(2026) / std::chrono::March / 3)) + 12h;
  // Gives "01:02:03" exactly, because the current time is passed into the view as a fixed value
  // and not read from the clock.
  const WallTime loggedIn = now - (1h + 2min + 3s);
  const auto ready = std::optional<QString>(QStringLiteral("ready"));
  const auto away = std::optional<QString>(QStringLiteral("away"));

  struct Row {
    const char* name;
    QueueState state;
    bool shown;
    bool agentKnown;
    const char* message;  // the checking text while the agent is unknown
    const char* indicator;
    const char* indicatorRole;
    const char* elapsed;
    // A separate on-call label, needed when the agent is on a call without any availability. When
    // the availability is "ready", the ready button itself reads "On Call" and this stays false.
    bool onCallLabel;
    const char* readyLabel;
    const char* awayLabel;
    bool readyEnabled;
    bool awayEnabled;
    bool beginEnabled;
    bool endEnabled;
  };

  QueueState notAgent;
  notAgent.isAgent = false;
  // Left as constructed, so whether the user is an agent is still open. The pill is then shown
  // with a checking text, whereas a definite `false` in `notAgent` hides it.
  QueueState unknown;
  QueueState unknownWithError;
  unknownWithError.error = QStringLiteral("Queue access could not be checked.");
  QueueState stale = agent(session("logged_in", ready, loggedIn));
  stale.stale = true;
  QueueState offline = agent(session("logged_in", ready, loggedIn));
  offline.online = false;
  QueueState pending = agent(session("logged_in", ready, loggedIn));
  // The away command has been sent but not confirmed. The buttons are all disabled until the
  // answer comes, so no second change can be started meanwhile.
  pending.pending = QueueCommand::away;
  QueueState failed = agent(session("logged_in", away, loggedIn));
  failed.error = QStringLiteral("The queue refused the change.");
  QueueState reconnecting = agent(session("logged_in", ready, loggedIn));
  reconnecting.connection = QueueConnection::reconnecting;

  // The button of the current availability is disabled and the other one enabled: "ready" offers
  // away, "away" offers ready, and a call without availability offers both. Begin is enabled for
  // the agent who is not logged in; stale, offline and pending states disable all four buttons.
  const Row rows[] = {
      {"not an agent", notAgent, false, false, "", "", "", "--:--:--", false, "", "", false, false,
       false, false},
      {"agent unknown", unknown, true, false, "Checking queue access…", "", "", "--:--:--", false,
       "", "", false, false, false, false},
      {"agent unknown with error", unknownWithError, true, false,
       "Queue access could not be checked.", "", "", "--:--:--", false, "", "", false, false, false,
       false},
      {"inactive", agent(session("not_logged_in", std::nullopt, std::nullopt)), true, true,
       "Live queue updates", "dot", "textMuted", "--:--:--", false, "", "", false, false, true,
       false},
      {"ready", agent(session("logged_in", ready, loggedIn)), true, true, "Live queue updates",
       "dot", "success", "01:02:03", false, "Ready", "Away", false, true, false, true},
      {"away", agent(session("logged_in", away, loggedIn)), true, true, "Live queue updates", "dot",
       "warning", "01:02:03", false, "Ready", "Away", true, false, false, true},
      {"on a call, ready", agent(session("on_a_call", ready, loggedIn)), true, true,
       "Live queue updates", "dot", "accent", "01:02:03", false, "On Call", "Away", false, true,
       false, true},
      {"on a call, no availability", agent(session("on_a_call", std::nullopt, loggedIn)), true,
       true, "Live queue updates", "dot", "accent", "01:02:03", true, "Ready", "Away", true, true,
       false, true},
      {"stale", stale, true, true, "Refreshing queue status…", "spinner", "accent", "01:02:03",
       false, "Ready", "Away", false, false, false, false},
      {"offline", offline, true, true, "Offline — queue changes are unavailable.", "dot", "success",
       "01:02:03", false, "Ready", "Away", false, false, false, false},
      // The queue's own rule (canAct) decides the buttons, whatever the connection.
      {"reconnecting", reconnecting, true, true, "Live updates reconnecting", "sync", "success",
       "01:02:03", false, "Ready", "Away", false, true, false, true},
      {"pending", pending, true, true, "Waiting for server confirmation", "spinner", "accent",
       "01:02:03", false, "Ready", "Away", false, false, false, false},
      {"error", failed, true, true, "The queue refused the change.", "error", "onDangerSoft",
       "01:02:03", false, "Ready", "Away", true, false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QueueSessionPillView view = queueSessionPillView(row.state, now);
    EXPECT_EQ(view.shown, row.shown);
    EXPECT_EQ(view.agentKnown, row.agentKnown);
    // While the agent is not known the view has no session to describe, so the row's remaining
    // columns are placeholders and are not compared.
    if (!row.agentKnown) {
      EXPECT_EQ(view.checkingText, QString::fromUtf8(row.message));
      continue;
    }
    EXPECT_EQ(view.message, QString::fromUtf8(row.message));
    EXPECT_EQ(view.indicator, QString::fromLatin1(row.indicator));
    EXPECT_EQ(view.indicatorRole, QString::fromLatin1(row.indicatorRole));
    EXPECT_EQ(view.elapsed, QString::fromLatin1(row.elapsed));
    // Not a column of the table: the clock is muted exactly when the session is not active, so the
    // two fields of the view are checked against each other.
    EXPECT_EQ(view.elapsedMuted, !view.active);
    EXPECT_EQ(view.onCallLabel, row.onCallLabel);
    EXPECT_EQ(view.ready.label, QString::fromLatin1(row.readyLabel));
    EXPECT_EQ(view.away.label, QString::fromLatin1(row.awayLabel));
    EXPECT_EQ(view.ready.enabled, row.readyEnabled);
    EXPECT_EQ(view.away.enabled, row.awayEnabled);
    EXPECT_EQ(view.beginEnabled, row.beginEnabled);
    EXPECT_EQ(view.endEnabled, row.endEnabled);
  }
}

// The selected button has a text role and a fill role; the other is muted with an empty fill role.
// On a call the two roles differ: the text turns to "accent" while the fill stays "success", the
// colour of the ready choice underneath.
TEST(QueueSessionPillTest, ButtonColoursFollowTheSelection) {
  const WallTime now =
      WallTime(std::chrono::sys_days(std::chrono::year(2026) / std::chrono::March / 3));
  QueueSessionPillView away =
      queueSessionPillView(agent(session("logged_in", QStringLiteral("away"), now - 5s)), now);
  EXPECT_TRUE(away.away.selected);
  EXPECT_EQ(away.away.textRole, "warning");
  EXPECT_EQ(away.away.fillRole, "warning");
  EXPECT_FALSE(away.ready.selected);
  EXPECT_EQ(away.ready.textRole, "textMuted");
  EXPECT_EQ(away.ready.fillRole, "");

  QueueSessionPillView onCall =
      queueSessionPillView(agent(session("on_a_call", QStringLiteral("ready"), now - 5s)), now);
  EXPECT_EQ(onCall.ready.label, "On Call");
  EXPECT_EQ(onCall.ready.textRole, "accent");
  EXPECT_EQ(onCall.ready.fillRole, "success");

  QueueSessionPillView ready =
      queueSessionPillView(agent(session("logged_in", QStringLiteral("ready"), now - 5s)), now);
  EXPECT_EQ(ready.ready.textRole, "success");

  // A login time in the future reads zero; a hundred hours are not capped.
  EXPECT_EQ(queueSessionPillView(agent(session("logged_in", std::nullopt, now + 30s)), now).elapsed,
            "00:00:00");
  // Two digits are the minimum for the hours, not the limit, so 100 hours widen the field instead
  // of wrapping or stopping at 99.
  EXPECT_EQ(
      queueSessionPillView(agent(session("logged_in", std::nullopt, now - 100h)), now).elapsed,
      "100:00:00");
  // An error announces itself.
  QueueState failed = agent(session("logged_in", std::nullopt, now));
  // The wording does not matter here: having an error is what raises the alert, and the plain
  // agent below has none.
  failed.error = QStringLiteral("x");
  EXPECT_TRUE(queueSessionPillView(failed, now).alert);
  EXPECT_FALSE(queueSessionPillView(agent(), now).alert);
}

}  // namespace
}  // namespace quillmarsh
