#pragma once
// What the local audio tests share: an engine over another that keeps what it made, and the
// callbacks of a test, recorded.

#include <exception>
#include <string>
#include <vector>

#include "core/audio/local_audio_diagnostics.h"
#include "quillmarsh/webrtc/media_engine.h"

namespace quillmarsh::testing {

// Passes everything on to `engine`, and keeps every captured track and every connection made
// (a disposed stream or connection lets go of them). `dropAudio` takes the audio tracks out of
// what a capture returns.
class RecordingMediaEngine final : public webrtc::MediaEngine {
 public:
  explicit RecordingMediaEngine(webrtc::MediaEngine& engine) : engine_(engine) {}

  QCoro::Task<webrtc::MediaStreamPtr> getUserMedia(Json constraints) override {
    // Made before the co_await: g++ 12 mishandles some temporaries of its operand.
    QCoro::Task<webrtc::MediaStreamPtr> capture = engine_.getUserMedia(std::move(constraints));
    auto stream = co_await std::move(capture);
    for (const auto& track : stream->getTracks()) capturedTracks.push_back(track);
    if (dropAudio) {
      for (const auto& track : stream->getAudioTracks()) stream->removeTrack(track);
    }
    co_return stream;
  }
  QCoro::Task<std::vector<webrtc::MediaDeviceInfo>> enumerateDevices() override {
    return engine_.enumerateDevices();
  }
  void setOnDeviceChange(std::function<void()> changed) override {
    engine_.setOnDeviceChange(std::move(changed));
  }
  QCoro::Task<> selectAudioInput(std::string id) override { return engine_.selectAudioInput(id); }
  QCoro::Task<> selectAudioOutput(std::string id) override { return engine_.selectAudioOutput(id); }
  QCoro::Task<webrtc::RTCPeerConnectionPtr> createPeerConnection(Json configuration,
                                                                 Json constraints) override {
    QCoro::Task<webrtc::RTCPeerConnectionPtr> made =
        engine_.createPeerConnection(std::move(configuration), std::move(constraints));
    auto connection = co_await std::move(made);
    connections.push_back(connection);
    co_return connection;
  }

  bool dropAudio = false;
  std::vector<webrtc::MediaStreamTrackPtr> capturedTracks;
  std::vector<webrtc::RTCPeerConnectionPtr> connections;

 private:
  webrtc::MediaEngine& engine_;
};

// The levels, error texts and time-outs a test reported, through the callbacks of options().
struct LocalAudioTestCallbacks {
  std::vector<double> levels;
  std::vector<std::string> errors;
  int timeouts = 0;

  LocalAudioTestOptions options(std::string microphone = "system", std::string speaker = "system",
                                bool play = false) {
    return {std::move(microphone),
            std::move(speaker),
            play,
            [this](double level) { levels.push_back(level); },
            [this](std::exception_ptr error) {
              try {
                std::rethrow_exception(error);
              } catch (const std::exception& e) {
                errors.push_back(e.what());
              }
            },
            [this] { ++timeouts; }};
  }
};

}  // namespace quillmarsh::testing
