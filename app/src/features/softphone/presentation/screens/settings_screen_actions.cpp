/*
 * Carries out what the settings cards ask for and announces what they show when it has changed. A
 * change of the controller or of a test leads to publish(), which compares each group of values
 * with its last announced copy. The void entry points start coroutines without waiting; these
 * drive the session controller and report to the frame. Audio tests share one current test, a
 * generation counter and a chain of closes, so a new test waits until the earlier ones have
 * released their devices. Since this object may be gone after a wait, lifetime tickets are
 * consulted before its members are used again.
 */
#include "features/softphone/presentation/screens/settings_screen_actions.h"

#include <utility>

#include <QMetaMethod>

#include "core/audio/local_audio_test_factory.h"
#include "core/diagnostics/app_log.h"
#include "core/network/kazoo_api.h"
#include "core/platform/live_call_guard.h"
#include "core/models/shown_value.h"
#include "features/softphone/presentation/screens/settings_environment.h"
#include "features/softphone/presentation/voice_connection_presentation.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

namespace {

// Rethrows the stored exception to learn its type. An API error and a thrown QString supply their
// own text; the empty catch-all lets other types fall through to the general description.
QString failureText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const KazooApiException& error) {
    return error.message();
  } catch (const QString& text) {
    return text;
  } catch (...) {
  }
  return QString::fromStdString(describeException(failure));
}

// The frame as the QML screen holds it: its state object, reached through its properties and
// invokable methods, so a frame that has gone simply receives nothing.
class QObjectSettingsFrame final : public SettingsScreenFrame {
 public:
  explicit QObjectSettingsFrame(QObject* state) : state_(state) {}

  std::optional<SettingsPicker> savingPicker() const override { return picker("savingPicker"); }
  void setSavingPicker(std::optional<SettingsPicker> picker) override {
    // The property has no optional, so none is written as noPicker.
    if (state_) state_->setProperty("savingPicker", QVariant::fromValue(pickerOrNoPicker(picker)));
  }
  void closeOpenPicker() override {
    if (!state_) return;
    if (const auto open = picker("openPicker")) {
      // The type is written with its full namespace because the call by name matches arguments by
      // type name, and the short alias is a different name.
      QMetaObject::invokeMethod(state_, "togglePicker",
                                Q_ARG(quillmarsh::settings_picker_enum::SettingsPicker, *open));
    }
  }
  void showToast(const QString& message) override {
    if (state_) QMetaObject::invokeMethod(state_, "showToast", Q_ARG(QString, message));
  }
  void showError(std::exception_ptr failure) override { showErrorText(failureText(failure)); }
  void showErrorText(const QString& text) override {
    if (state_) QMetaObject::invokeMethod(state_, "showErrorText", Q_ARG(QString, text));
  }

 private:
  // None also for a state without that property, or with one of another type.
  std::optional<SettingsPicker> picker(const char* name) const {
    if (!state_) return std::nullopt;
    const QVariant value = state_->property(name);
    if (value.metaType() != QMetaType::fromType<SettingsPicker>()) return std::nullopt;
    return pickerOrNone(value.value<SettingsPicker>());
  }

  // Becomes null by itself when the state object is destroyed, which is what the tests above rely
  // on.
  QPointer<QObject> state_;
};

template <typename T>
QVariantList optionList(const QList<SettingsPickerOption<T>>& options) {
  QVariantList list;
  list.reserve(options.size());
  for (const auto& option : options) list.append(SettingsCardRules::optionMap(option));
  return list;
}

template <typename T>
std::optional<SettingsPickerOption<T>> optionByKey(const QList<SettingsPickerOption<T>>& options,
                                                   const QString& key) {
  for (const auto& option : options)
    if (option.key == key) return option;
  return std::nullopt;
}

// Closes `test` (when there is one) after `previous` has completed, then completes `next`. The
// test is owned here until its devices are released.
QCoro::Task<> closeAfter(std::shared_ptr<Completer<void>> previous,
                         std::shared_ptr<LocalAudioDiagnostics> test,
                         std::shared_ptr<Completer<void>> next) {
  // Each close waits for the one before it, so when `next` completes, this test and the earlier
  // ones in the chain have closed.
  if (previous) co_await previous->future();
  if (test) co_await test->close();
  next->complete();
}

}  // namespace

