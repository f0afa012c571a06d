#pragma once
// Turns a phone number into the name and details to show for a call: a colleague's extension
// from the account's company directory, else the one cloud contact that carries the number, else
// what the call itself says.
//
//   CallerIdentityResolver resolver(&cloudContacts);
//   resolver.setLocalContacts(directory);        // the company directory, by extension
//   co_await resolver.resolve(call.number);      // a cloud lookup when needed
//   resolver.display(call.number, call.name);    // never empty: name, number or "Unknown"
//
// Cloud results are cached (150 numbers, least recently used evicted first): found and not-found
// for 300 s, a failed lookup for 15 s with the identity known before. Lookups of one number are
// shared while they run. A new directory generation (sign-in, sign-out, a full refresh) empties
// the cache and makes running lookups store nothing; a new session also empties the company
// directory. `match` and `display` never cause a request, and neither do colleagues' extensions
// or numbers that do not normalise.

#include <cstdint>
#include <map>
#include <optional>

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include "features/avatars/avatar_scope.h"
#include "features/contacts/application/cloud_contacts_controller.h"
#include "features/contacts/application/lru_map.h"
#include "features/contacts/caller_identity.h"
#include "features/contacts/caller_identity_lookup.h"
#include "features/softphone/domain/softphone_models.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/shared_future.h"

namespace quillmarsh {

class AppLog;

class CallerIdentityResolver : public CallerIdentityLookup {
  Q_OBJECT

 public:
  static constexpr std::size_t kCacheLimit = 150;
  static constexpr auto kKeepFound = std::chrono::seconds(300);
  static constexpr auto kKeepFailure = std::chrono::seconds(15);

  // A null clock or log means the controller's.
  explicit CallerIdentityResolver(CloudContactsController* controller, Clock* clock = nullptr,
                                  AppLog* log = nullptr, QObject* parent = nullptr);
  ~CallerIdentityResolver() override;

  // Replaces the company directory used for matching; the first contact of an extension wins.
  void setLocalContacts(const QList<Contact>& contacts);
  // Completes when the number's identity is known (or at once); the result arrives through
  // `match` and a notification. Never fails.
  QCoro::Task<> resolve(QString number) override;
  // The known identity, an expired one included, without any request.
  std::optional<CallerIdentity> match(const QString& number) const override;
  // `match`, else the call's own name, else the number, else "Unknown".
  CallerIdentity display(const QString& number, const QString& fallbackName) const override;
  void dispose();

  bool disposed() const { return disposed_; }
  std::size_t cachedCount() const { return cache_.size(); }
  bool isCached(const QString& normalizedNumber) const { return cache_.contains(normalizedNumber); }

 private:
  struct Entry {
    WallTime expiry;
    std::optional<CallerIdentity> identity;
  };

  void notify();
  void directoryChanged();
  QCoro::Task<> lookup(QString number, Lifetime::Ticket wanted,
                       std::optional<CallerIdentity> previous);

  QPointer<CloudContactsController> controller_;
  Clock& clock_;
  AppLog& log_;
  QHash<QString, Contact> local_;
  LruMap<QString, Entry> cache_;
  // Running lookups by number; an entry whose lookup ended no longer runs and is swept when the
  // next lookup starts.
  std::map<QString, SharedFuture<void>> lookups_;
  std::int64_t generation_ = 0;
  std::int64_t directoryGeneration_ = 0;
  bool disposed_ = false;
  std::optional<QString> sessionKey_;
  QMetaObject::Connection listening_;
  // A lookup's ticket holds the generation; dispose() ends it, so a lookup that resumes after a
  // new directory generation, dispose() or destruction writes nothing.
  Lifetime lifetime_;
};

}  // namespace quillmarsh
