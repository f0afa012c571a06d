#pragma once
// The call-queue agent's state and the pure rules that read the platform's loosely typed queue
// data: status words in their several spellings, login times in seconds or milliseconds counted
// from 1970 or from year 0 of the Gregorian calendar, and the merging of successive observations
// of one agent session. Nothing here has side effects or raises.

#include <optional>

#include <QString>

#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/json.h"

namespace quillmarsh {

// The names connecting, live, reconnecting, offline and error are also DiagnosticState names:
// the queue manager maps one onto the other by name.
enum class QueueConnection { connecting, live, reconnecting, offline, error };

// "ready" and "away" are also the status words sent to the platform.
enum class QueueCommand { login, logout, ready, away };

QString valueName(QueueConnection value);
QString valueName(QueueCommand value);

// One observation of the agent's session.
struct QueueSessionState {
  // A normalised status word, never empty; "unknown" when nothing is known.
  QString status = QStringLiteral("unknown");
  std::optional<WallTime> loginTime{};
  // "ready" or "away".
  std::optional<QString> availability{};
  std::optional<QString> reason{};

  // Neither "not_logged_in" nor "unknown".
  bool isActive() const;
};

struct QueueState {
  std::optional<bool> isAgent{};
  bool hydrated = false;
  QueueConnection connection = QueueConnection::connecting;
  bool stale = true;
  bool online = true;
  std::optional<QueueCommand> pending{};
  std::optional<QString> error{};
  QueueSessionState session{};

  // Whether the status pill may offer a change.
  bool canAct() const;

  // A given value replaces the field; a clear flag empties its field and wins over a value.
  struct Changes {
    std::optional<bool> isAgent{};
    std::optional<bool> hydrated{};
    std::optional<QueueConnection> connection{};
    std::optional<bool> stale{};
    std::optional<bool> online{};
    std::optional<QueueCommand> pending{};
    std::optional<QString> error{};
    std::optional<QueueSessionState> session{};
    bool clearError = false;
    bool clearPending = false;
  };
  QueueState copyWith(const Changes& changes) const;
};

// A copy of the value when it is an object, else an empty object.
Json queueMap(const Json& value);

// A status word; null counts as absent.
QString normalizeQueueStatus(const Json& value);

// A login time, or none when the value is not a plausible one. `now` defaults to the system time;
// times more than 300 s after it are refused.
std::optional<WallTime> queueLoginTime(const Json& value,
                                       std::optional<WallTime> now = std::nullopt);

QueueSessionState parseQueueSession(const Json& value, std::optional<WallTime> now = std::nullopt);

QueueSessionState mergeQueueSession(const QueueSessionState& previous,
                                    const QueueSessionState& next, bool newSession = false);

// "hh:mm:ss" of the time since `loginTime` (hours not capped), or "--:--:--" without one.
QString queueElapsed(std::optional<WallTime> loginTime, WallTime now);

}  // namespace quillmarsh
