// The audio-only media policy: the SDP rewrite, the policy step, and the camera paths of
// sessions without the policy, over the deterministic media engine.
#include <corvane/errors.h>
#include <corvane/rtc_session/audio_only_sdp.h>
#include <corvane/rtc_session/media_policy.h>

#include <quillmarsh/core/clock.h>
#include <quillmarsh/testing/await_task.h>
#include <quillmarsh/testing/test_application.h>
#include <quillmarsh/webrtc/fake_media_engine.h>
#include <quillmarsh/webrtc/sdp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_support.h"

namespace corvane {
namespace {

namespace webrtc = quillmarsh::webrtc;
using quillmarsh::Json;
using quillmarsh::testing::awaitTask;
using rtc_session::rejectVideoMedia;

// Lines joined with the given end, one after the last line too.
std::string sdpOf(const std::vector<std::string>& lines, const std::string& end = "\r\n") {
  // The end is added after the last line as well, so the text closes the way a complete
  // description does. Passing "\n" gives the same description with LF ends, which the tests use to
  // tell a rewritten text from an untouched one.
  std::string text;
  for (const std::string& line : lines) text += line + end;
  return text;
}

// These are the session-level lines that come before any media section. Group lines are passed as
// the first part after this head, so they land between "t=" and the first "m=", where session
// attributes belong.
const std::vector<std::string> kSessionHead = {"v=0", "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
                                               "s=-", "t=0 0"};

// The head is taken by value, so the shared constants stay as they are while the copy grows. Parts
// are appended in the order given, and that order is the order of the lines in the description.
std::vector<std::string> with(std::vector<std::string> head,
                              std::initializer_list<std::vector<std::string>> parts) {
  for (const auto& part : parts) head.insert(head.end(), part.begin(), part.end());
  return head;
}

// This section carries candidates of its own. Since expected results reuse the same constant, a
// rewrite that stripped candidates from audio as well as from video would fail the comparisons.
const std::vector<std::string> kAudio0 = {"m=audio 9 UDP/TLS/RTP/SAVPF 111 101",
                                          "c=IN IP4 0.0.0.0",
                                          "a=mid:0",
                                          "a=sendrecv",
                                          "a=rtpmap:111 opus/48000/2",
                                          "a=candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host",
                                          "a=end-of-candidates"};

// An empty mid leaves the "a=mid" line out, which gives the case of a section that no group can
// name.
std::vector<std::string> videoSection(const std::string& mid) {
  std::vector<std::string> lines = {"m=video 9 UDP/TLS/RTP/SAVPF 96 97", "c=IN IP4 0.0.0.0"};
  if (!mid.empty()) lines.push_back("a=mid:" + mid);
  // The rtcp-fb line stands after the candidates on purpose of the comparison: dropping the
  // transport lines must not cut off what follows them. Compare rejectedVideo, which lacks
  // bundle-only, the candidates and end-of-candidates.
  lines.insert(lines.end(), {"a=sendrecv", "a=rtpmap:96 VP8/90000", "a=bundle-only",
                             "a=candidate:1 1 UDP 2015363327 127.0.0.2 40002 typ host",
                             "a=candidate:2 1 TCP 1015363327 127.0.0.2 9 typ host tcptype active",
                             "a=end-of-candidates", "a=rtcp-fb:96 nack"});
  return lines;
}

// A rejected video section as the policy writes it.
std::vector<std::string> rejectedVideo(const std::string& mid) {
  // Port 0 is how SDP marks a rejected section. The section itself stays in place with its payload
  // types, because an answer has to keep the same number and order of "m=" lines as the offer.
  std::vector<std::string> lines = {"m=video 0 UDP/TLS/RTP/SAVPF 96 97", "c=IN IP4 0.0.0.0"};
  if (!mid.empty()) lines.push_back("a=mid:" + mid);
  // The direction becomes inactive at the place where sendrecv stood, while rtpmap and rtcp-fb
  // survive. The comparison is on whole text, so the position of the lines counts too.
  lines.insert(lines.end(), {"a=inactive", "a=rtpmap:96 VP8/90000", "a=rtcp-fb:96 nack"});
  return lines;
}

// In the row with several groups, mids 1 and 2 are video: "BUNDLE 2 0 1" shrinks to "BUNDLE 0",
// and "BUNDLE 3" stays because mid 3 is audio. "LS 0 1" and "BUNDLEX 1" keep their mids, so the
// semantics word has to match BUNDLE as a whole and not just as a prefix. A group left with no mid
// loses its line altogether.
TEST(RejectVideoMediaTest, VideoSectionsAreRejectedAndLeaveTheirBundleGroups) {
  const struct {
    const char* name;
    std::vector<std::string> input;
    std::vector<std::string> expected;
  } cases[] = {
      {"audio and video bundled",
       with(kSessionHead,
            {{"a=group:BUNDLE 0 1", "a=msid-semantic: WMS"}, kAudio0, videoSection("1")}),
       with(kSessionHead,
            {{"a=group:BUNDLE 0", "a=msid-semantic: WMS"}, kAudio0, rejectedVideo("1")})},
      {"a group of the video section alone goes",
       with(kSessionHead, {{"a=group:BUNDLE 1"}, kAudio0, videoSection("1")}),
       with(kSessionHead, {kAudio0, rejectedVideo("1")})},
      {"a video section without mid changes no group",
       with(kSessionHead, {{"a=group:BUNDLE 0"}, kAudio0, videoSection("")}),
       with(kSessionHead, {{"a=group:BUNDLE 0"}, kAudio0, rejectedVideo("")})},
      {"several video sections and groups; other semantics untouched",
       with(kSessionHead,
            {{"a=group:BUNDLE 2 0 1", "a=group:LS 0 1", "a=group:BUNDLE 3", "a=group:BUNDLEX 1"},
             kAudio0,
             videoSection("1"),
             videoSection("2"),
             {"m=audio 9 RTP/AVP 0", "a=mid:3"}}),
       with(kSessionHead,
            {{"a=group:BUNDLE 0", "a=group:LS 0 1", "a=group:BUNDLE 3", "a=group:BUNDLEX 1"},
             kAudio0,
             rejectedVideo("1"),
             rejectedVideo("2"),
             {"m=audio 9 RTP/AVP 0", "a=mid:3"}})},
      {"a video section already at port 0 and without direction becomes inactive",
       with(kSessionHead, {kAudio0, {"m=video 0 RTP/AVP 31", "a=mid:v"}}),
       with(kSessionHead, {kAudio0, {"m=video 0 RTP/AVP 31", "a=mid:v", "a=inactive"}})},
      {"a port count is kept, the port becomes 0",
       with(kSessionHead, {{"m=video 49170/2 RTP/AVP 31", "a=recvonly"}}),
       with(kSessionHead, {{"m=video 0/2 RTP/AVP 31", "a=inactive"}})},
  };
  for (const auto& c : cases) {
    // Each row is checked three ways, and the case name in the message tells which row and which
    // variant failed.
    EXPECT_EQ(rejectVideoMedia(sdpOf(c.input)), sdpOf(c.expected)) << c.name;
    // The rewrite is CR LF whatever the input's line ends.
    EXPECT_EQ(rejectVideoMedia(sdpOf(c.input, "\n")), sdpOf(c.expected)) << c.name << " (LF)";
    // Rejecting again changes nothing more.
    EXPECT_EQ(rejectVideoMedia(sdpOf(c.expected)), sdpOf(c.expected)) << c.name << " (again)";
  }
}

// With no video section there is nothing to reject, and the text must come back as it was rather
// than be parsed and written anew. The LF row shows the difference: it keeps its LF ends here,
// whereas a description with video comes back with CR LF.
TEST(RejectVideoMediaTest, ADescriptionWithoutVideoComesBackByteForByte) {
  const std::string cases[] = {
      sdpOf(with(kSessionHead, {{"a=group:BUNDLE 0"}, kAudio0})),
      sdpOf(with(kSessionHead, {{"a=group:BUNDLE 0"}, kAudio0}), "\n"),
      // No line end after the last line, a blank line, mixed ends, spacing the writer would
      // normalise, trailing blanks and a text section.
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\ns=-\r\nt=0 0\r\n\r\nm=audio  9 RTP/AVP 0 \r\na=mid:0 ",
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=text 9 RTP/AVP 98\r\n"
      "a=rtpmap:98 t140/1000\r\n",
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n",
  };
  for (const std::string& sdp : cases) EXPECT_EQ(rejectVideoMedia(sdp), sdp) << sdp;
}

// The rewrite throws TypeError for malformed text instead of handing it back. The rows cover a
// missing "v=" line, a port that is no number, an "m=" line cut short and a line without the
// type=value shape. The last row is five bytes longer than kMaxSdpBytes, from its "v=0" line and
// line end alone.
TEST(RejectVideoMediaTest, TextThatIsNoDescriptionIsRefused) {
  const std::string cases[] = {
      "",
      "hello",
      "o=- 1 1 IN IP4 127.0.0.1\r\nm=video 9 RTP/AVP 96\r\n",
      "v=0\r\nm=video nine RTP/AVP 96\r\n",
      "v=0\r\nm=video 9\r\n",
      "v=0\r\nnot a line\r\nm=video 9 RTP/AVP 96\r\n",
      std::string("v=0\r\n") + std::string(webrtc::kMaxSdpBytes, 'a'),
  };
  for (const std::string& sdp : cases) {
    // Cutting the message at 60 characters keeps the oversized row from flooding the test output.
    EXPECT_THROW(rejectVideoMedia(sdp), TypeError) << sdp.substr(0, 60);
  }
}

// Unlike the rewrite, this check works on plain text and needs no valid description: a lone
// "m=video" line is enough, and CR, LF or CR LF may end a line. The match is strict, though. The
// line must start with "m=video" and one space, and a port that begins with 0 counts as inactive,
// so "09" gives false just as "0" does. Empty or truncated text gives false and does not throw.
TEST(RejectVideoMediaTest, ActiveVideoIsAVideoLineWithANonZeroPort) {
  const struct {
    const char* sdp;
    bool active;
  } cases[] = {{"v=0\r\nm=video 9 RTP/AVP 96\r\n", true},
               {"m=video 1 RTP/AVP 96", true},
               {"v=0\nm=video 49170/2 RTP/AVP 96\n", true},
               {"v=0\rm=video 9 RTP/AVP 96", true},
               {"v=0\r\nm=video 0 RTP/AVP 96\r\n", false},
               {"v=0\r\nm=video 09 RTP/AVP 96\r\n", false},
               {"v=0\r\nm=audio 9 RTP/AVP 0\r\n", false},
               {"v=0\r\na=x m=video 9 RTP/AVP 96\r\n", false},
               {"v=0\r\nm=video  9 RTP/AVP 96\r\n", false},
               {"v=0\r\nm=video ", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(rtc_session::hasActiveVideo(c.sdp), c.active) << c.sdp;
}

// The captured log matters here because the policy step reports what it did at info level, and the
// tests compare those messages word for word.
class MediaPolicyTest : public test::CapturedLog {};

// Two conditions skip the policy: the session is not audio-only, or there is no text. The second
// one has to be decided before the rewrite, which refuses an empty string with TypeError.
TEST_F(MediaPolicyTest, WithoutThePolicyOrWithoutTextTheDescriptionPassesUnchanged) {
  const std::string video = sdpOf(with(kSessionHead, {kAudio0, videoSection("1")}));
  auto kept = rtc_session::applyMediaPolicy(false, {video, webrtc::RTCSdpType::offer});
  EXPECT_EQ(kept.sdp, video);
  EXPECT_EQ(kept.type, webrtc::RTCSdpType::offer);
  auto empty = rtc_session::applyMediaPolicy(true, {"", webrtc::RTCSdpType::answer});
  EXPECT_EQ(empty.sdp, "");
  EXPECT_EQ(empty.type, webrtc::RTCSdpType::answer);
  // Neither call may log, so a policy message in the log means that the policy was really applied.
  EXPECT_TRUE(at(LogLevel::info).empty());
}

// The logged nativeDescriptionVideo describes the engine's text before the rewrite, while
// acceptedVideo describes the result. Judging the first after the rewrite would make it false for
// the answer below.
TEST_F(MediaPolicyTest, AnAudioOnlySessionRejectsVideoAndSaysWhatTheEngineProposed) {
  const std::string engines =
      sdpOf(with(kSessionHead, {{"a=group:BUNDLE 0 1"}, kAudio0, videoSection("1")}));
  const auto answer = rtc_session::applyMediaPolicy(true, {engines, webrtc::RTCSdpType::answer});
  EXPECT_EQ(answer.type, webrtc::RTCSdpType::answer);
  EXPECT_EQ(answer.sdp,
            sdpOf(with(kSessionHead, {{"a=group:BUNDLE 0"}, kAudio0, rejectedVideo("1")})));
  // Offering the already rejected description again: the engine proposed no video this time.
  const auto offer = rtc_session::applyMediaPolicy(true, {answer.sdp, webrtc::RTCSdpType::offer});
  // The input here has its video section at port 0 already, so the policy changes nothing and
  // reports no native video.
  EXPECT_EQ(offer.sdp, answer.sdp);
  // LF ends make an unwanted rewrite visible: if the text were written anew, it would come back
  // with CR LF and differ.
  const std::string audioOnly = sdpOf(with(kSessionHead, {kAudio0}), "\n");
  EXPECT_EQ(rtc_session::applyMediaPolicy(true, {audioOnly, webrtc::RTCSdpType::offer}).sdp,
            audioOnly);
  // The whole list is compared, so this pins one message per call, in call order, and no other
  // info message. The audio-only description is logged too, although its text was not changed.
  EXPECT_EQ(at(LogLevel::info),
            (std::vector<std::string>{
                "Media policy: audioOnly=true, nativeDescriptionVideo=true, acceptedVideo=false, "
                "type=answer",
                "Media policy: audioOnly=true, nativeDescriptionVideo=false, acceptedVideo=false, "
                "type=offer",
                "Media policy: audioOnly=true, nativeDescriptionVideo=false, acceptedVideo=false, "
                "type=offer"}));
}

// A hold means the peer no longer wants to receive: sendonly and inactive hold, sendrecv, recvonly
// and a missing direction do not. Each row gives the result with and without the policy, because a
// live video section can keep a call off hold in one case and must be ignored in the other.
TEST_F(MediaPolicyTest, AnAudioOnlySessionFollowsThePeersHoldOnTheAudioAlone) {
  const struct {
    const char* name;
    std::vector<std::string> sections;  // after the session head
    bool videoUpgrade;                  // without the policy
    // Without the policy, audio and video count together, and one live section is enough to
    // prevent a hold. Held audio beside sendrecv video gives false. Sections at port 0 and text
    // sections do not count, so sendonly audio beside a rejected sendrecv video is a hold.
    bool holdWithout;
    // With the policy the audio section decides alone. Held audio beside live video is now a hold,
    // and held video with audio at port 0 is none, since no audio is left to be held.
    bool holdAudioOnly;
    // This is the value expected in the log, where an offered video is reported although the
    // policy turns it down.
    bool offeredVideo;
  } cases[] = {
      {"audio sendrecv", {"m=audio 9 RTP/AVP 0", "a=sendrecv"}, false, false, false, false},
      {"audio sendonly", {"m=audio 9 RTP/AVP 0", "a=sendonly"}, false, true, true, false},
      {"audio inactive", {"m=audio 9 RTP/AVP 0", "a=inactive"}, false, true, true, false},
      {"audio recvonly", {"m=audio 9 RTP/AVP 0", "a=recvonly"}, false, false, false, false},
      {"session-level sendonly", {"a=sendonly", "m=audio 9 RTP/AVP 0"}, false, true, true, false},
      {"no direction anywhere", {"m=audio 9 RTP/AVP 0"}, false, false, false, false},
      {"held audio, live video",
       {"m=audio 9 RTP/AVP 0", "a=sendonly", "m=video 9 RTP/AVP 96", "a=sendrecv"},
       true,
       false,
       true,
       true},
      {"live audio, held video",
       {"m=audio 9 RTP/AVP 0", "a=sendrecv", "m=video 9 RTP/AVP 96", "a=inactive"},
       true,
       false,
       false,
       true},
      {"a rejected video section offers nothing",
       {"m=audio 9 RTP/AVP 0", "a=sendonly", "m=video 0 RTP/AVP 96", "a=sendrecv"},
       false,
       true,
       true,
       false},
      {"video alone, held",
       {"m=audio 0 RTP/AVP 0", "m=video 9 RTP/AVP 96", "a=sendonly"},
       true,
       true,
       false,
       true},
      {"only a text section counts for nothing",
       {"m=text 9 RTP/AVP 98", "a=sendonly"},
       false,
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    // The log is emptied for each row, so the exact comparison of info messages below sees this
    // row's message alone.
    lines.clear();
    const auto offer = webrtc::SdpMessage::parse(sdpOf(with(kSessionHead, {c.sections})));
    // The assertion stops the test before the parsed offer is dereferenced.
    ASSERT_TRUE(offer) << c.name;
    const auto without = rtc_session::readRemoteOffer(&*offer, false);
    EXPECT_EQ(without.videoUpgrade, c.videoUpgrade) << c.name;
    EXPECT_EQ(without.hold, c.holdWithout) << c.name;
    // This has to stand before the second call, which does log. Reading an offer without the
    // policy leaves no info message.
    EXPECT_TRUE(at(LogLevel::info).empty()) << c.name;
    const auto audioOnly = rtc_session::readRemoteOffer(&*offer, true);
    // The upgrade is refused in every row, also in those where video was offered.
    EXPECT_FALSE(audioOnly.videoUpgrade) << c.name;
    EXPECT_EQ(audioOnly.hold, c.holdAudioOnly) << c.name;
    EXPECT_EQ(at(LogLevel::info),
              (std::vector<std::string>{std::string("Remote media update: offeredVideo=") +
                                        (c.offeredVideo ? "true" : "false") +
                                        ", acceptedVideo=false, audioOnly=true"}))
        << c.name;
  }
  // A null offer is accepted and reads as neither an upgrade nor a hold.
  const auto none = rtc_session::readRemoteOffer(nullptr, true);
  EXPECT_FALSE(none.videoUpgrade);
  EXPECT_FALSE(none.hold);
}

// Maps become JSON objects at any depth shown here, lists become arrays and an empty GrammarValue
// becomes null. Numbers and strings keep their type, so "640" stays a string and 1 is not written
// as 1.0.
TEST(EngineJsonTest, CallOptionValuesBecomeEngineMaps) {
  const GrammarMap constraints{
      {"audio", GrammarValue(true)},
      {"video", GrammarValue(std::make_shared<GrammarMap>(GrammarMap{
                    {"mandatory",
                     GrammarValue(std::make_shared<GrammarMap>(GrammarMap{{"minWidth", "640"}}))},
                    {"optional", GrammarValue::list(1, 2.5, GrammarValue())}}))}};
  EXPECT_EQ(rtc_session::toEngineJson(constraints).dump(),
            R"({"audio":true,"video":{"mandatory":{"minWidth":"640"},"optional":[1,2.5,null]}})");
  // A value that wraps an arbitrary C++ object has no JSON form, so the conversion throws rather
  // than dropping the key.
  EXPECT_THROW(
      rtc_session::toEngineJson(GrammarMap{{"x", GrammarValue::object(std::make_shared<int>(1))}}),
      TypeError);
}

// ---- camera paths over the deterministic engine

const webrtc::MediaDeviceInfo kCamera{"fake-camera", "camera-group", "videoinput", "Fake Camera"};

// Every test starts from a fresh connection and a local stream with a microphone track. That
// microphone is request 0 and captured stream 0 of the engine, so a camera capture shows up at
// index 1. It is never added to the connection, which is why one sender later on means the camera
// track alone.
class CameraPathTest : public test::CapturedLog {
 protected:
  void SetUp() override {
    CapturedLog::SetUp();
    quillmarsh::testing::testApplication();
    connection =
        awaitTask(engine.createPeerConnection(Json{{"iceServers", Json::array()}}, Json::object()));
    Json audio = Json::object();
    audio["audio"] = true;
    local = awaitTask(engine.getUserMedia(audio));
  }

  // setDevices takes a complete list, so the camera is appended to a copy of the current devices.
  // Tests that do not call this run without a camera.
  void withCamera() {
    std::vector<webrtc::MediaDeviceInfo> devices = engine.devices();
    devices.push_back(kCamera);
    engine.setDevices(devices);
  }

  // The predicate tells the step whether the session is still alive. The default says yes, and the
  // tests about a session that ends pass their own through a coroutine instead.
  bool cameraStep(std::function<bool()> stillOpen = [] { return true; }) {
    return awaitTask(rtc_session::addCameraForVideoOffer(engine, connection, local, stillOpen));
  }

  // Kinds come in track order, so a camera that joins the local stream is expected after the
  // microphone as {"audio", "video"}.
  std::vector<std::string> trackKinds(const webrtc::MediaStreamPtr& stream) const {
    std::vector<std::string> kinds;
    for (const auto& track : stream->getTracks()) kinds.push_back(track->kind());
    return kinds;
  }

  // The clock is declared before the engine because members are initialised in declaration order
  // and the engine is built from it. Destruction runs the other way, so the stream and the
  // connection go before the engine.
  quillmarsh::FakeClock clock;
  webrtc::FakeMediaEngine engine{clock};
  webrtc::RTCPeerConnectionPtr connection;
  webrtc::MediaStreamPtr local;
};

// The missing camera is noticed before any capture is tried. The step then returns false with a
// warning, and the connection gets no transceiver.
TEST_F(CameraPathTest, WithoutACameraTheOfferIsAnsweredWithoutLocalVideo) {
  EXPECT_FALSE(cameraStep());
  EXPECT_EQ(at(LogLevel::warning),
            (std::vector<std::string>{
                "Remote wants to upgrade to video but no camera available to send"}));
  EXPECT_EQ(engine.userMediaRequests().size(), 1u);  // only the call's own microphone
  EXPECT_TRUE(connection->getTransceivers().empty());
}

TEST_F(CameraPathTest, AFailedEnumerationCountsAsNoCamera) {
  withCamera();
  // A camera is present, so only the failed device list can lead to the result below. The engine's
  // error is swallowed: it becomes a warning of its own, followed by the same one as for a missing
  // camera.
  engine.control().failNext(webrtc::FakeOperation::enumerateDevices,
                            webrtc::MediaEngineError("NotAllowedError", "device list refused"));
  EXPECT_FALSE(cameraStep());
  EXPECT_EQ(at(LogLevel::warning),
            (std::vector<std::string>{
                "Failed to enumerate devices: device list refused",
                "Remote wants to upgrade to video but no camera available to send"}));
}

TEST_F(CameraPathTest, TheCameraTrackJoinsTheConnectionAndTheLocalStream) {
  withCamera();
  EXPECT_TRUE(cameraStep());
  // Request 0 came from SetUp and request 1 is the camera capture. The size is asserted first
  // because the next line indexes the list.
  ASSERT_EQ(engine.userMediaRequests().size(), 2u);
  // The constraints ask for audio as well as video, so this capture opens a second microphone that
  // the step has to get rid of.
  EXPECT_EQ(engine.userMediaRequests()[1], rtc_session::cameraConstraints());
  EXPECT_EQ(
      rtc_session::cameraConstraints().dump(),
      R"({"audio":true,"video":{"mandatory":{"minWidth":"640","minHeight":"480","minFrameRate":"30"},"facingMode":"user"}})");
  EXPECT_EQ(trackKinds(local), (std::vector<std::string>{"audio", "video"}));
  // One sender, and it carries video: the microphone of the second capture must not have reached
  // the connection.
  ASSERT_EQ(connection->getSenders().size(), 1u);
  EXPECT_EQ(connection->getSenders()[0]->track()->kind(), "video");
  // The second microphone the capture opened is closed again; the call's own stays live.
  const auto captured = engine.capturedStreams()[1];
  EXPECT_TRUE(captured->getAudioTracks().empty());
  EXPECT_FALSE(local->getAudioTracks()[0]->ended());
  EXPECT_TRUE(at(LogLevel::warning).empty());
}

// The two attempts fail at different points. In the first nothing was opened, in the second the
// camera is already running when the connection refuses its track. Both end in false and a
// warning, not in an exception.
TEST_F(CameraPathTest, AFailedCaptureOrAnEngineWithoutVideoAnswersWithoutLocalVideo) {
  withCamera();
  engine.control().failNext(webrtc::FakeOperation::getUserMedia,
                            webrtc::MediaEngineError("NotReadableError", "camera busy"));
  EXPECT_FALSE(cameraStep());
  engine.control().failNext(webrtc::FakeOperation::addTrack,
                            webrtc::MediaEngineError("NotSupportedError", "audio only"));
  EXPECT_FALSE(cameraStep());
  EXPECT_EQ(at(LogLevel::warning),
            (std::vector<std::string>{
                "Remote wants to upgrade to video but failed to get local video: camera busy",
                "Remote wants to upgrade to video but failed to get local video: audio only"}));
  // Although the second capture succeeded, the local stream must not keep a track that the
  // connection does not send.
  EXPECT_EQ(trackKinds(local), (std::vector<std::string>{"audio"}));
  // The camera the second attempt opened is released.
  for (const auto& track : engine.capturedStreams().back()->getTracks())
    EXPECT_TRUE(track->ended());
}

// The camera step as a coroutine of its own: its arguments live in its frame (a lambda's
// captures would not outlive the statement that starts it).
QCoro::Task<> runCameraStep(webrtc::MediaEngine& engine, webrtc::RTCPeerConnectionPtr connection,
                            webrtc::MediaStreamPtr local, const bool& open, bool& result,
                            bool& done) {
  // The predicate holds a reference, so it reads the flag at the moment the step asks and not at
  // the start. The caller's flags therefore have to outlive this coroutine.
  auto step = rtc_session::addCameraForVideoOffer(engine, std::move(connection), std::move(local),
                                                  [&open] { return open; });
  result = co_await std::move(step);
  // Set last, so whoever waits for done finds the result already stored.
  done = true;
}

TEST_F(CameraPathTest, ASessionThatEndsDuringTheCaptureReleasesTheCamera) {
  withCamera();
  bool open = true;
  // Pausing before the step starts is what holds it inside the capture. Paused later, the capture
  // could have finished already.
  engine.control().pause(webrtc::FakeOperation::getUserMedia);
  // The starting value is the opposite of the expected one, so a false at the end must come from
  // the step itself.
  bool result = true;
  bool done = false;
  auto step = runCameraStep(engine, connection, local, open, result, done);
  // The step ran up to the paused capture when it was started, and it must still be waiting there.
  ASSERT_FALSE(done);
  // The session ends before the capture is let go, so the step meets a closed session when it
  // continues with an open camera in hand.
  open = false;
  engine.control().resume(webrtc::FakeOperation::getUserMedia);
  ASSERT_TRUE(quillmarsh::testing::spinUntil([&] { return done; }));
  EXPECT_FALSE(result);
  EXPECT_TRUE(connection->getTransceivers().empty());
  EXPECT_EQ(trackKinds(local), (std::vector<std::string>{"audio"}));
  // The last captured stream is the one opened while the session ended, and no track of it may
  // stay live.
  for (const auto& track : engine.capturedStreams().back()->getTracks())
    EXPECT_TRUE(track->ended());
}

// read takes the call's options and the session's own offer constraints. An absent key gets a
// default, a key with a value of the wrong type throws.
TEST(VideoUpgradeOptionsTest, AbsentKeysFallBackAndAudioIsNeverCapturedAgain) {
  const GrammarMap session{{"mandatory", GrammarValue(std::make_shared<GrammarMap>(GrammarMap{
                                             {"OfferToReceiveVideo", GrammarValue(true)}}))}};
  const auto defaults = rtc_session::VideoUpgradeOptions::read({}, session);
  EXPECT_TRUE(defaults.extraHeaders.empty());
  // Absent handlers give an event manager and not null.
  ASSERT_NE(defaults.eventHandlers, nullptr);
  // The session's constraints stand in when the options name none.
  EXPECT_EQ(defaults.rtcOfferConstraints, session);
  // By default no video is requested either, so the caller has to ask for the camera in
  // mediaConstraints.
  EXPECT_EQ(rtc_session::toEngineJson(defaults.mediaConstraints).dump(), R"({"audio":false})");
  EXPECT_EQ(defaults.sdpSemantics, "unified-plan");

  auto bag = std::make_shared<EventManager>();
  const auto given = rtc_session::VideoUpgradeOptions::read(
      {{"extraHeaders", GrammarValue::list("X-Upgrade: 1")},
       {"eventHandlers", GrammarValue::object(bag)},
       {"rtcOfferConstraints", GrammarValue(std::make_shared<GrammarMap>())},
       {"mediaConstraints", GrammarValue(std::make_shared<GrammarMap>(GrammarMap{
                                {"audio", GrammarValue(true)}, {"video", GrammarValue(true)}}))},
       {"sdpSemantics", "plan-b"}},
      session);
  EXPECT_EQ(given.extraHeaders, (std::vector<std::string>{"X-Upgrade: 1"}));
  EXPECT_EQ(given.eventHandlers, bag);
  // The key is present with an empty map, and that is respected: falling back to the session's
  // constraints happens for an absent key, not for an empty value.
  EXPECT_TRUE(given.rtcOfferConstraints.empty());
  // The caller asked for audio and gets false all the same, while the video entry passes through.
  EXPECT_EQ(rtc_session::toEngineJson(given.mediaConstraints).dump(),
            R"({"audio":false,"video":true})");
  EXPECT_EQ(given.sdpSemantics, "plan-b");
  EXPECT_THROW(rtc_session::VideoUpgradeOptions::read({{"sdpSemantics", 1}}, session), TypeError);
}

// The semantics are set after reading, so any string can be tried, also one the capture will
// refuse. Reading first adds the "audio": false entry to the constraints.
rtc_session::VideoUpgradeOptions upgradeWith(const std::string& semantics) {
  rtc_session::VideoUpgradeOptions options = rtc_session::VideoUpgradeOptions::read(
      {{"mediaConstraints",
        GrammarValue(std::make_shared<GrammarMap>(GrammarMap{{"video", GrammarValue(true)}}))}},
      {});
  options.sdpSemantics = semantics;
  return options;
}

TEST_F(CameraPathTest, AVideoUpgradeCapturesTheCameraAloneAndAddsItBySemantics) {
  withCamera();
  const auto unified = awaitTask(
      rtc_session::captureVideoUpgrade(engine, connection, local, upgradeWith("unified-plan")));
  // The entry for audio comes after video because read adds it to constraints that named only
  // video.
  EXPECT_EQ(engine.userMediaRequests().back().dump(), R"({"video":true,"audio":false})");
  EXPECT_EQ(trackKinds(unified), (std::vector<std::string>{"video"}));
  // The captured track is in two streams: the one returned to the caller and the session's local
  // one.
  EXPECT_EQ(trackKinds(local), (std::vector<std::string>{"audio", "video"}));
  EXPECT_EQ(connection->getSenders().size(), 1u);

  auto other =
      awaitTask(engine.createPeerConnection(Json{{"iceServers", Json::array()}}, Json::object()));
  // A null local stream is allowed. The track then goes to the connection and the returned stream
  // alone.
  const auto planB =
      awaitTask(rtc_session::captureVideoUpgrade(engine, other, nullptr, upgradeWith("plan-b")));
  EXPECT_EQ(trackKinds(planB), (std::vector<std::string>{"video"}));
  ASSERT_EQ(other->getSenders().size(), 1u);
  // The same track object is expected, not merely one of the same kind.
  EXPECT_EQ(other->getSenders()[0]->track(), planB->getVideoTracks()[0]);
}

QCoro::Task<> runVideoUpgrade(webrtc::MediaEngine& engine, webrtc::RTCPeerConnectionPtr connection,
                              webrtc::MediaStreamPtr local, const bool& open, std::string& failure,
                              bool& done) {
  // Only InvalidStateError is turned into a message. Any other exception leaves done unset, so the
  // waiting test fails instead of reading an empty failure as success.
  try {
    auto upgrade =
        rtc_session::captureVideoUpgrade(engine, std::move(connection), std::move(local),
                                         upgradeWith("unified-plan"), [&open] { return open; });
    co_await std::move(upgrade);
  } catch (const InvalidStateError& e) {
    failure = e.what();
  }
  done = true;
}

// The order of pause, start, close and resume is the same as for the camera step, but the outcome
// differs: an upgrade requested locally reports the ended session as an error, where the camera
// step returns false.
TEST_F(CameraPathTest, AVideoUpgradeOfASessionThatEndsDuringTheCaptureFailsAndStopsTheCamera) {
  withCamera();
  bool open = true;
  std::string failure;
  bool done = false;
  engine.control().pause(webrtc::FakeOperation::getUserMedia);
  auto upgrade = runVideoUpgrade(engine, connection, local, open, failure, done);
  ASSERT_FALSE(done);
  open = false;
  engine.control().resume(webrtc::FakeOperation::getUserMedia);
  ASSERT_TRUE(quillmarsh::testing::spinUntil([&] { return done; }));
  EXPECT_EQ(failure, "Invalid status: terminated");
  EXPECT_TRUE(connection->getTransceivers().empty());
  EXPECT_EQ(trackKinds(local), (std::vector<std::string>{"audio"}));
  for (const auto& track : engine.capturedStreams().back()->getTracks())
    EXPECT_TRUE(track->ended());
}

TEST_F(CameraPathTest, AVideoUpgradeWithUnknownSemanticsOrAFailedCaptureFails) {
  withCamera();
  // The count is taken before the refused attempt and compared after it, which proves that the
  // semantics are checked ahead of the capture.
  const std::size_t requests = engine.userMediaRequests().size();
  EXPECT_THROW(
      awaitTask(rtc_session::captureVideoUpgrade(engine, connection, local, upgradeWith("plan-c"))),
      NotSupportedError);
  EXPECT_EQ(at(LogLevel::error), (std::vector<std::string>{"Unkown sdp semantics plan-c"}));
  EXPECT_EQ(engine.userMediaRequests().size(), requests);  // no camera opened for nothing

  engine.control().failNext(webrtc::FakeOperation::getUserMedia,
                            webrtc::MediaEngineError("NotAllowedError", "denied"));
  // Engine errors reach the caller with their own text here, unlike in the camera step, where they
  // become warnings.
  EXPECT_EQ(quillmarsh::testing::failureOf(rtc_session::captureVideoUpgrade(
                engine, connection, local, upgradeWith("unified-plan"))),
            "denied");
  engine.control().failNext(webrtc::FakeOperation::addTrack,
                            webrtc::MediaEngineError("NotSupportedError", "audio only"));
  EXPECT_EQ(quillmarsh::testing::failureOf(rtc_session::captureVideoUpgrade(
                engine, connection, local, upgradeWith("unified-plan"))),
            "audio only");
  // The denied capture opened nothing, so the last stream belongs to the attempt whose addTrack
  // failed. Its camera must be stopped although the failure is passed on.
  for (const auto& track : engine.capturedStreams().back()->getTracks())
    EXPECT_TRUE(track->ended());
  EXPECT_EQ(trackKinds(local), (std::vector<std::string>{"audio"}));
}

}  // namespace
}  // namespace corvane
