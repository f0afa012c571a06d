/*
 * Turns the cloud contacts controller's state into the flat rows that the contacts screen draws,
 * and turns what the user does there into loads and saves. A change of search, filter, session or
 * open groups goes through reconcile(), which decides the pagers to hold. rebuild() then makes
 * rows from those pagers, and layoutPass() works out which cards are in view, tells the pagers and
 * opens groups near the viewport, which can lead back to reconcile(). Work that would disturb the
 * step in progress waits for the next turn of the event loop and checks the state again when it
 * runs. Coroutines run detached, and the view state is handed back to the controller on dispose().
 */
#include "features/contacts/presentation/cloud_contacts_screen_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QTimer>

#include "core/diagnostics/app_log.h"
#include "core/platform/app_lifecycle_source.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

namespace cloud_screen {

// The gap is added to the width because the last column has none after it: n columns need n *
// pitch - gap. With a pitch of 100 and a gap of 10, a width of 190 gives 200 / 100 = 2 columns and
// 189 gives 1. The result is at least 1, which visibleRange() and appendList() rely on when they
// divide or step by it.
int columnsFor(double width, const Geometry& geometry) {
  if (geometry.columnPitch <= 0) return 1;
  // As many columns as fit with each card at least the pitch's card width: a wider window never
  // gets narrower cards than a narrower one showed (rounding up gave four columns of 397 px at
  // 1920 px where 1280 px showed two of 486).
  return std::max(1, int(std::floor((width + geometry.gap) / geometry.columnPitch)));
}

// Filters on the client, over what a pager has already loaded, so a page full of contacts can
// still show none. Preferences come from the controller and not from the contact's own copy.
QList<CloudContact> shownContacts(const CloudContactsController& controller,
                                  const QList<CloudContact>& contacts, CloudContactFilter filter) {
  QList<CloudContact> shown;
  for (const CloudContact& contact : contacts) {
    if (!controller.visibleInGroups(contact)) continue;
    const ContactPreference preference = controller.preferenceFor(contact);
    // Hidden wins over favorite: a contact that is both appears under the hidden filter and not
    // under favorites.
    const bool passes = filter == CloudContactFilter::all ? !preference.hidden
                        : filter == CloudContactFilter::favorites
                            ? preference.favorite && !preference.hidden
                            : preference.hidden;
    if (passes) shown.append(contact);
  }
  return shown;
}

// Finds the card indexes that touch the viewport, rounded out to whole rows. With 7 cards in 3
// columns, a pitch of 100, a gap of 10, the grid at 50, an offset of 170 and a height of 200, the
// grid is 290 high and 120 of it is scrolled past. So first is 3 * 1 = 3, and last is 3 *
// ceil(3.2) - 1 = 11, cut to 6.
VisibleRange visibleRange(double gridTop, int count, int columns, double offset, double height,
                          const Geometry& geometry) {
  const double pitch = geometry.rowPitch();
  if (pitch <= 0) return {};
  // Integer division rounded up, so a part-filled last row counts as a row. No cards give 0 rows.
  const int rows = (count + columns - 1) / columns;
  const double gridHeight = rows * pitch - geometry.gap;
  // Some of it is above the viewport's bottom, and it is not scrolled past entirely.
  const bool inView = gridTop < offset + height && height > 0;
  // A grid without cards has no height to be scrolled past, so it counts as visible as soon as its
  // top is above the viewport's bottom. That is how a list gets its first load before it has a
  // card. Its last index is then -1, and a loop from first to last does nothing.
  const bool visible = inView && (count == 0 || offset - gridTop < gridHeight);
  if (!visible) return {};
  const double localOffset = std::max(0.0, offset - gridTop);
  const int first = columns * int(std::floor(localOffset / pitch));
  const int last = std::max(0, columns * int(std::ceil((offset + height - gridTop) / pitch)) - 1);
  return {.visible = true, .first = first, .last = std::min(last, count - 1)};
}

}  // namespace cloud_screen

namespace {

using namespace cloud_screen;

const QString kSaveFailed = QStringLiteral("Could not save your preference. Please retry.");
const QString kPreparing = QStringLiteral(
    "Your cloud directory is being prepared. Contact your administrator if this continues.");

// The kind is used as an index, so the order of the names has to follow the order of the row
// kinds.
QString kindName(int kind) {
  static const QString kNames[] = {QStringLiteral("panel"), QStringLiteral("heading"),
                                   QStringLiteral("cards"), QStringLiteral("footer"),
                                   QStringLiteral("end")};
  return kNames[kind];
}

}  // namespace

CloudContactsGeometry::CloudContactsGeometry(QObject* parent) : QObject(parent) {}

CloudContactsGeometry::CloudContactsGeometry(const Geometry& values, QObject* parent)
    : QObject(parent),
      cardHeight_(values.cardHeight),
      gap_(values.gap),
      columnPitch_(values.columnPitch),
      cacheExtent_(values.cacheExtent),
      headingHeight_(values.headingHeight),
      footerPartHeight_(values.footerPartHeight),
      footerPadding_(values.footerPadding),
      panelBaseHeight_(values.panelBaseHeight),
      panelRowHeight_(values.panelRowHeight),
      endHeight_(values.endHeight) {}

// A snapshot by value: the model compares it with the one it holds and goes on using it after this
// object is gone.
Geometry CloudContactsGeometry::values() const {
  return {.cardHeight = cardHeight_,
          .gap = gap_,
          .columnPitch = columnPitch_,
          .cacheExtent = cacheExtent_,
          .headingHeight = headingHeight_,
          .footerPartHeight = footerPartHeight_,
          .footerPadding = footerPadding_,
          .panelBaseHeight = panelBaseHeight_,
          .panelRowHeight = panelRowHeight_,
          .endHeight = endHeight_};
}

// A missing avatar becomes an invalid variant, which QML reads as undefined.
QVariant CloudContactCard::avatarValue() const {
  return avatar ? QVariant::fromValue(*avatar) : QVariant();
}

// A flat list: a valid parent is a row, and rows have no children.
int CloudContactMessageList::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(messages_.size());
}

