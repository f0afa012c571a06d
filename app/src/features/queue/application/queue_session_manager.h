#pragma once
// The signed-in user's call-queue agent session, kept in step with the telephony platform and
// published as one immutable QueueState.
//
//   QueueSessionManager manager({.gateway = kazooApi, .network = desktopNetworkChanges(),
//                                .socketHost = settings.queueEventsHost});
//   QObject::connect(&manager, &QueueSessionManager::changed, ...);
//   manager.start(session.accountId, session.userId);   // agent check, socket, snapshots
//   co_await manager.command(QueueCommand::ready);        // carried out and confirmed
//   manager.suspend(); manager.handleResume();             // sleep and wake
//   manager.stop();                                        // sign-out
//   manager.dispose();
//
// For one agent at a time it asks the platform whether the user is a queue recipient, keeps a
// subscription on the queue-events socket (ping every 25 s, time-outs, reconnection with
// back-off, one token renewal), applies the live events in order and without duplicates, reads
// REST snapshots where the live stream cannot be trusted, and carries out the agent's commands
// with confirmation. `start`, `stop`, `suspend`, `handleResume` and `networkChanged` never raise;
// `command` fails with a QueueStateError whose message the screens show.
//
// Every frame carries the access token: no frame is ever logged. Work that finishes after `stop`,
// `dispose`, a newer session or a newer socket is dropped; a socket that opens too late is closed
// and touches nothing else; nothing resumes into a destroyed manager.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "core/platform/desktop_network_changes.h"
#include "features/queue/application/queue_agent_session.h"
#include "features/queue/data/queue_socket.h"
#include "features/queue/domain/queue_gateway.h"
#include "features/queue/domain/queue_state.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/json.h"
#include "quillmarsh/core/shared_future.h"

namespace quillmarsh {

class AppLog;
class AppDiagnostics;

// A queue change that cannot be carried out or was not confirmed; the message is for the user.
class QueueStateError : public std::runtime_error {
 public:
  explicit QueueStateError(const QString& message)
      : std::runtime_error(message.toStdString()), message_(message) {}
  const QString& message() const { return message_; }

 private:
  QString message_;
};

// Queue data the platform sent that cannot be used (only logged).
class QueueFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "wss://" + host + ":5443", with no path.
QString queueSocketUrl(const QString& host);

// The ordering stamp of a queue event, in microseconds since 1970: "msg_timestamp_micro" (read as
// a 64-bit integer when it is one, so that micro-stamps counted from year 0 of the Gregorian
// calendar stay exact), else "event_timestamp" read as a login time against `now`.
std::optional<std::int64_t> queueEventStamp(const Json& data, const Json& message, WallTime now);

struct QueueSessionManagerOptions {
  // The REST client; it must be given.
  std::shared_ptr<QueueGateway> gateway{};
  // Network availability; it must be given, and the manager listens to it for its whole life.
  std::optional<NetworkChangeStream> network{};
  // Where the socket connects; when empty, queueSocketUrl(socketHost).
  QString socketUrl{};
  QString socketHost{};
  // When empty, IoQueueSocket::factory on the manager's clock, which trusts these certificates
  // in addition to the system's roots (the local platform's CA).
  QueueSocketFactory socketFactory{};
  QList<QSslCertificate> extraCaCertificates{};
  // When set, asked before every new connection in place of `extraCaCertificates` (the queue CA
  // file as it reads then).
  std::function<QList<QSslCertificate>()> extraCaCertificatesSource{};
  // Uniform numbers in [0, 1) for the back-off jitter; when empty, the system's generator.
  std::function<double()> random{};
  // When null, the system clock, AppLog::instance() and AppDiagnostics::instance() are used.
  Clock* clock = nullptr;
  AppLog* log = nullptr;
  AppDiagnostics* diagnostics = nullptr;
};

class QueueSessionManager : public QueueAgentSession {
  Q_OBJECT

 public:
  static constexpr auto kConnectTimeout = std::chrono::seconds(10);
  static constexpr auto kInitialSnapshotDelay = std::chrono::milliseconds(1500);
  static constexpr auto kPingInterval = std::chrono::seconds(25);
  static constexpr auto kPongTimeout = std::chrono::seconds(10);
  static constexpr auto kStalePong = std::chrono::seconds(40);
  static constexpr auto kConfirmationPass = std::chrono::milliseconds(500);
  static constexpr int kConfirmationPasses = 6;
  static constexpr int kAgentCheckRetries = 6;
  static constexpr int kSyncRetries = 6;
  static constexpr std::size_t kRecentMessageIds = 256;

  explicit QueueSessionManager(QueueSessionManagerOptions options, QObject* parent = nullptr);
  ~QueueSessionManager() override;

