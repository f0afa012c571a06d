#pragma once
// The state behind the settings screen (SettingsScreen.qml): which picker is open and which one is
// applying a choice, the confirmation toast and its timer, the version in the footer, the
// appearance change, and the error snack bar. What the cards show is read afresh from the
// session controller at every change it announces, and announced when it differs.
//
//   SettingsScreenState {
//       id: state
//       controller: session         // the SessionController
//       snackBars: snackBarHost     // the main window's
//   }
//   state.togglePicker(SettingsPicker.Device)
//   state.showToast("Speaker updated")
//
// The version is loaded once, when the object is complete. Toasts and snack bars stop with the
// object: nothing is shown after it has gone.

#include <exception>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QVariantList>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "core/platform/app_version.h"
#include "core/widgets/sp_snack_bar_host.h"
#include "features/auth/presentation/session_controller.h"
#include "features/avatars/application/avatar_controller.h"
#include "features/softphone/presentation/screens/settings_picker.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

// AppAppearance as QML reads it: AppAppearance.Dark.
namespace app_appearance_qml {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(quillmarsh::app_appearance_enum)
QML_NAMED_ELEMENT(AppAppearance)
}  // namespace app_appearance_qml

class AppLog;

class SettingsScreenState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(
      QObject* controller READ controllerObject WRITE setControllerObject NOTIFY inputsChanged)
  Q_PROPERTY(
      quillmarsh::SpSnackBarHost* snackBars READ snackBars WRITE setSnackBars NOTIFY inputsChanged)
  // The picker whose list is open, and the one applying a choice; NoPicker for none.
  Q_PROPERTY(quillmarsh::settings_picker_enum::SettingsPicker openPicker READ openPickerValue NOTIFY
                 pickersChanged)
  Q_PROPERTY(quillmarsh::settings_picker_enum::SettingsPicker savingPicker READ savingPickerValue
                 WRITE setSavingPickerValue NOTIFY pickersChanged)
  // The toast's message; empty while none is shown.
  Q_PROPERTY(QString toast READ toast NOTIFY toastChanged)
  // Raised by every toast shown, also of the same message, so a view can tell a restart.
  Q_PROPERTY(int toastSerial READ toastSerial NOTIFY toastChanged)
  Q_PROPERTY(QString footer READ footer NOTIFY versionChanged)
  Q_PROPERTY(bool versionLoaded READ versionLoaded NOTIFY versionChanged)
  // ---- what the frame's cards read of the controller
  Q_PROPERTY(QObject* avatarController READ avatarControllerObject NOTIFY profileChanged)
  Q_PROPERTY(QString initials READ initials NOTIFY profileChanged)
  Q_PROPERTY(quillmarsh::app_appearance_enum::AppAppearance appearance READ appearance NOTIFY
                 appearanceChanged)

 public:
  // The pickers by their names here too: SettingsScreenState::Speaker.
  using enum settings_picker_enum::SettingsPicker;

  static constexpr int kToastMs = 2400;
  static constexpr auto kFooterPrefix = "Quillmarsh · ";
  static constexpr auto kLoadingVersion = "Loading version…";

  explicit SettingsScreenState(QObject* parent = nullptr);
  ~SettingsScreenState() override;

  SessionController* controller() const { return controller_; }
  void setController(SessionController* controller);
  SpSnackBarHost* snackBars() const { return snackBars_; }
  void setSnackBars(SpSnackBarHost* host);

  std::optional<SettingsPicker> openPicker() const { return openPicker_; }
  std::optional<SettingsPicker> savingPicker() const { return savingPicker_; }
  void setSavingPicker(std::optional<SettingsPicker> picker);
  const QString& toast() const { return toast_; }
  int toastSerial() const { return toastSerial_; }
  QString footer() const;
  bool versionLoaded() const { return version_.has_value(); }

  // Opens the picker, or closes it when it is the open one; opening one closes any other.
  // Nothing for noPicker.
  Q_INVOKABLE void togglePicker(quillmarsh::settings_picker_enum::SettingsPicker picker);
  // Shows the toast (replacing any) for 2,400 ms on the environment's clock.
  Q_INVOKABLE void showToast(const QString& message);
  // Shows a snack bar with the failure's text: a KazooApiException's message, a text as it is, else
  // the failure's own description.
  void showError(std::exception_ptr failure);
  Q_INVOKABLE void showErrorText(const QString& text);
  // Started without waiting; a failure is logged and shown, never raised.
  Q_INVOKABLE void setAppearance(int appearance);
  QCoro::Task<> setAppearanceNow(AppAppearance appearance);

  // The text shown for a failure.
  static QString failureText(std::exception_ptr failure);

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void inputsChanged();
  void pickersChanged();
  void toastChanged();
  void versionChanged();
  void profileChanged();
  void appearanceChanged();

 private:
  QObject* controllerObject() const { return controller_; }
  void setControllerObject(QObject* controller);
  SettingsPicker openPickerValue() const { return pickerOrNoPicker(openPicker_); }
  SettingsPicker savingPickerValue() const { return pickerOrNoPicker(savingPicker_); }
  void setSavingPickerValue(SettingsPicker picker) { setSavingPicker(pickerOrNone(picker)); }
  QObject* avatarControllerObject() const;
  QString initials() const;
  int appearanceIndex() const;
  AppAppearance appearance() const { return AppAppearance(appearanceIndex()); }
  QCoro::Task<> loadVersion();
  // Announces the controller's groups whose values differ from the last announced ones.
  void publish();

  QPointer<SessionController> controller_;
  QPointer<SpSnackBarHost> snackBars_;
  QMetaObject::Connection controllerConnection_;
  Clock& clock_;
  AppLog& log_;
  std::optional<SettingsPicker> openPicker_;
  std::optional<SettingsPicker> savingPicker_;
  QString toast_;
  int toastSerial_ = 0;
  Timer toastTimer_;
  std::optional<AppVersion> version_;
  bool versionStarted_ = false;
  Lifetime lifetime_;
  QVariantList shownProfile_;
  int shownAppearance_ = -1;
};

}  // namespace quillmarsh
