// RTCPeerConnection over one pipeline holding a webrtcbin.
//
// Sending, per added audio track (one transceiver each):
//   source ! audioconvert ! audioresample ! [webrtcdsp] ! volume (track enabled) ! level
//     ! valve (negotiated direction sends) ! opusenc ! rtpopuspay ! rtpdtmfmux ! webrtcbin
//   rtpdtmfsrc ! rtpdtmfmux
// Receiving, per stream webrtcbin announces:
//   webrtcbin ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! level
//     ! volume (track enabled, direction receives) ! sink (the selected output)
//   webrtcbin (telephone-event) ! fakesink with a probe that reads the RFC 4733 events
//
// GStreamer calls back on its own threads; each callback copies what it needs and posts to the
// loop, where the connection (found through a weak pointer) does the rest.

#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include <QLoggingCategory>

#include "gst_internal.h"
#include "gst_telephone_events.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/webrtc/sdp.h"

Q_LOGGING_CATEGORY(webrtcLog, "quillmarsh.webrtc", QtInfoMsg)

namespace quillmarsh::webrtc::gst {
namespace {

constexpr int kOpusPayload = 111;
constexpr int kTelephoneEventPayload = 101;
// Telephone events on the 8 kHz clock, offered beside Opus's 48 kHz ones (as browsers do): plain
// phones often know events at 8 kHz only and would answer without any.
constexpr int kNarrowbandEventPayload = 126;
constexpr int kNarrowbandEventRate = 8000;
constexpr const char* kUnnamedMid = "quillmarsh-m";
constexpr guint64 kLevelInterval = 100 * GST_MSECOND;
// How much later than its timestamp a received stream's audio may reach the playback mixer and
// still be played. The decoder hands over each frame one packet late when it looks for in-band
// FEC in the next one, and the jitter buffer releases the packets behind a lost one in a burst
// when it gives up on it; audio later than the mixer's deadline is thrown away, and a stream
// that is late by a steady amount would be thrown away whole, for the rest of the call.
constexpr guint64 kPlaybackSlack = 60 * GST_MSECOND;
constexpr std::size_t kMaxCandidateLength = 1024;
constexpr std::size_t kMaxRemoteCandidates = 256;
// What every description of ours says of the Opus we receive, as WebRTC engines write it: we
// decode in-band FEC, and take frames from 10 ms.
const std::vector<std::pair<std::string, std::string>> kOpusReceiveParameters{
    {"minptime", "10"}, {"useinbandfec", "1"}};
// The loss the encoder prepares its in-band FEC for, when the peer asks for FEC: libopus adds none
// at 0, and at this share it protects speech through the loss of Wi-Fi and mobile links.
constexpr int kFecLossPercent = 10;

// How much a PulseAudio source may hand over at once (pulsesrc's buffer-time, in microseconds;
// its default is 200 ms). A source of fixed latency renders that much in one block (module-sine-
// source: 2 s). PulseAudio drops what does not fit the buffer the capture asked for, so a block
// larger than it arrives as next to nothing, without an error. A source that delivers small
// fragments is not delayed by the larger buffer: they are read as they come (latency-time stays
// at its 10 ms).
constexpr gint64 kCaptureBufferUs = 3'000'000;

// A PulseAudio capture element as every call uses it: the buffer above, and its timestamps taken
// from the pipeline's clock as the audio is read ("re-timestamp"). The default slaving ("skew")
// measures the source's clock against the pipeline's; a source that delivers in blocks looks like
// a clock seconds off, and the capture drops everything ("Can't record audio fast enough").
void configureCapture(GstElement* element) {
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "buffer-time"))
    g_object_set(element, "buffer-time", kCaptureBufferUs, nullptr);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "slave-method"))
    gst_util_set_object_arg(G_OBJECT(element), "slave-method", "re-timestamp");
}

std::string codecPreferences(int opus, int events) {
  return "application/"
         "x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,encoding-params=(string)2,"
         "payload=" +
         std::to_string(opus) +
         ";application/x-rtp,media=audio,encoding-name=TELEPHONE-EVENT,clock-rate=48000,payload=" +
         std::to_string(events);
}

// What webrtcbin's sink pad is told the stream is, whichever of the mux's inputs spoke last: the
// telephone events share the stream (and its SSRC) under their own payload type.
std::string sentCaps(int opus) {
  return "application/x-rtp,media=(string)audio,encoding-name=(string)OPUS,clock-rate=(int)48000,"
         "payload=(int)" +
         std::to_string(opus);
}

int eventNumber(char tone) {
  if (tone >= '0' && tone <= '9') return tone - '0';
  if (tone == '*') return 10;
  if (tone == '#') return 11;
  if (tone >= 'A' && tone <= 'D') return 12 + (tone - 'A');
  return -1;
}

char toneOf(int event) {
  static constexpr char kTones[] = "0123456789*#ABCD";
  return event >= 0 && event < 16 ? kTones[event] : '?';
}

RTCSignalingState signalingFrom(GstWebRTCSignalingState state) {
  switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
      return RTCSignalingState::stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return RTCSignalingState::closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return RTCSignalingState::haveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return RTCSignalingState::haveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return RTCSignalingState::haveLocalPranswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return RTCSignalingState::haveRemotePranswer;
  }
  return RTCSignalingState::stable;
}

// Names telephone-event at `clockRate` under `pt` in a section, after its last rtpmap line.
void addTelephoneEvent(SdpMedia& section, const std::string& pt, const std::string& fmtp,
                       int clockRate) {
  section.formats().push_back(pt);
  auto last = section.lines.end();
  for (auto line = section.lines.begin(); line != section.lines.end(); ++line) {
    if (line->type == 'a' &&
        (line->value.rfind("rtpmap:", 0) == 0 || line->value.rfind("fmtp:", 0) == 0 ||
         line->value.rfind("rtcp-fb:", 0) == 0)) {
      last = line + 1;
    }
  }
  last = section.lines.insert(
      last, {'a', "rtpmap:" + pt + " telephone-event/" + std::to_string(clockRate)});
  section.lines.insert(last + 1, {'a', "fmtp:" + fmtp});
}

// Takes "trickle" out of the "a=ice-options" lines (the whole line when nothing else is left).
bool withoutTrickle(SdpLines& lines) {
  bool changed = false;
  for (auto line = lines.lines.begin(); line != lines.lines.end();) {
    if (line->type != 'a' || line->value.rfind("ice-options:", 0) != 0) {
      ++line;
      continue;
    }
    std::istringstream tokens(line->value.substr(12));
    std::string token, kept;
    bool trickle = false;
    while (tokens >> token) {
      if (token == "trickle") {
        trickle = true;
        continue;
      }
      kept += (kept.empty() ? "" : " ") + token;
    }
    if (!trickle) {
      ++line;
      continue;
    }
    changed = true;
    if (kept.empty()) {
      line = lines.lines.erase(line);
    } else {
      line->value = "ice-options:" + kept;
      ++line;
    }
  }
  return changed;
}

GstWebRTCRTPTransceiverDirection nativeDirection(RTCRtpTransceiverDirection direction) {
  switch (direction) {
    case RTCRtpTransceiverDirection::sendrecv:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV;
    case RTCRtpTransceiverDirection::sendonly:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY;
    case RTCRtpTransceiverDirection::recvonly:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
    case RTCRtpTransceiverDirection::inactive:
    case RTCRtpTransceiverDirection::stopped:
      return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
  }
  return GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE;
}

