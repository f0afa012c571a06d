// The request sender through a real user agent against a private Kamailio over TCP and WSS: its
// digest answers must pass Kamailio's own check (pv_auth_check against the user's HA1). bob is a
// SIPp UAS registered with Kamailio, so an accepted OPTIONS is relayed and answered by SIPp.
// Kamailio challenges requests other than REGISTER with 407, so the answers are
// Proxy-Authorization.
#include <corvane/request_sender.h>
#include <corvane/transports/tcp_socket.h>
#include <corvane/transports/web_socket.h>
#include <corvane/ua.h>

#include <gtest/gtest.h>

#include "core_test_support.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sip_wire.h"
#include "quillmarsh/peers/sipp_fixture.h"
#include "transport_test_support.h"
#include "web_socket_servers.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using namespace quillmarsh::peers;

enum class Carrier { tcp, wss };

class KamailioRequestSenderTest : public CapturedLog,
                                  public ::testing::WithParamInterface<Carrier> {
 protected:
  // alice's user agent, connected to Kamailio over the carrier of the test.
  std::shared_ptr<UA> startAlice(const std::string& password) {
    Settings settings;
    settings.uri = URI::parse(kamailio.addressOf("alice"));
    settings.password = password;
    settings.register_ = false;
    if (GetParam() == Carrier::tcp) {
      settings.transport_type = TransportType::TCP;
      settings.sockets =
          SocketList{std::make_shared<SIPUATcpSocket>("127.0.0.1", kamailio.tcpPort())};
    } else {
      settings.transport_type = TransportType::WS;
      settings.sockets = SocketList{std::make_shared<SIPUAWebSocket>(kamailio.wssUrl())};
    }
    auto ua = std::make_shared<UA>(settings);
    ua->start();
    EXPECT_TRUE(waitFor([&] { return ua->status() == UAStatus::ready; })) << stackLog();
    return ua;
  }

  // Sends the request and waits for the owner's first response; the events as they came.
  std::vector<std::string> exchange(UA& ua, SipMethod method, const std::string& target,
                                    std::shared_ptr<IncomingResponse>* response = nullptr) {
    auto owner = std::make_shared<EventManager>();
    std::vector<std::string> events;
    std::shared_ptr<IncomingResponse> last;
    owner->on<EventOnAuthenticated>(
        [&](const EventOnAuthenticated&) { events.push_back("authenticated"); });
    owner->on<EventOnReceiveResponse>([&](const EventOnReceiveResponse& e) {
      last = e.response;
      events.push_back("response " + std::to_string(e.response->status_code.value_or(0)));
    });
    owner->on<EventOnRequestTimeout>(
        [&](const EventOnRequestTimeout&) { events.push_back("timeout"); });
    owner->on<EventOnTransportError>(
        [&](const EventOnTransportError&) { events.push_back("transport error"); });
    const auto uri = URI::parse(target);
    auto request = std::make_shared<OutgoingRequest>(
        method, uri, &ua, OutgoingRequestParams{.to_uri = uri}, std::vector<std::string>{},
        method == SipMethod::MESSAGE ? std::optional<std::string>("hello")
                                     : std::optional<std::string>());
    if (method == SipMethod::MESSAGE) request->setHeader("content-type", "text/plain");
    RequestSender::create(&ua, request, owner)->send();
    EXPECT_TRUE(waitFor([&] { return last || events.size() > 2; })) << kamailio.log();
    if (response) *response = last;
    return events;
  }

  std::string stackLog() const {
    std::string out;
    for (const auto& line : lines)
      out += line.message + (line.error ? " " + *line.error : "") + "\n";
    return out;
  }

  // First: sockets, timers and the trust of the test's CA need the loop's application.
  QCoreApplication& app = application();
  KamailioFixture kamailio{
      {.users = {{"alice", "alice-" + randomHex(6)}, {"bob", "bob-" + randomHex(6)}}}};
  ScopedTrust trust{kamailio.caFile()};
};

TEST_P(KamailioRequestSenderTest, AnAuthenticatedOptionsPassesTheDigestCheckAndIsRelayed) {
  SippFixture bob({.scenario = "uas_options.xml", .role = SippRole::uas, .timeout = 20s});
  kamailio.registerContact("bob", bob.contactUri("bob"));
  const std::string password = kamailio.user("alice").password;
  auto ua = startAlice(password);

  std::shared_ptr<IncomingResponse> answer;
  EXPECT_EQ(exchange(*ua, SipMethod::OPTIONS, kamailio.addressOf("bob"), &answer),
            (std::vector<std::string>{"authenticated", "response 200"}))
      << kamailio.log();
  ASSERT_NE(answer, nullptr);
  // SIPp's tag: the proxy let the request through to bob.
  EXPECT_NE(answer->to_tag.value_or("").find("SIPpTag01"), std::string::npos);
  EXPECT_FALSE(ua->configuration().password);
  EXPECT_EQ(ua->configuration().realm, kamailio.domain());
  EXPECT_EQ(ua->configuration().ha1, md5Hex("alice:" + kamailio.domain() + ":" + password));

  // A new sender answers from the stored HA1 alone: accepted, then not found (nobody is carol).
  EXPECT_EQ(exchange(*ua, SipMethod::MESSAGE, kamailio.addressOf("carol")),
            (std::vector<std::string>{"authenticated", "response 404"}))
      << kamailio.log();

  const SippResult& result = bob.wait();
  EXPECT_TRUE(result.succeeded()) << result.summary();
  for (const auto& line : lines) {
    EXPECT_EQ(line.message.find(password), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find(*ua->configuration().ha1), std::string::npos) << line.message;
  }
  spin(std::chrono::milliseconds(10));
  ua->stop();
}

TEST_P(KamailioRequestSenderTest, AWrongPasswordIsAnsweredOnceAndTheNextChallengeReachesTheOwner) {
  auto ua = startAlice("not-" + kamailio.user("alice").password);
  EXPECT_EQ(exchange(*ua, SipMethod::OPTIONS, kamailio.addressOf("bob")),
            (std::vector<std::string>{"authenticated", "response 407"}))
      << kamailio.log();
  spin(std::chrono::milliseconds(10));
  ua->stop();
}

INSTANTIATE_TEST_SUITE_P(Carriers, KamailioRequestSenderTest,
                         ::testing::Values(Carrier::tcp, Carrier::wss),
                         [](const ::testing::TestParamInfo<Carrier>& info) {
                           return info.param == Carrier::tcp ? "Tcp" : "Wss";
                         });

}  // namespace
}  // namespace corvane::test
