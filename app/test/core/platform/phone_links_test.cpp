// The phone-link client and coordinator against a scripted host program on the other side of the
// channel, the fake clock and a fake dialer. Channel deliveries and the coordinator's queued
// evaluations share one manual loop, so each step of a scenario runs to rest before the next.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <QTemporaryDir>

#include "core/diagnostics/app_diagnostics.h"
#include "core/platform/desktop_phone_links.h"
#include "core/platform/external_dial_coordinator.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/manual_loop.h"
#include "quillmarsh/testing/notify_spies.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using quillmarsh::testing::ManualLoop;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::int64_t epochMillis(WallTime at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

class PhoneLinksTest : public ::testing::Test {
 protected:
  ManualLoop loop;
  FakeClock clock;
  QTemporaryDir support;
  AppLog log{AppLogOptions{&clock, support.path()}};
  AppDiagnostics journal{
      AppDiagnosticsOptions{.clock = &clock, .supportFolder = support.path(), .log = &log}};
  ExternalDialCoordinator coordinator{{.clock = &clock, .journal = &journal, .post = loop.post()}};
  InProcessMessengerPair pair{loop.post()};
  // The host program's side: its queue, and what it was asked.
  MethodChannel host{pair.host(), DesktopPhoneLinks::kChannelName};
  EncodableList queue;
  std::vector<std::string> acknowledged;
  int getPendingCalls = 0;
  // The error code the host answers the next "getPending" with.
  std::optional<std::string> failNextGetPending;
  int nextId = 1;
  std::unique_ptr<DesktopPhoneLinks> links;

  QObject window;  // the owner of the dialer binding
  std::vector<QString> dialled;
  bool callInProgress = false;
  int notifications = 0;

  void SetUp() override {
    host.setMethodCallHandler([this](const MethodCall& call, MethodResultSink result) {
      if (call.method == "getPending") {
        ++getPendingCalls;
        if (failNextGetPending) {
          result.error(*std::exchange(failNextGetPending, std::nullopt), "The queue is locked.");
        } else {
          result.success(queue);
        }
      } else if (call.method == "acknowledge") {
        for (const EncodableValue& id : *call.arguments.asList()) {
          acknowledged.push_back(*id.asString());
          std::erase_if(queue, [&](const EncodableValue& entry) { return entry["id"] == id; });
        }
        result.success();
      } else {
        result.notImplemented();
      }
    });
    QObject::connect(&coordinator, &ExternalDialCoordinator::changed, [this] { ++notifications; });
    links = std::make_unique<DesktopPhoneLinks>(coordinator, pair.application());
    QCoro::Task<> started = links->initialize();
    loop.drain();
    ASSERT_TRUE(started.isReady());
  }

  // The host queues a link received at `receivedAt` (now by default) and announces it.
  std::string open(const std::string& uri, std::optional<WallTime> receivedAt = std::nullopt) {
    const std::string id = std::to_string(nextId++);
    queue.push_back(EncodableMap{
        {"id", id}, {"uri", uri}, {"receivedAt", epochMillis(receivedAt.value_or(clock.now()))}});
    host.invokeMethod("available");
    loop.drain();
    return id;
  }

  void session(bool signedIn, bool registered = true,
               std::optional<QString> realm = QString("example.com"),
               QString key = "account-1/user-1") {
    coordinator.updateSession(signedIn ? std::optional(key) : std::nullopt, false, realm,
                              registered, signedIn);
  }

  void bindDialer() {
    coordinator.bindDialer(
        &window, [this](const QString& number) { dialled.push_back(number); },
        [this] { return callInProgress; });
  }

  void signInAndBind(std::optional<QString> realm = QString("example.com")) {
    session(true, true, realm);
    bindDialer();
    loop.drain();
  }

  void advance(Micros by) {
    clock.advance(by);
    loop.drain();
  }

  // The phone-link results in the journal, oldest first.
  std::vector<std::string> journalled() const {
    std::vector<std::string> results;
    for (const Json& event : journal.events()) {
      if (event["event"] == "phoneLink") results.push_back(event["result"].get<std::string>());
    }
    return results;
  }

  std::string message() const { return coordinator.messageText().toStdString(); }
};

