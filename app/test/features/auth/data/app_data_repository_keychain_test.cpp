/*
 * Signs in, restores and signs out through the repository over a real Secret Service instead of a
 * storage double. Three stacks run one after another on the same keychain object and folder, and
 * each is destroyed before the next is built, so what a later one knows comes from the keyring or
 * the disk. The vault's entry is removed at the end, so nothing stays in the keyring for a later
 * run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "features/auth/data/app_data_repository.h"
#include "quillmarsh/secure_storage/keychain_secure_storage.h"
#include "repository_test_support.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;

TEST(AppDataRepositoryKeychain, ASessionSignedInOverTheSecretServiceIsRestoredByTheNextRun) {
  // Checked before the keychain is created: without the variable the test stops here and writes
  // nothing to the desktop's own keyring.
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("QUILLMARSH_SECRET_SERVICE"))
      << "no private Secret Service: run through ctest (label secret_service) or "
         "testing/desktop/run-with-secret-service";
  testing::NetworkFixture env;
  ASSERT_TRUE(env.platform.isReady());
  QTemporaryDir folder;
  auto keychain =
      std::make_shared<KeychainSecureStorage>(QStringLiteral("quillmarsh-repository-test"));

  auto first = std::make_unique<testing::RepositoryStack>(env, keychain, folder.path());
  const UserSession session =
      awaitTask(first->repository->signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}, true));
  const DataSyncReport report = awaitTask(first->repository->synchronize(session));
  EXPECT_TRUE(report.errors.isEmpty());
  first.reset();

  // The next run finds the database key, the token and the device credentials in the keyring.
  auto second = std::make_unique<testing::RepositoryStack>(env, keychain, folder.path());
  const auto restored = awaitTask(second->repository->restoreSession());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->userId, "u-ada");
  EXPECT_EQ(restored->callerIdNumber, "+15550101001");
  // Forgets the requests so far, so that the empty list below shows the device credentials came
  // from the keyring and not from the platform.
  env.platform.clearSeen();
  const auto secret = awaitTask(second->repository->loadDeviceSecret(*restored));
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->deviceId, "dev-ada");
  EXPECT_TRUE(env.platform.seen().empty());
  EXPECT_TRUE(awaitTask(second->repository->loadRememberedLogin()));

  // Signing in again without remembering forgets the identity; signing out clears the keyring's
  // session.
  awaitTask(second->repository->signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}, false));
  EXPECT_FALSE(awaitTask(second->repository->loadRememberedLogin()));
  awaitTask(second->repository->signOut());
  second.reset();
  auto third = std::make_unique<testing::RepositoryStack>(env, keychain, folder.path());
  EXPECT_FALSE(awaitTask(third->repository->restoreSession()));
  EXPECT_EQ(awaitTask(third->vault->readAccessToken()), std::nullopt);
  third.reset();
  awaitTask(keychain->remove(PlatformSecureSessionStore::kVaultEntry));
}

}  // namespace
}  // namespace quillmarsh
