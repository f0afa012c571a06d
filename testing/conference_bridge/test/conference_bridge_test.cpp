// The demo's conference bridge as a program on a private Kamailio (routing conf-<n> to it), with
// three parties in the test: corvane user agents on the GStreamer engine, each sending a tone of
// its own and writing what it hears into a channel a tone listener reads. In the private loopback
// network; real clock, every wait bounded.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <corvane/facade/call.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/facade/sip_ua_helper_listener.h>

#include <quillmarsh/testing/netns_guard.h>
#include <quillmarsh/webrtc/gst_media_engine.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quillmarsh/bridge/conference_audio.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/kamailio_user_agent.h"
#include "quillmarsh/peers/sip_wire.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh::bridge {
namespace {

using namespace std::chrono_literals;
using quillmarsh::testing::spinUntil;

// Runs the conference bridge as a child process against a Kamailio instance and checks, by the
// frequencies each caller receives, who hears whom. The fixture starts the proxy, then the bridge,
// then one media engine that all parties share. A test registers its parties, has them join one at
// a time and compares the tones heard with the expected set. What the bridge itself did is read
// from its standard output and standard error, which pile up in the fixture for the whole test.
constexpr const char* kBridgeUser = "conference-bridge";

// Turns the event loop for `time`.
void settle(std::chrono::milliseconds time) {
  (void)spinUntil([] { return false; }, time);
}

// One party: a registered user agent and its one call.
class Party final : public corvane::SipUaHelperListener {
 public:
  // The listener is added before start so that no state change of the starting user agent is
  // missed. Registration completes later, through registrationStateChanged.
  Party(webrtc::MediaEngine& engine, const peers::KamailioFixture& kamailio,
        const std::string& user, int tone)
      : user(user), tone(tone), helper(std::make_unique<corvane::SIPUAHelper>(engine)) {
    helper->addSipUaHelperListener(this);
    helper->start(peers::userAgentSettingsFor(kamailio, user));
  }
  // The listener goes first, so stopping the helper cannot call back into an object that is being
  // destroyed.
  ~Party() override {
    helper->removeSipUaHelperListener(this);
    helper->stop();
  }

  void transportStateChanged(const corvane::TransportState&) override {}
  // Follows the latest state: any state other than REGISTERED turns the flag off again.
  void registrationStateChanged(const corvane::RegistrationState& state) override {
    registered = state.state == corvane::RegistrationStateEnum::REGISTERED;
  }
  void callStateChanged(const std::shared_ptr<corvane::Call>& changed,
                        const corvane::CallState& state) override {
    // Kept on every change, so once a join has succeeded the test holds the call it can hang up.
    call = changed;
    if (state.state == corvane::CallStateEnum::CONFIRMED) confirmed = true;
    // A refused call and a finished one both set `ended`. `confirmed` is never reset, so `ended`
    // without `confirmed` means the call was never answered.
    if (state.state == corvane::CallStateEnum::ENDED ||
        state.state == corvane::CallStateEnum::FAILED) {
      ended = true;
    }
  }
  void onNewMessage(const corvane::EventNewMessage&) override {}
  void onNewNotify(const corvane::Notify&) override {}
  void onNewReinvite(const corvane::EventReInvite& event) override {
    if (event.accept) event.accept();
  }

  // The channel its call's received audio goes to.
  std::string channel() const { return "party-" + user; }