TEST_F(PhoneLinksTest, ALinkBeforeSignInIsDialledOnceThePhoneCanDialWithinSixtySeconds) {
  const std::string id = open("tel:+1-555-0100");
  EXPECT_THAT(acknowledged, ElementsAre(id));
  EXPECT_TRUE(queue.empty());
  ASSERT_TRUE(coordinator.hasPendingCall());
  EXPECT_EQ(coordinator.pendingNumber(), "+15550100");
  EXPECT_FALSE(coordinator.pendingExpired());
  EXPECT_THAT(journalled(), ElementsAre("started"));

  advance(30s);
  session(true, false);  // signed in, not yet registered: still waiting
  loop.drain();
  EXPECT_THAT(dialled, IsEmpty());
  bindDialer();
  loop.drain();
  EXPECT_THAT(dialled, IsEmpty());
  session(true, true);
  loop.drain();
  EXPECT_THAT(dialled, ElementsAre("+15550100"));
  EXPECT_FALSE(coordinator.hasPendingCall());
  EXPECT_EQ(message(), "");
  EXPECT_THAT(journalled(), ElementsAre("started", "succeeded"));
}

TEST_F(PhoneLinksTest, AnExpiredLinkWaitsForCallNow) {
  open("tel:5550100");
  advance(59s);
  EXPECT_FALSE(coordinator.pendingExpired());
  const int before = notifications;
  advance(1s);  // the expiry timer evaluates once more
  EXPECT_TRUE(coordinator.pendingExpired());
  EXPECT_EQ(notifications, before + 1);

  signInAndBind();
  EXPECT_THAT(dialled, IsEmpty());
  EXPECT_TRUE(coordinator.hasPendingCall());
  EXPECT_TRUE(coordinator.canDial());
  coordinator.callNow();
  EXPECT_THAT(dialled, ElementsAre("5550100"));
  EXPECT_FALSE(coordinator.hasPendingCall());
}

// An evaluation announces the link's group and the phone's readiness only when each changed.
TEST_F(PhoneLinksTest, AnEvaluationAnnouncesOnlyTheGroupsItChanged) {
  testing::NotifySpies spies(&coordinator);
  ASSERT_EQ(spies.all(), (QStringList{"linkChanged", "readinessChanged"}));
  const struct {
    const char* what;
    std::function<void()> act;
    QStringList fired;
  } steps[] = {
      {"signed in and bound", [&] { signInAndBind(); }, {"readinessChanged"}},
      {"an evaluation that changes nothing", [&] { coordinator.refresh(); loop.drain(); }, {}},
      {"a call in progress", [&] { callInProgress = true; coordinator.refresh(); loop.drain(); },
       {"readinessChanged"}},
      {"a link refused while busy", [&] { open("tel:5550100"); }, {"linkChanged"}},
      {"the message dismissed", [&] { coordinator.cancel(); }, {"linkChanged"}},
  };
  for (const auto& step : steps) {
    spies.clear();
    step.act();
    EXPECT_EQ(spies.fired(), step.fired) << step.what;
  }
}

TEST_F(PhoneLinksTest, ALinkReceivedLongAgoIsExpiredAtOnceAndALinkFromTheFutureStartsNow) {
  open("tel:5550100", clock.now() - 61s);
  EXPECT_TRUE(coordinator.pendingExpired());
  coordinator.cancel();
  EXPECT_FALSE(coordinator.hasPendingCall());

  open("tel:5550199", clock.now() + 1h);
  ASSERT_TRUE(coordinator.pendingCall());
  EXPECT_EQ(coordinator.pendingCall()->expiresAt, clock.now() + 60s);
}

TEST_F(PhoneLinksTest, TheSameLinkWithinThreeSecondsIsOneCall) {
  signInAndBind();
  open("tel:5550100");
  advance(2s);
  const std::string repeat = open("tel:555-0100");
  EXPECT_THAT(dialled, ElementsAre("5550100"));
  EXPECT_THAT(acknowledged, ElementsAre("1", repeat));
  advance(1s);
  open("tel:5550100");
  EXPECT_THAT(dialled, ElementsAre("5550100", "5550100"));
}

TEST_F(PhoneLinksTest, TheSameLinkAfterThreeSecondsWhileItWaitsIsRefused) {
  session(true, false);
  open("tel:5550100");
  advance(2999ms);
  open("tel:5550100");
  EXPECT_EQ(message(), "");
  advance(1ms);
  open("tel:5550100");
  EXPECT_EQ(message(), "A phone link is already waiting. Cancel it before opening another.");
  EXPECT_TRUE(coordinator.hasPendingCall());
  coordinator.cancel();
  EXPECT_EQ(message(), "");
  EXPECT_FALSE(coordinator.hasPendingCall());
}

