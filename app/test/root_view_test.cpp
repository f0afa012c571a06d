// The root view's state over a real session controller (the account layer against the local
// platform, doubles of the voice service, the queue and the conference): the view switch's keys,
// the session state the phone-link coordinator learns, and the wake-up calls on resume.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <chrono>

#include "app.h"
#include "core/platform/external_dial_coordinator.h"
#include "features/auth/presentation/login_desktop/login_desktop.h"
#include "quillmarsh/testing/notify_spies.h"
#include "session_controller_test_support.h"

namespace quillmarsh {
namespace {

using testing::SessionWorld;

struct RootView {
  explicit RootView(SessionWorld& world)
      : coordinator({.clock = &world.env.clock, .journal = world.env.journal.get()}) {
    state.setExternalDial(&coordinator);
    state.setController(world.controller.get());
    session.setController(world.controller.get());
  }
  ExternalDialCoordinator coordinator;
  SoftphoneAppState state;
  DesktopSession session;
};

TEST(DesktopSessionTest, KeysFollowTheStatusWithOneSignInItemAcrossAFailedAttempt) {
  SessionWorld world;
  RootView root(world);
  EXPECT_EQ(root.session.key(), QStringLiteral("restoring-session"));
  testing::awaitTask(world.controller->initialize());
  EXPECT_EQ(root.session.key(), QStringLiteral("login-desktop"));

  QSignalSpy keys(&root.session, &DesktopSession::keyChanged);
  EXPECT_THROW(testing::awaitTask(world.controller->signIn({"ada", "wrong", "Quillmarsh Demo"})),
               std::exception);
  EXPECT_EQ(world.controller->status(), SessionStatus::signedOut);
  // signedOut → signingIn → signedOut: the same sign-in item throughout.
  EXPECT_EQ(keys.count(), 0);
  EXPECT_EQ(root.session.key(), QStringLiteral("login-desktop"));

  testing::awaitTask(world.controller->signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}));
  EXPECT_EQ(root.session.key(), QStringLiteral("softphone-desktop"));
  EXPECT_EQ(keys.count(), 1);
  // The sign-in screen's operations reach the controller; the remembered login rides along.
  const auto operations = root.session.loginOperations().value<LoginDesktopOperations>();
  EXPECT_TRUE(operations.onSignIn && operations.onClearRememberedLogin &&
              operations.onRequestPasswordRecovery);
}

TEST(SoftphoneAppStateTest, TheCoordinatorLearnsTheSessionAndASignOutDropsAPendingLink) {
  SessionWorld world;
  RootView root(world);
  world.signIn();
  ASSERT_TRUE(world.until([&] { return root.coordinator.signedIn(); }));
  root.coordinator.receive(QStringLiteral("link-1"), QStringLiteral("tel:1002"),
                           world.env.clock.now());
  ASSERT_TRUE(world.until([&] { return root.coordinator.hasPendingCall(); }));
  // No dialer is bound here: the link waits for the phone.
  EXPECT_FALSE(root.coordinator.canDial());
  // A link of another phone system is refused against the session's realm.
  root.coordinator.cancel();
  root.coordinator.receive(QStringLiteral("link-2"),
                           QStringLiteral("tel:1002;phone-context=elsewhere.example"),
                           world.env.clock.now());
  ASSERT_TRUE(world.until([&] { return !root.coordinator.message().value_or("").isEmpty(); }));
  EXPECT_EQ(root.coordinator.messageText(),
            QStringLiteral("This phone link belongs to a different phone system."));

  root.coordinator.cancel();
  root.coordinator.receive(QStringLiteral("link-3"), QStringLiteral("tel:1003"),
                           world.env.clock.now());
  ASSERT_TRUE(world.until([&] { return root.coordinator.hasPendingCall(); }));
  testing::awaitTask(world.controller->signOut());
  EXPECT_TRUE(world.until([&] { return !root.coordinator.hasPendingCall(); }));
  EXPECT_FALSE(root.coordinator.signedIn());
}

