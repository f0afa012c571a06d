// Transfer by REFER with its outcome: what the transfer target's sipfrag NOTIFYs, the REFER's own
// response, the call's end and the 25-second wait each make of it, the first outcome winning;
// the Replaces dialog of a consult call, and the calls that cannot be transferred.
#include "features/voice/data/sip_refer_adapter.h"

#include <chrono>
#include <string>
#include <vector>

#include <QRegularExpression>

#include "core/diagnostics/log_occurrences.h"
#include "sip_adapter_test_support.h"

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;
using corvane::RtcSessionState;

const char* const kFailedText = "The destination did not accept the transfer.";
const char* const kRejectedText = "The transfer request was rejected.";

SipReferResult expected(bool success, bool unconfirmed, std::optional<int> code,
                        const char* message) {
  SipReferResult out;
  out.success = success;
  out.unconfirmed = unconfirmed;
  out.statusCode = code;
  if (message) out.message = QString::fromUtf8(message);
  return out;
}

std::string describe(const ThreeWayTransferResult& r) {
  return std::string(r.success ? "success" : "no success") +
         (r.unconfirmed ? ", unconfirmed" : "") +
         (r.statusCode ? ", " + std::to_string(*r.statusCode) : "") +
         (r.message ? ", \"" + r.message->toStdString() + "\"" : "");
}

class SipReferAdapterTest : public SipAdapterTest {
 protected:
  // Starts the transfer of `call` and reads the REFER it sends.
  Outcome<SipReferResult> transfer(const std::shared_ptr<corvane::Call>& call,
                                   const QString& target = QStringLiteral("carol"),
                                   const std::shared_ptr<corvane::Call>& replaces = nullptr) {
    Outcome<SipReferResult> outcome(SipReferAdapter::send(call, target, replaces));
    const auto sent = peer.received();
    if (!sent.empty()) {
      refer = sent.back();
      EXPECT_EQ(sent.size(), 1u);
      EXPECT_EQ(refer.method(), "REFER");
    }
    return outcome;
  }
  // Bob's progress report for the REFER, answered by alice.
  int notify(const corvane::Call& call, const std::string& sipfrag) {
    PeerRequest request = fromBob(call, "NOTIFY", ++bobCSeq);
    const std::string cseq = refer.header("CSeq").value_or("");
    request.headers.push_back({"Event", "refer;id=" + cseq.substr(0, cseq.find(' '))});
    request.headers.push_back({"Subscription-State", "active;expires=60"});
    request.headers.push_back({"Content-Type", "message/sipfrag;version=2.0"});
    request.body = sipfrag;
    peer.send(request);
    return answered();
  }
  // The status of alice's one answer since the last read.
  int answered() {
    const auto sent = peer.received();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? 0 : sent.back().statusCode();
  }
  void expectResult(const Outcome<SipReferResult>& outcome, const SipReferResult& want) {
    ASSERT_TRUE(outcome.done());
    EXPECT_EQ(outcome.value(), want)
        << describe(outcome.value()) << " instead of " << describe(want);
  }

  SipMessage refer;
  int bobCSeq = 1;
};

TEST_F(SipReferAdapterTest, TheTransferTargetsFinalStatusDecides) {
  struct Case {
    std::vector<std::string> progress;  // sipfrags that settle nothing
    std::string final;
    SipReferResult result;
  };
  const std::vector<Case> cases = {
      {{}, "SIP/2.0 200 OK", expected(true, false, 200, nullptr)},
      {{"SIP/2.0 100 Trying", "SIP/2.0 180 Ringing"},
       "SIP/2.0 202 Accepted",
       expected(true, false, 202, nullptr)},
      {{},
       "SIP/2.0 200 OK\r\nContact: <sip:carol@10.0.0.3>\r\n",
       expected(true, false, 200, nullptr)},
      // A status line the stack reads but whose version is not "SIP/2.0": no code.
      {{}, "sip/2.0 200 OK", expected(true, false, std::nullopt, nullptr)},
      {{}, "SIP/3.0 200 OK", expected(true, false, std::nullopt, nullptr)},
      {{"SIP/2.0 183 Session Progress", "not a status line"},
       "SIP/2.0 486 Busy Here",
       expected(false, false, 486, kFailedText)},
      {{}, "SIP/2.0 603 Decline", expected(false, false, 603, kFailedText)},
      {{}, "SIP/3.0 404 Not Found", expected(false, false, std::nullopt, kFailedText)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.final);
    const auto call = confirmedCall("bob" + std::to_string(i));
    auto outcome = transfer(call);
    EXPECT_EQ(refer.header("Refer-To"), "<sip:carol@pbx.example.com>");
    answer(refer, 202, "Accepted");
    for (const std::string& body : c.progress) EXPECT_EQ(notify(*call, body), 200);
    EXPECT_FALSE(outcome.done());
    EXPECT_EQ(notify(*call, c.final), 200);
    expectResult(outcome, c.result);
    EXPECT_EQ(call->session->status(), RtcSessionState::confirmed) << "the call is the caller's";
  }
}

