/*
 * Turns the platform's loosely typed queue JSON into session values and decides what carries over
 * from one session report to the next. parseQueueSession reads a single report, with
 * normalizeQueueStatus and queueLoginTime cleaning its fields; mergeQueueSession then fills the
 * gaps from the previous session. Nothing is remembered between calls, so the caller must pass the
 * previous session in.
 */
#include "features/queue/domain/queue_state.h"

#include <cmath>

#include <QRegularExpression>

namespace quillmarsh {

namespace {

// Numbers from here up are read as milliseconds, smaller ones as seconds.
constexpr double kMillisecondsFrom = 1e12;
constexpr double kGregorianSecondsOf1970 = 62167219200.0;
constexpr double kLargestMilliseconds = 8.64e15;
// A login time up to five minutes ahead of the reference clock is accepted; one further ahead is
// dropped.
constexpr auto kFutureTolerance = std::chrono::seconds(300);

// Expects a normalized status: a raw "offline" would count as active. Words this code does not
// know are active too.
bool isActiveStatus(const QString& status) {
  return status != QLatin1String("not_logged_in") && status != QLatin1String("unknown");
}

// The member, or none when it is absent or null.
const Json* member(const Json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || found->is_null()) return nullptr;
  return &*found;
}

std::optional<double> numberOf(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number()) return value.get<double>();
  bool ok = false;
  const double parsed = jsonTextForm(value).trimmed().toDouble(&ok);
  if (!ok) return std::nullopt;
  return parsed;
}

}  // namespace

QString valueName(QueueConnection value) {
  switch (value) {
    case QueueConnection::connecting:
      return QStringLiteral("connecting");
    case QueueConnection::live:
      return QStringLiteral("live");
    case QueueConnection::reconnecting:
      return QStringLiteral("reconnecting");
    case QueueConnection::offline:
      return QStringLiteral("offline");
    case QueueConnection::error:
      return QStringLiteral("error");
  }
  // Reached only by a value outside the enumerators. With no default case, the compiler can warn
  // when an enumerator is added.
  return {};
}

QString valueName(QueueCommand value) {
  switch (value) {
    case QueueCommand::login:
      return QStringLiteral("login");
    case QueueCommand::logout:
      return QStringLiteral("logout");
    case QueueCommand::ready:
      return QStringLiteral("ready");
    case QueueCommand::away:
      return QStringLiteral("away");
  }
  return {};
}

bool QueueSessionState::isActive() const {
  return isActiveStatus(status);
}

bool QueueState::canAct() const {
  // An unanswered agent check is not equal to true, so it blocks commands just as a "no" does.
  return isAgent == true && hydrated && !stale && online && !pending &&
         session.status != QLatin1String("unknown");
}

QueueState QueueState::copyWith(const Changes& changes) const {
  QueueState next = *this;
  if (changes.isAgent) next.isAgent = changes.isAgent;
  if (changes.hydrated) next.hydrated = *changes.hydrated;
  if (changes.connection) next.connection = *changes.connection;
  if (changes.stale) next.stale = *changes.stale;
  if (changes.online) next.online = *changes.online;
  if (changes.pending) next.pending = changes.pending;
  if (changes.error) next.error = changes.error;
  if (changes.session) next.session = *changes.session;
  // An unset field means "keep", so removing a value needs its own flag. The flags come last and
  // win over a value given in the same change.
  if (changes.clearError) next.error.reset();
  if (changes.clearPending) next.pending.reset();
  return next;
}

Json queueMap(const Json& value) {
  return value.is_object() ? value : Json::object();
}

// Runs of spaces and hyphens become one underscore before the synonyms are compared: "On-Call"
// becomes "on_call", then "on_a_call". Unlisted words pass through in that form.
QString normalizeQueueStatus(const Json& value) {
  static const QRegularExpression separators(QStringLiteral("[\\s-]+"));
  QString word = jsonTextForm(value).trimmed().toLower();
  word.replace(separators, QStringLiteral("_"));
  if (word.isEmpty()) return QStringLiteral("unknown");
  if (word == QLatin1String("available") || word == QLatin1String("resume")) {
    return QStringLiteral("ready");
  }
  if (word == QLatin1String("busy")) return QStringLiteral("away");
  if (word == QLatin1String("logged_out") || word == QLatin1String("logout") ||
      word == QLatin1String("offline")) {
    return QStringLiteral("not_logged_in");
  }
  if (word == QLatin1String("on_call")) return QStringLiteral("on_a_call");
  return word;
}

