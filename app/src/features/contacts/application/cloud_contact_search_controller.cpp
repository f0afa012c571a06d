/*
 * Turns typed text into a debounced directory search and publishes the outcome through one changed
 * signal. search() sets the query, shows cached results and arms the timer; load() then fetches
 * the page, and directoryChanged() reruns the search when the session or the cache revision moves.
 * Each search raises generation_, and a load writes its result only while its ticket still
 * matches, so late answers cannot replace newer ones. The constructor reads the directory
 * controller directly and needs it non-null; afterwards a QPointer covers its disappearance.
 */
#include "features/contacts/application/cloud_contact_search_controller.h"

#include <stdexcept>

#include "core/diagnostics/app_log.h"
#include "quillmarsh/core/detach.h"
#include "quillmarsh/core/guarded_wait.h"

namespace quillmarsh {

namespace {

const QString kSearchUnavailable = QStringLiteral("Cloud search unavailable. Please retry.");

}  // namespace

CloudContactSearchController::CloudContactSearchController(CloudContactsController* controller,
                                                           Clock* clock, AppLog* log,
                                                           QObject* parent)
    : QObject(parent),
      controller_(controller),
      clock_(clock ? *clock : controller->clock()),
      log_(log ? *log : controller->log()),
      debounce_(clock_),
      sessionKey_(controller->sessionKey()),
      revision_(controller->cacheRevision()) {
  listening_ = connect(controller, &CloudContactsController::changed, this,
                       &CloudContactSearchController::directoryChanged);
}

CloudContactSearchController::~CloudContactSearchController() {
  dispose();
}

// Raising the generation and ending the lifetime make a running load's ticket stale; stopping the
// timer covers a load that has not started yet. A second call does nothing.
void CloudContactSearchController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  lifetime_.end();
  debounce_.stop();
  disconnect(listening_);
}

void CloudContactSearchController::notify() {
  if (!disposed_) Q_EMIT changed();
}

bool CloudContactSearchController::enabled() const {
  return controller_ && controller_->sessionKey() && query_.size() >= kMinimumLength;
}

bool CloudContactSearchController::metadataReady() const {
  return controller_ && controller_->metadataAvailable();
}

QList<CloudContact> CloudContactSearchController::contacts() const {
  QList<CloudContact> shown;
  if (!controller_) return shown;
  for (const CloudContact& contact : results_) {
    if (shown.size() == kShown) break;
    if (controller_->visibleInGroups(contact)) shown.append(contact);
  }
  return shown;
}

// Counts visible contacts only and stops at the fifth: of ten results with six hidden by their
// groups, four remain, and the answer is false unless the server page itself reported more.
bool CloudContactSearchController::hasMore() const {
  if (pageHasMore_) return true;
  if (!controller_) return false;
  qsizetype visible = 0;
  for (const CloudContact& contact : results_) {
    if (controller_->visibleInGroups(contact) && ++visible > kShown) return true;
  }
  return false;
}

void CloudContactSearchController::search(const QString& text, bool force) {
  if (disposed_) return;
  const QString normalized = normalizeContactSearch(text);
  if (normalized == query_ && !force) return;
  query_ = normalized;
  ++generation_;
  const Lifetime::Ticket wanted = lifetime_.ticket(generation_);
  debounce_.stop();

  const CloudContactQuery query = currentQuery();
  const bool on = enabled();
  results_.clear();
  pageHasMore_ = false;
  if (on) {
    // Whatever its age, the cached page is better than nothing while the load runs.
    if (const auto cached = controller_->cachedPage(query)) {
      results_ = cached->contacts;
      pageHasMore_ = cached->hasMore;
    }
  }
  error_.reset();
  // The test of `on` comes first because it also proves controller_ non-null for the calls after
  // it. A forced search loads even over a fresh page; an unforced one loads for a stale page or
  // missing metadata.
  loading_ = on && (force || !controller_->pageIsFresh(query) || !metadataReady());
  notify();
  if (!on) return;

  if (loading_) {
    // The load catches its own failures.
    debounce_.startSingleShot(kDebounce,
                              [this, wanted, force] { detach(load(wanted, force)); });
  } else {
    // A fresh page with an available directory answers without a request; the metadata is
    // refreshed only when it is older than 60 s.
    ++controller_->diagnostics().pageCacheHits;
    detach(controller_->loadMetadata());
  }
}

QCoro::Task<> CloudContactSearchController::load(Lifetime::Ticket wanted, bool force) {
  QPointer<CloudContactsController> controller = controller_;
  AppLog& log = log_;
  const CloudContactQuery query = currentQuery();
  try {
    if (!controller) throw std::runtime_error("Cloud search is currently unavailable.");
    // A first load waits for the metadata; once that is there, its refresh runs alongside the page
    // fetch.
    if (!metadataReady()) {
      co_await controller->loadMetadata(force);
    } else {
      detach(controller->loadMetadata(force));
    }
    // explicit: the metadata load that is not awaited may have moved the search on already
    if (!wanted) co_return;
    if (!metadataReady()) throw std::runtime_error("Cloud search is currently unavailable.");
    const CloudContactPage page = co_await core::guarded(
        lifetime_.ticket(), controller->fetchPage(query, std::nullopt, force));
    // A superseded load leaves loading_ alone, since the newer search has already set it for
    // itself.
    if (wanted) {
      results_ = page.contacts;
      pageHasMore_ = page.hasMore;
      loading_ = false;
      notify();
    }
  } catch (...) {
    // Whatever went wrong, the dialer shows one sentence; the reason goes to the log only.
    log.write(LogSeverity::warning, LogSource::contacts, QStringLiteral("Operation failed"),
              {.operation = QStringLiteral("cloud_contact_search_controller._load"),
               .error = std::current_exception()});
    if (wanted) {
      error_ = kSearchUnavailable;
      loading_ = false;
      notify();
    }
  }
}

void CloudContactSearchController::directoryChanged() {
  if (disposed_ || !controller_) return;
  // The session is compared before the revision, and both are recorded at once, so the old user's
  // text is dropped and not searched again for the new one. The force makes even an already empty
  // query reset and notify.
  if (controller_->sessionKey() != sessionKey_) {
    sessionKey_ = controller_->sessionKey();
    revision_ = controller_->cacheRevision();
    search(QString(), true);
  } else if (controller_->cacheRevision() != revision_) {
    // Stored before searching, so that further signals with the same revision only notify instead
    // of restarting the debounce.
    revision_ = controller_->cacheRevision();
    search(query_, true);
  } else {
    // Preferences, groups and metadata may have changed what `contacts` gives.
    notify();
  }
}

}  // namespace quillmarsh
