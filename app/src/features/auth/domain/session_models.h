#pragma once
// The signed-in user and account, the account's softphone devices, the SIP credentials of the
// device this installation registers, what the sign-in form submits, and the outcomes of an
// account synchronisation and of a password-recovery request. Plain immutable values: a change
// is a new value. None of them compares field by field; compare the identifying fields.

#include <optional>

#include <QString>
#include <QStringList>

#include "quillmarsh/core/clock.h"

namespace quillmarsh {

// The initials of a name: split at every run of whitespace, the first character (a whole
// grapheme, never half of a surrogate pair) of each of the first two pieces, upper-cased;
// `whenBlank` when nothing is left.
QString nameInitials(const QString& name, const QString& whenBlank = QStringLiteral("?"));

class UserSession {
 public:
  QString userId{};
  QString accountId{};
  QString accountName{};
  QString username{};
  QString firstName{};
  QString lastName{};
  bool isAdmin = false;
  bool dndEnabled = false;
  bool isAgent = false;
  QString queueStatus = QStringLiteral("not_logged_in");
  std::optional<WallTime> queueSessionStartedAt{};
  std::optional<QString> callerIdNumber{};
  QStringList callerIdOptions{};
  std::optional<QString> realm{};
  std::optional<QString> presenceId{};
  std::optional<QString> voicemailBoxId{};

  // A value that is given replaces the field; one left out keeps it (so the caller-id number can
  // never go back to none).
  struct Changes {
    std::optional<QString> callerIdNumber{};
    std::optional<QStringList> callerIdOptions{};
    std::optional<bool> dndEnabled{};
  };
  UserSession copyWith(const Changes& changes) const;

  // First and last name joined by a blank and trimmed; the user name when that is empty.
  QString displayName() const;
  QString initials() const { return nameInitials(displayName()); }
};

struct DeviceSecret {
  QString deviceId{};
  QString username{};
  QString password;  // a credential: registered with the log's redactor, never logged
};

struct UserDevice {
  QString id{};
  QString name{};
  QString username{};
  bool isInUse = false;
  bool isSelected = false;
};

// Exactly as typed: consumers trim the user name and the account name, never the password.
struct LoginCredentials {
  QString username{};
  QString password{};
  QString accountName{};
};

struct DataSyncReport {
  UserSession session;
  QStringList errors{};
};

struct OperationalSettings {
  std::optional<QString> callerIdNumber{};
  QStringList callerIdOptions{};
};

enum class PasswordRecoveryResult { sent, notFound };

}  // namespace quillmarsh