TEST(SoftphoneAppStateTest, EachResumeWakesTheConnectionsOnceAndOtherNoticesNothing) {
  SessionWorld world;
  RootView root(world);
  world.signIn();
  const int resumes = world.queue.count("handleResume");
  const std::size_t refreshes = world.refreshes();

  root.state.handleApplicationState(Qt::ApplicationInactive);
  root.state.handleApplicationState(Qt::ApplicationHidden);
  world.settle();
  EXPECT_EQ(world.queue.count("handleResume"), resumes);
  EXPECT_EQ(world.refreshes(), refreshes);

  // A lost connection nobody has announced: only the supervisor's look on resume finds it.
  const int reconnects = world.voice.count("reconnect");
  world.voice.blockSignals(true);
  world.voice.publish({.transport = VoiceTransportPhase::disconnected});
  world.voice.blockSignals(false);

  root.state.handleApplicationState(Qt::ApplicationActive);
  // Before the refresh has had a turn of the loop: the supervisor has already looked.
  world.env.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(world.voice.count("reconnect"), reconnects + 1);
  EXPECT_EQ(world.queue.count("handleResume"), resumes + 1);
  EXPECT_TRUE(world.refreshed(refreshes + 1));
  world.settle();
  EXPECT_EQ(world.refreshes(), refreshes + 1);
}

TEST(SoftphoneAppStateTest, TheCoordinatorLearnsTheRegistrationAndACallInProgress) {
  SessionWorld world;
  RootView root(world);
  world.signIn();
  const QObject dialer;
  root.coordinator.bindDialer(&dialer, [](const QString&) {});
  EXPECT_FALSE(root.coordinator.canDial());

  world.voice.publish({.registration = VoiceRegistrationPhase::registered,
                       .transport = VoiceTransportPhase::connected});
  EXPECT_TRUE(world.until([&] { return root.coordinator.canDial(); }));

  VoiceCall call;
  call.id = QStringLiteral("call-1");
  call.number = QStringLiteral("1002");
  call.phase = VoiceCallPhase::active;
  world.voice.publish({.currentCall = call});
  EXPECT_FALSE(root.coordinator.canDial());
  root.coordinator.receive(QStringLiteral("link-busy"), QStringLiteral("tel:1003"),
                           world.env.clock.now());
  EXPECT_TRUE(world.until([&] { return root.coordinator.message().has_value(); }));
  EXPECT_EQ(root.coordinator.messageText(),
            QStringLiteral("Another call is in progress. Finish it before using a phone link."));
  EXPECT_FALSE(root.coordinator.hasPendingCall());
  root.coordinator.unbindDialer(&dialer);
}

TEST(SoftphoneAppStateTest, TheAppearanceChoosesTheTheme) {
  SessionWorld world;
  RootView root(world);
  world.signIn();
  testing::awaitTask(world.controller->setAppearance(AppAppearance::dark));
  EXPECT_TRUE(root.state.dark());
  testing::awaitTask(world.controller->setAppearance(AppAppearance::light));
  EXPECT_FALSE(root.state.dark());
  // "auto" without a desktop preference: light.
  testing::awaitTask(world.controller->setAppearance(AppAppearance::auto_));
  EXPECT_FALSE(root.state.dark());

  // Only a change of the theme itself is announced: not another appearance that reads the same,
  // nor any other change of the session.
  testing::NotifySpies spies(&root.state);
  world.voice.publish({.registration = VoiceRegistrationPhase::unregistered});
  testing::awaitTask(world.controller->setAppearance(AppAppearance::light));
  EXPECT_EQ(spies.fired(), QStringList{});
  testing::awaitTask(world.controller->setAppearance(AppAppearance::dark));
  EXPECT_EQ(spies.fired(), QStringList{"darkChanged"});
  EXPECT_EQ(spies.count("darkChanged"), 1);
}

TEST(DesktopSessionTest, TheSignInScreensOperationsAreAnnouncedOnlyWhenWhatTheyCarryChanged) {
  SessionWorld world;
  RootView root(world);
  testing::awaitTask(world.controller->initialize());
  testing::NotifySpies spies(&root.session);
  ASSERT_EQ(spies.all(), (QStringList{"controllerChanged", "keyChanged", "loginOperationsChanged"}));
  // The session's changes while signed out (the voice service's among them) carry nothing new.
  world.voice.publish({.registration = VoiceRegistrationPhase::unregistered});
  EXPECT_THROW(testing::awaitTask(world.controller->signIn({"ada", "wrong", "Quillmarsh Demo"})),
               std::exception);
  EXPECT_EQ(spies.fired(), QStringList{});
  // A remembered login does.
  testing::awaitTask(world.controller->signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}, true));
  EXPECT_EQ(spies.count("loginOperationsChanged"), 1);
  EXPECT_EQ(spies.count("keyChanged"), 1);
}

}  // namespace
}  // namespace quillmarsh
