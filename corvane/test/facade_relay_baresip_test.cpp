// Calls between our phone and a plain SIP user agent nobody here wrote, through a media relay, as
// a hosted platform connects a WebRTC softphone to desk phones and carriers: our facade on the
// real GStreamer engine (PulseAudio devices: a sine source as the microphone, a null sink of the
// test's own as the speaker) registers over WSS on a private Kamailio, which drives a private
// rtpengine (userspace, loopback only) that turns ICE, DTLS-SRTP and rtcp-mux into plain RTP/AVP
// for Debian's baresip, registered over UDP. The relay's media address is 127.0.0.2, where our
// candidates are: ICE checks between 127.0.0.1 and 127.0.0.2 never succeed in the private network.
// Each side sends a tone the other detects by its frequency and level; hold and resume leave audio
// flowing; what we play goes on through random loss on baresip's leg; RFC 4733 digits from us arrive as events at baresip; a BYE takes the call off the relay.
// baresip plays into a null sink of its own, whose monitor the test records.
#include <quillmarsh/testing/audio_capture.h>
#include <quillmarsh/testing/netns_guard.h>
#include <quillmarsh/testing/packet_loss.h>
#include <quillmarsh/webrtc/sdp.h>

#include <gtest/gtest.h>

#include "quillmarsh/peers/baresip_fixture.h"
#include "quillmarsh/peers/rtpengine_fixture.h"
#include "registered_phones.h"

namespace corvane::test {
namespace {

using quillmarsh::testing::MonitorRecorder;
using quillmarsh::testing::toneLevel;

constexpr double kOurTone = 600;        // our microphone (module-sine-source)
constexpr int kTheirTone = 1000;        // baresip's "ausine" source
constexpr double kHeard = 0.02;         // a tone's amplitude (of full scale) that counts as heard
constexpr double kWindowSeconds = 0.5;  // how much of the newest audio a check looks at

// A tone is heard in `samples` when its component stands out: above kHeard, and well above
// the component at a frequency nobody sends (so broadband noise or clicks do not pass).
::testing::AssertionResult toneIn(const std::vector<std::int16_t>& samples, int rate,
                                  double frequency, const char* where) {
  const double level = samples.empty() ? 0 : toneLevel(samples, frequency, rate);
  const double elsewhere = samples.empty() ? 0 : toneLevel(samples, 2350, rate);
  if (level > kHeard && level > 4 * elsewhere) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << where << ": " << frequency << " Hz at " << level << " (2350 Hz at " << elsewhere
         << ") in " << samples.size() << " samples at " << rate << " Hz";
}

// The last kWindowSeconds of `samples` from `from` on (nothing when fewer came).
std::vector<std::int16_t> newest(const std::vector<std::int16_t>& samples, int rate,
                                 std::size_t from = 0) {
  const auto window = static_cast<std::size_t>(kWindowSeconds * rate);
  if (samples.size() < from + window) return {};
  return {samples.end() - static_cast<std::ptrdiff_t>(window), samples.end()};
}

class FacadeRelayBaresipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quillmarsh::testing::testApplication();
    if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
    ASSERT_TRUE(speaker_.loaded()) << speaker_.error();
    ASSERT_TRUE(daveSpeaker_.loaded()) << daveSpeaker_.error();
    ASSERT_TRUE(microphone_.loaded()) << microphone_.error();
    relay_ = std::make_unique<quillmarsh::peers::RtpengineFixture>(
        quillmarsh::peers::RtpengineOptions{.mediaAddress = "127.0.0.2"});
    kamailio_ =
        std::make_unique<quillmarsh::peers::KamailioFixture>(quillmarsh::peers::KamailioOptions{
            .users = {{"alice", "alice-" + quillmarsh::peers::randomHex(8)},
                      {"dave", "dave-" + quillmarsh::peers::randomHex(8)}},
            .mediaRelayPort = relay_->controlPort()});
    trust_ = std::make_unique<ScopedTrust>(kamailio_->caFile());
    engine_ = std::make_unique<quillmarsh::webrtc::GstMediaEngine>();
    // Our sine source speaks, our null sink listens, once the device monitor has seen them.
    ASSERT_TRUE(phonesWaitFor([&] {
      try {
        quillmarsh::testing::awaitTask(engine_->enumerateDevices());
        quillmarsh::testing::awaitTask(engine_->selectAudioInput(microphone_.name()));
        quillmarsh::testing::awaitTask(engine_->selectAudioOutput(speaker_.name()));
        return true;
      } catch (const quillmarsh::webrtc::MediaEngineError&) {
        return false;
      }
    })) << "the engine does not list "
        << microphone_.name() << " and " << speaker_.name();
    recorder_ = std::make_unique<MonitorRecorder>(speaker_.monitorSource());
    ASSERT_TRUE(recorder_->start()) << recorder_->error();
    daveRecorder_ = std::make_unique<MonitorRecorder>(daveSpeaker_.monitorSource());
    ASSERT_TRUE(daveRecorder_->start()) << daveRecorder_->error();

