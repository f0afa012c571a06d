// The sign-in screen's view model over recording doubles of its three operations: validation and
// trimming, the busy guard, the phases, the failure sentences and the log entries, and results
// that arrive after the screen has gone.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <stdexcept>

#include "login_desktop_test_support.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/testing/notify_spies.h"
#include "quillmarsh/testing/wait_for.h"

namespace quillmarsh {
namespace {

using Phase = LoginDesktopModel::Phase;
using testing::entriesOf;
using testing::RecordingLoginOperations;

// Gives each test a model already wired to the log and to the recording operations, with no
// remembered login. An operation stays pending until the test completes its `done`, so the state
// during a call can be checked between the two. Tests that need another starting state, or one
// form per table row, build their own model over the same doubles.
class LoginDesktopModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model->setLog(&log);
    model->setOperations(fakes.operations());
  }
  // Goes through the same setters as typing and does not submit.
  void fill(const QString& username, const QString& password, const QString& accountName) {
    model->setUsername(username);
    model->setPassword(password);
    model->setAccountName(accountName);
  }
  // A failed ASSERT in a helper leaves the helper alone and not the calling test, which would go
  // on in the wrong phase with the failure recorded.
  void toRecovery() {
    model->textButtonPressed();
    ASSERT_EQ(model->phase(), Phase::recovery);
  }

  // The order of these members matters: they are destroyed from the last to the first. The model
  // goes before the operations and the log it was given, and the log goes before the folder and
  // the clock it uses.
  FakeClock clock;
  QTemporaryDir support;
  AppLog log{AppLogOptions{&clock, support.path()}};
  RecordingLoginOperations fakes;
  // Held by pointer so that a test can destroy the model while an operation is still pending.
  std::unique_ptr<LoginDesktopModel> model = std::make_unique<LoginDesktopModel>();
};

TEST_F(LoginDesktopModelTest, StartsEmptyInSignInWithoutARememberedLogin) {
  EXPECT_EQ(model->phase(), Phase::signIn);
  EXPECT_EQ(model->username(), "");
  EXPECT_EQ(model->accountName(), "");
  EXPECT_FALSE(model->rememberMe());
  EXPECT_FALSE(model->startedWithRememberedLogin());
  EXPECT_FALSE(model->busy());
  EXPECT_EQ(model->title(), "Welcome back");
  EXPECT_EQ(model->subtitle(), "Sign in to continue");
  EXPECT_EQ(model->primaryLabel(), "Log In");
  EXPECT_EQ(model->textButtonLabel(), "Forgot password?");
}

// The fixture's model has had its first operations in SetUp, so a fresh one is needed to see a
// first call that brings a remembered login.
TEST_F(LoginDesktopModelTest, ARememberedLoginFillsTheNamesAndTicksRememberMeOnce) {
  LoginDesktopModel remembered;
  remembered.setOperations(fakes.operations(testing::adaLovelace()));
  EXPECT_EQ(remembered.username(), "ada");
  EXPECT_EQ(remembered.accountName(), "Quillmarsh Demo");
  EXPECT_TRUE(remembered.rememberMe());
  EXPECT_TRUE(remembered.startedWithRememberedLogin());
  // A remembered login brings back the two names, and the password has to be typed again.
  EXPECT_EQ(remembered.password(), "");

  // Later operations (a rebuilt screen) replace the callbacks and leave the form alone.
  remembered.setUsername("grace");
  remembered.setOperations(fakes.operations());
  EXPECT_EQ(remembered.username(), "grace");
  EXPECT_TRUE(remembered.rememberMe());
  EXPECT_TRUE(remembered.startedWithRememberedLogin());
}