  const std::string user;
  const int tone;
  std::unique_ptr<corvane::SIPUAHelper> helper;
  std::shared_ptr<corvane::Call> call;
  bool registered = false;
  bool confirmed = false;
  bool ended = false;
  // Null until join() has seen the call answered; hears() dereferences it, so a party must join
  // first.
  std::unique_ptr<ToneListener> ear;
};

class ConferenceBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::testApplication();
    // GTEST_FAIL returns from SetUp here; the test body is then skipped, but TearDown still runs,
    // with the bridge not started.
    if (auto problem = testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    // The password of the bridge's account must match the one put into the bridge's environment
    // below, or it cannot register.
    kamailio_ = std::make_unique<peers::KamailioFixture>(
        peers::KamailioOptions{.users = {{kBridgeUser, "bridge-secret"},
                                         {"alice", "alice-secret"},
                                         {"bob", "bob-secret"},
                                         {"carol", "carol-secret"}},
                               .defines = {"WITH_CONFERENCE"}});

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLMARSH_BRIDGE_PASSWORD"),
                       QStringLiteral("bridge-secret"));
    bridge_.setProcessEnvironment(environment);
    // Kept apart because reports() is matched line by line, while said() holds the diagnostics.
    bridge_.setProcessChannelMode(QProcess::SeparateChannels);
    bridge_.start(
        QStringLiteral(QUILLMARSH_CONFERENCE_BRIDGE),
        {QStringLiteral("--ws-url"), QString::fromStdString(kamailio_->wssUrl()),
         QStringLiteral("--ca-file"), QString::fromStdString(kamailio_->caFile().string()),
         QStringLiteral("--user"), QString::fromLatin1(kBridgeUser), QStringLiteral("--domain"),
         QString::fromStdString(kamailio_->domain())});
    ASSERT_TRUE(bridge_.waitForStarted(5000));
    // A started process is not yet a registered one; the tests place calls only after the bridge
    // has reported its registration.
    ASSERT_TRUE(spinUntil([&] { return reports().contains("registered\n"); }, 20s))
        << said().toStdString();

