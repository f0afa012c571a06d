// The demo's answering peer as a program on a private Kamailio, called by a corvane user agent on
// the GStreamer engine in the test, whose call writes what it receives into a channel a tone
// listener reads: what a caller hears while the peer rings (its ringback, as early media) and
// once it answers (its own tone). In the private loopback network; real clock, every wait
// bounded.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <corvane/facade/call.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/facade/sip_ua_helper_listener.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include <quillmarsh/testing/netns_guard.h>
#include <quillmarsh/webrtc/gst_media_engine.h>

#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quillmarsh/bridge/conference_audio.h"
#include "quillmarsh/peers/kamailio_fixture.h"
#include "quillmarsh/peers/kamailio_user_agent.h"
#include "quillmarsh/peers/sipp_fixture.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh::peers {
namespace {

using namespace std::chrono_literals;
using bridge::describeTones;
using bridge::ToneListener;
using quillmarsh::testing::spinUntil;

constexpr const char* kCallerChannel = "caller-heard";
constexpr int kCallerTone = 1200;
constexpr int kPeerTone = 660;

std::set<int> asSet(const std::vector<int>& tones) {
  return {tones.begin(), tones.end()};
}

// The caller: a registered user agent and what became of its one call.
class Caller final : public corvane::SipUaHelperListener {
 public:
  Caller(webrtc::MediaEngine& engine, const KamailioFixture& kamailio, const std::string& user)
      : helper(std::make_unique<corvane::SIPUAHelper>(engine)) {
    helper->addSipUaHelperListener(this);
    helper->start(userAgentSettingsFor(kamailio, user));
  }
  ~Caller() override {
    helper->removeSipUaHelperListener(this);
    helper->stop();
  }

  void transportStateChanged(const corvane::TransportState&) override {}
  void registrationStateChanged(const corvane::RegistrationState& state) override {
    registered = state.state == corvane::RegistrationStateEnum::REGISTERED;
  }
  void callStateChanged(const std::shared_ptr<corvane::Call>& changed,
                        const corvane::CallState& state) override {
    call = changed;
    using corvane::CallStateEnum;
    if (state.state == CallStateEnum::PROGRESS && state.cause && state.cause->status_code == 183) {
      // The early answer is applied as the 183 is handled, after this notification.
      earlyAnswer = true;
    }
    if (state.state == CallStateEnum::ACCEPTED) accepted = true;
    if (state.state == CallStateEnum::CONFIRMED) confirmed = true;
    if (state.state == CallStateEnum::ENDED || state.state == CallStateEnum::FAILED) ended = true;
  }
  void onNewMessage(const corvane::EventNewMessage&) override {}
  void onNewNotify(const corvane::Notify&) override {}
  void onNewReinvite(const corvane::EventReInvite& event) override {
    if (event.accept) event.accept();
  }

  std::unique_ptr<corvane::SIPUAHelper> helper;
  std::shared_ptr<corvane::Call> call;
  bool registered = false;
  bool earlyAnswer = false;
  bool accepted = false;
  bool confirmed = false;
  bool ended = false;
};

class AnsweringPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::testApplication();
    if (auto problem = testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    kamailio_ = std::make_unique<KamailioFixture>(
        KamailioOptions{.users = {{"grace", "grace-secret"}, {"ada", "ada-secret"}}});

    // The caller sends a tone of its own and writes what it receives into its channel.
    webrtc::GstMediaEngineOptions media;
    media.testMedia = true;
    media.testMediaRoute = [] {
      return webrtc::TestMediaRoute{
          .capture =
              "audiotestsrc is-live=true wave=sine volume=0.3 freq=" + std::to_string(kCallerTone),
          .received =
              std::string(bridge::kChannelCaps) + " ! interaudiosink channel=" + kCallerChannel,
          .label = kCallerChannel};
    };
    engine_ = std::make_unique<webrtc::GstMediaEngine>(media);
    ear_ = std::make_unique<ToneListener>(kCallerChannel);
    ASSERT_TRUE(ear_->error().empty()) << ear_->error();
  }

  void TearDown() override {
    caller_.reset();
    if (peer_.state() != QProcess::NotRunning) {
      peer_.terminate();
      if (!peer_.waitForFinished(5000)) peer_.kill();
    }
  }

