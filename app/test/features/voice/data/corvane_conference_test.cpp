// The voice service's conference bridge legs on real calls against the scripted peer: the bridge
// URIs it refuses, the join answering the bridge request's Call-ID, a confirmation that comes too
// late, the original caller leaving during the merge, ending a merged conference, a REFER into
// the bridge, and the bridge leg's name.
#include "corvane_voice_service_transfer_support.h"

namespace quillmarsh::test {
namespace {

constexpr const char* kBridgeUri = "sip:bridge-7@conf.example.com";
constexpr const char* kBridgeContact = "<sip:bridge-7@10.0.0.9:5060;transport=ws>";

// Drives a conference in the order the tests need: a connected call, that call held with a second
// one connected as the consult, then the bridge leg. The INVITE of each leg is kept, because its
// Call-ID is how later BYE and REFER requests are told apart. An ASSERT inside a void helper ends
// that helper alone; the test body goes on after it.
class VoiceConferenceTest : public VoiceTransfersTest {
 protected:
  // The original caller held for the conference and the added caller connected as the consult.
  void preparedWithConsult() {
    Started<bool> preparing(service->prepareConference());
    // Preparing puts the first call on hold with a new INVITE inside its dialog. The peer's
    // recvonly answer is what lets the preparation finish.
    answerInCall(request("INVITE"), "recvonly");
    ASSERT_TRUE(preparing.done());
    ASSERT_TRUE(preparing.value());
    // Copied once the hold is done, since the later steps empty or refill the primary slot and the
    // tests still compare id, name, number and start time with it.
    original = state().primaryCall;
    Started<bool> consulting(service->startConsultTransfer("202", QStringLiteral("Carol")));
    gather();
    consultInvite = only("INVITE");
    respondConsult(200, "OK", corvane::test::sdp());
    EXPECT_EQ(sent(), std::vector<std::string>{"ACK"});
    ASSERT_TRUE(consulting.done() && consulting.value());
    ASSERT_TRUE(state().consultCall);
  }
  // The join started and the bridge INVITE out.
  Started<std::optional<QString>> joining() {
    // The handle is returned without a check that the join has finished, so each test decides how
    // the bridge answers: ringing, accepted, refused or too late.
    Started<std::optional<QString>> join(service->joinConferenceBridge(kBridgeUri));
    gather();
    bridgeInvite = only("INVITE");
    return join;
  }
  void respondBridge(int code, const std::string& reason, const std::string& body = {}) {
    Headers extra = {{"Contact", kBridgeContact}};
    // The type header goes with a body only, so a 180 or a 503 sent through here carries neither.
    if (!body.empty()) extra.push_back({"Content-Type", "application/sdp"});
    deliver(responseTo(bridgeInvite, code, reason, extra, "bridgetag", body));
  }
  // The merge's starting point: bridged, both callers still on their legs.
  void bridged() {
    preparedWithConsult();
    auto join = joining();
    respondBridge(200, "OK", corvane::test::sdp());
    EXPECT_EQ(sent(), std::vector<std::string>{"ACK"});
    ASSERT_TRUE(join.done());
    ASSERT_TRUE(join.value());
  }
  // Bob hangs up the first call.
  void bobHangsUp() {
    PeerRequest bye;
    bye.method = "BYE";
    bye.cseq = 2;
    bye.branch = "z9hG4bKbobbye";
    bye.call_id = invite.header("Call-ID").value_or("");
    bye.from_tag = "peertag";
    const std::string from = invite.header("From").value_or("");
    // The BYE runs from callee to caller, so the tags swap sides: the tag in the From header of
    // our INVITE becomes the To tag. From a header ending in ;tag=abc this keeps abc.
    bye.to_tag = from.substr(from.find("tag=") + 4);
    bye.headers = {{"Contact", kBobContact}};
    peer().send(bye);
  }
  // Reading the peer's messages also uses them up, so each result lists the BYEs since the
  // previous read, in the order they arrived. Other messages read along the way are dropped.
  std::vector<std::string> byeCallIds() {
    std::vector<std::string> out;
    for (const SipMessage& m : peer().received()) {
      if (!m.isResponse() && m.method() == "BYE") out.push_back(m.header("Call-ID").value_or(""));
    }
    return out;
  }
  std::string callIdOf(const SipMessage& request) { return request.header("Call-ID").value_or(""); }

