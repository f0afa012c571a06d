#pragma once
// The state behind the signed-in main window (SoftphoneDesktop.qml): it makes the window's call
// machinery (the call tones, the incoming-call toasts and one CallController), binds the
// phone-link dialer to it, follows the application's lifecycle for the profile photos, keeps the
// section shown and the query handed to the contacts screen, and runs the window's callbacks
// (voicemail changes, help, sign-out) with their failures logged and shown in the window's
// snack bar. A change of the session controller or the call controller is announced group by
// group, only for the groups whose values it changed.
//
//   SoftphoneDesktopState {
//       id: desktop
//       controller: session          // the SessionController
//       externalDial: phoneLinks     // the ExternalDialCoordinator
//       snackBars: snackBarHost
//   }
//   SpText { text: desktop.title }
//
// Start-up runs when the QML object is complete; `dispose` (also on destruction) disposes the
// voicemail screen's model, stops listening, unbinds the dialer and disposes the call controller,
// in that order.

#include <functional>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "core/platform/external_dial_coordinator.h"
#include "core/widgets/sp_snack_bar_host.h"
#include "features/auth/presentation/session_controller.h"
#include "features/softphone/domain/softphone_models.h"
#include "features/softphone/presentation/call_controller.h"
#include "features/softphone/presentation/screens/page_storage.h"
#include "features/softphone/presentation/screens/voicemail_screen_model.h"

namespace quillmarsh {

// The shared enumerations the window's views read, by their own names: DesktopSection.Voicemail.
namespace desktop_section_qml {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(quillmarsh::desktop_section_enum)
QML_NAMED_ELEMENT(DesktopSection)
}  // namespace desktop_section_qml
namespace session_status_qml {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(quillmarsh::session_status_enum)
QML_NAMED_ELEMENT(SessionStatus)
}  // namespace session_status_qml
namespace three_way_phase_qml {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(quillmarsh::three_way_phase_enum)
QML_NAMED_ELEMENT(ThreeWayPhase)
}  // namespace three_way_phase_qml
namespace voice_connection_phase_qml {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(quillmarsh::voice_connection_phase_enum)
QML_NAMED_ELEMENT(VoiceConnectionPhase)
}  // namespace voice_connection_phase_qml

class AppLifecycleSource;
class AppLog;
class CallAudioFeedback;
class CallNotificationService;

class SoftphoneDesktopState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(
      QObject* controller READ controllerObject WRITE setControllerObject NOTIFY inputsChanged)
  Q_PROPERTY(QObject* externalDial READ externalDialObject WRITE setExternalDialObject NOTIFY
                 inputsChanged)
  Q_PROPERTY(
      quillmarsh::SpSnackBarHost* snackBars READ snackBars WRITE setSnackBars NOTIFY inputsChanged)
  // The support site (a setting); only an https address is opened.
  Q_PROPERTY(QString supportUrl READ supportUrl WRITE setSupportUrl NOTIFY inputsChanged)
  Q_PROPERTY(quillmarsh::CallController* calls READ callController NOTIFY started)
  Q_PROPERTY(QObject* avatarController READ avatarControllerObject NOTIFY started)
  Q_PROPERTY(QObject* callerIdentity READ callerIdentityObject NOTIFY started)

  // ---- the section and its header (sectionChanged)
  Q_PROPERTY(quillmarsh::desktop_section_enum::DesktopSection section READ section NOTIFY
                 sectionChanged)
  Q_PROPERTY(QString sectionKey READ sectionKey NOTIFY sectionChanged)
  Q_PROPERTY(QString cloudQuery READ cloudQueryText NOTIFY sectionChanged)
  Q_PROPERTY(QString title READ title NOTIFY sectionChanged)
  Q_PROPERTY(QString subtitle READ subtitle NOTIFY sectionChanged)

