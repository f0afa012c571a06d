// What the private Kamailio does for a platform's users, proven with real clients: baresip
// registered as the users' devices over UDP, and a watcher or callee speaking SIP over a secure
// WebSocket as the program does. Dialog presence served by Kamailio's own presence modules,
// calls to a user on Do not disturb refused, caller IDs presented as extension and name.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTest>

#include <functional>
#include <future>
#include <optional>
#include <string>

#include "quillmarsh/peers/baresip_fixture.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/sip_wire.h"
#include "proxy_test_support.h"
#include "web_socket_sip_channel.h"

namespace quillmarsh::peers {
namespace {

using namespace std::chrono_literals;

using proxy_test::answerTo;
using proxy_test::argc;
using proxy_test::argv;
using proxy_test::kDomain;
using proxy_test::notifyWhere;
using proxy_test::trustingOnly;

KamailioOptions platform() {
  KamailioOptions options;
  options.domain = kDomain;
  options.users = {{"ada-softphone", "ada-" + randomHex(6)},
                   {"grace-softphone", "grace-" + randomHex(6)},
                   {"carol-softphone", "carol-" + randomHex(6)}};
  options.extensions = {
      {"1001", "ada-softphone"}, {"1002", "grace-softphone"}, {"1003", "carol-softphone"}};
  options.identities = {{"ada-softphone", "1001", "Ada Lovelace"},
                        {"grace-softphone", "1002", "Grace Hopper"},
                        {"carol-softphone", "1003", "Carol Shaw"}};
  return options;
}

// A WebSocket client registered as one of the users.
struct WebSocketUser {
  WebSocketUser(const KamailioFixture& kamailio, const std::string& username)
      : channel(trustingOnly(kamailio.caFile())), user(kamailio.user(username)) {
    if (!channel.open(kamailio.wssUrl())) {
      ADD_FAILURE() << "no WSS connection: " << channel.failure().toStdString();
      return;
    }
    auto registered = sendWithDigest(channel,
                                     {.method = "REGISTER",
                                      .requestUri = "sip:" + kamailio.domain(),
                                      .from = kamailio.addressOf(username),
                                      .to = kamailio.addressOf(username),
                                      .headers = {{"Contact", "<" + contact() + ">"},
                                                  {"Expires", "600"}}},
                                     user);
    ok = registered.final && registered.final->statusCode() == 200;
    if (!ok) ADD_FAILURE() << username << " did not register: " << kamailio.log();
  }
  std::string contact() const { return channel.contact(user.username); }

