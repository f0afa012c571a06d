/*
 * Turns directory operations into Firestore REST calls and decodes the answers into contact pages,
 * preferences, counts and groups. A public read takes the current scope from the shared client and
 * passes it down through query, byIds, collection or count, which all send through request. Page,
 * preference and count reads hand the same scope to client_->check after their last answer, before
 * they return anything. Contacts and groups live under the company document, and the user's marks
 * live in separate documents under that user, so a contact with its marks is joined here from two
 * queries. The three save operations meet in savePreference.
 */
#include "features/contacts/data/firebase_contacts_api.h"

#include <algorithm>
#include <set>

#include <QSet>
#include <utility>

namespace quillmarsh {

namespace {

const QString kInvalidResponse = QStringLiteral("Invalid cloud directory response.");
const QString kDirectoryUnfinished =
    QStringLiteral("Could not finish loading the directory. Please retry.");
const QString kPreferencesUnfinished =
    QStringLiteral("Could not finish loading contact preferences. Please retry.");
const QString kCountFailed = QStringLiteral("Could not count cloud contacts.");
const QString kInvalidPreference = QStringLiteral("Invalid contact preference.");

// Overlays of cloud contacts and of company users share the collection contactOverlays, and only
// the id prefix tells them apart. The overlay of contact "abc" is the document "canonical:abc".
// Changing a prefix would detach the marks already stored.
const QString kCanonical = QStringLiteral("canonical:");
const QString kCompanyUser = QStringLiteral("kazoo:user:");
// The group of contacts without a group has two ids: this one in directoryGroupIds and in the
// metadata handed out, and the next one as a document id, because Firestore reserves ids of the
// form __x__. loadMetadata and saveGroupPreference translate between them.
const QString kUngrouped = QStringLiteral("__ungrouped__");
const QString kUngroupedDocument = QStringLiteral("virtual:ungrouped");
// The last character of the private-use area: an end cursor on "<prefix>" + it takes every id
// that begins with the prefix.
const QString kRangeEnd = QString(QChar(0xF8FF));

// The URL path of `segments`, or `failure` when an id would name another document.
QString pathOf(const QStringList& segments, const QString& failure) {
  // The failure text is the caller's, so the same refusal reads as a bad response while loading
  // and as a bad preference while saving.
  const auto path = firestorePath(segments);
  if (!path) throw CloudContactsException(failure);
  return *path;
}

// Path segments of the company document, the parent of contacts and contactGroups.
QStringList companyOf(const FirebaseUserScope& scope) {
  return {QStringLiteral("companies"), scope.session.accountId};
}

// The user document sits below the company document, so the same user id in another company has
// its own overlays and group preferences.
QStringList userOf(const FirebaseUserScope& scope) {
  return companyOf(scope) + QStringList{QStringLiteral("users"), scope.session.userId};
}

ContactPreference preferenceOf(const PlainMap& fields) {
  return {.favorite = plainMember(fields, QStringLiteral("favorite")).isTrue(),
          .hidden = plainMember(fields, QStringLiteral("hidden")).isTrue()};
}

// Shared by the contact page and the counts, so that both select the same set of contacts.
// lookupNumber builds its own filter and does not restrict the kind.
Json activeFilters() {
  return Json::array(
      {firestoreFilter(QStringLiteral("kind"), QStringLiteral("EQUAL"), QStringLiteral("external")),
       firestoreFilter(QStringLiteral("status"), QStringLiteral("EQUAL"),
                       QStringLiteral("active"))});
}

// Unpacks the array into a list so that callers can append a search or group filter before
// building the query.
QList<Json> listOf(const Json& array) {
  QList<Json> list;
  for (const Json& item : array) list.append(item);
  return list;
}

// Both tasks run at once; both end before the first failure (if any) is raised.
template <typename A, typename B>
QCoro::Task<std::pair<A, B>> both(QCoro::Task<A> first, QCoro::Task<B> second) {
  // QCoro tasks start when they are created, so both are already running here and awaiting them in
  // turn does not serialise them. The error is stored because the second task must still be
  // awaited after the first has failed. If both fail, the first argument's error is raised, even
  // when the second failed earlier in time.
  std::exception_ptr error;
  std::optional<A> a;
  std::optional<B> b;
  try {
    a.emplace(co_await std::move(first));
  } catch (...) {
    error = std::current_exception();
  }
  try {
    b.emplace(co_await std::move(second));
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  if (error) std::rethrow_exception(error);
  co_return std::pair<A, B>{std::move(*a), std::move(*b)};
}

}  // namespace

// The name is required because id() is derived from it, and the joins between contacts and
// overlays go by that id.
FirestoreDocument FirestoreDocument::fromJson(const Json& json) {
  const auto name = json.find("name");
  if (name == json.end() || !name->is_string()) {
    throw FirestoreDecodeError("Firestore document without a name");
  }
  // A document without a "fields" member is valid and reads as an empty map.
  const auto fields = json.find("fields");
  return {QString::fromStdString(name->get<std::string>()),
          fields == json.end() ? PlainMap{} : decodeFirestoreFields(*fields)};
}

// The clock is kept as a reference, so one passed in must outlive this object, including the time
// that running operations keep it alive.
FirebaseContactsApi::FirebaseContactsApi(std::shared_ptr<FirebaseUserClient> client, Clock* clock)
    : client_(std::move(client)), clock_(clock ? *clock : Clock::system()) {}

void FirebaseContactsApi::setSession(std::optional<UserSession> session) {
  client_->setSession(std::move(session));
}

// Both calls act on the shared client itself. The session is cleared first, then the client is
// disposed of.
void FirebaseContactsApi::dispose() {
  client_->setSession(std::nullopt);
  client_->dispose();
}

// Root of full resource names, which cursors and reference filters need in the request body. URL
// paths come from pathOf and do not include it.
QString FirebaseContactsApi::documents() const {
  return firestoreDocumentsRoot(client_->config().projectId);
}

// The one way to the network for this class: reads and writes alike pass through here.
QCoro::Task<std::optional<Json>> FirebaseContactsApi::request(Scope scope, QString path,
                                                              FirestoreRequestOptions options) {
  // The coroutine's own pointer keeps this object, and with it client_, alive while the request is
  // suspended, even if the caller lets go of it.
  const auto keep = shared_from_this();
  // Set here whatever the passed options say. The answer is still optional, so the readers check
  // for an empty one themselves.
  options.allowNotFound = false;
  auto answer = client_->firestoreRequest(std::move(scope), std::move(path), std::move(options));
  co_return co_await answer;
}

// Runs a structured query on a collection directly below the parent document and returns the
// documents in the order of the answer.
QCoro::Task<QList<FirestoreDocument>> FirebaseContactsApi::query(Scope scope, QStringList parent,
                                                                 Json structured) {
  const auto keep = shared_from_this();
  FirestoreRequestOptions options;
  options.method = "POST";
  options.data = Json{{"structuredQuery", std::move(structured)}};
  auto answer =
      request(scope, pathOf(parent, kInvalidResponse) + QStringLiteral(":runQuery"), options);
  const std::optional<Json> body = co_await answer;
  if (!body || !body->is_array()) throw CloudContactsException(kInvalidResponse);
  QList<FirestoreDocument> documents;
  // Firestore also sends entries that carry only a read time, for example when nothing matched.
  // They are skipped, so no match gives an empty list and not an error.
  for (const Json& entry : *body) {
    if (!entry.is_object()) continue;
    const auto document = entry.find("document");
    if (document != entry.end() && document->is_object()) {
      documents.append(FirestoreDocument::fromJson(*document));
    }
  }
  co_return documents;
}

// Reads documents by id with IN queries. An id without a document is simply absent from the
// result, and the order need not follow ids, so callers match the results by id. An empty list of
// ids sends no request.
QCoro::Task<QList<FirestoreDocument>> FirebaseContactsApi::byIds(Scope scope, QStringList parent,
                                                                 QString collectionId,
                                                                 QStringList ids) {
  const auto keep = shared_from_this();
  // The ids become full resource names in the request body, not URL segments, so they are not
  // percent-encoded here.
  const QString prefix = documents() + u'/' + parent.join(u'/') + u'/' + collectionId + u'/';
  QList<FirestoreDocument> found;
  // Firestore limits the values of one IN filter, hence the batches, which run one after another:
  // 65 ids make queries of 30, 30 and 5.
  for (qsizetype start = 0; start < ids.size(); start += kIdBatch) {
    QStringList names;
    for (const QString& id : ids.mid(start, kIdBatch)) names.append(prefix + id);
    auto batch = query(scope, parent, firestoreQuery(collectionId, {referenceFilter(names)}));
    const QList<FirestoreDocument> batchDocuments = co_await batch;
    found += batchDocuments;
  }
  co_return found;
}

// Reads a whole collection by following page tokens. It returns the complete listing or throws; a
// partial list is never returned.
QCoro::Task<QList<FirestoreDocument>> FirebaseContactsApi::collection(Scope scope,
                                                                      QStringList path) {
  const auto keep = shared_from_this();
  const QString url = pathOf(path, kInvalidResponse);
  QList<FirestoreDocument> found;
  std::set<std::string> seen;
  std::optional<std::string> token;
  // Pages 0 to 499 are requested. If the 500th answer still carries a token, the next turn throws
  // before sending anything.
  for (int page = 0;; ++page) {
    // A server that keeps sending new tokens would hold the listing for ever.
    if (page == kMaxDirectoryPages) throw CloudContactsException(kDirectoryUnfinished);
    FirestoreRequestOptions options;
    options.parameters = {{QStringLiteral("pageSize"), QString::number(kListPageSize)}};
    if (token)
      options.parameters.append({QStringLiteral("pageToken"), QString::fromStdString(*token)});
    auto answer = request(scope, url, options);
    const std::optional<Json> body = co_await answer;
    if (!body || !body->is_object()) throw CloudContactsException(kInvalidResponse);
    // A page without documents is not the end of the listing: only the token decides whether to go
    // on.
    if (const auto listed = body->find("documents"); listed != body->end() && !listed->is_null()) {
      if (!listed->is_array()) throw FirestoreDecodeError("Firestore documents not a list");
      for (const Json& document : *listed) {
        if (document.is_object()) found.append(FirestoreDocument::fromJson(document));
      }
    }
    // A missing, null or empty token ends the listing; a token of another type is a decoding
    // error.
    const auto next = body->find("nextPageToken");
    if (next == body->end() || next->is_null()) break;
    if (!next->is_string()) throw FirestoreDecodeError("Firestore page token not a text");
    const std::string text = next->get<std::string>();
    if (text.empty()) break;
    // A token seen before would lead round the same pages again, so the listing fails at once and
    // does not wait for the page limit.
    if (!seen.insert(text).second) throw CloudContactsException(kDirectoryUnfinished);
    token = text;
  }
  co_return found;
}

// Counts on the server with an aggregation query, so no contact documents are transferred. Without
// a group it counts the active external contacts; with one, only those that list the group.
QCoro::Task<std::int64_t> FirebaseContactsApi::count(Scope scope, std::optional<QString> group) {
  const auto keep = shared_from_this();
  QList<Json> filters = listOf(activeFilters());
  if (group) {
    filters.append(firestoreFilter(QStringLiteral("directoryGroupIds"),
                                   QStringLiteral("ARRAY_CONTAINS"), *group));
  }
  FirestoreRequestOptions options;
  options.method = "POST";
  options.data =
      Json{{"structuredAggregationQuery",
            {{"structuredQuery", firestoreQuery(QStringLiteral("contacts"), filters)},
             {"aggregations", Json::array({{{"alias", "total"}, {"count", Json::object()}}})}}}};
  auto answer = request(
      scope, pathOf(companyOf(*scope), kInvalidResponse) + QStringLiteral(":runAggregationQuery"),
      options);
  const std::optional<Json> body = co_await answer;
  if (!body || !body->is_array() || body->empty()) throw CloudContactsException(kCountFailed);
  const Json* total = &(*body)[0];
  // Walks down the first entry of the answer; "total" is the alias given in the request. For
  // [{"result":{"aggregateFields":{"total":{"integerValue":"42"}}}}] the pointer ends at
  // {"integerValue":"42"}, which decodes to 42. A level that is missing or not an object throws.
  for (const char* key : {"result", "aggregateFields", "total"}) {
    const auto found = total->is_object() ? total->find(key) : total->end();
    if (!total->is_object() || found == total->end()) {
      throw FirestoreDecodeError("Firestore count without a total");
    }
    total = &*found;
  }
  const auto number = decodeFirestoreValue(*total).truncatedNumber();
  if (!number) throw FirestoreDecodeError("Firestore count is not a number");
  co_return *number;
}

QCoro::Task<CloudContactPage> FirebaseContactsApi::fetchPage(
    CloudContactQuery query, std::optional<CloudContactCursor> cursor) {
  const auto keep = shared_from_this();
  // Captured once, so the contact query and the overlay query that follows use the same scope even
  // if setSession is called between them.
  const Scope scope = client_->current();
  // Favourite and hidden marks are not stored on the contact documents, so these filters have to
  // start from the user's overlays.
  if (query.filter != CloudContactFilter::all) {
    auto page = fetchOverlayPage(scope, std::move(query), std::move(cursor));
    co_return co_await page;
  }
  const QString a = scope->session.accountId;

  QStringList words = contactSearchWords(query.searchText);
  // Firestore takes only one ARRAY_CONTAINS per query, so one word goes to the server, and the
  // longest is likely to match the fewest contacts. For "jo" and "anderson" the server gets
  // "anderson"; matchesCloudQuery then sees the full query.
  std::stable_sort(words.begin(), words.end(),
                   [](const QString& x, const QString& y) { return x.size() > y.size(); });
  QList<Json> filters = listOf(activeFilters());
  if (!words.isEmpty()) {
    filters.append(firestoreFilter(QStringLiteral("searchTokens"), QStringLiteral("ARRAY_CONTAINS"),
                                   words.front()));
  } else if (query.groupId) {
    filters.append(firestoreFilter(QStringLiteral("directoryGroupIds"),
                                   QStringLiteral("ARRAY_CONTAINS"), *query.groupId));
  }
  FirestoreQueryOptions options;
  // The document name breaks ties between equal sort names. Without it a page boundary inside such
  // a run could skip or repeat contacts. The cursor values below must keep this order.
  options.orderBy = Json::array({firestoreOrder(QStringLiteral("normalizedSortName")),
                                 firestoreOrder(QStringLiteral("__name__"))});
  // The false flag starts the page just after the cursor's document, so the last contact read is
  // not returned again.
  if (cursor) {
    options.startAt = firestoreCursor(
        Json::array({firestoreValue(cursor->sortName),
                     firestoreReference(documents() + QStringLiteral("/companies/") + a +
                                        QStringLiteral("/contacts/") + cursor->documentId)}),
        false);
  }
  // With 51 results, 50 are used and hasMore is true; with exactly 50, hasMore is false.
  options.limit = kPageSize + 1;
  auto running = this->query(scope, companyOf(*scope),
                             firestoreQuery(QStringLiteral("contacts"), filters, options));
  const QList<FirestoreDocument> results = co_await running;
  const QList<FirestoreDocument> page = results.mid(0, kPageSize);

  // Only the overlays of this page are read: 50 contacts take two queries, of 30 and 20 ids.
  QStringList overlayIds;
  for (const FirestoreDocument& document : page) overlayIds.append(kCanonical + document.id());
  auto reading = byIds(scope, userOf(*scope), QStringLiteral("contactOverlays"), overlayIds);
  const QList<FirestoreDocument> overlayDocuments = co_await reading;
  QMap<QString, ContactPreference> overlays;
  for (const FirestoreDocument& overlay : overlayDocuments) {
    overlays.insert(overlay.id(), preferenceOf(overlay.fields));
  }
  // Comes after the last co_await, so that no suspension lies between the check and the result.
  client_->check(scope);

  CloudContactPage result;
  for (const FirestoreDocument& document : page) {
    const auto contact =
        CloudContact::fromMap(document.id(), document.fields,
                              overlays.value(kCanonical + document.id(), kNoContactPreference));
    // Documents dropped here are not made up for. A page can hold fewer than 50 contacts, or none,
    // while hasMore is true, so callers must go by hasMore and not by the number of contacts.
    if (contact && matchesCloudQuery(*contact, query)) result.contacts.append(*contact);
  }
  result.hasMore = results.size() > kPageSize;
  // The cursor is the last document read, not the last one that matched; otherwise the rejected
  // documents at the end would be read again. An empty page leaves the cursor at its default.
  if (!page.isEmpty()) {
    result.cursor = CloudContactCursor{
        textField(plainMember(page.back().fields, QStringLiteral("normalizedSortName"))),
        page.back().id()};
  }
  co_return result;
}

// Pages through the marked overlays, then fetches their contacts. The order is that of the overlay
// ids, not of the names, because the overlay query cannot sort by a field of the contact.
QCoro::Task<CloudContactPage> FirebaseContactsApi::fetchOverlayPage(
    Scope scope, CloudContactQuery query, std::optional<CloudContactCursor> cursor) {
  const auto keep = shared_from_this();
  const QString overlaysRoot =
      documents() + u'/' + userOf(*scope).join(u'/') + QStringLiteral("/contactOverlays/");
  // fetchPage sends only filters other than "all" here, so whatever is not favorites is treated as
  // hidden.
  const QString field = query.filter == CloudContactFilter::favorites ? QStringLiteral("favorite")
                                                                      : QStringLiteral("hidden");
  FirestoreQueryOptions options;
  options.orderBy = Json::array({firestoreOrder(QStringLiteral("__name__"))});
  // The range covers the "canonical:" ids and leaves out the company-user overlays in the same
  // collection. The first page starts at the bare prefix, inclusive; a later one starts after the
  // cursor, whose documentId is here a full overlay id such as "canonical:abc".
  options.startAt = firestoreCursor(
      Json::array({firestoreReference(overlaysRoot + (cursor ? cursor->documentId : kCanonical))}),
      !cursor);
  options.endAt = firestoreCursor(
      Json::array({firestoreReference(overlaysRoot + kCanonical + kRangeEnd)}), false);
  options.limit = kPageSize + 1;
  auto running =
      this->query(scope, userOf(*scope),
                  firestoreQuery(QStringLiteral("contactOverlays"),
                                 {firestoreFilter(field, QStringLiteral("EQUAL"), true)}, options));
  const QList<FirestoreDocument> results = co_await running;
  const QList<FirestoreDocument> page = results.mid(0, kPageSize);

  QMap<QString, ContactPreference> overlays;
  QStringList contactIds;
  for (const FirestoreDocument& overlay : page) {
    overlays.insert(overlay.id(), preferenceOf(overlay.fields));
    if (overlay.id().startsWith(kCanonical)) contactIds.append(overlay.id().mid(kCanonical.size()));
  }
  auto reading = byIds(scope, companyOf(*scope), QStringLiteral("contacts"), contactIds);
  const QList<FirestoreDocument> contactDocuments = co_await reading;
  // Keyed by id so that the loop below can restore the overlay order, which the batches of byIds
  // need not keep.
  QMap<QString, FirestoreDocument> contacts;
  for (const FirestoreDocument& document : contactDocuments)
    contacts.insert(document.id(), document);
  client_->check(scope);

  CloudContactPage result;
  for (const QString& id : contactIds) {
    const auto document = contacts.find(id);
    // An overlay can outlive its contact; such a mark is passed over.
    if (document == contacts.end()) continue;
    const auto contact = CloudContact::fromMap(
        id, document->fields, overlays.value(kCanonical + id, kNoContactPreference));
    if (contact && matchesCloudQuery(*contact, query)) result.contacts.append(*contact);
  }
  result.hasMore = results.size() > kPageSize;
  // The sort name stays empty because this paging goes by id alone. A cursor from here holds an
  // overlay id and one from the unfiltered page a contact id, so a cursor is only good for the
  // kind of filter that produced it.
  if (!page.isEmpty()) result.cursor = CloudContactCursor{QString(), page.back().id()};
  co_return result;
}

QCoro::Task<QMap<QString, ContactPreference>> FirebaseContactsApi::loadContactPreferences(
    QStringList contactIds) {
  const auto keep = shared_from_this();
  const Scope scope = client_->current();
  QStringList kept;
  for (const QString& id : contactIds) {
    // The ids are joined into resource names as they are, where a slash would address a deeper
    // path. For "a", "", "b/c", "a" only one "a" is kept; the dropped ids are absent from the
    // result.
    if (!id.isEmpty() && !id.contains(u'/') && !kept.contains(id)) kept.append(id);
  }
  QStringList overlayIds;
  for (const QString& id : kept) overlayIds.append(kCanonical + id);
  auto reading = byIds(scope, userOf(*scope), QStringLiteral("contactOverlays"), overlayIds);
  const QList<FirestoreDocument> overlays = co_await reading;
  client_->check(scope);
  QMap<QString, ContactPreference> preferences;
  // Defaults go in first and stored overlays replace them, so each kept id has an entry even when
  // the user never marked that contact.
  for (const QString& id : kept) preferences.insert(id, kNoContactPreference);
  for (const FirestoreDocument& overlay : overlays) {
    preferences.insert(overlay.id().mid(kCanonical.size()), preferenceOf(overlay.fields));
  }
  co_return preferences;
}

// Reads all company-user overlays of the signed-in user, keyed by user id without the prefix. It
// pages by document id, since a structured query gives no page token.
QCoro::Task<QMap<QString, ContactPreference>> FirebaseContactsApi::loadCompanyPreferences() {
  const auto keep = shared_from_this();
  const Scope scope = client_->current();
  const QString overlaysRoot =
      documents() + u'/' + userOf(*scope).join(u'/') + QStringLiteral("/contactOverlays/");
  QMap<QString, ContactPreference> preferences;
  std::optional<QString> start;
  QSet<QString> starts;
  for (int page = 0;; ++page) {
    if (page == kMaxDirectoryPages) throw CloudContactsException(kPreferencesUnfinished);
    FirestoreQueryOptions options;
    options.orderBy = Json::array({firestoreOrder(QStringLiteral("__name__"))});
    // The first page includes the start position; later pages begin after the last id read.
    options.startAt = firestoreCursor(
        Json::array({firestoreReference(overlaysRoot + start.value_or(kCompanyUser))}), !start);
    options.endAt = firestoreCursor(
        Json::array({firestoreReference(overlaysRoot + kCompanyUser + kRangeEnd)}), false);
    options.limit = kListPageSize;
    auto running = query(scope, userOf(*scope),
                         firestoreQuery(QStringLiteral("contactOverlays"), {}, options));
    const QList<FirestoreDocument> overlays = co_await running;
    for (const FirestoreDocument& overlay : overlays) {
      const QString id = overlay.id();
      // An id that is only the prefix names no user and is ignored.
      if (id.startsWith(kCompanyUser) && id.size() > kCompanyUser.size()) {
        preferences.insert(id.mid(kCompanyUser.size()), preferenceOf(overlay.fields));
      }
    }
    // A short page is the last one. With exactly 400 overlays, two full pages are followed by an
    // empty third that ends the loop.
    if (overlays.size() < kListPageSize) break;
    const QString last = overlays.back().id();
    // The same last id twice means that the reading makes no progress, so it fails and returns no
    // partial result.
    if (starts.contains(last)) throw CloudContactsException(kPreferencesUnfinished);
    starts.insert(last);
    start = last;
  }
  client_->check(scope);
  co_return preferences;
}

QCoro::Task<CloudContactCounts> FirebaseContactsApi::loadCounts() {
  const auto keep = shared_from_this();
  const Scope scope = client_->current();
  // Both counts are already under way when they reach both(); if either fails, neither is
  // returned.
  auto counting = both(count(scope, std::nullopt), count(scope, kUngrouped));
  const auto [total, ungrouped] = co_await counting;
  client_->check(scope);
  co_return CloudContactCounts{total, ungrouped};
}

QCoro::Task<CloudDirectoryMetadata> FirebaseContactsApi::loadMetadata() {
  const auto keep = shared_from_this();
  const Scope scope = client_->current();
  auto reading = request(scope, pathOf(companyOf(*scope), kInvalidResponse));
  const std::optional<Json> company = co_await reading;
  PlainMap fields;
  if (company && company->is_object()) {
    if (const auto found = company->find("fields"); found != company->end()) {
      fields = decodeFirestoreFields(*found);
    }
  }
  // The directory counts as available only when the company document says version 1. A missing
  // field or another value gives the unavailable metadata, and the groups are not requested.
  if (!(plainMember(fields, QStringLiteral("contactsQueryVersion")) == PlainValue(1))) {
    co_return CloudDirectoryMetadata::unavailable();
  }
  auto listing = both(
      collection(scope, companyOf(*scope) + QStringList{QStringLiteral("contactGroups")}),
      collection(scope, userOf(*scope) + QStringList{QStringLiteral("contactGroupPreferences")}));
  const auto [groupDocuments, preferenceDocuments] = co_await listing;
  client_->check(scope);

  CloudDirectoryMetadata metadata;
  metadata.available = true;
  for (const FirestoreDocument& document : groupDocuments) {
    const PlainValue& status = plainMember(document.fields, QStringLiteral("status"));
    // Only "archived" hides a group; one without a status is kept.
    if (status == PlainValue("archived")) continue;
    metadata.groups.append({document.id(),
                            textField(plainMember(document.fields, QStringLiteral("name"))),
                            textField(plainMember(document.fields, QStringLiteral("description"))),
                            plainMember(document.fields, QStringLiteral("contactCount"))
                                .truncatedNumber()
                                .value_or(0)});
  }
  std::stable_sort(metadata.groups.begin(), metadata.groups.end(),
                   [](const ContactGroup& x, const ContactGroup& y) {
                     // Names compare without regard to case, and the stable sort keeps the
                     // listing's order for equal names.
                     return x.name.toLower() < y.name.toLower();
                   });
  for (const FirestoreDocument& document : preferenceDocuments) {
    // Turned back into the id that the contacts use, so that the preference can be found under the
    // group id known to the app.
    const QString id = document.id() == kUngroupedDocument ? kUngrouped : document.id();
    metadata.groupPreferences.insert(
        id, {.hidden = plainMember(document.fields, QStringLiteral("hidden")).isTrue(),
             .collapsed =
                 plainMember(document.fields, QStringLiteral("collapsed")).boolean() != false});
  }
  co_return metadata;
}

QCoro::Task<QList<CloudContact>> FirebaseContactsApi::lookupNumber(QString number) {
  const auto keep = shared_from_this();
  const Scope scope = client_->current();
  // Callers pass normalised numbers; anything else cannot match a key.
  if (normalizeContactNumber(number) != number) co_return QList<CloudContact>{};
  // Both the query limit and the threshold: nine matches are returned, ten give an empty list.
  // More than ten cannot be told from ten, and need not be.
  constexpr int kTooCommon = 10;
  // Numbers with a leading plus are matched against the international keys, others, such as "204",
  // against the extensions.
  const QString key = number.startsWith(u'+') ? QStringLiteral("matchKeys.e164")
                                              : QStringLiteral("matchKeys.extensions");
  FirestoreQueryOptions options;
  options.limit = kTooCommon;
  auto running =
      query(scope, companyOf(*scope),
            firestoreQuery(QStringLiteral("contacts"),
                           {firestoreFilter(key, QStringLiteral("ARRAY_CONTAINS"), number),
                            firestoreFilter(QStringLiteral("status"), QStringLiteral("EQUAL"),
                                            QStringLiteral("active"))},
                           options));
  const QList<FirestoreDocument> results = co_await running;
  QList<CloudContact> contacts;
  // As many matches as the limit mean the number is too common to name a caller.
  if (results.size() >= kTooCommon) co_return contacts;
  for (const FirestoreDocument& document : results) {
    // No overlays are read for a lookup, so these contacts do not carry the user's stored marks.
    if (auto contact = CloudContact::fromMap(document.id(), document.fields)) {
      contacts.append(std::move(*contact));
    }
  }
  co_return contacts;
}

QCoro::Task<> FirebaseContactsApi::saveContactPreference(QString contactId,
                                                         ContactPreference preference) {
  // Both marks are sent even if only one changed, because the write replaces the document.
  return savePreference(QStringLiteral("contactOverlays"), kCanonical + contactId,
                        {{QStringLiteral("favorite"), preference.favorite},
                         {QStringLiteral("hidden"), preference.hidden}});
}

QCoro::Task<> FirebaseContactsApi::saveCompanyPreference(QString userId,
                                                         ContactPreference preference) {
  return savePreference(QStringLiteral("contactOverlays"), kCompanyUser + userId,
                        {{QStringLiteral("favorite"), preference.favorite},
                         {QStringLiteral("hidden"), preference.hidden}});
}

QCoro::Task<> FirebaseContactsApi::saveGroupPreference(QString groupId,
                                                       GroupPreference preference) {
  // The reverse of the translation in loadMetadata; other group ids are document ids already.
  return savePreference(QStringLiteral("contactGroupPreferences"),
                        groupId == kUngrouped ? kUngroupedDocument : groupId,
                        {{QStringLiteral("hidden"), preference.hidden},
                         {QStringLiteral("collapsed"), preference.collapsed}});
}

// Common write for contact, company-user and group preferences. Its checks run inside the
// coroutine, so a refused id reaches the caller through the task, before any request is sent.
QCoro::Task<> FirebaseContactsApi::savePreference(QString collectionId, QString documentId,
                                                  QList<std::pair<QString, bool>> values) {
  const auto keep = shared_from_this();
  const Scope scope = client_->current();
  // A slash would split the id into further path segments and an empty id would name the
  // collection; pathOf then refuses what else cannot be one segment.
  if (documentId.isEmpty() || documentId.contains(u'/')) {
    throw CloudContactsException(kInvalidPreference);
  }
  const QString path =
      pathOf(userOf(*scope) + QStringList{collectionId, documentId}, kInvalidPreference);
  Json fields = Json::object();
  for (const auto& [name, value] : values) fields[name.toStdString()] = firestoreValue(value);
  fields["updatedAt"] = firestoreTimestamp(clock_.now());
  FirestoreRequestOptions options;
  // PATCH creates the document if it does not exist. No update mask is sent, so Firestore replaces
  // the whole document, and a field left out of values would be lost.
  options.method = "PATCH";
  options.data = Json{{"fields", std::move(fields)}};
  auto writing = request(scope, path, options);
  co_await writing;
}

}  // namespace quillmarsh
