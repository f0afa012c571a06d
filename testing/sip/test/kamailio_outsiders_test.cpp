// What the demo platform's Kamailio does with requests from outside, proven with SIPp as the
// client (nobody here wrote it): every request from a client is challenged whatever its From,
// an authenticated user cannot speak as someone else, identity headers a client writes are
// replaced by the proxy's own, a request too large to relay safely is refused, a SUBSCRIBE for
// an event package nobody serves is answered by the proxy, and the bindings of one address of
// record are capped.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "proxy_test_support.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/peer_process.h"
#include "quillmarsh/peers/sip_wire.h"
#include "quillmarsh/peers/sipp_fixture.h"
#include "web_socket_sip_channel.h"

namespace quillmarsh::peers::outsiders {
namespace {

using namespace std::chrono_literals;

using proxy_test::argc;
using proxy_test::argv;
using proxy_test::demoProxy;
using proxy_test::kDomain;
using proxy_test::trustingOnly;

std::string domain(const std::string& user) {
  return user + "@" + kDomain;
}

// Ada, authenticated, runs `scenario` towards extension 1002 with the domain and `keys`.
SippOptions adaTo1002(const KamailioFixture& kamailio, std::string scenario,
                      std::vector<std::pair<std::string, std::string>> keys) {
  keys.insert(keys.begin(), {"domain", kDomain});
  return {.scenario = std::move(scenario),
          .role = SippRole::uac,
          .remotePort = kamailio.tcpPort(),
          .service = "1002",
          .credentials = kamailio.user("ada-softphone"),
          .keys = std::move(keys),
          .timeout = 20s};
}

// Counts the requests of `method` in a SIPp message trace.
std::size_t requestsIn(const std::string& trace, const std::string& method) {
  std::size_t count = 0;
  for (std::size_t at = trace.find(method + " sip:"); at != std::string::npos;
       at = trace.find(method + " sip:", at + 1)) {
    if (at == 0 || trace[at - 1] == '\n') ++count;
  }
  return count;
}

// The INVITE a SIPp callee received, from its trace (empty when none came).
std::string inviteIn(const std::string& trace) {
  const std::size_t start = trace.find("\nINVITE sip:");
  if (start == std::string::npos) return {};
  const std::size_t end = trace.find("\r\n\r\n", start);
  return trace.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

// Nothing the outsiders send is relayed or served: an unauthenticated SUBSCRIBE for grace's
// dialog state, INVITEs that name one of the domain's users at another host (or at localhost)
// in their From, an INVITE straight to the conference bridge's own account for an open
// conference: each is challenged (407) before any phone sees it. The one authenticated call
// afterwards is the first and only INVITE grace's phone receives.
TEST(KamailioOutsiders, EveryRequestFromAClientIsChallengedWhateverItsFrom) {
  KamailioFixture kamailio(demoProxy());
  SippFixture grace({.scenario = "uas_call_183_200.xml", .role = SippRole::uas, .timeout = 60s});
  // It must receive nothing: it ends by its time-out.
  SippFixture bridge({.scenario = "uas_call_183_200.xml", .role = SippRole::uas, .timeout = 25s});
  kamailio.registerContact("grace-softphone", grace.contactUri("grace-softphone"));
  kamailio.registerContact("conference-bridge", bridge.contactUri("conference-bridge"));

  struct Case {
    const char* what;
    std::string scenario;
    std::string service;
    std::vector<std::pair<std::string, std::string>> keys;
  };
  const std::string katherine = "\"Katherine Johnson\" <sip:1003@";
  const std::vector<Case> cases = {
      {"a SUBSCRIBE for grace's dialog state from an outside address",
       "uac_unauthenticated_subscribe.xml",
       "1002",
       {{"from", "<sip:mallory@evil.example>"}, {"event", "dialog"}}},
      {"an INVITE to grace as Katherine at another host",
       "uac_unauthenticated_invite.xml",
       "1002",
       {{"from", katherine + "evil.example>"}, {"to", "<sip:1002@" + std::string(kDomain) + ">"}}},
      {"an INVITE to grace as Katherine at localhost",
       "uac_unauthenticated_invite.xml",
       "1002",
       {{"from", katherine + "localhost>"}, {"to", "<sip:1002@" + std::string(kDomain) + ">"}}},
      {"an INVITE to the bridge's own account for conf-1",
       "uac_unauthenticated_invite.xml",
       "conference-bridge",
       {{"from", "<sip:mallory@evil.example>"},
        {"to", "<sip:conf-1@" + std::string(kDomain) + ">"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto keys = c.keys;
    keys.emplace_back("domain", kDomain);
    SippFixture outsider({.scenario = c.scenario,
                          .role = SippRole::uac,
                          .remotePort = kamailio.tcpPort(),
                          .service = c.service,
                          .keys = keys,
                          .timeout = 20s});
    const SippResult& result = outsider.wait();
    EXPECT_TRUE(result.succeeded()) << result.summary() << kamailio.log();
  }

  SippFixture ada(adaTo1002(kamailio, "uac_authenticated_call.xml",
                            {{"from", "<sip:" + domain("ada-softphone") + ">"},
                             {"identity", "<sip:" + domain("ada-softphone") + ">"}}));
  const SippResult& call = ada.wait();
  EXPECT_TRUE(call.succeeded()) << call.summary() << kamailio.log();
  const SippResult& phone = grace.wait();
  EXPECT_TRUE(phone.succeeded()) << phone.summary();
  EXPECT_EQ(requestsIn(phone.messages, "INVITE"), 1u) << phone.messages;
  EXPECT_NE(inviteIn(phone.messages).find("From: \"Ada Lovelace\" <sip:1001@"), std::string::npos)
      << inviteIn(phone.messages);

  kamailio.stop();
  const SippResult& bridged = bridge.wait();
  EXPECT_EQ(requestsIn(bridged.messages, "INVITE"), 0u) << bridged.messages;
}

// Authenticated as ada, a caller that writes another user's address in its From, or one of the
// domain's extensions at another host, is refused (403) before any phone rings.
TEST(KamailioOutsiders, AnAuthenticatedUserCannotCallAsSomeoneElse) {
  KamailioFixture kamailio(demoProxy());
  // It must receive nothing: it ends by its time-out.
  SippFixture grace({.scenario = "uas_call_183_200.xml", .role = SippRole::uas, .timeout = 15s});
  kamailio.registerContact("grace-softphone", grace.contactUri("grace-softphone"));

  for (const std::string& from :
       std::vector<std::string>{"\"Katherine Johnson\" <sip:1003@evil.example>",
                                "\"Katherine Johnson\" <sip:" + domain("katherine-softphone") + ">",
                                "<sip:1003@" + std::string(kDomain) + ">"}) {
    SCOPED_TRACE(from);
    SippFixture ada(
        adaTo1002(kamailio, "uac_authenticated_refused.xml", {{"from", from}, {"identity", from}}));
    const SippResult& result = ada.wait();
    EXPECT_TRUE(result.succeeded()) << result.summary() << kamailio.log();
  }
  kamailio.stop();
  const SippResult& phone = grace.wait();
  EXPECT_EQ(requestsIn(phone.messages, "INVITE"), 0u) << phone.messages;
}

// A P-Asserted-Identity the caller writes (naming Katherine) does not reach the callee: the
// proxy asserts the authenticated caller's own extension and name, once.
TEST(KamailioOutsiders, IdentityHeadersFromAClientAreReplacedByTheProxysOwn) {
  KamailioFixture kamailio(demoProxy());
  SippFixture grace({.scenario = "uas_call_183_200.xml", .role = SippRole::uas, .timeout = 30s});
  kamailio.registerContact("grace-softphone", grace.contactUri("grace-softphone"));

  SippFixture ada(
      adaTo1002(kamailio, "uac_authenticated_call.xml",
                {{"from", "<sip:" + domain("ada-softphone") + ">"},
                 {"identity", "\"Katherine Johnson\" <sip:1003@" + std::string(kDomain) + ">"}}));
  const SippResult& call = ada.wait();
  EXPECT_TRUE(call.succeeded()) << call.summary() << kamailio.log();
  const SippResult& phone = grace.wait();
  ASSERT_TRUE(phone.succeeded()) << phone.summary();
  const std::string invite = inviteIn(phone.messages);
  EXPECT_EQ(invite.find("Katherine"), std::string::npos) << invite;
  const std::string asserted =
      "P-Asserted-Identity: \"Ada Lovelace\" <sip:1001@" + std::string(kDomain) + ">";
  const std::size_t at = invite.find(asserted);
  EXPECT_NE(at, std::string::npos) << invite;
  EXPECT_EQ(invite.find("P-Asserted-Identity", at + 1), std::string::npos) << invite;
}

// A scenario that sends one OPTIONS to [service] with `vias` Via headers (the top one SIPp's
// own) and a Subject of `padding` bytes, and expects 513.
std::filesystem::path oversizedOptions(const RunDirectory& folder, int vias, int padding) {
  std::string extra;
  for (int i = 1; i < vias; ++i) {
    extra += "      Via: SIP/2.0/TCP 192.0.2." + std::to_string(1 + i % 250) + ";branch=z9hG4bK-" +
             std::to_string(i) + "\n";
  }
  const std::string path = (folder.path() / "uac_oversized_options.xml").string();
  std::ofstream(path) << R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="uac_oversized_options">
  <send retrans="500">
    <![CDATA[

      OPTIONS sip:[service]@[domain] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
)" + extra + R"(      Max-Forwards: 70
      From: <sip:mallory@evil.example>;tag=[pid]SIPpTag00[call_number]
      To: <sip:[service]@[domain]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Subject: )" + std::string(static_cast<std::size_t>(padding), 'x') +
                             R"(
      Content-Length: 0

    ]]>
  </send>

  <recv response="100" optional="true">
  </recv>

  <recv response="513">
  </recv>
</scenario>
)";
  return path;
}

// A request of some 20 kB (400 Vias, over UDP), one with a few Vias too many, and one with a 12 kB
// header are refused with 513 Message Too Large: grace's WebSocket phone sees none of them (its
// answer repeating them would outgrow what the proxy reads from a WebSocket and cut her
// connection), and she stays registered.
TEST(KamailioOutsiders, ARequestTooLargeToRelayIsRefused) {
  QCoreApplication app(argc, argv);
  KamailioFixture kamailio(demoProxy());
  WebSocketSipChannel grace(trustingOnly(kamailio.caFile()));
  ASSERT_TRUE(grace.open(kamailio.wssUrl())) << grace.failure().toStdString();
  const SipUser user = kamailio.user("grace-softphone");
  auto registered = sendWithDigest(
      grace,
      {.method = "REGISTER",
       .requestUri = std::string("sip:") + kDomain,
       .from = kamailio.addressOf(user.username),
       .to = kamailio.addressOf(user.username),
       .headers = {{"Contact", "<" + grace.contact(user.username) + ">"}, {"Expires", "600"}}},
      user);
  ASSERT_TRUE(registered.final && registered.final->statusCode() == 200) << kamailio.log();

  struct Case {
    const char* what;
    int vias;
    int padding;
    bool udp;  // SIP over TCP reads at most 16 kB a message; over UDP a datagram holds 64 kB
  };
  for (const Case& c : {Case{"400 Vias over UDP", 400, 0, true}, Case{"9 Vias", 9, 0, false},
                        Case{"a 12 kB header", 1, 12 * 1024, false}}) {
    SCOPED_TRACE(c.what);
    RunDirectory folder("quillmarsh-oversized");
    SippOptions options{.scenario = oversizedOptions(folder, c.vias, c.padding).string(),
                        .role = SippRole::uac,
                        .remotePort = c.udp ? kamailio.udpPort() : kamailio.tcpPort(),
                        .service = "1002",
                        .keys = {{"domain", kDomain}},
                        .timeout = 20s};
    if (c.udp) options.extraArguments = {"-t", "u1", "-buff_size", "262144"};
    SippFixture outsider(options);
    const SippResult& result = outsider.wait();
    EXPECT_TRUE(result.succeeded()) << result.summary() << kamailio.log();
  }
  const auto relayed = grace.receive(200ms);
  EXPECT_FALSE(relayed) << relayed->startLine;
  EXPECT_EQ(kamailio.log().find("greater than buffer size"), std::string::npos) << kamailio.log();
  EXPECT_EQ(kamailio.bindingsOf(user.username).size(), 1u) << kamailio.log();
}

// A SUBSCRIBE for an event package nobody on the platform serves is answered by the proxy with
// 489 Bad Event (naming the dialog package it serves); the device is not bothered with it.
TEST(KamailioOutsiders, ASubscribeForAnEventNobodyServesIsRefusedByTheProxy) {
  KamailioFixture kamailio(demoProxy());
  // It must receive nothing: it ends by its time-out.
  SippFixture grace({.scenario = "uas_call_183_200.xml", .role = SippRole::uas, .timeout = 10s});
  kamailio.registerContact("grace-softphone", grace.contactUri("grace-softphone"));

  for (const char* event : {"message-summary", "presence", "conference"}) {
    SCOPED_TRACE(event);
    SippFixture ada(
        adaTo1002(kamailio, "uac_authenticated_subscribe.xml",
                  {{"from", "<sip:" + domain("ada-softphone") + ">"}, {"event", event}}));
    const SippResult& result = ada.wait();
    EXPECT_TRUE(result.succeeded()) << result.summary() << kamailio.log();
  }
  kamailio.stop();
  const SippResult& phone = grace.wait();
  EXPECT_EQ(requestsIn(phone.messages, "SUBSCRIBE"), 0u) << phone.messages;
}

// A REGISTER of grace's with `contacts` Contact headers of its own, answered `expected`.
std::filesystem::path registerScenario(const RunDirectory& folder, int first, int contacts,
                                       int expected) {
  std::string lines;
  for (int i = first; i < first + contacts; ++i) {
    lines += "      Contact: <sip:grace-softphone@127.0.0.1:" + std::to_string(20000 + i) +
             ";transport=tcp>\n";
  }
  const std::string path =
      (folder.path() / ("uac_register_" + std::to_string(first) + ".xml")).string();
  const std::string head = R"(
      REGISTER sip:[domain] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      Max-Forwards: 70
      From: <sip:grace-softphone@[domain]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:grace-softphone@[domain]>
      Call-ID: [call_id]
)";
  std::ofstream(path) << R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<!DOCTYPE scenario SYSTEM "sipp.dtd">
<scenario name="uac_register_contacts">
  <send retrans="500">
    <![CDATA[
)" + head + "      CSeq: 1 REGISTER\n" +
                             lines + R"(      Expires: 600
      Content-Length: 0

    ]]>
  </send>

  <recv response="401" auth="true">
  </recv>

  <send retrans="500">
    <![CDATA[
)" + head + "      CSeq: 2 REGISTER\n" +
                             lines + R"(      Expires: 600
      [authentication]
      Content-Length: 0

    ]]>
  </send>

