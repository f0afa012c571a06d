#pragma once
// The operating system's encrypted per-user key-value storage, as the application needs it: read,
// write and delete one entry by name. Entries cannot be listed (the Secret Service and the
// Credential Manager, through QtKeychain, offer no listing): callers read the names they know.

#include <optional>
#include <stdexcept>

#include <QString>

#include <QCoro/QCoroTask>

namespace quillmarsh {

// A failure of the platform's storage: its code (the platform's numeric error code as text) and
// its message, when it gave one.
class SecureStoragePlatformError : public std::runtime_error {
 public:
  SecureStoragePlatformError(QString code, std::optional<QString> message)
      : std::runtime_error(("Secure storage error " + code +
                            (message ? QStringLiteral(": ") + *message : QString()))
                               .toStdString()),
        code_(std::move(code)),
        message_(std::move(message)) {}
  const QString& code() const { return code_; }
  const std::optional<QString>& message() const { return message_; }

 private:
  QString code_;
  std::optional<QString> message_;
};

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  // The entry's text, none when there is no such entry.
  virtual QCoro::Task<std::optional<QString>> read(QString name) = 0;
  virtual QCoro::Task<> write(QString name, QString value) = 0;
  // Deleting an entry that does not exist succeeds.
  virtual QCoro::Task<> remove(QString name) = 0;
};

}  // namespace quillmarsh
