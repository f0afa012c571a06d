#include "quillmarsh/webrtc/sdp.h"

#include <gtest/gtest.h>

namespace quillmarsh::webrtc {
namespace {

constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "a=msid-semantic: WMS stream\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 101\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=sendrecv\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:101 telephone-event/48000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:1\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n";

TEST(SdpMessageTest, WritesBackWhatItReadLineForLine) {
  auto sdp = SdpMessage::parse(kOffer);
  ASSERT_TRUE(sdp);
  EXPECT_EQ(sdp->toString(), kOffer);
  ASSERT_EQ(sdp->media.size(), 2u);
  EXPECT_EQ(sdp->media[0].type(), "audio");
  EXPECT_EQ(sdp->media[0].port(), 9);
  EXPECT_EQ(sdp->media[0].protocol(), "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(sdp->media[0].formats(), (std::vector<std::string>{"111", "101"}));
  EXPECT_EQ(sdp->media[1].mid(), "1");
  EXPECT_EQ(sdp->attribute("group"), "BUNDLE 0 1");
}

TEST(SdpMessageTest, ReadsLineFeedOnlyTextAndWritesCarriageReturns) {
  auto sdp = SdpMessage::parse("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=audio 0 RTP/AVP 0\n");
  ASSERT_TRUE(sdp);
  EXPECT_EQ(sdp->toString(),
            "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n");
}

TEST(SdpMessageTest, RewritesOnlyWhatItIsAskedTo) {
  auto sdp = SdpMessage::parse(kOffer);
  ASSERT_TRUE(sdp);
  SdpMedia& video = sdp->media[1];
  video.setPort(0);
  video.setDirection("inactive");
  video.removeAttributes("rtpmap");
  sdp->media[0].setDirection("sendonly");
  sdp->media[0].addAttribute("end-of-candidates");
  const std::string text = sdp->toString();
  EXPECT_NE(
      text.find("m=video 0 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=inactive\r\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("a=mid:0\r\na=sendonly\r\na=rtpmap:111"), std::string::npos) << text;
  EXPECT_NE(text.find("typ host\r\na=end-of-candidates\r\nm=video"), std::string::npos) << text;
}

TEST(SdpMessageTest, DirectionFallsBackToTheSessionThenToSendrecv) {
  auto sdp = SdpMessage::parse(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=sendonly\r\n"
      "m=audio 9 RTP/AVP 0\r\nm=audio 9 RTP/AVP 0\r\na=inactive\r\n");
  ASSERT_TRUE(sdp);
  EXPECT_EQ(sdp->directionOf(sdp->media[0]), "sendonly");
  EXPECT_EQ(sdp->directionOf(sdp->media[1]), "inactive");
  sdp->removeAttributes("sendonly");
  EXPECT_EQ(sdp->directionOf(sdp->media[0]), "sendrecv");
}

TEST(SdpMessageTest, RefusesWhatIsNotADescription) {
  const std::string tooLong = "v=0\r\n" + std::string(kMaxSdpBytes, 'a');
  std::string manyLines = "v=0\r\n";
  for (std::size_t i = 0; i < kMaxSdpLines; ++i) manyLines += "a=x\r\n";
  std::string manySections = "v=0\r\n";
  for (std::size_t i = 0; i <= kMaxSdpMediaSections; ++i) manySections += "m=audio 9 RTP/AVP 0\r\n";
  const std::pair<std::string, const char*> cases[] = {
      {"", "empty"},
      {"\r\n\r\n", "blank lines only"},
      {"o=- 1 1 IN IP4 0.0.0.0\r\n", "no v=0 first"},
      {"v=0\r\nthis is not sdp\r\n", "a line without x="},
      {"v=0\r\nA=x\r\n", "an upper-case type"},
      {"v=0\r\nm=audio 9 RTP/AVP\r\n", "a media line without formats"},
      {"v=0\r\nm=audio 70000 RTP/AVP 0\r\n", "a port above 65535"},
      {"v=0\r\nm=audio -1 RTP/AVP 0\r\n", "a negative port"},
      {"v=0\r\nm=audio 9/0 RTP/AVP 0\r\n", "a port count of 0"},
      {"v=0\r\nm=audio x RTP/AVP 0\r\n", "a port that is not a number"},
      {tooLong, "over the byte limit"},
      {manyLines, "over the line limit"},
      {manySections, "over the media section limit"},
  };
  for (const auto& [text, what] : cases) {
    std::string error;
    EXPECT_FALSE(SdpMessage::parse(text, &error)) << what;
    EXPECT_FALSE(error.empty()) << what;
  }
}

TEST(SdpMessageTest, MapGivesTheFieldsOfEverySection) {
  auto sdp = SdpMessage::parse(kOffer);
  ASSERT_TRUE(sdp);
  const Json map = sdp->toMap();
  EXPECT_EQ(map["version"], 0);
  EXPECT_EQ(map["origin"]["sessionId"], "4611731400430051336");
  EXPECT_EQ(map["groups"][0]["type"], "BUNDLE");
  EXPECT_EQ(map["groups"][0]["mids"], "0 1");
  EXPECT_FALSE(map.contains("direction"));
  ASSERT_EQ(map["media"].size(), 2u);
  const Json& audio = map["media"][0];
  EXPECT_EQ(audio["type"], "audio");
  EXPECT_EQ(audio["port"], 9);
  EXPECT_EQ(audio["payloads"], "111 101");
  EXPECT_EQ(audio["direction"], "sendrecv");
  EXPECT_EQ(audio["rtp"][1],
            (Json{{"payload", 101}, {"codec", "telephone-event"}, {"rate", 48000}}));
  EXPECT_EQ(audio["rtp"][0]["encoding"], 2);
  EXPECT_EQ(audio["fmtp"][0]["config"], "minptime=10;useinbandfec=1");
  EXPECT_EQ(audio["candidates"][0]["ip"], "127.0.0.2");
  EXPECT_EQ(audio["candidates"][0]["port"], 40000);
  EXPECT_EQ(map["media"][1]["direction"], "recvonly");
}

TEST(SdpMessageTest, FindsPayloadTypesByCodecAndRate) {
  auto sdp = SdpMessage::parse(kOffer);
  ASSERT_TRUE(sdp);
  EXPECT_EQ(payloadTypeOf(sdp->media[0], "OPUS"), 111);
  EXPECT_EQ(payloadTypeOf(sdp->media[0], "TELEPHONE-EVENT", 48000), 101);
  EXPECT_EQ(payloadTypeOf(sdp->media[0], "telephone-event", 8000), std::nullopt);
  EXPECT_EQ(payloadTypeOf(sdp->media[1], "opus"), std::nullopt);
}

}  // namespace
}  // namespace quillmarsh::webrtc
