/*
 * Drives the repository against a simulated platform, a database in a temporary folder and a
 * secure storage that outlives a restart. A test signs in, prepares the platform's answers or
 * account document, runs an operation and then compares what came back with the database rows and
 * the vault's credentials. Failures are provoked from three sides: scripted answers, triggers that
 * refuse inserts, and token reads that fail on demand. Much of it concerns the session generation,
 * which a sign-out raises at once while queued work waits its turn, so the order in which calls
 * are made and awaited matters.
 */
#include "features/auth/data/app_data_repository.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTest>

#include "core/diagnostics/qstring_printer.h"
#include "repository_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::awaitTask;
using ::testing::ElementsAre;
using testing::failureAs;
using testing::failureOf;
using ::testing::HasSubstr;
using testing::json;
using testing::PlatformAnswer;

// The failure of work that was begun under an older session generation. Tests compare the whole
// text, so a changed wording in the repository must be changed here too.
const std::string kInactive = "The signed-in session is no longer active.";
const QString kElsewhere = "That softphone is currently registered somewhere else.";
const QByteArray kAccount = "/v2/accounts/acc-demo";

// The word in the body is not what the user gets to read: the tests expect a text built from the
// status, ending in "(500).".
PlatformAnswer serverError() {
  return json(500, {{"status", "error"}, {"message", "internal"}});
}

// The call carries a name of its own, different from the one the tests hand to saveCompletedCall,
// so that the stored row shows which of the two was used.
CompletedVoiceCall completedCall(const QString& id, VoiceCallDisposition disposition,
                                 VoiceCallDirection direction = VoiceCallDirection::outgoing) {
  CompletedVoiceCall call;
  call.id = id;
  call.direction = direction;
  call.disposition = disposition;
  call.name = "Name from the call";
  call.number = "1002";
  call.endedAt = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1)) + 9h;
  // 75 seconds is one minute and 15 seconds, which the call history shows as "1:15".
  call.duration = 75s;
  return call;
}

// The newest value of a live list.
template <typename T>
struct LiveValues {
  std::vector<T> values;
  // Declared after the values on purpose: members are destroyed in reverse order, so the
  // subscription ends while the list its callback writes to still exists. The callback holds this
  // object's address, so the object must stay where it was built.
  std::unique_ptr<LiveQuerySubscription> subscription;

  explicit LiveValues(const LiveQuery<T>& query)
      : subscription(query.listen([this](const T& value) { values.push_back(value); })) {}

  template <typename Ready>
  bool waitUntil(Ready ready) {
    // Turns the event loop for up to ten seconds until the newest value satisfies the condition.
    // The check for an empty list comes first because back() needs at least one value; older
    // values that satisfied the condition do not count.
    return QTest::qWaitFor([&] { return !values.empty() && ready(values.back()); }, 10000);
  }
};

class AppDataRepositoryTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a platform
  // that did not start.
  void SetUp() override { ASSERT_TRUE(env.platform.isReady()); }

  AppDataRepository& repository() { return *stack->repository; }
  AppDatabase& database() { return *stack->database; }
  PlatformSecureSessionStore& vault() { return *stack->vault; }

  UserSession signIn(const QString& user = "ada", const QString& password = "lovelace-demo",
                     bool rememberMe = true) {
    return awaitTask(repository().signIn({user, password, "Quillmarsh Demo"}, rememberMe));
  }

  // A second run of the program over the same files and secure storage.
  void restart() {
    // The old stack goes before the new one is made, so that two are not open on the same database
    // at once. The platform, its log and the secure storage belong to env and live on; the
    // generation counter starts again at 0.
    stack.reset();
    stack = std::make_unique<testing::RepositoryStack>(env, env.storage, folder.path());
  }

  SqlRows select(const std::string& statement) {
    return awaitTask(database().connection().select(statement));
  }
  void execute(const std::string& statement) {
    awaitTask(database().connection().execute(statement));
  }
  // Makes every insert into `table` fail, as a full disk does.
  void refuseInserts(const std::string& table) {
    // ABORT undoes the failing statement and reports the text as its error. The trigger is part of
    // the database and stays until it is dropped by its name, refuse_ followed by the table, which
    // tests that loop over cases do at the end of a case.
    execute("CREATE TRIGGER \"refuse_" + table + "\" BEFORE INSERT ON \"" + table +
            "\" BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  std::int64_t rowCount(const std::string& table) {
    return sqlInteger(select("SELECT COUNT(*) FROM \"" + table + "\"").front().at(0));
  }
  // Gives the first column of the result as texts, one for each row, so a statement without hits
  // gives an empty list.
  std::vector<QString> column(const std::string& statement) {
    std::vector<QString> values;
    for (const auto& row : select(statement)) values.push_back(sqlText(row.at(0)));
    return values;
  }

  // The order of these three members matters: the stack is built from the other two, so it must
  // come last, and it is then destroyed first, before the temporary folder is deleted.
  testing::NetworkFixture env;
  QTemporaryDir folder;
  std::unique_ptr<testing::RepositoryStack> stack =
      std::make_unique<testing::RepositoryStack>(env, env.storage, folder.path());
};

// ---- sign-in, restore
// ----------------------------------------------------------------------------

TEST_F(AppDataRepositoryTest, SignInStoresTheSessionAndTheTrimmedIdentityAndASecondRunRestoresIt) {
  // The spaces around the user and account names are the point: the platform accepts the sign-in
  // and the remembered identity below holds both names without them.
  const UserSession session =
      awaitTask(repository().signIn({" ada ", "lovelace-demo", " Quillmarsh Demo "}, true));
  EXPECT_EQ(session.userId, "u-ada");
  EXPECT_EQ(awaitTask(database().currentSession())->userId, "u-ada");
  // Compares the stored text as a whole, so another order of the keys or an added field fails
  // here, even if it could still be read back.
  EXPECT_THAT(column("SELECT \"value\" FROM \"app_preferences\" WHERE \"key\" = "
                     "'login_remembered_identity'"),
              ElementsAre(R"({"version":1,"username":"ada","accountName":"Quillmarsh Demo"})"));

  restart();
  const auto restored = awaitTask(repository().restoreSession());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->userId, "u-ada");
  EXPECT_EQ(restored->voicemailBoxId, "vm-ada");
  const auto remembered = awaitTask(repository().loadRememberedLogin());
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->username, "ada");
  EXPECT_EQ(remembered->accountName, "Quillmarsh Demo");
  // Restoring is not a change of session: the new run's counter stays at its starting value.
  EXPECT_EQ(repository().sessionGeneration(), 0);
}

