// Re-offers, hold and mute, and the peer's re-INVITE and UPDATE, against a scripted peer on a
// fake socket, on the manual clock, over the fake media engine.
#include <corvane/errors.h>
#include <corvane/logger.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quillmarsh/core/detach.h"
#include "quillmarsh/webrtc/fake_media_engine.h"
#include "quillmarsh/webrtc/sdp.h"
#include "scripted_peer_support.h"
#include "session_test_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::SipMessage;
using quillmarsh::webrtc::FakeMediaEngine;
using quillmarsh::webrtc::FakePeerConnection;
using quillmarsh::webrtc::SdpMessage;

// Drives a WebRTC session through changes to a running call and checks both what goes over the
// wire and what the session reports. A scripted peer hands SIP requests and responses to the user
// agent through a fake socket, the session negotiates through a fake media engine, and the tests
// read back the sent messages, the session state and a log of event names. Most tests start from
// one answered, acknowledged call and then take one exchange at a time, so each sent message has
// to be read before the next step. Time moves when the manual clock is advanced, which lets
// retries and refreshes be checked to the millisecond.
constexpr const char* kContact = "<sip:bob@10.0.0.2:5060;transport=ws>";

// Puts the session factory, the event log and the peer's side of the call on top of the scripted
// peer base. The engine outlives a restart, while the user agent, the peer and the list of
// sessions are replaced.
class ReOfferTest : public ScriptedPeerTest {
 protected:
  void SetUp() override {
    ScriptedPeerTest::SetUp();
    install();
  }
  // A new user agent on a new connection, for a table that runs one call per case.
  void restart(const Settings& settings = aliceSettings()) {
    // Sessions still running are ended before renew replaces the user agent they belong to, and
    // the list is emptied because confirmedCall expects exactly one announced session.
    for (const auto& s : announced) {
      if (s->status() != RtcSessionState::terminated) s->terminate();
    }
    announced.clear();
    renew(settings);
    // The peer works on a socket, so it is built again from the current one after renew and before
    // install opens the connection.
    peer = ScriptedPeer(*socket);
    install();
  }
  // Handlers are attached inside the new-session event, before a test can act on the session, so
  // its first hold, mute or re-INVITE is already logged. Starting the agent and opening the socket
  // come last, when the factory and the listener are in place.
  void install() {
    ua->setSessionFactory(WebRtcSession::factory(engine));
    ua->on<EventNewRTCSession>([this](const EventNewRTCSession& e) {
      auto session = std::static_pointer_cast<WebRtcSession>(e.session);
      announced.push_back(session);
      session->on<EventCallHold>([this](const EventCallHold& h) {
        events.push_back(h.originator == Originator::remote ? "hold remote" : "hold local");
      });
      session->on<EventCallUnhold>([this](const auto&) { events.push_back("unhold"); });
      session->on<EventCallMuted>([this](const auto&) { events.push_back("muted"); });
      session->on<EventCallUnmuted>([this](const auto&) { events.push_back("unmuted"); });
      session->on<EventUpdate>([this](const auto&) { events.push_back("update"); });
      session->on<EventCallEnded>([this](const EventCallEnded& ended) {
        events.push_back("ended " + ended.cause->toString());
      });
      session->on<EventReInvite>([this](const EventReInvite& event) {
        events.push_back("reinvite");
        // The event is stored before it is accepted. A test that turns autoAccept off can then
        // accept or reject through the stored copy later, even after the call has ended.
        reinvite = event;
        if (autoAccept) event.accept();
      });
    });
    ua->start();
    socket->open();
  }
  void TearDown() override {
    for (const auto& s : announced) {
      if (s->status() != RtcSessionState::terminated) s->terminate();
    }
    ScriptedPeerTest::TearDown();
  }

  // The newest connection belongs to the latest call, since the engine keeps counting across
  // restarts. It needs at least one connection to exist: with a count of zero the index would wrap
  // around.
  FakePeerConnection& pc() { return engine.peerConnection(engine.peerConnectionCount() - 1); }

