// A transfer by REFER end to end against SIPp over TCP, on the event loop's own timers: alice
// calls SIPp through the facade, transfers the call, and SIPp takes the REFER with 202 and reports
// 100, 180 and then 200 in sipfrag NOTIFYs.
#include "features/voice/data/sip_refer_adapter.h"

#include <corvane/facade/sip_ua_helper.h>
#include <corvane/transports/tcp_socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core_test_support.h"
#include "quillmarsh/peers/sipp_fixture.h"
#include "quillmarsh/webrtc/fake_media_engine.h"
#include "sip_adapter_test_support.h"
#include "sipp_test_support.h"

namespace quillmarsh::test {
namespace {

using namespace std::chrono_literals;
using corvane::test::finishSipp;
using corvane::test::waitFor;

// Runs one call over loopback TCP and checks its transfer from both ends: the result the adapter
// delivers and the messages SIPp recorded. Signalling crosses a real socket, while media comes
// from the fake engine, whose ICE gathering the test drives by hand. The order matters: connect,
// call, confirm, refer, hang up, and only then read SIPp's result.
class SipReferAdapterSippTest : public corvane::test::CapturedLog {
 protected:
  // Stops the helper while the log capture is still set up, since the base class is torn down
  // last.
  void TearDown() override {
    helper.stop();
    CapturedLog::TearDown();
  }
  std::string logText() const {
    std::string out;
    for (const auto& line : lines) out += line.message + "\n";
    return out;
  }

  // Declared before helper, which is built on it, so it is also destroyed after it.
  webrtc::FakeMediaEngine engine;
  corvane::SIPUAHelper helper{engine};
  CallCollector collector;
};

TEST_F(SipReferAdapterSippTest, ABlindTransferIsConfirmedByTheTargetsFinalSipfrag) {
  corvane::test::application();
  peers::SippFixture sipp(peers::SippOptions{.scenario = "uas_call_refer_sipfrag.xml",
                                             .role = peers::SippRole::uas,
                                             .service = "bob",
                                             .timeout = 20s});
  const std::uint16_t port = sipp.localPort();
  helper.setSocketFactory([port](const corvane::UaSettings&) {
    return corvane::SocketList{std::make_shared<corvane::SIPUATcpSocket>("127.0.0.1", port)};
  });
  helper.addSipUaHelperListener(&collector);
  corvane::UaSettings settings;
  settings.uri = "sip:alice@quillmarsh.test";
  settings.transportType = corvane::TransportType::TCP;
  settings.register_ = false;
  helper.start(settings);
  ASSERT_TRUE(waitFor([&] { return helper.connected(); }));

  ASSERT_TRUE(helper.call("sip:bob@127.0.0.1:" + std::to_string(port) + ";transport=tcp", true));
  // The newest connection is the one this call made: with a count of 1, index 0.
  auto& pc = engine.peerConnection(engine.peerConnectionCount() - 1);
  pc.gatherCandidate(corvane::test::kCandidate);
  pc.completeGathering();
  ASSERT_EQ(collector.calls.size(), 1u);
  const auto call = collector.calls.back();
  // The streamed operands are evaluated only when the assertion fails, so SIPp is not finished
  // early on the passing path.
  ASSERT_TRUE(
      waitFor([&] { return call->session->status() == corvane::RtcSessionState::confirmed; }, 10s))
      << finishSipp(sipp).summary() << logText();

  Outcome<SipReferResult> outcome(
      SipReferAdapter::send(call, QStringLiteral("sip:carol@quillmarsh.test")));
  ASSERT_TRUE(waitFor([&] { return outcome.done(); }, 10s))
      << finishSipp(sipp).summary() << logText();
  // The expected 200 is the last sipfrag's status, not the REFER's own 202.
  SipReferResult confirmed;
  confirmed.success = true;
  confirmed.statusCode = 200;
  EXPECT_EQ(outcome.value(), confirmed);

  // The transfer leaves the original call up, so the test ends it itself.
  call->hangup();
  ASSERT_TRUE(waitFor([&] { return helper.calls().empty(); }, 10s));
  const peers::SippResult& result = finishSipp(sipp);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  EXPECT_NE(result.messages.find("Refer-To: <sip:carol@quillmarsh.test>"), std::string::npos);
}

}  // namespace
}  // namespace quillmarsh::test
