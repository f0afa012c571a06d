// Two webrtcbin elements in one process negotiate an Opus call over the private loopback network:
// offer and answer travel as SDP text, candidates trickle both ways, DTLS-SRTP comes up and the
// answering side decodes the tone the offering side sends.
#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "gst_test_support.h"
#include "quillmarsh/testing/netns_guard.h"

namespace quillmarsh::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStepTimeout = 20s;
constexpr const char* kOpusRtpCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000";

struct Candidate {
  guint mline;
  std::string text;
};

// The connection address of an ICE candidate line ("candidate:1 1 UDP 2015363327 127.0.0.2 ...").
std::string candidateAddress(const std::string& candidate) {
  std::istringstream fields(candidate);
  std::string field;
  for (int index = 0; index <= 4 && fields >> field; ++index) {
    if (index == 4) return field;
  }
  return {};
}

bool hasAttribute(const GstSDPMedia* media, const char* key) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    if (std::string(gst_sdp_media_get_attribute(media, i)->key) == key) return true;
  }
  return false;
}

// The value of an attribute of the first media section ("" when absent or unparsable).
std::string mediaAttribute(const std::string& sdp, const char* key) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) return {};
  std::string value;
  if (gst_sdp_message_medias_len(message) > 0) {
    const gchar* found = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(message, 0), key);
    value = found ? found : "";
  }
  gst_sdp_message_free(message);
  return value;
}

std::string sdpText(const GstWebRTCSessionDescription* description) {
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string result(text);
  g_free(text);
  return result;
}

// What the other side receives over signalling: the description as text, parsed again.
GstWebRTCSessionDescription* parseDescription(GstWebRTCSDPType type, const std::string& text) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &sdp) != GST_SDP_OK) return nullptr;
  return gst_webrtc_session_description_new(type, sdp);
}

class WebRtcLoopbackTest;

// One end of the call: a pipeline holding a webrtcbin, and what the test has seen of it. Only
// the test thread reads or writes the fields; GStreamer's threads post to the loop.
struct Peer {
  WebRtcLoopbackTest* test = nullptr;
  Peer* remote = nullptr;
  std::string name;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  bool hasRemoteDescription = false;
  std::vector<Candidate> gathered;
  std::vector<Candidate> pendingRemote;  // trickled before the remote description was set
  GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  GstWebRTCPeerConnectionState connection = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;

  ~Peer() {
    if (pipeline) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
  }
};

class WebRtcLoopbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  void SetUp() override {
    // Refuse before a single candidate is gathered on a network that reaches further.
    if (auto problem = networkBeyondLoopback()) GTEST_FAIL() << *problem;
    ASSERT_NO_FATAL_FAILURE(makePeer(sender_, "sender",
                                     std::string("audiotestsrc is-live=true wave=sine freq=440 "
                                                 "volume=0.5 ! audioconvert ! audioresample ! "
                                                 "opusenc ! rtpopuspay pt=111 ! ") +
                                         kOpusRtpCaps + " ! webrtcbin name=webrtc"));
    ASSERT_NO_FATAL_FAILURE(makePeer(receiver_, "receiver", "webrtcbin name=webrtc"));
    sender_.remote = &receiver_;
    receiver_.remote = &sender_;

