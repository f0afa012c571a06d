// The voice service's object, configuration, registration and transport events, the lifecycle
// queue, reconnection, presence subscriptions, the message-summary counter and disposal.

#include "features/voice/data/corvane_voice_service.h"

#include <stdexcept>
#include <utility>

#include <QUrl>

#include <corvane/errors.h>
#include <corvane/subscriber.h>
#include <corvane/transports/web_socket.h>
#include <corvane/ua.h>

#include "core/audio/windows_audio_output.h"
#include "core/diagnostics/app_log.h"
#include "core/diagnostics/diagnostic_logger.h"
#include "core/diagnostics/windows_audio_diagnostics.h"
#include "features/voice/data/corvane_voice_service_support.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

using voice_service_detail::enumName;
using voice_service_detail::fromStd;
using voice_service_detail::toStd;

namespace {

// Returns a factory of plain facades whose stack lines go to the service's log under source sip.
SipUaVoiceServiceOptions::HelperFactory plainHelpers(AppLog& log) {
  // Holds the log by reference, so the log must outlive the factory and the facades it makes.
  return [&log](webrtc::MediaEngine& engine) {
    return std::make_unique<corvane::SIPUAHelper>(engine,
                                                  DiagnosticLogger(LogSource::sip, log).sink());
  };
}

// Runs the task and settles `outcome` with its failure (null for success) unless it is settled.
QCoro::Task<> settleWith(QCoro::Task<> task,
                         std::shared_ptr<Completer<std::exception_ptr>> outcome) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  // A result that comes after the time limit has settled the outcome is dropped.
  if (!outcome->isCompleted()) outcome->complete(failure);
}

}  // namespace

// Options left null fall back to the shared instances. Members are initialised in the order of
// their declaration, so log_ has to be declared before helperFactory_, whose default uses it.
SipUaVoiceService::SipUaVoiceService(webrtc::MediaEngine& engine, SipUaVoiceServiceOptions options)
    : engine_(engine),
      clock_(options.clock ? *options.clock : Clock::system()),
      log_(options.log ? *options.log : AppLog::instance()),
      audioDiagnostics_(options.audioDiagnostics ? *options.audioDiagnostics
                                                 : WindowsAudioDiagnostics::instance()),
      audioOutput_(options.audioOutput ? *options.audioOutput : WindowsAudioOutput::instance()),
      helperFactory_(options.helperFactory ? std::move(options.helperFactory) : plainHelpers(log_)),
      iceServers_(std::move(options.iceServers)),
      sipTlsConfiguration_(std::move(options.sipTlsConfiguration)),
      presenceSweep_(clock_) {
  for (const VoiceIceServer& server : iceServers_) {
    // Registered before a facade exists, so its log lines are already redacted.
    log_.redactor().registerSecrets({server.username, server.credential});
  }
  // The routing works through callbacks: it reads a copy of the state and publishes through
  // emitState, so its changes follow the same path as the service's own.
  audio_ = std::make_unique<VoiceAudioRouting>(
      engine_,
      VoiceAudioRoutingHost{.state = [this] { return state_; },
                            .publish = [this](const VoiceState& next) { emitState(next); },
                            .stopped = [this] { return stopped_; },
                            .disposed = [this] { return disposed_; }},
      VoiceAudioRoutingOptions{.log = &log_,
                               .diagnostics = &audioDiagnostics_,
                               .output = &audioOutput_,
                               .clock = &clock_});
  installHelper();
  audioOutput_.invalidate();
  presenceSweep_.startPeriodic(kPresenceSweep, [this] {
    // Emits only when an entry has expired, so an idle sweep does not wake listeners.
    if (presence_.expire(clock_.now())) emitState(state_);
  });
}

SipUaVoiceService::~SipUaVoiceService() {
  // Disposal runs while the lifetime is still open; only then are the tickets of waiting
  // coroutines ended.
  dispose();
  lifetime_.end();
  // Needed besides the removal in dispose(), because a replacement that was under way then may
  // since have installed a new facade with this listener.
  if (helper_) helper_->removeSipUaHelperListener(this);
}

// ---------------------------------------------------------------- publishing