// Each row leaves out one field or all of them, and only the fields left out may be marked. A
// field of nothing but blanks counts as left out, also for the password, and a no-break space is
// such a blank.
TEST_F(LoginDesktopModelTest, ABlankFieldFailsTheSignInWithTheIncompleteSentence) {
  struct Case {
    const char* username;
    const char* password;
    const char* accountName;
    bool usernameInvalid, passwordInvalid, accountNameInvalid;
  };
  const Case cases[] = {
      {"", "secret", "Demo", true, false, false},
      {" \t ", "secret", "Demo", true, false, false},
      {"ada", "", "Demo", false, true, false},
      {"ada", "   ", "Demo", false, true, false},
      {"ada", "secret", "", false, false, true},
      {"ada", "secret", "\u00a0 \n", false, false, true},
      {"", "", "", true, true, true},
  };
  for (const Case& c : cases) {
    // A new form for each row, so that marks left by the row before cannot make this one pass.
    LoginDesktopModel form;
    form.setLog(&log);
    form.setOperations(fakes.operations());
    form.setUsername(QString::fromUtf8(c.username));
    form.setPassword(QString::fromUtf8(c.password));
    form.setAccountName(QString::fromUtf8(c.accountName));
    int focusRemoved = 0;
    QObject::connect(&form, &LoginDesktopModel::focusRemovalRequested, [&] { ++focusRemoved; });
    // Waiting is possible here because a refused form ends its task without calling an operation;
    // a real sign-in would stay pending until its `done` is completed.
    testing::waitFor(form.submitNow());
    SCOPED_TRACE(std::string(c.username) + "|" + c.password + "|" + c.accountName);
    EXPECT_EQ(form.errorMessage(), "Please complete all fields.");
    EXPECT_EQ(form.usernameInvalid(), c.usernameInvalid);
    EXPECT_EQ(form.passwordInvalid(), c.passwordInvalid);
    EXPECT_EQ(form.accountNameInvalid(), c.accountNameInvalid);
    EXPECT_FALSE(form.submitting());
    EXPECT_EQ(focusRemoved, 1);
  }
  // The operations are shared by all the rows, so this one check covers every refused form above.
  EXPECT_TRUE(fakes.signIns().isEmpty());
}

// Blanks can be part of a password, so it must reach the operation unchanged, while both names
// lose theirs at the ends, the wide U+2003 included.
TEST_F(LoginDesktopModelTest, SendsThePasswordAsTypedAndBothNamesTrimmed) {
  fill("  ada \t", "  pass word  ", "\u2003Quillmarsh Demo  ");
  // Shown first, so that the check below proves that the submit hides the password again.
  model->togglePasswordVisibility();
  // Started without waiting: the sign-in stays pending, and the checks below see the model in the
  // middle of it.
  detach(model->submitNow());
  ASSERT_EQ(fakes.signIns().size(), 1);
  const LoginCredentials& sent = fakes.signIns()[0].credentials;
  EXPECT_EQ(sent.username, "ada");
  EXPECT_EQ(sent.password, "  pass word  ");
  EXPECT_EQ(sent.accountName, "Quillmarsh Demo");
  EXPECT_FALSE(fakes.signIns()[0].rememberMe);
  EXPECT_TRUE(model->submitting());
  EXPECT_TRUE(model->busy());
  EXPECT_FALSE(model->passwordVisible());
  EXPECT_TRUE(model->primaryInProgress());
  EXPECT_EQ(model->primaryLabel(), "Logging In...");
  // The texts on screen stay as typed.
  EXPECT_EQ(model->username(), "  ada \t");
}

TEST_F(LoginDesktopModelTest, OneSignInAtATimeAndNothingElseWhileItRuns) {
  fill("ada", "lovelace-demo", "Quillmarsh Demo");
  // Unticking asks for the clear even though the box was not ticked. That call has to be completed
  // before the presses below, because a pending clear keeps the model busy and would block the
  // sign-in.
  model->changeRememberMe(false);
  ASSERT_EQ(fakes.clears().size(), 1);
  fakes.clears()[0].done->complete();
  model->primaryPressed();
  model->primaryPressed();
  model->accountNameEntered();
  // Two presses of the button and one Enter in the account field give one call, as the first press
  // made the model busy.
  ASSERT_EQ(fakes.signIns().size(), 1);
  EXPECT_FALSE(fakes.signIns()[0].rememberMe);

  // No phase change, no "Remember me", no recovery while busy.
  model->textButtonPressed();
  model->changePhase(int(Phase::recovery));
  EXPECT_EQ(model->phase(), Phase::signIn);
  model->changeRememberMe(true);
  EXPECT_FALSE(model->rememberMe());
  // Still the one clear from the start of the test: the change refused above made no call of its
  // own.
  EXPECT_EQ(fakes.clears().size(), 1);

  // Success: the overlay stays until the session switch replaces the screen.
  fakes.signIns()[0].done->complete();
  EXPECT_TRUE(model->submitting());
  EXPECT_EQ(model->errorMessage(), "");
  EXPECT_TRUE(entriesOf(log, "login_desktop._submit").isEmpty());
}

