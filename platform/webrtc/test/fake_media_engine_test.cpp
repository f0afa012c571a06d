/*
 * Exercises the fake media engine through the operations a call uses: capture, offer and answer,
 * candidates, ICE restarts and device selection. Tasks are run to their end by await, or by
 * failureName where the error's name is the expected result and an empty string means success.
 * Tests steer the fake from two sides: engine_.control() makes a chosen operation fail or wait,
 * and engine_.peerConnection(0) reaches the first connection made, to gather candidates or read
 * recorded constraints. The fixture builds a new engine for each test, so index 0 is that test's
 * own first connection.
 */
#include "quillmarsh/webrtc/fake_media_engine.h"

#include <gtest/gtest.h>

#include "webrtc_test_support.h"

namespace quillmarsh::webrtc {
namespace {

using testing::await;

// Sets `captured` only once getUserMedia has completed, which lets a test see whether the
// operation is still held. Both arguments are references kept across the suspension, so they must
// outlive the task.
QCoro::Task<> captureInto(FakeMediaEngine& engine, bool& captured) {
  // (g++ 12 cannot take a braced list inside a co_await expression.)
  Json constraints = Json::object();
  constraints["audio"] = true;
  co_await engine.getUserMedia(constraints);
  captured = true;
}

using testing::failureName;

class FakeMediaEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::application(); }

  RTCPeerConnectionPtr connect() {
    return await(engine_.createPeerConnection(Json{{"iceServers", Json::array()}}, Json::object()));
  }

  // Must stay ahead of engine_, which is constructed from it.
  FakeClock clock_;
  FakeMediaEngine engine_{clock_};
};

TEST_F(FakeMediaEngineTest, OfferAndAnswerNegotiateDirectionsAndAnnounceRemoteTracks) {
  auto caller = connect();
  auto callee = connect();
  auto stream = await(engine_.getUserMedia({{"audio", true}, {"video", false}}));
  ASSERT_EQ(stream->getAudioTracks().size(), 1u);
  auto sender = await(caller->addTrack(stream->getAudioTracks()[0], stream));
  ASSERT_TRUE(sender->dtmfSender());

  std::vector<RTCTrackEvent> tracks;
  // Set before the remote description is applied, because that step announces the track.
  callee->onTrack = [&](const RTCTrackEvent& event) { tracks.push_back(event); };

  auto offer = await(caller->createOffer({{"mandatory", {{"OfferToReceiveAudio", true}}}}));
  await(caller->setLocalDescription(offer));
  EXPECT_EQ(caller->signalingState(), RTCSignalingState::haveLocalOffer);
  // The call session rewrites the offer for hold before it goes out.
  auto held = SdpMessage::parse(offer.sdp);
  held->media[0].setDirection("sendonly");
  await(callee->setRemoteDescription({held->toString(), RTCSdpType::offer}));
  ASSERT_EQ(tracks.size(), 1u);
  // The callee never saw the caller's stream object; the id reached it through the SDP text.
  EXPECT_EQ(tracks[0].streams.at(0)->id(), stream->id());
  auto answer = await(callee->createAnswer(Json::object()));
  EXPECT_EQ(SdpMessage::parse(answer.sdp)->media[0].direction(), "recvonly");
  await(callee->setLocalDescription(answer));
  await(caller->setRemoteDescription(answer));
  EXPECT_EQ(caller->signalingState(), RTCSignalingState::stable);
  // The caller's own local description was not rewritten, so it is the recvonly answer that limits
  // it to sendonly.
  EXPECT_EQ(caller->getTransceivers()[0]->currentDirection(), RTCRtpTransceiverDirection::sendonly);
  EXPECT_EQ(callee->getTransceivers()[0]->currentDirection(), RTCRtpTransceiverDirection::recvonly);
  EXPECT_EQ(caller->getTransceivers()[0]->mid(), "0");
}

TEST_F(FakeMediaEngineTest, LocalDescriptionCarriesTheCandidatesGatheredSoFar) {
  auto pc = connect();
  std::vector<std::string> seen;
  std::vector<RTCIceGatheringState> states;
  pc->onIceCandidate = [&](const RTCIceCandidate& candidate) {
    seen.push_back(candidate.candidate);
  };
  // Both handlers are in place before setLocalDescription, so no state change or candidate can be
  // missed.
  pc->onIceGatheringState = [&](RTCIceGatheringState state) { states.push_back(state); };
  auto offer = await(pc->createOffer({{"offerToReceiveAudio", true}}));
  await(pc->setLocalDescription(offer));
  auto& fake = engine_.peerConnection(0);
  fake.gatherCandidate("candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host");
  fake.completeGathering();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(states, (std::vector{RTCIceGatheringState::gathering, RTCIceGatheringState::complete}));
  // Read from the connection again: offer.sdp was created before the candidate existed and does
  // not show it.
  EXPECT_NE(pc->localDescription()->sdp.find(
                "a=candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host\r\n"),
            std::string::npos);
}