GstWebRTCSDPType nativeType(RTCSdpType type) {
  switch (type) {
    case RTCSdpType::offer:
      return GST_WEBRTC_SDP_TYPE_OFFER;
    case RTCSdpType::pranswer:
      return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case RTCSdpType::answer:
      return GST_WEBRTC_SDP_TYPE_ANSWER;
    case RTCSdpType::rollback:
      return GST_WEBRTC_SDP_TYPE_ROLLBACK;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

std::string camelCase(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '-' || c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

// Stream-level numbers kept from a level element's messages.
struct LevelTally {
  double audioLevel = 0;        // linear 0..1, from the last interval's peak
  double totalAudioEnergy = 0;  // sum of (rms level)^2 x seconds
  double totalSamplesDuration = 0;
  bool seen = false;

  gint64 lastMicros = 0;  // monotonic time of the last interval

  // The level now: none arrives while no audio flows, and then it is 0.
  double current() const { return g_get_monotonic_time() - lastMicros < 500000 ? audioLevel : 0.0; }

  void add(double peakDb, double rmsDb, double seconds) {
    lastMicros = g_get_monotonic_time();
    audioLevel = std::clamp(std::pow(10.0, peakDb / 20.0), 0.0, 1.0);
    const double rms = std::clamp(std::pow(10.0, rmsDb / 20.0), 0.0, 1.0);
    totalAudioEnergy += rms * rms * seconds;
    totalSamplesDuration += seconds;
    seen = true;
  }
};

class GstPeerConnection;

class GstTransceiver final : public RTCRtpTransceiver {
 public:
  std::optional<std::string> mid() const override { return mid_; }
  RTCRtpTransceiverDirection direction() const override { return direction_; }
  void setDirection(RTCRtpTransceiverDirection direction) override {
    direction_ = direction;
    if (native_) g_object_set(native_.get(), "direction", nativeDirection(direction), nullptr);
  }
  std::optional<RTCRtpTransceiverDirection> currentDirection() const override { return current_; }
  RTCRtpSenderPtr sender() const override { return sender_; }
  RTCRtpReceiverPtr receiver() const override { return receiver_; }

  // Applies the negotiated direction and the tracks' enabled flags to the pipeline.
  void applyMedia() {
    const bool send = current_ ? sends(*current_) : true;
    const bool receive = current_ ? receives(*current_) : true;
    const auto& track = sender_ ? sender_->track() : nullptr;
    if (valve_)
      g_object_set(valve_.get(), "drop", (!send || !track || track->ended()) ? TRUE : FALSE,
                   nullptr);
    if (sendVolume_)
      g_object_set(sendVolume_.get(), "mute", (track && !track->enabled()) ? TRUE : FALSE, nullptr);
    if (recvVolume_) {
      g_object_set(recvVolume_.get(), "mute",
                   (!receive || !receiver_->track()->enabled()) ? TRUE : FALSE, nullptr);
    }
  }

  ObjectPtr<GstWebRTCRTPTransceiver> native_;
  guint mline_ = 0;
  std::optional<std::string> mid_;
  RTCRtpTransceiverDirection direction_ = RTCRtpTransceiverDirection::sendrecv;
  std::optional<RTCRtpTransceiverDirection> current_;
  RTCRtpSenderPtr sender_;
  RTCRtpReceiverPtr receiver_;
  bool remoteAnnounced_ = false;
  std::string streamId_;  // the stream the sent track was added with
  std::uint64_t sendObserver_ = 0;
  std::uint64_t recvObserver_ = 0;
  // Elements of the pipeline (the pipeline owns them; these are extra references).
  ObjectPtr<GstElement> sendBin_;
  ObjectPtr<GstElement> valve_;
  ObjectPtr<GstElement> sendVolume_;
  ObjectPtr<GstElement> sendLevel_;
  ObjectPtr<GstElement> payloader_;
  ObjectPtr<GstElement> encoder_;
  std::optional<OpusSendParameters> encoding_;  // what the encoder was last set to
  int defaultBitrate_ = 0;                      // the encoder's own, before any peer's cap
  ObjectPtr<GstElement> dtmfSource_;
  ObjectPtr<GstElement> capsSetter_;
  // The element the sent audio comes from, and how often it was started again after its
  // streaming stopped (restartStalledCaptures).
  ObjectPtr<GstElement> capture_;
  int captureRestarts_ = 0;
  std::unique_ptr<TelephoneEventSource> events_;
  ObjectPtr<GstElement> recvVolume_;
  ObjectPtr<GstElement> recvLevel_;
  LevelTally sent_;
  LevelTally received_;
  std::optional<TelephoneEvents> eventPayload_;  // telephone-event as negotiated
};

class GstDtmfOutput final : public DtmfToneOutput {
 public:
  GstDtmfOutput(std::weak_ptr<GstPeerConnection> owner, std::weak_ptr<GstTransceiver> transceiver)
      : owner_(std::move(owner)), transceiver_(std::move(transceiver)) {}
  bool canInsertDtmf() const override;
  void startTone(char tone) override { sendEvent(eventNumber(tone), true); }
  void stopTone() override { sendEvent(-1, false); }

 private:
  void sendEvent(int number, bool start);
  std::weak_ptr<GstPeerConnection> owner_;
  std::weak_ptr<GstTransceiver> transceiver_;
};

class GstPeerConnection final : public RTCPeerConnection,
                                public OutputListener,
                                public std::enable_shared_from_this<GstPeerConnection> {
 public:
  GstPeerConnection(std::shared_ptr<EngineShared> engine, RTCConfiguration configuration)
      : engine_(std::move(engine)), configuration_(std::move(configuration)) {}
  ~GstPeerConnection() override { teardown(); }

  void start();

  QCoro::Task<RTCSessionDescription> createOffer(Json constraints) override;
  QCoro::Task<RTCSessionDescription> createAnswer(Json constraints) override;
  QCoro::Task<> setLocalDescription(RTCSessionDescription description) override;
  QCoro::Task<> setRemoteDescription(RTCSessionDescription description) override;
  std::optional<RTCSessionDescription> localDescription() const override;
  std::optional<RTCSessionDescription> remoteDescription() const override;
  QCoro::Task<> addCandidate(RTCIceCandidate candidate) override;
  QCoro::Task<RTCRtpSenderPtr> addTrack(MediaStreamTrackPtr track, MediaStreamPtr stream) override;
  QCoro::Task<> removeTrack(RTCRtpSenderPtr sender) override;
  std::vector<RTCRtpTransceiverPtr> getTransceivers() const override;
  QCoro::Task<std::vector<RTCStatsReport>> getStats() override;
  QCoro::Task<> close() override;
  QCoro::Task<> dispose() override { co_await close(); }

  void outputChanged(const std::string& device) override;

  bool closed() const { return closed_; }

 private:
  friend class GstDtmfOutput;
  using Weak = std::weak_ptr<GstPeerConnection>;

  void checkOpen() const {
    if (closed_) throw MediaEngineError("InvalidStateError", "The peer connection is closed");
  }
  std::chrono::milliseconds timeout() const { return engine_->options.operationTimeout; }
  // The steps of start(), in their order.
  void createPipeline();
  void configureIce();
  void addTurnServer(const RTCIceServer& server, const std::string& url);
  void connectIceSignals();
  void connectStateSignals();
  void addPlayback();
  // The steps of addTrack(), in their order.
  const CaptureSource& sendableSource(const MediaStreamTrackPtr& track) const;
  std::string sendDescription(const CaptureSource& source) const;
  GstElement* makeSendBin(const CaptureSource& source) const;
  GstWebRTCRTPTransceiver* linkSendBin(GstElement* bin);
  void startSending(const std::shared_ptr<GstTransceiver>& transceiver,
                    const MediaStreamTrackPtr& track, GstElement* bin);
  // The steps of getStats(), in their order.
  void addSentLevels(std::vector<RTCStatsReport>& reports) const;
  void addTransportStates(std::vector<RTCStatsReport>& reports) const;
  void addReceivedLevels(std::vector<RTCStatsReport>& reports) const;
  template <typename Handler>
  void connectSignal(const char* signal, Handler handler);
  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data);
  // Where received audio goes in test mode when a sent capture has a route: written on the
  // loop as the track is added, read on the streaming thread that links a received stream.
  struct ReceivedRoute {
    std::mutex mutex;
    std::string description;
  };
  struct PadContext {
    Weak owner;
    std::shared_ptr<EngineShared> engine;
    GstElement* pipeline;
    GstElement* mixer;  // none in test mode
    std::shared_ptr<ReceivedRoute> route;
  };
  static void onPadAdded(GstElement*, GstPad* pad, gpointer data);
  static void linkReceivedPad(const PadContext& context, GstPad* pad);

  QCoro::Task<RTCSessionDescription> create(const char* action, const char* field, RTCSdpType type);
  QCoro::Task<> apply(const char* action, RTCSessionDescription description, bool local);
  std::optional<RTCRtpTransceiverDirection> wantedDirection(std::size_t mline) const;
  // The m-line of transceiver `position` in a description of `sections` sections: its own once
  // webrtcbin tied it to one (when answering), else by order, as webrtcbin lays them out.
  std::size_t sectionOf(std::size_t position, std::size_t sections) const {
    const auto mline = transceivers_[position]->mline_;
    return mline < sections ? mline : position;
  }
  bool nameSentTracks(SdpMessage& sdp) const;
  std::shared_ptr<GstTransceiver> transceiverFor(GstWebRTCRTPTransceiver* native);
  void refreshTransceivers();
  void afterNegotiation();
  void applyPeerEncoding(GstTransceiver& transceiver) const;
  void announceRemoteTracks();
  void onLevel(GstElement* element, double peakDb, double rmsDb, double seconds);
  void onRemoteEvent(int event, int durationMs);
  void watchCaptures();
  void restartStalledCaptures();
  void teardown();
  void stopPipeline(std::function<void()> done);

  std::shared_ptr<EngineShared> engine_;
  RTCConfiguration configuration_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  // Playback (not in test mode): every received stream is mixed into one sink, through the echo
  // probe that the capture's echo canceller reads the far end from.
  GstElement* mixer_ = nullptr;
  ObjectPtr<GstElement> output_;
  std::string probeName_;
  std::shared_ptr<ReceivedRoute> receivedRoute_ = std::make_shared<ReceivedRoute>();
  std::vector<std::shared_ptr<GstTransceiver>> transceivers_;
  std::map<guint, std::vector<std::string>> gathered_;  // local candidates by m-line
  std::size_t remoteCandidates_ = 0;
  bool closed_ = false;
  // Looks for a sending capture whose streaming stopped, while any track is sent.
  std::unique_ptr<Timer> captureWatch_;
  std::optional<Completer<>> closing_;
  std::map<std::uint32_t, bool> reportedEvents_;  // RTP timestamps of received DTMF events
  // The telephone-event payload types either description names (-1 when it names none); they
  // are read on the thread that receives RTP.
  struct EventPayloads {
    std::atomic<int> local{-1};
    std::atomic<int> remote{-1};
    // The clock rate of the received events' durations (48 kHz, or the peer's, e.g. 8 kHz).
    std::atomic<int> clockRate{48000};
    // Opus's payload type as the peer numbers it (-1 while our own number is used); its packets
    // are given our number on arrival.
    std::atomic<int> opusWire{-1};
  };
  // The peer's payload types for Opus and telephone-event and ours (kOpusPayload,
  // kTelephoneEventPayload), learnt from its last description. webrtcbin 1.22 ties an offered
  // m-line to our transceiver only when the offer's Opus has our number and parameters it can
  // intersect with the sent stream's caps; otherwise it makes a receive-only transceiver of its
  // own and our track is never sent. So webrtcbin only ever sees our numbers, and the
  // descriptions that leave us carry the peer's (RFC 3264 section 6.1).
  std::map<int, int> wireToEngine_;
  void learnPayloads(const SdpMessage& remote);
  void toEngine(SdpMessage& sdp, bool remote) const;
  bool toWire(SdpMessage& sdp) const;
  std::shared_ptr<EventPayloads> eventPayloads_ = std::make_shared<EventPayloads>();
  void watchReceivedEvents();
  // The descriptions as the application set them, and the direction of each m-line as webrtcbin
  // last saw it: webrtcbin 1.22 refuses any change of direction after the first negotiation, so
  // later descriptions reach it with the first directions and ours carry the real ones.
  std::optional<RTCSessionDescription> wireLocal_;
  std::optional<RTCSessionDescription> wireRemote_;
  std::map<std::size_t, std::string> engineLocalDirections_;
  std::map<std::size_t, std::string> engineRemoteDirections_;
};

template <typename Handler>
void GstPeerConnection::connectSignal(const char* signal, Handler handler) {
  g_signal_connect_data(
      webrtc_, signal, G_CALLBACK(handler), new Weak(weak_from_this()),
      [](gpointer data, GClosure*) { delete static_cast<Weak*>(data); }, GConnectFlags(0));
}

void GstPeerConnection::start() {
  createPipeline();
  configureIce();
  connectIceSignals();
  connectStateSignals();
  if (!engine_->options.testMedia) addPlayback();
  g_signal_connect_data(
      webrtc_, "pad-added", G_CALLBACK(&GstPeerConnection::onPadAdded),
      new PadContext{weak_from_this(), engine_, pipeline_, mixer_, receivedRoute_},
      [](gpointer data, GClosure*) { delete static_cast<PadContext*>(data); }, GConnectFlags(0));

  watchReceivedEvents();
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(bus, &GstPeerConnection::onBusMessage, new Weak(weak_from_this()),
                           [](gpointer data) { delete static_cast<Weak*>(data); });
  gst_object_unref(bus);
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw MediaEngineError("OperationError", "the peer connection's pipeline does not start");
  }
}

void GstPeerConnection::createPipeline() {
  pipeline_ = gst_pipeline_new(nullptr);
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline_ || !webrtc_)
    throw MediaEngineError("NotSupportedError", "webrtcbin is not installed");
  gst_object_ref_sink(pipeline_);
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
}