// The two rows take different paths. A KazooApiException carries a sentence fit for the user,
// which is shown as it is and logged as an error. Another exception shows a general sentence and
// is logged as a warning, and its own text ("socket closed") appears in the log alone.
TEST_F(LoginDesktopModelTest, ASignInFailureShowsItsSentenceAndIsLogged) {
  struct Case {
    std::exception_ptr failure;
    QString shown;
    LogSeverity level;
    QString logged;
  };
  const Case cases[] = {
      {std::make_exception_ptr(
           KazooApiException(QStringLiteral("Invalid username, password, or account name."), 401)),
       "Invalid username, password, or account name.", LogSeverity::error,
       "Operation failed: Invalid username, password, or account name."},
      {std::make_exception_ptr(std::runtime_error("socket closed")),
       "Login failed. Please try again.", LogSeverity::warning, "Operation failed: socket closed"},
  };
  for (const Case& c : cases) {
    // Each row has its own clock, folder and log, so the count of one entry below cannot include
    // the entry of the row before.
    FakeClock caseClock;
    QTemporaryDir folder;
    AppLog caseLog{AppLogOptions{&caseClock, folder.path()}};
    RecordingLoginOperations operations;
    LoginDesktopModel form;
    form.setLog(&caseLog);
    form.setOperations(operations.operations());
    form.setUsername("ada");
    form.setPassword("wrong");
    form.setAccountName("Quillmarsh Demo");
    form.submit();
    ASSERT_EQ(operations.signIns().size(), 1);
    // The model handles the failure within this call; the checks follow at once, with no turn of
    // the event loop between.
    operations.signIns()[0].done->completeError(c.failure);
    EXPECT_FALSE(form.submitting());
    EXPECT_EQ(form.errorMessage(), c.shown);
    EXPECT_EQ(form.primaryLabel(), "Log In");
    // The form keeps what was typed.
    EXPECT_EQ(form.username(), "ada");
    EXPECT_EQ(form.password(), "wrong");
    const QList<AppLogEntry> entries = entriesOf(caseLog, "login_desktop._submit");
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].level(), c.level);
    EXPECT_EQ(entries[0].source(), LogSource::auth);
    EXPECT_EQ(entries[0].message(), c.logged);
  }
}

// Unlike the sign-in, which only trims, recovery also lowers the case of both values before they
// are sent.
TEST_F(LoginDesktopModelTest, RecoverySendsTheAddressAndAccountTrimmedAndLowerCased) {
  fill("  Ada.Lovelace@Example.COM ", "secret", "  Quillmarsh Demo ");
  toRecovery();
  // Entering recovery drops the password that was typed for the sign-in.
  EXPECT_EQ(model->password(), "");
  EXPECT_EQ(model->title(), "Reset your password");
  // Enter in the account field follows the phase: here it starts a recovery and no sign-in.
  model->accountNameEntered();
  ASSERT_EQ(fakes.recoveries().size(), 1);
  EXPECT_EQ(fakes.recoveries()[0].username, "ada.lovelace@example.com");
  EXPECT_EQ(fakes.recoveries()[0].accountName, "quillmarsh demo");
  EXPECT_TRUE(model->recovering());
  EXPECT_EQ(model->primaryLabel(), "Sending email...");
  // Ignored while the request runs, so the count below stays at one.
  model->primaryPressed();
  EXPECT_EQ(fakes.recoveries().size(), 1);

  // The key is read before the result arrives, to show that the phase change it causes gives the
  // form a new one.
  const int form = model->formKey();
  fakes.recoveries()[0].done->complete(PasswordRecoveryResult::sent);
  EXPECT_FALSE(model->recovering());
  EXPECT_EQ(model->phase(), Phase::sent);
  EXPECT_NE(model->formKey(), form);
  EXPECT_EQ(model->title(), "Check your email");
  // The sentence names the address as it was sent, trimmed and in lower case, not as it stands in
  // the field.
  EXPECT_EQ(model->resultSentence(),
            "We sent a password reset email to ada.lovelace@example.com. Follow the link in that "
            "email to choose a new password.");
  EXPECT_EQ(model->primaryLabel(), "Back to sign in");
  EXPECT_EQ(model->textButtonLabel(), "");
  // The fields keep their texts.
  EXPECT_EQ(model->username(), "  Ada.Lovelace@Example.COM ");
}

