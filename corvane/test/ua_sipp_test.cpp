// The user agent end to end against SIPp over TCP: the user agent opens the connection with an
// OPTIONS (whose 200 comes back through the client transaction), then SIPp calls it on that
// connection and the fake session answers.
#include <corvane/event_manager/call_events.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/transactions/transactions.h>
#include <corvane/transports/tcp_socket.h>
#include <corvane/ua.h>

#include <gtest/gtest.h>

#include "core_test_support.h"
#include "quillmarsh/peers/sipp_fixture.h"
#include "sipp_test_support.h"
#include "ua_test_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::SippFixture;
using quillmarsh::peers::SippResult;
using quillmarsh::peers::SippRole;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

class UASippTest : public CapturedLog {
 protected:
  // SIPp's result, with this thread's event loop turning meanwhile: the user agent's last
  // answers are still to be written to the socket.
  static const SippResult& finish(SippFixture& sipp) { return finishSipp(sipp); }

  // SIPp running the scenario as a far end that calls alice.
  static std::unique_ptr<SippFixture> caller(const std::string& scenario) {
    return std::make_unique<SippFixture>(quillmarsh::peers::SippOptions{
        .scenario = scenario, .role = SippRole::uas, .service = "alice", .timeout = 20s});
  }
  // A user agent of alice connected to SIPp, which has answered its OPTIONS.
  void connect(SippFixture& sipp) {
    application();
    ua = aliceOver(std::make_shared<SIPUATcpSocket>("127.0.0.1", sipp.localPort()),
                   TransportType::TCP, "quillmarsh.test", made);
    ua->on<EventNewRTCSession>([](const EventNewRTCSession&) {});
    ua->start();
    ASSERT_TRUE(waitFor([&] { return ua->isConnected(); }));

    auto handlers = std::make_shared<EventManager>();
    handlers->on<EventOnReceiveResponse>(
        [this](const EventOnReceiveResponse& e) { optionsAnswer = e.response->status_code; });
    // SIPp keeps the whole exchange under this Call-ID; it must not carry our own prefix, or the
    // INVITE that comes back under it would look like a loop of ours.
    auto options = std::make_shared<OutgoingRequest>(
        SipMethod::OPTIONS,
        URI::parse("sip:sipp@127.0.0.1:" + std::to_string(sipp.localPort()) + ";transport=tcp"),
        ua.get(), OutgoingRequestParams{.call_id = "sipp-" + utils::createRandomToken(12)});
    NonInviteClientTransaction::create(ua.get(), ua->transport(), options, handlers)->send();
    ASSERT_TRUE(waitFor([&] { return optionsAnswer.has_value(); }));
    EXPECT_EQ(optionsAnswer, 200);
  }

  std::string logText() const {
    std::string out;
    for (const auto& line : lines) out += line.message + "\n";
    return out;
  }

  std::shared_ptr<UA> ua;
  std::vector<std::shared_ptr<FakeSession>> made;
  std::optional<std::int64_t> optionsAnswer;
};

TEST_F(UASippTest, AnInviteRingsItsRetransmissionIsAbsorbedAndItsCancelEndsItWith487) {
  const auto caller = UASippTest::caller("uas_invite_cancel.xml");
  SippFixture& sipp = *caller;
  connect(sipp);
  ASSERT_TRUE(
      waitFor([&] { return !made.empty() && made[0]->status() == RtcSessionState::canceled; }, 10s))
      << finish(sipp).summary() << logText();
  ASSERT_TRUE(waitFor([&] { return ua->transactions().countTransactions() == 0; }));
  const SippResult& result = finish(sipp);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  EXPECT_EQ(result.successfulCalls, 1) << result.summary();
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(occurrences(result.messages, "INVITE sip:alice@"), 2u) << "sent twice";
  EXPECT_EQ(occurrences(result.messages, "SIP/2.0 100 Trying"), 1u) << result.messages;
  EXPECT_EQ(occurrences(result.messages, "SIP/2.0 180 Ringing"), 1u) << result.messages;
  EXPECT_EQ(occurrences(result.messages, "SIP/2.0 487 "), 1u) << result.messages;
  ua->stop();
  EXPECT_FALSE(ua->isConnected());
}

TEST_F(UASippTest, AnAnsweredInviteIsAcknowledgedAndEndedByABye) {
  const auto caller = UASippTest::caller("uas_invite_answer.xml");
  SippFixture& sipp = *caller;
  connect(sipp);
  ASSERT_TRUE(waitFor([&] { return !made.empty(); }, 10s));
  made[0]->answer();
  ASSERT_TRUE(waitFor([&] { return ua->sessions().empty(); }, 10s));
  const SippResult& result = finish(sipp);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  ASSERT_EQ(made[0]->received.size(), 2u);
  EXPECT_EQ(made[0]->received[0]->method, SipMethod::ACK);
  EXPECT_EQ(made[0]->received[1]->method, SipMethod::BYE);
  EXPECT_TRUE(ua->dialogs().empty());
  ua->stop();
}

}  // namespace
}  // namespace corvane::test
