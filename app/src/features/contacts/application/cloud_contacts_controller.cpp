/*
 * Keeps one signed-in user's cloud directory in memory: cached pages, shared lists that grow page
 * by page, preferences, groups, metadata and counts. A pager asks the controller's fetchPage(),
 * which answers from the cache, joins a running request or starts runFetch(); fetched pages come
 * back with the locally known preferences laid over them. Controller work that waits on the api
 * takes a ticket of the session generation first and checks it afterwards, so answers for an
 * earlier session are not stored. Saves raise stamps and revisions that running loads compare,
 * which keeps an older read from overwriting a newer choice.
 */
#include "features/contacts/application/cloud_contacts_controller.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"
#include "quillmarsh/core/json.h"

namespace quillmarsh {

namespace {

const QString kUnavailable = QStringLiteral("Cloud contacts are unavailable.");
const QString kDirectoryChanged = QStringLiteral("The directory has changed. Please retry.");
const QString kBadCursor = QStringLiteral("Could not load the next page. Please refresh.");
const QString kLoadFailed = QStringLiteral("Could not load cloud contacts. Please retry.");
const QString kSignIn = QStringLiteral("Sign in to access cloud contacts.");
const QString kSyncFailed =
    QStringLiteral("Could not sync contact preferences. Showing the last available settings.");
const QString kNotLoaded =
    QStringLiteral("Could not load your contact preferences. Please retry before changing them.");
const QString kSaveFailed = QStringLiteral("Could not save your contact preference. Please retry.");
const QString kCountsFailed = QStringLiteral("Could not refresh contact counts.");
const QString kUngrouped = QStringLiteral("__ungrouped__");
const QString kOperationFailed = QStringLiteral("Operation failed");

void warn(AppLog& log, const char* operation, std::exception_ptr failure) {
  log.write(LogSeverity::warning, LogSource::contacts, kOperationFailed,
            {.operation = QString::fromLatin1(operation), .error = failure});
}

void logError(AppLog& log, const char* operation, std::exception_ptr failure) {
  log.error(LogSource::contacts, QString::fromLatin1(operation), failure);
}

// The page that says more exist must say where; the next page must not start where this one did.
void checkCursor(const CloudContactPage& page, const std::optional<CloudContactCursor>& used) {
  // Either case would trap a pager: with no cursor the next fetch would read the first page again,
  // and with an unchanged one it would read the same page over and over.
  if ((page.hasMore && !page.cursor) || (used && page.cursor && *page.cursor == *used)) {
    throw CloudContactsException(kBadCursor);
  }
}

// Appends the contacts whose ids are not in `ids` yet, in order.
void appendNew(QList<CloudContact>& into, QSet<QString>& ids, const QList<CloudContact>& page) {
  for (const CloudContact& contact : page) {
    if (ids.contains(contact.id)) continue;
    ids.insert(contact.id);
    into.append(contact);
  }
}

}  // namespace

// Only CloudContactsException carries text meant for the user; anything else is replaced by
// `otherwise`. The failure must not be null, as rethrowing a null exception_ptr is undefined.
QString cloudContactsMessage(std::exception_ptr failure, const QString& otherwise) {
  try {
    std::rethrow_exception(failure);
  } catch (const CloudContactsException& known) {
    return known.message();
  } catch (...) {
    return otherwise;
  }
}

// ---------------------------------------------------------------------------------------------
// CloudContactPager

CloudContactPager::CloudContactPager(CloudContactsController* controller, CloudContactQuery query)
    : controller_(controller),
      clock_(controller->clock()),
      log_(controller->log()),
      query_(std::move(query)) {
  // A new pager shows the cached first page at once, whatever its age; ensureFresh decides.
  const auto* cached =
      controller->pageCache_.find(CloudContactsController::pageKey(query_, std::nullopt));
  if (cached) {
    contacts_ = cached->page.contacts;
    cursor_ = cached->page.cursor;
    hasMore_ = cached->page.hasMore;
    loaded_ = true;
    pagesLoaded_ = 1;
    fetchedAt_ = cached->fetchedAt;
  }
}

CloudContactPager::~CloudContactPager() = default;

void CloudContactPager::notify() {
  if (!disposed_) Q_EMIT changed();
}

// A disposed pager keeps its contacts for reading, but its loads return at once and its signals
// are blocked, so holders hear nothing of the disposal.
void CloudContactPager::dispose() {
  if (disposed_) return;
  disposed_ = true;
  blockSignals(true);
}

// saveContactPreference() reloads a filtered pager at once only when this flag is set; one that is
// not visible waits for its next ensureFresh().
void CloudContactPager::setVisible(bool visible) {
  if (visible_ == visible) return;
  visible_ = visible;
  notify();
}

// Does no more than needed for a current list: nothing when it is younger than maxAge and not
// forced, a reread of its loaded pages when it is old, or a first page when none was loaded. With
// a running load the call waits for that one; a forced call also queues a refresh, but does not
// wait for it.
QCoro::Task<> CloudContactPager::ensureFresh(bool force, Micros maxAge) {
  if (disposed_) co_return;
  if (pending_) {
    if (force) refreshQueued_ = true;
    const auto running = pending_;
    co_await running->future();
    co_return;
  }
  if (!force && loaded_ && fetchedAt_ && clock_.now() - *fetchedAt_ < maxAge) co_return;
  if (loaded_) {
    co_await refresh();
  } else {
    co_await loadMore(force);
  }
}

QCoro::Task<> CloudContactPager::loadMore(bool force) {
  Action action = [force](std::weak_ptr<CloudContactPager> weak) {
    return loadMoreSteps(std::move(weak), force);
  };
  co_await run(std::move(action));
}

QCoro::Task<> CloudContactPager::refresh() {
  Action action = [](std::weak_ptr<CloudContactPager> weak) {
    return refreshSteps(std::move(weak));
  };
  co_await run(std::move(action));
}

// After a failed refresh the old list and its cursor are still in place, so it is the refresh that
// is repeated; otherwise the next page is asked for with the cursor that was kept.
QCoro::Task<> CloudContactPager::retry() {
  if (refreshFailed_) {
    co_await refresh();
  } else {
    co_await loadMore();
  }
}

// Lets one action run at a time. A caller that finds one running waits for it and its own action
// is dropped, so loadMore() during a refresh adds no page.
QCoro::Task<> CloudContactPager::run(Action action) {
  if (disposed_) co_return;
  auto running = pending_;
  if (!running) {
    running = std::make_shared<Completer<>>();
    // Set before drive() starts, because a QCoro task runs at once up to its first suspension and
    // drive() compares pending_ with its own completer.
    pending_ = running;
    detach(drive(weak_from_this(), std::move(action), running));
  }
  // The pager may be gone when this resumes: nothing of it is touched after the wait.
  co_await running->future();
}

QCoro::Task<> CloudContactPager::drive(std::weak_ptr<CloudContactPager> weak, Action action,
                                       std::shared_ptr<Completer<>> done) {
  // The steps catch their own failures; a holder's weak reference is all they keep.
  co_await action(weak);
  if (auto pager = weak.lock()) {
    // The slot is freed before the queued refresh starts; otherwise ensureFresh() would find it
    // taken and only queue itself again.
    if (pager->pending_ == done) pager->pending_.reset();
    if (auto controller = pager->controller_) controller->trimPagers();
    if (pager->refreshQueued_ && !pager->disposed_) {
      pager->refreshQueued_ = false;
      detach(pager->ensureFresh(true));
    }
  }
  done->complete();
}

void CloudContactPager::failed(std::exception_ptr failure, bool refreshing) {
  if (disposed_) return;
  if (refreshing) refreshFailed_ = true;
  error_ = cloudContactsMessage(failure, kLoadFailed);
}

void CloudContactPager::finishLoad(const std::weak_ptr<CloudContactPager>& weak, AppLog& log,
                                   const char* operation, std::exception_ptr failure,
                                   bool refreshing) {
  const auto pager = weak.lock();
  if (failure) {
    logError(log, operation, failure);
    if (pager) pager->failed(failure, refreshing);
  }
  if (!pager || pager->disposed_) return;
  pager->loading_ = false;
  pager->notify();
}

QCoro::Task<> CloudContactPager::loadMoreSteps(std::weak_ptr<CloudContactPager> weak, bool force) {
  QPointer<CloudContactsController> controller;
  AppLog* log = nullptr;
  CloudContactQuery query;
  std::optional<CloudContactCursor> used;
  {
    // The strong reference lives only in this block, so a load waiting for its page does not keep
    // a pager alive that its holders have let go.
    const auto pager = weak.lock();
    if (!pager || !pager->hasMore_ || pager->disposed_) co_return;
    pager->loading_ = true;
    pager->error_.reset();
    pager->notify();
    controller = pager->controller_;
    log = &pager->log_;
    query = pager->query_;
    used = pager->cursor_;
  }
  std::exception_ptr failure;
  try {
    if (!controller) throw CloudContactsException(kUnavailable);
    const CloudContactPage page = co_await controller->fetchPage(query, used, force);
    const auto pager = weak.lock();
    // explicit: the pager, held weakly, is locked again after the wait; one gone or
    // disposed is not finished
    if (!pager || pager->disposed_) co_return;
    // Checked before anything is written, so a bad page leaves the list and its cursor as they
    // were.
    checkCursor(page, used);
    QSet<QString> ids;
    // Seeding with the ids already listed prevents duplicates when the directory shifted between
    // two pages: with a and b listed and a page of b and c, only c is added.
    for (const CloudContact& contact : pager->contacts_) ids.insert(contact.id);
    appendNew(pager->contacts_, ids, page.contacts);
    pager->cursor_ = page.cursor;
    pager->hasMore_ = page.hasMore;
    pager->loaded_ = true;
    pager->pagesLoaded_ += 1;
    if (!pager->fetchedAt_) pager->fetchedAt_ = pager->clock_.now();
    pager->refreshFailed_ = false;
  } catch (...) {
    failure = std::current_exception();
  }
  finishLoad(weak, *log, "cloud_contacts_controller._loadMore", failure, false);
}

// Builds the new list aside and swaps it in once the reading is done, so the old contacts stay on
// show meanwhile. With three pages loaded, three are read again; if the second says there is no
// more, reading stops and pagesLoaded_ becomes 2.
QCoro::Task<> CloudContactPager::refreshSteps(std::weak_ptr<CloudContactPager> weak) {
  QPointer<CloudContactsController> controller;
  AppLog* log = nullptr;
  CloudContactQuery query;
  int pages = 1;
  {
    const auto pager = weak.lock();
    if (!pager || pager->disposed_) co_return;
    pager->loading_ = true;
    pager->error_.reset();
    pager->notify();
    controller = pager->controller_;
    log = &pager->log_;
    query = pager->query_;
    pages = std::max(1, pager->pagesLoaded_);
  }
  std::exception_ptr failure;
  try {
    QList<CloudContact> collected;
    QSet<QString> ids;
    std::optional<CloudContactCursor> cursor;
    bool hasMore = false;
    int read = 0;
    while (read < pages) {
      if (!controller) throw CloudContactsException(kUnavailable);
      // Forced, since the cached copies of these pages may be just what is being replaced. Each
      // cursor comes from the page just read, not from the old list.
      const CloudContactPage page = co_await controller->fetchPage(query, cursor, true);
      {
        const auto pager = weak.lock();
        // explicit: the pager, held weakly, is locked again after the wait; one gone or
        // disposed is not finished
        if (!pager || pager->disposed_) co_return;
      }
      checkCursor(page, cursor);
      appendNew(collected, ids, page.contacts);
      cursor = page.cursor;
      hasMore = page.hasMore;
      ++read;
      if (!page.hasMore) break;
    }
    const auto pager = weak.lock();
    // explicit: the pager, held weakly, is locked again after the wait; one gone or
    // disposed is not finished
    if (!pager || pager->disposed_) co_return;
    pager->contacts_ = std::move(collected);
    pager->cursor_ = cursor;
    pager->hasMore_ = hasMore;
    pager->pagesLoaded_ = read;
    pager->fetchedAt_ = pager->clock_.now();
    pager->loaded_ = true;
    pager->refreshFailed_ = false;
  } catch (...) {
    failure = std::current_exception();
  }
  // On a failure the previous list stays.
  finishLoad(weak, *log, "cloud_contacts_controller._refresh", failure, true);
}

// ---------------------------------------------------------------------------------------------
// CloudContactsController: session, pages and pagers

CloudContactsController::CloudContactsController(std::shared_ptr<CloudContactsClient> api,
                                                 Clock* clock, AppLog* log, QObject* parent)
    : QObject(parent),
      api_(std::move(api)),
      clock_(clock ? *clock : Clock::system()),
      log_(log ? *log : AppLog::instance()) {}

CloudContactsController::~CloudContactsController() {
  lifetime_.end();
  // Holders may keep their pagers longer than the controller lives: they see disposed pagers.
  disposed_ = true;
  ++sessionGeneration_;
  disposePagers();
}

// Identifies a page by its query and starting position: the first page has two nulls, as in
// [query, null, null], and a later one the cursor's two parts, as in [query, "Lee", "d7"]. The
// JSON quoting keeps neighbouring parts apart whatever characters they contain.
QString CloudContactsController::pageKey(const CloudContactQuery& query,
                                         const std::optional<CloudContactCursor>& cursor) {
  Json key = Json::array({query.key()});
  key.push_back(cursor ? Json(cursor->sortName) : Json(nullptr));
  key.push_back(cursor ? Json(cursor->documentId) : Json(nullptr));
  return QString::fromStdString(dumpJson(key));
}

void CloudContactsController::notify() {
  if (!disposed_) Q_EMIT changed();
}

// An unset time counts as stale, and so does an age of exactly maxAge: with a limit of 60 s, 59 s
// is fresh and 60 s is not.
bool CloudContactsController::fresh(const std::optional<WallTime>& at, Micros maxAge) const {
  return at && clock_.now() - *at < maxAge;
}

bool CloudContactsController::configured() const {
  return api_->configured();
}

// Switches user by dropping what belongs to the old one. Setting the same account and user again,
// or signing out twice, returns early and does not reach the api. The controller's own signal
// comes last, from invalidate(), when the new empty state is complete.
void CloudContactsController::setSession(const std::optional<UserSession>& session) {
  const std::optional<QString> key =
      session ? std::optional<QString>(session->accountId + u':' + session->userId) : std::nullopt;
  if (key == sessionKey_) return;
  ++sessionGeneration_;
  sessionKey_ = key;
  api_->setSession(session);

  metadata_.reset();
  metadataLoadedAt_.reset();
  metadataError_.reset();
  metadataLoad_.forget();
  // A load of the old session returns without lowering this flag once its ticket is stale, so it
  // is lowered here; the company flag below is the same.
  metadataLoading_ = false;
  companyPreferencesLoad_.forget();
  companyPreferencesLoadedAt_.reset();
  companyPreferencesError_.reset();
  companyPreferencesLoading_ = false;
  companyPreferences_.clear();
  contactPreferences_.clear();
  preferenceLoadedAt_.clear();
  preferenceStamps_.clear();
  preferenceLoads_.clear();
  contactPreferencesError_.reset();
  groupPreferences_.clear();
  // Saves of the old session skip finishSave(), so their keys would block later saves for the same
  // ids if they stayed.
  saving_.clear();
  counts_.reset();
  countsError_.reset();
  countsLoadedAt_.reset();
  countsLoad_.forget();
  viewState_ = {};

  disposePagers();
  diagnostics_ = {};
  ++directoryGeneration_;
  invalidate();
}

void CloudContactsController::invalidate() {
  pageCache_.clear();
  // Without its entry a running fetch can no longer be joined; the next request for that page
  // starts its own.
  pageLoads_.clear();
  ++cacheRevision_;
  notify();
}

void CloudContactsController::disposePagers() {
  for (const auto& [key, pager] : pagers_) pager->dispose();
  pagers_.clear();
  pagerRefs_.clear();
}

QList<std::shared_ptr<CloudContactPager>> CloudContactsController::pagers() const {
  QList<std::shared_ptr<CloudContactPager>> list;
  for (const auto& [key, pager] : pagers_) list.append(pager);
  return list;
}

// Shares one pager among the holders of the same query and counts them; each call needs a matching
// releasePager(). After disposal the caller still gets a pager, but a disposed one that is not
// registered.
std::shared_ptr<CloudContactPager> CloudContactsController::acquirePager(
    const CloudContactQuery& query) {
  const QString key = query.key();
  std::shared_ptr<CloudContactPager> pager;
  if (const auto* found = pagers_.find(key)) {
    pager = *found;
    ++diagnostics_.pagerReuses;
  } else {
    pager = std::make_shared<CloudContactPager>(this, query);
    if (disposed_) {
      pager->dispose();
      return pager;
    }
  }
  // Also done for a pager that was found, which renews its place in the order trimPagers() goes
  // by.
  pagers_.put(key, pager);
  pagerRefs_[key] = pagerRefs_.value(key, 0) + 1;
  return pager;
}

void CloudContactsController::releasePager(const std::shared_ptr<CloudContactPager>& pager) {
  if (!pager) return;
  const QString key = pager->queryKey();
  const auto* held = pagers_.find(key);
  // A pager from before a session change is no longer the one registered under its key; releasing
  // it must not lower the count of its successor.
  if (!held || *held != pager) return;
  const int refs = pagerRefs_.value(key, 0);
  if (refs <= 1) {
    pagerRefs_.remove(key);
  } else {
    pagerRefs_[key] = refs - 1;
  }
  trimPagers();
}

// Limits the pagers nobody holds, by their number and by the contacts they have in total. The
// first pass totals both, then one pager is dropped per round until both limits are met.
void CloudContactsController::trimPagers() {
  std::size_t released = 0;
  qsizetype contacts = 0;
  for (const auto& [key, pager] : pagers_) {
    if (pagerRefs_.contains(key)) continue;
    ++released;
    contacts += pager->contacts_.size();
  }
  while (released > 0 && (released > kReleasedPagerLimit || contacts > kReleasedContactLimit)) {
    // The least recently acquired released pager goes first; held ones are never trimmed.
    for (auto at = pagers_.begin(); at != pagers_.end(); ++at) {
      if (pagerRefs_.contains(at->first)) continue;
      const auto pager = at->second;
      pagers_.erase(at->first);
      pager->dispose();
      --released;
      contacts -= pager->contacts_.size();
      break;
    }
  }
}

bool CloudContactsController::pageIsFresh(const CloudContactQuery& query) const {
  const auto* cached = pageCache_.find(pageKey(query, std::nullopt));
  return cached && fresh(cached->fetchedAt);
}

std::optional<CloudContactPage> CloudContactsController::cachedPage(
    const CloudContactQuery& query) const {
  const auto* cached = pageCache_.find(pageKey(query, std::nullopt));
  if (!cached) return std::nullopt;
  return cached->page;
}

// Tries a fresh cached page, then a fetch already running for the same key, then a new one; force
// skips only the cache.
QCoro::Task<CloudContactPage> CloudContactsController::fetchPage(
    CloudContactQuery query, std::optional<CloudContactCursor> cursor, bool force) {
  const QString key = pageKey(query, cursor);
  if (!force) {
    if (const auto* cached = pageCache_.find(key); cached && fresh(cached->fetchedAt)) {
      CloudContactPage page = cached->page;
      pageCache_.touch(key);
      ++diagnostics_.pageCacheHits;
      co_return page;
    }
  }
  // A forced call joins a running fetch too: it will be as new as anything a second one gives.
  if (const auto running = pageLoads_.find(key);
      running != pageLoads_.end() && running->second.isRunning()) {
    ++diagnostics_.pageFetchJoins;
    auto joined = running->second;
    auto answer = joined.run({});
    co_return co_await answer;
  }
  std::erase_if(pageLoads_, [](const auto& entry) { return !entry.second.isRunning(); });
  // The session, the latest preference stamp and the overlay revision are taken before the request
  // starts, so that runFetch() can recognise what changed while it was reading.
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  const std::int64_t stamp = preferenceStamp_;
  const std::int64_t overlay = overlayRevision_;
  auto start = [this, key, query, cursor, wanted, stamp, overlay] {
    return runFetch(key, query, cursor, wanted, stamp, overlay);
  };
  auto& load = pageLoads_[key];
  load = SharedFuture<CloudContactPage>();
  auto answer = load.run(start);
  // The controller may be gone when this resumes: nothing of it is touched after the wait.
  co_return co_await answer;
}

QCoro::Task<CloudContactPage> CloudContactsController::runFetch(
    QString key, CloudContactQuery query, std::optional<CloudContactCursor> cursor,
    Lifetime::Ticket wanted, std::int64_t stamp, std::int64_t overlay) {
  if (disposed_ || !sessionKey_) throw CloudContactsException(kUnavailable);
  ++diagnostics_.pageFetches;
  const auto api = api_;
  const CloudContactPage page = co_await api->fetchPage(query, cursor);
  // Must come before any member is used, as the controller may be gone. A changed session ends in
  // an exception, so the old user's page reaches neither the cache nor the new user's lists.
  if (!wanted) throw CloudContactsException(kDirectoryChanged);
  // A favourites or hidden page read across a saved preference may list the wrong contacts.
  if (query.filter != CloudContactFilter::all && overlayRevision_ != overlay) {
    throw CloudContactsException(kDirectoryChanged);
  }
  for (const CloudContact& contact : page.contacts) {
    // A larger stamp means the user changed this contact after the fetch began: with the fetch
    // begun at stamp 4 and a save at 5, the page's value is ignored. The next check covers a save
    // begun earlier and still running.
    if (preferenceStamps_.value(contact.id, 0) > stamp) continue;
    if (saving_.contains(QStringLiteral("contact:") + contact.id)) continue;
    rememberPreference(contact.id, contact.preference);
  }
  CloudContactPage result{.contacts = {}, .hasMore = page.hasMore, .cursor = page.cursor};
  result.contacts.reserve(page.contacts.size());
  for (const CloudContact& contact : page.contacts) {
    result.contacts.append(contact.withPreference(preferenceFor(contact)));
  }
  pageCache_.put(key, {clock_.now(), query.filter, result});
  while (pageCache_.size() > kPageCacheLimit) pageCache_.popOldest();
  co_return result;
}

// Ages the pages but reloads only metadata and counts; a list is read again when its pager is next
// asked to be fresh. Raising cacheRevision_ makes observers that track it, such as the dialer
// search, run again.
QCoro::Task<> CloudContactsController::refresh() {
  if (disposed_ || !sessionKey_) co_return;
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  ++directoryGeneration_;
  // The cached pages are marked stale, not dropped, so that they still show at once while the
  // reload runs.
  for (auto& [key, cached] : pageCache_) cached.fetchedAt = WallTime{};
  // Pagers lose their age but stay marked as loaded, so ensureFresh() rereads their pages instead
  // of adding one.
  for (const auto& [key, pager] : pagers_) pager->fetchedAt_.reset();
  ++cacheRevision_;
  notify();
  co_await loadMetadata(true);
  // explicit: the counts are loaded only when the metadata is there
  if (!wanted || !metadataAvailable()) co_return;
  co_await loadCounts(true);
}

QCoro::Task<> CloudContactsController::refreshVisible(
    QList<std::shared_ptr<CloudContactPager>> pagers, bool force, bool resumed) {
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  if (force) {
    co_await core::guarded(wanted, refresh());
  } else {
    co_await core::guarded(wanted, loadMetadata());
  }
  std::vector<QCoro::Task<>> running;
  // In the forced case refresh() has already seen to the counts.
  if (!force) running.push_back(loadCounts());
  for (const auto& pager : pagers) {
    if (!pager) continue;
    // The screen's own refresh timer keeps "all" lists current; only a resume asks for 60 s.
    const bool lenient = !resumed && pager->query().filter == CloudContactFilter::all;
    running.push_back(pager->ensureFresh(force, lenient ? std::chrono::seconds(300) : kFresh));
  }
  // The tasks have been running since they were created; awaiting them in turn only collects them,
  // so the total wait is that of the slowest.
  for (auto& task : running) co_await std::move(task);
  // explicit: every load started above is awaited before this stops
  if (!wanted) co_return;
  QStringList ids;
  QSet<QString> seen;
  for (const auto& pager : pagers) {
    if (!pager) continue;
    for (const QString& id : pager->visibleIds()) {
      if (!seen.contains(id)) {
        seen.insert(id);
        ids.append(id);
      }
    }
    for (const CloudContact& contact : pager->contacts_) {
      if (preferenceFor(contact).hidden && !seen.contains(contact.id)) {
        seen.insert(contact.id);
        ids.append(contact.id);
      }
    }
  }
  co_await loadContactPreferences(ids);
}

void CloudContactsController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  lifetime_.end();
  ++sessionGeneration_;
  disposePagers();
  api_->dispose();
}

