#pragma once
// What the cloud contacts controller asks of the directory's document-database client: the nine
// reads and writes, the session, release, and whether a cloud configuration exists at all.
// `FirebaseContactsApi` implements it; the controller's tests put a client of their own behind it.
//
// Every operation fails with a CloudContactsException (or, for an answer of the wrong shape, a
// decoding error); the controller decides what the user sees.

#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "features/auth/domain/session_models.h"
#include "features/contacts/domain/cloud_contacts.h"

namespace quillmarsh {

class CloudContactsClient {
 public:
  virtual ~CloudContactsClient() = default;

  virtual QCoro::Task<CloudContactPage> fetchPage(CloudContactQuery query,
                                                  std::optional<CloudContactCursor> cursor) = 0;
  virtual QCoro::Task<QMap<QString, ContactPreference>> loadContactPreferences(
      QStringList contactIds) = 0;
  virtual QCoro::Task<QMap<QString, ContactPreference>> loadCompanyPreferences() = 0;
  virtual QCoro::Task<CloudContactCounts> loadCounts() = 0;
  virtual QCoro::Task<CloudDirectoryMetadata> loadMetadata() = 0;
  virtual QCoro::Task<QList<CloudContact>> lookupNumber(QString number) = 0;
  virtual QCoro::Task<> saveContactPreference(QString contactId, ContactPreference preference) = 0;
  virtual QCoro::Task<> saveCompanyPreference(QString userId, ContactPreference preference) = 0;
  virtual QCoro::Task<> saveGroupPreference(QString groupId, GroupPreference preference) = 0;

  virtual void setSession(std::optional<UserSession> session) = 0;
  // Signs the client out and releases what it shares (the cloud identity client).
  virtual void dispose() = 0;
  // False when no cloud configuration is compiled in or set.
  virtual bool configured() const = 0;
};

}  // namespace quillmarsh