std::optional<WallTime> queueLoginTime(const Json& value, std::optional<WallTime> now) {
  const std::optional<double> number = numberOf(value);
  // Text such as "inf" or "nan" parses as a number, hence the finite check.
  if (!number || !std::isfinite(*number) || *number <= 0) return std::nullopt;
  double milliseconds = *number;
  // Both 1700000000 and the year-0 count 63867219200 (less 62167219200) give 1700000000000 ms;
  // that number itself, being above the limit, is taken as it is.
  if (milliseconds < kMillisecondsFrom) {
    double seconds = milliseconds;
    if (seconds >= kGregorianSecondsOf1970) seconds -= kGregorianSecondsOf1970;
    milliseconds = seconds * 1000.0;
  }
  // A year-0 count of exactly 62167219200 comes out as 0 and is dropped here. The upper bound also
  // keeps the cast below within 64 bits.
  if (milliseconds <= 0 || milliseconds > kLargestMilliseconds) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(std::trunc(milliseconds));
  const WallTime time{std::chrono::milliseconds(whole)};
  const WallTime reference = now ? *now : Clock::system().now();
  if (time > reference + kFutureTolerance) return std::nullopt;
  return time;
}

QueueSessionState parseQueueSession(const Json& value, std::optional<WallTime> now) {
  const Json map = queueMap(value);
  Json raw;
  // A bare string is the status itself. In an object a null member counts as absent, so a null
  // "availability_state" falls through to "state".
  if (value.is_string()) {
    raw = value;
  } else if (const Json* state = member(map, "availability_state")) {
    raw = *state;
  } else if (const Json* state = member(map, "state")) {
    raw = *state;
  }
  QueueSessionState session;
  session.status = normalizeQueueStatus(raw);
  if (!session.isActive()) return session;

  const Json stats = queueMap(map.contains("stats") ? map.at("stats") : Json());
  Json rawLogin;
  if (const Json* login = member(stats, "login_time")) {
    rawLogin = *login;
  } else if (const Json* login = member(map, "login_time")) {
    rawLogin = *login;
  }
  session.loginTime = queueLoginTime(rawLogin, now);
  // Other statuses, such as "on_a_call", do not tell whether the agent is ready or away, so
  // availability stays empty for mergeQueueSession to fill.
  if (session.status == QLatin1String("ready") || session.status == QLatin1String("away")) {
    session.availability = session.status;
  }
  if (const Json* reason = member(map, "reason")) {
    session.reason = jsonTextForm(*reason);
  } else if (const Json* reason = member(map, "away_reason")) {
    session.reason = jsonTextForm(*reason);
  }
  return session;
}

QueueSessionState mergeQueueSession(const QueueSessionState& previous,
                                    const QueueSessionState& next, bool newSession) {
  QueueSessionState merged;
  merged.status = next.status;
  if (!next.isActive()) return merged;

  // Login times show a restart only when both are known and differ; a report without one continues
  // the session. After a restart nothing is carried over.
  const bool restarted =
      newSession ||
      (previous.loginTime && next.loginTime && *previous.loginTime != *next.loginTime) ||
      !previous.isActive();
  merged.loginTime = next.loginTime;
  if (!merged.loginTime && !restarted) merged.loginTime = previous.loginTime;

  const std::optional<QString> carried =
      restarted ? std::optional<QString>() : previous.availability;
  // A call keeps the availability from before it: away, then "on_a_call", is still away. For other
  // statuses the new report wins.
  if (next.status == QLatin1String("on_a_call")) {
    merged.availability = carried ? carried : next.availability;
  } else {
    merged.availability = next.availability ? next.availability : carried;
  }

  // Going ready drops the reason, so a later "away" without one starts empty. Between other
  // statuses a missing reason is carried over.
  if (next.status != QLatin1String("ready")) {
    merged.reason = next.reason;
    if (!merged.reason && !restarted) merged.reason = previous.reason;
  }
  return merged;
}

QString queueElapsed(std::optional<WallTime> loginTime, WallTime now) {
  if (!loginTime) return QStringLiteral("--:--:--");
  std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *loginTime).count();
  // A login time slightly ahead of `now` shows as 00:00:00.
  if (seconds < 0) seconds = 0;
  const auto two = [](std::int64_t value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
  };
  // Hours are not wrapped into days: 3725 s gives 01:02:05 and 90061 s gives 25:01:01.
  return two(seconds / 3600) + u':' + two(seconds / 60 % 60) + u':' + two(seconds % 60);
}

}  // namespace quillmarsh