// The configuration's bundle and transport policies and its ICE servers, given to webrtcbin.
void GstPeerConnection::configureIce() {
  const auto bundle = configuration_.bundlePolicy == "balanced" ? GST_WEBRTC_BUNDLE_POLICY_BALANCED
                      : configuration_.bundlePolicy == "max-compat"
                          ? GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT
                          : GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
  g_object_set(webrtc_, "bundle-policy", bundle, "ice-transport-policy",
               configuration_.iceTransportPolicy == "relay" ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                            : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);
  bool stunSet = false;
  for (const RTCIceServer& server : configuration_.iceServers) {
    for (const std::string& url : server.urls) {
      if (url.rfind("stun:", 0) == 0 && !stunSet) {
        g_object_set(webrtc_, "stun-server", ("stun://" + url.substr(5)).c_str(), nullptr);
        stunSet = true;
      } else if (url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0) {
        addTurnServer(server, url);
      }
    }
  }
  // libnice would also look for a UPnP router by SSDP multicast; a softphone has no use for it.
  GstObject* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  if (ice) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, nullptr);
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }
}

// Gives webrtcbin the TURN server at `url` ("turn:" or "turns:") as
// turn(s)://user:password@host:port; the credential stays inside the element.
void GstPeerConnection::addTurnServer(const RTCIceServer& server, const std::string& url) {
  const bool secure = url.rfind("turns:", 0) == 0;
  std::string rest = url.substr(secure ? 6 : 5);
  gchar* user = g_uri_escape_string(server.username.c_str(), nullptr, FALSE);
  gchar* secret = g_uri_escape_string(server.credential.c_str(), nullptr, FALSE);
  const std::string uri =
      std::string(secure ? "turns://" : "turn://") + user + ":" + secret + "@" + rest;
  g_free(user);
  g_free(secret);
  gboolean added = FALSE;
  g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &added);
  if (!added) qCWarning(webrtcLog) << "a TURN server was refused by webrtcbin";
}

// Each gathered local candidate, and each change of the gathering and connection states of ICE,
// reaches the loop and the application's handler there.
void GstPeerConnection::connectIceSignals() {
  connectSignal(
      "on-ice-candidate", +[](GstElement*, guint mline, gchar* candidate, gpointer data) {
        auto weak = *static_cast<Weak*>(data);
        postToLoop([weak, mline, text = std::string(candidate ? candidate : "")] {
          auto self = weak.lock();
          if (!self || self->closed_ || text.empty()) return;
          self->gathered_[mline].push_back(text);
          std::string mid = std::to_string(mline);
          for (const auto& transceiver : self->transceivers_) {
            if (transceiver->mline_ == mline && transceiver->mid_) mid = *transceiver->mid_;
          }
          if (self->onIceCandidate) self->onIceCandidate({text, mid, static_cast<int>(mline)});
        });
      });
  connectSignal(
      "notify::ice-gathering-state", +[](GstElement* element, GParamSpec*, gpointer data) {
        GstWebRTCICEGatheringState state;
        g_object_get(element, "ice-gathering-state", &state, nullptr);
        auto weak = *static_cast<Weak*>(data);
        postToLoop([weak, state] {
          auto self = weak.lock();
          if (!self || self->closed_) return;
          self->iceGatheringState_ = static_cast<RTCIceGatheringState>(state);
          if (self->onIceGatheringState) self->onIceGatheringState(self->iceGatheringState_);
        });
      });
  connectSignal(
      "notify::ice-connection-state", +[](GstElement* element, GParamSpec*, gpointer data) {
        GstWebRTCICEConnectionState state;
        g_object_get(element, "ice-connection-state", &state, nullptr);
        auto weak = *static_cast<Weak*>(data);
        postToLoop([weak, state] {
          auto self = weak.lock();
          if (!self || self->closed_) return;
          self->iceConnectionState_ = static_cast<RTCIceConnectionState>(state);
          if (self->onIceConnectionState) self->onIceConnectionState(self->iceConnectionState_);
        });
      });
}

// Each change of the connection's and the signalling's state reaches the loop and the
// application's handler there.
void GstPeerConnection::connectStateSignals() {
  connectSignal(
      "notify::connection-state", +[](GstElement* element, GParamSpec*, gpointer data) {
        GstWebRTCPeerConnectionState state;
        g_object_get(element, "connection-state", &state, nullptr);
        auto weak = *static_cast<Weak*>(data);
        postToLoop([weak, state] {
          auto self = weak.lock();
          if (!self || self->closed_) return;
          self->connectionState_ = static_cast<RTCPeerConnectionState>(state);
          if (self->onConnectionState) self->onConnectionState(self->connectionState_);
        });
      });
  connectSignal(
      "notify::signaling-state", +[](GstElement* element, GParamSpec*, gpointer data) {
        GstWebRTCSignalingState state;
        g_object_get(element, "signaling-state", &state, nullptr);
        auto weak = *static_cast<Weak*>(data);
        postToLoop([weak, state] {
          auto self = weak.lock();
          if (!self || self->closed_) return;
          self->signalingState_ = signalingFrom(state);
          if (self->onSignalingState) self->onSignalingState(self->signalingState_);
        });
      });
}

// The playback every received stream is mixed into: the mixer, the echo probe the capture's echo
// canceller reads, and the sink of the selected output.
void GstPeerConnection::addPlayback() {
  static std::atomic<unsigned> probes{0};
  probeName_ = "quillmarsh_echo_probe_" + std::to_string(++probes);
  GstElement* playback = makeBin(
      "audiomixer name=mix latency=" + std::to_string(kPlaybackSlack) +
      " ! audioconvert ! audioresample ! "
      "audio/x-raw,format=S16LE,rate=48000,channels=1 ! webrtcechoprobe name=" +
      probeName_ + " ! audioconvert ! audioresample ! pulsesink name=out");
  gst_bin_add(GST_BIN(pipeline_), playback);
  mixer_ = gst_bin_get_by_name(GST_BIN(playback), "mix");
  gst_object_unref(mixer_);  // the pipeline keeps it
  output_.reset(gst_bin_get_by_name(GST_BIN(playback), "out"));
  if (!engine_->outputDevice.empty()) {
    g_object_set(output_.get(), "device", engine_->outputDevice.c_str(), nullptr);
  }
}

GstBusSyncReply GstPeerConnection::onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto weak = *static_cast<Weak*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ELEMENT: {
      const GstStructure* structure = gst_message_get_structure(message);
      if (!structure || !gst_structure_has_name(structure, "level")) break;
      const GValue* peaks = gst_structure_get_value(structure, "peak");
      const GValue* rmss = gst_structure_get_value(structure, "rms");
      GstClockTime duration = 0;
      gst_structure_get_clock_time(structure, "duration", &duration);
      if (!peaks || !rmss) break;
      // GValueArray of doubles, one per channel: the loudest channel counts.
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      auto* peakArray = static_cast<GValueArray*>(g_value_get_boxed(peaks));
      auto* rmsArray = static_cast<GValueArray*>(g_value_get_boxed(rmss));
      double peak = -700, rms = -700;
      for (guint i = 0; peakArray && i < peakArray->n_values; ++i) {
        peak = std::max(peak, g_value_get_double(g_value_array_get_nth(peakArray, i)));
      }
      for (guint i = 0; rmsArray && i < rmsArray->n_values; ++i) {
        rms = std::max(rms, g_value_get_double(g_value_array_get_nth(rmsArray, i)));
      }
      G_GNUC_END_IGNORE_DEPRECATIONS
      GstElement* element = GST_ELEMENT(GST_MESSAGE_SRC(message));
      const double seconds = static_cast<double>(duration) / GST_SECOND;
      postToLoop([weak, element, peak, rms, seconds] {
        if (auto self = weak.lock()) self->onLevel(element, peak, rms, seconds);
      });
      break;
    }
    case GST_MESSAGE_LATENCY:
      // Elements come and go while the pipeline plays (a track's branch, webrtcbin's sessions
      // and streams), and the pipeline leaves redistributing the latency to its application.
      // Without it the sending RTP session never learns the latency and warns for every packet.
      postToLoop([weak] {
        auto self = weak.lock();
        if (!self || self->closed_ || !self->pipeline_) return;
        gst_bin_recalculate_latency(GST_BIN(self->pipeline_));
      });
      break;
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
      GError* error = nullptr;
      gchar* debug = nullptr;
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, &debug);
      } else {
        gst_message_parse_warning(message, &error, &debug);
      }
      const std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                               (error && error->message ? error->message : "");
      const bool fatal = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
      if (error) g_error_free(error);
      g_free(debug);
      postToLoop([weak, text, fatal] {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (fatal) {
          qCWarning(webrtcLog).noquote() << "media pipeline error:" << QString::fromStdString(text);
        } else {
          qCInfo(webrtcLog).noquote() << "media pipeline warning:" << QString::fromStdString(text);
        }
      });
      break;
    }
    default:
      break;
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// Received telephone events are taken out of the stream before webrtcbin's RTP bin sorts it by
// payload type: webrtcbin 1.22 has one source pad per transceiver and would point it at the
// events' stream instead of the audio. They are read (RFC 4733) and dropped here.
void GstPeerConnection::watchReceivedEvents() {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
  if (!rtpbin) {
    qCWarning(webrtcLog) << "webrtcbin has no rtpbin: received DTMF events are not reported";
    return;
  }
  // Every lost packet is reported downstream as a gap of its duration, for the decoder to conceal
  // (said here, whatever webrtcbin's own default).
  g_object_set(rtpbin, "do-lost", TRUE, nullptr);
  struct Context {
    Weak owner;
    std::shared_ptr<EventPayloads> payloads;
  };
  auto onPad = +[](GstElement*, GstPad* pad, gpointer data) {
    gchar* name = gst_pad_get_name(pad);
    const bool receiving = g_str_has_prefix(name, "recv_rtp_sink_");
    g_free(name);
    if (!receiving) return;
    auto* context = static_cast<Context*>(data);
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
          auto* context = static_cast<Context*>(data);
          GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
          if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp))
            return GST_PAD_PROBE_OK;
          const int pt = gst_rtp_buffer_get_payload_type(&rtp);
          const guint length = gst_rtp_buffer_get_payload_len(&rtp);
          const auto* payload = static_cast<const guint8*>(gst_rtp_buffer_get_payload(&rtp));
          // An event is four bytes (RFC 4733): its number (0-16 for DTMF), E|R|volume with R
          // clear, the duration. Anything else under that number is audio sent before the peer
          // took up the negotiated numbers, and goes on as audio.
          const bool event =
              (pt == context->payloads->local.load() || pt == context->payloads->remote.load()) &&
              length >= 4 && length % 4 == 0 && payload[0] <= 16 && (payload[1] & 0x40) == 0;
          const int opusWire = context->payloads->opusWire.load();
          if (!event && opusWire >= 0 && pt == opusWire && opusWire != kOpusPayload) {
            // The peer's Opus number becomes the one webrtcbin negotiated.
            gst_rtp_buffer_unmap(&rtp);
            GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
            if (gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp)) {
              gst_rtp_buffer_set_payload_type(&rtp, kOpusPayload);
              gst_rtp_buffer_unmap(&rtp);
            }
            return GST_PAD_PROBE_OK;
          }
          if (event) {
            // event, E|R|volume, duration in units of the events' clock.
            if (payload[1] & 0x80) {
              const int number = payload[0];
              const double perMs = context->payloads->clockRate.load() / 1000.0;
              const int ms =
                  static_cast<int>(std::lround(((payload[2] << 8) | payload[3]) / perMs));
              const guint32 timestamp = gst_rtp_buffer_get_timestamp(&rtp);
              postToLoop([owner = context->owner, number, ms, timestamp] {
                auto self = owner.lock();
                if (!self || self->closed_ || self->reportedEvents_.count(timestamp)) return;
                self->reportedEvents_[timestamp] = true;
                if (self->reportedEvents_.size() > 64)
                  self->reportedEvents_.erase(self->reportedEvents_.begin());
                self->onRemoteEvent(number, ms);
              });
            }
          }
          gst_rtp_buffer_unmap(&rtp);
          return event ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        },
        new Context(*context), [](gpointer data) { delete static_cast<Context*>(data); });
  };
  g_signal_connect_data(
      rtpbin, "pad-added", G_CALLBACK(onPad), new Context{weak_from_this(), eventPayloads_},
      [](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, GConnectFlags(0));
  gst_object_unref(rtpbin);
}

