/*
 * Turns each change of the session controller into what the root view binds to and what the
 * phone-link coordinator needs. SoftphoneAppState listens to the controller's one changed signal,
 * pushes session and call state on, and recomputes the theme, which the portal reader can also
 * move. DesktopSession listens to the same signal separately and reduces the status to a view key
 * plus a set of sign-in operations. Both hold their collaborators through QPointer, so a destroyed
 * one reads as null, and both remember what they last announced so that repeated changes stay
 * silent. The setters may be called in any order.
 */
#include "app.h"

#include <stdexcept>

#include <QGuiApplication>

#include "core/diagnostics/app_log.h"
#include "core/platform/desktop_portal_reader.h"
#include "core/platform/external_dial_coordinator.h"
#include "features/auth/presentation/login_desktop/login_desktop.h"
#include "features/auth/presentation/session_controller.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

namespace {

void logResumeFailure(std::exception_ptr error) {
  AppLog::instance().error(LogSource::app, QStringLiteral("app._didChangeAppLifecycleState"),
                           QString::fromStdString(describeException(error)));
}

}  // namespace

// ---- SoftphoneAppState

SoftphoneAppState::SoftphoneAppState(QObject* parent) : QObject(parent) {
  // Without a QGuiApplication there is no state signal to follow, and handleApplicationState then
  // runs only when called directly.
  if (qGuiApp) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            &SoftphoneAppState::handleApplicationState);
  }
}

// The controller's lambda uses this object's members, and QObject's own disconnect comes only
// after they are destroyed.
SoftphoneAppState::~SoftphoneAppState() { disconnect(controllerConnection_); }

QObject* SoftphoneAppState::controllerObject() const { return controller_; }
// An object of another type casts to null and so clears the controller, as assigning null does.
void SoftphoneAppState::setControllerObject(QObject* object) {
  setController(qobject_cast<SessionController*>(object));
}
QObject* SoftphoneAppState::externalDialObject() const { return externalDial_; }
void SoftphoneAppState::setExternalDialObject(QObject* object) {
  setExternalDial(qobject_cast<ExternalDialCoordinator*>(object));
}
QObject* SoftphoneAppState::portalObject() const { return portal_; }
void SoftphoneAppState::setPortalObject(QObject* object) {
  setPortal(qobject_cast<DesktopPortalReader*>(object));
}

void SoftphoneAppState::setController(SessionController* controller) {
  if (controller_ == controller) return;
  disconnect(controllerConnection_);
  controller_ = controller;
  if (controller_) {
    controllerConnection_ = connect(controller_, &SessionController::changed, this, [this] {
      updateExternalDial();
      updateDark();
    });
  }
  updateExternalDial();
  // At most one own reader is made, and only if no portal was set before the first controller. A
  // portal assigned later takes its place in portal_, while the own one stays alive as a child.
  if (controller_ && !portal_ && !ownPortal_) {
    // The desktop's colour scheme for "auto", read on the session bus from a later turn on.
    ownPortal_ = new DesktopPortalReader(QDBusConnection::sessionBus(), this);
    setPortal(ownPortal_);
    // The reader is also the call's context object, so the queued load is dropped if the reader is
    // destroyed first.
    QMetaObject::invokeMethod(
        ownPortal_, [portal = ownPortal_] { portal->load(); }, Qt::QueuedConnection);
  }
  Q_EMIT controllerChanged();
  updateDark();
}

void SoftphoneAppState::setExternalDial(ExternalDialCoordinator* coordinator) {
  if (externalDial_ == coordinator) return;
  externalDial_ = coordinator;
  updateExternalDial();
  Q_EMIT externalDialChanged();
}

void SoftphoneAppState::setPortal(DesktopPortalReader* portal) {
  // Null passes even when portal_ already reads null, because QPointer clears itself when a reader
  // is destroyed and the theme must still be recomputed.
  if (portal_ == portal && portal) return;
  disconnect(portalConnection_);
  portal_ = portal;
  if (portal_) {
    portalConnection_ = connect(portal_, &DesktopPortalReader::changed, this,
                                &SoftphoneAppState::updateDark);
  }
  Q_EMIT portalChanged();
  updateDark();
}

// shownDark_ starts true to match dark() without a controller. A first controller set to light
// therefore announces once, and a later move from light to "auto" with no dark preference gives
// false again and announces nothing.
void SoftphoneAppState::updateDark() {
  const bool now = dark();
  if (now == shownDark_) return;
  shownDark_ = now;
  Q_EMIT darkChanged();
}

bool SoftphoneAppState::dark() const {
  if (!controller_) return true;
  switch (controller_->appearance()) {
    case AppAppearance::light:
      return false;
    case AppAppearance::dark:
      return true;
    case AppAppearance::auto_:
      break;
  }
  // Until the desktop's preference is known (or without a portal): light.
  return portal_ && portal_->prefersDark();
}

