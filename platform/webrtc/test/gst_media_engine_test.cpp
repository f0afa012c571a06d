// The GStreamer engine between two connections in one process, over the private loopback network:
// offer, answer and trickled candidates through our layer, then what each side hears.
#include "quillmarsh/webrtc/gst_media_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "quillmarsh/testing/netns_guard.h"
#include "quillmarsh/webrtc/sdp.h"
#include "webrtc_test_support.h"

namespace quillmarsh::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::spinUntil;

// The connection address of a candidate ("candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host").
std::string candidateAddress(const std::string& candidate) {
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

double statValue(const std::vector<RTCStatsReport>& reports, const std::string& type, const char* key) {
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
    testing::application();
    if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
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
    side.pc = await(side.engine->createPeerConnection(Json{{"iceServers", Json::array()}}, Json::object()));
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

  void call() {
    makeSide(a_, "a", 440);
    makeSide(b_, "b", 880);
    a_.remote = &b_;
    b_.remote = &a_;
    ASSERT_NO_FATAL_FAILURE(capture(a_));
    ASSERT_NO_FATAL_FAILURE(capture(b_));
    negotiate(a_, b_);
    ASSERT_TRUE(spinUntil([&] {
      return a_.pc->connectionState() == RTCPeerConnectionState::connected &&
             b_.pc->connectionState() == RTCPeerConnectionState::connected;
    })) << "a " << toString(a_.pc->connectionState()) << ", b " << toString(b_.pc->connectionState());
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
    return spinUntil([&] { return statValue(await(side.pc->getStats()), "inbound-rtp", "audioLevel") < threshold; },
                     limit);
  }

  Side a_;
  Side b_;
  std::string lastOffer_;
  std::string lastAnswer_;
};

TEST_F(GstMediaEngineTest, TwoConnectionsNegotiateOpusAndEachSideHearsTheOthersTone) {
  ASSERT_NO_FATAL_FAILURE(call());
  EXPECT_GT(receivedLevel(a_, 0.1), 0.1) << "a does not hear b";
  EXPECT_GT(receivedLevel(b_, 0.1), 0.1) << "b does not hear a";

  auto offer = SdpMessage::parse(lastOffer_);
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->media.size(), 1u);
  EXPECT_EQ(payloadTypeOf(offer->media[0], "opus", 48000), 111);
  EXPECT_EQ(payloadTypeOf(offer->media[0], "telephone-event", 48000), 101);
  auto answer = SdpMessage::parse(lastAnswer_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(payloadTypeOf(answer->media[0], "telephone-event", 48000), 101)
      << "the answer lost telephone-event:\n" << lastAnswer_;
  ASSERT_EQ(b_.tracks.size(), 1u);
  EXPECT_EQ(b_.tracks[0].streams.size(), 1u);
  EXPECT_EQ(b_.tracks[0].track->kind(), "audio");

  // No IPv4 candidate outside 127.0.0.0/8, and every local description carries its candidates.
  for (Side* side : {&a_, &b_}) {
    ASSERT_FALSE(side->gathered.empty()) << side->name;
    for (const auto& candidate : side->gathered) {
      in_addr v4{};
      if (inet_pton(AF_INET, candidateAddress(candidate.candidate).c_str(), &v4) == 1) {
        EXPECT_EQ(ntohl(v4.s_addr) >> 24, 127u) << candidate.candidate;
      }
    }
    const auto local = side->pc->localDescription();
    ASSERT_TRUE(local);
    EXPECT_NE(local->sdp.find("a=candidate:"), std::string::npos) << local->sdp;
  }
}

}  // namespace
}  // namespace quillmarsh::webrtc
