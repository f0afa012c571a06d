/*
 * Keeps one agent's queue state current from two sources: a live WebSocket that brings events, and
 * snapshots read through the gateway. A started session first asks whether the user is a queue
 * agent, then opens the socket, subscribes, and reads a snapshot once the subscription is
 * confirmed. Changes are published through emitState(). Because coroutines and timers outlive what
 * they were started for, they carry a ticket for the session or socket generation and check it
 * after a wait. A separate revision counter lets a snapshot notice that newer news arrived while
 * it was being read.
 */
#include "features/queue/application/queue_session_manager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>

#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

using namespace std::chrono_literals;

namespace {

// Goes to the log alone. The sentences below it reach the user, either as the state's error or
// inside a QueueStateError.
const QString kFailed = QStringLiteral("Operation failed");
const QString kCheckRetrying = QStringLiteral("Unable to check queue access. Reconnecting…");
const QString kCheckGaveUp =
    QStringLiteral("Queue access could not be checked. Check your connection or sign in again.");
const QString kRefreshFailed =
    QStringLiteral("Queue status could not be refreshed. Check your connection or sign in again.");
const QString kCommandFailed =
    QStringLiteral("The queue change could not be confirmed. Check your connection and try again.");
const QString kAnotherPending = QStringLiteral("Another queue change is still pending.");
const QString kNotReady = QStringLiteral("Queue status is not ready.");

// Micro-stamps at or above this are counted from year 0 of the Gregorian calendar.
constexpr std::int64_t kGregorianMicrosOf1970 = 62167219200LL * 1000000LL;
// Bites at the last step of backoff(), where 1 << 5 would give 32 seconds.
constexpr int kMaxBackoffSeconds = 30;

// Builds the operation label for log lines, so "_ping" becomes "queue_session_manager._ping".
QString operation(const char* method) {
  return QStringLiteral("queue_session_manager.") + QLatin1String(method);
}

// The member, or none when it is absent or null.
const Json* member(const Json& map, const char* key) {
  // A value that is no object has no members here, so callers can pass whatever a frame held
  // without checking its type first.
  if (!map.is_object()) return nullptr;
  const auto found = map.find(key);
  if (found == map.end() || found->is_null()) return nullptr;
  return &*found;
}

// The member of `first`, else of `second`.
const Json* memberOf(const Json& first, const Json& second, const char* key) {
  // A null in `first` counts as absent: with {"msg_id": null} in `first` and {"msg_id": "a"} in
  // `second`, the result is "a".
  if (const Json* value = member(first, key)) return value;
  return member(second, key);
}

// The type is tested before get_ref, which throws when the value is not a string. A number
// therefore never equals a text, even with the same digits.
bool isText(const Json* value, const char* text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool equalsText(const Json* value, const QString& text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text.toStdString();
}

// Text form, trimmed, lower-cased, runs of blanks and hyphens as one underscore; not mapped.
QString normalizeEventName(const Json* value) {
  // Blanks and hyphens that touch form one run: " External  Call-Start " becomes
  // "external_call_start". Without a value the name is empty and matches none of the names event()
  // looks for.
  static const QRegularExpression separators(QStringLiteral("[\\s-]+"));
  QString name = value ? jsonTextForm(*value).trimmed().toLower() : QString();
  name.replace(separators, QStringLiteral("_"));
  return name;
}

// A whole number of microseconds: integers (numbers and digit texts) exactly as 64-bit values,
// decimals truncated; none for what is not a number or lies outside the 64-bit range.
std::optional<std::int64_t> wholeMicros(const Json& value) {
  // Integers stay clear of double, which holds whole numbers exactly only up to 2^53; two stamps a
  // few microseconds apart could otherwise come out equal or in the wrong order.
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      const auto unsignedValue = value.get<std::uint64_t>();
      // The conversion to a signed value would wrap above this limit and yield a negative stamp.
      if (unsignedValue > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return std::int64_t(unsignedValue);
    }
    return value.get<std::int64_t>();
  }
  double number = 0;
  if (value.is_number_float()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const QString text = jsonTextForm(value).trimmed();
    // Digit texts take the integer path for the same exactness. One too long for 64 bits ends with
    // none instead of falling through to the rounded double below.
    static const QRegularExpression integral(QStringLiteral("^[+-]?[0-9]+$"));
    if (integral.match(text).hasMatch()) {
      bool ok = false;
      const qlonglong parsed = text.toLongLong(&ok);
      if (!ok) return std::nullopt;
      return std::int64_t(parsed);
    }
    bool ok = false;
    number = text.toDouble(&ok);
    if (!ok) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // 2^63 is exactly representable; anything at or above it (or NaN) cannot be converted.
  constexpr double kLimit = 9223372036854775808.0;
  // The lower bound also turns away -2^63 itself when it comes as a decimal, although the integer
  // path accepts it.
  if (!std::isfinite(number) || number >= kLimit || number <= -kLimit) return std::nullopt;
  // Drops the fraction towards zero: "12.9" gives 12 and "-12.9" gives -12.
  return std::int64_t(std::trunc(number));
}

QueueSessionState sessionWith(const QString& status) {
  QueueSessionState session;
  session.status = status;
  return session;
}

// A finished task for functions that return a task without being coroutines themselves and find
// nothing to do.
QCoro::Task<> completed() {
  co_return;
}

// Closes a socket nobody uses any more; the task keeps it alive until it is closed.
QCoro::Task<> closeSocketTask(std::shared_ptr<QueueSocket> socket) {
  QCoro::Task<> closing = socket->close();
  co_await std::move(closing);
}

// Builds the sentence for a command that was sent but whose effect was not seen. For login it
// reads "The server has not confirmed the session start. The last confirmed state is still shown."
QString notConfirmed(QueueCommand command) {
  QString what;
  switch (command) {
    case QueueCommand::login:
      what = QStringLiteral("the session start");
      break;
    case QueueCommand::logout:
      what = QStringLiteral("the session end");
      break;
    case QueueCommand::ready:
    case QueueCommand::away:
      what = valueName(command);
      break;
  }
  return QStringLiteral("The server has not confirmed ") + what +
         QStringLiteral(". The last confirmed state is still shown.");
}

}  // namespace

// The host is pasted in as it stands, so it has to come without scheme, port or path.
QString queueSocketUrl(const QString& host) {
  return QStringLiteral("wss://") + host + QStringLiteral(":5443");
}

// Gives microseconds since 1970 for ordering events, or none when neither field can be used. The
// exact micro-stamp goes first, and event_timestamp serves when it is absent, unreadable or not
// positive.
std::optional<std::int64_t> queueEventStamp(const Json& data, const Json& message, WallTime now) {
  if (const Json* raw = memberOf(data, message, "msg_timestamp_micro")) {
    if (std::optional<std::int64_t> micros = wholeMicros(*raw)) {
      std::int64_t value = *micros;
      // Brings both ways of counting to one origin, so that stamps can be compared:
      // 63900000000000000 becomes 1732780800000000, while 1732780800000000 is below the limit and
      // stays as it is.
      if (value >= kGregorianMicrosOf1970) value -= kGregorianMicrosOf1970;
      if (value > 0) return value;
    }
  }
  if (const Json* raw = memberOf(data, message, "event_timestamp")) {
    if (const std::optional<WallTime> time = queueLoginTime(*raw, now)) {
      return time->time_since_epoch().count();
    }
  }
  return std::nullopt;
}

// A full socketUrl wins over socketHost. Clock, log and diagnostics that are not given fall back
// to the shared ones; those that are given are held by reference and must outlive the manager.
QueueSessionManager::QueueSessionManager(QueueSessionManagerOptions options, QObject* parent)
    : QueueAgentSession(parent),
      gateway_(std::move(options.gateway)),
      socketUrl_(options.socketUrl.isEmpty() ? queueSocketUrl(options.socketHost)
                                             : options.socketUrl),
      random_(options.random ? std::move(options.random)
                             : [] { return QRandomGenerator::system()->generateDouble(); }),
      clock_(options.clock ? *options.clock : Clock::system()),
      log_(options.log ? *options.log : AppLog::instance()),
      diagnostics_(options.diagnostics ? *options.diagnostics : AppDiagnostics::instance()),
      connectTimer_(clock_),
      initialSnapshotTimer_(clock_),
      pingTimer_(clock_),
      pongTimer_(clock_),
      reconnectTimer_(clock_),
      agentRetryTimer_(clock_),
      syncRetryTimer_(clock_),
      confirmationTimer_(clock_) {
  // Set in the body, not in the initializer list, because the default factory takes the address of
  // clock_, which must be bound by then.
  socketFactory_ = options.socketFactory
                       ? std::move(options.socketFactory)
                       : IoQueueSocket::factory(IoQueueSocketOptions{
                             .extraCaCertificates = options.extraCaCertificates,
                             .extraCaCertificatesSource = options.extraCaCertificatesSource,
                             .clock = &clock_});
  if (options.network) {
    networkSubscription_ =
        options.network->listen([this](bool available) { networkChanged(available); });
  }
}

QueueSessionManager::~QueueSessionManager() {
  // Comes first so that tickets already report the manager as gone when closing the socket or
  // waking the command lets other code run.
  lifetime_.end();
  networkSubscription_.reset();
  closeSocket();
  // The command waiting for news resumes, sees the manager gone and ends.
  wakeConfirmation();
}

// ---- currency and publishing ----

bool QueueSessionManager::sessionOpen() const {
  // Says that a session exists, even while offline or asleep. A command's outcome needs no more
  // than this to be published.
  return !disposed_ && accountId_;
}

bool QueueSessionManager::sessionLive() const {
  // The stricter test, for work that talks to the server: an open session, a network, and no
  // system sleep.
  return sessionOpen() && networkAvailable_ && !suspended_;
}

// The one place where state_ is replaced. Diagnostics are recorded when the connection, staleness
// or hydration differs from before, not for every state. changed() runs its direct listeners
// before this returns, and they may call start() or stop(), so a caller that goes on with session
// work has to check its ticket again.
void QueueSessionManager::emitState(QueueState next) {
  if (disposed_) return;
  if (next.connection != state_.connection) {
    diagnostics_.record(DiagnosticEvent::queueConnection,
                        {.state = diagnosticStateFromName(valueName(next.connection))});
  }
  if (next.stale != state_.stale || next.hydrated != state_.hydrated) {
    diagnostics_.record(
        DiagnosticEvent::queueSnapshot,
        {.result = next.stale ? DiagnosticResult::incomplete : DiagnosticResult::succeeded});
  }
  state_ = std::move(next);
  Q_EMIT changed();
}

// The counter is not reset by stop(), so an id does not repeat within one manager. In session 3,
// with the counter at 7, a ping gets "queue-3-8-ping".
QString QueueSessionManager::requestId(const char* kind) {
  return QStringLiteral("queue-%1-%2-%3")
      .arg(sessionGeneration_)
      .arg(++requestCounter_)
      .arg(QLatin1String(kind));
}

// The wait doubles with the attempt and is spread by 20 percent either way. Attempt 0 gives 0.8 to
// 1.2 seconds, attempt 3 gives 6.4 to 9.6, and attempt 5 or later gives 24 to 36. The clamp keeps
// the shift in range however high the counter climbs.
Micros QueueSessionManager::backoff(int attempt) {
  const int base = std::min(1 << std::clamp(attempt, 0, 5), kMaxBackoffSeconds);
  double unit = random_();
  // The negated comparison also catches NaN, for which every ordered comparison is false. The
  // middle value 0.5 makes the factor exactly 1.
  if (!(unit >= 0.0) || unit >= 1.0) unit = 0.5;  // a broken source still gives a sane delay
  const double milliseconds = base * 1000.0 * (0.8 + 0.4 * unit);
  return std::chrono::milliseconds(std::llround(milliseconds));
}

// ---- life of a session ----

void QueueSessionManager::start(const QString& accountId, const QString& recipientId) {
  // Both parts must match for the call to be ignored; a new user on the same account still starts
  // over.
  if (disposed_ || (accountId_ == accountId && recipientId_ == recipientId)) return;
  stop();
  accountId_ = accountId;
  recipientId_ = recipientId;
  // Registered before the first request of the session, so that the redactor knows both ids by the
  // time a failure is logged.
  log_.redactor().registerSecrets({accountId, recipientId});
  const bool online = networkAvailable_ && !suspended_;
  emitState(QueueState{}.copyWith(
      {.connection = online ? QueueConnection::connecting : QueueConnection::offline,
       .online = online}));
  // Without a network the session stays open and unchecked. handleResume() makes the check later,
  // because isAgent is still unset.
  if (online) detach(checkAgent());
}

// Ends the session and returns to the blank state, keeping the network and sleep flags, which
// belong to the device and not to the session.
void QueueSessionManager::stop() {
  // Moves first, so that whatever wakes during the steps below already holds an outdated ticket
  // and leaves the state alone.
  ++sessionGeneration_;
  accountId_.reset();
  recipientId_.reset();
  closeSocket();
  initialSnapshotTimer_.stop();
  agentRetryTimer_.stop();
  syncRetryTimer_.stop();
  reconnectTimer_.stop();
  wakeConfirmation();
  // forget() drops the running work, so that the next session begins its own check, read and
  // command instead of joining those of the old one.
  agentCheck_.forget();
  snapshotRead_.forget();
  freshReconcile_.reset();
  freshWaiting_ = false;
  command_.forget();
  runningCommand_.reset();
  appliedEvents_ = 0;
  // Starting again from 0 cannot confuse an old snapshot read that remembers the same number,
  // since its session ticket is tested as well.
  revision_ = 0;
  reconnectAttempts_ = 0;
  syncRetries_ = 0;
  agentCheckFailures_ = 0;
  tokenRenewed_ = false;
  lastEventStamp_.reset();
  lastPong_.reset();
  recentIds_.clear();
  recentIdSet_.clear();
  emitState(QueueState{}.copyWith({.online = networkAvailable_ && !suspended_}));
}

void QueueSessionManager::dispose() {
  if (disposed_) return;
  // The Lifetime ends with the manager, not here: failures that arrive after dispose() are
  // still logged.
  stop();
  // Set after stop(), because emitState() ignores everything once it is set and the final blank
  // state would not be published.
  disposed_ = true;
  networkSubscription_.reset();
  disconnect(this, &QueueSessionManager::changed, nullptr, nullptr);
}

void QueueSessionManager::suspend() {
  suspended_ = true;
  pauseNetwork();
}

// Serves both sleep and a lost network. The session generation stays, so the last known session
// remains visible, marked stale, and a running command can still report that it was not confirmed.
void QueueSessionManager::pauseNetwork() {
  // Makes a snapshot read already under way discard its answer, which could otherwise mark the
  // state fresh while offline.
  ++revision_;
  closeSocket();
  reconnectTimer_.stop();
  agentRetryTimer_.stop();
  syncRetryTimer_.stop();
  initialSnapshotTimer_.stop();
  // The waiting command wakes at once, finds no network and ends as not confirmed instead of
  // sitting out its timer.
  wakeConfirmation();
  emitState(
      state_.copyWith({.connection = QueueConnection::offline, .stale = true, .online = false}));
}

void QueueSessionManager::networkChanged(bool available) {
  // A repeated "unavailable" is ignored, while a repeated "available" goes through handleResume()
  // again, which decides by itself whether anything needs doing. During sleep the flag is merely
  // noted.
  const bool was = networkAvailable_;
  networkAvailable_ = available;
  if (available) {
    if (!suspended_ && accountId_) handleResume();
  } else if (was) {
    pauseNetwork();
  }
}

void QueueSessionManager::handleResume() {
  suspended_ = false;
  if (!networkAvailable_ || !accountId_ || disposed_) return;
  emitState(state_.copyWith({.online = true}));
  // The answer is still unknown, so the check has to come before any socket. The failure count
  // starts at zero to give the new connection its full set of retries.
  if (!state_.isAgent) {
    agentCheckFailures_ = 0;
    detach(checkAgent());
    return;
  }
  if (!*state_.isAgent) return;
  // A socket can look live after sleep although the other end is gone, so the age of the last pong
  // decides. One that is not live, never answered, or last answered kStalePong ago or longer is
  // replaced.
  const bool reopen = state_.connection != QueueConnection::live || !lastPong_ ||
                      clock_.now() - *lastPong_ >= kStalePong;
  if (reopen) {
    ++revision_;
    syncRetries_ = 0;
    openSocket();
  } else {
    ping();
    // The socket is trusted and the state complete, so the ping alone is enough; a dead connection
    // shows up through the pong timer.
    if (state_.hydrated && !state_.stale) return;
    syncRetries_ = 0;
  }
  detach(reconcile(true));
}

// ---- agent check ----

QCoro::Task<> QueueSessionManager::checkAgent() {
  // Checks that arrive while one is running share it through agentCheck_ and do not ask the
  // gateway twice.
  if (!networkAvailable_ || suspended_ || !accountId_) return completed();
  return agentCheck_.run([this] { return runAgentCheck(); });
}

QCoro::Task<> QueueSessionManager::runAgentCheck() {
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  std::exception_ptr failure;
  try {
    // The optionals are read here, before the first suspension; stop() may empty them while the
    // answer is awaited.
    QCoro::Task<bool> asking = gateway_->isQueueAgent(*accountId_, *recipientId_);
    const bool agent = co_await std::move(asking);
    // explicit: also asks that the session is live (open, on the network, not suspended)
    if (!wanted || !sessionLive()) co_return;
    agentCheckFailures_ = 0;
    emitState(state_.copyWith({.isAgent = agent, .clearError = true}));
    if (!agent) co_return;
    // A fallback for a slow socket: if the subscription is not confirmed within the delay, the
    // state is filled from a snapshot anyway. message() stops this timer on success and reads its
    // own snapshot then.
    initialSnapshotTimer_.startSingleShot(kInitialSnapshotDelay, [this, wanted] {
      if (wanted && sessionLive()) detach(readSnapshot());
    });
    openSocket();
  } catch (...) {
    failure = std::current_exception();
  }
  // explicit: the failure path, which logs unless the manager is gone
  if (!failure || wanted.objectGone()) co_return;
  log_.write(LogSeverity::warning, LogSource::queue, kFailed,
             {.operation = operation("_checkAgent"), .error = failure});
  // explicit: after the log line; also asks that the session is live
  if (!wanted || !sessionLive()) co_return;
  emitState(state_.copyWith({.connection = QueueConnection::error, .error = kCheckRetrying}));
  // Counts failures before this one, so the first check is followed by up to kAgentCheckRetries
  // more, the first of them after about one second. After giving up no timer is left running;
  // handleResume() or a new start() tries again.
  const int failures = agentCheckFailures_;
  if (failures >= kAgentCheckRetries) {
    emitState(state_.copyWith({.error = kCheckGaveUp}));
    co_return;
  }
  ++agentCheckFailures_;
  agentRetryTimer_.startSingleShot(backoff(failures), [this, wanted] {
    if (wanted && sessionOpen()) detach(checkAgent());
  });
}

// ---- the socket ----

void QueueSessionManager::openSocket() {
  detach(runOpenSocket());
}

QCoro::Task<> QueueSessionManager::runOpenSocket() {
  // isAgent is an optional, so comparing with true turns away both "not an agent" and "not known
  // yet".
  if (!networkAvailable_ || suspended_ || state_.isAgent != true || !accountId_) co_return;
  reconnectTimer_.stop();
  // Also moves the socket generation, so an earlier attempt still waiting for its token or socket
  // gives up when it resumes. The ticket has to be taken after this line, or it would be outdated
  // at once.
  closeSocket();
  // The socket generation moves on with every new session as well: closeSocket() runs in stop().
  const Lifetime::Ticket wanted = lifetime_.ticket(socketGeneration_);
  emitState(state_.copyWith({.connection = state_.hydrated ? QueueConnection::reconnecting
                                                           : QueueConnection::connecting}));
  // One limit for the whole way: reading the token, opening the socket and getting the
  // subscription reply. It is stopped when that reply reports success, or by closeSocket().
  connectTimer_.startSingleShot(kConnectTimeout, [this, wanted] {
    if (wanted && sessionLive()) loseSocket();
  });
  std::exception_ptr failure;
  try {
    QCoro::Task<QString> reading = gateway_->readQueueToken();
    const QString token = co_await std::move(reading);
    // explicit: also asks that the session is live (open, on the network, not suspended)
    if (!wanted || !sessionLive()) co_return;
    log_.redactor().registerSecrets({token});
    QCoro::Task<std::shared_ptr<QueueSocket>> opening = socketFactory_(socketUrl_);
    std::shared_ptr<QueueSocket> socket = co_await std::move(opening);
    if (wanted.objectGone()) {
      // The manager is gone: close the socket and touch nothing else.
      detach(closeSocketTask(std::move(socket)), [](std::exception_ptr) {});
      co_return;
    }
    if (!wanted || !sessionLive()) {
      // The socket opened too late for this attempt and was never stored in socket_, so
      // closeSocket() would not find it.
      closeDetached(std::move(socket));
      co_return;
    }
    // The socket, the request id and the token are in place before listen(), so that a handler
    // finds them however early it is called.
    socket_ = socket;
    pendingSubscribeId_ = requestId("subscribe");
    subscribeToken_ = token;
    socket->listen({
        .onFrame =
            [this, wanted](const QueueFrame& frame) {
              // The ticket ties each handler to this socket, so a late frame, error or end from a
              // replaced socket cannot touch its successor.
              if (wanted && sessionLive()) message(frame);
            },
        .onError =
            [this, wanted](const QString& error) {
              log_.error(LogSource::queue, QStringLiteral("socket"), error);
              if (wanted && sessionLive()) loseSocket();
            },
        .onDone =
            [this, wanted] {
              if (wanted && sessionLive()) loseSocket();
            },
    });
    // explicit: also asks that the session is live (open, on the network, not suspended)
    if (!wanted || !sessionLive()) co_return;
    const Json subscribe = {
        {"action", "subscribe"},
        {"request_id", *pendingSubscribeId_},
        {"auth_token", token},
        {"data", {{"account_id", *accountId_}, {"binding", "qubicle.recipient"}}},
    };
    socket->send(QString::fromStdString(dumpJson(subscribe)));
  } catch (...) {
    failure = std::current_exception();
  }
  // explicit: the failure path, which logs unless the manager is gone
  if (!failure || wanted.objectGone()) co_return;
  log_.write(LogSeverity::warning, LogSource::queue, kFailed,
             {.operation = operation("_openSocket"), .error = failure});
  if (wanted && sessionLive()) loseSocket();
}

void QueueSessionManager::closeDetached(std::shared_ptr<QueueSocket> socket) {
  // The handler can run after the manager has ended, so it captures the log and a ticket instead
  // of `this`.
  AppLog* log = &log_;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  detach(closeSocketTask(std::move(socket)), [wanted, log](std::exception_ptr error) {
    // explicit: a failure handler, which logs only while the manager lives
    if (!wanted) return;
    log->write(LogSeverity::warning, LogSource::queue, QStringLiteral("Socket close failed"),
               {.operation = QStringLiteral("close"), .error = error});
  });
}

// Leaves state_ alone, so callers publish the new connection themselves. The generation moves even
// when there is no socket, which cancels an attempt that is still opening one.
void QueueSessionManager::closeSocket() {
  ++socketGeneration_;
  connectTimer_.stop();
  pingTimer_.stop();
  pongTimer_.stop();
  pendingSubscribeId_.reset();
  pendingPingId_.reset();
  pingInFlight_ = false;
  // socket_ is emptied and listening stopped before the close begins, so that our own close is not
  // reported back as a lost connection.
  if (std::shared_ptr<QueueSocket> socket = std::exchange(socket_, nullptr)) {
    socket->stopListening();
    closeDetached(std::move(socket));
  }
}

// The common answer to a timeout, an error, a refusal or an end of the socket: close it and plan a
// new attempt. With no session, no network or during sleep it ends after closing.
void QueueSessionManager::loseSocket() {
  const bool wasLive = state_.connection == QueueConnection::live;
  closeSocket();
  if (!accountId_ || !networkAvailable_ || suspended_) return;
  QueueState::Changes changes{.connection = QueueConnection::reconnecting};
  // Events were being received until now, so changes may be missed from here on. A connection that
  // never became live brought none, and its state keeps the staleness it had.
  if (wasLive) changes.stale = true;
  emitState(state_.copyWith(changes));
  if (wasLive) {
    ++revision_;
    detach(reconcile(true));
  }
  reconnectTimer_.stop();
  // The waits run at about 1, 2, 4, 8, 16 and then 30 seconds. A confirmed subscription sets the
  // count back to zero; an opened socket alone does not.
  const int attempt = reconnectAttempts_++;
  // A session ticket, because the socket generation has just moved and any open in between stops
  // this timer anyway.
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  reconnectTimer_.startSingleShot(backoff(attempt), [this, wanted] {
    if (wanted && sessionLive()) openSocket();
  });
}

void QueueSessionManager::message(const QueueFrame& frame) {
  Json map;
  try {
    std::string text;
    if (const auto* bytes = std::get_if<QByteArray>(&frame)) {
      // Stateless decoding treats each frame as a whole, so a character cut off at its end is an
      // error and is not kept for the next frame.
      auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      const QString decoded = decoder(*bytes);
      if (decoder.hasError()) throw QueueFormatError("The frame is not UTF-8 text");
      text = decoded.toStdString();
    } else {
      text = std::get<QString>(frame).toStdString();
    }
    // Never the frame itself in the error: it may hold the token.
    const Json parsed = parseJson(text);
    if (parsed.is_discarded()) throw QueueFormatError("The frame is not JSON");
    map = queueMap(parsed);
  } catch (...) {
    log_.write(LogSeverity::warning, LogSource::queue, kFailed,
               {.operation = operation("_message"), .error = std::current_exception()});
    // An unreadable frame is logged and dropped; the connection stays up.
    return;
  }

  const Json* action = member(map, "action");
  if (!isText(action, "reply")) {
    // Events before the subscription is confirmed are passed over. The snapshot read on going live
    // picks up what they changed.
    if (isText(action, "event") && state_.connection == QueueConnection::live) event(map);
    return;
  }
  const Json* requestIdValue = member(map, "request_id");
  if (pendingSubscribeId_ && equalsText(requestIdValue, *pendingSubscribeId_)) {
    // Cleared at once, so a repeated reply with the same id is not taken for a second
    // confirmation.
    pendingSubscribeId_.reset();
    if (isText(member(map, "status"), "success")) {
      connectTimer_.stop();
      initialSnapshotTimer_.stop();
      reconnectAttempts_ = 0;
      tokenRenewed_ = false;
      // Outdates a snapshot begun before the subscription, which could miss a change from the gap
      // between its read and the first event. The reconcile below reads again with events already
      // flowing.
      ++revision_;
      const Lifetime::Ticket wanted = lifetime_.ticket(socketGeneration_);
      emitState(state_.copyWith({.connection = QueueConnection::live}));
      // A listener may have stopped the session meanwhile.
      if (!wanted || !sessionLive()) return;
      pingTimer_.startPeriodic(kPingInterval, [this] { ping(); });
      ping();
      detach(reconcile(true));
      return;
    }
    // The reply's whole text is searched, keys included and without regard to case, so a refusal
    // such as {"message": "Auth failed"} counts as a token problem.
    const QString reply = QString::fromStdString(dumpJson(map)).toLower();
    const bool aboutToken =
        reply.contains(QLatin1String("401")) || reply.contains(QLatin1String("403")) ||
        reply.contains(QLatin1String("auth")) || reply.contains(QLatin1String("token"));
    // One renewal is allowed until a subscription succeeds. A second token refusal goes through
    // loseSocket(), so the growing delay applies instead of a tight loop of renewals.
    if (aboutToken && !tokenRenewed_) {
      tokenRenewed_ = true;
      detach(renewSubscription());
    } else {
      loseSocket();
    }
    return;
  }
  if (pendingPingId_ && equalsText(requestIdValue, *pendingPingId_) &&
      isText(member(queueMap(map.contains("data") ? map.at("data") : Json()), "response"),
             "pong")) {
    pendingPingId_.reset();
    pongTimer_.stop();
    // handleResume() measures the age of the connection from here. A reply with another id or
    // without "pong" leaves the pong timer running.
    lastPong_ = clock_.now();
  }
}

void QueueSessionManager::ping() {
  detach(runPing());
}

QCoro::Task<> QueueSessionManager::runPing() {
  // At most one ping is open per socket: pingInFlight_ covers the time while the token is read,
  // pendingPingId_ the time from sending to the pong.
  if (state_.connection != QueueConnection::live || !socket_ || pendingPingId_ || pingInFlight_ ||
      !networkAvailable_ || suspended_) {
    co_return;
  }
  pingInFlight_ = true;
  const Lifetime::Ticket wanted = lifetime_.ticket(socketGeneration_);
  const Lifetime::Ticket alive = lifetime_.ticket();
  std::exception_ptr failure;
  try {
    QCoro::Task<QString> reading = gateway_->readQueueToken();
    const QString token = co_await core::guarded(alive, std::move(reading));
    // The socket may have been closed or replaced during the token read; the ping is then dropped,
    // since the new connection sends its own.
    if (wanted && sessionLive() && socket_) {
      log_.redactor().registerSecrets({token});
      pendingPingId_ = requestId("ping");
      pongTimer_.startSingleShot(kPongTimeout, [this, wanted] {
        if (wanted && sessionLive() && pendingPingId_) loseSocket();
      });
      const Json ping = {
          {"action", "ping"},
          {"request_id", *pendingPingId_},
          {"auth_token", token},
      };
      socket_->send(QString::fromStdString(dumpJson(ping)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // explicit: a failed ping reaches it too, and is logged unless the manager is gone
  if (wanted.objectGone()) co_return;
  if (failure) {
    log_.write(LogSeverity::warning, LogSource::queue, kFailed,
               {.operation = operation("_ping"), .error = failure});
    if (wanted && sessionLive()) loseSocket();
  }
  // After a change of socket the flag was already cleared by closeSocket() and may now belong to a
  // ping of the new one, so this ping must not touch it.
  if (wanted) pingInFlight_ = false;
}

QCoro::Task<> QueueSessionManager::renewSubscription() {
  // Tied to the session, because closeSocket() below moves the socket generation and would outdate
  // a socket ticket immediately.
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  const Lifetime::Ticket alive = lifetime_.ticket();
  // The token that was refused, copied before the wait so that the gateway is told exactly which
  // one to renew. openSocket() then reads the token afresh.
  const std::optional<QString> token = subscribeToken_;
  closeSocket();
  std::exception_ptr failure;
  try {
    if (token) {
      QCoro::Task<> renewing = gateway_->renewQueueToken(*token);
      co_await core::guarded(alive, std::move(renewing));
    }
    if (wanted && sessionLive()) openSocket();
  } catch (...) {
    failure = std::current_exception();
  }
  // explicit: the failure path, which logs unless the manager is gone
  if (!failure || wanted.objectGone()) co_return;
  log_.write(LogSeverity::warning, LogSource::queue, kFailed,
             {.operation = operation("_renewSubscription"), .error = failure});
  if (wanted && sessionLive()) loseSocket();
}

// ---- live events ----

void QueueSessionManager::event(const Json& message) {
  const Json data = queueMap(message.contains("data") ? message.at("data") : Json());
  if (!accountId_ || !recipientId_) return;
  // The event must name both this account and this user as texts; one where either is missing is
  // dropped.
  if (!equalsText(member(data, "account_id"), *accountId_) ||
      !equalsText(member(data, "recipient_id"), *recipientId_)) {
    return;
  }
  if (!isText(member(data, "event_category"), "qubicle-recipient") &&
      !isText(member(message, "subscribed_key"), "qubicle.recipient") &&
      !isText(member(data, "subscribed_key"), "qubicle.recipient")) {
    return;
  }
  const Json* rawName = member(data, "event_name");
  if (!rawName) rawName = member(message, "name");
  const QString name = normalizeEventName(rawName);
  // Left out entirely: such an event is not remembered, does not move the revision and cannot
  // confirm a command.
  if (name == QLatin1String("pause") || name == QLatin1String("resume")) return;

  std::optional<QString> messageId;
  if (const Json* id = memberOf(data, message, "msg_id")) messageId = jsonTextForm(*id);
  if (messageId && recentIdSet_.contains(*messageId)) return;

  const WallTime now = clock_.now();
  const std::optional<std::int64_t> stamp = queueEventStamp(data, message, now);
  // Drops events that arrive out of order. With 500 as the last stamp, 499 is dropped while 500
  // passes, as two events can share a stamp. An event without a stamp passes too and leaves the
  // last one in place.
  if (stamp && lastEventStamp_ && *stamp < *lastEventStamp_) return;

  const QueueSessionState parsed = parseQueueSession(data, now);
  QueueSessionState apply;
  if (name == QLatin1String("delete")) {
    apply = sessionWith(QStringLiteral("not_logged_in"));
  } else if (name == QLatin1String("ready") || name == QLatin1String("away")) {
    // The name decides the status here, and the payload adds just the login time and the reason,
    // so a payload that carries an older status cannot override it.
    apply = sessionWith(name);
    apply.availability = name;
    apply.loginTime = parsed.loginTime;
    apply.reason = parsed.reason;
  } else if (name == QLatin1String("external_call_start") || name == QLatin1String("delivered")) {
    apply = parsed;
    apply.status = QStringLiteral("on_a_call");
  } else if (name == QLatin1String("external_call_end") || name == QLatin1String("hangup")) {
    // The call is over, but the payload does not say what the agent went back to. The server is
    // asked instead, and appliedEvents_ stays put because no new state was applied.
    if (parsed.status == QLatin1String("unknown") || parsed.status == QLatin1String("on_a_call")) {
      rememberEvent(messageId, stamp);
      ++revision_;
      detach(reconcile(true));
      return;
    }
    apply = parsed;
  } else if (name == QLatin1String("create")) {
    apply = parsed;
  } else {
    // Other names count if their payload carries a status that can be read; the rest are ignored
    // without being remembered.
    if (parsed.status == QLatin1String("unknown")) return;
    apply = parsed;
  }

  rememberEvent(messageId, stamp);
  ++revision_;
  // Tells runCommand() that an event has changed the state since its command was given. Snapshots
  // do not count here.
  ++appliedEvents_;
  const QueueSessionState merged =
      mergeQueueSession(state_.session, apply, name == QLatin1String("create"));
  const bool unknown = merged.status == QLatin1String("unknown");
  emitState(state_.copyWith({.hydrated = true,
                             .stale = unknown,
                             .session = merged,
                             .clearError = !state_.pending.has_value()}));
  // After emitState(), since the woken command compares state_.session with what it asked for.
  wakeConfirmation();
  // A known state is complete if the agent is not active or the login time is there, and planned
  // retries are then needless. An active session without a login time still needs a snapshot.
  if (!unknown && (!merged.isActive() || merged.loginTime)) {
    syncRetryTimer_.stop();
    syncRetries_ = 0;
  } else {
    detach(reconcile(true));
  }
}

void QueueSessionManager::rememberEvent(const std::optional<QString>& messageId,
                                        std::optional<std::int64_t> stamp) {
  if (messageId) {
    recentIds_.push_back(*messageId);
    recentIdSet_.insert(*messageId);
    // The queue gives the order and the set the quick lookup; both hold the same ids. event()
    // turns repeats away earlier, so dropping the oldest cannot remove an id that is still queued.
    while (recentIds_.size() > kRecentMessageIds) {
      recentIdSet_.remove(recentIds_.front());
      recentIds_.pop_front();
    }
  }
  if (stamp) lastEventStamp_ = stamp;
}

// ---- snapshots ----

QCoro::Task<> QueueSessionManager::reconcile(bool fresh) {
  if (!networkAvailable_ || suspended_ || state_.isAgent != true || !accountId_) {
    return completed();
  }
  if (!fresh) return readSnapshot();
  // Nothing has changed since the newest fresh read was requested, so its result serves this
  // caller as well.
  if (freshReconcile_ && revision_ == freshRevision_) {
    const auto running = freshReconcile_;
    return running->task();
  }
  freshRevision_ = revision_;
  // The newest one has not begun its read yet: that read comes after everything seen so far, so
  // it serves this caller too. (A flood of events thus queues at most one read.)
  if (freshReconcile_ && freshWaiting_) {
    const auto waiting = freshReconcile_;
    return waiting->task();
  }
  // Example: a read for revision 7 is running when an event brings 8, so a second is queued behind
  // it. Events 9 and 10 join that second one while it waits, which makes two reads for four
  // revisions.
  const auto previous = freshReconcile_;
  const auto mine = std::make_shared<Completer<>>();
  freshReconcile_ = mine;
  freshWaiting_ = true;
  detach(runFresh(previous, mine, lifetime_.ticket(sessionGeneration_)));
  return mine->task();
}

QCoro::Task<> QueueSessionManager::runFresh(std::shared_ptr<Completer<>> previous,
                                            std::shared_ptr<Completer<>> mine,
                                            Lifetime::Ticket wanted) {
  if (previous) {
    co_await previous->future();
  } else if (snapshotRead_.isRunning()) {
    // While a plain read runs, readSnapshot() joins it. Its answer may predate the change, so it
    // is merely waited out before the real read below.
    QCoro::Task<> running = readSnapshot();
    co_await std::move(running);
  }
  // From here the read counts as begun, and a later change has to queue a new one. The comparison
  // keeps an old run from altering the flag of a newer request, for example after stop().
  if (!wanted.objectGone() && freshReconcile_ == mine) freshWaiting_ = false;
  if (wanted && sessionLive()) {
    QCoro::Task<> reading = readSnapshot();
    co_await std::move(reading);
  }
  if (!wanted.objectGone() && freshReconcile_ == mine) freshReconcile_.reset();
  // Reached when the session or the manager has ended as well, so that neither callers nor the
  // next queued read wait forever.
  mine->complete();
}

QCoro::Task<> QueueSessionManager::readSnapshot() {
  return snapshotRead_.run([this] { return runSnapshot(); });
}

QCoro::Task<> QueueSessionManager::runSnapshot() {
  if (!accountId_ || !recipientId_) co_return;
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  // Remembered to recognise an overtaken answer: if an event, a command or a disconnect moves
  // revision_ during the read, the answer may be older than what is shown and is dropped, as is a
  // failure.
  const std::int64_t revision = revision_;
  syncRetryTimer_.stop();
  std::exception_ptr failure;
  try {
    QCoro::Task<QueueSessionState> reading =
        gateway_->getQueueSessionState(*accountId_, *recipientId_);
    const QueueSessionState answer = co_await std::move(reading);
    // explicit: also asks that the session is live and no newer change came meanwhile
    if (!wanted || !sessionLive() || revision_ != revision) co_return;
    // Thrown into the catch below, so an unreadable state is treated like a failed request: the
    // old session stays, marked stale, and a retry is planned.
    if (answer.status == QLatin1String("unknown")) throw QueueFormatError("Unknown queue state");
    // The answer is itself a change, so a later fresh reconcile does not mistake an earlier
    // request for a current one.
    ++revision_;
    const QueueSessionState merged = mergeQueueSession(state_.session, answer);
    emitState(state_.copyWith({.hydrated = true,
                               .stale = false,
                               .session = merged,
                               .clearError = !state_.pending.has_value()}));
    // The state is shown, but an active session lacks its login time, so another read is planned
    // to fetch it.
    if (merged.isActive() && !merged.loginTime) {
      scheduleSyncRetry(wanted);
    } else {
      syncRetries_ = 0;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // explicit: the failure path, which logs unless the manager is gone
  if (!failure || wanted.objectGone()) co_return;
  log_.write(LogSeverity::warning, LogSource::queue, kFailed,
             {.operation = operation("_readSnapshot"), .error = failure});
  // explicit: after the log line; also asks for a live session and no newer change
  if (!wanted || !sessionLive() || revision_ != revision) co_return;
  emitState(state_.copyWith({.stale = true, .error = kRefreshFailed}));
  scheduleSyncRetry(wanted);
}

void QueueSessionManager::scheduleSyncRetry(const Lifetime::Ticket& wanted) {
  // Failed reads and missing login times draw on the same budget. A complete answer or event
  // refills it, as do a resume that reads again and a new session.
  if (syncRetries_ >= kSyncRetries || !networkAvailable_ || suspended_) return;
  syncRetryTimer_.stop();
  const int attempt = syncRetries_++;
  syncRetryTimer_.startSingleShot(backoff(attempt), [this, wanted] {
    // A plain reconcile is enough, as a retry has no newer change to catch up with. It tests the
    // network itself, so the timer asks just for an open session.
    if (wanted && sessionOpen()) detach(reconcile(false));
  });
}

// ---- commands ----

bool QueueSessionManager::matches(QueueCommand command) const {
  const QueueSessionState& session = state_.session;
  switch (command) {
    case QueueCommand::login:
      // The login time is required too, so an active session counts as a confirmed login once the
      // server has supplied it.
      return session.isActive() && session.loginTime.has_value();
    case QueueCommand::logout:
      return session.status == QLatin1String("not_logged_in");
    case QueueCommand::ready:
    case QueueCommand::away:
      return session.status == valueName(command);
  }
  return false;
}

QCoro::Task<> QueueSessionManager::command(QueueCommand command) {
  if (command_.isRunning()) {
    // A second request for the same command shares the outcome of the first; a different one is
    // refused, since each is confirmed against the one shared state.
    if (runningCommand_ != command) throw QueueStateError(kAnotherPending);
    QCoro::Task<> running = command_.run({});
    co_await std::move(running);
    co_return;
  }
  if (!state_.canAct()) throw QueueStateError(kNotReady);
  diagnostics_.record(DiagnosticEvent::queueCommand, {.result = DiagnosticResult::started});
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  // Taken before anything is sent, so an event that arrives ahead of the gateway's answer still
  // counts as news.
  const std::int64_t applied = appliedEvents_;
  // Outdates a snapshot begun before the command, whose answer would show the state from before
  // the change.
  ++revision_;
  emitState(state_.copyWith({.pending = command, .clearError = true}));
  runningCommand_ = command;
  QCoro::Task<> running = command_.run(
      [this, command, wanted, applied] { return runCommand(command, wanted, applied); });
  co_await std::move(running);
}

QCoro::Task<> QueueSessionManager::runCommand(QueueCommand command, Lifetime::Ticket wanted,
                                              std::int64_t applied) {
  // The session's generation moves on whenever it closes (stop(), dispose()), so the ticket
  // alone says whether the session the command was given to is still open.
  const QString accountId = *accountId_;
  const QString recipientId = *recipientId_;
  std::exception_ptr failure;
  try {
    QCoro::Task<> sending =
        command == QueueCommand::login ? gateway_->setQueueSession(accountId, true, recipientId)
        : command == QueueCommand::logout
            ? gateway_->setQueueSession(accountId, false, recipientId)
            : gateway_->setQueueStatus(accountId, valueName(command), recipientId);
    co_await core::guarded(wanted, std::move(sending));
    // A matching state alone proves nothing, because it may have matched before the command. With
    // applied at 4, a count of 5 and a match confirm it at once; a count still at 4 leads into the
    // waiting loop.
    bool confirmed = appliedEvents_ > applied && matches(command);
    // A pass waits for an event or the timer, then reads a fresh snapshot if no event settled it.
    // The number of passes limits how long an unanswered command stays pending.
    for (int pass = 0; !confirmed && pass < kConfirmationPasses; ++pass) {
      QCoro::Task<> waiting = waitForConfirmation();
      co_await core::guarded(wanted, std::move(waiting));
      if (appliedEvents_ > applied && matches(command)) {
        confirmed = true;
        break;
      }
      if (!networkAvailable_ || suspended_) break;
      QCoro::Task<> reconciling = reconcile(true);
      co_await core::guarded(wanted, std::move(reconciling));
      // The read failed or was overtaken, so its match would rest on old data; the next pass tries
      // again.
      if (state_.stale) continue;
      // Here a match is enough without an event, since the snapshot was read after the command had
      // been sent.
      confirmed = matches(command);
    }
    if (!confirmed) throw QueueStateError(notConfirmed(command));
  } catch (...) {
    failure = std::current_exception();
  }
  // explicit: a failed command reaches it too, and is logged unless the manager is gone
  if (wanted.objectGone()) co_return;
  if (!failure) {
    // explicit: also asks that the session is open
    if (!wanted || !sessionOpen()) co_return;
    // Reached with the session still open; a command whose session was closed meanwhile ends
    // without publishing a result.
    diagnostics_.record(DiagnosticEvent::queueCommand, {.result = DiagnosticResult::succeeded});
    emitState(state_.copyWith({.clearPending = true}));
    co_return;
  }
  log_.error(LogSource::queue, operation("command"), failure);
  // explicit: after the log line; also asks that the session is open
  if (!wanted || !sessionOpen()) co_return;
  QString text = kCommandFailed;
  try {
    std::rethrow_exception(failure);
  } catch (const QueueStateError& error) {
    // A QueueStateError already carries a sentence for the user; other failures keep the general
    // one, and their details go to the log.
    text = error.message();
  } catch (...) {
  }
  diagnostics_.record(DiagnosticEvent::queueCommand, {.result = DiagnosticResult::failed});
  // The error is published while the command is still pending, so a listener that acts when
  // pending clears already finds the error in place.
  emitState(state_.copyWith({.error = text}));
  emitState(state_.copyWith({.clearPending = true}));
  throw QueueStateError(text);
}

QCoro::Task<> QueueSessionManager::waitForConfirmation() {
  // Releases an earlier waiter before its place is taken, as an overwritten one would never be
  // completed.
  wakeConfirmation();
  const auto waiter = std::make_shared<Completer<>>();
  confirmation_ = waiter;
  confirmationTimer_.startSingleShot(kConfirmationPass, [this] { wakeConfirmation(); });
  co_await waiter->future();
}

void QueueSessionManager::wakeConfirmation() {
  confirmationTimer_.stop();
  // Taken out of the member before it is completed, so a coroutine that resumes and waits again
  // can store a new waiter without losing it. With no waiter this just stops the timer.
  if (const auto waiter = std::exchange(confirmation_, nullptr)) waiter->complete();
}

}  // namespace quillmarsh