  <recv response=")" + std::to_string(expected) +
                             R"(">
  </recv>
</scenario>
)";
  return path;
}

// An address of record holds at most 10 bindings: a REGISTER with 11 contacts is refused (503)
// and binds none of them; 10 are taken, and one more after them is refused.
TEST(KamailioOutsiders, AnAddressOfRecordKeepsAtMostTenBindings) {
  KamailioFixture kamailio(demoProxy());
  RunDirectory folder("quillmarsh-register");
  struct Case {
    const char* what;
    int first;
    int contacts;
    int expected;
    std::size_t bound;
  };
  for (const Case& c : {Case{"eleven at once", 0, 11, 503, 0}, Case{"ten", 100, 10, 200, 10},
                        Case{"one more", 200, 1, 503, 10}}) {
    SCOPED_TRACE(c.what);
    SippFixture grace(
        {.scenario = registerScenario(folder, c.first, c.contacts, c.expected).string(),
         .role = SippRole::uac,
         .remotePort = kamailio.tcpPort(),
         .credentials = kamailio.user("grace-softphone"),
         .keys = {{"domain", kDomain}},
         .timeout = 20s});
    const SippResult& result = grace.wait();
    EXPECT_TRUE(result.succeeded()) << result.summary() << kamailio.log();
    // The registrar lists them in one Contact header, separated by commas.
    std::size_t bound = 0;
    for (const std::string& contacts : kamailio.bindingsOf("grace-softphone")) {
      for (std::size_t at = contacts.find("<sip:"); at != std::string::npos;
           at = contacts.find("<sip:", at + 1)) {
        ++bound;
      }
    }
    EXPECT_EQ(bound, c.bound);
  }
}

}  // namespace
}  // namespace quillmarsh::peers::outsiders