void GstPeerConnection::onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  // The connection itself is never locked here: its last reference must go on the loop.
  linkReceivedPad(*static_cast<PadContext*>(data), pad);
}

// Runs on a streaming thread: builds and links the receiving branch; the loop learns about it
// afterwards.
void GstPeerConnection::linkReceivedPad(const PadContext& context, GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  std::string encoding = "OPUS";
  int clockRate = 48000;
  if (caps && gst_caps_get_size(caps) > 0) {
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    if (const gchar* name = gst_structure_get_string(structure, "encoding-name")) encoding = name;
    gst_structure_get_int(structure, "clock-rate", &clockRate);
  }
  if (caps) gst_caps_unref(caps);
  GstWebRTCRTPTransceiver* native = nullptr;
  g_object_get(pad, "transceiver", &native, nullptr);
  const bool events = g_ascii_strcasecmp(encoding.c_str(), "TELEPHONE-EVENT") == 0;
  gchar* padName = gst_pad_get_name(pad);
  qCDebug(webrtcLog) << "received stream" << padName << encoding.c_str() << clockRate;
  g_free(padName);
  std::string description;
  if (events) {
    // Telephone events are read and dropped before they get here (watchReceivedEvents); a stream
    // of them that still comes is discarded.
    description = "fakesink sync=false async=false";
  } else {
    // In test mode the stream ends here (or where the capture's route sends it); otherwise it
    // goes on into the playback mixer.
    std::string routed;
    if (context.route) {
      const std::lock_guard lock(context.route->mutex);
      routed = context.route->description;
    }
    description =
        // Each lost packet reaches the decoder as a gap of its length (the jitter buffer's
        // do-lost): it is decoded from the next packet's in-band FEC where the peer sent one,
        // else concealed.
        "queue ! rtpopusdepay ! opusdec plc=true use-inband-fec=true ! audioconvert ! "
        "audioresample ! "
        "level name=level post-messages=true interval=" +
        std::to_string(kLevelInterval) + " ! volume name=mute ! audioconvert ! audioresample" +
        (context.mixer    ? std::string()
         : routed.empty() ? std::string(" ! fakesink sync=true async=false")
                          : " ! " + routed);
  }
  GstElement* bin = nullptr;
  try {
    bin = makeBin(description);
  } catch (const MediaEngineError& error) {
    qCWarning(webrtcLog) << error.what();
    if (native) gst_object_unref(native);
    return;
  }
  gst_bin_add(GST_BIN(context.pipeline), bin);
  GstPad* sinkPad = gst_element_get_static_pad(bin, "sink");
  if (!events && context.mixer) {
    GstPad* out = gst_element_get_static_pad(bin, "src");
    GstPad* mixed = gst_element_request_pad_simple(context.mixer, "sink_%u");
    // The mixer sits inside the playback bin: the link goes through a ghost pad of that bin.
    if (!out || !mixed || !gst_pad_link_maybe_ghosting(out, mixed)) {
      qCWarning(webrtcLog) << "cannot mix a received stream into the playback";
    }
    if (out) gst_object_unref(out);
    if (mixed) gst_object_unref(mixed);
  }
  gst_element_sync_state_with_parent(bin);
  const GstPadLinkReturn linked = gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
  if (linked != GST_PAD_LINK_OK) {
    qCWarning(webrtcLog) << "cannot link a received stream:" << gst_pad_link_get_name(linked);
  }
  if (events) {
    if (native) gst_object_unref(native);
    return;
  }
  auto level =
      std::shared_ptr<GstElement>(gst_bin_get_by_name(GST_BIN(bin), "level"), ObjectUnref());
  auto mute = std::shared_ptr<GstElement>(gst_bin_get_by_name(GST_BIN(bin), "mute"), ObjectUnref());
  auto nativeRef = std::shared_ptr<GstWebRTCRTPTransceiver>(native, ObjectUnref());
  postToLoop([weak = context.owner, nativeRef, level, mute] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    auto transceiver = self->transceiverFor(nativeRef.get());
    if (!transceiver) return;
    transceiver->recvLevel_.reset(level ? GST_ELEMENT(gst_object_ref(level.get())) : nullptr);
    transceiver->recvVolume_.reset(mute ? GST_ELEMENT(gst_object_ref(mute.get())) : nullptr);
    transceiver->applyMedia();
  });
}

void GstPeerConnection::onLevel(GstElement* element, double peakDb, double rmsDb, double seconds) {
  if (closed_) return;
  for (const auto& transceiver : transceivers_) {
    if (transceiver->sendLevel_.get() == element) transceiver->sent_.add(peakDb, rmsDb, seconds);
    if (transceiver->recvLevel_.get() == element)
      transceiver->received_.add(peakDb, rmsDb, seconds);
  }
}

void GstPeerConnection::onRemoteEvent(int event, int durationMs) {
  if (onRemoteDtmf) onRemoteDtmf(toneOf(event), durationMs);
}

std::shared_ptr<GstTransceiver> GstPeerConnection::transceiverFor(GstWebRTCRTPTransceiver* native) {
  refreshTransceivers();
  for (const auto& transceiver : transceivers_) {
    if (transceiver->native_.get() == native) return transceiver;
  }
  return nullptr;
}

// Every transceiver webrtcbin has (setting a remote offer may add some) gets one of ours.
void GstPeerConnection::refreshTransceivers() {
  GArray* natives = nullptr;
  g_signal_emit_by_name(webrtc_, "get-transceivers", &natives);
  if (!natives) return;
  for (guint i = 0; i < natives->len; ++i) {
    auto* native = g_array_index(natives, GstWebRTCRTPTransceiver*, i);
    const bool known = std::any_of(transceivers_.begin(), transceivers_.end(),
                                   [native](const auto& t) { return t->native_.get() == native; });
    if (known) continue;
    auto transceiver = std::make_shared<GstTransceiver>();
    transceiver->native_.reset(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(native)));
    GstWebRTCRTPTransceiverDirection direction;
    g_object_get(native, "direction", &direction, nullptr);
    transceiver->direction_ = direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY
                                  ? RTCRtpTransceiverDirection::sendonly
                              : direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY
                                  ? RTCRtpTransceiverDirection::recvonly
                              : direction == GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE
                                  ? RTCRtpTransceiverDirection::inactive
                                  : RTCRtpTransceiverDirection::sendrecv;
    transceiver->sender_ = std::make_shared<RTCRtpSender>(nullptr, nullptr);
    auto remote = std::make_shared<MediaStreamTrack>(newMediaId(), "audio", "remote audio");
    transceiver->receiver_ = std::make_shared<RTCRtpReceiver>(remote);
    std::weak_ptr<GstTransceiver> weakTransceiver = transceiver;
    transceiver->recvObserver_ = remote->observe([weakTransceiver] {
      if (auto t = weakTransceiver.lock()) t->applyMedia();
    });
    transceivers_.push_back(std::move(transceiver));
  }
  g_array_unref(natives);
  for (const auto& transceiver : transceivers_) {
    guint mline = 0;
    gchar* mid = nullptr;
    g_object_get(transceiver->native_.get(), "mlineindex", &mline, "mid", &mid, nullptr);
    transceiver->mline_ = mline;
    if (mid) transceiver->mid_ = mid;
    g_free(mid);
  }
}

QCoro::Task<RTCRtpSenderPtr> GstPeerConnection::addTrack(MediaStreamTrackPtr track,
                                                         MediaStreamPtr stream) {
  auto self = shared_from_this();
  checkOpen();
  const CaptureSource& source = sendableSource(track);
  if (!source.routedReceived.empty()) {
    const std::lock_guard lock(receivedRoute_->mutex);
    receivedRoute_->description = source.routedReceived;
  }
  GstElement* bin = makeSendBin(source);
  GstWebRTCRTPTransceiver* native = linkSendBin(bin);
  auto transceiver = transceiverFor(native);
  gst_object_unref(native);
  startSending(transceiver, track, bin);
  transceiver->applyMedia();
  gst_element_sync_state_with_parent(bin);
  watchCaptures();
  transceiver->streamId_ = stream ? stream->id() : "-";
  RTCRtpSenderPtr sender = transceiver->sender_;
  co_return sender;
}