QVariant CloudContactMessageList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= messages_.size()) return {};
  const Message& message = messages_[index.row()];
  switch (role) {
    case TextRole:
      return message.text;
    case RetryRole:
      return message.retry;
    default:
      return {};
  }
}

QHash<int, QByteArray> CloudContactMessageList::roleNames() const {
  return {{TextRole, "text"}, {RetryRole, "retry"}};
}

// Messages are matched by key, so a new text under the same key updates its row and does not
// replace it.
void CloudContactMessageList::setMessages(QList<Message> messages) {
  syncRows(messages_, std::move(messages), &Message::key);
}

// Restores the view before any load starts. reconcile() comes before rebuild() because rows are
// made from the pagers already held. The loads wait for the next event loop turn, so the object is
// complete when they begin.
CloudContactsScreenModel::CloudContactsScreenModel(CloudContactsController* controller,
                                                   QString initialQuery,
                                                   CloudContactsScreenOptions options,
                                                   QObject* parent)
    : KeyedMergeListModel(parent),
      controller_(controller),
      clock_(options.clock ? *options.clock : Clock::system()),
      log_(options.log ? *options.log : AppLog::instance()),
      lifecycle_(options.lifecycle),
      searchTimer_(clock_),
      refreshTimer_(clock_) {
  // The rows' lists reach QML as sequences of their value types.
  qRegisterMetaType<QList<CloudContactCard>>();
  // data() hands these lists out inside a QVariant, so their types are registered before a view
  // can ask for one.
  qRegisterMetaType<QList<CloudHiddenGroup>>();
  // 1.-4. The view state the controller kept, unless the dialer handed over another search.
  const CloudContactsViewState state =
      controller_ ? controller_->viewState() : CloudContactsViewState{};
  // Both texts are compared in normalised form. With "Ann " kept and "ann" handed over, the search
  // is the same, so filter and scroll position stay. With "bob" handed over, the filter goes back
  // to all and the offset to 0. An empty hand-over keeps everything. The open groups and the
  // hidden groups panel are restored in each case.
  const QString initial = normalizeContactSearch(initialQuery);
  const bool same = initial.isEmpty() || initial == normalizeContactSearch(state.searchText);
  searchText_ = initial.isEmpty() ? state.searchText : initialQuery;
  query_ = normalizeContactSearch(searchText_);
  filter_ = same ? state.filter : CloudContactFilter::all;
  showHiddenGroups_ = state.showHiddenGroups;
  openGroups_ = state.openGroups;
  scrollOffset_ = same ? state.scrollOffset : 0.0;

  // 5. The lifecycle, the session key, the controller's notifications.
  if (!lifecycle_) {
    // A source made here belongs to the model; one passed in the options is only borrowed.
    ownLifecycle_ = std::make_unique<AppLifecycleSource>();
    lifecycle_ = ownLifecycle_.get();
  }
  lifecycleConnection_ = connect(lifecycle_, &AppLifecycleSource::changed, this,
                                 &CloudContactsScreenModel::lifecycleChanged);
  if (controller_) {
    // Remembered so that directoryChanged() can tell a change of user from the controller's other
    // notifications.
    sessionKey_ = controller_->sessionKey();
    controllerConnection_ = connect(controller_, &CloudContactsController::changed, this,
                                    &CloudContactsScreenModel::directoryChanged);
  }
  // 6.
  loadAfterBuild();
  reconcile();
  rebuild();
  startRefreshTimer();
}

// dispose() returns at once if the owner has called it already, so the view state is not written
// twice.
CloudContactsScreenModel::~CloudContactsScreenModel() {
  dispose();
  lifetime_.end();
}

// ---------------------------------------------------------------------------------------------
// Derived values

bool CloudContactsScreenModel::groupMode() const {
  // One typed character does not count as a search: "a" with the filter all still shows the
  // groups. listKey() and reconcile() use the same limit of two, and the three have to agree.
  return query_.size() < 2 && filter_ == CloudContactFilter::all;
}

// Directory groups keep the metadata's order, without the hidden ones, and the ungrouped contacts
// come last. That entry is there even without metadata, and its count reads 0 until the counts
// have arrived.
QList<ContactGroup> CloudContactsScreenModel::groups() const {
  QList<ContactGroup> list;
  if (!controller_) return list;
  if (const auto& metadata = controller_->metadata()) {
    for (const ContactGroup& group : metadata->groups) {
      if (!controller_->groupPreference(group.id).hidden) list.append(group);
    }
  }
  const auto& counts = controller_->counts();
  list.append({.id = kUngroupedId,
               .name = QStringLiteral("Ungrouped"),
               .description = {},
               .contactCount = counts ? counts->ungrouped : 0});
  return list;
}

QList<ContactGroup> CloudContactsScreenModel::hiddenGroups() const {
  QList<ContactGroup> list;
  if (!controller_) return list;
  if (const auto& metadata = controller_->metadata()) {
    for (const ContactGroup& group : metadata->groups) {
      if (controller_->groupPreference(group.id).hidden) list.append(group);
    }
  }
  return list;
}

// Has to give the same key as the query that reconcile() builds for a group, with filter all and
// an empty search. Otherwise the rows and the layout would not find the group's pager.
QString CloudContactsScreenModel::groupKey(const QString& groupId) {
  return cloudContactQueryKey(CloudContactFilter::all, groupId, QString());
}

// The flat list's counterpart of groupKey(). With the query "a" and the favorites filter, the key
// carries an empty search text, just as the query in reconcile() does.
QString CloudContactsScreenModel::listKey() const {
  return cloudContactQueryKey(filter_, std::nullopt, query_.size() >= 2 ? query_ : QString());
}

// Null when the key is not held. Deferred steps look their pager up again through this, since it
// may have been dropped while they waited.
std::shared_ptr<CloudContactPager> CloudContactsScreenModel::pager(const QString& queryKey) const {
  const auto found = pagers_.find(queryKey);
  return found == pagers_.end() ? nullptr : found->second;
}

QString CloudContactsScreenModel::countText() const {
  if (!controller_ || !controller_->counts()) return QStringLiteral("Cloud Contacts");
  return QString::number(controller_->counts()->total) + QStringLiteral(" total cloud contacts");
}