  // ---- the sidebar's inputs: the account (accountChanged) and the phone's presence
  // (presenceChanged: in a call, the connection, the profile's label and dot)
  Q_PROPERTY(QString displayName READ displayName NOTIFY accountChanged)
  Q_PROPERTY(QString username READ username NOTIFY accountChanged)
  Q_PROPERTY(QString accountName READ accountName NOTIFY accountChanged)
  Q_PROPERTY(QString initials READ initials NOTIFY accountChanged)
  Q_PROPERTY(QString userId READ userId NOTIFY accountChanged)
  Q_PROPERTY(int unreadVoicemails READ unreadVoicemails NOTIFY accountChanged)
  Q_PROPERTY(bool inCall READ inCall NOTIFY presenceChanged)
  Q_PROPERTY(quillmarsh::voice_connection_phase_enum::VoiceConnectionPhase connectionPhase READ
                 connectionPhase NOTIFY presenceChanged)
  Q_PROPERTY(QString profileLabel READ profileLabel NOTIFY presenceChanged)
  Q_PROPERTY(QString profileDotRole READ profileDotRole NOTIFY presenceChanged)
  Q_PROPERTY(bool signingOut READ signingOut NOTIFY accountChanged)

  // ---- the overlays (callChanged)
  Q_PROPERTY(bool showIncomingOverlay READ showIncomingOverlay NOTIFY callChanged)
  Q_PROPERTY(bool showBackgroundOverlay READ showBackgroundOverlay NOTIFY callChanged)
  Q_PROPERTY(QString callError READ callError NOTIFY callChanged)
  // ---- the directory contacts the call card, its conference panel and the home section offer
  // (maps as contactsForQml makes them).
  Q_PROPERTY(QVariantList directoryContacts READ directoryContacts NOTIFY directoryContactsChanged)
  QVariantList directoryContacts() const;

  // ---- the home section's call history (recentCallsForQml)
  Q_PROPERTY(QVariantList recentCalls READ recentCallsForHome NOTIFY recentCallsChanged)

  // ---- the section screens: what the window keeps for their rebuilds (the feature codes'
  // scroll position) for its lifetime
  Q_PROPERTY(quillmarsh::PageStorage* pageStorage READ pageStorage CONSTANT)

 public:
  static constexpr auto kSignOutFailedMessage =
      "Sign out could not be completed securely. Please try again.";
  static constexpr int kSnackBarMs = 4000;

  explicit SoftphoneDesktopState(QObject* parent = nullptr);
  ~SoftphoneDesktopState() override;

  SessionController* controller() const { return controller_; }
  void setController(SessionController* controller);
  ExternalDialCoordinator* externalDial() const { return externalDial_; }
  void setExternalDial(ExternalDialCoordinator* coordinator);
  SpSnackBarHost* snackBars() const { return snackBars_; }
  void setSnackBars(SpSnackBarHost* host);
  const QString& supportUrl() const { return supportUrl_; }
  void setSupportUrl(const QString& url);

  // Start-up (once; QML runs it when the object is complete): the lifecycle observer, the call
  // tones, toasts and controller, the dialer binding, the controller listener.
  void start();
  bool isStarted() const { return callController_ != nullptr; }
  CallController* callController() const { return callController_.get(); }

  DesktopSection section() const { return section_; }
  const std::optional<QString>& cloudQuery() const { return cloudQuery_; }
  // The phone-link coordinator's busy test.
  bool busy() const;

  // ---- the callbacks the window hands to its screens
  Q_INVOKABLE void selectSection(int section);
  Q_INVOKABLE void viewCloudMatches(const QString& query);
  Q_INVOKABLE void startHomeCall(const QString& name, const QString& number,
                                 const QString& initials);
  Q_INVOKABLE void startBackgroundCall(const QString& name, const QString& number,
                                       const QString& initials);
  // Started without waiting; their failures are logged and shown, never raised.
  Q_INVOKABLE void deleteVoicemail(const QString& messageId);
  Q_INVOKABLE void updateVoicemailFolder(const QString& folder, const QString& messageId);
  // The voicemail screen's folder callback: takes (message id, folder) and hands them on as
  // (folder, message id).
  Q_INVOKABLE void moveVoicemail(const QString& messageId, const QString& folder);
  Q_INVOKABLE void openHelp();
  // Signs out from the account menu; does nothing while a sign-out runs.
  Q_INVOKABLE void signOut();