  // An incoming call answered and acknowledged: the dialog the peer's requests go in.
  std::shared_ptr<WebRtcSession> confirmedCall() {
    PeerRequest invite;
    invite.method = "INVITE";
    invite.headers = {{"Contact", kContact}, {"Content-Type", "application/sdp"}};
    invite.body = sdp();
    peer.send(invite);
    EXPECT_EQ(announced.size(), 1u);
    auto session = announced.back();
    // The answer runs detached, so its failure would otherwise go unseen; the handler turns an
    // exception into a test failure. Gathering is then finished by hand before the peer
    // acknowledges.
    quillmarsh::detach(
        session->answer({{"audioOnly", GrammarValue(true)}}),
        [](std::exception_ptr e) { ADD_FAILURE() << quillmarsh::describeException(e); });
    pc().gatherCandidate(kCandidate);
    pc().completeGathering();
    // The ACK carries the CSeq number of the INVITE it acknowledges, here 1, which is why the
    // peer's later requests in the tests start at 2.
    peer.send(inDialog(*session, "ACK", 1, "z9hG4bKack1"));
    EXPECT_EQ(session->status(), RtcSessionState::confirmed);
    // The messages and events of the call setup are dropped, so a test's first read shows what its
    // own steps caused.
    peer.received();
    events.clear();
    return session;
  }
  // What was sent since the last read, without the 100 Trying of the peer's INVITEs.
  std::vector<SipMessage> sent() {
    // Reading takes the messages out of the peer, so a second call returns just what was sent in
    // between. The 100 is left out because it says nothing about how the session answers.
    std::vector<SipMessage> out;
    for (auto& m : peer.received()) {
      if (m.statusCode() != 100) out.push_back(std::move(m));
    }
    return out;
  }
  // The one message sent since the last read.
  SipMessage only(const std::string& what) {
    // A count other than one fails the test, so this also proves that nothing else was sent since
    // the last read. The expected text is a status code such as "491" for a response, or a method
    // such as "INVITE" for a request. With nothing sent it returns an empty message and the test
    // runs on.
    const auto messages = sent();
    EXPECT_EQ(messages.size(), 1u) << what;
    if (messages.empty()) return {};
    const SipMessage& m = messages.back();
    EXPECT_EQ(m.isResponse() ? std::to_string(m.statusCode()) : m.method(), what) << m.startLine;
    return m;
  }
  void reply(const SipMessage& request, int code, const std::string& body = {}) {
    Headers extra = {{"Contact", kContact}};
    // Content-Type goes with a body and is left out without one, so an empty body makes a plain
    // 2xx with no answer in it. A body of blanks still counts as a body here.
    if (!body.empty()) extra.push_back({"Content-Type", "application/sdp"});
    deliver(responseTo(request, code, code == 200 ? "OK" : "Failed", extra, "", body));
  }
  bool audioEnabled(const WebRtcSession& session) {
    // Looks at the first track alone, which is enough for these calls with one audio track; no
    // track at all counts as disabled.
    const auto tracks = session.localMediaStream()->getAudioTracks();
    return !tracks.empty() && tracks.front()->enabled();
  }
  // The peer's re-INVITE, accepted; its 200 and then the ACK.
  SipMessage peerReinvite(WebRtcSession& session, const std::string& body, int cseq) {
    // Needs autoAccept on, as the 200 is expected before this returns. The branches are made from
    // the CSeq number, so a call must use a new, higher number each time: with 2 they are
    // z9hG4bKre2 and z9hG4bKack2.
    peer.send(inDialog(session, "INVITE", cseq, "z9hG4bKre" + std::to_string(cseq), body));
    const auto messages = sent();
    SipMessage ok = messages.empty() ? SipMessage{} : messages.back();
    EXPECT_EQ(ok.statusCode(), 200) << ok.startLine;
    peer.send(inDialog(session, "ACK", cseq, "z9hG4bKack" + std::to_string(cseq)));
    EXPECT_EQ(session.status(), RtcSessionState::confirmed);
    return ok;
  }

  // Declared before the list of sessions, so the list lets go of them before the engine they were
  // made with is destroyed.
  FakeMediaEngine engine;
  ScriptedPeer peer{*socket};
  std::vector<std::shared_ptr<WebRtcSession>> announced;
  std::vector<std::string> events;
  std::optional<EventReInvite> reinvite;
  // With this off, a re-INVITE stays open until the test acts on the stored event.
  bool autoAccept = true;
};

// ---------------------------------------------------------------- our re-offers

