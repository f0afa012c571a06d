// The session controller over the real account layer against the local platform, the real
// directory and photo controllers against its cloud doubles, and doubles of the voice service,
// the three-way conference, the queue session and the power notices, on a fake clock: start-up,
// sign-in and sign-out, the refresh and the account operations, the voice configuration and the
// events it follows.
#include "features/auth/presentation/session_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "core/diagnostics/qstring_printer.h"
#include "features/voice/application/voice_connection_supervisor.h"
#include "quillmarsh/testing/notify_spies.h"
#include "session_controller_test_support.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::awaitTask;
using ::testing::ElementsAre;
using testing::failureOf;
using testing::json;
using testing::PlatformAnswer;
using testing::SessionWorld;
using testing::start;

// Paths on the local platform, used both to script answers and to look up what arrived. The tests
// hold a GET of `kAda` to keep a refresh in flight, and refuse a POST to the same path to make an
// account change fail.
const QByteArray kAda = "/v2/accounts/acc-demo/users/u-ada";
const QByteArray kDevices = "/v2/accounts/acc-demo/devices";
const QByteArray kMessage = "/v2/accounts/acc-demo/vmboxes/vm-ada/messages/msg-1";

// A 500 from the platform. Besides making a request fail, it serves to let go of a held one:
// `answerHeld(serverError())` ends the waiting GET without bringing new data, so whatever waits
// behind that refresh can move on.
PlatformAnswer serverError() {
  return json(500, {{"status", "error"}, {"message", "internal"}});
}

// An incoming call that ended on 1 December 2026 at 09:00 after 40 seconds. Those values are fixed
// so that a test varies just what it looks at: the id, the number and the name the call came with.
CompletedVoiceCall completedCall(const QString& id, const QString& number, const QString& name) {
  CompletedVoiceCall call;
  call.id = id;
  call.direction = VoiceCallDirection::incoming;
  call.disposition = VoiceCallDisposition::incoming;
  call.name = name;
  call.number = number;
  call.endedAt = WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 1)) + 9h;
  call.duration = 40s;
  return call;
}

// Gives each test a `SessionWorld` of its own, so journal entries, call counts and stored rows
// start afresh. `session()` is the controller under test; `repository()` reaches the account layer
// beneath it, which lets a test prepare or inspect the stored state without going through the
// controller.
class SessionControllerTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so a platform that did not start
  // shows as this one failure and not as a series of unrelated ones.
  void SetUp() override { ASSERT_TRUE(world.env.platform.isReady()); }

  SessionController& session() { return *world.controller; }
  AppDataRepository& repository() { return *world.stack->repository; }

  // ada signed in on the platform and stored, as a previous run leaves it.
  void storeSession(bool rememberMe = true) {
    // Goes to the repository directly, so the controller learns of the session only when the test
    // calls `initialize()`.
    awaitTask(repository().signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}, rememberMe));
  }

  // The results journalled for one event, in the order they were written. Tests compare the whole
  // list, so an entry too many fails them just as a wrong one does.
  std::vector<QString> journal(const QString& event) const {
    return world.env.journalResults(event);
  }

  SessionWorld world;
};

// Without a port in the settings the options keep their own default, 5065; a port that is set,
// here 7443, replaces it. The host is taken over as written.
TEST(SessionControllerOptionsTest, TheSipProxyComesFromTheSettingsOnItsPort) {
  EXPECT_EQ(SessionControllerOptions{}.sipProxyPort, 5065);
  AppSettings settings;
  settings.sipProxyHost = "sip.example.test";
  const SessionControllerOptions options = sessionControllerOptions(settings);
  EXPECT_EQ(options.sipProxyHost, "sip.example.test");
  EXPECT_EQ(options.sipProxyPort, 5065);
  settings.sipProxyPort = 7443;
  EXPECT_EQ(sessionControllerOptions(settings).sipProxyPort, 7443);
}

// ---- start-up ----------------------------------------------------------------------------------

TEST_F(SessionControllerTest, InitializeWithoutAStoredSessionIsSignedOutWithTheStoredChoices) {
  awaitTask(repository().saveAppearance(AppAppearance::dark));
  awaitTask(repository().saveSpeakerPreference("usb-speaker"));
  // Signing in with `rememberMe` and out again leaves the remembered login without a stored
  // session. That is the state wanted here: the names can be offered again, but there is nothing
  // to restore.
  storeSession(/*rememberMe=*/true);
  awaitTask(repository().signOut());

  int notifications = 0;
  QObject::connect(&session(), &SessionController::changed, [&] { ++notifications; });
  awaitTask(session().initialize());

  EXPECT_EQ(session().status(), SessionStatus::signedOut);
  EXPECT_FALSE(session().session());
  EXPECT_EQ(session().appearance(), AppAppearance::dark);
  EXPECT_EQ(session().speakerId(), "usb-speaker");
  // No microphone was saved above, so this is the default, next to a speaker that was stored.
  EXPECT_EQ(session().microphoneId(), "system");
  ASSERT_TRUE(session().rememberedLogin());
  EXPECT_EQ(session().rememberedLogin()->username, "ada");
  EXPECT_EQ(session().rememberedLogin()->accountName, "Quillmarsh Demo");
  EXPECT_GE(notifications, 1);
  // The refresh and the voice configuration start by themselves after `initialize()` has returned,
  // so the checks that nothing was started mean something only once pending work has had its turn.
  world.settle();
  EXPECT_TRUE(world.queue.calls.isEmpty());
  EXPECT_EQ(world.voice.count("configure"), 0);
}

// `initialize()` returns once the session is restored and the directory, the photos and the queue
// have been given it. The refresh, the voice configuration and the contacts follow on their own,
// which is why those are waited for while the checks just below it are made at once.
TEST_F(SessionControllerTest, InitializeRestoresAStoredSessionAndStartsEverythingForIt) {
  storeSession();
  awaitTask(session().initialize());

  EXPECT_EQ(session().status(), SessionStatus::signedIn);
  ASSERT_TRUE(session().session());
  EXPECT_EQ(session().session()->userId, "u-ada");
  EXPECT_EQ(world.cloud->sessionKey(), "acc-demo:u-ada");
  EXPECT_EQ(world.avatars->session()->userId, "u-ada");
  EXPECT_THAT(world.queue.calls, ElementsAre("start acc-demo u-ada"));
  // The refresh and the voice configuration start by themselves.
  ASSERT_TRUE(world.refreshed(1));
  ASSERT_TRUE(world.until([&] { return world.voice.count("configure") == 1; }));
  EXPECT_THAT(world.voice.last("configure")->arguments, ElementsAre("dev-ada", "ada-softphone"));
  ASSERT_TRUE(world.until([&] { return session().contacts().size() == 2; }));
  EXPECT_FALSE(session().devices().isEmpty());
  EXPECT_EQ(session().unreadVoicemailCount(), 1);
  EXPECT_TRUE(session().lastSyncedAt());
  EXPECT_FALSE(session().syncMessage());
  EXPECT_THAT(journal("accountSync"), ElementsAre("succeeded"));
  // Who the user is never reaches a log line.
  const QString line =
      world.env.log.redactor().clean(QStringLiteral("acc-demo u-ada Quillmarsh Demo Ada Lovelace"));
  // The redactor must already know the account id and the names by now, because log lines written
  // from here on may carry them.
  EXPECT_FALSE(line.contains("acc-demo")) << line.toStdString();
  EXPECT_FALSE(line.contains("Quillmarsh Demo")) << line.toStdString();
  EXPECT_FALSE(line.contains("Ada Lovelace")) << line.toStdString();
}

