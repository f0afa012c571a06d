// Transfer by REFER in the call session, against a scripted peer on a fake socket, on the manual
// clock, over the fake media engine: alice's REFERs and the peer's sipfrag NOTIFYs for them, the
// peer's REFER with alice's decision (declined unless accepted) and the NOTIFYs of the new call,
// Replaces values in a Refer-To, and an INVITE with Replaces in the dialog.
#include <corvane/errors.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quillmarsh/core/detach.h"
#include "quillmarsh/webrtc/fake_media_engine.h"
#include "scripted_peer_support.h"
#include "session_test_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::SipMessage;
using quillmarsh::webrtc::FakeMediaEngine;

// Serves as bob's offer and also as carol's answer, since the fake engine does not need the two to
// differ.
const std::string kSdp = sdp();
const std::string kCarol = "sip:carol@pbx.example.com";

// The peer is played by hand: a test sends bob's requests or answers alice's, then reads what she
// sent through take(), only() or notifies(). Each of these empties what it reads, so a message
// left unread turns up in the next check.
class ReferTest : public ScriptedPeerTest {
 protected:
  Settings settings() override {
    Settings s = aliceSettings();
    s.no_answer_timeout = 60000;
    return s;
  }
  void SetUp() override {
    ScriptedPeerTest::SetUp();
    // The factory and the listener are set before connect(), so that the first INVITE finds them
    // both.
    ua->setSessionFactory(WebRtcSession::factory(engine));
    // Collects incoming and outgoing calls alike. In the tests below front() is therefore bob's
    // call, and back() the newest, such as the one an accepted REFER starts.
    ua->on<EventNewRTCSession>([this](const EventNewRTCSession& e) {
      announced.push_back(std::static_pointer_cast<WebRtcSession>(e.session));
    });
    connect();
  }
  void TearDown() override {
    // The engine belongs to this class and is destroyed before the members of the base class, so
    // calls still open are ended here while it exists.
    for (const auto& session : announced) {
      if (session->status() != RtcSessionState::terminated) session->terminate();
    }
    announced.clear();
    ScriptedPeerTest::TearDown();
  }

  void run(QCoro::Task<> task) {
    // Runs the task up to its first wait and returns. An answer, for instance, stops while
    // candidates are gathered, and gather() lets it continue.
    quillmarsh::detach(std::move(task), [this](std::exception_ptr e) {
      errors.push_back(quillmarsh::describeException(e));
    });
  }
  void gather() {
    // Works on the newest connection, so it has to be called after the call in question has made
    // its own and before another one does. The SDP leaves only once gathering is complete, which
    // is why no INVITE or answer is seen before this.
    auto& connection = engine.peerConnection(engine.peerConnectionCount() - 1);
    connection.gatherCandidate(kCandidate);
    connection.completeGathering();
  }