    // The sender only sends and the receiver only receives, so each offer and answer is exact.
    GstWebRTCRTPTransceiver* sending = nullptr;
    g_signal_emit_by_name(sender_.webrtc, "get-transceiver", 0, &sending);
    ASSERT_NE(sending, nullptr) << "linking the payloader made no transceiver";
    g_object_set(sending, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    gst_object_unref(sending);
    GstCaps* caps = gst_caps_from_string(kOpusRtpCaps);
    GstWebRTCRTPTransceiver* receiving = nullptr;
    g_signal_emit_by_name(receiver_.webrtc, "add-transceiver",
                          GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &receiving);
    gst_caps_unref(caps);
    ASSERT_NE(receiving, nullptr);
    gst_object_unref(receiving);

    g_signal_connect(receiver_.webrtc, "pad-added", G_CALLBACK(onReceivedStream), this);
    for (Peer* peer : {&sender_, &receiver_}) {
      ASSERT_NE(gst_element_set_state(peer->pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE)
          << peer->name;
    }
  }

  void makePeer(Peer& peer, const char* name, const std::string& description) {
    peer.test = this;
    peer.name = name;
    GError* error = nullptr;
    GstElement* elements = gst_parse_bin_from_description(description.c_str(), FALSE, &error);
    ASSERT_EQ(error, nullptr) << name << ": " << error->message;
    peer.pipeline = gst_pipeline_new(name);
    gst_bin_add(GST_BIN(peer.pipeline), elements);
    peer.webrtc = gst_bin_get_by_name(GST_BIN(peer.pipeline), "webrtc");
    gst_object_unref(peer.webrtc);  // the pipeline keeps it
    g_object_set(peer.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // libnice would also look for a UPnP router by SSDP multicast; there is none to find.
    GstObject* ice = nullptr;
    g_object_get(peer.webrtc, "ice-agent", &ice, nullptr);
    ASSERT_NE(ice, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    gst_object_unref(ice);
    ASSERT_NE(agent, nullptr);
    g_object_set(agent, "upnp", FALSE, nullptr);
    g_object_unref(agent);
    g_signal_connect(peer.webrtc, "on-ice-candidate", G_CALLBACK(onLocalCandidate), &peer);
    g_signal_connect(peer.webrtc, "notify::ice-gathering-state", G_CALLBACK(onGatheringState),
                     &peer);
    g_signal_connect(peer.webrtc, "notify::connection-state", G_CALLBACK(onConnectionState),
                     &peer);
    loop_.watchBus(peer.pipeline);
  }

  // --- GStreamer's threads: copy what is needed and hop to the loop ---

  static void onLocalCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    peer->test->loop_.post([peer, mline, text = std::string(candidate ? candidate : "")] {
      peer->test->trickle(*peer, Candidate{mline, text});
    });
  }

  static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    GstWebRTCICEGatheringState state;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    peer->test->loop_.post([peer, state] { peer->gathering = state; });
  }

  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* peer = static_cast<Peer*>(data);
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    peer->test->loop_.post([peer, state] { peer->connection = state; });
  }