  std::optional<VoiceCall> original;
  SipMessage bridgeInvite;
};

TEST_F(VoiceConferenceTest, ABridgeUriThatIsNoPlainSipAddressPlacesNoCall) {
  registered();
  connectedCall("201");
  preparedWithConsult();
  // The two calls already have their connections, so the check compares with this count and not
  // with zero.
  const std::size_t connections = engine.peerConnectionCount();
  // Refused in turn: the sips scheme, an address without an @, an angle bracket inside and at the
  // end, a line break followed by a header, the tel scheme, and empty text. The conference is
  // fully prepared, so the address is the one thing left to refuse.
  for (const char* uri : {"sips:bridge-7@conf.example.com", "sip:bridge-7.conf.example.com",
                          "sip:bridge<7@conf.example.com", "sip:bridge-7@conf.example.com>",
                          "sip:bridge-7@conf.example.com\r\nX-Evil: 1", "tel:+15551234567@x", ""}) {
    SCOPED_TRACE(uri);
    Started<std::optional<QString>> join(service->joinConferenceBridge(QString::fromUtf8(uri)));
    ASSERT_TRUE(join.done());
    EXPECT_FALSE(join.value());
    EXPECT_TRUE(peer().received().empty());
    EXPECT_EQ(engine.peerConnectionCount(), connections);
    EXPECT_FALSE(service->conferenceBridgeCall());
  }
}

TEST_F(VoiceConferenceTest, TheJoinAnswersTheBridgeRequestsCallIdOnceConfirmed) {
  registered();
  connectedCall("201");
  // Three seconds pass before the bridge is dialled, so a start time taken from the bridge leg
  // itself would differ from the original's.
  advance(3s);
  preparedWithConsult();
  auto join = joining();
  // A search from the end that may match at position 0 alone is a test for a prefix. The rest of
  // the start line, such as the SIP version, is left open.
  EXPECT_EQ(bridgeInvite.startLine.rfind(std::string("INVITE ") + kBridgeUri, 0), 0u)
      << bridgeInvite.startLine;
  ASSERT_TRUE(service->conferenceBridgeCall());
  const VoiceCall bridge = *service->conferenceBridgeCall();
  EXPECT_EQ(bridge.phase, VoiceCallPhase::connecting);
  EXPECT_EQ(bridge.name, original->name);
  EXPECT_EQ(bridge.number, original->number);
  EXPECT_EQ(bridge.startedAt, original->startedAt);
  // A provisional answer must not settle the join; the 200 with a session description does.
  respondBridge(180, "Ringing");
  EXPECT_FALSE(join.done());
  respondBridge(200, "OK", corvane::test::sdp());
  ASSERT_TRUE(join.done());
  ASSERT_TRUE(join.value());
  EXPECT_EQ(join.value()->toStdString(), callIdOf(bridgeInvite));
  // The leg has an id of its own in the service. The join hands out the SIP Call-ID instead, and
  // the two must not be mixed up.
  EXPECT_NE(*join.value(), service->conferenceBridgeCall()->id) << "not the leg id";
  EXPECT_EQ(service->conferenceBridgeCall()->phase, VoiceCallPhase::active);
  EXPECT_TRUE(completed.empty());
}

TEST_F(VoiceConferenceTest, ABridgeConfirmedAfterTwentySecondsIsIgnored) {
  registered();
  connectedCall("201");
  preparedWithConsult();
  auto join = joining();
  // The wait is taken from the service's own limit, so the test follows if that value changes.
  // Nothing has answered the bridge INVITE by then, and the join ends with no value.
  advance(std::chrono::duration_cast<std::chrono::milliseconds>(
      SipUaVoiceService::kBridgeConfirmationLimit));
  ASSERT_TRUE(join.done());
  EXPECT_FALSE(join.value());
  respondBridge(200, "OK", corvane::test::sdp());
  // A 200 to an INVITE has to be acknowledged even when nobody waits for it any more. The dialog
  // then exists, which is why giving up the bridge takes a BYE.
  EXPECT_EQ(sent(), std::vector<std::string>{"ACK"});
  EXPECT_FALSE(join.value()) << "the late confirmation settles nothing";
  // The bridge is left to the caller, who abandons it.
  service->abandonConferenceBridge();
  EXPECT_EQ(byeCallIds(), std::vector<std::string>{callIdOf(bridgeInvite)});
  EXPECT_FALSE(service->conferenceBridgeCall());
  // With the bridge gone, the added caller is the current call again, still in the consult slot.
  EXPECT_EQ(state().currentCall->id, state().consultCall->id);
}

TEST_F(VoiceConferenceTest, AFailedBridgeCallSettlesTheJoinWithNothing) {
  registered();
  connectedCall("201");
  preparedWithConsult();
  auto join = joining();
  // The final refusal ends the bridge leg by itself: there is no leg left to abandon, and no
  // history record is written for it.
  respondBridge(503, "Service Unavailable");
  ASSERT_TRUE(join.done());
  EXPECT_FALSE(join.value());
  EXPECT_FALSE(service->conferenceBridgeCall());
  EXPECT_TRUE(completed.empty());
  EXPECT_EQ(state().currentCall->id, state().consultCall->id) << "back to the added caller";
}

TEST_F(VoiceConferenceTest, TheOriginalCallerLeavingMidMergeKeepsTheSurvivorAndOneRecord) {
  registered();
  connectedCall("201");
  bridged();
  // Copied because the survivor moves from the consult slot to the primary one, which leaves the
  // consult slot empty.
  const VoiceCall added = *state().consultCall;
  bobHangsUp();
  // Responses show up in this list as their code, so 200 is the service's answer to Bob's BYE.
  EXPECT_EQ(sent(), std::vector<std::string>{"200"});
  EXPECT_FALSE(state().primaryCall);
  EXPECT_TRUE(completed.empty()) << "the conference writes the record";
  // Until this call the record of the ended original is held back. Now the bridge is hung up, the
  // single record is written under the original's id, and the added caller takes the primary slot.
  service->preserveConferenceSurvivor();
  EXPECT_EQ(byeCallIds(), std::vector<std::string>{callIdOf(bridgeInvite)});
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].name, original->name);
  EXPECT_EQ(completed[0].id, original->id);
  ASSERT_TRUE(state().primaryCall);
  EXPECT_EQ(state().primaryCall->id, added.id);
  EXPECT_EQ(state().currentCall->id, added.id);
  EXPECT_FALSE(state().consultCall);
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::idle);
  // The survivor is an ordinary call now: hanging up ends it alone, with its own record.
  service->hangup();
  EXPECT_EQ(byeCallIds(), std::vector<std::string>{callIdOf(consultInvite)});
  EXPECT_EQ(completed.size(), 2u);
}