TEST_F(SessionControllerTest, InitializeWithUnreadablePreferencesFailsWithNothingApplied) {
  storeSession();
  // Renaming the table makes reading the preferences fail while the stored session stays intact. A
  // controller that applied the session before it had read the preferences would therefore show it
  // here.
  world.execute("ALTER TABLE \"app_preferences\" RENAME TO \"app_preferences_lost\"");

  EXPECT_FALSE(failureOf(session().initialize()).empty());

  // Still restoring, not signed out: the failure goes to the caller, and neither the session nor
  // the choices are half applied.
  EXPECT_EQ(session().status(), SessionStatus::restoring);
  EXPECT_FALSE(session().session());
  EXPECT_EQ(session().appearance(), AppAppearance::auto_);
  world.settle();
  EXPECT_TRUE(world.queue.calls.isEmpty());
  EXPECT_EQ(world.voice.count("configure"), 0);
  EXPECT_FALSE(world.cloud->sessionKey());
}

// ---- sign-in -----------------------------------------------------------------------------------

TEST_F(SessionControllerTest, SignInRemembersTheTrimmedNamesAndJournalsItsSteps) {
  awaitTask(session().initialize());
  // Records the status at each notification, because the passing `signingIn` can no longer be seen
  // once the awaited sign-in has returned.
  std::vector<SessionStatus> seen;
  QObject::connect(&session(), &SessionController::changed,
                   [&] { seen.push_back(session().status()); });

  // The blanks surround the two names and not the password; " ada " must be remembered as "ada".
  awaitTask(session().signIn({" ada ", "lovelace-demo", " Quillmarsh Demo "}, true));

  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), SessionStatus::signingIn);
  EXPECT_EQ(session().status(), SessionStatus::signedIn);
  ASSERT_TRUE(session().rememberedLogin());
  EXPECT_EQ(session().rememberedLogin()->username, "ada");
  EXPECT_EQ(session().rememberedLogin()->accountName, "Quillmarsh Demo");
  EXPECT_THAT(journal("authentication"), ElementsAre("started", "succeeded"));
  EXPECT_THAT(world.queue.calls, ElementsAre("start acc-demo u-ada"));
  ASSERT_TRUE(world.refreshed(1));
}

// A sign-in without the tick does more than not store the names: it removes those an earlier
// sign-in left, both from the controller and from the store, so the next start offers nothing.
TEST_F(SessionControllerTest, SignInWithoutRememberMeForgetsTheRememberedLogin) {
  storeSession(/*rememberMe=*/true);
  awaitTask(repository().signOut());
  awaitTask(session().initialize());
  ASSERT_TRUE(session().rememberedLogin());

  awaitTask(session().signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}, false));

  EXPECT_FALSE(session().rememberedLogin());
  EXPECT_FALSE(awaitTask(repository().loadRememberedLogin()));
}

TEST_F(SessionControllerTest, ARejectedSignInLeavesSignedOutWithNoSessionAnywhere) {
  awaitTask(session().initialize());

  // The typed helper shows that the platform's own exception reaches the caller with its status
  // code, which a plain failure text would not prove.
  const auto failure = testing::failureAs<KazooApiException>(
      session().signIn({"ada", "wrong-password", "Quillmarsh Demo"}));

  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->statusCode(), 401);
  EXPECT_EQ(session().status(), SessionStatus::signedOut);
  EXPECT_FALSE(session().session());
  EXPECT_THAT(journal("authentication"), ElementsAre("started", "failed"));
  // One log entry for one failure; the caller receives the exception as well, so the failure is
  // reported in both places.
  EXPECT_EQ(testing::entriesOf(world.env.log, "session_controller.signIn").size(), 1u);
  world.settle();
  EXPECT_TRUE(world.queue.calls.isEmpty());
  EXPECT_FALSE(world.cloud->sessionKey());
  EXPECT_FALSE(awaitTask(repository().restoreSession()));
}

// The platform accepts the sign-in and the repository stores it, then the queue refuses to start.
// By that time several collaborators already hold the session, so each of them has to be taken
// back, the stored session included.
TEST_F(SessionControllerTest, ASignInFailingAfterTheRepositorysUndoesWhatItHadSet) {
  awaitTask(session().initialize());
  world.queue.failStart = true;

  EXPECT_EQ(failureOf(session().signIn({"ada", "lovelace-demo", "Quillmarsh Demo"})),
            "the queue could not start");

  EXPECT_EQ(session().status(), SessionStatus::signedOut);
  EXPECT_FALSE(session().session());
  EXPECT_FALSE(world.cloud->sessionKey());
  EXPECT_FALSE(world.avatars->session());
  EXPECT_EQ(world.queue.count("stop"), 1);
  // Both outcomes appear for one attempt: "succeeded" for the platform's part, then "failed" for
  // the sign-in as a whole. The order tells a reader of the journal that the failure came after
  // the credentials were accepted.
  EXPECT_THAT(journal("authentication"), ElementsAre("started", "succeeded", "failed"));
  EXPECT_FALSE(awaitTask(repository().restoreSession()));
  // A refresh or a voice configuration started for the undone session would show up only later, so
  // pending work runs before the checks that neither happened.
  world.settle();
  EXPECT_TRUE(session().contacts().isEmpty());
  EXPECT_EQ(world.voice.count("configure"), 0);
  EXPECT_TRUE(journal("accountSync").empty());
}

// Exactly one request may arrive: the attempt with the account name succeeds, so no other form of
// the question follows. The name is compared in lower case because its capitals are not what is
// tested.
TEST_F(SessionControllerTest, PasswordRecoveryAsksWithTheAccountNameFirst) {
  awaitTask(session().initialize());
  const PasswordRecoveryResult result =
      awaitTask(session().requestPasswordRecovery("ada", "Quillmarsh Demo"));
  EXPECT_EQ(result, PasswordRecoveryResult::sent);
  const auto requests = world.env.platform.seen("/v2/user_auth/recovery");
  ASSERT_EQ(requests.size(), 1u);
  const Json data = requests.front().json()["data"];
  EXPECT_EQ(data.value("username", ""), "ada");
  EXPECT_EQ(QString::fromStdString(data.value("account_name", "")).toLower(), "quillmarsh demo");
}

TEST_F(SessionControllerTest, ClearRememberedLoginForgetsTheStoredIdentity) {
  storeSession(true);
  awaitTask(repository().signOut());
  awaitTask(session().initialize());
  ASSERT_TRUE(session().rememberedLogin());

  awaitTask(session().clearRememberedLogin());

  EXPECT_FALSE(session().rememberedLogin());
  EXPECT_FALSE(awaitTask(repository().loadRememberedLogin()));
}

// ---- what QML is told ---------------------------------------------------------------------------

// A change announces the group of properties it changed and no other; one that changes none of
// them (a colleague's presence) only `changed`, for the C++ listeners that read the lists.
TEST_F(SessionControllerTest, EachChangeAnnouncesOnlyTheGroupOfPropertiesItChanged) {
  world.signIn();
  world.settle();
  testing::NotifySpies spies(&session());
  // Pins the full list of property signals. A signal added to the controller fails here first,
  // which is the reminder to decide which of the steps below should fire it.
  ASSERT_EQ(spies.all(), (QStringList{"appearanceChanged", "audioDevicesChanged", "statusChanged",
                                      "syncChanged", "voiceChanged", "voicemailsChanged"}));
  int changes = 0;
  QObject::connect(&session(), &SessionController::changed, [&] { ++changes; });
  // Each step changes one thing, and `fired` is the exact list of property signals it may cause.
  // An empty list means that QML hears nothing although `changed` is still emitted.
  const struct {
    const char* what;
    std::function<void()> act;
    QStringList fired;
  } steps[] = {
      {"a colleague's presence", [&] { world.voice.publishPresence({{"1002", Presence::busy}}); },
       {}},
      {"the registration lost",
       [&] { world.voice.publish({.registration = VoiceRegistrationPhase::unregistered}); },
       {"voiceChanged"}},
      {"the appearance", [&] { awaitTask(session().setAppearance(AppAppearance::dark)); },
       {"appearanceChanged"}},
      {"the speaker", [&] { awaitTask(session().setSpeaker("usb-speaker")); },
       {"audioDevicesChanged"}},
  };
  for (const auto& step : steps) {
    spies.clear();
    const int before = changes;
    step.act();
    EXPECT_EQ(spies.fired(), step.fired) << step.what;
    // Greater, not exactly one more: a step may notify the C++ listeners several times, as long as
    // it notifies them at all.
    EXPECT_GT(changes, before) << step.what;
  }
}