// ---------------------------------------------------------------------------------------------
// Contact preferences

void CloudContactsController::rememberPreference(const QString& id, ContactPreference preference) {
  contactPreferences_.put(id, preference);
  preferenceLoadedAt_.insert(id, clock_.now());
  while (contactPreferences_.size() > kContactPreferenceLimit) {
    const QString oldest = contactPreferences_.oldest().first;
    contactPreferences_.popOldest();
    preferenceLoadedAt_.remove(oldest);
    // A save in progress still needs its stamp to keep older loads from overwriting it.
    if (!saving_.contains(QStringLiteral("contact:") + oldest)) preferenceStamps_.remove(oldest);
  }
}

ContactPreference CloudContactsController::preferenceFor(const CloudContact& contact) const {
  const auto* remembered = contactPreferences_.find(contact.id);
  return remembered ? *remembered : contact.preference;
}

bool CloudContactsController::isSavingContact(const QString& contactId) const {
  return saving_.contains(QStringLiteral("contact:") + contactId);
}

// Loads in one request only the ids that are neither fresh nor being loaded, and waits for the
// loads already running for the others. For a, a, b, c with a and b in running load 7 and c stale,
// it waits once for load 7 and requests c alone.
QCoro::Task<> CloudContactsController::loadContactPreferences(QStringList ids) {
  if (disposed_ || !sessionKey_) co_return;
  QList<std::shared_ptr<Completer<>>> waits;
  QStringList toLoad;
  QSet<QString> distinct;
  for (const QString& id : ids) {
    if (distinct.contains(id)) continue;
    distinct.insert(id);
    if (const auto running = preferenceLoads_.constFind(id); running != preferenceLoads_.cend()) {
      if (!waits.contains(running->done)) waits.append(running->done);
    } else if (!fresh(preferenceLoadedAt_.contains(id)
                          ? std::optional<WallTime>(preferenceLoadedAt_.value(id))
                          : std::nullopt)) {
      toLoad.append(id);
    }
  }
  if (!toLoad.isEmpty()) {
    const std::int64_t loadId = ++nextLoadId_;
    auto done = std::make_shared<Completer<>>();
    for (const QString& id : toLoad) preferenceLoads_.insert(id, {loadId, done});
    ++diagnostics_.preferenceLoads;
    waits.append(done);
    detach(runPreferenceLoad(toLoad, lifetime_.ticket(sessionGeneration_), preferenceStamp_, loadId,
                             done));
  }
  for (const auto& wait : waits) co_await wait->future();
}

