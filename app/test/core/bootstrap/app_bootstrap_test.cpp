// The composition root on a real encrypted database and the system keyring (a private Secret
// Service), its endpoints at the local platform's doubles, the media engine a fake.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include <quillmarsh/webrtc/fake_media_engine.h>

#include "../storage/fake_secure_storage.h"
#include "core/app_bootstrap.h"
#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/platform/desktop_power_events.h"
#include "core/storage/app_database.h"
#include "features/auth/presentation/session_controller.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/await_task.h"
#include "quillmarsh/testing/local_platform.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;

// The application side of the channels, remembering which channels have a handler.
class RecordingMessenger final : public BinaryMessenger {
 public:
  // Keeps a reference only, so the wrapped messenger has to outlive this object.
  explicit RecordingMessenger(BinaryMessenger& inner) : inner_(inner) {}
  void send(const std::string& channel, ByteBuffer message, BinaryReply reply) override {
    inner_.send(channel, std::move(message), std::move(reply));
  }
  // An entry tells three cases apart: no entry means that no handler was ever set, true that one
  // is set, and false that an empty handler took it back.
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
    // Noted before the move below, after which the state of `handler` can no longer be relied on.
    handlers[channel] = bool(handler);
    inner_.setMessageHandler(channel, std::move(handler));
  }
  std::map<std::string, bool> handlers;

 private:
  BinaryMessenger& inner_;
};

// Gives each test its own folders, log, journal, platform and channels. The order of the members
// matters: the log and journal take their path from `support`, the journal points to the log, and
// the messenger refers to `channels`, so each is built after what it uses and destroyed before it.
class AppBootstrapTest : public ::testing::Test {
 protected:
  // Builds a new environment on each call, so one test can create two graphs in the same folders.
  // It points into the fixture and is valid only as long as that lives. `makeSecureStorage` is
  // left unset; a test that needs another vault puts its own there.
  AppBootstrapEnvironment environment() {
    QProcessEnvironment variables;
    variables.insert(QStringLiteral("QUILLMARSH_KAZOO_URL"), platform.kazooUrl());
    variables.insert(QStringLiteral("QUILLMARSH_CA_FILE"), platform.caFile());
    AppBootstrapEnvironment environment;
    environment.messenger = &messenger;
    environment.settings.supportFolder = support.path();
    environment.settings.environment = variables;
    environment.supportFolder = support.path();
    environment.temporaryFolder = temporary.path();
    environment.makeMediaEngine = [] { return std::make_unique<webrtc::FakeMediaEngine>(); };
    environment.log = &log;
    environment.diagnostics = &journal;
    return environment;
  }

  // Counts only the warnings logged under the operation "app_bootstrap.create", so other entries,
  // such as the disk warnings a test writes itself, do not change the result.
  int warnings() {
    int count = 0;
    for (const AppLogEntry& entry : log.entries()) {
      if (entry.operation() == QStringLiteral("app_bootstrap.create") &&
          entry.level() == LogSeverity::warning)
        ++count;
    }
    return count;
  }

  // Answers the failure's text, or an empty string when the creation succeeds, so callers check
  // for a non-empty result. The environment is taken by value, which leaves the caller's copy
  // intact. An exception of neither type caught here goes on to the test.
  std::string failureOf(AppBootstrapEnvironment environment) {
    try {
      awaitTask(AppBootstrap::create(std::move(environment)));
    } catch (const AppSettingsException& failure) {
      return failure.message().toStdString();
    } catch (const std::exception& failure) {
      return failure.what();
    }
    return {};
  }

  QTemporaryDir support;
  QTemporaryDir temporary;
  AppLog log{AppLogOptions{.supportFolder = support.path()}};
  AppDiagnostics journal{AppDiagnosticsOptions{.supportFolder = support.path(), .log = &log}};
  testing::LocalPlatform platform;
  // Queued rather than called directly, so replies and handlers need a turning event loop, which
  // the tests give them while they await a task.
  InProcessMessengerPair channels{[](std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  }};
  RecordingMessenger messenger{channels.application()};
};

