/*
 * Runs the life of a user session: it restores or creates one, keeps its data and voice connection
 * current, and takes everything down at sign-out or dispose(). A session that starts is handed to
 * the contact, avatar and queue collaborators, subscribed to the cached lists, then given a voice
 * configuration and a refresh in the background. Refreshes and account changes share one queue,
 * and voice configurations have another. Coroutines take a lifetime ticket before they wait and
 * ask it, often with sessionMatches(), before they write members; raising generation_ outdates the
 * tickets that hold it. State changes are announced through notify().
 */
#include "features/auth/presentation/session_controller.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include <QSet>
#include <QStringList>

#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/network/kazoo_api.h"
#include "features/auth/data/app_data_repository.h"
#include "features/avatars/application/avatar_controller.h"
#include "features/contacts/application/caller_identity_resolver.h"
#include "features/contacts/application/cloud_contacts_controller.h"
#include "features/queue/application/queue_session_manager.h"
#include "features/three_way/application/three_way_conference.h"
#include "features/voice/application/voice_connection_supervisor.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

namespace {

const QString kOperationFailed = QStringLiteral("Operation failed");
const QString kSystemDevice = QString::fromLatin1(kSystemAudioDeviceId);

// The sentence a failure carries for the user: the platform's or the queue's own message, else
// the exception's text.
QString failureText(std::exception_ptr error) {
  // The pointer must hold an exception, since rethrowing a null exception_ptr is undefined.
  // Handlers are tried from top to bottom, so the two types that carry their own message have to
  // stay above std::exception.
  try {
    std::rethrow_exception(error);
  } catch (const KazooApiException& failure) {
    return failure.message();
  } catch (const QueueStateError& failure) {
    return failure.message();
  } catch (const std::exception& failure) {
    return QString::fromUtf8(failure.what());
  } catch (...) {
    // Reached for a thrown value that does not derive from std::exception and so has no what() to
    // read.
    return QString::fromStdString(describeException(error));
  }
}

// A URL needs brackets around an IPv6 host, or its colons could not be told from the one before
// the port. So a::1 becomes [a::1], while a host already in brackets or without a colon is
// returned as it is.
QString webSocketHost(const QString& host) {
  if (host.contains(u':') && !host.startsWith(u'[')) return u'[' + host + u']';
  return host;
}

}  // namespace

// Takes the proxy host and port alone from the settings; the clock, log and diagnostics stay
// unset, so the constructor falls back to the shared ones.
SessionControllerOptions sessionControllerOptions(const AppSettings& settings) {
  SessionControllerOptions options;
  options.sipProxyHost = settings.sipProxyHost;
  options.sipProxyPort = settings.sipProxyPort;
  return options;
}

// The collaborators are kept by reference, so they must outlive the controller. syncTimer_ is
// built from clock_, and members are initialised in the order of their declaration, so clock_ has
// to stay declared before it.
SessionController::SessionController(SessionRepository& repository,
                                     AvatarController& avatarController,
                                     CloudContactsController& cloudContacts,
                                     DesktopPowerEventSource& powerEvents,
                                     NetworkChangeStream networkChanges, QueueAgentSession& queue,
                                     ThreeWayConference& threeWay, VoiceService& voiceService,
                                     SessionControllerOptions options, QObject* parent)
    : QObject(parent),
      repository_(repository),
      avatarController_(avatarController),
      cloudContacts_(cloudContacts),
      powerEvents_(powerEvents),
      queue_(queue),
      threeWay_(threeWay),
      voiceService_(voiceService),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : Clock::system()),
      log_(options_.log ? *options_.log : AppLog::instance()),
      diagnostics_(options_.diagnostics ? *options_.diagnostics : AppDiagnostics::instance()),
      syncTimer_(clock_) {
  // Needs the clock, the log and the cloud contacts, and is made before the connections below
  // because the first of them listens to it.
  callerIdentity_ = std::make_unique<CallerIdentityResolver>(&cloudContacts_, &clock_, &log_);

  connections_.push_back(
      connect(callerIdentity_.get(), &CallerIdentityMatcher::changed, this, [this] { notify(); }));
  connections_.push_back(
      connect(&cloudContacts_, &CloudContactsController::changed, this, [this] { notify(); }));
  // The queue, voice and power connections have handles of their own, so that dispose() can cut
  // each one just before it disposes of the object behind it.
  queueConnection_ = connect(&queue_, &QueueAgentSession::changed, this, [this] { notify(); });
  voiceConnection_ =
      connect(&voiceService_, &VoiceService::changed, this, [this] { voiceStateChanged(); });

  completedCallConnection_ =
      connect(&voiceService_, &VoiceService::completedCall, this,
              [this](const CompletedVoiceCall& call) { completedVoiceCall(call); });

  // Held by pointer because dispose() resets it while the controller still exists; that is why its
  // users test it for null first.
  connectionSupervisor_ = std::make_unique<VoiceConnectionSupervisor>(
      voiceService_, networkChanges,
      VoiceConnectionSupervisorOptions{.clock = &clock_, .log = &log_});

  powerEventConnection_ =
      connect(&powerEvents_, &DesktopPowerEventSource::events, this,
              [this](DesktopPowerEvent event) { desktopPowerEventChanged(event); });
  // Takes the first snapshot once everything it reads is in place, so the first notify() announces
  // only the groups that have changed since construction.
  shown_ = shownNow();
}

// Ends all tickets, including those that outlive dispose(). A coroutine that is still waiting
// learns from its ticket that the controller has gone and must not touch a member afterwards.
SessionController::~SessionController() {
  lifetime_.end();
}

// ---- derived state

bool SessionController::isSipRegistered() const {
  return voiceService_.state().isReady();
}

const VoiceState& SessionController::voiceState() const {
  return voiceService_.state();
}

// A failure of the voice setup or of saving a call, kept in voiceError_, hides the registration
// error of the voice service until it is reset.
std::optional<QString> SessionController::sipError() const {
  if (voiceError_) return voiceError_;
  return voiceService_.state().registrationError;
}

// Presence and preferences are merged in at each call and never written to contacts_, which keeps
// the list as the repository delivered it. Presence is looked up by extension, preferences by
// contact id, and an extension without an entry reads as unknown.
QList<Contact> SessionController::contacts() const {
  const QMap<QString, Presence> presence = voiceService_.contactPresence();
  QList<Contact> out;
  out.reserve(contacts_.size());
  for (const Contact& stored : contacts_) {
    Contact contact = stored;
    contact.presence = presence.value(contact.extension, Presence::unknown);
    const ContactPreference preference = cloudContacts_.companyPreference(contact.id);
    contact.isFavorite = preference.favorite;
    contact.isHidden = preference.hidden;
    out.append(std::move(contact));
  }
  return out;
}

// The stored calls keep their saved names; the name shown is worked out at each call. A contact
// that becomes known later therefore renames old entries as soon as changed() makes the view read
// the list again.
QList<RecentCall> SessionController::recentCalls() const {
  QList<RecentCall> out;
  out.reserve(recentCalls_.size());
  for (const RecentCall& stored : recentCalls_) {
    const CallerIdentity identity = callerIdentity_->display(stored.number, stored.name);
    RecentCall call = stored;
    call.name = identity.name;
    call.initials = identity.initials();
    // Without a company name the call keeps the context it was stored with.
    if (!identity.companyName.isEmpty()) call.context = identity.companyName;
    out.append(std::move(call));
  }
  return out;
}

