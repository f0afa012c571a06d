#pragma once
// The one state holder of the cloud directory: pages of contacts cached and shared, refcounted
// growing lists (`CloudContactPager`) for the contacts screen, the signed-in user's preferences
// (favourite and hidden marks on cloud contacts and on company-directory users, group
// preferences), the directory's metadata and counts, and the number lookup of the caller
// identity resolver.
//
//   CloudContactsController contacts(firebaseContactsApi);
//   contacts.setSession(session);                       // sign-in; std::nullopt on sign-out
//   auto pager = contacts.acquirePager({.filter = CloudContactFilter::favorites});
//   co_await pager->ensureFresh();                      // first page, or a refresh when stale
//   co_await pager->loadMore();                         // the next page
//   co_await contacts.saveContactPreference(contact, {.favorite = true});
//   contacts.releasePager(pager);                       // kept for reuse until trimmed
//   contacts.dispose();                                 // also disposes the client
//
// Everything runs on the application's event loop. Overlapping requests share one operation;
// results that arrive after a session change (or, for favourites and hidden pages, after a saved
// contact preference) are dropped or fail with "The directory has changed. Please retry.". Loads
// never raise and keep the data they had; saves and toggles raise CloudContactsExceptions whose
// sentences the screens show. Nothing resumes into a destroyed controller or pager: after every
// wait, a controller operation asks the ticket it took of the controller's Lifetime (with the
// session generation) before it touches anything, and a pager's steps lock their weak reference
// to the pager.
//
// Pagers are shared between the controller and their holders (std::shared_ptr): a session
// change, trimming or dispose marks a pager disposed (it never notifies again and ignores every
// call), and the object itself goes with its last holder.

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "features/auth/domain/session_models.h"
#include "features/contacts/application/lru_map.h"
#include "features/contacts/domain/cloud_contacts.h"
#include "features/contacts/domain/cloud_contacts_client.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/shared_future.h"

namespace quillmarsh {

class AppLog;
class CloudContactsController;

// The sentence the contacts screens show for a failure: a CloudContactsException's own, else
// `otherwise`.
QString cloudContactsMessage(std::exception_ptr failure, const QString& otherwise);

// The cache counters, all set back to 0 on every session change.
struct ContactCacheDiagnostics {
  // A fresh cached page served, or a search served from a fresh page.
  std::int64_t pageCacheHits = 0;
  // An existing pager acquired again.
  std::int64_t pagerReuses = 0;
  // Page requests sent, and page requests that joined one already running.
  std::int64_t pageFetches = 0;
  std::int64_t pageFetchJoins = 0;
  std::int64_t metadataCacheHits = 0;
  std::int64_t metadataLoads = 0;
  std::int64_t countCacheHits = 0;
  std::int64_t countLoads = 0;
  std::int64_t preferenceLoads = 0;
  std::int64_t companyPreferenceLoads = 0;
  std::int64_t numberLookups = 0;
  // The caller identity resolver's cache.
  std::int64_t identityCacheHits = 0;

  friend bool operator==(const ContactCacheDiagnostics&, const ContactCacheDiagnostics&) = default;
};

// What the cloud contacts screen remembers between two of its lives; the controller keeps it and
// resets it on every session change.
struct CloudContactsViewState {
  QString searchText{};
  CloudContactFilter filter = CloudContactFilter::all;
  double scrollOffset = 0.0;
  QSet<QString> openGroups{};
  bool showHiddenGroups = false;