  // Bob calls alice, she answers and his ACK confirms the call.
  std::shared_ptr<WebRtcSession> confirmedCall() {
    PeerRequest invite;
    invite.method = "INVITE";
    invite.headers = {{"Contact", "<sip:bob@10.0.0.2:5060;transport=ws>"},
                      {"Content-Type", "application/sdp"}};
    invite.body = kSdp;
    peer.send(invite);
    EXPECT_EQ(announced.size(), 1u);
    // The EXPECT above does not stop the helper, so without this check back() would be called on
    // an empty list.
    if (announced.empty()) return nullptr;
    auto session = announced.back();
    run(session->answer({{"audioOnly", GrammarValue(true)}}));
    gather();
    // Throws away the responses to the INVITE, so that the first read in a test begins with what
    // the test itself causes.
    peer.received();
    // An ACK repeats the CSeq number of its INVITE instead of taking a new one.
    peer.send(inDialog(*session, "ACK", 1));
    EXPECT_EQ(session->status(), RtcSessionState::confirmed);
    return session;
  }
  // A request of bob's in the call's dialog, with the next CSeq.
  PeerRequest inDialog(const WebRtcSession& session, const std::string& method,
                       std::optional<int> cseq = std::nullopt) {
    PeerRequest request;
    request.method = method;
    // The argument of value_or is evaluated even when a number is given, so every call moves the
    // counter. It starts at 1; the ACK is sent with 1 but leaves it at 2, and the next request
    // goes out with 3. The gap does no harm, as CSeq numbers in a dialog only have to rise.
    request.cseq = cseq.value_or(++bobCSeq);
    // Each request needs a fresh branch, or it would be taken for a retransmission of an earlier
    // one.
    request.branch = "z9hG4bKbob" + std::to_string(++branches);
    request.call_id = session.id().call_id;
    // Alice's own tag, which marks the request as part of her dialog.
    request.to_tag = session.incomingRequest()->to_tag;
    request.headers = {{"Contact", "<sip:bob@10.0.0.2:5060;transport=ws>"}};
    return request;
  }
  PeerRequest notify(const WebRtcSession& session, const std::optional<std::string>& event,
                     const std::string& body) {
    PeerRequest request = inDialog(session, "NOTIFY");
    if (event) request.headers.push_back({"Event", *event});
    // Stays active even when the body holds a final status, so the tests show that the sipfrag
    // body alone decides whether a subscription ends.
    request.headers.push_back({"Subscription-State", "active;expires=60"});
    request.headers.push_back({"Content-Type", "message/sipfrag;version=2.0"});
    request.body = body;
    return request;
  }
  PeerRequest referOf(const WebRtcSession& session, const std::optional<std::string>& referTo) {
    PeerRequest request = inDialog(session, "REFER");
    if (referTo) request.headers.push_back({"Refer-To", *referTo});
    return request;
  }
  // What alice sent since the last read; her session refreshes (UPDATEs) are answered and left
  // out.
  std::vector<SipMessage> take() {
    // Messages kept by elapse() come first, so the order in which alice sent them is preserved.
    // The clear() is needed because a vector that was moved from has no guaranteed content.
    std::vector<SipMessage> out = std::move(backlog);
    backlog.clear();
    for (SipMessage& m : peer.received()) {
      if (!m.isResponse() && m.method() == "UPDATE") {
        answer(m, 200, "OK");
      } else {
        out.push_back(std::move(m));
      }
    }
    return out;
  }
  // Lets the time pass in steps, so that the session refreshes on the way are answered.
  void elapse(std::chrono::seconds total) {
    // The last step is shortened to what is left: 299 s is 59 steps of 5 s and one of 4 s, so the
    // total is exact and a limit of 300 s is not reached early.
    for (auto left = total; left > 0s; left -= std::min(left, std::chrono::seconds(5))) {
      clock.advance(std::min(left, std::chrono::seconds(5)));
      auto messages = take();
      // take() has just emptied the backlog and returned it along with the new messages, so
      // putting all of them back neither loses nor doubles any.
      backlog.insert(backlog.end(), messages.begin(), messages.end());
    }
  }
  // The one message alice sent since the last read.
  SipMessage only() {
    const auto messages = take();
    EXPECT_EQ(messages.size(), 1u);
    // With no message the EXPECT has already failed, and an empty one is returned so that the
    // caller's checks can still run.
    return messages.empty() ? SipMessage{} : messages.back();
  }
  // Alice's NOTIFYs since the last read, each answered 200, as "body | subscription state".
  std::vector<std::string> notifies() {
    std::vector<std::string> out;
    for (const SipMessage& m : take()) {
      if (m.method() != "NOTIFY" || m.isResponse()) {
        // Anything else is listed too, a response by its code and a request by its method. The
        // expected lists thus also fix the order, such as "202" before the first NOTIFY or "ACK"
        // after it.
        out.push_back(m.isResponse() ? std::to_string(m.statusCode()) : m.method());
        continue;
      }
      // The id is the CSeq of the REFER, and bobCSeq holds it only while that REFER is bob's
      // latest request. A test that sends something else in the dialog first would fail here.
      EXPECT_EQ(m.header("Event"), "refer;id=" + std::to_string(bobCSeq));
      EXPECT_EQ(m.header("Content-Type"), "message/sipfrag;version=2.0");
      // Every NOTIFY, provisional or final, carries the Contact of the call that was referred.
      EXPECT_EQ(m.header("Contact"), announced.front()->contact()) << m.body;
      out.push_back(m.body + " | " + m.header("Subscription-State").value_or(""));
      // Left without an answer, the NOTIFY's transaction would run into its time-out when a test
      // advances the clock.
      answer(m, 200, "OK");
    }
    return out;
  }

  FakeMediaEngine engine;
  ScriptedPeer peer{*socket};
  std::vector<std::shared_ptr<WebRtcSession>> announced;
  std::vector<std::string> errors;
  std::vector<SipMessage> backlog;
  int bobCSeq = 1;
  int branches = 0;
};

