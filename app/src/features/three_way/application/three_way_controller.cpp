#include "features/three_way/application/three_way_controller.h"

#include <exception>
#include <type_traits>
#include <utility>

#include <QRandomGenerator>

#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

// Three traps shape the coroutines below. g++ 12 miscompiles a conditional expression whose
// operands are awaited or live across an await (so: if/else), and cannot keep an initializer
// list or a braced temporary in a coroutine frame (so: named values before co_await). QCoro's
// return_value moves from a co_returned lvalue, a member included (so: co_return a copy).

namespace {

const QString kPreparing = QStringLiteral("Preparing three-way calling…");
const QString kCheckingPrevious = QStringLiteral("Checking the previous conference…");
const QString kNotEnabled = QStringLiteral("Three-way calling is not enabled for this service.");
const QString kStillClosing = QStringLiteral("A previous conference is still closing.");
const QString kArmed = QStringLiteral("armed");
const QString kHostPresent = QStringLiteral("host_present");
const QString kConsulting = QStringLiteral("consulting");
const QString kMerged = QStringLiteral("merged");
const QString kDirectConsult = QStringLiteral("direct_consult_v2");
const QString kInvited = QStringLiteral("invited");
const QString kTransferred = QStringLiteral("transferred");
const QString kAddedCallNotStarted = QStringLiteral("The added call could not be started.");
const QString kAddedCallEnded =
    QStringLiteral("The added call ended. Returning to the original caller.");

ThreeWayApiException failureOf(const char* code) {
  return ThreeWayApiException(QString::fromLatin1(code), 0);
}

// The code a failure stands for; anything but the service client's exception is the empty code.
QString codeOf(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ThreeWayApiException& failure) {
    return failure.error();
  } catch (...) {
  }
  return {};
}

const ThreeWayApiException* apiFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ThreeWayApiException& failure) {
    return &failure;
  } catch (...) {
  }
  return nullptr;
}

// The user sentence of a failure of the readiness work or the conference flow.
QString messageFor(std::exception_ptr error) {
  const QString code = codeOf(std::move(error));
  if (code == u"conference_busy") {
    return QStringLiteral("Your conference is already active on another device.");
  }
  if (code == u"conference_closing") {
    return QStringLiteral("A previous conference is still closing. Please try again shortly.");
  }
  if (code == u"conference_not_provisioned") {
    return QStringLiteral("Three-way calling is still being prepared. Please try again shortly.");
  }
  if (code == u"guardian_unavailable") {
    return QStringLiteral(
        "The conference service is temporarily unavailable. Your calls are preserved.");
  }
  if (code == u"bridge_call_failed") {
    return QStringLiteral("Unable to join the conference. Your private consultation is preserved.");
  }
  if (code == u"consult_transfer_failed") {
    return QStringLiteral(
        "The added caller could not join the conference. Your private consultation is "
        "preserved.");
  }
  return QStringLiteral("The conference service could not complete this action. Please try again.");
}

DiagnosticState operationState(const QString& state) {
  if (state == u"armed") return DiagnosticState::conferenceArmed;
  if (state == u"host_present") return DiagnosticState::conferenceHostPresent;
  if (state == kConsulting) return DiagnosticState::conferenceConsulting;
  if (state == kMerged) return DiagnosticState::conferenceMerged;
  if (state == u"failed") return DiagnosticState::failed;
  if (state == u"complete" || state == u"expired") return DiagnosticState::disconnected;
  return DiagnosticState::connecting;
}

// Built outside the coroutines: g++ 12 cannot keep an initializer list in a coroutine frame.
QSet<QString> statesOf(const QString& state) {
  return QSet<QString>{state};
}
QSet<QString> statesOf(const QString& first, const QString& second) {
  return QSet<QString>{first, second};
}

bool provisioningBroken(const ThreeWayProvisioning& provisioning) {
  return provisioning.state == u"failed" || provisioning.state == u"conflict";
}

ThreeWayTransferResult transferOutcome(bool success, bool unconfirmed) {
  ThreeWayTransferResult result;
  result.success = success;
  result.unconfirmed = unconfirmed;
  return result;
}

// Keeps `counter` raised while the task runs, however it ends.
class Counted {
 public:
  explicit Counted(std::shared_ptr<int> counter) : counter_(std::move(counter)) { ++*counter_; }
  ~Counted() { --*counter_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  std::shared_ptr<int> counter_;
};

template <typename T>
QCoro::Task<T> countWhileRunning(std::shared_ptr<int> counter, QCoro::Task<T> task) {
  const Counted counted(std::move(counter));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    co_return co_await std::move(task);
  }
}

// The REFER of one leg into the bridge, run without being awaited: its outcome lands in `out`.
QCoro::Task<> referInto(VoiceService& voice, AppLog& log, ConferenceLeg leg, QString bridgeUri,
                        std::shared_ptr<std::optional<ThreeWayTransferResult>> out) {
  try {
    *out = co_await voice.referConferenceLeg(leg, std::move(bridgeUri));
  } catch (...) {
    log.error(LogSource::conference, QStringLiteral("refer"), std::current_exception());
    *out = transferOutcome(false, true);
  }
}

}  // namespace

// While it lives, the voice service's changes are the controller's own and no caller's hang-up.
class ThreeWayController::Suppression {
 public:
  explicit Suppression(ThreeWayController& controller) : controller_(controller) {
    ++controller_.suppressingVoiceReactions_;
  }
  ~Suppression() { --controller_.suppressingVoiceReactions_; }
  Suppression(const Suppression&) = delete;
  Suppression& operator=(const Suppression&) = delete;

 private:
  ThreeWayController& controller_;
};

// One conference attempt as a coroutine took it: tickets for the controller and the operation
// generation of the attempt, which apply(), refresh() and fetch() take to ask whether to go on.
class ThreeWayController::Attempt {
 public:
  explicit Attempt(const ThreeWayController& controller)
      : controller_(&controller),
        alive_(controller.lifetime_.ticket()),
        wanted_(controller.lifetime_.servingTicket(controller.operationGeneration_)),
        generation_(controller.operationGeneration_) {}

