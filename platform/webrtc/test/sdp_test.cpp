/*
 * Checks that session descriptions are read, edited and written back as text, and then the helpers
 * that work on a parsed media section: payload lookup and renumbering, telephone events, default
 * candidates and Opus parameters. Most tests parse a literal description, query or change it in
 * place and compare the written text or single lines, so line order and line endings matter.
 * Parsing gives an empty result for refused input, which is why tests assert on it before they
 * touch the media list. Two parameterised suites put varying attribute lines into a fixed audio
 * section and compare what the helper makes of them.
 */
#include "quillmarsh/webrtc/sdp.h"

#include <gtest/gtest.h>

namespace quillmarsh::webrtc {
namespace {

// Shared input for several tests. They take media[0] as audio and media[1] as video and match
// neighbouring lines, so adding or moving a line here breaks their expectations.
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

// The comparison covers the whole text, so nothing may be normalised on the way through, not even
// the space after "msid-semantic:".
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

// SDP lines end in CRLF by the standard. Bare line feeds are tolerated on input but must not
// survive into the output.
TEST(SdpMessageTest, ReadsLineFeedOnlyTextAndWritesCarriageReturns) {
  auto sdp = SdpMessage::parse("v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=audio 0 RTP/AVP 0\n");
  ASSERT_TRUE(sdp);
  EXPECT_EQ(sdp->toString(),
            "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n");
}

TEST(SdpMessageTest, RewritesOnlyWhatItIsAskedTo) {
  auto sdp = SdpMessage::parse(kOffer);
  ASSERT_TRUE(sdp);
  // A reference, not a copy: the edits have to land in the message that toString() writes below.
  SdpMedia& video = sdp->media[1];
  video.setPort(0);
  video.setDirection("inactive");
  video.removeAttributes("rtpmap");
  sdp->media[0].setDirection("sendonly");
  sdp->media[0].addAttribute("end-of-candidates");
  const std::string text = sdp->toString();
  // The new direction stands exactly where a=recvonly stood, after the mid line. The media line
  // still lists 96, because removing attributes does not touch the formats.
  EXPECT_NE(
      text.find("m=video 0 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=inactive\r\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("a=mid:0\r\na=sendonly\r\na=rtpmap:111"), std::string::npos) << text;
  // An added attribute goes to the end of its own section, after the candidate and before the next
  // media line.
  EXPECT_NE(text.find("typ host\r\na=end-of-candidates\r\nm=video"), std::string::npos) << text;
}

TEST(SdpMessageTest, DirectionFallsBackToTheSessionThenToSendrecv) {
  auto sdp = SdpMessage::parse(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=sendonly\r\n"
      "m=audio 9 RTP/AVP 0\r\nm=audio 9 RTP/AVP 0\r\na=inactive\r\n");
  ASSERT_TRUE(sdp);
  // The first section has no direction of its own and takes the session's sendonly; the second
  // one's own inactive wins over it.
  EXPECT_EQ(sdp->directionOf(sdp->media[0]), "sendonly");
  EXPECT_EQ(sdp->directionOf(sdp->media[1]), "inactive");
  // Works on the session's lines only. With no direction left at either level, the first section
  // falls to sendrecv, the default in SDP.
  sdp->removeAttributes("sendonly");
  EXPECT_EQ(sdp->directionOf(sdp->media[0]), "sendrecv");
}

TEST(SdpMessageTest, RefusesWhatIsNotADescription) {
  // Five bytes over the limit: the version line plus kMaxSdpBytes letters.
  const std::string tooLong = "v=0\r\n" + std::string(kMaxSdpBytes, 'a');
  std::string manyLines = "v=0\r\n";
  // The version line already counts as one, so kMaxSdpLines more lines make the limit plus one.
  for (std::size_t i = 0; i < kMaxSdpLines; ++i) manyLines += "a=x\r\n";
  std::string manySections = "v=0\r\n";
  // The <= is deliberate: it writes one section more than is allowed.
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
    // Declared inside the loop so that a message left by an earlier case cannot satisfy the check
    // for this one.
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
  // The session id stays a string. At about 4.6e18 it lies far above 2^53 (about 9.0e15), so a
  // reader that keeps numbers as doubles would round it.
  EXPECT_EQ(map["origin"]["sessionId"], "4611731400430051336");
  EXPECT_EQ(map["groups"][0]["type"], "BUNDLE");
  EXPECT_EQ(map["groups"][0]["mids"], "0 1");
  // The session has no direction line, and the map leaves the key out instead of filling in the
  // default.
  EXPECT_FALSE(map.contains("direction"));
  ASSERT_EQ(map["media"].size(), 2u);
  const Json& audio = map["media"][0];
  EXPECT_EQ(audio["type"], "audio");
  EXPECT_EQ(audio["port"], 9);
  EXPECT_EQ(audio["payloads"], "111 101");
  EXPECT_EQ(audio["direction"], "sendrecv");
  // Compares the whole object, so an rtpmap without a third part must not produce an "encoding"
  // key. The Opus entry has one because its line ends in "/2".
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
  // Codec names match whatever their case, and leaving out the rate accepts the codec at the rate
  // it has.
  EXPECT_EQ(payloadTypeOf(sdp->media[0], "OPUS"), 111);
  EXPECT_EQ(payloadTypeOf(sdp->media[0], "TELEPHONE-EVENT", 48000), 101);
  // The codec is there, but at 48000: a rate that is given has to match, and there is no fallback
  // to the codec alone.
  EXPECT_EQ(payloadTypeOf(sdp->media[0], "telephone-event", 8000), std::nullopt);
  EXPECT_EQ(payloadTypeOf(sdp->media[1], "opus"), std::nullopt);
}

// Telephone events at Opus's clock when a section has them there, else at the clock it names
// (a plain phone's 8 kHz), and none without a usable rate.
TEST(SdpMessageTest, FindsTelephoneEventsAtTheirClockRate) {
  struct Case {
    const char* rtpmaps;
    std::optional<TelephoneEvents> expected;
  };
  // In the third row 126 at 8000 comes first and 101 at 48000 last, and 101 is still chosen: the
  // clock shared with Opus counts for more than the order. In the fourth row the rtpmap has no
  // rate, so the events are left out instead of getting an assumed clock.
  const Case cases[] = {
      {"a=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/48000\r\n",
       TelephoneEvents{101, 48000}},
      {"a=rtpmap:96 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\n",
       TelephoneEvents{101, 8000}},
      {"a=rtpmap:126 telephone-event/8000\r\na=rtpmap:96 opus/48000/2\r\n"
       "a=rtpmap:101 telephone-event/48000\r\n",
       TelephoneEvents{101, 48000}},
      {"a=rtpmap:96 opus/48000/2\r\na=rtpmap:101 telephone-event\r\n", std::nullopt},
      {"a=rtpmap:96 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // The media line lists the payload types of all rows at once, so in each row some of them have
    // no rtpmap. Those must not disturb the result.
    const std::string text =
        std::string(
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
            "m=audio 4000 RTP/AVP 96 101 111 126 0\r\nc=IN IP4 127.0.0.1\r\n") +
        c.rtpmaps;
    auto sdp = SdpMessage::parse(text);
    ASSERT_TRUE(sdp) << text;
    EXPECT_EQ(telephoneEventsOf(sdp->media.at(0)), c.expected) << c.rtpmaps;
  }
}

struct DefaultCandidateCase {
  const char* name;
  std::vector<std::string> attributes;  // the section's lines after "c="
  int port;                             // expected in "m="
  std::string connection;               // expected "c=" value
  std::optional<std::string> rtcp;      // expected "a=rtcp" value
  // GoogleTest finds this through argument-dependent lookup and prints the case's name in its
  // messages; otherwise it would dump the bytes of the struct.
  friend void PrintTo(const DefaultCandidateCase& shape, std::ostream* out) { *out << shape.name; }
};

class DefaultCandidateTest : public ::testing::TestWithParam<DefaultCandidateCase> {};

TEST_P(DefaultCandidateTest, GoesIntoTheMediaAndConnectionLines) {
  const auto& param = GetParam();
  // The section starts out undecided, with port 9 and address 0.0.0.0. Its c= line comes straight
  // after the media line, which is what makes it lines[0] below.
  std::string text =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n";
  for (const std::string& line : param.attributes) text += "a=" + line + "\r\n";
  auto sdp = SdpMessage::parse(text);
  ASSERT_TRUE(sdp);
  // Rewrites the parsed message in place, so the checks read the same object again.
  applyDefaultCandidates(*sdp);
  const SdpMedia& section = sdp->media.at(0);
  EXPECT_EQ(section.port(), param.port);
  ASSERT_FALSE(section.lines.empty());
  EXPECT_EQ(section.lines[0], (SdpLine{'c', param.connection}));
  // Compares optionals: a case that expects nullopt fails if any a=rtcp line was written.
  EXPECT_EQ(section.attribute("rtcp"), param.rtcp);
  // Nothing else moves: the candidates and the rest are as they came.
  EXPECT_EQ(section.attributes("candidate").size(),
            std::count_if(param.attributes.begin(), param.attributes.end(),
                          [](const std::string& a) { return a.rfind("candidate:", 0) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Sections, DefaultCandidateTest,
    ::testing::Values(
        DefaultCandidateCase{"NoCandidateKeepsTheDiscardAddress",
                             {"rtcp-mux", "sendrecv"},
                             9,
                             "IN IP4 0.0.0.0",
                             std::nullopt},
        DefaultCandidateCase{"OneHostCandidateWithRtcpMux",
                             {"rtcp-mux", "candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host"},
                             40000,
                             "IN IP4 127.0.0.2",
                             "40000 IN IP4 127.0.0.2"},
        DefaultCandidateCase{
            "HighestPriorityOfTheRtpComponentWins",
            {"candidate:1 1 UDP 1015363327 127.0.0.2 40002 typ host",
             "candidate:2 1 UDP 2015363327 127.0.0.3 40004 typ host",
             "candidate:3 2 UDP 2015363326 127.0.0.3 40005 typ host",
             "candidate:4 1 TCP 2105458943 127.0.0.9 9 typ host tcptype active"},
            40004,
            "IN IP4 127.0.0.3",
            "40005 IN IP4 127.0.0.3"},
        DefaultCandidateCase{
            "LinkLocalIpv6IsNoDefault",
            {"rtcp-mux", "candidate:1 1 UDP 2015363583 fe80::1c4:2ff:fe00:1 41000 typ host",
             "candidate:2 1 UDP 2015363327 127.0.0.2 40000 typ host"},
            40000,
            "IN IP4 127.0.0.2",
            "40000 IN IP4 127.0.0.2"},
        DefaultCandidateCase{"GlobalIpv6",
                             {"candidate:1 1 UDP 2015363583 2001:db8::7 41000 typ host"},
                             41000,
                             "IN IP6 2001:db8::7",
                             std::nullopt},
        DefaultCandidateCase{"AnMdnsNameIsNoAddress",
                             {"rtcp-mux", "candidate:1 1 UDP 2015363327 x.local 40000 typ host"},
                             9,
                             "IN IP4 0.0.0.0",
                             std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(SdpMessageTest, ARejectedSectionKeepsItsZeroPort) {
  auto sdp = SdpMessage::parse(
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"
      "c=IN IP4 0.0.0.0\r\na=candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host\r\n");
  ASSERT_TRUE(sdp);
  // Port 0 marks a rejected section. It has a usable candidate here, but writing 40000 into the
  // media line would bring the section back to life, so nothing is changed and the call returns
  // false.
  EXPECT_FALSE(applyDefaultCandidates(*sdp));
  EXPECT_EQ(sdp->media[0].port(), 0);
}

TEST(SdpMessageTest, RenumbersAndKeepsPayloadsWithTheirLines) {
  auto sdp = SdpMessage::parse(
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 0 96 101\r\nc=IN IP4 0.0.0.0\r\n"
      "a=rtpmap:0 PCMU/8000\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 stereo=1\r\n"
      "a=rtcp-fb:96 transport-cc\r\na=rtcp-fb:* nack\r\na=rtpmap:101 telephone-event/48000\r\n"
      "a=fmtp:101 0-16\r\na=ptime:20\r\n");
  ASSERT_TRUE(sdp);
  SdpMedia& section = sdp->media[0];
  // Drops payload 0 from the media line together with its rtpmap. The wildcard rtcp-fb line and
  // ptime belong to no single payload and stay.
  EXPECT_TRUE(keepPayloads(section, {96, 101}));
  // Opus and the events trade numbers at once: 96 -> 101 and 101 -> 96.
  EXPECT_TRUE(renumberPayloads(section, {{96, 101}, {101, 96}}));
  // The map has to be applied in one pass. One pair after the other would first turn 96 into 101
  // and then both into 96, leaving two codecs on one number. Positions do not move: "96 101"
  // becomes "101 96", so Opus is still listed first. Only the payload number at the start of an
  // attribute changes, so the event range 0-16 is untouched.
  EXPECT_EQ(sdp->toString(),
            "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
            "m=audio 9 UDP/TLS/RTP/SAVPF 101 96\r\nc=IN IP4 0.0.0.0\r\n"
            "a=rtpmap:101 opus/48000/2\r\na=fmtp:101 stereo=1\r\n"
            "a=rtcp-fb:101 transport-cc\r\na=rtcp-fb:* nack\r\n"
            "a=rtpmap:96 telephone-event/48000\r\na=fmtp:96 0-16\r\na=ptime:20\r\n");
  // Payload 5 is not in the section, so there is nothing to rename and the call reports no change.
  EXPECT_FALSE(renumberPayloads(section, {{5, 6}}));
}

// Puts `lines` between the Opus rtpmap and the one for events, so the first of them becomes
// lines[1] of the section. Each line passed in must bring its own CRLF, or it would run into the
// next one.
SdpMedia audioSection(const std::string& lines) {
  auto sdp = SdpMessage::parse("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                               "m=audio 9 RTP/AVP 96 101\r\na=rtpmap:96 opus/48000/2\r\n" +
                               lines + "a=rtpmap:101 telephone-event/8000\r\n");
  // Not an ASSERT, because those return without a value and this function has to return a section.
  // A failed parse is recorded here and an empty section handed back.
  EXPECT_TRUE(sdp);
  return sdp ? sdp->media[0] : SdpMedia{};
}

TEST(SdpMessageTest, AddsOpusParametersTheSectionDoesNotNameYet) {
  const std::vector<std::pair<std::string, std::string>> ours{{"minptime", "10"},
                                                               {"useinbandfec", "1"}};
  // No fmtp yet: a line of its own right after the codec's rtpmap.
  SdpMedia bare = audioSection("");
  EXPECT_TRUE(addFormatParameters(bare, 96, ours));
  EXPECT_EQ(bare.lines.at(1).value, "fmtp:96 minptime=10;useinbandfec=1");
  // Both names are present after the first call, so a second one adds nothing and returns false.
  // Repeating the call is therefore harmless.
  EXPECT_FALSE(addFormatParameters(bare, 96, ours)) << "named once only";
  // A peer's own values stay, whatever their case; only what is missing is added.
  SdpMedia theirs = audioSection("a=fmtp:96 stereo=1; USEINBANDFEC=0\r\n");
  EXPECT_TRUE(addFormatParameters(theirs, 96, ours));
  // USEINBANDFEC=0 counts as naming useinbandfec, so our 1 is not added and the peer's 0 stands.
  // The existing text is kept as written, including its space, and only minptime is appended.
  EXPECT_EQ(theirs.lines.at(1).value, "fmtp:96 stereo=1; USEINBANDFEC=0;minptime=10");
  // Reading the parameters back drops the space after the semicolon but keeps the order and the
  // peer's spelling, so callers that look up a name have to ignore case.
  EXPECT_EQ(formatParameters(theirs, 96),
            (std::vector<std::pair<std::string, std::string>>{
                {"stereo", "1"}, {"USEINBANDFEC", "0"}, {"minptime", "10"}}));
  // A payload without an fmtp line gives an empty list, not an error.
  EXPECT_TRUE(formatParameters(theirs, 101).empty());
}

// The expected values are, in order, the bitrate cap in bits per second (empty for no cap), the
// frame length in milliseconds and whether in-band error correction is on.
struct PeerOpus {
  const char* lines;
  OpusSendParameters expected;
};

class OpusSendParametersTest : public ::testing::TestWithParam<PeerOpus> {};

TEST_P(OpusSendParametersTest, FollowWhatThePeerAsksOfTheOpusItReceives) {
  EXPECT_EQ(opusSendParameters(audioSection(GetParam().lines)), GetParam().expected)
      << GetParam().lines;
}

// The first row is the baseline when the peer asks for nothing: no cap, 20 ms frames, no error
// correction. Opus has no 30 ms frame, so ptime 30 goes down to 20. With ptime 60 and maxptime 40
// the limit wins and gives 40, and a maxptime of 10 alone pulls the default of 20 down to 10. A
// ptime of 0 is no usable length and leaves the default.
INSTANTIATE_TEST_SUITE_P(
    Peers, OpusSendParametersTest,
    ::testing::Values(
        PeerOpus{"", {std::nullopt, 20, false}},
        PeerOpus{"a=fmtp:96 maxaveragebitrate=32000;useinbandfec=1\r\n", {32000, 20, true}},
        PeerOpus{"a=fmtp:96 useinbandfec=0\r\n", {std::nullopt, 20, false}},
        // Out of RFC 7587's range: clamped; not a number: no cap.
        PeerOpus{"a=fmtp:96 maxaveragebitrate=1000\r\n", {6000, 20, false}},
        PeerOpus{"a=fmtp:96 maxaveragebitrate=9999999\r\n", {510000, 20, false}},
        PeerOpus{"a=fmtp:96 maxaveragebitrate=fast\r\n", {std::nullopt, 20, false}},
        // ptime picks the longest frame within it, maxptime caps it, minptime is a floor.
        PeerOpus{"a=ptime:40\r\n", {std::nullopt, 40, false}},
        PeerOpus{"a=ptime:30\r\n", {std::nullopt, 20, false}},
        PeerOpus{"a=ptime:60\r\na=maxptime:40\r\n", {std::nullopt, 40, false}},
        PeerOpus{"a=maxptime:10\r\n", {std::nullopt, 10, false}},
        PeerOpus{"a=ptime:20.0\r\n", {std::nullopt, 20, false}},
        PeerOpus{"a=fmtp:96 minptime=40\r\na=ptime:20\r\n", {std::nullopt, 20, false}},
        PeerOpus{"a=fmtp:96 minptime=40\r\na=ptime:60\r\n", {std::nullopt, 60, false}},
        PeerOpus{"a=ptime:0\r\n", {std::nullopt, 20, false}}));

}  // namespace
}  // namespace quillmarsh::webrtc
