/*
 * Checks how loosely shaped JSON becomes typed values: offer options, an audio capture request and
 * a connection configuration, plus the helpers for transceiver directions. Tables of input and
 * expected result drive the first two, and a failure prints the dumped JSON so that the row can be
 * found. The readers differ in strictness: an offer flag of an unusable type is ignored, while a
 * capture constraint of the wrong type or a malformed configuration throws MediaEngineError. The
 * tests share no state and can run in any order.
 */
#include "quillmarsh/webrtc/media_types.h"

#include <gtest/gtest.h>

namespace quillmarsh::webrtc {
namespace {

TEST(RTCOfferOptionsTest, ReadsFlatLegacyAndMixedConstraintMaps) {
  struct Case {
    Json constraints;
    // Empty means the caller did not say, which is not the same as false: an empty map gives
    // nullopt, an explicit 0 gives false.
    std::optional<bool> audio;
    bool restart;
  };
  // Flags are found at the top level, in "mandatory" or in the "optional" list, with a small or
  // capital first letter. In the row that has IceRestart false in "mandatory" and iceRestart true
  // in "optional" the result is true, so a false in one place does not hide a true in another.
  const Case cases[] = {
      {Json::object(), std::nullopt, false},
      {Json{{"mandatory", Json::object()}, {"optional", Json::array()}}, std::nullopt, false},
      {Json{{"offerToReceiveAudio", true}}, true, false},
      {Json{{"offerToReceiveAudio", 0}}, false, false},
      {Json{{"mandatory", {{"OfferToReceiveAudio", true}, {"IceRestart", true}}}}, true, true},
      {Json{{"mandatory", {{"IceRestart", false}}}, {"optional", {{{"iceRestart", true}}}}},
       std::nullopt, true},
      {Json{{"iceRestart", "yes"}}, std::nullopt, false},  // not a flag: ignored
  };
  for (const Case& c : cases) {
    const auto options = RTCOfferOptions::fromConstraints(c.constraints);
    EXPECT_EQ(options.offerToReceiveAudio, c.audio) << c.constraints.dump();
    EXPECT_EQ(options.iceRestart, c.restart) << c.constraints.dump();
  }
}

TEST(AudioCaptureRequestTest, ReadsTheDeviceInEveryFormAndTheProcessingSwitches) {
  struct Case {
    Json audio;
    bool wanted;
    std::optional<std::string> device;
  };
  // Null counts as not wanting audio, like false. The names "system" and "default" ask for no
  // particular device, so they come out as nullopt and not as an id to look up.
  const Case cases[] = {
      {true, true, std::nullopt},
      {false, false, std::nullopt},
      {Json(), false, std::nullopt},
      {Json{{"deviceId", "mic-1"}}, true, "mic-1"},
      {Json{{"deviceId", {{"exact", "mic-2"}}}}, true, "mic-2"},
      {Json{{"optional", {{{"sourceId", "mic-3"}}}}}, true, "mic-3"},
      {Json{{"mandatory", {{"sourceId", "mic-4"}}}}, true, "mic-4"},
      {Json{{"optional", {{{"sourceId", "system"}}}}}, true, std::nullopt},
      {Json{{"deviceId", "default"}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto request = AudioCaptureRequest::fromConstraint(c.audio);
    EXPECT_EQ(request.wanted, c.wanted) << c.audio.dump();
    EXPECT_EQ(request.deviceId, c.device) << c.audio.dump();
  }
  // The map every call captures with: all three on, and a device.
  const auto call = AudioCaptureRequest::fromConstraint({{"echoCancellation", true},
                                                         {"noiseSuppression", true},
                                                         {"autoGainControl", true},
                                                         {"optional", {{{"sourceId", "mic-1"}}}}});
  EXPECT_TRUE(call.echoCancellation && call.noiseSuppression && call.autoGainControl);
  // Mixes a flat switch with a goog-prefixed one inside "mandatory"; both have to be honoured in
  // the same map.
  const auto off = AudioCaptureRequest::fromConstraint(
      {{"echoCancellation", false}, {"mandatory", {{"googNoiseSuppression", false}}}});
  EXPECT_FALSE(off.echoCancellation);
  EXPECT_FALSE(off.noiseSuppression);
  // The constraint does not name this switch, so it shows the default: on until turned off.
  EXPECT_TRUE(off.autoGainControl);
  // A string is neither a yes/no value nor a map, so it is refused instead of being read as "no
  // audio".
  EXPECT_THROW(AudioCaptureRequest::fromConstraint("loud"), MediaEngineError);
}

TEST(RTCConfigurationTest, ReadsServersAndPoliciesAndRefusesMalformedOnes) {
  // "urls" may be a single string or a list; the first server uses one form and the second the
  // other.
  const auto configuration = RTCConfiguration::fromJson(
      {{"iceServers",
        {{{"urls", "stun:stun.example.test:3478"}},
         {{"urls", {"turn:turn.example.test?transport=udp", "turns:turn.example.test"}},
          {"username", "u"},
          {"credential", "p"}}}},
       {"iceTransportPolicy", "relay"},
       {"sdpSemantics", "unified-plan"}});
  // Fatal on purpose: the next lines index the second server.
  ASSERT_EQ(configuration.iceServers.size(), 2u);
  EXPECT_EQ(configuration.iceServers[1].urls.size(), 2u);
  EXPECT_EQ(configuration.iceServers[1].credential, "p");
  EXPECT_EQ(configuration.iceTransportPolicy, "relay");
  EXPECT_EQ(RTCConfiguration::fromJson(Json{{"iceServers", Json::array()}}).bundlePolicy,
            "max-bundle");
  // In order: servers that are not a list, a server without urls, an unknown policy name, a policy
  // of the wrong type, and a configuration that is not a map.
  for (const Json& bad :
       {Json{{"iceServers", "stun:x"}}, Json{{"iceServers", {{{"username", "u"}}}}},
        Json{{"iceTransportPolicy", "none"}}, Json{{"bundlePolicy", 3}}, Json(7)}) {
    EXPECT_THROW(RTCConfiguration::fromJson(bad), MediaEngineError) << bad.dump();
  }
}

// Reversing gives the same stream as the other end sees it, so sendonly turns into recvonly and
// inactive stays itself. An unknown word yields nullopt, not a default direction.
TEST(RTCRtpTransceiverDirectionTest, ReversesAndTellsSendingAndReceiving) {
  EXPECT_EQ(reversed(RTCRtpTransceiverDirection::sendonly), RTCRtpTransceiverDirection::recvonly);
  EXPECT_EQ(reversed(RTCRtpTransceiverDirection::inactive), RTCRtpTransceiverDirection::inactive);
  EXPECT_TRUE(sends(RTCRtpTransceiverDirection::sendonly));
  EXPECT_FALSE(receives(RTCRtpTransceiverDirection::sendonly));
  EXPECT_EQ(directionFromString("recvonly"), RTCRtpTransceiverDirection::recvonly);
  EXPECT_EQ(directionFromString("both"), std::nullopt);
}

}  // namespace
}  // namespace quillmarsh::webrtc
