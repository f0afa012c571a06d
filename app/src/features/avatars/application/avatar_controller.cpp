/*
 * Finds, downloads and changes profile photos for one signed-in account at a time. `setSession`
 * empties everything held for the previous account and starts a refresh, which fills `own_` and
 * `directory_`; `image` resolves a reference through these to a cache key and returns a shared
 * future that `load` completes later. `store` waits for a refresh in flight before it writes, and
 * `refresh` declines while a save runs, so an older directory cannot overwrite a new photo.
 * Coroutines copy the shared pointers they need before they wait, and ask their ticket before they
 * touch the controller again.
 */
#include "features/avatars/application/avatar_controller.h"

#include <utility>

#include "core/diagnostics/app_log.h"
#include "features/avatars/application/avatar_image.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

namespace {

const QString kRefreshFailed =
    QStringLiteral("Could not refresh photos. Check your connection and retry.");
const QString kNotReady = QStringLiteral("Photo controls are not ready. Please retry.");
const QString kChanged = QStringLiteral("The signed-in account has changed.");

// Two absent sessions are equal; an absent and a present one are not. Only the account and user
// ids are compared, so `setSession` ignores a session that differs in other fields alone.
bool sameUser(const std::optional<UserSession>& a, const std::optional<UserSession>& b) {
  if (!a || !b) return !a && !b;
  return a->accountId == b->accountId && a->userId == b->userId;
}

}  // namespace

// The download slots. They outlive the controller: a load that ends after it still hands its
// slot on.
struct AvatarController::Slots {
  // Slots in use, at most kDownloadSlots. With 4 active and 2 waiting, a load that ends wakes the
  // first waiter and the count stays 4; it falls to 3 only when a load ends with nobody waiting.
  int active = 0;
  std::deque<std::shared_ptr<Completer<>>> waiters;
};

// Holds one slot and releases it exactly once: to the first waiter, else back to the pool.
class AvatarController::SlotGuard {
 public:
  explicit SlotGuard(std::shared_ptr<Slots> slots) : slots_(std::move(slots)) {}
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  ~SlotGuard() { release(); }
  void release() {
    if (!slots_) return;
    // Emptied before the hand-over, so the destructor's later call finds nothing to release. The
    // local pointer keeps the pool alive until the waiter has been completed.
    const auto slots = std::move(slots_);
    slots_.reset();
    if (!slots->waiters.empty()) {
      const auto next = slots->waiters.front();
      // Out of the queue before it is completed, so no other release can pick the same waiter.
      slots->waiters.pop_front();
      next->complete();
    } else {
      --slots->active;
    }
  }

 private:
  std::shared_ptr<Slots> slots_;
};

AvatarController::AvatarController(std::shared_ptr<AvatarApi> api, Clock* clock, AppLog* log,
                                   QObject* parent)
    : AvatarImageSource(parent),
      api_(std::move(api)),
      clock_(clock ? *clock : Clock::system()),
      log_(log ? *log : AppLog::instance()),
      slots_(std::make_shared<Slots>()) {
  // The starting state counts as already shown, so the first `notify` signals only what has
  // changed since construction.
  shown_ = shownNow();
}

AvatarController::~AvatarController() {
  // Before the members go, so that a coroutine resumed later learns from its ticket that it must
  // not touch them.
  lifetime_.end();
}

AvatarController::Shown AvatarController::shownNow() const {
  return {.available = available(),
          .userId = userIdText(),
          .generation = generationValue(),
          .saving = saving_,
          .error = errorText(),
          .ownPath = ownPathText()};
}

void AvatarController::notify() {
  // The new state is stored before any signal goes out; a slot that leads back into `notify`
  // compares with the current values and does not repeat the same change.
  const Shown was = std::exchange(shown_, shownNow());
  if (was.available != shown_.available || was.userId != shown_.userId ||
      was.generation != shown_.generation)
    Q_EMIT sessionChanged();
  if (was.saving != shown_.saving || was.error != shown_.error) Q_EMIT savingChanged();
  if (was.ownPath != shown_.ownPath) Q_EMIT ownPhotoChanged();
  // Sent even when no property differs, since directory entries and cached photos are not part of
  // Shown.
  Q_EMIT changed();
}

