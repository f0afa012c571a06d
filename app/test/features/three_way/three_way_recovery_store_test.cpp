// The recovery record on a real encrypted database.
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/storage/app_database.h"
#include "features/three_way/data/three_way_recovery_store.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/testing/await_task.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;

// Opens an encrypted database in a temporary folder for each test and puts the store on top of it.
// The tests reach the same records through the store and through the database, so they can check
// the stored text and plant broken values.
class ThreeWayRecoveryStoreTest : public ::testing::Test {
 protected:
  ThreeWayRecoveryStoreTest() {
    OpenDatabaseOptions options;
    options.supportFolder = support.path();
    database = std::make_unique<AppDatabase>(
        awaitTask(openEncryptedDatabase(QStringLiteral("three-way-test-key"), options)), clock);
    store = std::make_unique<DatabaseThreeWayRecoveryStore>(*database);
  }

  // Declaration order matters: members are destroyed in reverse, so the store goes before the
  // database it refers to, and the database before its clock and folder.
  QTemporaryDir support;
  FakeClock clock;
  std::unique_ptr<AppDatabase> database;
  std::unique_ptr<DatabaseThreeWayRecoveryStore> store;
  const QString ada = DatabaseThreeWayRecoveryStore::sessionKey("acc", "u-ada", "dev-1");
};

// The ids are escaped as JSON strings. Merely wrapped in quotes and joined by commas, both triples
// in the last check would read ["a","b","c","d"].
TEST_F(ThreeWayRecoveryStoreTest, TheKeyIsTheJsonOfAccountUserAndDevice) {
  EXPECT_EQ(ada, R"(["acc","u-ada","dev-1"])");
  EXPECT_EQ(DatabaseThreeWayRecoveryStore::preferenceKey(ada),
            R"(three_way_recovery:["acc","u-ada","dev-1"])");
  // Quotes in an id cannot make two sessions share a key.
  EXPECT_NE(DatabaseThreeWayRecoveryStore::sessionKey("a\",\"b", "c", "d"),
            DatabaseThreeWayRecoveryStore::sessionKey("a", "b\",\"c", "d"));
}

TEST_F(ThreeWayRecoveryStoreTest, WritesReadsAndClearsOneSessionsRecord) {
  EXPECT_EQ(awaitTask(store->read(ada)), std::nullopt);
  awaitTask(store->write(ada, {QStringLiteral("desktop:1:2"), std::nullopt}));
  // Reads the raw preference to pin the stored form: a missing operation id is written as an
  // explicit null, not left out.
  EXPECT_EQ(awaitTask(database->readPreference(DatabaseThreeWayRecoveryStore::preferenceKey(ada))),
            QStringLiteral(R"({"requestId":"desktop:1:2","operationId":null})"));
  EXPECT_EQ(awaitTask(store->read(ada)),
            (ThreeWayRecovery{QStringLiteral("desktop:1:2"), std::nullopt}));

  // Another device of the same user, and another user, find nothing.
  EXPECT_EQ(
      awaitTask(store->read(DatabaseThreeWayRecoveryStore::sessionKey("acc", "u-ada", "dev-2"))),
      std::nullopt);
  EXPECT_EQ(
      awaitTask(store->read(DatabaseThreeWayRecoveryStore::sessionKey("acc", "u-grace", "dev-1"))),
      std::nullopt);

  // A second write under the same key replaces the record, here adding the operation id to the
  // same request.
  awaitTask(store->write(ada, {QStringLiteral("desktop:1:2"), QStringLiteral("op-1")}));
  EXPECT_EQ(awaitTask(store->read(ada)),
            (ThreeWayRecovery{QStringLiteral("desktop:1:2"), QStringLiteral("op-1")}));
  awaitTask(store->clear(ada));
  EXPECT_EQ(awaitTask(store->read(ada)), std::nullopt);
}

TEST_F(ThreeWayRecoveryStoreTest, AStoredValueOfAnotherShapeFailsTheRead) {
  const QString key = DatabaseThreeWayRecoveryStore::preferenceKey(ada);
  // In turn: text that does not parse, an array instead of an object, a missing requestId, a
  // numeric requestId and a numeric operationId. Each raises an error instead of reading as no
  // record.
  for (const char* stored :
       {"not json", "[]", "{}", R"({"requestId":5})", R"({"requestId":"r","operationId":7})"}) {
    awaitTask(database->writePreference(key, QString::fromLatin1(stored)));
    EXPECT_THROW(awaitTask(store->read(ada)), ThreeWayFormatError) << stored;
  }
  // An absent operationId is accepted and reads the same as a stored null.
  awaitTask(database->writePreference(key, R"({"requestId":"r"})"));
  EXPECT_EQ(awaitTask(store->read(ada)), (ThreeWayRecovery{QStringLiteral("r"), std::nullopt}));
}

}  // namespace
}  // namespace quillmarsh