// ---- sign-out ----------------------------------------------------------------------------------

TEST_F(SessionControllerTest, TwoSignOutsRunTheStepsOnceAndKeepTheUsersChoices) {
  world.signIn();
  awaitTask(session().setSpeaker("usb-speaker"));
  awaitTask(session().setAppearance(AppAppearance::light));
  world.threeWay.hold("stopSession");
  // Taken as a baseline because stops that happened before the sign-out are of no interest; the
  // checks below count from here.
  const int stops = world.threeWay.count("stopSession");

  auto first = start(session().signOut());
  auto second = start(session().signOut());
  ASSERT_TRUE(world.until([&] { return world.threeWay.count("stopSession") > stops; }));
  world.threeWay.release("stopSession");
  ASSERT_TRUE(world.until([&] { return first->done && second->done; }));

  EXPECT_FALSE(first->error);
  EXPECT_FALSE(second->error);
  EXPECT_EQ(world.threeWay.count("stopSession"), stops + 1);
  EXPECT_EQ(world.queue.count("stop"), 1);
  EXPECT_THAT(journal("authentication"), ElementsAre("started", "succeeded", "stopped"));
  EXPECT_EQ(session().status(), SessionStatus::signedOut);
  EXPECT_FALSE(session().session());
  EXPECT_TRUE(session().contacts().isEmpty());
  EXPECT_TRUE(session().recentCalls().isEmpty());
  EXPECT_TRUE(session().voicemails().isEmpty());
  EXPECT_TRUE(session().devices().isEmpty());
  EXPECT_EQ(session().unreadVoicemailCount(), 0);
  // The user's choices belong to the machine and not to the session, so they outlive the lists
  // that were just emptied.
  EXPECT_EQ(session().appearance(), AppAppearance::light);
  EXPECT_EQ(session().speakerId(), "usb-speaker");
  EXPECT_EQ(world.voice.operations().back(), "disconnect");
  EXPECT_FALSE(session().connectionSupervisor()->running());
  EXPECT_FALSE(world.cloud->sessionKey());
  EXPECT_FALSE(awaitTask(repository().restoreSession()));
  // No refresh comes back by itself.
  const std::size_t refreshes = world.refreshes();
  // Twice the longest interval between refreshes, which is 300 seconds, so a timer left running
  // would certainly have fired.
  world.env.clock.advance(600s);
  world.settle();
  EXPECT_EQ(world.refreshes(), refreshes);
}

// Refusing the delete of the contact rows makes the repository's sign-out fail part of the way.
// The controller must then stay signed in with its session, as a signed-out screen over data that
// is still stored would leave no way to try again.
TEST_F(SessionControllerTest, AFailedRepositorySignOutLeavesTheSessionAndARetryCompletesIt) {
  world.signIn();
  world.refuse("contact_rows", "DELETE");

  EXPECT_FALSE(failureOf(session().signOut()).empty());
  EXPECT_EQ(session().status(), SessionStatus::signedIn);
  EXPECT_TRUE(session().session());

  world.allow("contact_rows", "DELETE");
  awaitTask(session().signOut());

  EXPECT_EQ(session().status(), SessionStatus::signedOut);
  EXPECT_FALSE(session().session());
  EXPECT_TRUE(session().contacts().isEmpty());
  EXPECT_FALSE(awaitTask(repository().restoreSession()));
}

// The tokens are revoked and a new authentication is answered with 401 as well, so the refresh can
// recover in no way. `synchronize()` itself ends normally; the sign-out follows from it, hence the
// wait for the status.
TEST_F(SessionControllerTest, ARefreshThatNeedsANewSignInSignsOut) {
  world.signIn();
  world.env.platform.revokeTokens();
  world.env.platform.script({.method = "PUT",
                             .path = "/v2/user_auth",
                             .times = 5,
                             .answer = json(401, {{"status", "error"}})});

  awaitTask(session().synchronize());

  ASSERT_TRUE(world.until([&] { return session().status() == SessionStatus::signedOut; }));
  EXPECT_FALSE(session().session());
  EXPECT_FALSE(awaitTask(repository().restoreSession()));
}

// Each step of a sign-out that waits: the three-way session's end, the voice service's
// disconnection and the repository's sign-out.
enum class SignOutStep { threeWayStop, voiceDisconnect, repositorySignOut };

// Becomes the suffix of the test's name, where GoogleTest allows no blanks or dashes. The return
// after the switch covers a value outside the enumeration.
std::string stepName(const ::testing::TestParamInfo<SignOutStep>& info) {
  switch (info.param) {
    case SignOutStep::threeWayStop:
      return "ThreeWayStop";
    case SignOutStep::voiceDisconnect:
      return "VoiceDisconnect";
    case SignOutStep::repositorySignOut:
      return "RepositorySignOut";
  }
  return "Unknown";
}

class SessionControllerSignOutStepTest : public SessionControllerTest,
                                         public ::testing::WithParamInterface<SignOutStep> {};

// Stops a sign-out inside one of its waiting steps and delivers two events that normally start
// work: a wake, which refreshes and reconnects, and a new voicemail count, which refreshes.
// Neither may bring the session being closed back to life, during the step or long after it.
TEST_P(SessionControllerSignOutStepTest, AWakeAndAVoicemailNoticeDuringTheStepStartNothing) {
  world.signIn();
  const std::size_t refreshes = world.refreshes();
  const int configures = world.voice.count("configure");
  const int reconnects = world.voice.count("reconnect");
  bool sent = false;
  const auto notices = [&] {
    // The storage hook below runs for each removal, so without this guard the notices would be
    // sent again at later removals and no longer at just the one moment meant.
    if (sent) return;
    sent = true;
    world.power.send(DesktopPowerEvent::didWake);
    // One above the current revision, so the controller sees it as news and not as a repeat.
    world.voice.publishMessageSummaryRevision(world.voice.messageSummaryRevision() + 1);
  };

  std::shared_ptr<testing::Started> signingOut;
  switch (GetParam()) {
    case SignOutStep::threeWayStop: {
      const int stops = world.threeWay.count("stopSession");
      world.threeWay.hold("stopSession");
      signingOut = start(session().signOut());
      // The notices must arrive while the sign-out stands in this step. Waiting for the count to
      // rise proves it has got there; sending them straight after `start` could be too early.
      ASSERT_TRUE(world.until([&] { return world.threeWay.count("stopSession") > stops; }));
      notices();
      world.settle();
      world.threeWay.release("stopSession");
      break;
    }
    case SignOutStep::voiceDisconnect: {
      const int disconnects = world.voice.count("disconnect");
      world.voice.hold("disconnect");
      signingOut = start(session().signOut());
      ASSERT_TRUE(world.until([&] { return world.voice.count("disconnect") > disconnects; }));
      notices();
      // Lets work begun by the notices come forward while the step is still held; releasing at
      // once could hide it behind the rest of the sign-out.
      world.settle();
      world.voice.release("disconnect");
      break;
    }
    case SignOutStep::repositorySignOut:
      // The vault's first removal is inside the repository's sign-out.
      world.env.storage->failWhen = [&](const QString& operation, const QString&) {
        if (operation == QStringLiteral("remove")) notices();
        return std::optional<testing::FakeSecureStorage::Failure>();
      };
      signingOut = start(session().signOut());
      break;
  }
  ASSERT_TRUE(world.until([&] { return signingOut->done; }));
  // The hook refers to local variables of this test, while the storage belongs to the world, which
  // outlives them. It has to go before the test returns.
  world.env.storage->failWhen = nullptr;
  world.settle();
  world.env.clock.advance(600s);
  world.settle();

  EXPECT_TRUE(sent);
  EXPECT_EQ(signingOut->failure(), "");
  EXPECT_EQ(session().status(), SessionStatus::signedOut);
  // Compared with the counts from before the sign-out, so the refresh and the configuration made
  // by the sign-in itself do not disturb the check.
  EXPECT_EQ(world.refreshes(), refreshes);
  EXPECT_EQ(world.voice.count("configure"), configures);
  EXPECT_EQ(world.voice.count("reconnect"), reconnects);
  EXPECT_FALSE(session().connectionSupervisor()->running());
  EXPECT_FALSE(awaitTask(repository().restoreSession()));
}

