// Confirmed hold: a hold or resume counts only when the peer's 2xx to the re-INVITE arrives within
// 10 seconds; already in the state asks nothing of the peer; a refusal, the call's end or failure
// and a missing answer all give false, and a late answer changes nothing.
#include "features/voice/data/sip_hold_adapter.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sip_adapter_test_support.h"

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;
using corvane::RtcSessionState;
using corvane::test::directions;
using corvane::test::sdp;

// Adds nothing to the fixture; it gives these tests a suite name of their own. Each test still
// starts with a running helper on an open fake socket.
class SipHoldAdapterTest : public SipAdapterTest {};

TEST_F(SipHoldAdapterTest, AHoldAndAResumeAreTrueOnceThePeerConfirmsThem) {
  const auto call = confirmedCall();
  // Constructing the Outcome starts the task, which runs until it has to wait. The re-INVITE is
  // therefore already on the wire when the next line reads it.
  Outcome<bool> hold(SipHoldAdapter::setHeld(call, true));
  const SipMessage reinvite = only("INVITE");
  EXPECT_EQ(directions(reinvite.body), std::vector<std::string>{"audio sendonly"});
  EXPECT_FALSE(hold.done()) << "not before the peer's answer";
  answer(reinvite, 200, "OK", sdp("recvonly"));
  // Reading also empties the peer's record. Without this step the ACK would still be there and the
  // later only("INVITE") would find two messages.
  EXPECT_EQ(sentLines(), std::vector<std::string>{"ACK"});
  ASSERT_TRUE(hold.done());
  EXPECT_TRUE(hold.value());
  EXPECT_TRUE(call->session->localHold());

  Outcome<bool> resume(SipHoldAdapter::setHeld(call, false));
  const SipMessage again = only("INVITE");
  EXPECT_EQ(directions(again.body), std::vector<std::string>{"audio sendrecv"});
  // Nine of the ten seconds pass, so the answer still arrives in time. The resume has a wait of
  // its own, counted from its own re-INVITE.
  clock.advance(9s);
  EXPECT_FALSE(resume.done());
  answer(again, 200, "OK", sdp());
  ASSERT_TRUE(resume.done());
  EXPECT_TRUE(resume.value());
  EXPECT_FALSE(call->session->localHold());
  EXPECT_TRUE(logged(QStringLiteral("sip_hold_adapter.setHeld")).empty());
}

TEST_F(SipHoldAdapterTest, AlreadyInTheAskedStateIsTrueAndSendsNothing) {
  const auto call = confirmedCall();
  Outcome<bool> resumeUnheld(SipHoldAdapter::setHeld(call, false));
  ASSERT_TRUE(resumeUnheld.done());
  EXPECT_TRUE(resumeUnheld.value());
  EXPECT_TRUE(peer.received().empty());

  Outcome<bool> hold(SipHoldAdapter::setHeld(call, true));
  answer(only("INVITE"), 200, "OK", sdp("recvonly"));
  // The result is dropped on purpose: the call takes the ACK out of the record, so that the empty
  // check at the end sees just what the second hold sent.
  sentLines();
  ASSERT_TRUE(hold.done() && hold.value());
  Outcome<bool> holdAgain(SipHoldAdapter::setHeld(call, true));
  ASSERT_TRUE(holdAgain.done());
  EXPECT_TRUE(holdAgain.value());
  EXPECT_TRUE(peer.received().empty()) << "no second re-INVITE";
}

// Checks the deadline to the millisecond: after 9.999 seconds the task is still waiting, and one
// more millisecond completes it with false. The peer's later 200 must not turn that result round
// or harm the call.
TEST_F(SipHoldAdapterTest, AnUnansweredReinviteIsFalseAfterTenSecondsAndALateAnswerChangesNothing) {
  const auto call = confirmedCall();
  Outcome<bool> hold(SipHoldAdapter::setHeld(call, true));
  const SipMessage reinvite = only("INVITE");
  clock.advance(SipHoldAdapter::kConfirmationTimeout - 1ms);
  EXPECT_FALSE(hold.done());
  clock.advance(1ms);
  ASSERT_TRUE(hold.done());
  EXPECT_FALSE(hold.value());

  answer(reinvite, 200, "OK", sdp("recvonly"));
  EXPECT_EQ(sentLines(), std::vector<std::string>{"ACK"}) << "the session still takes the answer";
  EXPECT_FALSE(hold.value());
  EXPECT_EQ(call->session->status(), RtcSessionState::confirmed);
}

