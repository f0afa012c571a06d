// LocalCallNotificationService over the real freedesktop client, against a Notifications double
// on a private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QTemporaryDir>
#include <QTest>

#include "core/diagnostics/app_log.h"
#include "features/voice/data/call_notification_wire_format.h"
#include "features/voice/data/local_call_notification_service.h"
#include "quillmarsh/notifications/freedesktop_notifications.h"
#include "quillmarsh/testing/notifications_double.h"
#include "quillmarsh/testing/wait_for.h"

namespace quillmarsh {
namespace {

using quillmarsh::testing::NotificationsDouble;
using quillmarsh::testing::NotifyCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Type = CallNotificationActionType;

// The key that pressing Answer for this call sends back. Tests feed it to the double or compare it
// with the first action of a toast.
QString answerKey(const QString& id) {
  return CallNotificationWireFormat::encodeWindowsAction(Type::answer, id);
}

// Each test gets its own clock, log, double and service. The service is built before SetUp runs,
// but the double stays off the bus until startServer, so a test can meet a missing server first.
// Members are destroyed in reverse order: the service goes before the log it was given, and the
// log before its clock and directory. Signals from the service are collected in actions and
// closings.
class LocalCallNotificationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without a bus address no test
    // goes on to use the client.
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        << "this test needs a private session bus (LABELS session_bus)";
    QObject::connect(service.get(), &CallNotificationService::actions,
                     [this](const CallNotificationAction& action) { actions.push_back(action); });
    QObject::connect(service.get(), &CallNotificationService::actionsClosed,
                     [this] { ++closings; });
  }

  void startServer() { ASSERT_TRUE(server.start()) << "the double could not take its name"; }

  // Turns the event loop until the task ends and lets its exception out, which the EXPECT_THROW
  // checks rely on.
  void run(QCoro::Task<> task) { testing::waitFor(std::move(task)); }

  // Used before checking that no further action arrived. It reaches the double as one more call,
  // which a test comparing calls() must add.
  void roundTrip() { ASSERT_TRUE(server.roundTrip()); }

  int warnings(const char* operation) {
    int n = 0;
    for (const AppLogEntry& entry : log.entries()) {
      n += entry.level() == LogSeverity::warning && entry.source() == LogSource::notifications &&
           entry.operation() == QString::fromLatin1(operation);
    }
    return n;
  }

  // Needs at least one notification, since back() on an empty list is undefined. After another
  // notify it gives the newer one, so tests keep an earlier id in a local.
  const NotifyCall& lastNotify() const { return server.notifications().back(); }

  FakeClock clock;
  QTemporaryDir support;
  AppLog log{AppLogOptions{&clock, support.path()}};
  NotificationsDouble server;
  std::unique_ptr<LocalCallNotificationService> service =
      std::make_unique<LocalCallNotificationService>(LocalCallNotificationServiceOptions{
          .client = std::make_unique<FreedesktopNotifications>(), .log = &log});
  std::vector<CallNotificationAction> actions;
  int closings = 0;
};

TEST_F(LocalCallNotificationServiceTest, ShowsASilentIncomingCallToastWithAnswerAndDecline) {
  startServer();
  run(service->initialize());
  EXPECT_TRUE(service->isActive());
  run(service->showIncomingCall("c1", "  Ann Lee ", " +15550100 "));
  ASSERT_EQ(server.notifications().size(), 1);
  const NotifyCall& call = lastNotify();
  EXPECT_EQ(call.appName, QStringLiteral("Quillmarsh"));
  EXPECT_EQ(call.summary, QStringLiteral("Incoming Call"));
  EXPECT_EQ(call.body, QStringLiteral("Call from Ann Lee\n+15550100"));
  // Actions are a flat list in which each key is followed by its label. The key carries the action
  // and the call id as JSON, so a press can be tied to its call.
  EXPECT_THAT(
      call.actions,
      ElementsAre(QStringLiteral(R"({"action":"quillmarsh.incoming-call.answer","callId":"c1"})"),
                  "Answer",
                  QStringLiteral(R"({"action":"quillmarsh.incoming-call.decline","callId":"c1"})"),
                  "Decline"));
  // In the desktop notification protocol urgency 2 is critical, and the expiry of 0 checked below
  // keeps the toast up until it is closed, as a ringing call needs.
  EXPECT_EQ(call.hints.value("urgency").value<uchar>(), 2);
  EXPECT_EQ(call.hints.value("suppress-sound"), QVariant(true));
  EXPECT_EQ(call.expireTimeout, 0);
}

