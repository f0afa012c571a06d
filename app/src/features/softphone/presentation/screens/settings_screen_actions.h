#pragma once
// What the settings screen's Your status, Calling, Audio and Support cards do: the
// do-not-disturb choice, the device, caller ID, speaker and microphone selections (with the
// takeover confirmation for a device registered elsewhere), the speaker and microphone tests,
// the refresh and the sign-out. It acts through the session controller and the local audio test,
// and reaches the screen's frame (open and saving picker, toast, snack bar) through
// SettingsScreenFrame.
//
//   // QML: one per screen, a child of the frame's SettingsScreenState, shared by the four cards
//   readonly property SettingsScreenActions actions: SettingsCards.actionsOf(screen.state)
//   actions.choose(SettingsPicker.Speaker, "spk-2")
//   actions.toggleMicrophoneTest()
//
// Audio tests never overlap: every stop raises the test generation and chains the stopped
// test's close behind the earlier ones; a start runs only once every earlier test has released
// its devices, and only when no other stop came meanwhile. A stopped test is owned by its close,
// so it outlives the screen until its devices are released; the screen's end does not wait.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <QCoro/QCoroTask>

#include "core/audio/local_audio_diagnostics.h"
#include "core/lifetime/still_current.h"
#include "features/auth/presentation/session_controller.h"
#include "features/softphone/presentation/screens/settings_card_rules.h"
#include "features/softphone/presentation/screens/settings_picker.h"
#include "quillmarsh/core/completer.h"

namespace quillmarsh {

class AppLog;

// What the cards need of the screen's frame.
class SettingsScreenFrame {
 public:
  virtual ~SettingsScreenFrame() = default;
  virtual std::optional<SettingsPicker> savingPicker() const = 0;
  virtual void setSavingPicker(std::optional<SettingsPicker> picker) = 0;
  virtual void closeOpenPicker() = 0;
  virtual void showToast(const QString& message) = 0;
  // Shows a snack bar with the failure's text.
  virtual void showError(std::exception_ptr failure) = 0;
  virtual void showErrorText(const QString& text) = 0;
};

class SettingsScreenActions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(
      QObject* controller READ controllerObject WRITE setControllerObject NOTIFY inputsChanged)
  // The frame's state object (SettingsScreenState); C++ callers use setFrame instead.
  Q_PROPERTY(QObject* frame READ frameObject WRITE setFrameObject NOTIFY inputsChanged)

  // ---- the pickers: options are [{key, title, subtitle, badge}]
  Q_PROPERTY(QVariantList deviceOptions READ deviceOptionList NOTIFY optionsChanged)
  // The selected device's key; null when no device is selected.
  Q_PROPERTY(QVariant deviceSelectedKey READ deviceSelectedKey NOTIFY optionsChanged)
  Q_PROPERTY(QVariantList callerIdOptions READ callerIdOptionList NOTIFY optionsChanged)
  Q_PROPERTY(QString callerIdSelectedKey READ callerIdSelectedKey NOTIFY optionsChanged)
  Q_PROPERTY(QVariantList speakerOptions READ speakerOptionList NOTIFY optionsChanged)
  Q_PROPERTY(QString speakerSelectedKey READ speakerSelectedKey NOTIFY optionsChanged)
  Q_PROPERTY(QVariantList microphoneOptions READ microphoneOptionList NOTIFY optionsChanged)
  Q_PROPERTY(QString microphoneSelectedKey READ microphoneSelectedKey NOTIFY optionsChanged)

  // ---- the takeover dialog
  Q_PROPERTY(bool confirmingTakeover READ confirmingTakeover NOTIFY takeoverChanged)
  Q_PROPERTY(QString takeoverTitle READ takeoverTitle NOTIFY takeoverChanged)

  // ---- the audio tests; the meter's level has a signal of its own (it moves many times a
  // second)
  Q_PROPERTY(bool testRunning READ testRunning NOTIFY testChanged)
  Q_PROPERTY(bool speakerTest READ speakerTest NOTIFY testChanged)
  Q_PROPERTY(double microphoneLevel READ microphoneLevel NOTIFY microphoneLevelChanged)

  // ---- your status and support
  Q_PROPERTY(bool dndEnabled READ dndEnabled NOTIFY statusChanged)
  Q_PROPERTY(QString apiConnectionValue READ apiConnectionValue NOTIFY statusChanged)
  Q_PROPERTY(QString apiConnectionColorRole READ apiConnectionColorRole NOTIFY statusChanged)
  Q_PROPERTY(QString registrationValue READ registrationValue NOTIFY statusChanged)
  Q_PROPERTY(QString registrationColorRole READ registrationColorRole NOTIFY statusChanged)
  Q_PROPERTY(QString sipError READ sipError NOTIFY statusChanged)
  Q_PROPERTY(QString syncMessage READ syncMessage NOTIFY statusChanged)
  Q_PROPERTY(bool syncing READ syncing NOTIFY statusChanged)

 public:
  static constexpr auto kTakeoverText =
      "This softphone is registered on another computer. Continuing may move incoming calls to "
      "this app.";
  static constexpr auto kSpeakerTestToast = "Speak to hear yourself through the selected speaker.";
  static constexpr auto kCallInProgressMessage = "Finish the current call before testing audio.";
  static constexpr auto kAudioTestFailedMessage =
      "Audio test failed. Check microphone permission and the selected devices.";
  static constexpr auto kSignOutFailedMessage =
      "Sign out could not be completed securely. Please try again.";

  explicit SettingsScreenActions(QObject* parent = nullptr);
  // The actions of a screen's frame state (its SettingsScreenState): made on the first call, a
  // child of the state, over its controller (followed when it changes) and with it as the frame.
  static SettingsScreenActions* of(QObject* state);
  // Disposes when dispose() has not run.
  ~SettingsScreenActions() override;

