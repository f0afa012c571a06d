#pragma once
// ISO 8601 time text with microseconds. Written forms: "2026-12-15T06:31:35.123Z", with three more
// digits when the microseconds are not zero ("…35.123456Z"); the local form is the same without
// the zone letter.

#include <optional>
#include <string>
#include <string_view>

#include "quillmarsh/core/clock.h"

namespace quillmarsh {

std::string formatUtcTime(WallTime time);
std::string formatLocalTime(WallTime time);

// Reads "YYYY-MM-DD", optionally followed by "T" or " " and "HH:MM[:SS[.fraction]]", optionally
// followed by "Z" or an offset "+HH:MM", "+HHMM", "+HH". A text without a zone is local time.
// Fractions beyond microseconds are truncated. Returns nothing for anything else, including
// out-of-range fields.
std::optional<WallTime> parseTime(std::string_view text);

// Milliseconds since 1970 UTC, as timestamps cross channels and wire formats.
std::int64_t toEpochMillis(WallTime time);
WallTime fromEpochMillis(std::int64_t millis);

}  // namespace quillmarsh
