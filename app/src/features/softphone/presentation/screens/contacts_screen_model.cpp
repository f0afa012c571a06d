/*
 * Runs a contacts screen with two sources: it searches, filters and counts the company list
 * itself, and leaves the cloud list to a child model that it makes and drops as the source
 * changes. Inputs come from a session or straight through setInputs; before start() those calls
 * store them and pick the source, afterwards a new controller also moves the listener and
 * refreshes the preferences. announce() publishes changes by merging the rows and comparing a
 * fresh snapshot with the last one to choose the signals. Saves are coroutines that check a
 * lifetime ticket after their wait, because dispose() may have come in between.
 */
#include "features/softphone/presentation/screens/contacts_screen_model.h"

#include <utility>

#include <QTimer>

#include "core/diagnostics/app_log.h"
#include "core/platform/app_lifecycle_source.h"
#include "features/auth/presentation/session_controller.h"
#include "features/softphone/presentation/softphone_desktop_environment.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh {

namespace detail {

// Hidden outranks favorite: a contact carrying both marks appears under hidden alone, so unhiding
// it brings it back to favorites.
bool passesContactFilter(const Contact& contact, ContactFilter filter) {
  switch (filter) {
    case ContactFilter::all:
      return !contact.isHidden;
    case ContactFilter::favorites:
      return contact.isFavorite && !contact.isHidden;
    case ContactFilter::hidden:
      return contact.isHidden;
  }
  return false;
}

QList<Contact> visibleCompanyContacts(const QList<Contact>& contacts, const QString& search,
                                      ContactFilter filter) {
  // A search of spaces alone trims to an empty needle and matches everyone; " AN " becomes "an"
  // and finds "Dana".
  const QString needle = search.toLower().trimmed();
  QList<Contact> visible;
  for (const Contact& contact : contacts) {
    const bool matches = needle.isEmpty() || contact.name.toLower().contains(needle) ||
                         contact.extension.contains(needle);
    if (matches && passesContactFilter(contact, filter)) visible.append(contact);
  }
  return visible;
}

// A plain contact, a favorite and a hidden favorite count as 2 for all, 1 for favorites and 1 for
// hidden. The figure for all is therefore not the length of the list.
int companyCountFor(const QList<Contact>& contacts, ContactFilter filter) {
  int count = 0;
  for (const Contact& contact : contacts)
    if (passesContactFilter(contact, filter)) ++count;
  return count;
}

QString extensionText(const QString& extension) {
  return extension.startsWith(u'+') ? extension : QStringLiteral("EXT ") + extension;
}

}  // namespace detail

// A flat list: a valid parent is a row, and rows have no children.
int CompanyContactList::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(rows_.size());
}

QVariant CompanyContactList::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_.size() || role != Qt::UserRole) return {};
  return rows_[index.row()];
}

QHash<int, QByteArray> CompanyContactList::roleNames() const {
  return {{Qt::UserRole, "contact"}};
}

// The key is the "id" entry that visibleContactList() puts in each map; renaming it there without
// changing it here would give all rows the same empty key.
void CompanyContactList::setRows(const QVariantList& rows) {
  syncRows(rows_, rows,
           [](const QVariant& row) { return row.toMap().value(QStringLiteral("id")).toString(); });
}

// refreshTimer_ is built from clock_, and members are initialised in declaration order, so clock_
// must stay declared above it.
ContactsScreenModel::ContactsScreenModel(ContactsScreenOptions options, QObject* parent)
    : QObject(parent),
      options_(options),
      clock_(options.clock ? *options.clock
                           : SoftphoneDesktopEnvironment::current().clockOrSystem()),
      log_(options.log ? *options.log : SoftphoneDesktopEnvironment::current().logOrDefault()),
      lifecycle_(options.lifecycle ? options.lifecycle
                                   : SoftphoneDesktopEnvironment::current().lifecycle),
      refreshTimer_(clock_) {
  // With no lifecycle from the options or the environment, the model owns one, so lifecycle_ can
  // be used without a null check from here on.
  if (!lifecycle_) {
    ownLifecycle_ = std::make_unique<AppLifecycleSource>();
    lifecycle_ = ownLifecycle_.get();
  }
  // The baseline for the first announce(): without it, that call would compare against default
  // values instead of the model's real state.
  shown_ = shownNow();
}

ContactsScreenModel::~ContactsScreenModel() {
  dispose();
}

void ContactsScreenModel::componentComplete() {
  start();
}

