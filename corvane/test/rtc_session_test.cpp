// The call session against a scripted peer on a fake socket, on the manual clock, over the fake
// media engine: the outgoing call and its responses, the incoming call and its answer,
// termination, the session timer, the in-dialog dispatcher, and the media half.
#include <corvane/errors.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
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
using quillmarsh::Json;
using quillmarsh::peers::SipMessage;
using quillmarsh::webrtc::FakeMediaEngine;
using quillmarsh::webrtc::FakeOperation;
using quillmarsh::webrtc::FakePeerConnection;
using quillmarsh::webrtc::MediaEngineError;
using quillmarsh::webrtc::RTCIceConnectionState;

// The address that call() dials. Tests also compare it with the request line of the INVITE, so it
// has to appear there unchanged.
constexpr const char* kBob = "sip:bob@pbx.example.com";

// The tag of a To or From header value.
std::string tagOf(const std::string& header) {
  // ";tag=" has five characters, so the value starts at at + 5. In "<sip:b@h>;tag=ab;x=1" the
  // match is at 9, the value starts at 14, the next semicolon is at 16, and 16 - 9 - 5 = 2
  // characters give "ab". A tag at the end of the header runs to the end; a header without one
  // gives an empty string.
  const auto at = header.find(";tag=");
  if (at == std::string::npos) return {};
  const auto end = header.find(';', at + 5);
  return header.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}

// What a session reported, as short lines ("progress 183", "failed Code: [486], ...").
struct CallLog {
  std::vector<std::string> events;
  // Who ended the call and why, taken from the last failed or ended event; both stay unset while
  // the call lives.
  std::optional<Originator> originator;
  std::optional<ErrorCause> cause;
  std::vector<std::shared_ptr<IncomingMessage>> endMessages;

  // The handlers keep a pointer to this log, so it must stay at its address as long as the session
  // can report. Clearing it by assignment is fine, since the object stays where it is.
  void attach(EventManager& on) {
    on.on<EventCallConnecting>([this](const auto&) { events.push_back("connecting"); });
    on.on<EventSending>([this](const auto&) { events.push_back("sending"); });
    on.on<EventCallProgress>([this](const EventCallProgress& e) {
      // A response of the peer gives its code, as in "progress 183". The ringing that alice
      // reports for an incoming call has no status code and gives "progress local".
      events.push_back("progress " + (e.cause && e.cause->status_code
                                          ? std::to_string(*e.cause->status_code)
                                          : std::string("local")));
    });
    on.on<EventCallAccepted>([this](const auto&) { events.push_back("accepted"); });
    on.on<EventCallConfirmed>([this](const auto&) { events.push_back("confirmed"); });
    on.on<EventCallFailed>([this](const EventCallFailed& e) {
      events.push_back("failed " + e.cause->toString());
      originator = e.originator;
      cause = e.cause;
      endMessages.push_back(e.request);
    });
    on.on<EventCallEnded>([this](const EventCallEnded& e) {
      events.push_back("ended " + e.cause->toString());
      originator = e.originator;
      cause = e.cause;
      endMessages.push_back(e.request);
    });
    on.on<EventStream>([this](const EventStream& e) {
      events.push_back(e.originator == Originator::local ? "stream local" : "stream remote");
    });
  }
};

// Test bed for one user agent whose far end is played by the test. Requests and responses go
// through peer, time moves only by clock.advance(), and the fake engine makes media steps succeed,
// fail or wait on demand. An outgoing call goes through call(), inviteOf() and reply(); an
// incoming one through ringing() and answered(). Reading from peer consumes what was sent, so each
// check sees just the messages since the last read, and a helper that reads leaves a clean slate
// for the next step.
class RTCSessionTest : public ScriptedPeerTest {
 protected:
  Settings settings() override {
    Settings s = aliceSettings();
    // 60000 ms is the 60 s limit that the no-answer tests step up to with 59999 ms and then 1 ms.
    s.no_answer_timeout = 60000;  // resolved: milliseconds
    return s;
  }
  void SetUp() override {
    ScriptedPeerTest::SetUp();
    // The factory is set before the connection opens, so that any call coming in already gets a
    // WebRTC session on the fake engine.
    ua->setSessionFactory(WebRtcSession::factory(engine));
    ua->on<EventNewRTCSession>([this](const EventNewRTCSession& e) {
      // The downcast holds because the factory set above is the one that makes the sessions.
      announced.push_back(std::static_pointer_cast<WebRtcSession>(e.session));
      // The log starts at the announcement, so whatever a call reports before that is not in it.
      log.attach(*e.session);
    });
    connect();
  }

  void TearDown() override {
    // The captured log is printed only for a failed test, and only from warning level upwards.
    if (HasFailure()) {
      for (const auto& line : lines) {
        if (line.level >= LogLevel::warning) {
          std::cerr << "log: " << line.message << (line.error ? " : " + *line.error : "") << "\n";
        }
      }
    }
    // Must come before the base class tears down, while the user agent that the sessions use is
    // still there.
    endStarted();
    ScriptedPeerTest::TearDown();
  }
  // A call still making its offer waits on its session, which waits on it: ending the session
  // ends the wait (while its user agent is still there).
  void endStarted() {
    for (const auto& session : started) {
      // terminate() throws on a session that has ended already, so those are passed over.
      if (session->status() != RtcSessionState::terminated) session->terminate();
    }
    started.clear();
  }
  // A new user agent on a new connection, for a test that runs several calls.
  void renewUserAgent() {
    // The order matters: the old calls end while their user agent exists, then the new one gets
    // the session factory again and peer is bound to the new socket. The announcement handler of
    // SetUp is not attached again, so a test that needs the log after this attaches it to the
    // session itself.
    endStarted();
    renew(settings());
    ua->setSessionFactory(WebRtcSession::factory(engine));
    peer = ScriptedPeer(*socket);
    connect();
  }

  // Connections are numbered in the order they were made during the test, so 0 is that of the
  // first call. Tests with several calls take the newest by count - 1.
  FakePeerConnection& pc(std::size_t i = 0) { return engine.peerConnection(i); }

  // Starts a coroutine that nobody awaits. It runs until it has to wait for something, so steps
  // the fake engine completes at once are done when run() returns. An exception becomes a line in
  // errors, which is where tests look for a refusal.
  void run(QCoro::Task<> task) {
    quillmarsh::detach(std::move(task), [this](std::exception_ptr e) {
      errors.push_back(quillmarsh::describeException(e));
    });
  }

  // Starts an outgoing audio-only call; the INVITE goes out once gathering completes.
  std::shared_ptr<WebRtcSession> call(GrammarMap values = {}) {
    values.set("audioOnly", GrammarValue(true));
    auto session = WebRtcSession::create(*ua, engine);
    values.set("eventHandlers", GrammarValue::object(std::make_shared<EventManager>()));
    run(session->connect(kBob, values, {}));
    // Kept so that endStarted() can end the call, even if the test returns while it still waits
    // for its offer.
    started.push_back(session);
    return session;
  }
  // The INVITE once candidates are there.
  // (of the newest peer connection).
  SipMessage inviteOf() {
    // Takes the newest connection, so it must be called after call() and before another call makes
    // a connection of its own.
    FakePeerConnection& connection = pc(engine.peerConnectionCount() - 1);
    connection.gatherCandidate(kCandidate);
    // Ends the wait for candidates, and the INVITE is sent within this call; no clock step is
    // needed before it is read.
    connection.completeGathering();
    return onlyRequest("INVITE");
  }
  // The one request among what was sent since the last read; fails when there is another.
  SipMessage onlyRequest(const std::string& method) {
    // Reading takes the messages away, so a second call sees only what was sent after this one.
    const auto messages = peer.received();
    EXPECT_EQ(messages.size(), 1u);
    // The size check above does not leave the function, so an empty list must be caught here
    // before back() is used. The caller then gets an empty message and the test has already
    // failed.
    if (messages.empty()) return {};
    EXPECT_EQ(messages.back().method(), method) << messages.back().startLine;
    return messages.back();
  }
  // Requests appear by method and responses by code, so one list can check the order across both,
  // as in "ACK", "BYE".
  std::vector<std::string> methods() {
    std::vector<std::string> out;
    for (const auto& m : peer.received()) {
      out.push_back(m.isResponse() ? std::to_string(m.statusCode()) : m.method());
    }
    return out;
  }
  void reply(const SipMessage& request, int code, const std::string& reason,
             const std::string& body = {}, const std::string& toTag = "peertag",
             Headers extra = {}) {
    if (code > 100)
      extra.insert(extra.begin(), {"Contact", "<sip:bob@10.0.0.2:5060;transport=ws>"});
    if (!body.empty()) extra.push_back({"Content-Type", "application/sdp"});
    // The To tag tells which fork is answering: another tag on the same INVITE makes another
    // dialog, and an empty one stands for a response that has no tag.
    deliver(responseTo(request, code, reason, extra, toTag, body));
  }
  // An outgoing call up to its ACK.
  std::shared_ptr<WebRtcSession> confirmedCall(const Headers& extra = {}) {
    auto session = call();
    const SipMessage invite = inviteOf();
    reply(invite, 200, "OK", sdp(), "peertag", extra);
    // Reads the ACK away, so a test starts from an established call with nothing left unread.
    const SipMessage ack = onlyRequest("ACK");
    EXPECT_EQ(session->status(), RtcSessionState::confirmed);
    // Kept for tests that answer the same INVITE once more, as a second fork or a repeated 200.
    lastInvite = invite;
    return session;
  }