int SessionController::unreadVoicemailCount() const {
  return int(std::count_if(voicemails_.begin(), voicemails_.end(),
                           [](const VoicemailMessage& message) { return message.isUnread(); }));
}

VoiceConnectionPhase SessionController::voiceConnectionPhase() const {
  return voiceService_.state().connectionPhase();
}

const QueueState& SessionController::queueState() const {
  return queue_.state();
}

// The wait doubles with each failed refresh in a row: 0 failures give the plain interval, 1 gives
// twice and 2 gives four times as long, as far as kSyncDoublings and kLongestSyncInterval let it
// grow. Clamping the count first also keeps the shift small however long the failures go on.
Micros SessionController::nextSyncDelay() const {
  const int doublings = std::clamp(syncFailures_, 0, kSyncDoublings);
  return std::min(kSyncInterval * (1 << doublings), kLongestSyncInterval);
}

// ---- helpers

void SessionController::notify() {
  // Collaborators may still report changes while they are being shut down; after dispose() none of
  // that reaches a listener.
  if (disposed_) return;
  announceGroups();
  Q_EMIT changed();
}

// Collects the values that the group signals depend on. A field added here also needs its
// comparison in announceGroups(), or its changes are announced by changed() alone.
SessionController::Shown SessionController::shownNow() const {
  return Shown{.status = status_,
               .appearance = appearance_,
               .speakerId = speakerId_,
               .microphoneId = microphoneId_,
               .isSyncing = isSyncing_,
               .syncMessage = syncMessage_,
               .sipError = sipError(),
               .isSipRegistered = isSipRegistered(),
               .voiceConnectionPhase = voiceConnectionPhase(),
               .unreadVoicemailCount = unreadVoicemailCount()};
}

void SessionController::announceGroups() {
  // The snapshot is replaced before a signal goes out, so a slot that leads back into notify() is
  // compared with the new values and not with the old ones.
  const Shown was = std::exchange(shown_, shownNow());
  const Shown& now = shown_;
  if (now.status != was.status) Q_EMIT statusChanged();
  if (now.appearance != was.appearance) Q_EMIT appearanceChanged();
  if (now.speakerId != was.speakerId || now.microphoneId != was.microphoneId) {
    Q_EMIT audioDevicesChanged();
  }
  if (now.isSyncing != was.isSyncing || now.syncMessage != was.syncMessage) Q_EMIT syncChanged();
  if (now.sipError != was.sipError || now.isSipRegistered != was.isSipRegistered ||
      now.voiceConnectionPhase != was.voiceConnectionPhase) {
    Q_EMIT voiceChanged();
  }
  if (now.unreadVoicemailCount != was.unreadVoicemailCount) Q_EMIT voicemailsChanged();
}

// Compares the two ids and not the whole session, because refreshes and account changes replace
// session_ with an updated copy. Work begun with the earlier copy still counts as long as the
// account and the user are the same. During a sign-out nothing matches, even though session_ is
// still set.
bool SessionController::sessionMatches(const UserSession& session) const {
  return status_ == SessionStatus::signedIn && !signingOut() &&
         session_ && session_->accountId == session.accountId &&
         session_->userId == session.userId;
}

// Called before the session is put to use, so that the log's redactor knows these values before
// later steps can write them in a log line.
void SessionController::registerSessionSecrets(const UserSession& session) {
  log_.redactor().registerSecrets({session.accountId, session.userId, session.username,
                                   session.accountName, session.displayName()});
}

// For work that nobody awaits. The failure handler captures the log and not the controller, since
// the task may fail after the controller has been destroyed.
void SessionController::startDetached(QCoro::Task<> task, const QString& operation) {
  AppLog* log = &log_;
  detach(std::move(task), [log, operation](std::exception_ptr error) {
    log->error(LogSource::auth, operation, error);
  });
}

// ---- start-up