TEST_F(ReOfferTest, HoldAndUnholdOfferTheDirectionsOfTheHoldState) {
  // Two holds combine into one direction. Ours takes away receiving and the peer's takes away
  // sending: none gives sendrecv, ours gives sendonly, the peer's gives recvonly, and both give
  // inactive. So when the peer holds first, our hold offers inactive and our unhold goes back to
  // recvonly, not to sendrecv.
  struct Case {
    std::string peerOffer;  // the peer's hold before ours ("" for none)
    std::vector<std::string> onHold;
    std::vector<std::string> offHold;
  };
  const std::vector<Case> cases = {
      {"", {"audio sendonly"}, {"audio sendrecv"}},
      {"sendonly", {"audio inactive"}, {"audio recvonly"}},
      {"inactive", {"audio inactive"}, {"audio recvonly"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("peer holds with " + (c.peerOffer.empty() ? "nothing" : c.peerOffer));
    restart();
    auto session = confirmedCall();
    int cseq = 2;
    if (!c.peerOffer.empty()) {
      peerReinvite(*session, sdp(c.peerOffer), cseq++);
      EXPECT_TRUE(session->remoteHold());
    }
    events.clear();
    std::shared_ptr<IncomingResponse> done;
    ASSERT_TRUE(session->hold({}, [&](std::shared_ptr<IncomingResponse> r) { done = r; }));
    EXPECT_EQ(events, std::vector<std::string>{"hold local"}) << "told before the peer answers";
    EXPECT_FALSE(audioEnabled(*session));
    const SipMessage invite = only("INVITE");
    EXPECT_EQ(directions(invite.body), c.onHold) << invite.body;
    EXPECT_EQ(invite.header("Contact").has_value(), true);
    // The refused second hold must also send nothing; a stray INVITE would make the ACK check
    // below count two messages.
    EXPECT_FALSE(session->hold()) << "held already";
    reply(invite, 200, sdp("recvonly"));
    only("ACK");
    ASSERT_TRUE(done) << "done runs with the 2xx";
    EXPECT_TRUE(session->localHold());

    ASSERT_TRUE(session->unhold());
    const SipMessage again = only("INVITE");
    EXPECT_EQ(directions(again.body), c.offHold) << again.body;
    reply(again, 200, sdp());
    only("ACK");
    // Lifting our hold does not lift the peer's. The microphone opens again just in the case where
    // the peer had not held the call, whatever its answer to our offer says.
    EXPECT_EQ(audioEnabled(*session), c.peerOffer.empty());
    EXPECT_FALSE(session->unhold()) << "not held";
    session->terminate();
  }
}

// A peer repeats its 2xx until it gets an ACK, so a repeated one must be acknowledged again. The
// answer in it must not be applied a second time, which the single run of the callback shows.
TEST_F(ReOfferTest, ARetransmittedTwoHundredIsAcknowledgedAndAppliedOnce) {
  auto session = confirmedCall();
  int succeeded = 0;
  ASSERT_TRUE(session->hold({}, [&](auto) { ++succeeded; }));
  const SipMessage invite = only("INVITE");
  reply(invite, 200, sdp("recvonly"));
  reply(invite, 200, sdp("recvonly"));
  const auto sent = peer.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method(), "ACK");
  EXPECT_EQ(sent[1].method(), "ACK");
  EXPECT_EQ(succeeded, 1);
}

// Each case lists the peer's answers in order, one per re-INVITE we send. The case 491, 200 sends
// two INVITEs and keeps the call, while 491, 491 sends two and ends it, so there is no third try.
TEST_F(ReOfferTest, HoldFailuresEndTheCallAndAGlareIsRetriedOnceAfterTheBackOff) {
  struct Case {
    std::vector<int> codes;  // the peer's answers to each re-INVITE
    bool bodyless2xx = false;
  };
  // 491 then 200: the call goes on; 491 twice, or any other error, or a 2xx without an answer:
  // the call ends with 500 "Hold Failed".
  const std::vector<Case> cases = {{{491, 200}}, {{491, 491}}, {{488}}, {{200}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codes.front()) + (c.codes.size() > 1 ? " twice" : ""));
    restart();
    auto session = confirmedCall();
    ASSERT_TRUE(session->hold());
    SipMessage invite = only("INVITE");
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
      const int code = c.codes[i];
      // Only a 200 gets a body, and the last case leaves even that out, which makes a success
      // without an answer to our offer.
      reply(invite, code, code == 200 && !c.bodyless2xx ? sdp("recvonly") : "");
      if (code == 491 && i == 0) {
        only("ACK");  // the transaction's own ACK of the error
        EXPECT_EQ(session->status(), RtcSessionState::confirmed);
        EXPECT_FALSE(session->unhold()) << "one re-offer at a time, also while the retry waits";
        // The two steps add up to 4000 ms, so the retry has to come between 2.1 and 4 seconds
        // after the 491. The test leaves the exact moment inside that range open.
        clock.advance(2099ms);
        EXPECT_TRUE(peer.received().empty()) << "no retry before 2.1 s";
        clock.advance(1901ms);
        invite = only("INVITE");
        EXPECT_EQ(directions(invite.body), std::vector<std::string>{"audio sendonly"});
      }
    }
    if (c.codes == std::vector<int>{491, 200}) {
      only("ACK");
      EXPECT_EQ(session->status(), RtcSessionState::confirmed);
      EXPECT_TRUE(session->localHold());
      session->terminate();
      continue;
    }
    // Ahead of the BYE there may be the ACK of the failed INVITE, so the last message is the one
    // checked.
    const auto sent = peer.received();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().method(), "BYE");
    EXPECT_EQ(sent.back().header("Reason"), "SIP ;cause=500; text=\"Hold Failed\"");
    EXPECT_EQ(session->status(), RtcSessionState::terminated);
    EXPECT_EQ(events.back(), "ended Code: [500], Cause: WebRTC Error, Reason: Hold Failed");
  }
}

