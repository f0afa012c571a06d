/*
 * Converts between wall-clock microseconds and ISO 8601 text or epoch milliseconds. Writing splits
 * the time into a calendar day and a time of day; the local form first shifts the instant by the
 * zone's offset, so both forms share one formatter. Reading moves a cursor through the text from
 * left to right, gives up at the first mismatch, and turns the fields into an instant by
 * subtracting an offset, either the written one or the system zone's.
 */
#include "quillmarsh/core/time_text.h"

#include <ctime>

#include <fmt/format.h>

namespace quillmarsh {

namespace {

using namespace std::chrono;

// Writes `value` as `width` decimal digits, zero-padded, at `out`.
char* putDigits(char* out, unsigned value, int width) {
  // Digits are filled from the right, so a value too wide loses its leading digits rather than
  // running past the width: 1234 at width 3 gives "234".
  for (int i = width - 1; i >= 0; --i) {
    out[i] = char('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

std::string formatFields(WallTime time, bool zone) {
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one
  // microsecond before the epoch becomes 1969-12-31 at 23:59:59.999999.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{time - day};
  const auto micros = clock.subseconds().count();
  const int year = int(date.year());
  if (year >= 0 && year <= 9999) {
    // The usual years, written by hand: every log entry carries a time, and the general
    // formatting costs more than the rest of an entry's line.
    char buffer[32];
    char* o = putDigits(buffer, unsigned(year), 4);
    *o++ = '-';
    o = putDigits(o, unsigned(date.month()), 2);
    *o++ = '-';
    o = putDigits(o, unsigned(date.day()), 2);
    *o++ = 'T';
    o = putDigits(o, unsigned(clock.hours().count()), 2);
    *o++ = ':';
    o = putDigits(o, unsigned(clock.minutes().count()), 2);
    *o++ = ':';
    o = putDigits(o, unsigned(clock.seconds().count()), 2);
    *o++ = '.';
    o = putDigits(o, unsigned(micros / 1000), 3);
    // 123456 microseconds give "123" then "456"; 120000 stop at "120".
    if (micros % 1000 != 0) o = putDigits(o, unsigned(micros % 1000), 3);
    if (zone) *o++ = 'Z';
    return std::string(buffer, std::size_t(o - buffer));
  }
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", int(date.year()),
                                 unsigned(date.month()), unsigned(date.day()), clock.hours().count(),
                                 clock.minutes().count(), clock.seconds().count(), micros / 1000);
  if (micros % 1000 != 0) text += fmt::format("{:03}", micros % 1000);
  if (zone) text += 'Z';
  return text;
}

// Offset of local time from UTC at the given instant, in seconds.
long localOffsetAt(std::time_t instant) {
  std::tm local{};
  localtime_r(&instant, &local);
  return local.tm_gmtoff;
}

struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at >= text.size(); }
  bool take(char c) {
    if (!done() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  }
  std::optional<int> digits(std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text[at + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at += count;
    return value;
  }
};

}  // namespace

std::string formatUtcTime(WallTime time) { return formatFields(time, true); }

std::string formatLocalTime(WallTime time) {
  const auto seconds = duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return formatFields(time + std::chrono::seconds(localOffsetAt(std::time_t(seconds))), false);
}

std::optional<WallTime> parseTime(std::string_view text) {
  Cursor in{text};
  const auto y = in.digits(4);
  if (!y || !in.take('-')) return std::nullopt;
  const auto mo = in.digits(2);
  if (!mo || !in.take('-')) return std::nullopt;
  const auto d = in.digits(2);
  if (!d) return std::nullopt;
  const year_month_day date{year(*y), month(unsigned(*mo)), day(unsigned(*d))};
  // 2025-02-29 or a month 13 passes the digit checks and is refused here.
  if (!date.ok()) return std::nullopt;

  int hour = 0, minute = 0, second = 0;
  long long micros = 0;
  bool hasZone = false;
  long offsetSeconds = 0;
  if (!in.done()) {
    if (!in.take('T') && !in.take(' ')) return std::nullopt;
    const auto h = in.digits(2);
    if (!h || !in.take(':')) return std::nullopt;
    const auto mi = in.digits(2);
    if (!mi) return std::nullopt;
    hour = *h;
    minute = *mi;
    if (in.take(':')) {
      const auto s = in.digits(2);
      if (!s) return std::nullopt;
      second = *s;
      if (in.take('.') || in.take(',')) {
        int count = 0;
        while (!in.done() && in.text[in.at] >= '0' && in.text[in.at] <= '9') {
          if (count < 6) micros = micros * 10 + (in.text[in.at] - '0');
          ++count;
          ++in.at;
        }
        if (count == 0) return std::nullopt;
        // Scales a short fraction up to microseconds: ".5" reads as 5 and gains five zeros, giving
        // 500000, while ".1234567" has already kept 123456 and gains none.
        for (int i = count; i < 6; ++i) micros *= 10;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (in.take('Z') || in.take('z')) {
      hasZone = true;
    } else if (!in.done() && (in.text[in.at] == '+' || in.text[in.at] == '-')) {
      const int sign = in.text[in.at] == '-' ? -1 : 1;
      ++in.at;
      const auto oh = in.digits(2);
      if (!oh) return std::nullopt;
      int om = 0;
      if (!in.done()) {
        in.take(':');
        const auto m = in.digits(2);
        if (!m) return std::nullopt;
        om = *m;
      }
      if (*oh > 23 || om > 59) return std::nullopt;
      hasZone = true;
      // "-05:30" gives -(18000 + 1800) = -19800, and subtracting that below moves the instant 5.5
      // hours later.
      offsetSeconds = sign * (*oh * 3600L + om * 60L);
    }
  }
  if (!in.done()) return std::nullopt;

  WallTime fields = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + Micros(micros);
  if (hasZone) return fields - seconds(offsetSeconds);
  // Local time: the offset that applies at that local time (taken at the guessed instant).
  const auto guess = duration_cast<seconds>(fields.time_since_epoch()).count();
  // The fields are read as if they were UTC to get a first offset, then the offset is looked up
  // again at the corrected instant, which matters near a clock change. Say a zone goes from +1 h
  // to +2 h at 01:00 UTC: local 01:30 first finds +2 h, is looked up again at 23:30 UTC the day
  // before, and gets +1 h, so the result is 00:30 UTC.
  const long offset = localOffsetAt(std::time_t(guess - localOffsetAt(std::time_t(guess))));
  return fields - seconds(offset);
}

std::int64_t toEpochMillis(WallTime time) {
  // Rounds down before 1970 too: -1 microsecond becomes -1 millisecond, not 0.
  return floor<milliseconds>(time).time_since_epoch().count();
}

WallTime fromEpochMillis(std::int64_t millis) { return WallTime(milliseconds(millis)); }

}  // namespace quillmarsh
