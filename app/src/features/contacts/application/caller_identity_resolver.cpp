/*
 * Answers who is calling from two tables keyed by normalised number: the colleagues set by
 * setLocalContacts() and the cache that lookup() fills. resolve() decides whether a request is
 * needed and joins or starts a lookup; its result goes into the cache and is announced by
 * changed(), after which match() and display() read it. Raising generation_ cuts off running
 * lookups, whose tickets were taken under the older value.
 */
#include "features/contacts/application/caller_identity_resolver.h"

#include <algorithm>

#include "core/diagnostics/app_log.h"

namespace quillmarsh {

// The controller must not be null here, as its generation and session are read at once; they are
// the baseline for directoryChanged(). The clock and the log are held by reference and must
// outlive the resolver.
CallerIdentityResolver::CallerIdentityResolver(CloudContactsController* controller, Clock* clock,
                                               AppLog* log, QObject* parent)
    : CallerIdentityLookup(parent),
      controller_(controller),
      clock_(clock ? *clock : controller->clock()),
      log_(log ? *log : controller->log()),
      directoryGeneration_(controller->directoryGeneration()),
      sessionKey_(controller->sessionKey()) {
  listening_ = connect(controller, &CloudContactsController::changed, this,
                       &CallerIdentityResolver::directoryChanged);
}

CallerIdentityResolver::~CallerIdentityResolver() {
  dispose();
}

// A second call does nothing. Cached and local entries stay, so match() still answers, but no
// signal or new lookup follows.
void CallerIdentityResolver::dispose() {
  if (disposed_) return;
  disposed_ = true;
  ++generation_;
  lifetime_.end();
  disconnect(listening_);
}

void CallerIdentityResolver::notify() {
  if (!disposed_) Q_EMIT changed();
}

void CallerIdentityResolver::setLocalContacts(const QList<Contact>& contacts) {
  local_.clear();
  for (const Contact& contact : contacts) {
    const auto number = normalizeContactNumber(contact.extension);
    // QHash::insert would overwrite, so the contains() test is what keeps the first contact.
    // Extensions that do not normalise are skipped.
    if (number && !local_.contains(*number)) local_.insert(*number, contact);
  }
  notify();
}

QCoro::Task<> CallerIdentityResolver::resolve(QString number) {
  const auto normalized = normalizeContactNumber(number);
  if (!normalized) co_return;
  // Colleagues never cause a cloud lookup.
  if (local_.contains(*normalized)) co_return;
  if (disposed_ || !controller_ || !controller_->sessionKey()) co_return;

  std::optional<CallerIdentity> previous;
  if (const Entry* entry = cache_.find(*normalized)) {
    // Copied out even when expired, as lookup() falls back to it if the new request fails.
    previous = entry->identity;
    // The expiry moment itself no longer counts as valid: a result stored at 12:00:00 for 300 s is
    // looked up again from 12:05:00 on.
    const bool valid = clock_.now() < entry->expiry;
    // An expired entry is marked as used too, which keeps it from being the next one evicted while
    // it is refreshed.
    cache_.touch(*normalized);
    if (valid) {
      ++controller_->diagnostics().identityCacheHits;
      co_return;
    }
  }
  if (const auto running = lookups_.find(*normalized);
      running != lookups_.end() && running->second.isRunning()) {
    // A copy, because directoryChanged() may clear the map during the wait.
    auto joined = running->second;
    auto waiting = joined.run({});
    co_await waiting;
    co_return;
  }
  // Without this sweep the map would keep an entry for each number ever looked up.
  std::erase_if(lookups_, [](const auto& entry) { return !entry.second.isRunning(); });
  // The ticket is taken before the lookup starts, so a directory change at any later point is
  // noticed.
  auto start = [this, key = *normalized, wanted = lifetime_.ticket(generation_), previous] {
    return lookup(key, wanted, previous);
  };
  auto& slot = lookups_[*normalized];
  slot = SharedFuture<void>();
  auto waiting = slot.run(start);
  // The resolver may be gone when this resumes: nothing of it is touched after the wait.
  co_await waiting;
}

QCoro::Task<> CallerIdentityResolver::lookup(QString number, Lifetime::Ticket wanted,
                                             std::optional<CallerIdentity> previous) {
  // Held as locals because the members may be gone once the request returns.
  QPointer<CloudContactsController> controller = controller_;
  AppLog& log = log_;
  std::optional<CallerIdentity> identity;
  Micros keep = kKeepFound;
  try {
    if (!controller)
      throw CloudContactsException(QStringLiteral("Cloud contacts are unavailable."));
    const QList<CloudContact> found = co_await controller->lookupNumber(number);
    // Several carriers name no one: the call's own name is better than a guess.
    if (found.size() == 1) {
      const CloudContact& contact = found.front();
      identity = CallerIdentity{
          .name = contact.displayName,
          .source = CallerIdentitySource::cloud,
          .companyName = contact.companyName,
          .jobTitle = contact.jobTitle,
          .email = contact.emails.isEmpty() ? QString() : contact.emails.front(),
          .avatar = contact.avatar,
      };
    }
  } catch (...) {
    log.write(LogSeverity::warning, LogSource::contacts, QStringLiteral("Operation failed"),
              {.operation = QStringLiteral("caller_identity_resolver.resolve"),
               .error = std::current_exception()});
    // The name known before stays on show for another 15 s, after which resolve() asks again. With
    // none known, the empty result is kept just as long, so a failing service is not asked on each
    // call.
    identity = previous;
    keep = kKeepFailure;
  }
  // explicit: a failed lookup, logged above, stops here too
  if (!wanted) co_return;
  // Members are touched only after the ticket check. Storing comes before evicting, so the 151st
  // number pushes out the least recently used one.
  cache_.put(number, {clock_.now() + keep, identity});
  while (cache_.size() > kCacheLimit) cache_.popOldest();
  notify();
}

// Colleagues come before cloud results. No value means either a number not looked up or one for
// which no single contact was found; display() treats both alike.
std::optional<CallerIdentity> CallerIdentityResolver::match(const QString& number) const {
  const auto normalized = normalizeContactNumber(number);
  if (!normalized) return std::nullopt;
  if (const auto colleague = local_.constFind(*normalized); colleague != local_.cend()) {
    return CallerIdentity{.name = colleague->name,
                          .source = CallerIdentitySource::local,
                          .companyName = {},
                          .jobTitle = {},
                          .email = {},
                          .avatar = AvatarReference::forUser(colleague->id)};
  }
  // An expired entry keeps being shown until a new lookup replaces it.
  if (const Entry* entry = cache_.find(*normalized)) return entry->identity;
  return std::nullopt;
}

CallerIdentity CallerIdentityResolver::display(const QString& number,
                                               const QString& fallbackName) const {
  if (auto known = match(number)) return *known;
  QString name = QStringLiteral("Unknown");
  // Trimming is only for the test; the text is returned as given. A blank name with number "200"
  // gives "200".
  if (!fallbackName.trimmed().isEmpty()) {
    name = fallbackName;
  } else if (!number.trimmed().isEmpty()) {
    name = number;
  }
  return {.name = name, .source = CallerIdentitySource::call};
}

void CallerIdentityResolver::directoryChanged() {
  if (disposed_ || !controller_) return;
  // The controller's signal also comes without a new generation, and then the cache stays.
  if (controller_->directoryGeneration() == directoryGeneration_) return;
  directoryGeneration_ = controller_->directoryGeneration();
  ++generation_;
  cache_.clear();
  // A resolve() after this must start afresh, since joining an old lookup would wait for a result
  // that is not stored.
  lookups_.clear();
  // Within the same session, as after a full refresh, the colleagues stay valid and are kept.
  if (controller_->sessionKey() != sessionKey_) {
    sessionKey_ = controller_->sessionKey();
    local_.clear();
  }
  notify();
}

}  // namespace quillmarsh