QCoro::Task<> CloudContactsController::runPreferenceLoad(QStringList ids, Lifetime::Ticket wanted,
                                                         std::int64_t stamp, std::int64_t loadId,
                                                         std::shared_ptr<Completer<>> done) {
  AppLog& log = log_;
  const auto api = api_;
  try {
    const auto loaded = co_await api->loadContactPreferences(ids);
    if (wanted) {
      for (const QString& id : ids) {
        // A change the user made after this load began wins over what the load read.
        if (preferenceStamps_.value(id, 0) > stamp) continue;
        if (saving_.contains(QStringLiteral("contact:") + id)) continue;
        // An id the answer leaves out is stored as having no preference, with a load time, so it
        // is not asked for again until it goes stale.
        rememberPreference(id, loaded.value(id, kNoContactPreference));
      }
      contactPreferencesError_.reset();
      notify();
    }
  } catch (...) {
    warn(log, "cloud_contacts_controller.loadContactPreferences", std::current_exception());
    if (wanted) {
      contactPreferencesError_ = kSyncFailed;
      notify();
    }
  }
  // Runs after a session change too, as long as the object exists. An entry is removed only if it
  // still belongs to this load: when load 7 ends after a newer load 8 has registered the same
  // contact, that entry stays.
  if (!wanted.objectGone()) {
    for (const QString& id : ids) {
      const auto running = preferenceLoads_.constFind(id);
      if (running != preferenceLoads_.cend() && running->id == loadId) preferenceLoads_.remove(id);
    }
  }
  done->complete();
}