// The capture behind `track`; throws when the track cannot be sent on this connection.
const CaptureSource& GstPeerConnection::sendableSource(const MediaStreamTrackPtr& track) const {
  if (!track) throw MediaEngineError("TypeError", "addTrack needs a track");
  if (track->kind() != "audio")
    throw MediaEngineError("NotSupportedError", "only audio tracks can be sent");
  if (track->ended()) throw MediaEngineError("InvalidStateError", "the track has ended");
  for (const auto& transceiver : transceivers_) {
    if (transceiver->sender_ && transceiver->sender_->track() == track) {
      throw MediaEngineError("InvalidAccessError", "The track is already added");
    }
  }
  auto* source = dynamic_cast<CaptureSource*>(track->source());
  if (!source)
    throw MediaEngineError("InvalidAccessError", "the track was not captured by this engine");
  return *source;
}

// The launch description of the sending chain from the capture (none for a device: its own
// element goes ahead of the chain) to the caps webrtcbin's sink pad is told.
std::string GstPeerConnection::sendDescription(const CaptureSource& source) const {
  std::string capture;
  if (!source.routedCapture.empty()) {
    capture = source.routedCapture;
  } else if (source.testTone) {
    capture =
        "audiotestsrc is-live=true wave=sine volume=0.3 freq=" + std::to_string(source.frequency);
  } else if (source.device) {
    capture = "";  // the device's own element, added below
  } else {
    capture = "pulsesrc name=microphone";
  }
  std::string processing;
  const auto& wanted = source.processing;
  const bool echo = wanted.echoCancellation && !probeName_.empty();
  if (!source.testTone && (echo || wanted.noiseSuppression || wanted.autoGainControl)) {
    // The echo canceller reads the far end from this connection's playback (its echo probe).
    auto flag = [](bool on) { return on ? std::string("true") : std::string("false"); };
    processing =
        "audio/x-raw,format=S16LE,rate=48000,channels=1 ! webrtcdsp echo-cancel=" + flag(echo) +
        (echo ? " probe=" + probeName_ : std::string()) +
        " noise-suppression=" + flag(wanted.noiseSuppression) +
        " gain-control=" + flag(wanted.autoGainControl) + " ! audioconvert ! ";
  }
  const std::string chain =
      "audioconvert ! audioresample ! " + processing +
      "volume name=mute ! level name=level post-messages=true interval=" +
      std::to_string(kLevelInterval) +
      " ! valve name=gate ! audioconvert ! opusenc name=enc ! rtpopuspay name=pay pt=" +
      std::to_string(kOpusPayload) +
      // The event source claims no latency of its own (minimum 0, no maximum): appsrc's default
      // answer has a maximum of 0, which rtpdtmfmux folds with the microphone's minimum into
      // "minimum latency bigger than maximum latency"; the pipeline then runs without the
      // capture's latency and late buffers are dropped (all of them from a source of 2 s).
      " ! mux. appsrc name=dtmf is-live=true format=time do-timestamp=false min-latency=0 "
      "max-latency=-1 caps=\"" +
      TelephoneEventSource::caps(kTelephoneEventPayload) +
      "\" ! mux.priority_sink_0 rtpdtmfmux name=mux ! capssetter name=caps caps=\"" +
      sentCaps(kOpusPayload) + "\"";
  return capture.empty() ? chain : capture + " ! " + chain;
}

// The sending bin of `source`, not yet in the pipeline; throws when its capture cannot be
// opened or linked.
GstElement* GstPeerConnection::makeSendBin(const CaptureSource& source) const {
  GstElement* bin = makeBin(sendDescription(source));
  if (GstElement* microphone = gst_bin_get_by_name(GST_BIN(bin), "microphone")) {
    configureCapture(microphone);
    gst_object_unref(microphone);
  }
  if (source.device) {
    // The device's own element (pulsesrc bound to it) ahead of the chain, in a bin of their own.
    GstElement* element = gst_device_create_element(source.device.get(), nullptr);
    if (!element) {
      gst_object_unref(bin);
      throw MediaEngineError("NotReadableError", "the microphone cannot be opened");
    }
    configureCapture(element);
    GstElement* outer = gst_bin_new(nullptr);
    gst_bin_add_many(GST_BIN(outer), element, bin, nullptr);
    const bool linked = gst_element_link(element, bin);
    GstPad* chainOut = gst_element_get_static_pad(bin, "src");
    gst_element_add_pad(outer, gst_ghost_pad_new("src", chainOut));
    gst_object_unref(chainOut);
    bin = outer;
    if (!linked) {
      gst_object_unref(bin);
      throw MediaEngineError("NotReadableError", "the microphone cannot be linked");
    }
  }
  return bin;
}

// A capture's streaming can stop for good while the pipeline plays (streamingStopped): PulseAudio's
// source read nothing and gave up ("ringbuffer in wrong state", flushing) when downstream
// renegotiated at the moment it started, as when the remote offer of a call being answered is
// applied while the microphone opens. The far end would hear nothing for the rest of the call.
// Every second, a capture in that state is started again; a few times at most, so that a source
// that keeps failing is not restarted forever.
constexpr auto kCaptureWatchPeriod = std::chrono::seconds(1);
constexpr int kMaxCaptureRestarts = 5;

void GstPeerConnection::watchCaptures() {
  if (captureWatch_) return;
  captureWatch_ = std::make_unique<Timer>(engine_->clock ? *engine_->clock : Clock::system());
  Weak weak = weak_from_this();
  captureWatch_->startPeriodic(kCaptureWatchPeriod, [weak] {
    if (auto self = weak.lock()) self->restartStalledCaptures();
  });
}

void GstPeerConnection::restartStalledCaptures() {
  if (closed_ || !pipeline_) return;
  for (const auto& transceiver : transceivers_) {
    GstElement* capture = transceiver->capture_.get();
    if (!capture || !streamingStopped(capture)) continue;
    if (transceiver->captureRestarts_ == kMaxCaptureRestarts) {
      ++transceiver->captureRestarts_;
      qCWarning(webrtcLog).noquote()
          << "the capture" << GST_OBJECT_NAME(capture) << "stopped again; it is left stopped";
    }
    if (transceiver->captureRestarts_ > kMaxCaptureRestarts) continue;
    ++transceiver->captureRestarts_;
    qCWarning(webrtcLog).noquote() << "the capture" << GST_OBJECT_NAME(capture)
                                   << "stopped while the call goes on; it is started again";
    restartStreaming(capture);
  }
}

// Adds `bin` to the pipeline and links it to a new sink pad of webrtcbin. Returns a reference to
// the pad's transceiver, set to send and receive Opus and telephone events; throws (the bin
// taken out again) when the link fails.
GstWebRTCRTPTransceiver* GstPeerConnection::linkSendBin(GstElement* bin) {
  gst_bin_add(GST_BIN(pipeline_), bin);
  GstPad* sinkPad = gst_element_request_pad_simple(webrtc_, "sink_%u");
  GstPad* binPad = gst_element_get_static_pad(bin, "src");
  const bool linked = sinkPad && binPad && gst_pad_link(binPad, sinkPad) == GST_PAD_LINK_OK;
  GstWebRTCRTPTransceiver* native = nullptr;
  if (sinkPad) g_object_get(sinkPad, "transceiver", &native, nullptr);
  if (binPad) gst_object_unref(binPad);
  if (sinkPad) gst_object_unref(sinkPad);
  if (!linked || !native) {
    if (native) gst_object_unref(native);
    gst_bin_remove(GST_BIN(pipeline_), bin);
    throw MediaEngineError("OperationError", "the track cannot be linked to the connection");
  }
  GstCaps* preferences =
      gst_caps_from_string(codecPreferences(kOpusPayload, kTelephoneEventPayload).c_str());
  g_object_set(native, "codec-preferences", preferences, "direction",
               GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
  gst_caps_unref(preferences);
  return native;
}

// `transceiver` sends `track` through `bin`: its sender (with DTMF), the bin's elements it
// drives, and its media applied again whenever the track changes.
void GstPeerConnection::startSending(const std::shared_ptr<GstTransceiver>& transceiver,
                                     const MediaStreamTrackPtr& track, GstElement* bin) {
  transceiver->direction_ = RTCRtpTransceiverDirection::sendrecv;
  auto dtmf = std::make_shared<RTCDTMFSender>(
      std::make_shared<GstDtmfOutput>(weak_from_this(), transceiver),
      engine_->clock ? *engine_->clock : Clock::system());
  transceiver->sender_ = std::make_shared<RTCRtpSender>(track, std::move(dtmf));
  transceiver->sendBin_.reset(GST_ELEMENT(gst_object_ref(bin)));
  transceiver->valve_.reset(gst_bin_get_by_name(GST_BIN(bin), "gate"));
  transceiver->sendVolume_.reset(gst_bin_get_by_name(GST_BIN(bin), "mute"));
  transceiver->sendLevel_.reset(gst_bin_get_by_name(GST_BIN(bin), "level"));
  transceiver->payloader_.reset(gst_bin_get_by_name(GST_BIN(bin), "pay"));
  transceiver->encoder_.reset(gst_bin_get_by_name(GST_BIN(bin), "enc"));
  transceiver->dtmfSource_.reset(gst_bin_get_by_name(GST_BIN(bin), "dtmf"));
  transceiver->capsSetter_.reset(gst_bin_get_by_name(GST_BIN(bin), "caps"));
  transceiver->capture_.reset(captureOf(bin));
  transceiver->events_ =
      std::make_unique<TelephoneEventSource>(transceiver->dtmfSource_.get(), pipeline_,
                                             engine_->clock ? *engine_->clock : Clock::system());
  std::weak_ptr<GstTransceiver> weakTransceiver = transceiver;
  transceiver->sendObserver_ = track->observe([weakTransceiver] {
    if (auto t = weakTransceiver.lock()) t->applyMedia();
  });
}

QCoro::Task<> GstPeerConnection::removeTrack(RTCRtpSenderPtr sender) {
  checkOpen();
  for (const auto& transceiver : transceivers_) {
    if (transceiver->sender_ != sender || !sender->track()) continue;
    sender->track()->unobserve(transceiver->sendObserver_);
    sender->clearTrack();
    transceiver->applyMedia();  // the valve closes: nothing more is sent
    transceiver->setDirection(withoutSending(transceiver->direction_));
  }
  co_return;
}

std::vector<RTCRtpTransceiverPtr> GstPeerConnection::getTransceivers() const {
  return {transceivers_.begin(), transceivers_.end()};
}

QCoro::Task<RTCSessionDescription> GstPeerConnection::create(const char* action, const char* field,
                                                             RTCSdpType type) {
  auto self = shared_from_this();
  LoopPromise promise;
  g_signal_emit_by_name(webrtc_, action, nullptr, promise.get());
  Structure reply = co_await promise.reply(action, timeout());
  checkOpen();
  GstWebRTCSessionDescription* description = nullptr;
  if (!reply ||
      !gst_structure_get(reply.get(), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description,
                         nullptr) ||
      !description) {
    throw MediaEngineError("OperationError", std::string(action) + " gave no description");
  }
  gchar* text = gst_sdp_message_as_text(description->sdp);
  RTCSessionDescription result{text ? text : "", type};
  g_free(text);
  gst_webrtc_session_description_free(description);
  co_return result;
}

QCoro::Task<RTCSessionDescription> GstPeerConnection::createOffer(Json constraints) {
  auto self = shared_from_this();
  checkOpen();
  const auto options = RTCOfferOptions::fromConstraints(constraints);
  refreshTransceivers();
  if (options.offerToReceiveAudio.value_or(false) && transceivers_.empty()) {
    GstCaps* preferences =
        gst_caps_from_string(codecPreferences(kOpusPayload, kTelephoneEventPayload).c_str());
    GstWebRTCRTPTransceiver* added = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          preferences, &added);
    gst_caps_unref(preferences);
    if (added) gst_object_unref(added);
    refreshTransceivers();
  }
  if (takeIceRestart(options.iceRestart)) {
    qCInfo(webrtcLog) << "ICE restart asked for: webrtcbin 1.22 keeps its ICE credentials";
  }
  RTCSessionDescription offer = co_await create("create-offer", "offer", RTCSdpType::offer);
  // webrtcbin offers only the codec its sink pad was told about (Opus): name the telephone events
  // of every section that sends through our DTMF source too. Each section says the direction its
  // transceiver has now, which webrtcbin keeps at the first negotiation's.
  if (auto sdp = SdpMessage::parse(offer.sdp)) {
    bool changed = false;
    for (std::size_t i = 0; i < sdp->media.size(); ++i) {
      auto wanted = wantedDirection(i);
      if (wanted && sdp->directionOf(sdp->media[i]) != toString(*wanted)) {
        sdp->media[i].setDirection(toString(*wanted));
        changed = true;
      }
    }
    for (std::size_t i = 0; i < transceivers_.size(); ++i) {
      const auto& transceiver = transceivers_[i];
      const std::size_t index = sectionOf(i, sdp->media.size());
      if (!transceiver->dtmfSource_ || index >= sdp->media.size()) continue;
      SdpMedia& section = sdp->media[index];
      if (telephoneEventsOf(section)) continue;
      const std::string pt = std::to_string(kTelephoneEventPayload);
      if (std::find(section.formats().begin(), section.formats().end(), pt) !=
          section.formats().end())
        continue;
      // A re-offer keeps the clock the events were negotiated at (a plain phone's 8 kHz); a first
      // offer names both clocks and the answer picks one.
      if (transceiver->eventPayload_) {
        addTelephoneEvent(section, pt, pt + " 0-15", transceiver->eventPayload_->clockRate);
      } else {
        addTelephoneEvent(section, pt, pt + " 0-15", 48000);
        const std::string narrowband = std::to_string(kNarrowbandEventPayload);
        if (std::find(section.formats().begin(), section.formats().end(), narrowband) ==
            section.formats().end())
          addTelephoneEvent(section, narrowband, narrowband + " 0-15", kNarrowbandEventRate);
      }
      changed = true;
    }
    for (SdpMedia& section : sdp->media) {
      if (section.type() != "audio" || section.port() == 0) continue;
      if (auto opus = payloadTypeOf(section, "opus", 48000))
        changed = addFormatParameters(section, *opus, kOpusReceiveParameters) || changed;
    }
    changed = toWire(*sdp) || changed;  // a re-offer keeps the numbers the peer chose
    changed = nameSentTracks(*sdp) || changed;
    if (changed) offer.sdp = sdp->toString();
  }
  co_return offer;
}

