// The voice service's transfers on real calls against the scripted peer: the phases of a blind
// and of a warm transfer step by step, the refusals, a hold nobody confirms, consult calls that
// fail or are cancelled, a REFER the destination refuses, a leg switch whose resume is not
// confirmed, and a REFER outcome that comes after the user moved on.
#include "corvane_voice_service_transfer_support.h"
#include "features/voice/data/sip_hold_adapter.h"

namespace quillmarsh::test {
namespace {

// A provisional sipfrag must not settle the transfer: after "100 Trying" the task is still
// pending, and only the final "200 OK" makes it true, sends the BYE and clears the call. The
// single completed record is the guard against counting both the transfer and the call's own end.
TEST_F(VoiceTransfersTest, ABlindTransferCompletesWhenConfirmedAndReleasesTheCallOnce) {
  registered();
  connectedCall("201");
  Started<bool> transferring(service->blindTransfer(" 204 "));
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::completing);
  const SipMessage refer = only("REFER");
  EXPECT_EQ(refer.header("Refer-To"), "<sip:204@pbx.example.com>");
  acceptRefer(refer);
  // The sequence numbers rise, 2 and then 3, because both NOTIFYs belong to one dialog. notify()
  // also builds the Via branch from the number, so reusing it would make the second look like a
  // retransmission of the first.
  notify(refer, "SIP/2.0 100 Trying", 2);
  EXPECT_FALSE(transferring.done());
  // Empties what has been sent so far, so that the list read after the final NOTIFY holds only
  // what that NOTIFY caused.
  sent();
  notify(refer, "SIP/2.0 200 OK", 3);
  ASSERT_TRUE(transferring.done());
  EXPECT_TRUE(transferring.value());
  const auto after = sent();
  EXPECT_NE(std::find(after.begin(), after.end(), "BYE"), after.end());
  EXPECT_FALSE(state().currentCall);
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::idle);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].disposition, VoiceCallDisposition::outgoing);
  EXPECT_FALSE(state().transferError);
}

// Both cases run on one call without hanging up between them. So this also shows that the failed
// phase left by the first refusal does not stop a second blind transfer from being sent.
TEST_F(VoiceTransfersTest, ARefusedBlindTransferKeepsTheCallAndSaysWhy) {
  struct Case {
    const char* name;
    // Takes the REFER itself because the answer and the NOTIFY are both built from its headers:
    // Call-ID, the From tag and CSeq.
    std::function<void(const SipMessage&)> refuse;
    const char* shown;
  };
  const Case cases[] = {
      {"the REFER itself is refused",
       [this](const SipMessage& refer) { deliver(responseTo(refer, 403, "Forbidden", {}, "")); },
       "The transfer request was rejected."},
      {"the destination turns the referred call down",
       [this](const SipMessage& refer) {
         // A 202 only says that the REFER was taken on; the outcome comes in the sipfrag. Here the
         // failure is therefore reported by a NOTIFY, while the 403 above settles the transfer
         // with no NOTIFY at all, and the two show different texts.
         acceptRefer(refer);
         notify(refer, "SIP/2.0 486 Busy Here", 2);
       },
       "The destination did not accept the transfer."},
  };
  registered();
  connectedCall("201");
  // A copy, since state() changes with each attempt. The id is compared after each refusal to show
  // that the same call is still there.
  const VoiceCall call = *state().currentCall;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started<bool> transferring(service->blindTransfer("204"));
    const SipMessage refer = only("REFER");
    c.refuse(refer);
    ASSERT_TRUE(transferring.done());
    EXPECT_FALSE(transferring.value());
    EXPECT_EQ(state().transferPhase, VoiceTransferPhase::failed);
    EXPECT_EQ(state().transferError, c.shown);
    const auto after = sent();
    EXPECT_EQ(std::find(after.begin(), after.end(), "BYE"), after.end()) << "the call is kept";
    ASSERT_TRUE(state().currentCall);
    EXPECT_EQ(state().currentCall->id, call.id);
    EXPECT_EQ(state().currentCall->phase, VoiceCallPhase::active);
    EXPECT_FALSE(state().currentCall->isHeld);
    EXPECT_TRUE(completed.empty());
  }
}

