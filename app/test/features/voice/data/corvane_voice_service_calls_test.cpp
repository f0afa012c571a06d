// The voice service's call legs: dial strings as the stack dials them, the refusals of makeCall,
// attempts superseded while the microphone opens or while the facade starts the call, the second
// call refused with 486, and the history record and error text of every kind of end.
#include "corvane_voice_service_test_support.h"

namespace quillmarsh::test {
namespace {

TEST(SipUaVoiceServiceNormalizeDestination, DialStringsBecomeWhatTheStackDials) {
  // Ten digits get +1 in front, and eleven starting with 1 get the plus alone, so 212 555 0100
  // becomes +12125550100. Shorter numbers such as 101 or 12345678 stay as they are. Star codes
  // keep their inner space, and an extension moves into an ext parameter after the number is
  // converted. An empty result means that there is nothing to dial.
  const std::vector<std::pair<QString, QString>> cases = {
      {"212 555 0100", "+12125550100"},
      {"1 (212) 555-0100", "+12125550100"},
      {" +44 20 7946 0958", "+442079460958"},
      {"101", "101"},
      {"  101  ", "101"},
      {"*97", "*97"},
      {"*72 555", "*72 555"},
      {"201@pbx.example.com", "201@pbx.example.com"},
      {"2125550100 ext 12", "+12125550100;ext=12"},
      {"2125550100 EXT12", "+12125550100;ext=12"},
      {"101x5", "101;ext=5"},
      {"voicemail", "voicemail"},
      {"12345678", "12345678"},
      {"", ""},
      // A SIP address with a line break or an angle bracket would rewrite the request.
      {"bob@pbx.example.com\r\nVia: SIP/2.0/WSS evil", ""},
      {"bob@pbx.example.com\nX: y", ""},
      {"bob<sip:carol@evil>@pbx", ""},
      {"bob@pbx.example.com>", ""},
  };
  for (const auto& [given, expected] : cases) {
    EXPECT_EQ(SipUaVoiceService::normalizeDestination(given), expected) << given.toStdString();
  }
}

TEST_F(VoiceServiceTest, DiallingThreeDigitsTargetsThemAtTheRealmAndRemembersTheNumber) {
  registered();
  // The spaces around the name are trimmed and those between the words stay. The initials still
  // come out as DD, so the run of spaces does not count as a word.
  const SipMessage request = dial("101", "  dana   doe ");
  EXPECT_EQ(request.startLine, "INVITE sip:101@pbx.example.com SIP/2.0");
  ASSERT_TRUE(state().currentCall);
  EXPECT_EQ(state().currentCall->number, "101");
  EXPECT_EQ(state().currentCall->name, "dana   doe");
  EXPECT_EQ(state().currentCall->initials, "DD");
  EXPECT_EQ(state().currentCall->phase, VoiceCallPhase::connecting);
  EXPECT_EQ(state().currentCall->direction, VoiceCallDirection::outgoing);
  // A single call fills both the current and the primary slot, and the active leg is the primary
  // one even with no transfer under way.
  EXPECT_EQ(state().primaryCall, state().currentCall);
  EXPECT_EQ(state().activeTransferLeg, VoiceTransferLeg::primary);
  respond(180, "Ringing");
  EXPECT_EQ(state().currentCall->phase, VoiceCallPhase::ringing);
  // The captured microphone went into the call, with the audio-only constraints.
  ASSERT_EQ(engine.userMediaRequests().size(), 2u) << "the permission capture, then the call's";
  EXPECT_EQ(engine.userMediaRequests().back()["video"], false);
  EXPECT_TRUE(engine.userMediaRequests().back()["audio"].is_object());
}

TEST_F(VoiceServiceTest, MakeCallRefusesWhileUnregisteredForAnUnusableAddressAndDuringACall) {
  // The connection is up but the registration is missing, which is enough for a refusal before any
  // peer connection is made.
  configuredAndConnected();
  EXPECT_EQ(refusal("101"), "The softphone is not registered.");
  EXPECT_EQ(engine.peerConnectionCount(), 0u);
}

TEST_F(VoiceServiceTest, MakeCallRefusesAnAddressThatWouldRewriteTheRequestAndASecondCall) {
  registered();
  // The line break makes the address normalize to empty text, and the call is refused with the
  // sentence for an unusable address before anything is sent.
  EXPECT_EQ(refusal("bob@pbx.example.com\r\nX-Evil: 1"), "Enter a valid number or SIP address.");
  EXPECT_TRUE(peer().received().empty());

  dial("201");
  EXPECT_EQ(refusal("202"), "Another call is already in progress.");
  // The one connection belongs to the first call; the refused second attempt must not add another.
  EXPECT_EQ(engine.peerConnectionCount(), 1u);
}

TEST_F(VoiceServiceTest, SecondCallWhileTheMicrophoneOpensIsRefused) {
  registered();
  // Pausing the capture holds the first attempt between its start and its INVITE. The attempt has
  // to block others already in this gap, when no request has gone out yet.
  engine.control().pause(webrtc::FakeOperation::getUserMedia);
  Started<bool> first(service->makeCall("201"));
  EXPECT_FALSE(first.done());
  EXPECT_EQ(refusal("202"), "Another call is already in progress.");
  engine.control().resume(webrtc::FakeOperation::getUserMedia);
  ASSERT_TRUE(first.done());
  EXPECT_TRUE(first.value());
  gather();
  EXPECT_EQ(only("INVITE").startLine, "INVITE sip:201@pbx.example.com SIP/2.0");
}

TEST_F(VoiceServiceTest, HangingUpWhileTheMicrophoneOpensReleasesItAndPlacesNothing) {
  registered();
  engine.control().pause(webrtc::FakeOperation::getUserMedia);
  Started<bool> calling(service->makeCall("201"));
  // There is no call to end yet, so hanging up cancels the attempt itself. The capture still
  // completes afterwards, and its stream then belongs to nobody.
  service->hangup();
  engine.control().resume(webrtc::FakeOperation::getUserMedia);
  ASSERT_TRUE(calling.done());
  EXPECT_FALSE(calling.value());
  // The user ended the attempt, so it returns false without an error text.
  EXPECT_FALSE(state().error);
  const auto stream = engine.capturedStreams().back();
  for (const auto& track : stream->getTracks()) EXPECT_TRUE(track->ended());
  EXPECT_EQ(engine.peerConnectionCount(), 0u);
  EXPECT_TRUE(peer().received().empty());
  // A new call may be placed at once.
  dial("202");
}

TEST_F(VoiceServiceTest, IncomingCallWhileTheMicrophoneOpensTakesOverAndNothingIsDialled) {
  registered();
  engine.control().pause(webrtc::FakeOperation::getUserMedia);
  Started<bool> calling(service->makeCall("201"));
  peer().send(incomingInvite());
  ASSERT_TRUE(state().currentCall);
  // A full copy of the ringing call, compared as a whole at the end: the abandoned attempt must
  // not change a single field of it.
  const VoiceCall ringing = *state().currentCall;
  EXPECT_EQ(ringing.direction, VoiceCallDirection::incoming);
  peer().received();
  engine.control().resume(webrtc::FakeOperation::getUserMedia);
  ASSERT_TRUE(calling.done());
  EXPECT_FALSE(calling.value());
  for (const auto& track : engine.capturedStreams().back()->getTracks()) {
    EXPECT_TRUE(track->ended());
  }
  advance(200ms);
  // Answers to the incoming INVITE may still arrive here, so the check looks for requests and not
  // for silence.
  for (const SipMessage& m : peer().received()) {
    EXPECT_TRUE(m.isResponse()) << "nothing of alice's own: " << m.startLine;
  }
  EXPECT_TRUE(completed.empty()) << "no refused call of her own in the history";
  EXPECT_EQ(state().currentCall, ringing);
  EXPECT_EQ(service->helper().calls().size(), 1u);
}

TEST_F(VoiceServiceTest, MicrophoneThatOpensAfterTheServiceIsGoneIsClosed) {
  registered();
  engine.control().pause(webrtc::FakeOperation::getUserMedia);
  Started<bool> calling(service->makeCall("201"));
  service->dispose();
  // The clock runs on for 40 seconds between disposal and destruction while the capture stays
  // paused, so the waiting attempt outlives both.
  for (int i = 0; i < 40; ++i) sipClock.advance(1s);
  service.reset();
  // The capture completes with the service object already destroyed. The continuation must still
  // stop the tracks and return false without using that object.
  engine.control().resume(webrtc::FakeOperation::getUserMedia);
  ASSERT_TRUE(calling.done());
  EXPECT_FALSE(calling.value());
  for (const auto& track : engine.capturedStreams().back()->getTracks()) {
    EXPECT_TRUE(track->ended());
  }
}

TEST_F(VoiceServiceTest, SessionReportedAfterAHangUpIsEndedAsStaleAndLeavesNoRecord) {
  registered();
  // This pause comes one step later than the microphone: makeCall has already returned true, but
  // the session does not exist yet.
  engine.control().pause(webrtc::FakeOperation::createPeerConnection);
  Started<bool> calling(service->makeCall("201"));
  ASSERT_TRUE(calling.done());
  EXPECT_TRUE(calling.value()) << "handed to the facade";
  // The microphone is released at once. The session that turns up after the resume must be matched
  // with the cancelled attempt and dropped, before an INVITE goes out.
  service->hangup();
  const auto stream = engine.capturedStreams().back();
  for (const auto& track : stream->getTracks()) EXPECT_TRUE(track->ended());
  engine.control().resume(webrtc::FakeOperation::createPeerConnection);
  advance(200ms);
  EXPECT_FALSE(state().currentCall);
  EXPECT_FALSE(state().error);
  EXPECT_TRUE(completed.empty());
  for (const SipMessage& m : peer().received()) EXPECT_NE(m.method(), "INVITE");
  EXPECT_TRUE(service->helper().calls().empty());
}

TEST_F(VoiceServiceTest, IncomingCallDuringACallIsAnsweredBusyAndRecordedRejected) {
  registered();
  connectedCall();
  const VoiceCall current = *state().currentCall;
  peer().send(incomingInvite());
  const auto codes = peer().codes();
  // The list may hold other codes besides the refusal, so the test searches it for 486 and does
  // not compare the whole list.
  EXPECT_NE(std::find(codes.begin(), codes.end(), 486), codes.end());
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].disposition, VoiceCallDisposition::rejected);
  EXPECT_EQ(completed[0].direction, VoiceCallDirection::incoming);
  EXPECT_EQ(completed[0].number, "bob");
  EXPECT_EQ(completed[0].duration, Micros{0});
  // The running call is compared whole with its earlier copy. The refused caller appears in the
  // history with a duration of zero and nowhere in the current state.
  EXPECT_EQ(state().currentCall, current);
  EXPECT_FALSE(state().error);
}