TEST_F(AppBootstrapTest, BuildsTheGraphOnTheRealDatabaseAndDisposesItOnce) {
  std::shared_ptr<AppBootstrap> app = awaitTask(AppBootstrap::create(environment()));
  ASSERT_NE(app->sessionController(), nullptr);
  EXPECT_EQ(app->sessionController()->status(), SessionStatus::signedOut);
  EXPECT_NE(app->database(), nullptr);
  EXPECT_TRUE(QFile::exists(support.filePath(QString::fromLatin1(kDatabaseFileName))));
  // Looking up a channel without an entry inserts false, so a handler that was never set fails
  // this check instead of throwing.
  EXPECT_TRUE(messenger.handlers[MethodChannelDesktopPowerEventSource::kChannelName]);
  EXPECT_EQ(app->settings().kazooUrl, platform.kazooUrl());

  awaitTask(app->dispose());
  EXPECT_TRUE(app->disposed());
  EXPECT_TRUE(app->sessionController()->disposed());
  // The entry was true above, so false here means that the disposal itself took the handler back.
  EXPECT_FALSE(messenger.handlers[MethodChannelDesktopPowerEventSource::kChannelName]);
  awaitTask(app->dispose());  // a second call does nothing
  EXPECT_EQ(warnings(), 0);
}

TEST_F(AppBootstrapTest, RepeatsCountedJustBeforeTheEndReachTheFilesWithTheirCounts) {
  awaitTask(log.start());
  std::shared_ptr<AppBootstrap> app = awaitTask(AppBootstrap::create(environment()));
  // All within the last window: the first of each is written, the rest only counted.
  for (int i = 0; i < 3; ++i) {
    log.write(LogSeverity::warning, LogSource::storage, QStringLiteral("Disk nearly full"),
              {.operation = QStringLiteral("storage_probe.check")});
  }
  // Of the four probes one is written and three are counted, hence "3 additional occurrences"
  // below; of the three disk warnings one is written and two are counted, hence "2 more times".
  for (int i = 0; i < 4; ++i) {
    log.writeNetworkProbe(QStringLiteral("stun-timeout"), QStringLiteral("STUN binding timed out"));
  }
  // Nothing else ends the counting window here, so the counts can reach the files only through the
  // disposal, and the files are read after it.
  awaitTask(app->dispose());

  // What the files hold once the disposal has ended, as the next run reads them, and that run's
  // "Save logs" export, which carries the log's report.
  const auto counted = [](const std::vector<QString>& messages) {
    // Only the start and the end are compared, because the text after "since " depends on when the
    // test runs.
    const auto has = [&](const QString& start, const QString& end) {
      return std::any_of(messages.begin(), messages.end(), [&](const QString& message) {
        return message.startsWith(start) && message.endsWith(end);
      });
    };
    return has(QStringLiteral("Repeated 2 more times since "),
               QStringLiteral(": Disk nearly full")) &&
           has(QStringLiteral("Repeated network probe failure: 3 additional occurrences since "),
               QStringLiteral(". First sample: STUN binding timed out"));
  };
  QFile timeline(support.filePath(QStringLiteral("diagnostics/troubleshooting/timeline-0.jsonl")));
  ASSERT_TRUE(timeline.open(QIODevice::ReadOnly));
  std::vector<QString> saved;
  // Every line is one JSON object. The split leaves an empty piece after the last line break,
  // which is skipped because it is no JSON; an entry without a message becomes an empty string and
  // matches nothing.
  for (const QByteArray& line : timeline.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    saved.push_back(QString::fromStdString(parseJson(line.toStdString()).value("message", "")));
  }
  EXPECT_TRUE(counted(saved)) << timeline.fileName().toStdString();

  // A second log on the same folder stands for the next run: it has none of the first log's
  // memory, so what it reports must have come from the files.
  AppLog next{AppLogOptions{.supportFolder = support.path()}};
  awaitTask(next.start());
  // Held in a named object because the loop below runs over a part of it, which must not belong to
  // a temporary that is already gone.
  const Json report = next.report();
  std::vector<QString> exported;
  for (const Json& entry : report["entries"]) {
    exported.push_back(QString::fromStdString(entry.value("message", "")));
  }
  EXPECT_TRUE(counted(exported));
}