// The order matters here: the added caller is referred, that leg is released, the merge is
// finished, and then the bridge is hung up. The first three steps write no history; the last one
// writes the record for the whole conference.
TEST_F(VoiceConferenceTest, EndingAMergedConferenceHangsUpOnlyTheBridgeWithOneRecord) {
  registered();
  connectedCall("201");
  advance(5s);
  bridged();
  // The added caller is referred into the bridge, without Replaces.
  Started<ThreeWayTransferResult> referring(
      service->referConferenceLeg(ConferenceLeg::consultation, kBridgeUri));
  const SipMessage refer = request("REFER");
  EXPECT_EQ(callIdOf(refer), callIdOf(consultInvite));
  // The header is the bridge address in angle brackets and nothing more. A Replaces parameter
  // would show up inside it and break the equality.
  EXPECT_EQ(refer.header("Refer-To"), std::string("<") + kBridgeUri + ">");
  deliver(responseTo(refer, 202, "Accepted", {{"Contact", kCarolContact}}, ""));
  // The 202 says that the request was taken on. The 200 in this notification reports that the
  // added caller reached the bridge, and the result is read after it.
  notify(refer, "SIP/2.0 200 OK", 2, "caroltag");
  ASSERT_TRUE(referring.done());
  EXPECT_TRUE(referring.value().success);
  sent();
  service->releaseTransferredConsultation();
  EXPECT_EQ(byeCallIds(), std::vector<std::string>{callIdOf(consultInvite)});
  // The consult leg has just been released, so a second referral has no call to act on. It settles
  // at once as a plain failure, not as an unconfirmed one.
  Started<ThreeWayTransferResult> gone(
      service->referConferenceLeg(ConferenceLeg::consultation, kBridgeUri));
  ASSERT_TRUE(gone.done());
  EXPECT_EQ(gone.value().message, "Call unavailable.");
  EXPECT_FALSE(gone.value().success);
  EXPECT_FALSE(gone.value().unconfirmed);
  // Finishing drops the original leg as well, and the bridge becomes the current call while the
  // primary and consult slots are empty.
  service->finishConferenceMerge();
  EXPECT_EQ(byeCallIds(), std::vector<std::string>{callIdOf(invite)});
  EXPECT_TRUE(completed.empty()) << "legs dropped into the bridge leave no record";
  ASSERT_TRUE(state().currentCall);
  EXPECT_EQ(state().currentCall->id, service->conferenceBridgeCall()->id);
  EXPECT_FALSE(state().primaryCall);
  EXPECT_FALSE(state().consultCall);

  advance(7s);
  service->hangup();  // the conference ends as a whole
  EXPECT_EQ(byeCallIds(), std::vector<std::string>{callIdOf(bridgeInvite)});
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].id, original->id);
  EXPECT_EQ(completed[0].name, original->name);
  EXPECT_EQ(completed[0].number, original->number);
  EXPECT_EQ(completed[0].disposition, VoiceCallDisposition::outgoing);
  ASSERT_TRUE(original->startedAt);
  // Five seconds passed before the bridge and seven after the merge, so the duration is at least
  // 12 seconds. Counted from the bridge's own start it would lack the first five.
  EXPECT_EQ(completed[0].endedAt - completed[0].duration, *original->startedAt)
      << "timed from the original call's start";
  EXPECT_FALSE(state().currentCall);
  EXPECT_FALSE(service->conferenceBridgeCall());
  advance(1s);
  EXPECT_EQ(completed.size(), 1u);
}

