#pragma once
// The voice service over the SIP user agent (corvane's facade `SIPUAHelper`): configuration and
// registration of the phone device, the lifecycle queue, reconnection, presence subscriptions
// and the message-summary counter; call legs and their history records; the in-call controls;
// blind and warm transfers (corvane_voice_service_transfers.cpp) and the conference bridge legs
// (corvane_conference.cpp).
//
//   webrtc::GstMediaEngine engine;
//   SipUaVoiceService voice(engine);                 // system clock, the one log
//   co_await voice.configure(credentials);
//
// Tests give the facade their own sockets and drive time by hand:
//
//   SipUaVoiceService voice(engine, {.clock = &fakeClock, .helperFactory = [&](auto& e) {
//     auto helper = std::make_unique<corvane::SIPUAHelper>(e);
//     helper->setSocketFactory([&](const corvane::UaSettings&) { return sockets; });
//     return helper;
//   }});
//
// The facade is replaced, never reused, whenever the service disconnects, so a late event of
// an old facade cannot reach it. Every awaited step asks its ticket of the service's Lifetime
// (taken with the transfer generation for a transfer's steps) and re-checks the attempt counter,
// the stopped flag and the legs before it acts. Everything runs on the event loop.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QMap>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <corvane/facade/call.h>
#include <corvane/facade/sip_ua_helper.h>
#include <corvane/facade/sip_ua_helper_listener.h>

#include "core/diagnostics/log_redactor.h"
#include "core/lifetime/still_current.h"
#include "features/voice/application/voice_service.h"
#include "features/voice/data/sip_presence_tracker.h"
#include "features/voice/data/voice_audio_routing.h"
#include "features/voice/domain/voice_models.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/serial_chain.h"
#include "quillmarsh/webrtc/media_engine.h"

namespace corvane {
class Subscriber;
}

namespace quillmarsh {

class AppLog;
struct SipCallTermination;
class WindowsAudioDiagnostics;
class WindowsAudioOutput;

struct SipUaVoiceServiceOptions {
  using HelperFactory =
      std::function<std::unique_ptr<corvane::SIPUAHelper>(webrtc::MediaEngine& engine)>;

  // Time and every timer of the service (presence sweep, media preparation limit, unregister
  // wait, the pause after a stop); the system clock when null.
  Clock* clock = nullptr;
  // The structured log; AppLog::instance() when null.
  AppLog* log = nullptr;
  WindowsAudioDiagnostics* audioDiagnostics = nullptr;
  WindowsAudioOutput* audioOutput = nullptr;
  // Makes each new facade; by default a plain SIPUAHelper logging through the diagnostic
  // logger of source sip.
  HelperFactory helperFactory{};
  // The ICE servers of every call (the settings' STUN and TURN servers); none asks no server.
  QList<VoiceIceServer> iceServers{};
  // The TLS configuration of each connection attempt to the SIP proxy, asked afresh every time
  // (sipTlsConfiguration of the settings reads the SIP CA file again); none uses the process's
  // default configuration.
  std::function<QSslConfiguration()> sipTlsConfiguration{};
};

class SipUaVoiceService final : public VoiceService, public corvane::SipUaHelperListener {
  Q_OBJECT

