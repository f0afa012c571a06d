#pragma once
// The GStreamer engine's parts as they know each other.

#include <gst/gst.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gst_support.h"
#include "quillmarsh/webrtc/gst_media_engine.h"

namespace quillmarsh::webrtc::gst {

// What feeds a captured track: a device (none for the default one), or the test tone.
struct CaptureSource final : MediaTrackSource {
  std::shared_ptr<GstDevice> device;
  bool testTone = false;
  double frequency = 440;
  // Test mode with a route (GstMediaEngineOptions::testMediaRoute): the capture in place of the
  // tone and where received audio goes, as launch descriptions; empty for the defaults.
  std::string routedCapture;
  std::string routedReceived;
  AudioCaptureRequest processing;
};

// What a connection needs of its engine, shared so that a connection may outlive the engine.
struct EngineShared {
  GstMediaEngineOptions options;
  Clock* clock = nullptr;
  // The selected output's PulseAudio name; empty for the default.
  std::string outputDevice;
  // Called on the loop when the output changes; each connection registers itself.
  std::vector<std::weak_ptr<class OutputListener>> outputListeners;
};

class OutputListener {
 public:
  virtual ~OutputListener() = default;
  virtual void outputChanged(const std::string& device) = 0;
};

// Makes a connection on `engine`'s shared state.
RTCPeerConnectionPtr makePeerConnection(std::shared_ptr<EngineShared> engine,
                                        const RTCConfiguration& configuration);

}  // namespace quillmarsh::webrtc::gst