QObject* ContactsScreenModel::sessionObject() const {
  return session_.data();
}

// An object of another type casts to null and is handled like a cleared session. The old
// connection is cut before the new session is stored, so a late change from the old one cannot
// overwrite the contacts.
void ContactsScreenModel::setSessionObject(QObject* object) {
  auto* session = qobject_cast<SessionController*>(object);
  if (session == session_) return;
  QObject::disconnect(sessionConnection_);
  session_ = session;
  // Starting from a copy keeps the initial query, which belongs to the screen and not to the
  // session.
  ContactsScreenInputs inputs = inputs_;
  if (session) {
    inputs.contacts = session->contacts();
    inputs.cloudContacts = &session->cloudContacts();
    // The toggles can outlive the session inside a running save, so they hold a guarded pointer;
    // once the session is destroyed, a toggle finishes without doing anything.
    QPointer<SessionController> guarded = session;
    inputs.onToggleFavorite = [guarded](QString id) -> QCoro::Task<> {
      if (guarded) co_await guarded->toggleContactFavorite(std::move(id));
    };
    inputs.onToggleHidden = [guarded](QString id) -> QCoro::Task<> {
      if (guarded) co_await guarded->toggleContactHidden(std::move(id));
    };
    sessionConnection_ = connect(session, &SessionController::changed, this, [this] {
      if (session_) setContacts(session_->contacts());
    });
  } else {
    // Clears the contacts, the controller and both toggles together, so nothing of the former
    // session can still be called through the inputs.
    inputs = {.initialCloudQuery = inputs_.initialCloudQuery};
  }
  setInputs(std::move(inputs));
  Q_EMIT inputsChanged();
}

// Empty text is stored as no query. After start-up the new query leaves the shown source alone and
// is used when the next cloud model is made.
void ContactsScreenModel::setInitialCloudQuery(const QString& query) {
  const std::optional<QString> value = query.isEmpty() ? std::nullopt : std::optional(query);
  if (value == inputs_.initialCloudQuery) return;
  inputs_.initialCloudQuery = value;
  // Before start-up, the source follows the handed-over query.
  if (!started_) followHandedOverQuery();
  Q_EMIT inputsChanged();
}

// Before start() the contacts are just stored, and the announce() in start() publishes them. After
// it, the same controller with new contacts needs no more than an announcement.
void ContactsScreenModel::setInputs(ContactsScreenInputs inputs) {
  const bool newController = inputs.cloudContacts != inputs_.cloudContacts;
  inputs_ = std::move(inputs);
  if (!started_) {
    followHandedOverQuery();
    return;
  }
  if (newController && !disposed_) {
    listen();
    saveMessage_.reset();
    startRefresh();
    afterFrame([this] { refreshPreferences(); });
    // The child model was built on the old controller, so it is replaced. If the new controller is
    // null, makeCloud() makes nothing and the cloud source stays selected without a model.
    if (cloudSource_) {
      dropCloud();
      makeCloud();
    }
  }
  announce();
}

void ContactsScreenModel::setContacts(QList<Contact> contacts) {
  inputs_.contacts = std::move(contacts);
  announce();
}

// A query of "  " is stored but trims to nothing, so it leaves the company source selected, while
// "ann" selects the cloud. The snapshot is updated by hand here so that the next announce() does
// not signal the same change again.
void ContactsScreenModel::followHandedOverQuery() {
  cloudSource_ = inputs_.initialCloudQuery && !inputs_.initialCloudQuery->trimmed().isEmpty();
  if (cloudSource_ == shown_.cloudSource) return;
  shown_.cloudSource = cloudSource_;
  Q_EMIT sourceChanged();
}

ContactsScreenModel::Shown ContactsScreenModel::shownNow() const {
  return {.cloudSource = cloudSource_,
          .cloud = cloud_.get(),
          .searchText = searchText_,
          .filter = filter_,
          .counts = countList(),
          .preferencesError = preferencesError(),
          .syncing = syncing(),
          .saveMessage = saveMessage_};
}

// The rows are merged before any signal goes out, so a listener that reads the list finds it
// already up to date.
void ContactsScreenModel::announce() {
  contactList_->setRows(visibleContactList());
  // The new snapshot is in place before the signals, so a listener that calls back into announce()
  // compares with the current state and does not repeat them.
  const Shown was = std::exchange(shown_, shownNow());
  if (was.cloudSource != shown_.cloudSource || was.cloud != shown_.cloud) Q_EMIT sourceChanged();
  if (was.searchText != shown_.searchText || was.filter != shown_.filter) Q_EMIT searchChanged();
  if (was.counts != shown_.counts) Q_EMIT countsChanged();
  if (was.preferencesError != shown_.preferencesError || was.syncing != shown_.syncing)
    Q_EMIT preferencesChanged();
  if (was.saveMessage != shown_.saveMessage) Q_EMIT saveMessageChanged();
}

