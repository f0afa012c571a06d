/*
 * Keeps the recovery record of a session as JSON text in the local database's preferences. All
 * three operations turn the session key into a preference key the same way, so a record is found
 * again only under the exact key it was written with. Reading checks the shape field by field
 * before anything is returned.
 */
#include "features/three_way/data/three_way_recovery_store.h"

#include <string>

#include "core/storage/app_database.h"
#include "quillmarsh/core/json.h"

namespace quillmarsh {

DatabaseThreeWayRecoveryStore::DatabaseThreeWayRecoveryStore(AppDatabase& database)
    : database_(database) {}

// Expects the bare session key; a key that already carries the prefix would get it twice and match
// no record.
QString DatabaseThreeWayRecoveryStore::preferenceKey(const QString& sessionKey) {
  return QStringLiteral("three_way_recovery:") + sessionKey;
}

QString DatabaseThreeWayRecoveryStore::sessionKey(const QString& accountId, const QString& userId,
                                                  const QString& deviceId) {
  // The array keeps the ids apart: plain joining would turn "1", "23" and "12", "3" both into
  // "123".
  return QString::fromStdString(dumpJson(Json::array({accountId, userId, deviceId})));
}

QCoro::Task<std::optional<ThreeWayRecovery>> DatabaseThreeWayRecoveryStore::read(
    QString sessionKey) {
  const std::optional<QString> stored =
      co_await database_.readPreference(preferenceKey(sessionKey));
  if (!stored) co_return std::nullopt;
  const std::string text = stored->toStdString();
  const Json json = parseJson(text);
  if (!json.is_object())
    throw ThreeWayFormatError("the three-way recovery record is not a JSON object");
  const auto requestId = json.find("requestId");
  if (requestId == json.end() || !requestId->is_string()) {
    throw ThreeWayFormatError("the three-way recovery record has no text \"requestId\"");
  }
  ThreeWayRecovery recovery{QString::fromStdString(requestId->get<std::string>()), std::nullopt};
  const auto operationId = json.find("operationId");
  // The end test comes first because an end iterator must not be dereferenced. An absent id and a
  // null one both leave the operation unconfirmed.
  if (operationId != json.end() && !operationId->is_null()) {
    if (!operationId->is_string()) {
      throw ThreeWayFormatError("the three-way recovery record's \"operationId\" is not text");
    }
    recovery.operationId = QString::fromStdString(operationId->get<std::string>());
  }
  co_return recovery;
}

QCoro::Task<> DatabaseThreeWayRecoveryStore::write(QString sessionKey, ThreeWayRecovery recovery) {
  // Replaces the whole record, so writing without an operation id drops one stored earlier.
  Json json = {{"requestId", recovery.requestId}, {"operationId", nullptr}};
  if (recovery.operationId) json["operationId"] = *recovery.operationId;
  co_await database_.writePreference(preferenceKey(sessionKey),
                                     QString::fromStdString(dumpJson(json)));
}

QCoro::Task<> DatabaseThreeWayRecoveryStore::clear(QString sessionKey) {
  co_await database_.deletePreference(preferenceKey(sessionKey));
}

}  // namespace quillmarsh