void SipUaVoiceService::emitState(const VoiceState& next) {
  // Logged only when the text changes, so emitting the same state again does not repeat the line.
  // This comes before the disposal check, so late errors still reach the log.
  if (next.error && next.error != state_.error) {
    log_.write(LogSeverity::error, LogSource::sip, *next.error,
               {.operation = QStringLiteral("voice"),
                .correlationId = next.currentCall ? LogValue(next.currentCall->id) : LogValue()});
  }
  if (next.transferError && next.transferError != state_.transferError) {
    log_.write(LogSeverity::error, LogSource::sip, *next.transferError,
               {.operation = QStringLiteral("transfer")});
  }
  if (disposed_) return;
  state_ = next;
  Q_EMIT changed();
  // A reconnect put off by a call starts here, at the first emit with neither an active call nor
  // an outgoing attempt. The flag is cleared first, because the reconnect itself publishes and
  // would otherwise start another one.
  if (reconnectDeferred_ && !activeCall_ && !pendingOutboundAttempt_ && !stopped_) {
    reconnectDeferred_ = false;
    detach(reconnect(), [this](std::exception_ptr error) {
      log_.error(LogSource::sip, "corvane_voice_service.reconnect", error);
    });
  }
}

void SipUaVoiceService::warn(const QString& operation, const LogValue& error) const {
  log_.write(LogSeverity::warning, LogSource::sip, QStringLiteral("Operation failed"),
             {.operation = operation, .error = error});
}

bool SipUaVoiceService::connectionReady() const {
  return state_.isReady();
}

bool SipUaVoiceService::userAgentRegistered() const {
  return helper_ && helper_->ua() && helper_->ua()->isRegistered();
}

// ---------------------------------------------------------------- lifecycle queue

template <typename Job>
QCoro::Task<> SipUaVoiceService::enqueueLifecycle(Job job) {
  return lifecycle_.run(std::move(job));
}

QCoro::Task<> SipUaVoiceService::configure(VoiceCredentials credentials) {
  // The credentials are captured by value, since the job may run after the caller's copy is gone.
  return enqueueLifecycle([this, credentials]() { return runConfigure(credentials); });
}

QCoro::Task<> SipUaVoiceService::disconnect() {
  return enqueueLifecycle([this]() { return runDisconnect(true, false); });
}

QCoro::Task<> SipUaVoiceService::reconnect() {
  return enqueueLifecycle([this]() { return runReconnect(); });
}

// Brings the connection up for these credentials. If they match the current ones, a live call or a
// working or starting connection is left alone, and a facade that has gone down is replaced.
// Different credentials go through a full disconnect first.
QCoro::Task<> SipUaVoiceService::runConfigure(VoiceCredentials credentials) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Registered before anything below can log them.
  log_.redactor().registerSecrets({credentials.password, credentials.username, credentials.realm,
                                   credentials.displayName, credentials.webSocketUrl});
  if (credentials_ && credentials_->matches(credentials)) {
    if (activeCall_) co_return;
    if (helper_->registered() || helper_->connecting() || helper_->connected()) co_return;
    if (helperStarted_) {
      co_await core::guarded(wanted, replaceHelper(false));
    }
  } else if (credentials_) {
    co_await core::guarded(wanted, runDisconnect(true, false));
  }
  // Set after the disconnect above, which turns it on.
  stopped_ = false;
  credentials_ = credentials;
  publish({.registration = VoiceRegistrationPhase::connecting,
           .transport = VoiceTransportPhase::connecting,
           .connectionStale = false,
           .clearRegistrationError = true,
           .clearError = true});
  if (!mediaPrepared_) {
    // Set before the wait, so audio is prepared once for the service, even if that attempt fails
    // or runs out of time.
    mediaPrepared_ = true;
    co_await core::guarded(wanted, prepareMediaWithLimit());
  }
  // Without a network or during sleep only the credentials are kept; a later reconnect uses them
  // to start the facade.
  if (!disposed_ && state_.networkAvailable && !state_.sleeping) startHelper();
}