  const QueueState& state() const override { return state_; }
  // When the last pong arrived on the current connection's session.
  std::optional<WallTime> lastPong() const { return lastPong_; }

  void start(const QString& accountId, const QString& recipientId) override;
  void stop() override;
  void suspend() override;
  void handleResume() override;
  void networkChanged(bool available);
  void dispose() override;

  // Completes when the snapshot work is done; never fails.
  QCoro::Task<> reconcile(bool fresh = false);
  // Completes when the change is confirmed; fails with a QueueStateError otherwise.
  QCoro::Task<> command(QueueCommand command) override;

  // The delay before retry `attempt` (from 0): 1, 2, 4, 8, 16, 30 s, each × 0.8 to 1.2.
  Micros backoff(int attempt);

 private:
  // Whether a session is started and the manager not disposed. After a wait it is asked only
  // once the work's ticket said yes: the ticket holds the session generation (or the socket
  // generation, which moves on with every new session too).
  bool sessionOpen() const;
  // Whether the session is open and the network is there to use it.
  bool sessionLive() const;
  void emitState(QueueState next);
  QString requestId(const char* kind);

  QCoro::Task<> checkAgent();
  QCoro::Task<> runAgentCheck();
  void openSocket();
  QCoro::Task<> runOpenSocket();
  void closeSocket();
  void closeDetached(std::shared_ptr<QueueSocket> socket);
  void loseSocket();
  void message(const QueueFrame& frame);
  void ping();
  QCoro::Task<> runPing();
  QCoro::Task<> renewSubscription();
  void pauseNetwork();

  void event(const Json& message);
  void rememberEvent(const std::optional<QString>& messageId, std::optional<std::int64_t> stamp);

  QCoro::Task<> readSnapshot();
  QCoro::Task<> runSnapshot();
  QCoro::Task<> runFresh(std::shared_ptr<Completer<>> previous, std::shared_ptr<Completer<>> mine,
                         Lifetime::Ticket wanted);
  void scheduleSyncRetry(const Lifetime::Ticket& wanted);
  bool matches(QueueCommand command) const;
  QCoro::Task<> runCommand(QueueCommand command, Lifetime::Ticket wanted, std::int64_t applied);
  QCoro::Task<> waitForConfirmation();
  void wakeConfirmation();

  std::shared_ptr<QueueGateway> gateway_;
  QString socketUrl_;
  QueueSocketFactory socketFactory_;
  std::function<double()> random_;
  Clock& clock_;
  AppLog& log_;
  AppDiagnostics& diagnostics_;
  std::unique_ptr<NetworkChangeSubscription> networkSubscription_;

  QueueState state_;
  std::optional<QString> accountId_;
  std::optional<QString> recipientId_;
  std::int64_t sessionGeneration_ = 0;
  std::int64_t socketGeneration_ = 0;
  std::int64_t revision_ = 0;
  std::int64_t appliedEvents_ = 0;
  std::int64_t requestCounter_ = 0;
  int reconnectAttempts_ = 0;
  int agentCheckFailures_ = 0;
  int syncRetries_ = 0;
  bool disposed_ = false;
  bool networkAvailable_ = true;
  bool suspended_ = false;
  bool tokenRenewed_ = false;
  bool pingInFlight_ = false;
  std::shared_ptr<QueueSocket> socket_;
  std::optional<QString> pendingSubscribeId_;
  std::optional<QString> pendingPingId_;
  std::optional<QString> subscribeToken_;
  std::optional<WallTime> lastPong_;
  std::deque<QString> recentIds_;
  QSet<QString> recentIdSet_;
  std::optional<std::int64_t> lastEventStamp_;
  std::int64_t freshRevision_ = -1;

  Timer connectTimer_;
  Timer initialSnapshotTimer_;
  Timer pingTimer_;
  Timer pongTimer_;
  Timer reconnectTimer_;
  Timer agentRetryTimer_;
  Timer syncRetryTimer_;
  Timer confirmationTimer_;

  SharedFuture<void> agentCheck_;
  SharedFuture<void> snapshotRead_;
  std::shared_ptr<Completer<>> freshReconcile_;
  // The running fresh reconcile still waits for the one before it.
  bool freshWaiting_ = false;
  SharedFuture<void> command_;
  std::optional<QueueCommand> runningCommand_;
  std::shared_ptr<Completer<>> confirmation_;

  // Work that resumes after the manager is gone finds its ticket answering no and touches
  // nothing. Disposal does not end it: failures after dispose() are still logged, and the
  // disposed flag stops the rest.
  Lifetime lifetime_;
};

}  // namespace quillmarsh