    dave_ = std::make_unique<quillmarsh::peers::BaresipFixture>(
        quillmarsh::peers::BaresipOptions{.user = kamailio_->user("dave"),
                                          .domain = kamailio_->domain(),
                                          .proxyPort = kamailio_->udpPort(),
                                          .toneFrequency = kTheirTone,
                                          .environment = {{"PULSE_SINK", daveSpeaker_.name()}}});
    alice_ = std::make_unique<Phone>("alice", *engine_);
    alice_->helper.start(settings());
    ASSERT_TRUE(phonesWaitFor([&] { return alice_->registered() && daveRegistered(); }))
        << "alice " << (alice_->registered() ? "registered" : "NOT registered") << "; dave:\n"
        << dave_->log() << "\n"
        << kamailio_->log();
  }

  void TearDown() override {
    if (alice_) {
      if (alice_->helper.ua()) alice_->helper.stop();
      phonesWaitFor([&] { return !alice_->helper.connected(); }, 5s);
      phonesSettle(200ms);
      alice_.reset();
      phonesSettle(100ms);
    }
    dave_.reset();
    recorder_.reset();
    daveRecorder_.reset();
    engine_.reset();
  }

  UaSettings settings() const {
    UaSettings settings;
    settings.uri = kamailio_->addressOf("alice");
    settings.webSocketUrl = kamailio_->wssUrl();
    settings.transportType = TransportType::WS;
    settings.realm = kamailio_->domain();
    settings.authorizationUser = "alice";
    settings.password = kamailio_->user("alice").password;
    settings.displayName = "alice";
    settings.dtmfMode = DtmfMode::RFC2833;
    settings.iceServers.clear();
    return settings;
  }

  // baresip says "[1 binding]" once its REGISTER is answered 200.
  bool daveRegistered() const { return dave_->logHas("200 OK") && dave_->logHas("binding"); }

  // Our newest call, once CONFIRMED.
  std::shared_ptr<Call> confirmedCall(Direction direction) {
    const bool up = phonesWaitFor([&] {
      return !alice_->calls.empty() && alice_->calls.back()->direction() == direction &&
             alice_->reached(alice_->calls.back(), CallStateEnum::CONFIRMED);
    });
    if (!up) {
      ADD_FAILURE() << "no confirmed call: " << alice_->history() << "\n"
                    << dave_->log() << "\n"
                    << relay_->log() << "\n"
                    << kamailio_->log();
      return nullptr;
    }
    return alice_->calls.back();
  }

  // Both tones are heard from now on: baresip's in what our speaker plays, ours in what baresip
  // decodes, each in audio that came after this call.
  ::testing::AssertionResult tonesBothWays(const char* when) {
    const std::size_t oursFrom = recorder_->sampleCount();
    const std::size_t theirsFrom = daveRecorder_->sampleCount();
    ::testing::AssertionResult atUs = ::testing::AssertionFailure();
    ::testing::AssertionResult atDave = ::testing::AssertionFailure();
    phonesWaitFor([&] {
      const std::size_t count = recorder_->sampleCount();
      atUs = toneIn(newest(recorder_->samples(0, count), MonitorRecorder::kRate, oursFrom),
                    MonitorRecorder::kRate, kTheirTone, "our speaker");
      const std::size_t theirs = daveRecorder_->sampleCount();
      atDave = toneIn(newest(daveRecorder_->samples(0, theirs), MonitorRecorder::kRate, theirsFrom),
                      MonitorRecorder::kRate, kOurTone, "baresip's speaker");
      return atUs && atDave;
    });
    if (atUs && atDave) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << when << ": " << atUs.message() << "; " << atDave.message() << "\n"
           << dave_->log();
  }