// Begins with a close that is already complete, so the first stop, or a call of testsReleased(),
// finds something to await and does not block on it.
SettingsScreenActions::SettingsScreenActions(QObject* parent) : QObject(parent) {
  pendingClose_ = std::make_shared<Completer<void>>();
  pendingClose_->complete();
}

// Covers an owner that did not call dispose() itself; a second call returns at once.
SettingsScreenActions::~SettingsScreenActions() {
  dispose();
}

void SettingsScreenActions::setController(SessionController* controller) {
  if (controller_ == controller) return;
  // The old controller is let go first, or its later changes would still stop tests and publish
  // here.
  QObject::disconnect(controllerConnection_);
  controller_ = controller;
  if (controller_ && !disposed_) {
    controllerConnection_ = connect(controller_, &SessionController::changed, this, [this] {
      // Stopped first, so the publish that follows already shows the test as ended.
      stopTestDuringCall();
      publish();
    });
  }
  Q_EMIT inputsChanged();
  publish();
}

// Callers need not know what changed: all groups are computed again, but only those that differ
// from their last announced values emit. If just the microphone level moved,
// microphoneLevelChanged is emitted and the other four signals stay silent.
void SettingsScreenActions::publish() {
  announceGroup(this, shownOptions_,
                QVariantList{deviceOptionList(), deviceSelectedKey(), callerIdOptionList(),
                             callerIdSelectedKey(), speakerOptionList(), speakerSelectedKey(),
                             microphoneOptionList(), microphoneSelectedKey()},
                &SettingsScreenActions::optionsChanged);
  announceGroup(this, shownTakeover_, QVariantList{confirmingTakeover(), takeoverTitle()},
                &SettingsScreenActions::takeoverChanged);
  announceGroup(this, shownTest_, QVariantList{testRunning(), speakerTest()},
                &SettingsScreenActions::testChanged);
  announceGroup(this, shownLevel_, microphoneLevel(),
                &SettingsScreenActions::microphoneLevelChanged);
  announceGroup(this, shownStatus_,
                QVariantList{dndEnabled(), apiConnectionValue(), apiConnectionColorRole(),
                             registrationValue(), registrationColorRole(), sipError(),
                             syncMessage(), syncing()},
                &SettingsScreenActions::statusChanged);
}

void SettingsScreenActions::setControllerObject(QObject* controller) {
  // An object of another type casts to null and so leaves the actions without a controller.
  setController(qobject_cast<SessionController*>(controller));
}

void SettingsScreenActions::setFrame(SettingsScreenFrame* frame) {
  // The wrapper of an earlier frame object goes, while the frame given here stays the caller's.
  // With frameObject_ cleared, followFrameInputs() no longer reads a controller from anywhere.
  ownedFrame_.reset();
  frameObject_ = nullptr;
  frame_ = frame;
  Q_EMIT inputsChanged();
}

void SettingsScreenActions::setFrameObject(QObject* frame) {
  // Null passes even when frameObject_ is null already, because a frame given through setFrame()
  // has to be cleared as well.
  if (frameObject_ == frame && frame) return;
  ownedFrame_ = frame ? std::make_unique<QObjectSettingsFrame>(frame) : nullptr;
  frameObject_ = frame;
  // Pointed anew after the assignment above has deleted the previous wrapper.
  frame_ = ownedFrame_.get();
  Q_EMIT inputsChanged();
}

void SettingsScreenActions::setLog(AppLog* log) {
  log_ = log;
}

AppLog& SettingsScreenActions::log() const {
  // Looked up at each call, so an environment installed after construction still counts.
  return log_ ? *log_ : SettingsEnvironment::current().logOrDefault();
}

// Gives each state object one set of actions: the first call makes it as a child, which the state
// then owns, and later calls find that child. The search takes direct children only, so the
// actions of a nested object are not mistaken for this state's.
SettingsScreenActions* SettingsScreenActions::of(QObject* state) {
  if (!state) return nullptr;
  if (auto* made = state->findChild<SettingsScreenActions*>(QString(), Qt::FindDirectChildrenOnly))
    return made;
  auto* actions = new SettingsScreenActions(state);
  actions->setFrameObject(state);
  // Reads the controller once now, since the signal connected below reports only later changes.
  actions->followFrameInputs();
  // Looked up by name because the state is known here only as a QObject. Without such a signal the
  // controller read above simply stays in use.
  const int changed = state->metaObject()->indexOfSignal("inputsChanged()");
  if (changed >= 0) {
    QObject::connect(
        state, state->metaObject()->method(changed), actions,
        actions->metaObject()->method(actions->metaObject()->indexOfSlot("followFrameInputs()")));
  }
  return actions;
}