TEST_F(VoiceServiceTest, IncomingCallTheCallerAbandonsIsMissed) {
  registered();
  const PeerRequest invite = incomingInvite();
  peer().send(invite);
  ASSERT_TRUE(state().currentCall);
  EXPECT_EQ(state().currentCall->direction, VoiceCallDirection::incoming);
  EXPECT_EQ(state().currentCall->phase, VoiceCallPhase::incoming);
  EXPECT_EQ(state().currentCall->name, "bob");
  // The CANCEL is derived from the INVITE so that it matches that transaction. The copied headers
  // and the session description do not belong in it and are removed.
  PeerRequest cancel = invite.as("CANCEL");
  cancel.headers = {};
  cancel.body.clear();
  peer().send(cancel);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].disposition, VoiceCallDisposition::missed);
  EXPECT_FALSE(state().currentCall);
  EXPECT_FALSE(state().error);
}

// A carrier gateway's call: From and To are tel: URIs. It rings with the caller shown by its
// number (the display name when there is one), is answered with From and To as they came, and
// a missed one keeps that number in its record.
TEST_F(VoiceServiceTest, IncomingCallFromATelUriShowsTheCallersNumberAndIsAnswered) {
  registered();
  const std::string sipFrom = "<sip:bob@pbx.example.com>";
  const std::string sipTo = "<sip:alice@pbx.example.com>";
  // Works on the finished text and replaces the bare addresses, so whatever follows them stays. A
  // To header that already has a tag, as in the ACK, keeps it behind the tel address.
  const auto asTel = [&](const PeerRequest& request, const std::string& from) {
    std::string text = request.text();
    text.replace(text.find(sipFrom), sipFrom.size(), from);
    text.replace(text.find(sipTo), sipTo.size(), "<tel:+15551234567>");
    return text;
  };

  // The phone-context parameter belongs to the address but not to the number shown: state and
  // history hold +15557654321 alone.
  const std::string carrier = "\"Carrier\" <tel:+15557654321;phone-context=example.com>";
  const PeerRequest invite = incomingInvite("tel-call-1");
  peer().send(asTel(invite, carrier));
  ASSERT_TRUE(state().currentCall);
  EXPECT_EQ(state().currentCall->phase, VoiceCallPhase::incoming);
  EXPECT_EQ(state().currentCall->number, "+15557654321");
  EXPECT_EQ(state().currentCall->name, "Carrier");
  peer().received();
  Started<> answering(service->answer());
  ASSERT_TRUE(answering.done());
  gather();
  const auto answers = peer().received();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].statusCode(), 200);
  // A response has to repeat the From header as it came, with display name, parameter and tag. To
  // gets a tag added by the service, so just its beginning can be compared.
  EXPECT_EQ(answers[0].header("From").value_or(""), carrier + ";tag=bobtag");
  EXPECT_EQ(answers[0].header("To").value_or("").rfind("<tel:+15551234567>;tag=", 0), 0u);
  PeerRequest ack = invite.as("ACK");
  // The service chose this tag while answering, so it has to be read from the session before the
  // ACK can match the dialog.
  ack.to_tag = service->helper().calls().begin()->second->session->incomingRequest()->to_tag;
  ack.branch = "z9hG4bKack";
  ack.headers = {};
  ack.body.clear();
  peer().send(asTel(ack, carrier));
  ASSERT_TRUE(state().currentCall);
  EXPECT_EQ(state().currentCall->phase, VoiceCallPhase::active);
  EXPECT_EQ(state().currentCall->number, "+15557654321");
  service->hangup();
  const auto bye = peer().received();
  // One message, the BYE, is expected here. The 200 was read before, and the ACK from the peer
  // gets no answer.
  ASSERT_EQ(bye.size(), 1u);
  EXPECT_EQ(bye[0].startLine.rfind("BYE ", 0), 0u);
  // In the dialog the caller's address comes back as it came (the dialog keeps no display name).
  EXPECT_EQ(bye[0].header("To").value_or(""),
            "<tel:+15557654321;phone-context=example.com>;tag=bobtag");
  deliver(responseTo(bye[0], 200, "OK"));
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].number, "+15557654321");
  EXPECT_FALSE(state().currentCall);

  // Bare, without a display name: the number is the name too; missed, the record keeps it.
  completed.clear();
  const PeerRequest bare = incomingInvite("tel-call-2");
  // Without angle brackets, the tag that follows is a parameter of the header and not of the
  // address, so the number must end before the semicolon.
  peer().send(asTel(bare, "tel:+15557654321"));
  ASSERT_TRUE(state().currentCall);
  EXPECT_EQ(state().currentCall->name, "+15557654321");
  PeerRequest cancel = bare.as("CANCEL");
  cancel.headers = {};
  cancel.body.clear();
  peer().send(asTel(cancel, "tel:+15557654321"));
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].disposition, VoiceCallDisposition::missed);
  EXPECT_EQ(completed[0].number, "+15557654321");
}