QString AvatarController::cacheKey(const AvatarMetadata& metadata) {
  // The time is part of the key, so a photo replaced under the same path is loaded anew. The path
  // must stay in front: `store` finds the user's entries by path prefix.
  return metadata.avatarPath.value_or(QStringLiteral("null")) + u':' +
         metadata.avatarUpdatedAt.value_or(QStringLiteral("null"));
}

bool AvatarController::configured() const {
  return api_->configured();
}

bool AvatarController::available() const {
  return configured() && session_.has_value();
}

void AvatarController::setSession(std::optional<UserSession> session) {
  if (sameUser(session, session_)) return;
  // From here on, tickets of the earlier generation answer no, so work still waiting cannot put
  // the old account's photos into the new session.
  ++generation_;
  session_ = session;
  api_->setSession(std::move(session));
  timer_.reset();
  // The callers waiting on it are not stranded: `runRefresh` holds the same completer and
  // completes it when its read ends.
  pendingRefresh_.reset();
  cache_.clear();
  cacheOrder_.clear();
  retryTimes_.clear();
  directory_.clear();
  own_ = {};
  // Cleared here because an overtaken `store` leaves the flag alone once its ticket has expired.
  saving_ = false;
  error_.reset();
  notify();
  if (available()) {
    detach(refresh());
    startTimer();
  }
}

void AvatarController::setForeground(bool foreground) {
  foreground_ = foreground;
  // Reads `foreground_`, so that is set first. In the background this only stops the timer; on
  // return the first tick comes 60 s later, and the refresh below covers the time until then.
  startTimer();
  if (foreground) detach(refresh());
}

void AvatarController::startTimer() {
  timer_.reset();
  if (disposed_ || !configured() || !session_ || !foreground_) return;
  timer_ = std::make_unique<Timer>(clock_);
  timer_->startPeriodic(kRefreshInterval, [this] { detach(refresh()); });
}

void AvatarController::retryRefresh() {
  detach(refresh());
}

QCoro::Task<> AvatarController::refresh() {
  if (disposed_ || !configured() || !session_ || saving_) co_return;
  // Callers that arrive during a read share its completer instead of starting another. The local
  // copy stays valid when `pendingRefresh_` is reset before the wait below.
  std::shared_ptr<Completer<>> done = pendingRefresh_;
  if (!done) {
    done = std::make_shared<Completer<>>();
    // Set before listeners are told and the read starts, so a listener that calls `refresh` joins
    // this one.
    pendingRefresh_ = done;
    notify();
    detach(runRefresh(lifetime_.servingTicket(generation_), done));
  }
  co_await done->future();
}

QCoro::Task<> AvatarController::runRefresh(Lifetime::Ticket wanted,
                                           std::shared_ptr<Completer<>> done) {
  // A refresh that ends after dispose() still logs its failure and lets its callers go.
  const Lifetime::Ticket alive = lifetime_.ticket();
  const std::shared_ptr<AvatarApi> api = api_;
  std::exception_ptr failure;
  std::optional<AvatarDirectory> result;
  try {
    result = co_await api->loadDirectory();
  } catch (...) {
    failure = std::current_exception();
  }
  // The controller may have been destroyed during the read, so no member is used before this
  // check.
  if (!alive.objectGone()) {
    if (failure) {
      log_.write(LogSeverity::warning, LogSource::avatars, QStringLiteral("Operation failed"),
                 {.operation = QStringLiteral("avatar_controller.refresh"), .error = failure});
      if (wanted) {
        error_ = kRefreshFailed;
      }
    } else if (wanted) {
      own_ = result->own;
      directory_ = result->users;
      error_.reset();
    }
    // After a session change this may already be the next account's refresh, which must stay.
    if (pendingRefresh_ == done) pendingRefresh_.reset();
    if (wanted) notify();
  }
  // Outside the check, so callers are released even when the controller is gone. `pendingRefresh_`
  // is cleared by then, so a caller that refreshes again starts a new read.
  done->complete();
}