// Lets the audio setup and a timer compete; the first to finish settles the outcome. The limit
// does not cancel the setup, which runs on in the background. A failure is logged and shown but
// not thrown, so configuration goes on to connect.
QCoro::Task<> SipUaVoiceService::prepareMediaWithLimit() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Shared, because the detached setup may finish after this coroutine has returned.
  auto outcome = std::make_shared<Completer<std::exception_ptr>>();
  Timer limit(clock_);
  limit.startSingleShot(kMediaPreparationLimit, [outcome] {
    if (!outcome->isCompleted()) {
      outcome->complete(std::make_exception_ptr(
          std::runtime_error("Audio device setup did not complete within 8 s")));
    }
  });
  detach(settleWith(prepareMedia(), outcome));
  const std::exception_ptr failure = co_await outcome->future();
  // explicit: the limit's timer is stopped before the caller resumes, and only a failure goes on
  if (!wanted || !failure) co_return;
  log_.error(LogSource::webrtc, QStringLiteral("prepareMedia"), failure);
  publish({.error = QStringLiteral(
               "Audio device setup has not completed. Check your devices and microphone "
               "permission.")});
}

// Fills in the settings from credentials_, which must be set, and starts the facade.
void SipUaVoiceService::startHelper() {
  const VoiceCredentials& c = *credentials_;
  corvane::UaSettings settings;
  settings.webSocketUrl = toStd(c.webSocketUrl);
  settings.uri = "sip:" + toStd(c.username) + "@" + toStd(c.realm);
  settings.authorizationUser = toStd(c.username);
  settings.password = toStd(c.password);
  settings.realm = toStd(c.realm);
  settings.displayName = toStd(c.displayName);
  settings.userAgent = "Quillmarsh 2.0";
  settings.transportType = corvane::TransportType::WS;
  settings.register_ = true;
  settings.dtmfMode = corvane::DtmfMode::RFC2833;
  settings.sessionTimers = true;
  settings.minReconnectionInterval = 2;
  settings.maxReconnectionInterval = 30;
  settings.webSocketSettings.pingInterval = std::chrono::seconds(10);
  settings.webSocketSettings.tlsConfiguration = sipTlsConfiguration_;
  // Removes whatever the settings start with, so only the configured servers are used.
  settings.iceServers.clear();
  for (const VoiceIceServer& server : iceServers_) {
    corvane::IceServer entry{{"urls", toStd(server.url)}};
    // Empty fields are left out of the entry instead of being passed as empty text.
    if (!server.username.isEmpty()) entry["username"] = toStd(server.username);
    if (!server.credential.isEmpty()) entry["credential"] = toStd(server.credential);
    settings.iceServers.push_back(std::move(entry));
  }
  helper_->start(settings);
  helperStarted_ = true;
  // If disposal happened during the start, it saw helperStarted_ still false and stopped nothing,
  // so the facade is stopped here.
  if (disposed_) {
    stopHelper();
    helperStarted_ = false;
  }
}

void SipUaVoiceService::stopHelper() {
  // Finished closes are dropped first, so the list does not grow with each reconnect.
  std::erase_if(closing_, [](const corvane::Future<bool>& close) { return close.isCompleted(); });
  closing_.push_back(helper_->stop());
}

QCoro::Task<> SipUaVoiceService::userAgentsClosed() {
  // A copy, because stopHelper may change closing_ during a wait.
  const std::vector<corvane::Future<bool>> closing = closing_;
  for (const corvane::Future<bool>& close : closing) co_await close;
}

void SipUaVoiceService::installHelper() {
  helper_ = helperFactory_(engine_);
  helper_->addSipUaHelperListener(this);
}

// Retires the current facade and installs a fresh one that is not started. Presence and
// subscriptions belong to the old connection and are cleared with it. When asked to and still
// registered, it unregisters first, but waits only a limited time for the answer.
QCoro::Task<> SipUaVoiceService::replaceHelper(bool unregister) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  presence_.clear();
  subscribed_.clear();
  subscriptions_.clear();
  // Removed before the unregistering and the stop, so the old facade's closing events do not
  // change the state.
  helper_->removeSipUaHelperListener(this);
  if (helperStarted_) {
    if (unregister && userAgentRegistered()) {
      try {
        auto done = std::make_shared<Completer<>>();
        Timer limit(clock_);
        limit.startSingleShot(kUnregisterWait, [done] {
          if (!done->isCompleted()) done->complete();
        });
        // Held weakly, so an answer that comes after the wait is over finds nothing to complete.
        const std::weak_ptr<Completer<>> weak = done;
        helper_->unregister().then([weak](const bool&) {
          if (auto d = weak.lock(); d && !d->isCompleted()) d->complete();
        });
        co_await done->future();
        // explicit: the limit's timer is stopped before the caller resumes
        if (!wanted) co_return;
      } catch (...) {
        warn(QStringLiteral("corvane_voice_service._replaceHelper"), std::current_exception());
      }
    }
    stopHelper();
    helperStarted_ = false;
    co_await core::guarded(wanted, delay(clock_, kStopPause));
  }
  // A stopped facade is let go once its transport is down.
  std::erase_if(retired_, [](const auto& old) { return !old->connected() && !old->connecting(); });
  // The move leaves helper_ null until the next line fills it, so no wait may come between the
  // two.
  retired_.push_back(std::move(helper_));
  installHelper();
}