TEST_F(VoiceServiceTest, OutgoingCallEndsAsTheAnswerSays) {
  struct Case {
    int code;
    const char* reason;
    VoiceCallDisposition disposition;
    std::optional<QString> error;
  };
  // Busy is a normal end for an outgoing call: it is recorded as outgoing and shows no error. The
  // other two codes are recorded as failed, each with its own sentence.
  const std::vector<Case> cases = {
      {404, "Not Found", VoiceCallDisposition::failed,
       "The number or address could not be reached. Check it and try again."},
      {486, "Busy Here", VoiceCallDisposition::outgoing, std::nullopt},
      {503, "Service Unavailable", VoiceCallDisposition::failed,
       "The phone connection failed. Check your connection and try again."},
  };
  registered();
  // One registration serves all three rows, so each refusal must leave the service ready to dial
  // again.
  for (const Case& c : cases) {
    completed.clear();
    dial("201");
    respond(180, "Ringing");
    respond(c.code, c.reason);
    ASSERT_EQ(completed.size(), 1u) << c.code;
    EXPECT_EQ(completed[0].disposition, c.disposition) << c.code;
    EXPECT_EQ(completed[0].direction, VoiceCallDirection::outgoing);
    EXPECT_EQ(completed[0].number, "201");
    EXPECT_EQ(completed[0].duration, Micros{0}) << "never connected";
    EXPECT_EQ(state().error, c.error) << c.code;
    EXPECT_FALSE(state().currentCall);
    EXPECT_FALSE(state().primaryCall);
    // Reading the ACK here keeps it out of the messages that the next row's dial looks at.
    sent();  // the ACK of the failure
  }
}