TEST_F(AppDataRepositoryTest, SignInWithoutRememberMeDeletesTheRememberedIdentity) {
  signIn("ada", "lovelace-demo", true);
  ASSERT_TRUE(awaitTask(repository().loadRememberedLogin()));
  // Another user signs in, so a leftover identity would be Ada's. The table must end up empty,
  // which shows the row was deleted and not overwritten with Grace's name.
  const UserSession grace = signIn("grace", "hopper-demo", false);
  EXPECT_EQ(grace.userId, "u-grace");
  EXPECT_FALSE(awaitTask(repository().loadRememberedLogin()));
  EXPECT_TRUE(column("SELECT \"key\" FROM \"app_preferences\"").empty());
}

TEST_F(AppDataRepositoryTest, AFailedSignInClearsTheVaultLogsAWarningAndRethrows) {
  struct Case {
    const char* name;
    QString password;
    const char* refusedTable;  // a table whose inserts fail, or none
    const char* failure;
  };
  const Case cases[] = {
      {"the platform refuses", "wrong", nullptr, "Invalid username, password, or account name."},
      // The session is written first: the failing identity rolls it back with itself.
      {"the identity cannot be stored", "lovelace-demo", "app_preferences",
       "database or disk is full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts an older session's credentials in the vault first. Otherwise the empty vault checked
    // below would prove nothing in the first case, where the platform refuses before there is a
    // new token to store.
    awaitTask(vault().writeSession("older-token", "Quillmarsh Demo", "older-hash"));
    if (c.refusedTable) refuseInserts(c.refusedTable);
    const std::string failure =
        failureOf(repository().signIn({"ada", c.password, "Quillmarsh Demo"}, true));
    EXPECT_THAT(failure, HasSubstr(c.failure));
    EXPECT_EQ(awaitTask(vault().readAccessToken()), std::nullopt);
    EXPECT_EQ(awaitTask(vault().readAuthHash()), std::nullopt);
    EXPECT_EQ(rowCount("sessions"), 0);
    EXPECT_EQ(rowCount("app_preferences"), 0);
    // The log belongs to env and collects the warnings of both cases, so the newest entry is the
    // one looked at.
    const auto warnings = testing::entriesOf(env.log, "app_data_repository.signIn");
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back().level(), LogSeverity::warning);
    EXPECT_EQ(warnings.back().source(), LogSource::auth);
    EXPECT_THAT(warnings.back().message().toStdString(), HasSubstr("Operation failed"));
    // The trigger would otherwise refuse the inserts of a case added after this one.
    if (c.refusedTable) execute(std::string("DROP TRIGGER \"refuse_") + c.refusedTable + "\"");
  }
}

