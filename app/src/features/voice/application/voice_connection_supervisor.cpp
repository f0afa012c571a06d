#include "features/voice/application/voice_connection_supervisor.h"

#include <algorithm>
#include <array>
#include <exception>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

namespace {

constexpr std::array<Micros, 6> kRetryLadder{Micros{1'000'000},  Micros{2'000'000},
                                             Micros{4'000'000},  Micros{8'000'000},
                                             Micros{15'000'000}, Micros{30'000'000}};

}  // namespace

VoiceConnectionSupervisor::VoiceConnectionSupervisor(VoiceService& voice,
                                                     const NetworkChangeStream& networkChanges,
                                                     VoiceConnectionSupervisorOptions options)
    : voice_(voice),
      clock_(options.clock ? *options.clock : Clock::system()),
      log_(options.log ? *options.log : AppLog::instance()),
      recoveryTimer_(clock_),
      watchdog_(clock_),
      liveness_(clock_) {
  changeListener_ = QObject::connect(&voice_, &VoiceService::changed, [this] { evaluate(); });
  // The stream logs its own failures and never ends.
  networkSubscription_ =
      networkChanges.listen([this](bool available) { networkChanged(available); });
}

VoiceConnectionSupervisor::~VoiceConnectionSupervisor() {
  dispose();
}

bool VoiceConnectionSupervisor::healthy() const {
  return voice_.state().isReady();
}

bool VoiceConnectionSupervisor::recoverable() const {
  const VoiceState& state = voice_.state();
  return running_ && state.networkAvailable && !state.sleeping && !state.registrationRejected();
}

Micros VoiceConnectionSupervisor::nextRetryDelay() const {
  // A refused certificate is mended by hand (a CA file put right), not by a quick retry.
  if (voice_.state().untrustedHost) return kRetryLadder.back();
  return kRetryLadder[static_cast<std::size_t>(std::clamp(attempts_, 0, 5))];
}

void VoiceConnectionSupervisor::info(const QString& message) const {
  log_.write(LogSeverity::info, LogSource::sip, message,
             {.operation = QStringLiteral("recovery"), .essential = true});
}

void VoiceConnectionSupervisor::environment(bool invalidate, std::optional<bool> networkAvailable,
                                            std::optional<bool> sleeping) {
  // The service publishes at once; the supervisor's own listener ignores that change.
  applyingEnvironment_ = true;
  try {
    voice_.updateConnectionEnvironment(invalidate, networkAvailable, sleeping);
  } catch (...) {
    applyingEnvironment_ = false;
    throw;
  }
  applyingEnvironment_ = false;
}

void VoiceConnectionSupervisor::cancelTimers() {
  recoveryTimer_.stop();
  watchdog_.stop();
}

void VoiceConnectionSupervisor::evaluate() {
  if (!running_ || applyingEnvironment_) return;
  const VoiceState& state = voice_.state();
  const VoiceConnectionPhase phase = state.connectionPhase();
  if (phase != lastLoggedPhase_) {
    lastLoggedPhase_ = phase;
    info(QStringLiteral("Connection ") + valueName(phase) + QStringLiteral("; registration=") +
         valueName(state.registration) + QStringLiteral(", transport=") +
         valueName(state.transport));
  }
  if (!recoverable()) {
    cancelTimers();
    return;
  }
  if (state.currentCall) {
    // No recovery during a call; it follows once the call is gone.
    if (!healthy()) recoveryNeeded_ = true;
    cancelTimers();
    return;
  }
  if (recoveryInProgress_) return;
  if (recoveryNeeded_) {
    scheduleRecovery(Micros{0});
    return;
  }
  if (healthy()) {
    attempts_ = 0;
    cancelTimers();
    return;
  }
  if (state.transport == VoiceTransportPhase::disconnected ||
      state.registration == VoiceRegistrationPhase::failed ||
      state.registration == VoiceRegistrationPhase::unregistered || state.connectionStale) {
    scheduleRecovery(nextRetryDelay());
  } else if (state.transport == VoiceTransportPhase::connecting ||
             state.registration == VoiceRegistrationPhase::connecting) {
    armRegistrationWatchdog();
  }
}

void VoiceConnectionSupervisor::scheduleRecovery(Micros delay, bool replace) {
  if (!recoverable() || voice_.state().currentCall || recoveryInProgress_) return;
  // Without replace an earlier, possibly shorter, delay wins.
  if (recoveryTimer_.isActive() && !replace) return;
  recoveryTimer_.stop();
  const Lifetime::Ticket wanted = lifetime_.ticket();
  recoveryTimer_.startSingleShot(delay, [this, wanted] {
    if (!wanted) return;
    detach(recover(), [this, wanted](std::exception_ptr error) {
      if (wanted) log_.error(LogSource::sip, QStringLiteral("recovery"), error);
    });
  });
}

