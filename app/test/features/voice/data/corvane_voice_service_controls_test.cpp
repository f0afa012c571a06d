// The voice service's in-call controls on real calls: answer and decline of an incoming call,
// confirmed hold with its pending state, a resume the peer never confirms, mute, and DTMF only
// on a connected or held call.
#include "corvane_voice_service_test_support.h"

namespace quillmarsh::test {
namespace {

// Bob's audio with telephone events, which RFC 4733 tones need.
std::string withTelephoneEvents(const std::string& direction) {
  // The direction is spliced in after "a=", so "recvonly" yields the line a=recvonly. Payload 101
  // is offered beside Opus and mapped to telephone-event/8000; without that mapping the DTMF test
  // would have no negotiated format for its tones.
  return "v=0\r\no=- 7 1 IN IP4 127.0.0.3\r\ns=-\r\nt=0 0\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111 101\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=" +
         direction + "\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n";
}

class VoiceControlsTest : public VoiceServiceTest {
 protected:
  // Both clocks a millisecond at a time, so the engine sees each tone when the queue sends it.
  void step(std::chrono::milliseconds by) {
    // A step of 1s makes 1000 calls to advance, each moving the application clock and then the SIP
    // clock.
    for (auto i = 0ms; i < by; ++i) advance(1ms);
  }
  // Bob's answer to alice's request in the call (a re-INVITE), with an SDP body.
  void answerInCall(const SipMessage& request, const std::string& direction) {
    deliver(responseTo(request, 200, "OK",
                       {{"Contact", kBobContact}, {"Content-Type", "application/sdp"}}, "",
                       withTelephoneEvents(direction)));
    // Reading the ACK also empties the peer's inbox, so a following only("INVITE") sees just the
    // next request.
    EXPECT_EQ(sent(), std::vector<std::string>{"ACK"});
  }
  // A connected call put on hold and confirmed.
  void heldCall() {
    connectedCall();
    service->toggleHold();
    // Bob's recvonly is the counterpart of the sendonly that the hold offers; the hold counts as
    // confirmed once this answer is in.
    answerInCall(only("INVITE"), "recvonly");
    ASSERT_TRUE(state().currentCall->isHeld);
    ASSERT_FALSE(state().holdPending);
  }
  // Index 0 is the first peer connection the engine made, so this count fits tests with a single
  // call.
  std::size_t tonesSent() { return engine.peerConnection(0).dtmf().tones.size(); }
};

TEST_F(VoiceControlsTest, DecliningAnIncomingCallSends603AndRecordsItRejectedWithoutAnError) {
  registered();
  peer().send(incomingInvite());
  // Reads away what the INVITE itself triggered, so that what follows comes from the decline.
  peer().received();
  service->decline();
  const auto codes = peer().codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), 603), codes.end());
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].disposition, VoiceCallDisposition::rejected);
  EXPECT_FALSE(state().error);
  EXPECT_FALSE(state().currentCall);
}

TEST_F(VoiceControlsTest, AnswerActsOnlyOnAnIncomingCall) {
  registered();
  Started<> nothing(service->answer());
  ASSERT_TRUE(nothing.done());
  dial("201");
  Started<> outgoing(service->answer());
  ASSERT_TRUE(outgoing.done());
  // dial has already read the INVITE, so an empty inbox shows that answer() left the outgoing call
  // alone.
  EXPECT_TRUE(peer().received().empty());
  service->hangup();
  // Clears the hangup's messages before the incoming call begins.
  sent();

  const PeerRequest invite = incomingInvite();
  peer().send(invite);
  peer().received();
  Started<> answering(service->answer());
  ASSERT_TRUE(answering.done());
  // The 200 waits for the ICE candidates. gather() takes the newest peer connection, here the one
  // for the incoming call and not the one dial made.
  gather();
  EXPECT_EQ(peer().codes(), std::vector<int>{200});
  // The ACK copies the INVITE's call ID and from tag, but needs the to tag that alice's side
  // chose, which is read from the session. An ACK for a 2xx is a transaction of its own in SIP,
  // hence the new branch; the INVITE's headers and SDP are dropped.
  PeerRequest ack = invite.as("ACK");
  ack.to_tag = service->helper().calls().begin()->second->session->incomingRequest()->to_tag;
  ack.branch = "z9hG4bKack";
  ack.headers = {};
  ack.body.clear();
  peer().send(ack);
  ASSERT_TRUE(state().currentCall);
  EXPECT_EQ(state().currentCall->phase, VoiceCallPhase::active);
  EXPECT_TRUE(state().currentCall->startedAt);
}

