#pragma once
// What the REST and cloud identity tests share: the local platform, a vault over an in-memory
// secure storage, a log and a journal of their own on a fake clock, and the loop helpers.

#include <functional>
#include <memory>
#include <optional>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include "../storage/fake_secure_storage.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/network/firebase_user_client.h"
#include "core/network/kazoo_api.h"
#include "core/storage/secure_session_store.h"
#include "features/contacts/data/firebase_contacts_config.h"
#include "quillmarsh/testing/await_task.h"
#include "quillmarsh/testing/local_platform.h"

namespace quillmarsh::testing {

// Turns the loop until `done` holds; false after `limitMs` of real time (a guard against a hang).
inline bool spinUntil(const std::function<bool()>& done, int limitMs = 5000) {
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QTimer::singleShot(10, QCoreApplication::instance(), [] {});
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// A canned answer with a JSON body.
inline PlatformAnswer json(int status, Json body) {
  return PlatformAnswer::of(status, std::move(body));
}

// The exception a task fails with; a test failure when it succeeds or fails otherwise.
template <typename Exception, typename T>
std::optional<Exception> failureAs(QCoro::Task<T> task) {
  try {
    awaitTask(std::move(task));
  } catch (const Exception& failure) {
    return failure;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "failed otherwise: " << other.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "succeeded";
  return std::nullopt;
}

// The cloud configuration that points every cloud service at the local platform and trusts its CA.
inline FirebaseContactsConfig localCloudConfig(const LocalPlatform& platform) {
  FirebaseContactsConfig config;
  config.projectId = platform.options().projectId;
  config.apiKey = platform.options().apiKey;
  config.functionsRegion = platform.options().functionsRegion;
  config.identityOrigin = config.tokenOrigin = config.firestoreOrigin = config.storageOrigin =
      platform.origin();
  config.functionsBaseUrl = platform.origin() + "/functions/{region}-{project}";
  config.extraCaCertificates = {platform.caCertificate()};
  return config;
}

struct NetworkFixture {
  explicit NetworkFixture(LocalPlatformOptions options = {}) : platform(std::move(options)) {
    AppDiagnosticsOptions journalOptions;
    journalOptions.clock = &clock;
    journalOptions.supportFolder = support.path();
    journalOptions.log = &log;
    journal = std::make_unique<AppDiagnostics>(journalOptions);
  }

  std::vector<QString> journalResults(const QString& event) const {
    std::vector<QString> results;
    for (const Json& entry : journal->events()) {
      if (jsonTextForm(entry.value("event", Json())) == event) {
        results.push_back(jsonTextForm(entry.value("result", Json())));
      }
    }
    return results;
  }

  FakeClock clock;
  QTemporaryDir support;
  AppLog log{AppLogOptions{&clock, support.path()}};
  std::unique_ptr<AppDiagnostics> journal;
  std::shared_ptr<FakeSecureStorage> storage = std::make_shared<FakeSecureStorage>();
  std::shared_ptr<PlatformSecureSessionStore> vault =
      std::make_shared<PlatformSecureSessionStore>(storage, &log);
  LocalPlatform platform;
};

// ada signed in to the telephony double, and a cloud identity client on her session whose
// telephony token comes from that sign-in.
struct CloudSignIn {
  std::shared_ptr<KazooApi> api;
  UserSession session;
  std::shared_ptr<FirebaseUserClient> client;
};

inline CloudSignIn signInToCloud(NetworkFixture& env) {
  KazooApiOptions options{.baseUrl = env.platform.kazooUrl(),
                          .extraCaCertificates = {env.platform.caCertificate()},
                          .clock = &env.clock,
                          .log = &env.log,
                          .diagnostics = env.journal.get()};
  CloudSignIn signedIn;
  signedIn.api = std::make_shared<KazooApi>(env.vault, options);
  signedIn.session =
      awaitTask(signedIn.api->authenticate({"ada", "lovelace-demo", "Quillmarsh Demo"}));
  auto readToken = [api = signedIn.api] { return api->readQueueToken(); };
  auto renewToken = [api = signedIn.api](QString rejected) {
    return api->renewQueueToken(std::move(rejected));
  };
  signedIn.client = std::make_shared<FirebaseUserClient>(localCloudConfig(env.platform), readToken,
                                                         renewToken, &env.clock, &env.log);
  signedIn.client->setSession(signedIn.session);
  return signedIn;
}

}  // namespace quillmarsh::testing
