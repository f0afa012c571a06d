#pragma once
// The credential vault: every credential the system keeps across runs (the telephony token, the
// hash and account name that renew it, the chosen device's SIP credentials, the preferred
// device, the database key and two migration markers) in ONE entry of the per-user secure
// storage, "com.quillmarsh.tarnwick.v2.secure_vault.v1", as one JSON document, so that one write
// replaces the whole set.
//
// Loads are shared (storage is read once per run); updates run one at a time on a chain, each on
// a copy of the values that becomes current only once it is written; reads wait for the updates
// queued before them. Every value of the seven secret keys is registered with the log's redactor
// after each load and before each write. Credentials that an earlier layout stored one entry per
// key are taken over on the first load and their secret entries deleted once.

#include <memory>
#include <optional>
#include <stdexcept>

#include <QString>

#include <QCoro/QCoroTask>

// The vault keeps the signed-in session, a record of the sign-in feature: one of the few places
// core/ reads features/ (scripts/check-dependencies lists them).
#include "features/auth/domain/session_models.h"
#include "quillmarsh/core/json.h"
#include "quillmarsh/core/serial_chain.h"
#include "quillmarsh/core/shared_future.h"
#include "quillmarsh/secure_storage/secure_storage.h"

namespace quillmarsh {

class AppLog;

// A failed secure-storage operation: "Secure storage could not <action> (code <code>)."
class SecureStorageException : public std::runtime_error {
 public:
  SecureStorageException(QString action, QString code);
  const QString& action() const { return action_; }
  const QString& code() const { return code_; }

 private:
  QString action_;
  QString code_;
};

// The vault's text cannot be read: "The secure credential vault is invalid." or the decoder's own
// message.
class VaultFormatException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecureSessionStore {
 public:
  virtual ~SecureSessionStore() = default;
  virtual QCoro::Task<std::optional<QString>> readAccessToken() = 0;
  virtual QCoro::Task<std::optional<QString>> readAuthHash() = 0;
  virtual QCoro::Task<std::optional<QString>> readAccountName() = 0;
  virtual QCoro::Task<std::optional<QString>> readPreferredDeviceId() = 0;
  virtual QCoro::Task<std::optional<DeviceSecret>> readDeviceSecret() = 0;
  virtual QCoro::Task<QString> readOrCreateDatabaseKey() = 0;
  virtual QCoro::Task<> writeSession(QString accessToken, QString accountName,
                                     QString authHash) = 0;
  virtual QCoro::Task<> writeAccessToken(QString token) = 0;
  virtual QCoro::Task<> writeDeviceSecret(QString deviceId, QString password, QString username) = 0;
  virtual QCoro::Task<> clearSession() = 0;
};

class PlatformSecureSessionStore final : public SecureSessionStore {
 public:
  static constexpr const char* kVaultEntry = "com.quillmarsh.tarnwick.v2.secure_vault.v1";
  static constexpr const char* kEncodedPrefix = "quillmarsh-vault-base64-v1:";
  static constexpr const char* kErasedCredential = "quillmarsh:credential-erased:v1";

  // Touches no storage. `log` null: the application's log (and its redactor).
  explicit PlatformSecureSessionStore(std::shared_ptr<SecureStorage> storage,
                                      AppLog* log = nullptr);

  QCoro::Task<std::optional<QString>> readAccessToken() override;
  QCoro::Task<std::optional<QString>> readAuthHash() override;
  QCoro::Task<std::optional<QString>> readAccountName() override;
  // An empty stored value gives none.
  QCoro::Task<std::optional<QString>> readPreferredDeviceId() override;
  // None when any of the three values is missing or empty.
  QCoro::Task<std::optional<DeviceSecret>> readDeviceSecret() override;
  // 32 bytes of the system's secure random source, base64url with padding (44 characters),
  // created once inside a serialised update: two callers that both find none get the same key.
  QCoro::Task<QString> readOrCreateDatabaseKey() override;
  QCoro::Task<> writeSession(QString accessToken, QString accountName, QString authHash) override;
  QCoro::Task<> writeAccessToken(QString token) override;
  // Also stores the device as the preferred one.
  QCoro::Task<> writeDeviceSecret(QString deviceId, QString password, QString username) override;
  // Removes the six secret keys (the database key, the preferred device and the markers stay),
  // then deletes the six legacy secret entries again.
  QCoro::Task<> clearSession() override;

  // The vault's text as read (plain or base64url form) to its values; raises VaultFormatException.
  static Json decodeVault(const QString& text);

 private:
  QCoro::Task<Json> readValues();
  QCoro::Task<std::optional<QString>> readValue(const char* key);
  QCoro::Task<Json> loadVault();
  QCoro::Task<Json> loadAndKeep();
  QCoro::Task<Json> loadVaultFromStorage();
  QCoro::Task<> writeVault(Json values);
  QCoro::Task<Json> updateVault(std::function<void(Json&)> change);
  QCoro::Task<Json> runUpdate(std::function<void(Json&)> change);
  QCoro::Task<> eraseLegacySecrets();
  QCoro::Task<> eraseLegacySecret(QString key);
  void registerSecrets(const Json& values);
  AppLog& log();

  std::shared_ptr<SecureStorage> storage_;
  AppLog* log_;
  std::optional<Json> values_;
  SharedFuture<Json> load_;
  SerialChain updates_;
};

}  // namespace quillmarsh