// What a subscriber reported, as short lines.
void watch(ReferSubscriber& subscriber, std::vector<std::string>& events) {
  // The handlers refer to the caller's vector, so it must live for as long as the subscriber can
  // report; tests clear it between steps rather than make a new one.
  subscriber.on<EventReferRequestSucceeded>(
      [&events](const auto&) { events.push_back("requestSucceeded"); });
  subscriber.on<EventReferRequestFailed>([&events](const EventReferRequestFailed& e) {
    // The dash stands for a failure without any response, such as a time-out.
    events.push_back("requestFailed " +
                     (e.response ? std::to_string(e.response->status_code.value_or(0)) : "-"));
  });
  subscriber.on<EventReferTrying>([&events](const auto&) { events.push_back("trying"); });
  subscriber.on<EventReferProgress>([&events](const auto&) { events.push_back("progress"); });
  subscriber.on<EventReferAccepted>([&events](const EventReferAccepted& e) {
    events.push_back("accepted " + e.statusLine.value_or(""));
  });
  subscriber.on<EventReferFailed>([&events](const EventReferFailed& e) {
    events.push_back("failed " + e.statusLine.value_or(""));
  });
}

// ---------------------------------------------------------------- alice transfers

TEST_F(ReferTest, ReferForAnAttendedTransferCarriesTheEncodedReplacesValue) {
  auto session = confirmedCall();
  // In the URI the value is percent-encoded, ";" as %3B and "=" as %3D, so that its own parameters
  // are not read as those of the Refer-To header.
  auto subscriber = session->refer(kCarol, {.replaces = ReplacesTarget{"a1b2", "t1", "f1"}});
  ASSERT_TRUE(subscriber);
  const SipMessage refer = only();
  EXPECT_EQ(refer.method(), "REFER");
  EXPECT_EQ(refer.header("Refer-To"),
            "<sip:carol@pbx.example.com?Replaces=a1b2%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>");
  EXPECT_EQ(refer.header("Referred-By"), "<sip:alice@pbx.example.com>");
  EXPECT_EQ(refer.header("Contact"), session->contact());
  EXPECT_FALSE(refer.header("Content-Type"));
  // The subscriber is known by the CSeq of its REFER, the number that the peer's NOTIFYs name in
  // their Event header.
  EXPECT_EQ(subscriber->id(), std::stoll(refer.header("CSeq").value()));
  EXPECT_EQ(session->referSubscribers().size(), 1u);

  // The dialog a transfer replaces, as the far end sees it: its tag is the to-tag.
  const auto replaces = ReplacesTarget::of(*session);
  ASSERT_TRUE(replaces);
  EXPECT_EQ(replaces->call_id, session->id().call_id);
  EXPECT_EQ(replaces->to_tag, "bobtag");
  // Alice's own tag becomes the from-tag, because the INVITE that carries the value is received by
  // bob, and there the to-tag has to be his.
  EXPECT_EQ(replaces->from_tag, session->incomingRequest()->to_tag.value());

  // Both targets are refused with an exception before a request is built. The second contains a
  // line break, which inside a header would begin a new header.
  EXPECT_THROW(session->refer("sip:"), TypeError);
  EXPECT_THROW(session->refer("carol@pbx.example.com\r\nX-Evil: 1"), TypeError);
  EXPECT_TRUE(take().empty()) << "nothing sent for them";
}