void SoftphoneAppState::updateExternalDial() {
  // Whichever of the two is set second causes the first push.
  if (!controller_ || !externalDial_) return;
  const auto& session = controller_->session();
  std::optional<QString> key;
  std::optional<QString> realm;
  if (session) {
    // The key differs when either part does: account "a1" with user "u7" gives "a1/u7". Signed
    // out, key and realm are both empty optionals.
    key = session->accountId + u'/' + session->userId;
    realm = session->realm;
  }
  const VoiceState& voice = controller_->voiceState();
  const bool busy = voice.currentCall || voice.primaryCall || voice.consultCall;
  externalDial_->updateSession(key, busy, realm, controller_->isSipRegistered(),
                               controller_->status() == SessionStatus::signedIn);
}

void SoftphoneAppState::handleApplicationState(Qt::ApplicationState state) {
  if (state != Qt::ApplicationActive || !controller_ || controller_->disposed()) return;
  controller_->ensureVoiceConnection();
  controller_->resumeQueueConnection();
  detach(controller_->synchronize(), logResumeFailure);
}

// ---- DesktopSession

DesktopSession::DesktopSession(QObject* parent) : QObject(parent) { key_ = kRestoringKey; }

QObject* DesktopSession::controllerObject() const { return controller_; }
void DesktopSession::setControllerObject(QObject* object) {
  setController(qobject_cast<SessionController*>(object));
}

void DesktopSession::setController(SessionController* controller) {
  if (controller_ == controller) return;
  disconnect(connection_);
  controller_ = controller;
  if (controller_) {
    connection_ = connect(controller_, &SessionController::changed, this, [this] { update(); });
  }
  Q_EMIT controllerChanged();
  update(/*controllerReplaced=*/true);
}

QString DesktopSession::key() const { return key_; }

void DesktopSession::update(bool controllerReplaced) {
  QString next = QString::fromLatin1(kRestoringKey);
  if (controller_) {
    switch (controller_->status()) {
      case SessionStatus::restoring:
        break;
      case SessionStatus::signedOut:
      case SessionStatus::signingIn:
        next = QString::fromLatin1(kLoginKey);
        break;
      case SessionStatus::signedIn:
        next = QString::fromLatin1(kDesktopKey);
        // Never reset, not even for a new controller. It is set before the notice is worked out
        // below, so the notice goes in the same pass as the first sign-in.
        signedInOnce_ = true;
        break;
    }
  }
  // The operations carry the controller's remembered login, and the notice until the first
  // sign-in.
  std::optional<RememberedLoginIdentity> login;
  bool notice = false;
  if (controller_) {
    login = controller_->rememberedLogin();
    notice = !signedInOnce_ && controller_->startupNotice().has_value();
  }
  // Equal has_value results come first, so shownLogin_ is known to hold a value before it is
  // dereferenced.
  const bool sameLogin =
      login.has_value() == shownLogin_.has_value() &&
      (!login || (login->username == shownLogin_->username &&
                  login->accountName == shownLogin_->accountName));
  // A new controller forces the signal even with an equal login, since operations handed out
  // earlier still point to the old one.
  if (controllerReplaced || !sameLogin || notice != shownNotice_) {
    // Stored before the signal, and the signal sent before keyChanged, so a sign-in view created
    // by the new key reads current operations.
    shownLogin_ = std::move(login);
    shownNotice_ = notice;
    Q_EMIT loginOperationsChanged();
  }
  if (next != key_) {
    key_ = next;
    Q_EMIT keyChanged();
  }
}

namespace {

// Checked at each call, as the operations can outlive the controller. The throw leaves the
// operation directly, before any task is returned.
SessionController& live(const QPointer<SessionController>& controller) {
  if (!controller) throw std::runtime_error("The session has ended.");
  return *controller;
}

}  // namespace

QVariant DesktopSession::loginOperations() const {
  LoginDesktopOperations operations;
  const QPointer<SessionController> controller = controller_;
  operations.onSignIn = [controller](LoginCredentials credentials, bool rememberMe) {
    return live(controller).signIn(std::move(credentials), rememberMe);
  };
  operations.onClearRememberedLogin = [controller] {
    return live(controller).clearRememberedLogin();
  };
  operations.onRequestPasswordRecovery = [controller](QString username, QString accountName) {
    return live(controller).requestPasswordRecovery(std::move(username), std::move(accountName));
  };
  if (controller_) {
    operations.rememberedLogin = controller_->rememberedLogin();
    if (!signedInOnce_) operations.notice = controller_->startupNotice();
  }
  return QVariant::fromValue(operations);
}

}  // namespace quillmarsh