  // Starts the peer as grace's phone, ringing `ringMs` before it answers.
  ::testing::AssertionResult startPeer(int ringMs) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QUILLMARSH_PEER_PASSWORD"), QStringLiteral("grace-secret"));
    peer_.setProcessEnvironment(environment);
    peer_.setProcessChannelMode(QProcess::SeparateChannels);
    peer_.start(QStringLiteral(QUILLMARSH_ANSWERING_PEER),
                {QStringLiteral("--ws-url"), QString::fromStdString(kamailio_->wssUrl()),
                 QStringLiteral("--ca-file"), QString::fromStdString(kamailio_->caFile().string()),
                 QStringLiteral("--user"), QStringLiteral("grace"), QStringLiteral("--domain"),
                 QString::fromStdString(kamailio_->domain()), QStringLiteral("--ring-ms"),
                 QString::number(ringMs), QStringLiteral("--tone"), QString::number(kPeerTone)});
    if (!peer_.waitForStarted(5000)) return ::testing::AssertionFailure() << "no peer";
    if (!spinUntil([&] { return out().contains("registered\n"); }, 20s)) {
      return ::testing::AssertionFailure() << "the peer did not register\n" << said();
    }
    caller_ = std::make_unique<Caller>(*engine_, *kamailio_, "ada");
    if (!spinUntil([&] { return caller_->registered; }, 15s)) {
      return ::testing::AssertionFailure() << "the caller did not register";
    }
    return ::testing::AssertionSuccess();
  }

  // Waits until the caller hears exactly `expected` (in Hz), as long as `still` holds.
  ::testing::AssertionResult hears(
      const std::set<int>& expected, const std::function<bool()>& still = [] { return true; },
      std::chrono::milliseconds within = 15s) {
    std::vector<int> heard;
    bool stillHeld = true;
    spinUntil(
        [&] {
          heard = ear_->tones();
          stillHeld = still();
          return asSet(heard) == expected || !stillHeld;
        },
        within);
    if (stillHeld && asSet(heard) == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the caller hears " << describeTones(heard) << " after " << ear_->sampleCount()
           << " samples, not " << describeTones(std::vector<int>(expected.begin(), expected.end()))
           << (stillHeld ? "" : " (too late)") << "\n"
           << said();
  }

  QByteArray out() {
    out_ += peer_.readAllStandardOutput();
    return out_;
  }
  std::string said() {
    errors_ += QString::fromUtf8(peer_.readAllStandardError());
    return errors_.toStdString();
  }

  std::unique_ptr<KamailioFixture> kamailio_;
  QProcess peer_;
  QByteArray out_;
  QString errors_;
  std::unique_ptr<webrtc::GstMediaEngine> engine_;
  std::unique_ptr<ToneListener> ear_;
  std::unique_ptr<Caller> caller_;
};

TEST_F(AnsweringPeerTest, TheCallerHearsTheRingbackWhileItRingsThenThePeersOwnTone) {
  // Long enough for the first ringback burst and the silence after it before the answer.
  ASSERT_TRUE(startPeer(7000));
  Caller& caller = *caller_;
  ASSERT_TRUE(caller.helper->call(kamailio_->addressOf("grace"), true));
  ASSERT_TRUE(spinUntil([&] { return caller.earlyAnswer || caller.ended; }, 10s)) << said();
  ASSERT_TRUE(caller.earlyAnswer) << said();
  EXPECT_FALSE(caller.accepted);

  // Before the 200: both ringback tones, then the pause of the cadence.
  const auto ringing = [&] { return !caller.accepted && !caller.ended; };
  EXPECT_TRUE(hears({440, 480}, ringing, 5s));
  ASSERT_TRUE(caller.call && caller.call->peerConnection());
  EXPECT_TRUE(caller.call->peerConnection()->remoteDescription().has_value())
      << "the 183's answer was applied";
  EXPECT_TRUE(hears({}, ringing, 5s)) << "the ringback pauses";

  // The answer: the same sent audio becomes the peer's tone, the ringback stops.
  ASSERT_TRUE(spinUntil([&] { return caller.confirmed || caller.ended; }, 15s)) << said();
  ASSERT_TRUE(caller.confirmed) << said();
  EXPECT_TRUE(hears({kPeerTone}));
  // For more than one whole cadence (6 s) the tone stays and the ringback never comes back.
  std::vector<std::vector<int>> readings;
  spinUntil(
      [&] {
        std::vector<int> now = ear_->tones();
        if (readings.empty() || readings.back() != now) readings.push_back(std::move(now));
        return caller.ended;
      },
      7s);
  EXPECT_FALSE(caller.ended);
  std::string heardAfter;
  bool ringbackAgain = false;
  for (const auto& reading : readings) {
    const std::set<int> tones = asSet(reading);
    ringbackAgain = ringbackAgain || (tones.count(440) && tones.count(480));
    heardAfter += "[" + describeTones(reading) + "] ";
  }
  EXPECT_FALSE(ringbackAgain) << heardAfter;
  ASSERT_FALSE(readings.empty());
  EXPECT_EQ(readings.back(), std::vector<int>{kPeerTone}) << heardAfter;

  // The peer still says what it hears: the caller's tone.
  EXPECT_TRUE(spinUntil(
      [&] {
        return said().find("grace hears " + std::to_string(kCallerTone) + " Hz on the call with") !=
               std::string::npos;
      },
      10s))
      << said();
  EXPECT_NE(said().find("sends the ringback to ada"), std::string::npos) << said();

  caller.call->hangup();
  EXPECT_TRUE(spinUntil([&] { return said().find("call ended") != std::string::npos; }, 10s))
      << said();
}