TEST_F(ReferTest, ReferOutsideAnEstablishedCallSendsNothing) {
  PeerRequest invite;
  invite.method = "INVITE";
  invite.headers = {{"Contact", "<sip:bob@10.0.0.2:5060;transport=ws>"}};
  peer.send(invite);
  ASSERT_EQ(announced.size(), 1u);
  peer.received();
  // The call is still ringing, so there is no confirmed dialog to send in. The caller gets a null
  // pointer and not an exception.
  EXPECT_FALSE(announced[0]->refer(kCarol));
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(ReferTest, SipfragNotifiesMapToTheSubscribersRecords) {
  struct Case {
    std::string body;
    std::vector<std::string> events;
    bool forgotten;
  };
  // White space around the body is ignored, and the status must have three digits: "20" reports
  // nothing. 1xx maps to trying or progress, 2xx to accepted, and everything else to failed, even
  // 099. Only accepted and failed end the subscription.
  const std::vector<Case> cases = {
      {"SIP/2.0 100 Trying", {"trying"}, false},
      {"SIP/2.0 180 Ringing\r\n", {"progress"}, false},
      {"SIP/2.0 183 Session Progress", {"progress"}, false},
      {"SIP/2.0 200 OK", {"accepted SIP/2.0 200 OK"}, true},
      {"  SIP/2.0 202 Accepted\r\nContact: <sip:carol@h>\r\n",
       {"accepted SIP/2.0 202 Accepted\r\nContact: <sip:carol@h>"},
       true},
      {"SIP/2.0 486 Busy Here", {"failed SIP/2.0 486 Busy Here"}, true},
      {"SIP/2.0 503 Service Unavailable", {"failed SIP/2.0 503 Service Unavailable"}, true},
      {"SIP/2.0 603 Decline", {"failed SIP/2.0 603 Decline"}, true},
      {"SIP/2.0 099 Odd", {"failed SIP/2.0 099 Odd"}, true},
      {"not a status line", {}, false},
      {"SIP/2.0 20 OK", {}, false},
      {"", {}, false},
  };
  // All cases share one call, so each round has to leave it without an open subscription.
  auto session = confirmedCall();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::string> events;
    auto subscriber = session->refer(kCarol);
    ASSERT_TRUE(subscriber);
    watch(*subscriber, events);
    answer(only(), 202, "Accepted");
    EXPECT_EQ(events, std::vector<std::string>{"requestSucceeded"});
    events.clear();
    peer.send(notify(*session, "refer;id=" + std::to_string(subscriber->id()), c.body));
    EXPECT_EQ(only().startLine, "SIP/2.0 200 OK") << "a NOTIFY is answered whatever its body";
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(session->referSubscribers().count(subscriber->id()), c.forgotten ? 0u : 1u);
    // The case's own status left the subscription open, so a final one closes it here. That also
    // ends the reports into events, which is local to this round.
    if (!c.forgotten) {
      // A final status ends it; the next NOTIFY for it finds no subscription.
      peer.send(notify(*session, "refer;id=" + std::to_string(subscriber->id()), "SIP/2.0 200 OK"));
      EXPECT_EQ(only().statusCode(), 200);
    }
    // Whichever NOTIFY ended the subscription, the next one is refused, so each round closes with
    // this 481.
    peer.send(notify(*session, "refer;id=" + std::to_string(subscriber->id()), "SIP/2.0 200 OK"));
    EXPECT_EQ(only().startLine, "SIP/2.0 481 Subscription does not exist");
  }
}

TEST_F(ReferTest, NotifiesAreRoutedByTheirEventAndId) {
  auto session = confirmedCall();
  std::vector<std::string> first;
  std::vector<std::string> second;
  auto a = session->refer(kCarol);
  watch(*a, first);
  answer(only(), 202, "Accepted");
  auto b = session->refer("sip:dave@pbx.example.com");
  watch(*b, second);
  answer(only(), 202, "Accepted");
  const auto status = [&](std::optional<std::string> event) {
    peer.send(notify(*session, event, "SIP/2.0 180 Ringing"));
    return only().startLine;
  };
  EXPECT_EQ(status(std::nullopt), "SIP/2.0 400 Bad Request");
  EXPECT_EQ(status("dialog"), "SIP/2.0 489 Bad Event");
  // Two REFERs are open, so a NOTIFY without an id could belong to either and is refused.
  EXPECT_EQ(status("refer"), "SIP/2.0 400 Missing event id parameter");
  EXPECT_EQ(status("refer;id=99"), "SIP/2.0 481 Subscription does not exist");
  EXPECT_EQ(status("refer;id=x1"), "SIP/2.0 481 Subscription does not exist");
  // Twenty digits do not fit into 64 bits. Such an id is treated like any unknown one and must not
  // make the conversion fail loudly.
  EXPECT_EQ(status("refer;id=99999999999999999999"), "SIP/2.0 481 Subscription does not exist");
  EXPECT_EQ(status("refer;id=" + std::to_string(b->id())), "SIP/2.0 200 OK");
  EXPECT_EQ(second, (std::vector<std::string>{"requestSucceeded", "progress"}));
  EXPECT_EQ(first, std::vector<std::string>{"requestSucceeded"});

  // With one REFER left open, a NOTIFY without an id is for it.
  peer.send(notify(*session, "refer;id=" + std::to_string(b->id()), "SIP/2.0 486 Busy Here"));
  // Reads away the 200 for the NOTIFY above, since the helper expects to find exactly one message.
  // The 486 has closed b, which leaves a as the only open REFER.
  only();
  EXPECT_EQ(status("refer"), "SIP/2.0 200 OK");
  EXPECT_EQ(first.back(), "progress");
}