// Claims the key, so that one save per contact, user or group runs at a time. A false return means
// disposed, signed out or already saving, and callers then give up silently; after true they must
// end with finishSave() while the session lasts.
bool CloudContactsController::startSave(const QString& key) {
  if (disposed_ || !sessionKey_ || saving_.contains(key)) return false;
  saving_.insert(key);
  return true;
}

void CloudContactsController::finishSave(const QString& key, std::exception_ptr failure,
                                         const QString& otherwise) {
  // Released before the throw; a failed save would otherwise keep its key and block every retry.
  saving_.remove(key);
  notify();
  if (failure) throw CloudContactsException(cloudContactsMessage(failure, otherwise));
}

// Nothing changes in the lists until the api has accepted the value; after a failure the old mark
// stays and, while the session lasts, the caller gets an exception.
QCoro::Task<> CloudContactsController::saveContactPreference(CloudContact contact,
                                                             ContactPreference preference) {
  const QString key = QStringLiteral("contact:") + contact.id;
  if (!startSave(key)) co_return;
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  // The stamp goes up once before sending and once after success. With 5 before and 6 after, a
  // load begun earlier at stamp 4 and one begun during the save at stamp 5 are both outdated by
  // the end.
  preferenceStamps_.insert(contact.id, ++preferenceStamp_);
  notify();
  AppLog& log = log_;
  const auto api = api_;
  std::exception_ptr failure;
  try {
    co_await api->saveContactPreference(contact.id, preference);
    if (wanted) {
      rememberPreference(contact.id, preference);
      preferenceStamps_.insert(contact.id, ++preferenceStamp_);
      // A runFetch() of a filtered page that started before this point compares this number and
      // rejects its result.
      ++overlayRevision_;
      // "all" pages keep their place with the new mark; favourites and hidden pages may now
      // list the wrong contacts, so they go.
      pageCache_.eraseIf([](const QString&, const CachedPage& cached) {
        return cached.filter != CloudContactFilter::all;
      });
      for (auto& [pageKey, cached] : pageCache_) {
        for (CloudContact& listed : cached.page.contacts) {
          if (listed.id == contact.id) listed = listed.withPreference(preference);
        }
      }
      // Collected first and reloaded after the loop, because a finished load may call
      // trimPagers(), which erases from pagers_.
      QList<std::shared_ptr<CloudContactPager>> reload;
      for (const auto& [queryKey, pager] : pagers_) {
        for (CloudContact& listed : pager->contacts_) {
          if (listed.id == contact.id) listed = listed.withPreference(preference);
        }
        if (pager->query_.filter != CloudContactFilter::all) {
          pager->fetchedAt_.reset();
          if (pager->visible_) reload.append(pager);
        }
        pager->notify();
      }
      for (const auto& pager : reload) detach(pager->ensureFresh(true));
    }
  } catch (...) {
    failure = std::current_exception();
    logError(log, "cloud_contacts_controller.saveContactPreference", failure);
  }
  // explicit: a failure, logged above, is dropped once no longer wanted
  if (!wanted) co_return;
  finishSave(key, failure, kLoadFailed);
}