// The rule under test: a session comes back only if its row exists and the token is not empty. If
// just one half is there, restoring signs out and clears the rest; if neither is there, it gives
// no session and touches nothing.
TEST_F(AppDataRepositoryTest, RestoreGivesTheSessionOnlyWithAllItsCredentials) {
  struct Case {
    const char* name;
    bool session;
    // An empty text differs from no value: it writes credentials whose token is empty, which count
    // as leftovers to clear, while no value leaves the vault without credentials.
    std::optional<QString> token;  // the three credentials are stored together, or none
    bool restored;
    bool signsOut;
  };
  const Case cases[] = {
      {"session and credentials", true, "token", true, false},
      {"a session with an empty token", true, "", false, true},
      {"nothing stored", false, std::nullopt, false, false},
      {"credentials without a session", false, "token", false, true},
      {"an empty token without a session", false, "", false, true},
      {"a session without credentials", true, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A bystander: clearing a half-stored session must leave the user's other preferences alone,
    // which the appearance check near the end of the loop confirms.
    awaitTask(database().writePreference("appearance", "dark"));
    if (c.session) {
      UserSession stored;
      stored.userId = "u-ada";
      stored.accountId = "acc-demo";
      stored.accountName = "Quillmarsh Demo";
      stored.username = "ada";
      awaitTask(database().saveSession(stored));
    }
    if (c.token) awaitTask(vault().writeSession(*c.token, "Quillmarsh Demo", "hash"));
    restart();
    // Taken after the restart and just before the restore, so that the writes that prepared the
    // case are not counted.
    const std::size_t before = env.storage->operations.size();
    const int generation = repository().sessionGeneration();

    const auto restored = awaitTask(repository().restoreSession());
    EXPECT_EQ(restored.has_value(), c.restored);
    // The generation rises by one exactly in the cases that sign out, so work queued before the
    // restore would be dropped there and kept in the others.
    EXPECT_EQ(repository().sessionGeneration(), generation + (c.signsOut ? 1 : 0));
    if (!c.signsOut) {
      EXPECT_EQ(env.storage->operations.size(), before) << "nothing is written or removed";
    }
    // The condition reads as (restored or kept) ? 1 : 0. For a session with an empty token both
    // sides are false, so no row may remain; for the complete session the row stays.
    EXPECT_EQ(rowCount("sessions"), c.restored || (c.session && !c.signsOut) ? 1 : 0);
    if (c.signsOut) {
      EXPECT_EQ(awaitTask(vault().readAuthHash()), std::nullopt);
    }
    EXPECT_EQ(awaitTask(repository().loadAppearance()), AppAppearance::dark);
    // Empties the session and the vault, so that the next case starts with just what it stores
    // itself.
    awaitTask(repository().signOut());
  }
}

TEST_F(AppDataRepositoryTest, AFailedReadFailsTheRestoreAndClearsNothing) {
  signIn();
  // Renaming the table makes the read fail while its rows stay intact. A failed read must not pass
  // for a missing session, since that would sign the user out for a passing database error.
  execute("ALTER TABLE \"sessions\" RENAME TO \"sessions_aside\"");
  EXPECT_THAT(failureOf(repository().restoreSession()), HasSubstr("sessions"));
  execute("ALTER TABLE \"sessions_aside\" RENAME TO \"sessions\"");
  EXPECT_EQ(repository().sessionGeneration(), 0);
  EXPECT_TRUE(awaitTask(vault().readAccessToken()));
  // With the table back under its name the same session is restored, which shows the failed
  // attempt had removed neither the row nor the token.
  EXPECT_TRUE(awaitTask(repository().restoreSession()));
}

// ---- sign-out and the generation ----------------------------------------------------------------

TEST_F(AppDataRepositoryTest, ASignOutWhileContactsAreFetchedFailsTheSynchronisation) {
  // Checks the generation at the other end of a request: work that is already waiting for the
  // platform must notice, once the answer arrives, that its session is gone.
  const UserSession session = signIn();
  // The held answer keeps the synchronisation in the middle of the contacts step. Waiting until
  // the platform holds one request makes sure the sign-out falls between the request and its
  // answer and not before it.
  env.platform.script({.path = kAccount + "/users", .answer = {.hang = true}});
  auto synchronisation = repository().synchronize(session);
  ASSERT_TRUE(testing::spinUntil([&] { return env.platform.heldCount() == 1; }));

  awaitTask(repository().signOut());
  EXPECT_EQ(awaitTask(vault().readAccessToken()), std::nullopt);
  EXPECT_EQ(rowCount("sessions"), 0);
  // The late answer is a valid one with a contact in it. If the generation were not compared again
  // before storing, u-late would appear in contact_rows of an account that has signed out.
  env.platform.answerHeld(
      json(200, {{"data", Json::array({{{"id", "u-late"}, {"first_name", "Late"}}})},
                 {"status", "success"}}));
  EXPECT_EQ(failureOf(std::move(synchronisation)), kInactive);
  EXPECT_EQ(rowCount("contact_rows"), 0);
  EXPECT_EQ(rowCount("sessions"), 0);
}

// A sign-out raises the generation when it is called, not when its turn comes. The call is queued
// under 0, the first sign-out makes it 1 and the second 2; at their turns the first two no longer
// match 2 and fail, and the second sign-out matches and does the clearing.
TEST_F(AppDataRepositoryTest, AQueuedWriteIsDroppedAtItsTurnAndOfTwoSignOutsTheSecondClears) {
  signIn();
  // Nothing below turns the loop before all four are queued: the first keeps the chain busy.
  auto busy = repository().clearRememberedLogin();
  auto call = repository().saveCompletedCall(
      "acc-demo", completedCall("call-1", VoiceCallDisposition::outgoing), "Grace");
  auto firstSignOut = repository().signOut();
  auto secondSignOut = repository().signOut();
  // Read before the event loop has turned, so the 2 shows that both calls raised the counter
  // straight away.
  EXPECT_EQ(repository().sessionGeneration(), 2);

  awaitTask(std::move(busy));
  EXPECT_EQ(failureOf(std::move(call)), kInactive);
  // A superseded sign-out fails like other outdated work. Its caller must not take that for a
  // session left behind, since the newer sign-out does the clearing.
  EXPECT_EQ(failureOf(std::move(firstSignOut)), kInactive);
  awaitTask(std::move(secondSignOut));
  EXPECT_EQ(rowCount("call_history_rows"), 0);
  EXPECT_EQ(rowCount("sessions"), 0);
  EXPECT_EQ(awaitTask(vault().readAccessToken()), std::nullopt);
}

TEST_F(AppDataRepositoryTest, InvalidationDropsLaterWritesAndClearsNothing) {
  const UserSession session = signIn();
  auto busy = repository().clearRememberedLogin();
  auto call = repository().saveCompletedCall(
      "acc-demo", completedCall("call-1", VoiceCallDisposition::missed), "Grace");
  // Raises the generation like a sign-out but leaves the stored session alone: the queued call is
  // dropped, while the session row and the token are still there afterwards.
  repository().invalidateAuthentication();
  awaitTask(std::move(busy));
  EXPECT_EQ(failureOf(std::move(call)), kInactive);
  EXPECT_EQ(rowCount("call_history_rows"), 0);
  EXPECT_EQ(rowCount("sessions"), 1);
  EXPECT_TRUE(awaitTask(vault().readAccessToken()));
  // Work started after it belongs to the new generation.
  EXPECT_TRUE(awaitTask(repository().setDnd(true, session)).dndEnabled);
  EXPECT_TRUE(awaitTask(database().currentSession())->dndEnabled);
}

// ---- synchronisation
// ------------------------------------------------------------------------------

TEST_F(AppDataRepositoryTest, SynchronisationStoresTheAccountAndChoosesTheOnlyDevice) {
  const UserSession session = signIn();
  // Both lists are watched before the synchronisation, so the values checked below come from
  // changes pushed to a running subscription and not from a first read made afterwards.
  LiveValues contacts(repository().watchContacts("acc-demo"));
  LiveValues devices(repository().watchDevices("acc-demo"));
  const DataSyncReport report = awaitTask(repository().synchronize(session));
  EXPECT_TRUE(report.errors.isEmpty()) << report.errors.join(" | ").toStdString();
  EXPECT_EQ(report.session.callerIdNumber, "+15550101001");
  EXPECT_EQ(report.session.callerIdOptions, (QStringList{"+15550100000", "+15550101001"}));
  const auto stored = awaitTask(database().currentSession());
  EXPECT_EQ(stored->callerIdNumber, "+15550101001");
  EXPECT_EQ(stored->presenceId, "1001");

  // Live lists are delivered through the event loop and may still be on their way when the
  // synchronisation has finished, hence a wait and not a direct comparison.
  EXPECT_TRUE(contacts.waitUntil([](const QList<Contact>& list) { return list.size() == 2; }));
  EXPECT_TRUE(devices.waitUntil([](const QList<UserDevice>& list) {
    return list.size() == 1 && list[0].id == "dev-ada" && list[0].isSelected;
  }));
  EXPECT_EQ(rowCount("voicemail_rows"), 3);
  // Choosing the device also fetches its credentials: the row is marked in the database and the
  // name and password go to the vault, and both must speak of dev-ada.
  const auto secret = awaitTask(vault().readDeviceSecret());
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->deviceId, "dev-ada");
  EXPECT_EQ(secret->username, "ada-softphone");
  EXPECT_EQ(secret->password, "ada-sip-secret");
}