// With useUpdate the same hold offer travels in an UPDATE, which has no ACK. The two blanks and
// line end are a body that is not empty yet holds no description, and it must end the call just as
// a missing answer does.
TEST_F(ReOfferTest, HoldByUpdateAndAnUpdateAnswerOfWhiteSpaceFails) {
  auto session = confirmedCall();
  ASSERT_TRUE(session->hold({{"useUpdate", GrammarValue(true)}}));
  const SipMessage update = only("UPDATE");
  EXPECT_EQ(directions(update.body), std::vector<std::string>{"audio sendonly"});
  EXPECT_EQ(update.header("Content-Type"), "application/sdp");
  reply(update, 200, "  \r\n");
  const auto sent = peer.received();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().method(), "BYE") << "no ACK for an UPDATE; the blank answer fails";
  EXPECT_EQ(session->status(), RtcSessionState::terminated);
}

TEST_F(ReOfferTest, MuteSwitchesOnlyTheLocalAudioAndSurvivesHold) {
  // The call is audio only: switching its media on and off has no video to warn about.
  std::vector<std::string> warnings;
  logger().setSink([&](const LogEvent& event) {
    if (event.level >= LogLevel::warning) warnings.emplace_back(event.message);
  });
  // Takes the sink out when the test leaves, also when an ASSERT returns early. It is declared
  // after the list of warnings and so is destroyed before it; otherwise the logger would keep a
  // sink that refers to a dead local.
  struct SinkReset {
    ~SinkReset() { logger().setSink({}); }
  } sinkReset;
  auto session = confirmedCall();
  session->mute();
  session->mute();
  EXPECT_EQ(events, std::vector<std::string>{"muted"}) << "one event for two mutes";
  EXPECT_FALSE(audioEnabled(*session));
  EXPECT_TRUE(peer.received().empty()) << "mute never reaches the peer";

  // Muted and held, the call stays muted after unhold.
  ASSERT_TRUE(session->hold());
  reply(only("INVITE"), 200, sdp("recvonly"));
  only("ACK");
  // Mute and hold are kept as separate states, and the track is on when neither applies. Ending
  // the hold therefore must not switch the microphone on while the mute stands.
  ASSERT_TRUE(session->unhold());
  reply(only("INVITE"), 200, sdp());
  only("ACK");
  EXPECT_FALSE(audioEnabled(*session));
  EXPECT_TRUE(session->audioMuted());

  // mute, hold, unmute, unhold: the unmute is told, the microphone opens with the unhold.
  events.clear();
  ASSERT_TRUE(session->hold());
  reply(only("INVITE"), 200, sdp("recvonly"));
  only("ACK");
  session->unmute();
  EXPECT_FALSE(session->audioMuted());
  EXPECT_FALSE(audioEnabled(*session)) << "still held";
  ASSERT_TRUE(session->unhold());
  reply(only("INVITE"), 200, sdp());
  only("ACK");
  EXPECT_TRUE(audioEnabled(*session));
  // The unmute is reported when it is asked for, not when the sound comes back, and the unhold
  // adds no second unmuted event.
  EXPECT_EQ(events, (std::vector<std::string>{"hold local", "unmuted", "unhold"}));
  EXPECT_EQ(warnings, std::vector<std::string>{});
}