std::optional<AvatarMetadata> AvatarController::metadata(
    const std::optional<AvatarReference>& reference) const {
  if (disposed_ || !available() || !reference) return std::nullopt;
  const QString& accountId = session_->accountId;
  AvatarMetadata chosen;
  if (!reference->userId) {
    chosen = {reference->avatarPath, reference->avatarUpdatedAt};
    if (chosen.avatarPath && isCompanyAvatarPath(*chosen.avatarPath, accountId)) {
      // The directory's entry is the current one, whatever time the reference carries.
      const auto entry = directory_.constFind(chosen.avatarPath->split(u'/')[2]);
      if (entry != directory_.constEnd()) chosen = *entry;
    }
  } else if (*reference->userId == session_->userId) {
    chosen = own_;
  } else {
    const auto entry = directory_.constFind(*reference->userId);
    if (entry == directory_.constEnd()) return std::nullopt;
    chosen = *entry;
  }
  // Applies to all three sources: a photo without a path, or with one outside this account, counts
  // as none. `image` relies on this when it dereferences the path.
  if (!chosen.avatarPath || !isCompanyAvatarPath(*chosen.avatarPath, accountId)) {
    return std::nullopt;
  }
  return chosen;
}

void AvatarController::forget(const QString& key) {
  cache_.remove(key);
  cacheOrder_.removeOne(key);
}

void AvatarController::touch(const QString& key) {
  cacheOrder_.removeOne(key);
  cacheOrder_.append(key);
}

AvatarImageFuture AvatarController::image(const std::optional<AvatarReference>& reference) {
  const std::optional<AvatarMetadata> chosen = metadata(reference);
  if (!chosen) return nullptr;
  const QString key = cacheKey(*chosen);
  // A failed load stays cached as an empty result until its retry time. After a failure at
  // 10:00:00, a call at 10:00:20 gets that same empty future, while one at 10:00:31 drops it and
  // loads again.
  if (const auto retry = retryTimes_.constFind(key);
      retry != retryTimes_.constEnd() && clock_.now() > *retry) {
    retryTimes_.remove(key);
    forget(key);
  }
  if (const auto cached = cache_.constFind(key); cached != cache_.constEnd()) {
    const AvatarImageFuture future = *cached;
    touch(key);
    return future;
  }
  auto future = std::make_shared<Completer<std::optional<QByteArray>>>();
  // Cached before the load starts, so further calls for this key share one download, and `load`
  // can recognise its own entry when it ends.
  cache_.insert(key, future);
  cacheOrder_.append(key);
  // The new key is last and so is not the one dropped. An evicted load still runs on and completes
  // the future its readers hold.
  while (cacheOrder_.size() > kCacheSize) {
    const QString oldest = cacheOrder_.takeFirst();
    cache_.remove(oldest);
    retryTimes_.remove(oldest);
  }
  detach(load(*chosen->avatarPath, lifetime_.servingTicket(generation_), key, future));
  return future;
}

QCoro::Task<> AvatarController::load(QString path, Lifetime::Ticket wanted, QString key,
                                     AvatarImageFuture future) {
  const std::shared_ptr<Slots> slots = slots_;
  const std::shared_ptr<AvatarApi> api = api_;
  // Taken now because `log_` is a member and cannot be read once the controller is gone.
  AppLog& log = log_;
  // Only a load that finds a free slot raises the count; one that waited takes over a slot already
  // counted.
  if (slots->active < kDownloadSlots) {
    ++slots->active;
  } else {
    auto turn = std::make_shared<Completer<>>();
    slots->waiters.push_back(turn);
    // The finishing load hands its slot over directly.
    co_await turn->future();
  }
  // Created only once a slot is held; any earlier, it could release a slot that belongs to another
  // load.
  SlotGuard slot(slots);
  std::optional<QByteArray> result;
  try {
    // explicit, here and below: the download slot is handed on and the future completed however
    // the load ends
    if (wanted) {
      std::optional<QByteArray> bytes = co_await api->loadImage(path);
      if (bytes && wanted) {
        QByteArray thumbnail = co_await avatarThumbnail(std::move(*bytes), &log);
        if (wanted) result = std::move(thumbnail);
      }
    }
  } catch (...) {
    log.write(LogSeverity::warning, LogSource::avatars, QStringLiteral("Operation failed"),
              {.operation = QStringLiteral("avatar_controller._load"),
               .error = std::current_exception()});
  }
  slot.release();
  // The ticket is asked before `cache_`, which may no longer exist. The comparison skips an entry
  // that was evicted or replaced meanwhile, so no retry time is left for a key that is not cached.
  if (!result && wanted && cache_.value(key) == future) {
    retryTimes_.insert(key, clock_.now() + kRetryDelay);
  }
  future->complete(std::move(result));
}