  friend bool operator==(const CloudContactsViewState&, const CloudContactsViewState&) = default;
};

// The growing list of one query: the pages loaded so far, without repeated ids.
class CloudContactPager : public QObject, public std::enable_shared_from_this<CloudContactPager> {
  Q_OBJECT
  Q_PROPERTY(QString queryKey READ queryKey CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
  Q_PROPERTY(bool hasMore READ hasMore NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(int pagesLoaded READ pagesLoaded NOTIFY changed)
  Q_PROPERTY(bool refreshFailed READ refreshFailed NOTIFY changed)
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(bool visible READ visible WRITE setVisible NOTIFY changed)

 public:
  // Built by CloudContactsController::acquirePager only.
  CloudContactPager(CloudContactsController* controller, CloudContactQuery query);
  ~CloudContactPager() override;

  // Loads the list, or refreshes it once loaded. Unless forced, it does nothing when the list
  // was fetched less than `maxAge` ago. While a load or refresh runs, it completes with that one
  // (and a forced call runs once more after it).
  QCoro::Task<> ensureFresh(bool force = false, Micros maxAge = std::chrono::seconds(60));
  // Loads the next page; it does nothing unless more pages exist.
  QCoro::Task<> loadMore(bool force = false);
  // Reloads, forced, as many pages as are loaded.
  QCoro::Task<> refresh();
  // Refresh when the last failure was a refresh, else the next page.
  QCoro::Task<> retry();
  // Marks the pager disposed, once: it stops notifying and ignores every call.
  void dispose();

  const CloudContactQuery& query() const { return query_; }
  QString queryKey() const { return query_.key(); }
  // Returns a copy, so that receivers cannot change the pager's list.
  QList<CloudContact> contacts() const { return contacts_; }
  const std::optional<CloudContactCursor>& cursor() const { return cursor_; }
  bool loading() const { return loading_; }
  bool loaded() const { return loaded_; }
  bool hasMore() const { return hasMore_; }
  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }
  bool disposed() const { return disposed_; }
  int pagesLoaded() const { return pagesLoaded_; }
  bool refreshFailed() const { return refreshFailed_; }
  const std::optional<WallTime>& fetchedAt() const { return fetchedAt_; }
  bool refreshQueued() const { return refreshQueued_; }
  int count() const { return int(contacts_.size()); }

  // The screen sets whether the list is on screen, and the ids of the contacts it shows.
  bool visible() const { return visible_; }
  void setVisible(bool visible);
  const QSet<QString>& visibleIds() const { return visibleIds_; }
  void setVisibleIds(QSet<QString> ids) { visibleIds_ = std::move(ids); }

 Q_SIGNALS:
  void changed();

 private:
  friend class CloudContactsController;
  using Action = std::function<QCoro::Task<>(std::weak_ptr<CloudContactPager>)>;

  void notify();
  QCoro::Task<> run(Action action);
  static QCoro::Task<> drive(std::weak_ptr<CloudContactPager> weak, Action action,
                             std::shared_ptr<Completer<>> done);
  static QCoro::Task<> loadMoreSteps(std::weak_ptr<CloudContactPager> weak, bool force);
  static QCoro::Task<> refreshSteps(std::weak_ptr<CloudContactPager> weak);
  void failed(std::exception_ptr failure, bool refreshing);
  // The end of a next-page load or a refresh (`refreshing`): its failure logged under
  // `operation` and kept for the screen, and the pager, if it is still in use, no longer loading.
  static void finishLoad(const std::weak_ptr<CloudContactPager>& weak, AppLog& log,
                         const char* operation, std::exception_ptr failure, bool refreshing);

  QPointer<CloudContactsController> controller_;
  Clock& clock_;
  AppLog& log_;
  const CloudContactQuery query_;
  QList<CloudContact> contacts_;
  std::optional<CloudContactCursor> cursor_;
  bool loading_ = false;
  bool loaded_ = false;
  bool hasMore_ = true;
  std::optional<QString> error_;
  bool disposed_ = false;
  int pagesLoaded_ = 0;
  bool refreshFailed_ = false;
  std::optional<WallTime> fetchedAt_;
  std::shared_ptr<Completer<>> pending_;
  bool refreshQueued_ = false;
  bool visible_ = false;
  QSet<QString> visibleIds_;
};

class CloudContactsController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString sessionKey READ sessionKeyText NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(bool metadataLoading READ metadataLoading NOTIFY changed)
  Q_PROPERTY(bool metadataLoaded READ metadataLoaded NOTIFY changed)
  Q_PROPERTY(bool metadataAvailable READ metadataAvailable NOTIFY changed)
  Q_PROPERTY(QString metadataError READ metadataErrorText NOTIFY changed)
  Q_PROPERTY(QString countsError READ countsErrorText NOTIFY changed)
  Q_PROPERTY(QString contactPreferencesError READ contactPreferencesErrorText NOTIFY changed)
  Q_PROPERTY(bool companyPreferencesLoading READ companyPreferencesLoading NOTIFY changed)
  Q_PROPERTY(QString companyPreferencesError READ companyPreferencesErrorText NOTIFY changed)
  Q_PROPERTY(int cacheRevision READ cacheRevisionValue NOTIFY changed)
  Q_PROPERTY(int directoryGeneration READ directoryGenerationValue NOTIFY changed)

 public:
  static constexpr std::size_t kPageCacheLimit = 30;
  static constexpr std::size_t kReleasedPagerLimit = 8;
  static constexpr qsizetype kReleasedContactLimit = 1500;
  static constexpr std::size_t kContactPreferenceLimit = 1500;
  static constexpr auto kFresh = std::chrono::seconds(60);
  static constexpr auto kCountsFresh = std::chrono::seconds(300);

  // A null clock or log means the system clock or AppLog::instance().
  explicit CloudContactsController(std::shared_ptr<CloudContactsClient> api, Clock* clock = nullptr,
                                   AppLog* log = nullptr, QObject* parent = nullptr);
  ~CloudContactsController() override;

  // Account id ":" user id of a new session empties every cache and disposes every pager; the
  // same session again does nothing.
  void setSession(const std::optional<UserSession>& session);