// Cutting the old connection first keeps one listener at a time; a null controller leaves none.
void ContactsScreenModel::listen() {
  QObject::disconnect(controllerConnection_);
  if (inputs_.cloudContacts) {
    controllerConnection_ =
        connect(inputs_.cloudContacts, &CloudContactsController::changed, this, [this] {
          // The company marks are the controller's: the session controller's list reads them.
          if (session_) inputs_.contacts = session_->contacts();
          announce();
        });
  }
}

void ContactsScreenModel::start() {
  // A disposed model cannot be started again, and a second call would otherwise connect the
  // lifecycle twice.
  if (started_ || disposed_) return;
  started_ = true;
  lifecycleConnection_ = connect(lifecycle_, &AppLifecycleSource::changed, this,
                                 &ContactsScreenModel::lifecycleChanged);
  listen();
  startRefresh();
  afterFrame([this] { refreshPreferences(); });
  // Made before the announcement, so the source and its model reach the view in one signal.
  if (cloudSource_) makeCloud();
  announce();
}

// A zero timer runs the step once control is back in the event loop. The timer drops it if the
// model is destroyed, and the ticket drops it if the model was disposed but still exists.
void ContactsScreenModel::afterFrame(std::function<void()> step) {
  QTimer::singleShot(0, this, [step = std::move(step), wanted = lifetime_.ticket()] {
    if (wanted) step();
  });
}

void ContactsScreenModel::refreshPreferences(bool force) {
  if (disposed_ || !inputs_.cloudContacts) return;
  // The load may fail after the model is gone, so the handler captures the log's address and not
  // the model.
  AppLog* log = &log_;
  detach(inputs_.cloudContacts->loadCompanyPreferences(force), [log](std::exception_ptr failure) {
    log->write(
        LogSeverity::warning, LogSource::contacts, QStringLiteral("Operation failed"),
        {.operation = QStringLiteral("contacts_screen._refreshPreferences"), .error = failure});
  });
}

// The timer keeps running while the cloud source is shown, but its ticks then do nothing;
// switching back needs no restart.
void ContactsScreenModel::startRefresh() {
  refreshTimer_.startPeriodic(std::chrono::seconds(60), [this] {
    if (!cloudSource_) refreshPreferences();
  });
}

// Any state other than resumed stops the timer. Resuming refreshes at once, since up to a full
// minute would otherwise pass before the first tick.
void ContactsScreenModel::lifecycleChanged() {
  if (disposed_) return;
  if (lifecycle_->state() == AppLifecycleState::resumed) {
    startRefresh();
    refreshPreferences();
  } else {
    refreshTimer_.stop();
  }
}

// Does nothing when a model already exists, so callers need not check. The child shares this
// model's clock, lifecycle and log.
void ContactsScreenModel::makeCloud() {
  if (!inputs_.cloudContacts || cloud_) return;
  cloud_.reset(new CloudContactsScreenModel(
      inputs_.cloudContacts, inputs_.initialCloudQuery.value_or(QString()),
      {.clock = &clock_, .lifecycle = lifecycle_, .log = &log_}));
}

void ContactsScreenModel::dropCloud() {
  // The view lets go of it first; the model stores its view state at once and goes later.
  auto* going = cloud_.release();
  announce();
  if (going) {
    going->dispose();
    going->deleteLater();
  }
}

// Choosing the company source again counts as a request to refresh; choosing the cloud again does
// nothing.
void ContactsScreenModel::setSource(bool cloud) {
  if (disposed_ || cloud == cloudSource_) {
    if (!cloud && !disposed_) refreshPreferences();
    return;
  }
  // Set before dropCloud(), whose announcement then carries the new source and the null model
  // together.
  cloudSource_ = cloud;
  if (cloud) {
    makeCloud();
  } else {
    dropCloud();
    refreshPreferences();
  }
  announce();
}

void ContactsScreenModel::setSearchText(const QString& text) {
  if (text == searchText_) return;
  searchText_ = text;
  announce();
}

