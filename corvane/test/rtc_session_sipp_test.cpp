// The call session end to end against SIPp over TCP, on the event loop's timers and the fake
// media engine: alice calls SIPp, which answers with 183 and 200, refuses with 486, or rings
// until the call is cancelled; once answered, alice's hold meets a 491 and is retried, her unhold
// goes by UPDATE, SIPp holds the call by re-INVITE and refreshes it by an UPDATE, alice
// transfers SIPp, which reports by sipfrag NOTIFYs, and SIPp transfers alice, who reports by
// hers.
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/transactions/transactions.h>
#include <corvane/transports/tcp_socket.h>

#include <gtest/gtest.h>

#include "core_test_support.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/peers/sipp_fixture.h"
#include "quillmarsh/webrtc/fake_media_engine.h"
#include "sipp_test_support.h"
#include "ua_test_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::SippFixture;
using quillmarsh::peers::SippResult;
using quillmarsh::peers::SippRole;

// Each test runs in the same order: start() brings up SIPp with one scenario and connects the user
// agent to it, call() dials, waitFor turns the event loop until a state is reached, and finish()
// collects SIPp's verdict at the end. call() needs start() first, because it uses the user agent
// and SIPp's port. The handlers that call() attaches write into events, so a test can compare the
// whole course of a call as one ordered list.
class RTCSessionSippTest : public CapturedLog {
 protected:
  // Also streamed into the failure messages of assertions. GoogleTest evaluates that streamed text
  // only when the assertion fails, so SIPp is not finished early on the passing path.
  static const SippResult& finish(SippFixture& sipp) { return finishSipp(sipp); }

  // SIPp as the callee, and alice's user agent connected to it.
  void start(const std::string& scenario) {
    application();
    // SIPp comes up before the socket is made, because the socket needs the local port SIPp got.
    sipp = std::make_unique<SippFixture>(quillmarsh::peers::SippOptions{
        .scenario = scenario, .role = SippRole::uas, .service = "bob", .timeout = 20s});
    ua = aliceOver(std::make_shared<SIPUATcpSocket>("127.0.0.1", sipp->localPort()),
                   TransportType::TCP, "quillmarsh.test", made);
    ua->setSessionFactory(WebRtcSession::factory(engine));
    ua->start();
    // A fatal assertion returns from the function it stands in, so a failure here leaves start()
    // but not the test that called it.
    ASSERT_TRUE(waitFor([&] { return ua->isConnected(); }));
  }

  // Calls SIPp; the offer is ready at once (the fake engine's gathering completes).
  std::shared_ptr<WebRtcSession> call() {
    auto session = WebRtcSession::create(*ua, engine);
    // The handlers are attached before connect() runs, so nothing the call reports on its way is
    // missed. A progress event whose cause has no status code would show as "progress 0".
    session->on<EventCallProgress>([this](const EventCallProgress& e) {
      events.push_back("progress " + std::to_string(e.cause->status_code.value_or(0)));
    });
    session->on<EventCallConfirmed>([this](const auto&) { events.push_back("confirmed"); });
    session->on<EventCallFailed>(
        [this](const EventCallFailed& e) { events.push_back("failed " + e.cause->toString()); });
    session->on<EventCallEnded>(
        [this](const EventCallEnded& e) { events.push_back("ended " + e.cause->toString()); });
    const std::string target =
        "sip:bob@127.0.0.1:" + std::to_string(sipp->localPort()) + ";transport=tcp";
    // Nobody awaits the connect. Without this handler its exception would not reach the test; here
    // it becomes a test failure with its text.
    quillmarsh::detach(
        session->connect(target, {{"audioOnly", GrammarValue(true)}}, {}),
        [](std::exception_ptr e) { ADD_FAILURE() << quillmarsh::describeException(e); });
    // The newest peer connection belongs to this call. With one connection the index is 1 - 1 = 0.
    // This relies on connect() having made the connection by the time detach returns.
    auto& pc = engine.peerConnection(engine.peerConnectionCount() - 1);
    pc.gatherCandidate("candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host");
    pc.completeGathering();
    return session;
  }

  // Joins the captured messages one per line, for the output of a failed wait.
  std::string logText() const {
    std::string out;
    for (const auto& line : lines) out += line.message + "\n";
    return out;
  }

  // Members are destroyed in reverse order, so the engine declared here goes after the user agent
  // whose session factory was built from it.
  quillmarsh::webrtc::FakeMediaEngine engine;
  std::unique_ptr<SippFixture> sipp;
  std::shared_ptr<UA> ua;
  std::vector<std::shared_ptr<FakeSession>> made;
  // What the call reported, in the order it came. Tests compare the full list, so an extra or
  // repeated event fails them too.
  std::vector<std::string> events;
};