  // ---- the peer calls alice
  PeerRequest incomingInvite(const std::string& body = sdp()) {
    PeerRequest invite;
    invite.method = "INVITE";
    invite.headers = {{"Contact", "<sip:bob@10.0.0.2:5060;transport=ws>"}};
    // An empty body leaves the content type out as well, which makes an INVITE without an offer.
    if (!body.empty()) invite.headers.push_back({"Content-Type", "application/sdp"});
    invite.body = body;
    return invite;
  }
  // The n-th call of the peer (its own Call-ID and branch).
  PeerRequest anotherInvite(int n, const std::string& body = sdp()) {
    PeerRequest invite = incomingInvite(body);
    // With the Call-ID and branch of an earlier INVITE the request would count as a repetition of
    // it and not as a new call.
    invite.call_id = "peer-call-" + std::to_string(n);
    invite.branch = "z9hG4bKpeer" + std::to_string(n);
    return invite;
  }
  // The peer's INVITE rings: 100 and 180 come back and the session is announced.
  std::shared_ptr<WebRtcSession> ringing(PeerRequest invite) {
    // Remembered so that the return value can tell a new session from one announced earlier.
    const std::size_t before = announced.size();
    peer.send(invite);
    EXPECT_EQ(peer.codes(), (std::vector<int>{100, 180}));
    EXPECT_EQ(announced.size(), before + 1);
    // Null when nothing new was announced, so a test does not go on with an older call by mistake.
    return announced.size() == before ? nullptr : announced.back();
  }
  // An incoming call answered: its 200 went out.
  std::shared_ptr<WebRtcSession> answered(GrammarMap values = {}) {
    // Uses the default INVITE with its fixed Call-ID; a test that needs several incoming calls
    // builds the others with anotherInvite().
    auto session = ringing(incomingInvite());
    run(session->answer(values));
    pc(engine.peerConnectionCount() - 1).gatherCandidate(kCandidate);
    pc(engine.peerConnectionCount() - 1).completeGathering();
    EXPECT_EQ(peer.codes(), std::vector<int>{200});
    // The call stops short of confirmed here. The test sends the ACK itself, or leaves it out to
    // see what happens then.
    EXPECT_EQ(session->status(), RtcSessionState::waitingForAck);
    return session;
  }
  FakeMediaEngine engine;
  // Built from the base class's socket, which therefore has to exist once the base class is
  // constructed.
  ScriptedPeer peer{*socket};
  CallLog log;
  std::vector<std::shared_ptr<WebRtcSession>> announced;
  std::vector<std::shared_ptr<WebRtcSession>> started;
  std::vector<std::string> errors;
  SipMessage lastInvite;
};

// ---------------------------------------------------------------- the outgoing call

TEST_F(RTCSessionTest, OutgoingCallRingsIsAnsweredAcknowledgedAndEndedByBye) {
  auto session = call();
  // The offer waits for its candidates, and the INVITE waits for the offer.
  EXPECT_EQ(peer.received().size(), 0u) << "no INVITE before the candidates";
  const SipMessage invite = inviteOf();
  EXPECT_EQ(invite.header("Content-Type"), "application/sdp");
  EXPECT_EQ(invite.header("Session-Expires"), "90");
  EXPECT_NE(invite.body.find("a=candidate:1 1 UDP"), std::string::npos) << invite.body;
  EXPECT_EQ(session->status(), RtcSessionState::inviteSent);
  // The session is found under its id as soon as the INVITE is out, which later requests and
  // responses of the call depend on.
  EXPECT_EQ(ua->sessions().count(session->id()), 1u);

  reply(invite, 183, "Session Progress", sdp());
  EXPECT_EQ(session->status(), RtcSessionState::provisionalResponse);
  EXPECT_EQ(session->earlyDialogCount(), 1u);
  // The peer changes the offered 90 s to 120 s and names the caller as refresher. Alice is the
  // caller, so both values must show up in her timers below.
  reply(invite, 200, "OK", sdp(), "peertag", {{"Session-Expires", "120;refresher=uac"}});
  const SipMessage ack = onlyRequest("ACK");
  // The ACK goes to the Contact of the 200 and no longer to the address that was dialled.
  EXPECT_EQ(ack.startLine, "ACK sip:bob@10.0.0.2:5060;transport=ws SIP/2.0");
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
  EXPECT_EQ(session->earlyDialogCount(), 0u) << "the early dialog became the confirmed one";
  EXPECT_EQ(session->toTag(), "peertag");
  EXPECT_EQ(session->sessionTimers().currentExpires, 120);
  EXPECT_TRUE(session->sessionTimers().refresher);

  session->terminate();
  const SipMessage bye = onlyRequest("BYE");
  // Ending a call without a code gives no Reason header; the tests that pass a code check the
  // header's text.
  EXPECT_FALSE(bye.header("Reason"));
  reply(bye, 200, "OK");
  // "stream remote" appears once, although both the 183 and the 200 carried a description: the one
  // in the 183 already set up the peer's media.
  EXPECT_EQ(log.events, (std::vector<std::string>{
                            "stream local", "connecting", "sending", "progress 183",
                            "stream remote", "accepted", "confirmed",
                            "ended Code: [200], Cause: Terminated, Reason: Terminated by local"}));
  EXPECT_EQ(session->status(), RtcSessionState::terminated);
  EXPECT_TRUE(ua->sessions().empty());
  EXPECT_TRUE(ua->dialogs().empty());
  EXPECT_TRUE(pc().closed());
  // Ending the call must also stop the captured track, or the microphone would stay open.
  EXPECT_TRUE(engine.capturedStreams().at(0)->getTracks().at(0)->ended());
  EXPECT_TRUE(errors.empty());
  // A session ends once; a second terminate() is an error and is not silently ignored.
  EXPECT_THROW(session->terminate(), InvalidStateError);
}

TEST_F(RTCSessionTest, AudioOnlyCapturesAudioAndTheCallIsMadeThroughTheUserAgent) {
  // This goes through the user agent and not through call(), so the session is not in started; it
  // is finished through its INVITE below.
  std::shared_ptr<RTCSession> made = ua->call(kBob, {{"audioOnly", GrammarValue(true)}});
  ASSERT_EQ(engine.userMediaRequests().size(), 1u);
  EXPECT_EQ(engine.userMediaRequests()[0], (Json{{"audio", true}, {"video", false}}));
  auto session = std::static_pointer_cast<WebRtcSession>(made);
  EXPECT_EQ(session->data().find("video")->boolean(), false);
  // The request line repeats the dialled address as given.
  EXPECT_EQ(inviteOf().startLine, std::string("INVITE ") + kBob + " SIP/2.0");
}

// Muting is a privacy promise: a session muted before it has its microphone (an outgoing call
// muted as it is announced, an incoming one muted while it rings) sends no sound once it has one.
TEST_F(RTCSessionTest, ASessionMutedBeforeItsMicrophoneArrivesKeepsItOff) {
  // Runs at the announcement. The microphone comes later: in the log of an outgoing call "stream
  // local" follows the announcement, and an incoming call is captured only when it is answered.
  ua->on<EventNewRTCSession>([](const EventNewRTCSession& e) {
    std::static_pointer_cast<WebRtcSession>(e.session)->mute();
  });
  // A missing stream or an empty track list counts as a failure, so the check cannot pass just
  // because there was nothing to look at.
  const auto microphoneOff = [](const WebRtcSession& session) {
    if (!session.localMediaStream()) return ::testing::AssertionFailure() << "no microphone";
    const auto tracks = session.localMediaStream()->getAudioTracks();
    if (tracks.empty()) return ::testing::AssertionFailure() << "no audio track";
    for (const auto& track : tracks) {
      if (track->enabled()) return ::testing::AssertionFailure() << "a track is on";
    }
    return ::testing::AssertionSuccess();
  };

  auto outgoing = call();
  inviteOf();
  EXPECT_TRUE(outgoing->audioMuted());
  EXPECT_TRUE(microphoneOff(*outgoing)) << "outgoing";

  // Announced while it rings, so the handler above has muted it before answered() opens the
  // microphone.
  auto incoming = answered();
  ASSERT_TRUE(incoming);
  EXPECT_TRUE(incoming->audioMuted());
  EXPECT_TRUE(microphoneOff(*incoming)) << "incoming";
  // Unmuting opens it.
  incoming->unmute();
  // The mute switches the track off but does not end it, so the same track can come back on.
  EXPECT_TRUE(incoming->localMediaStream()->getAudioTracks().front()->enabled());
}

TEST_F(RTCSessionTest, ConnectRefusesABadTargetAndASessionThatIsNotNew) {
  // No URI at all, or one cut short at a line break: never dialled.
  for (const std::string target : {"sip:", "bob@pbx.example.com\r\nX-Evil: 1"}) {
    // Cleared for each target, so that the count below proves exactly one refusal for this one.
    errors.clear();
    auto session = WebRtcSession::create(*ua, engine);
    run(session->connect(target, {}, {}));
    ASSERT_EQ(errors.size(), 1u);
    // The message repeats the whole target, with its line break and what follows, which shows that
    // the refusal judged all of it.
    EXPECT_EQ(errors[0], "Invalid target: " + target);
  }
  EXPECT_TRUE(announced.empty());
  auto second = call();
  // The first connect has moved the session on to inviteSent, and connect() accepts a new session
  // only.
  inviteOf();
  run(second->connect(kBob, {}, {}));
  EXPECT_EQ(errors.back(), "Invalid status: inviteSent");
}

// The user agent's call is what the facade and the application use: its caller must hear the
// refusal, not find a call in hand that never sends an INVITE.
TEST_F(RTCSessionTest, TheUserAgentsCallThrowsForABadTargetAndSendsNothing) {
  for (const std::string target :
       {"sip:", "<sip:bob>", "sip:bob@", "bob@example.com\r\nX-Injected: 1"}) {
    SCOPED_TRACE(target);
    // The target is checked before the call is detached, so the exception reaches the caller
    // directly and not through an event.
    EXPECT_THROW(ua->call(target, {}), TypeError);
  }
  // The refusal comes before any effect: no microphone request, no announcement and no session on
  // the user agent's list.
  EXPECT_TRUE(engine.userMediaRequests().empty());
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(ua->sessions().empty());
}

