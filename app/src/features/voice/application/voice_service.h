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