  // The awaitable forms.
  QCoro::Task<> deleteVoicemailNow(QString messageId);
  QCoro::Task<> updateVoicemailFolderNow(QString folder, QString messageId);
  QCoro::Task<> openHelpNow();
  QCoro::Task<> signOutNow();

  // The sentence of a failed help.
  QString helpFailureMessage() const;

  // ---- the voicemail section: a model for the screen being built, over the session's
  // voicemails, `loadVoicemailDetails`, the background call and the two voicemail changes. The
  // screen disposes it when it goes; the next one (or the window's end) deletes it.
  Q_INVOKABLE quillmarsh::VoicemailScreenModel* makeVoicemailModel();
  VoicemailScreenModel* voicemailModel() const { return voicemailModel_.data(); }
  PageStorage* pageStorage() { return &pageStorage_; }

  Q_INVOKABLE void dispose();

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void inputsChanged();
  void started();
  void sectionChanged();
  void accountChanged();
  void presenceChanged();
  void callChanged();
  void directoryContactsChanged();
  void recentCallsChanged();

 private:
  QObject* controllerObject() const;
  void setControllerObject(QObject* controller);
  QObject* externalDialObject() const;
  void setExternalDialObject(QObject* coordinator);
  QObject* avatarControllerObject() const;
  QObject* callerIdentityObject() const;

  QString sectionKey() const;
  QString cloudQueryText() const { return cloudQuery_.value_or(QString()); }
  QString title() const;
  QString subtitle() const;
  QString displayName() const;
  QString username() const;
  QString accountName() const;
  QString initials() const;
  QString userId() const;
  int unreadVoicemails() const;
  bool inCall() const;
  // The session's do-not-disturb flag (false without a session).
  bool dndEnabled() const;
  VoiceConnectionPhase connectionPhase() const;
  QString profileLabel() const;
  QString profileDotRole() const;
  bool signingOut() const { return signingOut_; }
  bool showIncomingOverlay() const;
  bool showBackgroundOverlay() const;
  QString callError() const;
  // The home section's inputs.
  QVariantList recentCallsForHome() const;

  void lifecycleChanged();
  // Announces the groups whose values differ from those last announced.
  void notify();
  struct Shown;
  Shown shown() const;
  void showSnackBar(const QString& text, bool selectable = false);
  // A change to the session's voicemails: its failure is logged under `operation` and shown, never
  // raised.
  QCoro::Task<> changeVoicemailNow(std::function<QCoro::Task<>(SessionController&)> change,
                                   QString operation);

  QPointer<SessionController> controller_;
  QPointer<ExternalDialCoordinator> externalDial_;
  QPointer<SpSnackBarHost> snackBars_;
  QString supportUrl_;
  AppLog& log_;
  AppLifecycleSource* lifecycle_ = nullptr;
  std::unique_ptr<AppLifecycleSource> ownLifecycle_;
  std::unique_ptr<CallAudioFeedback> feedback_;
  std::unique_ptr<CallNotificationService> notifications_;
  std::unique_ptr<CallController> callController_;
  bool ownsCallController_ = false;
  // Set by dispose(): besides making it run once, it refuses a start and a sign-out asked for
  // later.
  bool disposed_ = false;
  DesktopSection section_ = DesktopSection::home;
  std::optional<QString> cloudQuery_;
  bool signingOut_ = false;
  QMetaObject::Connection lifecycleConnection_;
  QMetaObject::Connection callConnection_;
  QMetaObject::Connection sessionConnection_;
  // A plain ticket answers no once this object is destroyed: after dispose() the voicemail
  // section's changes still run. A serving ticket also answers no once it is disposed: their
  // messages, the help and sign-out answers and the calls the section asks for are dropped
  // then. dispose() ends the serving life, the destructor both.
  DisposableLifetime lifetime_;
  // ---- the section screens
  PageStorage pageStorage_;
  QPointer<VoicemailScreenModel> voicemailModel_;
  // What the window was last told, group by group.
  std::unique_ptr<Shown> shown_;
};

}  // namespace quillmarsh