QString CloudContactsScreenModel::hiddenGroupsLabel() const {
  return QStringLiteral("Hidden groups (") + QString::number(hiddenGroups().size()) + u')';
}

// The order here is the order on the screen. Each key is fixed, which lets setMessages() keep a
// row while its text changes. A failed save offers no retry because its operation is not kept; the
// user repeats the action instead.
QList<CloudContactMessageList::Message> CloudContactsScreenModel::messages() const {
  QList<CloudContactMessageList::Message> list;
  if (!controller_) return list;
  if (const auto& error = controller_->metadataError())
    list.append({.key = QStringLiteral("metadata"), .text = *error, .retry = RetryRefresh});
  if (const auto& error = controller_->countsError())
    list.append({.key = QStringLiteral("counts"), .text = *error, .retry = RetryCounts});
  if (const auto& error = controller_->contactPreferencesError())
    list.append({.key = QStringLiteral("preferences"), .text = *error, .retry = RetryRefresh});
  if (saveMessage_)
    list.append({.key = QStringLiteral("save"), .text = *saveMessage_, .retry = NoRetry});
  if (controller_->metadata() && !controller_->metadata()->available)
    list.append({.key = QStringLiteral("preparing"), .text = kPreparing, .retry = RetryRefresh});
  return list;
}

// Collects what announce() compares. A new property that QML binds to has to be added both here
// and to the comparison there, or its change goes unnoticed.
CloudContactsScreenModel::Shown CloudContactsScreenModel::shownNow() const {
  return {.searchText = searchText_,
          .filter = filter_,
          .groupMode = groupMode(),
          .countText = countText(),
          .hiddenGroupsLabel = hiddenGroupsLabel(),
          .showingHiddenGroups = showHiddenGroups_,
          .refreshAvailable = refreshAvailable(),
          .refreshing = refreshing_,
          .columns = columns()};
}

// Signals only what differs from the last announcement, so callers may call it after any change.
// The new snapshot is stored before the first signal, so a slot that leads back here compares with
// the current values and does not repeat the same signals.
void CloudContactsScreenModel::announce() {
  messageList_->setMessages(messages());
  const Shown was = std::exchange(shown_, shownNow());
  if (was.searchText != shown_.searchText || was.filter != shown_.filter ||
      was.groupMode != shown_.groupMode)
    Q_EMIT searchChanged();
  if (was.countText != shown_.countText || was.hiddenGroupsLabel != shown_.hiddenGroupsLabel)
    Q_EMIT directoryFiguresChanged();
  if (was.showingHiddenGroups != shown_.showingHiddenGroups) Q_EMIT showingHiddenGroupsChanged();
  if (was.refreshAvailable != shown_.refreshAvailable || was.refreshing != shown_.refreshing)
    Q_EMIT refreshChanged();
  if (was.columns != shown_.columns) Q_EMIT columnsChanged();
}

bool CloudContactsScreenModel::refreshAvailable() const {
  return controller_ && !controller_->metadataLoading();
}

// ---------------------------------------------------------------------------------------------
// Deferred work, loads, pagers

void CloudContactsScreenModel::afterFrame(std::function<void()> step) {
  // With the model as context object, the timer's step is dropped when the model is destroyed; the
  // test for disposed_ covers the time between dispose() and destruction. The state may have
  // changed by then, so a step has to check again whatever it depends on.
  QTimer::singleShot(0, this, [this, step = std::move(step)] {
    if (!disposed_) step();
  });
}

// The failure handler captures the log and the name and not the model, because the task can fail
// after the model is gone. The log therefore has to outlive the tasks.
void CloudContactsScreenModel::runDetached(QCoro::Task<> task, const char* operation) {
  AppLog* log = &log_;
  const QString name = QString::fromLatin1(operation);
  detach(std::move(task), [log, name](std::exception_ptr failure) {
    log->write(LogSeverity::warning, LogSource::contacts, QStringLiteral("Operation failed"),
               {.operation = name, .error = failure});
  });
}

// Loads the metadata first and the counts after it. If the controller or the user changed during
// the first wait, the counts are left alone, since that change brings its own notification.
void CloudContactsScreenModel::loadAfterBuild() {
  afterFrame([this] {
    QPointer<CloudContactsController> controller = controller_;
    if (!controller) return;
    const auto key = controller->sessionKey();
    // The coroutine takes its values as parameters and captures nothing: parameters are copied
    // into the coroutine frame, while captures would die with this closure at the first
    // suspension. The model is a raw pointer that is used again after the wait, so the wait has to
    // stay tied to the ticket.
    auto steps = [](CloudContactsScreenModel* model, Lifetime::Ticket wanted,
                    QPointer<CloudContactsController> controller,
                    std::optional<QString> key) -> QCoro::Task<> {
      co_await core::guarded(wanted, controller->loadMetadata());
      if (!controller || model->controller_ != controller || controller->sessionKey() != key)
        co_return;
      co_await controller->loadCounts();
    };
    runDetached(steps(this, lifetime_.servingTicket(), controller, key),
                "cloud_contacts_screen._loadAfterBuild");
  });
}

// The key is taken by value because dropAllPagers() passes the key stored in the map, which the
// erase below destroys.
void CloudContactsScreenModel::dropPager(QString key) {
  const auto found = pagers_.find(key);
  if (found == pagers_.end()) return;
  // This copy keeps the pager alive after its map entry is erased, until the controller has taken
  // it back.
  const std::shared_ptr<CloudContactPager> pager = found->second;
  pagers_.erase(found);
  // Disconnected before the pager is told that it is out of view, so a change it signals then does
  // not schedule a rebuild.
  if (const auto connection = pagerConnections_.find(key); connection != pagerConnections_.end()) {
    QObject::disconnect(connection->second);
    pagerConnections_.erase(connection);
  }
  pager->setVisible(false);
  pager->setVisibleIds({});
  if (controller_) controller_->releasePager(pager);
}

// Takes the first entry afresh on each round, because dropPager() erases from the map and would
// invalidate an iterator held across the call.
void CloudContactsScreenModel::dropAllPagers() {
  while (!pagers_.empty()) dropPager(pagers_.begin()->first);
}

