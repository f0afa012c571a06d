// FreedesktopNotifications against a Notifications double on a private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QTest>

#include "quillmarsh/notifications/freedesktop_notifications.h"
#include "quillmarsh/testing/notifications_double.h"
#include "quillmarsh/testing/wait_for.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using quillmarsh::testing::NotificationsDouble;
using quillmarsh::testing::NotifyCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets each field away from its default, so that a value lost on the way to the server shows up in
// the checks. The body can be chosen, as several tests vary it.
NotificationRequest incomingCall(QString body = QStringLiteral("Call from Ann\n+15550100")) {
  return {.id = 1001,
          .title = QStringLiteral("Incoming Call"),
          .body = std::move(body),
          .payload = QStringLiteral("call-1"),
          .actions = {{QStringLiteral("answer-key"), QStringLiteral("Answer")},
                      {QStringLiteral("decline-key"), QStringLiteral("Decline")}},
          .urgency = NotificationUrgency::critical,
          .silent = true,
          .persistent = true,
          .category = QStringLiteral("call.incoming")};
}

// Holds the server double, the client and the responses received so far. The double is not started
// by SetUp: a test does that itself, which lets some set its options first or try the client with
// no server at all.
class FreedesktopNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        << "this test needs a private session bus (LABELS session_bus)";
  }

  // A failed assertion leaves only this helper, not the calling test, but the test is still marked
  // as failed.
  void startServer() { ASSERT_TRUE(server.start()) << "the double could not take its name"; }

  // An exception from the client passes through to the caller, which the tests of failing
  // initialisation rely on.
  void initialize() {
    testing::waitFor(toasts->initialize(
        {.applicationName = QStringLiteral("Quillmarsh")},
        [this](const NotificationResponse& response) { responses.push_back(response); }));
  }

  // Called before checking that something did not happen, where there is no event to wait for.
  void roundTrip() { ASSERT_TRUE(server.roundTrip()); }

  // Needs at least one recorded call, since back() on an empty list is undefined.
  const NotifyCall& lastNotify() const { return server.notifications().back(); }

  NotificationsDouble server;
  std::unique_ptr<FreedesktopNotifications> toasts =
      std::make_unique<FreedesktopNotifications>(FreedesktopNotificationsOptions{});
  std::vector<NotificationResponse> responses;
};

TEST_F(FreedesktopNotificationsTest, ShowsASilentCriticalToastWithTwoActionsThatNeverExpires) {
  startServer();
  initialize();
  EXPECT_EQ(server.capabilityCalls(), 1);
  EXPECT_THAT(toasts->capabilities(), ElementsAre("actions", "body"));
  testing::waitFor(toasts->show(incomingCall()));

  // Stops the test if there is no call, because the next line would read the last one.
  ASSERT_EQ(server.notifications().size(), 1);
  const NotifyCall& call = lastNotify();
  EXPECT_EQ(call.appName, QStringLiteral("Quillmarsh"));
  EXPECT_EQ(call.replacesId, 0u);
  EXPECT_EQ(call.summary, QStringLiteral("Incoming Call"));
  EXPECT_EQ(call.body, QStringLiteral("Call from Ann\n+15550100"));
  EXPECT_THAT(call.actions, ElementsAre("answer-key", "Answer", "decline-key", "Decline"));
  // The type is checked apart from the value: reading 2 out of the variant would also work with an
  // int, which is not what the interface asks for.
  EXPECT_EQ(call.hints.value("urgency").metaType(), QMetaType::fromType<uchar>());
  EXPECT_EQ(call.hints.value("urgency").value<uchar>(), 2);
  EXPECT_EQ(call.hints.value("suppress-sound"), QVariant(true));
  EXPECT_EQ(call.hints.value("category"), QVariant(QStringLiteral("call.incoming")));
  // This is what persistent turns into; without it the value would be -1.
  EXPECT_EQ(call.expireTimeout, 0);
  EXPECT_EQ(toasts->serverIdOf(1001), call.id);
}