  std::shared_ptr<CloudContactPager> acquirePager(const CloudContactQuery& query);
  void releasePager(const std::shared_ptr<CloudContactPager>& pager);
  // A page whose contacts carry the current preferences.
  QCoro::Task<CloudContactPage> fetchPage(CloudContactQuery query,
                                          std::optional<CloudContactCursor> cursor,
                                          bool force = false);
  // The query's first page is cached and younger than 60 s.
  bool pageIsFresh(const CloudContactQuery& query) const;
  // The cached first page, whatever its age.
  std::optional<CloudContactPage> cachedPage(const CloudContactQuery& query) const;
  // Marks all cached data stale and reloads metadata and counts.
  QCoro::Task<> refresh();
  // Brings the given pagers, the metadata, the counts and the visible contacts' preferences up to
  // date.
  QCoro::Task<> refreshVisible(QList<std::shared_ptr<CloudContactPager>> pagers, bool force,
                               bool resumed);
  void dispose();

  // Preferences, metadata, counts and the number lookup.
  ContactPreference preferenceFor(const CloudContact& contact) const;
  QCoro::Task<> loadContactPreferences(QStringList ids);
  bool isSavingContact(const QString& contactId) const;
  QCoro::Task<> saveContactPreference(CloudContact contact, ContactPreference preference);
  ContactPreference companyPreference(const QString& userId) const;
  QCoro::Task<> loadCompanyPreferences(bool force = false);
  QCoro::Task<> toggleCompanyPreference(QString userId, ContactPreferenceField field);
  GroupPreference groupPreference(const QString& groupId) const;
  bool isSavingGroup(const QString& groupId) const;
  QCoro::Task<> saveGroupPreference(QString groupId, GroupPreference preference);
  bool visibleInGroups(const CloudContact& contact) const;
  QCoro::Task<> loadMetadata(bool force = false);
  QCoro::Task<> loadCounts(bool force = false);
  // The cloud contacts that carry the (normalised) number; empty when signed out or when the
  // session changed meanwhile.
  QCoro::Task<QList<CloudContact>> lookupNumber(QString number);
  bool configured() const;

  // What the screens read.
  const std::optional<QString>& sessionKey() const { return sessionKey_; }
  QString sessionKeyText() const { return sessionKey_.value_or(QString()); }
  bool signedIn() const { return sessionKey_.has_value(); }
  const std::optional<CloudDirectoryMetadata>& metadata() const { return metadata_; }
  bool metadataLoaded() const { return metadata_.has_value(); }
  bool metadataAvailable() const { return metadata_ && metadata_->available; }
  bool metadataLoading() const { return metadataLoading_; }
  const std::optional<QString>& metadataError() const { return metadataError_; }
  QString metadataErrorText() const { return metadataError_.value_or(QString()); }
  const std::optional<CloudContactCounts>& counts() const { return counts_; }
  const std::optional<QString>& countsError() const { return countsError_; }
  QString countsErrorText() const { return countsError_.value_or(QString()); }
  const std::optional<QString>& contactPreferencesError() const { return contactPreferencesError_; }
  QString contactPreferencesErrorText() const {
    return contactPreferencesError_.value_or(QString());
  }
  bool companyPreferencesLoading() const { return companyPreferencesLoading_; }
  const std::optional<QString>& companyPreferencesError() const { return companyPreferencesError_; }
  QString companyPreferencesErrorText() const {
    return companyPreferencesError_.value_or(QString());
  }
  const QMap<QString, ContactPreference>& companyPreferences() const { return companyPreferences_; }
  const QMap<QString, GroupPreference>& groupPreferences() const { return groupPreferences_; }
  const QSet<QString>& saving() const { return saving_; }
  const CloudContactsViewState& viewState() const { return viewState_; }
  void setViewState(CloudContactsViewState state) { viewState_ = std::move(state); }

  // Counters and revisions, for the search controller, the resolver and tests.
  ContactCacheDiagnostics& diagnostics() { return diagnostics_; }
  const ContactCacheDiagnostics& diagnostics() const { return diagnostics_; }
  std::int64_t sessionGeneration() const { return sessionGeneration_; }
  std::int64_t cacheRevision() const { return cacheRevision_; }
  int cacheRevisionValue() const { return int(cacheRevision_); }
  std::int64_t directoryGeneration() const { return directoryGeneration_; }
  int directoryGenerationValue() const { return int(directoryGeneration_); }
  std::int64_t preferenceStamp() const { return preferenceStamp_; }
  std::int64_t overlayRevision() const { return overlayRevision_; }
  std::int64_t groupPreferenceRevision() const { return groupPreferenceRevision_; }
  std::int64_t companyPreferenceRevision() const { return companyPreferenceRevision_; }
  bool disposed() const { return disposed_; }
  // The live pagers, least recently acquired first, and their holder counts.
  QList<std::shared_ptr<CloudContactPager>> pagers() const;
  int pagerRefs(const QString& queryKey) const { return pagerRefs_.value(queryKey, 0); }
  std::size_t cachedPageCount() const { return pageCache_.size(); }
  std::size_t rememberedPreferenceCount() const { return contactPreferences_.size(); }
  bool hasPreferenceStamp(const QString& contactId) const {
    return preferenceStamps_.contains(contactId);
  }
  Clock& clock() const { return clock_; }
  AppLog& log() const { return log_; }

