#pragma once
// Two sides of a call through the GStreamer engine, in one process, over the private loopback
// network: offer, answer and trickled candidates between them, and what each side hears.

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "quillmarsh/testing/netns_guard.h"
#include "quillmarsh/webrtc/gst_media_engine.h"
#include "quillmarsh/webrtc/sdp.h"
#include "webrtc_test_support.h"

namespace quillmarsh::webrtc::testing {

using namespace std::chrono_literals;

// The connection address of a candidate ("candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host").
inline std::string candidateAddress(const std::string& candidate) {
  std::istringstream fields(candidate);
  std::string field;
  for (int index = 0; index <= 4 && fields >> field; ++index) {
    if (index == 4) return field;
  }
  return {};
}

// One side of a call: its engine, connection, captured stream and what it has seen.
struct Side {
  std::string name;
  std::unique_ptr<GstMediaEngine> engine;
  RTCPeerConnectionPtr pc;
  MediaStreamPtr local;
  RTCRtpSenderPtr sender;
  Side* remote = nullptr;
  bool remoteApplied = false;
  std::vector<RTCIceCandidate> gathered;
  std::vector<RTCIceCandidate> pending;
  std::vector<RTCTrackEvent> tracks;
  std::vector<std::pair<char, int>> dtmf;
};

inline double statValue(const std::vector<RTCStatsReport>& reports, const std::string& type,
                        const char* key) {
  for (const auto& report : reports) {
    if (report.type != type) continue;
    auto found = report.values.find(key);
    if (found != report.values.end() && found->is_number()) return found->get<double>();
  }
  return -1;
}

class GstMediaEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    if (auto problem = ::quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
  }

  void TearDown() override {
    for (Side* side : {&a_, &b_}) {
      if (side->pc) await(side->pc->close(), side->name + " close");
    }
  }

  void makeSide(Side& side, const char* name, double tone, bool testMedia = true) {
    side.name = name;
    GstMediaEngineOptions options;
    options.testMedia = testMedia;
    options.testToneFrequency = tone;
    side.engine = std::make_unique<GstMediaEngine>(options);
    side.pc = await(
        side.engine->createPeerConnection(Json{{"iceServers", Json::array()}}, Json::object()));
    side.pc->onIceCandidate = [&side](const RTCIceCandidate& candidate) {
      side.gathered.push_back(candidate);
      if (!side.remote) return;
      if (side.remote->remoteApplied) {
        await(side.remote->pc->addCandidate(candidate));
      } else {
        side.remote->pending.push_back(candidate);
      }
    };
    side.pc->onTrack = [&side](const RTCTrackEvent& event) { side.tracks.push_back(event); };
    side.pc->onRemoteDtmf = [&side](char tone, int ms) { side.dtmf.emplace_back(tone, ms); };
  }

  void capture(Side& side, Json constraints = Json{{"audio", true}, {"video", false}}) {
    side.local = await(side.engine->getUserMedia(constraints));
    ASSERT_EQ(side.local->getAudioTracks().size(), 1u);
    side.sender = await(side.pc->addTrack(side.local->getAudioTracks()[0], side.local));
  }

  static void applyRemote(Side& side, const RTCSessionDescription& description) {
    await(side.pc->setRemoteDescription(description), side.name + " setRemoteDescription");
    side.remoteApplied = true;
    for (const auto& candidate : side.pending) await(side.pc->addCandidate(candidate));
    side.pending.clear();
  }

  // Offer from `offerer`, rewritten by `rewrite` before the other side sees it, and the answer.
  void negotiate(Side& offerer, Side& answerer,
                 const std::function<std::string(std::string)>& rewrite = nullptr) {
    auto offer = await(offerer.pc->createOffer(Json::object()), "createOffer");
    await(offerer.pc->setLocalDescription(offer), "setLocalDescription(offer)");
    lastOffer_ = offer.sdp;
    if (std::getenv("QM_DUMP")) fprintf(stderr, "OFFER\n%s\n", offer.sdp.c_str());
    if (rewrite) offer.sdp = rewrite(offer.sdp);
    applyRemote(answerer, offer);
    auto answer = await(answerer.pc->createAnswer(Json::object()), "createAnswer");
    lastAnswer_ = answer.sdp;
    if (std::getenv("QM_DUMP")) fprintf(stderr, "ANSWER\n%s\n", answer.sdp.c_str());
    await(answerer.pc->setLocalDescription(answer), "setLocalDescription(answer)");
    applyRemote(offerer, answer);
  }