// ---------------------------------------------------------------------------------------------
// Company-directory preferences

ContactPreference CloudContactsController::companyPreference(const QString& userId) const {
  return companyPreferences_.value(userId, kNoContactPreference);
}

// Joins a running load, forced or not. Otherwise it loads unless a fresh result without an error
// is there, so an earlier failure is retried whatever the age of the last good result.
QCoro::Task<> CloudContactsController::loadCompanyPreferences(bool force) {
  if (disposed_ || !configured() || !sessionKey_) co_return;
  if (!companyPreferencesLoad_.isRunning()) {
    if (!force && !companyPreferencesError_ && fresh(companyPreferencesLoadedAt_)) co_return;
  }
  auto start = [this] { return runCompanyPreferencesLoad(); };
  auto load = companyPreferencesLoad_;
  auto running = load.run(start);
  co_await running;
}

QCoro::Task<> CloudContactsController::runCompanyPreferencesLoad() {
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  const std::int64_t revision = companyPreferenceRevision_;
  companyPreferencesLoading_ = true;
  companyPreferencesError_.reset();
  notify();
  ++diagnostics_.companyPreferenceLoads;
  AppLog& log = log_;
  const auto api = api_;
  try {
    const auto loaded = co_await api->loadCompanyPreferences();
    // A toggle that ran meanwhile may not be in what was read: the next call loads again.
    if (wanted && companyPreferenceRevision_ == revision) {
      companyPreferences_ = loaded;
      companyPreferencesLoadedAt_ = clock_.now();
    }
  } catch (...) {
    warn(log, "cloud_contacts_controller.loadCompanyPreferences", std::current_exception());
    if (wanted) companyPreferencesError_ = kSyncFailed;
  }
  // explicit: a failure, logged above, is dropped once no longer wanted
  if (!wanted) co_return;
  companyPreferencesLoading_ = false;
  notify();
}