TEST_F(PhoneLinksTest, APhoneContextMustBeTheSignedInRealm) {
  signInAndBind("Example.com");
  open("tel:5550100;phone-context=other.example");
  EXPECT_EQ(message(), "This phone link belongs to a different phone system.");
  EXPECT_FALSE(coordinator.hasPendingCall());
  open("tel:5550101;phone-context=EXAMPLE.com");
  open("tel:+15550102");
  EXPECT_THAT(dialled, ElementsAre("5550101", "+15550102"));

  signInAndBind(std::nullopt);  // without a realm a context never matches
  open("tel:5550103;phone-context=example.com");
  EXPECT_EQ(message(), "This phone link belongs to a different phone system.");
  EXPECT_THAT(dialled, ElementsAre("5550101", "+15550102"));
}

TEST_F(PhoneLinksTest, ARefusedLinkIsShownJournalledAndAcknowledged) {
  const std::string id = open("mailto:alice@example.com");
  EXPECT_EQ(message(), "Only tel: and numeric callto: links are supported.");
  EXPECT_THAT(journalled(), ElementsAre("started", "failed"));
  EXPECT_THAT(acknowledged, ElementsAre(id));
  coordinator.cancel();  // "Dismiss"
  EXPECT_EQ(message(), "");
}

TEST_F(PhoneLinksTest, ACallInProgressRefusesOrCancelsALink) {
  signInAndBind();
  callInProgress = true;
  open("tel:5550100");
  EXPECT_EQ(message(), "Another call is in progress. Finish it before using a phone link.");
  EXPECT_FALSE(coordinator.hasPendingCall());
  EXPECT_FALSE(coordinator.canDial());

  callInProgress = false;
  session(true, false);
  open("tel:5550101");
  ASSERT_TRUE(coordinator.hasPendingCall());
  coordinator.updateSession(QString("account-1/user-1"), true, QString("example.com"), true, true);
  loop.drain();
  EXPECT_EQ(message(), "Another call is in progress. The pending phone link was cancelled.");
  EXPECT_FALSE(coordinator.hasPendingCall());
  EXPECT_THAT(dialled, IsEmpty());
}

TEST_F(PhoneLinksTest, SigningOutOrAnotherUserDropsTheLinkAndTheDialer) {
  session(true, false);
  bindDialer();
  open("tel:5550100");
  // The same user's session changing otherwise keeps everything.
  session(true, false, QString("example.org"));
  loop.drain();
  EXPECT_TRUE(coordinator.hasPendingCall());

  session(false);
  EXPECT_FALSE(coordinator.hasPendingCall());
  session(true, true);
  loop.drain();
  EXPECT_FALSE(coordinator.canDial());  // the dialer went with the old session

  bindDialer();
  loop.drain();
  open("tel:5550101");
  EXPECT_THAT(dialled, ElementsAre("5550101"));
  session(true, false);
  open("tel:5550102");
  ASSERT_TRUE(coordinator.hasPendingCall());
  session(true, true, QString("example.com"), "account-1/user-2");
  loop.drain();
  EXPECT_FALSE(coordinator.hasPendingCall());
  EXPECT_FALSE(coordinator.canDial());
  EXPECT_THAT(dialled, ElementsAre("5550101"));
}

TEST_F(PhoneLinksTest, ADialerThatFailsIsJournalledAsAFailureNotASuccess) {
  session(true, true);
  coordinator.bindDialer(&window, [](const QString&) { throw std::runtime_error("no line"); });
  loop.drain();
  open("tel:5550100");
  EXPECT_THAT(journalled(), ElementsAre("started", "failed"));
  EXPECT_FALSE(coordinator.hasPendingCall());
  bool warned = false;
  for (const AppLogEntry& entry : log.entries()) {
    warned = warned || (entry.level() == LogSeverity::warning &&
                        entry.operation() == QStringLiteral("external_dial_coordinator._evaluate"));
  }
  EXPECT_TRUE(warned);
}

