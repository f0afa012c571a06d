/*
 * Lines that GStreamer and libnice log on their own threads are formatted there, posted to the
 * application's event loop and written by the stored logger. One process-wide state holds the
 * logger, the last severity and the level mask; the native threads read just the mask, so it alone
 * is atomic. Installing registers a capture listener that turns the log's settings into a severity
 * and applies it, which also hooks the native log functions the first time.
 */
#include "core/diagnostics/webrtc_diagnostics.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include <gst/gst.h>
#include <nice/debug.h>

namespace quillmarsh {

namespace {

// Patterns for GStreamer's thresholds. `kCategoryPrefixes` holds the same names for
// `isBridgedCategory`, so the two lists must change together.
constexpr const char* kCategoryPatterns[] = {"webrtc*", "nice*", "rtp*"};
constexpr const char* kCategoryPrefixes[] = {"webrtc", "nice", "rtp"};
// GLib matches a handler's domain by its exact name, so each libnice domain has to be listed.
constexpr const char* kNiceDomains[] = {"libnice",           "libnice-stun",
                                        "libnice-socket",    "libnice-pseudotcp",
                                        "libnice-verbose",   "libnice-pseudotcp-verbose"};

// GLib's levels are bits, not an ordered scale, so each wider mask is built to include the
// narrower one.
constexpr unsigned kWarningLevels = G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING;
constexpr unsigned kInfoLevels = kWarningLevels | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO;
constexpr unsigned kAllLevels = kInfoLevels | G_LOG_LEVEL_DEBUG;

struct NativeLog {
  // Read on GStreamer's and libnice's threads.
  std::atomic<unsigned> glibLevels{kWarningLevels};
  // The rest only on the event loop.
  std::optional<DiagnosticLogger> logger;
  std::optional<WebRtcLogSeverity> severity;
  bool hooked = false;
};

// The state is never freed, so a native thread that still logs while the process exits finds it
// alive.
NativeLog& nativeLog() {
  static NativeLog* const state = new NativeLog();
  return *state;
}

// A variable set to an empty text counts as not set.
bool environmentSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Hands a line to the logger on the event loop; callable from any thread.
void deliver(QString line) {
  // Without an application there is no event loop to post to, and the line is dropped.
  QCoreApplication* application = QCoreApplication::instance();
  if (!application) return;
  // Queued even from the event loop's own thread, so the logger never runs inside a native log
  // call.
  QMetaObject::invokeMethod(
      application,
      [line = std::move(line)]() {
        if (const auto& logger = nativeLog().logger) {
          logger->log(corvane::LogLevel::info, QStringLiteral("webrtc: ") + line);
        }
      },
      Qt::QueuedConnection);
}

// Keeps out categories that something else, such as GST_DEBUG, has enabled: "rtpjitterbuffer"
// passes, "GST_PADS" does not.
bool isBridgedCategory(const char* name) {
  if (!name) return false;
  for (const char* prefix : kCategoryPrefixes) {
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

// GStreamer's debug line: level, category, file:line:function:<object> and the message.
void gstreamerLine(GstDebugCategory* category, GstDebugLevel level, const gchar* file,
                   const gchar* function, gint line, GObject*, GstDebugMessage* message,
                   gpointer) {
  const char* name = gst_debug_category_get_name(category);
  if (!isBridgedCategory(name)) return;
  // GStreamer owns this text and keeps it only for the call, so it is copied into the `QString`
  // before the line is queued.
  const gchar* text = gst_debug_message_get(message);
  const gchar* id = gst_debug_message_get_id(message);
  // Keeps what follows the last slash: "ext/webrtc/gstwebrtcbin.c" gives "gstwebrtcbin.c", and a
  // name without a slash stays whole.
  const char* base = file ? std::strrchr(file, '/') : nullptr;
  QString formatted = QString::fromLatin1(gst_debug_level_get_name(level)).trimmed();
  formatted += u' ';
  formatted += QString::fromUtf8(name);
  formatted += u' ';
  formatted += QString::fromUtf8(base ? base + 1 : (file ? file : ""));
  formatted += u':' + QString::number(line) + u':' + QString::fromUtf8(function ? function : "");
  formatted += u':';
  if (id) formatted += u'<' + QString::fromUtf8(id) + u'>';
  formatted += u' ';
  formatted += QString::fromUtf8(text ? text : "");
  deliver(std::move(formatted));
}

// `level` can carry the fatal or recursion flag beside its level bit, so bits are tested, not
// equality: a fatal critical message gives "CRITICAL".
const char* glibLevelName(GLogLevelFlags level) {
  if (level & G_LOG_LEVEL_ERROR) return "ERROR";
  if (level & G_LOG_LEVEL_CRITICAL) return "CRITICAL";
  if (level & G_LOG_LEVEL_WARNING) return "WARNING";
  if (level & G_LOG_LEVEL_MESSAGE) return "MESSAGE";
  if (level & G_LOG_LEVEL_INFO) return "INFO";
  return "DEBUG";
}

void niceLine(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  // The handler is registered for every level, so the severity is applied here. Relaxed order is
  // enough because the mask guards no other data.
  if (!(unsigned(level) & nativeLog().glibLevels.load(std::memory_order_relaxed))) return;
  deliver(QString::fromLatin1(glibLevelName(level)) + u' ' + QString::fromUtf8(domain ? domain : "") +
          QStringLiteral(": ") + QString::fromUtf8(message ? message : ""));
}

void hookNativeLog() {
  NativeLog& state = nativeLog();
  // Hooking twice would add `gstreamerLine` again and double every GStreamer line.
  if (state.hooked) return;
  state.hooked = true;
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  // Without GST_DEBUG nothing else asked for GStreamer's console output: the lines go to the log.
  if (!environmentSet("GST_DEBUG")) gst_debug_remove_log_function(gst_debug_log_default);
  gst_debug_add_log_function(gstreamerLine, nullptr, nullptr);
  for (const char* domain : kNiceDomains) {
    // GLib passes fatal and recursive messages only to a handler registered with those flags, so
    // both are named beside the level mask.
    g_log_set_handler(domain,
                      GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      niceLine, nullptr);
  }
}

}  // namespace

QString webRtcLogSeverityName(WebRtcLogSeverity severity) {
  switch (severity) {
    case WebRtcLogSeverity::verbose: return QStringLiteral("verbose");
    case WebRtcLogSeverity::info: return QStringLiteral("info");
    case WebRtcLogSeverity::warning: break;
  }
  return QStringLiteral("warning");
}

WebRtcLogSeverity webRtcLogSeverityFor(bool captureEnabled, LogSeverity level) {
  if (!captureEnabled) return WebRtcLogSeverity::warning;
  switch (level) {
    case LogSeverity::trace:
    case LogSeverity::debug: return WebRtcLogSeverity::verbose;
    case LogSeverity::info: return WebRtcLogSeverity::info;
    case LogSeverity::warning:
    case LogSeverity::error: break;
  }
  return WebRtcLogSeverity::warning;
}

// Call it on the event loop, since the logger and severity have no lock. Lines the new hooks post
// before the logger is stored still reach it, because they wait for the loop's next turn.
void setWebRtcNativeLog(const DiagnosticLogger& logger, WebRtcLogSeverity severity) {
  hookNativeLog();
  NativeLog& state = nativeLog();
  state.logger = logger;
  state.severity = severity;

  GstDebugLevel webrtc = GST_LEVEL_WARNING;
  GstDebugLevel rtp = GST_LEVEL_WARNING;
  unsigned glib = kWarningLevels;
  switch (severity) {
    case WebRtcLogSeverity::verbose:
      webrtc = GST_LEVEL_DEBUG;
      rtp = GST_LEVEL_INFO;
      glib = kAllLevels;
      break;
    case WebRtcLogSeverity::info:
      webrtc = rtp = GST_LEVEL_INFO;
      glib = kInfoLevels;
      break;
    case WebRtcLogSeverity::warning:
      break;
  }
  for (const char* pattern : kCategoryPatterns) {
    // The old threshold is unset first: each set adds a pattern entry, and the newest one wins.
    gst_debug_unset_threshold_for_name(pattern);
    gst_debug_set_threshold_for_name(pattern, std::strcmp(pattern, "rtp*") == 0 ? rtp : webrtc);
  }
  state.glibLevels.store(glib, std::memory_order_relaxed);
  // With NICE_DEBUG set, libnice's switch stays untouched, but `niceLine` still drops what the
  // mask excludes.
  if (!environmentSet("NICE_DEBUG")) {
    if (severity == WebRtcLogSeverity::verbose) {
      nice_debug_enable(TRUE);
    } else {
      nice_debug_disable(TRUE);
    }
  }
}

std::optional<WebRtcLogSeverity> webRtcNativeLogSeverity() {
  return nativeLog().severity;
}

void installWebRtcDiagnostics(AppLog& log) {
  // The flag covers the process, not each log: a later call with another log changes nothing.
  static bool installed = false;
  if (installed) return;
  installed = true;
  const DiagnosticLogger logger(LogSource::webrtc, log);
  AppLog* target = &log;
  // The listener keeps a pointer to the log and reads its settings afresh on each run, so the log
  // must outlive the listener.
  auto update = [logger, target]() {
    setWebRtcNativeLog(logger, webRtcLogSeverityFor(target->captureEnabled(), target->level()));
  };
  log.addCaptureListener(update);
  update();
}

}  // namespace quillmarsh
