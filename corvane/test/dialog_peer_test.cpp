// The registrator and the subscriber against real peers: a private Kamailio over WSS with digest
// authentication, and a SIPp notifier of the "dialog" event package over TCP; and a carrier
// gateway's call (SIPp) reaching the registered device through Kamailio. Real clock, short
// bounded waits.
#include <corvane/event_manager/call_events.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/event_manager/register_events.h>
#include <corvane/event_manager/subscriber_events.h>
#include <corvane/event_manager/transport_events.h>
#include <corvane/registrator.h>
#include <corvane/subscriber.h>
#include <corvane/transports/tcp_socket.h>
#include <corvane/transports/web_socket.h>

#include <gtest/gtest.h>

#include "core_test_support.h"
#include "quillmarsh/peers/sipp_fixture.h"
#include "sipp_test_support.h"
#include "ua_test_support.h"
#include "web_socket_servers.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using quillmarsh::peers::KamailioFixture;

// Event names in the order in which the handlers appended them. Tests compare the whole list where
// the exact sequence matters, and use count() where other events may come in between.
struct Recorded {
  std::vector<std::string> names;
  int count(const std::string& name) const {
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
};

using KamailioRegistrationTest = CapturedLog;

// One UA and one registrator go through the whole sequence, so the last registration has to come
// from the stack's own recovery and not from objects made anew.
TEST_F(KamailioRegistrationTest, TheDeviceRegistersRefreshesDeRegistersAndComesBackAfterARestart) {
  application();
  // Held by pointer because the server is destroyed in the middle of the test and a second one is
  // built in its place.
  auto kamailio = std::make_unique<KamailioFixture>(quillmarsh::peers::KamailioOptions{
      .users = {{"alice", "alice-reg-secret"}}, .defines = {"WITH_SHORT_REGISTRATIONS"}});
  // Kept apart, since the first fixture no longer exists when its port is needed for the restart.
  const std::uint16_t wssPort = kamailio->wssPort();
  auto trust = std::make_unique<ScopedTrust>(kamailio->caFile());
  // A copy of the first server's certificate, to be joined with the second server's after the
  // restart.
  auto anchors = QSslCertificate::fromPath(QString::fromStdString(kamailio->caFile().string()));

  Settings given;
  given.sockets = SocketList{std::make_shared<SIPUAWebSocket>(kamailio->wssUrl())};
  given.uri = URI::parse(kamailio->addressOf("alice"));
  given.transport_type = TransportType::WS;
  given.password = "alice-reg-secret";
  // Short enough for a refresh to fall within the test.
  given.register_expires = 10;
  auto ua = std::make_shared<UA>(given);
  auto registrator = Registrator::create(*ua);
  // The registrator and the handlers are in place before start(), so the first registration goes
  // through this registrator and is recorded.
  ua->setRegistrator(registrator);

  Recorded events;
  ua->on<EventRegistered>([&](const EventRegistered&) { events.names.push_back("registered"); });
  ua->on<EventUnregister>([&](const EventUnregister&) { events.names.push_back("unregister"); });
  ua->on<EventRegistrationFailed>([&](const EventRegistrationFailed& e) {
    events.names.push_back("failed " + (e.cause ? e.cause->toString() : ""));
  });
  ua->on<EventSocketDisconnected>(
      [&](const EventSocketDisconnected&) { events.names.push_back("disconnected"); });
  int registers = 0;
  // Counts new transactions without looking at their method. The test itself asks for nothing but
  // registrations.
  ua->on<EventNewTransaction>([&](const EventNewTransaction&) { ++registers; });

  ua->start();
  ASSERT_TRUE(waitFor([&] { return registrator->isRegistered(); }, 10s))
      << ::testing::PrintToString(events.names) << kamailio->log();
  EXPECT_EQ(registrator->expires(), 10);
  // The binding is refreshed 5 s before its 10 s run out: it is still there after 12 s, with
  // the refresh's REGISTER (challenged, then sent with credentials) between.
  const int beforeRefresh = registers;
  // The condition does not become true, so this waits out the full 12 s, past the end of the 10 s
  // binding.
  waitFor([] { return false; }, 12s);
  EXPECT_GE(registers, beforeRefresh + 2);
  EXPECT_TRUE(registrator->isRegistered());
  // A refresh is not announced as a new registration, and no failure or disconnection has slipped
  // in either.
  EXPECT_EQ(events.names, std::vector<std::string>{"registered"});

  Future<bool> done = registrator->unregister();
  ASSERT_TRUE(waitFor([&] { return done.isCompleted(); }, 10s)) << kamailio->log();
  // Completion alone is not enough: the future also completes with a result, which must be true
  // here.
  EXPECT_TRUE(*done.value());
  EXPECT_EQ(events.names, (std::vector<std::string>{"registered", "unregister"}));

  // Registered again, then the registrar restarts on the same port with a new certificate.
  registrator->register_();
  ASSERT_TRUE(waitFor([&] { return registrator->isRegistered(); }, 10s)) << kamailio->log();
  // Cleared before the server goes away, so that the counts below start from zero.
  events.names.clear();
  // Destroying the fixture takes the registrar away and with it the connection.
  kamailio.reset();
  ASSERT_TRUE(waitFor([&] { return events.count("disconnected") > 0; }, 10s));
  EXPECT_FALSE(registrator->isRegistered());
  // Losing the connection ends the registration, which is reported once, just like a removal the
  // user asked for.
  EXPECT_EQ(events.count("unregister"), 1);

  kamailio = std::make_unique<KamailioFixture>(
      quillmarsh::peers::KamailioOptions{.users = {{"alice", "alice-reg-secret"}},
                                         .defines = {"WITH_SHORT_REGISTRATIONS"},
                                         .wssPort = wssPort});
  // The new server has another certificate, so the list now holds both.
  anchors += QSslCertificate::fromPath(QString::fromStdString(kamailio->caFile().string()));
  // Set up once the second server is running, because its certificate does not exist before. A
  // reconnection tried earlier may fail on the unknown certificate and has to be repeated.
  ScopedTrust both(anchors);
  // The pause between reconnections may reach its default maximum of 30 s. 45 s leaves room for
  // such a pause and for connecting and registering after it.
  ASSERT_TRUE(waitFor([&] { return registrator->isRegistered(); }, 45s))
      << ::testing::PrintToString(events.names) << kamailio->log();
  EXPECT_EQ(events.count("registered"), 1);

  ua->stop();
  // The result is not checked, so a slow close does not fail the test.
  waitFor([&] { return !ua->isConnected(); }, 5s);
  // The handlers refer to `events` and `registers`, which are declared after the UA and would be
  // destroyed before it. The UA is therefore released while both still exist.
  ua.reset();
  spin(10ms);
}

using SippSubscriptionTest = CapturedLog;

TEST_F(SippSubscriptionTest, ADialogSubscriptionReportsTheNotifyBodyAndTerminateEndsIt) {
  application();
  // The notifier starts first, because the UA's socket and the subscription's target both need its
  // port.
  quillmarsh::peers::SippFixture bob({.scenario = "uas_dialog_notifier.xml",
                                      .role = quillmarsh::peers::SippRole::uas,
                                      .timeout = 20s});

  Settings given;
  given.sockets = SocketList{std::make_shared<SIPUATcpSocket>("127.0.0.1", bob.localPort())};
  given.uri = URI::parse("sip:alice@quillmarsh.test");
  given.transport_type = TransportType::TCP;
  // No registrar takes part in this test, so the UA must not try to register.
  given.register_ = false;
  auto ua = std::make_shared<UA>(given);
  ua->start();
  ASSERT_TRUE(waitFor([&] { return ua->isConnected(); }, 10s));

  auto subscriber = Subscriber::create(
      *ua, "sip:bob@127.0.0.1:" + std::to_string(bob.localPort()) + ";transport=tcp");
  std::vector<std::string> bodies;
  std::vector<std::string> events;
  std::optional<std::string> endReason;
  subscriber->on<EventAccepted>([&](const EventAccepted&) { events.push_back("accepted"); });
  subscriber->on<EventActive>([&](const EventActive&) { events.push_back("active"); });
  subscriber->on<EventNotify>([&](const EventNotify& e) {
    events.push_back("notify");
    // A NOTIFY may come without a body; it is then kept as empty text, so `bodies` still grows by
    // one.
    bodies.push_back(e.request->body.value_or(""));
  });
  subscriber->on<EventTerminated>([&](const EventTerminated& e) {
    events.push_back("terminated");
    endReason = e.reason;
  });
  subscriber->subscribe();
  // The text after << is evaluated only when the assertion fails, so bob.wait() does not hold up a
  // passing run in the middle of the dialog.
  ASSERT_TRUE(waitFor([&] { return !bodies.empty(); }, 10s)) << bob.wait().summary();
  EXPECT_NE(bodies[0].find("<state>confirmed</state>"), std::string::npos) << bodies[0];
  EXPECT_EQ(subscriber->state(), SubscriberState::active);

  // Ending takes an exchange with the peer, so the state is waited for and not read straight after
  // the call.
  subscriber->terminate();
  ASSERT_TRUE(waitFor([&] { return subscriber->state() == SubscriberState::terminated; }, 10s))
      << bob.wait().summary();
  // A single "notify" is expected: the NOTIFY that ends the subscription shows as "terminated" and
  // not as a second one.
  EXPECT_EQ(events, (std::vector<std::string>{"accepted", "active", "notify", "terminated"}));
  EXPECT_EQ(endReason, "noresource");
  // The UA must let go of a subscription that has ended.
  EXPECT_TRUE(ua->subscribers().empty());
  spin(100ms);  // the 200 to the final NOTIFY reaches SIPp
  const auto& result = bob.wait();
  EXPECT_TRUE(result.succeeded()) << result.summary();

  ua->stop();
  ua.reset();
  spin(10ms);
}

// A carrier gateway (SIPp) calls the registered device through Kamailio with tel: URIs in From
// and To: the call rings, is answered, acknowledged along the recorded route and hung up, and
// the caller is the gateway's tel: number with its display name.
TEST_F(KamailioRegistrationTest, ACallFromATelUriRingsAndIsAnswered) {
  application();
  KamailioFixture kamailio(
      quillmarsh::peers::KamailioOptions{.users = {{"alice", "alice-tel-secret"}}});
  ScopedTrust trust(kamailio.caFile());

  Settings given;
  given.sockets = SocketList{std::make_shared<SIPUAWebSocket>(kamailio.wssUrl())};
  given.uri = URI::parse(kamailio.addressOf("alice"));
  given.transport_type = TransportType::WS;
  given.password = "alice-tel-secret";
  auto ua = std::make_shared<UA>(given);
  auto registrator = Registrator::create(*ua);
  ua->setRegistrator(registrator);
  std::vector<std::shared_ptr<FakeSession>> made;
  // The UA gets a FakeSession for each call, and `made` keeps a second owner of it. The test can
  // thus still read what a session received after the UA has dropped it.
  ua->setSessionFactory([&made](UA& owner) {
    auto session = std::make_shared<FakeSession>(owner);
    made.push_back(session);
    return session;
  });
  ua->on<EventNewRTCSession>([](const EventNewRTCSession&) {});
  ua->start();
  // The gateway may call only after this, since Kamailio reaches the device through its binding.
  ASSERT_TRUE(waitFor([&] { return registrator->isRegistered(); }, 10s)) << kamailio.log();

  quillmarsh::peers::SippFixture gateway({.scenario = "uac_tel_call.xml",
                                          .role = quillmarsh::peers::SippRole::uac,
                                          .remotePort = kamailio.tcpPort(),
                                          .service = "alice",
                                          .keys = {{"domain", kamailio.domain()}},
                                          .timeout = 20s});
  ASSERT_TRUE(waitFor([&] { return !made.empty(); }, 10s))
      << gateway.wait().summary() << kamailio.log();
  const std::shared_ptr<IncomingRequest>& invite = made[0]->invite;
  ASSERT_TRUE(invite->from && invite->from->uri);
  // A tel: URI has no user and host parts, so it is kept as opaque text and read back through
  // opaqueText().
  EXPECT_TRUE(invite->from->uri->isOpaque());
  EXPECT_EQ(invite->from->uri->opaqueText(), "tel:+15557654321");
  EXPECT_EQ(invite->from->display_name.value_or(""), "Carrier");
  ASSERT_TRUE(invite->to && invite->to->uri);
  EXPECT_EQ(invite->to->uri->toString(), "tel:+15551234567");
  made[0]->answer();
  // The gateway hangs up, and the session leaves the UA's list once the call is over.
  ASSERT_TRUE(waitFor([&] { return ua->sessions().empty(); }, 10s))
      << gateway.wait().summary() << kamailio.log();
  const auto& result = finishSipp(gateway);
  EXPECT_TRUE(result.succeeded()) << result.summary();
  // The INVITE is held in `invite` and does not count here. The size check is fatal because both
  // entries are indexed below.
  ASSERT_EQ(made[0]->received.size(), 2u);
  EXPECT_EQ(made[0]->received[0]->method, SipMethod::ACK);
  EXPECT_EQ(made[0]->received[1]->method, SipMethod::BYE);

  ua->stop();
  waitFor([&] { return !ua->isConnected(); }, 5s);
  // The session factory refers to `made`, which is declared after the UA, so the UA is released
  // first.
  ua.reset();
  spin(10ms);
}

}  // namespace
}  // namespace corvane::test