TEST_F(RTCSessionTest, AnonymousCallHidesTheIdentity) {
  call({{"anonymous", GrammarValue(true)}});
  const SipMessage invite = inviteOf();
  // rfind with position 0 matches only at the start, so this is a prefix test. The header's tag
  // follows the address and differs from call to call.
  EXPECT_EQ(
      invite.header("From").value().rfind("\"Anonymous\" <sip:anonymous@anonymous.invalid>", 0), 0u)
      << *invite.header("From");
  EXPECT_EQ(invite.header("Privacy"), "id");
  // The real address still goes out in this header, and Privacy: id asks for it to be withheld
  // from the called side.
  EXPECT_EQ(invite.header("P-Preferred-Identity"), "sip:alice@pbx.example.com");
}

TEST_F(RTCSessionTest, CancelBeforeTheOfferIsMadeSendsNoInvite) {
  auto session = call();
  // The call is still waiting for candidates at this point, so there is no INVITE that a CANCEL
  // could refer to.
  session->terminate();
  EXPECT_EQ(log.events.back(), "failed Code: [100], Cause: Canceled, Reason: Canceled by local");
  // The candidates arrive after the end. They must not bring the call back and send its INVITE
  // after all.
  pc().gatherCandidate(kCandidate);
  pc().completeGathering();
  clock.advance(1s);
  EXPECT_TRUE(peer.received().empty());
  EXPECT_TRUE(ua->sessions().empty());
  // Giving up an outgoing call that has no INVITE yet is no error for its connect(). A waiting
  // answer() is different: it ends with "Invalid status: terminated".
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(RTCSessionTest, CancelAfterTheInviteWaitsForTheFirstProvisionalResponse) {
  auto session = call();
  const SipMessage invite = inviteOf();
  session->terminate({{{"status_code", 480}}});
  // The application sees the call as over at once, while the INVITE and its CANCEL are still being
  // settled with the peer.
  EXPECT_EQ(session->status(), RtcSessionState::terminated);
  EXPECT_EQ(log.events.back(),
            "failed Code: [480], Cause: Canceled, Reason: SIP ;cause=480 ;text=\"Temporarily "
            "Unavailable\"");
  EXPECT_TRUE(peer.received().empty()) << "no CANCEL before a provisional response";
  // Even a 100 is a provisional response and lets the waiting CANCEL go, still with the reason
  // given at terminate().
  reply(invite, 100, "Trying");
  const SipMessage cancel = onlyRequest("CANCEL");
  EXPECT_EQ(cancel.header("Reason"), "SIP ;cause=480 ;text=\"Temporarily Unavailable\"");
  reply(cancel, 200, "OK");
  reply(invite, 487, "Request Terminated");
  const std::string cseq = invite.header("CSeq").value();
  // The ACK of an error response takes the number of the INVITE with its own method: from "1
  // INVITE" the part before the space gives "1 ACK".
  EXPECT_EQ(onlyRequest("ACK").header("CSeq"), cseq.substr(0, cseq.find(' ')) + " ACK");
  EXPECT_TRUE(ua->sessions().empty());
}

TEST_F(RTCSessionTest, A2xxAfterACancelIsAcknowledgedAndEndedByBye) {
  auto session = call();
  const SipMessage invite = inviteOf();
  session->terminate();
  // The 200 arrives although the call has been given up. For the peer the call now stands, so it
  // has to be acknowledged first and then ended by a BYE.
  reply(invite, 200, "OK", sdp());
  EXPECT_EQ(methods(), (std::vector<std::string>{"ACK", "BYE"}));
  EXPECT_TRUE(ua->dialogs().empty()) << "the dialog made for the BYE is not left behind";
  EXPECT_TRUE(ua->sessions().empty());
}

TEST_F(RTCSessionTest, A2xxOfASecondForkIsAcknowledgedAndEndedWhileTheCallStays) {
  auto session = confirmedCall();
  // The same INVITE is answered under another To tag. That is a second phone picking up, which
  // needs its own ACK and BYE while the first call goes on.
  reply(lastInvite, 200, "OK", sdp(), "forktag");
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method(), "ACK");
  EXPECT_EQ(sent[1].method(), "BYE");
  EXPECT_EQ(tagOf(sent[1].header("To").value()), "forktag");
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
  EXPECT_EQ(session->dialog()->id().remote_tag, "peertag");
  // Only the dialog of the first answer is left, so the one used to end the fork was removed
  // again.
  EXPECT_EQ(ua->dialogs().size(), 1u);

  // The tag of the confirmed dialog makes this a repetition: the ACK must have been lost, so it is
  // sent again and no BYE follows.
  reply(lastInvite, 200, "OK", sdp());
  const SipMessage again = onlyRequest("ACK");
  EXPECT_EQ(tagOf(again.header("To").value()), "peertag") << "a retransmission gets its ACK";
}