QCoro::Task<RTCSessionDescription> GstPeerConnection::createAnswer(Json constraints) {
  auto self = shared_from_this();
  checkOpen();
  (void)constraints;
  RTCSessionDescription answer = co_await create("create-answer", "answer", RTCSdpType::answer);
  // As answerer webrtcbin keeps only the first codec both sides name, so telephone-event leaves
  // the answer; put it back wherever the offer has it, with the offer's payload type and clock
  // rate (48 kHz as Opus's when offered, else the offer's own, such as a plain phone's 8 kHz).
  auto remote = remoteDescription();
  auto offer = remote ? SdpMessage::parse(remote->sdp) : std::nullopt;
  auto ours = SdpMessage::parse(answer.sdp);
  if (offer && ours) {
    bool changed = toWire(*ours);  // the offer's payload type numbers
    // A section the offer left without "a=mid" is answered without one (and without a bundle
    // group that would name it).
    for (std::size_t i = 0; i < ours->media.size() && i < offer->media.size(); ++i) {
      if (offer->media[i].mid() && !offer->media[i].mid()->empty()) continue;
      if (ours->media[i].mid() == kUnnamedMid + std::to_string(i)) {
        ours->media[i].removeAttributes("mid");
        changed = true;
      }
    }
    if (!offer->hasAttribute("group") && ours->hasAttribute("group")) {
      ours->removeAttributes("group");
      changed = true;
    }
    for (std::size_t i = 0; i < ours->media.size() && i < offer->media.size(); ++i) {
      SdpMedia& section = ours->media[i];
      const SdpMedia& offered = offer->media[i];
      if (section.type() != "audio" || section.port() == 0) continue;
      // The direction the offer and our transceiver allow together (webrtcbin answered from the
      // first negotiation's).
      const auto theirs = reversed(directionFromString(offer->directionOf(offered))
                                       .value_or(RTCRtpTransceiverDirection::sendrecv));
      const auto mine = wantedDirection(i).value_or(RTCRtpTransceiverDirection::sendrecv);
      const auto answered = intersect(theirs, mine);
      if (ours->directionOf(section) != toString(answered)) {
        section.setDirection(toString(answered));
        changed = true;
      }
      if (auto opus = payloadTypeOf(section, "opus", 48000))
        changed = addFormatParameters(section, *opus, kOpusReceiveParameters) || changed;
      const auto events = telephoneEventsOf(offered);
      if (!events || telephoneEventsOf(section)) continue;
      const std::string pt = std::to_string(events->payloadType);
      std::string fmtp = pt + " 0-15";
      for (const std::string& value : offered.attributes("fmtp")) {
        if (value.rfind(pt + " ", 0) == 0) fmtp = value;
      }
      addTelephoneEvent(section, pt, fmtp, events->clockRate);
      changed = true;
    }
    changed = nameSentTracks(*ours) || changed;
    if (changed) answer.sdp = ours->toString();
  }
  co_return answer;
}

QCoro::Task<> GstPeerConnection::apply(const char* action, RTCSessionDescription description,
                                       bool local) {
  auto self = shared_from_this();
  checkOpen();
  std::string error;
  auto wire = SdpMessage::parse(description.sdp, &error);
  if (!wire) throw MediaEngineError("OperationError", std::string(action) + ": " + error);
  // What webrtcbin is given: the first negotiation's direction on every m-line it knows.
  auto& engineDirections = local ? engineLocalDirections_ : engineRemoteDirections_;
  if (!local) {
    if (description.type == RTCSdpType::offer) {
      const bool usable = std::any_of(wire->media.begin(), wire->media.end(), [](const auto& m) {
        return m.type() == "audio" && m.port() != 0 && payloadTypeOf(m, "opus", 48000);
      });
      // webrtcbin would answer a codec it cannot send with a receive-only transceiver of its own.
      if (!usable)
        throw MediaEngineError("NotSupportedError", std::string(action) + ": no Opus offered");
    }
    learnPayloads(*wire);
  }
  SdpMessage engine = *wire;
  toEngine(engine, !local);
  std::map<std::size_t, std::string> firstDirections;
  for (std::size_t i = 0; i < engine.media.size(); ++i) {
    if (auto known = engineDirections.find(i); known != engineDirections.end()) {
      if (engine.directionOf(engine.media[i]) != known->second)
        engine.media[i].setDirection(known->second);
    } else {
      firstDirections[i] = engine.directionOf(engine.media[i]);
    }
  }
  const std::string engineText = engine.toString();
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(engineText.c_str(), &sdp) != GST_SDP_OK || !sdp) {
    if (sdp) gst_sdp_message_free(sdp);
    throw MediaEngineError("OperationError", std::string(action) + ": unreadable description");
  }
  GstWebRTCSessionDescription* native =
      gst_webrtc_session_description_new(nativeType(description.type), sdp);
  LoopPromise promise;
  g_signal_emit_by_name(webrtc_, action, native, promise.get());
  gst_webrtc_session_description_free(native);
  co_await promise.reply(action, timeout());
  checkOpen();
  engineDirections.insert(firstDirections.begin(), firstDirections.end());
  (local ? wireLocal_ : wireRemote_) = std::move(description);
  afterNegotiation();
}

void GstPeerConnection::learnPayloads(const SdpMessage& remote) {
  for (const SdpMedia& section : remote.media) {
    if (section.type() != "audio" || section.port() == 0) continue;
    const auto opus = payloadTypeOf(section, "opus", 48000);
    if (!opus) continue;
    wireToEngine_ = {{*opus, kOpusPayload}};
    if (auto events = telephoneEventsOf(section); events && events->payloadType != *opus)
      wireToEngine_[events->payloadType] = kTelephoneEventPayload;
    if (wireToEngine_.size() == 1 && *opus == kTelephoneEventPayload) {
      // Our event number is free in the peer's section; nothing of theirs may take it.
      wireToEngine_[kOpusPayload] = kTelephoneEventPayload;
    }
    eventPayloads_->opusWire.store(*opus);
    return;
  }
}

// What webrtcbin is given: Opus and telephone-event under our numbers. From a peer, the audio
// sections that offer Opus keep only it and telephone-event, without Opus's parameters (stereo,
// FEC, playback rate): webrtcbin would refuse to match those against the mono stream we send,
// and we answer with what we send either way.
void GstPeerConnection::toEngine(SdpMessage& sdp, bool remote) const {
  // webrtcbin refuses a description whose sections have no "a=mid"; a plain user agent's offer
  // made WebRTC by a relay often has none. Each gets one named after its place, in the offer and
  // in our answer alike (the answer that leaves us has it taken out again).
  for (std::size_t i = 0; i < sdp.media.size(); ++i) {
    if (!sdp.media[i].mid() || sdp.media[i].mid()->empty()) {
      sdp.media[i].removeAttributes("mid");
      sdp.media[i].addAttribute("mid", kUnnamedMid + std::to_string(i));
    }
  }
  for (SdpMedia& section : sdp.media) {
    if (section.type() != "audio" || section.port() == 0) continue;
    const auto opus = payloadTypeOf(section, "opus", 48000);
    if (!opus) continue;
    if (remote) {
      std::vector<int> keep{*opus};
      if (auto events = telephoneEventsOf(section)) keep.push_back(events->payloadType);
      keepPayloads(section, keep);
      const std::string parameters = "fmtp:" + std::to_string(*opus) + " ";
      section.lines.erase(std::remove_if(section.lines.begin(), section.lines.end(),
                                         [&](const SdpLine& line) {
                                           return line.type == 'a' &&
                                                  line.value.rfind(parameters, 0) == 0;
                                         }),
                          section.lines.end());
    }
    renumberPayloads(section, wireToEngine_);
  }
}