TEST_F(ReferTest, ARejectedReferIsForgottenAndTheCallGoesOn) {
  auto session = confirmedCall();
  std::vector<std::string> events;
  auto subscriber = session->refer(kCarol);
  watch(*subscriber, events);
  answer(only(), 403, "Forbidden");
  // The subscriber hears of the refusal, and the call itself is untouched by it.
  EXPECT_EQ(events, std::vector<std::string>{"requestFailed 403"});
  EXPECT_TRUE(session->referSubscribers().empty());
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);

  // No answer at all: the transaction's time-out fails it too.
  events.clear();
  auto unanswered = session->refer(kCarol);
  watch(*unanswered, events);
  // Checks that the REFER went out and removes it from what is read later.
  only();
  // 40 s is past the 32 s after which an unanswered request gives up. The session refreshes on the
  // way are answered by elapse(), so the call does not end first.
  elapse(40s);
  EXPECT_EQ(events, std::vector<std::string>{"requestFailed -"});
  EXPECT_TRUE(session->referSubscribers().empty());
}

// ---------------------------------------------------------------- bob transfers alice

TEST_F(ReferTest, APeersReferIsDeclinedUnlessSomeoneAcceptsIt) {
  auto session = confirmedCall();
  std::vector<std::string> targets;
  // This handler only looks. Because it neither accepts, rejects nor defers, the REFER is declined
  // as soon as the handlers have returned.
  session->on<EventCallRefer>(
      [&targets](const EventCallRefer& e) { targets.push_back(e.target->toString()); });
  peer.send(referOf(*session, "<sip:carol@pbx.example.com;transport=ws?X-Extra=1>"));
  EXPECT_EQ(notifies(),
            (std::vector<std::string>{"202", "SIP/2.0 100 Trying | active;expires=300",
                                      "SIP/2.0 603 Decline | terminated;reason=noresource"}));
  EXPECT_EQ(targets, std::vector<std::string>{kCarol}) << "the target as an address of record";
  // The one connection is that of bob's call, so nothing was set up for carol.
  EXPECT_EQ(engine.peerConnectionCount(), 1u) << "no new call";
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
}

TEST_F(ReferTest, AReferWithoutAUsableTargetIsRefused) {
  auto session = confirmedCall();
  int heard = 0;
  // The counter shows that the application is not asked at all: the refusals are decided before
  // the event.
  session->on<EventCallRefer>([&heard](const auto&) { ++heard; });
  peer.send(referOf(*session, std::nullopt));
  EXPECT_EQ(only().statusCode(), 400);
  peer.send(referOf(*session, "<sips:carol@pbx.example.com>"));
  EXPECT_EQ(only().statusCode(), 416);
  // A target of another scheme is read, and refused the same way.
  peer.send(referOf(*session, "<tel:+15551234567>"));
  EXPECT_EQ(only().statusCode(), 416);
  EXPECT_EQ(heard, 0);
}

TEST_F(ReferTest, AnAcceptedReferCallsTheTargetAndReportsItsProgress) {
  auto session = confirmedCall();
  std::shared_ptr<RTCSession> initialized;
  bool second = true;
  session->on<EventCallRefer>([&](const EventCallRefer& e) {
    // The callback is handed the new session before its INVITE goes out. The check further down
    // shows that it is the same object that was announced as the second call.
    EXPECT_TRUE(e.accept([&](RTCSession& made) { initialized = made.shared_from_this(); },
                         {{"audioOnly", GrammarValue(true)}}));
    // The first accept has settled the matter, so this one returns false and starts no second
    // call.
    second = e.accept();
  });
  peer.send(referOf(*session, "<sip:carol@pbx.example.com>"));
  EXPECT_FALSE(second) << "a REFER is decided once";
  EXPECT_EQ(notifies(),
            (std::vector<std::string>{"202", "SIP/2.0 100 Trying | active;expires=300"}));
  // The new call waits for its candidates, so up to here only the 202 and the first NOTIFY have
  // been sent.
  gather();
  const SipMessage invite = only();
  EXPECT_EQ(invite.startLine, "INVITE " + kCarol + " SIP/2.0");
  EXPECT_FALSE(invite.header("Replaces"));
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(initialized, announced[1]);

  const Headers contact{{"Contact", "<sip:carol@10.0.0.3:5060;transport=ws>"}};
  // Carol's 100 is not passed on: bob has already been told 100 Trying, and the next list holds
  // the 180 alone.
  answer(invite, 100, "Trying", {}, "");
  answer(invite, 180, "Ringing", contact, "caroltag");
  EXPECT_EQ(notifies(), std::vector<std::string>{"SIP/2.0 180 Ringing | active;expires=300"});
  deliver(responseTo(invite, 200, "OK", {contact[0], {"Content-Type", "application/sdp"}},
                     "caroltag", kSdp));
  const auto after = notifies();
  ASSERT_EQ(after.size(), 2u);
  // The answer is reported as it arrives, before the ACK goes out.
  EXPECT_EQ(after[0], "SIP/2.0 200 OK | terminated;reason=noresource");
  EXPECT_EQ(after[1], "ACK");
  EXPECT_EQ(announced[1]->status(), RtcSessionState::confirmed);
}

