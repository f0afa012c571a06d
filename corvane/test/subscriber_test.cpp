/*
 * Drives a Subscriber against a scripted SIP peer and checks three things: the requests it sends,
 * the state it reaches and the events it raises. The fixture connects and creates the subscriber
 * before each test, and its listeners append short strings to one shared list, so a test can
 * compare kinds and order at once. Time moves when a test advances the clock, which lets refreshes
 * and timeouts be checked to the millisecond. A test that delivers a NOTIFY first runs
 * subscribed(), because the NOTIFY borrows its Call-ID and tag from the SUBSCRIBE stored there.
 * Table tests call next() for each case to start from a fresh connection.
 */
#include <corvane/event_manager/subscriber_events.h>
#include <corvane/subscriber.h>

#include <gtest/gtest.h>

#include "scripted_peer_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::SipMessage;

// The 5 skips the length of ";tag=", so "<sip:a@b>;tag=xy" gives "xy". Everything up to the end is
// taken, including a parameter that follows the tag. An address without a tag gives an empty
// string.
std::string tagOf(const std::string& address) {
  const std::size_t at = address.find(";tag=");
  return at == std::string::npos ? std::string() : address.substr(at + 5);
}

constexpr std::string_view kDialogInfo =
    "<?xml version=\"1.0\"?>\r\n<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
    "version=\"0\" state=\"full\" entity=\"sip:201@pbx.example.com\"/>\r\n";

class SubscriberTest : public ScriptedPeerTest {
 protected:
  void SetUp() override {
    ScriptedPeerTest::SetUp();
    start();
  }
  // Connects and makes the subscriber, recording its events.
  void start() {
    connect();
    subscriber = Subscriber::create(*ua, "sip:201@pbx.example.com");
    subscriber->on<EventAccepted>([this](const EventAccepted&) { events.push_back("accepted"); });
    subscriber->on<EventPending>([this](const EventPending&) { events.push_back("pending"); });
    subscriber->on<EventActive>([this](const EventActive&) { events.push_back("active"); });
    subscriber->on<EventNotify>([this](const EventNotify& e) {
      events.push_back("notify " + e.request->body.value_or(""));
    });
    subscriber->on<EventTerminated>([this](const EventTerminated& e) {
      // A missing reason is recorded as "-", which keeps it apart from a reason that is present
      // but empty.
      events.push_back("terminated " + e.reason.value_or("-"));
    });
  }

  // The next case of a table: a new user agent, connection and subscriber.
  void next() {
    renew(settings());
    // Cleared after renew() and before start(), so whatever the old subscriber records while it is
    // being replaced does not leak into the next case.
    events.clear();
    lines.clear();
    start();
  }

  // Subscribes and grants the SUBSCRIBE with this Expires header (none when empty).
  void subscribed(const std::string& expires = "600") {
    subscriber->subscribe();
    // A failed ASSERT leaves this helper but not the test that called it, so the test runs on with
    // `initial` unset.
    ASSERT_EQ(sentCount(), 1u);
    initial = sent(0);
    // This Contact becomes the request URI of later SUBSCRIBEs inside the dialog.
    Headers headers = {{"Contact", "<sip:201@notifier.invalid;transport=ws>"}};
    // Empty means no header at all, which is a different case from the value "0".
    if (!expires.empty()) headers.emplace_back("Expires", expires);
    answer(initial, 200, "OK", headers, "notifier");
    // A zero step leaves the time where it was, so later advances are measured from the moment of
    // the 200.
    clock.advance(0ms);
  }

  // A NOTIFY of the notifier inside the subscription's dialog.
  std::string notify(int cseq, const std::string& state, const std::string& body = {},
                     Headers headers = {{"Event", "dialog"}}) {
    PeerRequest request;
    request.method = "NOTIFY";
    request.branch = "z9hG4bKn" + std::to_string(cseq);
    // Call-ID and both tags must match the dialog: "notifier" is the To tag that subscribed() put
    // in the 200, and the To tag here is the From tag of the subscriber's own SUBSCRIBE.
    request.call_id = initial.header("Call-ID").value_or("");
    request.cseq = cseq;
    request.from_tag = "notifier";
    request.to_tag = tagOf(initial.header("From").value_or(""));
    request.headers = {{"Contact", "<sip:201@notifier.invalid;transport=ws>"}};
    // The caller's list replaces the default Event header instead of adding to it, so passing {}
    // produces a NOTIFY without Event.
    request.headers.insert(request.headers.end(), headers.begin(), headers.end());
    if (!state.empty()) request.headers.emplace_back("Subscription-State", state);
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/dialog-info+xml");
    request.body = body;
    return request.text();
  }

