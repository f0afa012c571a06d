#pragma once
// The composition root: builds the application's object graph in a fixed order, restores the
// session, and owns what it built until `dispose`. The bootstrap screen runs `create` and hands
// the session controller to the root view.
//
//   std::shared_ptr<AppBootstrap> app = co_await AppBootstrap::create({.messenger = &messenger});
//   SessionController& session = *app->sessionController();
//   co_await app->dispose();   // a second call does nothing
//
// A failed `create` logs the failure under "app_bootstrap.create", disposes the session controller
// when it was built (else the power-events source when that was built), awaits the closing of the
// database when it was opened, and raises the step's error unchanged. What was built between the
// power-events source and the session controller goes with the failed attempt.

#include <functional>
#include <memory>

#include <QString>

#include <QCoro/QCoroTask>

#include "core/platform/connectivity_service.h"
#include "core/settings/app_settings.h"

namespace quillmarsh {

class AppDatabase;
class AppDiagnostics;
class AppLog;
class BinaryMessenger;
class SecureStorage;
class SessionController;

namespace webrtc {
class MediaEngine;
}

// What the bootstrap takes from its surroundings. The application fills the messenger and leaves
// the rest; tests point the folders, the settings and the media at their own.
struct AppBootstrapEnvironment {
  // The application side of the host's channels (the power-events channel uses it); required.
  BinaryMessenger* messenger = nullptr;
  // Where the settings are read from (the support folder of "endpoints.json", the environment).
  AppSettingsSources settings{};
  // Makes the credential vault's storage; when empty, the system keyring (Secret Service).
  std::function<std::shared_ptr<SecureStorage>()> makeSecureStorage{};
  // The database's folder; when empty, the per-user application-support folder.
  QString supportFolder{};
  // Where stale voicemail audio is looked for; when empty, the user's private audio folder.
  QString temporaryFolder{};
  // Makes the voice service's WebRTC engine; when empty, the bootstrap makes GStreamer's.
  std::function<std::unique_ptr<webrtc::MediaEngine>()> makeMediaEngine{};
  // Makes the sources of network availability; when empty, the system's.
  ConnectivityServiceFactory connectivity{};
  // A null log stands for AppLog::instance(), a null journal for AppDiagnostics::instance().
  AppLog* log = nullptr;
  AppDiagnostics* diagnostics = nullptr;
};

class AppBootstrap {
 public:
  // Runs the whole start-up; fails with the error of the step that failed.
  static QCoro::Task<std::shared_ptr<AppBootstrap>> create(AppBootstrapEnvironment environment);

  virtual ~AppBootstrap();
  AppBootstrap(const AppBootstrap&) = delete;
  AppBootstrap& operator=(const AppBootstrap&) = delete;

  // Disposes the session controller and awaits the closing of the database, then the log's
  // writing of everything it holds (AppLog::flushAll), once. A log the environment gave must not
  // go before this completes.
  virtual QCoro::Task<> dispose();
  bool disposed() const { return disposed_; }

  // None in a stand-in made by a test.
  virtual SessionController* sessionController() const;
  AppDatabase* database() const;
  // The settings the graph was built from.
  const AppSettings& settings() const;

  struct Graph;

 protected:
  // For stand-ins in tests of the bootstrap screen.
  AppBootstrap();

 private:
  explicit AppBootstrap(std::unique_ptr<Graph> graph);

  std::unique_ptr<Graph> graph_;
  bool disposed_ = false;
};

}  // namespace quillmarsh
