// What the demo platform's Kamailio does when a phone goes away without un-registering (its
// process killed, its network gone): the binding goes with the phone's connection, and the
// extension's idle state is withdrawn, so that watchers stop showing it as available. The phone
// is SIPp over TCP (nobody here wrote it); the watcher speaks SIP over a secure WebSocket, as the
// program does.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

#include <csignal>
#include <functional>
#include <optional>
#include <string>

#include <signal.h>

#include "proxy_test_support.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sip_wire.h"
#include "quillmarsh/peers/sipp_fixture.h"
#include "web_socket_sip_channel.h"

namespace quillmarsh::peers::gone_phone {
namespace {

using namespace std::chrono_literals;

using proxy_test::argc;
using proxy_test::argv;
using proxy_test::kDomain;
using proxy_test::notifyWhere;
using proxy_test::trustingOnly;

// Grace's phone registers (her extension turns idle for a watcher of 1002) and is killed: within
// seconds the watcher is told there is no state for 1002 any more, and the registrar soon holds
// no binding of hers.
TEST(KamailioGonePhone, APhoneWhoseConnectionClosedIsWithdrawn) {
  QCoreApplication app(argc, argv);
  KamailioOptions options;
  options.domain = kDomain;
  options.users = {{"ada-softphone", "ada-" + randomHex(6)},
                   {"grace-softphone", "grace-" + randomHex(6)}};
  options.extensions = {{"1001", "ada-softphone"}, {"1002", "grace-softphone"}};
  options.identities = {{"ada-softphone", "1001", "Ada Lovelace"},
                        {"grace-softphone", "1002", "Grace Hopper"}};
  options.presence = true;
  options.authenticateAll = true;
  KamailioFixture kamailio(options);

  WebSocketSipChannel ada(trustingOnly(kamailio.caFile()));
  ASSERT_TRUE(ada.open(kamailio.wssUrl())) << ada.failure().toStdString();
  const std::string presentity = "sip:1002@" + std::string(kDomain);
  const SipUser& watcher = kamailio.user("ada-softphone");
  auto subscribed = proxy_test::subscribeToDialog(ada, kamailio, watcher, presentity);
  ASSERT_TRUE(subscribed.final && subscribed.final->statusCode() / 100 == 2) << kamailio.log();

  const auto idle = [&](const SipMessage& notify) {
    return notify.body.find("entity=\"" + presentity + "\"") != std::string::npos &&
           notify.body.find("<dialog ") != std::string::npos;
  };
  std::string seen;
  SippFixture grace({.scenario = "uac_register_and_stay.xml",
                     .role = SippRole::uac,
                     .remotePort = kamailio.tcpPort(),
                     .credentials = kamailio.user("grace-softphone"),
                     .keys = {{"user", "grace-softphone"}, {"domain", kDomain}},
                     .timeout = 120s});
  ASSERT_TRUE(notifyWhere(ada, idle, 15s, seen))
      << "1002 did not turn idle once grace's phone registered; seen:\n"
      << seen << kamailio.log();
  ASSERT_EQ(kamailio.bindingsOf("grace-softphone").size(), 1u);

  ASSERT_EQ(::kill(grace.pid(), SIGKILL), 0);
  const auto withdrawn = notifyWhere(
      ada, [&](const SipMessage& notify) { return !idle(notify); }, 20s, seen);
  EXPECT_TRUE(withdrawn) << "1002 is still published idle after grace's phone went away; seen:\n"
                         << seen << kamailio.log();
  if (withdrawn) {
    EXPECT_EQ(withdrawn->body.find("<dialog "), std::string::npos) << withdrawn->body;
  }
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return kamailio.bindingsOf("grace-softphone").empty(); }, 40000))
      << "grace's binding outlived her phone's connection";
}

}  // namespace
}  // namespace quillmarsh::peers::gone_phone