TEST_F(RTCSessionTest, FinalAndUnusableResponses) {
  struct Case {
    int code;
    std::string body;
    std::vector<std::string> sent;  // after the automatic ACK of an error
    std::string event;
  };
  // A refusal is acknowledged and that is all. A 200 with no usable description has set up a call
  // at the peer, so it also needs a BYE.
  const std::vector<Case> cases = {
      {486, "", {"ACK"}, "failed Code: [486], Cause: Busy, Reason: Busy Here"},
      {404, "", {"ACK"}, "failed Code: [404], Cause: Not Found, Reason: Not Found"},
      {200,
       "",
       {"ACK", "BYE"},
       "failed Code: [400], Cause: Bad Media Description, Reason: Missing SDP"},
      {200,
       "not sdp",
       {"ACK", "BYE"},
       "failed Code: [488], Cause: Bad Media Description, Reason: Not Acceptable Here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.body);
    // Each case starts with a fresh user agent and connection, so the checks on its sessions and
    // dialogs cover this case alone.
    renewUserAgent();
    log = {};
    // The count before the call is the index its connection will get: with two made so far, the
    // next one is number 2.
    const std::size_t connection = engine.peerConnectionCount();
    auto session = call();
    // Attached by hand, since the announcement handler belongs to the first user agent. Earlier
    // events are missing here, which is why only the last one is compared.
    log.attach(*session);
    const SipMessage invite = inviteOf();
    reply(invite, c.code, c.code == 486 ? "Busy Here" : c.code == 404 ? "Not Found" : "OK", c.body);
    const auto sent = peer.received();
    std::vector<std::string> got;
    for (const auto& m : sent) got.push_back(m.method());
    EXPECT_EQ(got, c.sent);
    // Two requests mean that a 200 had to be undone. The BYE then names the fault: 400 for a
    // missing description, 488 for one that cannot be read.
    if (c.sent.size() == 2) {
      EXPECT_EQ(sent[1].header("Reason"), c.body.empty()
                                              ? "SIP ;cause=400; text=\"Missing SDP\""
                                              : "SIP ;cause=488; text=\"Not Acceptable Here\"");
    }
    EXPECT_EQ(log.events.back(), c.event);
    // The peer is named as the cause in all four cases, even where alice sends the BYE, because
    // its answer ended the call.
    EXPECT_EQ(log.originator, Originator::remote);
    EXPECT_TRUE(ua->sessions().empty());
    EXPECT_TRUE(ua->dialogs().empty());
    EXPECT_TRUE(pc(connection).closed());
  }
}

TEST_F(RTCSessionTest, ProvisionalWithoutToTagChangesNothing) {
  auto session = call();
  const SipMessage invite = inviteOf();
  // Without a To tag there is nothing to tell one dialog from another, so no early dialog is made
  // and the state does not move on.
  reply(invite, 180, "Ringing", "", "");
  EXPECT_EQ(session->status(), RtcSessionState::inviteSent);
  EXPECT_EQ(session->earlyDialogCount(), 0u);
}

TEST_F(RTCSessionTest, EarlyDialogsOfManyForksAreBounded) {
  auto session = call();
  const SipMessage invite = inviteOf();
  // Forty tags make forty possible dialogs from a single INVITE. The session keeps at most 16, so
  // a peer cannot make it grow without limit.
  for (int fork = 0; fork < 40; ++fork) {
    reply(invite, 180, "Ringing", "", "fork" + std::to_string(fork));
  }
  EXPECT_EQ(session->earlyDialogCount(), 16u);
  EXPECT_LE(ua->dialogs().size(), 16u);
  EXPECT_EQ(session->status(), RtcSessionState::provisionalResponse);
  // One of the forks answers. Its 200 must confirm the call under that fork's tag, whatever the
  // others sent before.
  reply(invite, 200, "OK", sdp(), "fork3");
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
  EXPECT_EQ(session->dialog()->id().remote_tag, "fork3");
}

TEST_F(RTCSessionTest, InviteTimeoutCancelsTheCall) {
  auto session = call();
  inviteOf();
  // 32 s is 64 times the 500 ms base timer of RFC 3261, after which an INVITE without any response
  // is given up.
  clock.advance(32s);
  // The timeout is reported as a cancelled call with code 408, not as a refusal by the peer.
  EXPECT_EQ(log.events.back(),
            "failed Code: [408], Cause: Canceled, Reason: SIP ;cause=408 ;text=\"Request "
            "Timeout\"");
  EXPECT_TRUE(ua->sessions().empty());
}

TEST_F(RTCSessionTest, OfferCreationFailureFailsTheCallAndLeavesReOffersPossible) {
  // failNext affects just the next operation of this kind; the ones after it work again.
  engine.control().failNext(FakeOperation::createOffer,
                            MediaEngineError("OperationError", "no codecs"));
  auto session = call();
  EXPECT_EQ(log.events.back(),
            "failed Code: [500], Cause: WebRTC Error, Reason: Can't create local SDP");
  // The flag is off while a description is being made. If a failure left it off, every later offer
  // would be held back.
  EXPECT_TRUE(session->isReadyToReOffer());
  ASSERT_EQ(errors.size(), 1u);
  // The engine's own message reaches the caller of connect(), while the event above carries the
  // general text.
  EXPECT_EQ(errors[0], "no codecs");
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(RTCSessionTest, FailureOfTheDetachedConnectReachesTheCallsHandlers) {
  engine.control().failNext(FakeOperation::createPeerConnection,
                            MediaEngineError("OperationError", "no ICE agent"));
  // This handler set goes in with the call options, so it can hear of a call that fails before it
  // is announced.
  auto handlers = std::make_shared<EventManager>();
  std::vector<std::string> heard;
  handlers->on<EventConnectFailed>([&heard](const EventConnectFailed& e) {
    heard.push_back(quillmarsh::describeException(e.error));
  });
  GrammarMap values;
  values.set("audioOnly", GrammarValue(true));
  values.set("eventHandlers", GrammarValue::object(handlers));
  // The target is good, so call() returns normally. The connection fails inside the detached
  // connect, and the event is how the caller learns of it.
  ua->call(kBob, values);
  EXPECT_EQ(heard, std::vector<std::string>{"no ICE agent"});
  EXPECT_TRUE(ua->sessions().empty()) << "never announced";
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(RTCSessionTest, CaptureFailureFailsTheCall) {
  engine.control().failNext(FakeOperation::getUserMedia,
                            MediaEngineError("NotAllowedError", "denied"));
  call();
  // An outgoing call that is denied the microphone fails locally with 500, and no message to the
  // peer is involved.
  EXPECT_EQ(log.events.back(),
            "failed Code: [500], Cause: User Denied Media Access, Reason: "
            "User Denied Media Access");
  EXPECT_EQ(errors, std::vector<std::string>{"denied"});
}

TEST_F(RTCSessionTest, TerminateWhileTheMicrophoneOpensReleasesTheCapturedStream) {
  // The capture stays open until resume(), which puts the terminate() below in the middle of it.
  engine.control().pause(FakeOperation::getUserMedia);
  auto session = call();
  session->terminate();
  engine.control().resume(FakeOperation::getUserMedia);
  ASSERT_EQ(engine.capturedStreams().size(), 1u);
  // The stream is delivered to a call that has ended. It has to be stopped there and then, since
  // nothing else would close the microphone.
  EXPECT_TRUE(engine.capturedStreams()[0]->getTracks().at(0)->ended());
  EXPECT_EQ(engine.peerConnection(0).getSenders().size(), 0u) << "no track was added";
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(RTCSessionTest, AUserAgentStoppedAndReleasedWhileACallConnects) {
  // Before it is announced the user agent cannot end the call; it stays until the call fails.
  engine.control().pause(FakeOperation::createPeerConnection);
  auto session = call();
  // The call is not announced yet, so stop() does not find it among the sessions it can end.
  ua->stop();
  // Gives up the test's own reference. The session still needs the user agent until the connect
  // has run to its end.
  ua.reset();
  engine.control().resume(FakeOperation::createPeerConnection);
  EXPECT_EQ(session->status(), RtcSessionState::terminated);
  EXPECT_TRUE(peer.received().empty());
  // Either nothing was captured at all or the capture was stopped again; both leave no open
  // microphone.
  EXPECT_TRUE(engine.capturedStreams().empty() ||
              engine.capturedStreams()[0]->getTracks().at(0)->ended());
  // With the connection gone the INVITE cannot be sent, and the call ends as cancelled with 500.
  EXPECT_EQ(log.events.back(),
            "failed Code: [500], Cause: Canceled, Reason: SIP ;cause=500 ;text=\"Connection "
            "Error\"");
}

// ---------------------------------------------------------------- the incoming call

TEST_F(RTCSessionTest, IncomingCallRingsAndIsAnsweredWithRetransmissionsUntilTheAck) {
  auto session = answered();
  EXPECT_EQ(log.events, (std::vector<std::string>{"progress local", "stream local", "stream remote",
                                                  "connecting", "accepted"}));
  EXPECT_EQ(session->direction(), Direction::incoming);
  // For an incoming call the tag in the session's id is the From tag of the caller.
  EXPECT_EQ(session->id().tag, "bobtag");
  // Retransmissions at 0.5, 1.5, 3.5 and 7.5 s after the first 200.
  std::vector<int> at;
  // Steps of 100 ms show when each repetition goes out. The gaps double from 500 ms: 500, then 500
  // + 1000 = 1500, then 1500 + 2000 = 3500, then 3500 + 4000 = 7500.
  for (int ms = 100; ms <= 8000; ms += 100) {
    clock.advance(100ms);
    for (int code : peer.codes()) {
      EXPECT_EQ(code, 200);
      at.push_back(ms);
    }
  }
  EXPECT_EQ(at, (std::vector<int>{500, 1500, 3500, 7500}));
  peer.send(inDialog(*session, "ACK", 1, "z9hG4bKack1"));
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
  EXPECT_EQ(log.events.back(), "confirmed");
  // The ACK came 8 s after the answer, so this reaches 38 s: past the 32 s limit for a missing ACK
  // and the next repetition, yet short of the refresh at 45 s.
  clock.advance(30s);  // before the first session refresh, 45 s after the answer
  for (const auto& m : peer.received())
    ADD_FAILURE() << "the ACK stopped both timers: " << m.startLine;
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
}

TEST_F(RTCSessionTest, NoAckWithin32SecondsEndsTheCallWithBye) {
  auto session = answered();
  clock.advance(31999ms);
  // Reads away the repeated 200s, so that the list below holds only what the last millisecond
  // brought.
  peer.received();
  clock.advance(1ms);
  EXPECT_EQ(methods(), std::vector<std::string>{"BYE"});
  EXPECT_EQ(log.events.back(),
            "ended Code: [408], Cause: No ACK, Reason: no ACK received, terminating the session");
  // The end is put down to the peer, although the BYE is alice's: it was the peer's ACK that did
  // not come.
  EXPECT_EQ(log.originator, Originator::remote);
  EXPECT_TRUE(ua->sessions().empty());
}

TEST_F(RTCSessionTest, UnansweredCallsEndByTheNoAnswerTimerOrTheirExpires) {
  auto session = ringing(incomingInvite());
  // 59999 ms leaves the limit one millisecond away. Nothing may be sent before it, and the 408
  // must come exactly on it.
  clock.advance(59999ms);
  EXPECT_TRUE(peer.received().empty());
  clock.advance(1ms);
  EXPECT_EQ(peer.codes(), std::vector<int>{408});
  EXPECT_EQ(log.events.back(), "failed Code: [408], Cause: No Answer, Reason: No Answer");

  PeerRequest expiring = anotherInvite(2);
  // The caller's own limit of 5 s is shorter than the 60 s of the no-answer timer, so it ends the
  // call first and with another code.
  expiring.headers.push_back({"Expires", "5"});
  announced.clear();
  ringing(expiring);
  clock.advance(5s);
  EXPECT_EQ(peer.codes(), std::vector<int>{487});
  EXPECT_EQ(log.events.back(), "failed Code: [487], Cause: Expires, Reason: Timeout");
  // Neither side ended this call; the limit ran out, so the originator is the system.
  EXPECT_EQ(log.originator, Originator::system);

  PeerRequest unreadable = anotherInvite(3);
  unreadable.headers.push_back({"Expires", "soon"});
  announced.clear();
  ringing(unreadable);
  clock.advance(59999ms);
  EXPECT_TRUE(peer.received().empty()) << "an unreadable Expires leaves the no-answer timer";
  clock.advance(1ms);
  EXPECT_EQ(peer.codes(), std::vector<int>{408});
}

TEST_F(RTCSessionTest, IncomingInviteChecks) {
  PeerRequest text = incomingInvite("hello");
  text.headers = {{"Contact", "<sip:bob@10.0.0.2>"}, {"Content-Type", "text/plain"}};
  peer.send(text);
  // The request is taken with a 100 and then refused for the type of its body; no 180 shows that
  // it never rang.
  EXPECT_EQ(peer.codes(), (std::vector<int>{100, 415}));
  // RFC 3261 8.1.1.8: an INVITE names its Contact; without one it is the sender's fault.
  PeerRequest noContact = anotherInvite(2);
  // Replaces the whole header list, which drops the Contact and keeps the content type, so that
  // the missing Contact is the only fault.
  noContact.headers = {{"Content-Type", "application/sdp"}};
  peer.send(noContact);
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].startLine, "SIP/2.0 400 Missing Contact header field");
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(ua->sessions().empty());
}

// A peer of RFC 2543 sends no Contact, no From tag and a branch without the magic cookie: its
// call rings and is answered, and the dialog's requests go to its From address (RFC 3261 12.1.1,
// 12.2.1.1; RFC 4475 3.3.1).
TEST_F(RTCSessionTest, AnRfc2543InviteWithoutContactRingsAndIsAnswered) {
  PeerRequest old = anotherInvite(2);
  old.branch = "2543branch";
  old.from_tag = "";
  old.headers = {{"Content-Type", "application/sdp"}};
  std::string text = old.text();
  // The empty tag would still be written as a parameter. Cutting the seven characters of ";tag="
  // and the line end, and putting the line end back, leaves a From header with no tag at all.
  text.replace(text.find(";tag=\r\n"), 7, "\r\n");
  const std::size_t before = announced.size();
  // Sent as edited text. ringing() takes a request object and would write the empty tag again, so
  // its checks are repeated here.
  peer.send(text);
  EXPECT_EQ(peer.codes(), (std::vector<int>{100, 180}));
  ASSERT_EQ(announced.size(), before + 1);
  auto session = announced.back();
  run(session->answer({}));
  pc(engine.peerConnectionCount() - 1).gatherCandidate(kCandidate);
  pc(engine.peerConnectionCount() - 1).completeGathering();
  EXPECT_EQ(peer.codes(), std::vector<int>{200});
  EXPECT_EQ(session->status(), RtcSessionState::waitingForAck);
  ASSERT_TRUE(session->dialog());
  // With no Contact to go to, the dialog takes the address of the From header as the target of its
  // requests.
  EXPECT_EQ(session->dialog()->remoteTarget()->toString(), "sip:bob@pbx.example.com");
}

TEST_F(RTCSessionTest, AnswerFitsTheCaptureToTheOffer) {
  auto session = ringing(incomingInvite(sdp("recvonly")));
  run(session->answer());
  EXPECT_TRUE(engine.userMediaRequests().empty()) << "nothing to send: nothing is captured";
  // Completed without a single candidate: the end of gathering is enough to release the answer.
  pc().completeGathering();
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].statusCode(), 200);
  // Refresher uas names the side that answered the INVITE, which is alice here.
  EXPECT_EQ(sent[0].header("Session-Expires"), "90;refresher=uas");
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(RTCSessionTest, AnswerRefusals) {
  auto outgoing = call();
  // The refusal depends on the direction of the call alone, so it comes even though the outgoing
  // call is still being set up.
  run(outgoing->answer());
  EXPECT_EQ(errors.back(), "\"answer\" not supported for outgoing RTCSession");
  auto session = answered();
  // The first answer has already sent its 200; a second one is refused by the state of the call.
  run(session->answer());
  EXPECT_EQ(errors.back(), "Invalid status: waitingForAck");
}

TEST_F(RTCSessionTest, AnOfferTheEngineRefusesIsAnswered488) {
  // Can be set before the call comes in, because the offer is handed to the engine only on
  // answering. The call still rings normally.
  engine.control().failNext(FakeOperation::setRemoteDescription,
                            MediaEngineError("OperationError", "bad offer"));
  auto session = ringing(incomingInvite());
  run(session->answer());
  EXPECT_EQ(peer.codes(), std::vector<int>{488});
  EXPECT_EQ(log.events.back(),
            "failed Code: [488], Cause: WebRTC Error, Reason: SetRemoteDescription(offer) failed");
  // The caller of answer() gets the name of the step that failed, not the engine's "bad offer".
  EXPECT_EQ(errors.back(), "peerconnection.setRemoteDescription() failed");
}

TEST_F(RTCSessionTest, InviteWithoutOfferIsAnsweredWithAnOfferThatTheAckAnswers) {
  // With no offer in the INVITE the roles turn round: alice's offer goes out in the 200, and the
  // peer's answer has to come in the ACK.
  auto session = ringing(incomingInvite(""));
  run(session->answer());
  pc().completeGathering();
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("m=audio"), std::string::npos);
  PeerRequest ack = inDialog(*session, "ACK", 1, "z9hG4bKack1");
  ack.headers.push_back({"Content-Type", "application/sdp"});
  ack.body = sdp();
  peer.send(ack);
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
  // The description from the ACK has reached the connection, so the negotiation is complete when
  // the call counts as confirmed.
  EXPECT_TRUE(pc().remoteDescription().has_value());
  EXPECT_EQ(log.events.back(), "confirmed");

  // Without the answer in the ACK the call ends with a BYE carrying 400.
  PeerRequest second = anotherInvite(2, "");
  announced.clear();
  auto other = ringing(second);
  run(other->answer());
  pc(engine.peerConnectionCount() - 1).completeGathering();
  // Takes the 200 away, so that the BYE is the only message left to read below.
  peer.received();
  PeerRequest bare = inDialog(*other, "ACK", 1, "z9hG4bKack2");
  // The helper fills in the Call-ID of the default call. Without the right one the ACK would not
  // belong to this call.
  bare.call_id = "peer-call-2";
  peer.send(bare);
  const SipMessage bye = onlyRequest("BYE");
  // The offer in the 200 stays unanswered, so there is no media to run the call with and it ends
  // as a bad request.
  EXPECT_EQ(bye.header("Reason"), "SIP ;cause=400; text=\"Bad Request\"");
}

