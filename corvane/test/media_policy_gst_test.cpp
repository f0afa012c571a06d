// The audio-only policy against GStreamer's webrtcbin, in the private loopback network: a
// browser-style offer of audio and video, answered as this system answers every call.
#include <corvane/rtc_session/audio_only_sdp.h>
#include <corvane/rtc_session/media_policy.h>

#include <quillmarsh/testing/await_task.h>
#include <quillmarsh/testing/netns_guard.h>
#include <quillmarsh/testing/test_application.h>
#include <quillmarsh/webrtc/gst_media_engine.h>
#include <quillmarsh/webrtc/sdp.h>

#include <gtest/gtest.h>

#include <string>

#include "core_test_support.h"

namespace corvane {
namespace {

namespace webrtc = quillmarsh::webrtc;
using quillmarsh::Json;
using quillmarsh::testing::awaitTask;

// A browser's offer: Opus and VP8, both bundled on one transport.
std::string browserOffer() {
  // Both media sections repeat the same ICE credentials and fingerprint, as they share one bundled
  // transport. Port 9 is the usual placeholder while candidates are still to come, and actpass
  // leaves the DTLS role to the answerer.
  const std::string transport =
      "c=IN IP4 0.0.0.0\r\n"
      "a=rtcp:9 IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Qm3x\r\n"
      "a=ice-pwd:ZbPq9hVw2kT7sLc4mN8yRd1e\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:"
      "C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
      "a=setup:actpass\r\n";
  return "v=0\r\n"
         "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE 0 1\r\n"
         "a=msid-semantic: WMS peer\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111 101\r\n" +
         transport +
         "a=mid:0\r\n"
         "a=sendrecv\r\n"
         "a=msid:peer peer-audio\r\n"
         "a=rtcp-mux\r\n"
         "a=rtpmap:111 opus/48000/2\r\n"
         "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
         "a=rtpmap:101 telephone-event/48000\r\n"
         "a=fmtp:101 0-15\r\n"
         "a=ssrc:1001 cname:peer\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" +
         transport +
         "a=mid:1\r\n"
         "a=sendrecv\r\n"
         "a=msid:peer peer-video\r\n"
         "a=rtcp-mux\r\n"
         "a=rtpmap:96 VP8/90000\r\n"
         "a=rtcp-fb:96 nack\r\n"
         "a=ssrc:2002 cname:peer\r\n";
}

// Gives each test a peer connection that already has a local audio track, so an offer or an answer
// made from it carries audio.
class GstMediaPolicyTest : public test::CapturedLog {
 protected:
  void SetUp() override {
    CapturedLog::SetUp();
    quillmarsh::testing::testApplication();
    // A fatal failure in SetUp skips the test body, but TearDown still runs, with pc still null.
    if (auto problem = quillmarsh::testing::networkBeyondLoopback()) GTEST_FAIL() << *problem;
    webrtc::GstMediaEngineOptions options;
    options.testMedia = true;
    options.operationTimeout = std::chrono::seconds(5);
    engine = std::make_unique<webrtc::GstMediaEngine>(options);
    pc = awaitTask(
        engine->createPeerConnection(Json{{"iceServers", Json::array()}}, Json::object()));
    // Installed before a description is set, so the change to complete can't slip by. The callback
    // holds this fixture's address, and TearDown closes the connection while the fixture still
    // exists.
    pc->onIceGatheringState = [this](webrtc::RTCIceGatheringState state) {
      gathered = state == webrtc::RTCIceGatheringState::complete;
    };
    Json audio = Json::object();
    audio["audio"] = true;
    local = awaitTask(engine->getUserMedia(audio));
    awaitTask(pc->addTrack(local->getAudioTracks()[0], local));
  }

  void TearDown() override {
    // Null when SetUp stopped early.
    if (pc) awaitTask(pc->close());
    CapturedLog::TearDown();
  }

  std::unique_ptr<webrtc::GstMediaEngine> engine;
  webrtc::RTCPeerConnectionPtr pc;
  webrtc::MediaStreamPtr local;
  bool gathered = false;
};

TEST_F(GstMediaPolicyTest, TheEngineTakesTheAnswerWithVideoRejectedAndSendsNoVideoCandidates) {
  // The order is that of the offer and answer exchange: the remote offer first, then the engine's
  // answer, then the policy, and only its result is set as the local description. Setting the
  // native answer instead would leave the video section active.
  awaitTask(pc->setRemoteDescription({browserOffer(), webrtc::RTCSdpType::offer}));
  const webrtc::RTCSessionDescription native = awaitTask(pc->createAnswer(Json::object()));
  const webrtc::RTCSessionDescription answer = rtc_session::applyMediaPolicy(true, native);
  awaitTask(pc->setLocalDescription(answer));
  // webrtcbin answers the video section itself (port 9, recvonly); the policy says so.
  EXPECT_TRUE(rtc_session::hasActiveVideo(native.sdp)) << native.sdp;
  // The log must hold this one info line and no other. It records both sides: video was in the
  // engine's answer and was not accepted.
  EXPECT_EQ(at(LogLevel::info),
            (std::vector<std::string>{"Media policy: audioOnly=true, nativeDescriptionVideo=true, "
                                      "acceptedVideo=false, type=answer"}));

  // What the session sends once gathering completes: the set answer with its candidates.
  ASSERT_TRUE(quillmarsh::testing::spinUntil([this] { return gathered; }));
  // Read back after gathering and not taken from the answer above, which was made before the
  // candidates were known.
  const auto sent = pc->localDescription();
  ASSERT_TRUE(sent);
  const auto sdp = webrtc::SdpMessage::parse(sent->sdp);
  ASSERT_TRUE(sdp) << sent->sdp;
  // Video is refused but not removed, since an answer must keep one media section for each section
  // of the offer, in the same order.
  ASSERT_EQ(sdp->media.size(), 2u) << sent->sdp;
  EXPECT_EQ(sdp->media[0].type(), "audio");
  EXPECT_NE(sdp->media[0].port(), 0);
  EXPECT_FALSE(sdp->media[0].attributes("candidate").empty()) << sent->sdp;
  EXPECT_EQ(sdp->media[1].type(), "video");
  // Port 0 is how SDP rejects a section. The engine must accept that and add no candidates to it.
  EXPECT_EQ(sdp->media[1].port(), 0) << sent->sdp;
  EXPECT_EQ(sdp->directionOf(sdp->media[1]), "inactive");
  EXPECT_TRUE(sdp->media[1].attributes("candidate").empty()) << sent->sdp;
  EXPECT_FALSE(sdp->media[1].hasAttribute("end-of-candidates"));
  // The offer bundled 0 and 1. The rejected section's mid has to leave the group, so 0 stands
  // alone.
  EXPECT_EQ(sdp->attributes("group"), (std::vector<std::string>{"BUNDLE 0"})) << sent->sdp;
}

TEST_F(GstMediaPolicyTest, TheEnginesAudioOfferPassesByteForByte) {
  const webrtc::RTCSessionDescription offer = awaitTask(pc->createOffer(Json::object()));
  // Makes sure that the policy has nothing to remove, as the comparison below would otherwise
  // prove nothing.
  ASSERT_FALSE(rtc_session::hasActiveVideo(offer.sdp));
  EXPECT_EQ(rtc_session::applyMediaPolicy(true, offer).sdp, offer.sdp);
  // The engine must also accept its own offer back once it has passed through the policy.
  awaitTask(pc->setLocalDescription(rtc_session::applyMediaPolicy(true, offer)));
}

}  // namespace
}  // namespace corvane