TEST_F(VoiceServiceTest, AnsweredCallEndedByThePeerIsRecordedWithItsDuration) {
  registered();
  connectedCall();
  // Copied now because the current call is gone once the BYE has been handled.
  const WallTime started = *state().currentCall->startedAt;
  advance(5s);
  PeerRequest bye;
  bye.method = "BYE";
  bye.call_id = invite.header("Call-ID").value_or("");
  bye.from_tag = "peertag";
  const std::string from = invite.header("From").value_or("");
  // The peer hangs up, so our From tag becomes the To tag. The search text ;tag= has five
  // characters, hence the offset.
  bye.to_tag = from.substr(from.find(";tag=") + 5);
  bye.cseq = 2;
  bye.branch = "z9hG4bKbye";
  peer().send(bye);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].disposition, VoiceCallDisposition::outgoing);
  EXPECT_EQ(completed[0].duration, completed[0].endedAt - started);
  // The exact figure holds because the five-second advance is the one step that moves the clock
  // between connecting and the BYE: 5 s are 5,000,000 microseconds.
  EXPECT_EQ(completed[0].duration, Micros{5'000'000});
  EXPECT_FALSE(state().error);
  EXPECT_FALSE(state().currentCall);
}

TEST_F(VoiceServiceTest, MediaFailureAfterTheHandOverEndsTheCallWithTheMicrophoneSentence) {
  registered();
  // The failure is armed for the next offer, which comes after the microphone and the peer
  // connection have both succeeded.
  engine.control().failNext(webrtc::FakeOperation::createOffer,
                            webrtc::MediaEngineError("OperationError", "no codec"));
  Started<bool> calling(service->makeCall("201"));
  ASSERT_TRUE(calling.done());
  EXPECT_FALSE(calling.value()) << "the failure came before the facade's answer";
  advance(200ms);
  EXPECT_EQ(state().error,
            "The call could not be started. Check microphone permission and audio devices.");
  // The attempt had got far enough to count as a call, so it leaves a failed record. A failure to
  // make the peer connection, tested next, leaves none.
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].disposition, VoiceCallDisposition::failed);
  EXPECT_FALSE(state().currentCall);
  EXPECT_EQ(logged("outboundMedia").size(), 1u);
  // Nothing is left pending: the next call goes out.
  dial("202");
}