void SettingsScreenActions::followFrameInputs() {
  // Does nothing for a frame set as a plain C++ object, whose controller comes through
  // setController().
  if (frameObject_) setControllerObject(frameObject_->property("controller").value<QObject*>());
}

// ---- what the cards show

QList<SettingsPickerOption<UserDevice>> SettingsScreenActions::devices() const {
  return controller_ ? SettingsCardRules::deviceOptions(controller_->devices())
                     : QList<SettingsPickerOption<UserDevice>>{};
}

QList<SettingsPickerOption<QString>> SettingsScreenActions::callerIds() const {
  // Without a controller the list still holds its "Default" row, and the audio lists below keep
  // "System default"; only the device list is empty then.
  return SettingsCardRules::callerIdOptions(controller_ ? controller_->session() : std::nullopt);
}

QList<SettingsPickerOption<QString>> SettingsScreenActions::speakers() const {
  return SettingsCardRules::audioOptions(
      controller_ ? controller_->voiceState().audioOutputs : QList<VoiceAudioDevice>{},
      SettingsAudioDirection::speaker);
}

QList<SettingsPickerOption<QString>> SettingsScreenActions::microphones() const {
  return SettingsCardRules::audioOptions(
      controller_ ? controller_->voiceState().audioInputs : QList<VoiceAudioDevice>{},
      SettingsAudioDirection::microphone);
}

QVariantList SettingsScreenActions::deviceOptionList() const {
  return optionList(devices());
}

QVariant SettingsScreenActions::deviceSelectedKey() const {
  if (!controller_) return {};
  const auto key = SettingsCardRules::selectedDeviceKey(controller_->devices());
  // An invalid value stands for no selected device, which keeps it apart from a device whose id is
  // an empty string.
  return key ? QVariant(*key) : QVariant();
}

QVariantList SettingsScreenActions::callerIdOptionList() const {
  return optionList(callerIds());
}

QString SettingsScreenActions::callerIdSelectedKey() const {
  return SettingsCardRules::selectedCallerIdKey(controller_ ? controller_->session()
                                                            : std::nullopt);
}

QVariantList SettingsScreenActions::speakerOptionList() const {
  return optionList(speakers());
}

QString SettingsScreenActions::speakerSelectedKey() const {
  // Without a controller the system id matches the single row that speakers() gives in that case.
  return controller_ ? controller_->speakerId() : QString::fromLatin1(kSystemAudioDeviceId);
}

QVariantList SettingsScreenActions::microphoneOptionList() const {
  return optionList(microphones());
}

QString SettingsScreenActions::microphoneSelectedKey() const {
  return controller_ ? controller_->microphoneId() : QString::fromLatin1(kSystemAudioDeviceId);
}

bool SettingsScreenActions::dndEnabled() const {
  return controller_ && controller_->session() && controller_->session()->dndEnabled;
}

QString SettingsScreenActions::apiConnectionValue() const {
  if (!controller_) return SettingsCardRules::apiConnectionValue(false, std::nullopt, std::nullopt);
  return SettingsCardRules::apiConnectionValue(
      controller_->isSyncing(), controller_->lastSyncedAt(), controller_->syncMessage());
}

QString SettingsScreenActions::apiConnectionColorRole() const {
  return SettingsCardRules::apiConnectionColorRole(controller_ ? controller_->syncMessage()
                                                               : std::nullopt);
}

QString SettingsScreenActions::registrationValue() const {
  return SettingsCardRules::registrationValue(controller_ ? controller_->voiceConnectionPhase()
                                                          : VoiceConnectionPhase::notConfigured);
}

QString SettingsScreenActions::registrationColorRole() const {
  return VoiceConnectionPresentation::colorRole(controller_ ? controller_->voiceConnectionPhase()
                                                            : VoiceConnectionPhase::notConfigured);
}

QString SettingsScreenActions::sipError() const {
  return controller_ ? controller_->sipError().value_or(QString()) : QString();
}

QString SettingsScreenActions::syncMessage() const {
  return controller_ ? controller_->syncMessage().value_or(QString()) : QString();
}

bool SettingsScreenActions::syncing() const {
  return controller_ && controller_->isSyncing();
}

