#pragma once
// Recording doubles of the sign-in screen's three operations: every call is kept with its
// arguments and waits on a completer of its own, which the test completes or fails.

#include <memory>
#include <optional>
#include <stdexcept>

#include <QList>
#include <QString>

#include "core/diagnostics/app_log.h"
#include "core/network/kazoo_api.h"
#include "features/auth/presentation/login_desktop/login_desktop.h"
#include "quillmarsh/core/completer.h"

namespace quillmarsh::testing {

// The screen in a window, made when the test sets "active" on the loader, with the operations
// in "ops" and its animations off unless "animations" is set.
inline const char kLoginDesktopLoaderQml[] = R"(
    Loader {
      id: loader
      objectName: "loader"
      anchors.fill: parent
      active: false
      property var ops
      property bool animations: false
      sourceComponent: LoginDesktop { operations: loader.ops; animationsEnabled: loader.animations }
    })";

struct SignInCall {
  LoginCredentials credentials;
  bool rememberMe = false;
  std::shared_ptr<Completer<>> done = std::make_shared<Completer<>>();
};

struct RecoveryCall {
  QString username;
  QString accountName;
  std::shared_ptr<Completer<PasswordRecoveryResult>> done =
      std::make_shared<Completer<PasswordRecoveryResult>>();
};

struct ClearCall {
  std::shared_ptr<Completer<>> done = std::make_shared<Completer<>>();
};

class RecordingLoginOperations {
 public:
  RecordingLoginOperations() = default;
  RecordingLoginOperations(const RecordingLoginOperations&) = delete;
  RecordingLoginOperations& operator=(const RecordingLoginOperations&) = delete;
  // A call the test left waiting fails here: its coroutine, suspended for good, would otherwise
  // outlive the test with everything it holds.
  ~RecordingLoginOperations() {
    const std::runtime_error ended("the test ended");
    for (const SignInCall& call : calls_->signIns) {
      if (!call.done->isCompleted()) call.done->completeError(ended);
    }
    for (const RecoveryCall& call : calls_->recoveries) {
      if (!call.done->isCompleted()) call.done->completeError(ended);
    }
    for (const ClearCall& call : calls_->clears) {
      if (!call.done->isCompleted()) call.done->completeError(ended);
    }
  }

  LoginDesktopOperations operations(std::optional<RememberedLoginIdentity> remembered = {}) {
    const std::shared_ptr<Calls> calls = calls_;
    LoginDesktopOperations result;
    result.onSignIn = [calls](LoginCredentials credentials, bool rememberMe) -> QCoro::Task<> {
      calls->signIns.append(SignInCall{credentials, rememberMe});
      const auto done = calls->signIns.last().done;
      co_await done->future();
    };
    result.onClearRememberedLogin = [calls]() -> QCoro::Task<> {
      calls->clears.append(ClearCall{});
      const auto done = calls->clears.last().done;
      co_await done->future();
    };
    result.onRequestPasswordRecovery =
        [calls](QString username, QString accountName) -> QCoro::Task<PasswordRecoveryResult> {
      calls->recoveries.append(RecoveryCall{username, accountName});
      const auto done = calls->recoveries.last().done;
      co_return co_await done->future();
    };
    result.rememberedLogin = std::move(remembered);
    return result;
  }

  QList<SignInCall>& signIns() { return calls_->signIns; }
  QList<RecoveryCall>& recoveries() { return calls_->recoveries; }
  QList<ClearCall>& clears() { return calls_->clears; }

 private:
  struct Calls {
    QList<SignInCall> signIns;
    QList<RecoveryCall> recoveries;
    QList<ClearCall> clears;
  };
  std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

// The retained entries of a log written by one operation name.
inline QList<AppLogEntry> entriesOf(AppLog& log, const QString& operation) {
  QList<AppLogEntry> found;
  for (const AppLogEntry& entry : log.entries()) {
    if (entry.operation() == operation) found.append(entry);
  }
  return found;
}

inline RememberedLoginIdentity adaLovelace() {
  return {QStringLiteral("ada"), QStringLiteral("Quillmarsh Demo")};
}

}  // namespace quillmarsh::testing