INSTANTIATE_TEST_SUITE_P(EachWaitingStep, SessionControllerSignOutStepTest,
                         ::testing::Values(SignOutStep::threeWayStop,
                                           SignOutStep::voiceDisconnect,
                                           SignOutStep::repositorySignOut),
                         stepName);

// Disposal while a sign-out waits: the caller must hear that its sign-out did not run to the end,
// yet the stored session has to go all the same. `storedSessionCleared()` is what a closing
// program can wait on for that.
TEST_F(SessionControllerTest, ASignOutCutShortByDisposeFailsAndStillClearsTheStoredSession) {
  world.signIn();
  const int stops = world.threeWay.count("stopSession");
  world.threeWay.hold("stopSession");
  auto signingOut = start(session().signOut());
  ASSERT_TRUE(world.until([&] { return world.threeWay.count("stopSession") > stops; }));

  session().dispose();
  auto cleared = start(session().storedSessionCleared());
  world.threeWay.release("stopSession");
  ASSERT_TRUE(world.until([&] { return signingOut->done && cleared->done; }));

  EXPECT_NE(signingOut->failure(), "");
  EXPECT_FALSE(cleared->error);
  // The next start finds no session.
  EXPECT_FALSE(awaitTask(repository().restoreSession()));
}

// Disposes the controller from inside the storage write, when the platform has accepted the
// credentials but `signIn` has not returned. The sign-in must then fail, not report success for a
// controller that has ended.
TEST_F(SessionControllerTest, ASignInCutShortByDisposeFails) {
  awaitTask(session().initialize());
  bool disposed = false;
  // The vault's first write is the repository storing the new session.
  world.env.storage->failWhen = [&](const QString& operation, const QString&) {
    // Later writes pass straight through; the disposal happens once, at the first one.
    if (operation == QStringLiteral("write") && !disposed) {
      disposed = true;
      session().dispose();
    }
    return std::optional<testing::FakeSecureStorage::Failure>();
  };

  const std::string failure =
      failureOf(session().signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}));
  world.env.storage->failWhen = nullptr;

  EXPECT_TRUE(disposed);
  EXPECT_NE(failure, "");
}

// ---- what the screens read ---------------------------------------------------------------------

TEST_F(SessionControllerTest, ContactsCarryPresenceAndTheDirectoryMarks) {
  world.signIn();
  world.voice.publishPresence({{"1002", Presence::busy}});

  QList<Contact> contacts = session().contacts();
  ASSERT_EQ(contacts.size(), 2);
  bool graceWasFavorite = false;
  for (const Contact& contact : contacts) {
    // Presence was published for 1002 alone; a contact nobody has reported on is `unknown`, not
    // offline. The favourite mark is compared with the directory's own answer, so the test does
    // not depend on how the directory was seeded.
    EXPECT_EQ(contact.presence, contact.extension == "1002" ? Presence::busy : Presence::unknown)
        << contact.name.toStdString();
    EXPECT_EQ(contact.isFavorite, world.cloud->companyPreference(contact.id).favorite);
    if (contact.id == "u-grace") graceWasFavorite = contact.isFavorite;
  }
  EXPECT_THAT(world.voice.last("watchPresence")->arguments,
              ::testing::UnorderedElementsAre("1001", "1002"));

  awaitTask(session().toggleContactFavorite("u-grace"));
  contacts = session().contacts();
  for (const Contact& contact : contacts) {
    if (contact.id == "u-grace") {
      EXPECT_NE(contact.isFavorite, graceWasFavorite);
    }
  }

  // An id outside the cached directory asks nothing.
  world.env.platform.clearSeen();
  awaitTask(session().toggleContactHidden("u-nobody"));
  EXPECT_TRUE(world.env.platform.seen().empty());
}

// The call is stored as "Stored name", but its number 1002 belongs to Grace Hopper in the
// directory. The name is matched when the rows are read, and the initials follow the name shown,
// so the result is "GH".
TEST_F(SessionControllerTest, HistoryRowsShowTheDirectoryNameOfTheirNumber) {
  world.signIn();
  awaitTask(repository().saveCompletedCall("acc-demo", completedCall("c1", "1002", "Stored name"),
                                           "Stored name"));
  ASSERT_TRUE(world.until([&] { return session().recentCalls().size() == 1; }));

  const RecentCall call = session().recentCalls().front();
  EXPECT_EQ(call.name, "Grace Hopper");
  EXPECT_EQ(call.initials, "GH");
  EXPECT_EQ(call.number, "1002");
}

// ---- the refresh -------------------------------------------------------------------------------

TEST_F(SessionControllerTest, RefreshesBackOffWhileTheyHaveProblemsAndReturnToThirtySeconds) {
  // The pause doubles with each refresh in a row that has a problem and stops at 300 seconds: one
  // problem gives 60, two 120, three 240, and four would give 480 but give 300. One clean refresh
  // brings it back to 30.
  world.signIn();
  std::size_t count = world.refreshes();
  // The next refresh comes exactly `seconds` after the previous one ended.
  const auto nextRefreshAfter = [&](int seconds) {
    // Checks both edges of the interval: one second before it nothing may have started, and one
    // second later the refresh must come. Moving the clock by the whole interval at once would
    // accept a refresh that came too early.
    world.env.clock.advance(std::chrono::seconds(seconds - 1));
    world.settle();
    if (world.refreshes() != count) return ::testing::AssertionFailure() << "early";
    world.env.clock.advance(1s);
    if (!world.refreshed(count + 1)) {
      return ::testing::AssertionFailure() << "no refresh after " << seconds << " s";
    }
    count = world.refreshes();
    return ::testing::AssertionSuccess();
  };

  EXPECT_TRUE(nextRefreshAfter(30));
  world.env.platform.script(
      {.method = "GET", .path = kDevices, .times = 100, .answer = serverError()});
  EXPECT_TRUE(nextRefreshAfter(30));  // this one has a problem
  EXPECT_EQ(session().syncMessage(),
            "Some data could not be refreshed. Showing saved information.");
  EXPECT_TRUE(nextRefreshAfter(60));
  EXPECT_TRUE(nextRefreshAfter(120));
  EXPECT_TRUE(nextRefreshAfter(240));
  EXPECT_TRUE(nextRefreshAfter(300));
  world.env.platform.clearScripts();
  // The scripts were cleared only after the last bad refresh, so this one still waits the long
  // pause it was given; its clean result shortens the next.
  EXPECT_TRUE(nextRefreshAfter(300));  // clean
  EXPECT_FALSE(session().syncMessage());
  EXPECT_TRUE(nextRefreshAfter(30));
  EXPECT_EQ(session().syncFailures(), 0);
}