void VoiceConnectionSupervisor::armRegistrationWatchdog() {
  if (watchdog_.isActive()) return;
  watchdog_.startSingleShot(kRegistrationWatchdog, [this] {
    if (!recoverable() || healthy()) return;
    // The mark alone keeps the connection unhealthy until it is rebuilt, or until the
    // registration that hung comes through after all: then nothing is left to rebuild, so the
    // rebuild is not made a need that would outlast it.
    environment(true);
    scheduleRecovery(nextRetryDelay(), true);
  });
}

QCoro::Task<> VoiceConnectionSupervisor::recover() {
  if (!recoverable() || recoveryInProgress_ || voice_.state().currentCall) co_return;
  if (!recoveryNeeded_ && healthy()) co_return;
  // A stop() while the reconnect is awaited moves the generation on: the attempt then schedules
  // no retry of its own and only re-examines the state, if the supervisor runs again.
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  const Lifetime::Ticket alive = lifetime_.ticket();
  recoveryInProgress_ = true;
  recoveryNeeded_ = false;
  watchdog_.stop();
  ++attempts_;
  info(QStringLiteral("Reconnect attempt ") + QString::number(attempts_));
  bool failed = false;
  try {
    co_await core::guarded(alive, voice_.reconnect());
  } catch (...) {
    // explicit: the failure path, which logs unless the supervisor is gone
    if (wanted.objectGone()) co_return;
    log_.error(LogSource::sip, QStringLiteral("recovery"), std::current_exception());
    failed = true;
  }
  recoveryInProgress_ = false;
  if (!running_) co_return;
  if (!wanted.current()) {
    evaluate();
  } else if (failed) {
    recoveryNeeded_ = true;
    scheduleRecovery(nextRetryDelay(), true);
  } else {
    evaluate();
  }
}

void VoiceConnectionSupervisor::networkChanged(bool available) {
  // A network that is there at start is trusted; every later change is not.
  const bool invalidate = lastNetworkAvailable_ ? true : !available;
  lastNetworkAvailable_ = available;
  environment(invalidate, available);
  if (invalidate && running_) recoveryNeeded_ = true;
  if (!available) {
    cancelTimers();
  } else if (invalidate) {
    scheduleRecovery(kRecoveryDelay, true);
  }
  evaluate();
}

void VoiceConnectionSupervisor::handleSleep() {
  environment(true, std::nullopt, true);
  if (running_) recoveryNeeded_ = true;
  cancelTimers();
}

void VoiceConnectionSupervisor::handleWake() {
  const WallTime now = clock_.now();
  const bool wasSleeping = voice_.state().sleeping;
  environment(false, std::nullopt, false);
  lastTick_ = now;
  if (!running_) return;
  // A second notice of the same wake changes nothing.
  if (!wasSleeping && lastWake_ && now - *lastWake_ < kWakeDebounce) return;
  lastWake_ = now;
  environment(true);
  recoveryNeeded_ = true;
  info(QStringLiteral("Wake detected; registration requires a fresh connection"));
  scheduleRecovery(kRecoveryDelay, true);
}

void VoiceConnectionSupervisor::checkLiveness() {
  // The wall clock is read: a suspended machine's monotonic clock and timers stand still while
  // its wall clock runs on.
  const WallTime now = clock_.now();
  if (lastTick_ && now - *lastTick_ >= kWakeGap) {
    handleWake();
  } else {
    evaluate();
  }
  lastTick_ = now;
}

void VoiceConnectionSupervisor::start() {
  if (!running_) {
    lastTick_ = clock_.now();
    liveness_.startPeriodic(kLivenessInterval, [this] { checkLiveness(); });
  }
  running_ = true;
  evaluate();
}

void VoiceConnectionSupervisor::stop() {
  running_ = false;
  ++generation_;
  attempts_ = 0;
  recoveryNeeded_ = false;
  lastWake_.reset();
  cancelTimers();
  liveness_.stop();
  lastTick_.reset();
}

void VoiceConnectionSupervisor::dispose() {
  if (disposed_) return;
  // The Lifetime ends with the supervisor, not here: a reconnect that fails after dispose() is
  // still logged.
  disposed_ = true;
  stop();
  networkSubscription_.reset();
  QObject::disconnect(changeListener_);
}

}  // namespace quillmarsh