TEST_F(SipReferAdapterTest, AFailedReferRequestIsRejectedWithItsCodeOrInterrupted) {
  struct Case {
    int code;
    SipReferResult result;
  };
  const std::vector<Case> cases = {
      {603, expected(false, false, 603, kRejectedText)},
      {403, expected(false, false, 403, kRejectedText)},
      {501, expected(false, false, 501, kRejectedText)},
      // The dialog is gone at the peer's end (481) or the request timed out on the way (408).
      {481, expected(false, true, std::nullopt, "Transfer confirmation was interrupted.")},
      {408, expected(false, true, std::nullopt, "Transfer confirmation was interrupted.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const auto call = confirmedCall("bob" + std::to_string(c.code));
    auto outcome = transfer(call);
    answer(refer, c.code, "Refused");
    expectResult(outcome, c.result);
  }
}

TEST_F(SipReferAdapterTest, TheCallEndingOrFailingFirstLeavesTheOutcomeUnconfirmed) {
  const auto call = confirmedCall();
  auto outcome = transfer(call);
  answer(refer, 202, "Accepted");
  EXPECT_EQ(notify(*call, "SIP/2.0 100 Trying"), 200);
  peer.send(fromBob(*call, "BYE", ++bobCSeq));
  expectResult(outcome, expected(false, true, std::nullopt,
                                 "The dialog ended before transfer confirmation."));
  EXPECT_EQ(answered(), 200);

  // A session that fails (as a call still being set up does) is told apart from one that ended.
  const auto other = confirmedCall("dave");
  auto failing = transfer(other);
  corvane::EventCallFailed failed;
  failed.session = other->session;
  failed.originator = corvane::Originator::system;
  other->session->emit(failed);
  expectResult(failing, expected(false, true, std::nullopt,
                                 "The dialog failed before transfer confirmation."));
}

TEST_F(SipReferAdapterTest, NoFinalStatusWithinTwentyFiveSecondsTimesOutAndTheFirstOutcomeWins) {
  const auto call = confirmedCall();
  auto outcome = transfer(call);
  answer(refer, 202, "Accepted");
  EXPECT_EQ(notify(*call, "SIP/2.0 180 Ringing"), 200);
  clock.advance(SipReferAdapter::kConfirmationTimeout - 1ms);
  EXPECT_FALSE(outcome.done());
  clock.advance(1ms);
  const SipReferResult timedOut =
      expected(false, true, std::nullopt, "Transfer confirmation timed out.");
  expectResult(outcome, timedOut);

  // Late news changes nothing.
  EXPECT_EQ(notify(*call, "SIP/2.0 200 OK"), 200);
  peer.send(fromBob(*call, "BYE", ++bobCSeq));
  peer.received();
  expectResult(outcome, timedOut);

  // The same once a final status has decided: no later NOTIFY, end or time-out counts.
  const auto second = confirmedCall("dave");
  auto refused = transfer(second);
  answer(refer, 202, "Accepted");
  EXPECT_EQ(notify(*second, "SIP/2.0 486 Busy Here"), 200);
  EXPECT_EQ(notify(*second, "SIP/2.0 200 OK"), 481) << "the subscription is over";
  clock.advance(SipReferAdapter::kConfirmationTimeout);
  peer.send(fromBob(*second, "BYE", ++bobCSeq));
  expectResult(refused, expected(false, false, 486, kFailedText));
}

TEST_F(SipReferAdapterTest, ACallThatCannotBeReferredSendsNothing) {
  // Ringing: no dialog to send a REFER in.
  const auto ringing = placeCall("bob");
  ring();
  auto outcome = transfer(ringing);
  expectResult(outcome, expected(false, false, std::nullopt, "The call cannot be transferred."));
  EXPECT_TRUE(logged(QStringLiteral("sip_refer_adapter.send")).empty());

  // A session of its own, never established: only the adapter could leave a handler on it.
  const auto bare = corvane::WebRtcSession::create(*helper.ua(), engine);
  auto never = transfer(std::make_shared<corvane::Call>(bare->id(), bare));
  expectResult(never, expected(false, false, std::nullopt, "The call cannot be transferred."));
  EXPECT_FALSE(bare->hasListeners<corvane::EventCallEnded>());
  EXPECT_FALSE(bare->hasListeners<corvane::EventCallFailed>());

  // A target the session cannot use, one with a line break (which would otherwise go out cut
  // short, as "sip:carol@pbx"), and no call at all: logged, nothing sent.
  accept();
  for (const QString& target : {QStringLiteral("sip:"), QStringLiteral("carol@pbx\r\nX-Evil: 1"),
                                QStringLiteral("carol\t")}) {
    SCOPED_TRACE(target.toStdString());
    auto bad = transfer(ringing, target);
    expectResult(bad, expected(false, false, std::nullopt, "The transfer could not be started."));
  }
  auto none = transfer(nullptr);
  expectResult(none, expected(false, false, std::nullopt, "The transfer could not be started."));
  EXPECT_TRUE(peer.received().empty());
  // Refusals that read alike are one entry and a summary that counts the repeats.
  const auto entries = logged(QStringLiteral("sip_refer_adapter.send"));
  EXPECT_EQ(quillmarsh::testing::occurrences(entries), 4);
  static const QRegularExpression kRefusal(
      QStringLiteral("^(Repeated \\d+ more times? since \\S+Z: )?Operation failed: "));
  for (const AppLogEntry& entry : entries) {
    EXPECT_EQ(entry.level(), LogSeverity::warning);
    EXPECT_EQ(entry.source(), LogSource::sip);
    EXPECT_TRUE(kRefusal.match(entry.message()).hasMatch()) << entry.message().toStdString();
  }
}

TEST_F(SipReferAdapterTest, AnAttendedTransferReplacesTheConsultDialog) {
  const auto primary = confirmedCall("bob");
  const auto consult = confirmedCall("carol", "caroltag");
  const auto dialog = SipReferAdapter::replacementDialogFor(consult);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->call_id.toStdString(), consult->session->id().call_id);
  EXPECT_EQ(dialog->from_tag.toStdString(), consult->session->fromTag());
  EXPECT_EQ(dialog->to_tag, QStringLiteral("caroltag"));

  auto outcome = transfer(primary, QStringLiteral("sip:carol@pbx.example.com"), consult);
  EXPECT_EQ(refer.header("Call-ID"), primary->session->id().call_id) << "sent in the primary call";
  EXPECT_EQ(refer.header("Refer-To"),
            "<sip:carol@pbx.example.com?Replaces=" + consult->session->id().call_id +
                "%3Bto-tag%3Dcaroltag%3Bfrom-tag%3D" + consult->session->fromTag() + ">");
  answer(refer, 202, "Accepted");
  EXPECT_EQ(notify(*primary, "SIP/2.0 200 OK"), 200);
  expectResult(outcome, expected(true, false, 200, nullptr));
}

TEST_F(SipReferAdapterTest, AConsultCallThatIsNotFullyConnectedIsRefusedWithoutAnyRefer) {
  const auto primary = confirmedCall("bob");
  // Ringing with a tag: an early dialog only; the confirmed dialog's to-tag is still empty.
  const auto consult = placeCall("carol");
  ring("caroltag");
  EXPECT_TRUE(consult->session->toTag().empty());
  EXPECT_FALSE(SipReferAdapter::replacementDialogFor(consult));
  auto outcome = transfer(primary, QStringLiteral("carol"), consult);
  expectResult(outcome, expected(false, false, std::nullopt,
                                 "The consult call is not fully connected yet. Please try again."));
  EXPECT_TRUE(peer.received().empty());
  EXPECT_FALSE(SipReferAdapter::replacementDialogFor(nullptr));
}

TEST_F(SipReferAdapterTest, TheDialogOfACallTheOtherSidePlacedNamesOurTagAsTheFromTag) {
  PeerRequest incoming;
  incoming.method = "INVITE";
  incoming.call_id = "consult-from-carol";
  incoming.from_tag = "caroltag";
  incoming.headers = {{"Contact", "<sip:carol@10.0.0.3:5060;transport=ws>"},
                      {"Content-Type", "application/sdp"}};
  incoming.body = corvane::test::sdp();
  peer.send(incoming);
  ASSERT_FALSE(collector.calls.empty());
  const auto call = collector.calls.back();
  EXPECT_FALSE(SipReferAdapter::replacementDialogFor(call)) << "ringing";

  call->answer(helper.buildCallOptions(true));
  gather();
  PeerRequest ack = incoming.as("ACK");
  ack.to_tag = call->session->incomingRequest()->to_tag;
  ack.branch = "z9hG4bKcarolack";
  ack.body.clear();
  ack.headers = {};
  peer.send(ack);
  ASSERT_EQ(call->session->status(), RtcSessionState::confirmed);
  const auto dialog = SipReferAdapter::replacementDialogFor(call);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->call_id, QStringLiteral("consult-from-carol"));
  EXPECT_EQ(dialog->to_tag, QStringLiteral("caroltag")) << "the consulted party's tag";
  EXPECT_EQ(dialog->from_tag.toStdString(), *call->session->incomingRequest()->to_tag);
}

}  // namespace
}  // namespace quillmarsh::test
