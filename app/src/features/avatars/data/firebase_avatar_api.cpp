/*
 * Stores the signed-in user's photo in Firebase Storage and keeps its path and update time in
 * Firestore, in up to three places: the user document, the company's directory entry and the
 * user's internal contact. Upload and removal change the stored object first and then both go
 * through publish, which commits the documents together. The directory load reads the user
 * document and the directory pages, brings lagging copies into line through mirror, and then folds
 * in the contacts' photo fields. Each of these operations takes the client's current scope once,
 * before its first wait, and hands it to every later step, so one operation works for one account
 * and user throughout.
 */
#include "features/avatars/data/firebase_avatar_api.h"

#include <set>
#include <utility>

#include <QRandomGenerator>
#include <QUrl>

#include "features/contacts/data/firestore_codec.h"
#include "quillmarsh/core/time_text.h"

namespace quillmarsh {

namespace {

const QString kSignIn = QStringLiteral("Sign in to access cloud contacts.");
const QString kTooLargeUpload = QStringLiteral("Choose a PNG photo smaller than 5 MB.");
const QString kLoadFailed = QStringLiteral("Could not load company photos.");
// Reported when paging does not come to an end: a page token or last document name comes back
// twice, or the page limit is reached. An answer of the wrong shape gets the message above
// instead.
const QString kUnfinished = QStringLiteral("Could not finish loading company photos.");
const QString kTooLargeDownload = QStringLiteral("This photo is too large to display.");

// The reading side looks the photo fields up by these two names. write() and the contact query's
// field list spell the same names out, so a rename has to reach those places too.
const QString kAvatarPath = QStringLiteral("avatarPath");
const QString kAvatarUpdatedAt = QStringLiteral("avatarUpdatedAt");

// A member of another type reads as absent, so callers have a single case to handle for a missing
// and a malformed text.
std::optional<QString> textMember(const Json& object, const char* key) {
  const Json& value = memberOf(object, key);
  if (!value.is_string()) return std::nullopt;
  return QString::fromStdString(value.get<std::string>());
}

// The URL path of a document; an id that would name another document is no photo document.
QString pathOf(const QStringList& segments) {
  const auto path = firestorePath(segments);
  if (!path) throw AvatarException(kLoadFailed);
  return *path;
}

// The path helpers return separate segments, because they are used in two ways: pathOf turns them
// into a checked request path, while the commit writes join them with slashes into a document
// name.
QStringList companyOf(const FirebaseUserScope& scope) {
  return {QStringLiteral("companies"), scope.session.accountId};
}
QStringList userDocument(const FirebaseUserScope& scope) {
  return companyOf(scope) + QStringList{QStringLiteral("users"), scope.session.userId};
}
QStringList directoryEntry(const FirebaseUserScope& scope) {
  return companyOf(scope) + QStringList{QStringLiteral("directoryAvatars"), scope.session.userId};
}
QStringList contactDocument(const FirebaseUserScope& scope) {
  // The contact's id is derived from the user's, so user u1 has contact int_u1 and no search is
  // needed to find it. canonical() still checks the contents before the document is used.
  return companyOf(scope) +
         QStringList{QStringLiteral("contacts"), QStringLiteral("int_") + scope.session.userId};
}

// The photo fields of a document for `userId`; a path that is not that user's photo of the
// scope's account counts as none.
AvatarMetadata metadataOf(const FirebaseUserScope& scope, const Json& document,
                          const QString& userId) {
  // A document without fields decodes to an empty map and so to metadata with neither path nor
  // time, which equals a default AvatarMetadata. Comparisons for mirroring rely on that.
  const PlainMap fields = document.is_object() && document.contains("fields")
                              ? decodeFirestoreFields(document["fields"])
                              : PlainMap{};
  AvatarMetadata metadata;
  if (const QString* path = plainMember(fields, kAvatarPath).text();
      path && isCompanyAvatarPath(*path, scope.session.accountId, userId)) {
    metadata.avatarPath = *path;
  }
  // The time is kept even when the path was dropped or missing: a removed photo is a time without
  // a path, and that time is what lets the removal win over an older copy that still names a
  // photo.
  if (const QString* time = plainMember(fields, kAvatarUpdatedAt).text()) {
    metadata.avatarUpdatedAt = *time;
  }
  return metadata;
}

// The fraction digits of a time text beyond the microseconds that parseTime keeps.
QString subMicroseconds(const QString& text) {
  const qsizetype point = text.indexOf(u'.');
  if (point < 0) return {};
  qsizetype end = point + 1;
  while (end < text.size() && text[end].isDigit()) ++end;
  // For 12:00:00.1234567Z the fraction is 1234567 and the result is 7. With six digits or fewer
  // the result is empty.
  return text.mid(point + 1, end - point - 1).mid(6);
}

// Whether the contact's update time `candidate` replaces the entry's `existing`: newer or equal
// wins, and a time that does not parse replaces nothing but a time that does not parse either.
bool replaces(const std::optional<QString>& candidate, const std::optional<QString>& existing) {
  const auto mine = candidate ? parseTime(candidate->toStdString()) : std::nullopt;
  if (!mine) return false;
  const auto theirs = existing ? parseTime(existing->toStdString()) : std::nullopt;
  if (!theirs) return true;
  // Different parsed times settle it here; only a tie at the microsecond goes on to the text
  // comparison below.
  if (*mine != *theirs) return *mine > *theirs;
  // Times equal to the microsecond are ordered by the digits beyond it.
  QString a = subMicroseconds(*candidate);
  QString b = subMicroseconds(*existing);
  // Both remainders are padded with zeros to one width, so that comparing them as text orders them
  // as numbers. Fractions .1234567 and .12345678 leave 7 and 78, compared as 70 and 78, so the
  // second is newer. Equal remainders count as a replacement.
  const qsizetype width = std::max(a.size(), b.size());
  a = a.leftJustified(width, u'0');
  b = b.leftJustified(width, u'0');
  return a >= b;
}

HttpQuery pageQuery(const std::optional<std::string>& token) {
  HttpQuery query{{QStringLiteral("pageSize"), QString::number(FirebaseAvatarApi::kPageSize)}};
  // The first page is asked for without a token; each later one carries the token that the page
  // before it returned.
  if (token) query.append({QStringLiteral("pageToken"), QString::fromStdString(*token)});
  return query;
}

}  // namespace

bool isCompanyAvatarPath(const QString& path, const QString& accountId,
                         const std::optional<QString>& userId) {
  // The path must have exactly the form avatars/account/user/avatar.png. A leading slash gives
  // five segments and fails the count, and a doubled slash in place of the user gives an empty
  // third segment, which is refused too. Without a userId, the photo of any user of the account is
  // accepted.
  const QStringList segments = path.split(u'/');
  return segments.size() == 4 && segments[0] == u"avatars" && segments[1] == accountId &&
         !segments[2].isEmpty() && segments[2] != u"." && segments[2] != u".." &&
         (!userId || segments[2] == *userId) && segments[3] == u"avatar.png";
}

FirebaseAvatarApi::FirebaseAvatarApi(std::shared_ptr<FirebaseUserClient> client)
    : client_(std::move(client)) {}

void FirebaseAvatarApi::setSession(std::optional<UserSession> session) {
  client_->setSession(std::move(session));
}

bool FirebaseAvatarApi::configured() const {
  // Photos need a storage bucket on top of the settings the client itself needs, so a configured
  // client without a bucket still counts as not configured here.
  return client_->config().configured && !client_->config().bucket().isEmpty();
}

QString FirebaseAvatarApi::makeBoundary() {
  QString boundary = QStringLiteral("avatar_");
  for (int i = 0; i < 18; ++i) {
    // Each random byte adds one or two hex digits, without padding: 10 gives a, 200 gives c8. The
    // boundary is therefore 25 to 43 characters long, within the 70 that multipart allows. It is
    // random because the delimiter must not occur inside the photo's bytes.
    boundary += QString::number(QRandomGenerator::system()->bounded(256), 16);
  }
  return boundary;
}

QString FirebaseAvatarApi::storageUrl(const std::optional<QString>& objectPath) const {
  const FirebaseContactsConfig& config = client_->config();
  QString url = config.storageOrigin + QStringLiteral("/v0/b/") +
                QString::fromLatin1(QUrl::toPercentEncoding(config.bucket())) +
                QStringLiteral("/o");
  // The slashes inside the object path are encoded as well, since Storage takes the whole object
  // name as one URL segment: avatars/a1/u1/avatar.png becomes avatars%2Fa1%2Fu1%2Favatar.png.
  // Without an object path the URL names the bucket's object collection, which uploads post to.
  if (objectPath) url += u'/' + QString::fromLatin1(QUrl::toPercentEncoding(*objectPath));
  return url;
}

// Writes in a commit name their document in full, from the project down, unlike the request paths,
// which are given relative to the documents root.
QString FirebaseAvatarApi::resourceName(const QString& documentPath) const {
  return firestoreDocumentsRoot(client_->config().projectId) + u'/' + documentPath;
}

QCoro::Task<AvatarMetadata> FirebaseAvatarApi::upload(QByteArray bytes) {
  // The coroutine's frame holds a reference to this object, so it outlives every wait even if its
  // owner lets go meanwhile. The object must therefore be owned by a shared_ptr; the other
  // coroutines here do the same.
  const auto keep = shared_from_this();
  if (bytes.isEmpty() || bytes.size() > kMaxPhotoBytes) throw AvatarException(kTooLargeUpload);
  const Scope scope = client_->current();
  // The path depends only on account and user, so a new photo takes the place of the old one under
  // the same name. The path alone cannot show that a photo changed; the update time does.
  const QString path = QStringLiteral("avatars/") + scope->session.accountId + u'/' +
                       scope->session.userId + QStringLiteral("/avatar.png");
  const QByteArray boundary = makeBoundary().toUtf8();
  const Json description = {{"name", path.toStdString()},
                            {"contentType", "image/png"},
                            {"cacheControl", "private, max-age=0, no-cache"}};
  QByteArray body;
  // The room beyond the photo is for the delimiters, part headers and JSON description, so that
  // appending the photo need not grow the buffer and copy it again.
  body.reserve(bytes.size() + 512);
  // The order of the parts is fixed by the multipart upload: the JSON description first, then the
  // content. The blank line ends a part's headers, and the last delimiter carries two more dashes
  // to close the body.
  body += "--" + boundary + "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n";
  body += QByteArray::fromStdString(dumpJson(description));
  body += "\r\n--" + boundary + "\r\nContent-Type: image/png\r\n\r\n";
  body += bytes;
  body += "\r\n--" + boundary + "--";

  FirebaseRequestOptions options;
  options.method = "POST";
  // Taken before the body is moved into the options, since the deadline below is worked out from
  // it and the moved-from array no longer tells the size.
  const qint64 bodyBytes = body.size();
  options.data = std::move(body);
  options.parameters = {{QStringLiteral("name"), path}};
  options.headers.set("Content-Type", "multipart/related; boundary=" + boundary);
  options.headers.set("X-Goog-Upload-Protocol", "multipart");
  options.authScheme = QStringLiteral("Firebase");
  options.responseType = HttpResponseType::bytes;
  // The photo goes out at no less than the slowest pace taken; the answer is a short description.
  options.overallTimeout = exchangeDeadline(kFirebaseConnectTimeout, kFirebaseSendTimeout,
                                            kFirebaseReceiveTimeout, 0, bodyBytes);
  auto sending = client_->request(scope, storageUrl(), std::move(options));
  co_await sending;
  // Reached only when the upload did not throw, so the documents are not pointed at a photo that
  // failed to upload.
  co_return co_await publish(scope, path);
}

QCoro::Task<AvatarMetadata> FirebaseAvatarApi::remove() {
  const auto keep = shared_from_this();
  const Scope scope = client_->current();
  const QString path = QStringLiteral("avatars/") + scope->session.accountId + u'/' +
                       scope->session.userId + QStringLiteral("/avatar.png");
  FirebaseRequestOptions options;
  options.method = "DELETE";
  options.authScheme = QStringLiteral("Firebase");
  options.responseType = HttpResponseType::bytes;
  // A photo that is already gone is no failure.
  options.allowNotFound = true;
  auto deleting = client_->request(scope, storageUrl(path), std::move(options));
  co_await deleting;
  // If the object was deleted but this commit failed, the removal can simply be run again: the
  // delete then finds nothing, which is allowed, and the documents are cleared on the second try.
  co_return co_await publish(scope, std::nullopt);
}

QCoro::Task<std::optional<Json>> FirebaseAvatarApi::canonical(Scope scope) {
  const auto keep = shared_from_this();
  auto reading =
      client_->firestoreRequest(scope, pathOf(contactDocument(*scope)), {.allowNotFound = true});
  const std::optional<Json> document = co_await reading;
  if (!document || !document->is_object()) co_return std::nullopt;
  const PlainMap fields =
      document->contains("fields") ? decodeFirestoreFields((*document)["fields"]) : PlainMap{};
  const QString* kind = plainMember(fields, QStringLiteral("kind")).text();
  const QString* owner = plainMember(fields, QStringLiteral("internalUserId")).text();
  // A document under the expected id counts only if it is marked as internal and names this very
  // user. Otherwise the result is none, as for a missing contact, and the callers leave that
  // document alone.
  if (!kind || *kind != u"internal" || !owner || *owner != scope->session.userId) {
    co_return std::nullopt;
  }
  co_return document;
}

// Builds one entry of a commit. With serverTimestamp the server sets the photo's time and the one
// in the metadata is ignored; without it the metadata's time is copied as it stands. isCanonical
// marks the contact, whose own updatedAt is then moved forward as well.
Json FirebaseAvatarApi::write(const Scope& scope, const QString& documentPath,
                              const AvatarMetadata& metadata, bool isCanonical,
                              bool serverTimestamp) const {
  Json fields = Json::object();
  fields["avatarPath"] =
      metadata.avatarPath ? firestoreValue(*metadata.avatarPath) : firestoreValue(nullptr);
  // The mask limits the update to the fields it lists, so the rest of the document stays as it is.
  // avatarUpdatedAt is listed only when its value is sent here; otherwise the transform below
  // supplies it.
  Json mask = Json::array({"avatarPath"});
  if (!serverTimestamp) {
    fields["avatarUpdatedAt"] = metadata.avatarUpdatedAt
                                    ? Json{{"timestampValue", *metadata.avatarUpdatedAt}}
                                    : firestoreValue(nullptr);
    mask.push_back("avatarUpdatedAt");
  }
  Json entry = Json::object();
  entry["update"] = {{"name", resourceName(documentPath)}, {"fields", std::move(fields)}};
  entry["updateMask"] = {{"fieldPaths", std::move(mask)}};
  if (serverTimestamp || isCanonical) {
    Json transforms = Json::array();
    if (serverTimestamp) {
      transforms.push_back(
          {{"fieldPath", "avatarUpdatedAt"}, {"setToServerValue", "REQUEST_TIME"}});
    }
    if (isCanonical) {
      transforms.push_back({{"fieldPath", "updatedAt"}, {"setToServerValue", "REQUEST_TIME"}});
    }
    entry["updateTransforms"] = std::move(transforms);
  }
  // The user document and the contact must already exist, so a photo change cannot create a stub
  // of either. The directory entry has no such condition and is created by its first write.
  if (isCanonical || documentPath == scope->user()) {
    entry["currentDocument"] = {{"exists", true}};
  }
  return entry;
}

QCoro::Task<Json> FirebaseAvatarApi::commit(Scope scope, Json writes) {
  const auto keep = shared_from_this();
  FirestoreRequestOptions options;
  options.method = "POST";
  options.data = Json{{"writes", std::move(writes)}};
  auto committing = client_->firestoreRequest(scope, QStringLiteral(":commit"), std::move(options));
  // Firestore applies a commit as a whole or not at all, so one failed precondition leaves every
  // document of the batch unchanged.
  const std::optional<Json> answer = co_await committing;
  co_return answer.value_or(Json());
}

QCoro::Task<AvatarMetadata> FirebaseAvatarApi::publish(Scope scope, std::optional<QString> path) {
  const auto keep = shared_from_this();
  const std::optional<Json> contact = co_await canonical(scope);
  const AvatarMetadata metadata{path, std::nullopt};
  Json writes = Json::array();
  // All the copies go into one commit, so they change together and get their time from the same
  // request. The contact joins only if canonical() found one.
  writes.push_back(write(scope, scope->user(), metadata, false, true));
  writes.push_back(write(scope, directoryEntry(*scope).join(u'/'), metadata, false, true));
  if (contact)
    writes.push_back(write(scope, contactDocument(*scope).join(u'/'), metadata, true, true));
  const Json answer = co_await commit(scope, std::move(writes));
  // The time was set on the server, so the caller gets the commit time from the answer rather than
  // a local clock reading, or none if the answer has no such text.
  co_return AvatarMetadata{path, textMember(answer, "commitTime")};
}

QCoro::Task<AvatarDirectory> FirebaseAvatarApi::loadDirectory() {
  const auto keep = shared_from_this();
  const Scope scope = client_->current();
  // A user whose document does not exist yet has no photo: not-found is no photo, not a failure
  // to refresh (none of the user's entries is then mirrored, having no update time to guard on).
  auto reading =
      client_->firestoreRequest(scope, pathOf(userDocument(*scope)), {.allowNotFound = true});
  const std::optional<Json> user = co_await reading;
  const Json userDocumentJson = user.value_or(Json());
  AvatarMetadata own = metadataOf(*scope, userDocumentJson, scope->session.userId);

  QMap<QString, AvatarMetadata> users;
  const QString collection = pathOf(companyOf(*scope) + QStringList{"directoryAvatars"});
  std::set<std::string> seen;
  std::optional<std::string> token;
  for (int page = 0;; ++page) {
    // A server that keeps sending new tokens would hold the read for ever.
    if (page == kMaxDirectoryPages) throw AvatarException(kUnfinished);
    auto listing = client_->firestoreRequest(scope, collection, {.parameters = pageQuery(token)});
    const std::optional<Json> body = co_await listing;
    if (!body || !body->is_object()) throw AvatarException(kLoadFailed);
    const Json& documents = memberOf(*body, "documents");
    if (!documents.is_null() && !documents.is_array()) throw AvatarException(kLoadFailed);
    for (const Json& document : documents.is_array() ? documents : Json::array()) {
      const auto name = textMember(document, "name");
      if (!name) continue;
      const QString id = firestoreDocumentId(*name);
      // A listed user without a usable photo still gets an entry, with an empty path.
      users[id] = metadataOf(*scope, document, id);
    }
    const Json& next = memberOf(*body, "nextPageToken");
    if (next.is_null()) break;
    if (!next.is_string()) throw AvatarException(kLoadFailed);
    const std::string text = next.get<std::string>();
    // An empty token ends the listing just as a missing one does.
    if (text.empty()) break;
    // A token seen before would lead round the same pages again: after tokens A, B, A the load
    // stops at the third.
    if (!seen.insert(text).second) throw AvatarException(kUnfinished);
    token = text;
  }

  // Compared before the contacts are folded in, so the difference is against the directory entry
  // itself. A missing entry counts as empty metadata, so a user with no photo and no entry causes
  // no write.
  const auto mirrored = users.constFind(scope->session.userId);
  const AvatarMetadata copy = mirrored == users.constEnd() ? AvatarMetadata{} : *mirrored;
  const bool differs =
      copy.avatarPath != own.avatarPath ||
      (copy.avatarPath == own.avatarPath && copy.avatarUpdatedAt != own.avatarUpdatedAt);
  co_await mirror(scope, own, differs, textMember(userDocumentJson, "updateTime"));
  co_await readCanonicalAvatars(scope, users);
  client_->check(scope);
  // Set last, so that the user document decides the user's own photo, whatever the directory or a
  // contact with a later time said.
  users[scope->session.userId] = own;
  co_return AvatarDirectory{own, users};
}

QCoro::Task<> FirebaseAvatarApi::mirror(Scope scope, AvatarMetadata own, bool directoryDiffers,
                                        std::optional<QString> userUpdateTime) {
  const auto keep = shared_from_this();
  const std::optional<Json> contact = co_await canonical(scope);
  Json writes = Json::array();
  if (directoryDiffers) {
    // The time is copied from the user document, not set anew. A fresh time would make the copy
    // differ from its source, and the next load would write it again.
    writes.push_back(write(scope, directoryEntry(*scope).join(u'/'), own, false, false));
  }
  if (contact) {
    const AvatarMetadata copy = metadataOf(*scope, *contact, scope->session.userId);
    if (copy != own) {
      writes.push_back(write(scope, contactDocument(*scope).join(u'/'), own, true, false));
    }
  }
  // Only against the user document as it was read: a change since then wins.
  if (writes.empty() || !userUpdateTime) co_return;
  Json guard = write(scope, scope->user(), own, false, false);
  // Replaces the exists condition that write() put there, as a precondition holds either an
  // existence or an update time. Since the batch is applied as a whole, this one condition guards
  // the copies behind it too.
  guard["currentDocument"] = {{"updateTime", *userUpdateTime}};
  Json batch = Json::array({std::move(guard)});
  for (Json& entry : writes) batch.push_back(std::move(entry));
  co_await commit(scope, std::move(batch));
}

// The map is the caller's and is changed in place across waits, so the caller must keep it alive
// and await this to its end, as loadDirectory does. If it throws, entries from earlier pages have
// already been merged.
QCoro::Task<> FirebaseAvatarApi::readCanonicalAvatars(Scope scope,
                                                      QMap<QString, AvatarMetadata>& users) {
  const auto keep = shared_from_this();
  const QString parent = pathOf(companyOf(*scope)) + QStringLiteral(":runQuery");
  std::set<std::string> seen;
  std::optional<std::string> cursor;
  for (int page = 0;; ++page) {
    // A server that keeps sending full pages with new names would hold the read for ever.
    if (page == kMaxDirectoryPages) throw AvatarException(kUnfinished);
    FirestoreQueryOptions queryOptions;
    // Paging continues from the last document name of the page before, so the results have to be
    // ordered by that name.
    queryOptions.orderBy = Json::array({firestoreOrder(QStringLiteral("__name__"))});
    if (cursor) {
      queryOptions.startAt = firestoreCursor(
          Json::array({firestoreReference(QString::fromStdString(*cursor))}), false);
    }
    queryOptions.limit = kPageSize;
    Json query = firestoreQuery(QStringLiteral("contacts"),
                                {firestoreFilter(QStringLiteral("kind"), QStringLiteral("EQUAL"),
                                                 QStringLiteral("internal"))},
                                queryOptions);
    query["select"] = {{"fields", Json::array({{{"fieldPath", "internalUserId"}},
                                               {{"fieldPath", "avatarPath"}},
                                               {{"fieldPath", "avatarUpdatedAt"}}})}};
    FirestoreRequestOptions options;
    options.method = "POST";
    options.data = Json{{"structuredQuery", std::move(query)}};
    auto running = client_->firestoreRequest(scope, parent, std::move(options));
    const std::optional<Json> body = co_await running;
    if (!body || !body->is_array()) throw AvatarException(kLoadFailed);
    // These point into the body of this page and are valid only within this turn of the loop; the
    // cursor is therefore kept as a copy of the text. Entries without a document are left out and
    // do not count towards a full page.
    std::vector<const Json*> documents;
    for (const Json& entry : *body) {
      const Json& document = memberOf(entry, "document");
      if (document.is_object()) documents.push_back(&document);
    }
    for (const Json* document : documents) {
      const PlainMap fields =
          document->contains("fields") ? decodeFirestoreFields((*document)["fields"]) : PlainMap{};
      const QString* userId = plainMember(fields, QStringLiteral("internalUserId")).text();
      if (!userId || userId->isEmpty()) continue;
      // A contact with neither field says nothing about a photo and is passed over. One with a
      // time but no path does count, and if its time is newer it clears the path taken from the
      // directory.
      if (!fields.contains(kAvatarPath) && !fields.contains(kAvatarUpdatedAt)) continue;
      const AvatarMetadata metadata = metadataOf(*scope, *document, *userId);
      const auto existing = users.constFind(*userId);
      // A user missing from the directory is added whatever the contact's time; an existing entry
      // gives way only to a time that replaces() accepts.
      if (existing == users.constEnd() ||
          replaces(metadata.avatarUpdatedAt, existing->avatarUpdatedAt)) {
        users[*userId] = metadata;
      }
    }
    // A page that is not full is the last. When the number of contacts is an exact multiple of the
    // page size, one more request is made and comes back empty.
    if (documents.size() < std::size_t(kPageSize)) co_return;
    const auto last = textMember(*documents.back(), "name");
    if (!last || !seen.insert(last->toStdString()).second) throw AvatarException(kUnfinished);
    cursor = last->toStdString();
  }
}

QCoro::Task<std::optional<QByteArray>> FirebaseAvatarApi::loadImage(QString path) {
  const auto keep = shared_from_this();
  const Scope scope = client_->current();
  // A path outside the account's photos is answered with none, and no request is sent.
  if (!isCompanyAvatarPath(path, scope->session.accountId)) co_return std::nullopt;
  FirebaseRequestOptions options;
  options.parameters = {{QStringLiteral("alt"), QStringLiteral("media")}};
  options.authScheme = QStringLiteral("Firebase");
  options.responseType = HttpResponseType::stream;
  options.allowNotFound = true;
  // A download: bounded by the photo size limit at the slowest pace taken, and failed as soon as
  // a window passes below that pace.
  options.overallTimeout = exchangeDeadline(kFirebaseConnectTimeout, kFirebaseSendTimeout,
                                            kFirebaseReceiveTimeout, kMaxPhotoBytes);
  options.lowSpeedLimit = HttpLowSpeedLimit{kSlowestBytesPerSecond, std::chrono::seconds(10)};
  auto requesting = client_->request(scope, storageUrl(path), std::move(options));
  const HttpResponse response = co_await requesting;
  const std::shared_ptr<HttpBodyStream> stream = response.stream;
  if (response.statusCode == 404) {
    // The body of a not-found answer is of no use, so the stream is given up unread.
    if (stream) stream->cancel();
    co_return std::nullopt;
  }
  if (!stream)
    throw CloudContactsException(
        QStringLiteral("Could not connect. Check your connection and retry."));
  QByteArray bytes;
  std::exception_ptr failure;
  try {
    for (;;) {
      auto reading = stream->next();
      std::optional<QByteArray> chunk = co_await reading;
      if (!chunk) break;
      // Repeated for each chunk, because the scope may have changed during the wait. It stands
      // inside the try, so when it throws, the stream is cancelled like on any other failure.
      client_->check(scope);
      // Tested before the chunk is appended, so the collected bytes never go beyond the limit,
      // whatever length the server announced. A photo of exactly the limit is accepted.
      if (bytes.size() + chunk->size() > kMaxPhotoBytes) throw AvatarException(kTooLargeDownload);
      bytes += *chunk;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    stream->cancel();
    std::rethrow_exception(failure);
  }
  client_->check(scope);
  co_return bytes;
}

}  // namespace quillmarsh