TEST_F(RTCSessionSippTest, EarlyMediaThenAnswerThenBye) {
  start("uas_call_183_200.xml");
  auto session = call();
  ASSERT_TRUE(waitFor([&] { return session->status() == RtcSessionState::confirmed; }, 10s))
      << finish(*sipp).summary() << logText();
  // The interval in force once the call is answered, in seconds.
  EXPECT_EQ(session->sessionTimers().currentExpires, 90);
  session->terminate();
  // The BYE must have had its answer before SIPp is asked for its result, and an empty transaction
  // count shows that.
  ASSERT_TRUE(waitFor([&] { return ua->transactions().countTransactions() == 0; }, 10s));
  const SippResult& result = finish(*sipp);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  EXPECT_EQ(events, (std::vector<std::string>{
                        "progress 183", "confirmed",
                        "ended Code: [200], Cause: Terminated, Reason: Terminated by local"}));
  EXPECT_TRUE(ua->sessions().empty());
  EXPECT_TRUE(ua->dialogs().empty());
  ua->stop();
}

TEST_F(RTCSessionSippTest, BusyCalleeFailsTheCall) {
  start("uas_call_busy.xml");
  auto session = call();
  ASSERT_TRUE(waitFor([&] { return session->status() == RtcSessionState::terminated; }, 10s))
      << finish(*sipp).summary() << logText();
  const SippResult& result = finish(*sipp);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  // One entry only: a refused call reports its failure with the code and phrase of the 486, and
  // neither progress nor confirmation before it.
  EXPECT_EQ(events, std::vector<std::string>{"failed Code: [486], Cause: Busy, Reason: Busy Here"});
  ua->stop();
}

TEST_F(RTCSessionSippTest, CancelWhileRinging) {
  start("uas_call_cancel.xml");
  auto session = call();
  // Waiting for the 180 matters: a CANCEL is held back until the INVITE has had a provisional
  // response, so terminating earlier would test another path.
  ASSERT_TRUE(waitFor([&] { return session->status() == RtcSessionState::provisionalResponse; }, 10s))
      << finish(*sipp).summary() << logText();
  session->terminate();
  ASSERT_TRUE(waitFor([&] { return ua->transactions().countTransactions() == 0; }, 10s));
  const SippResult& result = finish(*sipp);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  // No status code was given to terminate(), and the local cancel is then reported with code 100,
  // not with the 487 that the peer sends afterwards.
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "progress 180", "failed Code: [100], Cause: Canceled, Reason: Canceled by local"}));
  // The 487 ends the INVITE itself; the 200 to the CANCEL answers only the CANCEL.
  EXPECT_NE(result.messages.find("SIP/2.0 487 Request Terminated"), std::string::npos);
  ua->stop();
}

TEST_F(RTCSessionSippTest, HoldMeetsAGlareIsRetriedAndUnholdGoesByUpdate) {
  start("uas_call_hold.xml");
  auto session = call();
  ASSERT_TRUE(waitFor([&] { return session->status() == RtcSessionState::confirmed; }, 10s))
      << finish(*sipp).summary() << logText();
  bool held = false;
  // hold() returns at once whether the hold could be started; the callback tells later that it
  // went through.
  ASSERT_TRUE(session->hold({}, [&](auto) { held = true; }));
  // The 491 is answered by one retry 2.1 to 4 s later.
  ASSERT_TRUE(waitFor([&] { return held; }, 8s)) << finish(*sipp).summary() << logText();
  // A 491 refuses just the re-INVITE, so the call must still stand after the retry.
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
  bool resumed = false;
  // useUpdate sends the new offer by UPDATE where hold() above used a re-INVITE.
  ASSERT_TRUE(session->unhold({{"useUpdate", GrammarValue(true)}}, [&](auto) { resumed = true; }));
  ASSERT_TRUE(waitFor([&] { return resumed; }, 5s)) << finish(*sipp).summary() << logText();
  session->terminate();
  ASSERT_TRUE(waitFor([&] { return ua->transactions().countTransactions() == 0; }, 10s));
  const SippResult& result = finish(*sipp);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  EXPECT_EQ(events.front(), "confirmed");
  ua->stop();
}

TEST_F(RTCSessionSippTest, ThePeerHoldsByReInviteAndRefreshesByUpdate) {
  start("uas_peer_hold.xml");
  auto session = call();
  int updates = 0;
  // Both handlers are attached after call() returned but before waitFor turns the loop, so no
  // request of SIPp's can have been handled yet.
  session->on<EventUpdate>([&](const auto&) { ++updates; });
  session->on<EventReInvite>([](const EventReInvite& e) { e.accept(); });
  // Both conditions are needed: the hold comes by re-INVITE, and exactly one UPDATE must be
  // reported.
  ASSERT_TRUE(waitFor([&] { return session->remoteHold() && updates == 1; }, 10s))
      << finish(*sipp).summary() << logText();
  // While the peer holds the call, alice's own audio track is switched off.
  EXPECT_FALSE(session->localMediaStream()->getAudioTracks().front()->enabled());
  session->terminate();
  ASSERT_TRUE(waitFor([&] { return ua->transactions().countTransactions() == 0; }, 10s));
  const SippResult& result = finish(*sipp);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  ua->stop();
}

