#pragma once
// The one view of the current call that the main window and the call workspace read and drive.
// It mirrors the voice service's current call as a CallSession with the caller's identity
// applied, rings and raises the incoming-call toast, places outgoing calls with a set-up
// time-out, shows call errors for a few seconds, counts the call's duration, and carries the
// in-call controls, the transfer flow and the hook into the three-way conference.
//
//   CallController calls(feedback, identities, toasts, threeWay, voice);
//   QObject::connect(&calls, &CallController::changed, [&] { show(calls.session()); });
//   calls.startOutbound("Dana", "201", "D");   // dialing at once; the voice service follows
//   calls.pressDtmf("5");
//   co_await calls.blindTransferTo("202");
//   calls.endCall();
//   calls.dispose();
//
// The voice service is the source of truth for every call: the controller's own state covers
// only what happens before the voice service reports a call and the presentation around it.
// Views never call the voice service themselves. Every operation checks its own capability again,
// so a control pressed while it should be disabled does nothing. Everything runs on the event
// loop; ringtone, tone and toast requests are started without waiting and their failures are
// logged, never shown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QMap>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "features/softphone/domain/softphone_models.h"
#include "features/three_way/application/three_way_conference.h"
#include "features/voice/domain/voice_models.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

class AppLog;
class CallAudioFeedback;
class CallerIdentityLookup;
class CallNotificationService;
class VoiceService;
struct CallNotificationAction;