TEST_F(FreedesktopNotificationsTest, ShowingAgainAndUpdatingReplaceTheServersToast) {
  startServer();
  initialize();
  testing::waitFor(toasts->show(incomingCall()));
  // Copied as a number, because the last call is a different one after the next show.
  const uint first = lastNotify().id;
  testing::waitFor(toasts->show(incomingCall(QStringLiteral("Call from Bob"))));
  EXPECT_EQ(lastNotify().replacesId, first);

  EXPECT_EQ(testing::waitFor(toasts->updateBody(1001, QStringLiteral("Call from Bob Smith"))),
            NotificationUpdateResult::updated);
  const NotifyCall& update = lastNotify();
  EXPECT_EQ(update.replacesId, first);
  EXPECT_EQ(update.body, QStringLiteral("Call from Bob Smith"));
  // The interface has no call for changing just the body, so the update sends the stored request
  // again in full. Title, actions and expiry must come through unchanged.
  EXPECT_EQ(update.summary, QStringLiteral("Incoming Call"));
  EXPECT_THAT(update.actions, ElementsAre("answer-key", "Answer", "decline-key", "Decline"));
  EXPECT_EQ(update.expireTimeout, 0);

  const auto sent = server.notifications().size();
  // No toast 7 was shown, so the answer comes from the client's own map and the number of calls
  // stays the same.
  EXPECT_EQ(testing::waitFor(toasts->updateBody(7, QStringLiteral("other"))),
            NotificationUpdateResult::notFound);
  EXPECT_EQ(server.notifications().size(), sent);
}

TEST_F(FreedesktopNotificationsTest, NothingButInitialisingWorksBeforeIt) {
  // With the server running, the exceptions can only come from the missing initialisation, not
  // from a call that nobody answers.
  startServer();
  EXPECT_THROW(testing::waitFor(toasts->show(incomingCall())), NotificationsError);
  EXPECT_THROW(testing::waitFor(toasts->updateBody(1001, QStringLiteral("x"))), NotificationsError);
  EXPECT_THAT(server.notifications(), IsEmpty());
}

TEST_F(FreedesktopNotificationsTest, BodiesAreEscapedOnlyForServersThatReadMarkup) {
  struct Case {
    QStringList capabilities;
    QString sent;
  };
  // Contains all three characters that get escaped. The first three servers must receive "<b>" as
  // "&lt;b&gt;" and "&" as "&amp;"; the last one, naming no markup capability, gets the text as it
  // is.
  const QString body = QStringLiteral("Call from <b>Eve</b> & Co");
  for (const Case& c :
       {Case{{"actions", "body", "body-markup"}, "Call from &lt;b&gt;Eve&lt;/b&gt; &amp; Co"},
        Case{{"body", "body-hyperlinks"}, "Call from &lt;b&gt;Eve&lt;/b&gt; &amp; Co"},
        Case{{"body", "body-images"}, "Call from &lt;b&gt;Eve&lt;/b&gt; &amp; Co"},
        Case{{"actions", "body"}, body}}) {
    SCOPED_TRACE(c.capabilities.join(',').toStdString());
    server.options().capabilities = c.capabilities;
    startServer();
    // Needs a new client for each case: one already initialised would keep the capabilities of the
    // case before.
    toasts = std::make_unique<FreedesktopNotifications>();
    initialize();
    testing::waitFor(toasts->show(incomingCall(body)));
    EXPECT_EQ(lastNotify().body, c.sent);
    // Updating with the same text must give the same result, which shows that this path escapes
    // too, and only once.
    EXPECT_EQ(testing::waitFor(toasts->updateBody(1001, body)), NotificationUpdateResult::updated);
    EXPECT_EQ(lastNotify().body, c.sent);
  }
}

