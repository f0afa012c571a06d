/*
 * Puts a question between a request to quit or sign out and the step that carries it out, whenever
 * a call is in progress. request stores the step in pending_, and keepCall discards it while
 * endCall takes it out and runs it. For quitting, the calls are ended first, with a timer bounding
 * the wait.
 */
#include "core/platform/live_call_guard.h"

#include <chrono>
#include <memory>

#include <QPointer>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

namespace {

QPointer<LiveCallGuard>& installedGuard() {
  // A weak pointer, so installed() returns null once the guard has been destroyed.
  static QPointer<LiveCallGuard> guard;
  return guard;
}

}  // namespace

LiveCallGuard::LiveCallGuard(Clock* clock, QObject* parent)
    : QObject(parent), endTimeout_(clock ? *clock : Clock::system()) {}

LiveCallGuard::~LiveCallGuard() = default;

void LiveCallGuard::setCalls(Calls calls) { calls_ = std::move(calls); }

LiveCallGuard* LiveCallGuard::installed() { return installedGuard().data(); }

void LiveCallGuard::install(LiveCallGuard* guard) { installedGuard() = guard; }

void LiveCallGuard::request(Ending ending, std::function<void()> proceed) {
  // Without an inProgress callback no call is assumed, and the step runs at once.
  const bool live = calls_.inProgress && calls_.inProgress();
  if (!live) {
    if (proceed) proceed();
    return;
  }
  pending_ = Pending{ending, std::move(proceed)};
  Q_EMIT questionChanged();
  Q_EMIT asked();
}

QString LiveCallGuard::question() const {
  if (!pending_) return {};
  return QString::fromUtf8(pending_->ending == Ending::quit ? kQuitQuestion : kSignOutQuestion);
}

QString LiveCallGuard::endLabel() const {
  const bool signOut = pending_ && pending_->ending == Ending::signOut;
  return QString::fromUtf8(signOut ? kSignOutLabel : kQuitLabel);
}

void LiveCallGuard::keepCall() {
  if (!pending_) return;
  pending_.reset();
  Q_EMIT questionChanged();
}

void LiveCallGuard::endCall() {
  if (!pending_) return;
  Pending answered = std::move(*pending_);
  // Cleared before the step runs, so the question is already gone when the step or a listener
  // looks at it.
  pending_.reset();
  Q_EMIT questionChanged();
  if (answered.ending == Ending::signOut) {
    // Signing out ends the calls itself, as it disconnects the voice service.
    if (answered.proceed) answered.proceed();
    return;
  }
  detach(endCallsThenQuit(std::move(answered.proceed)), [](std::exception_ptr error) {
    AppLog::instance().error(LogSource::app, QStringLiteral("live_call_guard.endCall"),
                             error);
  });
}

QCoro::Task<> LiveCallGuard::endCallsThenQuit(std::function<void()> proceed) {
  // The step runs once: when the calls have ended, or when they take too long.
  auto once = std::make_shared<std::function<void()>>(std::move(proceed));
  auto run = [once] {
    // The timer and the finished coroutine share this one slot; whichever comes second finds it
    // empty. It is emptied before the step is called, so re-entry cannot run the step twice.
    if (!*once) return;
    const std::function<void()> step = std::move(*once);
    *once = {};
    step();
  };
  // Started before the calls are asked to end, so a hanging end() delays the step by about 3000 ms
  // at most.
  endTimeout_.startSingleShot(std::chrono::milliseconds(kEndTimeoutMs), run);
  if (calls_.end) {
    const QPointer<LiveCallGuard> self = this;
    try {
      auto ending = calls_.end();
      co_await std::move(ending);
    } catch (...) {
      AppLog::instance().error(LogSource::app, QStringLiteral("live_call_guard._endCalls"),
                               std::current_exception());
    }
    // The guard may be destroyed during the wait; then the step is abandoned. An exception from
    // end(), by contrast, is logged and the step still runs.
    if (!self) co_return;
  }
  run();
}

}  // namespace quillmarsh