// Flips one flag relative to the stored value, so that value must be known: the preferences are
// loaded first, and without a good load the toggle is refused rather than based on a guess.
QCoro::Task<> CloudContactsController::toggleCompanyPreference(QString userId,
                                                               ContactPreferenceField field) {
  const QString key = QStringLiteral("company:") + userId;
  if (!startSave(key)) co_return;
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  notify();
  AppLog& log = log_;
  const auto api = api_;
  std::exception_ptr failure;
  try {
    co_await core::guarded(wanted, loadCompanyPreferences());
    if (!companyPreferencesLoadedAt_ || companyPreferencesError_) {
      throw CloudContactsException(kNotLoaded);
    }
    // Read after the wait, so the flip starts from what the load just brought. The other flag is
    // carried over, because the pair is saved as a whole.
    ContactPreference next = companyPreference(userId);
    if (field == ContactPreferenceField::favorite) {
      next.favorite = !next.favorite;
    } else {
      next.hidden = !next.hidden;
    }
    // Raised before sending and again at the end: from 3 it goes to 4 during the save and 5 after
    // it, so a load begun at 3 or 4 that ends afterwards does not replace the map with older data.
    ++companyPreferenceRevision_;
    co_await core::guarded(wanted, api->saveCompanyPreference(userId, next));
    companyPreferences_.insert(userId, next);
  } catch (...) {
    failure = std::current_exception();
    logError(log, "cloud_contacts_controller.toggleCompanyPreference", failure);
  }
  // explicit: a failure, logged above, is dropped once no longer wanted
  if (!wanted) co_return;
  // Raised after a failure as well, since the api may have taken the change although the call
  // failed.
  ++companyPreferenceRevision_;
  finishSave(key, failure, kSaveFailed);
}