  // A decoded stream appeared: decode it to 16-bit samples and count what arrives.
  static void onReceivedStream(GstElement* webrtc, GstPad* pad, gpointer data) {
    auto* self = static_cast<WebRtcLoopbackTest*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GError* error = nullptr;
    GstElement* decoder = gst_parse_bin_from_description(
        "rtpopusdepay ! opusdec ! audioconvert ! audio/x-raw,format=S16LE ! "
        "fakesink name=decoded sync=false async=false",
        TRUE, &error);
    if (!decoder) {
      self->loop_.postFailure(std::string("cannot build the decoder: ") + error->message);
      g_error_free(error);
      return;
    }
    GstObject* parent = gst_object_get_parent(GST_OBJECT(webrtc));
    gst_bin_add(GST_BIN(parent), decoder);
    gst_object_unref(parent);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(decoder), "decoded");
    tallyAudio(sink, self->loop_, self->decoded_);
    gst_object_unref(sink);
    gst_element_sync_state_with_parent(decoder);
    GstPad* decoderPad = gst_element_get_static_pad(decoder, "sink");
    const GstPadLinkReturn linked = gst_pad_link(pad, decoderPad);
    gst_object_unref(decoderPad);
    if (linked != GST_PAD_LINK_OK) {
      self->loop_.postFailure(std::string("cannot link the received stream: ") +
                              gst_pad_link_get_name(linked));
    }
  }

  // --- the test thread: signalling between the two peers ---

  void trickle(Peer& from, Candidate candidate) {
    if (candidate.text.empty()) return;  // end of candidates
    from.gathered.push_back(candidate);
    Peer& to = *from.remote;
    if (to.hasRemoteDescription) {
      addRemoteCandidate(to, candidate);
    } else {
      to.pendingRemote.push_back(std::move(candidate));
    }
  }

  static void addRemoteCandidate(Peer& to, const Candidate& candidate) {
    g_signal_emit_by_name(to.webrtc, "add-ice-candidate", candidate.mline, candidate.text.c_str());
  }

  // Emits a description action ("set-local-description", "set-remote-description") and waits.
  ::testing::AssertionResult applyDescription(Peer& peer, const char* action,
                                              GstWebRTCSessionDescription* description) {
    LoopPromise promise(loop_);
    g_signal_emit_by_name(peer.webrtc, action, description, promise.get());
    return promise.await(peer.name + " " + action, kStepTimeout);
  }

  ::testing::AssertionResult setRemote(Peer& peer, GstWebRTCSDPType type, const std::string& sdp) {
    GstWebRTCSessionDescription* description = parseDescription(type, sdp);
    if (!description) return ::testing::AssertionFailure() << "unparsable SDP:\n" << sdp;
    auto result = applyDescription(peer, "set-remote-description", description);
    gst_webrtc_session_description_free(description);
    if (!result) return result;
    peer.hasRemoteDescription = true;
    for (const Candidate& candidate : peer.pendingRemote) addRemoteCandidate(peer, candidate);
    peer.pendingRemote.clear();
    return result;
  }

  // Creates the offer or answer ("create-offer", "create-answer") and sets it as local.
  ::testing::AssertionResult createLocal(Peer& peer, const char* action, const char* field,
                                         std::string& sdp) {
    LoopPromise promise(loop_);
    g_signal_emit_by_name(peer.webrtc, action, nullptr, promise.get());
    auto created = promise.await(peer.name + " " + action, kStepTimeout);
    if (!created) return created;
    GstWebRTCSessionDescription* description = nullptr;
    if (!promise.reply() || !gst_structure_get(promise.reply(), field,
                                               GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                               &description, nullptr)) {
      return ::testing::AssertionFailure() << peer.name << " " << action << " replied no " << field;
    }
    sdp = sdpText(description);
    auto set = applyDescription(peer, "set-local-description", description);
    gst_webrtc_session_description_free(description);
    return set;
  }

  static void expectOpusAudio(const std::string& sdp, const char* direction, const char* side) {
    SCOPED_TRACE(std::string(side) + " SDP:\n" + sdp);
    GstSDPMessage* message = nullptr;
    ASSERT_EQ(gst_sdp_message_new_from_text(sdp.c_str(), &message), GST_SDP_OK);
    ASSERT_EQ(gst_sdp_message_medias_len(message), 1u);
    const GstSDPMedia* media = gst_sdp_message_get_media(message, 0);
    EXPECT_STREQ(gst_sdp_media_get_media(media), "audio");
    EXPECT_STREQ(gst_sdp_media_get_proto(media), "UDP/TLS/RTP/SAVPF");
    const gchar* rtpmap = gst_sdp_media_get_attribute_val(media, "rtpmap");
    ASSERT_NE(rtpmap, nullptr);
    EXPECT_EQ(g_ascii_strncasecmp(rtpmap, "111 OPUS/48000", 14), 0) << rtpmap;
    EXPECT_TRUE(hasAttribute(media, "fingerprint")) << "no DTLS fingerprint";
    EXPECT_TRUE(hasAttribute(media, direction));
    gst_sdp_message_free(message);
  }

  // The DTLS transport under a peer's only transceiver.
  static GstWebRTCDTLSTransport* dtlsTransport(Peer& peer) {
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(peer.webrtc, "get-transceiver", 0, &transceiver);
    if (!transceiver) return nullptr;
    GstWebRTCRTPReceiver* receiver = nullptr;
    g_object_get(transceiver, "receiver", &receiver, nullptr);
    gst_object_unref(transceiver);
    if (!receiver) return nullptr;
    GstWebRTCDTLSTransport* transport = nullptr;
    g_object_get(receiver, "transport", &transport, nullptr);
    gst_object_unref(receiver);
    return transport;
  }

  static std::string stringProperty(gpointer object, const char* property) {
    gchar* value = nullptr;
    g_object_get(object, property, &value, nullptr);
    std::string result = value ? value : "";
    g_free(value);
    return result;
  }

  // Declared first, destroyed last: the peers' threads post to it until their pipelines stop.
  GstTestLoop loop_;
  Peer sender_;
  Peer receiver_;
  AudioTally decoded_;
};