  std::shared_ptr<Subscriber> subscriber;
  // The SUBSCRIBE that opened the dialog, the source of the identifiers in notify().
  SipMessage initial;
  std::vector<std::string> events;
};

TEST_F(SubscriberTest, TheInitialSubscribeAsksForTheDialogPackageOutsideAnyDialog) {
  subscriber->subscribe();
  EXPECT_EQ(subscriber->state(), SubscriberState::notifyWait);
  ASSERT_EQ(sentCount(), 1u);
  const SipMessage out = sent(0);
  EXPECT_EQ(out.startLine, "SUBSCRIBE sip:201@pbx.example.com SIP/2.0");
  EXPECT_EQ(out.header("Event"), "dialog");
  EXPECT_EQ(out.header("Expires"), "900");
  EXPECT_EQ(out.header("Contact"), "<sip:k2w9x1qa@df7jal23ls0d.invalid;transport=ws>");
  EXPECT_EQ(out.header("To"), "<sip:201@pbx.example.com>");
  EXPECT_EQ(out.header("Call-ID")->size(), 20u);
  EXPECT_FALSE(out.header("Accept"));
}

TEST_F(SubscriberTest, The2xxMakesTheDialogAndSchedulesTheRefreshAtHalfTheLifetime) {
  // The refresh is due at half the lifetime: 600 s gives 300 s. For 901 the log shows 450.5 while
  // the request leaves at 450 s. A missing or zero Expires counts as the requested 900 s, hence
  // 450 s, and text that is no number schedules nothing.
  const struct {
    std::string expires;
    std::optional<std::chrono::milliseconds> refresh;
    std::string logged;
  } cases[] = {{"600", 300000ms, "300.0"},
               {"901", 450000ms, "450.5"},
               {"", 450000ms, "450.0"},
               {"0", 450000ms, "450.0"},
               {"soon", std::nullopt, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE("Expires: " + c.expires);
    next();
    subscribed(c.expires);
    EXPECT_EQ(events, std::vector<std::string>{"accepted"});
    ASSERT_TRUE(subscriber->dialog());
    EXPECT_EQ(ua->findSubscriber(*subscriber->id()), subscriber);
    const auto warnings = at(LogLevel::warning);
    const bool warned = std::find(warnings.begin(), warnings.end(),
                                  "response without Expires header") != warnings.end();
    EXPECT_EQ(warned, c.expires.empty() || c.expires == "0");
    const auto debug = at(LogLevel::debug);
    EXPECT_EQ(std::find(debug.begin(), debug.end(),
                        "next SUBSCRIBE will be sent in " + c.logged + " sec") != debug.end(),
              c.refresh.has_value());
    if (!c.refresh) {
      // 1000 s is well past the 450 s fallback, so a refresh scheduled by mistake would show up
      // here.
      clock.advance(1000000ms);
      EXPECT_EQ(sentCount(), 1u);
      continue;
    }
    clock.advance(*c.refresh - 1ms);
    EXPECT_EQ(sentCount(), 1u);
    clock.advance(1ms);
    EXPECT_EQ(sentCount(), 3u) << "a refresh is sent outside and inside the dialog";
    // The unsubscribe goes unanswered, and 30 s is the time after which the subscription ends by
    // itself, so the case is over before next() replaces it.
    subscriber->terminate();
    clock.advance(30000ms);
  }
}

TEST_F(SubscriberTest, ARefreshSendsOneSubscribeOutsideAndOneInsideTheDialog) {
  subscribed();
  subscriber->subscribe();
  ASSERT_EQ(sentCount(), 3u);
  const SipMessage outside = sent(1);
  const SipMessage inside = sent(2);
  EXPECT_EQ(outside.header("To"), "<sip:201@pbx.example.com>");
  EXPECT_EQ(outside.header("Call-ID"), initial.header("Call-ID"));
  EXPECT_EQ(outside.header("From"), initial.header("From"));
  // Same Call-ID and From with a new CSeq: the outside request continues the first SUBSCRIBE's
  // sequence and does not begin a new call.
  EXPECT_NE(outside.header("CSeq"), initial.header("CSeq"));
  EXPECT_EQ(inside.startLine, "SUBSCRIBE sip:201@notifier.invalid;transport=ws SIP/2.0");
  EXPECT_EQ(tagOf(inside.header("To").value_or("")), "notifier");
  EXPECT_EQ(inside.header("Event"), "dialog");
}

TEST_F(SubscriberTest, ARefreshAskedForBeforeThe2xxWaitsForTheDialog) {
  subscriber->subscribe();
  // With no dialog yet, the second call sends nothing and is remembered. The 200 then releases the
  // usual pair, taking the count from 1 to 3 without the clock moving.
  subscriber->subscribe();
  ASSERT_EQ(sentCount(), 1u);
  initial = sent(0);
  answer(initial, 200, "OK", {{"Contact", "<sip:201@notifier.invalid>"}, {"Expires", "600"}},
         "notifier");
  EXPECT_EQ(sentCount(), 3u);
}

TEST_F(SubscriberTest, NotifiesMoveTheStateAndReportTheirBody) {
  subscribed();
  deliver(notify(1, "pending;expires=600"));
  EXPECT_EQ(last().statusCode(), 200);
  EXPECT_EQ(subscriber->state(), SubscriberState::pending);
  deliver(notify(2, "active;expires=600", std::string(kDialogInfo)));
  EXPECT_EQ(last().statusCode(), 200);
  EXPECT_EQ(subscriber->state(), SubscriberState::active);
  deliver(notify(3, "active;expires=600", std::string(kDialogInfo)));
  // The third NOTIFY repeats "active", so it adds its body but no second "active" entry; the first
  // has no body and adds only the state.
  EXPECT_EQ(events, (std::vector<std::string>{"accepted", "pending", "active",
                                              "notify " + std::string(kDialogInfo),
                                              "notify " + std::string(kDialogInfo)}));
}

TEST_F(SubscriberTest, ANotifyThatShortensTheLifetimeReschedulesTheRefresh) {
  subscribed("900");
  // One second less than the granted 900 does not move the refresh. Had it been rescheduled to
  // half of 899 s, about 449.5 s, the requests would already be out at 449999 ms.
  deliver(notify(1, "active;expires=899"));
  clock.advance(449999ms);
  EXPECT_EQ(sentCount(), 2u) << "only the 200 to the NOTIFY";
  // The old refresh is 1 ms away at this point. The new lifetime replaces it with half of 100 s,
  // so nothing leaves until 50000 ms later.
  deliver(notify(2, "active;expires=100"));
  const std::size_t before = sentCount();
  clock.advance(49999ms);
  EXPECT_EQ(sentCount(), before);
  clock.advance(1ms);
  EXPECT_EQ(sentCount(), before + 2);
  const auto debug = at(LogLevel::debug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "update sending re-SUBSCRIBE time"), 1);
}

