// What the demo platform's Kamailio publishes around a blind transfer, proven with baresip as the
// three phones (nobody here wrote it) and a watcher over the secure WebSocket as the program
// subscribes: the transferee's referred call goes through, and once Ada has transferred her call
// with Grace to Katherine and hung up, Ada's extension shows no call and Katherine's shows the
// call she is on with Grace; every state on the way is written as a watcher reads it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <optional>
#include <string>

#include "proxy_test_support.h"
#include "quillmarsh/peers/baresip_fixture.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/peer_process.h"
#include "quillmarsh/peers/sip_wire.h"
#include "web_socket_sip_channel.h"

namespace quillmarsh::peers::blind_transfer {
namespace {

using namespace std::chrono_literals;

using proxy_test::argc;
using proxy_test::argv;
using proxy_test::demoProxy;
using proxy_test::kDomain;
using proxy_test::notifyWhere;
using proxy_test::subscribeToDialog;
using proxy_test::trustingOnly;

bool hasLiveDialog(const std::string& body) {
  for (const char* state : {">trying<", ">proceeding<", ">early<", ">confirmed<"}) {
    if (body.find(state) != std::string::npos) return true;
  }
  return false;
}

// How long one step of a call between baresip phones through the proxy may take on a loaded
// machine (an answer, a referred call placed and answered).
constexpr int kCallStep = 30000;

// Ada calls 1002 and Grace answers; Ada blind-transfers Grace to 1003, Grace's phone calls
// Katherine, who answers, and Ada's call ends. The watcher subscribed to 1001 and 1003 must then
// learn that 1003 is on a call and that 1001 is on none, while Grace and Katherine still talk.
TEST(KamailioBlindTransfer, PublishesTheTransferorIdleAndTheTransferTargetBusy) {
  QCoreApplication app(argc, argv);
  KamailioOptions options = demoProxy();
  options.doNotDisturb = true;
  KamailioFixture kamailio(options);

  WebSocketSipChannel watcher(trustingOnly(kamailio.caFile()));
  ASSERT_TRUE(watcher.open(kamailio.wssUrl())) << watcher.failure().toStdString();
  const SipUser& watcherUser = kamailio.user("conference-bridge");
  const std::string ada1001 = "sip:1001@" + std::string(kDomain);
  const std::string katherine1003 = "sip:1003@" + std::string(kDomain);
  for (const std::string& presentity : {ada1001, katherine1003}) {
    auto subscribed = subscribeToDialog(watcher, kamailio, watcherUser, presentity);
    ASSERT_TRUE(subscribed.final && subscribed.final->statusCode() / 100 == 2) << presentity << "\n"
                                                                               << kamailio.log();
    // Its first NOTIFY before the next SUBSCRIBE, whose answer it would otherwise precede.
    std::string first;
    ASSERT_TRUE(notifyWhere(
        watcher, [](const SipMessage&) { return true; }, 10s, first))
        << "no NOTIFY for the subscription to " << presentity << "\n"
        << kamailio.log();
  }
  const auto of = [](const std::string& entity) {
    return [entity](const SipMessage& notify) {
      return notify.body.find("entity=\"" + entity + "\"") != std::string::npos;
    };
  };
  std::string seen;

  BaresipFixture ada({.user = kamailio.user("ada-softphone"),
                      .domain = kamailio.domain(),
                      .proxyPort = kamailio.udpPort(),
                      .toneFrequency = 440});
  BaresipFixture grace({.user = kamailio.user("grace-softphone"),
                        .domain = kamailio.domain(),
                        .proxyPort = kamailio.udpPort(),
                        .toneFrequency = 660});
  BaresipFixture katherine({.user = kamailio.user("katherine-softphone"),
                            .domain = kamailio.domain(),
                            .proxyPort = kamailio.udpPort(),
                            .toneFrequency = 880});
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return ada.logHas("binding") && grace.logHas("binding") && katherine.logHas("binding");
      },
      kCallStep))
      << ada.log() << grace.log() << katherine.log();

  ASSERT_TRUE(ada.command("dial", "sip:1002@" + std::string(kDomain))) << ada.log();
  auto adaBusy = notifyWhere(
      watcher,
      [&](const SipMessage& n) {
        return of(ada1001)(n) && n.body.find(">confirmed<") != std::string::npos;
      },
      std::chrono::milliseconds(kCallStep), seen);
  ASSERT_TRUE(adaBusy) << "1001 never showed its call with 1002; seen:\n"
                       << seen << ada.log() << grace.log() << kamailio.log();

  const std::size_t katherineFrom = katherine.logSize();
  ASSERT_TRUE(ada.command("transfer", "sip:1003@" + std::string(kDomain))) << ada.log();
  // Katherine's phone has answered Grace's referred call. Baresip places it from the address it
  // was called at (From: sip:1002@domain, Grace's own extension), authenticated as Grace.
  ASSERT_TRUE(QTest::qWaitFor([&] { return katherine.logHas("Call established", katherineFrom); },
                              kCallStep))
      << ada.log() << grace.log() << katherine.log() << kamailio.log();

  auto katherineBusy = notifyWhere(
      watcher,
      [&](const SipMessage& n) {
        return of(katherine1003)(n) && n.body.find(">confirmed<") != std::string::npos;
      },
      20s, seen);
  EXPECT_TRUE(katherineBusy) << "1003 is not shown on the call she took from the transfer; seen:\n"
                             << seen << kamailio.log();

  auto adaIdle = notifyWhere(
      watcher, [&](const SipMessage& n) { return of(ada1001)(n) && !hasLiveDialog(n.body); }, 20s,
      seen);
  EXPECT_TRUE(adaIdle) << "1001 is still shown on a call after transferring it; seen:\n"
                       << seen << ada.log() << kamailio.log();
  // Every dialog state is one of the lower-case words a watcher reads (a call being set up is
  // "trying"): none is written otherwise.
  for (const char* written :
       {">Trying<", ">Proceeding<", ">Early<", ">Confirmed<", ">Terminated<"}) {
    EXPECT_EQ(seen.find(written), std::string::npos) << written << " in:\n" << seen;
  }
}

}  // namespace
}  // namespace quillmarsh::peers::blind_transfer