TEST_F(PhoneLinksTest, OnlyTheBoundOwnerUnbindsTheDialer) {
  signInAndBind();
  QObject other;
  coordinator.unbindDialer(&other);
  EXPECT_TRUE(coordinator.canDial());
  coordinator.unbindDialer(&window);
  EXPECT_FALSE(coordinator.canDial());
}

TEST_F(PhoneLinksTest, TheSeenIdsKeepTheNewest128) {
  // A refused link sets the message, so a cleared message shows whether an id was handled.
  const auto handled = [this](const QString& id) {
    coordinator.cancel();
    coordinator.receive(id, "mailto:x", clock.now());
    return !coordinator.messageText().isEmpty();
  };
  for (int i = 1; i <= 129; ++i) ASSERT_TRUE(handled(QString::number(i)));
  EXPECT_FALSE(handled("129"));
  EXPECT_FALSE(handled("2"));
  EXPECT_TRUE(handled("1"));  // pushed out by the 129th, so handled again
  EXPECT_FALSE(handled("1"));
  EXPECT_TRUE(handled("2"));  // the oldest, pushed out when "1" came back
}

TEST_F(PhoneLinksTest, InputsOfOneTurnGiveOneEvaluation) {
  const int before = notifications;
  session(true, true);
  bindDialer();
  coordinator.refresh();
  coordinator.receive("x", "tel:5550100", clock.now());
  EXPECT_EQ(notifications, before);
  loop.drain();
  EXPECT_EQ(notifications, before + 1);
  EXPECT_THAT(dialled, ElementsAre("5550100"));
}

TEST_F(PhoneLinksTest, APlatformErrorEndsOneDrainButNotTheNext) {
  failNextGetPending = "queue_failed";
  open("tel:5550100");
  EXPECT_EQ(message(), "Phone links are temporarily unavailable. Reopen the link to try again.");
  EXPECT_FALSE(links->draining());
  EXPECT_THAT(acknowledged, IsEmpty());

  host.invokeMethod("available");
  loop.drain();
  EXPECT_THAT(acknowledged, ElementsAre("1"));
  EXPECT_TRUE(coordinator.hasPendingCall());
  EXPECT_EQ(message(), "");
}

TEST_F(PhoneLinksTest, AHostWithoutTheChannelEndsTheDrainSilently) {
  host.setMethodCallHandler({});
  host.invokeMethod("available");
  loop.drain();
  EXPECT_FALSE(links->draining());
  EXPECT_EQ(message(), "");
  SetUp();  // the host handles the channel again, for a new client
  open("tel:5550100");
  EXPECT_TRUE(coordinator.hasPendingCall());
}

TEST_F(PhoneLinksTest, MalformedEntriesStayQueuedAndARequestDuringADrainTakesOneMorePass) {
  queue.push_back(EncodableMap{{"id", 7}, {"uri", "tel:1"}, {"receivedAt", 0}});
  queue.push_back(EncodableMap{{"id", "8"}, {"uri", "tel:1"}, {"receivedAt", "0"}});
  queue.push_back(EncodableValue("tel:1"));
  queue.push_back(EncodableMap{{"id", "9"},
                               {"uri", "tel:5550100"},
                               {"receivedAt", std::numeric_limits<std::int64_t>::max()}});
  const int callsBefore = getPendingCalls;
  host.invokeMethod("available");
  host.invokeMethod("available");  // arrives while the first drain waits for the host
  loop.drain();
  EXPECT_EQ(getPendingCalls, callsBefore + 2);
  EXPECT_THAT(acknowledged, ElementsAre("9"));
  EXPECT_EQ(queue.size(), 3u);
  ASSERT_TRUE(coordinator.pendingCall());
  EXPECT_EQ(coordinator.pendingCall()->expiresAt, clock.now() + 60s);
}

TEST_F(PhoneLinksTest, AvailableIsAnsweredAfterTheDrainAndOtherMethodsAtOnce) {
  std::vector<std::string> answers;
  host.invokeMethod("available", {}, [&](MethodResult result) {
    answers.push_back(result.kind == MethodResult::Kind::success ? "available answered" : "error");
  });
  host.invokeMethod("somethingElse", {}, [&](MethodResult result) {
    answers.push_back(result.kind == MethodResult::Kind::success ? "other answered" : "error");
  });
  loop.drain();
  EXPECT_THAT(answers, ElementsAre("other answered", "available answered"));
}

}  // namespace
}  // namespace quillmarsh
