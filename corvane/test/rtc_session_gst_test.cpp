// Two call sessions over GStreamer's webrtcbin, in the private loopback network: bob's user
// agent calls alice's over an in-process SIP link (two sockets that hand each other what they
// send, through the event loop), alice answers, and Opus flows both ways until bob hangs up; bob
// holds and unholds the call by re-INVITE, and audio comes back.
#include <corvane/rtc_session/web_rtc_session.h>
#include <corvane/transactions/transactions.h>

#include <quillmarsh/testing/await_task.h>
#include <quillmarsh/testing/netns_guard.h>
#include <quillmarsh/webrtc/gst_media_engine.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include "core_test_support.h"
#include "quillmarsh/core/detach.h"
#include "transport_test_support.h"

namespace corvane::test {
namespace {

namespace webrtc = quillmarsh::webrtc;
using quillmarsh::testing::awaitTask;

// One end of the link: what it sends reaches the other end on a later turn of the loop, in order.
class LinkedSocket final : public SIPUASocketInterface {
 public:
  // The report is queued, so start() returns before the user agent hears that it is connected. The
  // lambda holds a bare this; the user agent owns the socket, and SetUp turns the loop until both
  // ends have connected.
  void connect() override {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [this] { invokeCallback(onConnect()); },
        Qt::QueuedConnection);
  }
  // Reported at once, unlike the other events, with 1000, the WebSocket code for a normal closure.
  void disconnect() override { invokeCallback(onDisconnect(), *this, false, 1000, "bye"); }
  bool send(const std::string& data) override {
    // The lambda takes its own copies of the weak pointer and the text, since the sender may be
    // gone by the time it runs. Queuing also keeps the other side's reply from arriving while this
    // send() is still on the stack.
    std::weak_ptr<LinkedSocket> to = partner;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [to, data] {
          if (auto other = to.lock()) invokeCallback(other->onData(), Data(data));
        },
        Qt::QueuedConnection);
    // True even when the partner no longer exists: the message is then dropped in the queued call,
    // and the sender learns of it only through its own timers.
    return true;
  }
  bool isConnecting() const override { return false; }
  const std::string& url() const override { return url_; }
  const std::string& sipUri() const override { return url_; }
  const std::string& viaTransport() const override { return via_; }

  // Weak because the two ends point at each other; strong pointers would form a cycle and keep
  // both alive after their user agents have gone.
  std::weak_ptr<LinkedSocket> partner;

 private:
  std::string url_ = "wss://link.invalid";
  std::string via_ = "WSS";
};

std::shared_ptr<UA> userAgent(const std::string& user, std::shared_ptr<LinkedSocket> socket) {
  Settings given;
  given.sockets = SocketList{std::move(socket)};
  given.uri = URI::parse("sip:" + user + "@pbx.example.com");
  given.transport_type = TransportType::WS;
  return std::make_shared<UA>(given);
}

double packetsReceived(webrtc::RTCPeerConnection& pc) {
  double total = 0;
  // Adds up every inbound stream, and a report without the field counts as 0. The number is a
  // running total, so whoever wants to see new audio has to compare it with an earlier reading.
  for (const auto& report : awaitTask(pc.getStats())) {
    if (report.type == "inbound-rtp") total += report.values.value("packetsReceived", 0.0);
  }
  return total;
}

