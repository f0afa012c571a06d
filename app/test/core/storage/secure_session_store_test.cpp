/*
 * Drives the session store over the in-memory storage and checks both what callers get and which
 * storage operations that took. The store keeps its values as one JSON entry, loads it on first
 * use, and migrates older separate entries when the vault has no completion marker. A test
 * prepares storage entries or a failure hook, awaits store calls, then compares results, the
 * operation list, the stored text and the log. Order matters in many checks, because the fake
 * notes an operation before it can fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "core/diagnostics/app_log.h"
#include "core/storage/secure_session_store.h"
#include "fake_secure_storage.h"
#include "qstring_printer.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/testing/await_task.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;
using ::testing::ElementsAre;
using testing::failureOf;
using testing::FakeSecureStorage;
using ::testing::HasSubstr;

// The single storage entry that holds the whole vault; operation counts are matched against this
// exact name.
const QString kVault = QStringLiteral("com.quillmarsh.tarnwick.v2.secure_vault.v1");
// Serves for two places that share the same names: the older separate storage entries and the
// members inside the vault's JSON. key("device.id") gives "com.quillmarsh.tarnwick.v2.device.id".
QString key(const char* rest) {
  return QStringLiteral("com.quillmarsh.tarnwick.v2.") + rest;
}
// A bare JSON member without braces, so that vaultText can wrap it and more members can follow
// after a comma. A vault holding it is loaded without any migration.
const char* const kMarkerJson =
    R"("com.quillmarsh.tarnwick.v2.migration.legacy_secrets_removed":"complete")";

// Compared as a whole list, so both the set of deletions and their order are fixed here.
const std::vector<QString> kLegacySecretRemovals = {
    "remove " + key("auth.access_token"), "remove " + key("auth.hash"),
    "remove " + key("auth.account_name"), "remove " + key("device.id"),
    "remove " + key("device.username"),   "remove " + key("device.password")};

// Tests compare the stored entry with this character by character, so the version comes first and
// there are no spaces.
QString vaultText(const QString& values) {
  return QStringLiteral("{\"version\":1,\"values\":{") + values + QStringLiteral("}}");
}

// Keeps the order in which the deletions were asked for, including one that then failed.
std::vector<QString> removals(const FakeSecureStorage& storage) {
  std::vector<QString> found;
  for (const auto& operation : storage.operations) {
    if (operation.startsWith("remove ")) found.push_back(operation);
  }
  return found;
}

// Throws if no vault was written. The order checks need Json to keep members as they stand in the
// text: database.key is expected after device.preferred_id, although it sorts before it.
Json storedValues(const FakeSecureStorage& storage) {
  return parseJson(storage.entries.at(kVault).toStdString())["values"];
}

// The order of the members matters: the log takes the clock and the folder, and makeStore uses the
// storage and the log, so each must be declared before what is built from it.
class PlatformSecureSessionStoreTest : public ::testing::Test {
 protected:
  QTemporaryDir logFolder;
  FakeClock clock;
  AppLog log{AppLogOptions{&clock, logFolder.path()}};
  std::shared_ptr<FakeSecureStorage> storage = std::make_shared<FakeSecureStorage>();
  std::unique_ptr<PlatformSecureSessionStore> store = makeStore();

  // A second store on the same storage and log has nothing loaded yet, so it behaves like the next
  // run of the application.
  std::unique_ptr<PlatformSecureSessionStore> makeStore() {
    return std::make_unique<PlatformSecureSessionStore>(storage, &log);
  }
  // A vault that needs no migration, holding `values` (JSON members) after the marker.
  void storeVault(const QString& values = {}) {
    // The comma is added only when members follow, since a trailing one would make the JSON
    // invalid.
    storage->entries[kVault] =
        vaultText(QLatin1String(kMarkerJson) + (values.isEmpty() ? QString() : u',' + values));
  }
  // An entry without an operation shows up as an empty name, so an unexpected log line still
  // breaks an exact match.
  std::vector<QString> loggedOperations() {
    std::vector<QString> names;
    for (const auto& entry : log.entries()) names.push_back(entry.operation().value_or(""));
    return names;
  }
};

TEST_F(PlatformSecureSessionStoreTest, AFirstStartCreatesTheMarkerAndTheDatabaseKeyOnce) {
  const QString created = awaitTask(store->readOrCreateDatabaseKey());
  EXPECT_EQ(removals(*storage), kLegacySecretRemovals) << "six deletions of absent entries";
  EXPECT_EQ(created.size(), 44);
  EXPECT_TRUE(created.endsWith('='));
  // 32 bytes are ten groups of 3 and 2 left over: 40 characters, 3 more and one '=', which makes
  // 44.
  EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{43}=$").match(created).hasMatch())
      << created.toStdString();
  EXPECT_EQ(QByteArray::fromBase64(created.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
  // Comparing the whole text also shows that the key was added behind the marker and nothing else
  // was stored.
  EXPECT_EQ(storage->entries.at(kVault),
            vaultText(QLatin1String(kMarkerJson) + QStringLiteral(",\"") + key("database.key") +
                      QStringLiteral("\":\"") + created + QStringLiteral("\"")));
  // The marker alone was written first, and the key is never created again.
  EXPECT_EQ(storage->count("write " + kVault), 2);
  EXPECT_EQ(awaitTask(store->readOrCreateDatabaseKey()), created);
  // A new store has to find the key in storage, whereas the call before could answer from loaded
  // values.
  EXPECT_EQ(awaitTask(makeStore()->readOrCreateDatabaseKey()), created);
  // Creating the key also registers it with the redactor of the log.
  EXPECT_TRUE(log.redactor().hasSecret(created));
}

TEST_F(PlatformSecureSessionStoreTest, LegacyEntriesAreTakenOverAndTheirSecretsDeletedOnce) {
  storage->entries[key("auth.access_token")] = "legacy-token";
  storage->entries[key("auth.hash")] = "0123456789abcdef0123456789abcdef";
  // This text marks a value as erased, so the migration must not take it over as a password.
  storage->entries[key("device.password")] = "quillmarsh:credential-erased:v1";
  storage->entries[key("database.key")] = "legacy-database-key";
  storage->entries[key("device.preferred_id")] = "dev-9";
  storage->entries["unrelated"] = "kept";

  EXPECT_EQ(awaitTask(store->readAccessToken()), "legacy-token");
  EXPECT_EQ(awaitTask(store->readAuthHash()), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(awaitTask(store->readDeviceSecret()), std::nullopt) << "an erased value is absent";
  // An existing key has to be taken over, not replaced by a newly created one.
  EXPECT_EQ(awaitTask(store->readOrCreateDatabaseKey()), "legacy-database-key");
  EXPECT_EQ(awaitTask(store->readPreferredDeviceId()), "dev-9");

  // The six legacy secret entries are gone; the database key and the preferred device stay.
  for (const char* name : {"auth.access_token", "auth.hash", "auth.account_name", "device.id",
                           "device.username", "device.password"}) {
    EXPECT_EQ(storage->entries.count(key(name)), 0u) << name;
  }
  EXPECT_EQ(storage->entries.at(key("database.key")), "legacy-database-key");
  EXPECT_EQ(storage->entries.at(key("device.preferred_id")), "dev-9");
  EXPECT_EQ(storage->entries.at("unrelated"), "kept");
  // Keys keep the order in which they were added; the marker comes last.
  std::vector<std::string> keys;
  const Json stored = storedValues(*storage);
  for (const auto& item : stored.items()) keys.push_back(item.key());
  // device.password is missing because its older value was the erased text; account name, device
  // id and username had no entry to take over.
  EXPECT_THAT(
      keys, ElementsAre(key("auth.access_token").toStdString(), key("auth.hash").toStdString(),
                        key("device.preferred_id").toStdString(), key("database.key").toStdString(),
                        key("migration.legacy_secrets_removed").toStdString()));
  EXPECT_TRUE(log.redactor().hasSecret("legacy-token"));

  // The migration ran once: a second store reads the vault and touches no legacy entry.
  storage->operations.clear();
  auto again = makeStore();
  EXPECT_EQ(awaitTask(again->readAccessToken()), "legacy-token");
  EXPECT_THAT(storage->operations, ElementsAre("read " + kVault));
}

TEST_F(PlatformSecureSessionStoreTest, TheBase64FormIsReadAndReplacedOnlyByTheNextUpdate) {
  const QString plain =
      vaultText(QLatin1String(kMarkerJson) + ",\"" + key("auth.access_token") + "\":\"t\u00e9\"");
  // The encoded form is the prefix followed by the UTF-8 bytes of the JSON in base64url without
  // padding. The accented letter takes two bytes, so decoding them as Latin-1 would show up in the
  // token.
  storage->entries[kVault] = QStringLiteral("quillmarsh-vault-base64-v1:") +
                             QString::fromLatin1(plain.toUtf8().toBase64(
                                 QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  EXPECT_EQ(awaitTask(store->readAccessToken()), "t\u00e9");
  // Reading leaves the encoded entry alone; the marker inside it also spares the writes of a
  // migration.
  EXPECT_EQ(storage->count("write " + kVault), 0);
  EXPECT_EQ(storage->count("read " + kVault), 1);
  awaitTask(store->writeAccessToken("new"));
  // The first update writes the vault back as plain JSON, and the prefix is gone.
  EXPECT_EQ(storage->entries.at(kVault), vaultText(QLatin1String(kMarkerJson) + ",\"" +
                                                   key("auth.access_token") + "\":\"new\""));
}

TEST_F(PlatformSecureSessionStoreTest, AnInvalidVaultFailsEveryCallAndIsNotRewritten) {
  struct Case {
    QString text;
    std::string message;
  };
  // The first four are valid JSON of the wrong shape: another version, a value that is not a
  // string, values as a list, and a list at the top. The fifth is cut off and the last has
  // characters outside base64url; these two have messages of their own.
  const Case cases[] = {
      {R"({"version":2,"values":{}})", "The secure credential vault is invalid."},
      {R"({"version":1,"values":{"a":1}})", "The secure credential vault is invalid."},
      {R"({"version":1,"values":[]})", "The secure credential vault is invalid."},
      {R"(["version",1])", "The secure credential vault is invalid."},
      {R"({"version":1,"values":)", "The secure credential vault is not valid JSON."},
      {"quillmarsh-vault-base64-v1:***",
       "The secure credential vault is not valid base64url text."},
  };
  for (const auto& c : cases) {
    storage->entries = {{kVault, c.text}};
    storage->operations.clear();
    // A store per case, so that nothing from the case before can answer.
    auto fresh = makeStore();
    EXPECT_EQ(failureOf(fresh->readAccessToken()), c.message) << c.text.toStdString();
    // An update has to load the vault first, so it fails with the same message and cannot
    // overwrite the unreadable text.
    EXPECT_EQ(failureOf(fresh->writeAccessToken("x")), c.message);
    EXPECT_EQ(storage->entries.at(kVault), c.text);
    EXPECT_EQ(storage->count("write " + kVault), 0);
    EXPECT_EQ(storage->count("read " + kVault), 2) << "a failed load is tried again";
  }
}

TEST_F(PlatformSecureSessionStoreTest, ReadersTreatEmptyValuesAsMissing) {
  // The marker is present, so these values are read as they stand and not migrated.
  storeVault("\"" + key("device.preferred_id") + "\":\"\",\"" + key("device.id") + "\":\"d1\",\"" +
             key("device.username") + "\":\"u\",\"" + key("device.password") + "\":\"\"");
  EXPECT_EQ(awaitTask(store->readPreferredDeviceId()), std::nullopt);
  // One empty part is enough: device id and username are there, but without a password there is no
  // secret.
  EXPECT_EQ(awaitTask(store->readDeviceSecret()), std::nullopt);
  awaitTask(store->writeDeviceSecret("d2", "sip-pass", "sip-user"));
  const auto secret = awaitTask(store->readDeviceSecret());
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(secret->deviceId, "d2");
  EXPECT_EQ(secret->username, "sip-user");
  EXPECT_EQ(secret->password, "sip-pass");
  // Writing the device secret sets the preferred device as well, replacing the empty value.
  EXPECT_EQ(awaitTask(store->readPreferredDeviceId()), "d2");
  EXPECT_TRUE(log.redactor().hasSecret("sip-pass"));
}

TEST_F(PlatformSecureSessionStoreTest,
       ClearSessionKeepsOnlyTheDatabaseKeyThePreferredDeviceAndMarkers) {
  // A migration key other than the completion marker, to show that clearing keeps this one too.
  storeVault("\"" + key("migration.legacy_device_id") + "\":\"old\"");
  const QString databaseKey = awaitTask(store->readOrCreateDatabaseKey());
  awaitTask(store->writeSession("token", "acme", "hash"));
  awaitTask(store->writeDeviceSecret("d1", "pw", "user"));
  // Forgets the operations so far, so that the removals below are those of clearSession alone.
  storage->operations.clear();
  awaitTask(store->clearSession());
  std::vector<std::string> keys;
  const Json stored = storedValues(*storage);
  for (const auto& item : stored.items()) keys.push_back(item.key());
  // The kept keys stay in their old order: the two from the prepared vault, then the database key,
  // then the preferred device that writeDeviceSecret added.
  EXPECT_THAT(keys, ElementsAre(key("migration.legacy_secrets_removed").toStdString(),
                                key("migration.legacy_device_id").toStdString(),
                                key("database.key").toStdString(),
                                key("device.preferred_id").toStdString()));
  EXPECT_EQ(removals(*storage), kLegacySecretRemovals) << "the legacy secrets are deleted again";
  EXPECT_EQ(awaitTask(store->readAccessToken()), std::nullopt);
  EXPECT_EQ(awaitTask(store->readOrCreateDatabaseKey()), databaseKey);
}

TEST_F(PlatformSecureSessionStoreTest, ConcurrentCallersShareOneLoadAndOneCreatedKey) {
  storeVault();
  std::vector<QString> keys;
  // The lambda captures nothing, and the coroutine gets what it needs as parameters. The store and
  // the list are references, so both must outlive the wait below.
  auto take = [](PlatformSecureSessionStore& store, std::vector<QString>& keys) -> QCoro::Task<> {
    keys.push_back(co_await store.readOrCreateDatabaseKey());
  };
  // The fake completes an operation only on a later turn of the event loop, so the second and
  // third callers arrive while the first load is still under way.
  detach(take(*store, keys));
  detach(take(*store, keys));
  detach(take(*store, keys));
  (void)QTest::qWaitFor([&] { return keys.size() == 3; }, 5000);
  // Stops here if the wait ran out, since the lines below index all three keys.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_EQ(keys[1], keys[2]);
  EXPECT_EQ(storage->count("read " + kVault), 1) << "one read of storage however many ask";
  EXPECT_EQ(QString::fromStdString(
                storedValues(*storage)[key("database.key").toStdString()].get<std::string>()),
            keys[0])
      << "the key that every caller got is the one stored";
}

TEST_F(PlatformSecureSessionStoreTest, UpdatesRunOneAtATimeAndReadsSeeTheUpdatesQueuedBeforeThem) {
  storeVault();
  std::vector<QString> seen;
  // The token is taken by value, so the suspended coroutine has its own copy after the caller's
  // temporary is gone.
  auto write = [](PlatformSecureSessionStore& store, QString token) -> QCoro::Task<> {
    co_await store.writeAccessToken(token);
  };
  auto read = [](PlatformSecureSessionStore& store, std::vector<QString>& seen) -> QCoro::Task<> {
    seen.push_back((co_await store.readAccessToken()).value_or("none"));
  };
  // The first read is asked for before the second write, so it has to see "first" even though
  // "second" follows at once; the last read has to wait for both writes.
  detach(write(*store, "first"));
  detach(read(*store, seen));
  detach(write(*store, "second"));
  detach(read(*store, seen));
  (void)QTest::qWaitFor([&] { return seen.size() == 2; }, 5000);
  EXPECT_THAT(seen, ElementsAre("first", "second"));
  // Each update is written on its own; the two are not merged into one write.
  EXPECT_EQ(storage->count("write " + kVault), 2);
  EXPECT_EQ(awaitTask(store->readAccessToken()), "second");
}

TEST_F(PlatformSecureSessionStoreTest, AFailedWriteReachesItsCallerOnlyAndChangesNothing) {
  storeVault();
  awaitTask(store->writeSession("token-1", "acme", "hash-1"));
  const QString before = storage->entries.at(kVault);
  // The hook counts this down through a reference: setting it to 1 makes exactly the next write
  // fail and lets later ones through.
  int failingWrites = 1;
  storage->failWhen = [&failingWrites](
                          const QString& operation,
                          const QString&) -> std::optional<FakeSecureStorage::Failure> {
    if (operation != "write" || failingWrites == 0) return std::nullopt;
    --failingWrites;
    return FakeSecureStorage::Failure{"-25300", std::nullopt};
  };
  // Two updates queued together: the first fails for its caller alone, the second still runs.
  std::string firstError = "pending";
  // Tells an unfinished update from a successful one, for which failureOf gives an empty text.
  // Starting with an empty text would end the wait before anything ran.
  std::string secondError = "pending";
  auto update = [](PlatformSecureSessionStore& store, QString token,
                   std::string& error) -> QCoro::Task<> {
    error = testing::failureOf(store.writeAccessToken(token));
    co_return;
  };
  detach(update(*store, "token-2", firstError));
  detach(update(*store, "token-3", secondError));
  (void)QTest::qWaitFor([&] { return firstError != "pending" && secondError != "pending"; }, 5000);
  EXPECT_EQ(firstError, "Secure storage could not save the account vault (code -25300).");
  EXPECT_EQ(secondError, "");
  EXPECT_EQ(awaitTask(store->readAccessToken()), "token-3");

  // A failed write leaves both the values and the stored vault as they were.
  failingWrites = 1;
  const QString written = storage->entries.at(kVault);
  // The update after the failed one did reach storage.
  EXPECT_NE(written, before);
  EXPECT_THAT(failureOf(store->writeAccessToken("token-4")), HasSubstr("(code -25300)"));
  EXPECT_EQ(awaitTask(store->readAccessToken()), "token-3");
  EXPECT_EQ(storage->entries.at(kVault), written);
  // One entry for each of the two failed writes; the successful updates add none.
  EXPECT_THAT(loggedOperations(),
              ElementsAre("secure_session_store._writeVault", "secure_session_store._writeVault"));
}

TEST_F(PlatformSecureSessionStoreTest, PlatformErrorCodesBecomeTheExceptionsCode) {
  struct Case {
    QString code;
    std::optional<QString> message;
    std::string text;
  };
  // A code such as 5 is shown as it is. When the code is a word, the number after "Code:" in the
  // message is used, here -42. Without such a number the text says unavailable, and -2147023728
  // ends that way too.
  const Case cases[] = {
      {"5", std::nullopt, "Secure storage could not read the account vault (code 5)."},
      {"-2147023728", std::nullopt,
       "Secure storage could not read the account vault (code unavailable)."},
      {"failed", QStringLiteral("Code: -42 access denied"),
       "Secure storage could not read the account vault (code -42)."},
      {"failed", QStringLiteral("access denied"),
       "Secure storage could not read the account vault (code unavailable)."},
  };
  for (const auto& c : cases) {
    // With the marker in place the vault is the only entry read, so the failure is that of the
    // vault and not of an older entry.
    storeVault();
    bool failing = true;
    storage->failWhen = [&](const QString& operation,
                            const QString&) -> std::optional<FakeSecureStorage::Failure> {
      if (operation == "read" && failing) return FakeSecureStorage::Failure{c.code, c.message};
      return std::nullopt;
    };
    auto fresh = makeStore();
    EXPECT_EQ(failureOf(fresh->readAccessToken()), c.text);
    try {
      awaitTask(fresh->readAuthHash());
    } catch (const SecureStorageException& e) {
      // The exception carries the attempted action apart from the message, in the same words that
      // follow "could not" there.
      EXPECT_EQ(e.action(), "read the account vault");
    }
    // The hook sees this change through its reference, so the next read succeeds without replacing
    // it.
    failing = false;
    EXPECT_EQ(awaitTask(fresh->readAccessToken()), std::nullopt) << "the next call tries again";
  }
}

TEST_F(PlatformSecureSessionStoreTest, AFailedLegacyDeletionEndsTheLoadAndTheNextLoadRepeatsIt) {
  // There is no vault yet, so the first call starts the migration.
  storage->entries[key("auth.hash")] = "legacy-hash";
  storage->failWhen = [](const QString& operation,
                         const QString& name) -> std::optional<FakeSecureStorage::Failure> {
    if (operation == "remove" && name == key("auth.hash"))
      return FakeSecureStorage::Failure{"3", std::nullopt};
    return std::nullopt;
  };
  EXPECT_EQ(failureOf(store->readAuthHash()),
            "Secure storage could not remove a migrated credential (code 3).");
  // The failing deletion is in the list because the fake notes it before throwing; the four that
  // would follow are not.
  EXPECT_THAT(removals(*storage),
              ElementsAre("remove " + key("auth.access_token"), "remove " + key("auth.hash")))
      << "nothing after the first failure runs";
  // The vault exists already but lacks the marker, which is added only after the deletions
  // succeed. That is what makes the next load run them again.
  EXPECT_EQ(storedValues(*storage).count(key("migration.legacy_secrets_removed").toStdString()),
            0u);
  // The hook fails nothing but a deletion, so both log entries come from that one failure.
  EXPECT_THAT(loggedOperations(), ElementsAre("secure_session_store._eraseLegacySecret",
                                              "secure_session_store._writeVault"));
  // An empty function turns failures off, because the fake calls the hook only when one is set.
  storage->failWhen = {};
  storage->operations.clear();
  EXPECT_EQ(awaitTask(store->readAuthHash()), "legacy-hash");
  // All six are repeated, even auth.access_token, whose deletion had already succeeded.
  EXPECT_EQ(removals(*storage), kLegacySecretRemovals);
  EXPECT_EQ(storedValues(*storage).value(key("migration.legacy_secrets_removed").toStdString(), ""),
            "complete");
}

TEST_F(PlatformSecureSessionStoreTest, AFailingLegacyReadReachesTheCallerAsThePlatformsError) {
  storage->failWhen = [](const QString& operation,
                         const QString& name) -> std::optional<FakeSecureStorage::Failure> {
    // The vault read itself succeeds and finds nothing, so the first failing read is one of the
    // older entries.
    if (operation == "read" && name != kVault)
      return FakeSecureStorage::Failure{"7", QStringLiteral("bus gone")};
    return std::nullopt;
  };
  // Here the platform's own exception type arrives, not a SecureStorageException with the "could
  // not" wording.
  EXPECT_THROW(awaitTask(store->readAccessToken()), SecureStoragePlatformError);
  // With nothing stored, a later load finds no vault and starts the migration afresh.
  EXPECT_EQ(storage->count("write " + kVault), 0);
}

}  // namespace
}  // namespace quillmarsh
