#pragma once
// The WebRTC media engine: capture, devices, output selection, renderers and peer connections.
// Two engines stand behind this interface: GstMediaEngine (GStreamer's webrtcbin, the real one)
// and FakeMediaEngine (deterministic, for tests of the call sessions). Use one engine per process
// and only from the event loop's thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "quillmarsh/webrtc/media_stream.h"
#include "quillmarsh/webrtc/media_types.h"
#include "quillmarsh/webrtc/peer_connection.h"

namespace quillmarsh::webrtc {

// Plays a stream. Remote audio of a connection plays through the selected output as long as its
// track is enabled; a renderer holds the stream the application chose to hear.
class MediaStreamRenderer {
 public:
  QCoro::Task<> initialize() {
    initialized_ = true;
    co_return;
  }
  bool initialized() const { return initialized_; }
  const MediaStreamPtr& srcObject() const { return source_; }
  void setSrcObject(MediaStreamPtr stream) { source_ = std::move(stream); }
  QCoro::Task<> dispose() {
    source_.reset();
    initialized_ = false;
    co_return;
  }

 private:
  bool initialized_ = false;
  MediaStreamPtr source_;
};

class MediaEngine {
 public:
  virtual ~MediaEngine() = default;

  // {"audio": true | false | {...}, "video": true | false | {...}} (AudioCaptureRequest,
  // VideoCaptureRequest). Raises NotFoundError when a named device is not there (or no device of
  // a wanted kind is) and TypeError when nothing is asked for.
  virtual QCoro::Task<MediaStreamPtr> getUserMedia(Json constraints) = 0;
  virtual QCoro::Task<std::vector<MediaDeviceInfo>> enumerateDevices() = 0;
  // Called on the event loop after a device appeared or went away.
  virtual void setOnDeviceChange(std::function<void()> changed) = 0;
  // The input that later captures without a named device use; "system" or "" for the default.
  virtual QCoro::Task<> selectAudioInput(std::string deviceId) = 0;
  // Where remote audio plays, also for connections already playing; "system" or "" for the
  // default. Raises NotFoundError for a device that is not listed.
  virtual QCoro::Task<> selectAudioOutput(std::string deviceId) = 0;

  // `configuration` is the "pcConfig" map (RTCConfiguration::fromJson); `constraints` the
  // "rtcConstraints" map (accepted and not used: the old optional flags have no effect today).
  virtual QCoro::Task<RTCPeerConnectionPtr> createPeerConnection(
      Json configuration, Json constraints = Json::object()) = 0;
  virtual std::unique_ptr<MediaStreamRenderer> createRenderer() {
    return std::make_unique<MediaStreamRenderer>();
  }
};

}  // namespace quillmarsh::webrtc