QCoro::Task<> AvatarController::save(QByteArray bytes) {
  co_await store(std::move(bytes));
}

QCoro::Task<> AvatarController::remove() {
  co_await store(std::nullopt);
}

QCoro::Task<> AvatarController::store(std::optional<QByteArray> bytes) {
  // Also refuses a second save or removal while one is running.
  if (!available() || saving_) throw AvatarException(kNotReady);
  const Lifetime::Ticket wanted = lifetime_.servingTicket(generation_);
  const std::shared_ptr<AvatarApi> api = api_;
  AppLog& log = log_;
  const bool removing = !bytes;
  // Set before the first wait, so that another `store` is refused and `refresh` starts no read.
  saving_ = true;
  error_.reset();
  notify();
  // explicit: a save overtaken fails for its caller with its own sentence
  const auto ensureCurrent = [&wanted] {
    if (!wanted) throw AvatarException(kChanged);
  };
  std::exception_ptr failure;
  try {
    // That read may have begun before this change; applied later, its result would put the old
    // photo back.
    if (const auto pending = pendingRefresh_) co_await pending->future();
    ensureCurrent();
    std::optional<QByteArray> thumbnail;
    if (bytes) {
      // Made before the upload, so a failure here ends the save with nothing sent.
      thumbnail = co_await avatarThumbnail(*bytes, &log);
      ensureCurrent();
    }
    AvatarMetadata stored;
    if (bytes) {
      stored = co_await api->upload(*bytes);
    } else {
      stored = co_await api->remove();
    }
    // The request has gone through, but if the session has changed, nothing is applied here and
    // the caller gets kChanged.
    ensureCurrent();
    own_ = stored;
    // Needed beside `own_`: a reference with the user's id reads `own_`, while one with only a
    // path reads the directory.
    directory_.insert(session_->userId, stored);
    // Every cached version of the own photo.
    const QString prefix =
        QStringLiteral("avatars/") + session_->accountId + u'/' + session_->userId + u'/';
    // Walks a copy, since `forget` removes from `cacheOrder_`. The slash at the end of the prefix
    // keeps "u-grace" from matching the photos of "u-grace2".
    for (const QString& key : QStringList(cacheOrder_)) {
      if (key.startsWith(prefix)) {
        forget(key);
        retryTimes_.remove(key);
      }
    }
    if (thumbnail) {
      // The new photo shows at once, without a download.
      auto ready = std::make_shared<Completer<std::optional<QByteArray>>>();
      ready->complete(std::optional<QByteArray>(*thumbnail));
      const QString key = cacheKey(stored);
      cache_.insert(key, ready);
      cacheOrder_.append(key);
      while (cacheOrder_.size() > kCacheSize) {
        const QString oldest = cacheOrder_.takeFirst();
        cache_.remove(oldest);
        retryTimes_.remove(oldest);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  QString message;
  if (failure) {
    log.error(LogSource::avatars, QStringLiteral("avatar_controller._save"), failure);
    // Rethrown only to sort it: an AvatarException keeps its own sentence, anything else becomes
    // "Could not save your photo. Please retry." or the same with "remove".
    try {
      std::rethrow_exception(failure);
    } catch (const AvatarException& refused) {
      message = refused.message();
    } catch (...) {
      message = QStringLiteral("Could not ") +
                (removing ? QStringLiteral("remove") : QStringLiteral("save")) +
                QStringLiteral(" your photo. Please retry.");
    }
    if (wanted) error_ = message;
  }
  // After a session change the flag may belong to a save of the new account, so an overtaken one
  // leaves it.
  if (wanted) {
    saving_ = false;
    notify();
  }
  // Comes last, so listeners see the save as ended before the caller handles the failure.
  if (failure) throw AvatarException(message);
}

// Unlike `setSession`, this sends no signal. Loads still running complete the futures their
// readers hold, with no photo.
void AvatarController::dispose() {
  disposed_ = true;
  lifetime_.dispose();
  ++generation_;
  timer_.reset();
  cache_.clear();
  cacheOrder_.clear();
  retryTimes_.clear();
  // Safe when the contacts side has disposed the shared identity client already.
  api_->setSession(std::nullopt);
}

}  // namespace quillmarsh