  int generation() const { return generation_; }
  // Whether the controller is destroyed; after a wait, asked before anything of it is touched.
  bool controllerGone() const { return alive_.objectGone(); }
  // Whether the attempt is over: the controller destroyed or disposed or a newer attempt begun
  // (the serving ticket), or the session stopped. The ticket is asked before the controller is
  // read. Asked by hand after the waits rather than guarding them: it also reads the session key,
  // which no ticket holds.
  bool stale() const { return !wanted_ || !controller_->sessionKey_; }

 private:
  const ThreeWayController* controller_;
  Lifetime::Ticket alive_;
  Lifetime::Ticket wanted_;
  int generation_;
};

// The readiness work of one session as a coroutine took it: a ticket for the controller and the
// session generation, and the session's key and device.
struct ThreeWayController::SessionWork {
  SessionWork(const ThreeWayController& controller, QString sessionKey, QString device)
      : controller(&controller),
        wanted(controller.lifetime_.ticket(controller.sessionGeneration_)),
        serving(controller.lifetime_.servingTicket(controller.sessionGeneration_)),
        key(std::move(sessionKey)),
        deviceId(std::move(device)) {}

  // Whether the work is still wanted: the controller lives and is not disposed, no newer
  // session work began (the serving ticket, asked first), and the session is the same. Disposing
  // and every change of the session key (configure(), stopSession()) move the session generation
  // on, so for work begun for the session of the moment `wanted` alone gives the same answer: a
  // wait guarded by `wanted` stops where a check of current() would, and `wanted.objectGone()`
  // says whether the controller still lives to log a failure.
  bool current() const { return serving && controller->sessionKey_ == key; }

  const ThreeWayController* controller;
  Lifetime::Ticket wanted;
  Lifetime::Ticket serving;
  QString key;
  QString deviceId;
};

// One merge as its steps share it: the attempt, the session it runs in, the operation it created
// (known or not to the rest of the controller yet) and the failure that ended it, if one did.
struct ThreeWayController::Merging {
  Merging(const ThreeWayController& controller, QString sessionKey, QString device)
      : attempt(controller), key(std::move(sessionKey)), deviceId(std::move(device)) {}

  Attempt attempt;
  QString key;
  QString deviceId;
  std::optional<ThreeWayOperation> created;
  std::exception_ptr failure;
};

ThreeWayController::ThreeWayController(std::shared_ptr<ThreeWayApi> api,
                                       std::shared_ptr<ThreeWayRecoveryStore> store,
                                       VoiceService& voice, ThreeWayControllerOptions options,
                                       QObject* parent)
    : ThreeWayConference(parent),
      api_(std::move(api)),
      store_(std::move(store)),
      voice_(voice),
      clock_(options.clock ? *options.clock : Clock::system()),
      log_(options.log ? *options.log : AppLog::instance()),
      diagnostics_(options.diagnostics ? *options.diagnostics : AppDiagnostics::instance()),
      random_(std::move(options.random)),
      pollTimer_(clock_),
      readinessTimer_(clock_) {
  if (!random_) random_ = [] { return QRandomGenerator::system()->generate(); };
  voiceConnection_ =
      connect(&voice_, &VoiceService::changed, this, &ThreeWayController::voiceChanged);
}

ThreeWayController::~ThreeWayController() {
  dispose();
  lifetime_.end();
}

template <typename T>
QCoro::Task<T> ThreeWayController::tracked(QCoro::Task<T> task) {
  return countWhileRunning(inFlight_, std::move(task));
}

void ThreeWayController::notify() {
  if (!disposed_) Q_EMIT changed();
}

void ThreeWayController::warn(const QString& operation, std::exception_ptr error) {
  log_.write(LogSeverity::warning, LogSource::conference, QStringLiteral("Operation failed"),
             {.operation = operation, .error = error});
}

QString ThreeWayController::newRequestId() {
  const auto micros = clock_.now().time_since_epoch().count();
  return QStringLiteral("desktop:%1:%2").arg(micros).arg(random_());
}

// ---- session and readiness

void ThreeWayController::configure(QString accountId, QString deviceId, QString userId) {
  if (disposed_) return;
  const QString key = DatabaseThreeWayRecoveryStore::sessionKey(accountId, userId, deviceId);
  if (sessionKey_ == key) return;
  ++sessionGeneration_;
  ++operationGeneration_;
  pollTimer_.stop();
  readinessTimer_.stop();
  sessionKey_ = key;
  deviceId_ = deviceId;
  readiness_ = ThreeWayReadiness::preparing;
  readinessMessage_ = kPreparing;
  notify();
  startPrepare(false);
}

void ThreeWayController::startPrepare(bool repair) {
  detach(prepareSession(repair), [this, wanted = lifetime_.ticket()](std::exception_ptr error) {
    if (wanted) {
      log_.error(LogSource::conference, QStringLiteral("three_way_controller._prepareSession"),
                 error);
    }
  });
}

void ThreeWayController::restartReadinessTimer() {
  readinessTimer_.stop();
  readinessTimer_.startSingleShot(
      kReadinessRetry, [this, wanted = lifetime_.servingTicket(sessionGeneration_)] {
        if (!wanted || !sessionKey_) return;
        // Never while the user is acting or a conference runs: its operation is not to be touched.
        if (busy_ || (phase_ != ThreeWayPhase::idle && operation_)) return;
        startPrepare(false);
      });
}

// Readiness runs as steps: whether the service offers the conference, its provisioning, and the
// closing of an operation a previous run left behind. Each step returns whether the work goes on
// (false: it is no longer wanted, or the service does not offer the conference); a failure is
// thrown and ends the work as failed.
QCoro::Task<> ThreeWayController::prepareSession(bool repair) {
  if (!sessionKey_ || !deviceId_) co_return;
  const SessionWork session(*this, *sessionKey_, *deviceId_);
  diagnostics_.record(DiagnosticEvent::conferenceProvisioning,
                      {.result = DiagnosticResult::started});

  std::exception_ptr failure;
  try {
    const bool offered = co_await checkOffered(session);
    if (!offered) co_return;
    const bool provisioned = co_await provision(session, repair);
    if (!provisioned) co_return;
    std::optional<ThreeWayRecovery> recovery;
    const bool read = co_await readRecovery(session, recovery);
    if (!read) co_return;
    if (recovery) {
      const bool closed = co_await closeRecovered(session, *recovery);
      if (!closed) co_return;
    }
    readiness_ = ThreeWayReadiness::ready;
    diagnostics_.record(DiagnosticEvent::conferenceProvisioning,
                        {.result = DiagnosticResult::succeeded});
    readinessMessage_.reset();
    notify();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }

  // explicit: the failure path, which logs unless the controller is gone
  if (session.wanted.objectGone()) co_return;
  log_.error(LogSource::conference, QStringLiteral("three_way_controller._prepareSession"),
             failure);
  // explicit: after the log line, which work no longer current writes too
  if (!session.current()) co_return;
  failPreparation(failure);
}