  // a (440 Hz) calls b (880 Hz); `rewrite` changes the offer on its way, as a peer might.
  void call(const std::function<std::string(std::string)>& rewrite = nullptr) {
    makeSide(a_, "a", 440);
    makeSide(b_, "b", 880);
    a_.remote = &b_;
    b_.remote = &a_;
    ASSERT_NO_FATAL_FAILURE(capture(a_));
    ASSERT_NO_FATAL_FAILURE(capture(b_));
    negotiate(a_, b_, rewrite);
    ASSERT_TRUE(spinUntil([&] {
      return a_.pc->connectionState() == RTCPeerConnectionState::connected &&
             b_.pc->connectionState() == RTCPeerConnectionState::connected;
    })) << "a "
        << toString(a_.pc->connectionState()) << ", b " << toString(b_.pc->connectionState());
  }

  // a (440 Hz) calls b, which plays what it receives through `speaker`: a sink loaded a moment
  // ago, which the device monitor lists shortly after. Returns once b receives a's tone.
  void callPlayingThrough(const std::string& speaker) {
    makeSide(a_, "a", 440);
    makeSide(b_, "b", 880, /*testMedia=*/false);
    a_.remote = &b_;
    b_.remote = &a_;
    ASSERT_TRUE(spinUntil(
        [&] {
          try {
            await(b_.engine->selectAudioOutput(speaker));
            return true;
          } catch (const MediaEngineError&) {
            return false;  // the device monitor has not seen the new sink yet
          }
        },
        10s));
    ASSERT_NO_FATAL_FAILURE(capture(a_));
    negotiate(a_, b_);
    ASSERT_GT(receivedLevel(b_, 0.05), 0.05) << "b does not receive a's tone";
  }

  // The level of what `side` receives, once it is above `threshold` (or the last one seen).
  double receivedLevel(Side& side, double threshold, std::chrono::milliseconds limit = 10s) {
    double level = -1;
    spinUntil(
        [&] {
          level = statValue(await(side.pc->getStats()), "inbound-rtp", "audioLevel");
          return level > threshold;
        },
        limit);
    return level;
  }

  // Waits until what `side` receives stays below `threshold`.
  bool receivesSilence(Side& side, double threshold = 0.01, std::chrono::milliseconds limit = 10s) {
    return spinUntil(
        [&] {
          return statValue(await(side.pc->getStats()), "inbound-rtp", "audioLevel") < threshold;
        },
        limit);
  }

  Side a_;
  Side b_;
  std::string lastOffer_;
  std::string lastAnswer_;
};

inline std::string dumpStats(const std::vector<RTCStatsReport>& reports) {
  std::string text;
  for (const auto& report : reports)
    text += report.type + " " + report.id + " " + report.values.dump() + "\n";
  return text;
}

inline double packetsReceived(RTCPeerConnection& pc) {
  return statValue(await(pc.getStats()), "inbound-rtp", "packetsReceived");
}

// Packets `side` receives over a second of the loop.
inline double packetsPerSecond(Side& side) {
  const double before = packetsReceived(*side.pc);
  QDeadlineTimer second(1000);
  spinUntil([&] { return second.hasExpired(); }, 2s);
  return packetsReceived(*side.pc) - before;
}

// Waits until `side` has received `count` packets more than it has now (a second of 20 ms audio
// by default). Media that goes on gets there on a quiet machine or a loaded one, only later on
// the loaded one; media that stopped never does.
inline bool packetsKeepFlowing(Side& side, double count = 50,
                               std::chrono::milliseconds limit = 20s) {
  const double before = packetsReceived(*side.pc);
  return spinUntil([&] { return packetsReceived(*side.pc) - before >= count; }, limit);
}

// Waits for a second in which `side` receives next to nothing (what was on the way when the
// other side stopped may still come in first, later on a loaded machine).
inline bool packetsStop(Side& side, std::chrono::milliseconds limit = 20s) {
  return spinUntil([&] { return packetsPerSecond(side) < 3; }, limit);
}

inline std::string withDirection(std::string sdp, const char* direction) {
  auto parsed = SdpMessage::parse(sdp);
  for (SdpMedia& section : parsed->media) section.setDirection(direction);
  return parsed->toString();
}

}  // namespace quillmarsh::webrtc::testing
