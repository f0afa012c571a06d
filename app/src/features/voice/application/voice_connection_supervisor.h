#pragma once
// Keeps the voice service's SIP registration alive across network changes, sleep and wake,
// silent sleeps, transport losses and registrations that hang. It watches the published
// VoiceState and the network-availability stream, marks the connection stale when it can no
// longer be trusted, and rebuilds it with `reconnect` after a delay from a retry ladder
// (1, 2, 4, 8, 15, then 30 s). It never reconnects during a call, nor after the platform
// rejected the credentials (401, 403, 404).
//
//   VoiceConnectionSupervisor supervisor(voice, desktopNetworkChanges());
//   supervisor.start();              // after every successful configuration
//   power.onSleep = [&] { supervisor.handleSleep(); };
//   power.onWake = [&] { supervisor.handleWake(); };
//   supervisor.stop();               // before reconfiguring
//
// It changes the voice service only through `updateConnectionEnvironment` and `reconnect`.
// Time and every timer come from the clock; a gap of 45 s or more between two liveness ticks
// of the wall clock counts as a wake (the machine slept without a notice).

#include <memory>
#include <optional>

#include <QMetaObject>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "core/platform/desktop_network_changes.h"
#include "features/voice/application/voice_service.h"
#include "features/voice/domain/voice_models.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

class AppLog;

struct VoiceConnectionSupervisorOptions {
  // The clock that tells the time and runs the timers; the system clock when null.
  Clock* clock = nullptr;
  // The log to write to; the application's log when null.
  AppLog* log = nullptr;
};

class VoiceConnectionSupervisor {
 public:
  static constexpr Micros kRecoveryDelay{1'000'000};
  static constexpr Micros kRegistrationWatchdog{12'000'000};
  static constexpr Micros kLivenessInterval{10'000'000};
  static constexpr Micros kWakeGap{45'000'000};
  static constexpr Micros kWakeDebounce{2'000'000};

  // `voice` outlives the supervisor. The supervisor listens to the voice service's changes and
  // to the network-change stream from the start.
  VoiceConnectionSupervisor(VoiceService& voice, const NetworkChangeStream& networkChanges,
                            VoiceConnectionSupervisorOptions options = {});
  ~VoiceConnectionSupervisor();
  VoiceConnectionSupervisor(const VoiceConnectionSupervisor&) = delete;
  VoiceConnectionSupervisor& operator=(const VoiceConnectionSupervisor&) = delete;

  void start();
  // Cancels every timer; a reconnect still being awaited schedules nothing when it ends.
  void stop();
  // Re-examines the voice state now; it is also what runs on every change of the service.
  void evaluate();
  void handleSleep();
  void handleWake();
  // The liveness tick, which runs every 10 s while the supervisor runs.
  void checkLiveness();
  // Stops for good and ends the network subscription and the change listener. A second call
  // does nothing.
  void dispose();

  // Returns the delay before the next reconnect: the ladder's entry for the number of
  // consecutive attempts, its last entry once the attempts go beyond it, or while the last
  // attempt refused the server's certificate.
  Micros nextRetryDelay() const;
  bool running() const { return running_; }
  int consecutiveAttempts() const { return attempts_; }

 private:
  bool healthy() const;
  bool recoverable() const;
  void environment(bool invalidate, std::optional<bool> networkAvailable = std::nullopt,
                   std::optional<bool> sleeping = std::nullopt);
  void scheduleRecovery(Micros delay, bool replace = false);
  void armRegistrationWatchdog();
  void cancelTimers();
  QCoro::Task<> recover();
  void networkChanged(bool available);
  void info(const QString& message) const;

  VoiceService& voice_;
  Clock& clock_;
  AppLog& log_;
  bool running_ = false;
  bool recoveryInProgress_ = false;
  bool recoveryNeeded_ = false;
  bool applyingEnvironment_ = false;
  bool disposed_ = false;
  std::optional<bool> lastNetworkAvailable_;
  int attempts_ = 0;
  int generation_ = 0;
  std::optional<WallTime> lastWake_;
  std::optional<WallTime> lastTick_;
  std::optional<VoiceConnectionPhase> lastLoggedPhase_;
  Timer recoveryTimer_;
  Timer watchdog_;
  Timer liveness_;
  std::unique_ptr<NetworkChangeSubscription> networkSubscription_;
  QMetaObject::Connection changeListener_;
  // A recovery still awaiting the reconnect, and the timer's callback, ask it whether the
  // supervisor still lives. Disposal does not end it: a reconnect that ends after dispose() still
  // logs its failure and clears the recovery in progress. Declared last, so it ends first.
  Lifetime lifetime_;
};

}  // namespace quillmarsh