  SessionController* controller() const { return controller_; }
  void setController(SessionController* controller);
  // Not owned; it must outlive this object or be replaced first. With a null frame nothing is
  // marked as saving, and toasts and errors go nowhere.
  void setFrame(SettingsScreenFrame* frame);
  // The settings environment's log until set.
  void setLog(AppLog* log);

  // The options as the cards show them.
  QList<SettingsPickerOption<UserDevice>> devices() const;
  QList<SettingsPickerOption<QString>> callerIds() const;
  QList<SettingsPickerOption<QString>> speakers() const;
  QList<SettingsPickerOption<QString>> microphones() const;

  bool confirmingTakeover() const { return takeover_ != nullptr; }
  const QString& takeoverTitle() const { return takeoverTitle_; }
  bool testRunning() const { return testRunning_; }
  bool speakerTest() const { return speakerTest_; }
  double microphoneLevel() const { return microphoneLevel_; }
  int testGeneration() const { return testGeneration_; }
  // The running test; null when idle.
  LocalAudioDiagnostics* currentTest() const { return currentTest_.get(); }
  bool disposed() const { return disposed_; }

  // ---- the cards' operations (QML), started without waiting; failures are shown, never raised
  Q_INVOKABLE void setDnd(bool enabled);
  // The option of `key` in the picker's current options; nothing when there is none (and for
  // noPicker).
  Q_INVOKABLE void choose(quillmarsh::settings_picker_enum::SettingsPicker picker,
                          const QVariant& key);
  // The takeover dialog's answer: true for "Use here"; false for "Cancel" and a dismissed dialog.
  Q_INVOKABLE void answerTakeover(bool accepted);
  Q_INVOKABLE void testSpeaker();
  Q_INVOKABLE void toggleMicrophoneTest();
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void signOut();
  // The screen has gone: later results are dropped, the running test is closed (not awaited).
  Q_INVOKABLE void dispose();

  // ---- the awaitable forms
  QCoro::Task<> setDndNow(bool enabled);
  QCoro::Task<> selectDevice(SettingsPickerOption<UserDevice> option);
  // True only when the user chose "Use here".
  QCoro::Task<bool> confirmDeviceTakeover(UserDevice device);
  QCoro::Task<> setCallerId(SettingsPickerOption<QString> option);
  QCoro::Task<> setSpeaker(SettingsPickerOption<QString> option);
  QCoro::Task<> setMicrophone(SettingsPickerOption<QString> option);
  QCoro::Task<> testSpeakerNow();
  QCoro::Task<> toggleMicrophoneTestNow();
  QCoro::Task<> startAudioTest(bool playMicrophone);
  QCoro::Task<> stopAudioTest();
  QCoro::Task<> signOutNow();
  // Completes once every test stopped so far has released its devices.
  QCoro::Task<> testsReleased();

 Q_SIGNALS:
  void inputsChanged();
  void optionsChanged();
  void takeoverChanged();
  void testChanged();
  void microphoneLevelChanged();
  void statusChanged();

 private Q_SLOTS:
  void followFrameInputs();

 private:
  QObject* controllerObject() const { return controller_; }
  void setControllerObject(QObject* controller);
  QObject* frameObject() const { return frameObject_; }
  void setFrameObject(QObject* frame);
  QVariantList deviceOptionList() const;
  QVariant deviceSelectedKey() const;
  QVariantList callerIdOptionList() const;
  QString callerIdSelectedKey() const;
  QVariantList speakerOptionList() const;
  QString speakerSelectedKey() const;
  QVariantList microphoneOptionList() const;
  QString microphoneSelectedKey() const;
  bool dndEnabled() const;
  QString apiConnectionValue() const;
  QString apiConnectionColorRole() const;
  QString registrationValue() const;
  QString registrationColorRole() const;
  QString sipError() const;
  QString syncMessage() const;
  bool syncing() const;

  bool hasCurrentCall() const;
  bool pickerSaving() const;
  void stopTestDuringCall();
  // What every picker's selection does once it is chosen; `change` runs the controller's
  // operation on the controller this was called with, failing if the session has ended by then.
  QCoro::Task<> applySelection(SettingsPicker picker, QString operation, QString toast,
                               bool stopTest,
                               std::function<QCoro::Task<>(SessionController&)> change);
  AppLog& log() const;
  // Announces the groups whose values differ from the last announced ones.
  void publish();

  QPointer<SessionController> controller_;
  QMetaObject::Connection controllerConnection_;
  SettingsScreenFrame* frame_ = nullptr;
  std::unique_ptr<SettingsScreenFrame> ownedFrame_;
  QPointer<QObject> frameObject_;
  AppLog* log_ = nullptr;

  std::shared_ptr<Completer<bool>> takeover_;
  QString takeoverTitle_;

  std::shared_ptr<LocalAudioDiagnostics> currentTest_;
  std::uint64_t currentTestId_ = 0;
  std::uint64_t testIds_ = 0;
  std::shared_ptr<Completer<void>> pendingClose_;
  int testGeneration_ = 0;
  bool testRunning_ = false;
  bool speakerTest_ = false;
  double microphoneLevel_ = 0.0;
  bool disposed_ = false;
  // Ended by dispose(): a wait that comes back afterwards shows nothing.
  Lifetime lifetime_;
  QVariantList shownOptions_;
  QVariantList shownTakeover_;
  QVariantList shownTest_;
  double shownLevel_ = 0.0;
  QVariantList shownStatus_;
};

// For QML: the actions of a screen, shared by its cards.
class SettingsCards : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE quillmarsh::SettingsScreenActions* actionsOf(QObject* state) const {
    return SettingsScreenActions::of(state);
  }
};

}  // namespace quillmarsh
