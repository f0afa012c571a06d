// The composition root on the stack `scripts/run` starts: `local_platform --demo` as a program,
// and AppBootstrap::create configured by nothing but the variables it prints. ada signs in
// through the session controller, her voice registers on the demo's Kamailio, a call to "1002" is
// answered by the answering peer with audio both ways on the real GStreamer engine, and the graph
// records one history entry once the call ends. In the private loopback network; real clock,
// every wait bounded.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <corvane/facade/call.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/rtc_session/web_rtc_session.h>

#include <quillmarsh/testing/netns_guard.h>
#include <quillmarsh/webrtc/gst_media_engine.h>

#include <memory>

#include "../demo_program_test_support.h"
#include "../platform/fake_connectivity.h"
#include "../storage/fake_secure_storage.h"
#include "core/app_bootstrap.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/storage/app_database.h"
#include "features/auth/presentation/session_controller.h"
#include "features/voice/data/corvane_voice_service.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/await_task.h"
#include "quillmarsh/testing/test_application.h"
#include "voice_state_recorder.h"

namespace quillmarsh::testing {
namespace {

using namespace std::chrono_literals;

// `local_platform --demo` as a child program; its variables once it printed its sign-in line.
class DemoStack {
 public:
  ::testing::AssertionResult started() {
    // The condition also ends the wait when the program has stopped, so a crash at start is
    // reported at once instead of after the full 40 seconds. `printed` is therefore true in both
    // cases and does not by itself mean that the stack is up.
    const bool printed = spinUntil(
        [&] {
          // Appended, as each read returns only what arrived since the last one: the sign-in line
          // may come in two pieces and is found only in the joined text.
          out_ += program_.process().readAllStandardOutput();
          return out_.contains("Sign in as ") || program_.process().state() == QProcess::NotRunning;
        },
        40s);
    // Only lines that begin with the prefix count, and they are cut at the first equals sign:
    // "QUILLMARSH_X=a=b" gives the name "QUILLMARSH_X" and the value "a=b". A line without an
    // equals sign is skipped.
    for (const QByteArray& line : out_.split('\n')) {
      const qsizetype equals = line.indexOf('=');
      if (line.startsWith("QUILLMARSH_") && equals > 0) {
        variables_.insert(QString::fromUtf8(line.left(equals)),
                          QString::fromUtf8(line.mid(equals + 1)));
      }
    }
    // The text is looked at again because the wait above also succeeds for a program that ended
    // without signing anybody in.
    if (printed && out_.contains("Sign in as ")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "local_platform --demo printed:\n"
                                         << out_.toStdString() << errors().toStdString();
  }
  const QProcessEnvironment& variables() const { return variables_; }
  // Each call drains the new error output and returns everything so far, so it can be polled
  // repeatedly and still gives the whole text to a later failure message.
  QString errors() {
    errors_ += QString::fromUtf8(program_.process().readAllStandardError());
    return errors_;
  }

 private:
  ChildProgram program_{QStringLiteral(QUILLMARSH_LOCAL_PLATFORM), {QStringLiteral("--demo")}};
  QByteArray out_;
  QString errors_;
  QProcessEnvironment variables_;
};

TEST(AppBootstrapOnTheDemo, AdaSignsInRegistersCallsGraceAndTheCallIsRecordedOnce) {
  testApplication();
  if (auto problem = networkBeyondLoopback()) GTEST_FAIL() << *problem;
  DemoStack demo;
  ASSERT_TRUE(demo.started());

  // Both folders are declared before the log, the journal and the graph that write into them, so
  // they are removed after those are destroyed.
  QTemporaryDir support;
  QTemporaryDir temporary;
  AppLog log{AppLogOptions{.supportFolder = support.path()}};
  AppDiagnostics journal{AppDiagnosticsOptions{.supportFolder = support.path(), .log = &log}};
  // Every message is queued on the application's event loop, so a handler runs only once that loop
  // turns and not inside the sender's call.
  InProcessMessengerPair channels{[](std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  }};
  FakeConnectivity connectivity;
  auto storage = std::make_shared<FakeSecureStorage>();

  AppBootstrapEnvironment environment;
  environment.messenger = &channels.application();
  environment.settings.supportFolder = support.filePath(QStringLiteral("settings"));
  // The settings see just the variables the demo printed, not those of the process that runs the
  // test.
  environment.settings.environment = demo.variables();
  environment.makeSecureStorage = [storage] { return storage; };
  environment.supportFolder = support.path();
  environment.temporaryFolder = temporary.path();
  environment.makeMediaEngine = [] {
    webrtc::GstMediaEngineOptions media;
    media.testMedia = true;
    return std::make_unique<webrtc::GstMediaEngine>(media);
  };
  environment.connectivity = connectivity.factory();
  environment.log = &log;
  environment.diagnostics = &journal;
  // The environment is moved from here and must not be read again. It carries plain pointers to
  // the channels, the log and the journal, which are declared earlier and so outlive `app`.
  std::shared_ptr<AppBootstrap> app = awaitTask(AppBootstrap::create(std::move(environment)));
  SessionController& session = *app->sessionController();
  // The session hands out its voice service by a more general type, while the recorder and the
  // helpers below take the concrete one. The assertion stops the test before a null pointer is
  // dereferenced.
  auto* voice = dynamic_cast<SipUaVoiceService*>(&session.voiceService());
  ASSERT_NE(voice, nullptr);
  // Set up before the sign-in, so the recorder is already there while the registration runs.
  VoiceStateRecorder ada(*voice, "ada");

  awaitTask(session.signIn(
      {QStringLiteral("ada"), QStringLiteral("lovelace-demo"), QStringLiteral("Quillmarsh Demo")}));
  ASSERT_TRUE(session.signedIn());
  ASSERT_TRUE(session.session());
  const QString accountId = session.session()->accountId;
  // Being signed in is not yet being registered, so this has its own wait; a call placed earlier
  // could find no registered line.
  ASSERT_TRUE(ada.waitFor(isAvailable, "ada's registration (\"Available\")", 30s))
      << demo.errors().toStdString();

  // Each element is one complete list as the database reported it. After an empty list and then a
  // list with the call, `history.size()` is 2 while `history.back().size()` is 1, and only the
  // latter counts records.
  std::vector<QList<RecentCall>> history;
  auto subscription = app->database()->watchCallHistory(accountId).listen(
      [&](const QList<RecentCall>& list) { history.push_back(list); });

  ASSERT_TRUE(awaitTask(voice->makeCall(QStringLiteral("1002"), QStringLiteral("Grace Hopper"))));
  ASSERT_TRUE(ada.waitFor(callInPhase(VoiceCallPhase::active), "grace's answer", 20s))
      << demo.errors().toStdString();
  const auto call = confirmedCall(*voice);
  ASSERT_TRUE(call);
  EXPECT_TRUE(receivesThePeersAudio(ada, *call));
  // The peer's side is read from the demo's error output, which is fetched anew on every poll.
  EXPECT_TRUE(
      ada.waitUntil([&] { return peerHeardTheCaller(demo.errors()); }, "the peer hearing ada"))
      << demo.errors().toStdString();
  voice->hangup();
  ASSERT_TRUE(ada.waitFor(noCall, "the end of the call"));
  EXPECT_TRUE(ada.waitUntil([&] { return !history.empty() && history.back().size() == 1; },
                            "one history record"));
  // And no second one arrives.
  spinUntil([] { return false; }, 1s);
  // The wait for one record is an EXPECT and lets the test go on after a failure, so this keeps
  // `back()` from being called on an empty vector.
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().size(), 1);
  if (!history.back().isEmpty()) {
    EXPECT_EQ(history.back().front().number, QStringLiteral("1002"));
  }

  // Let go of before the graph is disposed: the lists come from the graph's database and the
  // callback writes into the local `history`.
  subscription = {};
  awaitTask(app->dispose());
}

}  // namespace
}  // namespace quillmarsh::testing
