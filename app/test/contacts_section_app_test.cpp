// The contacts section in the whole application: the real bootstrap against the local platform
// with the demo company's cloud directory, signed in as the seeded "ada"; the section shows the
// account's company directory and, from its source control, the cloud directory.
#include <gtest/gtest.h>

#include <functional>

#include <QCoreApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "bootstrap_app.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/storage/fake_secure_storage.h"
#include "features/auth/presentation/session_controller.h"
#include "local_platform_app_support.h"
#include "main.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/engine/in_process_messenger.h"
#include "quillmarsh/testing/local_platform.h"
#include "quillmarsh/testing/test_application.h"
#include "quillmarsh/webrtc/fake_media_engine.h"

// Drives one run of the application inside the test process, from runApplication through start-up,
// sign-in and a change of section to disposal. The QML module is linked in statically, so its
// plugin has to be imported here before the engine can load the root view. Each step is started by
// a call and then awaited with spinUntil, because its effect arrives later through the event loop.
// What the user would see is checked by object name in the window's visual tree.
Q_IMPORT_QML_PLUGIN(QuillmarshPlugin)

namespace quillmarsh {
namespace {

using testing::spinUntil;

TEST(ContactsSectionAppTest, AdaReachesTheCompanyDirectoryAndTheCloudDirectory) {
  QTemporaryDir folder;
  // The journal keeps a pointer to the log, so the log is declared first and destroyed after it.
  AppLog log{AppLogOptions{.supportFolder = folder.path()}};
  AppDiagnostics journal{AppDiagnosticsOptions{.supportFolder = folder.path(), .log = &log}};
  quillmarsh::testing::LocalPlatform platform(
      quillmarsh::testing::LocalPlatformOptions{.seedDirectory = true});
  // Tasks are posted to the application's event loop, so they run only once it turns and not
  // inside the sender's call.
  InProcessMessengerPair channels{[](std::function<void()> task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
  }};
  auto storage = std::make_shared<quillmarsh::testing::FakeSecureStorage>();
  BinaryMessenger* messenger = &channels.application();
  // Declared after the messenger, log and journal, so it is destroyed before them: the objects
  // runApplication parents to the engine still use all three.
  QQmlApplicationEngine engine;
  const RunningApplication running = runApplication(
      engine, channels.application(),
      {.bootstrapFactory =
           [&, messenger] {
             // What local_platform prints for a program started against it.
             QProcessEnvironment variables;
             // These go into a local QProcessEnvironment, so the test process's own variables stay
             // unchanged.
             variables.insert(QStringLiteral("QUILLMARSH_KAZOO_URL"), platform.kazooUrl());
             variables.insert(QStringLiteral("QUILLMARSH_CLOUD_ORIGIN"), platform.origin());
             variables.insert(QStringLiteral("QUILLMARSH_FUNCTIONS_URL"), platform.functionsUrl());
             variables.insert(QStringLiteral("QUILLMARSH_CLOUD_PROJECT"),
                              platform.options().projectId);
             variables.insert(QStringLiteral("QUILLMARSH_CLOUD_API_KEY"),
                              platform.options().apiKey);
             variables.insert(QStringLiteral("QUILLMARSH_CA_FILE"), platform.caFile());
             AppBootstrapEnvironment environment = testing::localPlatformEnvironment(
                 messenger, folder.path(), variables, &log, &journal);
             // Every call hands out the same storage, so whatever is written through one handle is
             // there for the next.
             environment.makeSecureStorage = [storage] { return storage; };
             return AppBootstrap::create(std::move(environment));
           },
       .startDiagnostics = false,
       .log = &log,
       .journal = &journal});
  // Null when the root view failed to load or is no window; the walk below needs its content item.
  ASSERT_NE(running.window, nullptr);
  // Views make their delegates without a QObject parent: walk the visual tree.
  auto startsWith = [&](const QString& prefix) -> QQuickItem* {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
      // A hidden item ends the walk for its whole subtree, so a match is an item whose ancestors
      // are visible too.
      if (!at->isVisible()) return nullptr;
      if (at->objectName().startsWith(prefix)) return at;
      for (QQuickItem* child : at->childItems())
        if (QQuickItem* found = walk(child)) return found;
      return nullptr;
    };
    return walk(running.window->contentItem());
  };
  // Takes the first visible item with the prefix and keeps it only when the whole name is equal.
  // Parents are met before children, so a container is found ahead of rows whose names extend its
  // own.
  auto find = [&](const QString& name) -> QQuickItem* {
    QQuickItem* found = startsWith(name);
    return found && found->objectName() == name ? found : nullptr;
  };
  ASSERT_TRUE(spinUntil([&] { return running.bootstrap->ready(); }, std::chrono::seconds(20)))
      << running.bootstrap->errorMessage().toStdString();
  SessionController* session = running.bootstrap->sessionController();
  bool signedIn = false;
  detach(testing::signInAsAda(session, &signedIn));
  ASSERT_TRUE(spinUntil([&] { return signedIn; }, std::chrono::seconds(20)));
  // The flag tells only that the sign-in finished; the screen follows in its own time, so it is
  // awaited separately.
  ASSERT_TRUE(spinUntil([&] { return startsWith("softphone-desktop") != nullptr; }));

  QObject* desktop = running.window->findChild<QObject*>(QStringLiteral("softphoneDesktopState"));
  ASSERT_NE(desktop, nullptr);
  // Called by name, so a renamed method or another argument type shows up only as the wait below
  // running out.
  QMetaObject::invokeMethod(desktop, "selectSection", Q_ARG(int, 1));
  ASSERT_TRUE(spinUntil([&] { return find("contacts") != nullptr; }));
  // An expectation and not an assertion, so the cloud half still runs when this one fails.
  EXPECT_TRUE(
      spinUntil([&] { return startsWith("contact-u-") != nullptr; }, std::chrono::seconds(20)))
      << "the account's users in the company directory";

  // The cloud source, through the section's own model.
  QObject* contacts = find("contacts");
  QObject* model = contacts->property("model").value<QObject*>();
  ASSERT_NE(model, nullptr);
  QMetaObject::invokeMethod(model, "setSource", Q_ARG(bool, true));
  EXPECT_TRUE(spinUntil([&] { return startsWith("cloud-group-suppliers") != nullptr; },
                        std::chrono::seconds(20)))
      << "the demo company's groups";
  EXPECT_TRUE(spinUntil([&] { return startsWith("cloud-contact-c-darwin") != nullptr; },
                        std::chrono::seconds(20)))
      << "Ungrouped is expanded for ada";

  // Disposing here, while the event loop can still be turned, lets the test wait for the end; the
  // engine's destruction would only start it.
  running.bootstrap->dispose();
  // Reads the pointer taken before disposal, so the controller must still exist here, marked as
  // disposed.
  EXPECT_TRUE(session->disposed());
  // The disposal ends with the log's last write: the test's log outlives it.
  EXPECT_TRUE(running.bootstrap->finishDisposal(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace quillmarsh