// The order is hold, consult, REFER, release, and each step here waits for the peer's answer to
// the one before. The current call moves to the consult leg while the primary keeps its id, and
// that id is the one the final record must carry.
TEST_F(VoiceTransfersTest, AWarmTransferWalksItsPhasesAndLeavesOneRecordAndNoCall) {
  registered();
  connectedCall("201");
  const QString primaryId = state().currentCall->id;
  Started<bool> starting(service->startConsultTransfer("202", QStringLiteral("  Carol Chen ")));
  // Held first: the consult waits for the caller's hold.
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::holdingPrimary);
  EXPECT_EQ(state().activeTransferLeg, VoiceTransferLeg::primary);
  // Each side states the direction from its own view: alice offers sendonly to hold, and the
  // matching answer from the held caller is recvonly.
  const SipMessage hold = only("INVITE");
  EXPECT_EQ(corvane::test::directions(hold.body), std::vector<std::string>{"audio sendonly"});
  EXPECT_EQ(engine.peerConnectionCount(), 1u) << "no consult before the hold is confirmed";
  answerInCall(hold, "recvonly");
  gather();
  // Has to be stored in the member, not in a local: respondConsult() builds each later answer from
  // consultInvite, and the Replaces check further down takes its Call-ID from there.
  consultInvite = only("INVITE");
  EXPECT_NE(consultInvite.header("To").value_or("").find("sip:202@pbx.example.com"),
            std::string::npos);
  ASSERT_TRUE(starting.done());
  // The task answers true once the consult INVITE is out, not once it is picked up: the phase is
  // still dialingConsult here. Ringing and connected are then seen only through the state.
  EXPECT_TRUE(starting.value());
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::dialingConsult);
  EXPECT_EQ(state().activeTransferLeg, VoiceTransferLeg::consult);
  ASSERT_TRUE(state().consultCall);
  EXPECT_EQ(state().consultCall->name, "Carol Chen");
  EXPECT_EQ(state().consultCall->number, "202");
  // currentCall follows the live leg, so from here on it is the consult call, and the held caller
  // is reached through primaryCall.
  EXPECT_EQ(state().currentCall->id, state().consultCall->id);
  EXPECT_EQ(state().primaryCall->id, primaryId);
  EXPECT_TRUE(state().primaryCall->isHeld);

  respondConsult(180, "Ringing");
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::consultRinging);
  EXPECT_EQ(state().consultCall->phase, VoiceCallPhase::ringing);
  respondConsult(200, "OK", corvane::test::sdp());
  EXPECT_EQ(sent(), std::vector<std::string>{"ACK"});
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::consultConnected);
  EXPECT_EQ(state().currentCall->phase, VoiceCallPhase::active);
  EXPECT_EQ(state().primaryCall->phase, VoiceCallPhase::held);

  Started<bool> completing(service->completeAttendedTransfer());
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::completing);
  const SipMessage refer = only("REFER");
  // The REFER goes out in the caller's dialog, not the consult's. It tells the caller to ring 202
  // and replace the consult call there, which is why Refer-To must carry the consult dialog's
  // identifiers.
  EXPECT_EQ(refer.header("Call-ID"), invite.header("Call-ID")) << "the caller is referred";
  const std::string referTo = refer.header("Refer-To").value_or("");
  EXPECT_NE(referTo.find("sip:202@pbx.example.com"), std::string::npos) << referTo;
  const std::string consultCallId = consultInvite.header("Call-ID").value_or("");
  EXPECT_NE(referTo.find("Replaces=" + consultCallId), std::string::npos) << referTo;
  // The parameters of Replaces sit inside a URI, so their equals sign is escaped: to-tag=caroltag
  // becomes to-tag%3Dcaroltag. The tag is the one respondConsult() puts in carol's answers.
  EXPECT_NE(referTo.find("to-tag%3Dcaroltag"), std::string::npos) << referTo;
  acceptRefer(refer);
  notify(refer, "SIP/2.0 200 OK", 2);
  ASSERT_TRUE(completing.done());
  EXPECT_TRUE(completing.value());
  const auto after = sent();
  // Counted rather than just found, because both dialogs are still up after the transfer and each
  // needs its own BYE.
  EXPECT_EQ(std::count(after.begin(), after.end(), "BYE"), 2) << "both legs released";
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::idle);
  EXPECT_FALSE(state().currentCall);
  EXPECT_FALSE(state().primaryCall);
  EXPECT_FALSE(state().consultCall);
  EXPECT_FALSE(state().activeTransferLeg);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].id, primaryId);
  EXPECT_EQ(completed[0].disposition, VoiceCallDisposition::outgoing);
  // The two legs' own ends come afterwards and are no further record.
  advance(1s);
  EXPECT_EQ(completed.size(), 1u);
}