    // Each capture is the next party's tone; what its call receives goes to its channel.
    webrtc::GstMediaEngineOptions media;
    media.testMedia = true;
    // The engine is shared, so the route has to find out whose call is asking. It takes the party
    // at the front of `placing_`, which join() filled, and removes it so that the next request
    // gets the next party. With nobody queued it returns a default route.
    media.testMediaRoute = [this] {
      Party* party = placing_.empty() ? nullptr : placing_.front();
      if (!placing_.empty()) placing_.pop_front();
      if (!party) return webrtc::TestMediaRoute{};
      // For alice with 440 this gives a sine source at freq=440 and a sink on channel
      // "party-alice", the same channel her ToneListener opens in join().
      return webrtc::TestMediaRoute{
          .capture =
              "audiotestsrc is-live=true wave=sine volume=0.3 freq=" + std::to_string(party->tone),
          .received = std::string(kChannelCaps) + " ! interaudiosink channel=" + party->channel(),
          .label = party->channel()};
    };
    engine_ = std::make_unique<webrtc::GstMediaEngine>(media);
  }

  // Parties go first, while the engine and the proxy they use still exist. The bridge then gets
  // five seconds to end by itself before it is killed.
  void TearDown() override {
    parties_.clear();
    if (bridge_.state() != QProcess::NotRunning) {
      bridge_.terminate();
      if (!bridge_.waitForFinished(5000)) bridge_.kill();
    }
  }

  Party& party(const std::string& user, int tone) {
    // Held by pointer, so the returned reference stays valid when the vector grows for later
    // parties.
    parties_.push_back(std::make_unique<Party>(*engine_, *kamailio_, user, tone));
    Party& made = *parties_.back();
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; the test goes on after a failure here.
    EXPECT_TRUE(spinUntil([&] { return made.registered; }, 15s)) << user << " did not register";
    return made;
  }

  // `party` calls the conference and waits for the answer; then listens to what it hears.
  ::testing::AssertionResult join(Party& party, const std::string& conference) {
    // Queued before the call is placed, so the media route already finds this party when the
    // call's capture is made.
    placing_.push_back(&party);
    if (!party.helper->call("sip:" + conference + "@" + kamailio_->domain(), true)) {
      return ::testing::AssertionFailure() << party.user << " could not call";
    }
    // `ended` cuts the wait short for a refused call; the second test of `confirmed` then turns
    // both a refusal and a timeout into a failure.
    if (!spinUntil([&] { return party.confirmed || party.ended; }, 20s) || !party.confirmed) {
      return ::testing::AssertionFailure() << party.user << "'s call was not answered\n"
                                           << said().toStdString();
    }
    party.ear = std::make_unique<ToneListener>(party.channel());
    if (!party.ear->error().empty()) return ::testing::AssertionFailure() << party.ear->error();
    return ::testing::AssertionSuccess();
  }

  // Waits until `party` hears exactly `expected` (in Hz).
  ::testing::AssertionResult hears(const Party& party, std::set<int> expected) {
    // Declared outside the predicate so that the failure message can show the last reading.
    std::vector<int> heard;
    const bool settled = spinUntil(
        [&] {
          heard = party.ear->tones();
          // Comparing sets ignores order and repeats: 880, 660 matches {660, 880}. An extra tone,
          // such as the party's own, prevents the match.
          return std::set<int>(heard.begin(), heard.end()) == expected;
        },
        15s);
    if (settled) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << party.user << " hears " << describeTones(heard) << " after "
           << party.ear->sampleCount() << " samples, not "
           << describeTones(std::vector<int>(expected.begin(), expected.end()));
  }

  QByteArray reports() {
    // Reading drains the process's buffer, so the output is appended to `out_`; every call returns
    // everything since the start.
    out_ += bridge_.readAllStandardOutput();
    return out_;
  }
  QString said() {
    errors_ += QString::fromUtf8(bridge_.readAllStandardError());
    return errors_;
  }
  int count(const QByteArray& prefix) {
    int n = 0;
    // Callers end the prefix with a space, so "left conf-1 " does not also count a line about
    // conf-10.
    for (const QByteArray& line : reports().split('\n')) n += line.startsWith(prefix) ? 1 : 0;
    return n;
  }

  // Members are destroyed in reverse order: parties before the engine they refer to, and the
  // bridge before its proxy.
  std::unique_ptr<peers::KamailioFixture> kamailio_;
  QProcess bridge_;
  QByteArray out_;
  QString errors_;
  std::unique_ptr<webrtc::GstMediaEngine> engine_;
  // Not owning; holds parties between join() and the media route's request.
  std::deque<Party*> placing_;
  std::vector<std::unique_ptr<Party>> parties_;
};

TEST_F(ConferenceBridgeTest, EachPartyHearsTheOthersAndNotItself) {
  Party& alice = party("alice", 440);
  Party& bob = party("bob", 660);
  Party& carol = party("carol", 880);

  ASSERT_TRUE(join(alice, "conf-1"));
  // Alone in the conference, she hears nothing: not her own tone.
  settle(1500ms);
  // Silence cannot be polled for, since an empty reading right after joining would prove nothing;
  // hence the fixed wait before this check.
  EXPECT_TRUE(alice.ear->tones().empty()) << describeTones(alice.ear->tones());

  ASSERT_TRUE(join(bob, "conf-1"));
  EXPECT_TRUE(hears(alice, {660}));
  EXPECT_TRUE(hears(bob, {440}));

  ASSERT_TRUE(join(carol, "conf-1"));
  EXPECT_TRUE(hears(alice, {660, 880}));
  EXPECT_TRUE(hears(bob, {440, 880}));
  EXPECT_TRUE(hears(carol, {440, 660}));

  // The bridge reported each leg, with its Call-ID and its caller.
  const QList<QByteArray> lines = reports().split('\n');
  const auto joined = std::count_if(lines.begin(), lines.end(), [](const QByteArray& line) {
    return line.startsWith("joined conf-1 ");
  });
  EXPECT_EQ(joined, 3) << reports().toStdString();
  EXPECT_TRUE(reports().contains(" alice alice")) << reports().toStdString();

  // Bob hangs up: the others hear only each other.
  bob.call->hangup();
  // Alice's expected set shrinks from {660, 880} to {880} once bob's 660 is gone.
  EXPECT_TRUE(hears(alice, {880}));
  EXPECT_TRUE(hears(carol, {440}));
  // Polled, because the report arrives from another process some time after the hang-up.
  EXPECT_TRUE(spinUntil([&] { return count("left conf-1 ") == 1; }, 10s))
      << reports().toStdString();
}