// ---------------------------------------------------------------------------------------------
// Groups

GroupPreference CloudContactsController::groupPreference(const QString& groupId) const {
  return groupPreferences_.value(groupId, GroupPreference{});
}

bool CloudContactsController::isSavingGroup(const QString& groupId) const {
  return saving_.contains(QStringLiteral("group:") + groupId);
}

QCoro::Task<> CloudContactsController::saveGroupPreference(QString groupId,
                                                           GroupPreference preference) {
  const QString key = QStringLiteral("group:") + groupId;
  if (!startSave(key)) co_return;
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  notify();
  AppLog& log = log_;
  const auto api = api_;
  std::exception_ptr failure;
  try {
    co_await api->saveGroupPreference(groupId, preference);
    if (wanted) {
      groupPreferences_.insert(groupId, preference);
      // Tells a running metadata load that its group map may be older than this save.
      ++groupPreferenceRevision_;
      notify();
    }
  } catch (...) {
    failure = std::current_exception();
    logError(log, "cloud_contacts_controller.saveGroupPreference", failure);
  }
  // explicit: a failure, logged above, is dropped once no longer wanted
  if (!wanted) co_return;
  finishSave(key, failure, kLoadFailed);
}

// Hides a contact only when it is in at least one known group and all its known groups are hidden.
// In hidden A and shown B it shows; in hidden A alone it does not; with only unknown ids, or none,
// it shows. Until metadata is there everything shows.
bool CloudContactsController::visibleInGroups(const CloudContact& contact) const {
  if (!metadata_) return true;
  bool inKnownGroup = false;
  for (const QString& id : contact.groupIds) {
    if (id == kUngrouped) continue;
    const bool known = std::any_of(metadata_->groups.cbegin(), metadata_->groups.cend(),
                                   [&id](const ContactGroup& group) { return group.id == id; });
    if (!known) continue;
    inKnownGroup = true;
    if (!groupPreference(id).hidden) return true;
  }
  return !inKnownGroup;
}