// Needs a controller and a key that is not held yet; reconcile() checks both. Holding a key twice
// would overwrite the stored connection, and the first one could no longer be cut. In group mode
// no load starts here: activateGroup() and layoutPass() start it when the group comes near or into
// view.
void CloudContactsScreenModel::holdPager(const CloudContactQuery& query) {
  const QString key = query.key();
  auto acquired = controller_->acquirePager(query);
  pagers_[key] = acquired;
  pagerConnections_[key] = connect(acquired.get(), &CloudContactPager::changed, this,
                                   &CloudContactsScreenModel::scheduleRebuild);
  if (groupMode()) return;
  // A flat list starts its first page after the frame, if it is still the one held.
  std::weak_ptr<CloudContactPager> weak = acquired;
  // The weak pointer is compared as well as the key, because the same key may have been dropped
  // and acquired again while the step waited. The new pager has a step of its own.
  afterFrame([this, key, weak] {
    const auto held = pager(key);
    if (!held || held != weak.lock()) return;
    runDetached(held->ensureFresh(), "cloud_contacts_screen._reconcile");
  });
}

// Makes the held pagers match the view: it works out the wanted queries, drops the others and
// acquires what is missing. Pagers wanted before and after are left alone and keep their pages.
// Calling it again without a change does nothing. While the metadata is not available nothing is
// wanted, so all pagers are dropped.
void CloudContactsScreenModel::reconcile() {
  if (!controller_ || disposed_) return;
  // 1. What is wanted.
  QList<CloudContactQuery> wanted;
  if (controller_->metadataAvailable()) {
    if (groupMode()) {
      for (const ContactGroup& group : groups()) {
        // A group needs both to be opened by activateGroup() and to be expanded. Expanded groups
        // far below the viewport are not open yet and cost no pager.
        if (!openGroups_.contains(group.id)) continue;
        if (controller_->groupPreference(group.id).collapsed) continue;
        wanted.append({.groupId = group.id, .searchText = {}, .filter = CloudContactFilter::all});
      }
    } else {
      wanted.append({.groupId = std::nullopt,
                     .searchText = query_.size() >= 2 ? query_ : QString(),
                     .filter = filter_});
    }
  }
  QSet<QString> keys;
  for (const CloudContactQuery& query : wanted) keys.insert(query.key());
  // 2. Drop what is not.
  QStringList unwanted;
  // Keys are gathered first and dropped afterwards, since dropPager() erases from the map this
  // loop walks.
  for (const auto& [key, pager] : pagers_)
    if (!keys.contains(key)) unwanted.append(key);
  for (const QString& key : unwanted) dropPager(key);
  // 3. Hold what is new.
  for (const CloudContactQuery& query : wanted)
    if (!pagers_.contains(query.key())) holdPager(query);
}

// Runs on each notification of the controller. The pagers are adjusted at once, while the rows
// wait for scheduleRebuild(), so a burst of notifications costs one rebuild.
void CloudContactsScreenModel::directoryChanged() {
  if (disposed_ || !controller_) return;
  if (controller_->sessionKey() != sessionKey_) {
    // Another user signed in (or none is): nothing of the last one's view stays.
    sessionKey_ = controller_->sessionKey();
    // Has to come before reconcile(): a query key holds the filter, group and search but no user,
    // so a pager of the last user would otherwise match and be kept.
    dropAllPagers();
    openGroups_.clear();
    // A pending search would otherwise run later, on behalf of the user who typed it.
    searchTimer_.stop();
    searchText_.clear();
    query_.clear();
    filter_ = CloudContactFilter::all;
    afterFrame([this] {
      setScrollOffset(0);
      Q_EMIT scrollRequested(0);
    });
  }
  reconcile();
  scheduleRebuild();
}

// The periodic refresh runs while the application is resumed and stops in the other states. Coming
// back refreshes at once, and does not wait out the first minute.
void CloudContactsScreenModel::lifecycleChanged() {
  if (disposed_) return;
  if (lifecycle_->state() == AppLifecycleState::resumed) {
    startRefreshTimer();
    runDetached(refreshVisibleNow(false, true), "cloud_contacts_screen._refreshVisible");
  } else {
    refreshTimer_.stop();
  }
}

void CloudContactsScreenModel::startRefreshTimer() {
  refreshTimer_.startPeriodic(std::chrono::seconds(60), [this] {
    runDetached(refreshVisibleNow(), "cloud_contacts_screen._refreshVisible");
  });
}

// One refresh at a time: a call during a running one returns without effect, also when it is
// forced. The flag is set before the first suspension, so a second call cannot slip in between.
QCoro::Task<> CloudContactsScreenModel::refreshVisibleNow(bool force, bool resumed) {
  if (refreshing_ || disposed_ || !controller_) co_return;
  refreshing_ = true;
  announce();
  QList<std::shared_ptr<CloudContactPager>> shown;
  const bool byGroups = groupMode();
  // In group mode only the groups in view are refreshed; a flat list has a single pager, which is
  // taken regardless. The list holds shared pointers, so a pager dropped during the wait lives on
  // until the refresh ends.
  for (const auto& [key, pager] : pagers_)
    if (!byGroups || pager->visible()) shown.append(pager);
  const Lifetime::Ticket wanted = lifetime_.ticket();
  QPointer<CloudContactsController> controller = controller_;
  std::exception_ptr failure;
  try {
    co_await controller->refreshVisible(shown, force, resumed);
  } catch (...) {
    // The exception is kept and thrown again at the end, so that the refreshing flag is cleared
    // and announced after a failure too. runDetached() then logs it.
    failure = std::current_exception();
  }
  // explicit: a failed refresh reaches here too, and is dropped once the model is gone
  if (!wanted) co_return;
  refreshing_ = false;
  announce();
  if (failure) std::rethrow_exception(failure);
}

void CloudContactsScreenModel::refresh() {
  runDetached(refreshVisibleNow(true), "cloud_contacts_screen._refreshVisible");
}

void CloudContactsScreenModel::retryCounts() {
  if (!controller_) return;
  runDetached(controller_->loadCounts(true), "cloud_contacts_screen.retryCounts");
}

// ---------------------------------------------------------------------------------------------
// Search, filter, panel