// The descriptions that leave us: webrtcbin's numbers back to the peer's.
bool GstPeerConnection::toWire(SdpMessage& sdp) const {
  if (wireToEngine_.empty()) return false;
  std::map<int, int> engineToWire;
  for (const auto& [wire, engine] : wireToEngine_) engineToWire[engine] = wire;
  bool changed = false;
  for (SdpMedia& section : sdp.media) {
    if (section.type() == "audio") changed = renumberPayloads(section, engineToWire) || changed;
  }
  return changed;
}

QCoro::Task<> GstPeerConnection::setLocalDescription(RTCSessionDescription description) {
  auto self = shared_from_this();
  co_await apply("set-local-description", std::move(description), true);
  // An answerer without a track of its own has no transceiver when the offer is applied:
  // webrtcbin makes it for the answer. Its remote track is announced now.
  announceRemoteTracks();
}

QCoro::Task<> GstPeerConnection::setRemoteDescription(RTCSessionDescription description) {
  auto self = shared_from_this();
  co_await apply("set-remote-description", std::move(description), false);
  announceRemoteTracks();
}

// webrtcbin names a sent stream only per source (a=ssrc ... msid:), and only once the stream's
// caps reached it: every section that sends a track says "a=msid:<stream> <track>" here.
bool GstPeerConnection::nameSentTracks(SdpMessage& sdp) const {
  bool changed = false;
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    const auto& transceiver = transceivers_[i];
    const std::size_t index = sectionOf(i, sdp.media.size());
    const auto& track = transceiver->sender_ ? transceiver->sender_->track() : nullptr;
    if (!track || index >= sdp.media.size() || sdp.media[index].hasAttribute("msid")) continue;
    sdp.media[index].addAttribute("msid", transceiver->streamId_ + " " + track->id());
    changed = true;
  }
  return changed;
}

std::optional<RTCRtpTransceiverDirection> GstPeerConnection::wantedDirection(
    std::size_t mline) const {
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    if (sectionOf(i, G_MAXUINT) == mline) return transceivers_[i]->direction_;
  }
  return std::nullopt;
}

std::optional<RTCSessionDescription> GstPeerConnection::localDescription() const {
  if (closed_ || !wireLocal_) return std::nullopt;
  auto description = wireLocal_;
  // Splice in what was gathered and is not there yet, so a description sent without trickling
  // carries every candidate.
  auto sdp = SdpMessage::parse(description->sdp);
  if (!sdp) return description;
  bool changed = false;
  for (const auto& [mline, candidates] : gathered_) {
    if (mline >= sdp->media.size()) continue;
    SdpMedia& section = sdp->media[mline];
    const auto present = section.attributes("candidate");
    for (const std::string& candidate : candidates) {
      const std::string value =
          candidate.rfind("candidate:", 0) == 0 ? candidate.substr(10) : candidate;
      if (std::find(present.begin(), present.end(), value) != present.end()) continue;
      section.addAttribute("candidate", value);
      changed = true;
    }
  }
  // webrtcbin writes "m=audio 9" and "c=IN IP4 0.0.0.0" whatever it gathered; a peer that does no
  // ICE (a media relay towards plain RTP) takes them as the media address, and 0.0.0.0 as hold.
  changed = applyDefaultCandidates(*sdp) || changed;
  // Nothing is trickled over SIP: a description goes out with every candidate, and saying
  // "trickle" would let a peer send its own without any (RFC 8840) and wait for more.
  changed = withoutTrickle(*sdp) || changed;
  for (SdpMedia& section : sdp->media) changed = withoutTrickle(section) || changed;
  if (changed) description->sdp = sdp->toString();
  return description;
}

std::optional<RTCSessionDescription> GstPeerConnection::remoteDescription() const {
  if (closed_) return std::nullopt;
  return wireRemote_;
}

// After a description is applied: each transceiver's negotiated direction and payload types,
// applied to the pipeline.
void GstPeerConnection::afterNegotiation() {
  refreshTransceivers();
  const auto& local = wireLocal_;
  const auto& remote = wireRemote_;
  if (!local || !remote ||
      (local->type != RTCSdpType::answer && remote->type != RTCSdpType::answer)) {
    for (const auto& transceiver : transceivers_) transceiver->applyMedia();
    return;
  }
  const bool localAnswers = local->type == RTCSdpType::answer;
  auto answer = SdpMessage::parse(localAnswers ? local->sdp : remote->sdp);
  if (!answer) return;
  auto offer = SdpMessage::parse(localAnswers ? remote->sdp : local->sdp);
  for (const auto& [sdp, slot] :
       {std::pair{&answer, &eventPayloads_->local}, std::pair{&offer, &eventPayloads_->remote}}) {
    int pt = -1;
    if (*sdp) {
      for (const SdpMedia& section : (*sdp)->media) {
        if (auto found = telephoneEventsOf(section)) {
          pt = found->payloadType;
          // Both sides' events run on the clock the answer settled.
          if (slot == &eventPayloads_->local) eventPayloads_->clockRate.store(found->clockRate);
        }
      }
    }
    slot->store(pt);
  }
  for (const auto& transceiver : transceivers_) {
    if (transceiver->mline_ >= answer->media.size()) continue;
    const SdpMedia& section = answer->media[transceiver->mline_];
    auto direction = section.port() == 0 ? RTCRtpTransceiverDirection::inactive
                                         : directionFromString(answer->directionOf(section))
                                               .value_or(RTCRtpTransceiverDirection::inactive);
    transceiver->current_ = localAnswers ? direction : reversed(direction);
    transceiver->eventPayload_ = telephoneEventsOf(section);
    if (auto opus = payloadTypeOf(section, "opus", 48000); opus && transceiver->payloader_) {
      guint current = 0;
      g_object_get(transceiver->payloader_.get(), "pt", &current, nullptr);
      // Packets go out under the peer's number; webrtcbin's sink pad keeps being told ours
      // (the capssetter), which is the number it negotiated.
      if (static_cast<int>(current) != *opus) {
        g_object_set(transceiver->payloader_.get(), "pt", guint(*opus), nullptr);
      }
    }
    if (remote && transceiver->encoder_) applyPeerEncoding(*transceiver);
    if (transceiver->eventPayload_ && transceiver->events_) {
      const auto [pt, rate] = *transceiver->eventPayload_;
      transceiver->events_->setFormat(pt, rate);
      GstCaps* caps = gst_caps_from_string(TelephoneEventSource::caps(pt).c_str());
      g_object_set(transceiver->dtmfSource_.get(), "caps", caps, nullptr);
      gst_caps_unref(caps);
    }
    transceiver->applyMedia();
  }
}

// The encoder sends what the peer's description asks of the Opus it receives: its bitrate cap,
// packet duration and in-band FEC.
void GstPeerConnection::applyPeerEncoding(GstTransceiver& transceiver) const {
  auto peer = wireRemote_ ? SdpMessage::parse(wireRemote_->sdp) : std::nullopt;
  if (!peer || transceiver.mline_ >= peer->media.size()) return;
  const OpusSendParameters wanted = opusSendParameters(peer->media[transceiver.mline_]);
  if (transceiver.encoding_ == wanted) return;
  GstElement* encoder = transceiver.encoder_.get();
  if (!transceiver.encoding_) {
    gint bitrate = 0;
    g_object_get(encoder, "bitrate", &bitrate, nullptr);
    transceiver.defaultBitrate_ = bitrate;
  }
  const int bitrate = wanted.maxAverageBitrate
                          ? std::min(*wanted.maxAverageBitrate, transceiver.defaultBitrate_)
                          : transceiver.defaultBitrate_;
  gst_util_set_object_arg(G_OBJECT(encoder), "frame-size", std::to_string(wanted.frameMs).c_str());
  g_object_set(encoder, "bitrate", gint(bitrate), "inband-fec", wanted.inbandFec ? TRUE : FALSE,
               "packet-loss-percentage", gint(wanted.inbandFec ? kFecLossPercent : 0), nullptr);
  transceiver.encoding_ = wanted;
  qCInfo(webrtcLog).noquote() << "Opus sent at" << bitrate << "bit/s in" << wanted.frameMs
                              << "ms frames, in-band FEC" << (wanted.inbandFec ? "on" : "off");
}

void GstPeerConnection::announceRemoteTracks() {
  auto remote = remoteDescription();
  auto sdp = remote ? SdpMessage::parse(remote->sdp) : std::nullopt;
  if (!sdp) return;
  refreshTransceivers();
  for (std::size_t i = 0; i < transceivers_.size(); ++i) {
    const auto& transceiver = transceivers_[i];
    const std::size_t index = sectionOf(i, sdp->media.size());
    if (transceiver->remoteAnnounced_ || index >= sdp->media.size()) continue;
    const SdpMedia& section = sdp->media[index];
    const auto theirs = directionFromString(sdp->directionOf(section))
                            .value_or(RTCRtpTransceiverDirection::inactive);
    if (section.type() != "audio" || section.port() == 0 || !sends(theirs)) continue;
    transceiver->remoteAnnounced_ = true;
    std::string streamId = "default";
    if (auto msid = section.attribute("msid")) {
      streamId = msid->substr(0, msid->find(' '));
    } else {
      // The older form, per source: "a=ssrc:1234 msid:stream track" (webrtcbin writes this one).
      for (const std::string& value : section.attributes("ssrc")) {
        const auto at = value.find(" msid:");
        if (at == std::string::npos) continue;
        const std::string rest = value.substr(at + 6);
        streamId = rest.substr(0, rest.find(' '));
        break;
      }
    }
    auto stream =
        std::make_shared<MediaStream>(streamId, std::vector{transceiver->receiver_->track()});
    if (onTrack)
      onTrack({transceiver->receiver_->track(), {stream}, transceiver->receiver_, transceiver});
    if (closed_) return;
  }
}