TEST_F(ReferTest, AReferredCallThatFailsEndsTheSubscriptionWithItsStatus) {
  auto session = confirmedCall();
  session->on<EventCallRefer>([](const EventCallRefer& e) {
    e.accept({}, {{"audioOnly", GrammarValue(true)}});
  });
  peer.send(referOf(*session, "<sip:carol@pbx.example.com>"));
  // Reads away the 202 and the first NOTIFY, and answers the latter, so that only() finds the
  // INVITE by itself.
  notifies();
  gather();
  answer(only(), 486, "Busy Here", {}, "caroltag");
  const auto after = notifies();
  ASSERT_EQ(after.size(), 2u);
  // On a failure the ACK comes first, since the transaction sends it before it reports the
  // response. For the 200 in the test before, the order is the other way round.
  EXPECT_EQ(after[0], "ACK");
  EXPECT_EQ(after[1], "SIP/2.0 486 Busy Here | terminated;reason=noresource");

  // Given up before any answer: 487 with the cause, not a provisional status that would leave the
  // referrer's subscription open.
  peer.send(referOf(*session, "<sip:carol@pbx.example.com>"));
  notifies();
  // gather() has not been called, so the INVITE was never sent and no CANCEL appears in the list,
  // just the closing NOTIFY.
  announced.back()->terminate();
  EXPECT_EQ(notifies(),
            std::vector<std::string>{"SIP/2.0 487 Canceled | terminated;reason=noresource"});
}

TEST_F(ReferTest, ADeferredReferWaitsForTheDecisionUntilItsSubscriptionExpires) {
  auto session = confirmedCall();
  std::vector<EventCallRefer> held;
  session->on<EventCallRefer>([&held](const EventCallRefer& e) {
    // Without this call the REFER would be declined when the handler returns. The copy kept below
    // shares its decision with the original, so it can still be used later.
    e.defer();
    held.push_back(e);
  });
  peer.send(referOf(*session, "<sip:carol@pbx.example.com>"));
  EXPECT_EQ(notifies(),
            (std::vector<std::string>{"202", "SIP/2.0 100 Trying | active;expires=300"}));
  // One second short of the 300 s that the first NOTIFY announced, so nothing may have been sent
  // yet; the next second brings the decline.
  elapse(299s);
  EXPECT_TRUE(notifies().empty());
  elapse(1s);
  EXPECT_EQ(notifies(),
            std::vector<std::string>{"SIP/2.0 603 Decline | terminated;reason=noresource"});
  // The time-out has made the decision, so accept() returns false and no call is started.
  EXPECT_FALSE(held.at(0).accept()) << "too late";

  // Decided in time: rejected with the application's code, and no time-out afterwards.
  peer.send(referOf(*session, "<sip:carol@pbx.example.com>"));
  notifies();
  held.at(1).reject(486);
  EXPECT_EQ(notifies(),
            std::vector<std::string>{"SIP/2.0 486 Busy Here | terminated;reason=noresource"});
  // Goes past the full 300 s to show that the decision also stopped the timer; otherwise a second,
  // late decline would appear here.
  elapse(301s);
  EXPECT_TRUE(notifies().empty());
}

