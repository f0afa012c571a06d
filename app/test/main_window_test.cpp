// The entry routine and the bootstrap screen on the offscreen platform: the window's start-up
// options, the loading and failure views, "Try again", and results that arrive too late.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <deque>
#include <memory>
#include <stdexcept>

#include "bootstrap_app.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/platform/external_dial_coordinator.h"
#include "core/platform/live_call_guard.h"
#include "local_platform_app_support.h"
#include "main.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/local_platform.h"
#include "quillmarsh/testing/notify_spies.h"
#include "quillmarsh/testing/test_application.h"
#include "quillmarsh/webrtc/fake_media_engine.h"
#include "core/storage/fake_secure_storage.h"
#include "features/auth/presentation/session_controller.h"

Q_IMPORT_QML_PLUGIN(QuillmarshPlugin)

namespace quillmarsh {
namespace {

using testing::spinUntil;

// A built application as a test sees it: nothing inside, its disposals counted.
// A held disposal waits for the test to settle it, as the database's close waits for its worker.
class StandInBootstrap final : public AppBootstrap {
 public:
  StandInBootstrap(int* disposals, std::shared_ptr<Completer<>> hold)
      : disposals_(disposals), hold_(std::move(hold)) {}
  QCoro::Task<> dispose() override {
    ++*disposals_;
    if (hold_) co_await hold_->task();
    co_await AppBootstrap::dispose();
  }

 private:
  int* disposals_;
  std::shared_ptr<Completer<>> hold_;
};

// Each attempt of the bootstrap waits on a completer of its own, which the test settles.
struct ScriptedFactory {
  std::deque<std::shared_ptr<Completer<std::shared_ptr<AppBootstrap>>>> attempts;
  int disposals = 0;
  std::shared_ptr<Completer<>> holdDisposal;

  BootstrapController::Factory factory() {
    return [this] {
      auto attempt = std::make_shared<Completer<std::shared_ptr<AppBootstrap>>>();
      attempts.push_back(attempt);
      return attempt->task();
    };
  }
  void succeed(std::size_t attempt) {
    attempts.at(attempt)->complete(std::make_shared<StandInBootstrap>(&disposals, holdDisposal));
  }
  void fail(std::size_t attempt, const char* sentence) {
    attempts.at(attempt)->completeError(std::runtime_error(sentence));
  }
  // An attempt a test left waiting would keep the bootstrap's coroutine suspended for good.
  void failWaiting() {
    for (const auto& attempt : attempts) {
      if (!attempt->isCompleted()) attempt->completeError(std::runtime_error("the test ended"));
    }
    if (holdDisposal && !holdDisposal->isCompleted()) holdDisposal->complete();
  }
};

class BootstrapAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    run(/*startDiagnostics=*/false);
  }

  void TearDown() override {
    // Nothing left waiting: the attempts the test did not settle fail, the window's start-up and
    // the phone-link drain get their answers, and the engine's end disposes what was built.
    script.failWaiting();
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
    engine.reset();
    spinUntil([] { return false; }, std::chrono::milliseconds(50));
  }

  void run(bool startDiagnostics) {
    engine = std::make_unique<QQmlApplicationEngine>();
    running = runApplication(*engine, channels.application(),
                             {.bootstrapFactory = script.factory(),
                              .startDiagnostics = startDiagnostics,
                              .log = &log,
                              .journal = &journal});
    ASSERT_NE(running.window, nullptr);
  }

  QQuickItem* item(const char* name) const {
    return running.window->findChild<QQuickItem*>(QString::fromLatin1(name));
  }
  // Views the screen replaced may wait for their deferred deletion: any visible one counts.
  bool shown(const char* name) const {
    for (QQuickItem* found : running.window->findChildren<QQuickItem*>(QString::fromLatin1(name))) {
      if (found->isVisible()) return true;
    }
    return false;
  }
  int bootstrapRecords(const char* result) const {
    int count = 0;
    for (const Json& event : journal.events()) {
      if (event.value("event", "") == "bootstrap" && event.value("result", "") == result) ++count;
    }
    return count;
  }
  std::vector<AppLogEntry> entriesOf(const QString& operation) {
    std::vector<AppLogEntry> found;
    for (const AppLogEntry& entry : log.entries()) {
      if (entry.operation() == operation) found.push_back(entry);
    }
    return found;
  }