TEST_F(RTCSessionTest, AudioOnlyAnswerRejectsTheVideoOfTheOffer) {
  const std::string video =
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sendrecv\r\n"
      "a=rtpmap:96 VP8/90000\r\n";
  // The offer has audio and video, while the answer below allows audio only.
  auto session = ringing(incomingInvite(sdp("sendrecv", video)));
  run(session->answer({{"audioOnly", GrammarValue(true)}}));
  ASSERT_EQ(engine.userMediaRequests().size(), 1u);
  EXPECT_EQ(engine.userMediaRequests()[0].value("audio", Json()), true);
  EXPECT_EQ(engine.userMediaRequests()[0].value("video", Json()), false);
  pc().completeGathering();
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  // A section cannot be left out of an answer; port 0 is how SDP refuses it, so the video line
  // stays with that port.
  EXPECT_NE(sent[0].body.find("m=video 0 "), std::string::npos) << sent[0].body;
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(RTCSessionTest, AnAnswerThatCannotBeMadeIsAnswered500AndTheSessionEnds) {
  // The offer itself is accepted here and the fault comes one step later, so the peer gets 500
  // where a refused offer gives 488.
  engine.control().failNext(FakeOperation::createAnswer,
                            MediaEngineError("OperationError", "no common codec"));
  auto session = ringing(incomingInvite());
  run(session->answer());
  EXPECT_EQ(peer.codes(), std::vector<int>{500});
  EXPECT_EQ(errors.back(), "_createLocalDescription() failed");
  EXPECT_EQ(session->status(), RtcSessionState::terminated);
  EXPECT_TRUE(ua->sessions().empty()) << "not left behind, answered forever";
  // A failed answer gives the flag back just as a failed offer does.
  EXPECT_TRUE(session->isReadyToReOffer());
}

TEST_F(RTCSessionTest, ACallerThatCancelsWhileTheAnswerWaitsForCandidates) {
  PeerRequest invite = incomingInvite();
  auto session = ringing(invite);
  run(session->answer());
  // The CANCEL is derived from the INVITE, because it has to match that transaction to have an
  // effect.
  peer.send(invite.as("CANCEL"));
  // Two answers for two requests: 200 for the CANCEL itself, then 487 for the INVITE it stops.
  EXPECT_EQ(peer.codes(), (std::vector<int>{200, 487}));
  EXPECT_EQ(errors, std::vector<std::string>{"Invalid status: terminated"})
      << "the wait for candidates ends with the session";
  pc().completeGathering();
  EXPECT_TRUE(peer.received().empty()) << "no 200 after the 487";
  EXPECT_TRUE(engine.capturedStreams().at(0)->getTracks().at(0)->ended());
}

TEST_F(RTCSessionTest, TerminateWhileTheAnswerOpensTheMicrophone) {
  engine.control().pause(FakeOperation::getUserMedia);
  auto session = ringing(incomingInvite());
  run(session->answer());
  session->terminate();
  // With no code given, a ringing call is rejected with 480. The rejection does not wait for the
  // microphone.
  EXPECT_EQ(peer.codes(), std::vector<int>{480});
  engine.control().resume(FakeOperation::getUserMedia);
  // The capture is delivered after the end and is stopped at once, as on the outgoing side.
  EXPECT_TRUE(engine.capturedStreams().at(0)->getTracks().at(0)->ended());
  EXPECT_TRUE(peer.received().empty());
}

TEST_F(RTCSessionTest, APeerConnectionMadeAfterTheCallEndedIsReleased) {
  engine.control().pause(FakeOperation::createPeerConnection);
  auto session = call();
  session->terminate();
  engine.control().resume(FakeOperation::createPeerConnection);
  ASSERT_EQ(engine.peerConnectionCount(), 1u);
  // The engine delivers a connection that nobody wants any more. It is closed and not stored in
  // the session, so nothing is left holding it.
  EXPECT_TRUE(pc().closed());
  EXPECT_EQ(session->connection(), nullptr);
  EXPECT_TRUE(announced.empty()) << "an ended call is never announced";
}

// ---------------------------------------------------------------- termination

TEST_F(RTCSessionTest, TerminateRejectsARingingCall) {
  auto session = ringing(incomingInvite());
  // A rejection needs a code from 300 up; 299 is refused. The exception leaves the call ringing,
  // as the next line shows by rejecting it properly.
  EXPECT_THROW(session->terminate({{{"status_code", 299}}}), InvalidStateError);
  session->terminate({{{"status_code", 486}}});
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].startLine, "SIP/2.0 486 Busy Here");
  // The event carries only a phrase the caller passed in, so it says null, while the status line
  // gets the usual phrase for 486.
  EXPECT_EQ(log.events.back(), "failed Code: [486], Cause: Rejected, Reason: null");

  PeerRequest second = anotherInvite(2);
  announced.clear();
  ringing(second)->terminate();
  EXPECT_EQ(peer.codes(), std::vector<int>{480});
}

