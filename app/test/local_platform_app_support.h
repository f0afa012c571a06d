#pragma once
// What the whole-program tests share when they start the program against the local platform:
// the bootstrap's environment (its settings taken from the variables the test hands over, as
// local_platform prints them for a program started against it; every folder the test's own; a
// fake media engine) and signing in as the seeded "ada".
//
//   environment = localPlatformEnvironment(messenger, folder.path(), variables, &log, &journal);
//   environment.makeSecureStorage = [storage] { return storage; };
//   return AppBootstrap::create(std::move(environment));

#include <memory>
#include <utility>

#include <QProcessEnvironment>
#include <QString>

#include <QCoro/QCoroTask>

#include "core/app_bootstrap.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "features/auth/presentation/session_controller.h"
#include "quillmarsh/webrtc/fake_media_engine.h"

namespace quillmarsh::testing {

// The keyring is left to the caller: the system's unless it sets one.
inline AppBootstrapEnvironment localPlatformEnvironment(BinaryMessenger* messenger,
                                                        const QString& folder,
                                                        const QProcessEnvironment& variables,
                                                        AppLog* log, AppDiagnostics* journal) {
  AppBootstrapEnvironment environment;
  environment.messenger = messenger;
  environment.settings.supportFolder = folder;
  environment.settings.environment = variables;
  environment.supportFolder = folder;
  environment.temporaryFolder = folder;
  environment.makeMediaEngine = [] { return std::make_unique<webrtc::FakeMediaEngine>(); };
  environment.log = log;
  environment.diagnostics = journal;
  return environment;
}

// Signs in as the seeded "ada" with her demo password; `done` is set once the sign-in answered.
inline QCoro::Task<> signInAsAda(SessionController* session, bool* done) {
  // Named: g++ 12 destroys a temporary of an await twice.
  LoginCredentials credentials{"ada", "lovelace-demo", "Quillmarsh Demo"};
  co_await session->signIn(std::move(credentials), false);
  *done = true;
}

}  // namespace quillmarsh::testing
