#pragma once
// The WebRTC engine's native log and the bridge that leads it into the structured log.
//
// The engine here is GStreamer's webrtcbin over libnice. Its native log is GStreamer's debug log
// for the categories webrtc*, nice* and rtp*, and GLib's log of libnice (the domains libnice,
// libnice-stun, libnice-socket, ...). Each line is delivered on the event loop to a diagnostic
// logger of source webrtc as an info-level line "webrtc: " + the line, which names its level:
//
//   webrtc: WARN webrtcbin gstwebrtcbin.c:1234:_on_ice_candidate:<webrtcbin0> message
//   webrtc: DEBUG libnice: Agent 0x55d0 : pair 0x55d8 state FAILED (candidate_check_pair_fail)
//
// The bridge sets the native severity from the log's capture settings at once and after every
// change: with capture off "warning"; with capture on "verbose" for the levels trace and debug,
// "info" for info and "warning" for warning and error.
//
//   installWebRtcDiagnostics();  // once, by the entry routine, after starting the log

#include <optional>

#include <QString>

#include "core/diagnostics/app_log.h"
#include "core/diagnostics/diagnostic_logger.h"

namespace quillmarsh {

enum class WebRtcLogSeverity { verbose, info, warning };

// "verbose", "info", "warning".
QString webRtcLogSeverityName(WebRtcLogSeverity severity);

// The native severity that follows the capture settings.
WebRtcLogSeverity webRtcLogSeverityFor(bool captureEnabled, LogSeverity level);

// Delivers the native lines at `severity` and above to `logger` from now on (GStreamer is
// initialised first when it is not yet). At "verbose" GStreamer's webrtc* and nice* categories
// log at DEBUG, its rtp* categories at INFO (their DEBUG lines come with every packet), and
// libnice's debug lines are switched on; at "info" all log at INFO; at "warning" at WARNING.
// When GST_DEBUG or NICE_DEBUG is set, GStreamer's console output, or libnice's own debug
// switch, is left as the developer chose.
void setWebRtcNativeLog(const DiagnosticLogger& logger, WebRtcLogSeverity severity);

// The severity last handed to the native log, or none before the first call.
std::optional<WebRtcLogSeverity> webRtcNativeLogSeverity();

// Installs the WebRTC log bridge once per run (later calls do nothing): a diagnostic logger of
// source webrtc, and a capture listener of `log` that sets the native severity, run once at once.
void installWebRtcDiagnostics(AppLog& log = AppLog::instance());

}  // namespace quillmarsh