// Each refusal has to come back at once, without traffic and without touching the calls. The cases
// share one service and move it forward through the stages, so each also runs with the failed
// phase left by the case before it.
TEST_F(VoiceTransfersTest, RefusalsNameWhatIsMissing) {
  enum class Stage { noCall, ringing, connected, consultConnected };
  struct Case {
    Stage stage;
    std::function<QCoro::Task<bool>(SipUaVoiceService&)> act;
    const char* text;
  };
  // Shared by two situations: no call at all, and a blind transfer asked for while a consult call
  // is up.
  const char* const notReady = "The active call is not ready to transfer.";
  // Keep the cases in the order of the Stage values. The loop below only moves forward, and once
  // it has reached consultConnected a case for an earlier stage would never let it end.
  const std::vector<Case> cases = {
      {Stage::noCall, [](auto& s) { return s.blindTransfer("204"); }, notReady},
      {Stage::noCall, [](auto& s) { return s.startConsultTransfer("204"); },
       "The primary call must be connected before starting a warm transfer."},
      {Stage::noCall, [](auto& s) { return s.completeAttendedTransfer(); },
       "Both calls must be connected before completing a warm transfer."},
      {Stage::ringing, [](auto& s) { return s.startConsultTransfer("204"); },
       "The primary call must be connected before starting a warm transfer."},
      {Stage::connected, [](auto& s) { return s.blindTransfer(""); },
       "Enter an extension or phone number."},
      {Stage::connected, [](auto& s) { return s.blindTransfer("  \t "); },
       "Enter an extension or phone number."},
      {Stage::connected, [](auto& s) { return s.blindTransfer("carol@pbx.example.com>x"); },
       "Enter an extension or phone number."},
      {Stage::connected, [](auto& s) { return s.blindTransfer("carol\r\nX: y@pbx"); },
       "Enter an extension or phone number."},
      {Stage::connected, [](auto& s) { return s.startConsultTransfer("   "); },
       "Enter a consult extension or phone number."},
      {Stage::connected, [](auto& s) { return s.startConsultTransfer("<sip:c@pbx>"); },
       "Enter a consult extension or phone number."},
      {Stage::connected, [](auto& s) { return s.completeAttendedTransfer(); },
       "Both calls must be connected before completing a warm transfer."},
      {Stage::consultConnected, [](auto& s) { return s.blindTransfer("204"); }, notReady},
      {Stage::consultConnected, [](auto& s) { return s.startConsultTransfer("205"); },
       "A consult call is already active."},
  };
  registered();
  Stage reached = Stage::noCall;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    while (reached != c.stage) {
      switch (reached) {
        case Stage::noCall:
          dial("201");
          respond(180, "Ringing");
          reached = Stage::ringing;
          break;
        case Stage::ringing:
          respond(200, "OK", corvane::test::sdp());
          // Drops the ACK, so that the check for an empty wire after the refusal starts from
          // nothing. The consult stage does the same.
          sent();
          reached = Stage::connected;
          break;
        case Stage::connected: {
          Started<bool> starting(service->startConsultTransfer("202"));
          answerInCall(only("INVITE"), "recvonly");
          gather();
          consultInvite = only("INVITE");
          // The consult is answered with 200 straight away, with no 180 first, so a consult leg
          // may become connected without ever ringing.
          respondConsult(200, "OK", corvane::test::sdp());
          sent();
          reached = Stage::consultConnected;
          break;
        }
        case Stage::consultConnected:
          break;
      }
    }
    // Copied before the action. Only currentCall is compared afterwards, because the transfer
    // phase and its error are meant to change.
    const VoiceState before = state();
    Started<bool> refused(c.act(*service));
    ASSERT_TRUE(refused.done());
    EXPECT_FALSE(refused.value());
    EXPECT_EQ(state().transferPhase, VoiceTransferPhase::failed);
    // The last case relies on more than the phase: the blind transfer refused just before it has
    // already set the phase to failed, and the consult must still be recognised as active.
    EXPECT_EQ(state().transferError, c.text);
    EXPECT_EQ(state().currentCall, before.currentCall) << "the calls stay as they are";
    EXPECT_TRUE(peer().received().empty()) << "nothing is sent";
  }
}

