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
  // Extension to presence, for the watched extensions that have information.
  virtual QMap<QString, Presence> contactPresence() const = 0;
  // How many message-summary notifications arrived; a change asks for a voicemail refresh.
  virtual int messageSummaryRevision() const = 0;

  // Each completes when the queued step has run.
  virtual QCoro::Task<> configure(VoiceCredentials credentials) = 0;
  virtual QCoro::Task<> disconnect() = 0;
  virtual QCoro::Task<> reconnect() = 0;
  // The connection supervisor's view of the machine: a given value replaces the state's;
  // `invalidate` marks the connection stale (and recovering while configured).
  virtual void updateConnectionEnvironment(bool invalidate = false,
                                           std::optional<bool> networkAvailable = std::nullopt,
                                           std::optional<bool> sleeping = std::nullopt) = 0;
  // The extensions whose presence is wanted; unusable ones are left out.
  virtual void watchPresence(const QStringList& extensions) = 0;
  // Final: releases everything; calls still up are not hung up (disconnect first).
  virtual void dispose() = 0;

  // An audio-only call; true when it was handed to the SIP stack, false with `error` set.
  // The video flag is accepted and ignored.
  virtual QCoro::Task<bool> makeCall(QString destination, QString displayName = {},
                                     bool video = false) = 0;
  // In-call controls on the active call; failures are published in `error`.
  virtual QCoro::Task<> answer() = 0;
  virtual void decline() = 0;
  virtual void hangup() = 0;
  virtual void toggleHold() = 0;
  virtual void toggleMute() = 0;
  virtual void sendDtmf(QString tones) = 0;

  // Transfers of the active call; refusals and failures are published as transferPhase failed
  // with the sentence in `transferError`. True when the REFER was confirmed and the call released.
  virtual QCoro::Task<bool> blindTransfer(QString destination) = 0;
  // Holds the primary call and dials the consult call; true when the consult call was started.
  virtual QCoro::Task<bool> startConsultTransfer(
      QString destination, std::optional<QString> displayName = std::nullopt) = 0;
  // REFERs the caller to the consulted party (Replaces); true when confirmed and both released.
  virtual QCoro::Task<bool> completeAttendedTransfer() = 0;
  // Holds the live leg and resumes the other one.
  virtual void switchTransferLeg(VoiceTransferLeg leg) = 0;
  // Ends the consult call and resumes the caller.
  virtual void cancelConsultTransfer() = 0;

  // The conference bridge legs of a three-way call (the three-way controller drives them).
  // Conference mode on and the primary call held; true when the hold was confirmed.
  virtual QCoro::Task<bool> prepareConference() = 0;
  // Places the bridge call; the bridge dialog's Call-ID once it is confirmed, or none.
  virtual QCoro::Task<std::optional<QString>> joinConferenceBridge(QString bridgeUri) = 0;
  // REFERs the original caller or the added one to the bridge (no Replaces).
  virtual QCoro::Task<ThreeWayTransferResult> referConferenceLeg(ConferenceLeg leg,
                                                                 QString bridgeUri) = 0;
  // Drops the consult leg once the added caller is in the bridge.
  virtual void releaseTransferredConsultation() = 0;
  // Drops the primary leg once the original caller is in the bridge.
  virtual void finishConferenceMerge() = 0;
  // Ends the added call and the bridge and resumes the original caller; true when confirmed.
  virtual QCoro::Task<bool> restoreConferenceOriginal() = 0;
  // Drops the bridge and keeps whichever caller is left as the one call.
  virtual void preserveConferenceSurvivor() = 0;
  // Hangs up and forgets the bridge call.
  virtual void abandonConferenceBridge() = 0;
  // Writes the conference's history record and hangs up every leg.
  virtual void endConference() = 0;
  // The bridge leg as the screens see it.
  virtual std::optional<VoiceCall> conferenceBridgeCall() const = 0;

  // Audio devices: queued one after another; a selection fails with "The selected audio device
  // is no longer available." for an id that is not listed.
  virtual QCoro::Task<> refreshAudioDevices(bool requestPermission = false) = 0;
  virtual QCoro::Task<> selectAudioInput(QString deviceId) = 0;
  virtual QCoro::Task<> selectAudioOutput(QString deviceId) = 0;

 Q_SIGNALS:
  // After every published change of `state`, `contactPresence` or `messageSummaryRevision`.
  void changed();
  // The completed-call stream: one record per finished call.
  void completedCall(quillmarsh::CompletedVoiceCall call);
  // The completed-call stream closed (dispose); no record follows.
  void completedCallsClosed();
};

}  // namespace quillmarsh
