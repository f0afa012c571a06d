/*
 * Pins down the texts and small rules that the softphone's models give to the screens: enumeration
 * names and positions, copying a call, and the labels of voicemail messages. The date labels
 * follow the local calendar, so their instants are built from local wall times and turned into the
 * epoch seconds a message carries. The present moment is passed in, which keeps the labels
 * independent of the day the tests run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "features/softphone/domain/softphone_models.h"

namespace quillmarsh {
namespace {

// The instant of a local wall time (the tests run with TZ set to a zone with summer time).
WallTime localInstant(int year, int month, int day, int hour, int minute) {
  const QDateTime local(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime);
  return WallTime(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

std::int64_t epochSeconds(WallTime instant) {
  return std::chrono::duration_cast<std::chrono::seconds>(instant.time_since_epoch()).count();
}

// textForm puts the type's name in front and valueName does not; auto_ loses the underscore it
// needs because auto is a C++ keyword. The integer checks fix positions, so an entry inserted
// before one of these fails here. Reading a name back is case sensitive and gives nothing for a
// name it does not know.
TEST(SoftphoneModels, EnumerationsKeepTheirOrderAndNames) {
  EXPECT_EQ(textForm(SessionStatus::signedIn), "SessionStatus.signedIn");
  EXPECT_EQ(valueName(AppAppearance::auto_), "auto");
  EXPECT_EQ(int(DesktopSection::featureCodes), 3);
  EXPECT_EQ(int(Presence::unknown), 3);
  EXPECT_EQ(valueName(CallType::rejected), "rejected");
  EXPECT_EQ(callTypeFromName(u"missed"), CallType::missed);
  EXPECT_EQ(callTypeFromName(u"Missed"), std::nullopt);
  EXPECT_EQ(appAppearanceFromName(u"dark"), AppAppearance::dark);
}

// copyWith changes the named field alone; the rest, including the direction, come from the
// original.
TEST(CallSession, CopyKeepsNumberAndDirection) {
  const CallSession call{.name = "Ann",
                         .number = "1001",
                         .initials = "A",
                         .direction = CallDirection::incoming,
                         .phase = CallPhase::incoming};
  const auto held = call.copyWith({.isHeld = true});
  EXPECT_TRUE(held.isHeld);
  EXPECT_EQ(held.number, "1001");
  EXPECT_EQ(held.direction, CallDirection::incoming);
  EXPECT_EQ(held.name, "Ann");
  EXPECT_FALSE(held.isMuted);
}

// Both "unread" and "new" mark an unread message, in lower case only. Durations drop part of a
// second, and minutes do not roll over into hours: 3700000 ms is 3700 seconds, or 61:40.
TEST(VoicemailMessage, UnreadAndDuration) {
  VoicemailMessage message;
  message.folder = "unread";
  EXPECT_TRUE(message.isUnread());
  message.folder = "New";
  EXPECT_FALSE(message.isUnread());
  message.folder = "new";
  EXPECT_TRUE(message.isUnread());

  EXPECT_EQ(message.duration(), "0:00");
  message.durationMs = 59999;
  EXPECT_EQ(message.duration(), "0:59");
  message.durationMs = 65000;
  EXPECT_EQ(message.duration(), "1:05");
  message.durationMs = 3700000;
  EXPECT_EQ(message.duration(), "61:40");
}

TEST(VoicemailMessage, DateLabel) {
  const WallTime now = localInstant(2024, 3, 10, 8, 30);
  VoicemailMessage message;
  EXPECT_EQ(message.date(now), "");

  message.timestamp = epochSeconds(localInstant(2024, 3, 10, 0, 5));
  EXPECT_EQ(message.date(now), "Today \u00b7 12:05 AM");
  // This is 8 hours and 31 minutes before `now`, yet on the previous calendar day.
  message.timestamp = epochSeconds(localInstant(2024, 3, 9, 23, 59));
  EXPECT_EQ(message.date(now), "Yesterday") << "yesterday by the calendar, not by 24 hours";
  message.timestamp = epochSeconds(localInstant(2024, 3, 8, 9, 5));
  EXPECT_EQ(message.date(now), "Mar 8");
  message.timestamp = epochSeconds(localInstant(2024, 3, 11, 9, 5));
  EXPECT_EQ(message.date(now), "Mar 11") << "a date after today shows the date";

  // The platform's count from the year 0 gives the same label as seconds since 1970.
  VoicemailMessage gregorian;
  gregorian.timestamp = 62167219200 + 1700000000;
  VoicemailMessage unix;
  unix.timestamp = 1700000000;
  EXPECT_EQ(gregorian.date(now), unix.date(now));
  // The instant is 22:13:20 UTC on 14 November, so this label needs a local zone where midnight
  // has not yet passed; two hours ahead of UTC it would be Nov 15.
  EXPECT_EQ(unix.date(now), "Nov 14");
}

// Hours 0 and 12 both show as 12, and only the minutes are padded to two digits. Months count from
// 1.
TEST(TimeLabels, TwelveHourClock) {
  EXPECT_EQ(twelveHourClock(QTime(9, 5)), "9:05 AM");
  EXPECT_EQ(twelveHourClock(QTime(12, 30)), "12:30 PM");
  EXPECT_EQ(twelveHourClock(QTime(0, 10)), "12:10 AM");
  EXPECT_EQ(twelveHourClock(QTime(23, 59)), "11:59 PM");
  EXPECT_EQ(shortMonthName(3), "Mar");
  EXPECT_EQ(shortMonthName(12), "Dec");
}

}  // namespace
}  // namespace quillmarsh