TEST_F(VoiceControlsTest, HoldIsPendingUntilConfirmedAndASecondPressMeanwhileIsIgnored) {
  registered();
  connectedCall();
  service->toggleHold();
  EXPECT_TRUE(state().holdPending);
  // The request is kept because Bob's answer to it is held back until after the second press.
  const SipMessage reinvite = only("INVITE");
  EXPECT_EQ(corvane::test::directions(reinvite.body), std::vector<std::string>{"audio sendonly"});
  service->toggleHold();
  EXPECT_TRUE(peer().received().empty()) << "the second press changes nothing";
  EXPECT_TRUE(state().holdPending);
  answerInCall(reinvite, "recvonly");
  EXPECT_FALSE(state().holdPending);
  EXPECT_TRUE(state().currentCall->isHeld);
  EXPECT_EQ(state().currentCall->phase, VoiceCallPhase::held);
  EXPECT_FALSE(state().error);
}

TEST_F(VoiceControlsTest, ResumeNobodyConfirmsIsReportedAfterTenSeconds) {
  registered();
  heldCall();
  service->toggleHold();
  const SipMessage resume = only("INVITE");
  EXPECT_EQ(corvane::test::directions(resume.body), std::vector<std::string>{"audio sendrecv"});
  // 9999 ms plus the 1 ms below land exactly on the ten second limit, so the test pins the
  // boundary from both sides.
  advance(9999ms);
  EXPECT_TRUE(state().holdPending);
  advance(1ms);
  EXPECT_FALSE(state().holdPending);
  EXPECT_EQ(state().error, "Resume was not confirmed. Please try again.");
}

TEST_F(VoiceControlsTest, MuteFollowsTheCallsMuteStates) {
  registered();
  connectedCall();
  service->toggleMute();
  EXPECT_TRUE(state().currentCall->isMuted);
  EXPECT_TRUE(peer().received().empty()) << "mute never reaches the peer";
  service->toggleMute();
  EXPECT_FALSE(state().currentCall->isMuted);
}

TEST_F(VoiceControlsTest, DtmfGoesOutOnlyOnceTheCallIsConnectedAlsoWhileHeld) {
  registered();
  dial("201");
  respond(180, "Ringing");
  // This tone is dropped, not queued: the total at the end is 2 for "5#", and a saved "1" would
  // make it 3.
  service->sendDtmf("1");
  step(1s);
  EXPECT_EQ(tonesSent(), 0u) << "ringing";
  respond(200, "OK", withTelephoneEvents("sendrecv"));
  // Takes the ACK out of the inbox; otherwise only("INVITE") would find two messages after the
  // hold.
  sent();
  service->toggleHold();
  answerInCall(only("INVITE"), "recvonly");
  ASSERT_EQ(state().currentCall->phase, VoiceCallPhase::held);
  service->sendDtmf("5#");
  EXPECT_FALSE(state().error) << state().error.value_or("").toStdString();
  // The queue sends tones spaced in time, so the clocks must run before both can be counted.
  step(1s);
  ASSERT_EQ(tonesSent(), 2u);
  EXPECT_EQ(engine.peerConnection(0).dtmf().tones[0].tone, '5');
  EXPECT_EQ(engine.peerConnection(0).dtmf().tones[1].tone, '#');
  EXPECT_FALSE(state().error);
}

}  // namespace
}  // namespace quillmarsh::test
