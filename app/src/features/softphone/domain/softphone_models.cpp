/*
 * Turns the softphone's plain values into text and back: enumeration values to names, names to
 * values, and durations and instants to short list labels. The name tables are positional, so a
 * table and its enumeration must keep the same order and length. The date label takes a raw time
 * stamp through localDateTime and localDayDistance to one of three wordings, in the machine's time
 * zone.
 */
#include "features/softphone/domain/softphone_models.h"

#include <array>

#include "quillmarsh/core/enum_names.h"

namespace quillmarsh {

namespace {

constexpr std::array<const char*, 4> kSessionStatus{"restoring", "signedOut", "signingIn",
                                                    "signedIn"};
constexpr std::array<const char*, 3> kCallPhase{"incoming", "dialing", "active"};
constexpr std::array<const char*, 2> kCallDirection{"incoming", "outgoing"};
constexpr std::array<const char*, 4> kCallType{"incoming", "outgoing", "missed", "rejected"};
constexpr std::array<const char*, 2> kTransferMode{"blind", "warm"};
constexpr std::array<const char*, 5> kSection{"home", "contacts", "voicemail", "featureCodes",
                                              "settings"};
constexpr std::array<const char*, 3> kAppearance{"auto", "light", "dark"};
constexpr std::array<const char*, 4> kPresence{"available", "busy", "offline", "unknown"};

// Seconds from the start of the year 0 to 1970-01-01, the platform's time stamp origin.
constexpr std::int64_t kGregorianOffset = 62167219200;

}  // namespace

QUILLMARSH_ENUM_TEXT(SessionStatus, kSessionStatus)
QUILLMARSH_ENUM_TEXT(CallPhase, kCallPhase)
QUILLMARSH_ENUM_TEXT(CallDirection, kCallDirection)
QUILLMARSH_ENUM_TEXT(CallType, kCallType)
QUILLMARSH_ENUM_TEXT(CallTransferMode, kTransferMode)
QUILLMARSH_ENUM_TEXT(DesktopSection, kSection)
QUILLMARSH_ENUM_TEXT(AppAppearance, kAppearance)
QUILLMARSH_ENUM_TEXT(Presence, kPresence)
#undef QUILLMARSH_ENUM_TEXT

std::optional<CallType> callTypeFromName(QStringView name) {
  return fromName<CallType>(kCallType, name);
}

std::optional<AppAppearance> appAppearanceFromName(QStringView name) {
  return fromName<AppAppearance>(kAppearance, name);
}

// An absent optional keeps the old value, while a present one overwrites it even when it holds an
// empty string, so an empty contactEmail erases the address.
CallSession CallSession::copyWith(const Changes& changes) const {
  CallSession copy = *this;
  if (changes.name) copy.name = *changes.name;
  if (changes.initials) copy.initials = *changes.initials;
  if (changes.phase) copy.phase = *changes.phase;
  if (changes.contactContext) copy.contactContext = *changes.contactContext;
  if (changes.contactEmail) copy.contactEmail = *changes.contactEmail;
  if (changes.contactSource) copy.contactSource = *changes.contactSource;
  if (changes.isMuted) copy.isMuted = *changes.isMuted;
  if (changes.isHeld) copy.isHeld = *changes.isHeld;
  return copy;
}

bool VoicemailMessage::isUnread() const {
  return folder == QLatin1String("new") || folder == QLatin1String("unread");
}

QString VoicemailMessage::duration() const {
  // Integer division drops the part of a second: 59999 ms gives 59 and so 0:59.
  return minutesAndSeconds(durationMs.value_or(0) / 1000);
}

QString minutesAndSeconds(std::int64_t seconds) {
  return QString::number(seconds / 60) + u':' +
         QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString VoicemailMessage::date(WallTime now) const {
  if (!timestamp) return {};
  std::int64_t seconds = *timestamp;
  // A count above the offset is taken as counted from year 0: 62167305600 becomes 86400, one day
  // into 1970. A count from 1970 would pass the offset near the year 3940, so present-day values
  // of the two forms do not collide.
  if (seconds > kGregorianOffset) seconds -= kGregorianOffset;
  const WallTime instant{std::chrono::seconds(seconds)};
  const QDateTime local = localDateTime(instant);
  const std::int64_t distance = localDayDistance(instant, now);
  if (distance == 0) return QStringLiteral("Today \u00b7 ") + twelveHourClock(local.time());
  if (distance == 1) return QStringLiteral("Yesterday");
  // Older days end here, and so do dates after today, whose distance is negative.
  return shortMonthName(local.date().month()) + u' ' + QString::number(local.date().day());
}

QString twelveHourClock(const QTime& time) {
  // Hour 0 gives 12 AM, 12 gives 12 PM and 13 gives 1 PM.
  const int hour = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
  return QString::number(hour) + u':' +
         QStringLiteral("%1").arg(time.minute(), 2, 10, QLatin1Char('0')) +
         (time.hour() < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM"));
}

QString shortMonthName(int month) {
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A month outside 1 to 12, such as the 0 of an invalid QDate, gives an empty string instead of
  // reading outside the table.
  return month >= 1 && month <= 12 ? QString::fromLatin1(kMonths[std::size_t(month - 1)])
                                   : QString();
}

QDateTime localDateTime(WallTime instant) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(instant.time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(millis.count(), Qt::LocalTime);
}

std::int64_t localDayDistance(WallTime instant, WallTime now) {
  // Dates are compared, not elapsed hours: 23:59 against 00:01 the next day is a distance of 1.
  return localDateTime(instant).date().daysTo(localDateTime(now).date());
}

}  // namespace quillmarsh