TEST_F(FreedesktopNotificationsTest, OnlyActionsOnHeldToastsAreResponses) {
  startServer();
  initialize();
  testing::waitFor(toasts->show(incomingCall()));
  const uint id = lastNotify().id;

  // The signal arrives through the event loop, so the test waits for the response. It carries the
  // application's number 1001 and the payload, neither of which is part of the signal.
  server.invokeAction(id, QStringLiteral("answer-key"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return responses.size() == 1; }, 5000));
  EXPECT_EQ(responses[0].id, 1001);
  EXPECT_EQ(responses[0].kind, NotificationResponseKind::action);
  EXPECT_EQ(responses[0].actionKey, QStringLiteral("answer-key"));
  EXPECT_EQ(responses[0].payload, QStringLiteral("call-1"));

  // A click on the toast itself: the kind is body, and the key is not passed on.
  server.invokeAction(id, QStringLiteral("default"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return responses.size() == 2; }, 5000));
  EXPECT_EQ(responses[1].kind, NotificationResponseKind::body);
  EXPECT_EQ(responses[1].actionKey, std::nullopt);

  // Sent one after another without waiting. The closing lies before the last action, so by then
  // the entry is gone and neither action may add a third response.
  server.invokeAction(id + 100, QStringLiteral("answer-key"));  // not ours
  server.emitClosed(id);
  server.invokeAction(id, QStringLiteral("decline-key"));  // closed: no longer held
  roundTrip();
  EXPECT_EQ(responses.size(), 2u);
  EXPECT_EQ(toasts->serverIdOf(1001), 0u);
  // After the closing, the update finds no entry and reports that rather than creating a new
  // toast.
  EXPECT_EQ(testing::waitFor(toasts->updateBody(1001, QStringLiteral("late"))),
            NotificationUpdateResult::notFound);
}

TEST_F(FreedesktopNotificationsTest, CancelAllClosesEveryHeldToast) {
  startServer();
  initialize();
  testing::waitFor(toasts->show(incomingCall()));
  NotificationRequest other = incomingCall(QStringLiteral("other"));
  // Needs a number of its own; with 1001 again it would replace the first toast and leave one to
  // close.
  other.id = 2;
  testing::waitFor(toasts->show(other));
  const uint first = server.notifications()[0].id;
  const uint second = server.notifications()[1].id;
  testing::waitFor(toasts->cancelAll());
  // Order is left open on purpose: the client goes through its map by application id and so closes
  // 2 before 1001, the reverse of how they were shown.
  EXPECT_THAT(server.closed(), ::testing::UnorderedElementsAre(first, second));
  // The first call emptied the map, so this one has nothing to send and the count stays at two.
  testing::waitFor(toasts->cancelAll());
  EXPECT_EQ(server.closed().size(), 2);
}

TEST_F(FreedesktopNotificationsTest, AFailedInitialisationIsTriedAgain) {
  // The signals are connected by this attempt, and the capability question is what fails. The
  // second attempt therefore only has to repeat the question.
  EXPECT_THROW(initialize(), NotificationsError);  // nobody owns the name yet
  startServer();
  initialize();
  EXPECT_TRUE(toasts->initialized());
  testing::waitFor(toasts->show(incomingCall()));
  EXPECT_EQ(server.notifications().size(), 1);
  // Signals reach it although it began listening before the server came.
  server.invokeAction(lastNotify().id, QStringLiteral("decline-key"));
  // Shows that the handler passed to the second attempt is in place and that the signal connection
  // from the first still works.
  EXPECT_TRUE(QTest::qWaitFor([&] { return responses.size() == 1; }, 5000));
}

TEST_F(FreedesktopNotificationsTest, AMisbehavingServerFails) {
  server.options().notifyAnswer = 0;  // no valid notification id
  startServer();
  initialize();
  EXPECT_THROW(testing::waitFor(toasts->show(incomingCall())), NotificationsError);
  // The exception comes before anything is stored, so a toast with an invalid id leaves no entry
  // behind.
  EXPECT_EQ(toasts->serverIdOf(1001), 0u);

  server.options().neverAnswer = true;
  startServer();
  const int calls = server.calls();
  // A new client, as the old one is initialised and would not call again. The short limit keeps
  // the test from waiting the default 5 seconds.
  toasts = std::make_unique<FreedesktopNotifications>(
      FreedesktopNotificationsOptions{.callTimeout = 300ms});
  try {
    initialize();
    ADD_FAILURE() << "initialised without an answer";
  } catch (const NotificationsError& error) {
    // Qt reports a time-out as an error message, so it takes the same path as an error from the
    // server and the text names the method.
    EXPECT_THAT(error.what(), ::testing::HasSubstr("GetCapabilities failed"));
  }
  // Exactly one more call: the client gives up after the time-out and does not try again by
  // itself.
  EXPECT_EQ(server.calls(), calls + 1);
}

}  // namespace
}  // namespace quillmarsh