  QTemporaryDir folder;
  AppLog log{AppLogOptions{.supportFolder = folder.path()}};
  AppDiagnostics journal{AppDiagnosticsOptions{.supportFolder = folder.path(), .log = &log}};
  InProcessMessengerPair channels{[](std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  }};
  ScriptedFactory script;
  std::unique_ptr<QQmlApplicationEngine> engine;
  RunningApplication running;
};

TEST_F(BootstrapAppTest, TheWindowTakesItsStartUpOptionsAndIsShownOnTheLoadingView) {
  QQuickWindow* window = running.window;
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  EXPECT_EQ(window->title(), QStringLiteral("Quillmarsh"));
  EXPECT_EQ(window->size(), QSize(1280, 910));
  EXPECT_EQ(window->minimumSize(), QSize(980, 680));
  EXPECT_TRUE(window->flags().testFlag(Qt::FramelessWindowHint));
  EXPECT_EQ(window->color(), QColor(0x0B, 0x14, 0x18));
  EXPECT_TRUE(shown("bootstrap-loading"));
  EXPECT_TRUE(shown("titleBar"));
  EXPECT_EQ(item("titleBar")->width(), window->contentItem()->width());
  EXPECT_FALSE(shown("phone-link-banner"));
  EXPECT_EQ(script.attempts.size(), 1u);
  EXPECT_EQ(bootstrapRecords("started"), 1);
}

TEST_F(BootstrapAppTest, ClosingTheWindowDuringStartUpHidesItAndTheBootstrapGoesOn) {
  QQuickWindow* window = running.window;
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  window->close();
  EXPECT_FALSE(window->isVisible());
  script.succeed(0);
  EXPECT_TRUE(spinUntil([&] { return running.bootstrap->ready(); }));
  EXPECT_TRUE(spinUntil([&] { return item("softphone-app") != nullptr; }));
}