// Returns whether the service offers the conference; when it does not, readiness says so.
QCoro::Task<bool> ThreeWayController::checkOffered(const SessionWork& session) {
  const ThreeWayCapabilities capabilities =
      co_await core::guarded(session.wanted, tracked(api_->capabilities())).orReturn(false);
  if (!capabilities.enabled || !capabilities.directConsultSupported) {
    diagnostics_.record(DiagnosticEvent::conferenceProvisioning,
                        {.result = DiagnosticResult::stopped});
    readiness_ = ThreeWayReadiness::unavailable;
    readinessMessage_ = kNotEnabled;
    notify();
    co_return false;
  }
  readiness_ = ThreeWayReadiness::preparing;
  readinessMessage_ = kPreparing;
  notify();
  co_return true;
}

// Asks for the account's provisioning (a repair retries a broken one) and polls it until it is
// ready. Throws conference_not_provisioned when it broke or took too long.
QCoro::Task<bool> ThreeWayController::provision(const SessionWork& session, bool repair) {
  std::optional<ThreeWayProvisioning> provisioning;
  try {
    provisioning = co_await tracked(api_->ensureProvisioning());
  } catch (const ThreeWayApiException& refused) {
    const std::exception_ptr ensureFailure = std::current_exception();
    if (!session.wanted.objectGone()) {
      log_.error(LogSource::conference, QStringLiteral("three_way_controller._prepareSession"),
                 ensureFailure);
    }
    // A conflict is what the repair is for; anything else is the run's failure.
    if (refused.statusCode() != 409 || !repair) throw;
  }
  // explicit: a refused ensure that the repair answers comes here too
  if (!session.current()) co_return false;
  if (!provisioning || (repair && !provisioning->ready && provisioningBroken(*provisioning))) {
    provisioning = co_await core::guarded(session.wanted, tracked(api_->retryProvisioning()))
                       .orReturn(false);
  }

  const Micros deadline = clock_.elapsed() + kProvisioningLimit;
  while (!provisioning->ready) {
    if (provisioningBroken(*provisioning) || clock_.elapsed() >= deadline) {
      throw failureOf("conference_not_provisioned");
    }
    co_await core::guarded(session.wanted, delay(clock_, kProvisioningPoll)).orReturn(false);
    provisioning =
        co_await core::guarded(session.wanted, tracked(api_->provisioning())).orReturn(false);
  }
  co_return true;
}

// Reads the record of an operation a previous run left behind into `recovery`. A record of
// another shape is cleared instead.
QCoro::Task<bool> ThreeWayController::readRecovery(const SessionWork& session,
                                                   std::optional<ThreeWayRecovery>& recovery) {
  bool unreadable = false;
  try {
    recovery = co_await tracked(store_->read(session.key));
  } catch (const ThreeWayFormatError&) {
    // A record of another shape would fail every run for good: drop it and go on without.
    if (!session.wanted.objectGone()) {
      log_.error(LogSource::conference, QStringLiteral("three_way_controller._prepareSession"),
                 std::current_exception());
    }
    unreadable = true;
  }
  // explicit: an unreadable record comes here too
  if (!session.current()) co_return false;
  if (unreadable) {
    co_await core::guarded(session.wanted, tracked(store_->clear(session.key))).orReturn(false);
  }
  co_return true;
}

// Closes the operation a previous run left behind, or forgets it when the service no longer
// knows it. Throws conference_busy when another device holds it, conference_closing when it
// does not close in time.
QCoro::Task<bool> ThreeWayController::closeRecovered(const SessionWork& session,
                                                     ThreeWayRecovery recovery) {
  std::optional<ThreeWayOperation> recovered;
  bool gone = false;
  try {
    if (recovery.operationId) {
      recovered = co_await tracked(api_->get(*recovery.operationId));
    } else {
      // The creation was never confirmed: the same request id answers the same operation.
      recovered = co_await tracked(api_->create(session.deviceId, recovery.requestId));
    }
  } catch (const ThreeWayApiException& refused) {
    if (refused.statusCode() != 404) throw;
    gone = true;
  }
  // explicit: an operation the service no longer knows comes here too
  if (!session.current()) co_return false;
  if (gone) {
    co_await tracked(store_->clear(session.key));
    co_return session.current();
  }
  if (recovered->deviceId != session.deviceId) throw failureOf("conference_busy");
  const ThreeWayRecovery found{recovery.requestId, recovered->operationId};
  co_await core::guarded(session.wanted, tracked(store_->write(session.key, found)))
      .orReturn(false);
  const bool closed =
      co_await core::guarded(session.wanted, cleanup(*recovered, session.key, true))
          .orReturn(false);
  if (!closed) throw failureOf("conference_closing");
  co_return true;
}

void ThreeWayController::failPreparation(std::exception_ptr failure) {
  DiagnosticDetails details{.result = DiagnosticResult::failed};
  if (const ThreeWayApiException* refused = apiFailure(failure)) {
    details.httpStatus = refused->statusCode();
  }
  diagnostics_.record(DiagnosticEvent::conferenceProvisioning, details);
  readiness_ = ThreeWayReadiness::failed;
  readinessMessage_ = messageFor(failure);
  restartReadinessTimer();
  notify();
}