// ---------------------------------------------------------------------------------------------
// Metadata, counts, lookups

QCoro::Task<> CloudContactsController::loadMetadata(bool force) {
  if (!metadataLoad_.isRunning()) {
    if (disposed_) co_return;
    if (!force && !metadataError_ && fresh(metadataLoadedAt_)) {
      ++diagnostics_.metadataCacheHits;
      co_return;
    }
  }
  auto start = [this] { return runMetadataLoad(); };
  auto load = metadataLoad_;
  auto running = load.run(start);
  co_await running;
}

QCoro::Task<> CloudContactsController::runMetadataLoad() {
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  const std::int64_t groupRevision = groupPreferenceRevision_;
  metadataLoading_ = true;
  metadataError_.reset();
  notify();
  AppLog& log = log_;
  const auto api = api_;
  try {
    // Thrown inside the try, so that being signed out shows as metadataError_ like other failures.
    if (!sessionKey_) throw CloudContactsException(kSignIn);
    ++diagnostics_.metadataLoads;
    CloudDirectoryMetadata loaded = co_await api->loadMetadata();
    if (wanted) {
      // A group saved during the load keeps the local map.
      if (groupPreferenceRevision_ == groupRevision) groupPreferences_ = loaded.groupPreferences;
      // Moved only after the group map has been copied out of it. A failed load does not get here,
      // so the previous metadata stays.
      metadata_ = std::move(loaded);
      metadataLoadedAt_ = clock_.now();
    }
  } catch (...) {
    const auto failure = std::current_exception();
    logError(log, "cloud_contacts_controller.loadMetadata", failure);
    if (wanted) metadataError_ = cloudContactsMessage(failure, kLoadFailed);
  }
  // explicit: a failure, logged above, is dropped once no longer wanted
  if (!wanted) co_return;
  metadataLoading_ = false;
  notify();
}

// Does nothing until metadata is available, which is why refresh() loads the metadata first.
// Counts go stale by their own limit, kCountsFresh.
QCoro::Task<> CloudContactsController::loadCounts(bool force) {
  if (disposed_ || !sessionKey_ || !metadataAvailable()) co_return;
  if (!countsLoad_.isRunning()) {
    if (!force && !countsError_ && fresh(countsLoadedAt_, kCountsFresh)) {
      ++diagnostics_.countCacheHits;
      co_return;
    }
  }
  auto start = [this] { return runCountsLoad(); };
  auto load = countsLoad_;
  auto running = load.run(start);
  co_await running;
}

// Has no loading flag, so observers hear only of the outcome. An old error stays until a load
// succeeds, and old counts stay after a failure.
QCoro::Task<> CloudContactsController::runCountsLoad() {
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  ++diagnostics_.countLoads;
  AppLog& log = log_;
  const auto api = api_;
  try {
    const CloudContactCounts loaded = co_await api->loadCounts();
    if (wanted) {
      counts_ = loaded;
      countsLoadedAt_ = clock_.now();
      countsError_.reset();
      notify();
    }
  } catch (...) {
    warn(log, "cloud_contacts_controller.loadCounts", std::current_exception());
    if (wanted) {
      countsError_ = kCountsFailed;
      notify();
    }
  }
}

// Keeps no result: each lookup asks the api again, and the answer goes only to the caller.
// Disposed or signed out, it gives an empty list, the same as for no match.
QCoro::Task<QList<CloudContact>> CloudContactsController::lookupNumber(QString number) {
  if (disposed_ || !sessionKey_) co_return {};
  const Lifetime::Ticket wanted = lifetime_.ticket(sessionGeneration_);
  ++diagnostics_.numberLookups;
  const auto api = api_;
  QList<CloudContact> found =
      co_await core::guarded(wanted, api->lookupNumber(number)).orReturn(QList<CloudContact>());
  co_return found;
}

}  // namespace quillmarsh