TEST_F(SubscriberTest, BadNotifiesAreRefusedAndEndTheSubscription) {
  const struct {
    std::string name;
    Headers headers;
    std::string state;
    int code;
  } cases[] = {
      {"no Event", {}, "active", 400},
      {"another package", {{"Event", "presence"}}, "active", 489},
      {"an id the subscription has not", {{"Event", "dialog;id=7"}}, "active", 489},
      {"no Subscription-State", {{"Event", "dialog"}}, "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next();
    subscribed();
    deliver(notify(1, c.state, std::string(kDialogInfo), c.headers));
    EXPECT_EQ(last().statusCode(), c.code);
    EXPECT_EQ(subscriber->state(), SubscriberState::terminated);
    // Neither "active" nor "notify" appears although state and body were sent: a refused NOTIFY is
    // rejected before it can take effect.
    EXPECT_EQ(events, (std::vector<std::string>{"accepted", "terminated -"}));
    EXPECT_FALSE(ua->findSubscriber(*subscriber->id()));
    EXPECT_TRUE(ua->dialogs().empty());
  }
}

TEST_F(SubscriberTest, AnUnknownOrCapitalisedStateIsAnsweredAndLeavesTheStateAlone) {
  subscribed();
  deliver(notify(1, "active"));
  for (const char* state : {"Active", "Terminated", "dormant"}) {
    deliver(notify(2 + static_cast<int>(events.size()), state, std::string(kDialogInfo)));
    EXPECT_EQ(last().statusCode(), 200);
    EXPECT_EQ(subscriber->state(), SubscriberState::active);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"accepted", "active"}));
}

TEST_F(SubscriberTest, ARequestOtherThanNotifyIsAnswered405AndChangesNothing) {
  subscribed();
  std::string info = notify(1, "active");
  info.replace(0, 6, "INFO");
  // The method in CSeq has to agree with the request line, so both are changed; 8 is the length of
  // "1 NOTIFY".
  info.replace(info.find("1 NOTIFY"), 8, "1 INFO");
  deliver(info);
  EXPECT_EQ(last().statusCode(), 405);
  EXPECT_EQ(subscriber->state(), SubscriberState::notifyWait);
}