bool SettingsScreenActions::hasCurrentCall() const {
  return controller_ && controller_->voiceState().currentCall.has_value();
}

bool SettingsScreenActions::pickerSaving() const {
  // Without a frame nothing counts as being saved.
  return frame_ && frame_->savingPicker().has_value();
}

// ---- the operations QML starts

void SettingsScreenActions::setDnd(bool enabled) {
  detach(setDndNow(enabled));
}

void SettingsScreenActions::choose(SettingsPicker picker, const QVariant& key) {
  // The text is looked up in the options as they stand now, so a key whose row has vanished since
  // the view was drawn starts nothing. For the caller ID an empty text is a real choice: it is the
  // key of "Default".
  const QString text = key.toString();
  switch (picker) {
    case SettingsPicker::device:
      if (auto option = optionByKey(devices(), text)) detach(selectDevice(std::move(*option)));
      return;
    case SettingsPicker::callerId:
      if (auto option = optionByKey(callerIds(), text)) detach(setCallerId(std::move(*option)));
      return;
    case SettingsPicker::speaker:
      if (auto option = optionByKey(speakers(), text)) detach(setSpeaker(std::move(*option)));
      return;
    case SettingsPicker::microphone:
      if (auto option = optionByKey(microphones(), text)) detach(setMicrophone(std::move(*option)));
      return;
    case SettingsPicker::noPicker:
      return;
  }
}

void SettingsScreenActions::answerTakeover(bool accepted) {
  if (!takeover_) return;
  // Taken out of the member before publishing and completing, so a second answer finds no
  // question, and the selection that resumes may ask a new one.
  auto answer = std::move(takeover_);
  takeoverTitle_.clear();
  publish();
  answer->complete(accepted);
}

void SettingsScreenActions::testSpeaker() {
  detach(testSpeakerNow());
}

void SettingsScreenActions::toggleMicrophoneTest() {
  detach(toggleMicrophoneTestNow());
}

void SettingsScreenActions::refresh() {
  // A request during a running refresh is dropped, not queued.
  if (controller_ && !controller_->isSyncing()) detach(controller_->synchronize());
}

void SettingsScreenActions::signOut() {
  // Signing out ends a call in progress: the run's guard asks first.
  const QPointer<SettingsScreenActions> self = this;
  // The guard may run this later, when the screen has gone, so it holds a weak pointer and checks
  // for disposal again.
  auto proceed = [self] {
    if (self && !self->disposed_) detach(self->signOutNow());
  };
  if (LiveCallGuard* guard = LiveCallGuard::installed()) {
    guard->request(LiveCallGuard::Ending::signOut, std::move(proceed));
  } else {
    // With no guard installed there is nobody to ask, and signing out starts at once.
    proceed();
  }
}

void SettingsScreenActions::dispose() {
  if (disposed_) return;
  // Set before the rest: stopAudioTest() then publishes nothing, and startAudioTest() refuses to
  // begin.
  disposed_ = true;
  // Ended before the takeover question is completed, so the selection that this resumes finds its
  // ticket void and stops.
  lifetime_.end();
  QObject::disconnect(controllerConnection_);
  // A dialog left open counts as declined.
  if (takeover_) std::exchange(takeover_, nullptr)->complete(false);
  // The close runs on after this object has gone; it owns the test.
  if (currentTest_) detach(stopAudioTest());
}

// ---- your status

QCoro::Task<> SettingsScreenActions::setDndNow(bool enabled) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Controller and log are copied into the coroutine, because after the wait this object may no
  // longer exist to supply them.
  QPointer<SessionController> controller = controller_;
  AppLog* log = &this->log();
  if (!controller) co_return;
  std::exception_ptr failure;
  try {
    QCoro::Task<> change = controller->setDnd(enabled);
    co_await std::move(change);
  } catch (...) {
    failure = std::current_exception();
  }
  // Success needs no report: the value shown is read from the controller's session.
  if (!failure) co_return;
  log->error(LogSource::settings, QStringLiteral("settings_screen._setDnd"), failure);
  // explicit: reached after a failure, which is logged whatever the ticket says
  if (!wanted) co_return;
  // The frame is a member, so it is touched only once the ticket has shown that this object is
  // still current.
  if (frame_) frame_->showError(failure);
}

// ---- the selections