  WebSocketSipChannel channel;
  SipUser user;
  bool ok = false;
};

bool hasLiveDialog(const std::string& body) {
  for (const char* state : {">trying<", ">proceeding<", ">early<", ">confirmed<"}) {
    if (body.find(state) != std::string::npos) return true;
  }
  return false;
}

// Turns the event loop until `done` or `limit`.
bool waitFor(const std::function<bool()>& done, int limit = 15000) {
  return QTest::qWaitFor(done, limit);
}

// How long one step of a call between two baresip phones through the proxy may take on a loaded
// machine (an answer, a ringing phone's auto-answer).
constexpr int kCallStep = 30000;

// A watcher subscribed to 1002's dialog event learns nothing while grace's device is not
// registered, an idle state once it is, a call in progress while another user's phone calls
// 1002 and grace's answers, and idle again after the hang-up: every document is dialog-info for
// the entity sip:1002@domain, as the program reads it.
TEST(KamailioPresence, ServesTheDialogStateOfAnExtensionAsItsDeviceRegistersAndCalls) {
  QCoreApplication app(argc, argv);
  KamailioOptions options = platform();
  options.presence = true;
  KamailioFixture kamailio(options);
  WebSocketUser ada(kamailio, "ada-softphone");
  ASSERT_TRUE(ada.ok);

  const std::string presentity = "sip:1002@" + kamailio.domain();
  auto subscribed = sendWithDigest(ada.channel,
                                   {.method = "SUBSCRIBE",
                                    .requestUri = presentity,
                                    .from = kamailio.addressOf("ada-softphone"),
                                    .to = presentity,
                                    // As the program's: a GRUU, which names no transport.
                                    .headers = {{"Contact", "<sip:ada-softphone@" +
                                                                kamailio.domain() +
                                                                ";gr=urn:uuid:" + randomHex(8) +
                                                                ">"},
                                                {"Event", "dialog"},
                                                {"Accept", "application/dialog-info+xml"},
                                                {"Expires", "600"}}},
                                   ada.user);
  ASSERT_TRUE(subscribed.final) << kamailio.log();
  ASSERT_EQ(subscribed.final->statusCode() / 100, 2)
      << subscribed.final->startLine << "\n" << kamailio.log();

  std::string seen;
  // Not registered: the first NOTIFY carries no dialog state at all.
  auto first = notifyWhere(ada.channel, [](const SipMessage&) { return true; }, 10s, seen);
  ASSERT_TRUE(first) << "no NOTIFY for the new subscription\n" << kamailio.log();
  EXPECT_EQ(first->header("Event").value_or(""), "dialog");
  EXPECT_EQ(first->header("Subscription-State").value_or("").rfind("active", 0), 0u)
      << first->header("Subscription-State").value_or("(none)");
  EXPECT_EQ(first->body.find("<dialog "), std::string::npos) << first->body;

  const auto forEntity = [&](const SipMessage& notify) {
    return notify.header("Content-Type").value_or("") == "application/dialog-info+xml" &&
           notify.body.find("entity=\"" + presentity + "\"") != std::string::npos;
  };

  BaresipFixture grace({.user = kamailio.user("grace-softphone"),
                        .domain = kamailio.domain(),
                        .proxyPort = kamailio.udpPort(),
                        .toneFrequency = 660});
  auto idle = notifyWhere(
      ada.channel, [&](const SipMessage& n) { return forEntity(n) && !hasLiveDialog(n.body); },
      15s, seen);
  ASSERT_TRUE(idle) << "no idle state once grace's device registered; seen:\n"
                    << seen << grace.log() << kamailio.log();
  EXPECT_NE(idle->body.find("<dialog "), std::string::npos) << idle->body;

  BaresipFixture carol({.user = kamailio.user("carol-softphone"),
                        .domain = kamailio.domain(),
                        .proxyPort = kamailio.udpPort(),
                        .toneFrequency = 880});
  ASSERT_TRUE(waitFor([&] { return carol.logHas("binding"); })) << carol.log();
  ASSERT_TRUE(carol.command("dial", presentity)) << carol.log();
  auto busy = notifyWhere(
      ada.channel,
      [&](const SipMessage& n) {
        return forEntity(n) && n.body.find(">confirmed<") != std::string::npos;
      },
      20s, seen);
  ASSERT_TRUE(busy) << "no confirmed dialog while carol's call to 1002 is up; seen:\n"
                    << seen << carol.log() << grace.log() << kamailio.log();

  ASSERT_TRUE(carol.command("hangup")) << carol.log();
  auto after = notifyWhere(
      ada.channel, [&](const SipMessage& n) { return forEntity(n) && !hasLiveDialog(n.body); },
      15s, seen);
  EXPECT_TRUE(after) << "1002 did not turn idle after the hang-up; seen:\n" << seen;
}

// Devices publish nothing themselves: the proxy is the only source of dialog state.
TEST(KamailioPresence, RefusesAPublishFromAUsersDevice) {
  KamailioOptions options = platform();
  options.presence = true;
  KamailioFixture kamailio(options);
  SipTcpClient channel(kamailio.tcpPort(), 2s);
  const std::string presentity = "sip:1002@" + kamailio.domain();
  auto published = sendWithDigest(
      channel,
      {.method = "PUBLISH",
       .requestUri = presentity,
       .from = kamailio.addressOf("grace-softphone"),
       .to = presentity,
       .headers = {{"Event", "dialog"},
                   {"Expires", "600"},
                   {"Content-Type", "application/dialog-info+xml"}},
       .body = "<?xml version=\"1.0\"?><dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" "
               "version=\"0\" state=\"full\" entity=\"" +
               presentity + "\"/>"},
      kamailio.user("grace-softphone"));
  ASSERT_TRUE(published.final) << kamailio.log();
  EXPECT_EQ(published.final->statusCode(), 403) << published.final->startLine;
}

// A user on Do not disturb is not rung: the caller (a real phone) gets 486 Busy Here and the
// callee's phone sees no INVITE; taken off, the next call rings and is answered.
TEST(KamailioDoNotDisturb, RefusesACallToAUserOnDoNotDisturbWithoutRingingItsDevice) {
  QCoreApplication app(argc, argv);
  KamailioOptions options = platform();
  options.doNotDisturb = true;
  options.udp = true;
  KamailioFixture kamailio(options);
  BaresipFixture grace({.user = kamailio.user("grace-softphone"),
                        .domain = kamailio.domain(),
                        .proxyPort = kamailio.udpPort(),
                        .toneFrequency = 660});
  BaresipFixture carol({.user = kamailio.user("carol-softphone"),
                        .domain = kamailio.domain(),
                        .proxyPort = kamailio.udpPort(),
                        .toneFrequency = 880});
  ASSERT_TRUE(waitFor([&] { return grace.logHas("binding") && carol.logHas("binding"); }))
      << grace.log() << carol.log();

  kamailio.setDoNotDisturb("grace-softphone", true);
  const std::size_t graceBefore = grace.logSize();
  const std::size_t carolBefore = carol.logSize();
  ASSERT_TRUE(carol.command("dial", "sip:1002@" + kamailio.domain())) << carol.log();
  // The reason phrase, not the bare code: "486" also turns up in ports and tags, before any
  // answer came.
  EXPECT_TRUE(waitFor([&] { return carol.logHas("486 Busy Here", carolBefore); }, kCallStep))
      << "the caller did not get 486 Busy Here:\n" << carol.log() << kamailio.log();
  EXPECT_TRUE(waitFor(
      [&] {
        return kamailio.log().find("do-not-disturb refuses a call to grace-softphone") !=
               std::string::npos;
      },
      kCallStep))
      << kamailio.log();

  kamailio.setDoNotDisturb("grace-softphone", false);
  const std::size_t carolAgain = carol.logSize();
  ASSERT_TRUE(carol.command("dial", "sip:1002@" + kamailio.domain())) << carol.log();
  EXPECT_TRUE(waitFor([&] { return carol.logHas("Call established", carolAgain); }, kCallStep))
      << "off Do not disturb, the call was not answered:\n"
      << carol.log().substr(carolAgain) << grace.log();
  // Grace's phone (which answers at once) has answered one call since Do not disturb was set:
  // the second. Had the proxy passed the first on as well, that INVITE came before the second's.
  // (The caller shows as carol's extension, 1003: the proxy presents caller IDs that way.)
  const std::string graceSince = grace.log().substr(graceBefore);
  std::size_t incoming = 0;
  for (auto at = graceSince.find("answering call on line"); at != std::string::npos;
       at = graceSince.find("answering call on line", at + 1))
    ++incoming;
  EXPECT_EQ(incoming, 1u) << "grace's phone was rung while on Do not disturb:\n" << graceSince;
  ASSERT_TRUE(carol.command("hangup"));
}

// A call from a user's device reaches the callee from the user's extension with the user's name
// ("Grace Hopper" <sip:1002@domain>); the caller's own dialog keeps its From (restored in the
// answer), so both sides stay in one dialog.
TEST(KamailioCallerIds, ACallFromAUsersDeviceShowsItsExtensionAndName) {
  QCoreApplication app(argc, argv);
  KamailioFixture kamailio(platform());
  WebSocketUser ada(kamailio, "ada-softphone");
  ASSERT_TRUE(ada.ok);

  SipTcpClient grace(kamailio.tcpPort(), 2s);
  const std::string graceFrom = kamailio.addressOf("grace-softphone");
  auto graceCall = std::async(std::launch::async, [&] {
    return sendWithDigest(grace,
                          {.method = "INVITE",
                           .requestUri = "sip:1001@" + kamailio.domain(),
                           .from = graceFrom,
                           .to = "sip:1001@" + kamailio.domain(),
                           .headers = {{"Contact", "<sip:grace-softphone@" + grace.viaSentBy() +
                                                       ";transport=tcp>"}}},
                          kamailio.user("grace-softphone"), 10s);
  });

  std::optional<SipMessage> invite;
  ASSERT_TRUE(waitFor([&] {
    auto message = ada.channel.receive(100ms);
    if (message && !message->isResponse() && message->method() == "INVITE") invite = message;
    return invite.has_value();
  })) << kamailio.log();
  const std::string from = invite->header("From").value_or("");
  EXPECT_EQ(from.rfind("\"Grace Hopper\" <sip:1002@" + std::string(kDomain) + ">", 0), 0u)
      << from;
  ada.channel.send(answerTo(*invite, 486, "Busy Here"));

  ASSERT_TRUE(waitFor([&] {
    return graceCall.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  const auto reply = graceCall.get().final;
  ASSERT_TRUE(reply) << kamailio.log();
  EXPECT_EQ(reply->statusCode(), 486) << reply->startLine;
  EXPECT_NE(reply->header("From").value_or("").find(graceFrom), std::string::npos)
      << "the caller's From was not restored: " << reply->header("From").value_or("");
}

}  // namespace
}  // namespace quillmarsh::peers