TEST_F(ReOfferTest, RenegotiationIsRefusedWhileAnOfferIsInProgressAndAnsweredAtOnce) {
  auto session = confirmedCall();
  // From here until the peer's 2xx there is one open offer, and both sides are tested against it:
  // our own hold returns false, and an offer from the peer gets a 491.
  ASSERT_TRUE(session->renegotiate());
  const SipMessage invite = only("INVITE");
  EXPECT_EQ(directions(invite.body), std::vector<std::string>{"audio sendrecv"});
  EXPECT_FALSE(session->canReOffer());
  EXPECT_FALSE(session->hold()) << "our re-INVITE awaits its answer";
  // The peer's crossing offer is refused by the dialog with 491.
  peer.send(inDialog(*session, "INVITE", 2, "z9hG4bKcross", sdp()));
  EXPECT_EQ(only("491").statusCode(), 491);
  reply(invite, 200, sdp());
  only("ACK");
  EXPECT_TRUE(session->canReOffer());
  // An unusable answer ends the call.
  ASSERT_TRUE(session->renegotiate());
  // A 200 without a body answers the INVITE but leaves our offer unanswered, so the media cannot
  // be agreed and the session ends itself.
  reply(only("INVITE"), 200);
  EXPECT_EQ(events.back(),
            "ended Code: [500], Cause: WebRTC Error, Reason: Media Renegotiation Failed");
}

TEST_F(ReOfferTest, AnIceRestartSendsItsOfferByReInvite) {
  auto session = confirmedCall();
  pc().setIceConnectionState(quillmarsh::webrtc::RTCIceConnectionState::disconnected);
  // By 20 seconds after the connection is lost the restart offer must be out. That is well short
  // of the 45 seconds at which a 90 second session comes up for refresh, so the INVITE found here
  // is not a refresh.
  clock.advance(20s);
  const SipMessage invite = only("INVITE");
  EXPECT_EQ(directions(invite.body), std::vector<std::string>{"audio sendrecv"});
  ASSERT_FALSE(pc().offerConstraints().empty());
  EXPECT_EQ(pc().offerConstraints().back()["mandatory"]["IceRestart"], true);
  EXPECT_TRUE(session->iceRestarting());
  reply(invite, 200, sdp());
  only("ACK");
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
}

TEST_F(ReOfferTest, NoReOfferWhileADescriptionIsMadeOrBeforeTheCallIsAnswered) {
  auto session = confirmedCall();
  // Pausing the engine holds the session between accepting the renegotiation and sending its
  // INVITE, a stretch in which nothing is on the wire yet but a second offer would already
  // collide.
  engine.control().pause(quillmarsh::webrtc::FakeOperation::createOffer);
  ASSERT_TRUE(session->renegotiate());
  EXPECT_FALSE(session->hold()) << "internal WebRTC status not ready";
  EXPECT_FALSE(session->localHold());
  engine.control().resume(quillmarsh::webrtc::FakeOperation::createOffer);
  reply(only("INVITE"), 200, sdp());
  only("ACK");
  EXPECT_TRUE(session->hold());
  // One entry for two calls to hold: the refused one left neither an event nor a hold state
  // behind.
  EXPECT_EQ(events, std::vector<std::string>{"hold local"});

  PeerRequest ringing;
  ringing.method = "INVITE";
  // A Call-ID and a branch of its own make this a second call; with those of the first it would
  // not be announced as a new session.
  ringing.call_id = "peer-call-2";
  ringing.branch = "z9hG4bKpeer2";
  ringing.headers = {{"Contact", kContact}, {"Content-Type", "application/sdp"}};
  ringing.body = sdp();
  peer.send(ringing);
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced.back()->status(), RtcSessionState::waitingForAnswer);
  EXPECT_FALSE(announced.back()->renegotiate());
  EXPECT_FALSE(announced.back()->hold());
}

// ---------------------------------------------------------------- the peer's offers