TEST_F(LoginDesktopModelTest, TheEmailPatternOnTheTrimmedText) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"ada@example.com", true},
      {"  ada@example.com\t", true},
      {"ADA@EXAMPLE.COM", true},
      {"a@b.c", true},
      {"ada@example", false},  // no dot after "@"
      {"ada.lovelace@example", false},
      {"ada love@example.com", false},  // a blank inside
      {"ada@exam ple.com", false},
      {"ada@@example.com", false},  // a second "@"
      {"ada@example@demo.com", false},
      {"@example.com", false},
      {"ada@.com", false},
      {"ada@example.", false},
      {"", false},
      {"ada\u00a0x@example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LoginDesktopModel::emailValid(QString::fromUtf8(c.text)), c.valid) << c.text;
  }
}

// One sentence serves both mistakes, so the marks are what tells the user which field to correct;
// each row expects the mark on the wrong field alone.
TEST_F(LoginDesktopModelTest, AnInvalidRecoveryFormIsRefusedWithItsSentence) {
  struct Case {
    const char* email;
    const char* accountName;
    bool emailInvalid, accountNameInvalid;
  };
  const Case cases[] = {
      {"ada@example", "demo", true, false},
      {"ada @example.com", "demo", true, false},
      {"ada@x@example.com", "demo", true, false},
      {"ada@example.com", "  ", false, true},
  };
  for (const Case& c : cases) {
    LoginDesktopModel form;
    form.setLog(&log);
    form.setOperations(fakes.operations());
    // A new form starts in the sign-in phase; the text button takes it to recovery before the
    // fields are filled.
    form.textButtonPressed();
    form.setUsername(QString::fromUtf8(c.email));
    form.setAccountName(QString::fromUtf8(c.accountName));
    testing::waitFor(form.requestPasswordRecoveryNow());
    EXPECT_EQ(form.errorMessage(), "Enter a valid email address and your account name.") << c.email;
    EXPECT_EQ(form.usernameInvalid(), c.emailInvalid) << c.email;
    EXPECT_EQ(form.accountNameInvalid(), c.accountNameInvalid) << c.email;
    // A refusal keeps the user on the recovery form, where the texts can be corrected.
    EXPECT_EQ(form.phase(), Phase::recovery);
  }
  EXPECT_TRUE(fakes.recoveries().isEmpty());
}

// Here both kinds of failure are logged as errors, while a sign-in logs an exception that is not a
// KazooApiException as a warning. The sentence shown still depends on the kind: the API's own text
// for the 429, a general one for the unreachable host.
TEST_F(LoginDesktopModelTest, ARecoveryFailureShowsItsSentenceAndIsLogged) {
  struct Case {
    std::exception_ptr failure;
    QString shown;
  };
  const Case cases[] = {
      {std::make_exception_ptr(KazooApiException(QStringLiteral("Too many reset requests."), 429)),
       "Too many reset requests."},
      {std::make_exception_ptr(std::runtime_error("host unreachable")),
       "Unable to reach password recovery. Check your connection and try again."},
  };
  for (const Case& c : cases) {
    FakeClock caseClock;
    QTemporaryDir folder;
    AppLog caseLog{AppLogOptions{&caseClock, folder.path()}};
    RecordingLoginOperations operations;
    LoginDesktopModel form;
    form.setLog(&caseLog);
    form.setOperations(operations.operations());
    form.textButtonPressed();
    form.setUsername("ada@example.com");
    form.setAccountName("demo");
    form.requestPasswordRecovery();
    ASSERT_EQ(operations.recoveries().size(), 1);
    operations.recoveries()[0].done->completeError(c.failure);
    EXPECT_FALSE(form.recovering());
    // The recovery form stays open, so the user can send the request again.
    EXPECT_EQ(form.phase(), Phase::recovery);
    EXPECT_EQ(form.errorMessage(), c.shown);
    const QList<AppLogEntry> entries = entriesOf(caseLog, "login_desktop.passwordRecovery");
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(entries[0].level(), LogSeverity::error);
    EXPECT_EQ(entries[0].source(), LogSource::auth);
  }
}