// Ends the calls, replaces the facade and resets the published state. With recovering set, the
// state keeps saying that the connection is stale and being recovered, and an untrusted host stays
// shown.
QCoro::Task<> SipUaVoiceService::runDisconnect(bool unregister, bool recovering) {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Set first, so the publishes below do not start a deferred reconnect and no presence is
  // subscribed meanwhile.
  stopped_ = true;
  closeAudioProbes();
  // Ended before the other calls, so its history record is written and its legs are detached as a
  // conference.
  if (conferenceMode_) endConference();
  invalidatePendingCalls();
  reconnectDeferred_ = false;
  for (const CallPtr& call : distinctLegs()) {
    // Each call has its own try, so one failed hang-up does not leave the others connected.
    try {
      call->hangup();
    } catch (...) {
      warn(QStringLiteral("corvane_voice_service._disconnect"), std::current_exception());
    }
  }
  co_await core::guarded(wanted, replaceHelper(unregister));
  forgetCallLegs();
  credentials_.reset();
  // The old facade no longer reports here, so no late event of its calls needs these ids.
  declinedCallIds_.clear();
  ignoredCallIds_.clear();
  callIds_.clear();
  detachRemoteStream();
  // A recovery keeps what the last attempt learnt of the server: it was lost, or untrusted.
  if (!recovering) wasConnected_ = false;
  publish({.registration = VoiceRegistrationPhase::idle,
           .transport = VoiceTransportPhase::idle,
           .connectionStale = recovering,
           .recovering = recovering,
           .transferPhase = VoiceTransferPhase::idle,
           .clearUntrustedHost = !recovering,
           .clearRegistrationError = true,
           .clearCurrentCall = true,
           .clearPrimaryCall = true,
           .clearConsultCall = true,
           .clearActiveTransferLeg = true,
           .clearTransferError = true,
           .clearError = true});
}

// Rebuilds the connection with the credentials already in use. It does nothing without
// credentials, without a network or during sleep, and waits for a running call to end before it
// tears anything down.
QCoro::Task<> SipUaVoiceService::runReconnect() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  if (!credentials_ || !state_.networkAvailable || state_.sleeping) co_return;
  if (activeCall_ || pendingOutboundAttempt_) {
    // emitState picks this up once the call or attempt is gone.
    reconnectDeferred_ = true;
    co_return;
  }
  reconnectDeferred_ = false;
  // Copied, because runDisconnect clears credentials_.
  const VoiceCredentials credentials = *credentials_;
  publish({.recovering = true});
  // Does not unregister first: the old connection may be dead, and waiting for its answer would
  // only delay the new one.
  co_await core::guarded(wanted, runDisconnect(false, true));
  co_await runConfigure(credentials);
}

// Records a network, sleep or staleness change without reconnecting. Recovery is announced only
// when there are credentials to recover with.
void SipUaVoiceService::updateConnectionEnvironment(bool invalidate,
                                                    std::optional<bool> networkAvailable,
                                                    std::optional<bool> sleeping) {
  VoiceState::Changes changes{.networkAvailable = networkAvailable, .sleeping = sleeping};
  if (invalidate) {
    changes.connectionStale = true;
    if (credentials_) changes.recovering = true;
  }
  publish(changes);
}

// ---------------------------------------------------------------- registration and transport