bool spinUntil(const std::function<bool()>& done, int ms = 15000) {
  QDeadlineTimer deadline(ms);
  // The condition is tested before the deadline, so one that comes true in the last turn still
  // counts. False means that the time ran out.
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

class RTCSessionGstTest : public CapturedLog {
 protected:
  void SetUp() override {
    CapturedLog::SetUp();
    application();
    // The check stands before the engine and the user agents are made, so no part of the call
    // starts in a network that reaches beyond loopback.
    if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
    webrtc::GstMediaEngineOptions options;
    options.testMedia = true;
    engine = std::make_unique<webrtc::GstMediaEngine>(options);
    auto aliceEnd = std::make_shared<LinkedSocket>();
    auto bobEnd = std::make_shared<LinkedSocket>();
    // Both directions are linked before either user agent starts, because a message sent without a
    // partner is lost without a sign.
    aliceEnd->partner = bobEnd;
    bobEnd->partner = aliceEnd;
    alice = userAgent("alice", aliceEnd);
    bob = userAgent("bob", bobEnd);
    // Both get the factory before they start, and it refers to the engine, which therefore has to
    // outlive both user agents. TearDown keeps to that order.
    for (auto* ua : {&alice, &bob}) (*ua)->setSessionFactory(WebRtcSession::factory(*engine));
    // The cast is valid because the factory set above makes the sessions. Only alice listens;
    // bob's session is the one the test creates itself.
    alice->on<EventNewRTCSession>([this](const EventNewRTCSession& e) {
      incoming = std::static_pointer_cast<WebRtcSession>(e.session);
    });
    alice->start();
    bob->start();
    ASSERT_TRUE(spinUntil([this] { return alice->isConnected() && bob->isConnected(); }));
  }
  void TearDown() override {
    alice->stop();
    bob->stop();
    // The user agents close their links 2 s after a stop that found calls; nothing of theirs
    // may be left to the timers' teardown at exit.
    std::weak_ptr<UA> aliceLeft = alice, bobLeft = bob;
    alice.reset();
    bob.reset();
    incoming.reset();
    // Waits up to 5 s for the last references to go, which leaves room for the 2 s delay. Only
    // then is the engine destroyed, since sessions and connections were made from it.
    spinUntil([&] { return aliceLeft.expired() && bobLeft.expired(); }, 5000);
    engine.reset();
    CapturedLog::TearDown();
  }

  std::unique_ptr<webrtc::GstMediaEngine> engine;
  std::shared_ptr<UA> alice;
  std::shared_ptr<UA> bob;
  std::shared_ptr<WebRtcSession> incoming;
  std::vector<std::string> errors;
};

TEST_F(RTCSessionGstTest, AnAnsweredCallCarriesAudioBothWaysUntilTheBye) {
  auto caller = WebRtcSession::create(*bob, *engine);
  std::optional<ErrorCause> ended;
  caller->on<EventCallEnded>([&](const EventCallEnded& e) { ended = e.cause; });
  // The calls run as detached tasks, so an exception in them cannot reach the test body. It is
  // kept as text and looked at when the test ends.
  const auto onError = [this](std::exception_ptr e) {
    errors.push_back(quillmarsh::describeException(e));
  };
  quillmarsh::detach(
      caller->connect("sip:alice@pbx.example.com", {{"audioOnly", GrammarValue(true)}}, {}),
      onError);
  ASSERT_TRUE(spinUntil([this] {
    return incoming && incoming->status() == RtcSessionState::waitingForAnswer;
  })) << "alice rings";
  EXPECT_EQ(caller->status(), RtcSessionState::provisionalResponse);

  quillmarsh::detach(incoming->answer({{"audioOnly", GrammarValue(true)}}), onError);
  ASSERT_TRUE(spinUntil([&] {
    return caller->status() == RtcSessionState::confirmed &&
           incoming->status() == RtcSessionState::confirmed;
  })) << "answered and acknowledged";

  // At the usual 20 ms per Opus packet, more than 20 packets is over 0.4 s of audio, counted
  // separately at each end.
  ASSERT_TRUE(spinUntil([&] {
    return caller->connection() && incoming->connection() &&
           packetsReceived(*caller->connection()) > 20 &&
           packetsReceived(*incoming->connection()) > 20;
  })) << "Opus both ways";
  EXPECT_EQ(caller->rtpSenders().size(), 1u);
  EXPECT_EQ(incoming->rtpSenders().size(), 1u);

  // The caller ends at once, but the BYE takes a turn of the loop to reach alice, hence the wait
  // for her side before both session lists are checked.
  caller->terminate();
  ASSERT_TRUE(spinUntil([this] { return incoming->status() == RtcSessionState::terminated; }));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->toString(), "Code: [200], Cause: Terminated, Reason: Terminated by local");
  EXPECT_TRUE(alice->sessions().empty());
  EXPECT_TRUE(bob->sessions().empty());
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(RTCSessionGstTest, HoldAndUnholdRenegotiateWebrtcbinAndAudioComesBack) {
  auto caller = WebRtcSession::create(*bob, *engine);
  const auto onError = [this](std::exception_ptr e) {
    errors.push_back(quillmarsh::describeException(e));
  };
  quillmarsh::detach(
      caller->connect("sip:alice@pbx.example.com", {{"audioOnly", GrammarValue(true)}}, {}),
      onError);
  ASSERT_TRUE(spinUntil(
      [this] { return incoming && incoming->status() == RtcSessionState::waitingForAnswer; }));
  // Both the hold and the unhold reach alice as re-INVITEs, so this one handler has to accept them
  // both.
  incoming->on<EventReInvite>([](const EventReInvite& e) { e.accept(); });
  quillmarsh::detach(incoming->answer({{"audioOnly", GrammarValue(true)}}), onError);
  ASSERT_TRUE(spinUntil([&] {
    return caller->status() == RtcSessionState::confirmed &&
           incoming->status() == RtcSessionState::confirmed && caller->connection() &&
           packetsReceived(*caller->connection()) > 20;
  }));

  bool held = false;
  ASSERT_TRUE(caller->hold({}, [&](auto) { held = true; }));
  ASSERT_TRUE(spinUntil([&] { return held && incoming->remoteHold(); })) << "webrtcbin's offer";
  // Bob's offer says that he only sends, so alice's answer must say recvonly. Her own audio track
  // is switched off for as long as the hold lasts.
  const auto answer = caller->connection()->remoteDescription();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->sdp.find("a=recvonly"), std::string::npos) << answer->sdp;
  EXPECT_FALSE(incoming->localMediaStream()->getAudioTracks().front()->enabled());

  bool resumed = false;
  // The callback of the hold can come before the call is ready for another offer, so the unhold
  // waits for that as well.
  ASSERT_TRUE(spinUntil([&] { return caller->canReOffer(); }));
  ASSERT_TRUE(caller->unhold({}, [&](auto) { resumed = true; }));
  ASSERT_TRUE(spinUntil([&] { return resumed && !incoming->remoteHold(); }));
  // The total still contains the packets from before the hold. With 45 here, the wait ends only
  // above 65, which needs audio received after the unhold.
  const double before = packetsReceived(*caller->connection());
  ASSERT_TRUE(spinUntil([&] { return packetsReceived(*caller->connection()) > before + 20; }))
      << "audio flows again after the unhold";
  EXPECT_EQ(caller->status(), RtcSessionState::confirmed);
  EXPECT_EQ(incoming->status(), RtcSessionState::confirmed);
  caller->terminate();
  EXPECT_TRUE(errors.empty()) << errors.front();
}

}  // namespace
}  // namespace corvane::test
