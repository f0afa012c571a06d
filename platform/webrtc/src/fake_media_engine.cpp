/*
 * Plays a WebRTC engine in memory: captures yield tracks labelled after listed devices, and peer
 * connections negotiate by writing and reading SDP text, without network or sound. The engine and
 * its connections share one control object, and the operations other than removeTrack() pass
 * through its enter(), so a caller can hold one open or make its next run fail. Transceivers are
 * matched to media sections by index, so the list of them only grows. Setting descriptions applies
 * negotiated directions and announces remote tracks, while candidates and ICE and connection
 * states come from the caller through gatherCandidate(), completeGathering() and the state
 * setters.
 */
#include "quillmarsh/webrtc/fake_media_engine.h"

#include <algorithm>
#include <cstring>

namespace quillmarsh::webrtc {
namespace {

constexpr const char* kCandidatePrefix = "candidate:";

[[noreturn]] void invalidState(const std::string& message) {
  throw MediaEngineError("InvalidStateError", message);
}

// Without an id the first device of the kind wins. The result points into `devices`, so it must
// not be kept across a suspension, during which changeDevices() could replace the list.
const MediaDeviceInfo* findDevice(const std::vector<MediaDeviceInfo>& devices,
                                  const std::string& kind, const std::optional<std::string>& id) {
  for (const auto& device : devices) {
    if (device.kind == kind && (!id || device.deviceId == *id)) return &device;
  }
  return nullptr;
}

}  // namespace

// Holds one failure per operation: a second call before the first is used up replaces it. The key
// is the operation alone, so the error goes to whichever connection gets there first. operator[]
// would not compile here, as the error type has no default constructor.
void FakeEngineControl::failNext(FakeOperation operation, MediaEngineError error) {
  failures_.insert_or_assign(operation, std::move(error));
}

void FakeEngineControl::pause(FakeOperation operation) {
  // Pausing twice keeps the existing gate; a new one would strand the calls already waiting on the
  // old one, as resume() could no longer reach it.
  if (!pauses_.count(operation)) pauses_[operation] = std::make_shared<Completer<>>();
}

void FakeEngineControl::resume(FakeOperation operation) {
  auto found = pauses_.find(operation);
  if (found == pauses_.end()) return;
  // The gate leaves the map before it is completed, so a pause() made by a call that this wakes
  // creates a fresh gate and is not erased here.
  auto gate = std::move(found->second);
  pauses_.erase(found);
  gate->complete();
}

int FakeEngineControl::waiting(FakeOperation operation) const {
  auto found = waiting_.find(operation);
  return found == waiting_.end() ? 0 : found->second;
}

// Waits at the gate first and looks for a failure afterwards, so failNext() still works on a call
// that is already waiting. If several calls wait, the first to go on takes the failure and the
// rest succeed.
QCoro::Task<> FakeEngineControl::enter(FakeOperation operation) {
  if (auto found = pauses_.find(operation); found != pauses_.end()) {
    // This copy keeps the gate alive in the coroutine, because resume() drops the map's reference.
    auto gate = found->second;
    ++waiting_[operation];
    co_await gate->future();
    --waiting_[operation];
  }
  if (auto found = failures_.find(operation); found != failures_.end()) {
    // Copied out before the erase destroys the stored error, and erased before the throw so that
    // it strikes once.
    MediaEngineError error = found->second;
    failures_.erase(found);
    throw error;
  }
}

// The members are public because the peer connection reads and updates them directly during
// negotiation; the overrides are the view that callers get.
class FakeTransceiver final : public RTCRtpTransceiver {
 public:
  FakeTransceiver(std::string mid, RTCRtpTransceiverDirection direction, RTCRtpSenderPtr sender,
                  RTCRtpReceiverPtr receiver, std::shared_ptr<FakeDtmfOutput> dtmf,
                  std::string streamId)
      : mid_(std::move(mid)),
        direction_(direction),
        sender_(std::move(sender)),
        receiver_(std::move(receiver)),
        dtmf_(std::move(dtmf)),
        streamId_(std::move(streamId)) {}