TEST_F(LoginDesktopModelTest, ThePhaseTransitionsOfTheButtons) {
  // From each phase, what the primary and the text button lead to.
  struct Case {
    Phase from;
    bool primary;
    // Empty when the button does nothing in that phase. The primary buttons of signIn and recovery
    // have no row, since they start an operation instead of leading straight to another phase.
    std::optional<Phase> to;
  };
  const Case cases[] = {
      {Phase::signIn, false, Phase::recovery},   // "Forgot password?"
      {Phase::recovery, false, Phase::signIn},   // "Back to sign in"
      {Phase::sent, true, Phase::signIn},        // "Back to sign in"
      {Phase::sent, false, std::nullopt},        // no text button
      {Phase::notFound, true, Phase::recovery},  // "Try again"
      {Phase::notFound, false, Phase::signIn},   // "Back to sign in"
  };
  for (const Case& c : cases) {
    LoginDesktopModel form;
    form.setLog(&log);
    form.setOperations(fakes.operations());
    // The phase is set before the fields are filled, because a phase change clears the password
    // that the checks below need to see cleared by the button.
    form.changePhase(int(c.from));
    form.setPassword("secret");
    form.setUsername("ada@example.com");
    form.setAccountName("Demo");
    form.togglePasswordVisibility();
    const int key = form.formKey();
    c.primary ? form.primaryPressed() : form.textButtonPressed();
    SCOPED_TRACE(int(c.from));
    EXPECT_EQ(form.phase(), c.to.value_or(c.from));
    // The checks that follow describe a real phase change, so the row whose button does nothing
    // ends here.
    if (!c.to) continue;
    EXPECT_NE(form.formKey(), key);
    EXPECT_EQ(form.password(), "");
    EXPECT_FALSE(form.passwordVisible());
    EXPECT_EQ(form.username(), "ada@example.com");
    EXPECT_EQ(form.accountName(), "Demo");
  }
  const QString titles[] = {"Welcome back", "Reset your password", "Check your email",
                            "Account not found"};
  // The phases are passed as plain numbers, so the titles above must stand in the order of the
  // Phase values.
  for (int phase = 0; phase < 4; ++phase) {
    model->changePhase(phase);
    EXPECT_EQ(model->title(), titles[phase]);
  }
}

TEST_F(LoginDesktopModelTest, APhaseChangeClearsTheErrorAndTheInvalidMarks) {
  // Submitting the untouched form is the short way to an error sentence with all three fields
  // marked.
  testing::waitFor(model->submitNow());
  ASSERT_TRUE(model->usernameInvalid());
  ASSERT_FALSE(model->errorMessage().isEmpty());
  model->textButtonPressed();
  EXPECT_EQ(model->errorMessage(), "");
  EXPECT_FALSE(model->usernameInvalid());
  EXPECT_FALSE(model->passwordInvalid());
  EXPECT_FALSE(model->accountNameInvalid());
}

TEST_F(LoginDesktopModelTest, RecoveryNotFoundLeadsToTheNotFoundPanel) {
  toRecovery();
  model->setUsername("nobody@example.com");
  model->setAccountName("Demo");
  model->requestPasswordRecovery();
  ASSERT_EQ(fakes.recoveries().size(), 1);
  // An unknown account is a normal result of the operation and not an exception, so it leads to a
  // panel of its own and not to an error sentence on the form.
  fakes.recoveries()[0].done->complete(PasswordRecoveryResult::notFound);
  EXPECT_EQ(model->phase(), Phase::notFound);
  EXPECT_EQ(model->subtitle(), "Check your login details and try again.");
  EXPECT_EQ(model->resultSentence(),
            "The email address and account name did not match an account. Check the details or "
            "contact your account administrator.");
  EXPECT_EQ(model->primaryLabel(), "Try again");
  EXPECT_EQ(model->textButtonLabel(), "Back to sign in");
}