void ContactsScreenModel::setFilter(int filter) {
  // QML passes a plain number, so anything outside 0 to 2 is ignored before the cast and the
  // current filter stays.
  if (filter < 0 || filter > int(ContactFilter::hidden)) return;
  filter_ = ContactFilter(filter);
  announce();
}

QList<Contact> ContactsScreenModel::visibleContacts() const {
  return detail::visibleCompanyContacts(inputs_.contacts, searchText_, filter_);
}

int ContactsScreenModel::countFor(ContactFilter filter) const {
  return detail::companyCountFor(inputs_.contacts, filter);
}

QVariantList ContactsScreenModel::countList() const {
  return {countFor(ContactFilter::all), countFor(ContactFilter::favorites),
          countFor(ContactFilter::hidden)};
}

QVariantList ContactsScreenModel::visibleContactList() const {
  QVariantList list;
  for (const Contact& contact : visibleContacts()) {
    // Presence values other than available and busy give an empty string.
    const QString presence = contact.presence == Presence::available ? QStringLiteral("success")
                             : contact.presence == Presence::busy    ? QStringLiteral("danger")
                                                                     : QString();
    list.append(
        QVariantMap{{QStringLiteral("id"), contact.id},
                    {QStringLiteral("name"), contact.name},
                    {QStringLiteral("initials"), contact.initials},
                    {QStringLiteral("extension"), contact.extension},
                    {QStringLiteral("extensionText"), detail::extensionText(contact.extension)},
                    {QStringLiteral("presence"), presence},
                    {QStringLiteral("favorite"), contact.isFavorite},
                    {QStringLiteral("hidden"), contact.isHidden},
                    {QStringLiteral("saving"), saving_.contains(contact.id)}});
  }
  return list;
}

QString ContactsScreenModel::preferencesError() const {
  return inputs_.cloudContacts ? inputs_.cloudContacts->companyPreferencesErrorText() : QString();
}

bool ContactsScreenModel::syncing() const {
  return inputs_.cloudContacts && (inputs_.cloudContacts->metadataLoading() ||
                                   inputs_.cloudContacts->companyPreferencesLoading());
}

void ContactsScreenModel::retryPreferences() {
  refreshPreferences(true);
}

// Saves for different contacts run side by side, while a second toggle of the same contact is
// dropped until the first ends. The arguments are taken by value because the coroutine outlives
// the caller's references, and new inputs must not replace a toggle that is running. The contact's
// marks are not changed here; they arrive with the contacts from the session.
QCoro::Task<> ContactsScreenModel::savePreference(QString contactId,
                                                  std::function<QCoro::Task<>(QString)> toggle) {
  // One save per contact: its two toggles share it.
  if (disposed_ || !toggle || saving_.contains(contactId)) co_return;
  // Marked before the wait, so that a second click already finds the contact busy and its row
  // shows as saving.
  saving_.insert(contactId);
  saveMessage_.reset();
  announce();
  const Lifetime::Ticket wanted = lifetime_.ticket();
  // Bound to a local before the wait, so that logging a failure does not go through a model that
  // may be gone.
  AppLog& log = log_;
  try {
    co_await toggle(contactId);
  } catch (...) {
    const auto failure = std::current_exception();
    log.error(LogSource::contacts, QStringLiteral("contacts_screen._savePreference"), failure);
    if (wanted) saveMessage_ = cloudContactsMessage(failure, QString::fromLatin1(kSaveFailed));
  }
  // explicit: a failed save, logged above, stops here too
  if (!wanted) co_return;
  // Runs after success and failure alike; otherwise a failed contact would stay busy and refuse
  // the retry.
  saving_.remove(contactId);
  announce();
}

void ContactsScreenModel::toggleFavorite(const QString& contactId) {
  detach(savePreference(contactId, inputs_.onToggleFavorite));
}

void ContactsScreenModel::toggleHidden(const QString& contactId) {
  detach(savePreference(contactId, inputs_.onToggleHidden));
}

// Also called by the destructor, so a repeated call must do nothing. The connections and the timer
// go first, so no notification reaches a model that is half taken down.
void ContactsScreenModel::dispose() {
  if (disposed_) return;
  QObject::disconnect(lifecycleConnection_);
  QObject::disconnect(controllerConnection_);
  QObject::disconnect(sessionConnection_);
  refreshTimer_.stop();
  if (cloud_) {
    auto* going = cloud_.release();
    going->dispose();
    going->deleteLater();
  }
  disposed_ = true;
  // Invalidates the tickets held by waiting saves and queued steps, which then return without
  // touching the model.
  lifetime_.end();
}

}  // namespace quillmarsh