// The clock stands still during the whole test, so a finished task can't be the time-out's doing;
// it has to come from the call ending.
TEST_F(SipHoldAdapterTest, TheCallsEndOrFailureDuringTheWaitIsFalseAtOnce) {
  struct Case {
    std::string name;
    // What the peer does while the re-INVITE waits.
    std::function<void(const corvane::Call&, const SipMessage&)> peerDoes;
  };
  const std::vector<Case> cases = {
      {"bob hangs up", [this](const corvane::Call& call,
                              const SipMessage&) { peer.send(fromBob(call, "BYE", 2)); }},
      {"bob refuses the offer",
       [this](const corvane::Call&, const SipMessage& reinvite) {
         // The refusal is expected to end the call as well, not just the hold: the loop checks for
         // a terminated session in both cases.
         answer(reinvite, 488, "Not Acceptable Here");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto call = confirmedCall("bob-" + c.name.substr(0, 3));
    Outcome<bool> hold(SipHoldAdapter::setHeld(call, true));
    const SipMessage reinvite = only("INVITE");
    c.peerDoes(*call, reinvite);
    ASSERT_TRUE(hold.done());
    EXPECT_FALSE(hold.value());
    EXPECT_EQ(call->session->status(), RtcSessionState::terminated);
    // Throws away what alice sent in reply, since the next round's placeCall expects the INVITE to
    // be the one message in the record.
    peer.received();
  }
}

TEST_F(SipHoldAdapterTest, ARefusedChangeIsFalseAndSendsNothing) {
  // Still ringing: there is no dialog to re-INVITE in.
  const auto ringing = placeCall("bob");
  // The 180 leaves the call unanswered. The same call is accepted further down, so the refused
  // early hold must not have damaged it.
  ring();
  Outcome<bool> early(SipHoldAdapter::setHeld(ringing, true));
  ASSERT_TRUE(early.done());
  EXPECT_FALSE(early.value());
  EXPECT_TRUE(peer.received().empty());
  accept();

  // One offer at a time: a resume while the hold's re-INVITE waits is refused.
  Outcome<bool> hold(SipHoldAdapter::setHeld(ringing, true));
  const SipMessage reinvite = only("INVITE");
  Outcome<bool> resume(SipHoldAdapter::setHeld(ringing, false));
  ASSERT_TRUE(resume.done());
  EXPECT_FALSE(resume.value());
  EXPECT_TRUE(peer.received().empty());
  // The hold's own answer still completes it, which shows that the refused resume left the pending
  // offer alone.
  answer(reinvite, 200, "OK", sdp("recvonly"));
  EXPECT_TRUE(hold.done() && hold.value());
}

TEST_F(SipHoldAdapterTest, AnEndedSessionIsFalseAndKeepsNoListener) {
  for (const RtcSessionState status : {RtcSessionState::canceled, RtcSessionState::terminated}) {
    SCOPED_TRACE(corvane::toString(status));
    // A session of its own, so that only the adapter could have left a handler on it.
    const auto session = corvane::WebRtcSession::create(*helper.ua(), engine);
    // Forces the status on a session that has sent nothing, so the canceled and terminated states
    // are reached without any traffic that the empty check below would pick up.
    session->setStatusForTesting(status);
    const auto call = std::make_shared<corvane::Call>(session->id(), session);
    Outcome<bool> hold(SipHoldAdapter::setHeld(call, true));
    ASSERT_TRUE(hold.done());
    EXPECT_FALSE(hold.value());
    EXPECT_FALSE(session->hasListeners<corvane::EventCallEnded>());
    EXPECT_FALSE(session->hasListeners<corvane::EventCallFailed>());
    EXPECT_TRUE(peer.received().empty());
  }
}

// A null call provokes the error. It must not escape from the task: the Outcome would then report
// a failure and never be done.
TEST_F(SipHoldAdapterTest, AnErrorIsLoggedAsAWarningAndGivesFalse) {
  Outcome<bool> hold(SipHoldAdapter::setHeld(nullptr, true));
  ASSERT_TRUE(hold.done());
  EXPECT_FALSE(hold.value());
  const auto entries = logged(QStringLiteral("sip_hold_adapter.setHeld"));
  // Asserted, not just expected, because the lines below index the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level(), LogSeverity::warning);
  EXPECT_EQ(entries[0].source(), LogSource::sip);
  EXPECT_TRUE(entries[0].message().startsWith(QStringLiteral("Operation failed: ")))
      << entries[0].message().toStdString();
}

}  // namespace
}  // namespace quillmarsh::test
