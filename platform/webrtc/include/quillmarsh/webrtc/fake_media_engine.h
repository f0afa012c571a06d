#pragma once
// A deterministic media engine for tests of the code above the engine (call sessions, the voice
// service, the audio diagnostics). Nothing is captured or sent: descriptions are written from the
// transceivers, candidates and state changes happen when the test says so, DTMF tones are
// recorded with the clock's times, and every operation can be made to fail or to wait.
//
//   FakeMediaEngine engine(clock);
//   auto pc = co_await engine.createPeerConnection({{"iceServers", Json::array()}});
//   auto& fake = engine.peerConnection(0);
//   fake.gatherCandidate("candidate:1 1 UDP 2015363327 127.0.0.2 40000 typ host");
//   fake.completeGathering();
//   fake.setIceConnectionState(RTCIceConnectionState::disconnected);

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/webrtc/media_engine.h"
#include "quillmarsh/webrtc/sdp.h"

namespace quillmarsh::webrtc {

enum class FakeOperation {
  getUserMedia,
  enumerateDevices,
  selectAudioInput,
  selectAudioOutput,
  createPeerConnection,
  createOffer,
  createAnswer,
  setLocalDescription,
  setRemoteDescription,
  addCandidate,
  addTrack,
  getStats,
  close,
};

// Failures and pauses shared by the engine and its connections.
class FakeEngineControl {
 public:
  // The next call of `operation` fails with `error` (after any pause).
  void failNext(FakeOperation operation, MediaEngineError error);
  // Calls of `operation` wait from now on until resume().
  void pause(FakeOperation operation);
  void resume(FakeOperation operation);
  // How many calls of `operation` are waiting.
  int waiting(FakeOperation operation) const;

  // Awaited by every fake operation at its start.
  QCoro::Task<> enter(FakeOperation operation);

 private:
  std::map<FakeOperation, MediaEngineError> failures_;
  std::map<FakeOperation, std::shared_ptr<Completer<>>> pauses_;
  std::map<FakeOperation, int> waiting_;
};

struct FakeDtmfTone {
  char tone = 0;
  Micros started{0};
  std::optional<Micros> stopped;  // none while it plays
};

class FakeDtmfOutput final : public DtmfToneOutput {
 public:
  explicit FakeDtmfOutput(Clock& clock) : clock_(clock) {}
  bool canInsertDtmf() const override { return available; }
  void startTone(char tone) override { tones.push_back({tone, clock_.elapsed(), std::nullopt}); }
  void stopTone() override {
    if (!tones.empty() && !tones.back().stopped) tones.back().stopped = clock_.elapsed();
  }

  bool available = true;
  std::vector<FakeDtmfTone> tones;

