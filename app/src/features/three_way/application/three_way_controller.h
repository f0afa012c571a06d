#pragma once
// The three-way conference of the signed-in device: whether the conference service offers it and
// has provisioned the account, the closing of an operation a previous run left behind, and the
// conference flow itself (hold the caller, dial the added caller, merge both into the service's
// bridge, end or leave it).
//
//   ThreeWayController threeWay(api, store, voice, {.clock = &clock});
//   threeWay.configure(accountId, deviceId, userId);   // readiness preparing, then ready
//   co_await threeWay.begin();                         // the caller is held: selecting
//   co_await threeWay.dial("201");                     // consulting once the added call is up
//   co_await threeWay.merge();                         // merging, then connected
//   co_await threeWay.endConference();
//
// Everything runs on the event loop. Two generations keep late results apart: the session
// generation (readiness work) and the operation generation (one conference attempt). Before it
// waits, every coroutine takes a ticket of the controller's Lifetime with its generation, and
// after the wait it drops its results when the ticket answers no (the controller is destroyed,
// or a newer generation took over). The controller's own changes to the voice service's legs run
// with its reactions to vanished legs suppressed, so that they are not taken for callers hanging
// up.

#include <functional>
#include <memory>
#include <optional>

#include <QMetaObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "features/three_way/application/three_way_conference.h"
#include "features/three_way/data/three_way_api.h"
#include "features/three_way/data/three_way_recovery_store.h"
#include "features/voice/application/voice_service.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/shared_future.h"

namespace quillmarsh {

class AppDiagnostics;
class AppLog;

struct ThreeWayControllerOptions {
  // When null, the system clock, AppLog::instance() and AppDiagnostics::instance() are used.
  Clock* clock = nullptr;
  AppLog* log = nullptr;
  AppDiagnostics* diagnostics = nullptr;
  // The number of a new request id, below 2^32; QRandomGenerator::system() when empty.
  std::function<quint32()> random{};
};

class ThreeWayController final : public ThreeWayConference {
  Q_OBJECT