// The box changes at once and the delete runs after it. If the delete fails, the box is ticked
// again, so that it does not claim that a login still stored has been forgotten.
TEST_F(LoginDesktopModelTest, UntickingClearsTheRememberedLoginAndAFailureTicksItAgain) {
  LoginDesktopModel form;
  form.setLog(&log);
  form.setOperations(fakes.operations(testing::adaLovelace()));
  form.changeRememberMe(false);
  ASSERT_EQ(fakes.clears().size(), 1);
  EXPECT_FALSE(form.rememberMe());
  EXPECT_TRUE(form.clearing());
  EXPECT_TRUE(form.busy());
  // Both calls must be dropped while the delete is pending: neither a sign-in nor a second clear
  // may start.
  form.submit();
  form.changeRememberMe(true);
  EXPECT_TRUE(fakes.signIns().isEmpty());
  EXPECT_EQ(fakes.clears().size(), 1);

  // The exception's text goes to the log alone; the user sees the fixed sentence checked below.
  fakes.clears()[0].done->completeError(std::make_exception_ptr(std::runtime_error("locked")));
  EXPECT_TRUE(form.rememberMe());
  EXPECT_FALSE(form.clearing());
  EXPECT_EQ(form.errorMessage(), "Saved login details could not be removed. Please try again.");
  const QList<AppLogEntry> entries = entriesOf(log, "login_desktop._changeRememberMe");
  ASSERT_EQ(entries.size(), 1);
  EXPECT_EQ(entries[0].level(), LogSeverity::warning);
  EXPECT_EQ(entries[0].message(), "Operation failed: locked");

  // Ticking makes no call; unticking with a working delete leaves it unticked.
  form.changeRememberMe(true);
  // The count is still one, and this new choice has also removed the sentence left by the failed
  // delete.
  EXPECT_EQ(fakes.clears().size(), 1);
  EXPECT_EQ(form.errorMessage(), "");
  form.changeRememberMe(false);
  ASSERT_EQ(fakes.clears().size(), 2);
  fakes.clears()[1].done->complete();
  EXPECT_FALSE(form.rememberMe());
  EXPECT_FALSE(form.clearing());
  EXPECT_EQ(form.errorMessage(), "");
}

// Each part starts an operation, destroys the model and only then lets the operation fail. Code
// that runs after the result must therefore not touch the model, yet it must still reach the log,
// which belongs to the fixture and outlives the model. The three operations log under different
// names, so each count of one stands for its own part.
TEST_F(LoginDesktopModelTest, ResultsAfterTheScreenHasGoneAreDroppedAndStillLogged) {
  fill("ada", "wrong", "Demo");
  model->submit();
  ASSERT_EQ(fakes.signIns().size(), 1);
  // The sign-in is still pending here, and its result arrives with no model left to take it.
  model.reset();
  fakes.signIns()[0].done->completeError(
      std::make_exception_ptr(KazooApiException(QStringLiteral("Invalid credentials."), 401)));
  EXPECT_EQ(entriesOf(log, "login_desktop._submit").size(), 1);

  auto recovering = std::make_unique<LoginDesktopModel>();
  recovering->setLog(&log);
  recovering->setOperations(fakes.operations());
  recovering->textButtonPressed();
  recovering->setUsername("ada@example.com");
  recovering->setAccountName("demo");
  recovering->requestPasswordRecovery();
  ASSERT_EQ(fakes.recoveries().size(), 1);
  recovering.reset();
  fakes.recoveries()[0].done->completeError(std::make_exception_ptr(std::runtime_error("gone")));
  EXPECT_EQ(entriesOf(log, "login_desktop.passwordRecovery").size(), 1);

  auto clearing = std::make_unique<LoginDesktopModel>();
  clearing->setLog(&log);
  clearing->setOperations(fakes.operations(testing::adaLovelace()));
  // A remembered login was given, so this unticks a ticked box and leaves a delete pending when
  // the model goes.
  clearing->changeRememberMe(false);
  ASSERT_EQ(fakes.clears().size(), 1);
  clearing.reset();
  fakes.clears()[0].done->completeError(std::make_exception_ptr(std::runtime_error("gone")));
  EXPECT_EQ(entriesOf(log, "login_desktop._changeRememberMe").size(), 1);
}

