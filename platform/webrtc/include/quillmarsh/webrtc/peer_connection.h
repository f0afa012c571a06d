#pragma once
// The peer connection, its senders, receivers and transceivers, and the DTMF sender, in the shape
// of the W3C interfaces the call sessions are written against. Every callback runs on the event
// loop's thread; an engine posts its own threads' news there first. A callback may be replaced or
// cleared (set to nullptr) at any time, also from inside itself.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/webrtc/media_stream.h"
#include "quillmarsh/webrtc/media_types.h"

namespace quillmarsh::webrtc {

// Where a DTMF sender's tones go: an engine starts and stops one RFC 4733 event at a time.
class DtmfToneOutput {
 public:
  virtual ~DtmfToneOutput() = default;
  // Telephone events were negotiated and the sender is sending.
  virtual bool canInsertDtmf() const = 0;
  // `tone` is one of 0-9, A-D, '*', '#'.
  virtual void startTone(char tone) = 0;
  virtual void stopTone() = 0;
};

// RTCDTMFSender: plays a buffer of tones one after another on the clock, each for `duration` ms
// followed by `interToneGap` ms of pause; a comma pauses 2 s.
class RTCDTMFSender {
 public:
  explicit RTCDTMFSender(std::shared_ptr<DtmfToneOutput> output, Clock& clock = Clock::system());
  ~RTCDTMFSender();
  RTCDTMFSender(const RTCDTMFSender&) = delete;
  RTCDTMFSender& operator=(const RTCDTMFSender&) = delete;

  // Replaces the tone buffer with `tones` (0-9, A-D in either case, '#', '*', ','); the duration
  // is clamped to 40..6000 ms and the gap to 30..6000 ms. Raises InvalidStateError when tones
  // cannot be sent now and InvalidCharacterError for any other character (nothing changes then).
  void insertDTMF(const std::string& tones, int duration = 100, int interToneGap = 70);
  bool canInsertDTMF() const;
  const std::string& toneBuffer() const { return buffer_; }
  // Each tone (or ",") as it starts, and "" when the buffer has run out.
  std::function<void(const std::string& tone)> onToneChange;

 private:
  void playNext();

  std::shared_ptr<DtmfToneOutput> output_;
  Timer timer_;
  std::string buffer_;
  int duration_ = 100;
  int gap_ = 70;
  bool playing_ = false;
  bool toneOn_ = false;
};

class RTCRtpSender {
 public:
  RTCRtpSender(MediaStreamTrackPtr track, std::shared_ptr<RTCDTMFSender> dtmf)
      : track_(std::move(track)), dtmf_(std::move(dtmf)) {}
  virtual ~RTCRtpSender() = default;
  // None once removed from the connection.
  const MediaStreamTrackPtr& track() const { return track_; }
  // The DTMF sender of an audio sender, or none.
  RTCDTMFSender* dtmfSender() const { return dtmf_.get(); }
  void clearTrack() { track_.reset(); }

 private:
  MediaStreamTrackPtr track_;
  std::shared_ptr<RTCDTMFSender> dtmf_;
};

class RTCRtpReceiver {
 public:
  explicit RTCRtpReceiver(MediaStreamTrackPtr track) : track_(std::move(track)) {}
  const MediaStreamTrackPtr& track() const { return track_; }

 private:
  MediaStreamTrackPtr track_;
};

using RTCRtpSenderPtr = std::shared_ptr<RTCRtpSender>;
using RTCRtpReceiverPtr = std::shared_ptr<RTCRtpReceiver>;

class RTCRtpTransceiver {
 public:
  virtual ~RTCRtpTransceiver() = default;
  // The section's identification tag once negotiated, else none.
  virtual std::optional<std::string> mid() const = 0;
  virtual RTCRtpTransceiverDirection direction() const = 0;
  // Takes effect with the next offer or answer.
  virtual void setDirection(RTCRtpTransceiverDirection direction) = 0;
  // The direction the last complete negotiation gave, or none before one.
  virtual std::optional<RTCRtpTransceiverDirection> currentDirection() const = 0;
  virtual RTCRtpSenderPtr sender() const = 0;
  virtual RTCRtpReceiverPtr receiver() const = 0;
};

using RTCRtpTransceiverPtr = std::shared_ptr<RTCRtpTransceiver>;

struct RTCTrackEvent {
  MediaStreamTrackPtr track;
  std::vector<MediaStreamPtr> streams;
  RTCRtpReceiverPtr receiver;
  RTCRtpTransceiverPtr transceiver;
};

class RTCPeerConnection {
 public:
  virtual ~RTCPeerConnection() = default;