QCoro::Task<> GstPeerConnection::addCandidate(RTCIceCandidate candidate) {
  auto self = shared_from_this();
  checkOpen();
  std::string text = candidate.candidate;
  if (text.rfind("a=", 0) == 0) text = text.substr(2);
  const bool readable = text.rfind("candidate:", 0) == 0 && text.size() <= kMaxCandidateLength &&
                        text.find_first_of("\r\n") == std::string::npos &&
                        candidate.sdpMLineIndex >= 0;
  if (!readable) throw MediaEngineError("OperationError", "Unreadable ICE candidate");
  if (++remoteCandidates_ > kMaxRemoteCandidates) {
    throw MediaEngineError("OperationError", "Too many ICE candidates");
  }
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint(candidate.sdpMLineIndex), text.c_str());
  co_return;
}

namespace {

Json valueOf(const GValue* value) {
  const GType type = G_VALUE_TYPE(value);
  switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_BOOLEAN:
      return g_value_get_boolean(value) != FALSE;
    case G_TYPE_INT:
      return g_value_get_int(value);
    case G_TYPE_UINT:
      return g_value_get_uint(value);
    case G_TYPE_INT64:
      return g_value_get_int64(value);
    case G_TYPE_UINT64:
      return g_value_get_uint64(value);
    case G_TYPE_DOUBLE:
      return g_value_get_double(value);
    case G_TYPE_FLOAT:
      return g_value_get_float(value);
    case G_TYPE_STRING:
      return g_value_get_string(value) ? g_value_get_string(value) : "";
    case G_TYPE_ENUM: {
      GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
      GEnumValue* entry = g_enum_get_value(klass, g_value_get_enum(value));
      Json nick = entry ? Json(entry->value_nick) : Json(g_value_get_enum(value));
      g_type_class_unref(klass);
      return nick;
    }
    default:
      return Json();
  }
}

// webrtcbin reports every source the far end's RTCP names, also one that never sent a packet: a
// receive-only source's reports, or the reports a sender gives under a source of its own before
// its first packet goes out under another. A received stream begins with its first packet; such
// a source listed first would read as a stream that stopped, and it would take the received
// level meant for the stream that plays.
bool receivedAnything(const RTCStatsReport& report) {
  auto packets = report.values.find("packetsReceived");
  return packets == report.values.end() || !packets->is_number() || packets->get<double>() > 0;
}

std::string statsTypeName(GstWebRTCStatsType type) {
  GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(GST_TYPE_WEBRTC_STATS_TYPE));
  GEnumValue* entry = g_enum_get_value(klass, type);
  std::string name = entry ? entry->value_nick : "unknown";
  g_type_class_unref(klass);
  return name;
}

// The reports in webrtcbin's answer to "get-stats", with the names the standard gives their
// members; a received stream that has had no packet yet is left out.
std::vector<RTCStatsReport> reportsOf(const GstStructure* reply) {
  std::vector<RTCStatsReport> reports;
  const int fields = gst_structure_n_fields(reply);
  for (int i = 0; i < fields; ++i) {
    const GValue* value = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (!value || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    const GstStructure* stats = gst_value_get_structure(value);
    RTCStatsReport report;
    GstWebRTCStatsType type;
    if (!gst_structure_get(stats, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    report.type = statsTypeName(type);
    const gchar* id = gst_structure_get_string(stats, "id");
    report.id = id ? id : gst_structure_nth_field_name(reply, i);
    gst_structure_get_double(stats, "timestamp", &report.timestamp);
    const int members = gst_structure_n_fields(stats);
    for (int m = 0; m < members; ++m) {
      const gchar* name = gst_structure_nth_field_name(stats, m);
      if (!g_strcmp0(name, "type") || !g_strcmp0(name, "id") || !g_strcmp0(name, "timestamp"))
        continue;
      Json converted = valueOf(gst_structure_get_value(stats, name));
      if (!converted.is_null()) report.values[camelCase(name)] = std::move(converted);
    }
    if (report.type == "inbound-rtp" || report.type == "outbound-rtp" ||
        report.type == "remote-inbound-rtp") {
      report.values["kind"] = "audio";
      report.values["mediaType"] = "audio";
    }
    if (report.type == "inbound-rtp" && !receivedAnything(report)) continue;
    reports.push_back(std::move(report));
  }
  return reports;
}

}  // namespace

QCoro::Task<std::vector<RTCStatsReport>> GstPeerConnection::getStats() {
  auto self = shared_from_this();
  checkOpen();
  LoopPromise promise;
  g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise.get());
  Structure reply = co_await promise.reply("get-stats", timeout());
  checkOpen();
  std::vector<RTCStatsReport> reports;
  if (reply) reports = reportsOf(reply.get());
  addSentLevels(reports);
  addTransportStates(reports);
  addReceivedLevels(reports);
  co_return reports;
}

// What webrtcbin does not measure: the level of what is sent, one media-source report per sent
// track whose level was seen.
void GstPeerConnection::addSentLevels(std::vector<RTCStatsReport>& reports) const {
  for (const auto& transceiver : transceivers_) {
    const auto& track = transceiver->sender_ ? transceiver->sender_->track() : nullptr;
    if (track && transceiver->sent_.seen) {
      RTCStatsReport source;
      source.id = "media-source_" + std::to_string(transceiver->mline_);
      source.type = "media-source";
      source.timestamp = static_cast<double>(g_get_real_time()) / 1000.0;
      source.values = {{"kind", "audio"},
                       {"trackIdentifier", track->id()},
                       {"audioLevel", track->enabled() ? transceiver->sent_.current() : 0.0},
                       {"totalAudioEnergy", transceiver->sent_.totalAudioEnergy},
                       {"totalSamplesDuration", transceiver->sent_.totalSamplesDuration}};
      reports.push_back(std::move(source));
    }
  }
}

// webrtcbin names the selected pair but gives it no state, and the transport no DTLS state.
void GstPeerConnection::addTransportStates(std::vector<RTCStatsReport>& reports) const {
  const bool iceUp = iceConnectionState_ == RTCIceConnectionState::connected ||
                     iceConnectionState_ == RTCIceConnectionState::completed;
  std::vector<std::string> selected;
  for (RTCStatsReport& report : reports) {
    if (report.type != "transport") continue;
    report.values["dtlsState"] = std::string(
        toString(connectionState_) == "disconnected" ? "connected" : toString(connectionState_));
    report.values["iceState"] = std::string(toString(iceConnectionState_));
    if (auto pair = report.values.find("selectedCandidatePairId");
        pair != report.values.end() && pair->is_string()) {
      selected.push_back(pair->get<std::string>());
    }
  }
  for (RTCStatsReport& report : reports) {
    if (report.type != "candidate-pair" || report.values.contains("state")) continue;
    const bool isSelected =
        std::find(selected.begin(), selected.end(), report.id) != selected.end();
    report.values["state"] = isSelected && iceUp ? "succeeded" : "in-progress";
    report.values["nominated"] = isSelected && iceUp;
  }
}

// What webrtcbin leaves out of the received streams' reports: the loss and jitter before the
// first receiver report, and the level of what is received (the n-th report, the n-th
// transceiver's).
void GstPeerConnection::addReceivedLevels(std::vector<RTCStatsReport>& reports) const {
  std::size_t inbound = 0;
  for (RTCStatsReport& report : reports) {
    if (report.type != "inbound-rtp") continue;
    // Before the first receiver report webrtcbin leaves these out; nothing was lost yet.
    if (!report.values.contains("packetsLost")) report.values["packetsLost"] = 0;
    if (!report.values.contains("jitter")) report.values["jitter"] = 0.0;
    if (inbound < transceivers_.size() && transceivers_[inbound]->received_.seen) {
      const auto& received = transceivers_[inbound]->received_;
      report.values["audioLevel"] = received.current();
      report.values["totalAudioEnergy"] = received.totalAudioEnergy;
      report.values["totalSamplesDuration"] = received.totalSamplesDuration;
      report.values["trackIdentifier"] = transceivers_[inbound]->receiver_->track()->id();
    }
    ++inbound;
  }
}

void GstPeerConnection::outputChanged(const std::string& device) {
  // pulsesink moves a playing stream to the new device.
  if (output_)
    g_object_set(output_.get(), "device", device.empty() ? nullptr : device.c_str(), nullptr);
}

QCoro::Task<> GstPeerConnection::close() {
  auto self = shared_from_this();
  if (closing_) {
    co_await closing_->future();
    co_return;
  }
  closing_.emplace();
  closed_ = true;
  markClosed();
  auto done = std::make_shared<Completer<>>(*closing_);
  stopPipeline([done] { done->complete(); });
  co_await closing_->future();
}

void GstPeerConnection::teardown() {
  stopPipeline(nullptr);
}

void GstPeerConnection::stopPipeline(std::function<void()> done) {
  for (const auto& transceiver : transceivers_) {
    if (transceiver->sender_ && transceiver->sender_->track()) {
      transceiver->sender_->track()->unobserve(transceiver->sendObserver_);
    }
    transceiver->receiver_->track()->unobserve(transceiver->recvObserver_);
    transceiver->receiver_->track()->stop();
  }
  // Our references to elements go here; the senders (with their timers) stay on the loop.
  captureWatch_.reset();
  transceivers_.clear();
  output_.reset();
  mixer_ = nullptr;
  GstElement* pipeline = std::exchange(pipeline_, nullptr);
  if (!pipeline) {
    if (done) done();
    return;
  }
  // Stopping a pipeline waits for its streaming threads, so it is stopped off the loop.
  std::thread([pipeline, done = std::move(done)] {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (done) postToLoop(done);
  }).detach();
}

bool GstDtmfOutput::canInsertDtmf() const {
  auto owner = owner_.lock();
  auto transceiver = transceiver_.lock();
  if (!owner || owner->closed() || !transceiver || !transceiver->dtmfSource_) return false;
  const bool sending = transceiver->current_ && sends(*transceiver->current_);
  return sending && transceiver->eventPayload_.has_value() &&
         transceiver->sender_->track() != nullptr;
}

void GstDtmfOutput::sendEvent(int number, bool start) {
  auto transceiver = transceiver_.lock();
  if (!transceiver || !transceiver->events_) return;
  if (start) {
    transceiver->events_->start(number);
  } else {
    transceiver->events_->stop();
  }
}

}  // namespace

RTCPeerConnectionPtr makePeerConnection(std::shared_ptr<EngineShared> engine,
                                        const RTCConfiguration& configuration) {
  auto connection = std::make_shared<GstPeerConnection>(engine, configuration);
  connection->start();
  engine->outputListeners.push_back(connection);
  return connection;
}

}  // namespace quillmarsh::webrtc::gst
