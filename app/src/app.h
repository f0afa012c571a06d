#pragma once
// The root view's state (SoftphoneApp.qml): the theme chosen by the user's appearance (the
// desktop's colour scheme for "auto"), the session state pushed into the phone-link coordinator on
// every change of the session controller, and the three wake-up calls when the application
// returns to the foreground. DesktopSession (the view switch) picks the screen by the session
// status and hands the sign-in screen its operations.
//
//   SoftphoneAppState { id: app; controller: session; externalDial: phoneLinks }
//   SpTheme.dark: app.dark
//   DesktopSession { id: desktopSession; controller: session }
//   LoginDesktop { operations: desktopSession.loginOperations }

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "core/platform/desktop_portal_reader.h"
#include "core/platform/external_dial_coordinator.h"
#include "features/auth/presentation/session_controller.h"

namespace quillmarsh {

class SoftphoneAppState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* controller READ controllerObject WRITE setControllerObject NOTIFY
                 controllerChanged)
  Q_PROPERTY(QObject* externalDial READ externalDialObject WRITE setExternalDialObject NOTIFY
                 externalDialChanged)
  // The desktop settings portal's reader for "auto"; null: one of its own on the session bus.
  Q_PROPERTY(QObject* portal READ portalObject WRITE setPortalObject NOTIFY portalChanged)
  // Announced only when the theme itself flips.
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

 public:
  explicit SoftphoneAppState(QObject* parent = nullptr);
  ~SoftphoneAppState() override;

  SessionController* controller() const { return controller_; }
  void setController(SessionController* controller);
  ExternalDialCoordinator* externalDial() const { return externalDial_; }
  void setExternalDial(ExternalDialCoordinator* coordinator);
  void setPortal(DesktopPortalReader* portal);

  // Light, dark, or for "auto" the desktop's preference (light when it has none).
  bool dark() const;

  // Pushes the session state into the coordinator.
  void updateExternalDial();
  // The application's lifecycle notice: on Qt::ApplicationActive the voice connection check,
  // the queue reconnection check and the account synchronisation, none awaited.
  void handleApplicationState(Qt::ApplicationState state);

 Q_SIGNALS:
  void controllerChanged();
  void externalDialChanged();
  void portalChanged();
  void darkChanged();

 private:
  QObject* controllerObject() const;
  void setControllerObject(QObject* object);
  QObject* externalDialObject() const;
  void setExternalDialObject(QObject* object);
  QObject* portalObject() const;
  void setPortalObject(QObject* object);
  void connectController();
  // Announces `dark` when it differs from what was last announced.
  void updateDark();

  QPointer<SessionController> controller_;
  QPointer<ExternalDialCoordinator> externalDial_;
  QPointer<DesktopPortalReader> portal_;
  DesktopPortalReader* ownPortal_ = nullptr;
  QMetaObject::Connection controllerConnection_;
  QMetaObject::Connection portalConnection_;
  bool shownDark_ = true;
};

class DesktopSession : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* controller READ controllerObject WRITE setControllerObject NOTIFY
                 controllerChanged)
  // "restoring-session", "login-desktop" or "softphone-desktop": the key of the view shown.
  Q_PROPERTY(QString key READ key NOTIFY keyChanged)
  // A LoginDesktopOperations over the controller, with its remembered login; announced when the
  // controller, its remembered login or the start-up notice's place changes.
  Q_PROPERTY(QVariant loginOperations READ loginOperations NOTIFY loginOperationsChanged)

 public:
  static constexpr auto kRestoringKey = "restoring-session";
  static constexpr auto kLoginKey = "login-desktop";
  static constexpr auto kDesktopKey = "softphone-desktop";

  explicit DesktopSession(QObject* parent = nullptr);

  SessionController* controller() const { return controller_; }
  void setController(SessionController* controller);
  QString key() const;
  QVariant loginOperations() const;

 Q_SIGNALS:
  void controllerChanged();
  // Only when the key itself changes: signed out and signing in share one.
  void keyChanged();
  void loginOperationsChanged();

 private:
  QObject* controllerObject() const;
  void setControllerObject(QObject* object);
  void update(bool controllerReplaced = false);

  QPointer<SessionController> controller_;
  QMetaObject::Connection connection_;
  QString key_;
  // The start-up's notice is for the first sign-in screen only.
  bool signedInOnce_ = false;
  // What the operations last announced carried.
  std::optional<RememberedLoginIdentity> shownLogin_;
  bool shownNotice_ = false;
};

}  // namespace quillmarsh
