/*
 * Turns received phone links into at most one pending call and decides when it is dialled, expires
 * or is dropped. Links, session changes and dialer bindings only update the inputs and then meet
 * in schedule, which queues one evaluate for a later step. That evaluation checks realm, busy
 * state and readiness in this order, then dials, arms the expiry timer or cancels. callNow is the
 * one path that evaluates at once. Each evaluation ends in announce, which compares the current
 * values with those last shown.
 */
#include "core/platform/external_dial_coordinator.h"

#include <utility>

#include <QCoreApplication>

#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "core/models/shown_value.h"

namespace quillmarsh {

namespace {

const QString kBusyOnArrival =
    QStringLiteral("Another call is in progress. Finish it before using a phone link.");
const QString kAlreadyWaiting =
    QStringLiteral("A phone link is already waiting. Cancel it before opening another.");
const QString kOtherPhoneSystem =
    QStringLiteral("This phone link belongs to a different phone system.");
const QString kBusyWhilePending =
    QStringLiteral("Another call is in progress. The pending phone link was cancelled.");
const QString kChannelFailure =
    QStringLiteral("Phone links are temporarily unavailable. Reopen the link to try again.");
const QString kMalformedLink =
    QStringLiteral("The phone link is malformed. Use the dialer instead.");

}  // namespace

ExternalDialCoordinator::ExternalDialCoordinator(ExternalDialCoordinatorOptions options,
                                                 QObject* parent)
    : QObject(parent),
      clock_(options.clock ? *options.clock : Clock::system()),
      journal_(options.journal),
      post_(std::move(options.post)),
      expiryTimer_(clock_) {
  if (!post_) {
    post_ = [this](std::function<void()> step) {
      // With this object as the call's context, Qt discards the queued step if the coordinator is
      // destroyed first.
      QMetaObject::invokeMethod(this, std::move(step), Qt::QueuedConnection);
    };
  }
}

ExternalDialCoordinator::~ExternalDialCoordinator() = default;

bool ExternalDialCoordinator::rememberId(const QString& id) {
  if (!seenIds_.insert(id).second) return false;
  seenOrder_.push_back(id);
  // Ids leave in order of arrival: the 129th distinct id pushes out the first, which would then
  // count as new again.
  while (seenOrder_.size() > kSeenIdLimit) {
    seenIds_.erase(seenOrder_.front());
    seenOrder_.pop_front();
  }
  return true;
}

void ExternalDialCoordinator::receive(const QString& id, const QString& uri, WallTime receivedAt) {
  if (!rememberId(id)) return;
  AppDiagnostics& journal = journal_ ? *journal_ : AppDiagnostics::instance();
  journal.record(DiagnosticEvent::phoneLink, {.result = DiagnosticResult::started});

  std::optional<PhoneLink> link;
  try {
    link = PhoneLink::parse(uri);
  } catch (const PhoneLinkFormatException& refused) {
    message_ = refused.message();
    journal.record(DiagnosticEvent::phoneLink, {.result = DiagnosticResult::failed});
  }

  if (link) {
    const WallTime now = clock_.now();
    const QString key = link->number + u';' + link->phoneContext.value_or(QString());
    // Catches the same number and context arriving under a different id: 2 s later it is ignored,
    // at 3 s it is handled again. An ignored repeat does not move lastLinkTime_, so repeats cannot
    // stretch the window.
    if (key == lastLinkKey_ && lastLinkTime_ && now - *lastLinkTime_ < kDuplicateWindow) return;
    lastLinkKey_ = key;
    lastLinkTime_ = now;

    if (busyNow()) {
      message_ = kBusyOnArrival;
    } else if (pending_) {
      message_ = kAlreadyWaiting;
    } else {
      // A receipt time in the future counts as now, so a link never lives longer than 60 s from
      // here. One received 45 s ago has 15 s left; one received 70 s ago is marked expired by the
      // next evaluation and then needs callNow.
      const WallTime from = receivedAt > now ? now : receivedAt;
      pending_ = PendingPhoneCall{*link, from + kPendingLifetime, false};
      message_.reset();
    }
  }
  schedule();
}

void ExternalDialCoordinator::updateSession(const std::optional<QString>& sessionKey, bool busy,
                                            const std::optional<QString>& realm, bool registered,
                                            bool signedIn) {
  // Must run before the fields below are overwritten, as it compares with the previous session. A
  // link that arrived while signed out is kept, so it can be dialled after sign-in.
  if (signedIn_ && (!signedIn || sessionKey != sessionKey_)) {
    dropPending();
    message_.reset();
    dialerOwner_ = nullptr;
    dial_ = {};
    busyQuery_ = {};
  }
  signedIn_ = signedIn;
  registered_ = registered;
  busy_ = busy;
  sessionKey_ = sessionKey;
  realm_ = realm;
  schedule();
}

void ExternalDialCoordinator::bindDialer(const QObject* owner, DialOperation dial, BusyQuery busy) {
  dialerOwner_ = owner;
  dial_ = std::move(dial);
  busyQuery_ = std::move(busy);
  schedule();
}

void ExternalDialCoordinator::unbindDialer(const QObject* owner) {
  // A late unbind from a former owner must not remove the dialer that a newer owner has bound.
  if (owner != dialerOwner_) return;
  dialerOwner_ = nullptr;
  dial_ = {};
  busyQuery_ = {};
}

void ExternalDialCoordinator::refresh() {
  schedule();
}

bool ExternalDialCoordinator::busyNow() const {
  if (busy_) return true;
  // A copy: the query may rebind the dialer while it runs.
  const BusyQuery query = busyQuery_;
  return query && query();
}

bool ExternalDialCoordinator::canDial() const {
  return signedIn_ && registered_ && dial_ && !busyNow();
}

void ExternalDialCoordinator::callNow() {
  // The manual flag lifts only the expiry test; evaluate still applies the realm and busy checks.
  if (canDial() && pending_) evaluate(true);
}

void ExternalDialCoordinator::cancel() {
  dropPending();
  message_.reset();
  announce();
}

void ExternalDialCoordinator::reportMalformedLink() {
  message_ = kMalformedLink;
  refresh();
}

void ExternalDialCoordinator::reportChannelFailure() {
  message_ = kChannelFailure;
  refresh();
}

void ExternalDialCoordinator::announce() {
  announceGroup(this, shownLink_,
                LinkShown{message_,
                          pending_ ? std::optional(pending_->link.number) : std::nullopt,
                          pendingExpired()},
                &ExternalDialCoordinator::linkChanged);
  announceGroup(this, shownReadiness_, ReadinessShown{signedIn_, canDial()},
                &ExternalDialCoordinator::readinessChanged);
  Q_EMIT changed();
}

void ExternalDialCoordinator::dropPending() {
  pending_.reset();
  expiryTimer_.stop();
}

void ExternalDialCoordinator::schedule() {
  if (evaluationScheduled_) return;
  evaluationScheduled_ = true;
  // The ticket is tested before any member is touched, because a supplied post_ may hold the step
  // longer than this object lives.
  post_([this, wanted = lifetime_.ticket()]() {
    if (!wanted) return;
    // Cleared before evaluating, so that an input changed during the evaluation can queue another
    // one.
    evaluationScheduled_ = false;
    evaluate(false);
  });
}

void ExternalDialCoordinator::evaluate(bool manual) {
  expiryTimer_.stop();
  if (pending_) {
    const WallTime now = clock_.now();
    pending_->expired = now >= pending_->expiresAt;
    const auto& context = pending_->link.phoneContext;
    // While signed out there is no realm to judge by, so the link waits. Once signed in, a link
    // with a context is refused even when the realm is unset. The parser lowercases the context,
    // hence the lowercased realm.
    if (signedIn_ && context && (!realm_ || *context != realm_->toLower())) {
      pending_.reset();
      message_ = kOtherPhoneSystem;
      announce();
      return;
    }
    // A call in progress drops the link instead of delaying it, so it is not dialled once that
    // call ends.
    if (busyNow()) {
      pending_.reset();
      message_ = kBusyWhilePending;
    } else if (canDial() && (manual || !pending_->expired)) {
      const QString number = pending_->link.number;
      // Cleared before dialling, so that an evaluation the dialer starts finds nothing to dial.
      pending_.reset();
      message_.reset();
      AppDiagnostics& journal = journal_ ? *journal_ : AppDiagnostics::instance();
      try {
        // A copy: the dialer may unbind or rebind itself while it dials.
        const DialOperation dial = dial_;
        dial(number);
        journal.record(DiagnosticEvent::phoneLink, {.result = DiagnosticResult::succeeded});
      } catch (...) {
        // A failed dial is only recorded: the link is already cleared, so it is not tried again.
        journal.log().write(LogSeverity::warning, LogSource::app,
                            QStringLiteral("Operation failed"),
                            {.operation = QStringLiteral("external_dial_coordinator._evaluate"),
                             .error = std::current_exception()});
        journal.record(DiagnosticEvent::phoneLink, {.result = DiagnosticResult::failed});
      }
    } else if (!pending_->expired) {
      // Not ready to dial yet: the timer brings an evaluation at expiry, which marks the link
      // expired and announces it. An expired link arms no timer and stays until it is dialled,
      // cancelled or dropped.
      const auto left = std::chrono::duration_cast<Micros>(pending_->expiresAt - now);
      expiryTimer_.startSingleShot(left, [this]() { schedule(); });
    }
  }
  announce();
}

}  // namespace quillmarsh
