#pragma once
// The one phone-link coordinator, alive for the whole run. It takes the links that the host
// program queued (through DesktopPhoneLinks), parses them, keeps at most one pending for 60 s and
// dials it through the signed-in main window's dialer as soon as the user is signed in, the phone
// device is registered and no call is in progress; otherwise `message` explains why not.
//
//   coordinator.updateSession(accountId + u'/' + userId, busy, realm, registered, true);
//   coordinator.bindDialer(window,
//                          [controller](const QString& number) { controller->dial(number); },
//                          [controller] { return controller->hasCall(); });
//   ...
//   coordinator.unbindDialer(window);
//
// Every change of its inputs queues one evaluation for a later turn of the event loop; several
// changes in one turn give one evaluation. Listeners learn of every evaluation by `changed`; the
// properties' groups announce only what an evaluation changed.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include <QObject>
#include <QString>

#include "core/lifetime/still_current.h"
#include "core/platform/phone_link.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

class AppDiagnostics;

struct ExternalDialCoordinatorOptions {
  // The clock of every time read and of the expiry timer; the system clock when null.
  Clock* clock = nullptr;
  // Where the phone-link events are recorded; AppDiagnostics::instance() when null.
  AppDiagnostics* journal = nullptr;
  // Runs a step on a later turn of the event loop; a queued call on the event loop when empty.
  std::function<void(std::function<void()>)> post{};
};

class ExternalDialCoordinator : public QObject {
  Q_OBJECT
  // The pending link and the message about it.
  Q_PROPERTY(QString message READ messageText NOTIFY linkChanged)
  Q_PROPERTY(bool hasPendingCall READ hasPendingCall NOTIFY linkChanged)
  Q_PROPERTY(QString pendingNumber READ pendingNumber NOTIFY linkChanged)
  Q_PROPERTY(bool pendingExpired READ pendingExpired NOTIFY linkChanged)
  // Whether the phone can take a link.
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY readinessChanged)
  Q_PROPERTY(bool canDial READ canDial NOTIFY readinessChanged)

 public:
  static constexpr std::size_t kSeenIdLimit = 128;
  static constexpr auto kPendingLifetime = std::chrono::seconds(60);
  static constexpr auto kDuplicateWindow = std::chrono::seconds(3);

  using DialOperation = std::function<void(const QString& number)>;
  using BusyQuery = std::function<bool()>;

  explicit ExternalDialCoordinator(ExternalDialCoordinatorOptions options = {},
                                   QObject* parent = nullptr);
  ~ExternalDialCoordinator() override;

  // One entry of the host program's queue. A repeated id changes nothing; a refused link becomes
  // the message. Raises only what is not a refusal of the link.
  void receive(const QString& id, const QString& uri, WallTime receivedAt);
  // The session as the root view sees it. Signing out, or another account or user, drops the
  // pending link and the message and unbinds the dialer.
  void updateSession(const std::optional<QString>& sessionKey, bool busy,
                     const std::optional<QString>& realm, bool registered, bool signedIn);
  // Binding again, by any owner, replaces the binding. `busy` may be empty.
  void bindDialer(const QObject* owner, DialOperation dial, BusyQuery busy = {});
  // Only the bound owner unbinds; no evaluation follows.
  void unbindDialer(const QObject* owner);
  void refresh();
  // Dials a pending link now, even an expired one, when the phone can dial.
  Q_INVOKABLE void callNow();
  // Drops the pending link and the message.
  Q_INVOKABLE void cancel();
  // Called when a drain of the host's queue failed: the message tells the user to open the link
  // again.
  void reportChannelFailure();
  // Called when a later start of the program was given a malformed link, which it cannot hand
  // over: the message tells the user here, where they look, to use the dialer.
  void reportMalformedLink();

  bool canDial() const;
  const std::optional<PendingPhoneCall>& pendingCall() const { return pending_; }
  const std::optional<QString>& message() const { return message_; }
  QString messageText() const { return message_.value_or(QString()); }
  bool hasPendingCall() const { return pending_.has_value(); }
  QString pendingNumber() const { return pending_ ? pending_->link.number : QString(); }
  bool pendingExpired() const { return pending_ && pending_->expired; }
  bool signedIn() const { return signedIn_; }

 Q_SIGNALS:
  // Emitted by every evaluation and every cancel.
  void changed();
  void linkChanged();
  void readinessChanged();

 private:
  // What each group showed when last announced: the link (message, pending number, expired)
  // and the phone's readiness (signed in, can dial).
  using LinkShown = std::tuple<std::optional<QString>, std::optional<QString>, bool>;
  using ReadinessShown = std::tuple<bool, bool>;
  // Emits the signal of each group whose values changed, then `changed`.
  void announce();

  void schedule();
  void evaluate(bool manual);
  void dropPending();
  bool busyNow() const;
  bool rememberId(const QString& id);

  Clock& clock_;
  AppDiagnostics* journal_;
  std::function<void(std::function<void()>)> post_;

  std::deque<QString> seenOrder_;
  std::set<QString> seenIds_;
  std::optional<PendingPhoneCall> pending_;
  std::optional<QString> message_;
  bool signedIn_ = false;
  bool registered_ = false;
  bool busy_ = false;
  std::optional<QString> sessionKey_;
  std::optional<QString> realm_;
  const QObject* dialerOwner_ = nullptr;
  DialOperation dial_;
  BusyQuery busyQuery_;
  Timer expiryTimer_;
  std::optional<QString> lastLinkKey_;
  std::optional<WallTime> lastLinkTime_;
  LinkShown shownLink_{};
  ReadinessShown shownReadiness_{};
  bool evaluationScheduled_ = false;
  Lifetime lifetime_;
};

}  // namespace quillmarsh