TEST_F(LocalCallNotificationServiceTest, CallerTexts) {
  struct Case {
    const char* name;
    const char* number;
    const char* text;
  };
  // Blank counts as missing: a name of spaces and a tab becomes Unknown, while a blank number
  // drops the second line together with its line break.
  for (const Case& c :
       {Case{"Ann", "+1 555", "Call from Ann\n+1 555"},
        Case{"", "+15550100", "Call from Unknown\n+15550100"},
        Case{" \t ", "+15550100", "Call from Unknown\n+15550100"}, Case{"Ann", "", "Call from Ann"},
        Case{"Ann", "  ", "Call from Ann"}, Case{"", "", "Call from Unknown"}}) {
    EXPECT_EQ(LocalCallNotificationService::callerDetails(c.name, c.number),
              QString::fromUtf8(c.text))
        << c.name << "|" << c.number;
  }
}

TEST_F(LocalCallNotificationServiceTest, AShowDismissedBeforeItRanShowsNothing) {
  startServer();
  // A QCoro task runs at once up to its first suspension, so the call id is set before the event
  // loop turns. Both tasks are held and waited for only afterwards; by then the dismissal has
  // cleared the id, and the queued show finds its call no longer current.
  QCoro::Task<> show = service->showIncomingCall("c1", "Ann", "+1");
  EXPECT_EQ(service->currentCallId(), QStringLiteral("c1"));  // recorded before it queued
  QCoro::Task<> dismiss = service->dismissIncomingCall();
  EXPECT_EQ(service->currentCallId(), std::nullopt);
  run(std::move(show));
  run(std::move(dismiss));
  EXPECT_THAT(server.notifications(), IsEmpty());
}

TEST_F(LocalCallNotificationServiceTest, AShowOvertakenByAnotherShowsTheLaterCaller) {
  startServer();
  // The second call replaces a as the current one before either queued show has run, so the first
  // shows nothing and only b reaches the server.
  QCoro::Task<> first = service->showIncomingCall("a", "Ann", "+1");
  QCoro::Task<> second = service->showIncomingCall("b", "Bob", "+2");
  run(std::move(first));
  run(std::move(second));
  ASSERT_EQ(server.notifications().size(), 1);
  EXPECT_EQ(lastNotify().body, QStringLiteral("Call from Bob\n+2"));
  EXPECT_EQ(lastNotify().actions.value(0), answerKey("b"));
}

TEST_F(LocalCallNotificationServiceTest, UpdatesOnlyTheCurrentCallsToast) {
  startServer();
  run(service->showIncomingCall("c1", "", "+15550100"));
  const uint id = lastNotify().id;
  run(service->updateIncomingCall("other", "Eve", "+15550100"));
  EXPECT_EQ(server.notifications().size(), 1);

  run(service->updateIncomingCall("c1", "Ann Lee", "+15550100"));
  ASSERT_EQ(server.notifications().size(), 2);
  // Passing the earlier id makes the server change that toast in place instead of adding a second
  // one.
  EXPECT_EQ(lastNotify().replacesId, id);
  EXPECT_EQ(lastNotify().body, QStringLiteral("Call from Ann Lee\n+15550100"));
}

TEST_F(LocalCallNotificationServiceTest, AnUpdateDoesNotInitialiseAndFailsBeforeIt) {
  // No server: the show's initialisation fails, its call stays the current one.
  EXPECT_THROW(run(service->showIncomingCall("c1", "Ann", "+1")), NotificationsError);
  EXPECT_EQ(service->currentCallId(), QStringLiteral("c1"));
  startServer();
  // The double now answers, but an update does not initialise: it throws by itself, and the zero
  // calls below show that nothing was sent.
  EXPECT_THROW(run(service->updateIncomingCall("c1", "Ann Lee", "+1")), NotificationsError);
  EXPECT_EQ(server.calls(), 0);
  run(service->updateIncomingCall("other", "Ann Lee", "+1"));  // not current: nothing to fail
}

TEST_F(LocalCallNotificationServiceTest, DismissingRemovesTheToast) {
  startServer();
  run(service->dismissIncomingCall());  // never initialised: nothing to remove
  EXPECT_EQ(server.calls(), 0);
  run(service->showIncomingCall("c1", "Ann", "+1"));
  run(service->dismissIncomingCall());
  EXPECT_THAT(server.closed(), ElementsAre(lastNotify().id));
}