  // The description our side sent last carries a real address: the default candidate in m= and
  // c=, not port 9 and 0.0.0.0 (which a relay reads as hold).
  static ::testing::AssertionResult realAddressIn(const Call& call) {
    const auto connection = call.peerConnection();
    const auto local = connection ? connection->localDescription() : std::nullopt;
    if (!local) return ::testing::AssertionFailure() << "no local description";
    const auto sdp = quillmarsh::webrtc::SdpMessage::parse(local->sdp);
    if (!sdp || sdp->media.empty()) return ::testing::AssertionFailure() << local->sdp;
    std::string connectionLine;
    for (const auto& line : sdp->media[0].lines)
      if (line.type == 'c') connectionLine = line.value;
    for (const auto& line : sdp->lines)
      if (line.type == 'c' && connectionLine.empty()) connectionLine = line.value;
    if (sdp->media[0].port() != 9 && sdp->media[0].port() != 0 &&
        connectionLine == "IN IP4 127.0.0.2")
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << local->sdp;
  }

  // The call's re-offer is answered: the far end's answer says `theirs`, and nothing is left to
  // negotiate. (The hold direction is written into what is sent, not into our own description.)
  static ::testing::AssertionResult answered(const Call& call, const char* theirs) {
    std::string remote;
    const bool done = phonesWaitFor([&] {
      const auto connection = call.peerConnection();
      if (!connection ||
          connection->signalingState() != quillmarsh::webrtc::RTCSignalingState::stable)
        return false;
      const auto description = connection->remoteDescription();
      const auto sdp =
          description ? quillmarsh::webrtc::SdpMessage::parse(description->sdp) : std::nullopt;
      remote = sdp && !sdp->media.empty() ? sdp->directionOf(sdp->media[0]) : std::string();
      return remote == theirs;
    });
    if (done) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the far end answered " << remote;
  }

  // The digits `tones`, sent from our call as the voice service sends them, reach baresip as
  // RFC 4733 events, in order.
  ::testing::AssertionResult digitsArrive(Call& call, const std::string& tones) {
    const std::size_t from = dave_->logSize();
    call.sendDTMF(tones, {{"duration", GrammarValue(100)}, {"interToneGap", GrammarValue(50)}});
    // baresip writes "received event: '1' (end=0)" when an event starts (and "(end=1)" once it
    // has seen the end, which for the last event can wait for the next packet).
    std::string seen;
    phonesWaitFor([&] {
      seen.clear();
      const std::string log = dave_->log();
      const std::string marker = "received event: '";
      for (auto at = log.find(marker, from); at != std::string::npos;
           at = log.find(marker, at + 1)) {
        const std::size_t digit = at + marker.size();
        if (log.compare(digit + 1, 9, "' (end=0)") == 0) seen += log[digit];
      }
      return seen.size() >= tones.size();
    });
    if (seen == tones) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "sent \"" << tones << "\", baresip received \"" << seen << "\"\n"
           << dave_->log().substr(from);
  }