TEST_F(ReOfferTest, ThePeersOfferHoldsTheCallByItsDirections) {
  struct Case {
    std::string body;
    bool held;
  };
  const std::vector<Case> cases = {
      {sdp("sendonly"), true},
      {sdp("inactive"), true},
      {sdp("recvonly"), false},
      {sdp("sendrecv"), false},
      // A direction at session level only.
      {"v=0\r\no=- 7 2 IN IP4 127.0.0.3\r\ns=-\r\nt=0 0\r\na=sendonly\r\n"
       "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
       "a=rtpmap:111 opus/48000/2\r\n",
       true},
      // Video is not counted on an audio-only call, and the answer rejects it.
      {sdp("sendonly",
           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
           "a=sendrecv\r\na=rtpmap:96 VP8/90000\r\n"),
       true},
  };
  // One call goes through the whole table, so each case starts from the hold state the one before
  // left. The events are hold, nothing, unhold, nothing, hold, nothing: inactive after sendonly
  // keeps the hold and reports no change.
  auto session = confirmedCall();
  int cseq = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    events.clear();
    const bool wasHeld = session->remoteHold();
    const SipMessage ok = peerReinvite(*session, c.body, cseq++);
    EXPECT_EQ(session->remoteHold(), c.held);
    EXPECT_EQ(audioEnabled(*session), !c.held);
    EXPECT_NE(ok.body.find("m=audio"), std::string::npos) << "the 200 carries the answer";
    // A rejected stream stays in the answer with port 0, so the check looks for the video line
    // with the port it was offered on.
    EXPECT_EQ(ok.body.find("m=video 9"), std::string::npos) << "video rejected";
    EXPECT_TRUE(ok.header("Session-Expires").has_value());
    // A change of hold is reported ahead of the reinvite event, hence the insertion at the front.
    // A case that changes nothing logs the reinvite alone.
    std::vector<std::string> expected{"reinvite"};
    if (c.held && !wasHeld) expected.insert(expected.begin(), "hold remote");
    if (!c.held && wasHeld) expected.insert(expected.begin(), "unhold");
    EXPECT_EQ(events, expected);
  }
  EXPECT_EQ(engine.capturedStreams().size(), 1u) << "no camera opened";
}

TEST_F(ReOfferTest, AReInviteWithoutOfferGetsOursWithTheHoldAndTheAnswerInTheAck) {
  auto session = confirmedCall();
  ASSERT_TRUE(session->hold());
  reply(only("INVITE"), 200, sdp("recvonly"));
  only("ACK");
  // With no body in the INVITE the roles swap: our 200 carries the offer, the peer's answer comes
  // in the ACK, and the call waits in between. Our offer has to repeat the hold, or this exchange
  // would quietly undo it.
  peer.send(inDialog(*session, "INVITE", 2, "z9hG4bKlate"));
  const SipMessage ok = only("200");
  EXPECT_TRUE(session->lateSdp());
  EXPECT_EQ(directions(ok.body), std::vector<std::string>{"audio sendonly"});
  EXPECT_EQ(session->status(), RtcSessionState::waitingForAck);
  EXPECT_EQ(ok.header("Contact").has_value(), true);
  PeerRequest ack = inDialog(*session, "ACK", 2, "z9hG4bKlateack", sdp("recvonly"));
  peer.send(ack);
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
  EXPECT_EQ(pc().remoteDescription()->sdp, sdp("recvonly"));
}

TEST_F(ReOfferTest, UpdatesWithAndWithoutBodyAndWrongContentTypes) {
  auto session = confirmedCall();
  // An UPDATE with no body changes no media and serves as a session refresh, so its 200 has the
  // session interval but no description.
  peer.send(inDialog(*session, "UPDATE", 2, "z9hG4bKup2"));
  SipMessage ok = only("200");
  EXPECT_TRUE(ok.body.empty());
  EXPECT_TRUE(ok.header("Session-Expires").has_value());
  EXPECT_TRUE(ok.header("Contact").has_value());

  peer.send(inDialog(*session, "UPDATE", 3, "z9hG4bKup3", sdp("inactive")));
  ok = only("200");
  EXPECT_NE(ok.body.find("m=audio"), std::string::npos);
  EXPECT_TRUE(session->remoteHold());
  // For an UPDATE the event comes before the change of hold, the other way round from a re-INVITE.
  EXPECT_EQ(events, (std::vector<std::string>{"update", "update", "hold remote"}));

  // A body of an unknown type is refused in both methods without touching the call. The CSeq
  // number still has to rise with each request in the dialog.
  peer.send(inDialog(*session, "UPDATE", 4, "z9hG4bKup4", "hello", "text/plain"));
  only("415");
  peer.send(inDialog(*session, "INVITE", 5, "z9hG4bKre5", "hello", "text/plain"));
  only("415");
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
}

