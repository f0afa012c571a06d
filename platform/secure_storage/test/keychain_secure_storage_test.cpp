/*
 * Takes one entry through its whole life in a real keyring: absent, written, read, overwritten,
 * removed and removed once more. The steps share that entry and build on each other, so their
 * order matters. Without the environment variable the test fails before it touches any storage.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QRandomGenerator>

#include "quillmarsh/secure_storage/keychain_secure_storage.h"
#include "quillmarsh/testing/await_task.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;

TEST(KeychainSecureStorage, WritesReadsOverwritesAndDeletesEntries) {
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("QUILLMARSH_SECRET_SERVICE"))
      << "no private Secret Service: run through ctest (label secret_service) or "
         "testing/desktop/run-with-secret-service";
  // QCoreApplication keeps references to argc and argv, so both must outlive it.
  int argc = 1;
  char name[] = "platform_secure_storage_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  KeychainSecureStorage storage(QStringLiteral("quillmarsh-test"));
  // The random 64-bit suffix keeps leftovers of earlier runs from turning up in the first read.
  const QString entry = QStringLiteral("com.quillmarsh.test.") +
                        QString::number(QRandomGenerator::system()->generate64());
  EXPECT_EQ(awaitTask(storage.read(entry)), std::nullopt);
  const QString value = QStringLiteral("{\"version\":1,\"values\":{\"k\":\"s\u00e9cret \u2603\"}}");
  awaitTask(storage.write(entry, value));
  EXPECT_EQ(awaitTask(storage.read(entry)), value);
  awaitTask(storage.write(entry, QStringLiteral("second")));
  EXPECT_EQ(awaitTask(storage.read(entry)), QStringLiteral("second"));
  awaitTask(storage.remove(entry));
  EXPECT_EQ(awaitTask(storage.read(entry)), std::nullopt);
  // Deleting what is not there is no error.
  awaitTask(storage.remove(entry));
}

}  // namespace
}  // namespace quillmarsh