QCoro::Task<> SessionController::initialize() {
  // A serving ticket ends at dispose(), so reads that finish after that change nothing.
  const Lifetime::Ticket wanted = lifetime_.servingTicket();
  // The four reads run together; the first failure is reported once all have ended.
  auto restoring = repository_.restoreSession();
  auto loadingAppearance = repository_.loadAppearance();
  auto loadingPreferences = repository_.loadAudioDevicePreferences();
  auto loadingRemembered = repository_.loadRememberedLogin();
  std::exception_ptr failure;
  std::optional<UserSession> restored;
  AppAppearance appearance = AppAppearance::auto_;
  AudioDevicePreferences preferences;
  std::optional<RememberedLoginIdentity> remembered;
  try {
    restored = co_await std::move(restoring);
  } catch (...) {
    // Later failures are dropped in favour of the first, and the remaining reads are still
    // awaited, so none is left running when the method throws.
    if (!failure) failure = std::current_exception();
  }
  try {
    appearance = co_await std::move(loadingAppearance);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  try {
    preferences = co_await std::move(loadingPreferences);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  try {
    remembered = co_await std::move(loadingRemembered);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // Thrown before a member is written: when one read fails, the results of the other three are not
  // applied either.
  if (failure) std::rethrow_exception(failure);
  // explicit: after four reads awaited together, whose first failure is thrown whatever the
  // ticket says
  if (!wanted) co_return;

  appearance_ = appearance;
  rememberedLogin_ = std::move(remembered);
  speakerId_ = preferences.speakerId;
  microphoneId_ = preferences.microphoneId;

  // No stored session is a normal start. The appearance, the audio devices and the remembered
  // login are already in place for the sign-in screen.
  if (!restored) {
    status_ = SessionStatus::signedOut;
    notify();
    co_return;
  }
  const UserSession session = *restored;
  registerSessionSecrets(session);
  session_ = session;
  cloudContacts_.setSession(session);
  avatarController_.setSession(session);
  // Has to come before the two detached tasks below: synchronize() returns at once in any other
  // state, and a voice configuration step finds no matching session.
  status_ = SessionStatus::signedIn;
  listenToCachedData(session.accountId);
  queue_.start(session.accountId, session.userId);
  notify();
  startDetached(scheduleVoiceConfiguration(session),
                QStringLiteral("session_controller.initialize"));
  startDetached(synchronize(), QStringLiteral("session_controller.initialize"));
}

// ---- sign-in

void SessionController::applySignedInSession(const UserSession& session) {
  // Set before the subscriptions and the status, so that whoever reacts to signedIn already finds
  // the session in place.
  session_ = session;
  cloudContacts_.setSession(session);
  avatarController_.setSession(session);
  listenToCachedData(session.accountId);
  queue_.start(session.accountId, session.userId);
  status_ = SessionStatus::signedIn;
  notify();
}

QCoro::Task<> SessionController::signIn(LoginCredentials credentials, bool rememberMe) {
  // The rollback of a failed sign-in runs to its end once begun, disposed or not.
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Two tickets with different ends: this one also goes stale at dispose(), while the one above
  // stays good until the controller is destroyed.
  const Lifetime::Ticket stillServing = lifetime_.servingTicket();
  diagnostics_.record(DiagnosticEvent::authentication, {.result = DiagnosticResult::started});
  status_ = SessionStatus::signingIn;
  syncMessage_.reset();
  notify();

  std::exception_ptr failure;
  bool repositorySignedIn = false;
  std::optional<UserSession> signedIn;
  try {
    auto signingIn = repository_.signIn(credentials, rememberMe);
    signedIn = co_await std::move(signingIn);
    // Set ahead of the steps that can still throw. From here on a failure has a stored session to
    // undo, whereas a rejected login has none.
    repositorySignedIn = true;
    // explicit: a sign-in cut short fails for its caller and is not rolled back
    if (!stillServing) throw SessionStateError();
    // The names are remembered trimmed, though the repository received them as typed. Signing in
    // without the option also forgets the login remembered earlier.
    if (rememberMe) {
      rememberedLogin_ = RememberedLoginIdentity{credentials.username.trimmed(),
                                                 credentials.accountName.trimmed()};
    } else {
      rememberedLogin_.reset();
    }
    diagnostics_.record(DiagnosticEvent::authentication, {.result = DiagnosticResult::succeeded});
    registerSessionSecrets(*signedIn);
    applySignedInSession(*signedIn);
  } catch (...) {
    // Kept for later because co_await is not allowed inside a handler, and the rollback has to
    // wait.
    failure = std::current_exception();
  }

  if (!failure) {
    // Detached, so the caller's sign-in completes without waiting for the voice connection or the
    // first refresh; their failures go to the log and do not undo the sign-in.
    startDetached(scheduleVoiceConfiguration(*signedIn),
                  QStringLiteral("session_controller.signIn"));
    startDetached(synchronize(), QStringLiteral("session_controller.signIn"));
    co_return;
  }
  // A sign-in cut short by dispose() or by the controller's destruction leaves nothing of the
  // controller to undo.
  if (!stillServing) std::rethrow_exception(failure);

  log_.write(LogSeverity::warning, LogSource::auth, kOperationFailed,
             {.operation = QStringLiteral("session_controller.signIn"), .error = failure});
  // A failure after the repository's sign-in must not leave the session behind in the
  // controller, its collaborators or the store.
  if (repositorySignedIn) {
    auto rollback = rollbackSignIn();
    co_await std::move(rollback);
    // explicit: the sign-in's own failure is thrown to its caller whatever the ticket says
    if (!wanted) std::rethrow_exception(failure);
  }
  diagnostics_.record(DiagnosticEvent::authentication, {.result = DiagnosticResult::failed});
  status_ = SessionStatus::signedOut;
  notify();
  std::rethrow_exception(failure);
}

// Undoes applySignedInSession() and the repository's sign-in. It leaves status_ alone, because
// signIn() sets signedOut and notifies once this has ended.
QCoro::Task<> SessionController::rollbackSignIn() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Outdates the tickets that hold the generation, so queued steps and late answers of the
  // abandoned session are dropped.
  ++generation_;
  syncTimer_.stop();
  syncOperation_.forget();
  // refresh() compares its ticket with this number, so a run still in progress does not arm the
  // timer again after it was stopped above.
  ++syncRun_;
  session_.reset();
  cloudContacts_.setSession(std::nullopt);
  avatarController_.setSession(std::nullopt);
  callerIdentity_->setLocalContacts({});
  queue_.stop();
  auto cancelling = cancelSubscriptions();
  co_await core::guarded(wanted, std::move(cancelling));
  // The lists are emptied after the subscriptions are cancelled, so that their callbacks do not
  // fill them again.
  contacts_.clear();
  devices_.clear();
  voicemails_.clear();
  recentCalls_.clear();
  voicemailDetailLoads_.clear();
  repository_.invalidateAuthentication();
  try {
    auto signingOut = repository_.signOut();
    co_await std::move(signingOut);
  } catch (...) {
    // A failure here is logged and goes no further, so that signIn() throws the failure that
    // caused the rollback.
    if (wanted) {
      log_.error(LogSource::auth, QStringLiteral("session_controller.signIn"),
                 std::current_exception());
    }
  }
}

QCoro::Task<PasswordRecoveryResult> SessionController::requestPasswordRecovery(
    QString username, QString accountName) {
  // The repository takes the account name first, the reverse of this method's order. Both are
  // strings, so the compiler would not notice a swap.
  auto request = repository_.requestPasswordRecovery(std::move(accountName), std::move(username));
  co_return co_await std::move(request);
}

QCoro::Task<> SessionController::clearRememberedLogin() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  auto clearing = repository_.clearRememberedLogin();
  // The remembered login goes from memory after the store has let go of it; if clearing the store
  // fails, the value stays.
  co_await core::guarded(wanted, std::move(clearing));
  rememberedLogin_.reset();
  notify();
}

// ---- sign-out

QCoro::Task<> SessionController::signOut() {
  // Callers that arrive while a sign-out is running share it and its outcome, so the steps below
  // run once.
  auto running = signOutOperation_.run([this] { return performSignOut(); });
  co_await std::move(running);
}

QCoro::Task<> SessionController::performSignOut() {
  // Its steps stop at dispose(), but the stored session is cleared and late failures are logged.
  const Lifetime::Ticket wanted = lifetime_.ticket();
  const Lifetime::Ticket stillServing = lifetime_.servingTicket();
  if (disposed_) throw SessionStateError();
  const QString operation = QStringLiteral("session_controller._performSignOut");
  // This and the steps down to the first wait run without a break. Queued account changes, refresh
  // answers and the timer are therefore cut off before other code gets a turn.
  ++generation_;
  cloudContacts_.setSession(std::nullopt);
  avatarController_.setSession(std::nullopt);
  callerIdentity_->setLocalContacts({});
  syncTimer_.stop();
  syncOperation_.forget();
  ++syncRun_;
  diagnostics_.record(DiagnosticEvent::authentication, {.result = DiagnosticResult::stopped});
  queue_.stop();
  // The conference is ended while the voice service is still connected; disconnecting comes
  // further down.
  auto stopping = threeWay_.stopSession();
  co_await std::move(stopping);
  // explicit, here and below: a sign-out cut short fails for its callers
  if (!stillServing) throw SessionStateError();
  repository_.invalidateAuthentication();
  lastSyncedAt_.reset();
  // A refresh in progress finds its ticket outdated and returns before it resets this flag. Left
  // set, it would make runSynchronize() return at once in the next session.
  isSyncing_ = false;
  // The supervisor stops before the connection is taken down, as it does in configureVoice() when
  // there is no device to register.
  stopSupervisor();
  voiceCredentials_.reset();
  try {
    auto disconnecting = voiceService_.disconnect();
    co_await std::move(disconnecting);
  } catch (...) {
    // A failed disconnect is logged and the sign-out goes on, since clearing the stored session
    // matters more than a tidy end of the connection.
    if (wanted) log_.error(LogSource::auth, operation, std::current_exception());
  }
  if (!stillServing) throw SessionStateError();
  try {
    auto cancelling = cancelSubscriptions();
    co_await std::move(cancelling);
  } catch (...) {
    if (wanted) log_.error(LogSource::auth, operation, std::current_exception());
  }
  if (!stillServing) throw SessionStateError();
  // Runs through its own shared operation so that dispose() can join this step in progress, or
  // start it if the sign-out had not come this far.
  auto signingOut = storedSessionClearing_.run([this] { return repository_.signOut(); });
  co_await std::move(signingOut);
  // The stored session is gone: the sign-out has done what it was asked, disposed or not.
  // explicit: only a destroyed controller makes it fail for its callers
  if (!wanted) throw SessionStateError();
  // The local data goes after the stored session has been cleared. If that step throws, this part
  // is not reached and the status does not change to signedOut.
  session_.reset();
  contacts_.clear();
  devices_.clear();
  voicemails_.clear();
  recentCalls_.clear();
  voiceConfigured_ = false;
  voicemailDetailLoads_.clear();
  syncMessage_.reset();
  status_ = SessionStatus::signedOut;
  notify();
}

// ---- cached data

void SessionController::listenToCachedData(const QString& accountId) {
  // A QCoro task starts running when it is called, so the old subscriptions have left the list
  // before new ones are added below. Were the start delayed, the new ones would be cancelled as
  // well.
  startDetached(cancelSubscriptions(), QStringLiteral("session_controller._listenToCachedData"));
  AppLog* log = &log_;
  // Captures the log alone, so an error can be reported without touching the controller.
  auto onError = [log](std::exception_ptr error) {
    log->error(LogSource::storage, QStringLiteral("session_controller._listenToCachedData"), error);
  };
  cachedDataSubscriptions_.push_back(repository_.watchContacts(
      accountId,
      [this](const QList<Contact>& contacts) {
        contacts_ = contacts;
        // The resolver gets the new contacts before notify(), because recentCalls() asks it for
        // names as soon as a listener reads the list.
        callerIdentity_->setLocalContacts(contacts_);
        QStringList extensions;
        extensions.reserve(contacts_.size());
        for (const Contact& contact : contacts_) extensions.append(contact.extension);
        // The whole list of extensions is passed at each update, so contacts added or removed are
        // reflected in what is watched.
        voiceService_.watchPresence(extensions);
        notify();
      },
      onError));
  // The other lists are only kept and announced.
  const auto keep = [this](auto& list) {
    // The reference points to a member of the controller, not to a local, so it stays good after
    // this method returns. It depends on the controller, which is why dispose() cancels the
    // subscriptions.
    return [this, &list](const auto& values) {
      list = values;
      notify();
    };
  };
  cachedDataSubscriptions_.push_back(repository_.watchDevices(accountId, keep(devices_), onError));
  cachedDataSubscriptions_.push_back(
      repository_.watchVoicemails(accountId, keep(voicemails_), onError));
  cachedDataSubscriptions_.push_back(
      repository_.watchCallHistory(accountId, keep(recentCalls_), onError));
}

QCoro::Task<> SessionController::cancelSubscriptions() {
  // The list is emptied before the first cancel(), so whatever that call sets off sees no
  // subscription that is already being cancelled.
  std::vector<std::unique_ptr<CachedDataSubscription>> copies =
      std::exchange(cachedDataSubscriptions_, {});
  for (const auto& subscription : copies) subscription->cancel();
  co_return;
}

// ---- dispose

void SessionController::dispose() {
  // A second call does nothing, so the collaborators are disposed of once.
  if (disposed_) return;
  // Only the serving tickets end here: a sign-in's rollback, a sign-out's last step and the
  // logging of late failures still run after dispose().
  disposed_ = true;
  lifetime_.dispose();
  if (signingOut()) {
    // The sign-out is cut short, but the user asked for the stored session to go: its
    // repository step runs (or goes on) to its end.
    AppLog* log = &log_;
    // If the clearing is already running, this joins it and the function passed in is not used;
    // otherwise the function starts it.
    detach(storedSessionClearing_.run([this] {
      repository_.invalidateAuthentication();
      return repository_.signOut();
    }),
           [log](std::exception_ptr error) {
             log->error(LogSource::auth, QStringLiteral("session_controller.dispose"), error);
           });
  }
  // Cut before the resolver and the cloud contacts are disposed of, so their last signals do not
  // come back here.
  for (const QMetaObject::Connection& connection : connections_) disconnect(connection);
  connections_.clear();
  callerIdentity_->dispose();
  avatarController_.dispose();
  cloudContacts_.dispose();
  disconnect(queueConnection_);
  queue_.dispose();
  threeWay_.dispose();
  syncTimer_.stop();
  // Raised before the requests are cancelled: the failures that this sets free find their tickets
  // outdated and do not change the session's state.
  ++generation_;
  // The refresh, the account changes, the voice configuration's device lookup and the voicemail
  // loads still waiting for the platform end now, each with the failure of an ended session, so
  // no answer arrives after the graph has gone; the generation already drops what they would do.
  repository_.cancelRequests();
  if (connectionSupervisor_) {
    // The supervisor was built on the voice service, so it is shut down and released before that
    // service is disposed of below.
    connectionSupervisor_->dispose();
    connectionSupervisor_.reset();
  }
  disconnect(voiceConnection_);
  disconnect(completedCallConnection_);
  disconnect(powerEventConnection_);
  powerEvents_.dispose();
  voiceService_.dispose();
  for (const auto& subscription : cachedDataSubscriptions_) subscription->cancel();
  cachedDataSubscriptions_.clear();
  // Removes the remaining listeners of changed(), whoever connected them.
  disconnect(this, &SessionController::changed, nullptr, nullptr);
}

QCoro::Task<> SessionController::storedSessionCleared() {
  // The empty function passed below would have nothing to run, so joining is right only while a
  // clearing is in progress. There is no wait between this test and the join, so the answer still
  // holds there.
  if (!storedSessionClearing_.isRunning()) co_return;
  auto joined = storedSessionClearing_.run({});
  try {
    co_await std::move(joined);
  } catch (...) {
    // Logged where it ran.
  }
}

// True while queued or shared work is still running. Detached work outside these operations, such
// as saving a completed call, does not count.
bool SessionController::busy() const {
  return syncOperation_.isRunning() || sessionOperations_.isBusy() ||
         voiceConfiguration_.isBusy() || storedSessionClearing_.isRunning() ||
         std::any_of(voicemailDetailLoads_.begin(), voicemailDetailLoads_.end(),
                     [](const auto& load) { return load.second.future.isRunning(); });
}

// ---- the operation chain and the refresh

QCoro::Task<> SessionController::enqueueSessionOperation(std::function<QCoro::Task<>()> operation) {
  // The ticket is taken when the operation is queued, not when its turn comes. A change asked for
  // before a sign-out is therefore dropped even if another user has signed in by the time it would
  // run. A dropped step ends without a failure, so its caller cannot tell it from one that was
  // carried out.
  const Lifetime::Ticket wanted = lifetime_.servingTicket(generation_);
  auto step = [this, wanted, operation = std::move(operation)]() -> QCoro::Task<> {
    // explicit: the start of a step queued behind the earlier ones, which also asks the state
    if (!wanted || status_ != SessionStatus::signedIn || signingOut()) {
      co_return;
    }
    auto running = operation();
    co_await std::move(running);
  };
  auto queued = sessionOperations_.run(std::move(step));
  co_await std::move(queued);
}

// Sign-in, the timer, a wake-up and a new message summary all end up here. Calls that overlap join
// the refresh in progress, but each of them loads the company preferences again.
QCoro::Task<> SessionController::synchronize() {
  if (disposed_ || signingOut() || status_ != SessionStatus::signedIn) co_return;
  startDetached(cloudContacts_.loadCompanyPreferences(),
                QStringLiteral("session_controller.synchronize"));
  auto joined = syncOperation_.run([this] { return refresh(); });
  co_await std::move(joined);
}

// Failures are logged and not thrown, so the next refresh is scheduled after a bad one too and the
// chain does not break.
QCoro::Task<> SessionController::refresh() {
  syncTimer_.stop();
  // Raised before the ticket is taken, so the ticket holds this run's own number. If the count
  // goes from 4 to 5 here and a sign-out makes it 6, the test at the end fails and no timer is
  // started.
  ++syncRun_;
  // A newer refresh moves the run on: only the last one schedules the next.
  const Lifetime::Ticket wanted = lifetime_.ticket(syncRun_);
  try {
    auto queued = enqueueSessionOperation([this] { return runSynchronize(); });
    co_await std::move(queued);
  } catch (...) {
    if (!wanted.objectGone()) {
      log_.error(LogSource::auth, QStringLiteral("session_controller.synchronize"),
                 std::current_exception());
    }
  }
  if (wanted) scheduleNextSync();
}

QCoro::Task<> SessionController::runSynchronize() {
  // The session is read when the queued step starts, so it includes the changes stored by the
  // steps before it.
  if (!session_ || isSyncing_) co_return;
  const UserSession session = *session_;
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  // Two questions are kept apart: this ticket asks whether the controller exists, the one above
  // also whether the session's generation is still the same. Waiting is tied to the first, writing
  // results to the second.
  const Lifetime::Ticket alive = lifetime_.ticket();
  isSyncing_ = true;
  syncMessage_.reset();
  notify();

  std::exception_ptr failure;
  try {
    auto synchronizing = repository_.synchronize(session);
    DataSyncReport report = co_await core::guarded(alive, std::move(synchronizing));
    if (wanted && sessionMatches(session)) {
      session_ = report.session;
      // A partial refresh stores the session it got but does not move the time of the last full
      // one.
      if (report.errors.isEmpty()) lastSyncedAt_ = clock_.now();
      syncMessage_ =
          report.errors.isEmpty() ? std::nullopt : std::optional<QString>(kSyncPartialMessage);
      // Detached because voice configuration has its own queue; the refresh can finish while the
      // connection is still being set up.
      startDetached(scheduleVoiceConfiguration(report.session),
                    QStringLiteral("session_controller._synchronize"));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    // explicit: the failure path, which logs unless the controller is gone
    if (wanted.objectGone()) co_return;
    log_.error(LogSource::auth, QStringLiteral("session_controller._synchronize"), failure);
    bool signInRequired = false;
    std::optional<QString> message;
    try {
      std::rethrow_exception(failure);
    } catch (const KazooApiException& platform) {
      signInRequired = platform.requiresSignIn();
      message = platform.message();
    } catch (...) {
      // Failures that do not come from the platform get a general sentence; their details are in
      // the log.
      message = QString::fromLatin1(kSyncFailedMessage);
    }
    if (wanted && sessionMatches(session)) {
      if (signInRequired) {
        try {
          // signOut() does not go through the queue this step occupies, so waiting for it here
          // cannot block on itself. It also raises the generation, so the method returns at the
          // ticket test below and leaves the state to the sign-out.
          auto signingOut = signOut();
          co_await core::guarded(alive, std::move(signingOut));
        } catch (...) {
          if (!wanted.objectGone()) {
            log_.error(LogSource::auth, QStringLiteral("session_controller._synchronize"),
                       std::current_exception());
          }
        }
      } else {
        syncMessage_ = message;
      }
    }
  }

  // explicit: a failed refresh, logged above, reaches it too
  if (!wanted) co_return;
  diagnostics_.record(
      DiagnosticEvent::accountSync,
      {.result = syncMessage_ ? DiagnosticResult::incomplete : DiagnosticResult::succeeded});
  isSyncing_ = false;
  // A partial refresh has a message as well and counts as a failure. After 2 such runs a third
  // makes the count 3 and lengthens the next wait, while one complete run sets it back to 0.
  // refresh() schedules after this, so the new count already applies.
  syncFailures_ = syncMessage_ ? syncFailures_ + 1 : 0;
  notify();
}

// Each refresh arms one timer for the next, so the wait runs from the end of a refresh and slow
// ones do not pile up. The state is checked again because the session may have ended while the
// refresh ran.
void SessionController::scheduleNextSync() {
  syncTimer_.stop();
  if (disposed_ || signingOut() || status_ != SessionStatus::signedIn) return;
  syncTimer_.startSingleShot(nextSyncDelay(), [this] {
    startDetached(synchronize(), QStringLiteral("session_controller._scheduleNextSync"));
  });
}

// ---- voicemail details

QCoro::Task<VoicemailDetails> SessionController::loadVoicemailDetails(QString messageId) {
  // A second request for the same message joins the load in progress instead of asking the
  // platform twice. The copy of the future below keeps the operation usable when the map entry is
  // erased during the wait.
  if (const auto found = voicemailDetailLoads_.find(messageId);
      found != voicemailDetailLoads_.end() && found->second.future.isRunning()) {
    SharedFuture<VoicemailDetails> shared = found->second.future;
    auto joined = shared.run({});
    co_return co_await std::move(joined);
  }
  if (!session_) throw KazooApiException(QString::fromLatin1(kVoicemailSignInMessage));

  const UserSession session = *session_;
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  // The number tells loads of the same message apart. If load 1 is cut off by a sign-out that
  // clears the map and load 2 then takes the same key, load 1 finds id 2 when it ends and leaves
  // the entry alone.
  const std::uint64_t id = ++voicemailDetailLoadIds_;
  VoicemailDetailLoad& load = voicemailDetailLoads_[messageId];
  load.id = id;
  load.future = SharedFuture<VoicemailDetails>();
  // Copied out of the map before it runs, because the operation erases its own entry when it ends
  // and the reference would then dangle.
  SharedFuture<VoicemailDetails> shared = load.future;
  auto operation = [this, wanted, messageId, session, id]() -> QCoro::Task<VoicemailDetails> {
    std::exception_ptr failure;
    std::optional<VoicemailDetails> details;
    try {
      auto loading = repository_.loadVoicemailDetails(messageId, session);
      details = co_await std::move(loading);
    } catch (...) {
      failure = std::current_exception();
    }
    // The entry is removed on success and on failure, so a failed load can be tried again. The
    // ticket is asked first because the map belongs to the controller.
    if (!wanted.objectGone()) {
      const auto found = voicemailDetailLoads_.find(messageId);
      if (found != voicemailDetailLoads_.end() && found->second.id == id) {
        voicemailDetailLoads_.erase(found);
      }
    }
    if (failure) std::rethrow_exception(failure);
    // Details that arrive for a session that has ended become a failure, so they are not handed to
    // whoever is signed in now.
    if (!wanted || !sessionMatches(session)) throw SessionStateError();
    co_return std::move(*details);
  };
  auto started = shared.run(std::move(operation));
  co_return co_await std::move(started);
}

// ---- serialised account changes

QCoro::Task<> SessionController::updateSession(
    std::function<QCoro::Task<UserSession>(UserSession session)> store) {
  // The session is read when the step starts and the result is stored before the next step begins.
  // With setCallerId() and setDnd() queued one after the other, the second works on the session
  // that already has the new caller id and does not overwrite it with an old copy.
  auto operation = [this, store = std::move(store)]() -> QCoro::Task<> {
    if (!session_) co_return;
    const UserSession session = *session_;
    const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
    auto storing = store(session);
    UserSession updated = co_await std::move(storing);
    // explicit: also asks that the session is the one the work began with
    if (!wanted || !sessionMatches(session)) co_return;
    session_ = std::move(updated);
    notify();
  };
  auto queued = enqueueSessionOperation(std::move(operation));
  co_await std::move(queued);
}

QCoro::Task<> SessionController::setCallerId(QString number) {
  return updateSession([this, number = std::move(number)](UserSession session) {
    return repository_.setCallerId(number, std::move(session));
  });
}

QCoro::Task<> SessionController::setDnd(bool enabled) {
  return updateSession([this, enabled](UserSession session) {
    return repository_.setDnd(enabled, std::move(session));
  });
}

// Completes after the voice connection has been set up for the new device. That setup runs on the
// separate voice queue, whose steps do not enter this one, so waiting for it here cannot block. A
// failed setup is kept in voiceError_ and does not make this call fail.
QCoro::Task<> SessionController::selectDevice(UserDevice device, bool allowTakeover) {
  auto operation = [this, device, allowTakeover]() -> QCoro::Task<> {
    if (!session_) co_return;
    const Lifetime::Ticket wanted = lifetime_.ticket();
    const UserSession session = *session_;
    auto storing = repository_.selectDevice(device, session, allowTakeover);
    co_await core::guarded(wanted, std::move(storing));
    auto configuring = scheduleVoiceConfiguration(session);
    co_await std::move(configuring);
  };
  auto queued = enqueueSessionOperation(std::move(operation));
  co_await std::move(queued);
}

// voicemails_ is not edited here; new values for the list arrive through the subscription made in
// listenToCachedData().
QCoro::Task<> SessionController::updateVoicemailFolder(QString folder, QString messageId) {
  auto operation = [this, folder, messageId]() -> QCoro::Task<> {
    if (!session_) co_return;
    auto moving = repository_.updateVoicemailFolder(folder, messageId, *session_);
    co_await std::move(moving);
  };
  auto queued = enqueueSessionOperation(std::move(operation));
  co_await std::move(queued);
}

QCoro::Task<> SessionController::deleteVoicemail(QString messageId) {
  auto operation = [this, messageId]() -> QCoro::Task<> {
    if (!session_) co_return;
    auto deleting = repository_.deleteVoicemail(messageId, *session_);
    co_await std::move(deleting);
  };
  auto queued = enqueueSessionOperation(std::move(operation));
  co_await std::move(queued);
}

// ---- directory preferences and the queue

QCoro::Task<> SessionController::toggleContactFavorite(QString contactId) {
  return toggleContactPreference(std::move(contactId), ContactPreferenceField::favorite);
}

QCoro::Task<> SessionController::toggleContactHidden(QString contactId) {
  return toggleContactPreference(std::move(contactId), ContactPreferenceField::hidden);
}

// Quietly does nothing without a session or for an id that is not among the company contacts. The
// result becomes visible when the cloud contacts report a change and contacts() reads the
// preference again.
QCoro::Task<> SessionController::toggleContactPreference(QString contactId,
                                                         ContactPreferenceField field) {
  if (!session_ || std::none_of(contacts_.begin(), contacts_.end(),
                                [&](const Contact& contact) { return contact.id == contactId; })) {
    co_return;
  }
  auto toggling = cloudContacts_.toggleCompanyPreference(contactId, field);
  co_await std::move(toggling);
}

QCoro::Task<> SessionController::setQueueStatus(QString status) {
  QueueCommand command;
  if (status == u"ready") {
    command = QueueCommand::ready;
  } else if (status == u"away") {
    command = QueueCommand::away;
  } else {
    // Thrown inside a coroutine, so the caller meets it when awaiting the task and not at the call
    // itself. No command has been sent to the queue by then.
    throw std::invalid_argument(
        QStringLiteral("Invalid queue status \"%1\": expected \"ready\" or \"away\".")
            .arg(status)
            .toStdString());
  }
  auto commanding = queue_.command(command);
  co_await std::move(commanding);
}

QCoro::Task<> SessionController::setQueueSession(bool begin) {
  auto commanding = queue_.command(begin ? QueueCommand::login : QueueCommand::logout);
  co_await std::move(commanding);
}

// ---- the user's choices

QCoro::Task<> SessionController::setAppearance(AppAppearance appearance) {
  if (appearance == appearance_) co_return;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  const AppAppearance previous = appearance_;
  // The choice is shown before it is saved, so the screen reacts at once; if saving fails, the
  // previous value is put back and announced.
  appearance_ = appearance;
  notify();
  std::exception_ptr failure;
  try {
    auto saving = repository_.saveAppearance(appearance);
    co_await std::move(saving);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (wanted) {
    log_.write(LogSeverity::warning, LogSource::auth, kOperationFailed,
               {.operation = QStringLiteral("session_controller.setAppearance"), .error = failure});
    appearance_ = previous;
    notify();
  }
  std::rethrow_exception(failure);
}

QCoro::Task<> SessionController::setSpeaker(QString deviceId) {
  return chooseAudioDevice(AudioRoute::output, std::move(deviceId));
}

QCoro::Task<> SessionController::setMicrophone(QString deviceId) {
  return chooseAudioDevice(AudioRoute::input, std::move(deviceId));
}

// Not a coroutine itself: it hands on the task of the voice service, so a failure reaches whoever
// awaits that task.
QCoro::Task<> SessionController::selectAudioDevice(AudioRoute route, QString deviceId) {
  if (route == AudioRoute::output) return voiceService_.selectAudioOutput(std::move(deviceId));
  return voiceService_.selectAudioInput(std::move(deviceId));
}

QCoro::Task<> SessionController::saveAudioDevice(AudioRoute route, QString deviceId) {
  if (route == AudioRoute::output) return repository_.saveSpeakerPreference(std::move(deviceId));
  return repository_.saveMicrophonePreference(std::move(deviceId));
}

QCoro::Task<> SessionController::chooseAudioDevice(AudioRoute route, QString deviceId) {
  // The pointer lets one body serve both routes. It points into the controller, so after a wait
  // the ticket must be asked before it is used.
  QString* chosen = &speakerId_;
  QString operation = QStringLiteral("session_controller.setSpeaker");
  if (route == AudioRoute::input) {
    chosen = &microphoneId_;
    operation = QStringLiteral("session_controller.setMicrophone");
  }
  if (deviceId == *chosen) co_return;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  const QString previous = *chosen;
  *chosen = deviceId;
  notify();
  std::exception_ptr failure;
  // Tells the two possible failures apart. If selecting failed, the shown choice alone has to go
  // back; if saving failed, the new device is already in use and the old one must be selected
  // again.
  bool selected = false;
  try {
    auto selecting = selectAudioDevice(route, deviceId);
    co_await std::move(selecting);
    selected = true;
    auto saving = saveAudioDevice(route, deviceId);
    co_await std::move(saving);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The controller is gone, and with it the member that the pointer names, so nothing can be
  // restored.
  if (!wanted) std::rethrow_exception(failure);
  log_.write(LogSeverity::warning, LogSource::auth, kOperationFailed,
             {.operation = operation, .error = failure});
  *chosen = previous;
  notify();
  // The new device is in use already: go back to the one the screen names again.
  if (selected) {
    try {
      auto reselecting = selectAudioDevice(route, previous);
      co_await std::move(reselecting);
    } catch (...) {
      // A failed return to the old device is logged, and the caller still gets the failure that
      // started it.
      if (wanted) {
        log_.write(LogSeverity::warning, LogSource::audio, kOperationFailed,
                   {.operation = operation, .error = std::current_exception()});
      }
    }
  }
  std::rethrow_exception(failure);
}

// ---- voice configuration

void SessionController::startSupervisor() {
  // The pointer is null after dispose(), which a configuration that is still finishing may run
  // into.
  if (connectionSupervisor_) connectionSupervisor_->start();
}

void SessionController::stopSupervisor() {
  if (connectionSupervisor_) connectionSupervisor_->stop();
}

// Builds the values that are handed to the voice service. The username is put in lower case and
// the realm trimmed at each call, so the same device gives equal credentials and matches() does
// not see a change where there is none.
VoiceCredentials SessionController::voiceCredentials(const UserSession& session,
                                                     const DeviceSecret& secret) const {
  VoiceCredentials credentials;
  credentials.deviceId = secret.deviceId;
  credentials.username = secret.username.toLower();
  credentials.password = secret.password;
  credentials.realm = session.realm.value_or(QString()).trimmed();
  credentials.webSocketUrl = QStringLiteral("wss://") + webSocketHost(options_.sipProxyHost) +
                             u':' + QString::number(options_.sipProxyPort);
  credentials.displayName = session.displayName();
  return credentials;
}

// Configurations run one at a time, since two at once would fight over the one voice service. The
// ticket is taken on queuing and passed on to configureVoice(), so a step waiting from an earlier
// session ends without touching the connection.
QCoro::Task<> SessionController::scheduleVoiceConfiguration(UserSession session) {
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  auto step = [this, wanted, session]() -> QCoro::Task<> {
    // explicit: the start of a queued step, which also asks for the same session
    if (!wanted || !sessionMatches(session)) co_return;
    auto configuring = configureVoice(session, wanted);
    co_await std::move(configuring);
  };
  auto queued = voiceConfiguration_.run(std::move(step));
  co_await std::move(queued);
}

// Brings the voice service in line with the session's device. Without a secret or a realm it
// disconnects, with unchanged credentials it has the supervisor check the connection, and
// otherwise it configures the service anew and restores the audio devices. The session can end at
// each wait, so current() is asked again before going on, and a connection made for a session that
// has ended is taken down. Failures are logged and shown through voiceError_, not thrown.
QCoro::Task<> SessionController::configureVoice(UserSession session, Lifetime::Ticket wanted) {
  // Whether the configuration is still for the session of the moment; the ticket (which holds
  // the generation) is asked before the controller is read.
  const auto current = [&] { return wanted && sessionMatches(session); };
  // The steps that are not asked about the session stop at dispose() only.
  const Lifetime::Ticket stillServing = lifetime_.servingTicket();
  const QString realm = session.realm.value_or(QString()).trimmed();
  if (!current()) co_return;

  // Set once there is a device to register. The end of the method then starts the supervisor and
  // notifies even if a step in between has thrown.
  bool supervised = false;
  std::exception_ptr failure;
  try {
    auto loading = repository_.loadDeviceSecret(session);
    const std::optional<DeviceSecret> secret = co_await std::move(loading);
    // explicit, here and below: current() also asks for the same session
    if (!current()) co_return;

    if (!secret || realm.isEmpty()) {
      auto stopping = threeWay_.stopSession();
      co_await core::guarded(stillServing, std::move(stopping));
      stopSupervisor();
      voiceCredentials_.reset();
      // Cleared before the disconnect, so state changes that arrive during the wait do not reach
      // fallBackToSystemDevices() and replace the user's saved devices.
      voiceConfigured_ = false;
      auto disconnecting = voiceService_.disconnect();
      co_await core::guarded(stillServing, std::move(disconnecting));
      // Having no device is not a failure, so an error left from an earlier attempt is removed.
      voiceError_.reset();
      if (current()) notify();
      co_return;
    }

    supervised = true;
    // The device has changed since the last setup, so a conference that belongs to the old one
    // ends before threeWay_ is configured with the new id.
    if (voiceCredentials_ && voiceCredentials_->deviceId != secret->deviceId) {
      auto stopping = threeWay_.stopSession();
      co_await std::move(stopping);
      // explicit: current() also asks for the same session
      if (!current()) co_return;
    }
    threeWay_.configure(session.accountId, secret->deviceId, session.userId);
    // Done before the password goes into the credentials and on to the voice service, so log lines
    // written from there on have it redacted.
    log_.redactor().registerSecrets({secret->password});
    const VoiceCredentials credentials = voiceCredentials(session, *secret);

    // Each successful refresh comes through here. With equal credentials the registration is left
    // alone, so a periodic refresh does not interrupt the connection.
    if (voiceConfigured_ && voiceCredentials_ && voiceCredentials_->matches(credentials)) {
      if (connectionSupervisor_) connectionSupervisor_->evaluate();
    } else {
      stopSupervisor();
      voiceConfigured_ = false;
      auto configuring = voiceService_.configure(credentials);
      co_await core::guarded(stillServing, std::move(configuring));
      // Stored after the service has accepted them. If configure() throws, voiceConfigured_ is
      // still false, so the next attempt configures again even with the same credentials.
      voiceCredentials_ = credentials;
      // A sign-out may have disconnected the service while configure() was waiting. The connection
      // made since then belongs to nobody and is closed here.
      if (!current()) {
        auto disconnecting = voiceService_.disconnect();
        co_await std::move(disconnecting);
        co_return;
      }
      startSupervisor();
      auto routing = restoreAudioRouting();
      co_await core::guarded(stillServing, std::move(routing));
      if (current()) {
        // Set after the audio routes are restored. Were it set earlier, a state change that still
        // reports the system microphone would make fallBackToSystemDevices() save that over the
        // user's choice, before the choice had been applied.
        voiceConfigured_ = true;
        voiceError_.reset();
      } else {
        auto disconnecting = voiceService_.disconnect();
        co_await core::guarded(lifetime_.ticket(), std::move(disconnecting));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // explicit: the failure path reaches it, and a failure is logged after dispose() as well
  if (wanted.objectGone()) co_return;
  if (failure) {
    log_.error(LogSource::auth, QStringLiteral("session_controller._configureVoice"), failure);
    // The text is shown for the session it belongs to; if another has begun, the failure is in the
    // log alone.
    if (current())
      voiceError_ = QString::fromLatin1(kVoiceSetupFailedPrefix) + failureText(failure);
  }
  if (supervised && current()) startSupervisor();
  // A failure while the secret was loading comes before supervised is set, so both are asked.
  if ((supervised || failure) && current()) notify();
}

QCoro::Task<> SessionController::restoreAudioRouting() {
  const Lifetime::Ticket wanted = lifetime_.ticket();
  auto restoringInput = restoreAudioRoute(AudioRoute::input);
  // The input is restored completely before the output begins, so the two selections do not
  // overlap.
  co_await core::guarded(wanted, std::move(restoringInput));
  auto restoringOutput = restoreAudioRoute(AudioRoute::output);
  co_await std::move(restoringOutput);
}

// Applies the saved choice. If the device cannot be selected, the system device becomes the choice
// and is saved, so the next start does not try the missing one again. The change is announced by
// configureVoice() at its end.
QCoro::Task<> SessionController::restoreAudioRoute(AudioRoute route) {
  QString* chosen = &speakerId_;
  if (route == AudioRoute::input) chosen = &microphoneId_;
  const Lifetime::Ticket wanted = lifetime_.ticket();
  std::exception_ptr failure;
  try {
    auto selecting = selectAudioDevice(route, *chosen);
    co_await std::move(selecting);
  } catch (...) {
    failure = std::current_exception();
  }
  // explicit: only a failure goes on, to be logged and undone
  if (!wanted || !failure) co_return;
  log_.write(
      LogSeverity::warning, LogSource::auth, kOperationFailed,
      {.operation = QStringLiteral("session_controller._restoreAudioRouting"), .error = failure});
  *chosen = kSystemDevice;
  // A failure to save is not caught here and reaches configureVoice(), which reports it like any
  // other failed setup step.
  auto saving = saveAudioDevice(route, kSystemDevice);
  co_await std::move(saving);
}

void SessionController::ensureVoiceConnection() {
  if (connectionSupervisor_) connectionSupervisor_->evaluate();
}

void SessionController::resumeQueueConnection() {
  if (!disposed_) queue_.handleResume();
}

// ---- events

void SessionController::voiceStateChanged() {
  // The connection is cut in dispose(), but other collaborators are shut down before that point
  // and may cause one more change.
  if (disposed_) return;
  const VoiceState& state = voiceService_.state();

  // The service reports all its changes through one signal, so the revision is compared to find
  // out whether a message summary was among them. A new revision starts a refresh that brings the
  // voicemail list up to date.
  const int revision = voiceService_.messageSummaryRevision();
  if (revision != messageSummaryRevision_) {
    messageSummaryRevision_ = revision;
    startDetached(synchronize(), QStringLiteral("session_controller._voiceStateChanged"));
  }
  // Records transitions, not signals: a phase that is reported five times in a row gives one
  // entry. A phase without a matching diagnostic state is remembered but not recorded.
  if (lastRegistrationPhase_ != state.registration) {
    lastRegistrationPhase_ = state.registration;
    if (const auto journalled = diagnosticStateFromName(valueName(state.registration))) {
      diagnostics_.record(DiagnosticEvent::sipRegistration, {.state = *journalled});
    }
  }
  if (lastTransportPhase_ != state.transport) {
    lastTransportPhase_ = state.transport;
    if (const auto journalled = diagnosticStateFromName(valueName(state.transport))) {
      diagnostics_.record(DiagnosticEvent::sipTransport, {.state = *journalled});
    }
  }
  const bool hasError = state.error.has_value();
  // Records the moment an error appears. One that stays through three signals gives one entry; if
  // it clears and comes back, it gives a second.
  if (hasError && !voiceErrorSeen_) {
    diagnostics_.record(DiagnosticEvent::sipError, {.result = DiagnosticResult::failed});
  }
  voiceErrorSeen_ = hasError;
  if (voiceConfigured_) fallBackToSystemDevices();
  notify();
}

// Follows the voice service when it uses the system device although another was chosen, so that
// the settings name the device really in use. Moves in the other direction are not taken over. The
// caller notifies afterwards.
void SessionController::fallBackToSystemDevices() {
  const VoiceState& state = voiceService_.state();
  AppLog* log = &log_;
  const auto logFailure = [log](std::exception_ptr error) {
    log->error(LogSource::storage, QStringLiteral("savePreference"), error);
  };
  if (microphoneId_ != kSystemDevice && state.selectedInputId == kSystemDevice) {
    microphoneId_ = kSystemDevice;
    // Detached with a handler that captures the log alone; the new choice stands for this run even
    // if saving it fails.
    detach(repository_.saveMicrophonePreference(kSystemDevice), logFailure);
  }
  if (speakerId_ != kSystemDevice && state.selectedOutputId == kSystemDevice) {
    speakerId_ = kSystemDevice;
    detach(repository_.saveSpeakerPreference(kSystemDevice), logFailure);
  }
}

void SessionController::completedVoiceCall(const CompletedVoiceCall& call) {
  if (disposed_ || signOutOperation_.isRunning() || status_ != SessionStatus::signedIn ||
      !session_ || session_->accountId.isEmpty()) {
    return;
  }
  // The session and the ticket are fixed at the end of the call, so the entry goes to the account
  // that made it even if the session changes while it is being saved.
  const UserSession session = *session_;
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  detach(saveCallIdentity(session, wanted, call),
         [this, wanted, session](std::exception_ptr error) {
           // explicit: a failure handler, which logs unless the controller is gone
           if (wanted.objectGone()) return;
           log_.error(LogSource::storage, QStringLiteral("callHistory"), error);
           // explicit: after the log line; also asks for the same session
           if (!wanted || !sessionMatches(session)) return;
           // Stored with the voice errors, so the user sees it through sipError().
           voiceError_ = QString::fromLatin1(kCallHistoryFailedPrefix) + failureText(error);
           notify();
         });
}

// Saves the call at once under the best name known, so the history does not depend on a lookup
// that may be slow or fail. If the lookup then finds another name, the call is saved again: a call
// first stored as 100 and resolved to Reception is written twice, one whose name stays the same
// once.
QCoro::Task<> SessionController::saveCallIdentity(UserSession session, Lifetime::Ticket wanted,
                                                  CompletedVoiceCall call) {
  const QString name = callerIdentity_->display(call.number, call.name).name;
  auto saving = repository_.saveCompletedCall(session.accountId, call, name);
  co_await std::move(saving);
  // explicit: also asks that the session is the one the call ended in
  if (!wanted || !sessionMatches(session)) co_return;
  auto resolving = callerIdentity_->resolve(call.number);
  co_await std::move(resolving);
  // explicit: also asks that the session is the one the call ended in
  if (!wanted || !sessionMatches(session)) co_return;
  // Without a match, or with the same name, the first entry is already right and the second write
  // is spared.
  const std::optional<CallerIdentity> resolved = callerIdentity_->match(call.number);
  if (!resolved || resolved->name == name) co_return;
  auto renaming = repository_.saveCompletedCall(session.accountId, call, resolved->name);
  co_await std::move(renaming);
}

void SessionController::desktopPowerEventChanged(DesktopPowerEvent event) {
  if (disposed_) return;
  if (event == DesktopPowerEvent::didWake) {
    diagnostics_.record(DiagnosticEvent::power, {.state = DiagnosticState::didWake});
    // The supervisor and the queue are told about the wake-up before the refresh starts, as all
    // three may have gone stale while the computer slept.
    if (connectionSupervisor_) connectionSupervisor_->handleWake();
    queue_.handleResume();
    startDetached(synchronize(), QStringLiteral("session_controller._desktopPowerEventChanged"));
  } else {
    // Every event other than didWake is handled as going to sleep, so a new value added to the
    // enum would end up here.
    diagnostics_.record(DiagnosticEvent::power, {.state = DiagnosticState::willSleep});
    if (connectionSupervisor_) connectionSupervisor_->handleSleep();
    queue_.suspend();
  }
}

}  // namespace quillmarsh