void SipUaVoiceService::registrationStateChanged(const corvane::RegistrationState& event) {
  using corvane::RegistrationStateEnum;
  const bool failed = event.state == RegistrationStateEnum::REGISTRATION_FAILED;
  const std::optional<QString> causeText =
      event.cause ? std::optional<QString>(fromStd(event.cause->toString())) : std::nullopt;
  log_.write(failed ? LogSeverity::error : LogSeverity::info, LogSource::sip,
             QStringLiteral("Registration ") + enumName(corvane::toString(event.state)),
             {.operation = QStringLiteral("registration"),
              .error = failed ? LogValue(causeText) : LogValue(),
              .essential = true});
  // Subscriptions count only while registered. Forgetting them here makes subscribePresence send
  // them again after the next registration.
  if (event.state != RegistrationStateEnum::REGISTERED) {
    presence_.clear();
    subscribed_.clear();
  }
  VoiceState::Changes changes;
  switch (event.state) {
    case RegistrationStateEnum::REGISTERED:
      changes.registration = VoiceRegistrationPhase::registered;
      // The server has just accepted this facade's registration: whatever made the connection
      // suspect before (a registration that hung, a wake, a network change), it works now, and
      // the state shows it as it is. A rebuild the supervisor still wants follows on its own.
      changes.connectionStale = false;
      changes.recovering = false;
      changes.clearRegistrationError = true;
      changes.clearError = true;
      break;
    case RegistrationStateEnum::REGISTRATION_FAILED:
      // The error and the status code are replaced together: a failure without a status code
      // leaves none behind from an earlier one.
      changes.registration = VoiceRegistrationPhase::failed;
      changes.clearRegistrationError = true;
      break;
    case RegistrationStateEnum::UNREGISTERED:
      // A failure stays visible: an unregistered event after it would otherwise hide the reason.
      changes.registration = state_.registration == VoiceRegistrationPhase::failed
                                 ? VoiceRegistrationPhase::failed
                                 : VoiceRegistrationPhase::unregistered;
      break;
    case RegistrationStateEnum::NONE:
      changes.registration = VoiceRegistrationPhase::idle;
      break;
  }
  VoiceState next = state_.copyWith(changes);
  if (failed) {
    // The user reads a sentence (the certificate's, while it is the reason); the cause's text
    // went to the log above.
    std::optional<int> status;
    if (event.cause && event.cause->status_code) {
      status = static_cast<int>(*event.cause->status_code);
    }
    next.registrationError =
        state_.untrustedHost
            ? untrustedCertificateText(*state_.untrustedHost)
            : registrationFailureText(status && *status > 0 ? status : std::nullopt);
    next.error = next.registrationError;
    next.registrationStatusCode = status;
  }
  emitState(next);
  // Runs after the emit, because it asks connectionReady(), which reads the state just stored.
  subscribePresence();
}

void SipUaVoiceService::transportStateChanged(const corvane::TransportState& event) {
  using corvane::TransportStateEnum;
  const std::optional<QString> causeText =
      event.cause ? std::optional<QString>(fromStd(event.cause->toString())) : std::nullopt;
  // The cause decides the severity, not the state: a disconnect without a cause is logged as
  // information.
  log_.write(causeText ? LogSeverity::error : LogSeverity::info, LogSource::sip,
             QStringLiteral("Transport ") + enumName(corvane::toString(event.state)),
             {.operation = QStringLiteral("transport"), .error = causeText, .essential = true});
  VoiceState::Changes changes;
  switch (event.state) {
    case TransportStateEnum::NONE:
      changes.transport = VoiceTransportPhase::idle;
      break;
    case TransportStateEnum::CONNECTING:
      changes.transport = VoiceTransportPhase::connecting;
      break;
    case TransportStateEnum::CONNECTED:
      changes.transport = VoiceTransportPhase::connected;
      changes.clearUntrustedHost = true;
      // A successful connection disproves only a certificate error, so the registration error is
      // cleared only if an untrusted host was recorded.
      if (state_.untrustedHost) changes.clearRegistrationError = true;
      break;
    case TransportStateEnum::DISCONNECTED:
      changes.transport = VoiceTransportPhase::disconnected;
      // A rejected registration keeps its phase when the transport drops, and a deliberate stop
      // sets its own phase in runDisconnect.
      if (!stopped_ && !state_.registrationRejected()) {
        changes.registration = VoiceRegistrationPhase::unregistered;
      }
      break;
  }
  // The user reads a sentence; the cause's text went to the log above.
  if (!causeText) {
    changes.clearError = true;
  } else if (event.cause->status_code == corvane::SIPUAWebSocket::kTlsHandshakeFailure) {
    const QString host = proxyHost();
    changes.untrustedHost = host;
    changes.error = untrustedCertificateText(host);
    changes.registrationError = changes.error;
  } else {
    // The wording depends on the past: a server reached before was lost, one never reached is
    // unreachable.
    changes.error = QString::fromUtf8(wasConnected_ ? kLostConnectionText : kUnreachableText);
  }
  if (event.state == TransportStateEnum::CONNECTED) wasConnected_ = true;
  publish(changes);
}