  // The tag exists from construction, since offers must write it, but callers see it only once
  // applyNegotiated() has seen an answer for the section.
  std::optional<std::string> mid() const override {
    return negotiated_ ? std::optional(mid_) : std::nullopt;
  }
  RTCRtpTransceiverDirection direction() const override { return direction_; }
  void setDirection(RTCRtpTransceiverDirection direction) override { direction_ = direction; }
  std::optional<RTCRtpTransceiverDirection> currentDirection() const override { return current_; }
  RTCRtpSenderPtr sender() const override { return sender_; }
  RTCRtpReceiverPtr receiver() const override { return receiver_; }

  std::string mid_;
  RTCRtpTransceiverDirection direction_;
  std::optional<RTCRtpTransceiverDirection> current_;
  RTCRtpSenderPtr sender_;
  RTCRtpReceiverPtr receiver_;
  // Kept beside the sender so that a replacement sender made by addTrack() plays into the same
  // output, and so that close() can reach it.
  std::shared_ptr<FakeDtmfOutput> dtmf_;
  std::string streamId_;
  bool negotiated_ = false;
  // Set at the first announcement and not cleared, so renegotiating does not report the same track
  // again.
  bool remoteAnnounced_ = false;
  // The direction this side put in its last description of the section.
  RTCRtpTransceiverDirection described_ = RTCRtpTransceiverDirection::sendrecv;
};

FakePeerConnection::FakePeerConnection(int number, Json configuration, Json constraints,
                                       std::shared_ptr<FakeEngineControl> control, Clock& clock)
    : number_(number),
      configuration_(std::move(configuration)),
      constraints_(std::move(constraints)),
      control_(std::move(control)),
      clock_(clock) {}

// The coroutines call this after enter() rather than before it, so an operation that was waiting
// while the connection closed fails too.
void FakePeerConnection::checkOpen() const {
  if (closed_) invalidState("The peer connection is closed");
}

// The new transceiver's tag is its index as text: the first gets "0", the second "1". A null track
// gives a sender with nothing to send, while the receiver's track exists from the start, before
// the remote side has offered anything.
std::shared_ptr<FakeTransceiver> FakePeerConnection::addTransceiver(
    RTCRtpTransceiverDirection direction, MediaStreamTrackPtr track, std::string streamId) {
  auto dtmf = std::make_shared<FakeDtmfOutput>(clock_);
  const std::string mid = std::to_string(transceivers_.size());
  auto sender = std::make_shared<RTCRtpSender>(std::move(track),
                                               std::make_shared<RTCDTMFSender>(dtmf, clock_));
  auto receiver = std::make_shared<RTCRtpReceiver>(std::make_shared<MediaStreamTrack>(
      "fake-pc" + std::to_string(number_) + "-remote-audio-" + mid, "audio", "remote audio"));
  auto transceiver = std::make_shared<FakeTransceiver>(
      mid, direction, std::move(sender), std::move(receiver), std::move(dtmf), std::move(streamId));
  transceivers_.push_back(transceiver);
  return transceiver;
}

// With no offer, writes one audio section per transceiver; with one, writes a section for each
// offered section in the same order, as an SDP answer must. Connection 1 uses session id 1001, and
// callers raise version_ beforehand so that each new description has a higher origin version.
SdpMessage FakePeerConnection::describe(RTCSdpType type, const SdpMessage* offer) const {
  SdpMessage sdp;
  const std::string session = std::to_string(1000 + number_);
  sdp.lines = {{'v', "0"},
               {'o', "- " + session + " " + std::to_string(version_) + " IN IP4 127.0.0.1"},
               {'s', "-"},
               {'t', "0 0"}};
  std::string bundle = "BUNDLE";
  const std::size_t sections = offer ? offer->media.size() : transceivers_.size();
  for (std::size_t i = 0; i < sections; ++i) {
    const SdpMedia* offered = offer ? &offer->media[i] : nullptr;
    const bool audio = !offered || offered->type() == "audio";
    const std::string mid =
        offered ? offered->mid().value_or(std::to_string(i)) : transceivers_[i]->mid_;
    // A section that is not audio is refused by echoing it with port 0: "video 9 UDP/TLS/RTP/SAVPF
    // 96 97" becomes "video 0 UDP/TLS/RTP/SAVPF 96". The "0" stands in for an absent format
    // because fromMediaLine() refuses a line that lacks a field.
    auto section = SdpMedia::fromMediaLine(
        audio ? "audio 9 UDP/TLS/RTP/SAVPF 111 101"
              : offered->type() + " 0 " + offered->protocol() + " " +
                    (offered->formats().empty() ? "0" : offered->formats().front()));
    // Refused sections stay out of the bundle group.
    if (audio) bundle += " " + mid;
    section->lines.push_back({'c', "IN IP4 0.0.0.0"});
    section->addAttribute("mid", mid);
    if (audio && i < transceivers_.size()) {
      // In an answer the offer narrows this: an offered sendonly reverses to recvonly, so a
      // sendrecv transceiver answers recvonly. The transceiver's own direction_ is left alone and
      // applies again in the next description.
      auto direction = transceivers_[i]->direction_;
      if (offered) {
        // The answer allows only what the offer allows.
        const auto theirs = reversed(directionFromString(offer->directionOf(*offered))
                                         .value_or(RTCRtpTransceiverDirection::sendrecv));
        direction = intersect(direction, theirs);
      }
      // Both credentials contain the generation, so raising it is what makes an ICE restart
      // visible. Connection 2 at generation 1 writes "fake2u1" and "fakepassword2g1xxxxxxxxxx";
      // the padding brings the latter to 25 characters, above the 22 that ICE requires.
      section->addAttribute(
          "ice-ufrag", "fake" + std::to_string(number_) + "u" + std::to_string(iceGeneration_));
      section->addAttribute("ice-pwd", "fakepassword" + std::to_string(number_) + "g" +
                                           std::to_string(iceGeneration_) + "xxxxxxxxxx");
      section->addAttribute("fingerprint",
                            "sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
                            "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF");
      // The offerer leaves the DTLS role open and the answerer takes the active one.
      section->addAttribute("setup", type == RTCSdpType::offer ? "actpass" : "active");
      section->setDirection(toString(direction));
      section->addAttribute("rtcp-mux");
      // SDP encoding names ignore case, so a reader that compares them literally with "opus" or
      // "telephone-event" finds neither here.
      section->addAttribute("rtpmap", "111 OPUS/48000/2");
      section->addAttribute("rtpmap", "101 TELEPHONE-EVENT/48000");
      section->addAttribute("fmtp", "101 0-15");
      // A section without a track names no stream. The id before the space is what
      // announceRemoteTracks() reads on the other side.
      if (transceivers_[i]->sender_->track()) {
        section->addAttribute(
            "msid", transceivers_[i]->streamId_ + " " + transceivers_[i]->sender_->track()->id());
      }
    } else {
      section->setDirection("inactive");
    }
    sdp.media.push_back(std::move(*section));
  }
  // Added after the loop because the group needs every audio section's tag; with no audio section
  // there is no group line.
  if (bundle != "BUNDLE") sdp.lines.push_back({'a', "group:" + bundle});
  return sdp;
}

QCoro::Task<RTCSessionDescription> FakePeerConnection::createOffer(Json constraints) {
  // Holds the connection while the coroutine is suspended, in case the caller drops its last
  // reference meanwhile. It requires that the connection is owned by a shared_ptr.
  auto self = shared_from_this();
  co_await control_->enter(FakeOperation::createOffer);
  checkOpen();
  // Recorded only once the call has passed the gate and the open check, so failed attempts do not
  // appear.
  offerConstraints_.push_back(constraints);
  const auto options = RTCOfferOptions::fromConstraints(constraints);
  // Taking the request clears it, so one restartIce() changes the credentials once; later offers
  // and answers keep the new generation.
  if (takeIceRestart(options.iceRestart)) {
    ++iceGeneration_;
  }
  // A receiving section is added only when there is no transceiver at all, so repeated offers with
  // this option do not pile up sections.
  if (options.offerToReceiveAudio.value_or(false) && transceivers_.empty()) {
    addTransceiver(RTCRtpTransceiverDirection::recvonly, nullptr, "");
  }
  ++version_;
  co_return RTCSessionDescription{describe(RTCSdpType::offer, nullptr).toString(),
                                  RTCSdpType::offer};
}

QCoro::Task<RTCSessionDescription> FakePeerConnection::createAnswer(Json constraints) {
  auto self = shared_from_this();
  co_await control_->enter(FakeOperation::createAnswer);
  checkOpen();
  answerConstraints_.push_back(constraints);
  if (!remote_ || remote_->type != RTCSdpType::offer) {
    invalidState("createAnswer needs a remote offer");
  }
  // Dereferenced below without a check: setRemoteDescription() stores only text that has already
  // parsed.
  const auto offer = SdpMessage::parse(remote_->sdp);
  ++version_;
  co_return RTCSessionDescription{describe(RTCSdpType::answer, &*offer).toString(),
                                  RTCSdpType::answer};
}

// Reports real changes only, and stores the state first so that the callback reads the new value
// from signalingState().
void FakePeerConnection::setSignaling(RTCSignalingState state) {
  if (signalingState_ == state) return;
  signalingState_ = state;
  if (onSignalingState) onSignalingState(state);
}

QCoro::Task<> FakePeerConnection::setLocalDescription(RTCSessionDescription description) {
  auto self = shared_from_this();
  co_await control_->enter(FakeOperation::setLocalDescription);
  checkOpen();
  std::string error;
  // Parsed before anything is stored, so a bad description leaves the previous one and its
  // candidates in place.
  if (!SdpMessage::parse(description.sdp, &error)) {
    throw MediaEngineError("OperationError", "Failed to parse the local description: " + error);
  }
  local_ = description;
  // Candidates belong to the description they were gathered for, and localDescription() would
  // otherwise write the old ones into the new text.
  gathered_.clear();
  // Runs before the signaling callback, so a handler that reacts to stable already sees the tags
  // and current directions.
  applyNegotiated();
  setSignaling(description.type == RTCSdpType::offer ? RTCSignalingState::haveLocalOffer
                                                     : RTCSignalingState::stable);
  // Gathering starts with the first local description only; a later one leaves the state as it is.
  // It stays at gathering until completeGathering() is called.
  if (iceGatheringState_ == RTCIceGatheringState::newState) {
    iceGatheringState_ = RTCIceGatheringState::gathering;
    if (onIceGatheringState) onIceGatheringState(iceGatheringState_);
  }
}

QCoro::Task<> FakePeerConnection::setRemoteDescription(RTCSessionDescription description) {
  auto self = shared_from_this();
  co_await control_->enter(FakeOperation::setRemoteDescription);
  checkOpen();
  std::string error;
  auto parsed = SdpMessage::parse(description.sdp, &error);
  if (!parsed) {
    throw MediaEngineError("OperationError", "Failed to parse the remote description: " + error);
  }
  remote_ = description;
  // Transceivers must exist before the two steps below, which walk them by index. With one
  // transceiver and an offer of two audio sections, only index 1 is new and gets the tag "1".
  if (description.type == RTCSdpType::offer) {
    // Sections the offer adds get transceivers that only receive, as a browser makes them.
    for (std::size_t i = transceivers_.size(); i < parsed->media.size(); ++i) {
      if (parsed->media[i].type() == "audio")
        addTransceiver(RTCRtpTransceiverDirection::recvonly, nullptr, "");
    }
  }
  applyNegotiated();
  announceRemoteTracks(*parsed);
  setSignaling(description.type == RTCSdpType::offer ? RTCSignalingState::haveRemoteOffer
                                                     : RTCSignalingState::stable);
}

// Both setters call this, and it does nothing until both descriptions exist and one is an answer.
// A second local offer meets the previous remote answer and applies it again with the same result;
// the bound on the answer's sections leaves newer transceivers unnegotiated.
void FakePeerConnection::applyNegotiated() {
  if (!local_ || !remote_) return;
  const bool localIsAnswer = local_->type == RTCSdpType::answer;
  const bool remoteIsAnswer = remote_->type == RTCSdpType::answer;
  if (!localIsAnswer && !remoteIsAnswer) return;
  const auto answer = SdpMessage::parse(localIsAnswer ? local_->sdp : remote_->sdp);
  if (!answer) return;
  for (std::size_t i = 0; i < transceivers_.size() && i < answer->media.size(); ++i) {
    auto direction = directionFromString(answer->directionOf(answer->media[i]))
                         .value_or(RTCRtpTransceiverDirection::inactive);
    // current_ is seen from this side: a remote answer of sendonly means recvonly here, whereas a
    // local answer is already in our terms.
    transceivers_[i]->current_ = localIsAnswer ? direction : reversed(direction);
    transceivers_[i]->negotiated_ = true;
  }
}

void FakePeerConnection::announceRemoteTracks(const SdpMessage& remote) {
  for (std::size_t i = 0; i < transceivers_.size() && i < remote.media.size(); ++i) {
    // Refers to the transceiver itself and not to its slot in the vector, so it stays valid if
    // onTrack adds a track and the vector reallocates.
    auto& transceiver = *transceivers_[i];
    const auto theirs = directionFromString(remote.directionOf(remote.media[i]))
                            .value_or(RTCRtpTransceiverDirection::inactive);
    // A remote section that does not send yet is passed over without being marked, so its track
    // can still be announced by a later description.
    if (transceiver.remoteAnnounced_ || !sends(theirs) || remote.media[i].port() == 0) continue;
    // Marked before the callback, so a description set from inside onTrack does not announce the
    // track twice.
    transceiver.remoteAnnounced_ = true;
    std::string streamId = "fake-remote-stream-" + std::to_string(number_);
    // "streamA trackB" gives "streamA"; without a space, find() returns npos and the whole value
    // is the id.
    if (auto msid = remote.media[i].attribute("msid")) streamId = msid->substr(0, msid->find(' '));
    auto stream =
        std::make_shared<MediaStream>(streamId, std::vector{transceiver.receiver_->track()});
    if (onTrack)
      onTrack({transceiver.receiver_->track(), {stream}, transceiver.receiver_, transceivers_[i]});
  }
}

// Builds the text afresh at each call, so the stored description stays as it was set and
// candidates are not added twice. Each gathered candidate goes into every section.
std::optional<RTCSessionDescription> FakePeerConnection::localDescription() const {
  if (!local_) return std::nullopt;
  auto sdp = SdpMessage::parse(local_->sdp);
  for (SdpMedia& section : sdp->media) {
    for (const std::string& candidate : gathered_) {
      // addAttribute() writes the key itself, so a prefix left in place would give
      // "a=candidate:candidate:1 ...".
      const bool prefixed = candidate.rfind(kCandidatePrefix, 0) == 0;
      section.addAttribute("candidate",
                           prefixed ? candidate.substr(std::strlen(kCandidatePrefix)) : candidate);
    }
  }
  return RTCSessionDescription{sdp->toString(), local_->type};
}

QCoro::Task<> FakePeerConnection::addCandidate(RTCIceCandidate candidate) {
  auto self = shared_from_this();
  co_await control_->enter(FakeOperation::addCandidate);
  checkOpen();
  // The prefix is the only thing checked, so an empty candidate is refused as well. No remote
  // description is needed first.
  if (candidate.candidate.rfind(kCandidatePrefix, 0) != 0) {
    throw MediaEngineError("OperationError", "Unreadable ICE candidate");
  }
  remoteCandidates_.push_back(std::move(candidate));
}

QCoro::Task<RTCRtpSenderPtr> FakePeerConnection::addTrack(MediaStreamTrackPtr track,
                                                          MediaStreamPtr stream) {
  auto self = shared_from_this();
  co_await control_->enter(FakeOperation::addTrack);
  checkOpen();
  // Must come before the search below, where a null track would match any sender that has none and
  // give the wrong error.
  if (!track) throw MediaEngineError("TypeError", "addTrack needs a track");
  for (const auto& transceiver : transceivers_) {
    if (transceiver->sender_->track() == track) {
      throw MediaEngineError("InvalidAccessError", "The track is already added");
    }
  }
  // A transceiver that only receives so far takes the track, as a browser reuses it.
  for (const auto& transceiver : transceivers_) {
    // A track removed from a sendrecv transceiver leaves it recvonly, so the next addTrack()
    // reuses that section; one removed from sendonly leaves it inactive, and a new section is
    // added.
    if (!transceiver->sender_->track() &&
        transceiver->direction_ == RTCRtpTransceiverDirection::recvonly) {
      transceiver->sender_ = std::make_shared<RTCRtpSender>(
          track, std::make_shared<RTCDTMFSender>(transceiver->dtmf_, clock_));
      transceiver->direction_ = RTCRtpTransceiverDirection::sendrecv;
      transceiver->streamId_ = stream ? stream->id() : "-";
      RTCRtpSenderPtr reused = transceiver->sender_;
      co_return reused;
    }
  }
  // (g++ 12 moves from a member named in co_return: return a copy.)
  RTCRtpSenderPtr added =
      addTransceiver(RTCRtpTransceiverDirection::sendrecv, track, stream ? stream->id() : "-")
          ->sender_;
  co_return added;
}

// Does not pass through the control object, so it cannot be paused or made to fail. The
// transceiver stays in the list to keep the indexes in step with the sections, and an unknown
// sender changes nothing.
QCoro::Task<> FakePeerConnection::removeTrack(RTCRtpSenderPtr sender) {
  checkOpen();
  for (const auto& transceiver : transceivers_) {
    if (transceiver->sender_ != sender) continue;
    sender->clearTrack();
    transceiver->direction_ = withoutSending(transceiver->direction_);
  }
  co_return;
}

std::vector<RTCRtpTransceiverPtr> FakePeerConnection::getTransceivers() const {
  return {transceivers_.begin(), transceivers_.end()};
}

QCoro::Task<std::vector<RTCStatsReport>> FakePeerConnection::getStats() {
  auto self = shared_from_this();
  co_await control_->enter(FakeOperation::getStats);
  checkOpen();
  co_return std::vector<RTCStatsReport>(stats_);  // a copy: g++ 12 would move the member
}

QCoro::Task<> FakePeerConnection::close() {
  auto self = shared_from_this();
  // Checked before the gate, so closing again neither waits nor uses up a prepared failure. If
  // enter() throws, the connection stays open.
  if (closed_) co_return;
  co_await control_->enter(FakeOperation::close);
  closed_ = true;
  markClosed();
  for (const auto& transceiver : transceivers_) transceiver->dtmf_->available = false;
}

QCoro::Task<> FakePeerConnection::dispose() {
  auto self = shared_from_this();
  // A paused or failing close holds up or fails this as well, and disposed_ then stays unset.
  co_await close();
  disposed_ = true;
}

void FakePeerConnection::gatherCandidate(const std::string& candidate) {
  if (closed_) return;
  // Stored before the callback, so localDescription() read from inside it already includes the
  // candidate. The callback names section "0" whatever the number of sections.
  gathered_.push_back(candidate);
  if (onIceCandidate) onIceCandidate({candidate, "0", 0});
}

void FakePeerConnection::completeGathering() {
  if (closed_ || iceGatheringState_ == RTCIceGatheringState::complete) return;
  iceGatheringState_ = RTCIceGatheringState::complete;
  if (onIceGatheringState) onIceGatheringState(iceGatheringState_);
}

// Unlike setSignaling(), this calls back even when the state is unchanged. It does not touch the
// overall connection state, which has its own setter.
void FakePeerConnection::setIceConnectionState(RTCIceConnectionState state) {
  if (closed_) return;
  iceConnectionState_ = state;
  if (onIceConnectionState) onIceConnectionState(state);
}

void FakePeerConnection::setConnectionState(RTCPeerConnectionState state) {
  if (closed_) return;
  connectionState_ = state;
  if (onConnectionState) onConnectionState(state);
}

// Throws std::out_of_range when there is no transceiver at this index.
FakeDtmfOutput& FakePeerConnection::dtmf(std::size_t index) {
  return *transceivers_.at(index)->dtmf_;
}

// No camera is listed, so video capture fails with NotFoundError until changeDevices() adds a
// "videoinput".
FakeMediaEngine::FakeMediaEngine(Clock& clock)
    : clock_(clock),
      control_(std::make_shared<FakeEngineControl>()),
      devices_{{"fake-microphone", "fake-group", "audioinput", "Fake Microphone"},
               {"fake-speaker", "fake-group", "audiooutput", "Fake Speaker"}} {}

QCoro::Task<MediaStreamPtr> FakeMediaEngine::getUserMedia(Json constraints) {
  // Recorded before the gate, so requests that wait or fail are listed too.
  userMediaRequests_.push_back(constraints);
  co_await control_->enter(FakeOperation::getUserMedia);
  const auto audio = AudioCaptureRequest::fromConstraint(constraints.value("audio", Json()));
  const auto video = VideoCaptureRequest::fromConstraint(constraints.value("video", Json()));
  if (!audio.wanted && !video.wanted) {
    throw MediaEngineError("TypeError", "getUserMedia needs audio or video");
  }
  // Only completed captures count towards the stream number, while a track number is spent as soon
  // as its track is made. An audio and video request that fails for want of a camera leaves the
  // next stream's id unchanged but skips a track number.
  auto stream =
      std::make_shared<MediaStream>("fake-stream-" + std::to_string(captured_.size() + 1));
  if (audio.wanted) {
    const auto* device = findDevice(devices_, "audioinput", audio.deviceId);
    if (!device) throw MediaEngineError("NotFoundError", "Requested device not found");
    stream->addTrack(std::make_shared<MediaStreamTrack>(
        "fake-track-" + std::to_string(nextTrack_++), "audio", device->label,
        Json{{"deviceId", device->deviceId},
             {"echoCancellation", audio.echoCancellation},
             {"noiseSuppression", audio.noiseSuppression},
             {"autoGainControl", audio.autoGainControl}}));
  }
  if (video.wanted) {
    const auto* device = findDevice(devices_, "videoinput", video.deviceId);
    if (!device) throw MediaEngineError("NotFoundError", "Requested device not found");
    stream->addTrack(
        std::make_shared<MediaStreamTrack>("fake-track-" + std::to_string(nextTrack_++), "video",
                                           device->label, Json{{"deviceId", device->deviceId}}));
  }
  captured_.push_back(stream);
  co_return stream;
}

QCoro::Task<std::vector<MediaDeviceInfo>> FakeMediaEngine::enumerateDevices() {
  co_await control_->enter(FakeOperation::enumerateDevices);
  co_return std::vector<MediaDeviceInfo>(devices_);  // a copy: g++ 12 would move the member
}

// The list is replaced first, so a listener that enumerates from its callback gets the new
// devices.
void FakeMediaEngine::changeDevices(std::vector<MediaDeviceInfo> devices) {
  devices_ = std::move(devices);
  if (onDeviceChange_) onDeviceChange_();
}

// Only records the choice: the id is not checked, and getUserMedia() does not consult it.
QCoro::Task<> FakeMediaEngine::selectAudioInput(std::string deviceId) {
  inputSelections_.push_back(deviceId);
  co_await control_->enter(FakeOperation::selectAudioInput);
}

QCoro::Task<> FakeMediaEngine::selectAudioOutput(std::string deviceId) {
  outputSelections_.push_back(deviceId);
  co_await control_->enter(FakeOperation::selectAudioOutput);
  // An empty id and "system" mean the default output and need no entry in the list. A refused id
  // still remains in outputSelections_.
  const bool listed = deviceId.empty() || deviceId == "system" ||
                      findDevice(devices_, "audiooutput", deviceId) != nullptr;
  if (!listed) throw MediaEngineError("NotFoundError", "Requested device not found");
}

QCoro::Task<RTCPeerConnectionPtr> FakeMediaEngine::createPeerConnection(Json configuration,
                                                                        Json constraints) {
  co_await control_->enter(FakeOperation::createPeerConnection);
  // Called for its exception alone; the result is dropped. It runs before the connection is made,
  // so a refused configuration uses up no number.
  RTCConfiguration::fromJson(configuration);  // refuses what a real engine would refuse
  auto connection = std::make_shared<FakePeerConnection>(
      static_cast<int>(peerConnections_.size() + 1), std::move(configuration),
      std::move(constraints), control_, clock_);
  peerConnections_.push_back(connection);
  co_return connection;
}

}  // namespace quillmarsh::webrtc