TEST_F(SessionControllerTest, ARefreshWithProblemsKeepsTheLastCleanTimeAndJournalsIncomplete) {
  world.signIn();
  const auto cleanAt = session().lastSyncedAt();
  ASSERT_TRUE(cleanAt);
  // Moves the clock on, so that a refresh with problems that wrongly stored its own time would
  // differ from `cleanAt`.
  world.env.clock.advance(5s);
  world.env.platform.script({.method = "GET", .path = kDevices, .answer = serverError()});

  awaitTask(session().synchronize());

  EXPECT_EQ(session().syncMessage(),
            "Some data could not be refreshed. Showing saved information.");
  EXPECT_EQ(session().lastSyncedAt(), cleanAt);
  EXPECT_THAT(journal("accountSync"), ElementsAre("succeeded", "incomplete"));
  EXPECT_EQ(session().syncFailures(), 1);
}

TEST_F(SessionControllerTest, AFailedRefreshSaysWhyAndKeepsTheSession) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::function<void()> heal;
    QString shown;
  };
  // Two kinds of failure with two kinds of text: a refusal by the platform shows the platform's
  // own message, while a failure on this machine shows a general one, without the database's
  // words. `heal` takes back what `fail` did, so the cases do not mix.
  const std::vector<Case> cases = {
      {"the platform refuses it with its own message",
       [&] {
         world.repository->refreshRefusal = std::make_exception_ptr(
             KazooApiException(QStringLiteral("This account is suspended."), 403));
       },
       [&] { world.repository->refreshRefusal = nullptr; },
       QStringLiteral("This account is suspended.")},
      // The account layer read the user, but the disk refused to keep it.
      {"the refreshed session cannot be stored",
       [&] {
         // Both statements are refused, so the session cannot be kept whether its row is inserted
         // or updated.
         world.refuse("sessions", "INSERT");
         world.refuse("sessions", "UPDATE");
       },
       [&] {
         world.allow("sessions", "INSERT");
         world.allow("sessions", "UPDATE");
       },
       QStringLiteral("Account data could not be refreshed. Showing saved information.")},
  };
  world.signIn();
  // The platform has news that a successful refresh would bring.
  world.env.platform.account()["users"][0]["first_name"] = "Augusta";
  int failures = session().syncFailures();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    awaitTask(session().synchronize());
    EXPECT_EQ(session().syncMessage(), c.shown);
    EXPECT_EQ(session().status(), SessionStatus::signedIn);
    ASSERT_TRUE(session().session());
    EXPECT_EQ(session().session()->firstName, "Ada") << "the session stays as it was";
    // The count goes on across the cases, as no clean refresh lies between them; it is raised by
    // one for each.
    EXPECT_EQ(session().syncFailures(), ++failures);
    EXPECT_EQ(journal("accountSync").back(), "incomplete");
    c.heal();
  }
  // With everything healed the new first name arrives. This proves that the news was there all
  // along and that the checks for "Ada" above did not pass merely for want of a change.
  awaitTask(session().synchronize());
  EXPECT_FALSE(session().syncMessage());
  EXPECT_EQ(session().session()->firstName, "Augusta");
}

// The held answer keeps the first refresh in flight while the second is asked for. One GET is
// waiting and one refresh is journalled, yet both callers are answered, and neither gets the
// server's error as an exception.
TEST_F(SessionControllerTest, TwoRefreshesAskedTogetherShareOne) {
  world.signIn();
  const std::size_t refreshes = world.refreshes();
  world.env.platform.script({.method = "GET", .path = kAda, .answer = {.hang = true}});

  auto first = start(session().synchronize());
  auto second = start(session().synchronize());
  ASSERT_TRUE(world.until([&] { return world.env.platform.heldCount() == 1; }));
  world.env.platform.answerHeld(serverError());
  ASSERT_TRUE(world.until([&] { return first->done && second->done; }));
  world.settle();

  EXPECT_EQ(world.refreshes(), refreshes + 1);
  EXPECT_FALSE(first->error);
  EXPECT_FALSE(second->error);
}

// The change waits behind the refresh, while the sign-out does not: it completes with the answer
// still held. When the refresh then ends, the queued change finds its session gone and finishes
// without an error and without writing to the platform, whichever method it would have used.
TEST_F(SessionControllerTest, AnAccountChangeQueuedBehindAHeldRefreshNeverRunsAfterASignOut) {
  world.signIn();
  world.env.platform.script({.method = "GET", .path = kAda, .answer = {.hang = true}});
  auto refresh = start(session().synchronize());
  ASSERT_TRUE(world.until([&] { return world.env.platform.heldCount() == 1; }));

  auto dnd = start(session().setDnd(true));
  awaitTask(session().signOut());
  world.env.platform.answerHeld(serverError());
  ASSERT_TRUE(world.until([&] { return refresh->done && dnd->done; }));

  EXPECT_FALSE(dnd->error);
  EXPECT_TRUE(world.env.platform.seen(kAda, "POST").empty());
  EXPECT_TRUE(world.env.platform.seen(kAda, "PATCH").empty());
  EXPECT_TRUE(world.env.platform.seen(kAda, "PUT").empty());
  EXPECT_EQ(session().status(), SessionStatus::signedOut);
}

TEST_F(SessionControllerTest, AnAccountChangeWaitsForTheRefreshAheadOfIt) {
  world.signIn();
  world.env.platform.script({.method = "GET", .path = kAda, .answer = {.hang = true}});
  auto refresh = start(session().synchronize());
  ASSERT_TRUE(world.until([&] { return world.env.platform.heldCount() == 1; }));

  auto dnd = start(session().setDnd(true));
  // Gives the change the chance to overtake the refresh, so that finding it unfinished shows it is
  // really waiting.
  world.settle();
  EXPECT_FALSE(dnd->done);
  world.env.platform.answerHeld(serverError());
  ASSERT_TRUE(world.until([&] { return refresh->done && dnd->done; }));

  EXPECT_FALSE(dnd->error) << dnd->failure();
  // The refresh ahead ended on a server error, and the change was carried out nevertheless:
  // waiting for a refresh does not mean depending on its success.
  EXPECT_TRUE(session().session()->dndEnabled);
}

TEST_F(SessionControllerTest, AFailedAccountChangeFailsItsCallerAndTheNextOneStillRuns) {
  world.signIn();
  world.env.platform.script({.method = "POST", .path = kAda, .times = 4, .answer = serverError()});

  auto failing = start(session().setDnd(true));
  auto following = start(session().setCallerId("+15550100000"));
  ASSERT_TRUE(world.until([&] { return failing->done && following->done; }));

  EXPECT_TRUE(failing->error);
  EXPECT_FALSE(session().session()->dndEnabled);
  EXPECT_TRUE(following->error);  // the same refusal, its own failure
  world.env.platform.clearScripts();
  // Two failures in a row must not block the queue; once the platform answers again, the same
  // change goes through.
  awaitTask(session().setDnd(true));
  EXPECT_TRUE(session().session()->dndEnabled);
}

// ---- voicemail details -------------------------------------------------------------------------