void CloudContactsScreenModel::setSearchText(const QString& text) {
  if (disposed_) return;
  searchText_ = text;
  searchTimer_.startSingleShot(std::chrono::milliseconds(250), [this] { searchTimerFired(); });
  announce();
}

// The order matters: the query decides the pagers, the pagers give the rows, and the offset is
// back at 0 before rebuild() lays out, so visibility is worked out for the top of the new list.
// scrollRequested asks the view to follow.
void CloudContactsScreenModel::searchTimerFired() {
  if (disposed_) return;
  query_ = normalizeContactSearch(searchText_);
  reconcile();
  setScrollOffset(0);
  Q_EMIT scrollRequested(0);
  rebuild();
}

void CloudContactsScreenModel::setFilter(int filter) {
  // The value comes in as a plain integer, so it is checked against 0 to 2 before the cast. The
  // capitalised names of the enumeration repeat the same three values.
  if (disposed_ || filter < 0 || filter > int(CloudContactFilter::hidden)) return;
  filter_ = CloudContactFilter(filter);
  reconcile();
  setScrollOffset(0);
  Q_EMIT scrollRequested(0);
  rebuild();
}

void CloudContactsScreenModel::toggleHiddenGroups() {
  if (disposed_) return;
  showHiddenGroups_ = !showHiddenGroups_;
  rebuild();
}

// ---------------------------------------------------------------------------------------------
// Preferences

void CloudContactsScreenModel::save(std::function<QCoro::Task<>()> operation) {
  if (disposed_ || !controller_) return;
  saveMessage_.reset();
  rebuild();
  AppLog* log = &log_;
  // The operation is itself a lambda coroutine that reads its captures. Moving the function into
  // this coroutine's parameters keeps those captures alive until the wait is over; a reference or
  // a temporary would leave them dangling.
  auto steps = [](CloudContactsScreenModel* model, Lifetime::Ticket wanted, AppLog* log,
                  std::function<QCoro::Task<>()> operation) -> QCoro::Task<> {
    try {
      co_await operation();
    } catch (...) {
      const auto failure = std::current_exception();
      log->error(LogSource::contacts, QStringLiteral("cloud_contacts_screen._save"), failure);
      // explicit: reached after a failure, which is logged whatever the ticket says
      if (wanted) {
        // Only with a valid ticket, because this touches the model, which may be gone when the
        // save fails. The log entry above does not depend on it.
        model->saveMessage_ = cloudContactsMessage(failure, kSaveFailed);
        model->rebuild();
      }
    }
  };
  detach(steps(this, lifetime_.servingTicket(), log, std::move(operation)));
}

// Looks through the held pagers only, so a contact whose list has been dropped is not found and
// the action does nothing. A contact in several open groups is in several pagers; the first match
// is returned, as a copy.
std::optional<CloudContact> CloudContactsScreenModel::contactById(const QString& id) const {
  for (const auto& [key, pager] : pagers_) {
    for (const CloudContact& contact : pager->contacts())
      if (contact.id == id) return contact;
  }
  return std::nullopt;
}

// Ignored while a save for this contact is running, so a quick second click does not start from a
// value still in flight.
void CloudContactsScreenModel::toggleFavorite(const QString& contactId) {
  if (!controller_ || controller_->isSavingContact(contactId)) return;
  const auto contact = contactById(contactId);
  if (!contact) return;
  // Starts from the controller's current preference and changes one field. The whole preference is
  // saved, so the hidden flag has to be carried along.
  ContactPreference preference = controller_->preferenceFor(*contact);
  preference.favorite = !preference.favorite;
  QPointer<CloudContactsController> controller = controller_;
  save([controller, contact = *contact, preference]() -> QCoro::Task<> {
    if (controller) co_await controller->saveContactPreference(contact, preference);
  });
}

void CloudContactsScreenModel::toggleHidden(const QString& contactId) {
  if (!controller_ || controller_->isSavingContact(contactId)) return;
  const auto contact = contactById(contactId);
  if (!contact) return;
  ContactPreference preference = controller_->preferenceFor(*contact);
  preference.hidden = !preference.hidden;
  QPointer<CloudContactsController> controller = controller_;
  save([controller, contact = *contact, preference]() -> QCoro::Task<> {
    if (controller) co_await controller->saveContactPreference(contact, preference);
  });
}

// Leaves openGroups_ as it is: reconcile() passes over a collapsed group even when it is open, and
// takes its pager again once it is expanded.
void CloudContactsScreenModel::toggleGroupCollapsed(const QString& groupId) {
  if (!controller_ || controller_->isSavingGroup(groupId)) return;
  GroupPreference preference = controller_->groupPreference(groupId);
  preference.collapsed = !preference.collapsed;
  QPointer<CloudContactsController> controller = controller_;
  save([controller, groupId, preference]() -> QCoro::Task<> {
    if (controller) co_await controller->saveGroupPreference(groupId, preference);
  });
}

// The ungrouped entry cannot be hidden, in line with the hideable flag of its heading; groups()
// adds it without asking for a preference. The flag is set and not toggled, so a repeated call
// asks for the same result, and the collapsed setting is kept.
void CloudContactsScreenModel::hideGroup(const QString& groupId) {
  if (!controller_ || groupId == kUngroupedId || controller_->isSavingGroup(groupId)) return;
  GroupPreference preference = controller_->groupPreference(groupId);
  preference.hidden = true;
  QPointer<CloudContactsController> controller = controller_;
  save([controller, groupId, preference]() -> QCoro::Task<> {
    if (controller) co_await controller->saveGroupPreference(groupId, preference);
  });
}

void CloudContactsScreenModel::unhideGroup(const QString& groupId) {
  if (!controller_ || controller_->isSavingGroup(groupId)) return;
  GroupPreference preference = controller_->groupPreference(groupId);
  preference.hidden = false;
  QPointer<CloudContactsController> controller = controller_;
  save([controller, groupId, preference]() -> QCoro::Task<> {
    if (controller) co_await controller->saveGroupPreference(groupId, preference);
  });
}

// Does nothing when the list is no longer held or is already loading, so a double click does not
// ask for two pages.
void CloudContactsScreenModel::loadMore(const QString& queryKey) {
  if (const auto held = pager(queryKey); held && !held->loading())
    runDetached(held->loadMore(), "cloud_contacts_screen.loadMore");
}