TEST_F(AppBootstrapTest, TheSpeakerIsChosenOnTheGraphsEngineWhileTheGraphLives) {
  auto engine = std::make_unique<webrtc::FakeMediaEngine>();
  // The graph will own the engine, so a plain pointer is kept to look into it; it is valid only
  // while the graph lives.
  webrtc::FakeMediaEngine* fake = engine.get();
  fake->setDevices(
      {{.deviceId = "mic-1", .groupId = "", .kind = "audioinput", .label = "Microphone"},
       {.deviceId = "speaker-2", .groupId = "", .kind = "audiooutput", .label = "Speaker"}});
  AppBootstrapEnvironment made = environment();
  // Captured by reference, as a `std::function` must be copyable and a `unique_ptr` is not. The
  // engine can be handed out once; a second call would return null.
  made.makeMediaEngine = [&engine] { return std::move(engine); };
  std::shared_ptr<AppBootstrap> app = awaitTask(AppBootstrap::create(std::move(made)));
  // The output is one shared instance that outlives the graph, which is why the test also checks
  // what it does afterwards.
  WindowsAudioOutput& output = WindowsAudioOutput::instance();
  awaitTask(output.select("speaker-2", {.force = true}));
  EXPECT_EQ(output.lastSelected(), std::optional<std::string>("speaker-2"));
  ASSERT_FALSE(fake->outputSelections().empty());
  EXPECT_EQ(fake->outputSelections().back(), "speaker-2");

  awaitTask(app->dispose());
  // From here on `fake` points to an engine that is gone and must not be used.
  app.reset();
  // The engine has gone with the graph: no selection may reach it.
  EXPECT_THROW(awaitTask(output.select("speaker-2", {.force = true})), webrtc::MediaEngineError);
}

TEST_F(AppBootstrapTest, AFailingInitializeLeavesNoOpenDatabaseAndNoPowerHandler) {
  // A folder where the database file belongs: it cannot be opened, for a reason other than a
  // key that no longer fits (a file under another key is set aside instead).
  const QString broken = support.filePath(QString::fromLatin1(kDatabaseFileName));
  ASSERT_TRUE(QDir().mkpath(broken));
  EXPECT_FALSE(failureOf(environment()).empty());
  EXPECT_EQ(warnings(), 1);
  // No power handler is left: none was set, or the one set was taken back.
  const auto power = messenger.handlers.find(MethodChannelDesktopPowerEventSource::kChannelName);
  // Searched with `find`, which adds no entry, so a handler that was never set can be told from
  // one that was taken back; both are accepted here.
  EXPECT_TRUE(power == messenger.handlers.end() || !power->second);
  // Closed: the file can be replaced and a new attempt opens a fresh database.
  ASSERT_TRUE(QDir(broken).removeRecursively());
  // Uses the same support folder as the failed attempt, so anything that attempt still held open
  // would be in its way.
  std::shared_ptr<AppBootstrap> app = awaitTask(AppBootstrap::create(environment()));
  awaitTask(app->dispose());
}

TEST_F(AppBootstrapTest, AVaultFailureDisposesNothing) {
  auto storage = std::make_shared<testing::FakeSecureStorage>();
  // Ignores both arguments and so fails every operation the storage asks it about, whichever key
  // is used.
  storage->failWhen = [](const QString&, const QString&) {
    return std::optional<testing::FakeSecureStorage::Failure>(
        {QStringLiteral("locked"), QStringLiteral("The keyring is locked.")});
  };
  AppBootstrapEnvironment failing = environment();
  failing.makeSecureStorage = [storage] { return storage; };
  EXPECT_FALSE(failureOf(failing).empty());
  EXPECT_EQ(warnings(), 1);
  // The vault is needed before the database: when it fails, not even the database file has been
  // made.
  EXPECT_FALSE(QFile::exists(support.filePath(QString::fromLatin1(kDatabaseFileName))));
  // Stricter than a handler taken back: no entry at all means that the creation never got as far
  // as setting one.
  EXPECT_FALSE(messenger.handlers.count(MethodChannelDesktopPowerEventSource::kChannelName));
}

TEST_F(AppBootstrapTest, AMalformedSettingsFileFailsWithItsSentence) {
  QFile file(support.filePath(QStringLiteral("endpoints.json")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The object breaks off after the colon, so the file exists and can be read but is not valid
  // JSON.
  file.write("{\"kazooUrl\": ");
  // Closed before the creation starts, so that the buffered text is on disk when the settings are
  // read.
  file.close();
  const std::string sentence = failureOf(environment());
  // Only the file's name is required in the message, so its wording may change as long as it still
  // tells the user which file to look at.
  EXPECT_NE(sentence.find("endpoints.json"), std::string::npos) << sentence;
  EXPECT_EQ(warnings(), 1);
  EXPECT_FALSE(messenger.handlers.count(MethodChannelDesktopPowerEventSource::kChannelName));
}

}  // namespace
}  // namespace quillmarsh