TEST_F(ReferTest, AReplacesValueInTheReferToIsCheckedBeforeItReachesTheNewInvite) {
  struct Case {
    std::string replaces;               // as escaped in the Refer-To URI
    std::optional<std::string> header;  // the new INVITE's, none when the REFER is refused
  };
  // A value that is accepted is written anew as Call-ID, to-tag, from-tag and early-only, whatever
  // order it came in. Refused are those with a line break, a NUL or the byte FF, those lacking one
  // of the tags, and one with an empty Call-ID.
  const std::vector<Case> cases = {
      {"abc%40h%3Bto-tag%3Dt1%3Bfrom-tag%3Df1", "abc@h;to-tag=t1;from-tag=f1"},
      {"abc%3Bfrom-tag%3Df1%3Bearly-only%3Bto-tag%3Dt1", "abc;to-tag=t1;from-tag=f1;early-only"},
      {"abc%3Bto-tag%3Dt1%3Bfrom-tag%3Df1%0D%0AX-Evil%3A%201", std::nullopt},
      {"abc%3Bto-tag%3Dt1%0D%0A%3Bfrom-tag%3Df1", std::nullopt},
      {"abc%3Bto-tag%3Dt1", std::nullopt},
      {"abc%3Bfrom-tag%3Df1", std::nullopt},
      {"%3Bto-tag%3Dt1%3Bfrom-tag%3Df1", std::nullopt},
      {"abc%3Bto-tag%3Dt1%3Bfrom-tag%3Df1%00", std::nullopt},
      {"abc%FF%3Bto-tag%3Dt1%3Bfrom-tag%3Df1", std::nullopt},
  };
  auto session = confirmedCall();
  int heard = 0;
  session->on<EventCallRefer>([&heard](const EventCallRefer& e) {
    ++heard;
    // The application's own header has to arrive beside the Replaces taken from the REFER, so the
    // two must not overwrite each other.
    e.accept({}, {{"audioOnly", GrammarValue(true)},
                  {"extraHeaders", GrammarValue::list(GrammarValue("X-Mine: 1"))}});
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replaces);
    heard = 0;
    peer.send(referOf(*session, "<sip:carol@pbx.example.com?Replaces=" + c.replaces + ">"));
    // A bad value is refused as a whole: the REFER gets a 400, the handler is not called, and no
    // call is made without its Replaces.
    if (!c.header) {
      EXPECT_EQ(only().startLine, "SIP/2.0 400 Invalid Replaces");
      EXPECT_EQ(heard, 0);
      continue;
    }
    notifies();
    gather();
    const SipMessage invite = only();
    EXPECT_EQ(invite.header("Replaces"), c.header);
    EXPECT_EQ(invite.header("X-Mine"), "1");
    EXPECT_FALSE(invite.header("X-Evil"));
    // Ends this round's call and then reads away and answers what that causes, so the next round
    // starts with nothing unread.
    announced.back()->terminate();
    notifies();
  }
}

// ---------------------------------------------------------------- INVITE with Replaces

TEST_F(ReferTest, AnInviteWithReplacesThatNobodyAnswersIsDeclined) {
  auto session = confirmedCall();
  // Here alice is the receiver, so the to-tag is hers and the from-tag bob's.
  const std::string replaces = session->id().call_id +
                               ";to-tag=" + session->incomingRequest()->to_tag.value() +
                               ";from-tag=bobtag";
  PeerRequest invite = inDialog(*session, "INVITE");
  invite.headers.push_back({"Replaces", replaces});
  std::vector<std::shared_ptr<IncomingRequest>> heard;
  // This handler keeps the request but does not reply, so the session itself declines with 603 and
  // the call goes on.
  session->on<EventReplaces>([&heard](const EventReplaces& e) { heard.push_back(e.request); });
  peer.send(invite);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(peer.codes(), (std::vector<int>{100, 603}));
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);

  // A handler that answers keeps its answer.
  session->on<EventReplaces>([](const EventReplaces& e) { e.request->reply(486); });
  // A new CSeq and branch make this a second INVITE and not a repeat of the first, which would
  // only get the earlier response again.
  PeerRequest again = inDialog(*session, "INVITE");
  again.headers.push_back({"Replaces", replaces});
  peer.send(again);
  // Both handlers run this time, and the reply of the second keeps the session from adding its
  // 603, so there is one final response.
  EXPECT_EQ(peer.codes(), (std::vector<int>{100, 486}));
}

}  // namespace
}  // namespace corvane::test