TEST_F(VoiceConferenceTest, RestoringTheOriginalEndsTheAddedCallAndTheBridgeAndResumesTheCaller) {
  registered();
  connectedCall("201");
  bridged();
  Started<bool> restoring(service->restoreConferenceOriginal());
  // The added call and the bridge are hung up, and the caller is taken off hold.
  std::vector<std::string> byes;
  // One pass collects both kinds of request, because a second read would no longer find them.
  std::optional<SipMessage> resume;
  for (const SipMessage& m : peer().received()) {
    if (m.isResponse()) continue;
    if (m.method() == "BYE") byes.push_back(callIdOf(m));
    if (m.method() == "INVITE") resume = m;
  }
  // The vectors are compared in order: the added call is hung up first, then the bridge.
  EXPECT_EQ(byes, (std::vector<std::string>{callIdOf(consultInvite), callIdOf(bridgeInvite)}));
  ASSERT_TRUE(resume);
  EXPECT_EQ(callIdOf(*resume), callIdOf(invite));
  // The hold is lifted by offering audio in both directions on the original dialog.
  EXPECT_EQ(corvane::test::directions(resume->body), std::vector<std::string>{"audio sendrecv"});
  EXPECT_FALSE(service->conferenceBridgeCall());
  EXPECT_FALSE(state().consultCall);
  EXPECT_FALSE(restoring.done()) << "it waits for the resume";
  answerInCall(*resume, "sendrecv");
  ASSERT_TRUE(restoring.done());
  EXPECT_TRUE(restoring.value());
  ASSERT_TRUE(state().currentCall);
  EXPECT_EQ(state().currentCall->id, original->id);
  EXPECT_EQ(state().currentCall->phase, VoiceCallPhase::active);
  EXPECT_FALSE(state().currentCall->isHeld);
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::idle);
  EXPECT_FALSE(state().activeTransferLeg);
  EXPECT_FALSE(state().transferError);
  EXPECT_TRUE(completed.empty()) << "the detached legs leave no record";

  // Conference mode is left: the caller can be transferred as any call.
  Started<bool> transferring(service->blindTransfer("204"));
  EXPECT_EQ(callIdOf(request("REFER")), callIdOf(invite));
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::completing);
}

