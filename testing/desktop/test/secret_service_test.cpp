#include <gtest/gtest.h>
#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QRandomGenerator>
#include <QTest>

namespace quillmarsh {
namespace {

// Runs a keychain job to its end; the job reports through its finished signal.
template <typename Job>
void run(Job& job) {
  job.setAutoDelete(false);
  // Never write secrets to a plain file when the Secret Service is missing: fail instead.
  job.setInsecureFallback(false);
  bool finished = false;
  QObject::connect(&job, &QKeychain::Job::finished, [&] { finished = true; });
  job.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000)) << "keychain job never finished";
}

// How many items the Secret Service's default collection holds, asked over D-Bus directly.
int itemsInDefaultCollection() {
  QDBusMessage call = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.secrets"),
      QStringLiteral("/org/freedesktop/secrets/aliases/default"),
      QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
  call << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Items");
  QDBusReply<QDBusVariant> reply = QDBusConnection::sessionBus().call(call);
  if (!reply.isValid()) {
    ADD_FAILURE() << reply.error().message().toStdString();
    return -1;
  }
  auto items = qdbus_cast<QList<QDBusObjectPath>>(reply.value().variant());
  return static_cast<int>(items.size());
}

TEST(SecretService, QtKeychainWritesReadsAndDeletesAnEntry) {
  ASSERT_FALSE(qEnvironmentVariableIsEmpty("QUILLMARSH_SECRET_SERVICE"))
      << "no private Secret Service: run through ctest (label secret_service) or "
         "testing/desktop/run-with-secret-service";
  int argc = 1;
  char name[] = "testing_secret_service_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  const QString service = QStringLiteral("quillmarsh-test");
  const QString key = QStringLiteral("refresh-token");
  const QString secret =
      QStringLiteral("s\u00e9cret-") + QString::number(QRandomGenerator::system()->generate64());
  const int before = itemsInDefaultCollection();

  QKeychain::WritePasswordJob write(service);
  write.setKey(key);
  write.setTextData(secret);
  run(write);
  ASSERT_EQ(write.error(), QKeychain::NoError) << write.errorString().toStdString();
  EXPECT_EQ(itemsInDefaultCollection(), before + 1) << "the entry is not in the Secret Service";

  QKeychain::ReadPasswordJob read(service);
  read.setKey(key);
  run(read);
  ASSERT_EQ(read.error(), QKeychain::NoError) << read.errorString().toStdString();
  EXPECT_EQ(read.textData(), secret);

  QKeychain::DeletePasswordJob remove(service);
  remove.setKey(key);
  run(remove);
  ASSERT_EQ(remove.error(), QKeychain::NoError) << remove.errorString().toStdString();
  EXPECT_EQ(itemsInDefaultCollection(), before);

  QKeychain::ReadPasswordJob readAgain(service);
  readAgain.setKey(key);
  run(readAgain);
  EXPECT_EQ(readAgain.error(), QKeychain::EntryNotFound) << readAgain.errorString().toStdString();
}

}  // namespace
}  // namespace quillmarsh