TEST_F(BootstrapAppTest, AFailureShowsItsTextAndTryAgainStartsANewAttemptOnTheLoadingView) {
  ASSERT_TRUE(spinUntil([&] { return running.window->isVisible(); }));
  script.fail(0, "The database encryption key is missing.");
  ASSERT_TRUE(spinUntil([&] { return shown("bootstrap-failure"); }));
  EXPECT_FALSE(shown("bootstrap-loading"));
  EXPECT_EQ(item("bootstrap-error-message")->property("text").toString(),
            QStringLiteral("The database encryption key is missing."));
  EXPECT_EQ(bootstrapRecords("failed"), 1);
  const auto errors = entriesOf(QStringLiteral("bootstrap_app._startBootstrap"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.front().level(), LogSeverity::error);

  QQuickItem* retry = item("bootstrap-retry");
  ASSERT_NE(retry, nullptr);
  QTest::mouseClick(running.window, Qt::LeftButton, {},
                    retry->mapToScene(QPointF(retry->width() / 2, retry->height() / 2)).toPoint());
  ASSERT_TRUE(spinUntil([&] { return script.attempts.size() == 2; }));
  EXPECT_EQ(bootstrapRecords("started"), 2);
  EXPECT_TRUE(spinUntil([&] { return shown("bootstrap-loading"); }));
  EXPECT_FALSE(shown("bootstrap-failure"));

  script.succeed(1);
  ASSERT_TRUE(spinUntil([&] { return item("softphone-app") != nullptr; }));
  EXPECT_EQ(bootstrapRecords("succeeded"), 1);
  EXPECT_FALSE(shown("startup-shell"));
  EXPECT_EQ(script.disposals, 0);
}

// A failure and its retry change the attempt only; the built application comes with its result.
TEST_F(BootstrapAppTest, TheAttemptAndItsResultAreAnnouncedApart) {
  testing::NotifySpies spies(running.bootstrap);
  ASSERT_EQ(spies.all(), (QStringList{"attemptChanged", "resultChanged"}));
  script.fail(0, "The database encryption key is missing.");
  ASSERT_TRUE(spinUntil([&] { return running.bootstrap->failed(); }));
  EXPECT_EQ(spies.fired(), QStringList{"attemptChanged"});
  spies.clear();
  running.bootstrap->start();
  EXPECT_EQ(spies.fired(), QStringList{"attemptChanged"});
  spies.clear();
  script.succeed(1);
  ASSERT_TRUE(spinUntil([&] { return running.bootstrap->ready(); }));
  EXPECT_EQ(spies.fired(), (QStringList{"attemptChanged", "resultChanged"}));
  EXPECT_EQ(spies.count("resultChanged"), 1);
}

TEST_F(BootstrapAppTest, AResultThatArrivesAfterANewerAttemptStartedIsDisposed) {
  running.bootstrap->start();
  ASSERT_EQ(script.attempts.size(), 2u);
  script.succeed(0);
  EXPECT_TRUE(spinUntil([&] { return script.disposals == 1; }));
  EXPECT_FALSE(running.bootstrap->ready());
  EXPECT_TRUE(shown("bootstrap-loading"));
  // An error of the older attempt is only logged and journalled.
  running.bootstrap->start();
  script.fail(1, "too late");
  QCoreApplication::processEvents();
  EXPECT_FALSE(running.bootstrap->failed());
  EXPECT_EQ(bootstrapRecords("failed"), 1);
  script.succeed(2);
  EXPECT_TRUE(spinUntil([&] { return running.bootstrap->ready(); }));
  EXPECT_EQ(script.disposals, 1);
}

TEST_F(BootstrapAppTest, AResultThatArrivesAfterTheScreenWasDisposedIsDisposed) {
  BootstrapController* bootstrap = running.bootstrap;
  bootstrap->dispose();
  script.succeed(0);
  EXPECT_TRUE(spinUntil([&] { return script.disposals == 1; }));
  EXPECT_FALSE(bootstrap->ready());
  // A stored result is disposed with the screen too.
  engine.reset();
  script.attempts.clear();
  run(false);
  script.succeed(0);
  ASSERT_TRUE(spinUntil([&] { return running.bootstrap->ready(); }));
  running.bootstrap->dispose();
  EXPECT_TRUE(spinUntil([&] { return script.disposals == 2; }));
}

// The program's end turns the event loop until the disposal is done, and no longer than its limit.
TEST_F(BootstrapAppTest, TheEndWaitsForTheDisposalToFinishWithinItsLimit) {
  script.holdDisposal = std::make_shared<Completer<>>();
  script.succeed(0);
  ASSERT_TRUE(spinUntil([&] { return running.bootstrap->ready(); }));
  QTimer::singleShot(100, [hold = script.holdDisposal] { hold->complete(); });
  EXPECT_TRUE(running.bootstrap->finishDisposal(std::chrono::seconds(20)));
  EXPECT_TRUE(script.holdDisposal->isCompleted());
  EXPECT_FALSE(running.bootstrap->busy());
  EXPECT_EQ(script.disposals, 1);
  // Nothing left to wait for: at once.
  EXPECT_TRUE(running.bootstrap->finishDisposal(std::chrono::seconds(20)));

  // A disposal that never ends, and an attempt that never settles, give up at the limit.
  engine.reset();
  script.attempts.clear();
  script.holdDisposal = std::make_shared<Completer<>>();
  run(false);
  script.succeed(0);
  ASSERT_TRUE(spinUntil([&] { return running.bootstrap->ready(); }));
  running.bootstrap->start();  // a newer attempt, left waiting
  EXPECT_FALSE(running.bootstrap->finishDisposal(std::chrono::milliseconds(200)));
  EXPECT_TRUE(running.bootstrap->busy());
  script.holdDisposal->complete();
  script.failWaiting();
  EXPECT_TRUE(spinUntil([&] { return !running.bootstrap->busy(); }));
}

TEST_F(BootstrapAppTest, APhoneLinkDuringStartUpShowsInTheBannerAboveTheLoadingView) {
  running.coordinator->receive(QStringLiteral("link-1"), QStringLiteral("tel:100"),
                               Clock::system().now());
  ASSERT_TRUE(spinUntil([&] { return shown("phone-link-banner"); }));
  EXPECT_EQ(item("phone-link-banner-text")->property("text").toString(),
            QStringLiteral("100 — Sign in to call."));
  EXPECT_TRUE(shown("bootstrap-loading"));
}

TEST_F(BootstrapAppTest, TheBannerTellsTheLinksStateAndItsButtons) {
  ExternalDialCoordinator& coordinator = *running.coordinator;
  coordinator.updateSession(QStringLiteral("acc/u"), false, QStringLiteral("demo.example"),
                            /*registered=*/false, /*signedIn=*/true);
  coordinator.receive(QStringLiteral("link-1"), QStringLiteral("tel:100"), Clock::system().now());
  ASSERT_TRUE(spinUntil([&] { return shown("phone-link-banner"); }));
  auto text = [&] { return item("phone-link-banner-text")->property("text").toString(); };
  EXPECT_EQ(text(), QStringLiteral("100 — Waiting for the phone to connect…"));
  EXPECT_FALSE(shown("phone-link-call"));
  EXPECT_EQ(item("phone-link-dismiss")->property("text").toString(), QStringLiteral("Cancel"));

  // A link received more than 60 s ago is expired at once: "Call", not enabled without a dialer.
  coordinator.cancel();
  coordinator.receive(QStringLiteral("link-2"), QStringLiteral("tel:200"),
                      Clock::system().now() - std::chrono::seconds(61));
  ASSERT_TRUE(spinUntil([&] { return coordinator.pendingExpired(); }));
  EXPECT_TRUE(spinUntil([&] {
    return text() == QStringLiteral("200 — Automatic dialing expired. Select Call when ready.");
  }));
  EXPECT_TRUE(shown("phone-link-call"));
  EXPECT_FALSE(item("phone-link-call")->isEnabled());

  // A refusal without a pending link: "Dismiss" clears it.
  coordinator.cancel();
  coordinator.receive(QStringLiteral("link-3"), QStringLiteral("mailto:ada@example.com"),
                      Clock::system().now());
  ASSERT_TRUE(spinUntil([&] { return !coordinator.messageText().isEmpty(); }));
  EXPECT_TRUE(spinUntil([&] { return text() == coordinator.messageText(); }));
  QQuickItem* dismiss = item("phone-link-dismiss");
  EXPECT_EQ(dismiss->property("text").toString(), QStringLiteral("Dismiss"));
  QTest::mouseClick(running.window, Qt::LeftButton, {},
                    dismiss->mapToScene(QPointF(dismiss->width() / 2, dismiss->height() / 2))
                        .toPoint());
  EXPECT_TRUE(spinUntil([&] { return !shown("phone-link-banner"); }));
}

// A later start of the program given a malformed link cannot hand it over: the running window
// says so in its bar.
TEST_F(BootstrapAppTest, AMalformedLinkOfALaterStartIsShownInTheBanner) {
  running.coordinator->reportMalformedLink();
  ASSERT_TRUE(spinUntil([&] { return shown("phone-link-banner"); }));
  EXPECT_EQ(item("phone-link-banner-text")->property("text").toString(),
            QStringLiteral("The phone link is malformed. Use the dialer instead."));
  EXPECT_EQ(item("phone-link-dismiss")->property("text").toString(), QStringLiteral("Dismiss"));
}

// Quitting would end the call in progress: the window asks, "Keep call" holds the keys and is
// what Return and Escape answer; "End call and quit" ends the calls, then quits. Without a call
// the quit goes ahead at once, as before.
TEST_F(BootstrapAppTest, QuittingWithACallInProgressAsksFirstAndKeepsTheCallByDefault) {
  QQuickWindow* window = running.window;
  ASSERT_TRUE(spinUntil([&] { return window->isVisible(); }));
  LiveCallGuard& guard = *running.callGuard;
  bool live = false;
  int ended = 0;
  auto endGate = std::make_shared<Completer<>>();
  guard.setCalls({.inProgress = [&] { return live; },
                  .end = [&, endGate]() -> QCoro::Task<> {
                    ++ended;
                    co_await endGate->task();
                  }});
  int quits = 0;
  const auto quit = [&] { guard.request(LiveCallGuard::Ending::quit, [&] { ++quits; }); };

  quit();
  EXPECT_EQ(quits, 1) << "no call: no question";
  EXPECT_FALSE(shown("live-call-prompt-question"));

  live = true;
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
    quit();
    ASSERT_TRUE(spinUntil([&] { return shown("live-call-prompt-question"); }));
    EXPECT_EQ(item("live-call-prompt-question")->property("text").toString(),
              QStringLiteral("A call is in progress. End it and quit?"));
    EXPECT_EQ(item("live-call-prompt-end")->property("text").toString(),
              QStringLiteral("End call and quit"));
    QQuickItem* keep = item("live-call-prompt-keep");
    EXPECT_EQ(keep->property("text").toString(), QStringLiteral("Keep call"));
    ASSERT_TRUE(spinUntil([&] { return keep->hasActiveFocus(); })) << "the default holds the keys";
    QTest::keyClick(window, key);
    EXPECT_TRUE(spinUntil([&] { return !shown("live-call-prompt-question"); }));
    EXPECT_FALSE(guard.asking());
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(ended, 0);
  }

  // Signing out asks its own question.
  int signOuts = 0;
  guard.request(LiveCallGuard::Ending::signOut, [&] { ++signOuts; });
  ASSERT_TRUE(spinUntil([&] { return shown("live-call-prompt-question"); }));
  EXPECT_EQ(item("live-call-prompt-question")->property("text").toString(),
            QStringLiteral("A call is in progress. End it and sign out?"));
  EXPECT_EQ(item("live-call-prompt-end")->property("text").toString(),
            QStringLiteral("End call and sign out"));
  QQuickItem* endSignOut = item("live-call-prompt-end");
  QTest::mouseClick(window, Qt::LeftButton, {},
                    endSignOut->mapToScene(QPointF(endSignOut->width() / 2, endSignOut->height() / 2))
                        .toPoint());
  EXPECT_TRUE(spinUntil([&] { return signOuts == 1; }));
  EXPECT_EQ(ended, 0) << "signing out ends the calls itself";

  // "End call and quit": the calls end first, then the program quits.
  quit();
  ASSERT_TRUE(spinUntil([&] { return shown("live-call-prompt-end"); }));
  QQuickItem* end = item("live-call-prompt-end");
  QTest::mouseClick(window, Qt::LeftButton, {},
                    end->mapToScene(QPointF(end->width() / 2, end->height() / 2)).toPoint());
  EXPECT_TRUE(spinUntil([&] { return ended == 1; }));
  EXPECT_EQ(quits, 1) << "not before the calls have ended";
  endGate->complete();
  EXPECT_TRUE(spinUntil([&] { return quits == 2; }));
  EXPECT_FALSE(shown("live-call-prompt-question"));
}