TEST_F(RTCSessionTest, TerminateRefusesBadCodes) {
  auto outgoing = call();
  // The same kind of mistake gives different errors: a call not yet answered throws TypeError for
  // 100, and a confirmed one throws InvalidStateError for 180.
  EXPECT_THROW(outgoing->terminate({{{"status_code", 100}}}), TypeError);
  // The first call still waits for candidates on its own connection and sends nothing, so the
  // helper's message counts hold for this second one.
  auto session = confirmedCall();
  EXPECT_THROW(session->terminate({{{"status_code", 180}}}), InvalidStateError);
  session->terminate({{{"status_code", 486}, {"reason_phrase", "Busy"}}});
  const SipMessage bye = onlyRequest("BYE");
  // A phrase passed to terminate() goes into the Reason header and the event as it stands, in
  // place of the usual one.
  EXPECT_EQ(bye.header("Reason"), "SIP ;cause=486; text=\"Busy\"");
  EXPECT_EQ(log.events.back(), "ended Code: [486], Cause: Terminated, Reason: Busy");
}

TEST_F(RTCSessionTest, TerminateBeforeTheAckSendsTheByeOnceAfterIt) {
  auto session = answered();
  session->terminate();
  // The called side may not send a BYE before the ACK or the end of the transaction (RFC 3261 15),
  // so the end is noted now and sent later.
  EXPECT_TRUE(peer.received().empty()) << "the BYE waits for the ACK";
  // The application hears of the end at once, without waiting for the ACK.
  EXPECT_EQ(log.events.back(), "ended Code: [null], Cause: Terminated, Reason: null");
  peer.send(inDialog(*session, "ACK", 1, "z9hG4bKack1"));
  EXPECT_EQ(methods(), std::vector<std::string>{"BYE"});
  // The end of the transaction at 32 s is the other moment at which a waiting BYE goes out. Going
  // past it shows that the ACK has used up the one BYE.
  clock.advance(40s);  // the INVITE transaction ends too
  EXPECT_TRUE(peer.received().empty()) << "one BYE";
  EXPECT_TRUE(ua->dialogs().empty());
}

TEST_F(RTCSessionTest, TerminateBeforeAnAckThatNeverComesSendsTheByeWhenTheTransactionEnds) {
  auto session = answered();
  session->terminate();
  clock.advance(31999ms);
  // Nothing at all was sent in this time, so the 200 is not repeated either once the call has been
  // ended locally.
  EXPECT_TRUE(peer.received().empty());
  clock.advance(1ms);
  EXPECT_EQ(methods(), std::vector<std::string>{"BYE"});
}

// ---------------------------------------------------------------- the session timer

TEST_F(RTCSessionTest, TheRefresherSendsAnUpdateEveryHalfInterval) {
  auto session = confirmedCall({{"Session-Expires", "90;refresher=uac"}});
  // The refresh is due at half the interval, 90 / 2 = 45 s, and must not come a millisecond early.
  clock.advance(44999ms);
  EXPECT_TRUE(peer.received().empty());
  clock.advance(1ms);
  const SipMessage update = onlyRequest("UPDATE");
  EXPECT_EQ(update.header("Session-Expires"), "90;refresher=uac");
  // A refresh only renews the interval. It carries no offer, so the media is not negotiated again.
  EXPECT_TRUE(update.body.empty());
  // The answer names the interval again and starts it anew, so the next UPDATE is due 45 s from
  // here.
  reply(update, 200, "OK", "", "peertag", {{"Session-Expires", "90;refresher=uac"}});
  clock.advance(45s);
  onlyRequest("UPDATE");
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
}

TEST_F(RTCSessionTest, WithoutRefreshesTheCallEndsAt1point1TimesTheInterval) {
  // The peer has to refresh this time, so alice sends no UPDATE and only watches for the peer's.
  auto session = confirmedCall({{"Session-Expires", "90;refresher=uas"}});
  EXPECT_FALSE(session->sessionTimers().refresher);
  // The watch runs out at 90 × 1.1 = 99 s, which is 98999 ms and then 1 ms.
  clock.advance(98999ms);
  EXPECT_TRUE(peer.received().empty());
  clock.advance(1ms);
  const SipMessage bye = onlyRequest("BYE");
  EXPECT_EQ(bye.header("Reason"), "SIP ;cause=408; text=\"Session Timer Expired\"");
  EXPECT_EQ(log.events.back(),
            "ended Code: [408], Cause: Request Timeout, Reason: Session Timer Expired");
}

TEST_F(RTCSessionTest, AHugeSessionIntervalOfThePeerIsCutToADay) {
  auto session = confirmedCall({{"Session-Expires", "4000000000;refresher=uac"}});
  EXPECT_EQ(session->sessionTimers().currentExpires, 86400);
  // The cut interval is 86400 s and its half 43200 s, so the first refresh is due one second after
  // this step.
  clock.advance(43199s);
  EXPECT_TRUE(peer.received().empty()) << "no refresh storm";
  clock.advance(1s);
  onlyRequest("UPDATE");
}

TEST_F(RTCSessionTest, SessionTimersExpiresBelow60Gives90) {
  // 59 is one below the smallest value that is taken, so the default of 90 is used and the call is
  // still made; 60 passes unchanged.
  call({{"sessionTimersExpires", 59}});
  EXPECT_EQ(inviteOf().header("Session-Expires"), "90");
  renewUserAgent();
  call({{"sessionTimersExpires", 60}});
  EXPECT_EQ(inviteOf().header("Session-Expires"), "60");
}

// ---------------------------------------------------------------- the dispatcher

TEST_F(RTCSessionTest, DispatcherAnswersByMethodAndState) {
  struct Case {
    std::string method;
    std::string state;  // "ringing", "confirmed"
    Headers headers;
    std::string expected;  // status line
  };
  // While the call rings, most in-dialog methods meet the wrong state and get 403. The rows for
  // INFO and PUBLISH give the same answer in both states, because content type and method are what
  // decide there. The DTMF row writes its type in mixed case to show that case does not matter.
  const std::vector<Case> cases = {
      {"BYE", "ringing", {}, "SIP/2.0 403 Wrong Status"},
      {"UPDATE", "ringing", {}, "SIP/2.0 403 Wrong Status"},
      {"REFER", "ringing", {}, "SIP/2.0 403 Wrong Status"},
      {"NOTIFY", "ringing", {}, "SIP/2.0 403 Wrong Status"},
      {"INFO", "ringing", {}, "SIP/2.0 415 Unsupported Media Type"},
      {"INFO", "confirmed", {}, "SIP/2.0 415 Unsupported Media Type"},
      {"INFO", "confirmed", {{"Content-Type", "Application/DTMF-Relay"}}, "SIP/2.0 200 OK"},
      {"PUBLISH", "confirmed", {}, "SIP/2.0 501 Not Implemented"},
      {"PUBLISH", "ringing", {}, "SIP/2.0 501 Not Implemented"},
      {"UPDATE", "confirmed", {}, "SIP/2.0 200 OK"},
      {"BYE", "confirmed", {}, "SIP/2.0 200 OK"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " in " + c.state);
    ++n;
    PeerRequest invite = incomingInvite();
    // A Call-ID and branch for each case: confirmed calls stay open while later cases run, and the
    // requests must not reach them.
    invite.call_id = "dispatch-" + std::to_string(n);
    invite.branch = "z9hG4bKinv" + std::to_string(n);
    announced.clear();
    auto session = ringing(invite);
    ASSERT_TRUE(session);
    if (c.state == "confirmed") {
      run(session->answer());
      pc(engine.peerConnectionCount() - 1).completeGathering();
      peer.received();
      PeerRequest ack = inDialog(*session, "ACK", 1, "z9hG4bKack" + std::to_string(n));
      ack.call_id = invite.call_id;
      peer.send(ack);
      ASSERT_EQ(session->status(), RtcSessionState::confirmed);
    }
    // Number 2 follows the INVITE's 1, which the ACK repeats; a request in the dialog needs a
    // higher number than the one before it.
    PeerRequest request = inDialog(*session, c.method, 2, "z9hG4bKreq" + std::to_string(n));
    request.call_id = invite.call_id;
    request.headers.insert(request.headers.end(), c.headers.begin(), c.headers.end());
    // Only the DTMF row has headers, so only that request gets a body.
    if (!c.headers.empty()) request.body = "Signal=5\r\nDuration=160\r\n";
    peer.send(request);
    const auto sent = peer.received();
    ASSERT_FALSE(sent.empty());
    // Only the last message is compared, since something else may have been sent before the
    // answer.
    EXPECT_EQ(sent.back().startLine, c.expected);
    if (c.method == "BYE" && c.state == "confirmed") {
      EXPECT_EQ(log.events.back(), "ended Code: [200], Cause: Terminated, Reason: BYE Received");
      EXPECT_EQ(log.originator, Originator::remote);
    } else if (!session->isConfirmed() && session->status() != RtcSessionState::terminated) {
      // A refused request leaves the call ringing. It is ended here and its response read away, so
      // that the next case finds just its own 100 and 180.
      session->terminate();
      peer.received();
    }
  }
}

TEST_F(RTCSessionTest, CancelOfARingingCallAndAfterThe200) {
  PeerRequest invite = incomingInvite();
  invite.call_id = "cancelled-call";
  invite.branch = "z9hG4bKcancelled";
  ringing(invite);
  peer.send(invite.as("CANCEL"));
  EXPECT_EQ(peer.codes(), (std::vector<int>{200, 487}));
  EXPECT_EQ(log.events.back(), "failed Code: [487], Cause: Canceled, Reason: null");
  EXPECT_EQ(log.originator, Originator::remote);
  EXPECT_TRUE(ua->sessions().empty());

  announced.clear();
  auto session = answered();
  // Matches the INVITE that answered() has taken with a 200. A final response has been sent, so
  // there is nothing left to cancel.
  peer.send(incomingInvite().as("CANCEL"));
  peer.received();
  EXPECT_EQ(session->status(), RtcSessionState::waitingForAck)
      << "a CANCEL after the 200 changes nothing";
}