// Names the server in messages by its host alone, without port or path, and falls back to a
// general phrase when there is no usable address.
QString SipUaVoiceService::proxyHost() const {
  if (!credentials_) return QStringLiteral("the SIP proxy");
  const QString host = QUrl(credentials_->webSocketUrl).host();
  return host.isEmpty() ? QStringLiteral("the SIP proxy") : host;
}

void SipUaVoiceService::onNewMessage(const corvane::EventNewMessage&) {}

void SipUaVoiceService::onNewReinvite(const corvane::EventReInvite& event) {
  // Every re-offer is answered as audio only; the session built that answer already.
  if (event.accept) event.accept();
}

// ---------------------------------------------------------------- presence and notifications

void SipUaVoiceService::watchPresence(const QStringList& extensions) {
  // Order is kept, while repeats, empty entries and entries that would break the SIP address are
  // dropped: "101", "", "101", "10 2", "102" becomes "101", "102".
  QStringList kept;
  for (const QString& extension : extensions) {
    if (extension.isEmpty() || kept.contains(extension)) continue;
    bool usable = true;
    for (const QChar c : extension) {
      if (c.isSpace() || c == u'<' || c == u'>' || c == u'@') {
        usable = false;
        break;
      }
    }
    if (usable) kept.append(extension);
  }
  watched_ = kept;
  subscribePresence();
}

// Subscribes to the watched extensions that have no subscription yet, so it can be called after
// each registration event and each change of the list.
void SipUaVoiceService::subscribePresence() {
  if (!credentials_ || !connectionReady() || stopped_) return;
  for (const QString& extension : watched_) {
    if (subscribed_.contains(extension)) continue;
    try {
      subscriptions_[extension] =
          helper_->subscribe("sip:" + toStd(extension) + "@" + toStd(credentials_->realm));
      // Recorded only after the call succeeded, so an extension that failed is tried again next
      // time.
      subscribed_.insert(extension);
    } catch (...) {
      warn(QStringLiteral("corvane_voice_service._subscribePresence"), std::current_exception());
    }
  }
}

void SipUaVoiceService::onNewNotify(const corvane::Notify& notify) {
  if (stopped_ || !notify.request) return;
  const QString header = fromStd(notify.request->getHeader("Event").value_or(""));
  // Parameters are cut off and case is ignored: "Dialog;id=7" is read as "dialog".
  const QString event = header.section(u';', 0, 0).trimmed().toLower();
  if (event == u"message-summary") {
    // The message body is not read; the higher revision tells listeners that something about the
    // messages changed.
    ++messageSummaryRevision_;
    emitState(state_);
  } else if (event == u"dialog" && credentials_ && notify.request->body) {
    const QString subscriptionState =
        fromStd(notify.request->getHeader("Subscription-State").value_or(""));
    const QSet<QString> watched(watched_.begin(), watched_.end());
    // Emits only if the notification was accepted, so the others leave listeners alone.
    if (presence_.accept(fromStd(*notify.request->body), clock_.now(), credentials_->realm,
                         subscriptionState, watched)) {
      emitState(state_);
    }
  }
}

// ---------------------------------------------------------------- disposal

void SipUaVoiceService::dispose() {
  // Later calls return here, so the destructor may follow an explicit dispose().
  if (disposed_) return;
  // The Lifetime ends with the service, not here: a disconnect under way still clears the call
  // state, and late failures are still logged, after dispose().
  disposed_ = true;
  stopped_ = true;
  closeAudioProbes();
  // Comes before the closing signal below, so the conference's history record is still sent to
  // listeners.
  if (conferenceMode_) endConference();
  invalidatePendingCalls();
  presenceSweep_.stop();
  // Removed before the stop, so the facade's closing events do not come back into a disposed
  // service.
  helper_->removeSipUaHelperListener(this);
  if (helperStarted_) {
    stopHelper();
    helperStarted_ = false;
  }
  Q_EMIT completedCallsClosed();
  audio_->dispose();
  // Last, because the signals sent above still have to reach their receivers.
  QObject::disconnect(this, nullptr, nullptr, nullptr);
}

}  // namespace quillmarsh