QCoro::Task<bool> SettingsScreenActions::confirmDeviceTakeover(UserDevice device) {
  // One question stands at a time: a newer one answers the older with no, which ends the selection
  // waiting on it.
  if (takeover_) std::exchange(takeover_, nullptr)->complete(false);
  // Shared with this coroutine, so the completer survives when the answer moves it out of
  // takeover_.
  auto answer = std::make_shared<Completer<bool>>();
  takeover_ = answer;
  takeoverTitle_ = QStringLiteral("Use ") + device.name + QStringLiteral(" here?");
  publish();
  const bool accepted = co_await answer->future();
  co_return accepted;
}

QCoro::Task<> SettingsScreenActions::selectDevice(SettingsPickerOption<UserDevice> option) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  bool allowTakeover = false;
  // Only a device in use elsewhere needs consent. One that is already selected here goes on
  // without a question and with allowTakeover false.
  if (option.value.isInUse && !option.value.isSelected) {
    QCoro::Task<bool> asking = confirmDeviceTakeover(option.value);
    const bool accepted = co_await std::move(asking);
    // explicit: a takeover the user declines ends the selection too
    if (!wanted || !accepted) co_return;
    allowTakeover = true;
  }
  UserDevice device = option.value;
  // Named, not temporaries of the await: g++ 12 destroys those twice.
  std::function<QCoro::Task<>(SessionController&)> change =
      [device, allowTakeover](SessionController& controller) {
        return controller.selectDevice(device, allowTakeover);
      };
  QCoro::Task<> applying =
      applySelection(SettingsPicker::device, QStringLiteral("settings_screen._selectDevice"),
                     QStringLiteral("Device: ") + option.title, false, std::move(change));
  co_await std::move(applying);
}

QCoro::Task<> SettingsScreenActions::setCallerId(SettingsPickerOption<QString> option) {
  // The "Default" option carries an empty number, and that is what the controller receives for it.
  // The copy is captured by value because the change may run after a wait.
  QString number = option.value;
  std::function<QCoro::Task<>(SessionController&)> change =
      [number](SessionController& controller) { return controller.setCallerId(number); };
  QCoro::Task<> applying =
      applySelection(SettingsPicker::callerId, QStringLiteral("settings_screen._setCallerId"),
                     QStringLiteral("Caller ID: ") + option.title, false, std::move(change));
  co_await std::move(applying);
}

QCoro::Task<> SettingsScreenActions::setSpeaker(SettingsPickerOption<QString> option) {
  QString id = option.value;
  std::function<QCoro::Task<>(SessionController&)> change = [id](SessionController& controller) {
    return controller.setSpeaker(id);
  };
  // The true asks for a running test to be stopped first, so the test has released its devices
  // before the controller switches; the microphone does the same.
  QCoro::Task<> applying =
      applySelection(SettingsPicker::speaker, QStringLiteral("settings_screen._setSpeaker"),
                     QStringLiteral("Speaker: ") + option.title, true, std::move(change));
  co_await std::move(applying);
}

QCoro::Task<> SettingsScreenActions::setMicrophone(SettingsPickerOption<QString> option) {
  QString id = option.value;
  std::function<QCoro::Task<>(SessionController&)> change = [id](SessionController& controller) {
    return controller.setMicrophone(id);
  };
  QCoro::Task<> applying =
      applySelection(SettingsPicker::microphone, QStringLiteral("settings_screen._setMicrophone"),
                     QStringLiteral("Microphone: ") + option.title, true, std::move(change));
  co_await std::move(applying);
}

// The common path of the four pickers: mark the picker as saving, stop a test if asked, run the
// change, report, and clear the mark. The arguments are taken by value because the coroutine goes
// on using them after its waits.
QCoro::Task<> SettingsScreenActions::applySelection(
    SettingsPicker picker, QString operation, QString toast, bool stopTest,
    std::function<QCoro::Task<>(SessionController&)> change) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Held apart from this object: the change runs on after the test has stopped, whether or not
  // this object is still there.
  QPointer<SessionController> controller = controller_;
  AppLog* log = &this->log();
  // Set before the first wait, so that startAudioTest() refuses to begin while the choice is being
  // applied.
  if (frame_) frame_->setSavingPicker(picker);
  std::exception_ptr failure;
  try {
    if (stopTest) {
      QCoro::Task<> stopping = stopAudioTest();
      co_await std::move(stopping);
    }
    // Thrown inside the try, so a session that ended during the stop is logged and shown like a
    // change that failed.
    if (!controller) throw std::runtime_error("the session has ended");
    QCoro::Task<> changing = change(*controller);
    // The success branch below uses frame_ without a check of its own and so depends on this
    // guarded wait; the failure branch tests the ticket itself.
    co_await core::guarded(wanted, std::move(changing));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    if (frame_) {
      frame_->closeOpenPicker();
      frame_->showToast(toast);
    }
  } else {
    // Logged through the pointer copied above, before the ticket is asked, so the failure is
    // recorded even when this object has gone.
    log->error(LogSource::settings, operation, failure);
    if (wanted && frame_) frame_->showError(failure);
  }
  // Done last and after either outcome, so a failed choice frees the pickers too.
  if (wanted && frame_) frame_->setSavingPicker(std::nullopt);
}