  // The relay holds exactly one call now (true) or none (false), within the step's time.
  ::testing::AssertionResult relayHolds(bool aCall) {
    std::optional<std::vector<std::string>> calls;
    phonesWaitFor([&] {
      calls = relay_->calls();
      return calls && calls->size() == (aCall ? 1u : 0u);
    });
    if (calls && calls->size() == (aCall ? 1u : 0u)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the relay holds " << (calls ? std::to_string(calls->size()) : "?") << " calls\n"
           << relay_->log();
  }

  // baresip's speaker first: the newer sink is this process's default (PULSE_SINK).
  quillmarsh::testing::PrivateNullSink daveSpeaker_;
  quillmarsh::testing::PrivateNullSink speaker_;
  quillmarsh::testing::PrivateSource microphone_{"module-sine-source",
                                                 "frequency=" + std::to_string(int(kOurTone))};
  std::unique_ptr<quillmarsh::peers::RtpengineFixture> relay_;
  std::unique_ptr<quillmarsh::peers::KamailioFixture> kamailio_;
  std::unique_ptr<ScopedTrust> trust_;
  std::unique_ptr<quillmarsh::webrtc::GstMediaEngine> engine_;
  std::unique_ptr<MonitorRecorder> recorder_;
  std::unique_ptr<MonitorRecorder> daveRecorder_;
  std::unique_ptr<quillmarsh::peers::BaresipFixture> dave_;
  std::unique_ptr<Phone> alice_;
};

// We call the plain phone: audio both ways at a real address, hold and resume, our digits at
// baresip, and our BYE takes the call off the relay.
TEST_F(FacadeRelayBaresipTest, OurCallToAPlainPhoneCarriesAudioHoldsResumesAndEnds) {
  ASSERT_TRUE(alice_->helper.call(kamailio_->addressOf("dave"), true));
  const auto call = confirmedCall(Direction::outgoing);
  ASSERT_TRUE(call);
  EXPECT_TRUE(realAddressIn(*call));
  EXPECT_TRUE(relayHolds(true));
  EXPECT_TRUE(tonesBothWays("after the answer"));

  ASSERT_TRUE(call->hold());
  ASSERT_TRUE(answered(*call, "recvonly")) << alice_->history();
  EXPECT_TRUE(realAddressIn(*call)) << "on hold";
  ASSERT_TRUE(call->unhold());
  ASSERT_TRUE(answered(*call, "sendrecv")) << alice_->history();
  EXPECT_TRUE(realAddressIn(*call)) << "resumed";
  EXPECT_TRUE(tonesBothWays("after the resume"));

  EXPECT_TRUE(digitsArrive(*call, "159#"));

  call->hangup();
  ASSERT_TRUE(phonesWaitFor([&] { return alice_->reached(call, CallStateEnum::ENDED); }))
      << alice_->history();
  EXPECT_TRUE(relayHolds(false));
  EXPECT_TRUE(phonesWaitFor([&] { return dave_->logHas("terminated"); })) << dave_->log();
}

// The plain phone calls us: its offer (Opus under its own number, telephone-event at 8 kHz) is
// answered so that audio flows both ways and our digits reach it; its BYE ends our call and
// takes the call off the relay.
TEST_F(FacadeRelayBaresipTest, APlainPhonesCallToUsCarriesAudioAndOurDigitsAndEndsWithItsBye) {
  ASSERT_TRUE(dave_->command("dial", kamailio_->addressOf("alice"))) << dave_->log();
  const auto call = confirmedCall(Direction::incoming);
  ASSERT_TRUE(call);
  EXPECT_TRUE(realAddressIn(*call));
  EXPECT_TRUE(relayHolds(true));
  EXPECT_TRUE(tonesBothWays("after our answer"));
  EXPECT_TRUE(digitsArrive(*call, "*20"));

  ASSERT_TRUE(dave_->command("hangup")) << dave_->log();
  ASSERT_TRUE(phonesWaitFor([&] { return alice_->reached(call, CallStateEnum::ENDED); }))
      << alice_->history();
  EXPECT_EQ(alice_->endedBy(call), Originator::remote);
  EXPECT_TRUE(relayHolds(false));
}

// Random loss of 15 % of what the plain phone sends (its leg to the relay): a call of twenty seconds
// goes on being heard to its end, concealed where packets are missing. (Our speaker used to go
// silent a few seconds in and stay so for the rest of the call.)
TEST_F(FacadeRelayBaresipTest, WhatWePlayGoesOnThroughPacketLossOnThePlainPhonesLeg) {
  ASSERT_TRUE(alice_->helper.call(kamailio_->addressOf("dave"), true));
  const auto call = confirmedCall(Direction::outgoing);
  ASSERT_TRUE(call);
  EXPECT_TRUE(tonesBothWays("after the answer"));

  quillmarsh::testing::RtpLoss loss(15, dave_->rtpPorts());
  ASSERT_TRUE(loss.active()) << loss.error();
  const std::size_t lossFrom = recorder_->sampleCount();
  constexpr std::size_t kSecond = MonitorRecorder::kRate;
  // Twenty seconds of the call played through the loss.
  ASSERT_TRUE(phonesWaitFor([&] { return recorder_->sampleCount() >= lossFrom + 20 * kSecond; },
                            60s))
      << "our speaker stopped recording";
  const std::size_t end = recorder_->sampleCount();
  EXPECT_GT(loss.dropped(), 100u) << "nothing was lost";
  // Each of the last five seconds carries baresip's tone.
  for (std::size_t second = 5; second >= 1; --second) {
    const auto samples = recorder_->samples(end - second * kSecond, end - (second - 1) * kSecond);
    EXPECT_TRUE(toneIn(samples, MonitorRecorder::kRate, kTheirTone, "our speaker"))
        << second << " s before the end, " << loss.dropped() << " packets lost";
  }
  call->hangup();
  ASSERT_TRUE(phonesWaitFor([&] { return alice_->reached(call, CallStateEnum::ENDED); }))
      << alice_->history();
}

}  // namespace
}  // namespace corvane::test