// The microphone is a privacy matter: a conference joined while the call is muted must not
// open it on the bridge.
TEST_F(VoiceConferenceTest, TheBridgeLegIsMutedWhenTheCallIsAndItsMicrophoneStaysOff) {
  registered();
  connectedCall("201");
  preparedWithConsult();
  // Muting comes before the join, so the new leg has to take the muted state over when it is
  // created.
  service->toggleMute();
  ASSERT_TRUE(state().currentCall->isMuted);
  auto join = joining();
  ASSERT_TRUE(service->conferenceBridgeCall());
  EXPECT_TRUE(service->conferenceBridgeCall()->isMuted);
  // The stream captured last is the one opened for the bridge leg, so this must be read after the
  // join has started.
  const webrtc::MediaStreamPtr bridgeMicrophone = engine.capturedStreams().back();
  // A stream without audio tracks counts as a failure, as otherwise the loop would have nothing to
  // look at and pass.
  const auto microphoneOff = [&] {
    const auto tracks = bridgeMicrophone->getAudioTracks();
    if (tracks.empty()) return ::testing::AssertionFailure() << "no audio track";
    for (const auto& track : tracks) {
      if (track->enabled()) return ::testing::AssertionFailure() << "the bridge hears the user";
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(microphoneOff());
  respondBridge(200, "OK", corvane::test::sdp());
  EXPECT_EQ(sent(), std::vector<std::string>{"ACK"});
  ASSERT_TRUE(join.done() && join.value());
  EXPECT_TRUE(service->conferenceBridgeCall()->isMuted);
  // Checked a second time because the confirmation must not switch the track back on.
  EXPECT_TRUE(microphoneOff());

  // Not muted, the bridge leg hears the user.
  service->abandonConferenceBridge();
  // Uses up the BYE of the abandoned bridge, so the next join finds its new INVITE as the one
  // message to look at.
  sent();
  service->toggleMute();
  ASSERT_FALSE(state().currentCall->isMuted);
  auto second = joining();
  ASSERT_TRUE(service->conferenceBridgeCall());
  EXPECT_FALSE(service->conferenceBridgeCall()->isMuted);
  for (const auto& track : engine.capturedStreams().back()->getAudioTracks()) {
    EXPECT_TRUE(track->enabled());
  }
}

TEST_F(VoiceConferenceTest, TheBridgeOfANamelessOriginalIsCalledConference) {
  registered();
  // A caller without a user part or a display name: nothing to call the call by.
  PeerRequest call = incomingInvite("anon-call", "anontag");
  std::string text = call.text();
  // The helper's request names bob as the sender, so the header is exchanged in the finished text.
  // The ACK further down needs the same exchange to carry the same From address.
  text.replace(text.find("From: <sip:bob@pbx.example.com>"),
               std::string("From: <sip:bob@pbx.example.com>").size(),
               "From: <sip:pbx.example.com>");
  deliver(text);
  peer().received();
  ASSERT_TRUE(state().currentCall);
  ASSERT_EQ(state().currentCall->name, "");
  Started<> answering(service->answer());
  gather();
  sent();
  PeerRequest ack = call.as("ACK");
  // The tag that the service put into its 200 is not known to the test's request, so it is read
  // from the session. Without it the ACK would not belong to the dialog.
  ack.to_tag = service->helper().calls().begin()->second->session->incomingRequest()->to_tag;
  // The ACK of a 200 is a transaction of its own and so gets a new branch, unlike the ACK of a
  // refusal.
  ack.branch = "z9hG4bKanonack";
  ack.headers = {};
  ack.body.clear();
  std::string ackText = ack.text();
  ackText.replace(ackText.find("From: <sip:bob@pbx.example.com>"),
                  std::string("From: <sip:bob@pbx.example.com>").size(),
                  "From: <sip:pbx.example.com>");
  deliver(ackText);
  ASSERT_EQ(state().currentCall->phase, VoiceCallPhase::active);
  preparedWithConsult();
  auto join = joining();
  ASSERT_TRUE(service->conferenceBridgeCall());
  // The name falls back to a fixed word, while the number stays empty and is not filled from the
  // bridge address.
  EXPECT_EQ(service->conferenceBridgeCall()->name, "Conference");
  EXPECT_EQ(service->conferenceBridgeCall()->number, "");
}

}  // namespace
}  // namespace quillmarsh::test