TEST_F(SessionControllerTest, DetailLoadsOfOneIdAreSharedWhileTheyRun) {
  world.signIn();
  world.env.platform.clearSeen();

  // A QCoro task starts running when it is called, so both loads are under way before the first is
  // awaited, and the second can join the first. That leaves one request for the recording.
  auto first = session().loadVoicemailDetails("msg-1");
  auto second = session().loadVoicemailDetails("msg-1");
  const VoicemailDetails one = awaitTask(std::move(first));
  const VoicemailDetails two = awaitTask(std::move(second));

  EXPECT_EQ(one.messageId, "msg-1");
  EXPECT_EQ(two.messageId, "msg-1");
  EXPECT_EQ(world.env.platform.seen(kMessage + "/raw").size(), 1u);

  // Sharing ends with the load. A third call after it asks the platform again, as finished details
  // are not kept.
  awaitTask(session().loadVoicemailDetails("msg-1"));
  EXPECT_EQ(world.env.platform.seen(kMessage + "/raw").size(), 2u);
}

TEST_F(SessionControllerTest, DetailsNeedASessionThatIsStillTheCurrentOne) {
  awaitTask(session().initialize());
  const auto signedOut =
      testing::failureAs<KazooApiException>(session().loadVoicemailDetails("msg-1"));
  ASSERT_TRUE(signedOut);
  EXPECT_EQ(signedOut->message(), "Please sign in to load this voicemail.");
  // No status code and no demand for a new sign-in: the error was raised without asking the
  // platform, and handling it as an expired session would start a sign-out where nobody is signed
  // in.
  EXPECT_FALSE(signedOut->statusCode());
  EXPECT_FALSE(signedOut->requiresSignIn());

  awaitTask(session().signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}));
  world.env.platform.script({.method = "GET", .path = kMessage + "/raw", .answer = {.hang = true}});
  // Wraps the load in a task without a result, as `start` takes one. The controller is a parameter
  // and not a capture: the lambda is a temporary that is gone after this statement, while the
  // coroutine's parameters live on in its frame.
  auto load = start([](SessionController& session) -> QCoro::Task<> {
    co_await session.loadVoicemailDetails("msg-1");
  }(session()));
  ASSERT_TRUE(world.until([&] { return world.env.platform.heldCount() >= 1; }));
  awaitTask(session().signOut());
  world.env.platform.answerHeld(serverError());
  ASSERT_TRUE(world.until([&] { return load->done; }));
  EXPECT_EQ(load->failure(), "The signed-in session is no longer active.");
}

// ---- queue agent -------------------------------------------------------------------------------

TEST_F(SessionControllerTest, QueueStatusIsReadyOrAwayOnly) {
  world.signIn();
  awaitTask(session().setQueueStatus("away"));
  awaitTask(session().setQueueSession(true));
  EXPECT_EQ(world.queue.count("command away"), 1);
  EXPECT_EQ(world.queue.count("command login"), 1);

  // Written out because the type matters as well as the text: a status other than the known ones
  // is an `invalid_argument` that quotes the value. The count below shows that no command was sent
  // for it.
  try {
    awaitTask(session().setQueueStatus("lunch"));
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& failure) {
    EXPECT_THAT(failure.what(), ::testing::HasSubstr("\"lunch\""));
  }
  EXPECT_EQ(world.queue.calls.filter("command").size(), 2);
}

// ---- the user's choices ------------------------------------------------------------------------

TEST_F(SessionControllerTest, ARejectedSpeakerLeavesTheOldDeviceSelected) {
  world.signIn();
  world.voice.failures["selectAudioOutput"] = "The selected audio device is no longer available.";
  // The sign-in has already applied the stored speaker, so the attempt is counted from here. It
  // must be one call: the service refused the new device, so there is nothing to switch back.
  const int before = world.voice.count("selectAudioOutput");

  EXPECT_EQ(failureOf(session().setSpeaker("usb-speaker")),
            "The selected audio device is no longer available.");

  EXPECT_EQ(session().speakerId(), "system");
  EXPECT_EQ(world.voice.count("selectAudioOutput"), before + 1);
  EXPECT_EQ(awaitTask(repository().loadAudioDevicePreferences()).speakerId, "system");
  EXPECT_EQ(testing::entriesOf(world.env.log, "session_controller.setSpeaker").size(), 1u);
}