TEST_F(ReOfferTest, AnUnansweredPeerOfferBlocksOurHoldAndRejectChecksItsCode) {
  autoAccept = false;
  auto session = confirmedCall();
  peer.send(inDialog(*session, "INVITE", 2, "z9hG4bKre2", sdp()));
  // Without an accept or a reject the session holds its answer back, and the peer's offer stays in
  // progress for the checks that follow.
  EXPECT_TRUE(sent().empty()) << "answered only through the event";
  ASSERT_TRUE(reinvite);
  EXPECT_EQ(reinvite->hasAudio, true);
  EXPECT_EQ(reinvite->hasVideo, false);
  EXPECT_FALSE(session->hold()) << "the peer's offer is in progress";
  // A second crossing offer of the peer: 500 with Retry-After.
  peer.send(inDialog(*session, "INVITE", 3, "z9hG4bKre3", sdp()));
  const SipMessage busy = only("500");
  EXPECT_TRUE(busy.header("Retry-After").has_value());

  // A success code is no rejection, so it throws, and it must leave the request open: the reject
  // after it still gets to send the one final response, with 403 as the code when none is given.
  EXPECT_THROW(session->rejectReinvite(reinvite->request, {{"status_code", 200}}), TypeError);
  reinvite->reject();
  const SipMessage refused = only("403");
  EXPECT_EQ(refused.startLine, "SIP/2.0 403 Forbidden");
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
}

TEST_F(ReOfferTest, ARemoteDescriptionTheEngineRefusesIsAnswered488AndTheCallGoesOn) {
  auto session = confirmedCall();
  // The engine fails the next such operation. The offer asked for a hold, and since it was not
  // applied the hold state must stay as it was.
  engine.control().failNext(quillmarsh::webrtc::FakeOperation::setRemoteDescription,
                            quillmarsh::webrtc::MediaEngineError("OperationError", "bad"));
  peer.send(inDialog(*session, "INVITE", 2, "z9hG4bKre2", sdp("sendonly")));
  only("488");
  EXPECT_FALSE(session->remoteHold());
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
}