TEST_F(WebRtcLoopbackTest, OpusCallComesUpOverDtlsSrtpWithTrickledLoopbackCandidates) {
  std::string offer;
  ASSERT_TRUE(createLocal(sender_, "create-offer", "offer", offer));
  ASSERT_NO_FATAL_FAILURE(expectOpusAudio(offer, "sendonly", "offer"));
  ASSERT_TRUE(setRemote(receiver_, GST_WEBRTC_SDP_TYPE_OFFER, offer));
  std::string answer;
  ASSERT_TRUE(createLocal(receiver_, "create-answer", "answer", answer));
  ASSERT_NO_FATAL_FAILURE(expectOpusAudio(answer, "recvonly", "answer"));
  ASSERT_TRUE(setRemote(sender_, GST_WEBRTC_SDP_TYPE_ANSWER, answer));

  const auto connected = [](const Peer& peer) {
    return peer.connection == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
  };
  ASSERT_TRUE(loop_.runUntil(
      "both peers connected (ICE and DTLS)",
      [&] { return connected(sender_) && connected(receiver_); }, kStepTimeout));
  ASSERT_TRUE(loop_.runUntil(
      "ten decoded buffers carrying the tone",
      [&] { return decoded_.buffers >= 10 && decoded_.peak > 1000; }, kStepTimeout))
      << decoded_.buffers << " buffers, peak " << decoded_.peak;

  // DTLS-SRTP: both transports finished a handshake in which the peer showed its certificate,
  // and the answer's "a=setup" chose which side is the client. (GStreamer gives every DTLS element
  // of a process the same generated certificate, so comparing the two sides' would prove nothing.)
  const std::string setup = mediaAttribute(answer, "setup");
  ASSERT_TRUE(setup == "active" || setup == "passive") << setup;
  const Peer* client = setup == "active" ? &receiver_ : &sender_;
  for (Peer* peer : {&sender_, &receiver_}) {
    SCOPED_TRACE(peer->name);
    GstWebRTCDTLSTransport* transport = dtlsTransport(*peer);
    ASSERT_NE(transport, nullptr);
    GstWebRTCDTLSTransportState state;
    gboolean isClient = FALSE;
    g_object_get(transport, "state", &state, "client", &isClient, nullptr);
    EXPECT_EQ(state, GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED);
    EXPECT_EQ(isClient != FALSE, peer == client);
    EXPECT_NE(stringProperty(transport, "remote-certificate").find("BEGIN CERTIFICATE"),
              std::string::npos);
    gst_object_unref(transport);
  }

  // Every candidate either side offered stays in the loopback range.
  ASSERT_TRUE(loop_.runUntil(
      "candidate gathering to complete on both peers",
      [&] {
        return sender_.gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE &&
               receiver_.gathering == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
      },
      kStepTimeout));
  for (const Peer* peer : {&sender_, &receiver_}) {
    SCOPED_TRACE(peer->name);
    bool veth = false;
    for (const Candidate& candidate : peer->gathered) {
      const std::string address = candidateAddress(candidate.text);
      in_addr v4{};
      in6_addr v6{};
      if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        EXPECT_EQ(ntohl(v4.s_addr) >> 24, 127u) << candidate.text;
        veth = veth || address == "127.0.0.2";
      } else {
        ASSERT_EQ(inet_pton(AF_INET6, address.c_str(), &v6), 1) << candidate.text;
        EXPECT_TRUE(IN6_IS_ADDR_LINKLOCAL(&v6)) << candidate.text;
      }
    }
    EXPECT_TRUE(veth) << "no candidate on 127.0.0.2: libnice found no usable IPv4 interface";
  }
}

}  // namespace
}  // namespace quillmarsh::testing