void CloudContactsScreenModel::retryList(const QString& queryKey) {
  if (const auto held = pager(queryKey)) runDetached(held->retry(), "cloud_contacts_screen.retry");
}

// ---------------------------------------------------------------------------------------------
// Rows and geometry

int CloudContactsScreenModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

// Rows of every kind share one set of roles. A role that does not apply to a row's kind returns
// the default of the Row field.
QVariant CloudContactsScreenModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size()) return {};
  const Row& row = rows_[index.row()];
  switch (role) {
    case KindRole:
      return int(row.kind);
    case KeyRole:
      return row.key;
    case RowHeightRole:
      return row.height;
    case GroupIdRole:
      return row.groupId;
    case NameRole:
      return row.name;
    case DescriptionRole:
      return row.description;
    case CountRole:
      return row.count;
    case CollapsedRole:
      return row.collapsed;
    case SavingRole:
      return row.saving;
    case HideableRole:
      return row.hideable;
    case QueryKeyRole:
      return row.queryKey;
    case CardsRole:
      return QVariant::fromValue(row.cards);
    case ColumnsRole:
      return row.columns;
    case LoadingRole:
      return row.loading;
    case ErrorRole:
      return row.error;
    case EmptyRole:
      return row.empty;
    case LoadMoreRole:
      return row.loadMore;
    case LoadMoreEnabledRole:
      return row.loadMoreEnabled;
    case HiddenGroupsRole:
      return QVariant::fromValue(row.hiddenGroups);
    default:
      return {};
  }
}

// These names are what QML delegates bind to, so renaming one breaks the delegate without a
// compile error.
QHash<int, QByteArray> CloudContactsScreenModel::roleNames() const {
  return {{KindRole, "kind"},
          {KeyRole, "rowKey"},
          {RowHeightRole, "rowHeight"},
          {GroupIdRole, "groupId"},
          {NameRole, "name"},
          {DescriptionRole, "description"},
          {CountRole, "count"},
          {CollapsedRole, "collapsed"},
          {SavingRole, "saving"},
          {HideableRole, "hideable"},
          {QueryKeyRole, "queryKey"},
          {CardsRole, "cards"},
          {ColumnsRole, "columns"},
          {LoadingRole, "loading"},
          {ErrorRole, "error"},
          {EmptyRole, "empty"},
          {LoadMoreRole, "loadMore"},
          {LoadMoreEnabledRole, "loadMoreEnabled"},
          {HiddenGroupsRole, "hiddenGroups"}};
}

QStringList CloudContactsScreenModel::rowKinds() const {
  QStringList kinds;
  for (const Row& row : rows_) kinds.append(kindName(row.kind));
  return kinds;
}

// The sum of the heights above the row. With heights 40, 100 and 100, row 2 starts at 140. A row
// past the end gives the full height, which contentHeight() uses.
double CloudContactsScreenModel::rowTop(int row) const {
  double top = 0;
  for (int i = 0; i < row && i < rows_.size(); ++i) top += rows_[i].height;
  return top;
}

double CloudContactsScreenModel::contentHeight() const {
  return rowTop(int(rows_.size()));
}

// Joins the changes of one event loop turn into one rebuild. The flag is cleared before rebuild()
// runs, so a change signalled during it queues another and is not lost.
void CloudContactsScreenModel::scheduleRebuild() {
  if (rebuildQueued_ || disposed_) return;
  rebuildQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    rebuildQueued_ = false;
    if (!disposed_) rebuild();
  });
}

// Fixes all texts of a card here, so the delegate has nothing to compose. Preference and saving
// state are read from the controller at this moment, which is why a change of either needs a
// rebuild. Needs a controller.
CloudContactCard CloudContactsScreenModel::cardOf(const CloudContact& contact) const {
  const ContactPreference preference = controller_->preferenceFor(contact);
  const QString name = contact.displayName;
  QStringList details;
  if (!contact.context().isEmpty()) details.append(contact.context());
  details += contact.emails;
  QString detailText = details.join(QStringLiteral(" · "));
  // The details follow the phone number on the card, so they begin with the separator when there
  // is a number. A job title "Buyer" alone with one e-mail E gives " · Buyer · E" beside a phone
  // and "Buyer · E" without one.
  if (!contact.phones.isEmpty() && !detailText.isEmpty()) detailText.prepend(QStringLiteral(" · "));
  QStringList tooltip{name};
  if (!contact.context().isEmpty()) tooltip.append(contact.context());
  tooltip += contact.phones;
  tooltip += contact.emails;
  return {
      .id = contact.id,
      .name = name,
      .initials = contactInitials(name),
      .number = contact.number(),
      .details = detailText,
      .tooltip = tooltip.join(u'\n'),
      .phones = contact.phones,
      .favorite = preference.favorite,
      .hidden = preference.hidden,
      .saving = controller_->isSavingContact(contact.id),
      .favoriteLabel = preference.favorite
                           ? QStringLiteral("Remove ") + name + QStringLiteral(" from favorites")
                           : QStringLiteral("Favorite ") + name,
      .hideLabel =
          preference.hidden ? QStringLiteral("Unhide ") + name : QStringLiteral("Hide ") + name,
      .callLabel = contact.phones.isEmpty() ? QStringLiteral("No phone number")
                                            : QStringLiteral("Call ") + name,
      .menuLabel = QStringLiteral("Call another number for ") + name,
      .avatar = contact.avatar,
  };
}