 public:
  static constexpr Micros kReadinessRetry = Micros(30'000'000);
  static constexpr Micros kProvisioningPoll = Micros(3'000'000);
  static constexpr Micros kProvisioningLimit = Micros(60'000'000);
  static constexpr Micros kCleanupPoll = Micros(750'000);
  static constexpr Micros kCleanupLimit = Micros(8'000'000);
  static constexpr Micros kOperationPoll = Micros(750'000);
  static constexpr Micros kConnectedPoll = Micros(3'000'000);
  static constexpr Micros kStateWait = Micros(30'000'000);
  static constexpr Micros kFailedTransferWait = Micros(750'000);

  // The client, the store and the voice service outlive the controller's work: they are built
  // once at start-up and live as long as the application.
  ThreeWayController(std::shared_ptr<ThreeWayApi> api, std::shared_ptr<ThreeWayRecoveryStore> store,
                     VoiceService& voice, ThreeWayControllerOptions options = {},
                     QObject* parent = nullptr);
  ~ThreeWayController() override;

  ThreeWayReadiness readiness() const override { return readiness_; }
  const std::optional<QString>& readinessMessage() const override { return readinessMessage_; }
  ThreeWayPhase phase() const override { return phase_; }
  const std::optional<QString>& message() const override { return message_; }
  const std::optional<ThreeWayOperation>& operation() const override { return operation_; }
  const std::optional<VoiceCall>& originalCall() const override { return originalCall_; }
  const std::optional<VoiceCall>& addedCall() const override { return addedCall_; }
  const std::optional<QString>& removingParticipantId() const override {
    return removingParticipantId_;
  }
  bool busy() const override { return busy_; }

  void configure(QString accountId, QString deviceId, QString userId) override;
  QCoro::Task<> stopSession() override;
  QCoro::Task<> retryProvisioning() override;
  void dispose() override;

  bool canBegin() const override;
  QCoro::Task<> begin() override;
  QCoro::Task<> dial(QString number, std::optional<QString> name = std::nullopt) override;
  bool canMerge() const override;
  QCoro::Task<> merge() override;
  bool canCancel() const override;
  QCoro::Task<> cancel(bool force = false, std::optional<QString> message = std::nullopt) override;
  QCoro::Task<> removeParticipant(ThreeWayParticipant participant) override;
  QCoro::Task<> endConference() override;

  // Requests to the conference service and the recovery store that have not answered yet, plus
  // a reaction to a vanished leg that is queued or running. Zero means the controller waits only
  // on its clock (or on the voice service): tests move a fake clock only then.
  int pendingWork() const { return *inFlight_ + (reactionScheduled_ ? 1 : 0); }

 private:
  class Suppression;
  class Attempt;
  struct SessionWork;
  struct Merging;

  QCoro::Task<> prepareSession(bool repair);
  QCoro::Task<bool> checkOffered(const SessionWork& session);
  QCoro::Task<bool> provision(const SessionWork& session, bool repair);
  QCoro::Task<bool> readRecovery(const SessionWork& session,
                                 std::optional<ThreeWayRecovery>& recovery);
  QCoro::Task<bool> closeRecovered(const SessionWork& session, ThreeWayRecovery recovery);
  void failPreparation(std::exception_ptr failure);
  void startPrepare(bool repair);
  void restartReadinessTimer();
  QCoro::Task<bool> cleanup(ThreeWayOperation operation, QString sessionKey, bool end);
  QCoro::Task<> clearRecoveredOperation(QString sessionKey, QString operationId);
  void rememberAbandonedCreation();
  void resumeAbandonedCreationCleanup();
  void reset();

  QCoro::Task<> runMergeSteps(Merging& merging);
  QCoro::Task<bool> createOperation(Merging& merging);
  QCoro::Task<bool> reachState(Merging& merging, QString state, const char* failureCode);
  QCoro::Task<bool> attachBridge(Merging& merging);
  QCoro::Task<bool> transferConsultation(Merging& merging);
  QCoro::Task<> failMerge(Merging& merging);
  QCoro::Task<bool> returnToConsultation(Merging& merging);
  void endMergeAttempt(const Attempt& attempt);
  QCoro::Task<ThreeWayTransferResult> observeTransfer(ConferenceLeg leg, QString bridgeUri,
                                                      QSet<QString> states, Attempt attempt);
  QCoro::Task<std::optional<ThreeWayOperation>> waitFor(QSet<QString> states, Attempt attempt,
                                                        Micros timeout = kStateWait);
  QCoro::Task<> transferOriginal(Attempt attempt);
  void moveConsultToBridge();
  void finishMerge();
  QCoro::Task<std::optional<ThreeWayOperation>> refresh(Attempt attempt);
  QCoro::Task<std::optional<ThreeWayOperation>> fetch(Attempt attempt);
  void apply(const ThreeWayOperation& operation, const Attempt& attempt);
  void schedulePoll();
  QCoro::Task<> poll(Attempt attempt);
  QCoro::Task<> stop(bool preserveSurvivor);
  // Cancelling and stopping end the conference alike. beginEnding() takes the operation as it
  // was and moves the generation on, so that no older work touches the state; its serving
  // ticket holds the new generation, its plain one says whether the controller still lives. Once
  // the voice side has ended, finishEnding() closes the service's operation (`end`ed, else
  // cancelled) and resets the state, unless something newer has begun meanwhile; it returns false
  // then, or when the controller is disposed or destroyed.
  struct Ending {
    std::optional<ThreeWayOperation> operation;
    std::optional<QString> key;
    Lifetime::Ticket wanted;
    Lifetime::Ticket serving;
  };
  Ending beginEnding();
  QCoro::Task<bool> finishEnding(Ending ending, bool end);
  void voiceChanged();
  QCoro::Task<> react(bool originalGone);

  QString newRequestId();
  void notify();
  void warn(const QString& operation, std::exception_ptr error);
  // Counts an awaited request as pending work while it runs.
  template <typename T>
  QCoro::Task<T> tracked(QCoro::Task<T> task);

  std::shared_ptr<ThreeWayApi> api_;
  std::shared_ptr<ThreeWayRecoveryStore> store_;
  VoiceService& voice_;
  Clock& clock_;
  AppLog& log_;
  AppDiagnostics& diagnostics_;
  std::function<quint32()> random_;
  QMetaObject::Connection voiceConnection_;

  ThreeWayReadiness readiness_ = ThreeWayReadiness::unavailable;
  std::optional<QString> readinessMessage_;
  ThreeWayPhase phase_ = ThreeWayPhase::idle;
  std::optional<QString> message_;
  std::optional<ThreeWayOperation> operation_;
  std::optional<VoiceCall> originalCall_;
  std::optional<VoiceCall> addedCall_;
  std::optional<QString> removingParticipantId_;
  bool busy_ = false;

  std::optional<QString> sessionKey_;
  std::optional<QString> deviceId_;
  int sessionGeneration_ = 0;
  int operationGeneration_ = 0;
  // Set by dispose(): besides making it run once, it refuses calls and voice changes that come
  // later and silences notify(); it also keeps a cleanup that outlives dispose() from marking the
  // readiness.
  bool disposed_ = false;
  std::optional<QString> pendingRequestId_;
  bool creatingOperation_ = false;
  std::optional<QString> abandonedCreationKey_;
  int suppressingVoiceReactions_ = 0;
  bool reactionScheduled_ = false;
  bool addedCallSeen_ = false;
  bool hostAttached_ = false;
  bool consultTransferStarted_ = false;
  bool consultInBridge_ = false;
  bool transferringOriginal_ = false;
  Timer pollTimer_;
  Timer readinessTimer_;
  SharedFuture<std::optional<ThreeWayOperation>> refresh_;
  int refreshGeneration_ = -1;

  std::shared_ptr<int> inFlight_ = std::make_shared<int>(0);
  // Resumed coroutines, timers and error handlers ask a ticket of it before they touch the
  // controller (with a generation, also whether their work is still the current one). A plain
  // ticket answers no once the controller is destroyed: a cleanup closing an operation clears its
  // record, and work resumed after dispose() still writes its log lines. A serving ticket also
  // answers no once it is disposed: attempts, readiness work and endings stop at dispose(), which
  // ends the serving life (and moves the generations on); the destructor ends both.
  DisposableLifetime lifetime_;
};

}  // namespace quillmarsh
