// The WebRTC log bridge over the real GStreamer debug log and libnice. Runs in a private network
// namespace (label netns): the libnice agent below sends its connectivity checks nowhere else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gst/gst.h>
#include <nice/agent.h>

#include <QCoro/QCoroTask>

#include "core/diagnostics/webrtc_diagnostics.h"
#include "qstring_printer.h"

namespace quillmarsh {
namespace {

using ::testing::HasSubstr;

// The first three categories carry names whose thresholds the tests expect the bridge to set.
// otherProbe has a name it does not follow and serves as the control. None of them may be used
// before SetUpTestSuite has initialised them.
GST_DEBUG_CATEGORY_STATIC(webrtcProbe);
GST_DEBUG_CATEGORY_STATIC(rtpProbe);
GST_DEBUG_CATEGORY_STATIC(niceProbe);
GST_DEBUG_CATEGORY_STATIC(otherProbe);

// Checks the condition, then handles pending Qt events for up to 5 ms, and repeats. The condition
// is tested before the deadline, so one that already holds succeeds even with a limit of 0.
// Returns false once the limit has passed.
bool spinUntil(const std::function<bool()>& done, int limitMs = 5000) {
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// The bridge is installed once per run; this log serves every test here. It starts from a settings
// file that a previous run left with capture on at level info.
class WebRtcDiagnosticsTest : public ::testing::Test {
 protected:
  // Allocated once and never deleted, so no destructor removes the folder at exit.
  // TearDownTestSuite has to remove it explicitly.
  static QTemporaryDir& support() {
    static QTemporaryDir* const dir = new QTemporaryDir();
    return *dir;
  }
  // Never deleted either: the bridge stays installed until the process ends, so the log it was
  // given must live as long.
  static AppLog& log() {
    static AppLog* const instance = new AppLog(AppLogOptions{nullptr, support().path()});
    return *instance;
  }
  // Holds the severity read between installing the bridge and starting the log. That moment is
  // over before a test body runs, so the value is kept here. It is empty until SetUpTestSuite has
  // run.
  static std::optional<WebRtcLogSeverity>& severityBeforeStart() {
    static std::optional<WebRtcLogSeverity> severity;
    return severity;
  }

  // The order matters: the settings file must exist before the log starts and loads it, and the
  // bridge must be installed before that start so that the loaded level reaches it. The flag makes
  // a repeated call return at once.
  static void SetUpTestSuite() {
    static bool ready = false;
    if (ready) return;
    ready = true;
    const QString folder = support().path() + "/diagnostics/troubleshooting";
    QDir().mkpath(folder);
    QFile settings(folder + "/settings.json");
    settings.open(QIODevice::WriteOnly);
    // Info differs from the warning severity expected before the start, so the first test can tell
    // that the file was really loaded.
    settings.write(R"({"enabled":true,"level":"info","startedAt":null})");
    settings.close();

    installWebRtcDiagnostics(log());
    severityBeforeStart() = webRtcNativeLogSeverity();
    QCoro::waitFor(log().start());

    // Registered after the bridge has its level, so the threshold checks also show that categories
    // created later pick that level up.
    GST_DEBUG_CATEGORY_INIT(webrtcProbe, "webrtcprobe", 0, "bridge test");
    GST_DEBUG_CATEGORY_INIT(rtpProbe, "rtpprobe", 0, "bridge test");
    GST_DEBUG_CATEGORY_INIT(niceProbe, "niceprobe", 0, "bridge test");
    GST_DEBUG_CATEGORY_INIT(otherProbe, "otherprobe", 0, "bridge test");
  }

  // The bridge stays installed to the process's end, but with capture off nothing more reaches
  // the files, so the folder can go: a run leaves nothing behind in the temporary folder.
  static void TearDownTestSuite() {
    // Capture goes off first so that no new lines are queued for the files, then the flush deals
    // with what is pending, and only then is the folder removed.
    CaptureChange off;
    off.enabled = false;
    QCoro::waitFor(log().setCapture(off));
    QCoro::waitFor(log().flushAll());
    support().remove();
  }

  // The log is shared, so lines of an earlier test could otherwise satisfy a search in a later
  // one. The capture setting is not set here; a test that needs a certain level calls capture()
  // itself.
  void SetUp() override { QCoro::waitFor(log().clear()); }

  // An empty level turns capture off and leaves the level out of the change.
  void capture(std::optional<LogSeverity> level) {
    CaptureChange change;
    change.enabled = level.has_value();
    if (level) change.level = *level;
    QCoro::waitFor(log().setCapture(change));
  }

  // Returns a copy of the first entry whose message contains the text, or nothing if there is
  // none.
  static std::optional<AppLogEntry> entryContaining(const QString& text) {
    for (const auto& entry : log().entries()) {
      if (entry.message().contains(text)) return entry;
    }
    return std::nullopt;
  }
  // Lines may be delivered through the event loop, so this keeps processing events until the text
  // shows up or five seconds have passed.
  static bool arrives(const QString& text) {
    return spinUntil([&] { return entryContaining(text).has_value(); });
  }
};

// The opening checks need the level loaded at start, so this test has to run before any other test
// calls capture().
TEST_F(WebRtcDiagnosticsTest, TheNativeSeverityFollowsTheLoadedSettingsAndEveryChange) {
  EXPECT_EQ(severityBeforeStart(), WebRtcLogSeverity::warning);
  // The log's start loaded capture at info and called the bridge.
  EXPECT_EQ(webRtcNativeLogSeverity(), WebRtcLogSeverity::info);
  EXPECT_EQ(gst_debug_category_get_threshold(webrtcProbe), GST_LEVEL_INFO);

  // An empty capture means off. The webrtc column is expected of both webrtcprobe and niceprobe.
  // The rtp column stops at info: capture at debug gives the first two GST_LEVEL_DEBUG but
  // rtpprobe only GST_LEVEL_INFO. Capture at error still lets warnings through natively.
  struct Case {
    std::optional<LogSeverity> capture;
    WebRtcLogSeverity severity;
    GstDebugLevel webrtc;
    GstDebugLevel rtp;
  } cases[] = {
      {LogSeverity::debug, WebRtcLogSeverity::verbose, GST_LEVEL_DEBUG, GST_LEVEL_INFO},
      {LogSeverity::trace, WebRtcLogSeverity::verbose, GST_LEVEL_DEBUG, GST_LEVEL_INFO},
      {LogSeverity::info, WebRtcLogSeverity::info, GST_LEVEL_INFO, GST_LEVEL_INFO},
      {LogSeverity::warning, WebRtcLogSeverity::warning, GST_LEVEL_WARNING, GST_LEVEL_WARNING},
      {LogSeverity::error, WebRtcLogSeverity::warning, GST_LEVEL_WARNING, GST_LEVEL_WARNING},
      {std::nullopt, WebRtcLogSeverity::warning, GST_LEVEL_WARNING, GST_LEVEL_WARNING},
  };
  // The last case turns capture off and leaves the severity at warning, which the check at the end
  // of this test relies on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capture ? logSeverityName(*c.capture).toStdString() : "off");
    capture(c.capture);
    EXPECT_EQ(webRtcNativeLogSeverity(), c.severity);
    EXPECT_EQ(gst_debug_category_get_threshold(webrtcProbe), c.webrtc);
    EXPECT_EQ(gst_debug_category_get_threshold(niceProbe), c.webrtc);
    EXPECT_EQ(gst_debug_category_get_threshold(rtpProbe), c.rtp);
  }
  // A category the bridge does not follow keeps GStreamer's default.
  EXPECT_EQ(gst_debug_category_get_threshold(otherProbe), gst_debug_get_default_threshold());

  // Installing again does nothing: another log's capture does not move the native log.
  AppLog other;
  // Had this call taken effect, debug capture on the second log would raise the native severity to
  // verbose.
  installWebRtcDiagnostics(other);
  QCoro::waitFor(other.setCapture({.enabled = true, .level = LogSeverity::debug}));
  EXPECT_EQ(webRtcNativeLogSeverity(), WebRtcLogSeverity::warning);
}

TEST_F(WebRtcDiagnosticsTest, GStreamerLinesFromAStreamingThreadArriveWithThePrefix) {
  capture(std::nullopt);
  // Makes GStreamer really emit the warning of otherprobe, so its absence from the log shows that
  // the bridge selects by category and not just by threshold.
  gst_debug_set_threshold_for_name("otherprobe", GST_LEVEL_WARNING);
  GstElement* sink = gst_element_factory_make("fakesink", "probesink0");
  ASSERT_NE(sink, nullptr);
  std::thread streaming([sink] {
    GST_CAT_INFO(webrtcProbe, "info below the threshold");
    GST_CAT_WARNING(otherProbe, "warning of a category nobody bridges");
    GST_CAT_WARNING_OBJECT(webrtcProbe, sink, "probe warning %d", 7);
  });
  // Joining first ensures that the thread has emitted its lines before the threshold is undone and
  // the sink it names is released.
  streaming.join();
  gst_debug_unset_threshold_for_name("otherprobe");
  gst_object_unref(sink);

  ASSERT_TRUE(arrives("probe warning 7"));
  const AppLogEntry entry = *entryContaining("probe warning 7");
  EXPECT_EQ(entry.source(), LogSource::webrtc);
  EXPECT_EQ(entry.level(), LogSeverity::warning);
  // The source line number follows the file name and changes with every edit, so the start and the
  // end of the message are checked separately.
  EXPECT_TRUE(entry.message().startsWith("webrtc: WARN webrtcprobe webrtc_diagnostics_test.cpp:"))
      << entry.message().toStdString();
  EXPECT_TRUE(entry.message().endsWith(":<probesink0> probe warning 7")) << entry.message().toStdString();
  // Lines are delivered in order, so what came before the warning would be here by now.
  EXPECT_FALSE(entryContaining("info below the threshold"));
  EXPECT_FALSE(entryContaining("nobody bridges"));

  capture(LogSeverity::info);
  GST_CAT_INFO(rtpProbe, "rtp info line");
  ASSERT_TRUE(arrives("rtp info line"));
  EXPECT_EQ(entryContaining("rtp info line")->level(), LogSeverity::info);
}

TEST_F(WebRtcDiagnosticsTest, LibniceLinesArriveAtTheirSeverityAndProbeFailuresFold) {
  capture(std::nullopt);
  // Sent before the warning, which serves as a marker: once that has arrived, a debug line that
  // was let through would be there too.
  g_log("libnice", G_LOG_LEVEL_DEBUG, "debug line while capture is off");
  g_log("libnice-stun", G_LOG_LEVEL_WARNING, "stun warning line");
  ASSERT_TRUE(arrives("stun warning line"));
  EXPECT_EQ(entryContaining("stun warning line")->message(), "webrtc: WARNING libnice-stun: stun warning line");
  EXPECT_FALSE(entryContaining("debug line while capture is off"));

  capture(LogSeverity::debug);
  const QString unreachable =
      "socket_send_messages: udp-bsd socket 0x55c9d97c5430 192.168.1.20:45994 -> "
      "203.0.113.7:3478: error: Error sending message: Network is unreachable";
  // The counter covers the whole run, so only its growth from here on is compared.
  const auto before = log().coalescedEntriesThisRun();
  // Three equal failures must give one entry and two folded ones. The entry is expected at error
  // although the lines are sent at debug level, and without the peer's address.
  for (int i = 0; i < 3; ++i) g_log("libnice", G_LOG_LEVEL_DEBUG, "%s", qPrintable(unreachable));
  g_log("libnice", G_LOG_LEVEL_DEBUG, "the line after");
  ASSERT_TRUE(arrives("the line after"));
  int probes = 0;
  for (const auto& entry : log().entries()) {
    if (entry.operation() == "network.probe") {
      ++probes;
      EXPECT_EQ(entry.level(), LogSeverity::error);
      EXPECT_THAT(entry.message().toStdString(), HasSubstr("Network is unreachable"));
      EXPECT_THAT(entry.message().toStdString(), ::testing::Not(HasSubstr("203.0.113.7")));
    }
  }
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(log().coalescedEntriesThisRun() - before, 2);
}

// Owns the agent and releases it at the end. The default main context is only borrowed, so it is
// not released.
struct AgentRun {
  GMainContext* context = g_main_context_default();
  NiceAgent* agent = nullptr;
  ~AgentRun() {
    if (agent) g_object_unref(agent);
  }
};

// Ignores all data; it exists because attaching a receiver is what ties the component's sockets to
// the main context.
void receive(NiceAgent*, guint, guint, guint, gchar*, gpointer) {}

// A controlling agent whose only remote candidate cannot be reached: its check fails at once.
std::unique_ptr<AgentRun> checkAnUnreachablePeer() {
  auto run = std::make_unique<AgentRun>();
  run->agent = nice_agent_new(run->context, NICE_COMPATIBILITY_RFC5245);
  // UPnP is off so that gathering does not look for a gateway. The final null ends the property
  // list.
  g_object_set(run->agent, "controlling-mode", TRUE, "upnp", FALSE, nullptr);
  const guint stream = nice_agent_add_stream(run->agent, 1);
  nice_agent_attach_recv(run->agent, stream, 1, run->context, receive, nullptr);
  nice_agent_gather_candidates(run->agent, stream);
  // Connectivity checks are signed with these credentials, so they are set before the candidate.
  // The password is distinctive so that a test can search the log for it.
  nice_agent_set_remote_credentials(run->agent, stream, "ufrg", "remote-ice-pwd-0123456789");
  NiceCandidate* candidate = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
  candidate->stream_id = stream;
  candidate->component_id = 1;
  candidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  nice_address_set_from_string(&candidate->addr, "192.0.2.1");
  nice_address_set_port(&candidate->addr, 3478);
  g_strlcpy(candidate->foundation, "1", sizeof candidate->foundation);
  candidate->priority = 1000;
  GSList* candidates = g_slist_append(nullptr, candidate);
  nice_agent_set_remote_candidates(run->agent, stream, 1, candidates);
  // The agent keeps its own copies, so the list and the candidate are freed here.
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return run;
}

TEST_F(WebRtcDiagnosticsTest, ARealLibniceAgentIsHeardOnlyWhileCaptureIsVerbose) {
  capture(std::nullopt);
  {
    auto quiet = checkAnUnreachablePeer();
    // A warning passes even with capture off, so its arrival marks the point up to which the
    // agent's debug lines would have been delivered.
    g_log("libnice", G_LOG_LEVEL_WARNING, "marker after the quiet agent");
    ASSERT_TRUE(arrives("marker after the quiet agent"));
  }
  EXPECT_FALSE(entryContaining("webrtc: DEBUG libnice"));

  capture(LogSeverity::debug);
  // Stays alive to the end of the test, so the agent can still send its check while arrives()
  // processes events.
  auto heard = checkAnUnreachablePeer();
  ASSERT_TRUE(arrives("STUN-CC REQ"));
  const AppLogEntry check = *entryContaining("STUN-CC REQ");
  EXPECT_EQ(check.source(), LogSource::webrtc);
  EXPECT_TRUE(check.message().startsWith("webrtc: DEBUG libnice: Agent ")) << check.message().toStdString();
  // The line names the remote ICE password; the log never does.
  for (const auto& entry : log().entries()) {
    EXPECT_EQ(entry.encoded().find("remote-ice-pwd"), std::string::npos) << entry.encoded();
    EXPECT_EQ(entry.encoded().find("192.0.2.1"), std::string::npos) << entry.encoded();
  }
}

}  // namespace
}  // namespace quillmarsh