class CallController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The main window makes the call controller.")

  // Each group of properties below announces itself through its own signal, and only when one
  // of its values has changed: the one-second tick of a call moves the elapsed time alone, and
  // typing in the transfer picker moves only its search text.

  // ---- the call (empty texts and false while there is no session), with the caller's identity
  Q_PROPERTY(bool hasSession READ hasSession NOTIFY sessionChanged)
  Q_PROPERTY(QString sessionName READ sessionName NOTIFY sessionChanged)
  Q_PROPERTY(QString sessionNumber READ sessionNumber NOTIFY sessionChanged)
  Q_PROPERTY(QString sessionInitials READ sessionInitials NOTIFY sessionChanged)
  // The call's phase; NoSession while there is no session.
  Q_PROPERTY(SessionPhase sessionPhase READ sessionPhaseValue NOTIFY sessionChanged)
  // The call's direction; NoDirection while there is no session.
  Q_PROPERTY(SessionDirection sessionDirection READ sessionDirectionValue NOTIFY sessionChanged)
  Q_PROPERTY(QString sessionContext READ sessionContext NOTIFY sessionChanged)
  Q_PROPERTY(QString sessionEmail READ sessionEmail NOTIFY sessionChanged)
  Q_PROPERTY(QString sessionSource READ sessionSource NOTIFY sessionChanged)
  Q_PROPERTY(bool sessionMuted READ sessionMuted NOTIFY sessionChanged)
  Q_PROPERTY(bool sessionHeld READ sessionHeld NOTIFY sessionChanged)
  // The error on screen, "" when none.
  Q_PROPERTY(QString error READ errorText NOTIFY errorChanged)
  Q_PROPERTY(QString elapsedLabel READ elapsedLabel NOTIFY elapsedChanged)
  Q_PROPERTY(QObject* threeWay READ threeWayObject CONSTANT)
  Q_PROPERTY(QObject* callerIdentity READ callerIdentityObject CONSTANT)

  // ---- the keypad
  Q_PROPERTY(bool keypadOpen READ keypadOpen NOTIFY keypadChanged)
  Q_PROPERTY(QString dtmfDigits READ dtmfDigits NOTIFY keypadChanged)

  // ---- the transfer flow
  Q_PROPERTY(bool transferPickerOpen READ transferPickerOpen NOTIFY transferChanged)
  // The chosen transfer mode; NoTransferMode while no mode is chosen.
  Q_PROPERTY(TransferMode transferMode READ transferModeValue NOTIFY transferChanged)
  // The VoiceTransferPhase, at the same positions, and its name.
  Q_PROPERTY(TransferPhase transferPhase READ transferPhaseValue NOTIFY transferChanged)
  Q_PROPERTY(QString transferPhaseName READ transferPhaseName NOTIFY transferChanged)
  // The transfer leg the user talks to; NoTransferLeg while only one leg exists.
  Q_PROPERTY(TransferLeg activeTransferLeg READ activeTransferLegValue NOTIFY transferChanged)
  Q_PROPERTY(QString transferError READ transferErrorText NOTIFY transferChanged)
  Q_PROPERTY(QString transferTargetName READ transferTargetNameText NOTIFY transferChanged)
  Q_PROPERTY(bool hasConsultTransferSession READ hasConsultTransferSession NOTIFY transferChanged)
  Q_PROPERTY(QString consultName READ consultName NOTIFY transferChanged)
  Q_PROPERTY(QString consultNumber READ consultNumber NOTIFY transferChanged)
  Q_PROPERTY(QString consultInitials READ consultInitials NOTIFY transferChanged)
  // The transfer picker's search text, written by the picker as it changes.
  Q_PROPERTY(
      QString transferQuery READ transferQuery WRITE setTransferQuery NOTIFY transferQueryChanged)

  // ---- capabilities
  Q_PROPERTY(bool canStartCall READ canStartCall NOTIFY capabilitiesChanged)
  Q_PROPERTY(bool isWarmTransferActive READ isWarmTransferActive NOTIFY capabilitiesChanged)
  Q_PROPERTY(bool holdPending READ holdPending NOTIFY capabilitiesChanged)
  Q_PROPERTY(bool transferBusy READ transferBusy NOTIFY capabilitiesChanged)
  Q_PROPERTY(bool canControlCall READ canControlCall NOTIFY capabilitiesChanged)
  Q_PROPERTY(bool canHold READ canHold NOTIFY capabilitiesChanged)
  Q_PROPERTY(bool canTransfer READ canTransfer NOTIFY capabilitiesChanged)
  Q_PROPERTY(bool canSwitchTransferLeg READ canSwitchTransferLeg NOTIFY capabilitiesChanged)

  // ---- the conference
  Q_PROPERTY(bool isConferenceActive READ isConferenceActive NOTIFY conferenceChanged)
  Q_PROPERTY(bool canAddCall READ canAddCall NOTIFY conferenceChanged)
  Q_PROPERTY(
      bool canRetryConferenceSetup READ canRetryConferenceSetup NOTIFY conferenceChanged)

 public:
  // The views' forms of the call's enumerations; each has a value for "none".
  enum class SessionPhase { NoSession, Incoming, Dialing, Active };
  Q_ENUM(SessionPhase)
  enum class SessionDirection { NoDirection, Inbound, Outbound };
  Q_ENUM(SessionDirection)
  enum class TransferMode { NoTransferMode, Blind, Warm };
  Q_ENUM(TransferMode)
  enum class TransferLeg { NoTransferLeg, PrimaryLeg, ConsultLeg };
  Q_ENUM(TransferLeg)
  // VoiceTransferPhase's values at its positions.
  enum class TransferPhase {
    TransferIdle,
    HoldingPrimary,
    DialingConsult,
    ConsultRinging,
    ConsultConnected,
    Completing,
    TransferFailed
  };
  Q_ENUM(TransferPhase)

  static constexpr auto kCallSetupTimeout = std::chrono::seconds(15);
  static constexpr auto kErrorDisplay = std::chrono::seconds(5);
  static constexpr auto kElapsedTick = std::chrono::seconds(1);

  // Listens to the voice service, the three-way conference and the identity lookup, subscribes
  // to the toast actions, asks the toast service to initialise and shows a call that already
  // exists. None of the arguments is owned; all must outlive the controller. A null log means
  // AppLog::instance().
  CallController(CallAudioFeedback& feedback, CallerIdentityLookup& callerIdentity,
                 CallNotificationService& notifications, ThreeWayConference& threeWay,
                 VoiceService& voice, Clock& clock = Clock::system(), AppLog* log = nullptr,
                 QObject* parent = nullptr);
  ~CallController() override;

  // ---- the call's view

  // The current call with the caller's identity applied; none between calls.
  std::optional<CallSession> session() const;
  // The error on screen; otherwise, while no conference runs, the three-way conference's message.
  std::optional<QString> error() const;
  // Whether a call can start: true while there is no session and the voice service is
  // registered, connected, online, awake and not stale.
  bool canStartCall() const;
  // Returns the time since the call became active as whole minutes (not padded), ":" and two
  // digits of seconds.
  QString elapsedLabel() const;
  ThreeWayConference& threeWay() const { return threeWay_; }
  CallerIdentityLookup& callerIdentity() const { return callerIdentity_; }

  // ---- the transfer flow and the keypad

  bool transferPickerOpen() const { return transferPickerOpen_; }
  const std::optional<CallTransferMode>& transferMode() const { return transferMode_; }
  VoiceTransferPhase transferPhase() const { return transferPhase_; }
  const std::optional<VoiceTransferLeg>& activeTransferLeg() const { return activeTransferLeg_; }
  const std::optional<QString>& transferError() const { return transferError_; }
  // The name shown while a transfer completes.
  const std::optional<QString>& transferTargetName() const { return transferTargetName_; }
  bool keypadOpen() const { return keypadOpen_; }
  const QString& transferQuery() const { return transferQuery_; }
  void setTransferQuery(const QString& query);
  // The consult leg of a warm transfer with the caller's identity applied, or none.
  std::optional<CallSession> consultTransferSession() const;
  // The digits sent on the current voice call, "" when none.
  QString dtmfDigits() const;

  // ---- capabilities

  bool isConferenceActive() const;
  bool isWarmTransferActive() const;
  bool holdPending() const;
  bool transferBusy() const;
  bool canControlCall() const;
  bool canHold() const;
  bool canTransfer() const;
  bool canAddCall() const;
  bool canRetryConferenceSetup() const;
  bool canSwitchTransferLeg() const;

  // ---- placing, answering and ending

  // Does nothing for a blank number or while a call is in progress, and shows the error when the
  // voice service is not ready. Otherwise shows the dialing session at once and places the call
  // without waiting; every call is audio only.
  Q_INVOKABLE void startOutbound(const QString& name, const QString& number,
                                 const QString& initials);
  Q_INVOKABLE void answer();
  // Rejects a ringing incoming call; ends any other call.
  Q_INVOKABLE void decline();
  // Ends the call; while a conference runs, ends the conference only.
  Q_INVOKABLE void endCall();

  // ---- in-call controls

  Q_INVOKABLE void toggleHold();
  Q_INVOKABLE void toggleMute();
  Q_INVOKABLE void toggleKeypad();
  // Sends `key` on the call, adds it to the call's digits and plays its tone. Any key other than
  // exactly one of 0-9, "*" and "#" does nothing.
  Q_INVOKABLE void pressDtmf(const QString& key);
  // Plays the idle dialer's tone for `key`; does nothing during a call.
  Q_INVOKABLE void playDialTone(const QString& key);

  // ---- transfers and the conference

  // Returns the transfer picker to the choice of mode.
  Q_INVOKABLE void showTransferModes();
  void selectTransferMode(CallTransferMode mode);
  Q_INVOKABLE void toggleTransferPicker();
  // blindTransferTo transfers the call to `number` without consulting; startWarmTransfer holds
  // the caller and dials `number` as the consult call; completeWarmTransfer hands the caller to
  // the consulted party. Each completes when the voice service has answered, and a failure is
  // shown in the transfer flow.
  QCoro::Task<> blindTransferTo(QString number, std::optional<QString> name = std::nullopt);
  QCoro::Task<> startWarmTransfer(QString number, std::optional<QString> name = std::nullopt);
  QCoro::Task<> completeWarmTransfer();
  Q_INVOKABLE void switchTransferLeg();
  // Ends the consult call and resumes the caller; the picker stays open with its search text.
  Q_INVOKABLE void cancelWarmTransfer();
  // Closes the picker and starts the three-way conference; completes when it has answered.
  QCoro::Task<> addCall();

  // The views' forms of the above: Blind or Warm (other values do nothing), and the
  // asynchronous operations started without waiting (an empty name counts as none).
  Q_INVOKABLE void chooseTransferMode(quillmarsh::CallController::TransferMode mode);
  Q_INVOKABLE void requestBlindTransfer(const QString& number, const QString& name = {});
  Q_INVOKABLE void requestWarmTransfer(const QString& number, const QString& name = {});
  Q_INVOKABLE void requestWarmTransferCompletion();
  Q_INVOKABLE void requestAddCall();

  // Stops listening, dismisses a shown toast, asks the call tones and the toast service to
  // dispose themselves and stops every timer. Only the first call acts; nothing is announced
  // afterwards.
  void dispose();

 Q_SIGNALS:
  void sessionChanged();
  void errorChanged();
  void elapsedChanged();
  void keypadChanged();
  void transferChanged();
  void transferQueryChanged();
  void capabilitiesChanged();
  void conferenceChanged();
  // Emitted for C++ listeners when any group above changed, except the elapsed time (which only
  // its own signal announces, so that a running call costs its listeners nothing each second).
  void changed();

 private:
  // The QML properties' forms.
  bool hasSession() const { return session_.has_value(); }
  QString sessionName() const;
  QString sessionNumber() const;
  QString sessionInitials() const;
  SessionPhase sessionPhaseValue() const;
  SessionDirection sessionDirectionValue() const;
  QString sessionContext() const;
  QString sessionEmail() const;
  QString sessionSource() const;
  bool sessionMuted() const;
  bool sessionHeld() const;
  QString errorText() const { return error().value_or(QString()); }
  QObject* threeWayObject() const;
  QObject* callerIdentityObject() const;
  TransferMode transferModeValue() const;
  TransferPhase transferPhaseValue() const { return static_cast<TransferPhase>(transferPhase_); }
  QString transferPhaseName() const { return valueName(transferPhase_); }
  TransferLeg activeTransferLegValue() const;
  QString transferErrorText() const { return transferError_.value_or(QString()); }
  QString transferTargetNameText() const { return transferTargetName_.value_or(QString()); }
  bool hasConsultTransferSession() const { return consultTransferSession_.has_value(); }
  QString consultName() const;
  QString consultNumber() const;
  QString consultInitials() const;

  // Maps the voice service's state to the view, and maps it again for each change that the
  // mapping itself caused, until none is left or the controller is disposed.
  void voiceStateChanged();
  // One pass of the mapping: the call, its error, the transfer flow, the phase the views show,
  // the incoming alert and the elapsed time, then the views are told.
  void mapVoiceState();
  // Maps a state without a current call: a call that was reported has gone (its error is
  // shown), or the voice service refused a call it never reported (the call ends and the error
  // is shown).
  void mapNoCall(const VoiceState& state);
  // Clears the error on screen when the state has none; shows the state's error when it differs.
  void mapCallError(const VoiceState& state);
  // Takes the transfer flow from the state; returns whether a warm transfer is active.
  bool mapTransfer(const VoiceState& state);
  // The phase the views show for `call`: active while it is a leg of a warm transfer or a
  // conference, incoming while it rings towards the user, dialing while it connects or rings
  // out, and active otherwise.
  CallPhase sessionPhaseOf(const VoiceCall& call, bool warmTransfer) const;
  // Shows the toast for a newly ringing incoming call and starts the ringtone while the call is
  // incoming; otherwise takes down the toast and stops the ringtone.
  void alertIncoming(const VoiceCall& call, CallPhase phase);
  void threeWayChanged();
  void identityChanged();
  void handleNotificationAction(const CallNotificationAction& action);
  // Asks the voice service to place the call; `attempt` stands for this call attempt, and a
  // failure is shown only while it is still current.
  QCoro::Task<> placeCall(QString name, QString number, Lifetime::Ticket attempt);
  // Sends one transfer request as the newest transfer step and returns the voice service's
  // answer (false when the request threw; that failure is logged under `operation`). Returns
  // none when the controller has gone or been disposed, or a newer transfer step began while the
  // request ran.
  QCoro::Task<std::optional<bool>> requestTransfer(std::function<QCoro::Task<bool>()> request,
                                                   QString operation);
  void callSetupTimedOut();
  void startElapsedTimer(WallTime startedAt);
  void updateElapsed(WallTime startedAt);
  CallSession withIdentity(const CallSession& session) const;
  void resolveNumbers();
  void showError(const QString& error);
  void clearError();
  void stopIncomingAlert();
  // Takes down the incoming call's notification, if one is shown.
  void dismissIncomingNotification();
  void resetTimers();
  void resetTransientState();
  void clearTransferFlow(bool keepPickerOpen = false);
  // Each starts a request without waiting: a failure to start is logged under the runner's
  // name, a later failure under the request kind's.
  void runFeedback(const std::function<QCoro::Task<>()>& request);
  void runNotification(const std::function<QCoro::Task<>()>& request);
  void runResolve(const QString& number);
  void runVoice(QCoro::Task<> task, const QString& operation);
  // Announces the groups whose values differ from those last announced.
  void notify();
  struct Shown;
  Shown shown() const;

  VoiceService& voice_;
  ThreeWayConference& threeWay_;
  CallAudioFeedback& feedback_;
  CallNotificationService& notifications_;
  CallerIdentityLookup& callerIdentity_;
  Clock& clock_;
  AppLog& log_;
  QMetaObject::Connection notificationSubscription_;
  QMetaObject::Connection voiceListening_;
  QMetaObject::Connection threeWayListening_;
  QMetaObject::Connection identityListening_;

  std::optional<CallSession> session_;
  Timer elapsedTimer_;
  Timer setupTimer_;
  Timer errorTimer_;
  std::int64_t elapsedSeconds_ = 0;
  bool transferPickerOpen_ = false;
  std::optional<CallTransferMode> transferMode_;
  VoiceTransferPhase transferPhase_ = VoiceTransferPhase::idle;
  std::optional<VoiceTransferLeg> activeTransferLeg_;
  std::optional<CallSession> primaryTransferSession_;
  std::optional<CallSession> consultTransferSession_;
  std::optional<QString> transferError_;
  std::optional<QString> transferTargetName_;
  QMap<QString, QString> dtmfHistory_;
  bool keypadOpen_ = false;
  QString transferQuery_;
  std::optional<QString> activeCallId_;
  bool outboundPending_ = false;
  std::uint64_t callAttempt_ = 0;
  std::uint64_t transferGeneration_ = 0;
  std::optional<QString> notifiedCallId_;
  std::optional<QString> notifiedCallerName_;
  std::optional<QString> error_;
  bool disposed_ = false;
  // Ended by dispose(): a wait that comes back afterwards does nothing.
  Lifetime lifetime_;
  // A change that the mapping itself caused (ending a refused call makes the voice service and
  // the conference publish again) is handled once the running pass is done, never inside it.
  bool mappingVoiceState_ = false;
  bool voiceStateChangedAgain_ = false;
  // What the views were last told, group by group.
  std::unique_ptr<Shown> shown_;
};

}  // namespace quillmarsh
