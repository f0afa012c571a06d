#pragma once
// The cloud directory's document-database client: pages of company contacts, the signed-in
// user's overlays (favourite and hidden marks on cloud contacts and on company-directory users),
// the directory groups with the user's group preferences, the contact counts, the contacts that
// carry a number, and the three kinds of preference write.
//
//   auto contacts = std::make_shared<FirebaseContactsApi>(userClient);
//   contacts->setSession(session);
//   CloudContactPage page = co_await contacts->fetchPage({.searchText = "ada"}, std::nullopt);
//   CloudContactPage next = co_await contacts->fetchPage({.searchText = "ada"}, page.cursor);
//
// It keeps no state of its own: the signed-in scope, the tokens and the HTTP client live in the
// shared FirebaseUserClient (the profile-photo client uses the same one). Every id that goes into
// a URL is percent-encoded segment by segment (firestorePath); an id that would name another
// document ("", ".", "..", a "/") is refused. Listings and the company-overlay reading stop after
// kMaxDirectoryPages pages, so a server that keeps sending new page tokens cannot hold them for
// ever. Failures are CloudContactsExceptions (their sentences are the screens' texts) or, for an
// answer of the wrong shape inside a valid body, FirestoreDecodeError.
//
// Create it with std::make_shared: its operations keep it alive while they run.

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "core/network/firebase_user_client.h"
#include "features/contacts/domain/cloud_contacts.h"
#include "features/contacts/domain/cloud_contacts_client.h"

namespace quillmarsh {

// One document as read: its full resource name and its decoded fields.
struct FirestoreDocument {
  QString name{};
  PlainMap fields{};

  // The last segment of the name.
  QString id() const { return firestoreDocumentId(name); }
  // A document object of an answer; a "name" that is not text is a decoding error.
  static FirestoreDocument fromJson(const Json& json);
};

class FirebaseContactsApi final : public CloudContactsClient,
                                  public std::enable_shared_from_this<FirebaseContactsApi> {
 public:
  // A page holds 50 contacts; queries ask for one more to learn whether more exist.
  static constexpr int kPageSize = 50;
  // Documents named in one IN query.
  static constexpr int kIdBatch = 30;
  // Documents per listing page and per page of company overlays.
  static constexpr int kListPageSize = 200;
  // Pages read at most by one listing or one company-overlay reading (100 000 documents).
  static constexpr int kMaxDirectoryPages = 500;

  // A null clock means the system clock (it stamps the "updatedAt" of preference writes).
  explicit FirebaseContactsApi(std::shared_ptr<FirebaseUserClient> client, Clock* clock = nullptr);

  QCoro::Task<CloudContactPage> fetchPage(CloudContactQuery query,
                                          std::optional<CloudContactCursor> cursor) override;
  QCoro::Task<QMap<QString, ContactPreference>> loadContactPreferences(
      QStringList contactIds) override;
  QCoro::Task<QMap<QString, ContactPreference>> loadCompanyPreferences() override;
  QCoro::Task<CloudContactCounts> loadCounts() override;
  QCoro::Task<CloudDirectoryMetadata> loadMetadata() override;
  QCoro::Task<QList<CloudContact>> lookupNumber(QString number) override;
  QCoro::Task<> saveContactPreference(QString contactId, ContactPreference preference) override;
  QCoro::Task<> saveCompanyPreference(QString userId, ContactPreference preference) override;
  QCoro::Task<> saveGroupPreference(QString groupId, GroupPreference preference) override;

  void setSession(std::optional<UserSession> session) override;
  void dispose() override;
  bool configured() const override { return client_->config().configured; }

 private:
  using Scope = std::shared_ptr<FirebaseUserScope>;

  QString documents() const;
  QCoro::Task<std::optional<Json>> request(Scope scope, QString path,
                                           FirestoreRequestOptions options = {});
  QCoro::Task<QList<FirestoreDocument>> query(Scope scope, QStringList parent, Json structured);
  QCoro::Task<QList<FirestoreDocument>> byIds(Scope scope, QStringList parent, QString collectionId,
                                              QStringList ids);
  QCoro::Task<QList<FirestoreDocument>> collection(Scope scope, QStringList path);
  QCoro::Task<std::int64_t> count(Scope scope, std::optional<QString> group);
  QCoro::Task<CloudContactPage> fetchOverlayPage(Scope scope, CloudContactQuery query,
                                                 std::optional<CloudContactCursor> cursor);
  QCoro::Task<> savePreference(QString collectionId, QString documentId,
                               QList<std::pair<QString, bool>> values);

  std::shared_ptr<FirebaseUserClient> client_;
  Clock& clock_;
};

}  // namespace quillmarsh
