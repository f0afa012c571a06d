#pragma once
// The real media engine: GStreamer 1.22's webrtcbin (libnice ICE, DTLS-SRTP, Opus), the device
// monitor for devices, pulsesrc and pulsesink for capture and playback. platform/webrtc/README.md
// says how the W3C operations map onto the pipeline.

#include <functional>
#include <memory>
#include <string>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/webrtc/media_engine.h"

namespace quillmarsh::webrtc {

// Test mode, where a program routes call audio itself (the demo's conference bridge, a peer that
// listens for tones): GStreamer launch descriptions for one capture, and for where the audio
// received on a connection that sends that capture goes.
struct TestMediaRoute {
  // Ends in raw audio; empty: the test tone.
  std::string capture;
  // Takes raw audio (48 kHz); empty: discarded.
  std::string received;
  // The track's label and its settings' "deviceId", so that the program finds the call again.
  std::string label;
};

struct GstMediaEngineOptions {
  // Tests without hardware: every capture is a live sine tone of `testToneFrequency` Hz and remote
  // audio plays into a sink that discards it. Devices are still listed by the device monitor.
  bool testMedia = false;
  double testToneFrequency = 440;
  // With testMedia: called once per capture; its route stands in for the tone and the discarding
  // sink.
  std::function<TestMediaRoute()> testMediaRoute;
  // How long any one engine operation (description, statistics) may take before it fails.
  std::chrono::milliseconds operationTimeout{10000};
  // Times the DTMF tones.
  Clock* clock = nullptr;
};

class GstMediaEngine final : public MediaEngine {
 public:
  // Initialises GStreamer, when it is not yet, on the first operation (gstreamer_start.h), and
  // starts the device monitor then when a device-change listener is set. Needs a
  // QCoreApplication: every GStreamer callback is posted to its event loop.
  explicit GstMediaEngine(GstMediaEngineOptions options = {});
  ~GstMediaEngine() override;

  QCoro::Task<MediaStreamPtr> getUserMedia(Json constraints) override;
  QCoro::Task<std::vector<MediaDeviceInfo>> enumerateDevices() override;
  void setOnDeviceChange(std::function<void()> changed) override;
  QCoro::Task<> selectAudioInput(std::string deviceId) override;
  QCoro::Task<> selectAudioOutput(std::string deviceId) override;
  QCoro::Task<RTCPeerConnectionPtr> createPeerConnection(Json configuration,
                                                         Json constraints) override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmarsh::webrtc