// Servers and libraries may repeat the password in an error text. Both kinds of failure are tried,
// a plain exception and a KazooApiException, each with the password of its own attempt.
TEST_F(LoginDesktopModelTest, AFailureThatEchoesThePasswordDoesNotLogIt) {
  fill("ada", "s3cret-pass", "Demo");
  model->submit();
  fakes.signIns()[0].done->completeError(
      std::make_exception_ptr(std::runtime_error("refused password s3cret-pass")));
  // The second attempt uses another password, so keeping back only the first one would not be
  // enough.
  fill("ada", "other-s3cret", "Demo");
  model->submit();
  fakes.signIns()[1].done->completeError(std::make_exception_ptr(
      KazooApiException(QStringLiteral("Bad credentials other-s3cret"), 401)));
  const QList<AppLogEntry> entries = entriesOf(log, "login_desktop._submit");
  // Both failures must still be logged; leaving the entries out would also hide the password, but
  // would lose the failure.
  ASSERT_EQ(entries.size(), 2);
  for (const AppLogEntry& entry : entries) {
    // Both passwords contain "s3cret", so this one search finds either of them in the whole text
    // of an entry.
    EXPECT_FALSE(entry.text().contains("s3cret")) << entry.text().toStdString();
  }
}

// Each step of the screen announces only the groups of properties it changed.
TEST_F(LoginDesktopModelTest, EachStepAnnouncesOnlyTheGroupsItChanged) {
  // Attached after SetUp, so the signals of the first setOperations are not counted.
  testing::NotifySpies spies(model.get());
  // Fixes the full list of notify signals: one added to or removed from the model fails here
  // first.
  EXPECT_EQ(spies.all(),
            (QStringList{"accountNameChanged", "errorMessageChanged", "operationsChanged",
                         "passwordChanged", "passwordVisibleChanged", "phaseChanged",
                         "progressChanged", "rememberMeChanged", "usernameChanged",
                         "validityChanged"}));
  struct Step {
    const char* what;
    std::function<void()> act;
    QStringList fired;
  };
  // The steps run in order on one model, and each builds on the state left by the one before. The
  // first submit lacks the account, so it fires the error and the marks but no progress, and the
  // password stays visible. The second one runs: it removes both, hides the password and starts
  // the progress. That is why the last step, to recovery, does not list passwordVisibleChanged.
  const Step steps[] = {
      {"typing a name", [&] { model->setUsername("ada"); }, {"usernameChanged"}},
      {"the same text again", [&] { model->setUsername("ada"); }, {}},
      {"typing the password", [&] { model->setPassword("secret"); }, {"passwordChanged"}},
      {"showing the password", [&] { model->togglePasswordVisibility(); },
       {"passwordVisibleChanged"}},
      {"a submit with a field missing", [&] { model->submit(); },
       {"errorMessageChanged", "validityChanged"}},
      {"typing the account", [&] { model->setAccountName("Quillmarsh Demo"); },
       {"accountNameChanged"}},
      {"a submit that runs", [&] { model->submit(); },
       {"errorMessageChanged", "passwordVisibleChanged", "progressChanged", "validityChanged"}},
      {"the refusal", [&] {
         // Completes the sign-in left pending by the step before; without this the model would
         // stay busy and ignore the text button in the last step.
         fakes.signIns().last().done->completeError(std::make_exception_ptr(
             KazooApiException(QStringLiteral("Invalid credentials."), 401)));
       },
       {"errorMessageChanged", "progressChanged"}},
      {"new operations", [&] { model->setOperations(fakes.operations()); },
       {"operationsChanged"}},
      {"to recovery", [&] { model->textButtonPressed(); },
       {"errorMessageChanged", "passwordChanged", "phaseChanged", "progressChanged"}},
  };
  for (const Step& step : steps) {
    // Cleared before each step, so that a signal is counted for the step that fired it.
    spies.clear();
    step.act();
    EXPECT_EQ(spies.fired(), step.fired) << step.what;
  }
}

}  // namespace
}  // namespace quillmarsh