// ---- the audio tests

QCoro::Task<> SettingsScreenActions::testSpeakerNow() {
  // Only a speaker test is stopped by this button. During a microphone test speakerTest_ is false,
  // so the start below replaces that test with a speaker test.
  if (speakerTest_) {
    QCoro::Task<> stopping = stopAudioTest();
    co_await std::move(stopping);
    co_return;
  }
  QCoro::Task<> starting = startAudioTest(true);
  co_await std::move(starting);
}

QCoro::Task<> SettingsScreenActions::toggleMicrophoneTestNow() {
  // True for either kind of test, so this button also ends a speaker test instead of starting a
  // second one.
  if (testRunning_) {
    QCoro::Task<> stopping = stopAudioTest();
    co_await std::move(stopping);
    co_return;
  }
  QCoro::Task<> starting = startAudioTest(false);
  co_await std::move(starting);
}

// Starts a test in stages: refuse if busy, wait for earlier tests to close, make the new one,
// register it, then open it. Each wait is followed by a check, since another start, a stop or a
// call may have come in between.
QCoro::Task<> SettingsScreenActions::startAudioTest(bool playMicrophone) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  if (disposed_ || pickerSaving()) co_return;
  if (hasCurrentCall()) {
    if (frame_) frame_->showErrorText(QString::fromLatin1(kCallInProgressMessage));
    co_return;
  }
  // The stop raises the generation before it first waits: what stands now is this start's.
  QCoro::Task<> stopping = stopAudioTest();
  // If the generation was 4, the stop has made it 5 and the ticket stands for 5. A second press
  // during the wait makes it 6, and this start gives up at the check below.
  const Lifetime::Ticket thisStart = lifetime_.ticket(testGeneration_);
  co_await std::move(stopping);
  // explicit: also refused when a call began meanwhile
  if (!thisStart || hasCurrentCall()) co_return;

  AppLog* log = &this->log();
  std::shared_ptr<LocalAudioDiagnostics> test;
  std::exception_ptr failure;
  try {
    test = LocalAudioTestFactory::make();
  } catch (...) {
    failure = std::current_exception();
  }
  // Nothing has been registered at this point, so there is no test to close, only the failure to
  // log and show.
  if (failure) {
    log->write(LogSeverity::warning, LogSource::settings, QStringLiteral("Operation failed"),
               {.operation = QStringLiteral("settings_screen._startAudioTest"), .error = failure});
    if (frame_) frame_->showErrorText(QString::fromLatin1(kAudioTestFailedMessage));
    co_return;
  }

  // Ids count up, so the callbacks of an earlier test can be told from those of this one; a stop
  // sets the current id to 0, which no longer matches either.
  const std::uint64_t id = ++testIds_;
  currentTest_ = test;
  currentTestId_ = id;
  // Answers no once this object has gone or been disposed, or another test has begun.
  const Lifetime::Ticket thisTest = lifetime_.ticket(currentTestId_);
  testRunning_ = true;
  speakerTest_ = playMicrophone;
  microphoneLevel_ = 0.0;
  // Shown as running before the devices are opened, so the button can already stop a test that is
  // still starting.
  publish();
  if (playMicrophone && frame_) frame_->showToast(QString::fromLatin1(kSpeakerTestToast));

  // The callbacks may come after this object has gone: the test lives until its close ends.
  LocalAudioTestOptions options;
  options.microphoneId = controller_ ? controller_->microphoneId().toStdString() : "system";
  options.speakerId = controller_ ? controller_->speakerId().toStdString() : "system";
  options.playMicrophone = playMicrophone;
  options.onLevel = [this, thisTest](double level) {
    if (!thisTest) return;
    microphoneLevel_ = level;
    // Announces the level alone, which spares rebuilding the option lists for each new reading.
    announceGroup(this, shownLevel_, level, &SettingsScreenActions::microphoneLevelChanged);
  };
  options.onError = [this, thisTest, log](std::exception_ptr error) {
    // Logged before the check, through the captured pointer, so an error from a test that has been
    // replaced still reaches the log.
    log->error(LogSource::audio, QStringLiteral("microphoneTest"), error);
    if (!thisTest) return;
    if (frame_) frame_->showErrorText(QString::fromLatin1(kAudioTestFailedMessage));
    detach(stopAudioTest());
  };
  options.onTimeout = [this, thisTest] {
    // A timeout ends the test as a press of the button would, without a message.
    if (!thisTest) return;
    detach(stopAudioTest());
  };

  try {
    QCoro::Task<> running = test->start(std::move(options));
    co_await std::move(running);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  log->write(LogSeverity::warning, LogSource::settings, QStringLiteral("Operation failed"),
             {.operation = QStringLiteral("settings_screen._startAudioTest"), .error = failure});
  // explicit: reached after a failure, which is logged whatever the ticket says
  if (!thisTest) co_return;
  // The failed test is still the current one and has to be closed. Had another replaced it, the
  // check above would have returned and left the newer test running.
  QCoro::Task<> stoppingAfterFailure = stopAudioTest();
  co_await std::move(stoppingAfterFailure);
  // explicit: the test held here is let go before whoever awaits this resumes
  if (!wanted) co_return;
  // Guarded by `wanted` and not by `thisTest`, because the stop just above has set the current id
  // to 0 and so made `thisTest` void.
  if (frame_) frame_->showErrorText(QString::fromLatin1(kAudioTestFailedMessage));
}