TEST_F(AppDataRepositoryTest, AUserWithoutCallerIdNumberStoresTheEmptyText) {
  const UserSession session = signIn("grace", "hopper-demo");
  // Before the synchronisation the number is unknown, which is no value; afterwards it is known to
  // be missing, which is the empty text. The two must not be merged, in the returned session or in
  // the stored one.
  EXPECT_EQ(session.callerIdNumber, std::nullopt);
  const DataSyncReport report = awaitTask(repository().synchronize(session));
  EXPECT_EQ(report.session.callerIdNumber, "");
  EXPECT_EQ(awaitTask(database().currentSession())->callerIdNumber, "");
}

TEST_F(AppDataRepositoryTest, OtherFailuresOfTheDataPartsAreReportedInTheOrderTheyHappen) {
  // Contacts fail at once (their token cannot be read) and voicemail when its rows are written;
  // then the other way round. The data parts read the token in the order contacts (1), devices
  // (2 and 3), voicemail (4) once the caller-id step is done.
  struct Case {
    const char* name;
    int failingRead;
    const char* refusedTable;
    QStringList errors;
  };
  const Case cases[] = {
      {"contacts first",
       1,
       "voicemail_rows",
       {"Unable to load contacts right now.", "Unable to load voicemails right now."}},
      {"voicemail first",
       4,
       "contact_rows",
       {"Unable to load voicemails right now.", "Unable to load contacts right now."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UserSession session = signIn();
    // Refusing the rows makes that part fail late, after the platform has answered, while a
    // failing token read stops its part before a request is sent. The two cases swap which part
    // fails early.
    refuseInserts(c.refusedTable);
    int readsAfterCallerId = 0;
    // The platform's list of requests grows over the cases, so the mark is relative: with one such
    // request already seen, the counting below starts when the second has come in.
    const std::size_t callerIdReads = env.platform.seen(kAccount + "/external_numbers").size() + 1;
    stack->apiVault->failRead = [&] {
      // Token reads of the user and caller-id steps pass here without being counted, so read
      // number 1 is the first one of the data parts.
      if (env.platform.seen(kAccount + "/external_numbers").size() < callerIdReads) return false;
      // With 4 as the failing read, the counter returns false at 1, 2 and 3 and true at 4, so
      // contacts and devices get their token and voicemail does not.
      return ++readsAfterCallerId == c.failingRead;
    };
    const DataSyncReport report = awaitTask(repository().synchronize(session));
    // Compares the order too: the list follows the moment of failure and not a fixed order of the
    // parts.
    EXPECT_EQ(report.errors, c.errors);
    EXPECT_EQ(report.session.callerIdNumber, "+15550101001");
    // The function refers to variables of this turn of the loop, so it must be taken away before
    // they go out of scope.
    stack->apiVault->failRead = {};
    execute(std::string("DROP TRIGGER \"refuse_") + c.refusedTable + "\"");
  }
}

// A server error in one of these steps becomes an entry in the report and the later steps still
// run. A demand to sign in again is different: it fails the synchronisation before the caller-id
// step, since later requests would be refused as well.
TEST_F(AppDataRepositoryTest, RestErrorsOfTheUserAndCallerIdStepsBecomeEntriesOrFailAtOnce) {
  const UserSession session = signIn();
  const QString unexpected = "Quillmarsh returned an unexpected response (500).";
  struct Case {
    const char* name;
    std::vector<testing::PlatformScript> scripts;
    std::optional<QString> failure;  // the synchronisation fails with it
    QStringList errors;
  };
  const Case cases[] = {
      {"the user step answers 500",
       {{.path = "/v2/token_auth", .answer = serverError()}},
       std::nullopt,
       {unexpected}},
      {"the caller-id step answers 500",
       {{.path = kAccount + "/callflows/", .answer = serverError()}},
       std::nullopt,
       {unexpected}},
      {"both answer 500",
       {{.path = "/v2/token_auth", .answer = serverError()},
        {.path = kAccount + "/external_numbers", .answer = serverError()}},
       std::nullopt,
       {unexpected, unexpected}},
      // Refused again after the token was renewed.
      {"sign-in is required in the user step",
       {{.path = "/v2/token_auth", .times = 2, .answer = json(401, {{"status", "error"}})}},
       "Your session has expired. Please sign in again.",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the session back as it was after signing in. The first case stores a caller id, and
    // without this the check after the loop would find that number and not the missing one.
    awaitTask(database().saveSession(session));
    for (const auto& script : c.scripts) env.platform.script(script);
    // The request counts below must cover this case alone, so signing in and the earlier cases are
    // forgotten first.
    env.platform.clearSeen();
    if (c.failure) {
      const auto failure = failureAs<KazooApiException>(repository().synchronize(session));
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message(), *c.failure);
      EXPECT_TRUE(failure->requiresSignIn());
      EXPECT_TRUE(env.platform.seen(kAccount + "/callflows/").empty()) << "it stopped at once";
      EXPECT_TRUE(env.platform.seen(kAccount + "/users").empty());
    } else {
      const DataSyncReport report = awaitTask(repository().synchronize(session));
      EXPECT_EQ(report.errors, c.errors);
      // Contacts are asked for once even when both earlier steps have failed.
      EXPECT_EQ(env.platform.seen(kAccount + "/users").size(), 1u) << "it went on";
    }
    const auto logged = testing::entriesOf(env.log, "app_data_repository.synchronize");
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().level(), LogSeverity::error);
    // A script that was not used up would answer a request of the next case.
    env.platform.clearScripts();
  }
  // A failed caller-id step keeps the previous value.
  EXPECT_EQ(awaitTask(database().currentSession())->callerIdNumber, std::nullopt);
}

// ---- device choice ------------------------------------------------------------------------------

struct DeviceCase {
  const char* name;
  std::vector<std::pair<const char*, bool>> devices;  // id, registered elsewhere
  // No value means that the synchronisation leaves the choice to the user.
  std::optional<QString> selected;
  QStringList errors;
};

// GoogleTest finds this function by its name and prints the case's name in messages instead of the
// raw bytes of the struct.
void PrintTo(const DeviceCase& c, std::ostream* os) {
  *os << c.name;
}

// The base fixture has no parameter, so the parameter interface is added beside it; the members
// and helpers of the fixture stay usable in the test.
class DeviceChoiceTest : public AppDataRepositoryTest,
                         public ::testing::WithParamInterface<DeviceCase> {};

// A device is chosen by itself only if exactly one is free. A single device that is registered
// elsewhere gives the message instead; with two free or two busy devices there is neither a choice
// nor a message. Credentials are fetched for the chosen device alone.
TEST_P(DeviceChoiceTest, SynchronisationChoosesADeviceByItself) {
  const DeviceCase& c = GetParam();
  Json devices = Json::array();
  Json registrations = Json::array();
  for (const auto& [id, elsewhere] : c.devices) {
    // User name and password are built from the id, so dev-1 gets secret-dev-1 and the test can
    // tell whose credentials ended up in the vault.
    devices.push_back(
        {{"id", id},
         {"name", std::string("Phone ") + id},
         {"owner_id", "u-ada"},
         {"device_type", "softphone"},
         {"enabled", true},
         {"sip",
          {{"username", std::string("sip-") + id}, {"password", std::string("secret-") + id}}}});
    if (elsewhere) {
      registrations.push_back({{"authorizing_type", "device"}, {"authorizing_id", id}});
    }
  }
  // Both lists replace the platform's demo data before the synchronisation asks for them.
  env.platform.account()["devices"] = devices;
  env.platform.account()["registrations"] = registrations;
  const UserSession session = signIn();

  const DataSyncReport report = awaitTask(repository().synchronize(session));
  EXPECT_EQ(report.errors, c.errors);
  // Reads the marks straight from the table, so a second selected row would show up as well.
  const auto selected = column("SELECT \"id\" FROM \"device_rows\" WHERE \"is_selected\" = 1");
  const auto secret = awaitTask(vault().readDeviceSecret());
  if (c.selected) {
    EXPECT_THAT(selected, ElementsAre(*c.selected));
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->deviceId, *c.selected);
    EXPECT_EQ(secret->password, "secret-" + *c.selected);
  } else {
    EXPECT_TRUE(selected.empty());
    EXPECT_FALSE(secret);
  }
  // Adds up the requests for either device's details: one in the case "one free", none in "two
  // free", where no password may be fetched before the user has chosen.
  EXPECT_EQ(env.platform.seen(kAccount + "/devices/dev-1").size() +
                env.platform.seen(kAccount + "/devices/dev-2").size(),
            c.selected ? 1u : 0u);

  // The credentials in the vault are given without asking the platform.
  env.platform.clearSeen();
  const auto loaded = awaitTask(repository().loadDeviceSecret(report.session));
  EXPECT_EQ(loaded.has_value(), c.selected.has_value());
  EXPECT_TRUE(env.platform.seen().empty());
}