// A choice the voice service took but the database refused goes back to the previous one, on
// the screen and in the voice service.
TEST_F(SessionControllerTest, AChoiceThatCannotBeStoredIsUndoneEverywhere) {
  world.signIn();
  world.refuse("app_preferences", "INSERT");
  world.refuse("app_preferences", "UPDATE");

  struct Case {
    const char* name;
    std::function<QCoro::Task<>()> change;
    std::function<QString()> shown;
    QString previous;
    QString operation;
  };
  // The appearance has no operation because the voice service has no part in it; it is compared as
  // a number, where 0 is the value it had before. For the two devices the last selection sent to
  // the service must be the previous one.
  const std::vector<Case> cases = {
      {"speaker", [&] { return session().setSpeaker("usb-speaker"); },
       [&] { return session().speakerId(); }, "system", "selectAudioOutput"},
      {"microphone", [&] { return session().setMicrophone("usb-mic"); },
       [&] { return session().microphoneId(); }, "system", "selectAudioInput"},
      {"appearance", [&] { return session().setAppearance(AppAppearance::dark); },
       [&] { return QString::number(int(session().appearance())); }, "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(failureOf(c.change()), ::testing::HasSubstr("database or disk is full"));
    EXPECT_EQ(c.shown(), c.previous);
    if (!c.operation.isEmpty()) {
      EXPECT_THAT(world.voice.last(c.operation)->arguments, ElementsAre(c.previous));
    }
  }
}

// ---- voice configuration -----------------------------------------------------------------------

TEST_F(SessionControllerTest, VoiceCredentialsComeFromTheDeviceAndTheSession) {
  world.signIn();
  ASSERT_EQ(world.voice.count("configure"), 1);
  EXPECT_THAT(world.voice.last("configure")->arguments, ElementsAre("dev-ada", "ada-softphone"));
  // The three-way conference is given the account, the device and the user, while the voice
  // service is told the device and its SIP user name.
  EXPECT_EQ(world.threeWay.last("configure")->arguments,
            QStringList({"acc-demo", "dev-ada", "u-ada"}));
  EXPECT_TRUE(session().connectionSupervisor()->running());
  // The device's secret is masked in the log from then on.
  EXPECT_FALSE(
      world.env.log.redactor().clean(QStringLiteral("ada-sip-secret")).contains("ada-sip-secret"));
  // The stored choices were applied to the freshly configured service.
  EXPECT_THAT(world.voice.last("selectAudioInput")->arguments, ElementsAre("system"));
  EXPECT_THAT(world.voice.last("selectAudioOutput")->arguments, ElementsAre("system"));
}

TEST_F(SessionControllerTest, ARefreshWithTheSameDeviceAndRealmDoesNotConfigureAgain) {
  world.signIn();
  const int disconnects = world.voice.count("disconnect");
  awaitTask(session().synchronize());
  world.settle();
  EXPECT_EQ(world.voice.count("configure"), 1);
  EXPECT_EQ(world.voice.count("disconnect"), disconnects);
  EXPECT_TRUE(session().connectionSupervisor()->running());
}

TEST_F(SessionControllerTest, AnotherDeviceStopsTheThreeWaySessionBeforeConfiguring) {
  world.signIn();
  const UserDevice grace{"dev-grace", "Grace's softphone", "grace-softphone", false, false};
  world.threeWay.hold("stopSession");
  // The stops are counted before the device is chosen, so the wait below sees the one this choice
  // causes.
  const int stops = world.threeWay.count("stopSession");

  auto selecting = start(session().selectDevice(grace, /*allowTakeover=*/true));
  ASSERT_TRUE(world.until([&] { return world.threeWay.count("stopSession") == stops + 1; }))
      << selecting->failure();
  // With the stop still held, the count has not moved from the one configuration of the sign-in.
  // This is the order being tested: the new device is configured only after the conference on the
  // old one has ended.
  EXPECT_EQ(world.voice.count("configure"), 1);
  world.threeWay.release("stopSession");
  ASSERT_TRUE(world.until([&] { return selecting->done; }));

  EXPECT_FALSE(selecting->error) << selecting->failure();
  EXPECT_EQ(world.voice.count("configure"), 2);
  EXPECT_THAT(world.voice.last("configure")->arguments,
              ElementsAre("dev-grace", "grace-softphone"));
  EXPECT_EQ(world.threeWay.last("configure")->arguments,
            QStringList({"acc-demo", "dev-grace", "u-ada"}));
}

TEST_F(SessionControllerTest, ASetupFailureShowsItsTextUntilASessionWithoutRealmDisconnects) {
  world.voice.failures["configure"] = "the proxy refused";
  world.signIn();
  ASSERT_TRUE(world.until([&] { return session().sipError().has_value(); }));
  EXPECT_EQ(session().sipError(), "Softphone setup failed: the proxy refused");
  // The supervisor keeps running after a failed setup; it ends only when there is nothing left to
  // connect to, as further down.
  EXPECT_TRUE(session().connectionSupervisor()->running());
  EXPECT_EQ(testing::entriesOf(world.env.log, "session_controller._configureVoice").size(), 1u);

  // A realm of blanks counts as none. Without a realm there is nothing to register with, so the
  // refresh disconnects the voice service, and the old setup error goes with it.
  world.env.platform.account()["realm"] = "  ";
  awaitTask(session().synchronize());
  ASSERT_TRUE(world.until([&] { return !session().sipError().has_value(); }));

  EXPECT_GE(world.voice.count("disconnect"), 1);
  EXPECT_GE(world.threeWay.count("stopSession"), 1);
  EXPECT_FALSE(session().connectionSupervisor()->running());
}

// The sign-out overtakes a configuration that is still held. It disconnects at once, but the
// configuration could finish afterwards and leave a connection without a session, so a second
// disconnection must follow once it returns: hence one more and then two more than before.
TEST_F(SessionControllerTest, ASignOutDuringConfigurationEndsDisconnected) {
  world.voice.hold("configure");
  awaitTask(session().initialize());
  awaitTask(session().signIn({"ada", "lovelace-demo", "Quillmarsh Demo"}));
  // The device is chosen by the first refresh; its configuration is the one held.
  ASSERT_TRUE(world.until([&] { return world.voice.count("configure") == 1; }));
  const int disconnects = world.voice.count("disconnect");

  awaitTask(session().signOut());
  EXPECT_EQ(world.voice.count("disconnect"), disconnects + 1);
  world.voice.release("configure");
  ASSERT_TRUE(world.until([&] { return world.voice.count("disconnect") == disconnects + 2; }));
  world.settle();

  EXPECT_EQ(world.voice.operations().back(), "disconnect");
  // The step after the configuration, choosing the stored devices, must not run for a session that
  // has ended.
  EXPECT_EQ(world.voice.count("selectAudioInput"), 0);
  EXPECT_FALSE(session().connectionSupervisor()->running());
}

TEST_F(SessionControllerTest, AStoredDeviceThatCannotBeSelectedFallsBackToTheSystemDevice) {
  awaitTask(repository().saveMicrophonePreference("usb-mic"));
  world.voice.failures["selectAudioInput"] = "The selected audio device is no longer available.";
  world.signIn();

  // The fallback is checked on the screen and in the store; were it not stored, the next start
  // would try the same absent device again. It is no voice error either, as the phone works with
  // the system device.
  ASSERT_TRUE(world.until([&] { return session().microphoneId() == "system"; }));
  ASSERT_TRUE(world.until([&] {
    return awaitTask(repository().loadAudioDevicePreferences()).microphoneId == "system";
  }));
  EXPECT_FALSE(session().sipError());
}

// Only the speaker is refused. The microphone was accepted by the service, so it must stay
// selected and stored: the two choices fall back separately.
TEST_F(SessionControllerTest, AStoredSpeakerThatCannotBeSelectedFallsBackAloneToTheSystemDevice) {
  awaitTask(repository().saveMicrophonePreference("usb-mic"));
  awaitTask(repository().saveSpeakerPreference("usb-speaker"));
  world.voice.failures["selectAudioOutput"] = "The selected audio device is no longer available.";
  world.signIn();

  ASSERT_TRUE(world.until([&] { return session().speakerId() == "system"; }));
  ASSERT_TRUE(world.until(
      [&] { return awaitTask(repository().loadAudioDevicePreferences()).speakerId == "system"; }));
  EXPECT_EQ(session().microphoneId(), "usb-mic");
  EXPECT_EQ(awaitTask(repository().loadAudioDevicePreferences()).microphoneId, "usb-mic");
  EXPECT_THAT(world.voice.last("selectAudioInput")->arguments, ElementsAre("usb-mic"));
  EXPECT_FALSE(session().sipError());
}

TEST_F(SessionControllerTest, AnUnpluggedMicrophoneIsStoredAsTheSystemDevice) {
  world.signIn();
  awaitTask(session().setMicrophone("usb-mic"));
  // The service first confirms the chosen microphone; the step back to "system" below is then a
  // real change of its selection and not a repeat of its starting value.
  world.voice.publish({.selectedInputId = QStringLiteral("usb-mic")});
  ASSERT_EQ(session().microphoneId(), "usb-mic");

  world.voice.publish({.selectedInputId = QStringLiteral("system")});

  EXPECT_EQ(session().microphoneId(), "system");
  ASSERT_TRUE(world.until([&] {
    return awaitTask(repository().loadAudioDevicePreferences()).microphoneId == "system";
  }));
}

// ---- events ------------------------------------------------------------------------------------

TEST_F(SessionControllerTest, ACallResolvedLaterIsStoredAgainUnderItsCloudName) {
  world.signIn();
  // The call arrives with the network's text for a name, and the cloud's answer comes later. The
  // call is then saved again under its id, so one row remains with the new name and not two.
  world.voice.complete(completedCall("c-mary", "+14155550134", "WIRELESS CALLER"));

  ASSERT_TRUE(world.until([&] {
    const QList<RecentCall> calls = session().recentCalls();
    return calls.size() == 1 && calls.front().name.startsWith("Mary");
  }));
  // The row itself holds the cloud name now.
  ASSERT_TRUE(world.until([&] {
    const SqlRows rows = awaitTask(
        world.stack->database->connection().select("SELECT \"name\" FROM \"call_history_rows\""));
    return rows.size() == 1 && sqlText(rows.front().at(0)).startsWith("Mary");
  }));
  EXPECT_FALSE(session().sipError());
}

TEST_F(SessionControllerTest, ACallHistoryWriteFailureShowsThroughTheSipError) {
  world.signIn();
  world.refuse("call_history_rows", "INSERT");

  world.voice.complete(completedCall("c1", "1002", "Grace"));

  ASSERT_TRUE(world.until([&] { return session().sipError().has_value(); }));
  // Only the beginning is fixed; the rest is the database's own text.
  EXPECT_THAT(session().sipError()->toStdString(),
              ::testing::StartsWith("Could not save call history: "));
  EXPECT_EQ(testing::entriesOf(world.env.log, "callHistory").size(), 1u);
}

TEST_F(SessionControllerTest, AWakeRefreshesAndResumesTheQueueASleepOnlySuspendsIt) {
  world.signIn();
  const std::size_t refreshes = world.refreshes();

  const int reconnects = world.voice.count("reconnect");

  world.power.send(DesktopPowerEvent::willSleep);
  world.settle();
  EXPECT_EQ(world.queue.count("suspend"), 1);
  EXPECT_EQ(world.queue.count("handleResume"), 0);
  EXPECT_EQ(world.refreshes(), refreshes);
  // The supervisor marks the connection stale and the machine asleep.
  ASSERT_TRUE(world.voice.last("updateConnectionEnvironment"));
  EXPECT_EQ(world.voice.last("updateConnectionEnvironment")->arguments,
            QStringList({"invalidate", "-", "true"}));
  EXPECT_TRUE(session().voiceState().sleeping);

  world.power.send(DesktopPowerEvent::didWake);
  EXPECT_EQ(world.queue.count("handleResume"), 1);
  EXPECT_TRUE(world.refreshed(refreshes + 1));
  // Awake again, and a fresh connection a moment later.
  EXPECT_FALSE(session().voiceState().sleeping);
  // The wake alone does not reconnect. The supervisor waits `kRecoveryDelay` first, so the
  // reconnection appears once the clock has moved by that much.
  EXPECT_EQ(world.voice.count("reconnect"), reconnects);
  world.env.clock.advance(VoiceConnectionSupervisor::kRecoveryDelay);
  EXPECT_TRUE(world.until([&] { return world.voice.count("reconnect") == reconnects + 1; }));
  std::vector<QString> states;
  // Power entries are compared by their `state` field, so they are read from the journal directly
  // instead of through `journal()`, which gives results.
  for (const Json& entry : world.env.journal->events()) {
    if (jsonTextForm(entry.value("event", Json())) == "power") {
      states.push_back(jsonTextForm(entry.value("state", Json())));
    }
  }
  EXPECT_THAT(states, ElementsAre("willSleep", "didWake"));
}

TEST_F(SessionControllerTest, VoiceChangesAreJournalledOnceEachAndANewVoicemailRefreshes) {
  world.signIn();
  const std::size_t refreshes = world.refreshes();
  const auto statesOf = [&](const QString& event) {
    std::vector<QString> states;
    for (const Json& entry : world.env.journal->events()) {
      if (jsonTextForm(entry.value("event", Json())) == event) {
        states.push_back(jsonTextForm(entry.value("state", Json())));
      }
    }
    return states;
  };

  // Each publish changes the fields it names and leaves the others, so the third leaves the
  // transport connected. Only a changed value is journalled: three transport states and three
  // registration states, each starting with the "idle" from the sign-in.
  world.voice.publish({.transport = VoiceTransportPhase::connecting});
  world.voice.publish({.registration = VoiceRegistrationPhase::connecting,
                       .transport = VoiceTransportPhase::connected});
  world.voice.publish({.registration = VoiceRegistrationPhase::registered});
  world.voice.publish({.error = QStringLiteral("The call could not be started.")});
  world.voice.publish({.error = QStringLiteral("Another call is already in progress.")});

  EXPECT_THAT(statesOf("sipRegistration"), ElementsAre("idle", "connecting", "registered"));
  EXPECT_THAT(statesOf("sipTransport"), ElementsAre("idle", "connecting", "connected"));
  // The second text arrives while an error is already showing, so the journal keeps one entry for
  // the stretch of error and not one for each message.
  EXPECT_EQ(journal("sipError").size(), 1u);
  EXPECT_TRUE(session().isSipRegistered());

  world.voice.publishMessageSummaryRevision(1);
  EXPECT_TRUE(world.refreshed(refreshes + 1));
}

TEST_F(SessionControllerTest, TheForegroundAsksTheSupervisorAndTheQueue) {
  world.signIn();
  ASSERT_TRUE(session().connectionSupervisor()->running());
  const int reconnects = world.voice.count("reconnect");
  // A lost connection nobody has announced: only the supervisor's own look finds it.
  world.voice.blockSignals(true);
  world.voice.publish({.transport = VoiceTransportPhase::disconnected});
  world.voice.blockSignals(false);

  session().resumeQueueConnection();
  session().ensureVoiceConnection();
  EXPECT_EQ(world.queue.count("handleResume"), 1);
  world.env.clock.advance(1s);
  EXPECT_EQ(world.voice.count("reconnect"), reconnects + 1);
}

TEST_F(SessionControllerTest, ADisposalEndsTheRefreshInFlightAndItsLateAnswerChangesNothing) {
  world.signIn();
  const std::size_t refreshes = world.refreshes();
  const int configurations = world.voice.count("configure");
  // Failures logged so far; the request cut off by the disposal must not be added to them.
  const std::size_t requestFailures = testing::entriesOf(world.env.log, "kazoo_api._request").size();
  // The platform has news that the held refresh would bring.
  world.env.platform.account()["users"][0]["first_name"] = "Augusta";
  world.env.platform.script({.method = "GET", .path = kAda, .answer = {.hang = true}});
  auto refresh = start(session().synchronize());
  ASSERT_TRUE(world.until([&] { return world.env.platform.heldCount() == 1; }));

  session().dispose();
  // Ended by the disposal, not left waiting for an answer (the fake clock lets no time-out run).
  ASSERT_TRUE(world.until([&] { return refresh->done && !session().busy(); }));
  EXPECT_FALSE(refresh->error);
  // The answer comes after all: its request has gone, and nothing of it lands anywhere.
  world.env.platform.clearScripts();
  // A complete and valid answer with the new name, so that if it were still taken in, the checks
  // for "Ada" in the session and in the store would fail.
  world.env.platform.answerHeld(
      json(200, {{"data", world.env.platform.account()["users"][0]}}));
  world.settle();

  EXPECT_EQ(session().session()->firstName, "Ada");
  EXPECT_EQ(world.refreshes(), refreshes) << "no refresh result is journalled";
  EXPECT_EQ(world.voice.count("configure"), configurations);
  const std::optional<UserSession> stored = awaitTask(repository().restoreSession());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->firstName, "Ada");
  // The request ended as one of an ended session does, and was no failure of the platform.
  EXPECT_EQ(testing::entriesOf(world.env.log, "kazoo_api._request").size(), requestFailures);
  const auto ended = testing::entriesOf(world.env.log, "session_controller._synchronize");
  ASSERT_FALSE(ended.empty());
  EXPECT_TRUE(ended.back().message().contains(u"Your session is no longer active."))
      << ended.back().message().toStdString();
}

TEST_F(SessionControllerTest, DisposeReleasesEveryCollaboratorOnce) {
  world.signIn();
  session().dispose();
  // The second call must do nothing, as the counts of one below show; the collaborators are not
  // released twice.
  session().dispose();

  EXPECT_TRUE(session().disposed());
  // The supervisor is gone after a disposal, so callers have to expect a null pointer here.
  EXPECT_EQ(session().connectionSupervisor(), nullptr);
  EXPECT_EQ(world.voice.count("dispose"), 1);
  EXPECT_EQ(world.threeWay.count("dispose"), 1);
  EXPECT_EQ(world.queue.count("dispose"), 1);
  EXPECT_EQ(world.power.disposals, 1);
  EXPECT_TRUE(world.cloud->disposed());
  EXPECT_TRUE(world.avatars->disposed());
  // Nothing runs for it any more.
  const std::size_t refreshes = world.refreshes();
  world.env.clock.advance(600s);
  world.settle();
  EXPECT_EQ(world.refreshes(), refreshes);
}

}  // namespace
}  // namespace quillmarsh