// ---------------------------------------------------------------- media

TEST_F(RTCSessionTest, TheDescriptionIsReadyAtGatheringCompleteOnce) {
  auto session = call();
  pc().gatherCandidate(kCandidate);
  // 100 ms is well inside the 500 ms that the first candidate started, so only the end of
  // gathering can release the offer below.
  clock.advance(100ms);
  EXPECT_TRUE(peer.received().empty());
  pc().completeGathering();
  onlyRequest("INVITE");
  // Goes past the 500 ms mark. A timer left running would make the description ready a second
  // time.
  clock.advance(1s);
  EXPECT_TRUE(peer.received().empty()) << "the 500 ms timer does nothing more";
}

TEST_F(RTCSessionTest, TheDescriptionIsReady500msAfterTheFirstCandidate) {
  auto session = call();
  pc().gatherCandidate(kCandidate);
  clock.advance(200ms);
  pc().gatherCandidate("candidate:2 1 UDP 2015363326 127.0.0.2 40002 typ host");
  // 200 + 299 = 499 ms since the first candidate. The second one did not start the time again, so
  // the offer is due with the next millisecond.
  clock.advance(299ms);
  EXPECT_TRUE(peer.received().empty());
  clock.advance(1ms);
  const SipMessage invite = onlyRequest("INVITE");
  // The later candidate is in the offer too: the description is read when the time is up, not when
  // the first candidate came.
  EXPECT_NE(invite.body.find("40002 typ host"), std::string::npos) << invite.body;
}

TEST_F(RTCSessionTest, IceSupervision) {
  std::vector<Json> restarts;
  auto session = confirmedCall();
  // Takes the place of the real re-offer, so the test sees the constraints and nothing is sent to
  // the peer.
  session->iceRestartOffer = [&](const Json& constraints) { restarts.push_back(constraints); };
  pc().setIceConnectionState(RTCIceConnectionState::disconnected);
  EXPECT_TRUE(session->iceGraceRunning());
  // Part of the first grace period. If reconnecting did not cancel it, it would run out after
  // another 15 s and the check at 19999 ms would find a restart.
  clock.advance(5s);
  pc().setIceConnectionState(RTCIceConnectionState::connected);
  EXPECT_FALSE(session->iceGraceRunning());
  pc().setIceConnectionState(RTCIceConnectionState::disconnected);
  clock.advance(19999ms);
  EXPECT_TRUE(restarts.empty()) << "a new 20 s grace period";
  clock.advance(1ms);
  ASSERT_EQ(restarts.size(), 1u);
  // The restart asks the engine for new ICE credentials through this constraint.
  EXPECT_EQ(restarts[0], (Json{{"mandatory", {{"IceRestart", true}}}}));
  EXPECT_TRUE(session->iceRestarting());
  pc().setIceConnectionState(RTCIceConnectionState::disconnected);
  EXPECT_FALSE(session->iceGraceRunning()) << "no timer while restarting";
  // Reaching connected again ends the restart, so a later break gets a grace period of its own.
  pc().setIceConnectionState(RTCIceConnectionState::connected);
  EXPECT_FALSE(session->iceRestarting());

  // The grace timer fires while ICE checks again: no restart.
  pc().setIceConnectionState(RTCIceConnectionState::disconnected);
  pc().setIceConnectionState(RTCIceConnectionState::checking);
  // The period runs out during checking. ICE is already looking for a path by itself, so the count
  // stays at one.
  clock.advance(20s);
  EXPECT_EQ(restarts.size(), 1u);

  // Failed during a grace period ends the call.
  pc().setIceConnectionState(RTCIceConnectionState::disconnected);
  // A failed state does not wait for the grace period: the call ends at once. The clock stands at
  // 5 + 20 + 20 = 45 s, so a session refresh was sent before the BYE.
  pc().setIceConnectionState(RTCIceConnectionState::failed);
  EXPECT_FALSE(session->iceGraceRunning());
  const auto sent = peer.received();  // the session refresh at 45 s, then the BYE
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().method(), "BYE");
  EXPECT_EQ(sent.back().header("Reason"), "SIP ;cause=408; text=\"ICE Connection Failed\"");
  EXPECT_EQ(log.events.back(),
            "ended Code: [408], Cause: RTP Timeout, Reason: ICE Connection Failed");
}

TEST_F(RTCSessionTest, AnIceRestartOfAnAnswerWithoutOfferConstraintsAsksOnce) {
  std::vector<Json> restarts;
  auto session = answered();
  // Confirms the call first; answered() leaves it waiting for its ACK.
  peer.send(inDialog(*session, "ACK", 1, "z9hG4bKack1"));
  session->iceRestartOffer = [&](const Json& constraints) { restarts.push_back(constraints); };
  pc().setIceConnectionState(RTCIceConnectionState::disconnected);
  clock.advance(20s);
  ASSERT_EQ(restarts.size(), 1u);
  // A call that was answered has made no offer whose constraints could be used again, so an empty
  // "optional" list stands beside the restart. The outgoing call above had none.
  EXPECT_EQ(restarts[0],
            (Json{{"mandatory", {{"IceRestart", true}}}, {"optional", Json::array()}}));
}

TEST_F(RTCSessionTest, AReOfferAfterTheFirstNegotiationIsReadyAtOnce) {
  auto session = confirmedCall();
  std::optional<std::string> offer;
  // The session and the result are passed as parameters, not captured. A coroutine copies its
  // parameters into its frame, while captures would go with the temporary lambda as soon as this
  // statement ends.
  quillmarsh::detach(
      [](std::shared_ptr<WebRtcSession> s, std::optional<std::string>& out) -> QCoro::Task<> {
        auto creating = s->createLocalDescription(SdpType::offer, std::nullopt);
        out = (co_await std::move(creating)).sdp;
      }(session, offer),
      [](std::exception_ptr e) { ADD_FAILURE() << quillmarsh::describeException(e); });
  // Filled when detach returns, so the coroutine ran through without waiting.
  ASSERT_TRUE(offer) << "no wait for candidates once gathering completed";
  EXPECT_NE(offer->find("m=audio"), std::string::npos);
  EXPECT_TRUE(session->isReadyToReOffer());
}

TEST_F(RTCSessionTest, StoppingTheUserAgentEndsItsCalls) {
  auto session = confirmedCall();
  auto ringingCall = ringing(incomingInvite());
  ua->stop();
  const auto sent = peer.received();
  std::vector<std::string> what;
  for (const auto& m : sent)
    what.push_back(m.isResponse() ? std::to_string(m.statusCode()) : m.method());
  // Each call is ended as its state asks: the confirmed one by a BYE, the ringing one by a 480 to
  // its INVITE.
  EXPECT_EQ(what, (std::vector<std::string>{"BYE", "480"}));
  EXPECT_EQ(session->status(), RtcSessionState::terminated);
  EXPECT_EQ(ringingCall->status(), RtcSessionState::terminated);
  EXPECT_TRUE(ua->sessions().empty());
}

// ---------------------------------------------------------------- early media