TEST_F(ConferenceBridgeTest, ConferencesAreApartAndEndingOneHangsUpItsCalls) {
  Party& alice = party("alice", 440);
  Party& bob = party("bob", 660);
  Party& carol = party("carol", 880);
  ASSERT_TRUE(join(alice, "conf-1"));
  ASSERT_TRUE(join(bob, "conf-1"));
  // Same bridge, different conference: her 880 must not reach the other two, whose exact sets are
  // checked next.
  ASSERT_TRUE(join(carol, "conf-2"));
  EXPECT_TRUE(hears(alice, {660}));
  EXPECT_TRUE(hears(bob, {440}));
  // Carol's conference is her own.
  EXPECT_TRUE(carol.ear->tones().empty()) << describeTones(carol.ear->tones());

  // "end conf-1" hangs up both of its calls and leaves carol's.
  bridge_.write("end conf-1\n");
  EXPECT_TRUE(spinUntil([&] { return alice.ended && bob.ended; }, 10s));
  EXPECT_TRUE(spinUntil([&] { return count("left conf-1 ") == 2; }, 10s))
      << reports().toStdString();
  // Leaves time for a wrongly ended call of carol's to show before the two checks that nothing
  // happened to it.
  settle(500ms);
  EXPECT_FALSE(carol.ended);
  EXPECT_EQ(count("left conf-2 "), 0);

  // Hers is the last remaining call, so the bridge should now say on standard error that it has
  // none.
  carol.call->hangup();
  EXPECT_TRUE(spinUntil([&] { return said().contains("no call on the bridge"); }, 10s))
      << said().toStdString();
}

TEST_F(ConferenceBridgeTest, ACallToAnotherUserOfTheBridgeIsRefused) {
  // Only conf-<n> is a conference: the bridge's own address is not one.
  Party& alice = party("alice", 440);
  // Success here only means the call was placed; the refusal arrives later as `ended`. join() is
  // not used because it demands an answer, so `placing_` stays empty and the default media route
  // applies.
  ASSERT_TRUE(alice.helper->call(kamailio_->addressOf(kBridgeUser), true));
  EXPECT_TRUE(spinUntil([&] { return alice.ended; }, 15s));
  EXPECT_FALSE(alice.confirmed);
  EXPECT_TRUE(said().contains("no such conference")) << said().toStdString();
}

TEST_F(ConferenceBridgeTest, OnlyTheDomainsOwnUsersReachAConference) {
  // The proxy challenges none but its own users: a caller of another domain is turned away
  // before the bridge sees the call.
  peers::SipTcpClient client(kamailio_->tcpPort(), 2s);
  const std::string conference = "sip:conf-1@" + kamailio_->domain();
  const auto reply = peers::sendWithDigest(
                         client,
                         {.method = "INVITE",
                          .requestUri = conference,
                          .from = "sip:mallory@elsewhere.test",
                          .to = conference,
                          .headers = {{"Contact", "<sip:mallory@127.0.0.1:5999;transport=tcp>"}}},
                         {"mallory", "mallory-secret"})
                         .final;
  ASSERT_TRUE(reply) << "no final answer";
  EXPECT_EQ(reply->statusCode(), 403) << reply->startLine;
  // Gives a call that got through time to appear in the bridge's output, so that its absence below
  // means something.
  settle(500ms);
  EXPECT_FALSE(said().contains("conf-1")) << said().toStdString();
}

}  // namespace
}  // namespace quillmarsh::bridge