 public:
  static constexpr Micros kPresenceSweep{30'000'000};
  static constexpr Micros kMediaPreparationLimit{8'000'000};
  static constexpr Micros kUnregisterWait{2'000'000};
  static constexpr Micros kStopPause{250'000};
  static constexpr int kPresenceExpires = 900;
  // How long joining the conference bridge waits for the bridge call's confirmation.
  static constexpr Micros kBridgeConfirmationLimit{20'000'000};

  // `engine` outlives the service.
  explicit SipUaVoiceService(webrtc::MediaEngine& engine, SipUaVoiceServiceOptions options = {});
  ~SipUaVoiceService() override;

  // ---- VoiceService
  const VoiceState& state() const override { return state_; }
  QMap<QString, Presence> contactPresence() const override { return presence_.states(); }
  int messageSummaryRevision() const override { return messageSummaryRevision_; }
  QCoro::Task<> configure(VoiceCredentials credentials) override;
  QCoro::Task<> disconnect() override;
  QCoro::Task<> reconnect() override;
  void updateConnectionEnvironment(bool invalidate = false,
                                   std::optional<bool> networkAvailable = std::nullopt,
                                   std::optional<bool> sleeping = std::nullopt) override;
  void watchPresence(const QStringList& extensions) override;
  void dispose() override;
  // Completes once every user agent this service stopped has closed its transport: at once, or
  // when the stack's stop delay has let the answers to its last requests (the un-REGISTER of a
  // dispose) come in. The program's end awaits it while its event loop still runs.
  QCoro::Task<> userAgentsClosed();

  QCoro::Task<bool> makeCall(QString destination, QString displayName = {},
                             bool video = false) override;
  QCoro::Task<> answer() override;
  void decline() override;
  void hangup() override;
  void toggleHold() override;
  void toggleMute() override;
  void sendDtmf(QString tones) override;

  QCoro::Task<bool> blindTransfer(QString destination) override;
  QCoro::Task<bool> startConsultTransfer(
      QString destination, std::optional<QString> displayName = std::nullopt) override;
  QCoro::Task<bool> completeAttendedTransfer() override;
  void switchTransferLeg(VoiceTransferLeg leg) override;
  void cancelConsultTransfer() override;

  QCoro::Task<bool> prepareConference() override;
  QCoro::Task<std::optional<QString>> joinConferenceBridge(QString bridgeUri) override;
  QCoro::Task<ThreeWayTransferResult> referConferenceLeg(ConferenceLeg leg,
                                                         QString bridgeUri) override;
  void releaseTransferredConsultation() override;
  void finishConferenceMerge() override;
  QCoro::Task<bool> restoreConferenceOriginal() override;
  void preserveConferenceSurvivor() override;
  void abandonConferenceBridge() override;
  void endConference() override;
  std::optional<VoiceCall> conferenceBridgeCall() const override { return bridgeVoiceCall_; }

  QCoro::Task<> refreshAudioDevices(bool requestPermission = false) override;
  QCoro::Task<> selectAudioInput(QString deviceId) override;
  QCoro::Task<> selectAudioOutput(QString deviceId) override;

  // Returns the dial string as the SIP stack dials it: feature codes and SIP addresses as they are,
  // numbers as digits (+1 for ten digits, + for eleven beginning with 1 or a leading +) with an
  // extension as ";ext=".
  static QString normalizeDestination(const QString& destination);

  // ---- SipUaHelperListener
  void transportStateChanged(const corvane::TransportState& state) override;
  void registrationStateChanged(const corvane::RegistrationState& state) override;
  void callStateChanged(const std::shared_ptr<corvane::Call>& call,
                        const corvane::CallState& state) override;
  void onNewMessage(const corvane::EventNewMessage& message) override;
  void onNewNotify(const corvane::Notify& notify) override;
  void onNewReinvite(const corvane::EventReInvite& event) override;

  // What tests read.
  corvane::SIPUAHelper& helper() const { return *helper_; }
  VoiceAudioRouting& audioRouting() const { return *audio_; }
  bool stopped() const { return stopped_; }
  bool disposed() const { return disposed_; }

 private:
  using CallPtr = std::shared_ptr<corvane::Call>;
  // The failure channel of one outgoing attempt: every error of the attempt's work after the
  // facade took it (also one that surfaces later, from the session's media setup) comes here.
  using AttemptFailure = std::function<void(std::exception_ptr error)>;

  // The host of the credentials' SIP proxy, as the user reads it in a failure's sentence.
  QString proxyHost() const;

  // ---- publishing and lifecycle
  void emitState(const VoiceState& next);
  void publish(const VoiceState::Changes& changes) { emitState(state_.copyWith(changes)); }
  template <typename Job>
  QCoro::Task<> enqueueLifecycle(Job job);
  QCoro::Task<> runConfigure(VoiceCredentials credentials);
  QCoro::Task<> runDisconnect(bool unregister, bool recovering);
  QCoro::Task<> runReconnect();
  QCoro::Task<> replaceHelper(bool unregister);
  QCoro::Task<> prepareMediaWithLimit();
  QCoro::Task<> prepareMedia();
  void installHelper();
  void startHelper();
  bool connectionReady() const;
  bool userAgentRegistered() const;
  void subscribePresence();
  void warn(const QString& operation, const LogValue& error) const;

  // ---- calls
  QString idFor(const CallPtr& call);
  VoiceCall snapshotFor(const CallPtr& call, const QString& id, VoiceCallPhase phase,
                        const std::optional<QString>& outboundName = std::nullopt,
                        const std::optional<QString>& outboundNumber = std::nullopt) const;
  static QString initials(const QString& name);
  static std::optional<int> attemptOf(const CallPtr& call);
  bool isPendingAttempt(std::optional<int> attempt) const;
  void tryCallAction(const QString& failureText, const std::function<void()>& action);
  void hangupCall(const CallPtr& call, const QString& failureText,
                  const std::optional<corvane::GrammarMap>& options = std::nullopt);
  Json captureRequest() const;
  QCoro::Task<webrtc::MediaStreamPtr> captureMicrophone(const Json& constraints);
  corvane::GrammarMap outboundOptions(int attempt, const Json& constraints,
                                      AttemptFailure onFailure);
  QCoro::Task<bool> startOutboundSession(QString target, int attempt, AttemptFailure onFailure);
  void outboundFailed(int attempt, std::exception_ptr error);
  // Returns the attempt's failure channel. Only its first failure counts (a failed offer also
  // fails the call's own work) and sets `failed`; none reaches a destroyed service.
  AttemptFailure firstFailureOf(int attempt, std::shared_ptr<bool> failed);
  void releaseOutboundMedia(std::optional<int> attempt);
  void invalidatePendingCalls();
  // The steps of a call event: the leg's statistics probe (started for a leg's local stream,
  // closed by an end), the leg's last snapshot, the event's log line, then a live leg's change
  // or a leg's end.
  void followLegProbe(const CallPtr& call, const QString& id, const corvane::CallState& state,
                      bool ending);
  std::optional<VoiceCall> legSnapshot(const CallPtr& call) const;
  void logCallState(const QString& id, const corvane::CallState& state, bool failure) const;
  void followLegState(const CallPtr& call, const corvane::CallState& state, VoiceCall next,
                      bool consultLeg);
  void endLeg(const CallPtr& call, const corvane::CallState& state, const VoiceCall& snapshot,
              const SipCallTermination& end, bool primaryLeg);
  void bindNewCall(const CallPtr& call, const QString& id);
  void updateLegCall(const CallPtr& call, const VoiceCall& snapshot);
  // Applies a leg's stream or mute change to `next`; answers false where the change says nothing
  // of the call (a stream event without a stream, a mute change of something other than its
  // audio).
  bool applyMediaChange(const CallPtr& call, const corvane::CallState& state, VoiceCall& next);
  void finishCall(const VoiceCall& snapshot, const QString& sentence, bool failure,
                  bool rejectedLocally = false);
  void emitCompleted(const VoiceCall& snapshot, VoiceCallDisposition disposition);
  void forgetCallLegs();
  void closeAudioProbes();
  Json audioConstraints() const;
  void attachRemoteStream(const VoiceMediaStream& stream);
  void detachRemoteStream();
  // Publishes that every leg is gone: no remote audio, no call and no transfer or error is left
  // in the state.
  void publishNoCalls();
  QList<CallPtr> distinctLegs() const;

  // ---- controls
  QCoro::Task<bool> changeHold(CallPtr call, bool hold);

  // ---- transfers
  void setTransferFailure(const QString& text);
  QString targetFor(const QString& normalized) const;
  void detachTransferWork(QCoro::Task<> work, const char* operation);
  // The warm transfer's second step, once the caller is held: places the consult call to
  // `normalized` as a new attempt. Answers whether the facade took it; a failure resumes the
  // caller. `wanted` is the transfer's ticket, taken when it began.
  QCoro::Task<bool> dialConsult(QString normalized, Lifetime::Ticket wanted);
  void forgetConsultRequest();
  void bindConsultCall(const CallPtr& call, const QString& id);
  void activateTransferLeg(VoiceTransferLeg leg,
                           std::optional<VoiceTransferPhase> phase = std::nullopt);
  QCoro::Task<> switchLeg(VoiceTransferLeg leg);
  void finishTransferredCall();
  void finishConsultCall(const QString& sentence, bool failure);
  QCoro::Task<> resumePrimaryAfterConsult(std::optional<QString> failure);

  // ---- conference bridge
  void settleBridgeConfirmation(const std::optional<QString>& callId);
  void bindBridgeCall(const CallPtr& call, const QString& id);
  void bridgeStateChanged(const CallPtr& call, const corvane::CallState& state);
  void conferenceLegEnded(const CallPtr& call);
  void selectConferenceAudio();
  void detachConferenceCall(const CallPtr& call);
  // Stops the current facade and keeps its close for userAgentsClosed.
  void stopHelper();
  void recordConferenceHistory();

  webrtc::MediaEngine& engine_;
  Clock& clock_;
  AppLog& log_;
  WindowsAudioDiagnostics& audioDiagnostics_;
  WindowsAudioOutput& audioOutput_;
  SipUaVoiceServiceOptions::HelperFactory helperFactory_;
  QList<VoiceIceServer> iceServers_;
  std::function<QSslConfiguration()> sipTlsConfiguration_;
  // A transport of this account has been open since the last full disconnect: a later loss
  // reads as lost, not as unreachable.
  bool wasConnected_ = false;

  VoiceState state_ = VoiceState::initial();
  std::unique_ptr<corvane::SIPUAHelper> helper_;
  // Stopped facades, kept until their transport is down.
  std::vector<std::unique_ptr<corvane::SIPUAHelper>> retired_;
  bool helperStarted_ = false;
  // The closes of the stopped facades' user agents still running.
  std::vector<corvane::Future<bool>> closing_;
  std::optional<VoiceCredentials> credentials_;
  bool stopped_ = false;
  bool disposed_ = false;
  bool mediaPrepared_ = false;
  bool reconnectDeferred_ = false;
  SerialChain lifecycle_;
  SipPresenceTracker presence_;
  // The watched extensions, in the order given.
  QStringList watched_;
  QSet<QString> subscribed_;
  std::map<QString, std::shared_ptr<corvane::Subscriber>> subscriptions_;
  Timer presenceSweep_;
  int messageSummaryRevision_ = 0;

  // Call legs.
  CallPtr activeCall_;
  CallPtr primaryCall_;
  CallPtr consultCall_;
  CallPtr bridgeCall_;
  std::optional<VoiceCall> bridgeVoiceCall_;
  std::map<const corvane::Call*, QString> callIds_;
  QSet<QString> declinedCallIds_;
  QSet<QString> ignoredCallIds_;
  int attemptCounter_ = 0;
  std::optional<int> pendingOutboundAttempt_;
  std::optional<int> pendingConsultAttempt_;
  std::optional<int> pendingBridgeAttempt_;
  std::map<int, webrtc::MediaStreamPtr> outboundStreams_;
  std::optional<QString> outboundName_;
  std::optional<QString> outboundNumber_;
  // Transfers and the conference bridge.
  bool consultPending_ = false;
  bool consultCancelled_ = false;
  bool transferCompleting_ = false;
  std::optional<QString> consultName_;
  std::optional<QString> consultNumber_;
  int transferGeneration_ = 0;
  bool conferenceMode_ = false;
  // The primary call's snapshot when the conference was prepared: the bridge leg's name, number
  // and start, and the conference's history record.
  std::optional<VoiceCall> conferenceOriginal_;
  // The bridge's confirmation: settled with the bridge dialog's Call-ID when it is confirmed,
  // with none otherwise.
  std::shared_ptr<Completer<std::optional<QString>>> bridgeConfirmation_;

  // Hold changes.
  int holdChangesInFlight_ = 0;
  SerialChain holdChain_;

  // Device lists and choices, capture constraints, remote playback, the legs' probes.
  std::unique_ptr<VoiceAudioRouting> audio_;

  // Resumed coroutines and the attempts' failure handlers ask it whether the service still lives
  // before they touch it. Disposal does not end it: work resumed after dispose() goes on as far
  // as the stopped and disposed flags and the counters let it.
  Lifetime lifetime_;
};

}  // namespace quillmarsh
