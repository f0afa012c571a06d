#pragma once
// GStreamer starts with the first engine operation that needs it (listing devices, capturing,
// making a connection), not with the program: its plug-in registry, the device providers and
// their sound-server connections cost a start-up that the sign-in screen does not need.
// Work that must come right after GStreamer's start, before the engine makes any element (the
// WebRTC log bridge), waits here.
//
//   afterGStreamerStarts([&log] { installWebRtcDiagnostics(log); });
//
// Everything here runs on the event loop's thread. This file needs no GStreamer headers, so that
// a build without the GStreamer engine links it too (the work then never runs).

#include <functional>

namespace quillmarsh::webrtc {

// Runs `work` once GStreamer has been started by the engine; at once when it already has.
void afterGStreamerStarts(std::function<void()> work);

// Whether the engine has started GStreamer in this process.
bool gstreamerStarted();

// Called by the engine right after gst_init: runs the waiting work, in the order it was given.
// Later calls do nothing.
void markGStreamerStarted();

}  // namespace quillmarsh::webrtc
