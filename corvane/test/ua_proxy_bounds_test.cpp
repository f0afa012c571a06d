// What one request can do to a phone registered on a real proxy: a private Kamailio, whose
// WebSocket reader takes frames of 16 KiB at most, relays requests from a sender (SIPp over UDP,
// which carries up to 64 KiB) to the phone over WSS. However large the request, the phone keeps
// its connection and its registration: it refuses a request past its bounds with 513 Message Too
// Large, and sends no answer larger than the proxy reads. A SUBSCRIBE for an event package the
// phone does not serve is answered 489 Bad Event with the packages it does serve.
#include <corvane/event_manager/register_events.h>
#include <corvane/event_manager/transport_events.h>
#include <corvane/registrator.h>
#include <corvane/transports/web_socket.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>

#include "core_test_support.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sipp_fixture.h"
#include "sipp_test_support.h"
#include "support/scoped_trust.h"
#include "ua_test_support.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::KamailioFixture;
using quillmarsh::peers::SippFixture;

// A SIPp scenario that sends one request outside any dialog to the user through the proxy, with
// `extraLines` after its own Via, and waits for `expected` (after an optional 100). With
// `allowEvents`, the answer must carry an Allow-Events line of that value.
std::string scenarioText(const std::string& method, const std::string& extraLines, int expected,
                         const std::string& allowEvents = {}) {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n"
      "<!DOCTYPE scenario SYSTEM \"sipp.dtd\">\n"
      "<scenario name=\"one_request\">\n"
      "  <send retrans=\"500\">\n    <![CDATA[\n\n" +
      method + " sip:[service]@[domain] SIP/2.0\n" +
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" + extraLines +
      "Max-Forwards: 70\n"
      "From: <sip:sender@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
      "To: <sip:[service]@[domain]>\n"
      "Call-ID: [call_id]\n"
      "CSeq: 1 " +
      method +
      "\n"
      "Contact: <sip:sender@[local_ip]:[local_port];transport=[transport]>\n" +
      (method == "SUBSCRIBE" ? "Event: presence\nExpires: 60\n" : "") +
      "Content-Length: 0\n\n    ]]>\n  </send>\n"
      "  <recv response=\"100\" optional=\"true\"/>\n"
      "  <recv response=\"" +
      std::to_string(expected) + "\"";
  if (allowEvents.empty()) return text + "/>\n</scenario>\n";
  return text + ">\n    <action>\n      <ereg regexp=\"^ *" + allowEvents +
         " *$\" search_in=\"hdr\" header=\"Allow-Events:\" check_it=\"true\" assign_to=\"1\"/>\n"
         "    </action>\n  </recv>\n  <Reference variables=\"1\"/>\n</scenario>\n";
}

std::string repeated(int count, const std::function<std::string(int)>& line) {
  std::string out;
  for (int i = 0; i < count; ++i) out += line(i) + "\n";
  return out;
}

struct BoundsCase {
  std::string name;
  std::string method;
  std::string extraLines;
  // What the sender receives: the phone's answer, or the proxy's 408 when the phone sent none.
  int expected;
  std::string allowEvents = {};
};

void PrintTo(const BoundsCase& c, std::ostream* out) {
  *out << c.name;
}

class ProxiedRequestTest : public CapturedLog, public ::testing::WithParamInterface<BoundsCase> {
 protected:
  static std::filesystem::path relayTemplate() {
    return std::filesystem::path(CORVANE_TEST_DATA) / "kamailio_relay.cfg";
  }

  // Sends one request of the scenario from SIPp over UDP through the proxy; SIPp's result.
  quillmarsh::peers::SippResult sendThroughTheProxy(const KamailioFixture& kamailio,
                                                    const std::string& scenario) {
    const std::filesystem::path file = std::filesystem::path(scenarios_.path().toStdString()) /
                                       ("scenario" + std::to_string(++sent_) + ".xml");
    std::ofstream(file) << scenario;
    SippFixture sender({.scenario = file.string(),
                        .role = quillmarsh::peers::SippRole::uac,
                        .remotePort = kamailio.tcpPort(),
                        .service = "alice",
                        .keys = {{"domain", kamailio.domain()}},
                        .extraArguments = {"-t", "u1"},
                        .timeout = 20s});
    return finishSipp(sender);
  }