  // Offer and answer constraints: see RTCOfferOptions (browser-style keys).
  virtual QCoro::Task<RTCSessionDescription> createOffer(Json constraints = Json::object()) = 0;
  virtual QCoro::Task<RTCSessionDescription> createAnswer(Json constraints = Json::object()) = 0;
  virtual QCoro::Task<> setLocalDescription(RTCSessionDescription description) = 0;
  virtual QCoro::Task<> setRemoteDescription(RTCSessionDescription description) = 0;
  // The current local description, with every candidate gathered so far; none before one is set.
  virtual std::optional<RTCSessionDescription> localDescription() const = 0;
  virtual std::optional<RTCSessionDescription> remoteDescription() const = 0;
  // Raises OperationError for a candidate the engine cannot read.
  virtual QCoro::Task<> addCandidate(RTCIceCandidate candidate) = 0;

  virtual QCoro::Task<RTCRtpSenderPtr> addTrack(MediaStreamTrackPtr track,
                                                MediaStreamPtr stream) = 0;
  // Adds every track of the stream, one after another (the older form of addTrack).
  QCoro::Task<> addStream(MediaStreamPtr stream);
  virtual QCoro::Task<> removeTrack(RTCRtpSenderPtr sender) = 0;
  virtual std::vector<RTCRtpTransceiverPtr> getTransceivers() const = 0;
  // The senders and receivers of the transceivers, in their order.
  std::vector<RTCRtpSenderPtr> getSenders() const;
  std::vector<RTCRtpReceiverPtr> getReceivers() const;

  // The states last reported through the callbacks (closed after close()).
  RTCIceConnectionState iceConnectionState() const { return iceConnectionState_; }
  RTCIceGatheringState iceGatheringState() const { return iceGatheringState_; }
  RTCPeerConnectionState connectionState() const { return connectionState_; }
  RTCSignalingState signalingState() const { return signalingState_; }

  // Makes the next offer restart ICE (new credentials; see the engine's README for webrtcbin).
  void restartIce() { restartPending_ = true; }
  virtual QCoro::Task<std::vector<RTCStatsReport>> getStats() = 0;
  // Stops all media and every callback; further calls fail with InvalidStateError.
  virtual QCoro::Task<> close() = 0;
  // Releases what close() left; closes first when needed.
  virtual QCoro::Task<> dispose() = 0;

  // Each local candidate as it is gathered; the end of gathering is told by the gathering state.
  std::function<void(const RTCIceCandidate& candidate)> onIceCandidate;
  std::function<void(RTCIceGatheringState state)> onIceGatheringState;
  std::function<void(RTCIceConnectionState state)> onIceConnectionState;
  std::function<void(RTCPeerConnectionState state)> onConnectionState;
  std::function<void(RTCSignalingState state)> onSignalingState;
  std::function<void(const RTCTrackEvent& event)> onTrack;
  std::function<void(const MediaStreamPtr& stream)> onAddStream;  // the "plan-b" form
  std::function<void(const MediaStreamTrackPtr& track)> onRemoveTrack;
  // Not a W3C callback: each RFC 4733 event this side received, once, when it ended.
  std::function<void(char tone, int durationMs)> onRemoteDtmf;

 protected:
  // Whether an offer is to restart ICE (restartIce() or the constraint), clearing the request.
  bool takeIceRestart(bool asked) {
    const bool restart = asked || restartPending_;
    restartPending_ = false;
    return restart;
  }
  // Marks every state closed, without callbacks, as close() does.
  void markClosed() {
    iceConnectionState_ = RTCIceConnectionState::closed;
    connectionState_ = RTCPeerConnectionState::closed;
    signalingState_ = RTCSignalingState::closed;
  }

  RTCIceConnectionState iceConnectionState_ = RTCIceConnectionState::newState;
  RTCIceGatheringState iceGatheringState_ = RTCIceGatheringState::newState;
  RTCPeerConnectionState connectionState_ = RTCPeerConnectionState::newState;
  RTCSignalingState signalingState_ = RTCSignalingState::stable;

 private:
  bool restartPending_ = false;
};

using RTCPeerConnectionPtr = std::shared_ptr<RTCPeerConnection>;

}  // namespace quillmarsh::webrtc