// Empty braces in the third place stand for no chosen device, and in the fourth for an empty list
// of errors.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceChoiceTest,
    ::testing::Values(
        DeviceCase{"one free one elsewhere", {{"dev-1", false}, {"dev-2", true}}, "dev-1", {}},
        DeviceCase{"two free", {{"dev-1", false}, {"dev-2", false}}, {}, {}},
        DeviceCase{"one elsewhere", {{"dev-2", true}}, {}, {kElsewhere}},
        DeviceCase{"one free", {{"dev-1", false}}, "dev-1", {}},
        DeviceCase{"two elsewhere", {{"dev-1", true}, {"dev-2", true}}, {}, {}}),
    [](const auto& info) {
      std::string name = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in a test's name, so "two free"
      // becomes two_free.
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// The synchronisation does not take over a registered device but reports it and still stores its
// row, which lets the user pick it later with the last argument set to true.
TEST_F(AppDataRepositoryTest, ADeviceInUseIsTakenOverOnlyWhenAllowed) {
  env.platform.account()["registrations"] =
      Json::array({{{"authorizing_type", "device"}, {"authorizing_id", "dev-ada"}}});
  const UserSession session = signIn();
  const DataSyncReport report = awaitTask(repository().synchronize(session));
  EXPECT_EQ(report.errors, QStringList{kElsewhere});
  const auto devices = awaitTask(database().devicesForAccount("acc-demo"));
  // A fatal check, because the lines below use the first element.
  ASSERT_EQ(devices.size(), 1);

  EXPECT_EQ(failureAs<KazooApiException>(repository().selectDevice(devices[0], session, false))
                ->message(),
            kElsewhere);
  // The refusal comes before anything is stored: the vault is still without credentials, so the
  // next line's selection is what puts them there.
  EXPECT_FALSE(awaitTask(vault().readDeviceSecret()));
  awaitTask(repository().selectDevice(devices[0], session, true));
  EXPECT_EQ(awaitTask(vault().readDeviceSecret())->deviceId, "dev-ada");
  EXPECT_TRUE(awaitTask(database().devicesForAccount("acc-demo"))[0].isSelected);
}

TEST_F(AppDataRepositoryTest, DeviceCredentialsComeFromTheSelectedOrPreferredDevice) {
  const UserSession session = signIn();
  // No device chosen and no preferred one: none, and nothing asked.
  awaitTask(database().replaceDevices("acc-demo", {{.id = "dev-ada", .name = "Ada's softphone"}}));
  env.platform.clearSeen();
  EXPECT_FALSE(awaitTask(repository().loadDeviceSecret(session)));
  EXPECT_TRUE(env.platform.seen().empty());

  // A preferred device outlives a sign-out; it is fetched, stored and selected again.
  awaitTask(vault().writeDeviceSecret("dev-ada", "old-secret", "old-user"));
  // Signing out removes the device's credentials but keeps its id as the preferred device, which
  // the load further down falls back on.
  awaitTask(repository().signOut());
  const UserSession again = signIn();
  // The replaced list has no selected row, so the device can only be found through the preferred
  // id.
  awaitTask(database().replaceDevices("acc-demo", {{.id = "dev-ada", .name = "Ada's softphone"}}));
  const auto secret = awaitTask(repository().loadDeviceSecret(again));
  ASSERT_TRUE(secret);
  // The vault held "old-secret" before the sign-out, so this password shows that the credentials
  // were fetched anew.
  EXPECT_EQ(secret->password, "ada-sip-secret");
  EXPECT_EQ(awaitTask(vault().readDeviceSecret())->password, "ada-sip-secret");
  EXPECT_TRUE(awaitTask(database().devicesForAccount("acc-demo"))[0].isSelected);
  EXPECT_EQ(env.platform.seen(kAccount + "/devices/dev-ada").size(), 1u);
}

// The answer to a request for dev-ada carries the id dev-grace. The id must be compared before
// anything is kept, or the softphone would register with another user's credentials. The answer is
// scripted twice: once for the synchronisation and once for the direct load below.
TEST_F(AppDataRepositoryTest, CredentialsOfAnotherDeviceAreRefused) {
  const UserSession session = signIn();
  env.platform.script(
      {.path = kAccount + "/devices/dev-ada",
       .times = 2,
       .answer = json(
           200, {{"data",
                  {{"id", "dev-grace"},
                   {"sip", {{"username", "grace-softphone"}, {"password", "grace-sip-secret"}}}}},
                 {"status", "success"}})});
  const DataSyncReport report = awaitTask(repository().synchronize(session));
  EXPECT_EQ(report.errors, QStringList{"Quillmarsh returned an unexpected response."});
  EXPECT_FALSE(awaitTask(vault().readDeviceSecret()));
  EXPECT_TRUE(column("SELECT \"id\" FROM \"device_rows\" WHERE \"is_selected\" = 1").empty());

  // Marks the device by hand, because the failed synchronisation left none selected and the load
  // would otherwise return nothing without asking the platform.
  awaitTask(database().selectDevice("acc-demo", "dev-ada"));
  EXPECT_EQ(failureAs<KazooApiException>(repository().loadDeviceSecret(session))->message(),
            "Quillmarsh returned an unexpected response.");
  EXPECT_FALSE(awaitTask(vault().readDeviceSecret()));
}

// ---- call history -------------------------------------------------------------------------------

TEST_F(AppDataRepositoryTest, ACompletedCallIsStoredUnderItsTypeAndTheGivenName) {
  // A failed call has no type of its own and is stored under its direction, so a failed incoming
  // call becomes "incoming". The other dispositions are stored under their own name.
  struct Case {
    VoiceCallDisposition disposition;
    VoiceCallDirection direction;
    const char* type;
  };
  const Case cases[] = {
      {VoiceCallDisposition::failed, VoiceCallDirection::outgoing, "outgoing"},
      {VoiceCallDisposition::failed, VoiceCallDirection::incoming, "incoming"},
      {VoiceCallDisposition::rejected, VoiceCallDirection::incoming, "rejected"},
      {VoiceCallDisposition::missed, VoiceCallDirection::incoming, "missed"},
      {VoiceCallDisposition::incoming, VoiceCallDirection::incoming, "incoming"},
      {VoiceCallDisposition::outgoing, VoiceCallDirection::outgoing, "outgoing"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(textForm(c.disposition).toStdString() + " " + textForm(c.direction).toStdString());
    // A fresh id for each case, call-1 to call-6, since saving under an id already present would
    // replace that row.
    const QString id = QStringLiteral("call-%1").arg(++n);
    awaitTask(repository().saveCompletedCall(
        "acc-demo", completedCall(id, c.disposition, c.direction), "Shown name"));
    EXPECT_THAT(column("SELECT \"type\" FROM \"call_history_rows\" WHERE \"id\" = '" +
                       id.toStdString() + "'"),
                ElementsAre(c.type));
  }
  // One distinct name over the six rows: the name passed in was stored and "Name from the call"
  // was not.
  EXPECT_THAT(column("SELECT DISTINCT \"name\" FROM \"call_history_rows\""),
              ElementsAre("Shown name"));
}

TEST_F(AppDataRepositoryTest, ACallSavedTwiceKeepsOneRowWithTheSecondName) {
  LiveValues history(repository().watchCallHistory("acc-demo"));
  const auto call =
      completedCall("call-7", VoiceCallDisposition::incoming, VoiceCallDirection::incoming);
  // First saved with the bare number as the name, then again once the name is known. The id
  // decides that it is the same call, so the second save replaces the row and adds none.
  awaitTask(repository().saveCompletedCall("acc-demo", call, "1002"));
  awaitTask(repository().saveCompletedCall("acc-demo", call, "Grace Hopper"));
  EXPECT_TRUE(history.waitUntil([](const QList<RecentCall>& calls) {
    return calls.size() == 1 && calls[0].name == "Grace Hopper";
  }));
  EXPECT_EQ(history.values.back()[0].duration, "1:15");
  EXPECT_EQ(rowCount("call_history_rows"), 1);
}

// ---- voicemail ----------------------------------------------------------------------------------

TEST_F(AppDataRepositoryTest, VoicemailDetailsCarryEachLoadsOwnFailure) {
  // The transcript and the audio are loaded independently, and one failing must not take the other
  // with it. A message without a transcript is not a failure: both the text and its error stay
  // empty.
  const UserSession session = signIn();
  const QByteArray messages = kAccount + "/vmboxes/vm-ada/messages";
  struct Case {
    const char* name;
    const char* message;
    std::vector<testing::PlatformScript> scripts;
    int failingRead;  // of the two loads' token reads (transcript 1, audio 2); 0 none
    std::optional<QString> transcript;
    std::optional<QString> transcriptError;
    bool audio;
    std::optional<QString> audioError;
  };
  const QString unexpected = "Quillmarsh returned an unexpected response (500).";
  const Case cases[] = {
      {"both arrive", "msg-1", {}, 0, "Call me back about the compiler.", {}, true, {}},
      {"no transcript and audio failing otherwise",
       "msg-2",
       {},
       2,
       {},
       {},
       false,
       "Unable to load voicemail audio right now."},
      {"transcript failing otherwise",
       "msg-2",
       {},
       1,
       {},
       "Unable to load transcription right now.",
       true,
       {}},
      {"REST failures",
       "msg-1",
       {{.method = "GET", .path = messages + "/msg-1", .answer = serverError()},
        {.path = messages + "/msg-1/raw", .answer = serverError()}},
       0,
       {},
       unexpected,
       false,
       unexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& script : c.scripts) env.platform.script(script);
    int reads = 0;
    // The counter is raised before it is compared, so it starts at 1 and a failing read of 0
    // matches none. With 2 the transcript gets its token and the audio does not.
    stack->apiVault->failRead = [&] { return ++reads == c.failingRead; };
    const VoicemailDetails details =
        awaitTask(repository().loadVoicemailDetails(c.message, session));
    // Removed at once, because the function refers to the counter, which ends with this turn of
    // the loop.
    stack->apiVault->failRead = {};
    EXPECT_EQ(details.messageId, c.message);
    EXPECT_EQ(details.transcript, c.transcript);
    EXPECT_EQ(details.transcriptError, c.transcriptError);
    EXPECT_EQ(details.audio.has_value(), c.audio);
    if (details.audio) {
      EXPECT_EQ(details.audio->contentType, "audio/wav");
    }
    EXPECT_EQ(details.audioError, c.audioError);
    // Failures are swallowed into the details and do not reach the caller as exceptions, so the
    // log is where the cause can still be found.
    if (c.transcriptError || c.audioError) {
      const auto logged = testing::entriesOf(env.log, "app_data_repository.loadVoicemailDetails");
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(logged.back().level(), LogSeverity::error);
    }
    env.platform.clearScripts();
  }
}

TEST_F(AppDataRepositoryTest, AnArrivingTranscriptShowsInTheVoicemailList) {
  const UserSession session = signIn();
  awaitTask(repository().synchronize(session));
  LiveValues list(repository().watchVoicemails("acc-demo"));
  // Waits for the stored messages first, so that the change below can only come from loading the
  // details.
  ASSERT_TRUE(
      list.waitUntil([](const QList<VoicemailMessage>& messages) { return messages.size() == 3; }));
  // Loading the details also writes the transcript into the message's row, and the watched list
  // follows without another synchronisation.
  awaitTask(repository().loadVoicemailDetails("msg-1", session));
  EXPECT_TRUE(list.waitUntil([](const QList<VoicemailMessage>& messages) {
    return std::any_of(messages.begin(), messages.end(), [](const VoicemailMessage& m) {
      return m.id == "msg-1" && m.transcript == "Call me back about the compiler.";
    });
  }));
}

TEST_F(AppDataRepositoryTest, VoicemailIsMovedAndDeletedOnThePlatformThenInTheDatabase) {
  const UserSession session = signIn();
  awaitTask(repository().synchronize(session));
  awaitTask(repository().updateVoicemailFolder("saved", "msg-1", session));
  EXPECT_THAT(column("SELECT \"folder\" FROM \"voicemail_rows\" WHERE \"id\" = 'msg-1'"),
              ElementsAre("saved"));
  awaitTask(repository().deleteVoicemail("msg-2", session));
  // The missing row alone would not show that the platform was told; without the request the
  // message would return at the next synchronisation.
  EXPECT_EQ(env.platform.seen(kAccount + "/vmboxes/vm-ada/messages/msg-2", "DELETE").size(), 1u);
  EXPECT_THAT(column("SELECT \"id\" FROM \"voicemail_rows\" ORDER BY \"id\""),
              ElementsAre("msg-1", "msg-3"));

  // A refused move changes nothing here.
  env.platform.script(
      {.method = "POST",
       .path = kAccount + "/vmboxes/vm-ada/messages",
       .answer = json(
           200, {{"data", {{"succeeded", Json::array()}, {"failed", Json::array({"msg-1"})}}}})});
  // The scripted answer has status 200, but lists msg-1 under "failed". The repository must look
  // at that list, because going by the status would move the message here and leave it in place on
  // the platform.
  EXPECT_EQ(
      failureAs<KazooApiException>(repository().updateVoicemailFolder("new", "msg-1", session))
          ->message(),
      "The voicemail could not be updated. Please refresh and try again.");
  EXPECT_THAT(column("SELECT \"folder\" FROM \"voicemail_rows\" WHERE \"id\" = 'msg-1'"),
              ElementsAre("saved"));
}

TEST_F(AppDataRepositoryTest, WithoutAVoicemailBoxNothingIsSent) {
  // A copy that the loop changes. The box is taken from the session handed in and not from the
  // stored one, which still names a box.
  UserSession session = signIn();
  // No value and the empty text must be treated alike: an empty id would otherwise end up in the
  // request's path.
  for (const std::optional<QString>& box : {std::optional<QString>(), std::optional<QString>("")}) {
    session.voicemailBoxId = box;
    env.platform.clearSeen();
    // Moving a message without a box ends quietly, while deleting and loading details fail with a
    // message of their own. None of the three sends a request.
    awaitTask(repository().updateVoicemailFolder("saved", "msg-1", session));
    EXPECT_EQ(
        failureAs<KazooApiException>(repository().deleteVoicemail("msg-1", session))->message(),
        "No voicemail box is configured.");
    EXPECT_EQ(failureAs<KazooApiException>(repository().loadVoicemailDetails("msg-1", session))
                  ->message(),
              "No voicemail box is assigned to this user.");
    EXPECT_TRUE(env.platform.seen().empty());
  }
}

// ---- account settings ---------------------------------------------------------------------------

TEST_F(AppDataRepositoryTest, CallerIdAndDoNotDisturbChangeThePlatformThenTheStoredSession) {
  const UserSession session = signIn();
  // The empty text clears the number. The returned session is passed on to the next call, so the
  // result of setDnd holds both changes.
  const UserSession cleared = awaitTask(repository().setCallerId("", session));
  EXPECT_EQ(cleared.callerIdNumber, "");
  EXPECT_EQ(awaitTask(database().currentSession())->callerIdNumber, "");
  const UserSession quiet = awaitTask(repository().setDnd(true, cleared));
  EXPECT_TRUE(quiet.dndEnabled);
  EXPECT_EQ(quiet.callerIdNumber, "");
  EXPECT_TRUE(awaitTask(database().currentSession())->dndEnabled);
  // Looks into the platform's own account document, whose first user is Ada, so the change is
  // proved there as well as in the database.
  const Json& ada = env.platform.account()["users"][0];
  EXPECT_EQ(ada["do_not_disturb"]["enabled"], true);

  // A refused change stores nothing.
  env.platform.script(
      {.method = "POST", .path = kAccount + "/users/u-ada", .answer = serverError()});
  // The platform is asked first and the database written afterwards. When the platform refuses,
  // the stored value stays true and still agrees with what the platform has.
  EXPECT_FALSE(
      failureAs<KazooApiException>(repository().setDnd(false, quiet))->message().isEmpty());
  EXPECT_TRUE(awaitTask(database().currentSession())->dndEnabled);
}

TEST_F(AppDataRepositoryTest, PasswordRecoveryIsPassedThrough) {
  EXPECT_EQ(awaitTask(repository().requestPasswordRecovery("Quillmarsh Demo", "ada")),
            PasswordRecoveryResult::sent);
  EXPECT_EQ(awaitTask(repository().requestPasswordRecovery("Quillmarsh Demo", "nobody")),
            PasswordRecoveryResult::notFound);
  // Asking for a password stores nothing: the names given there do not become the remembered
  // identity.
  EXPECT_TRUE(column("SELECT \"key\" FROM \"app_preferences\"").empty());
}

// ---- preferences --------------------------------------------------------------------------------

TEST_F(AppDataRepositoryTest, NothingStoredGivesTheSystemDevicesAndAutoAppearance) {
  // A preference that was not stored is read as the id "system" and not as a missing value.
  const AudioDevicePreferences preferences = awaitTask(repository().loadAudioDevicePreferences());
  EXPECT_EQ(preferences.speakerId, "system");
  EXPECT_EQ(preferences.microphoneId, "system");
  EXPECT_EQ(preferences.cameraId, "system");
  EXPECT_EQ(awaitTask(repository().loadAppearance()), AppAppearance::auto_);
  EXPECT_FALSE(awaitTask(repository().loadRememberedLogin()));

  awaitTask(repository().saveSpeakerPreference("speaker-2"));
  awaitTask(repository().saveMicrophonePreference("mic-3"));
  // There is no save through the repository here: the camera's id is written under its key
  // directly, to show which key the repository reads.
  awaitTask(database().writePreference("video_camera", "camera-1"));
  const AudioDevicePreferences saved = awaitTask(repository().loadAudioDevicePreferences());
  EXPECT_EQ(saved.speakerId, "speaker-2");
  EXPECT_EQ(saved.microphoneId, "mic-3");
  EXPECT_EQ(saved.cameraId, "camera-1");
}

TEST_F(AppDataRepositoryTest, TheAppearanceIsStoredByName) {
  // Names are matched exactly. An unknown name, another case such as "Dark" and the empty text
  // fall back to the automatic appearance, so a damaged preference does not fail the load.
  const std::pair<const char*, AppAppearance> cases[] = {
      {"dark", AppAppearance::dark},  {"light", AppAppearance::light},
      {"auto", AppAppearance::auto_}, {"sepia", AppAppearance::auto_},
      {"Dark", AppAppearance::auto_}, {"", AppAppearance::auto_}};
  for (const auto& [stored, appearance] : cases) {
    SCOPED_TRACE(stored);
    awaitTask(database().writePreference("appearance", stored));
    EXPECT_EQ(awaitTask(repository().loadAppearance()), appearance);
  }
  awaitTask(repository().saveAppearance(AppAppearance::light));
  EXPECT_EQ(awaitTask(database().readPreference("appearance")), "light");
  // The stored name is "auto", without the underscore of the enumerator.
  awaitTask(repository().saveAppearance(AppAppearance::auto_));
  EXPECT_EQ(awaitTask(database().readPreference("appearance")), "auto");
}

// Text that is not one complete object with both names counts as nothing remembered, and not as a
// failure. That includes a valid object with something after it, which a lenient parser might
// accept.
TEST_F(AppDataRepositoryTest, ARememberedIdentityIsReadOnlyFromItsOwnShape) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"version":1,"username":"ada","accountName":"Quillmarsh Demo"})", true},
      {"not json at all", false},
      {R"({"version":1,"username":"ada"})", false},
      {R"(["ada","Quillmarsh Demo"])", false},
      {R"({"version":1,"username":"ada","accountName":"Quillmarsh Demo"} trailing)", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    awaitTask(database().writePreference("login_remembered_identity", text));
    EXPECT_EQ(awaitTask(repository().loadRememberedLogin()).has_value(), valid);
  }
}

// The remembered identity survives a sign-out, so that the sign-in form can be filled in again.
// Clearing it must therefore work without a session.
TEST_F(AppDataRepositoryTest, TheRememberedIdentityIsClearedAfterASignOutToo) {
  signIn();
  awaitTask(repository().signOut());
  ASSERT_TRUE(awaitTask(repository().loadRememberedLogin()));
  awaitTask(repository().clearRememberedLogin());
  EXPECT_FALSE(awaitTask(repository().loadRememberedLogin()));
}

}  // namespace
}  // namespace quillmarsh