// Adds the card rows and the footer of one list. Without a held pager it adds nothing: an expanded
// group that has not been opened yet is just its heading.
void CloudContactsScreenModel::appendList(QList<Row>& rows, const QString& key) {
  const auto held = pager(key);
  if (!held) return;
  const Geometry& geometry = *geometry_;
  const QList<CloudContact> shown = shownContacts(*controller_, held->contacts(), filter_);
  const int columns = this->columns();
  // Cuts the contacts into rows of one card per column: 7 contacts in 3 columns give rows of 3, 3
  // and 1. Row keys use the row's number and not its contacts, so a row stays in place while the
  // cards in it move up or change.
  for (qsizetype start = 0, row = 0; start < shown.size(); start += columns, ++row) {
    QList<CloudContactCard> cards;
    for (qsizetype i = start; i < std::min(shown.size(), start + columns); ++i)
      cards.append(cardOf(shown[i]));
    rows.append({.kind = Cards,
                 .key = QStringLiteral("cards:") + key + u':' + QString::number(row),
                 .height = geometry.rowPitch(),
                 .queryKey = key,
                 .cards = cards,
                 .columns = columns});
  }
  // The footer is as high as the number of parts it shows. A list that is loading its second page
  // shows the loading part and a disabled load button, so its height is two parts plus the
  // padding. With no part there is no footer row.
  Row footer{.kind = Footer, .key = QStringLiteral("footer:") + key, .queryKey = key};
  int parts = 0;
  if (held->loading()) {
    footer.loading = true;
    ++parts;
  }
  if (held->error()) {
    footer.error = *held->error();
    ++parts;
  }
  // Waits for a finished load, so that a first load does not claim there are no contacts. The
  // shown list is tested and not the loaded one, because hidden or filtered contacts can empty a
  // page while more pages follow.
  if (held->loaded() && !held->loading() && shown.isEmpty()) {
    footer.empty = held->hasMore()
                       ? QStringLiteral("No matches in this page. Load more to continue.")
                       : QStringLiteral("No contacts match this view.");
    ++parts;
  }
  // An error takes the load button's place, so a failed list offers the retry and not both.
  if (held->loaded() && held->hasMore() && !held->error()) {
    footer.loadMore = true;
    footer.loadMoreEnabled = !held->loading();
    ++parts;
  }
  if (parts > 0) {
    footer.height = parts * geometry.footerPartHeight + geometry.footerPadding;
    rows.append(std::move(footer));
  }
}

// Builds the whole row list afresh from the current state and lets syncRows() find the
// differences. It does not acquire or drop pagers itself, so after a change of what is wanted,
// reconcile() has to run first.
void CloudContactsScreenModel::rebuild() {
  if (disposed_) return;
  QList<Row> rows;
  // Rows stand where the geometry puts them: none before the screen has given one.
  if (geometry_) {
    const Geometry& geometry = *geometry_;
    if (controller_) {
      if (showHiddenGroups_) {
        QList<CloudHiddenGroup> hidden;
        for (const ContactGroup& group : hiddenGroups()) {
          hidden.append(
              {.id = group.id,
               .name = group.name,
               .saving = controller_->saving().contains(QStringLiteral("group:") + group.id)});
        }
        // The panel is at least one row high, so it has room for a line when no group is hidden.
        rows.append({.kind = Panel,
                     .key = QStringLiteral("panel"),
                     .height = geometry.panelBaseHeight +
                               std::max<qsizetype>(1, hidden.size()) * geometry.panelRowHeight,
                     .hiddenGroups = hidden});
      }
      if (controller_->metadataAvailable()) {
        if (groupMode()) {
          for (const ContactGroup& group : groups()) {
            const GroupPreference preference = controller_->groupPreference(group.id);
            rows.append({.kind = Heading,
                         .key = QStringLiteral("heading:") + group.id,
                         .height = geometry.headingHeight,
                         .groupId = group.id,
                         .name = group.name,
                         .description = group.description,
                         .count = QString::number(group.contactCount),
                         .collapsed = preference.collapsed,
                         .saving = controller_->isSavingGroup(group.id),
                         .hideable = group.id != kUngroupedId});
            if (!preference.collapsed) appendList(rows, groupKey(group.id));
          }
        } else {
          appendList(rows, listKey());
        }
      }
    }
    // Added even without a controller or contacts, so with a geometry the list has at least this
    // row.
    rows.append({.kind = End, .key = QStringLiteral("end"), .height = geometry.endHeight});
  }

  // Rows are changed in place where their keys stay, so that the view keeps its position.
  syncRows(rows_, std::move(rows), &Row::key);
  // Both steps read the new rows or figures, so they come after the sync: announce() reports them,
  // and layoutPass() measures rows_ to find what is in view.
  announce();
  layoutPass();
}

// Negative offsets, as from overscrolling at the top, become 0. Comparing after the cut avoids a
// signal when the offset was 0 already.
void CloudContactsScreenModel::setScrollOffset(double offset) {
  const double was = std::exchange(scrollOffset_, std::max(0.0, offset));
  if (scrollOffset_ != was) Q_EMIT scrollOffsetChanged();
}

// One column until a geometry is known, so that announce() has a value to compare from the start.
int CloudContactsScreenModel::columns() const {
  return geometry_ ? columnsFor(width_, *geometry_) : 1;
}

// The old source is disconnected first, so its later changes no longer reach the model.
// takeGeometry() is called directly because the new source signals only later changes. Setting
// null keeps the last values, and with them the rows.
void CloudContactsScreenModel::setGeometry(CloudContactsGeometry* geometry) {
  if (geometry == geometrySource_) return;
  QObject::disconnect(geometryConnection_);
  QObject::disconnect(geometryGoneConnection_);
  geometrySource_ = geometry;
  if (geometry) {
    geometryConnection_ = connect(geometry, &CloudContactsGeometry::changed, this,
                                  &CloudContactsScreenModel::takeGeometry);
    // The rows keep the last values; only the property reads null.
    geometryGoneConnection_ = connect(geometry, &QObject::destroyed, this,
                                      &CloudContactsScreenModel::geometryChanged);
  }
  Q_EMIT geometryChanged();
  takeGeometry();
}

void CloudContactsScreenModel::takeGeometry() {
  if (!geometrySource_ || disposed_) return;
  const Geometry values = geometrySource_->values();
  // A notification that leaves the values equal does not cost a rebuild.
  if (geometry_ == values) return;
  geometry_ = values;
  rebuild();
}

// Called with the view's position and size. Only a new width can change the number of columns and
// so the rows; scrolling or a new height needs just a layout pass.
void CloudContactsScreenModel::setViewport(double offset, double height, double width) {
  if (disposed_) return;
  setScrollOffset(offset);
  viewportHeight_ = std::max(0.0, height);
  if (width != width_) {
    width_ = width;
    rebuild();
    // rebuild() has ended with a layout pass, so another would repeat the work.
    return;
  }
  layoutPass();
}

