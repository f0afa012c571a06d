/*
 * Checks that Qt messages and exceptions from detached tasks become journal events and log entries
 * while the handlers installed earlier still receive them. SetUpTestSuite installs recording
 * handlers first and the hooks on top, so what the hooks pass on lands in Previous. Each test then
 * compares the journal's events, the log's entries and, where it matters, those recordings. The
 * journal, log and clock are shared by the whole suite; SetUp empties the first two before each
 * test, but Previous keeps growing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QtQml>

#include <QCoro/QCoroTask>

#include "core/diagnostics/diagnostic_error_handlers.h"
#include "qstring_printer.h"
#include "quillmarsh/core/detach.h"
#include "test_server.h"

namespace quillmarsh {
namespace {

using ::testing::HasSubstr;

// What the handlers installed before the hooks saw: the hooks must hand everything on.
struct Previous {
  std::mutex mutex;
  std::vector<std::pair<QtMsgType, QString>> messages;
  std::vector<std::string> errors;
};
// Built on first use and shared by both recording handlers. Messages arrive from worker threads
// too, so its mutex must be held around every access.
Previous& previous() {
  static Previous seen;
  return seen;
}

// Qt takes a plain function pointer here, so the handler cannot capture anything and records
// through previous().
void previousMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::lock_guard lock(previous().mutex);
  previous().messages.emplace_back(type, message);
}

// Matches a substring against everything recorded since the process started, so a test should look
// for text that no other test writes.
bool previousSaw(const QString& text) {
  std::lock_guard lock(previous().mutex);
  for (const auto& [type, message] : previous().messages) {
    if (message.contains(text)) return true;
  }
  return false;
}

// The co_return is never reached, but it makes this a coroutine: the exception is then kept in the
// task. Without it the throw would leave the call itself, before detach() had a task to run.
QCoro::Task<> failingWork() {
  throw std::runtime_error("boom in detached work");
  co_return;
}

// The hooks are process-wide and installed once: one journal and log serve every test here.
class DiagnosticErrorHandlersTest : public ::testing::Test {
 protected:
  // Never deleted, because the hooks stay installed after the last test and still refer to the
  // journal, which writes here.
  static AppLog& log() {
    static AppLog* const instance = new AppLog(AppLogOptions{&clock()});
    return *instance;
  }
  static AppDiagnostics& journal() {
    static AppDiagnostics* const instance = [] {
      AppDiagnosticsOptions options;
      options.clock = &clock();
      options.log = &log();
      return new AppDiagnostics(std::move(options));
    }();
    return *instance;
  }
  static FakeClock& clock() {
    static FakeClock instance;
    return instance;
  }

  // The flag keeps a repeated run in the same process from installing everything again. The
  // recording handlers must go in before the hooks; put in afterwards, they would take the hooks'
  // place.
  static void SetUpTestSuite() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    qInstallMessageHandler(previousMessageHandler);
    setUnhandledErrorHandler([](std::exception_ptr error) {
      std::lock_guard lock(previous().mutex);
      previous().errors.push_back(describeException(error));
    });
    installDiagnosticErrorHandlers(journal());
    // A second installation would chain the hooks to themselves.
    installDiagnosticErrorHandlers(journal());
  }

  void SetUp() override { QCoro::waitFor(journal().clear()); QCoro::waitFor(log().clear()); }

  // An event without a result still adds an empty string, so the size is the number of events with
  // that name.
  std::vector<std::string> eventsOf(const char* name) {
    std::vector<std::string> found;
    for (const Json& event : journal().events()) {
      if (event["event"] == name) found.push_back(event.value("result", ""));
    }
    return found;
  }
  std::vector<AppLogEntry> entriesWith(const char* operation) {
    std::vector<AppLogEntry> found;
    for (const auto& entry : log().entries()) {
      if (entry.operation() == operation) found.push_back(entry);
    }
    return found;
  }
};

TEST_F(DiagnosticErrorHandlersTest, AQmlErrorIsAFrameworkErrorAndStillReachesTheConsole) {
  qmlRegisterType<QObject>("Probe", 1, 0, "Thing");
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import Probe\n"
                    "Thing {\n"
                    "  property int broken: undefinedThing + 1\n"
                    "  property int chatty: { console.warn('just saying'); return 1 }\n"
                    "}\n",
                    QUrl("qrc:/probe/Broken.qml"));
  // A binding that throws does not stop creation, so the object exists and the error arrives only
  // as a message.
  std::unique_ptr<QObject> object(component.create());
  ASSERT_TRUE(object) << component.errorString().toStdString();

  // Exactly one event: the console.warn from the second property must not add another.
  EXPECT_THAT(eventsOf("frameworkError"), ::testing::ElementsAre("failed"));
  const auto entries = entriesWith("ui.framework");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level(), LogSeverity::error);
  EXPECT_EQ(entries[0].source(), LogSource::app);
  EXPECT_THAT(entries[0].message().toStdString(),
              HasSubstr("Operation failed: qrc:/probe/Broken.qml:3: ReferenceError: undefinedThing"));
  ASSERT_TRUE(entries[0].stack());
  EXPECT_THAT(entries[0].stack()->toStdString(), HasSubstr("Broken.qml:3"));
  EXPECT_TRUE(previousSaw("ReferenceError: undefinedThing is not defined"));
  // A script's own console.warn only goes on.
  EXPECT_TRUE(previousSaw("just saying"));
}

TEST_F(DiagnosticErrorHandlersTest, CriticalMessagesCountFromAnyThreadAndPlainWarningsDoNot) {
  qWarning("an ordinary warning");
  std::thread worker([] { qCritical("critical on a worker"); });
  worker.join();
  // The previous handler saw it at once, on its own thread; the journal hears of it on the loop.
  EXPECT_TRUE(previousSaw("critical on a worker"));
  EXPECT_TRUE(previousSaw("an ordinary warning"));
  // Nothing has run the event loop since the worker finished, so its line is still waiting and the
  // journal is empty.
  EXPECT_TRUE(eventsOf("frameworkError").empty());
  ASSERT_TRUE(testing::spinUntil([&] { return !eventsOf("frameworkError").empty(); }));
  EXPECT_THAT(eventsOf("frameworkError"), ::testing::ElementsAre("failed"));
  const auto entries = entriesWith("ui.framework");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message(), "Operation failed: critical on a worker");
}

TEST_F(DiagnosticErrorHandlersTest, AFailedDetachedTaskIsAPlatformErrorAndGoesOn) {
  // The task throws without suspending first, so the failure is already recorded when detach()
  // returns and no waiting is needed.
  detach(failingWork());
  EXPECT_THAT(eventsOf("platformError"), ::testing::ElementsAre("failed"));
  const auto entries = entriesWith("runtime.unhandled");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level(), LogSeverity::error);
  EXPECT_EQ(entries[0].source(), LogSource::app);
  EXPECT_EQ(entries[0].message(), "Operation failed: boom in detached work");
  {
    std::lock_guard lock(previous().mutex);
    EXPECT_THAT(previous().errors, ::testing::Contains("boom in detached work"));
  }
  // The journal line is in the log as well, as an essential error.
  bool journalled = false;
  for (const auto& entry : log().entries()) {
    journalled = journalled || entry.message() == "platformError failed";
  }
  EXPECT_TRUE(journalled);
}

}  // namespace
}  // namespace quillmarsh
