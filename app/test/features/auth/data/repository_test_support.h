#pragma once
// What the repository tests share: the REST client against the local platform over verified
// HTTPS, a real encrypted database file in a temporary folder, and a vault over the given
// secure storage, joined into one repository; built again over the same files to see what a
// second run finds.

#include <functional>
#include <memory>

#include <QTemporaryDir>

#include "core/network/kazoo_api.h"
#include "core/network/network_test_support.h"
#include "core/storage/app_database.h"
#include "core/storage/secure_session_store.h"
#include "features/auth/data/app_data_repository.h"

namespace quillmarsh::testing {

// A vault whose token reads (the REST client's) can be made to fail, as a locked keyring does.
class TokenReadFailures final : public SecureSessionStore {
 public:
  explicit TokenReadFailures(std::shared_ptr<SecureSessionStore> inner)
      : inner_(std::move(inner)) {}

  // Asked at every token read; a read for which it answers true fails.
  std::function<bool()> failRead;

  QCoro::Task<std::optional<QString>> readAccessToken() override {
    if (failRead && failRead()) {
      throw SecureStorageException(QStringLiteral("read"), QStringLiteral("-25300"));
    }
    auto inner = inner_->readAccessToken();
    co_return co_await std::move(inner);
  }
  QCoro::Task<std::optional<QString>> readAuthHash() override { return inner_->readAuthHash(); }
  QCoro::Task<std::optional<QString>> readAccountName() override {
    return inner_->readAccountName();
  }
  QCoro::Task<std::optional<QString>> readPreferredDeviceId() override {
    return inner_->readPreferredDeviceId();
  }
  QCoro::Task<std::optional<DeviceSecret>> readDeviceSecret() override {
    return inner_->readDeviceSecret();
  }
  QCoro::Task<QString> readOrCreateDatabaseKey() override {
    return inner_->readOrCreateDatabaseKey();
  }
  QCoro::Task<> writeSession(QString accessToken, QString accountName, QString authHash) override {
    return inner_->writeSession(std::move(accessToken), std::move(accountName),
                                std::move(authHash));
  }
  QCoro::Task<> writeAccessToken(QString token) override {
    return inner_->writeAccessToken(std::move(token));
  }
  QCoro::Task<> writeDeviceSecret(QString deviceId, QString password, QString username) override {
    return inner_->writeDeviceSecret(std::move(deviceId), std::move(password), std::move(username));
  }
  QCoro::Task<> clearSession() override { return inner_->clearSession(); }

 private:
  std::shared_ptr<SecureSessionStore> inner_;
};

// One run of the application's account layer over `storage` and the database folder.
struct RepositoryStack {
  RepositoryStack(NetworkFixture& env, std::shared_ptr<SecureStorage> storage,
                  const QString& folder)
      : vault(std::make_shared<PlatformSecureSessionStore>(std::move(storage), &env.log)),
        apiVault(std::make_shared<TokenReadFailures>(vault)) {
    KazooApiOptions options;
    options.baseUrl = env.platform.kazooUrl();
    options.extraCaCertificates = {env.platform.caCertificate()};
    options.clock = &env.clock;
    options.log = &env.log;
    options.diagnostics = env.journal.get();
    api = std::make_shared<KazooApi>(apiVault, options);
    const QString key = awaitTask(vault->readOrCreateDatabaseKey());
    database = std::make_shared<AppDatabase>(
        awaitTask(openEncryptedDatabase(key, {.supportFolder = folder, .log = &env.log})),
        env.clock);
    repository = std::make_shared<AppDataRepository>(api, database, vault, &env.log);
  }
  ~RepositoryStack() { awaitTask(database->close()); }

  std::shared_ptr<PlatformSecureSessionStore> vault;
  std::shared_ptr<TokenReadFailures> apiVault;
  std::shared_ptr<KazooApi> api;
  std::shared_ptr<AppDatabase> database;
  std::shared_ptr<AppDataRepository> repository;
};

// The log entries of one operation, oldest first.
inline std::vector<AppLogEntry> entriesOf(AppLog& log, const QString& operation) {
  std::vector<AppLogEntry> found;
  for (const AppLogEntry& entry : log.entries()) {
    if (entry.operation() == operation) found.push_back(entry);
  }
  return found;
}

}  // namespace quillmarsh::testing