TEST_F(VoiceTransfersTest, AnUnconfirmedHoldPlacesNoConsultCall) {
  registered();
  connectedCall("201");
  Started<bool> starting(service->startConsultTransfer("202"));
  // Checks that the hold went out and also takes it off the queue. It is left unanswered, so
  // anything found later was sent after the hold.
  only("INVITE");
  // Advancing by exactly the adapter's timeout must be enough to give up; the test follows the
  // constant if it changes.
  advance(SipHoldAdapter::kConfirmationTimeout);
  ASSERT_TRUE(starting.done());
  EXPECT_FALSE(starting.value());
  EXPECT_EQ(state().transferError, "Hold was not confirmed; the consult call was not placed.");
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::failed);
  EXPECT_FALSE(state().holdPending);
  EXPECT_TRUE(peer().received().empty()) << "no consult INVITE";
  EXPECT_EQ(engine.peerConnectionCount(), 1u);
}

TEST_F(VoiceTransfersTest, ABusyConsultResumesTheCallerAndSaysWhy) {
  registered();
  auto starting = consultDialled();
  respondConsult(486, "Busy Here");
  // The caller comes back off hold.
  const SipMessage resume = request("INVITE");
  EXPECT_EQ(corvane::test::directions(resume.body), std::vector<std::string>{"audio sendrecv"});
  EXPECT_FALSE(state().consultCall);
  answerInCall(resume, "sendrecv");
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::failed);
  // The reason has to outlast the resume: it is still shown after the caller's re-INVITE has been
  // confirmed.
  EXPECT_EQ(state().transferError, "Destination busy.");
  ASSERT_TRUE(state().currentCall);
  EXPECT_EQ(state().currentCall->id, state().primaryCall->id);
  EXPECT_FALSE(state().currentCall->isHeld);
  EXPECT_EQ(state().activeTransferLeg, VoiceTransferLeg::primary);
  EXPECT_TRUE(completed.empty()) << "a consult call is no history";
}

TEST_F(VoiceTransfersTest, AConsultThatCannotStartResumesTheCallerAndSaysWhy) {
  struct Case {
    const char* name;
    // Done while the caller's hold waits for its answer.
    std::function<void()> spoil;
    const char* shown;
  };
  const Case cases[] = {
      {"the network went away: no consult is placed",
       [this] { service->updateConnectionEnvironment(false, false); },
       "The consult call could not be started."},
      {"the microphone cannot be opened",
       [this] {
         // Armed only after the caller's call has its microphone, so the failure falls on the
         // consult's own request. The error's message is appended to the text shown: "Permission
         // denied" follows the colon.
         engine.control().failNext(
             webrtc::FakeOperation::getUserMedia,
             webrtc::MediaEngineError("NotAllowedError", "Permission denied"));
       },
       "The consult call could not be started: Permission denied"},
  };
  registered();
  connectedCall("201");
  const QString primaryId = state().currentCall->id;
  const std::size_t connections = engine.peerConnectionCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started<bool> starting(service->startConsultTransfer("202", QStringLiteral("Carol")));
    const SipMessage hold = only("INVITE");
    c.spoil();
    // answerInCall() would not do here: it expects a lone ACK, but the failed consult start makes
    // the resume INVITE follow in the same batch. request() below accepts both.
    deliverAnswer(hold, "recvonly");
    ASSERT_TRUE(starting.done());
    EXPECT_FALSE(starting.value());
    // The caller comes back off hold.
    const SipMessage resume = request("INVITE");
    EXPECT_EQ(resume.header("Call-ID"), invite.header("Call-ID"));
    EXPECT_EQ(corvane::test::directions(resume.body), std::vector<std::string>{"audio sendrecv"});
    answerInCall(resume, "sendrecv");
    EXPECT_EQ(engine.peerConnectionCount(), connections) << "no consult call";
    EXPECT_EQ(state().transferPhase, VoiceTransferPhase::failed);
    EXPECT_EQ(state().transferError, c.shown);
    EXPECT_FALSE(state().consultCall);
    ASSERT_TRUE(state().currentCall);
    EXPECT_EQ(state().currentCall->id, primaryId);
    EXPECT_FALSE(state().currentCall->isHeld);
    EXPECT_EQ(state().activeTransferLeg, VoiceTransferLeg::primary);
    EXPECT_FALSE(state().holdPending);
    EXPECT_TRUE(completed.empty());
    // Brings the network back for the next case, without invalidating the connection.
    service->updateConnectionEnvironment(false, true);
  }
}

