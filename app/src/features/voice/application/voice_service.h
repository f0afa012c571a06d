#pragma once
// The application's one telephony object: it registers the user's phone device, places and
// receives audio calls, and publishes everything it knows as one immutable VoiceState, replaced
// on every change and announced by `changed`. Finished calls leave it on the completed-call
// stream (`completedCall`), which the session controller writes to the call history.
//
//   VoiceService& voice = ...;
//   QObject::connect(&voice, &VoiceService::changed, [&] { show(voice.state()); });
//   co_await voice.configure(credentials);          // queued: registers the device
//   if (co_await voice.makeCall("201", "Dana")) ...  // false with state().error set
//   voice.hangup();
//   co_await voice.disconnect();                    // sign-out
//   voice.dispose();
//
// Everything runs on the event loop. `configure`, `disconnect` and `reconnect` run one after
// another in the order asked; a failure fails only its own caller.

#include <optional>

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "features/voice/application/three_way_transfer_result.h"
#include "features/voice/domain/voice_models.h"

namespace quillmarsh {

class VoiceService : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual const VoiceState& state() const = 0;
  // Returns the presence of each watched extension that has any, keyed by the extension.
  virtual QMap<QString, Presence> contactPresence() const = 0;
  // Returns how many message-summary notifications arrived; a change asks for a voicemail
  // refresh.
  virtual int messageSummaryRevision() const = 0;

  // Each of these three completes when its queued step has run.
  virtual QCoro::Task<> configure(VoiceCredentials credentials) = 0;
  virtual QCoro::Task<> disconnect() = 0;
  virtual QCoro::Task<> reconnect() = 0;
  // Takes in the connection supervisor's view of the machine: a given value replaces the
  // state's, and `invalidate` marks the connection stale (and recovering while the service is
  // configured).
  virtual void updateConnectionEnvironment(bool invalidate = false,
                                           std::optional<bool> networkAvailable = std::nullopt,
                                           std::optional<bool> sleeping = std::nullopt) = 0;
  // Sets the extensions whose presence is wanted; unusable ones are left out.
  virtual void watchPresence(const QStringList& extensions) = 0;
  // Releases everything for good. Calls still up are not hung up: disconnect first to end them.
  virtual void dispose() = 0;

  // Places an audio-only call. Answers true when the call was handed to the SIP stack, and
  // false with `error` set otherwise. The video flag is accepted and ignored.
  virtual QCoro::Task<bool> makeCall(QString destination, QString displayName = {},
                                     bool video = false) = 0;
  // In-call controls on the active call; failures are published in `error`.
  virtual QCoro::Task<> answer() = 0;
  virtual void decline() = 0;
  virtual void hangup() = 0;
  virtual void toggleHold() = 0;
  virtual void toggleMute() = 0;
  virtual void sendDtmf(QString tones) = 0;

  // Transfers the active call. Refusals and failures are published as transferPhase failed with
  // the sentence in `transferError`. Answers true when the REFER was confirmed and the call
  // released.
  virtual QCoro::Task<bool> blindTransfer(QString destination) = 0;
  // Holds the primary call and dials the consult call; answers true when the consult call was
  // started.
  virtual QCoro::Task<bool> startConsultTransfer(
      QString destination, std::optional<QString> displayName = std::nullopt) = 0;
  // REFERs the caller to the consulted party (with Replaces); answers true when the REFER was
  // confirmed and both calls were released.
  virtual QCoro::Task<bool> completeAttendedTransfer() = 0;
  // Holds the live leg and resumes the other one.
  virtual void switchTransferLeg(VoiceTransferLeg leg) = 0;
  // Ends the consult call and resumes the caller.
  virtual void cancelConsultTransfer() = 0;

  // The conference bridge legs of a three-way call, which the three-way controller drives.
  // Turns conference mode on and holds the primary call; answers true when the hold was
  // confirmed.
  virtual QCoro::Task<bool> prepareConference() = 0;
  // Places the bridge call; answers the bridge dialog's Call-ID once the dialog is confirmed, or
  // none.
  virtual QCoro::Task<std::optional<QString>> joinConferenceBridge(QString bridgeUri) = 0;
  // REFERs the original caller or the added one to the bridge (no Replaces).
  virtual QCoro::Task<ThreeWayTransferResult> referConferenceLeg(ConferenceLeg leg,
                                                                 QString bridgeUri) = 0;
  // Drops the consult leg once the added caller is in the bridge.
  virtual void releaseTransferredConsultation() = 0;
  // Drops the primary leg once the original caller is in the bridge.
  virtual void finishConferenceMerge() = 0;
  // Ends the added call and the bridge and resumes the original caller; answers true when the
  // resume was confirmed.
  virtual QCoro::Task<bool> restoreConferenceOriginal() = 0;
  // Drops the bridge and keeps whichever caller is left as the one call.
  virtual void preserveConferenceSurvivor() = 0;
  // Hangs up and forgets the bridge call.
  virtual void abandonConferenceBridge() = 0;
  // Writes the conference's history record and hangs up every leg.
  virtual void endConference() = 0;
  // Returns the bridge leg as the screens see it, if there is one.
  virtual std::optional<VoiceCall> conferenceBridgeCall() const = 0;

  // The audio device operations run one after another in the order asked. A selection fails
  // with "The selected audio device is no longer available." for an id that is not listed.
  virtual QCoro::Task<> refreshAudioDevices(bool requestPermission = false) = 0;
  virtual QCoro::Task<> selectAudioInput(QString deviceId) = 0;
  virtual QCoro::Task<> selectAudioOutput(QString deviceId) = 0;

 Q_SIGNALS:
  // Emitted after every published change of `state`, `contactPresence` or
  // `messageSummaryRevision`.
  void changed();
  // Emitted once per finished call with its record (the completed-call stream).
  void completedCall(quillmarsh::CompletedVoiceCall call);
  // Emitted when dispose() closes the completed-call stream; no record follows.
  void completedCallsClosed();
};

}  // namespace quillmarsh