// Resets what is shown, queues the close of the current test and completes when that close and the
// earlier ones are done. Without a current test it still waits for closes under way, which is what
// a new start needs.
QCoro::Task<> SettingsScreenActions::stopAudioTest() {
  // Raised before anything is awaited, so a start that is still waiting finds itself outdated even
  // if there was no test to stop.
  ++testGeneration_;
  // Emptied in the same step, so a second stop finds no test and each one is closed once.
  std::shared_ptr<LocalAudioDiagnostics> test = std::exchange(currentTest_, nullptr);
  currentTestId_ = 0;
  // Publishes only if a test was being shown, and after disposal not at all.
  if (!disposed_ && (testRunning_ || speakerTest_ || microphoneLevel_ != 0.0)) {
    testRunning_ = false;
    speakerTest_ = false;
    microphoneLevel_ = 0.0;
    publish();
  }
  auto previous = pendingClose_;
  auto next = std::make_shared<Completer<void>>();
  // Replaced before the close begins, so that a stop arriving meanwhile queues behind this one.
  pendingClose_ = next;
  // Runs detached with its own share of the test, so the close goes on even if nobody waits for
  // this stop any more.
  detach(closeAfter(std::move(previous), std::move(test), next));
  co_await next->future();
}

QCoro::Task<> SettingsScreenActions::testsReleased() {
  // A copy, because a later stop replaces the member during the wait. The closes queued up to now
  // are awaited, later ones are not.
  auto pending = pendingClose_;
  co_await pending->future();
}

void SettingsScreenActions::stopTestDuringCall() {
  // Also without a running test: the raised generation drops a start still waiting.
  if (hasCurrentCall()) detach(stopAudioTest());
}

// ---- support

QCoro::Task<> SettingsScreenActions::signOutNow() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Copied before the wait, like the log below, since signing out may take this screen away before
  // the call returns.
  QPointer<SessionController> controller = controller_;
  AppLog* log = &this->log();
  if (!controller) co_return;
  std::exception_ptr failure;
  try {
    QCoro::Task<> signingOut = controller->signOut();
    co_await std::move(signingOut);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  log->write(LogSeverity::warning, LogSource::settings, QStringLiteral("Operation failed"),
             {.operation = QStringLiteral("settings_screen._signOut"), .error = failure});
  // explicit: reached after a failure, which is logged whatever the ticket says
  if (!wanted) co_return;
  // Shows a fixed sentence instead of the failure's own text, which goes to the log only.
  if (frame_) frame_->showErrorText(QString::fromLatin1(kSignOutFailedMessage));
}

}  // namespace quillmarsh