QCoro::Task<bool> ThreeWayController::cleanup(ThreeWayOperation operation, QString key, bool end) {
  if (disposed_ || sessionKey_ != key) co_return false;
  const SessionWork session(*this, key, QString());
  const Lifetime::Ticket& wanted = session.wanted;
  const Lifetime::Ticket alive = lifetime_.ticket();
  const QString id = operation.operationId;
  diagnostics_.record(DiagnosticEvent::conferenceCleanup, {.result = DiagnosticResult::started});

  bool closed = operation.closed();
  std::exception_ptr failure;
  try {
    if (!closed) {
      if (end) {
        operation = co_await core::guarded(alive, tracked(api_->end(id))).orReturn(false);
      } else {
        operation = co_await core::guarded(alive, tracked(api_->cancel(id))).orReturn(false);
      }
      closed = operation.closed();
    }
    const Micros started = clock_.elapsed();
    while (!closed && clock_.elapsed() - started < kCleanupLimit) {
      co_await core::guarded(wanted, delay(clock_, kCleanupPoll)).orReturn(false);
      operation = co_await core::guarded(alive, tracked(api_->get(id))).orReturn(false);
      closed = operation.closed();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // explicit: a failed close reaches it too, and is logged after dispose() as well
  if (wanted.objectGone()) co_return false;

  if (failure) {
    if (const ThreeWayApiException* refused = apiFailure(failure)) {
      log_.error(LogSource::conference, QStringLiteral("three_way_controller._cleanup"), failure);
      // explicit: after the log line, which work no longer current writes too
      if (!session.current()) co_return false;
      // The service no longer knows it: nothing is left to close.
      if (refused->statusCode() == 404) closed = true;
    } else {
      warn(QStringLiteral("three_way_controller._cleanup"), failure);
    }
  }

  if (closed) {
    std::exception_ptr clearing;
    try {
      co_await tracked(clearRecoveredOperation(key, id));
    } catch (...) {
      clearing = std::current_exception();
    }
    // explicit: a failed clearing reaches it too, and is logged after dispose() as well
    if (wanted.objectGone()) co_return true;
    // A record left behind only makes the next start close the operation once more.
    if (clearing) warn(QStringLiteral("three_way_controller._clearRecoveredOperation"), clearing);
    diagnostics_.record(DiagnosticEvent::conferenceCleanup,
                        {.result = DiagnosticResult::succeeded});
    co_return true;
  }

  if (!disposed_ && sessionKey_ == key) {
    readiness_ = ThreeWayReadiness::failed;
    readinessMessage_ = kStillClosing;
    restartReadinessTimer();
    notify();
  }
  diagnostics_.record(DiagnosticEvent::conferenceCleanup, {.result = DiagnosticResult::incomplete});
  co_return false;
}

QCoro::Task<> ThreeWayController::clearRecoveredOperation(QString key, QString operationId) {
  const auto store = store_;
  const std::optional<ThreeWayRecovery> recovery = co_await store->read(key);
  if (recovery && recovery->operationId == operationId) co_await store->clear(key);
}

void ThreeWayController::rememberAbandonedCreation() {
  if (operation_ || !pendingRequestId_ || !sessionKey_) return;
  // The creation may have reached the service without its answer reaching us.
  abandonedCreationKey_ = sessionKey_;
  readiness_ = ThreeWayReadiness::preparing;
  readinessMessage_ = kCheckingPrevious;
}

void ThreeWayController::resumeAbandonedCreationCleanup() {
  if (disposed_ || creatingOperation_ || phase_ != ThreeWayPhase::idle) return;
  if (!abandonedCreationKey_) return;
  const QString key = *std::exchange(abandonedCreationKey_, std::nullopt);
  if (key != sessionKey_) return;
  readinessTimer_.stop();
  ++sessionGeneration_;
  startPrepare(false);
}

QCoro::Task<> ThreeWayController::stopSession() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  ++sessionGeneration_;
  readinessTimer_.stop();
  if (phase_ != ThreeWayPhase::idle) co_await core::guarded(wanted, stop(false));
  ++operationGeneration_;
  // Work begun for this session while it stopped (a readiness run the ending restarted) ends
  // with its key.
  ++sessionGeneration_;
  sessionKey_.reset();
  deviceId_.reset();
  readiness_ = ThreeWayReadiness::unavailable;
  readinessMessage_.reset();
  reset();
  notify();
}

QCoro::Task<> ThreeWayController::retryProvisioning() {
  if (disposed_ || !sessionKey_ || busy_) co_return;
  if (phase_ != ThreeWayPhase::idle && operation_) co_return;
  readinessTimer_.stop();
  ++sessionGeneration_;
  co_await prepareSession(true);
}

void ThreeWayController::dispose() {
  if (disposed_) return;
  // Only the serving tickets end here: a cleanup that was closing an operation still clears its
  // record after dispose().
  disposed_ = true;
  lifetime_.dispose();
  ++sessionGeneration_;
  ++operationGeneration_;
  pollTimer_.stop();
  readinessTimer_.stop();
  disconnect(voiceConnection_);
}

void ThreeWayController::reset() {
  pollTimer_.stop();
  phase_ = ThreeWayPhase::idle;
  operation_.reset();
  originalCall_.reset();
  addedCall_.reset();
  pendingRequestId_.reset();
  removingParticipantId_.reset();
  message_.reset();
  busy_ = false;
  transferringOriginal_ = false;
  consultTransferStarted_ = false;
  consultInBridge_ = false;
  hostAttached_ = false;
  addedCallSeen_ = false;
}

// ---- the conference flow

bool ThreeWayController::canBegin() const {
  if (disposed_ || readiness_ != ThreeWayReadiness::ready || creatingOperation_ ||
      phase_ != ThreeWayPhase::idle) {
    return false;
  }
  const VoiceState& state = voice_.state();
  return state.registration == VoiceRegistrationPhase::registered &&
         state.transport == VoiceTransportPhase::connected && state.networkAvailable &&
         !state.sleeping && !state.connectionStale && !state.holdPending && !state.consultCall &&
         state.transferPhase == VoiceTransferPhase::idle && state.currentCall &&
         (state.currentCall->phase == VoiceCallPhase::active ||
          state.currentCall->phase == VoiceCallPhase::held);
}

QCoro::Task<> ThreeWayController::begin() {
  if (!canBegin()) co_return;
  ++operationGeneration_;
  const Attempt attempt(*this);
  const VoiceState& state = voice_.state();
  if (state.primaryCall) {
    originalCall_ = state.primaryCall;
  } else {
    originalCall_ = state.currentCall;
  }
  addedCall_.reset();
  message_.reset();
  phase_ = ThreeWayPhase::preparing;
  busy_ = true;
  notify();

  std::optional<bool> held;
  std::exception_ptr failure;
  try {
    held = co_await voice_.prepareConference();
  } catch (...) {
    failure = std::current_exception();
  }
  if (attempt.controllerGone()) co_return;
  if (failure) warn(QStringLiteral("three_way_controller.begin"), failure);
  if (attempt.stale()) co_return;
  if (failure) {
    voice_.preserveConferenceSurvivor();
    phase_ = ThreeWayPhase::idle;
    message_ = QStringLiteral("Unable to prepare the call.");
  } else if (*held) {
    phase_ = ThreeWayPhase::selecting;
  } else {
    message_ = QStringLiteral("The caller could not be placed on hold. Please try again.");
    voice_.preserveConferenceSurvivor();
    phase_ = ThreeWayPhase::idle;
  }
  busy_ = false;
  notify();
}

QCoro::Task<> ThreeWayController::dial(QString number, std::optional<QString> name) {
  const QString trimmed = number.trimmed();
  if (phase_ != ThreeWayPhase::selecting || busy_ || trimmed.isEmpty()) co_return;
  const Attempt attempt(*this);
  busy_ = true;
  phase_ = ThreeWayPhase::dialing;
  message_.reset();
  notify();

  bool started = false;
  std::exception_ptr failure;
  try {
    started = co_await voice_.startConsultTransfer(trimmed, std::move(name));
  } catch (...) {
    failure = std::current_exception();
  }
  if (attempt.controllerGone()) co_return;
  if (failure) warn(QStringLiteral("three_way_controller.dial"), failure);
  if (!started) {
    if (attempt.stale()) co_return;
    busy_ = false;
    const std::optional<QString> notStarted = kAddedCallNotStarted;
    co_await cancel(false, notStarted);
  }
  if (attempt.stale()) co_return;
  busy_ = false;
  voiceChanged();
}

bool ThreeWayController::canMerge() const {
  if (phase_ != ThreeWayPhase::consulting || readiness_ != ThreeWayReadiness::ready || busy_ ||
      transferringOriginal_) {
    return false;
  }
  const VoiceState& state = voice_.state();
  if (state.holdPending || !state.primaryCall) return false;
  if (consultInBridge_) return true;
  return state.consultCall && state.consultCall->phase == VoiceCallPhase::active;
}

// A merge runs as steps: the service's operation created (unless an earlier merge moved the
// added caller already), the service armed, this device's leg in the bridge, its presence
// confirmed, and the added caller's transfer into the bridge, which moves the original caller
// next. A failed merge goes back to the private consultation where it can.
QCoro::Task<> ThreeWayController::merge() {
  if (!canMerge() || !sessionKey_ || !deviceId_) co_return;
  Merging merging(*this, *sessionKey_, *deviceId_);
  busy_ = true;
  phase_ = ThreeWayPhase::merging;
  message_.reset();
  notify();

  try {
    if (consultInBridge_) {
      // An earlier merge moved the added caller; only the original caller is left to move.
      co_await transferOriginal(merging.attempt);
    } else {
      co_await runMergeSteps(merging);
    }
  } catch (...) {
    merging.failure = std::current_exception();
  }
  if (merging.attempt.controllerGone()) co_return;
  if (merging.failure) {
    co_await failMerge(merging);
    if (merging.attempt.controllerGone()) co_return;
  }
  endMergeAttempt(merging.attempt);
}

// Each step returns whether the merge goes on. It stops without a word when the attempt is
// stale (or the controller is gone); a step that fails leaves its failure in `merging`, and a
// request that fails throws.
QCoro::Task<> ThreeWayController::runMergeSteps(Merging& merging) {
  bool goOn = co_await createOperation(merging);
  if (goOn) goOn = co_await reachState(merging, kArmed, "guardian_unavailable");
  if (goOn) goOn = co_await attachBridge(merging);
  if (goOn) goOn = co_await reachState(merging, kHostPresent, "bridge_call_failed");
  if (goOn) co_await transferConsultation(merging);
}

// Creates the service's operation under a request id that is written down first, so that a
// creation whose answer is lost is found again; an operation created for a merge that was left
// meanwhile is closed at once.
QCoro::Task<bool> ThreeWayController::createOperation(Merging& merging) {
  if (!pendingRequestId_) pendingRequestId_ = newRequestId();
  const QString requestId = *pendingRequestId_;
  const ThreeWayRecovery unconfirmed{requestId, std::nullopt};
  co_await tracked(store_->write(merging.key, unconfirmed));
  if (merging.attempt.stale()) co_return false;
  creatingOperation_ = true;
  merging.created = co_await tracked(api_->create(merging.deviceId, requestId));
  if (merging.attempt.controllerGone()) co_return false;
  const ThreeWayRecovery confirmed{requestId, merging.created->operationId};
  co_await tracked(store_->write(merging.key, confirmed));
  if (merging.attempt.controllerGone()) co_return false;
  if (merging.attempt.stale()) {
    // Left while it was being made: close it, nobody will use it.
    co_await cleanup(*merging.created, merging.key, true);
    if (merging.attempt.controllerGone()) co_return false;
    creatingOperation_ = false;
    co_return false;
  }
  if (merging.created->operationMode != kDirectConsult) {
    merging.failure = std::make_exception_ptr(failureOf("unsupported_mode"));
    co_return false;
  }
  apply(*merging.created, merging.attempt);
  co_return true;
}

// Waits until the service's operation reaches `state`; fails with `failureCode` when it does not.
QCoro::Task<bool> ThreeWayController::reachState(Merging& merging, QString state,
                                                 const char* failureCode) {
  const auto reached = co_await waitFor(statesOf(state), merging.attempt);
  if (merging.attempt.stale()) co_return false;
  if (!reached) {
    merging.failure = std::make_exception_ptr(failureOf(failureCode));
    co_return false;
  }
  co_return true;
}

// Calls this device into the bridge and tells the service which call it is. An attachment the
// service did not answer may well have reached it: the state poll tells.
QCoro::Task<bool> ThreeWayController::attachBridge(Merging& merging) {
  const QString bridgeUri = operation_->bridgeUri;
  const std::optional<QString> callId = co_await voice_.joinConferenceBridge(bridgeUri);
  if (merging.attempt.stale()) co_return false;
  if (!callId) {
    merging.failure = std::make_exception_ptr(failureOf("bridge_call_failed"));
    co_return false;
  }
  hostAttached_ = true;
  std::exception_ptr unanswered;
  try {
    const ThreeWayOperation attached =
        co_await tracked(api_->attachHost(operation_->operationId, *callId));
    if (!merging.attempt.stale()) apply(attached, merging.attempt);
  } catch (const ThreeWayApiException& refused) {
    if (refused.statusCode() != 0) throw;
    unanswered = std::current_exception();
  }
  if (merging.attempt.controllerGone()) co_return false;
  if (unanswered) {
    log_.error(LogSource::conference, QStringLiteral("three_way_controller.merge"), unanswered);
  }
  co_return !merging.attempt.stale();
}

// Transfers the added caller into the bridge and, once the service sees it there, the original
// caller. A transfer that failed for certain while the service still waits for it fails the
// merge; one that is not confirmed yet leaves the merge waiting, with a message saying so.
QCoro::Task<bool> ThreeWayController::transferConsultation(Merging& merging) {
  consultTransferStarted_ = true;
  const QString bridgeUri = operation_->bridgeUri;
  const QSet<QString> joined = statesOf(kConsulting, kMerged);
  const ThreeWayTransferResult result =
      co_await observeTransfer(ConferenceLeg::consultation, bridgeUri, joined, merging.attempt);
  const bool definiteFailure = !result.success && !result.unconfirmed;
  std::optional<ThreeWayOperation> reached;
  Micros patience = kStateWait;
  if (definiteFailure) patience = kFailedTransferWait;
  if (!merging.attempt.stale()) reached = co_await waitFor(joined, merging.attempt, patience);
  if (merging.attempt.stale()) co_return false;
  if (reached) {
    moveConsultToBridge();
    co_await transferOriginal(merging.attempt);
  } else if (definiteFailure && operation_ && operation_->state == kHostPresent) {
    consultTransferStarted_ = false;
    merging.failure = std::make_exception_ptr(failureOf("consult_transfer_failed"));
  } else {
    message_ =
        QStringLiteral("Confirming the added caller’s transfer. Please wait, or end all calls.");
  }
  co_return true;
}

// Logs the failure and, unless the attempt is stale meanwhile, tells the user; before the added
// caller's transfer started, the merge is undone first.
QCoro::Task<> ThreeWayController::failMerge(Merging& merging) {
  log_.error(LogSource::conference, QStringLiteral("three_way_controller.merge"), merging.failure);
  if (merging.attempt.stale()) co_return;
  if (!consultTransferStarted_ && !consultInBridge_) {
    const bool consulting = co_await returnToConsultation(merging);
    if (!consulting) co_return;
  }
  message_ = messageFor(merging.failure);
}

// The original caller is never dropped before the added caller's transfer started: undoes the
// bridge, closes the operation (or forgets the unconfirmed creation the service refused) and
// stays in the private consultation. Returns false when the attempt went stale meanwhile.
QCoro::Task<bool> ThreeWayController::returnToConsultation(Merging& merging) {
  {
    Suppression suppression(*this);
    voice_.abandonConferenceBridge();
  }
  hostAttached_ = false;
  std::optional<ThreeWayOperation> known = merging.created;
  if (operation_) known = operation_;
  operation_.reset();
  pollTimer_.stop();
  const ThreeWayApiException* refused = apiFailure(merging.failure);
  if (known) {
    co_await cleanup(*known, merging.key, false);
  } else if (refused && refused->statusCode() != 0) {
    std::exception_ptr clearing;
    try {
      co_await tracked(store_->clear(merging.key));
    } catch (...) {
      clearing = std::current_exception();
    }
    if (clearing && !merging.attempt.controllerGone()) {
      warn(QStringLiteral("three_way_controller.merge"), clearing);
    }
  }
  if (merging.attempt.stale()) co_return false;
  // Only a creation that may have reached the service unanswered keeps its request id: the
  // next merge asks for the same operation. Once the service answered, the operation is closed
  // above and a new attempt needs a new one.
  if (!(refused && refused->statusCode() == 0 && !merging.created)) pendingRequestId_.reset();
  phase_ = ThreeWayPhase::consulting;
  co_return true;
}

void ThreeWayController::endMergeAttempt(const Attempt& attempt) {
  creatingOperation_ = false;
  if (!attempt.stale()) {
    busy_ = false;
    schedulePoll();
    voiceChanged();
  }
  resumeAbandonedCreationCleanup();
  notify();
}

QCoro::Task<ThreeWayTransferResult> ThreeWayController::observeTransfer(ConferenceLeg leg,
                                                                        QString bridgeUri,
                                                                        QSet<QString> states,
                                                                        Attempt attempt) {
  auto referred = std::make_shared<std::optional<ThreeWayTransferResult>>();
  // The REFER's outcome and the service's view race; whichever settles the question first wins.
  detach(referInto(voice_, log_, leg, bridgeUri, referred));

  const Micros deadline = clock_.elapsed() + kStateWait;
  while (!attempt.stale()) {
    const std::optional<ThreeWayOperation> operation = co_await refresh(attempt);
    if (attempt.stale()) break;
    if (operation && states.contains(operation->state)) {
      co_return referred->value_or(transferOutcome(true, false));
    }
    // The result is copied, because QCoro moves from an lvalue that is co_returned.
    if (*referred) co_return ThreeWayTransferResult(**referred);
    if ((operation && operation->closed()) || clock_.elapsed() >= deadline) break;
    co_await delay(clock_, kOperationPoll);
  }
  co_return transferOutcome(false, true);
}

QCoro::Task<std::optional<ThreeWayOperation>> ThreeWayController::waitFor(QSet<QString> states,
                                                                          Attempt attempt,
                                                                          Micros timeout) {
  const Micros deadline = clock_.elapsed() + timeout;
  while (!attempt.stale()) {
    const std::optional<ThreeWayOperation> operation = co_await refresh(attempt);
    if (attempt.stale()) break;
    if (operation && states.contains(operation->state)) co_return operation;
    if ((operation && operation->closed()) || clock_.elapsed() >= deadline) break;
    co_await delay(clock_, kOperationPoll);
  }
  co_return std::nullopt;
}

QCoro::Task<> ThreeWayController::transferOriginal(Attempt attempt) {
  if (attempt.stale() || transferringOriginal_ || !operation_) co_return;
  if (!voice_.state().primaryCall) {
    // The original caller is gone: nothing is left to merge.
    co_await stop(false);
    co_return;
  }
  transferringOriginal_ = true;
  const QString operationId = operation_->operationId;
  const ThreeWayTransferResult result = co_await observeTransfer(
      ConferenceLeg::original, operation_->bridgeUri, statesOf(kMerged), attempt);
  if (attempt.stale()) co_return;
  co_await refresh(attempt);
  if (attempt.stale()) co_return;
  if (operation_ && operation_->state == kMerged) {
    finishMerge();
    co_return;
  }
  if (result.unconfirmed) {
    message_ = QStringLiteral("Confirming the conference. Please wait, or end all calls.");
    co_return;
  }

  std::exception_ptr reportFailure;
  try {
    const ThreeWayOperation reported = co_await tracked(api_->reportMerge(operationId, result));
    if (!attempt.stale()) apply(reported, attempt);
  } catch (...) {
    reportFailure = std::current_exception();
  }
  if (attempt.controllerGone()) co_return;
  if (reportFailure) warn(QStringLiteral("three_way_controller._transferOriginal"), reportFailure);
  if (attempt.stale()) co_return;

  if (result.success) {
    const auto merged = co_await waitFor(statesOf(kMerged), attempt);
    if (attempt.stale()) co_return;
    if (merged) {
      finishMerge();
    } else {
      message_ = QStringLiteral("Transfer accepted. Waiting for conference confirmation…");
    }
    co_return;
  }
  QString state;
  if (operation_) state = operation_->state;
  if (state == kMerged) {
    finishMerge();
  } else if (state == kConsulting) {
    // The added caller is in the bridge; Merge may try the original caller again.
    transferringOriginal_ = false;
    phase_ = ThreeWayPhase::consulting;
    message_ = QStringLiteral(
        "The original caller remains on hold. Retry Merge, return to the caller, or end all.");
  } else {
    message_ = QStringLiteral("Checking whether the caller joined. Please wait, or end all calls.");
  }
}

void ThreeWayController::moveConsultToBridge() {
  if (consultInBridge_) return;
  consultInBridge_ = true;
  Suppression suppression(*this);
  voice_.releaseTransferredConsultation();
}

void ThreeWayController::finishMerge() {
  if (phase_ == ThreeWayPhase::connected) return;
  {
    Suppression suppression(*this);
    voice_.finishConferenceMerge();
  }
  phase_ = ThreeWayPhase::connected;
  message_.reset();
  notify();
}

QCoro::Task<std::optional<ThreeWayOperation>> ThreeWayController::refresh(Attempt attempt) {
  if (attempt.stale() || !operation_) co_return std::nullopt;
  // One request at a time per attempt: the poll, the waits and a removal share it.
  if (refreshGeneration_ != attempt.generation()) {
    refresh_.forget();
    refreshGeneration_ = attempt.generation();
  }
  const SharedFuture<std::optional<ThreeWayOperation>>::Operation start = [this, attempt] {
    return fetch(attempt);
  };
  co_return co_await refresh_.run(start);
}

QCoro::Task<std::optional<ThreeWayOperation>> ThreeWayController::fetch(Attempt attempt) {
  if (attempt.stale() || !operation_) co_return std::nullopt;
  const QString operationId = operation_->operationId;
  std::exception_ptr failure;
  try {
    const ThreeWayOperation fetched = co_await tracked(api_->get(operationId));
    if (attempt.stale()) co_return std::nullopt;
    apply(fetched, attempt);
    co_return std::optional<ThreeWayOperation>(operation_);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!attempt.controllerGone()) warn(QStringLiteral("three_way_controller._refresh"), failure);
  co_return std::nullopt;
}

void ThreeWayController::apply(const ThreeWayOperation& operation, const Attempt& attempt) {
  if (attempt.stale()) return;
  if (operation_ && (operation.operationId != operation_->operationId ||
                     operation.version < operation_->version)) {
    return;
  }
  if (!operation_ || operation.state != operation_->state) {
    diagnostics_.record(DiagnosticEvent::conferenceOperation,
                        {.state = operationState(operation.state)});
  }
  operation_ = operation;
  if (removingParticipantId_) {
    bool present = false;
    for (const ThreeWayParticipant& participant : operation_->participants) {
      present = present || participant.participantId == removingParticipantId_;
    }
    if (!present) removingParticipantId_.reset();
  }
  notify();
}

void ThreeWayController::schedulePoll() {
  pollTimer_.stop();
  if (disposed_ || !operation_ || phase_ == ThreeWayPhase::idle ||
      phase_ == ThreeWayPhase::ending) {
    return;
  }
  const Micros every = phase_ == ThreeWayPhase::connected ? kConnectedPoll : kOperationPoll;
  pollTimer_.startSingleShot(every, [this, attempt = Attempt(*this)] {
    detach(poll(attempt), [this, attempt](std::exception_ptr error) {
      if (!attempt.controllerGone()) {
        warn(QStringLiteral("three_way_controller._schedulePoll"), error);
      }
    });
  });
}

QCoro::Task<> ThreeWayController::poll(Attempt attempt) {
  const std::optional<ThreeWayOperation> operation = co_await refresh(attempt);
  if (attempt.stale()) co_return;
  if (!busy_ && operation) {
    if (operation->closed()) {
      // The service has finished with the conference: end it here too.
      co_await stop(false);
      co_return;
    }
    if (operation->state == kMerged) {
      moveConsultToBridge();
      finishMerge();
    } else if (operation->state == kConsulting && consultTransferStarted_ &&
               !transferringOriginal_ && phase_ == ThreeWayPhase::merging) {
      busy_ = true;
      moveConsultToBridge();
      std::exception_ptr failure;
      try {
        co_await transferOriginal(attempt);
      } catch (...) {
        failure = std::current_exception();
      }
      if (attempt.controllerGone()) co_return;
      if (failure) {
        warn(QStringLiteral("three_way_controller._schedulePoll"), failure);
        if (!attempt.stale()) message_ = QStringLiteral("Conference confirmation is delayed.");
      }
      if (!attempt.stale()) busy_ = false;
    }
  }
  if (attempt.stale()) co_return;
  notify();
  schedulePoll();
}

bool ThreeWayController::canCancel() const {
  return phase_ != ThreeWayPhase::idle && phase_ != ThreeWayPhase::merging &&
         phase_ != ThreeWayPhase::ending && phase_ != ThreeWayPhase::connected && !busy_;
}

QCoro::Task<> ThreeWayController::cancel(bool force, std::optional<QString> message) {
  if (!force && !canCancel()) co_return;
  const Ending ending = beginEnding();

  bool resumed = false;
  std::exception_ptr failure;
  try {
    resumed = co_await voice_.restoreConferenceOriginal();
  } catch (...) {
    failure = std::current_exception();
  }
  // explicit: a failed restore reaches it too, and is logged after dispose() as well
  if (ending.wanted.objectGone()) co_return;
  if (failure) warn(QStringLiteral("three_way_controller.cancel"), failure);
  const bool ours = co_await finishEnding(ending, false);
  if (!ours) co_return;
  if (resumed) {
    message_ = message;
  } else {
    message_ = QStringLiteral("The original call is still held. Use Resume to reconnect.");
  }
  notify();
}

QCoro::Task<> ThreeWayController::endConference() {
  if (phase_ == ThreeWayPhase::idle) co_return;
  co_await stop(false);
}

QCoro::Task<> ThreeWayController::stop(bool preserveSurvivor) {
  const Ending ending = beginEnding();
  {
    Suppression suppression(*this);
    if (preserveSurvivor) {
      voice_.preserveConferenceSurvivor();
    } else {
      voice_.endConference();
    }
  }
  const bool ours = co_await finishEnding(ending, true);
  if (!ours) co_return;
  notify();
}

ThreeWayController::Ending ThreeWayController::beginEnding() {
  std::optional<ThreeWayOperation> operation = operation_;
  std::optional<QString> key = sessionKey_;
  rememberAbandonedCreation();
  ++operationGeneration_;
  Ending ending{std::move(operation), std::move(key), lifetime_.ticket(),
                lifetime_.servingTicket(operationGeneration_)};
  pollTimer_.stop();
  phase_ = ThreeWayPhase::ending;
  notify();
  return ending;
}

QCoro::Task<bool> ThreeWayController::finishEnding(Ending ending, bool end) {
  if (ending.operation && ending.key) {
    co_await core::guarded(lifetime_.ticket(), cleanup(*ending.operation, *ending.key, end))
        .orReturn(false);
  }
  // explicit: the cleanup is awaited only for an open operation, and a stopped session ends the
  // ending too
  if (!ending.serving || !sessionKey_) co_return false;
  reset();
  resumeAbandonedCreationCleanup();
  co_return true;
}

QCoro::Task<> ThreeWayController::removeParticipant(ThreeWayParticipant participant) {
  if (phase_ != ThreeWayPhase::connected || removingParticipantId_ || !operation_ ||
      !participant.participantId) {
    co_return;
  }
  // This device's own bridge leg is not the service's to drop.
  if (participant.role != kInvited && participant.role != kTransferred) co_return;
  const Attempt attempt(*this);
  removingParticipantId_ = participant.participantId;
  message_.reset();
  notify();

  std::exception_ptr failure;
  try {
    const ThreeWayOperation answered = co_await tracked(api_->removeParticipant(
        operation_->operationId, participant.role, *participant.participantId));
    if (!attempt.stale()) {
      apply(answered, attempt);
      const Micros deadline = clock_.elapsed() + kStateWait;
      while (!attempt.stale() && removingParticipantId_ && clock_.elapsed() < deadline) {
        co_await refresh(attempt);
        if (attempt.stale() || !removingParticipantId_) break;
        co_await delay(clock_, kOperationPoll);
      }
      if (!attempt.stale() && removingParticipantId_) {
        message_ = QStringLiteral("Participant removal has not been confirmed. Please try again.");
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (attempt.controllerGone()) co_return;
  if (failure) {
    warn(QStringLiteral("three_way_controller.removeParticipant"), failure);
    if (!attempt.stale()) message_ = QStringLiteral("Unable to disconnect this participant.");
  }
  if (attempt.stale()) co_return;
  removingParticipantId_.reset();
  notify();
}

void ThreeWayController::voiceChanged() {
  if (disposed_) return;
  if (phase_ == ThreeWayPhase::idle || suppressingVoiceReactions_ > 0) {
    notify();
    return;
  }
  const VoiceState& state = voice_.state();
  if (state.primaryCall) originalCall_ = state.primaryCall;
  if (state.consultCall) {
    addedCall_ = state.consultCall;
    addedCallSeen_ = true;
  }
  if (phase_ == ThreeWayPhase::dialing && state.consultCall &&
      state.consultCall->phase == VoiceCallPhase::active) {
    phase_ = ThreeWayPhase::consulting;
  }
  notify();
  if (reactionScheduled_ || phase_ == ThreeWayPhase::preparing || phase_ == ThreeWayPhase::ending) {
    return;
  }
  const bool originalGone =
      !state.primaryCall && !transferringOriginal_ && phase_ != ThreeWayPhase::connected;
  const bool addedGone =
      addedCallSeen_ && !state.consultCall && !consultTransferStarted_ && !consultInBridge_;
  const bool bridgeGone = hostAttached_ && !voice_.conferenceBridgeCall();
  if (!originalGone && !addedGone && !bridgeGone) return;
  reactionScheduled_ = true;
  // On the next turn of the loop: the voice service finishes publishing first.
  QMetaObject::invokeMethod(
      this,
      [this, originalGone] {
        detach(react(originalGone), [this, wanted = lifetime_.ticket()](std::exception_ptr error) {
          // explicit: a failure handler, which touches the controller only while it lives
          if (!wanted) return;
          reactionScheduled_ = false;
          warn(QStringLiteral("three_way_controller._voiceChanged"), error);
        });
      },
      Qt::QueuedConnection);
}

QCoro::Task<> ThreeWayController::react(bool originalGone) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  if (disposed_ || phase_ == ThreeWayPhase::idle || phase_ == ThreeWayPhase::ending) {
    reactionScheduled_ = false;
    co_return;
  }
  if (originalGone && !consultInBridge_) {
    // The added caller stays as the one call; the original caller's record is written.
    co_await stop(true);
  } else if (!voice_.state().primaryCall || transferringOriginal_) {
    co_await stop(false);
  } else {
    const std::optional<QString> ended = kAddedCallEnded;
    co_await cancel(true, ended);
  }
  if (wanted) reactionScheduled_ = false;
}

}  // namespace quillmarsh