TEST_F(RTCSessionTest, AnEarlyAnswerGoesOutIn183AndThe200CarriesTheSameOne) {
  auto session = ringing(incomingInvite());
  run(session->answerEarly());
  pc().gatherCandidate(kCandidate);
  pc().completeGathering();
  const auto early = peer.received();
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].startLine, "SIP/2.0 183 Session Progress");
  EXPECT_EQ(early[0].header("Content-Type"), "application/sdp");
  EXPECT_EQ(early[0].header("Contact"), session->contact());
  const std::string toTag = tagOf(early[0].header("To").value_or(""));
  EXPECT_FALSE(toTag.empty());
  // The 183 and the 200 must carry the same tag, or the caller would take them for answers of two
  // different phones.
  EXPECT_EQ(toTag, session->incomingRequest()->to_tag.value_or("")) << "the early dialog's tag";
  EXPECT_NE(early[0].body.find("m=audio"), std::string::npos) << early[0].body;
  EXPECT_NE(early[0].body.find("a=candidate:"), std::string::npos) << early[0].body;
  EXPECT_EQ(log.events, (std::vector<std::string>{"progress local", "stream local", "stream remote",
                                                  "connecting", "progress 183"}));

  // It still rings: nothing more goes out until the answer, and no 183 is repeated.
  EXPECT_EQ(session->status(), RtcSessionState::waitingForAnswer);
  // The state still says that the call rings; this flag is what tells that an early answer has
  // gone out.
  EXPECT_TRUE(session->answeredEarly());
  clock.advance(10s);
  EXPECT_TRUE(peer.received().empty());

  run(session->answer());
  // Read without completing any gathering: the answer is already there, so the 200 goes out at
  // once.
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].statusCode(), 200);
  // The offer of this INVITE has been answered by the 183, so the 200 may not bring a different
  // description.
  EXPECT_EQ(sent[0].body, early[0].body) << "the 2xx repeats the answer the 183 gave";
  EXPECT_EQ(tagOf(sent[0].header("To").value_or("")), toTag);
  EXPECT_EQ(sent[0].header("Contact"), session->contact());
  EXPECT_EQ(sent[0].header("Session-Expires"), "90;refresher=uas");
  // One capture, one peer connection, one answer: nothing was negotiated again.
  EXPECT_EQ(engine.userMediaRequests().size(), 1u);
  EXPECT_EQ(engine.peerConnectionCount(), 1u);
  EXPECT_EQ(pc().answerConstraints().size(), 1u);
  EXPECT_TRUE(pc().offerConstraints().empty());
  EXPECT_EQ(session->status(), RtcSessionState::waitingForAck);
  EXPECT_EQ(log.events.back(), "accepted");
  peer.send(inDialog(*session, "ACK", 1, "z9hG4bKack1"));
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
  EXPECT_EQ(log.events.back(), "confirmed");
  // Setting up the media early already reported "connecting"; the real answer must not report it
  // again.
  EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "connecting"), 1);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(RTCSessionTest, AnAnswerWhileTheEarlyAnswerIsMadeWaitsForItAndSendsOnlyThe200) {
  auto session = ringing(incomingInvite());
  run(session->answerEarly());
  // The early answer still waits for candidates. This one joins that wait and does not open a
  // second capture or connection.
  run(session->answer());
  EXPECT_TRUE(peer.received().empty()) << "nothing before the candidates";
  pc().completeGathering();
  const auto sent = peer.received();
  // Once the real answer is wanted a 183 has no use any more, so the finished description goes
  // straight into the 200.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].statusCode(), 200);
  EXPECT_NE(sent[0].body.find("m=audio"), std::string::npos);
  EXPECT_EQ(pc().answerConstraints().size(), 1u);
  EXPECT_EQ(engine.userMediaRequests().size(), 1u);
  EXPECT_EQ(session->status(), RtcSessionState::waitingForAck);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(RTCSessionTest, AnEarlyAnsweredCallStillEndsAsARingingOne) {
  // How the ringing ends, what the caller receives and what the session reports.
  struct Case {
    const char* name;
    Headers headers;
    // Gets the INVITE as well as the session, since the caller's CANCEL is built from it.
    std::function<void(WebRtcSession&, const PeerRequest&)> end;
    std::vector<int> codes;
    std::string event;
  };
  const std::vector<Case> cases = {
      {"the caller cancels",
       {},
       [this](WebRtcSession&, const PeerRequest& invite) { peer.send(invite.as("CANCEL")); },
       {200, 487},
       "failed Code: [487], Cause: Canceled, Reason: null"},
      {"the call is rejected",
       {},
       [](WebRtcSession& s, const PeerRequest&) {
         s.terminate({{{"status_code", 486}}});
       },
       {486},
       "failed Code: [486], Cause: Rejected, Reason: null"},
      {"nobody answers",
       {},
       [this](WebRtcSession&, const PeerRequest&) { clock.advance(60s); },
       {408},
       "failed Code: [408], Cause: No Answer, Reason: No Answer"},
      {"the INVITE expires",
       {{"Expires", "30"}},
       [this](WebRtcSession&, const PeerRequest&) { clock.advance(30s); },
       {487},
       "failed Code: [487], Cause: Expires, Reason: Timeout"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerRequest invite = anotherInvite(++n);
    for (const auto& header : c.headers) invite.headers.push_back(header);
    announced.clear();
    auto session = ringing(invite);
    ASSERT_TRUE(session);
    run(session->answerEarly());
    // The reference is kept so that the connection can be checked after the session has let go of
    // it.
    FakePeerConnection& connection = pc(engine.peerConnectionCount() - 1);
    connection.completeGathering();
    EXPECT_EQ(peer.codes(), std::vector<int>{183});
    c.end(*session, invite);
    EXPECT_EQ(peer.codes(), c.codes);
    EXPECT_EQ(log.events.back(), c.event);
    EXPECT_EQ(session->status(), RtcSessionState::terminated);
    // Unlike a call that merely rings, this one already holds a connection and a microphone, and
    // every way out has to release both.
    EXPECT_TRUE(connection.closed()) << "the media is released";
    EXPECT_TRUE(engine.capturedStreams().back()->getTracks().at(0)->ended());
    EXPECT_TRUE(ua->sessions().empty());
    // The finished early answer must not be used after the end: no 200 may follow the final
    // response.
    run(session->answer());
    EXPECT_EQ(errors.back(), "Invalid status: terminated");
    EXPECT_TRUE(peer.received().empty());
    errors.clear();
  }
}

TEST_F(RTCSessionTest, ACallerThatCancelsWhileTheEarlyAnswerWaitsForCandidates) {
  PeerRequest invite = incomingInvite();
  auto session = ringing(invite);
  run(session->answerEarly());
  run(session->answer());
  peer.send(invite.as("CANCEL"));
  EXPECT_EQ(peer.codes(), (std::vector<int>{200, 487}));
  // Two coroutines were waiting, the early answer and the answer joined to it, and each ends with
  // an error of its own.
  EXPECT_EQ(errors,
            (std::vector<std::string>{"Invalid status: terminated", "Invalid status: terminated"}))
      << "the early answer and the answer waiting for it end with the session";
  pc().completeGathering();
  EXPECT_TRUE(peer.received().empty()) << "neither a 183 nor a 200 after the 487";
  EXPECT_TRUE(pc().closed());
  EXPECT_TRUE(engine.capturedStreams().at(0)->getTracks().at(0)->ended());
}

TEST_F(RTCSessionTest, EarlyAnswerRefusals) {
  auto outgoing = call();
  run(outgoing->answerEarly());
  EXPECT_EQ(errors.back(), "\"answerEarly\" not supported for outgoing RTCSession");

  auto session = ringing(anotherInvite(2));
  run(session->answerEarly());
  // Refused while the first early answer is still waiting for candidates, so starting one is
  // enough to block another. The first goes on and sends its 183 below.
  run(session->answerEarly());
  EXPECT_EQ(errors.back(), "Invalid status: answered early already");
  pc(engine.peerConnectionCount() - 1).completeGathering();
  EXPECT_EQ(peer.codes(), std::vector<int>{183});
  run(session->answer());
  EXPECT_EQ(peer.codes(), std::vector<int>{200});
  // After the 200 the state alone refuses it, hence the other message.
  run(session->answerEarly());
  EXPECT_EQ(errors.back(), "Invalid status: waitingForAck");

  // An INVITE without an offer leaves nothing to answer early: the call rings on untouched and
  // is answered as usual, with our offer in the 200.
  announced.clear();
  // The counts are taken before the call rings, so that equal counts afterwards prove that the
  // refusal opened no connection and no microphone.
  const std::size_t connections = engine.peerConnectionCount();
  const std::size_t captures = engine.userMediaRequests().size();
  auto late = ringing(anotherInvite(3, ""));
  run(late->answerEarly());
  EXPECT_EQ(errors.back(), "Invalid status: no offer to answer early");
  EXPECT_TRUE(peer.received().empty());
  EXPECT_EQ(engine.peerConnectionCount(), connections);
  EXPECT_EQ(engine.userMediaRequests().size(), captures);
  EXPECT_FALSE(late->answeredEarly());
  EXPECT_EQ(late->status(), RtcSessionState::waitingForAnswer);
  errors.clear();
  run(late->answer());
  pc(engine.peerConnectionCount() - 1).completeGathering();
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].statusCode(), 200);
  // One offer was made on the new connection: alice offers in the 200, because the INVITE brought
  // none.
  EXPECT_EQ(pc(engine.peerConnectionCount() - 1).offerConstraints().size(), 1u);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(RTCSessionTest, EarlyMediaThatCannotBeSetUpFailsTheCallAsTheAnswerDoes) {
  struct Case {
    FakeOperation operation;
    MediaEngineError error;
    int code;
    std::string event;
    std::string thrown;
  };
  // Each row breaks one step of the set-up in the order they run: microphone, offer, answer. An
  // incoming call that is denied the microphone is refused with 480, where an outgoing one fails
  // with 500.
  const std::vector<Case> cases = {
      {FakeOperation::getUserMedia, MediaEngineError("NotAllowedError", "denied"), 480,
       "failed Code: [480], Cause: User Denied Media Access, Reason: User Denied Media Access",
       "Invalid status: getUserMedia() failed"},
      {FakeOperation::setRemoteDescription, MediaEngineError("OperationError", "bad offer"), 488,
       "failed Code: [488], Cause: WebRTC Error, Reason: SetRemoteDescription(offer) failed",
       "peerconnection.setRemoteDescription() failed"},
      {FakeOperation::createAnswer, MediaEngineError("OperationError", "no common codec"), 500,
       "failed Code: [500], Cause: WebRTC Error, Reason: Can't create local SDP",
       "_createLocalDescription() failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Set before the call rings and used only when answerEarly() reaches that operation.
    engine.control().failNext(c.operation, c.error);
    announced.clear();
    auto session = ringing(anotherInvite(++n));
    ASSERT_TRUE(session);
    run(session->answerEarly());
    // The failure is final for the whole call and not just for the early media, so the peer gets
    // an error response and the later answer() below is refused.
    EXPECT_EQ(peer.codes(), std::vector<int>{c.code}) << "no 183 before it";
    EXPECT_EQ(log.events.back(), c.event);
    EXPECT_EQ(errors.back(), c.thrown);
    EXPECT_EQ(session->status(), RtcSessionState::terminated);
    EXPECT_TRUE(ua->sessions().empty());
    run(session->answer());
    EXPECT_EQ(errors.back(), "Invalid status: terminated");
    EXPECT_TRUE(peer.received().empty());
  }
}

TEST(RTCSessionOffer, RemoteTextSectionsAreDropped) {
  const std::string offer = sdp("sendrecv", "m=text 9 RTP/AVP 98\r\na=rtpmap:98 t140/1000\r\n");
  const auto cleaned = WebRtcSession::sdpOfferToWebRTC(offer);
  ASSERT_TRUE(cleaned);
  // The text section disappears whole, with its attribute line, and the audio part comes out
  // unchanged, so the result equals the plain description.
  EXPECT_EQ(*cleaned, sdp());
  // No offer gives no offer back, which keeps an INVITE without one apart from an INVITE with an
  // empty description.
  EXPECT_FALSE(WebRtcSession::sdpOfferToWebRTC(std::nullopt));
}

}  // namespace
}  // namespace corvane::test
