// The GStreamer engine's descriptions through a real media relay: rtpengine (userspace, on the
// private loopback network, started here with its own control port) turning ICE, DTLS-SRTP and
// rtcp-mux into plain RTP/AVP, as a hosted platform puts it between a WebRTC phone and desk
// phones. What the relay writes for the plain side is what a desk phone acts on.
#include "gst_call_fixture.h"
#include "quillmarsh/peers/peer_process.h"
#include "quillmarsh/peers/rtpengine_fixture.h"

namespace quillmarsh::webrtc {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the call fixture and its helpers

using peers::Bencode;
Bencode text(std::string value) {
  return Bencode::of(std::move(value));
}
Bencode list(std::vector<std::string> values) {
  return Bencode::listOf(std::move(values));
}

// The connection line and direction of a plain description's audio section.
struct PlainAudio {
  std::string connection;
  std::string direction;
  int port = 0;
};

PlainAudio plainAudio(const std::string& sdp) {
  auto parsed = SdpMessage::parse(sdp);
  if (!parsed || parsed->media.empty()) return {};
  PlainAudio audio;
  const SdpMedia& section = parsed->media[0];
  for (const SdpLine& line : parsed->lines)
    if (line.type == 'c') audio.connection = line.value;
  for (const SdpLine& line : section.lines)
    if (line.type == 'c') audio.connection = line.value;
  audio.direction = parsed->directionOf(section);
  audio.port = section.port();
  return audio;
}

class GstRelayTest : public GstMediaEngineTest {
 protected:
  // What the relay writes for the plain side from `sdp`, which comes from the WebRTC side.
  std::string towardsPlain(const char* command, const std::string& sdp, const char* tag) {
    Bencode::Dict message{{"command", text(command)},
                          {"call-id", text(callId_)},
                          {"from-tag", text("webrtc-side")},
                          {"sdp", text(sdp)},
                          {"ICE", text("remove")},
                          {"DTLS", text("off")},
                          {"transport-protocol", text("RTP/AVP")},
                          {"rtcp-mux", list({"demux"})}};
    if (std::string(command) == "answer") message["to-tag"] = text(tag);
    auto answer = relay_.command(std::move(message));
    if (!answer) {
      ADD_FAILURE() << "the relay did not answer " << command << "\n" << relay_.log();
      return {};
    }
    EXPECT_EQ(answer->text("result"), "ok") << answer->text("error-reason") << "\n" << relay_.log();
    return answer->text("sdp");
  }

  // The offer `side` sends once its candidates are in (as the call session waits for them).
  static std::string sentOffer(Side& side, RTCRtpTransceiverDirection direction) {
    side.pc->getTransceivers()[0]->setDirection(direction);
    auto offer = await(side.pc->createOffer(Json::object()));
    await(side.pc->setLocalDescription(offer));
    spinUntil([&] { return side.pc->localDescription()->sdp.find("a=candidate:") != std::string::npos; },
              5s);
    return side.pc->localDescription()->sdp;
  }

  peers::RtpengineFixture relay_;
  std::string callId_ = "relay-" + peers::randomHex(6);
};

// Offer, hold and resume from the WebRTC side reach the plain side with the relay's address and
// the direction we mean: before the default candidate was written, "c=IN IP4 0.0.0.0" made the
// relay hand the plain side a hold (sendonly) on the first offer already.
TEST_F(GstRelayTest, ThePlainSideIsOfferedTheDirectionWeMeanAtARealAddress) {
  ASSERT_NO_FATAL_FAILURE(call());
  struct Step {
    const char* name;
    RTCRtpTransceiverDirection direction;
    const char* plainDirection;
  };
  const Step steps[] = {{"offer", RTCRtpTransceiverDirection::sendrecv, "sendrecv"},
                        {"hold", RTCRtpTransceiverDirection::sendonly, "sendonly"},
                        {"resume", RTCRtpTransceiverDirection::sendrecv, "sendrecv"}};
  for (const Step& step : steps) {
    const std::string plain = towardsPlain("offer", sentOffer(a_, step.direction), nullptr);
    const PlainAudio audio = plainAudio(plain);
    EXPECT_EQ(audio.direction, step.plainDirection) << step.name << "\n" << plain;
    EXPECT_EQ(audio.connection, "IN IP4 127.0.0.1") << step.name << "\n" << plain;
    EXPECT_NE(audio.port, 0) << step.name;
    EXPECT_NE(audio.port, 9) << step.name;
    // What the plain side is offered has no ICE, no DTLS: RTP/AVP.
    EXPECT_NE(plain.find("RTP/AVP"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("a=candidate"), std::string::npos) << plain;
    // Take the call back to a settled state for the next step: b answers as before.
    applyRemote(b_, a_.pc->localDescription().value());
    auto answer = await(b_.pc->createAnswer(Json::object()));
    await(b_.pc->setLocalDescription(answer));
    applyRemote(a_, b_.pc->localDescription().value());
  }
}

// A plain desk phone's offer (its own Opus number, PCMU first, events at 101) made WebRTC by the
// relay: our answer, made plain again by the relay, says sendrecv at a real address with the
// desk phone's numbers, so the desk phone sends and receives.
TEST_F(GstRelayTest, ADeskPhonesOfferIsAnsweredSendrecvWithItsOwnNumbers) {
  makeSide(b_, "b", 880);
  ASSERT_NO_FATAL_FAILURE(capture(b_));
  const std::string deskOffer =
      "v=0\r\no=desk 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 25000 RTP/AVP 0 96 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:96 opus/48000/2\r\n"
      "a=fmtp:96 stereo=1;sprop-stereo=1\r\na=rtpmap:101 telephone-event/48000\r\n"
      "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n";
  auto offered = relay_.command({{"command", text("offer")},
                                 {"call-id", text(callId_)},
                                 {"from-tag", text("desk-side")},
                                 {"sdp", text(deskOffer)},
                                 {"ICE", text("force")},
                                 {"DTLS", text("passive")},
                                 {"transport-protocol", text("UDP/TLS/RTP/SAVPF")},
                                 {"rtcp-mux", list({"offer"})}});
  ASSERT_TRUE(offered) << relay_.log();
  ASSERT_EQ(offered->text("result"), "ok") << offered->text("error-reason");
  const std::string webrtcOffer = offered->text("sdp");
  applyRemote(b_, {webrtcOffer, RTCSdpType::offer});
  auto answer = await(b_.pc->createAnswer(Json::object()));
  await(b_.pc->setLocalDescription(answer));
  ASSERT_TRUE(spinUntil(
      [&] { return b_.pc->localDescription()->sdp.find("a=candidate:") != std::string::npos; }, 5s));
  const std::string ours = b_.pc->localDescription()->sdp;
  const std::string plain = towardsPlain("answer", ours, "desk-side");
  const PlainAudio audio = plainAudio(plain);
  EXPECT_EQ(audio.direction, "sendrecv") << plain << "\nfrom\n" << ours;
  EXPECT_EQ(audio.connection, "IN IP4 127.0.0.1") << plain;
  EXPECT_NE(audio.port, 0) << plain;
  auto parsed = SdpMessage::parse(plain);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(payloadTypeOf(parsed->media.at(0), "opus", 48000), 96) << plain;
  EXPECT_EQ(payloadTypeOf(parsed->media.at(0), "telephone-event", 48000), 101) << plain;
  ASSERT_EQ(b_.pc->getTransceivers().size(), 1u) << "the offer got a transceiver of its own";
}

}  // namespace
}  // namespace quillmarsh::webrtc
