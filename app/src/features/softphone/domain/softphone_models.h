#pragma once
// The small immutable values and enumerations that the screens, the session controller and the
// call controller share: the call view model, the cached account data (contacts, recent calls,
// voicemails), the voicemail detail result and the stored audio device choice. The order of every
// enumeration is part of its contract: users compare or index by position.

#include <cstdint>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include "quillmarsh/core/clock.h"

namespace quillmarsh {

// The enumerations QML reads are meta-enumerations, each in a namespace of its own (the namespace
// is what QML registers): after its own names each repeats its values under the capitalised names
// QML reaches (DesktopSection.FeatureCodes), an enumerator QML reads starting with a capital.
namespace session_status_enum {
Q_NAMESPACE
enum class SessionStatus {
  restoring,
  signedOut,
  signingIn,
  signedIn,
  Restoring = restoring,
  SignedOut = signedOut,
  SigningIn = signingIn,
  SignedIn = signedIn
};
Q_ENUM_NS(SessionStatus)
}  // namespace session_status_enum
using session_status_enum::SessionStatus;

namespace desktop_section_enum {
Q_NAMESPACE
enum class DesktopSection {
  home,
  contacts,
  voicemail,
  featureCodes,
  settings,
  Home = home,
  Contacts = contacts,
  Voicemail = voicemail,
  FeatureCodes = featureCodes,
  Settings = settings
};
Q_ENUM_NS(DesktopSection)
}  // namespace desktop_section_enum
using desktop_section_enum::DesktopSection;

// `auto_`: the value named "auto" (a C++ keyword).
namespace app_appearance_enum {
Q_NAMESPACE
enum class AppAppearance { auto_, light, dark, Auto = auto_, Light = light, Dark = dark };
Q_ENUM_NS(AppAppearance)
}  // namespace app_appearance_enum
using app_appearance_enum::AppAppearance;

enum class CallPhase { incoming, dialing, active };
enum class CallDirection { incoming, outgoing };
enum class CallType { incoming, outgoing, missed, rejected };
enum class CallTransferMode { blind, warm };
enum class Presence { available, busy, offline, unknown };

// The value's name ("signedIn", "auto") and its text form ("SessionStatus.signedIn").
QString valueName(SessionStatus value);
QString valueName(CallPhase value);
QString valueName(CallDirection value);
QString valueName(CallType value);
QString valueName(CallTransferMode value);
QString valueName(DesktopSection value);
QString valueName(AppAppearance value);
QString valueName(Presence value);
QString textForm(SessionStatus value);
QString textForm(CallPhase value);
QString textForm(CallDirection value);
QString textForm(CallType value);
QString textForm(CallTransferMode value);
QString textForm(DesktopSection value);
QString textForm(AppAppearance value);
QString textForm(Presence value);

// The enumeration value with the given name, none for any other text.
std::optional<CallType> callTypeFromName(QStringView name);
std::optional<AppAppearance> appAppearanceFromName(QStringView name);

struct CallSession {
  QString name{};
  QString number{};
  QString initials{};
  CallDirection direction = CallDirection::outgoing;
  CallPhase phase = CallPhase::dialing;
  QString contactContext{};
  QString contactEmail{};
  QString contactSource{};
  bool isMuted = false;
  bool isHeld = false;

  // `number` and `direction` never change in a copy.
  struct Changes {
    std::optional<QString> name{};
    std::optional<QString> initials{};
    std::optional<CallPhase> phase{};
    std::optional<QString> contactContext{};
    std::optional<QString> contactEmail{};
    std::optional<QString> contactSource{};
    std::optional<bool> isMuted{};
    std::optional<bool> isHeld{};
  };
  CallSession copyWith(const Changes& changes) const;
};

struct Contact {
  QString id{};
  QString name{};
  QString extension{};
  QString initials{};
  QString email{};
  Presence presence = Presence::unknown;
  bool isFavorite = false;
  bool isHidden = false;
  friend bool operator==(const Contact&, const Contact&) = default;
};

struct RecentCall {
  QString id{};
  CallType type = CallType::incoming;
  QString name{};
  QString number{};
  std::optional<QString> duration{};
  QString time{};
  QString initials{};
  QString context{};
  friend bool operator==(const RecentCall&, const RecentCall&) = default;
};

struct VoicemailMessage {
  QString id{};
  QString callerName{};
  QString callerNumber{};
  QString initials{};
  QString transcript{};
  QString folder = QStringLiteral("new");
  std::optional<std::int64_t> timestamp{};
  std::optional<std::int64_t> durationMs{};

  // The folder is exactly "new" or "unread".
  bool isUnread() const;
  // Whole seconds of the length as "m:ss" (minutes not padded); 0:00 without a length.
  QString duration() const;
  // The list's date label against `now`: "Today · 9:05 AM", "Yesterday" or "Mar 7"; empty
  // without a timestamp. A timestamp from the year 0 (the platform's form) is understood too.
  QString date(WallTime now) const;
};

struct VoicemailAudio {
  QByteArray bytes{};
  std::optional<QString> contentType{};
};

struct VoicemailDetails {
  QString messageId{};
  std::optional<QString> transcript{};
  std::optional<VoicemailAudio> audio{};
  std::optional<QString> transcriptError{};
  std::optional<QString> audioError{};
};

struct AudioDevicePreferences {
  QString speakerId = QStringLiteral("system");
  QString microphoneId = QStringLiteral("system");
  QString cameraId = QStringLiteral("system");
};

// Whole seconds as "m:ss": the minutes not padded and never capped (3725 gives 62:05).
QString minutesAndSeconds(std::int64_t seconds);
// Shared pieces of the time labels: "9:05 AM" (12-hour dial, hours 0 and 12 show as 12) and the
// English three-letter month ("Jan" … "Dec", month 1 to 12).
QString twelveHourClock(const QTime& time);
QString shortMonthName(int month);
// The local time of an instant.
QDateTime localDateTime(WallTime instant);
// Whole calendar days from the local date of `instant` to the local date of `now`.
std::int64_t localDayDistance(WallTime instant, WallTime now);

}  // namespace quillmarsh