TEST_F(VoiceServiceTest, PeerConnectionThatCannotBeMadeFailsTheAttemptAndClosesTheMicrophone) {
  registered();
  // This fails one step earlier than the offer. The microphone is already open by then, so the
  // failure path has to stop its tracks.
  engine.control().failNext(webrtc::FakeOperation::createPeerConnection,
                            webrtc::MediaEngineError("OperationError", "no ICE agent"));
  Started<bool> calling(service->makeCall("201"));
  advance(200ms);
  ASSERT_TRUE(calling.done());
  EXPECT_FALSE(calling.value()) << "the failure came before the facade's answer";
  EXPECT_EQ(state().error,
            "The call could not be started. Check microphone permission and audio devices.");
  for (const auto& track : engine.capturedStreams().back()->getTracks()) {
    EXPECT_TRUE(track->ended());
  }
  // The failure is logged once, with the same tag as a failed offer, although the two differ in
  // whether a history record is written.
  EXPECT_EQ(logged("outboundMedia").size(), 1u);
  EXPECT_TRUE(completed.empty()) << "never a call";
  // Nothing is left pending: the next call goes out.
  dial("202");
}

}  // namespace
}  // namespace quillmarsh::test

namespace quillmarsh::test {
namespace {

TEST_F(VoiceServiceTest, ActiveCallsRemoteAudioPlaysAndItsLegIsProbedUntilItEnds) {
  registered();
  connectedCall();
  // The remote stream reaches the call state after the helper's delay, so the clock has to pass it
  // before the stream and the renderer can be checked.
  advance(corvane::SIPUAHelper::kStreamDelay);
  ASSERT_TRUE(state().currentCall->remoteStream);
  EXPECT_TRUE(state().currentCall->localStream);
  EXPECT_EQ(service->audioRouting().renderer().srcObject(), state().currentCall->remoteStream);
  // A plain pointer that serves as the key for the probe lookup. It is read before the hangup and
  // not used afterwards, as the leg may be gone by then.
  const corvane::Call* leg = service->helper().calls().begin()->second.get();
  EXPECT_TRUE(service->audioRouting().hasProbe(leg));
  service->hangup();
  // Ending the call must remove the probe and also detach the stream from the renderer, so that no
  // ended stream stays attached.
  EXPECT_EQ(service->audioRouting().probeCount(), 0u);
  EXPECT_EQ(service->audioRouting().renderer().srcObject(), nullptr);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].disposition, VoiceCallDisposition::outgoing);
}

}  // namespace
}  // namespace quillmarsh::test
