/*
 * Holds the sign-in form's state and moves it between signing in, asking for a password reset and
 * the two reset results. Setters and actions change the fields and then call notify(), which
 * compares them with the last announced snapshot and emits the signals of the groups that differ.
 * The three operations run as coroutines that share one busy guard: each raises its own flag,
 * copies what it needs, awaits the function it was given and catches its failure. After a failure
 * the lifetime ticket is asked before the model is touched again.
 */
#include "features/auth/presentation/login_desktop/login_desktop.h"

#include <exception>
#include <utility>

#include <QRegularExpression>

#include "core/diagnostics/app_log.h"
#include "core/network/kazoo_api.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

const QString LoginDesktopModel::kIncomplete = QStringLiteral("Please complete all fields.");
const QString LoginDesktopModel::kLoginFailed = QStringLiteral("Login failed. Please try again.");
const QString LoginDesktopModel::kRecoveryInvalid =
    QStringLiteral("Enter a valid email address and your account name.");
const QString LoginDesktopModel::kRecoveryUnreachable =
    QStringLiteral("Unable to reach password recovery. Check your connection and try again.");
const QString LoginDesktopModel::kClearFailed =
    QStringLiteral("Saved login details could not be removed. Please try again.");

namespace {

// Blanks are Unicode white space here, as the trimming that comes before the match.
const QRegularExpression& emailPattern() {
  static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

// Every operation logs its own failure; a detached one has nothing left to report.
void ignoreFailure(std::exception_ptr) {}

}  // namespace

LoginDesktopModel::LoginDesktopModel(QObject* parent) : QObject(parent) {}

AppLog& LoginDesktopModel::log() const {
  return log_ ? *log_ : AppLog::instance();
}

void LoginDesktopModel::setOperations(LoginDesktopOperations operations) {
  // The optional doubles as the mark of the first call: it is empty until this call sets it, even
  // to false, so later operations do not overwrite what the user has typed.
  const bool first = !startedWithRememberedLogin_.has_value();
  operations_ = std::move(operations);
  if (first) {
    startedWithRememberedLogin_ = operations_.rememberedLogin.has_value();
    username_ = operations_.rememberedLogin ? operations_.rememberedLogin->username : QString();
    accountName_ =
        operations_.rememberedLogin ? operations_.rememberedLogin->accountName : QString();
    rememberMe_ = operations_.rememberedLogin.has_value();
    if (operations_.notice) error_ = operations_.notice;
    // The fields are filled; the screen places the focus by the new form.
    ++formKey_;
  }
  // The operations are new each time.
  Q_EMIT operationsChanged();
  // Announces the fields filled above. A later call changes nothing in the snapshot, so
  // operationsChanged is then the only signal.
  notify();
}

QVariant LoginDesktopModel::operationsValue() const {
  return QVariant::fromValue(operations_);
}

void LoginDesktopModel::setOperationsValue(const QVariant& value) {
  // A value of another type, such as an empty variant, is ignored and the operations already in
  // place stay.
  if (!value.canConvert<LoginDesktopOperations>()) return;
  setOperations(value.value<LoginDesktopOperations>());
}

void LoginDesktopModel::setUsername(const QString& text) {
  if (text == username_) return;
  username_ = text;
  notify();
}

void LoginDesktopModel::setPassword(const QString& text) {
  if (text == password_) return;
  password_ = text;
  notify();
}

void LoginDesktopModel::setAccountName(const QString& text) {
  if (text == accountName_) return;
  accountName_ = text;
  notify();
}

// A new field that has to signal its changes needs an entry here and in Shown, and a comparison in
// notify().
LoginDesktopModel::Shown LoginDesktopModel::current() const {
  return Shown{.username = username_,
               .password = password_,
               .accountName = accountName_,
               .phase = phase_,
               .formKey = formKey_,
               .sentTo = sentTo_,
               .submitting = submitting_,
               .clearing = clearing_,
               .recovering = recovering_,
               .rememberMe = rememberMe_,
               .passwordVisible = passwordVisible_,
               .error = error_,
               .usernameInvalid = usernameInvalid_,
               .passwordInvalid = passwordInvalid_,
               .accountNameInvalid = accountNameInvalid_};
}

void LoginDesktopModel::notify() {
  // The snapshot is replaced before the first signal, so a handler that changes the model and
  // re-enters here is compared with the new values, not with the old ones again.
  const Shown was = std::exchange(shown_, current());
  const Shown& now = shown_;
  if (now.username != was.username) Q_EMIT usernameChanged();
  if (now.password != was.password) Q_EMIT passwordChanged();
  if (now.accountName != was.accountName) Q_EMIT accountNameChanged();
  // formKey takes part so that a new form is announced even when the phase stays the same, as at
  // the first filling.
  const bool phase =
      now.phase != was.phase || now.formKey != was.formKey || now.sentTo != was.sentTo;
  if (phase) Q_EMIT phaseChanged();
  // The primary button's label follows the phase as well as the operations.
  if (phase || now.submitting != was.submitting || now.clearing != was.clearing ||
      now.recovering != was.recovering) {
    Q_EMIT progressChanged();
  }
  if (now.rememberMe != was.rememberMe) Q_EMIT rememberMeChanged();
  if (now.passwordVisible != was.passwordVisible) Q_EMIT passwordVisibleChanged();
  if (now.error != was.error) Q_EMIT errorMessageChanged();
  if (now.usernameInvalid != was.usernameInvalid || now.passwordInvalid != was.passwordInvalid ||
      now.accountNameInvalid != was.accountNameInvalid) {
    Q_EMIT validityChanged();
  }
}

QString LoginDesktopModel::title() const {
  switch (phase_) {
    case Phase::signIn:
      return QStringLiteral("Welcome back");
    case Phase::recovery:
      return QStringLiteral("Reset your password");
    case Phase::sent:
      return QStringLiteral("Check your email");
    case Phase::notFound:
      return QStringLiteral("Account not found");
  }
  return {};
}

QString LoginDesktopModel::subtitle() const {
  switch (phase_) {
    case Phase::signIn:
      return QStringLiteral("Sign in to continue");
    case Phase::recovery:
      return QStringLiteral("Enter the email and account name connected to your Quillmarsh login.");
    case Phase::sent:
      return QStringLiteral("Your reset link is on its way.");
    case Phase::notFound:
      return QStringLiteral("Check your login details and try again.");
  }
  return {};
}

bool LoginDesktopModel::primaryInProgress() const {
  // Clearing the remembered login makes the model busy too, but the button shows no progress for
  // it.
  return (phase_ == Phase::signIn && submitting_) || (phase_ == Phase::recovery && recovering_);
}

QString LoginDesktopModel::primaryLabel() const {
  switch (phase_) {
    case Phase::signIn:
      return submitting_ ? QStringLiteral("Logging In...") : QStringLiteral("Log In");
    case Phase::recovery:
      return recovering_ ? QStringLiteral("Sending email...") : QStringLiteral("Reset password");
    case Phase::sent:
      return QStringLiteral("Back to sign in");
    case Phase::notFound:
      return QStringLiteral("Try again");
  }
  return {};
}

QString LoginDesktopModel::textButtonLabel() const {
  switch (phase_) {
    case Phase::signIn:
      return QStringLiteral("Forgot password?");
    case Phase::recovery:
    case Phase::notFound:
      return QStringLiteral("Back to sign in");
    case Phase::sent:
      return {};
  }
  return {};
}

QString LoginDesktopModel::resultSentence() const {
  switch (phase_) {
    case Phase::sent:
      // sentTo_ is the trimmed, lower-cased address the request was made with, not the text now in
      // the field.
      return QStringLiteral("We sent a password reset email to ") + sentTo_ +
             QStringLiteral(". Follow the link in that email to choose a new password.");
    case Phase::notFound:
      return QStringLiteral(
          "The email address and account name did not match an account. Check the details or "
          "contact your account administrator.");
    case Phase::signIn:
    case Phase::recovery:
      return {};
  }
  return {};
}

bool LoginDesktopModel::requiredValid(const QString& text) {
  return !text.trimmed().isEmpty();
}

bool LoginDesktopModel::emailValid(const QString& text) {
  return emailPattern().match(text.trimmed()).hasMatch();
}

// In the two result phases nothing is checked: the call fails and leaves the marks alone. In
// recovery the password mark is cleared, as only the address and the account name count there.
bool LoginDesktopModel::validate() {
  if (phase_ == Phase::signIn) {
    usernameInvalid_ = !requiredValid(username_);
    // A password of blanks alone fails here, although blanks around other characters are kept when
    // it is sent.
    passwordInvalid_ = !requiredValid(password_);
  } else if (phase_ == Phase::recovery) {
    usernameInvalid_ = !emailValid(username_);
    passwordInvalid_ = false;
  } else {
    return false;
  }
  accountNameInvalid_ = !requiredValid(accountName_);
  return !usernameInvalid_ && !passwordInvalid_ && !accountNameInvalid_;
}

// Emits nothing itself: the caller has to call notify() once its other changes are made, so that
// one announcement covers them all.
void LoginDesktopModel::replaceForm() {
  ++formKey_;
  usernameInvalid_ = false;
  passwordInvalid_ = false;
  accountNameInvalid_ = false;
}

void LoginDesktopModel::submit() {
  detach(submitNow(), ignoreFailure);
}

void LoginDesktopModel::requestPasswordRecovery() {
  detach(requestPasswordRecoveryNow(), ignoreFailure);
}

void LoginDesktopModel::changeRememberMe(bool value) {
  detach(changeRememberMeNow(value), ignoreFailure);
}

void LoginDesktopModel::togglePasswordVisibility() {
  passwordVisible_ = !passwordVisible_;
  notify();
}

void LoginDesktopModel::changePhase(int phase) {
  // The number comes in as a plain int, so its range is checked before the cast. The check relies
  // on signIn being the lowest enumerator and notFound, 3, the highest: a 4 is ignored.
  if (busy() || phase < int(Phase::signIn) || phase > int(Phase::notFound)) return;
  Q_EMIT focusRemovalRequested();
  phase_ = Phase(phase);
  replaceForm();
  error_.reset();
  passwordVisible_ = false;
  // The user name and the account name stay, so they need not be typed again for recovery; the
  // password does not outlast a change of phase.
  password_.clear();
  notify();
}

void LoginDesktopModel::primaryPressed() {
  switch (phase_) {
    case Phase::signIn:
      submit();
      return;
    case Phase::recovery:
      requestPasswordRecovery();
      return;
    case Phase::sent:
      changePhase(int(Phase::signIn));
      return;
    case Phase::notFound:
      // Returns to the recovery form with the details that found no account still filled in, ready
      // to be corrected.
      changePhase(int(Phase::recovery));
      return;
  }
}

void LoginDesktopModel::textButtonPressed() {
  switch (phase_) {
    case Phase::signIn:
      changePhase(int(Phase::recovery));
      return;
    case Phase::recovery:
    case Phase::notFound:
      changePhase(int(Phase::signIn));
      return;
    case Phase::sent:
      return;
  }
}

void LoginDesktopModel::accountNameEntered() {
  if (phase_ == Phase::signIn) {
    submit();
  } else if (phase_ == Phase::recovery) {
    requestPasswordRecovery();
  }
}

QCoro::Task<> LoginDesktopModel::submitNow() {
  // busy() covers all three operations, so a second press, or one made while the remembered login
  // is being cleared, starts nothing.
  if (busy() || phase_ != Phase::signIn) co_return;
  Q_EMIT focusRemovalRequested();
  if (!validate()) {
    error_ = kIncomplete;
    notify();
    co_return;
  }
  // Raised and announced before the wait, so that the screen shows the progress and further
  // operations are turned away while it lasts.
  submitting_ = true;
  passwordVisible_ = false;
  error_.reset();
  notify();

  // The password goes exactly as typed: blanks may be part of it.
  const LoginCredentials credentials{username_.trimmed(), password_, accountName_.trimmed()};
  // The tick, the operation and the ticket are taken before the wait, because the model may be
  // destroyed during it. The operation is a copy, so the function object also outlives a
  // replacement of operations_.
  const bool rememberMe = rememberMe_;
  const auto signIn = operations_.onSignIn;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Fetched now for the same reason: log() reads a member, and members must not be touched after
  // the wait until the ticket has been asked.
  AppLog& log = this->log();
  // The typed password is a secret from here on, whatever a failure's text may echo of it.
  log.redactor().registerSecrets({credentials.password});
  std::exception_ptr failure;
  try {
    // A missing operation takes the same path as a failed one, so the form is released with a
    // sentence instead of staying busy.
    if (!signIn) throw std::logic_error("no sign-in operation was given");
    co_await signIn(credentials, rememberMe);
  } catch (...) {
    failure = std::current_exception();
  }
  // On success the session switch replaces the screen, which keeps its overlay until then.
  if (!failure) co_return;

  QString message;
  try {
    // Thrown again only to sort it by type: an API refusal brings its own sentence and is logged
    // as an error, anything else is logged as a warning and shows the general sentence.
    std::rethrow_exception(failure);
  } catch (const KazooApiException& refused) {
    log.error(LogSource::auth, QStringLiteral("login_desktop._submit"), failure);
    message = refused.message();
  } catch (...) {
    log.write(LogSeverity::warning, LogSource::auth, QStringLiteral("Operation failed"),
              {.operation = QStringLiteral("login_desktop._submit"), .error = failure});
    message = kLoginFailed;
  }
  // explicit: reached after a failure, which is logged whatever the ticket says
  if (!wanted) co_return;
  // Lowered only after a failure. The fields keep what was typed, so the user can correct them and
  // try again.
  submitting_ = false;
  error_ = message;
  notify();
}

QCoro::Task<> LoginDesktopModel::requestPasswordRecoveryNow() {
  if (busy() || phase_ != Phase::recovery) co_return;
  Q_EMIT focusRemovalRequested();
  const QString email = username_.trimmed().toLower();
  if (!validate()) {
    error_ = kRecoveryInvalid;
    notify();
    co_return;
  }
  recovering_ = true;
  error_.reset();
  notify();

  const QString accountName = accountName_.trimmed().toLower();
  const auto recover = operations_.onRequestPasswordRecovery;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  AppLog& log = this->log();
  std::exception_ptr failure;
  // Only a starting value: it is read after the wait has assigned the real result, since a failure
  // takes the other branch.
  PasswordRecoveryResult result = PasswordRecoveryResult::notFound;
  try {
    if (!recover) throw std::logic_error("no password recovery operation was given");
    // The ticket is handed to this wait, unlike those of the other two operations, and the success
    // branch below writes the fields without asking it again.
    result = co_await core::guarded(wanted, recover(email, accountName));
  } catch (...) {
    failure = std::current_exception();
  }

  if (!failure) {
    sentTo_ = email;
    // The phase is set directly because changePhase() refuses while recovering_ is still true.
    phase_ = result == PasswordRecoveryResult::sent ? Phase::sent : Phase::notFound;
    replaceForm();
  } else {
    log.error(LogSource::auth, QStringLiteral("login_desktop.passwordRecovery"), failure);
    // explicit: reached after a failure, which is logged whatever the ticket says
    if (!wanted) co_return;
    try {
      std::rethrow_exception(failure);
    } catch (const KazooApiException& refused) {
      error_ = refused.message();
    } catch (...) {
      error_ = kRecoveryUnreachable;
    }
  }
  // Both outcomes meet here, so the new phase or the error is announced together with the end of
  // the progress, and no signal shows a result while the model is still busy.
  recovering_ = false;
  notify();
}

QCoro::Task<> LoginDesktopModel::changeRememberMeNow(bool value) {
  if (busy()) co_return;
  rememberMe_ = value;
  error_.reset();
  // Only unticking runs an operation, so ticking never makes the model busy.
  clearing_ = !value;
  notify();
  // Ticking takes effect at the next sign-in.
  if (value) co_return;

  // The box already shows unticked while this runs; it is put back if the clearing fails.
  const auto clear = operations_.onClearRememberedLogin;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  AppLog& log = this->log();
  std::exception_ptr failure;
  try {
    if (!clear) throw std::logic_error("no operation to clear the remembered login was given");
    co_await clear();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log.write(LogSeverity::warning, LogSource::auth, QStringLiteral("Operation failed"),
              {.operation = QStringLiteral("login_desktop._changeRememberMe"), .error = failure});
    if (wanted) {
      // The details may still be stored after a failure, so the tick returns to match them.
      rememberMe_ = true;
      error_ = kClearFailed;
    }
  }
  // explicit: a failed clearing, logged above, reaches it too
  if (!wanted) co_return;
  // Success and failure both end here: a restored tick, its error and the end of the busy state go
  // out in one announcement.
  clearing_ = false;
  notify();
}

}  // namespace quillmarsh