// The resume of the caller is sent only after carol's hold has been answered, so the two legs are
// not live together.
TEST_F(VoiceTransfersTest, SwitchingLegsHoldsTheLiveOneAndResumesTheOther) {
  registered();
  consultConnected();
  const QString primaryId = state().primaryCall->id;
  const QString consultId = state().consultCall->id;
  service->switchTransferLeg(VoiceTransferLeg::primary);
  const SipMessage holdConsult = only("INVITE");
  EXPECT_EQ(holdConsult.header("Call-ID"), consultInvite.header("Call-ID"));
  EXPECT_EQ(corvane::test::directions(holdConsult.body),
            std::vector<std::string>{"audio sendonly"});
  // The answer belongs to carol's dialog and so carries her Contact. A 2xx to a re-INVITE
  // refreshes where later requests of that dialog are sent, and bob's address would point them to
  // the wrong peer.
  deliverAnswer(holdConsult, "recvonly", kCarolContact);
  const SipMessage resumePrimary = request("INVITE");
  EXPECT_EQ(resumePrimary.header("Call-ID"), invite.header("Call-ID"));
  EXPECT_EQ(corvane::test::directions(resumePrimary.body),
            std::vector<std::string>{"audio sendrecv"});
  answerInCall(resumePrimary, "sendrecv");
  EXPECT_EQ(state().activeTransferLeg, VoiceTransferLeg::primary);
  ASSERT_TRUE(state().currentCall);
  EXPECT_EQ(state().currentCall->id, primaryId);
  EXPECT_EQ(state().currentCall->phase, VoiceCallPhase::active);
  EXPECT_FALSE(state().currentCall->isHeld);
  ASSERT_TRUE(state().consultCall);
  EXPECT_EQ(state().consultCall->id, consultId);
  EXPECT_EQ(state().consultCall->phase, VoiceCallPhase::held);
  EXPECT_TRUE(state().consultCall->isHeld);
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::consultConnected);
  EXPECT_FALSE(state().holdPending);
  EXPECT_FALSE(state().error);
  // A switch to the leg that is live already sends nothing.
  service->switchTransferLeg(VoiceTransferLeg::primary);
  EXPECT_TRUE(peer().received().empty());
}

TEST_F(VoiceTransfersTest, ACancelledConsultResumesTheCallerWithoutAMessage) {
  registered();
  auto starting = consultDialled();
  // The 180 matters: SIP allows a CANCEL only after a provisional response has arrived.
  respondConsult(180, "Ringing");
  service->cancelConsultTransfer();
  auto out = peer().received();
  // The resume does not wait for the 487. Both messages leave at once, in this order, and the late
  // 487 then only needs its ACK.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].method(), "CANCEL");
  EXPECT_EQ(out[1].method(), "INVITE") << "the caller's resume";
  respondConsult(487, "Request Terminated");
  EXPECT_EQ(sent(), std::vector<std::string>{"ACK"});
  answerInCall(out[1], "sendrecv");
  // Unlike a busy consult, which ends in failed with a text, a cancel by the user goes back to
  // idle with no error.
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::idle);
  EXPECT_FALSE(state().transferError);
  EXPECT_FALSE(state().error);
  EXPECT_FALSE(state().consultCall);
  EXPECT_FALSE(state().currentCall->isHeld);
}