TEST_F(SubscriberTest, AFinalNotifyEndsItWithItsReasonAndLateNotifiesGet481) {
  subscribed();
  deliver(notify(1, "terminated;reason=noresource", std::string(kDialogInfo)));
  EXPECT_EQ(last().statusCode(), 200);
  // The body of the final NOTIFY is reported before the end, so a listener still receives the last
  // document.
  EXPECT_EQ(events, (std::vector<std::string>{"accepted", "notify " + std::string(kDialogInfo),
                                              "terminated noresource"}));
  EXPECT_TRUE(ua->subscribers().empty());
  EXPECT_TRUE(ua->dialogs().empty());
  deliver(notify(2, "active", std::string(kDialogInfo)));
  EXPECT_EQ(last().statusCode(), 481);
  EXPECT_EQ(events.size(), 3u);
  // Nothing is refreshed any more.
  clock.advance(1000000ms);
  // The last message is still the 481, which shows that the refresh due at 300 s was cancelled.
  EXPECT_EQ(last().statusCode(), 481);
}

TEST_F(SubscriberTest, TerminateUnsubscribesOnceAndEndsAfterThirtySecondsWithoutAnswer) {
  subscribed();
  subscriber->terminate();
  subscriber->terminate();
  // The initial SUBSCRIBE plus one unsubscribing pair, outside and inside the dialog; the second
  // terminate() adds nothing.
  ASSERT_EQ(sentCount(), 3u);
  EXPECT_EQ(sent(1).header("Expires"), "0");
  EXPECT_EQ(sent(2).header("Expires"), "0");
  clock.advance(29999ms);
  EXPECT_NE(subscriber->state(), SubscriberState::terminated);
  clock.advance(1ms);
  EXPECT_EQ(subscriber->state(), SubscriberState::terminated);
  EXPECT_EQ(events, (std::vector<std::string>{"accepted", "terminated -"}));
  EXPECT_TRUE(ua->subscribers().empty());
}

TEST_F(SubscriberTest, ATargetThatGivesNoUriIsThrownToTheCaller) {
  // None at all, or one cut short at a line break (never subscribed to as its first line).
  for (const char* target : {"", "carol@pbx.example.com\r\nX-Evil: 1"}) {
    auto nowhere = Subscriber::create(*ua, target);
    EXPECT_THROW(nowhere->subscribe(), TypeError) << target;
    // The throw happens before any state change, so the subscriber stays as it was created.
    EXPECT_EQ(nowhere->state(), SubscriberState::init);
  }
  EXPECT_EQ(sentCount(), 0u);
}

TEST_F(SubscriberTest, TerminateBeforeSubscribingSendsOneSubscribeWithExpiresZero) {
  subscriber->terminate();
  // There is no dialog to address, so one request goes out instead of the pair.
  ASSERT_EQ(sentCount(), 1u);
  EXPECT_EQ(sent(0).header("Expires"), "0");
  EXPECT_EQ(sent(0).header("To"), "<sip:201@pbx.example.com>");
  EXPECT_EQ(subscriber->state(), SubscriberState::notifyWait);
}

TEST_F(SubscriberTest, FailedSubscribesEndTheSubscription) {
  const struct {
    int code;
    std::string reason;
  } cases[] = {{407, "Proxy Authentication Required"}, {404, "Not Found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    next();
    subscriber->subscribe();
    answer(sent(0), c.code, c.reason);
    EXPECT_EQ(subscriber->state(), SubscriberState::terminated);
    EXPECT_EQ(events, std::vector<std::string>{"terminated -"});
  }
  next();
  subscriber->subscribe();
  // No answer at all: 32 s is SIP's transaction timeout, 64 times the default T1 of 500 ms.
  clock.advance(32000ms);
  EXPECT_EQ(events, std::vector<std::string>{"terminated -"});
}

TEST_F(SubscriberTest, AnUnusable2xxEndsTheSubscription) {
  subscriber->subscribe();
  // A 2xx without Contact gives no address for requests inside a dialog, so the subscription ends
  // without "accepted".
  answer(sent(0), 200, "OK", {{"Expires", "600"}}, "notifier");
  EXPECT_EQ(subscriber->state(), SubscriberState::terminated);
  EXPECT_EQ(events, std::vector<std::string>{"terminated -"});
  EXPECT_TRUE(ua->subscribers().empty());
}

TEST_F(SubscriberTest, StoppingTheUserAgentUnsubscribes) {
  subscribed();
  ua->stop();
  // Stopping sends the same pair as terminate(), after the initial SUBSCRIBE.
  ASSERT_EQ(sentCount(), 3u);
  EXPECT_EQ(sent(2).header("Expires"), "0");
}

}  // namespace
}  // namespace corvane::test
