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
#include "core/storage/secure_session_store.h"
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
  PlatformAnswer answer;
  answer.status = status;
  answer.json = std::move(body);
  return answer;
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

}  // namespace quillmarsh::testing