TEST_F(VoiceTransfersTest, ARefusedAttendedReferEndsTheConsultAndResumesTheCaller) {
  registered();
  consultConnected();
  Started<bool> completing(service->completeAttendedTransfer());
  const SipMessage refer = only("REFER");
  acceptRefer(refer);
  notify(refer, "SIP/2.0 603 Decline", 2);
  ASSERT_TRUE(completing.done());
  EXPECT_FALSE(completing.value());
  auto out = peer().received();
  std::vector<std::string> methods;
  for (const auto& m : out) methods.push_back(m.isResponse() ? "response" : m.method());
  ASSERT_NE(std::find(methods.begin(), methods.end(), "BYE"), methods.end());
  const auto bye = std::find_if(out.begin(), out.end(),
                                [](auto& m) { return !m.isResponse() && m.method() == "BYE"; });
  // The consult was already answered, so it is ended with a BYE and not a CANCEL. The Call-ID
  // shows that the BYE went to carol's leg and not to the waiting caller.
  EXPECT_EQ(bye->header("Call-ID"), consultInvite.header("Call-ID")) << "the consult is ended";
  const auto resume = std::find_if(
      out.begin(), out.end(), [](auto& m) { return !m.isResponse() && m.method() == "INVITE"; });
  ASSERT_NE(resume, out.end());
  EXPECT_EQ(resume->header("Call-ID"), invite.header("Call-ID"));
  answerInCall(*resume, "sendrecv");
  EXPECT_EQ(state().transferPhase, VoiceTransferPhase::failed);
  EXPECT_EQ(state().transferError, "The destination did not accept the transfer.");
  EXPECT_FALSE(state().consultCall);
  EXPECT_EQ(state().currentCall->id, state().primaryCall->id);
  EXPECT_FALSE(state().currentCall->isHeld);
  EXPECT_TRUE(completed.empty());
}

// By the time the resume fails, the consult is already on hold, so giving up there would leave
// both legs silent. The service therefore takes the consult off hold again with a third re-INVITE.
TEST_F(VoiceTransfersTest, ASwitchWhoseResumeIsNotConfirmedPutsTheFirstLegBack) {
  registered();
  consultConnected();
  const QString consultId = state().consultCall->id;
  service->switchTransferLeg(VoiceTransferLeg::primary);
  const SipMessage holdConsult = only("INVITE");
  EXPECT_EQ(holdConsult.header("Call-ID"), consultInvite.header("Call-ID"));
  deliverAnswer(holdConsult, "recvonly", kCarolContact);
  const SipMessage resumePrimary = request("INVITE");
  EXPECT_EQ(resumePrimary.header("Call-ID"), invite.header("Call-ID"));
  advance(SipHoldAdapter::kConfirmationTimeout);
  // Shown, and cleared again by the change that puts the first leg back.
  const auto shown = logged(QStringLiteral("voice"));
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().message(), "Resume was not confirmed. Please try again.");
  const SipMessage back = only("INVITE");
  EXPECT_EQ(back.header("Call-ID"), consultInvite.header("Call-ID")) << "the consult again";
  EXPECT_EQ(corvane::test::directions(back.body), std::vector<std::string>{"audio sendrecv"});
  answerInCall(back, "sendrecv", kCarolContact);
  EXPECT_EQ(state().currentCall->id, consultId);
  EXPECT_FALSE(state().currentCall->isHeld);
  EXPECT_EQ(state().activeTransferLeg, VoiceTransferLeg::consult);
  EXPECT_FALSE(state().holdPending);
}

TEST_F(VoiceTransfersTest, AReferOutcomeAfterTheUserMovedOnIsDropped) {
  registered();
  consultConnected();
  Started<bool> completing(service->completeAttendedTransfer());
  const SipMessage refer = only("REFER");
  // Accepted, but with no NOTIFY yet, so the outcome is still open when the user cancels.
  acceptRefer(refer);
  service->cancelConsultTransfer();
  auto out = peer().received();
  const auto resume = std::find_if(
      out.begin(), out.end(), [](auto& m) { return !m.isResponse() && m.method() == "INVITE"; });
  ASSERT_NE(resume, out.end());
  answerInCall(*resume, "sendrecv");
  // Taken after the resume is confirmed, so any difference found later can only come from the late
  // NOTIFY.
  const VoiceState before = state();
  notify(refer, "SIP/2.0 200 OK", 2);
  ASSERT_TRUE(completing.done());
  EXPECT_FALSE(completing.value());
  // The NOTIFY still needs its 200. In the warm transfer above the same sipfrag releases both
  // legs; here that would hang up on the caller who has just been resumed.
  EXPECT_EQ(sent(), std::vector<std::string>{"200"}) << "only the NOTIFY's answer: no BYE";
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(state().currentCall);
  EXPECT_TRUE(completed.empty());
}

}  // namespace
}  // namespace quillmarsh::test