  // The key of a page: compact JSON of [query key, cursor sortName or null, cursor id or null].
  static QString pageKey(const CloudContactQuery& query,
                         const std::optional<CloudContactCursor>& cursor);

 Q_SIGNALS:
  void changed();

 private:
  friend class CloudContactPager;

  struct CachedPage {
    WallTime fetchedAt;
    CloudContactFilter filter = CloudContactFilter::all;
    CloudContactPage page;
  };
  struct PreferenceLoad {
    std::int64_t id = 0;
    std::shared_ptr<Completer<>> done;
  };

  void notify();
  bool fresh(const std::optional<WallTime>& at, Micros maxAge = kFresh) const;
  void invalidate();
  void disposePagers();
  void trimPagers();
  void rememberPreference(const QString& id, ContactPreference preference);
  // A save of one contact, company user or group (`key`) starts unless one for it runs already
  // or there is no session; it ends, while the session is still the one it began in, with the
  // key free again and a failure raised as its sentence (else `otherwise`).
  bool startSave(const QString& key);
  void finishSave(const QString& key, std::exception_ptr failure, const QString& otherwise);
  QCoro::Task<CloudContactPage> runFetch(QString key, CloudContactQuery query,
                                         std::optional<CloudContactCursor> cursor,
                                         Lifetime::Ticket wanted, std::int64_t stamp,
                                         std::int64_t overlay);
  QCoro::Task<> runPreferenceLoad(QStringList ids, Lifetime::Ticket wanted, std::int64_t stamp,
                                  std::int64_t loadId, std::shared_ptr<Completer<>> done);
  QCoro::Task<> runCompanyPreferencesLoad();
  QCoro::Task<> runMetadataLoad();
  QCoro::Task<> runCountsLoad();

  ContactCacheDiagnostics diagnostics_;
  CloudContactsViewState viewState_;
  LruMap<QString, std::shared_ptr<CloudContactPager>> pagers_;
  QHash<QString, int> pagerRefs_;
  std::optional<CloudContactCounts> counts_;
  std::optional<QString> countsError_;
  std::optional<WallTime> countsLoadedAt_;
  SharedFuture<void> countsLoad_;
  QHash<QString, WallTime> preferenceLoadedAt_;
  QHash<QString, std::int64_t> preferenceStamps_;
  QHash<QString, PreferenceLoad> preferenceLoads_;
  std::int64_t preferenceStamp_ = 0;
  std::int64_t overlayRevision_ = 0;
  std::optional<QString> contactPreferencesError_;
  std::shared_ptr<CloudContactsClient> api_;
  std::optional<QString> sessionKey_;
  std::int64_t sessionGeneration_ = 0;
  std::int64_t cacheRevision_ = 0;
  std::int64_t directoryGeneration_ = 0;
  std::int64_t groupPreferenceRevision_ = 0;
  std::int64_t companyPreferenceRevision_ = 0;
  bool disposed_ = false;
  bool metadataLoading_ = false;
  std::optional<QString> metadataError_;
  std::optional<CloudDirectoryMetadata> metadata_;
  std::optional<WallTime> metadataLoadedAt_;
  SharedFuture<void> metadataLoad_;
  SharedFuture<void> companyPreferencesLoad_;
  std::optional<WallTime> companyPreferencesLoadedAt_;
  bool companyPreferencesLoading_ = false;
  std::optional<QString> companyPreferencesError_;
  QMap<QString, ContactPreference> companyPreferences_;
  LruMap<QString, CachedPage> pageCache_;
  // Running page fetches by page key; an entry whose fetch ended is no longer running and is
  // swept when the next fetch starts.
  std::map<QString, SharedFuture<CloudContactPage>> pageLoads_;
  LruMap<QString, ContactPreference> contactPreferences_;
  QMap<QString, GroupPreference> groupPreferences_;
  QSet<QString> saving_;
  std::int64_t nextLoadId_ = 0;

  Clock& clock_;
  AppLog& log_;
  // Work that resumes after a session change, dispose() or destruction finds its ticket
  // answering no and touches nothing; dispose() and the destructor end it.
  Lifetime lifetime_;
};

}  // namespace quillmarsh
