#include "core/platform/desktop_network_changes.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <QCoreApplication>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

namespace {

// One listener: its service handle, its subscription, the revision counter and the last set.
struct ListenerState {
  std::unique_ptr<ConnectivityService> service;
  std::unique_ptr<ConnectivitySubscription> subscription;
  std::function<void(bool)> onAvailable;
  AppLog* log = nullptr;
  int revision = 0;
  std::optional<std::set<ConnectivityKind>> last;
  bool cancelled = false;

  void publish(const ConnectivityService::Report& report) {
    if (cancelled) return;
    const std::set<ConnectivityKind> kinds(report.begin(), report.end());
    if (last && last->size() == kinds.size() &&
        std::all_of(last->begin(), last->end(), [&](ConnectivityKind k) { return kinds.count(k); })) {
      return;
    }
    last = kinds;
    const bool available = std::any_of(kinds.begin(), kinds.end(),
                                       [](ConnectivityKind k) { return k != ConnectivityKind::none; });
    onAvailable(available);
  }
};

// The turn of the loop a waiter was promised: taken when the posted call runs, or, when the
// application ends with the call still queued (it is then dropped unrun), refused, so that the
// waiter does not stay suspended for good.
class PromisedTurn {
 public:
  PromisedTurn() = default;
  PromisedTurn(const PromisedTurn&) = delete;
  PromisedTurn& operator=(const PromisedTurn&) = delete;
  ~PromisedTurn() {
    if (!turn_.isCompleted()) turn_.completeError(std::runtime_error("the event loop ended"));
  }
  void take() {
    if (!turn_.isCompleted()) turn_.complete();
  }
  Completer<>::Awaiter future() const { return turn_.future(); }

 private:
  Completer<> turn_;
};

// Resumes from the event loop, so that a first answer that is ready at once still arrives after
// listen() has returned. Fails when the loop ends first.
QCoro::Task<> nextLoopTurn() {
  auto turn = std::make_shared<PromisedTurn>();
  auto waiting = turn->future();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [turn = std::move(turn)] { turn->take(); },
      Qt::QueuedConnection);
  co_await waiting;
}

QCoro::Task<> firstCheck(std::shared_ptr<ListenerState> state, int remembered) {
  try {
    co_await nextLoopTurn();
  } catch (const std::runtime_error&) {
    // The application ended before the first check could run: nothing to tell anyone.
    co_return;
  }
  if (state->cancelled) co_return;
  std::optional<ConnectivityService::Report> report;
  try {
    report = co_await state->service->checkConnectivity();
  } catch (...) {
    if (!state->cancelled) {
      state->log->write(LogSeverity::warning, LogSource::network,
                        QStringLiteral("Connectivity probe failed"),
                        {.operation = QStringLiteral("probe"), .error = std::current_exception()});
    }
    co_return;
  }
  // A change report that came first is newer than this answer.
  if (state->revision == remembered) state->publish(*report);
}

class Subscription final : public NetworkChangeSubscription {
 public:
  explicit Subscription(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
  ~Subscription() override { cancel(); }

  void cancel() override {
    if (state_->cancelled) return;
    state_->cancelled = true;
    ++state_->revision;
    state_->subscription.reset();
  }

 private:
  std::shared_ptr<ListenerState> state_;
};

}  // namespace

NetworkChangeStream::NetworkChangeStream(ConnectivityServiceFactory factory, AppLog* log)
    : factory_(std::move(factory)), log_(log) {}

std::unique_ptr<NetworkChangeSubscription> NetworkChangeStream::listen(
    std::function<void(bool)> onAvailable) const {
  auto state = std::make_shared<ListenerState>();
  state->service = factory_ ? factory_() : createPlatformConnectivityService();
  state->onAvailable = std::move(onAvailable);
  state->log = log_ ? log_ : &AppLog::instance();

  std::weak_ptr<ListenerState> weak = state;
  state->subscription = state->service->onConnectivityChanged(
      [weak](ConnectivityService::Report report) {
        auto state = weak.lock();
        if (!state || state->cancelled) return;
        ++state->revision;
        state->publish(report);
      },
      [weak](std::exception_ptr error) {
        auto state = weak.lock();
        if (!state || state->cancelled) return;
        state->log->error(LogSource::network, QStringLiteral("connectivity"), error);
      });

  // The check keeps the listener's state (and its service) alive until its answer arrives.
  detach(firstCheck(state, state->revision));
  return std::make_unique<Subscription>(state);
}

NetworkChangeStream desktopNetworkChanges(ConnectivityServiceFactory factory, AppLog* log) {
  return NetworkChangeStream(std::move(factory), log);
}

}  // namespace quillmarsh