// The real bootstrap against the local platform (an in-memory keyring, a fake media engine): the
// sign-in screen first, and the signed-in window once the session controller signs in.
TEST(SoftphoneAppTest, TheRealBootstrapShowsSignInAndSignedInTheMainWindow) {
  QTemporaryDir folder;
  AppLog log{AppLogOptions{.supportFolder = folder.path()}};
  AppDiagnostics journal{AppDiagnosticsOptions{.supportFolder = folder.path(), .log = &log}};
  quillmarsh::testing::LocalPlatform platform;
  InProcessMessengerPair channels{[](std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  }};
  auto storage = std::make_shared<quillmarsh::testing::FakeSecureStorage>();
  BinaryMessenger* messenger = &channels.application();
  QQmlApplicationEngine engine;
  const RunningApplication running = runApplication(
      engine, channels.application(),
      {.bootstrapFactory =
           [&, messenger] {
             QProcessEnvironment variables;
             variables.insert(QStringLiteral("QUILLMARSH_KAZOO_URL"), platform.kazooUrl());
             variables.insert(QStringLiteral("QUILLMARSH_CA_FILE"), platform.caFile());
             AppBootstrapEnvironment environment = testing::localPlatformEnvironment(
                 messenger, folder.path(), variables, &log, &journal);
             environment.makeSecureStorage = [storage] { return storage; };
             return AppBootstrap::create(std::move(environment));
           },
       .startDiagnostics = false,
       .log = &log,
       .journal = &journal});
  ASSERT_NE(running.window, nullptr);
  auto shown = [&](const char* name) {
    for (QQuickItem* found :
         running.window->findChildren<QQuickItem*>(QString::fromLatin1(name))) {
      if (found->isVisible()) return true;
    }
    return false;
  };
  ASSERT_TRUE(spinUntil([&] { return running.bootstrap->ready(); }, std::chrono::seconds(20)))
      << running.bootstrap->errorMessage().toStdString();
  ASSERT_TRUE(spinUntil([&] { return shown("login-desktop"); }));
  SessionController* session = running.bootstrap->sessionController();
  bool signedIn = false;
  detach(testing::signInAsAda(session, &signedIn));
  ASSERT_TRUE(spinUntil([&] { return signedIn; }, std::chrono::seconds(20)));
  EXPECT_TRUE(spinUntil([&] { return shown("softphone-desktop"); }));
  // The sign-in screen goes once it has faded out, and its picture with it.
  EXPECT_TRUE(spinUntil([&] {
    return running.window->findChildren<QQuickItem*>(QStringLiteral("login-desktop")).isEmpty();
  }));
  // As the program ends: the session and the database are closed, and the graph that held them
  // is gone, before the process goes.
  const QPointer<SessionController> held(session);
  EXPECT_TRUE(running.bootstrap->finishDisposal(std::chrono::seconds(20)));
  EXPECT_TRUE(held.isNull());
  spinUntil([] { return false; }, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace quillmarsh