TEST_F(AnsweringPeerTest, ACallerThatGivesUpWhileItRingsEndsTheRingback) {
  ASSERT_TRUE(startPeer(30000));
  Caller& caller = *caller_;
  ASSERT_TRUE(caller.helper->call(kamailio_->addressOf("grace"), true));
  ASSERT_TRUE(spinUntil([&] { return caller.earlyAnswer || caller.ended; }, 10s)) << said();
  EXPECT_TRUE(hears(
      {440, 480}, [&] { return !caller.ended; }, 5s));
  caller.call->hangup();
  EXPECT_TRUE(spinUntil([&] { return caller.ended; }, 10s));
  EXPECT_TRUE(spinUntil(
      [&] {
        return said().find("call from ada CallStateEnum.FAILED (Code: [487]") != std::string::npos;
      },
      10s))
      << said();
  EXPECT_FALSE(caller.accepted);
  // Another call rings with the ringback again: the ended call left nothing behind.
  caller.earlyAnswer = false;
  caller.ended = false;
  ASSERT_TRUE(caller.helper->call(kamailio_->addressOf("grace"), true));
  ASSERT_TRUE(spinUntil([&] { return caller.earlyAnswer || caller.ended; }, 10s)) << said();
  EXPECT_TRUE(hears(
      {440, 480}, [&] { return !caller.ended; }, 5s));
}


// The Replaces value (RFC 3891) that names, at the callee, the call SIPp's messages show once
// the callee's 200 to the authenticated INVITE arrived: the Call-ID, the callee's tag (its local
// one, to-tag) and the caller's (from-tag). None before.
std::optional<std::string> replacesFromTrace(const std::filesystem::path& messages) {
  std::ifstream in(messages);
  std::stringstream text;
  text << in.rdbuf();
  const std::string trace = text.str();
  static const std::regex answer(
      "SIP/2\\.0 200 OK\\r?\\n(?:[^\\r\\n]+\\r?\\n)*?CSeq: 2 INVITE", std::regex::ECMAScript);
  std::smatch found;
  if (!std::regex_search(trace, found, answer)) return std::nullopt;
  // The whole header block of that 200.
  const std::size_t start = static_cast<std::size_t>(found.position(0));
  const std::size_t end = trace.find("\r\n\r\n", start);
  const std::string headers = trace.substr(start, end == std::string::npos ? std::string::npos
                                                                           : end - start);
  static const std::regex to("\\nTo:[^\\r\\n]*;tag=([^;\\r\\n>]+)");
  static const std::regex from("\\nFrom:[^\\r\\n]*;tag=([^;\\r\\n>]+)");
  static const std::regex callId("\\nCall-ID: *([^\\r\\n]+)");
  std::smatch t, f, c;
  if (!std::regex_search(headers, t, to) || !std::regex_search(headers, f, from) ||
      !std::regex_search(headers, c, callId)) {
    return std::nullopt;
  }
  return c[1].str() + ";to-tag=" + t[1].str() + ";from-tag=" + f[1].str();
}

// Attended transfer as the callee sees it (RFC 3891), with SIPp as both callers: a call to the
// peer is up; a second INVITE with Replaces naming it is answered at once (no ringback, no ring
// time), and once it is confirmed the peer hangs up the replaced call.
TEST_F(AnsweringPeerTest, AnInviteWithReplacesTakesOverTheCallItNames) {
  ASSERT_TRUE(startPeer(500));
  SippFixture first({.scenario = "uac_call_to_be_replaced.xml",
                     .role = SippRole::uac,
                     .remotePort = kamailio_->tcpPort(),
                     .service = "grace",
                     .credentials = kamailio_->user("ada"),
                     .keys = {{"domain", kamailio_->domain()}, {"from_user", "ada"}},
                     .extraArguments = {"-cid_str", "replaced-%u@" + kamailio_->domain()},
                     .timeout = 60s});
  std::optional<std::string> replaces;
  ASSERT_TRUE(spinUntil(
      [&] { return (replaces = replacesFromTrace(first.runDirectory() / "messages.log")).has_value(); },
      20s))
      << "the first call was not answered\n" << said();
  // The Replaces must name a confirmed call: the peer has taken the ACK.
  ASSERT_TRUE(spinUntil(
      [&] { return said().find("call from ada CallStateEnum.CONFIRMED") != std::string::npos; },
      10s))
      << said();

  SippFixture second({.scenario = "uac_replacing_call.xml",
                      .role = SippRole::uac,
                      .remotePort = kamailio_->tcpPort(),
                      .service = "grace",
                      .credentials = kamailio_->user("ada"),
                      .keys = {{"domain", kamailio_->domain()},
                               {"from_user", "ada"},
                               {"replaces", *replaces}},
                      .timeout = 30s});
  const SippResult& replacing = second.wait();
  EXPECT_TRUE(replacing.succeeded()) << replacing.summary() << said();
  // Answered at once: no ringback as early media, no ring before the answer.
  EXPECT_EQ(replacing.messages.find("SIP/2.0 183"), std::string::npos)
      << "the replacing call rang with the ringback:\n" << replacing.messages;
  const SippResult& replaced = first.wait();
  EXPECT_TRUE(replaced.succeeded()) << replaced.summary() << said();
  EXPECT_TRUE(spinUntil(
      [&] { return said().find("is replaced by the call with ada") != std::string::npos; }, 10s))
      << said();
}

}  // namespace
}  // namespace quillmarsh::peers
