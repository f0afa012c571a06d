#pragma once
// The state and actions of the sign-in screen (LoginDesktop.qml): the three texts, the phase
// (sign-in, recovery, and the two recovery results), validation, the busy guard, the error box's
// sentence and every label the screen shows. It does no I/O: signing in, clearing the remembered
// login and asking for a password-reset e-mail are operations it is given, and the remembered
// login fills the form once, when the operations first arrive.
//
//   LoginDesktop { operations: desktopSession.loginOperations }     // QML, as the root view does
//
//   LoginDesktopModel model;                                        // C++ (tests)
//   model.setOperations({.onSignIn = ..., .rememberedLogin = identity});
//   co_await model.submitNow();
//
// A result that arrives after the screen (and with it this model) has gone changes nothing; its
// log entry is still written.

#include <functional>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "features/auth/domain/remembered_login.h"
#include "features/auth/domain/session_models.h"

namespace quillmarsh {

class AppLog;

// What the screen is given: the session controller's three operations and its remembered login.
// Each operation reports failure by throwing (a KazooApiException carries the sentence to show).
struct LoginDesktopOperations {
  std::function<QCoro::Task<>(LoginCredentials credentials, bool rememberMe)> onSignIn;
  std::function<QCoro::Task<>()> onClearRememberedLogin;
  std::function<QCoro::Task<PasswordRecoveryResult>(QString username, QString accountName)>
      onRequestPasswordRecovery;
  std::optional<RememberedLoginIdentity> rememberedLogin;
  // Shown in the error box until the user acts (the start-up set unreadable saved data aside).
  std::optional<QString> notice;
};

class LoginDesktopModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Grouped by what changes together, each group with its own signal.
  // A LoginDesktopOperations in a QVariant (the root view's binding).
  Q_PROPERTY(QVariant operations READ operationsValue WRITE setOperationsValue NOTIFY
                 operationsChanged)
  Q_PROPERTY(bool startedWithRememberedLogin READ startedWithRememberedLogin NOTIFY
                 operationsChanged)
  // The three texts, each changed by its field.
  Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY usernameChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
  Q_PROPERTY(QString accountName READ accountName WRITE setAccountName NOTIFY accountNameChanged)
  // The phase and what it alone decides.
  Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(int formKey READ formKey NOTIFY phaseChanged)
  Q_PROPERTY(QString title READ title NOTIFY phaseChanged)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY phaseChanged)
  Q_PROPERTY(QString textButtonLabel READ textButtonLabel NOTIFY phaseChanged)
  Q_PROPERTY(QString sentTo READ sentTo NOTIFY phaseChanged)
  Q_PROPERTY(QString resultSentence READ resultSentence NOTIFY phaseChanged)
  // The operations in progress, and the primary button they change.
  Q_PROPERTY(bool submitting READ submitting NOTIFY progressChanged)
  Q_PROPERTY(bool clearing READ clearing NOTIFY progressChanged)
  Q_PROPERTY(bool recovering READ recovering NOTIFY progressChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY progressChanged)
  Q_PROPERTY(QString primaryLabel READ primaryLabel NOTIFY progressChanged)
  Q_PROPERTY(bool primaryInProgress READ primaryInProgress NOTIFY progressChanged)
  Q_PROPERTY(bool rememberMe READ rememberMe NOTIFY rememberMeChanged)
  Q_PROPERTY(bool passwordVisible READ passwordVisible NOTIFY passwordVisibleChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)
  // The fields' marks, set together by a validation and cleared together by a new form.
  Q_PROPERTY(bool usernameInvalid READ usernameInvalid NOTIFY validityChanged)
  Q_PROPERTY(bool passwordInvalid READ passwordInvalid NOTIFY validityChanged)
  Q_PROPERTY(bool accountNameInvalid READ accountNameInvalid NOTIFY validityChanged)

 public:
  // The screen's phases, in this order, and again under the names QML compares
  // (LoginDesktopModel.Recovery): QML enumerators start with a capital.
  enum class Phase {
    signIn,
    recovery,
    sent,
    notFound,
    SignIn = signIn,
    Recovery = recovery,
    Sent = sent,
    NotFound = notFound
  };
  Q_ENUM(Phase)

  static const QString kIncomplete;
  static const QString kLoginFailed;
  static const QString kRecoveryInvalid;
  static const QString kRecoveryUnreachable;
  static const QString kClearFailed;

  explicit LoginDesktopModel(QObject* parent = nullptr);

  // The first call also starts the form: the remembered names, "Remember me" ticked when there
  // is a remembered login, and whether the screen started with one (set once). Later calls only
  // replace the operations.
  void setOperations(LoginDesktopOperations operations);
  const LoginDesktopOperations& operations() const { return operations_; }
  // Null: AppLog::instance().
  void setLog(AppLog* log) { log_ = log; }

  QString username() const { return username_; }
  void setUsername(const QString& text);
  QString password() const { return password_; }
  void setPassword(const QString& text);
  QString accountName() const { return accountName_; }
  void setAccountName(const QString& text);

  Phase phase() const { return phase_; }
  // Changes whenever a new form replaces the old one (every phase change): no field is marked
  // invalid then, and the screen gives the focus to the field that takes it first.
  int formKey() const { return formKey_; }
  bool startedWithRememberedLogin() const { return startedWithRememberedLogin_.value_or(false); }
  bool submitting() const { return submitting_; }
  bool clearing() const { return clearing_; }
  bool rememberMe() const { return rememberMe_; }
  bool passwordVisible() const { return passwordVisible_; }
  bool recovering() const { return recovering_; }
  bool busy() const { return submitting_ || clearing_ || recovering_; }
  QString errorMessage() const { return error_.value_or(QString()); }
  QString sentTo() const { return sentTo_; }
  bool usernameInvalid() const { return usernameInvalid_; }
  bool passwordInvalid() const { return passwordInvalid_; }
  bool accountNameInvalid() const { return accountNameInvalid_; }

  QString title() const;
  QString subtitle() const;
  // The primary button: its label, or its progress label while its own operation runs.
  QString primaryLabel() const;
  bool primaryInProgress() const;
  // Empty: the phase has no text button.
  QString textButtonLabel() const;
  // The result panel's sentence (the two result phases; empty otherwise).
  QString resultSentence() const;

  // The screen's operations. Each does nothing while busy.
  Q_INVOKABLE void submit();
  Q_INVOKABLE void requestPasswordRecovery();
  Q_INVOKABLE void changePhase(int phase);
  Q_INVOKABLE void changeRememberMe(bool value);
  Q_INVOKABLE void togglePasswordVisibility();
  // The primary and the text button of the current phase, and Enter in "Account Name".
  Q_INVOKABLE void primaryPressed();
  Q_INVOKABLE void textButtonPressed();
  Q_INVOKABLE void accountNameEntered();

  // The awaitable forms (tests).
  QCoro::Task<> submitNow();
  QCoro::Task<> requestPasswordRecoveryNow();
  QCoro::Task<> changeRememberMeNow(bool value);

  // Blank after trimming fails.
  static bool requiredValid(const QString& text);
  // The trimmed text against "^[^\s@]+@[^\s@]+\.[^\s@]+$", case-sensitive.
  static bool emailValid(const QString& text);

 Q_SIGNALS:
  void operationsChanged();
  void usernameChanged();
  void passwordChanged();
  void accountNameChanged();
  void phaseChanged();
  void progressChanged();
  void rememberMeChanged();
  void passwordVisibleChanged();
  void errorMessageChanged();
  void validityChanged();
  // The screen takes the keyboard focus from every field (the start of each operation).
  void focusRemovalRequested();

 private:
  QVariant operationsValue() const;
  void setOperationsValue(const QVariant& value);
  // Marks every field of the current phase valid or invalid; true when all pass.
  bool validate();
  void replaceForm();
  AppLog& log() const;
  // Emits the signal of every group whose values differ from those last announced.
  void notify();

  // What the groups showed when they were last announced.
  struct Shown {
    QString username;
    QString password;
    QString accountName;
    Phase phase = Phase::signIn;
    int formKey = 0;
    QString sentTo;
    bool submitting = false;
    bool clearing = false;
    bool recovering = false;
    bool rememberMe = false;
    bool passwordVisible = false;
    std::optional<QString> error;
    bool usernameInvalid = false;
    bool passwordInvalid = false;
    bool accountNameInvalid = false;
  };
  Shown current() const;

  LoginDesktopOperations operations_;
  AppLog* log_ = nullptr;
  QString username_;
  QString password_;
  QString accountName_;
  Phase phase_ = Phase::signIn;
  int formKey_ = 0;
  std::optional<bool> startedWithRememberedLogin_;
  bool submitting_ = false;
  bool clearing_ = false;
  bool rememberMe_ = false;
  bool passwordVisible_ = false;
  bool recovering_ = false;
  QString sentTo_;
  std::optional<QString> error_;
  bool usernameInvalid_ = false;
  bool passwordInvalid_ = false;
  bool accountNameInvalid_ = false;
  Shown shown_;
  // Asked after every wait on an operation: the screen may be gone by then (a successful
  // sign-in replaces it).
  Lifetime lifetime_;
};

}  // namespace quillmarsh

Q_DECLARE_METATYPE(quillmarsh::LoginDesktopOperations)
