#pragma once
// The one record per signed-in account, user and device that lets the three-way controller find
// its conference operation again after a crash or a restart. The session key is the JSON text of
// [account id, user id, device id].
//
//   DatabaseThreeWayRecoveryStore store(database);
//   co_await store.write(key, {.requestId = id});               // before the operation is created
//   std::optional<ThreeWayRecovery> found = co_await store.read(key);

#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "features/three_way/domain/three_way_models.h"

namespace quillmarsh {

class AppDatabase;

class ThreeWayRecoveryStore {
 public:
  virtual ~ThreeWayRecoveryStore() = default;
  // None when nothing is kept for that session.
  virtual QCoro::Task<std::optional<ThreeWayRecovery>> read(QString sessionKey) = 0;
  virtual QCoro::Task<> write(QString sessionKey, ThreeWayRecovery recovery) = 0;
  virtual QCoro::Task<> clear(QString sessionKey) = 0;
};

// On the preferences of the local database, under "three_way_recovery:" + the session key, as
// {"requestId": …, "operationId": … or null}. A stored value of another shape fails the read
// with ThreeWayFormatError; the controller logs it and clears it.
class DatabaseThreeWayRecoveryStore final : public ThreeWayRecoveryStore {
 public:
  // The database outlives the store.
  explicit DatabaseThreeWayRecoveryStore(AppDatabase& database);

  QCoro::Task<std::optional<ThreeWayRecovery>> read(QString sessionKey) override;
  QCoro::Task<> write(QString sessionKey, ThreeWayRecovery recovery) override;
  QCoro::Task<> clear(QString sessionKey) override;

  static QString preferenceKey(const QString& sessionKey);
  // The JSON text of [account id, user id, device id].
  static QString sessionKey(const QString& accountId, const QString& userId,
                            const QString& deviceId);

 private:
  AppDatabase& database_;
};

}  // namespace quillmarsh