 private:
  Clock& clock_;
};

class FakeTransceiver;

class FakePeerConnection final : public RTCPeerConnection,
                                 public std::enable_shared_from_this<FakePeerConnection> {
 public:
  FakePeerConnection(int number, Json configuration, Json constraints,
                     std::shared_ptr<FakeEngineControl> control, Clock& clock);

  QCoro::Task<RTCSessionDescription> createOffer(Json constraints) override;
  QCoro::Task<RTCSessionDescription> createAnswer(Json constraints) override;
  QCoro::Task<> setLocalDescription(RTCSessionDescription description) override;
  QCoro::Task<> setRemoteDescription(RTCSessionDescription description) override;
  std::optional<RTCSessionDescription> localDescription() const override;
  std::optional<RTCSessionDescription> remoteDescription() const override { return remote_; }
  QCoro::Task<> addCandidate(RTCIceCandidate candidate) override;
  QCoro::Task<RTCRtpSenderPtr> addTrack(MediaStreamTrackPtr track, MediaStreamPtr stream) override;
  QCoro::Task<> removeTrack(RTCRtpSenderPtr sender) override;
  std::vector<RTCRtpTransceiverPtr> getTransceivers() const override;
  QCoro::Task<std::vector<RTCStatsReport>> getStats() override;
  QCoro::Task<> close() override;
  QCoro::Task<> dispose() override;

  // --- what the test drives ---
  // Adds a candidate to the local description (every section) and reports it.
  void gatherCandidate(const std::string& candidate);
  void completeGathering();
  void setIceConnectionState(RTCIceConnectionState state);
  void setConnectionState(RTCPeerConnectionState state);
  void setStats(std::vector<RTCStatsReport> reports) { stats_ = std::move(reports); }

  // --- what the test reads ---
  const Json& configuration() const { return configuration_; }
  const Json& constraints() const { return constraints_; }
  const std::vector<Json>& offerConstraints() const { return offerConstraints_; }
  const std::vector<Json>& answerConstraints() const { return answerConstraints_; }
  const std::vector<RTCIceCandidate>& remoteCandidates() const { return remoteCandidates_; }
  bool closed() const { return closed_; }
  bool disposed() const { return disposed_; }
  int iceGeneration() const { return iceGeneration_; }
  // The DTMF output behind the audio sender of transceiver `index`.
  FakeDtmfOutput& dtmf(std::size_t index = 0);

 private:
  friend class FakeTransceiver;
  void checkOpen() const;
  std::shared_ptr<FakeTransceiver> addTransceiver(RTCRtpTransceiverDirection direction,
                                                  MediaStreamTrackPtr track, std::string streamId);
  SdpMessage describe(RTCSdpType type, const SdpMessage* offer) const;
  void applyNegotiated();
  void announceRemoteTracks(const SdpMessage& remote);
  void setSignaling(RTCSignalingState state);

  int number_;
  Json configuration_;
  Json constraints_;
  std::shared_ptr<FakeEngineControl> control_;
  Clock& clock_;
  std::vector<std::shared_ptr<FakeTransceiver>> transceivers_;
  std::optional<RTCSessionDescription> local_;
  std::optional<RTCSessionDescription> remote_;
  std::vector<std::string> gathered_;
  std::vector<RTCIceCandidate> remoteCandidates_;
  std::vector<Json> offerConstraints_;
  std::vector<Json> answerConstraints_;
  std::vector<RTCStatsReport> stats_;
  int iceGeneration_ = 0;
  int version_ = 0;
  bool closed_ = false;
  bool disposed_ = false;
};

class FakeMediaEngine final : public MediaEngine {
 public:
  explicit FakeMediaEngine(Clock& clock = Clock::system());

  QCoro::Task<MediaStreamPtr> getUserMedia(Json constraints) override;
  QCoro::Task<std::vector<MediaDeviceInfo>> enumerateDevices() override;
  void setOnDeviceChange(std::function<void()> changed) override {
    onDeviceChange_ = std::move(changed);
  }
  QCoro::Task<> selectAudioInput(std::string deviceId) override;
  QCoro::Task<> selectAudioOutput(std::string deviceId) override;
  QCoro::Task<RTCPeerConnectionPtr> createPeerConnection(Json configuration,
                                                         Json constraints) override;

  FakeEngineControl& control() { return *control_; }
  // The listed devices (a microphone and a speaker at first); changeDevices also reports a change.
  void setDevices(std::vector<MediaDeviceInfo> devices) { devices_ = std::move(devices); }
  void changeDevices(std::vector<MediaDeviceInfo> devices);
  const std::vector<MediaDeviceInfo>& devices() const { return devices_; }
  bool hasDeviceChangeListener() const { return static_cast<bool>(onDeviceChange_); }

  const std::vector<Json>& userMediaRequests() const { return userMediaRequests_; }
  const std::vector<MediaStreamPtr>& capturedStreams() const { return captured_; }
  const std::vector<std::string>& inputSelections() const { return inputSelections_; }
  const std::vector<std::string>& outputSelections() const { return outputSelections_; }
  std::size_t peerConnectionCount() const { return peerConnections_.size(); }
  FakePeerConnection& peerConnection(std::size_t index) { return *peerConnections_.at(index); }

 private:
  Clock& clock_;
  std::shared_ptr<FakeEngineControl> control_;
  std::vector<MediaDeviceInfo> devices_;
  std::function<void()> onDeviceChange_;
  std::vector<Json> userMediaRequests_;
  std::vector<MediaStreamPtr> captured_;
  std::vector<std::string> inputSelections_;
  std::vector<std::string> outputSelections_;
  std::vector<std::shared_ptr<FakePeerConnection>> peerConnections_;
  int nextTrack_ = 1;
};

}  // namespace quillmarsh::webrtc