// Walks the rows from the top, adding up heights, with two results: expanded groups near the
// viewport are activated, and each held pager learns which of its contacts are in view. It changes
// no rows itself; what it finds is applied after the frame.
void CloudContactsScreenModel::layoutPass() {
  if (disposed_ || !controller_ || !geometry_ || viewportHeight_ <= 0) return;
  const Geometry& geometry = *geometry_;
  const double offset = scrollOffset_;
  const double height = viewportHeight_;
  const int columns = this->columns();
  // The grids, by query key: where each starts and how many cards it has.
  struct Grid {
    double top = 0;
    QStringList ids;
  };
  std::map<QString, Grid> grids;
  double top = 0;
  for (const Row& row : rows_) {
    if (row.kind == Heading) {
      const QString id = row.groupId;
      // A heading counts as near from a little above the viewport down to cacheExtent below it.
      // With an offset of 1000, a height of 600 and a cacheExtent of 250, the lower limit is 1850.
      // Groups scrolled past by kActivationSlack or more are not activated.
      const bool inCache = top < offset + height + geometry.cacheExtent;
      if (inCache && offset - top < kActivationSlack && !row.collapsed) activateGroup(id);
      // The group's grid starts below its heading, also while it has no card yet.
      if (!row.collapsed) {
        grids[groupKey(id)].top = top + row.height;
      }
    } else if (row.kind == Cards) {
      const QString& key = row.queryKey;
      // The first card row fixes the top of the grid, unless a heading has entered it already;
      // later rows only add their ids. The ids stay in row order, so their positions match the
      // indexes visibleRange() returns.
      auto [at, inserted] = grids.try_emplace(key, Grid{.top = top, .ids = {}});
      if (inserted || at->second.ids.isEmpty()) at->second.top = std::min(at->second.top, top);
      // A flat list without cards is known by its footer alone. In group mode the heading has made
      // the entry.
      for (const CloudContactCard& card : row.cards) at->second.ids.append(card.id);
    } else if (row.kind == Footer && !groupMode()) {
      grids.try_emplace(row.queryKey, Grid{.top = top, .ids = {}});
    }
    top += row.height;
  }
  if (!groupMode()) {
    // The flat list starts below the panel, also before its first row exists.
    const QString key = listKey();
    if (!grids.contains(key))
      grids[key].top = rows_.isEmpty() || rows_[0].kind != Panel ? 0 : rows_[0].height;
  }
  for (const auto& [key, grid] : grids) {
    if (!pagers_.contains(key)) continue;
    const VisibleRange range =
        visibleRange(grid.top, int(grid.ids.size()), columns, offset, height, geometry);
    QSet<QString> ids;
    // The range's own flag is part of the condition because an invisible range has default indexes
    // that must not be read as card 0.
    for (int i = range.first; range.visible && i <= range.last; ++i) ids.insert(grid.ids[i]);
    std::weak_ptr<CloudContactPager> weak = pager(key);
    // Applied after the frame because telling a pager about its visibility can make it signal or
    // load, which would change rows while they are being laid out. As in holdPager(), the pager
    // has to be the same one, not just the same key.
    afterFrame([this, key, weak, visible = range.visible, ids = std::move(ids)] {
      const auto held = pager(key);
      if (!held || held != weak.lock()) return;
      // Read before setVisible() overwrites the old state. Only the step into view starts a load;
      // scrolling within a visible list does not. A list with an error waits for the user's retry.
      const bool became = visible && !held->visible();
      held->setVisibleIds(ids);
      held->setVisible(visible);
      if (became && !held->error())
        runDetached(held->ensureFresh(), "cloud_contacts_screen._updateVisibility");
    });
  }
}

// Opens a group and starts its first page. It is called while layoutPass() walks rows_, and
// opening a group rebuilds those rows, so the work is deferred. activating_ keeps repeated layouts
// from queueing the same group more than once.
void CloudContactsScreenModel::activateGroup(const QString& groupId) {
  if (activating_.contains(groupId)) return;
  activating_.insert(groupId);
  afterFrame([this, groupId] {
    activating_.remove(groupId);
    if (!controller_ || controller_->groupPreference(groupId).collapsed) return;
    if (!openGroups_.contains(groupId)) {
      // Counts the lists that are fetching their first page, so that scrolling past many groups
      // does not start all their loads together. At the limit the group stays closed.
      int firstLoads = 0;
      for (const auto& [key, pager] : pagers_)
        if (pager->loading() && !pager->loaded()) ++firstLoads;
      // A later layout of the heading tries again.
      if (firstLoads >= kFirstLoadLimit) return;
      // Recorded before reconcile(), which reads it to decide that the group needs a pager. The
      // rebuild lays out again and may queue this group once more; it is open by then, so that
      // round skips this branch and the chain ends.
      openGroups_.insert(groupId);
      reconcile();
      rebuild();
    }
    // Null when a search or filter has replaced the groups in the meantime. A list that has loaded
    // or failed is left as it is.
    const auto held = pager(groupKey(groupId));
    if (held && !held->loaded() && !held->error())
      runDetached(held->ensureFresh(), "cloud_contacts_screen._activateGroup");
  });
}

// The signals are cut first, so that handing back the state and the pagers does not call into a
// model that is closing. A second call does nothing.
void CloudContactsScreenModel::dispose() {
  if (disposed_) return;
  QObject::disconnect(lifecycleConnection_);
  QObject::disconnect(controllerConnection_);
  searchTimer_.stop();
  refreshTimer_.stop();
  // The view state is kept only for the user it belongs to; after a change of session that has not
  // been handled here, it would pass to the next user.
  if (controller_ && controller_->sessionKey() == sessionKey_) {
    controller_->setViewState({.searchText = searchText_,
                               .filter = filter_,
                               .scrollOffset = scrollOffset_,
                               .openGroups = openGroups_,
                               .showHiddenGroups = showHiddenGroups_});
  }
  dropAllPagers();
  // Set after the pagers have been given back; from here on the deferred steps and the public
  // actions return without effect.
  disposed_ = true;
  lifetime_.dispose();
}

}  // namespace quillmarsh
