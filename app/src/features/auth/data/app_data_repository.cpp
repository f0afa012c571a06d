/*
 * Keeps the local database and the secure store in step with the Kazoo API for the signed-in
 * session. An operation takes a ticket of the current generation, makes its API call outside the
 * write queue, then passes its local write to commitSessionMutation, which checks the ticket when
 * the write's turn comes. signOut and invalidateAuthentication raise the generation, so work begun
 * earlier can no longer write through that check. Preferences belong to no session and carry no
 * ticket. The object must be owned by a shared_ptr, because its coroutines hold it through
 * shared_from_this while they wait.
 */
#include "features/auth/data/app_data_repository.h"

#include <algorithm>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/json.h"

// Every task below is bound to a local before it is awaited: g++ 12 destroys some temporaries
// of a co_await operand twice.

namespace quillmarsh {

namespace {

// These texts are thrown inside a KazooApiException, whose message messageFor passes on unchanged,
// so they are worded for the user.
const char* const kRegisteredElsewhere = "That softphone is currently registered somewhere else.";
const char* const kNoBoxAssigned = "No voicemail box is assigned to this user.";
const char* const kNoBoxConfigured = "No voicemail box is configured.";
const char* const kUnexpected = "Quillmarsh returned an unexpected response.";

// The session's voicemail box; an empty id is no box.
std::optional<QString> mailboxOf(const UserSession& session) {
  // A missing id and an empty one both become nullopt, so callers need a single test before they
  // build a request with the box id.
  if (!session.voicemailBoxId || session.voicemailBoxId->isEmpty()) return std::nullopt;
  return session.voicemailBoxId;
}

// The device a synchronisation chooses by itself: none while one is selected; else the only one
// not registered anywhere; else the account's only device, in use or not.
std::optional<UserDevice> deviceCandidate(const QList<UserDevice>& devices) {
  // A choice already stored wins over anything the loop would find, so a synchronisation does not
  // move the user to another device.
  if (std::any_of(devices.begin(), devices.end(), [](const auto& d) { return d.isSelected; })) {
    return std::nullopt;
  }
  std::optional<UserDevice> free;
  int freeCount = 0;
  for (const UserDevice& device : devices) {
    if (device.isInUse) continue;
    ++freeCount;
    free = device;
  }
  // With A in use and B free the count is 1 and B is chosen. With A and B both free the count is
  // 2, `free` holds merely the last one seen, and nothing is chosen because the list has two
  // entries.
  if (freeCount == 1) return free;
  // Reached with a single device when it is in use. selectDeviceAt then refuses it without a
  // takeover, so the user gets the "registered somewhere else" message rather than silence.
  if (devices.size() == 1) return devices.front();
  return std::nullopt;
}

// The stored call type: the disposition's own for the first four, a failed call by its
// direction.
CallType callTypeOf(const CompletedVoiceCall& call) {
  // A failed call has no stored type of its own: one the user placed is kept as outgoing, one that
  // came in as incoming.
  switch (call.disposition) {
    case VoiceCallDisposition::incoming:
      return CallType::incoming;
    case VoiceCallDisposition::outgoing:
      return CallType::outgoing;
    case VoiceCallDisposition::missed:
      return CallType::missed;
    case VoiceCallDisposition::rejected:
      return CallType::rejected;
    case VoiceCallDisposition::failed:
      break;
  }
  return call.direction == VoiceCallDirection::outgoing ? CallType::outgoing : CallType::incoming;
}

// Awaits one data part of a synchronisation; its failure becomes an entry of `errors`, in the
// order the failures happen.
QCoro::Task<> collectFailure(QCoro::Task<> part, QString subject, QStringList* errors) {
  // Nothing caught here goes further, a SessionStateError included, so one failed part does not
  // stop the others. `errors` must outlive the task; synchronize awaits all three parts before it
  // returns the list.
  try {
    co_await std::move(part);
  } catch (...) {
    errors->append(AppDataRepository::messageFor(std::current_exception(), subject));
  }
}

}  // namespace

// Not a KazooApiException, and that matters to the handlers: syncStep lets it through and so ends
// the synchronisation, while messageFor turns it into the general "Unable to load" sentence.
SessionStateError::SessionStateError()
    : std::logic_error("The signed-in session is no longer active.") {}

// `log` may be null and is not owned, so one that is given must outlive the repository.
AppDataRepository::AppDataRepository(std::shared_ptr<KazooApi> api,
                                     std::shared_ptr<AppDatabase> database,
                                     std::shared_ptr<SecureSessionStore> store, AppLog* log)
    : api_(std::move(api)), database_(std::move(database)), store_(std::move(store)), log_(log) {}

AppLog& AppDataRepository::log() {
  return log_ ? *log_ : AppLog::instance();
}

QString AppDataRepository::messageFor(std::exception_ptr error, const QString& subject) {
  // An exception_ptr cannot be inspected directly, so it is thrown again to find its type. An API
  // failure keeps its own message; anything else, a database error for example, gives "Unable to
  // load contacts right now." for the subject "contacts", without technical detail.
  try {
    std::rethrow_exception(error);
  } catch (const KazooApiException& failure) {
    return failure.message();
  } catch (...) {
  }
  return QStringLiteral("Unable to load ") + subject + QStringLiteral(" right now.");
}

void AppDataRepository::ensureCurrentSession(const Lifetime::Ticket& wanted) {
  // A ticket turns false once generation_ has moved past the value it was taken with.
  if (!wanted) throw SessionStateError();
}

template <typename Action>
auto AppDataRepository::commitSessionMutation(Lifetime::Ticket wanted, Action action)
    -> std::invoke_result_t<Action> {
  // The check runs when the write's turn comes: a sign-out made while it waited drops it.
  auto step = [keep = shared_from_this(), wanted,
               action = std::move(action)]() mutable -> std::invoke_result_t<Action> {
    // The check is made once, before the action starts. An action already running is not
    // interrupted by a sign-out; the sign-out's own clearing waits behind it in the queue and
    // removes what it wrote.
    ensureCurrentSession(wanted);
    auto running = action();
    co_return co_await std::move(running);
  };
  return localMutations_.run(std::move(step));
}

// ---- session lifecycle ----

QCoro::Task<UserSession> AppDataRepository::signIn(LoginCredentials credentials, bool rememberMe) {
  // Holds the repository across every suspension below, since the caller may drop its last
  // reference while a request is under way. The other coroutines do the same.
  const auto keep = shared_from_this();
  // Taken before the request, not after it: a sign-out made while the server is answering then
  // makes the commit below throw, and the late answer is not saved as a session.
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  std::exception_ptr failure;
  std::optional<UserSession> session;
  try {
    auto authentication = api_->authenticate(credentials);
    session = co_await std::move(authentication);
    std::optional<QString> remembered;
    if (rememberMe) {
      // The identity holds the user name and the account name, both trimmed, and no password.
      // Without rememberMe `remembered` stays nullopt and is still handed to the write.
      const RememberedLoginIdentity identity{credentials.username.trimmed(),
                                             credentials.accountName.trimmed()};
      remembered = QString::fromStdString(dumpJson(identity.toJson()));
    }
    // The session and the preference go to the database in one call, as a single queued step, so
    // no other queued write can fall between them.
    auto save = [database = database_, stored = *session, remembered]() -> QCoro::Task<> {
      auto write = database->saveSessionAndPreference(
          stored, QString::fromLatin1(kRememberedIdentityKey), remembered);
      co_await std::move(write);
    };
    auto commit = commitSessionMutation(wanted, std::move(save));
    co_await std::move(commit);
  } catch (...) {
    // C++ does not allow co_await inside a handler, so the exception is kept here and the clearing
    // that must be awaited happens after the try block.
    failure = std::current_exception();
  }
  if (!failure) co_return *session;

  log().write(LogSeverity::warning, LogSource::auth, QStringLiteral("Operation failed"),
              {.operation = QStringLiteral("app_data_repository.signIn"), .error = failure});
  try {
    // Runs whether the authentication, the database write or the ticket check failed, so that
    // secrets of a sign-in that did not complete are not left in the store.
    auto clear = store_->clearSession();
    co_await std::move(clear);
  } catch (...) {
    // The caller learns of the sign-in's own failure; this one is kept in the log.
    log().error(LogSource::auth, QStringLiteral("app_data_repository.signIn"),
                std::current_exception());
  }
  // The caller receives the first failure with its original type, even when clearing the store
  // failed as well.
  std::rethrow_exception(failure);
}

QCoro::Task<std::optional<UserSession>> AppDataRepository::restoreSession() {
  const auto keep = shared_from_this();
  // All four reads are started before the first is awaited, as a QCoro task begins running when it
  // is called. The results are judged together below, because a session is usable only with its
  // token, hash and account name.
  auto sessionRead = database_->currentSession();
  auto tokenRead = store_->readAccessToken();
  auto hashRead = store_->readAuthHash();
  auto nameRead = store_->readAccountName();
  std::optional<UserSession> session = co_await std::move(sessionRead);
  const std::optional<QString> token = co_await std::move(tokenRead);
  const std::optional<QString> hash = co_await std::move(hashRead);
  const std::optional<QString> accountName = co_await std::move(nameRead);

  const auto filled = [](const std::optional<QString>& value) {
    return value && !value->isEmpty();
  };
  if (session && filled(token) && filled(hash) && filled(accountName)) co_return session;
  // An empty text counts as present, so such a set is neither complete nor empty: it is
  // cleared.
  if (!session && !token && !hash && !accountName) co_return std::nullopt;
  // A partial set, such as a session row without a token, cannot be used. Signing out removes both
  // halves, so the next start finds nothing and returns early above.
  auto signingOut = signOut();
  co_await std::move(signingOut);
  co_return std::nullopt;
}

QCoro::Task<> AppDataRepository::signOut() {
  const auto keep = shared_from_this();
  // This line and the next run before the first suspension, so by the time the caller has the
  // task, the API's authentication is invalidated and every older ticket is stale.
  api_->invalidateAuthentication();
  ++generation_;
  // The ticket must come after the increment. One taken before it would already be stale, and the
  // clearing would be dropped along with the old session's writes.
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  auto clear = [store = store_, database = database_]() -> QCoro::Task<> {
    // The store is cleared before the tables. If the tables then fail, the session row remains
    // without its token, and restoreSession recognises that as a partial set and signs out again.
    auto vault = store->clearSession();
    co_await std::move(vault);
    auto tables = database->clearUserData();
    co_await std::move(tables);
  };
  auto cleared = commitSessionMutation(wanted, std::move(clear));
  co_await std::move(cleared);
}

void AppDataRepository::invalidateAuthentication() {
  // Ends the session in memory without touching what is stored. Writes still waiting in the queue
  // fail their check with SessionStateError.
  api_->invalidateAuthentication();
  ++generation_;
}

void AppDataRepository::cancelRequests() {
  // The generation stays as it is, so tickets remain valid and the session can go on making
  // requests.
  api_->cancelRequests();
}

QCoro::Task<> AppDataRepository::syncStep(QCoro::Task<> step, QStringList& errors) {
  try {
    // Only API failures are turned into entries. A database error or a stale ticket leaves through
    // here and ends the synchronisation.
    co_await std::move(step);
  } catch (const KazooApiException& failure) {
    log().error(LogSource::auth, QStringLiteral("app_data_repository.synchronize"),
                std::current_exception());
    // A failure that needs a new sign-in would meet the later steps too, so it goes to the caller
    // instead of into the report.
    if (failure.requiresSignIn()) throw;
    errors.append(failure.message());
  }
}

QCoro::Task<DataSyncReport> AppDataRepository::synchronize(UserSession session) {
  const auto keep = shared_from_this();
  // One ticket serves the whole run. Taking a new one for each step would let a synchronisation
  // begun before a sign-out write into the session that follows it.
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  QStringList errors;
  UserSession current = session;

  // Each step replaces the session only once its REST calls succeeded.
  auto userStep = [&]() -> QCoro::Task<> {
    // Validation comes first, so a rejected session fails here before the refresh. If either call
    // fails, `current` is still the session passed in, and the steps below work with that.
    auto validation = api_->validateSession();
    co_await std::move(validation);
    auto refresh = api_->refreshUserSession(current);
    current = co_await std::move(refresh);
    auto commit = saveSessionAt(wanted, current);
    co_await std::move(commit);
  };
  auto callerIdStep = [&]() -> QCoro::Task<> {
    // Reads with the ids of the refreshed session, which is why this step is awaited after
    // userStep and not started beside it.
    auto read = api_->getOperationalSettings(current.accountId, current.userId);
    const OperationalSettings settings = co_await std::move(read);
    // A missing number is passed as an empty string, not as an absent value.
    current = current.copyWith({.callerIdNumber = settings.callerIdNumber.value_or(QString()),
                                .callerIdOptions = settings.callerIdOptions});
    auto commit = saveSessionAt(wanted, current);
    co_await std::move(commit);
  };
  // The two steps capture locals by reference and their closures live in this frame, so each task
  // must be awaited before the function is left. An ordinary API failure in one adds its message
  // to `errors`, and the run continues.
  auto user = syncStep(userStep(), errors);
  co_await std::move(user);
  auto callerId = syncStep(callerIdStep(), errors);
  co_await std::move(callerId);

  // The three parts start here and overlap; the awaits below merely collect them. Each gets its
  // own copy of `current`, by now refreshed, so syncVoicemails sees the latest voicemail box.
  auto contacts =
      collectFailure(syncContacts(current, wanted), QStringLiteral("contacts"), &errors);
  auto devices =
      collectFailure(syncDevices(current, wanted), QStringLiteral("devices"), &errors);
  auto voicemails =
      collectFailure(syncVoicemails(current, wanted), QStringLiteral("voicemails"), &errors);
  co_await std::move(contacts);
  co_await std::move(devices);
  co_await std::move(voicemails);

  // collectFailure has turned a part's SessionStateError into text. Without this check a sign-out
  // during the parts would still yield a report for a session that is over.
  ensureCurrentSession(wanted);
  co_return DataSyncReport{current, errors};
}

QCoro::Task<> AppDataRepository::syncContacts(UserSession session, Lifetime::Ticket wanted) {
  const auto keep = shared_from_this();
  // The request is made before anything is queued, so a slow server does not hold up other local
  // writes, and a failed request leaves the stored contacts as they were.
  auto fetch = api_->getContacts(session.accountId);
  QList<Contact> contacts = co_await std::move(fetch);
  auto replace = [database = database_, accountId = session.accountId,
                  contacts = std::move(contacts)]() -> QCoro::Task<> {
    auto write = database->replaceContacts(accountId, contacts);
    co_await std::move(write);
  };
  auto commit = commitSessionMutation(wanted, std::move(replace));
  co_await std::move(commit);
}

QCoro::Task<> AppDataRepository::syncVoicemails(UserSession session, Lifetime::Ticket wanted) {
  const auto keep = shared_from_this();
  const std::optional<QString> box = mailboxOf(session);
  if (!box) {
    // Without a box there is nothing to fetch, and voicemails stored for an earlier box would
    // otherwise stay visible.
    auto clear = [database = database_, accountId = session.accountId]() -> QCoro::Task<> {
      auto write = database->clearVoicemails(accountId);
      co_await std::move(write);
    };
    auto commit = commitSessionMutation(wanted, std::move(clear));
    co_await std::move(commit);
    co_return;
  }
  auto fetch = api_->getVoicemails(session.accountId, *box);
  QList<VoicemailMessage> messages = co_await std::move(fetch);
  // The box id is copied out of the optional, because the queued step may run after the locals of
  // its caller have changed or gone.
  auto replace = [database = database_, accountId = session.accountId, box = *box,
                  messages = std::move(messages)]() -> QCoro::Task<> {
    auto write = database->replaceVoicemails(accountId, box, messages);
    co_await std::move(write);
  };
  auto commit = commitSessionMutation(wanted, std::move(replace));
  co_await std::move(commit);
}

QCoro::Task<> AppDataRepository::syncDevices(UserSession session, Lifetime::Ticket wanted) {
  const auto keep = shared_from_this();
  auto fetch = api_->getDevices(session.accountId, session.userId);
  QList<UserDevice> devices = co_await std::move(fetch);
  auto replace = [database = database_, accountId = session.accountId,
                  devices = std::move(devices)]() -> QCoro::Task<std::optional<UserDevice>> {
    auto write = database->replaceDevices(accountId, devices);
    co_await std::move(write);
    // The candidate is judged on the rows as stored, not as fetched. Reading them in the same step
    // as the replacement keeps other queued writes from coming between the two.
    auto read = database->devicesForAccount(accountId);
    const QList<UserDevice> stored = co_await std::move(read);
    co_return deviceCandidate(stored);
  };
  auto commit = commitSessionMutation(wanted, std::move(replace));
  const std::optional<UserDevice> candidate = co_await std::move(commit);
  // The choice queues a write of its own, so it runs once the step above has left the chain.
  if (!candidate) co_return;
  // Takeover is refused for a choice the user did not make. The original ticket is passed on, so a
  // sign-out since the start of the synchronisation still blocks this write.
  auto choice = selectDeviceAt(*candidate, wanted, session, false);
  co_await std::move(choice);
}

QCoro::Task<> AppDataRepository::selectDeviceAt(UserDevice device, Lifetime::Ticket wanted,
                                                UserSession session, bool allowTakeover) {
  const auto keep = shared_from_this();
  // The device already selected passes even while in use, since that registration can be this
  // application's own. Any other device in use needs the caller's explicit takeover.
  if (device.isInUse && !device.isSelected && !allowTakeover) {
    throw KazooApiException(QString::fromLatin1(kRegisteredElsewhere));
  }
  auto fetch = fetchDeviceSecret(session.accountId, device.id);
  const DeviceSecret secret = co_await std::move(fetch);
  auto keepSecret = [store = store_, database = database_, accountId = session.accountId,
                     deviceId = device.id, secret]() -> QCoro::Task<> {
    // The secret is stored before the selection. If the store fails, the exception skips
    // selectDevice and the database does not mark a device whose credentials were not kept.
    auto vault = store->writeDeviceSecret(secret.deviceId, secret.password, secret.username);
    co_await std::move(vault);
    auto selection = database->selectDevice(accountId, deviceId);
    co_await std::move(selection);
  };
  auto commit = commitSessionMutation(wanted, std::move(keepSecret));
  co_await std::move(commit);
}

// Used by selectDeviceAt and loadDeviceSecret before they queue their writes, so a mismatched
// reply throws while both the store and the selection are still untouched.
QCoro::Task<DeviceSecret> AppDataRepository::fetchDeviceSecret(QString accountId,
                                                               QString deviceId) {
  const auto keep = shared_from_this();
  auto fetch = api_->getDeviceSecret(accountId, deviceId);
  DeviceSecret secret = co_await std::move(fetch);
  // Credentials of another device would be stored as this one's and registered in its place.
  if (secret.deviceId != deviceId) throw KazooApiException(QString::fromLatin1(kUnexpected));
  co_return secret;
}

QCoro::Task<> AppDataRepository::selectDevice(UserDevice device, UserSession session,
                                              bool allowTakeover) {
  // The ticket is taken at the moment of the call, which ties the choice to the session the user
  // made it in.
  return selectDeviceAt(std::move(device), lifetime_.ticket(generation_), std::move(session),
                        allowTakeover);
}

QCoro::Task<std::optional<DeviceSecret>> AppDataRepository::loadDeviceSecret(UserSession session) {
  const auto keep = shared_from_this();
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  auto vaultRead = store_->readDeviceSecret();
  std::optional<DeviceSecret> kept = co_await std::move(vaultRead);
  // A kept secret answers at once, without a request, a database read or a ticket check. The steps
  // below serve a store that has none.
  if (kept) co_return kept;

  auto devicesRead = database_->devicesForAccount(session.accountId);
  const QList<UserDevice> devices = co_await std::move(devicesRead);
  auto chosen = std::find_if(devices.begin(), devices.end(),
                             [](const UserDevice& device) { return device.isSelected; });
  // The database's selection is preferred; the store's preferred id is consulted only when no row
  // is selected. An id that matches no stored device gives nullopt, not an error.
  if (chosen == devices.end()) {
    auto preferredRead = store_->readPreferredDeviceId();
    const std::optional<QString> preferred = co_await std::move(preferredRead);
    if (!preferred) co_return std::nullopt;
    chosen = std::find_if(devices.begin(), devices.end(),
                          [&](const UserDevice& device) { return device.id == *preferred; });
    if (chosen == devices.end()) co_return std::nullopt;
  }
  const UserDevice device = *chosen;

  auto fetch = fetchDeviceSecret(session.accountId, device.id);
  const DeviceSecret secret = co_await std::move(fetch);
  auto keepSecret = [store = store_, database = database_, accountId = session.accountId, device,
                     secret]() -> QCoro::Task<> {
    auto vault = store->writeDeviceSecret(secret.deviceId, secret.password, secret.username);
    co_await std::move(vault);
    // This co_return leaves the inner step alone. A device found through the preferred id is not
    // yet selected, so it becomes the selection here, after its secret is stored.
    if (device.isSelected) co_return;
    auto selection = database->selectDevice(accountId, device.id);
    co_await std::move(selection);
  };
  auto commit = commitSessionMutation(wanted, std::move(keepSecret));
  co_await std::move(commit);
  // Reached only after the write went through: if the session ended before the write's turn, the
  // commit throws and the caller does not receive the secret.
  co_return secret;
}

// ---- call history, voicemail, account settings ----

QCoro::Task<> AppDataRepository::saveCompletedCall(QString accountId, CompletedVoiceCall call,
                                                   QString name) {
  const auto keep = shared_from_this();
  // A call saved for a session that ends before the write's turn is dropped with
  // SessionStateError, so it does not reappear in tables that sign-out has cleared.
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  auto add = [database = database_, accountId, call, name]() -> QCoro::Task<> {
    auto write = database->addCallHistoryEntry(accountId, call.id, callTypeOf(call), name,
                                               call.number, call.endedAt, call.duration);
    co_await std::move(write);
  };
  auto commit = commitSessionMutation(wanted, std::move(add));
  co_await std::move(commit);
}

QCoro::Task<VoicemailDetails> AppDataRepository::loadVoicemailDetails(QString messageId,
                                                                      UserSession session) {
  const auto keep = shared_from_this();
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  const std::optional<QString> box = mailboxOf(session);
  // Without a box neither load is possible, so this fails as a whole instead of filling both error
  // fields.
  if (!box) throw KazooApiException(QString::fromLatin1(kNoBoxAssigned));

  VoicemailDetails details;
  details.messageId = messageId;
  const QString operation = QStringLiteral("app_data_repository.loadVoicemailDetails");
  // Each load catches its own failure, so the other's result is kept.
  auto transcriptLoad = [&]() -> QCoro::Task<> {
    try {
      auto fetch = api_->getVoicemailTranscription(session.accountId, *box, messageId);
      details.transcript = co_await std::move(fetch);
      // No transcription is a valid answer and not an error: both transcript and transcriptError
      // stay unset, and nothing is written.
      if (details.transcript) {
        auto update = [database = database_, accountId = session.accountId, messageId,
                       text = *details.transcript]() -> QCoro::Task<> {
          auto write = database->updateVoicemailTranscript(accountId, messageId, text);
          co_await std::move(write);
        };
        // A failed save lands in the handler below as well, so transcriptError can be set while
        // details.transcript still holds the fetched text.
        auto commit = commitSessionMutation(wanted, std::move(update));
        co_await std::move(commit);
      }
    } catch (...) {
      log().error(LogSource::auth, operation, std::current_exception());
      details.transcriptError =
          messageFor(std::current_exception(), QStringLiteral("transcription"));
    }
  };
  auto audioLoad = [&]() -> QCoro::Task<> {
    try {
      auto fetch = api_->getVoicemailAudio(session.accountId, *box, messageId);
      details.audio = co_await std::move(fetch);
    } catch (...) {
      log().error(LogSource::auth, operation, std::current_exception());
      details.audioError = messageFor(std::current_exception(), QStringLiteral("voicemail audio"));
    }
  };
  // Both loads run at once and write to different fields of `details`. They refer to this frame,
  // so both are awaited before the result is returned.
  auto transcript = transcriptLoad();
  auto audio = audioLoad();
  co_await std::move(transcript);
  co_await std::move(audio);

  // The transcript load has caught a stale ticket like any other failure, so the session is
  // checked again before the details are handed out.
  ensureCurrentSession(wanted);
  co_return details;
}

QCoro::Task<> AppDataRepository::deleteVoicemail(QString messageId, UserSession session) {
  const auto keep = shared_from_this();
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  const std::optional<QString> box = mailboxOf(session);
  if (!box) throw KazooApiException(QString::fromLatin1(kNoBoxConfigured));
  // The server goes first: if it refuses, the exception leaves the local row in place. If instead
  // the local write fails, the next syncVoicemails replaces the list with the server's.
  auto removal = api_->deleteVoicemail(session.accountId, *box, messageId);
  co_await std::move(removal);
  auto remove = [database = database_, accountId = session.accountId,
                 messageId]() -> QCoro::Task<> {
    auto write = database->deleteVoicemail(accountId, messageId);
    co_await std::move(write);
  };
  auto commit = commitSessionMutation(wanted, std::move(remove));
  co_await std::move(commit);
}

QCoro::Task<> AppDataRepository::updateVoicemailFolder(QString folder, QString messageId,
                                                       UserSession session) {
  const auto keep = shared_from_this();
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  const std::optional<QString> box = mailboxOf(session);
  // Returns without an error when there is no box, whereas deleteVoicemail throws.
  if (!box) co_return;
  // The folder comes before the box and the message id. All of them are QString, so the compiler
  // does not notice arguments in the wrong order.
  auto move = api_->updateVoicemailFolder(session.accountId, folder, *box, messageId);
  co_await std::move(move);
  auto update = [database = database_, accountId = session.accountId, folder,
                 messageId]() -> QCoro::Task<> {
    auto write = database->updateVoicemailFolder(accountId, folder, messageId);
    co_await std::move(write);
  };
  auto commit = commitSessionMutation(wanted, std::move(update));
  co_await std::move(commit);
}

// The ticket comes from the caller, who took it when the operation began. One taken here would
// match whichever session is current by now.
QCoro::Task<> AppDataRepository::saveSessionAt(Lifetime::Ticket wanted, UserSession session) {
  auto save = [database = database_, session]() -> QCoro::Task<> {
    auto write = database->saveSession(session);
    co_await std::move(write);
  };
  return commitSessionMutation(wanted, std::move(save));
}

QCoro::Task<UserSession> AppDataRepository::applyAccountSetting(Lifetime::Ticket wanted,
                                                                QCoro::Task<> change,
                                                                UserSession updated) {
  const auto keep = shared_from_this();
  // `change` is already running when it arrives. If it fails, nothing is saved and the caller
  // keeps its old session, so the stored setting does not run ahead of the server's.
  co_await std::move(change);
  auto commit = saveSessionAt(wanted, updated);
  co_await std::move(commit);
  // The caller should go on with this session, as it carries the new setting.
  co_return updated;
}

// The updated session is built from the one passed in, so the caller has to pass its current copy.
// The number goes between the account id and the user id, all three of them strings.
QCoro::Task<UserSession> AppDataRepository::setCallerId(QString number, UserSession session) {
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  auto change = api_->setCallerId(session.accountId, number, session.userId);
  return applyAccountSetting(wanted, std::move(change),
                             session.copyWith({.callerIdNumber = number}));
}

// Follows the same route as setCallerId: with `enabled` true the server is told first, then the
// session is saved and returned with dndEnabled true.
QCoro::Task<UserSession> AppDataRepository::setDnd(bool enabled, UserSession session) {
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  auto change = api_->setDnd(session.accountId, enabled, session.userId);
  return applyAccountSetting(wanted, std::move(change),
                             session.copyWith({.dndEnabled = enabled}));
}

// ---- sign-in screen and preferences ----

QCoro::Task<PasswordRecoveryResult> AppDataRepository::requestPasswordRecovery(QString accountName,
                                                                               QString username) {
  return api_->requestPasswordRecovery(std::move(accountName), std::move(username));
}

QCoro::Task<std::optional<RememberedLoginIdentity>> AppDataRepository::loadRememberedLogin() {
  const auto keep = shared_from_this();
  auto read = database_->readPreference(QString::fromLatin1(kRememberedIdentityKey));
  const std::optional<QString> text = co_await std::move(read);
  if (!text) co_return std::nullopt;
  const Json value = parseJson(text->toStdString());
  // Text that is not valid JSON counts as nothing remembered, so a damaged preference leaves the
  // sign-in screen empty instead of failing it.
  if (value.is_discarded()) co_return std::nullopt;
  co_return RememberedLoginIdentity::fromJson(value);
}

QCoro::Task<> AppDataRepository::clearRememberedLogin() {
  const auto keep = shared_from_this();
  auto remove = [database = database_]() -> QCoro::Task<> {
    auto write = database->deletePreference(QString::fromLatin1(kRememberedIdentityKey));
    co_await std::move(write);
  };
  // Queued without a ticket, since the remembered name outlives a session. The queue still
  // matters: a clear requested after a sign-in's save runs after it and is not overwritten.
  auto queued = localMutations_.run(std::move(remove));
  co_await std::move(queued);
}

QCoro::Task<QString> AppDataRepository::preferenceOr(QString key, QString fallback) {
  const auto keep = shared_from_this();
  auto read = database_->readPreference(key);
  const std::optional<QString> value = co_await std::move(read);
  // The fallback replaces a missing value only; a stored empty text is returned as it is.
  co_return value.value_or(fallback);
}

QCoro::Task<AudioDevicePreferences> AppDataRepository::loadAudioDevicePreferences() {
  const auto keep = shared_from_this();
  const QString system = QStringLiteral("system");
  // The three reads are started together and awaited below. A device never chosen reads as
  // "system".
  auto speaker = preferenceOr(QString::fromLatin1(kSpeakerKey), system);
  auto microphone = preferenceOr(QString::fromLatin1(kMicrophoneKey), system);
  auto camera = preferenceOr(QString::fromLatin1(kCameraKey), system);
  AudioDevicePreferences preferences;
  preferences.speakerId = co_await std::move(speaker);
  preferences.microphoneId = co_await std::move(microphone);
  preferences.cameraId = co_await std::move(camera);
  co_return preferences;
}

QCoro::Task<> AppDataRepository::saveSpeakerPreference(QString deviceId) {
  // Preferences are written straight to the database, outside the queue and without a ticket, so a
  // sign-out does not drop the write.
  return database_->writePreference(QString::fromLatin1(kSpeakerKey), std::move(deviceId));
}

QCoro::Task<> AppDataRepository::saveMicrophonePreference(QString deviceId) {
  return database_->writePreference(QString::fromLatin1(kMicrophoneKey), std::move(deviceId));
}

QCoro::Task<AppAppearance> AppDataRepository::loadAppearance() {
  const auto keep = shared_from_this();
  auto read = database_->readPreference(QString::fromLatin1(kAppearanceKey));
  const std::optional<QString> name = co_await std::move(read);
  if (!name) co_return AppAppearance::auto_;
  // A stored name that is not recognised is treated like a missing one and gives auto_.
  // saveAppearance must therefore store names that appAppearanceFromName can read back.
  co_return appAppearanceFromName(*name).value_or(AppAppearance::auto_);
}

QCoro::Task<> AppDataRepository::saveAppearance(AppAppearance appearance) {
  return database_->writePreference(QString::fromLatin1(kAppearanceKey), valueName(appearance));
}

// This and the watches below read the local database and make no request. What the server returns
// reaches those tables through the queued writes above.
LiveQuery<QList<RecentCall>> AppDataRepository::watchCallHistory(const QString& accountId) {
  return database_->watchCallHistory(accountId);
}

LiveQuery<QList<VoicemailMessage>> AppDataRepository::watchVoicemails(const QString& accountId) {
  return database_->watchVoicemails(accountId);
}

LiveQuery<QList<UserDevice>> AppDataRepository::watchDevices(const QString& accountId) {
  return database_->watchDevices(accountId);
}

LiveQuery<QList<Contact>> AppDataRepository::watchContacts(const QString& accountId) {
  return database_->watchContacts(accountId);
}

}  // namespace quillmarsh
