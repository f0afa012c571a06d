// The GStreamer engine's descriptions through a real media relay: rtpengine (userspace, on the
// private loopback network, started here with its own control port) turning ICE, DTLS-SRTP and
// rtcp-mux into plain RTP/AVP, as a hosted platform puts it between a WebRTC phone and desk
// phones. What the relay writes for the plain side is what a desk phone acts on.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <random>
#include <variant>

#include "gst_call_fixture.h"
#include "quillmarsh/peers/peer_process.h"

namespace quillmarsh::webrtc {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the call fixture and its helpers

// The relay's control protocol ("ng"): a cookie, a space and a bencoded dictionary, over UDP.
struct Bencode {
  using List = std::vector<Bencode>;
  using Dict = std::map<std::string, Bencode>;
  std::variant<std::string, long long, List, Dict> value;

  static std::string encode(const Bencode& item) {
    if (auto* text = std::get_if<std::string>(&item.value))
      return std::to_string(text->size()) + ":" + *text;
    if (auto* number = std::get_if<long long>(&item.value)) return "i" + std::to_string(*number) + "e";
    if (auto* list = std::get_if<List>(&item.value)) {
      std::string out = "l";
      for (const auto& entry : *list) out += encode(entry);
      return out + "e";
    }
    std::string out = "d";
    for (const auto& [key, entry] : std::get<Dict>(item.value)) out += encode({key}) + encode(entry);
    return out + "e";
  }

  // None for anything malformed or truncated.
  static std::optional<Bencode> decode(std::string_view text, std::size_t& at, int depth = 0) {
    if (at >= text.size() || depth > 16) return std::nullopt;
    const char kind = text[at];
    if (kind == 'i') {
      const auto end = text.find('e', at);
      if (end == std::string_view::npos) return std::nullopt;
      const long long number = std::stoll(std::string(text.substr(at + 1, end - at - 1)));
      at = end + 1;
      return Bencode{number};
    }
    if (kind == 'l' || kind == 'd') {
      ++at;
      List list;
      Dict dict;
      while (at < text.size() && text[at] != 'e') {
        if (kind == 'd') {
          auto key = decode(text, at, depth + 1);
          auto entry = key ? decode(text, at, depth + 1) : std::nullopt;
          if (!entry || !std::holds_alternative<std::string>(key->value)) return std::nullopt;
          dict[std::get<std::string>(key->value)] = *entry;
        } else {
          auto entry = decode(text, at, depth + 1);
          if (!entry) return std::nullopt;
          list.push_back(*entry);
        }
      }
      if (at >= text.size()) return std::nullopt;
      ++at;
      return kind == 'd' ? Bencode{dict} : Bencode{list};
    }
    const auto colon = text.find(':', at);
    if (colon == std::string_view::npos) return std::nullopt;
    const std::size_t length = std::stoul(std::string(text.substr(at, colon - at)));
    if (colon + 1 + length > text.size()) return std::nullopt;
    at = colon + 1 + length;
    return Bencode{std::string(text.substr(colon + 1, length))};
  }

  std::string text(const std::string& key) const {
    const auto& dict = std::get<Dict>(value);
    auto found = dict.find(key);
    if (found == dict.end() || !std::holds_alternative<std::string>(found->second.value)) return {};
    return std::get<std::string>(found->second.value);
  }
};

Bencode text(std::string value) { return Bencode{std::move(value)}; }
Bencode list(std::vector<std::string> values) {
  Bencode::List items;
  for (auto& value : values) items.push_back(text(std::move(value)));
  return Bencode{items};
}

// rtpengine in userspace (no kernel table), on 127.0.0.1 only, with a control port of its own.
class Relay {
 public:
  Relay() : folder_("quillmarsh-rtpengine") {
    const auto ports = peers::freeLoopbackPorts(1);
    control_ = ports[0];
    // Media ports from a range of their own, away from the control port.
    const int first = 30000 + (control_ % 20) * 1000;
    log_ = folder_.path() / "rtpengine.log";
    process_ = std::make_unique<peers::ChildProcess>(peers::ChildProcess::Spec{
        .program = peers::findProgram("rtpengine", "rtpengine-daemon"),
        .arguments = {"--foreground", "--log-stderr", "--table=-1", "--no-fallback",
                      "--interface=127.0.0.1", "--listen-ng=127.0.0.1:" + std::to_string(control_),
                      "--port-min=" + std::to_string(first),
                      "--port-max=" + std::to_string(first + 999), "--log-level=6",
                      "--pidfile=" + (folder_.path() / "rtpengine.pid").string()},
        .workingDirectory = folder_.path(),
        .outputFile = log_,
        .environment = {}});
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval wait{0, 200000};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Relay() {
    if (socket_ >= 0) ::close(socket_);
    if (process_) process_->stop();
  }

  // Sends a command and returns the answer; waits for the relay to come up on the first.
  std::optional<Bencode> command(Bencode::Dict message) {
    const std::string cookie = std::to_string(std::random_device{}());
    const std::string wire = cookie + " " + Bencode::encode({std::move(message)});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(control_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int attempt = 0; attempt < 150 && process_->running(); ++attempt) {
      ::sendto(socket_, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::string buffer(65536, '\0');
      const auto got = ::recv(socket_, buffer.data(), buffer.size(), 0);
      if (got <= 0) continue;  // not listening yet, or the datagram was lost
      buffer.resize(static_cast<std::size_t>(got));
      if (buffer.rfind(cookie + " ", 0) != 0) continue;
      std::size_t at = cookie.size() + 1;
      return Bencode::decode(buffer, at);
    }
    return std::nullopt;
  }

  std::string log() const { return peers::tailOfFile(log_); }

 private:
  peers::RunDirectory folder_;
  std::filesystem::path log_;
  std::uint16_t control_ = 0;
  std::unique_ptr<peers::ChildProcess> process_;
  int socket_ = -1;
};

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

  Relay relay_;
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