// A request left open when the call ends still needs a final response. Each case stops the answer
// at a different point, ends the call from one side, then lets the held step finish to see that no
// late 200 follows the 487.
TEST_F(ReOfferTest, APeersOfferTheCallEndsBeforeAnsweringIsAnswered487AndNeverWith200) {
  using quillmarsh::webrtc::FakeOperation;
  struct Case {
    std::string name;
    std::string method;
    std::string body;  // the offer; none for a re-INVITE that asks for ours
    // Where the answer is held up; none: it is made, but nobody accepts the re-INVITE.
    std::optional<FakeOperation> paused;
    bool peerHangsUp;  // the peer's BYE, else ours
  };
  const std::vector<Case> cases = {
      {"re-INVITE, answer being made, we hang up", "INVITE", sdp("sendonly"),
       FakeOperation::createAnswer, false},
      {"re-INVITE, offer being applied, the peer hangs up", "INVITE", sdp(),
       FakeOperation::setRemoteDescription, true},
      {"re-INVITE without an offer, ours being made, the peer hangs up", "INVITE", "",
       FakeOperation::createOffer, true},
      {"re-INVITE answered but not accepted, we hang up", "INVITE", sdp(), std::nullopt, false},
      {"UPDATE, answer being made, the peer hangs up", "UPDATE", sdp("inactive"),
       FakeOperation::createAnswer, true},
      {"UPDATE, offer being applied, we hang up", "UPDATE", sdp(),
       FakeOperation::setRemoteDescription, false},
  };
  // A response as its code and the method it answers, a request as its method.
  const auto labels = [](const std::vector<SipMessage>& messages) {
    std::vector<std::string> out;
    for (const SipMessage& m : messages) {
      const std::string cseq = m.header("CSeq").value_or("");
      // The part of CSeq from the space on is kept, space included, so a 487 with CSeq "2 INVITE"
      // becomes "487 INVITE".
      out.push_back(m.isResponse() ? std::to_string(m.statusCode()) + cseq.substr(cseq.find(' '))
                                   : m.method());
    }
    // Sorted, as is the expected list, so the test does not fix whether the BYE or the 487 leaves
    // first.
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    // Needed for the case with no paused step, where the answer is made and only the missing
    // acceptance keeps the 200 back.
    autoAccept = false;
    auto session = confirmedCall();
    if (c.paused) engine.control().pause(*c.paused);
    peer.send(inDialog(*session, c.method, 2, "z9hG4bKoffer", c.body));
    EXPECT_TRUE(sent().empty()) << "the answer is not ready";
    EXPECT_EQ(session->status(), RtcSessionState::confirmed);

    if (c.peerHangsUp) {
      peer.send(inDialog(*session, "BYE", 3, "z9hG4bKbye"));
    } else {
      session->terminate();
    }
    const std::vector<SipMessage> after = sent();
    std::vector<std::string> expected{"487 " + c.method, c.peerHangsUp ? "200 BYE" : "BYE"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(labels(after), expected);
    for (const SipMessage& m : after) {
      if (m.statusCode() == 487) {
        EXPECT_EQ(m.startLine, "SIP/2.0 487 Request Terminated");
      }
    }
    EXPECT_EQ(session->status(), RtcSessionState::terminated);

    // The answer the engine hands over late, or an acceptance after the end, sends nothing.
    if (c.paused) engine.control().resume(*c.paused);
    if (reinvite) reinvite->accept();
    clock.advance(1s);
    EXPECT_EQ(labels(sent()), std::vector<std::string>{});
    // A stored event would otherwise be accepted again at the end of a later case, against a
    // session that is long over.
    reinvite.reset();
    autoAccept = true;
  }
}

// ---------------------------------------------------------------- session refresh by INVITE

TEST_F(ReOfferTest, InviteRefreshMethodRefreshesByReinviteAtHalfTheInterval) {
  Settings settings = aliceSettings();
  settings.session_timers_refresh_method = SipMethod::INVITE;
  restart(settings);
  auto session = confirmedCall();  // no Session-Expires from the peer: 90 s, we refresh
  ASSERT_TRUE(session->sessionTimers().refresher);
  ASSERT_EQ(session->sessionTimers().currentExpires, 90);
  session->mute();
  events.clear();
  // Half of 90 seconds is 45, so nothing may go out at 44.999 s and the refresh must go out one
  // millisecond later.
  clock.advance(44999ms);
  EXPECT_TRUE(sent().empty());
  clock.advance(1ms);
  SipMessage refresh = only("INVITE");
  EXPECT_EQ(refresh.header("Session-Expires"), "90;refresher=uac") << "we send it, we refresh";
  EXPECT_EQ(directions(refresh.body), std::vector<std::string>{"audio sendrecv"});
  reply(refresh, 200, sdp());
  only("ACK");
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
  EXPECT_TRUE(session->audioMuted()) << "a refresh changes no media state";
  EXPECT_TRUE(events.empty());

  // Held, the next refresh keeps the held direction.
  ASSERT_TRUE(session->hold());
  reply(only("INVITE"), 200, sdp("recvonly"));
  only("ACK");
  // The 2xx to the hold starts the interval afresh, so the full 45 seconds run from there.
  clock.advance(45s);
  refresh = only("INVITE");
  EXPECT_EQ(directions(refresh.body), std::vector<std::string>{"audio sendonly"});
  reply(refresh, 200, sdp("recvonly"));
  only("ACK");
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
  EXPECT_TRUE(session->localHold());
}

TEST_F(ReOfferTest, InviteRefreshWaitsForAnOfferInProgressWhichRefreshesTheSession) {
  Settings settings = aliceSettings();
  settings.session_timers_refresh_method = SipMethod::INVITE;
  restart(settings);
  auto session = confirmedCall();
  clock.advance(44s);
  ASSERT_TRUE(session->hold());
  const SipMessage hold = only("INVITE");
  // This reaches the 45 seconds at which the refresh is due, with the hold's INVITE of second 44
  // still unanswered. A second INVITE beside it would collide, so the refresh is left out.
  clock.advance(1s);
  EXPECT_TRUE(sent().empty()) << "no refresh INVITE beside the hold's";
  reply(hold, 200, sdp("recvonly"));
  only("ACK");
  // The hold's 2xx restarted the session timer: the next refresh is 45 s later.
  clock.advance(44999ms);
  EXPECT_TRUE(sent().empty());
  clock.advance(1ms);
  const SipMessage refresh = only("INVITE");
  EXPECT_EQ(directions(refresh.body), std::vector<std::string>{"audio sendonly"});
  reply(refresh, 200, sdp("recvonly"));
  only("ACK");
  EXPECT_EQ(session->status(), RtcSessionState::confirmed);
}

}  // namespace
}  // namespace corvane::test
