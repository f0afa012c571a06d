/*
 * Holds the settings screen's own state and passes its user actions on to the session controller.
 * Setting a controller connects its change signal to publish(), which reads the profile and
 * appearance values again and hands them to announceGroup with the values shown before. Picker and
 * toast changes are kept here and announced by their own signals. The two coroutines, for the
 * version and the appearance change, take a lifetime ticket before they wait, because the object
 * may be destroyed before they resume.
 */
#include "features/softphone/presentation/screens/settings_screen_state.h"

#include <stdexcept>

#include "core/diagnostics/app_log.h"
#include "core/network/kazoo_api.h"
#include "core/models/shown_value.h"
#include "features/softphone/presentation/screens/settings_environment.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

SettingsScreenState::SettingsScreenState(QObject* parent)
    : QObject(parent),
      clock_(SettingsEnvironment::current().clockOrSystem()),
      log_(SettingsEnvironment::current().logOrDefault()),
      toastTimer_(clock_) {}

// Ending the lifetime first marks the tickets held by waiting coroutines as out of date before the
// members they would touch are destroyed.
SettingsScreenState::~SettingsScreenState() {
  lifetime_.end();
  toastTimer_.stop();
  QObject::disconnect(controllerConnection_);
}

void SettingsScreenState::setController(SessionController* controller) {
  if (controller_ == controller) return;
  QObject::disconnect(controllerConnection_);
  controller_ = controller;
  if (controller_) {
    controllerConnection_ =
        connect(controller_, &SessionController::changed, this, &SettingsScreenState::publish);
  }
  Q_EMIT inputsChanged();
  // The new controller's values can differ from the shown ones without it having signalled a
  // change, so they are compared at once. With a null controller the initials fall back to "?" and
  // the appearance to auto_.
  publish();
}

void SettingsScreenState::publish() {
  announceGroup(this, shownProfile_,
                QVariantList{QVariant::fromValue(avatarControllerObject()), initials()},
                &SettingsScreenState::profileChanged);
  announceGroup(this, shownAppearance_, appearanceIndex(), &SettingsScreenState::appearanceChanged);
}

void SettingsScreenState::setControllerObject(QObject* controller) {
  setController(qobject_cast<SessionController*>(controller));
}

void SettingsScreenState::setSnackBars(SpSnackBarHost* host) {
  if (snackBars_ == host) return;
  snackBars_ = host;
  Q_EMIT inputsChanged();
}

void SettingsScreenState::componentComplete() {
  if (versionStarted_) return;
  versionStarted_ = true;
  detach(loadVersion());
}

QCoro::Task<> SettingsScreenState::loadVersion() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // AppVersion::load never fails; its "unavailable" label stands for a version it cannot read.
  AppVersion version = co_await core::guarded(wanted, SettingsEnvironment::current().version());
  version_ = version;
  Q_EMIT versionChanged();
}

QString SettingsScreenState::footer() const {
  return QString::fromUtf8(kFooterPrefix) +
         (version_ ? version_->label() : QString::fromUtf8(kLoadingVersion));
}

void SettingsScreenState::setSavingPicker(std::optional<SettingsPicker> picker) {
  if (savingPicker_ == picker) return;
  savingPicker_ = picker;
  Q_EMIT pickersChanged();
}

void SettingsScreenState::togglePicker(SettingsPicker picker) {
  const std::optional<SettingsPicker> chosen = pickerOrNone(picker);
  if (!chosen) return;
  // With Device open, toggling Device leaves none open, while toggling Speaker replaces Device
  // with Speaker.
  openPicker_ = openPicker_ == chosen ? std::nullopt : chosen;
  Q_EMIT pickersChanged();
}

void SettingsScreenState::showToast(const QString& message) {
  // Without this stop, a toast shown 1,000 ms after another would be cleared by the first one's
  // timer at 2,400 ms instead of staying until 3,400 ms.
  toastTimer_.stop();
  toast_ = message;
  ++toastSerial_;
  Q_EMIT toastChanged();
  toastTimer_.startSingleShot(std::chrono::milliseconds(kToastMs), [this] {
    toast_.clear();
    Q_EMIT toastChanged();
  });
}

// Rethrows the stored failure so that the handlers can sort it by type; the first match wins, so
// the catch-all must stay last. A null failure gives an empty text.
QString SettingsScreenState::failureText(std::exception_ptr failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const KazooApiException& error) {
    return error.message();
  } catch (const QString& text) {
    return text;
  } catch (const std::exception& error) {
    return QString::fromUtf8(error.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

void SettingsScreenState::showError(std::exception_ptr failure) {
  showErrorText(failureText(failure));
}

void SettingsScreenState::showErrorText(const QString& text) {
  if (snackBars_) snackBars_->show(text);
}

void SettingsScreenState::setAppearance(int appearance) {
  // The number comes from QML unchecked, so one outside the range is dropped before the cast to
  // the enum.
  if (appearance < int(AppAppearance::auto_) || appearance > int(AppAppearance::dark)) return;
  detach(setAppearanceNow(AppAppearance(appearance)));
}

QCoro::Task<> SettingsScreenState::setAppearanceNow(AppAppearance appearance) {
  QPointer<SessionController> controller = controller_;
  if (!controller) co_return;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Taken before the wait so that a failure can still be logged after this object has gone, when
  // log_ can no longer be read.
  AppLog& log = log_;
  std::exception_ptr failure;
  try {
    co_await controller->setAppearance(appearance);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  log.error(LogSource::settings, QStringLiteral("settings_screen._setAppearance"), failure);
  // The ticket is tested before any member is used, so a failure that arrives after destruction is
  // logged but not shown.
  if (wanted) showError(failure);
}

QObject* SettingsScreenState::avatarControllerObject() const {
  return controller_ ? &controller_->avatarController() : nullptr;
}

QString SettingsScreenState::initials() const {
  if (!controller_ || !controller_->session()) return QStringLiteral("?");
  const QString initials = controller_->session()->initials();
  return initials.isEmpty() ? QStringLiteral("?") : initials;
}

int SettingsScreenState::appearanceIndex() const {
  return controller_ ? int(controller_->appearance()) : int(AppAppearance::auto_);
}

}  // namespace quillmarsh