TEST_F(FakeMediaEngineTest, IceRestartChangesTheCredentialsOfTheNextOffer) {
  auto pc = connect();
  auto ufrag = [](const RTCSessionDescription& d) {
    return SdpMessage::parse(d.sdp)->media[0].attribute("ice-ufrag");
  };
  // The connection has no track, so asking to receive audio is what gives the offer the media
  // section that ufrag reads.
  auto first = await(pc->createOffer({{"offerToReceiveAudio", true}}));
  auto same = await(pc->createOffer(Json::object()));
  auto restarted =
      await(pc->createOffer({{"mandatory", {{"IceRestart", true}}}, {"optional", Json::array()}}));
  EXPECT_EQ(ufrag(first), ufrag(same));
  EXPECT_NE(ufrag(first), ufrag(restarted));
  pc->restartIce();
  // Compared with `restarted`, the latest credentials, to show that restartIce() renews them again
  // without any constraint.
  EXPECT_NE(ufrag(await(pc->createOffer(Json::object()))), ufrag(restarted));
  // One entry per createOffer call: first, same, restarted and the one inside the check above.
  EXPECT_EQ(engine_.peerConnection(0).offerConstraints().size(), 4u);
}

TEST_F(FakeMediaEngineTest, OperationsFailOrWaitWhenTheTestSaysSo) {
  auto pc = connect();
  engine_.control().failNext(FakeOperation::createOffer,
                             MediaEngineError("OperationError", "no codecs"));
  EXPECT_EQ(failureName(pc->createOffer(Json::object())), "OperationError");
  EXPECT_EQ(failureName(pc->createOffer(Json::object())), "") << "only the next call fails";

  engine_.control().pause(FakeOperation::getUserMedia);
  bool captured = false;
  // A QCoro task starts running when it is called, so it has already reached the paused
  // getUserMedia here. Awaiting it at this point would wait for a resume that comes only further
  // down.
  auto waiting = captureInto(engine_, captured);
  EXPECT_EQ(engine_.control().waiting(FakeOperation::getUserMedia), 1);
  EXPECT_FALSE(captured);
  engine_.control().resume(FakeOperation::getUserMedia);
  // Holds straight after resume, with no await between: the held operation finishes within that
  // call.
  EXPECT_TRUE(captured);

  EXPECT_EQ(failureName(pc->addCandidate({"not a candidate", "0", 0})), "OperationError");
  await(pc->close());
  EXPECT_EQ(failureName(pc->createOffer(Json::object())), "InvalidStateError");
  EXPECT_EQ(pc->iceConnectionState(), RTCIceConnectionState::closed);
}

TEST_F(FakeMediaEngineTest, DevicesCaptureAndOutputSelection) {
  std::vector<int> changes;
  engine_.setOnDeviceChange([&] { changes.push_back(1); });
  auto devices = await(engine_.enumerateDevices());
  ASSERT_EQ(devices.size(), 2u);
  // An exact id that matches no device and a kind with no device both give NotFoundError, while a
  // request for neither audio nor video is a TypeError.
  EXPECT_EQ(failureName(engine_.getUserMedia({{"audio", {{"deviceId", {{"exact", "gone"}}}}}})),
            "NotFoundError");
  EXPECT_EQ(failureName(engine_.getUserMedia({{"video", true}})), "NotFoundError");
  EXPECT_EQ(failureName(engine_.getUserMedia({{"audio", false}})), "TypeError");
  // The older constraint form: an optional sourceId picks the device, and the track's settings
  // report it as deviceId.
  Json audio = {{"optional", Json::array({Json{{"sourceId", "fake-microphone"}}})}};
  auto stream = await(engine_.getUserMedia({{"audio", audio}}));
  EXPECT_EQ(stream->getAudioTracks()[0]->getSettings()["deviceId"], "fake-microphone");
  // The id exists, but as an input, so it is not found among the outputs. The attempt is still
  // recorded, which is why outputSelections() lists it first below.
  EXPECT_EQ(failureName(engine_.selectAudioOutput("fake-microphone")), "NotFoundError");
  await(engine_.selectAudioOutput("fake-speaker"));
  // Replaces the two devices with one and reports that as a single change.
  engine_.changeDevices({devices[1]});
  EXPECT_EQ(changes.size(), 1u);
  EXPECT_EQ(engine_.outputSelections(),
            (std::vector<std::string>{"fake-microphone", "fake-speaker"}));
  await(stream->dispose());
  EXPECT_TRUE(stream->getAudioTracks()[0]->ended());
}

}  // namespace
}  // namespace quillmarsh::webrtc