TEST_F(RTCSessionSippTest, ReferIsReportedBySipfragNotifies) {
  start("uas_call_refer_sipfrag.xml");
  auto session = call();
  ASSERT_TRUE(waitFor([&] { return session->status() == RtcSessionState::confirmed; }, 10s))
      << finish(*sipp).summary() << logText();
  auto subscriber = session->refer("sip:carol@quillmarsh.test");
  ASSERT_TRUE(subscriber);
  std::vector<std::string> refer;
  // Attached after refer() returned, which is early enough: the answer and the NOTIFYs arrive only
  // when the loop turns in the wait below.
  subscriber->on<EventReferRequestSucceeded>([&](const auto&) { refer.push_back("202"); });
  subscriber->on<EventReferTrying>([&](const auto&) { refer.push_back("trying"); });
  subscriber->on<EventReferProgress>([&](const auto&) { refer.push_back("progress"); });
  subscriber->on<EventReferAccepted>([&](const EventReferAccepted& e) {
    refer.push_back("accepted " + e.statusLine.value_or(""));
  });
  // The subscriber leaves the session's list when the transfer has been reported to its end, so an
  // empty list means that no further event is awaited.
  ASSERT_TRUE(waitFor([&] { return session->referSubscribers().empty(); }, 10s))
      << finish(*sipp).summary() << logText();
  EXPECT_EQ(refer,
            (std::vector<std::string>{"202", "trying", "progress", "accepted SIP/2.0 200 OK"}));
  session->terminate();
  ASSERT_TRUE(waitFor([&] { return ua->transactions().countTransactions() == 0; }, 10s));
  const SippResult& result = finish(*sipp);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  ua->stop();
}

TEST_F(RTCSessionSippTest, APeersReferIsAnsweredByNotifiesWithOurContact) {
  // SIPp fails the call when a NOTIFY lacks a SIP Contact.
  start("uas_call_peer_refer.xml");
  auto session = call();
  // The event is copied out of its handler, so that the test can refuse the transfer later, after
  // defer() has left the decision open.
  std::optional<EventCallRefer> refer;
  session->on<EventCallRefer>([&](const EventCallRefer& e) {
    refer = e;
    e.defer();
  });
  ASSERT_TRUE(waitFor([&] { return refer.has_value(); }, 10s))
      << finish(*sipp).summary() << logText();
  EXPECT_EQ(refer->target->toString(), "sip:carol@quillmarsh.test");
  // Whether a NOTIFY of alice's waits for its answer.
  const auto notifyOpen = [&] {
    for (const auto& t : ua->transactions().getAll<NonInviteClientTransaction>()) {
      // In these two states the request has no final response yet.
      if (t->state() == TransactionState::TRYING || t->state() == TransactionState::PROCEEDING) {
        return true;
      }
    }
    return false;
  };
  // The 100 Trying is answered before the final NOTIFY goes (SIPp takes one at a time).
  ASSERT_TRUE(waitFor([&] { return !notifyOpen(); }, 10s)) << finish(*sipp).summary() << logText();
  refer->reject(486);
  ASSERT_TRUE(waitFor([&] { return !notifyOpen(); }, 10s)) << finish(*sipp).summary() << logText();
  session->terminate();
  ASSERT_TRUE(waitFor([&] { return ua->transactions().countTransactions() == 0; }, 10s));
  const SippResult& result = finish(*sipp);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  // The REFER was accepted for a later decision, so the refusal reaches SIPp as the status line
  // inside the last NOTIFY and shows up in its message record.
  EXPECT_NE(result.messages.find("SIP/2.0 486 Busy Here"), std::string::npos) << result.summary();
  ua->stop();
}

// ---- DTMF by INFO, both ways

TEST_F(RTCSessionSippTest, DtmfInfoBothWays) {
  start("uas_call_info_dtmf.xml");
  // Set before the call is made, so that sendDTMF() below uses INFO requests.
  ua->configurationForTesting().dtmf_mode = DtmfMode::INFO;
  auto session = call();
  std::vector<std::string> received;
  session->on<EventNewDTMF>([&](const EventNewDTMF& e) {
    // Events without a request are skipped, so the list holds only bodies that arrived from SIPp.
    if (e.request) received.push_back(e.request->body.value_or(""));
  });
  ASSERT_TRUE(waitFor([&] { return session->status() == RtcSessionState::confirmed; }, 10s))
      << finish(*sipp).summary() << logText();
  session->sendDTMF("5", {{"duration", 100}, {"interToneGap", 50}});
  ASSERT_TRUE(waitFor([&] { return !received.empty(); }, 10s))
      << finish(*sipp).summary() << logText();
  // The body is compared as it came, with its line ends, and there must be exactly one.
  EXPECT_EQ(received, std::vector<std::string>{"Signal=7\r\nDuration=160\r\n"});
  session->terminate();
  const SippResult& result = finish(*sipp);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  EXPECT_EQ(session->status(), RtcSessionState::terminated);
  ua->stop();
}

}  // namespace
}  // namespace corvane::test