  QTemporaryDir scenarios_;
  int sent_ = 0;
};

TEST_P(ProxiedRequestTest, ThePhoneStaysOnItsProxyWhateverOneRequestHolds) {
  const BoundsCase& c = GetParam();
  application();
  KamailioFixture kamailio(quillmarsh::peers::KamailioOptions{.templateFile = relayTemplate()});
  ScopedTrust trust(kamailio.caFile());

  Settings given;
  given.sockets = SocketList{std::make_shared<SIPUAWebSocket>(kamailio.wssUrl())};
  given.uri = URI::parse(kamailio.addressOf("alice"));
  given.transport_type = TransportType::WS;
  given.password = "alice-secret";
  auto ua = std::make_shared<UA>(given);
  auto registrator = Registrator::create(*ua);
  ua->setRegistrator(registrator);
  int disconnects = 0;
  int unregistered = 0;
  ua->on<EventSocketDisconnected>([&](const EventSocketDisconnected&) { ++disconnects; });
  ua->on<EventUnregister>([&](const EventUnregister&) { ++unregistered; });
  ua->on<EventRegistrationFailed>([&](const EventRegistrationFailed&) { ++unregistered; });
  ua->start();
  ASSERT_TRUE(waitFor([&] { return registrator->isRegistered(); }, 10s)) << kamailio.log();

  const auto result =
      sendThroughTheProxy(kamailio, scenarioText(c.method, c.extraLines, c.expected, c.allowEvents));
  EXPECT_TRUE(result.succeeded()) << result.summary() << result.messages.substr(0, 4000);

  // The phone is still on its proxy, reachable by the next request.
  const auto next = sendThroughTheProxy(kamailio, scenarioText("OPTIONS", "", 200));
  EXPECT_TRUE(next.succeeded()) << next.summary() << kamailio.log();
  EXPECT_EQ(disconnects, 0) << kamailio.log();
  EXPECT_EQ(unregistered, 0);
  EXPECT_TRUE(registrator->isRegistered());
  EXPECT_TRUE(kamailio.log().find("buffer overrun") == std::string::npos) << kamailio.log();

  ua->stop();
  waitFor([&] { return !ua->isConnected(); }, 5s);
  ua.reset();
  spin(10ms);
}

const auto kHops = [](int count, std::size_t width) {
  return repeated(count, [width](int i) {
    std::string via = "Via: SIP/2.0/UDP 192.0.2." + std::to_string(i % 250 + 1) +
                      ":5060;branch=z9hG4bKhop" + std::to_string(i);
    if (via.size() < width) via += ";x=" + std::string(width - via.size(), 'h');
    return via;
  });
};

INSTANTIATE_TEST_SUITE_P(
    Bounds, ProxiedRequestTest,
    ::testing::Values(
        // 300 Via lines (16 kB): refused, and its 513, which must repeat every Via line, would
        // be larger than the proxy reads: the phone sends nothing and the proxy answers 408.
        BoundsCase{"AFloodOfViaLines", "OPTIONS", kHops(300, 0), 408},
        // Past the header-line bound with little text: 513.
        BoundsCase{"TooManyHeaderLines", "OPTIONS",
                   repeated(300, [](int i) { return "X-Filler-" + std::to_string(i) + ": x"; }),
                   513},
        // Past the size bound in one line: 513 (the answer is small).
        BoundsCase{"TooManyBytes", "OPTIONS", "X-Padding: " + std::string(40000, 'p') + "\n",
                   513},
        // Within the bounds, but its answer would repeat 18 kB of Via lines: not sent.
        BoundsCase{"AnAnswerLargerThanTheProxyReads", "OPTIONS", kHops(120, 150), 408},
        // Within every bound: answered as ever, every Via line repeated.
        BoundsCase{"ManyHopsWithinTheBounds", "OPTIONS", kHops(100, 0), 200},
        BoundsCase{"SubscribeForAPackageNotServed", "SUBSCRIBE", "", 489, "refer"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::test
