/*
 * Runs the session store against a desktop Secret Service instead of the in-memory fake. Three
 * stores in turn share one keychain object, and each new store has to get its values from the
 * vault entry that the earlier ones left there. The steps depend on each other, from first
 * creation through clearing the session to removing the entry at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "core/diagnostics/app_log.h"
#include "core/storage/secure_session_store.h"
#include "quillmarsh/secure_storage/keychain_secure_storage.h"
#include "quillmarsh/testing/await_task.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;

TEST(PlatformSecureSessionStoreKeychain, KeepsTheVaultInTheSecretService) {
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("QUILLMARSH_SECRET_SERVICE"))
      << "no private Secret Service: run through ctest (label secret_service) or "
         "testing/desktop/run-with-secret-service";
  QTemporaryDir logFolder;
  FakeClock clock;
  AppLog log{AppLogOptions{&clock, logFolder.path()}};
  auto keychain = std::make_shared<KeychainSecureStorage>(QStringLiteral("quillmarsh-vault-test"));

  PlatformSecureSessionStore first(keychain, &log);
  const QString databaseKey = awaitTask(first.readOrCreateDatabaseKey());
  // 32 bytes in padded base64: ten groups of 3 bytes give 40 characters, the last 2 bytes give 4
  // more.
  EXPECT_EQ(databaseKey.size(), 44);
  awaitTask(first.writeSession("token-1", "acme", "0123456789abcdef0123456789abcdef"));
  awaitTask(first.writeDeviceSecret("dev-1", "sip-secret", "sip-user"));

  // A second run reads the same entry back.
  PlatformSecureSessionStore second(keychain, &log);
  EXPECT_EQ(awaitTask(second.readOrCreateDatabaseKey()), databaseKey);
  EXPECT_EQ(awaitTask(second.readAccessToken()), "token-1");
  const auto secret = awaitTask(second.readDeviceSecret());
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->password, "sip-secret");
  // Reads past the store to see the text itself; the marker leads because it was written before
  // the other values.
  const auto stored = awaitTask(keychain->read(PlatformSecureSessionStore::kVaultEntry));
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->startsWith(
      R"({"version":1,"values":{"com.quillmarsh.tarnwick.v2.migration.legacy_secrets_removed":"complete")"))
      << stored->toStdString();

  awaitTask(second.clearSession());
  PlatformSecureSessionStore third(keychain, &log);
  EXPECT_EQ(awaitTask(third.readAccessToken()), std::nullopt);
  EXPECT_EQ(awaitTask(third.readDeviceSecret()), std::nullopt);
  // writeDeviceSecret also made dev-1 the preferred device, and clearing the session keeps that.
  EXPECT_EQ(awaitTask(third.readPreferredDeviceId()), "dev-1");
  EXPECT_EQ(awaitTask(third.readOrCreateDatabaseKey()), databaseKey);
  // Without this the next run against the same service would find an old vault.
  awaitTask(keychain->remove(PlatformSecureSessionStore::kVaultEntry));
}

}  // namespace
}  // namespace quillmarsh