TEST_F(LocalCallNotificationServiceTest, DeliversOnlyPressedButtonsOfItsOwnToast) {
  startServer();
  run(service->showIncomingCall("c1", "Ann", "+1"));
  const uint id = lastNotify().id;
  server.invokeAction(id, "default");             // the toast itself was clicked
  server.invokeAction(id + 50, answerKey("c1"));  // not ours
  server.invokeAction(id, QStringLiteral("{not json"));
  server.invokeAction(
      id, QStringLiteral(R"({"action":"quillmarsh.incoming-call.answer","callId":" "})"));
  server.invokeAction(
      id, QStringLiteral(R"({"action":"quillmarsh.incoming-call.decline","callId":"  c1 "})"));
  // Signals from one sender arrive in order, so once the last press is delivered the four before
  // it have been handled. Its padded id is trimmed to c1, and it must be the only action.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !actions.empty(); }, 5000));
  roundTrip();
  EXPECT_THAT(actions, ElementsAre(CallNotificationAction{Type::decline, "c1"}));
}

TEST_F(LocalCallNotificationServiceTest, AFailedInitialisationIsRetriedByTheNextShow) {
  EXPECT_THROW(run(service->showIncomingCall("c1", "Ann", "+1")), NotificationsError);
  EXPECT_EQ(warnings("local_call_notification_service._ensureInitialized"), 1);
  EXPECT_FALSE(service->isActive());
  run(service->dismissIncomingCall());  // initialisation was forgotten: nothing to wait for

  startServer();
  run(service->showIncomingCall("c2", "Bob", "+2"));
  EXPECT_TRUE(service->isActive());
  ASSERT_EQ(server.notifications().size(), 1);
  EXPECT_EQ(lastNotify().body, QStringLiteral("Call from Bob\n+2"));
  // The failed attempt found no server to ask, so only the retry counts; c3 then reuses the
  // finished initialisation.
  EXPECT_EQ(server.capabilityCalls(), 1);
  run(service->showIncomingCall("c3", "Cy", "+3"));
  EXPECT_EQ(server.capabilityCalls(), 1);  // once
}

TEST_F(LocalCallNotificationServiceTest, AfterDisposeNothingRunsAndNoActionArrives) {
  startServer();
  run(service->showIncomingCall("c1", "Ann", "+1"));
  const uint id = lastNotify().id;
  run(service->dispose());
  EXPECT_THAT(server.closed(), ElementsAre(id));
  EXPECT_FALSE(service->isActive());
  EXPECT_EQ(closings, 1);

  const int calls = server.calls();
  run(service->showIncomingCall("c2", "Bob", "+2"));
  run(service->updateIncomingCall("c2", "Bob", "+2"));
  run(service->dismissIncomingCall());
  run(service->dispose());
  EXPECT_EQ(service->currentCallId(), std::nullopt);
  server.invokeAction(id, answerKey("c1"));
  roundTrip();
  EXPECT_EQ(server.calls(), calls + 1);  // the round trip only
  EXPECT_THAT(actions, IsEmpty());
  EXPECT_EQ(closings, 1);
}

TEST_F(LocalCallNotificationServiceTest, DisposeWaitsForQueuedWork) {
  startServer();
  QCoro::Task<> show = service->showIncomingCall("c1", "Ann", "+1");
  // Called while the show is still queued: the show must end without a toast, yet dispose has to
  // wait for it before closing.
  QCoro::Task<> dispose = service->dispose();
  run(std::move(show));
  run(std::move(dispose));
  // The queued show ran but found the service disposed; the initialisation it started was
  // waited for and the toasts removed.
  EXPECT_THAT(server.notifications(), IsEmpty());
  EXPECT_EQ(server.capabilityCalls(), 1);
  EXPECT_EQ(closings, 1);
}

TEST_F(LocalCallNotificationServiceTest, ACallersMarkupReachesAMarkupServerAsText) {
  struct Case {
    QStringList capabilities;
    const char* body;
  };
  for (const Case& c :
       {Case{{"actions", "body", "body-markup"}, "Call from &lt;b&gt;Eve&lt;/b&gt; &amp; Co\n+1"},
        Case{{"actions", "body"}, "Call from <b>Eve</b> & Co\n+1"}}) {
    SCOPED_TRACE(c.capabilities.join(',').toStdString());
    server.options().capabilities = c.capabilities;
    startServer();
    // Capabilities are asked for once per service, so the fixture's own would keep the first
    // round's answer; a new service reads the changed list. With body-markup the caller's angle
    // brackets and ampersand become entities, without it the text goes out unchanged.
    LocalCallNotificationService toasts(
        {.client = std::make_unique<FreedesktopNotifications>(), .log = &log});
    run(toasts.showIncomingCall("c1", "<b>Eve</b> & Co", "+1"));
    EXPECT_EQ(lastNotify().body, QString::fromUtf8(c.body));
    run(toasts.dispose());
  }
}

}  // namespace
}  // namespace quillmarsh
