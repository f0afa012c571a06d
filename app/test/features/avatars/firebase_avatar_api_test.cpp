/*
 * Runs FirebaseAvatarApi against the fixture's local platform and checks both sides of a call:
 * what the caller gets and which requests arrived. A test seeds documents through store() or photo
 * files through putObject(), awaits the call, then reads the recorded traffic with seen() or
 * commits(). Because that record keeps growing, clearSeen() has to come before a call whose
 * requests are to be counted apart from earlier ones. Scripted answers take the place of the
 * platform's own where a test needs odd pages or a change in the middle of a load.
 */
#include "features/avatars/data/firebase_avatar_api.h"

#include <QRegularExpression>

#include "../../core/network/cloud_documents_fixture.h"
#include "../../core/network/network_test_support.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;
using testing::failureAs;
using testing::PlatformAnswer;
using testing::PlatformRequest;

// The signed-in user is u-ada of acc-demo. upload() takes only the bytes, so this path has to come
// from the session.
const QString kOwnPath = "avatars/acc-demo/u-ada/avatar.png";

// The text is stored as given, neither checked nor normalised, so tests can mix times of different
// precision.
Json stamp(const QString& value) {
  return {{"timestampValue", value}};
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own api on top
// of the fixture's signed-in client.
class FirebaseAvatarApiTest : public testing::CloudDocumentsFixture {
 protected:
  void SetUp() override {
    CloudDocumentsFixture::SetUp();
    // A fatal failure in the base SetUp() only returns from that function, so without this check
    // the lines below would go on with a client that may not be there.
    if (HasFatalFailure()) return;
    api = std::make_shared<FirebaseAvatarApi>(signedIn.client);
    // Request paths are recorded with their percent-encoding, so the bucket name is encoded here
    // to match them.
    storage = "/v0/b/" + QUrl::toPercentEncoding(env.platform.storageBucket()) + "/o";
    // ada's user document: the photo writes require it.
    put("/companies/acc-demo/users/u-ada", {{"firstName", text("Ada")}});
  }

  // Replaces the whole document, so fields from an earlier put() at the same path are gone. An
  // updateTime is stored only when given; the repair tests need one because the repair's
  // precondition quotes it.
  void put(const QString& path, Json fields, const QString& updateTime = {}) {
    Json document = {{"fields", fields}};
    if (!updateTime.isEmpty()) document["updateTime"] = updateTime.toStdString();
    store()[path.toStdString()] = document;
  }
  // The subscripts create what they do not find, so a test that a document is absent uses
  // store().contains() instead.
  Json fieldsOf(const QString& path) { return store()[path.toStdString()]["fields"]; }
  // The document id is the user id behind "int_". Entries of `extra` are assigned last and would
  // replace the two default fields if they had the same key.
  void putInternalContact(const QString& userId, Json extra = Json::object()) {
    Json fields = {{"kind", text("internal")}, {"internalUserId", text(userId)}};
    for (const auto& [key, value] : extra.items()) fields[key] = value;
    put("/companies/acc-demo/contacts/int_" + userId, fields);
  }
  std::vector<PlatformRequest> commits() const {
    return env.platform.seen(root + ":commit", "POST");
  }

  std::shared_ptr<FirebaseAvatarApi> api;
  QByteArray storage;
};

TEST_F(FirebaseAvatarApiTest, UploadsOfOneByteAndOfFiveMebibytesAreStoredAndPublished) {
  // The two ends of the accepted range. The second round writes over the photo and documents of
  // the first, so it also covers replacing a photo.
  for (const qsizetype size : {qsizetype(1), FirebaseAvatarApi::kMaxPhotoBytes}) {
    env.platform.clearSeen();
    const QByteArray photo(size, 'p');
    const AvatarMetadata stored = awaitTask(api->upload(photo));
    EXPECT_EQ(stored.avatarPath, kOwnPath);
    ASSERT_TRUE(stored.avatarUpdatedAt);
    EXPECT_EQ(env.platform.storedObject(kOwnPath), photo);

    const auto uploads = env.platform.seen(storage, "POST");
    ASSERT_EQ(uploads.size(), 1u);
    const PlatformRequest& upload = uploads[0];
    EXPECT_EQ(upload.queryValue("name"), kOwnPath);
    EXPECT_EQ(upload.header("X-Goog-Upload-Protocol"), QByteArray("multipart"));
    const QByteArray type = upload.header("Content-Type").value_or("");
    ASSERT_TRUE(type.startsWith("multipart/related; boundary="));
    const QByteArray boundary = type.mid(int(strlen("multipart/related; boundary=")));
    // Only the form of the boundary is fixed; its text is taken from the header and used to build
    // the expected body below.
    EXPECT_TRUE(QRegularExpression("^avatar_[0-9a-f]{18,36}$")
                    .match(QString::fromLatin1(boundary))
                    .hasMatch())
        << boundary.constData();
    // The whole body is compared, line breaks included: a JSON part naming the object, then the
    // photo bytes, then the closing delimiter with its two extra dashes and no line break after
    // it.
    EXPECT_EQ(upload.body,
              "--" + boundary + "\r\nContent-Type: application/json; charset=utf-8\r\n\r\n" +
                  R"({"name":"avatars/acc-demo/u-ada/avatar.png","contentType":"image/png",)"
                  R"("cacheControl":"private, max-age=0, no-cache"})" +
                  "\r\n--" + boundary + "\r\nContent-Type: image/png\r\n\r\n" + photo + "\r\n--" +
                  boundary + "--");

    // Without an internal contact: the user document and the directory entry, in one batch.
    const auto batches = commits();
    ASSERT_EQ(batches.size(), 1u);
    const Json writes = batches[0].json()["writes"];
    ASSERT_EQ(writes.size(), 2u);
    const std::string name = "projects/" + env.platform.options().projectId.toStdString() +
                             "/databases/(default)/documents/companies/acc-demo/";
    // Comparing dumped text fixes the order of the keys as well as their values. The mask names
    // only avatarPath, which is why firstName survives, and the time is set by the server through
    // the transform. The exists precondition keeps the write from creating a user document that is
    // not there.
    EXPECT_EQ(
        dumpJson(writes[0]),
        R"({"update":{"name":")" + name +
            R"(users/u-ada","fields":{"avatarPath":{"stringValue":"avatars/acc-demo/u-ada/avatar.png"}}},)"
            R"("updateMask":{"fieldPaths":["avatarPath"]},"updateTransforms":[{"fieldPath":)"
            R"("avatarUpdatedAt","setToServerValue":"REQUEST_TIME"}],"currentDocument":{"exists":true}})");
    // The directory entry carries no precondition, because a first upload has to create it.
    EXPECT_EQ(
        dumpJson(writes[1]),
        R"({"update":{"name":")" + name +
            R"(directoryAvatars/u-ada","fields":{"avatarPath":{"stringValue":"avatars/acc-demo/u-ada/avatar.png"}}},)"
            R"("updateMask":{"fieldPaths":["avatarPath"]},"updateTransforms":[{"fieldPath":)"
            R"("avatarUpdatedAt","setToServerValue":"REQUEST_TIME"}]})");
    // The documents hold the path and the commit time; ada's other fields stay.
    const Json user = fieldsOf("/companies/acc-demo/users/u-ada");
    EXPECT_EQ(user["avatarPath"], text(kOwnPath));
    // The time handed to the caller is the one the commit stored, not a reading of the local
    // clock.
    EXPECT_EQ(user["avatarUpdatedAt"], stamp(*stored.avatarUpdatedAt));
    EXPECT_EQ(user["firstName"], text("Ada"));
    EXPECT_EQ(fieldsOf("/companies/acc-demo/directoryAvatars/u-ada")["avatarPath"], text(kOwnPath));
  }
}

TEST_F(FirebaseAvatarApiTest, EmptyAndOversizedUploadsAreRefusedUnsent) {
  // One step outside either end of the accepted range. The size is checked before the network is
  // used, so not even the photo upload is seen.
  for (const qsizetype size : {qsizetype(0), FirebaseAvatarApi::kMaxPhotoBytes + 1}) {
    env.platform.clearSeen();
    const auto refused = failureAs<AvatarException>(api->upload(QByteArray(size, 'p')));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "Choose a PNG photo smaller than 5 MB.");
    EXPECT_TRUE(env.platform.seen().empty());
  }
}

TEST_F(FirebaseAvatarApiTest, TheIdentityTokenGoesToStorageUnderItsSchemeOnly) {
  // The calls below cover storage as well as documents, so the loop sees requests to both hosts'
  // paths and can tell their authorization schemes apart.
  putInternalContact("u-ada");
  awaitTask(api->upload(QByteArray(10, 'p')));
  ASSERT_TRUE(awaitTask(api->loadImage(kOwnPath)));
  awaitTask(api->loadDirectory());
  awaitTask(api->remove());
  int storageRequests = 0;
  for (const PlatformRequest& request : env.platform.seen()) {
    const QByteArray authorization = request.header("Authorization").value_or("");
    if (request.path.startsWith("/v0/")) {
      // Counted so that the test cannot pass merely because no storage request was made.
      ++storageRequests;
      EXPECT_TRUE(request.path.startsWith(storage)) << request.path.constData();
      EXPECT_TRUE(authorization.startsWith("Firebase id-")) << authorization.constData();
    } else if (request.path.startsWith(root)) {
      EXPECT_TRUE(authorization.startsWith("Bearer id-")) << request.path.constData();
    } else {
      // The identity service's own requests carry no identity token.
      EXPECT_FALSE(authorization.contains("id-")) << request.path.constData();
    }
  }
  // One upload, one download and one delete.
  EXPECT_EQ(storageRequests, 3);
  // The slashes of the object path travel encoded, in one segment.
  EXPECT_EQ(env.platform.seen(storage + "/avatars%2Facc-demo%2Fu-ada%2Favatar.png", "GET").size(),
            1u);
}

TEST_F(FirebaseAvatarApiTest, RemovingAMissingObjectStillCommitsAllThreeWrites) {
  // Only the contact mentions a photo; none was put into storage, so the DELETE finds nothing.
  // That must not stop the commit, or the documents would go on pointing at a missing file.
  putInternalContact("u-ada", {{"avatarPath", text(kOwnPath)}});
  const AvatarMetadata removed = awaitTask(api->remove());
  EXPECT_EQ(removed.avatarPath, std::nullopt);
  ASSERT_TRUE(removed.avatarUpdatedAt);
  EXPECT_EQ(
      env.platform.seen(storage + "/avatars%2Facc-demo%2Fu-ada%2Favatar.png", "DELETE").size(), 1u);
  const auto batches = commits();
  ASSERT_EQ(batches.size(), 1u);
  const Json writes = batches[0].json()["writes"];
  // The user document, the directory entry and, because the contact is ada's own, the contact as
  // third.
  ASSERT_EQ(writes.size(), 3u);
  // Besides the photo's time, the contact's general updatedAt moves as well, since the contact
  // itself has changed.
  EXPECT_EQ(dumpJson(writes[2]["updateTransforms"]),
            R"([{"fieldPath":"avatarUpdatedAt","setToServerValue":"REQUEST_TIME"},)"
            R"({"fieldPath":"updatedAt","setToServerValue":"REQUEST_TIME"}])");
  EXPECT_EQ(dumpJson(writes[2]["currentDocument"]), R"({"exists":true})");
  for (const char* path :
       {"/companies/acc-demo/users/u-ada", "/companies/acc-demo/directoryAvatars/u-ada",
        "/companies/acc-demo/contacts/int_u-ada"}) {
    // The path becomes an explicit null rather than disappearing, and the three documents share
    // one commit time, so later comparisons find them equal.
    EXPECT_EQ(fieldsOf(path)["avatarPath"], Json({{"nullValue", nullptr}})) << path;
    EXPECT_EQ(fieldsOf(path)["avatarUpdatedAt"], stamp(*removed.avatarUpdatedAt)) << path;
  }
  EXPECT_TRUE(fieldsOf("/companies/acc-demo/contacts/int_u-ada").contains("updatedAt"));
}

TEST_F(FirebaseAvatarApiTest, AContactThatIsNotTheUsersOwnGetsNoWrite) {
  // Both contacts sit under the id that belongs to ada, yet each fails one condition: the first is
  // not internal, the second names another user. The id alone is therefore not enough to earn a
  // write.
  for (const Json& contact :
       {Json{{"kind", text("external")}, {"internalUserId", text("u-ada")}},
        Json{{"kind", text("internal")}, {"internalUserId", text("u-grace")}}}) {
    put("/companies/acc-demo/contacts/int_u-ada", contact);
    env.platform.clearSeen();
    awaitTask(api->remove());
    ASSERT_EQ(commits().size(), 1u);
    // The user document and the directory entry are still written; only the contact's write is
    // left out.
    EXPECT_EQ(commits()[0].json()["writes"].size(), 2u);
  }
}

TEST_F(FirebaseAvatarApiTest, AFailedPreconditionFailsTheWholeCommit) {
  // With the user document gone, the exists precondition on the first write cannot hold. The
  // directory write has no condition of its own and would succeed if the batch were not applied as
  // a whole.
  store().erase("/companies/acc-demo/users/u-ada");
  EXPECT_TRUE(failureAs<CloudContactsException>(api->upload(QByteArray(4, 'p'))));
  // Nothing of the batch applied.
  EXPECT_FALSE(store().contains("/companies/acc-demo/directoryAvatars/u-ada"));
}

TEST_F(FirebaseAvatarApiTest, PhotoPathsOfAnotherAccountOrUserOrOfFiveSegmentsReadAsNoPhoto) {
  const QString directory = "/companies/acc-demo/directoryAvatars/";
  // The control case: a valid path of a colleague in the same company is kept, together with its
  // time.
  put(directory + "u-grace", {{"avatarPath", text("avatars/acc-demo/u-grace/avatar.png")},
                              {"avatarUpdatedAt", stamp("2026-02-01T00:00:00.000000Z")}});
  // Each entry breaks one rule: another company, another user's photo under u-liar, one segment
  // too many, and ".." in the place of the user id.
  put(directory + "u-other", {{"avatarPath", text("avatars/acc-other/u-other/avatar.png")}});
  put(directory + "u-liar", {{"avatarPath", text("avatars/acc-demo/u-grace/avatar.png")}});
  put(directory + "u-deep", {{"avatarPath", text("avatars/acc-demo/u-deep/x/avatar.png")}});
  put(directory + "u-dots", {{"avatarPath", text("avatars/acc-demo/../avatar.png")}});
  const AvatarDirectory read = awaitTask(api->loadDirectory());
  EXPECT_EQ(read.users.value("u-grace"),
            (AvatarMetadata{"avatars/acc-demo/u-grace/avatar.png", "2026-02-01T00:00:00.000000Z"}));
  for (const char* id : {"u-other", "u-liar", "u-deep", "u-dots"}) {
    // A bad path clears only the photo; the entry itself stays in the directory.
    ASSERT_TRUE(read.users.contains(id)) << id;
    EXPECT_EQ(read.users.value(id).avatarPath, std::nullopt) << id;
  }
  // Nor is such a path downloaded.
  env.platform.clearSeen();
  // loadImage() gets a path without a user id to compare it with, so the checks left are the
  // company, the number of segments, dot segments and the file name.
  for (const char* path :
       {"avatars/acc-other/u-other/avatar.png", "avatars/acc-demo/u-deep/x/avatar.png",
        "avatars/acc-demo/./avatar.png", "avatars/acc-demo/u-grace/photo.png"}) {
    EXPECT_EQ(awaitTask(api->loadImage(path)), std::nullopt) << path;
  }
  EXPECT_TRUE(env.platform.seen().empty());
}

TEST_F(FirebaseAvatarApiTest, AMissingUserDocumentIsNoPhotoAndNoFailure) {
  // Only ada's own document is missing. The rest of the directory must still load, as u-grace
  // shows.
  store().erase("/companies/acc-demo/users/u-ada");
  put("/companies/acc-demo/directoryAvatars/u-grace",
      {{"avatarPath", text("avatars/acc-demo/u-grace/avatar.png")}});
  env.platform.clearSeen();
  const AvatarDirectory read = awaitTask(api->loadDirectory());
  EXPECT_EQ(read.own.avatarPath, std::nullopt);
  // value() returns an empty record for an unknown key, so this holds whether or not the load adds
  // an entry for ada.
  EXPECT_EQ(read.users.value("u-ada").avatarPath, std::nullopt);
  EXPECT_EQ(read.users.value("u-grace").avatarPath, "avatars/acc-demo/u-grace/avatar.png");
  // Nothing is written on behalf of a document that does not exist.
  EXPECT_TRUE(commits().empty());
}

TEST_F(FirebaseAvatarApiTest, IsCompanyAvatarPathTakesExactlyFourSegments) {
  EXPECT_TRUE(isCompanyAvatarPath("avatars/a/u/avatar.png", "a"));
  // The optional third argument narrows the check from anyone in the company to one user.
  EXPECT_TRUE(isCompanyAvatarPath("avatars/a/u/avatar.png", "a", QString("u")));
  EXPECT_FALSE(isCompanyAvatarPath("avatars/a/u/avatar.png", "a", QString("v")));
  // A leading or trailing slash adds an empty segment, which makes five, while "a//avatar.png" has
  // four segments but an empty user id.
  for (const char* path :
       {"avatars/b/u/avatar.png", "avatars/a//avatar.png", "avatars/a/./avatar.png",
        "avatars/a/../avatar.png", "avatars/a/u/avatar.png/", "/avatars/a/u/avatar.png",
        "photos/a/u/avatar.png", "avatars/a/u/avatar.jpg", ""}) {
    EXPECT_FALSE(isCompanyAvatarPath(path, "a")) << path;
  }
}

TEST_F(FirebaseAvatarApiTest, AFullPageOfInternalContactsLeadsToASecondQuery) {
  // Names beginning with "c" sort before "int_", so an internal c-grace would take one of the 200
  // places and the first page would end on int_u-198.
  store().erase("/companies/acc-demo/contacts/c-grace");
  for (int i = 0; i < 200; ++i) {
    // Padding to three digits makes name order follow the numbers, u-000 to u-199. Unpadded, u-99
    // would sort last and the expected cursor would be wrong.
    const QString id = QStringLiteral("u-%1").arg(i, 3, 10, QChar(u'0'));
    putInternalContact(id, {{"avatarPath", text("avatars/acc-demo/" + id + "/avatar.png")},
                            {"avatarUpdatedAt", stamp("2026-03-01T00:00:00Z")},
                            {"displayName", text("Colleague " + id)}});
  }
  const AvatarDirectory read = awaitTask(api->loadDirectory());
  EXPECT_EQ(read.users.value("u-199").avatarPath, "avatars/acc-demo/u-199/avatar.png");
  const auto queries = env.platform.seen(root + "/companies/acc-demo:runQuery", "POST");
  // A page of exactly 200 does not show whether more follow, so a second query is needed. It
  // brings back less than a full page, and that ends the load.
  ASSERT_EQ(queries.size(), 2u);
  const std::string name = "projects/" + env.platform.options().projectId.toStdString() +
                           "/databases/(default)/documents/companies/acc-demo/contacts/";
  // The order by name is what allows the last name of a page to serve as the cursor for the next.
  // Only the three fields the photos need are selected, so displayName is not fetched.
  EXPECT_EQ(dumpJson(queries[0].json()),
            R"({"structuredQuery":{"from":[{"collectionId":"contacts"}],"where":{"fieldFilter":)"
            R"({"field":{"fieldPath":"kind"},"op":"EQUAL","value":{"stringValue":"internal"}}},)"
            R"("orderBy":[{"field":{"fieldPath":"__name__"},"direction":"ASCENDING"}],"limit":200,)"
            R"("select":{"fields":[{"fieldPath":"internalUserId"},{"fieldPath":"avatarPath"},)"
            R"({"fieldPath":"avatarUpdatedAt"}]}}})");
  // "before": false starts the page after the named document, so int_u-199 is not read twice.
  EXPECT_EQ(dumpJson(queries[1].json()["structuredQuery"]["startAt"]),
            R"({"values":[{"referenceValue":")" + name + R"(int_u-199"}],"before":false})");

  // A second page that ends on the same name again is a loop, not a directory.
  env.platform.clearSeen();
  Json page = Json::array();
  // 200 documents make the page count as full, so the load goes on. As they all have the same
  // name, the second page ends where the first did and the cursor would not move.
  for (int i = 0; i < 200; ++i) {
    page.push_back({{"document", {{"name", name + "int_u-199"}, {"fields", Json::object()}}}});
  }
  env.platform.script({.method = "POST",
                       .path = root + "/companies/acc-demo:runQuery",
                       .times = 2,
                       .answer = testing::json(200, page)});
  const auto failed = failureAs<AvatarException>(api->loadDirectory());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "Could not finish loading company photos.");
}

TEST_F(FirebaseAvatarApiTest, ContactPhotosReplaceDirectoryEntriesThatAreOlderOrEqual) {
  const QString directory = "/companies/acc-demo/directoryAvatars/";
  // Directory entries start with a photo, while the contacts of u-b to u-e have a null path, so
  // the resulting path shows which side won.
  const auto entry = [](const QString& id, const QString& time) {
    return Json{{"avatarPath", text("avatars/acc-demo/" + id + "/avatar.png")},
                {"avatarUpdatedAt", stamp(time)}};
  };
  // Equal to the microsecond, newer in the digits beyond.
  put(directory + "u-b", entry("u-b", "2026-03-01T00:00:00.000001Z"));
  // The contact is 500 nanoseconds newer, so its null path takes the photo away.
  putInternalContact("u-b", {{"avatarPath", {{"nullValue", nullptr}}},
                             {"avatarUpdatedAt", stamp("2026-03-01T00:00:00.000001500Z")}});
  // Equal: the contact wins.
  put(directory + "u-c", entry("u-c", "2026-03-01T00:00:00Z"));
  putInternalContact("u-c", {{"avatarPath", {{"nullValue", nullptr}}},
                             {"avatarUpdatedAt", stamp("2026-03-01T00:00:00Z")}});
  // Older: the directory stays; older beyond the microseconds too.
  put(directory + "u-d", entry("u-d", "2026-03-02T00:00:00.000001900Z"));
  // Cut to microseconds the two times would be equal and the contact would win. The directory's
  // extra 900 nanoseconds have to count for its photo to stay.
  putInternalContact("u-d", {{"avatarPath", {{"nullValue", nullptr}}},
                             {"avatarUpdatedAt", stamp("2026-03-02T00:00:00.000001Z")}});
  // Unparsable: replaces only a missing entry.
  put(directory + "u-e", entry("u-e", "2026-03-01T00:00:00Z"));
  // "soon" is a string value, not a timestamp, so it cannot be ranked. The existing u-e entry
  // therefore stays, while u-f, which has no directory entry, takes the contact's photo.
  putInternalContact("u-e",
                     {{"avatarPath", {{"nullValue", nullptr}}}, {"avatarUpdatedAt", text("soon")}});
  putInternalContact("u-f", {{"avatarPath", text("avatars/acc-demo/u-f/avatar.png")},
                             {"avatarUpdatedAt", text("soon")}});
  // Without photo fields: left out.
  putInternalContact("u-g");
  const AvatarDirectory read = awaitTask(api->loadDirectory());
  EXPECT_EQ(read.users.value("u-b").avatarPath, std::nullopt);
  EXPECT_EQ(read.users.value("u-c").avatarPath, std::nullopt);
  EXPECT_EQ(read.users.value("u-d").avatarPath, "avatars/acc-demo/u-d/avatar.png");
  EXPECT_EQ(read.users.value("u-e").avatarPath, "avatars/acc-demo/u-e/avatar.png");
  EXPECT_EQ(read.users.value("u-f").avatarPath, "avatars/acc-demo/u-f/avatar.png");
  EXPECT_FALSE(read.users.contains("u-g"));
}

TEST_F(FirebaseAvatarApiTest, ADifferingCopyIsRepairedInOneBatchAgainstTheUserDocument) {
  const QString userTime = "2026-04-01T10:00:00.123456Z";
  // The document's updateTime differs on purpose from the photo's avatarUpdatedAt, so the
  // precondition checked below can only have come from the former.
  put("/companies/acc-demo/users/u-ada",
      {{"avatarPath", text(kOwnPath)}, {"avatarUpdatedAt", stamp("2026-04-01T10:00:00Z")}},
      userTime);
  put("/companies/acc-demo/directoryAvatars/u-ada",
      {{"avatarPath", text(kOwnPath)}, {"avatarUpdatedAt", stamp("2026-03-01T10:00:00Z")}});
  // The contact copy is newer: the user document still wins.
  putInternalContact("u-ada", {{"avatarPath", {{"nullValue", nullptr}}},
                               {"avatarUpdatedAt", stamp("2026-05-01T00:00:00Z")}});
  const AvatarDirectory read = awaitTask(api->loadDirectory());
  const AvatarMetadata own{kOwnPath, "2026-04-01T10:00:00Z"};
  EXPECT_EQ(read.own, own);
  EXPECT_EQ(read.users.value("u-ada"), own);
  const auto batches = commits();
  ASSERT_EQ(batches.size(), 1u);
  const Json writes = batches[0].json()["writes"];
  ASSERT_EQ(writes.size(), 3u);
  // The first write is tied to the version of the user document that was read. As the batch
  // applies as a whole, this guards the two copies too, and they need no condition of their own.
  EXPECT_EQ(dumpJson(writes[0]["currentDocument"]),
            R"({"updateTime":")" + userTime.toStdString() + R"("})");
  // Unlike an upload, a repair copies a time that is already known, so avatarUpdatedAt is in the
  // mask and no server time is requested for it.
  EXPECT_EQ(dumpJson(writes[0]["updateMask"]),
            R"({"fieldPaths":["avatarPath","avatarUpdatedAt"]})");
  EXPECT_FALSE(writes[0].contains("updateTransforms"));
  EXPECT_FALSE(writes[1].contains("currentDocument"));
  // Only the contact's general updatedAt takes the commit time; the photo's time stays that of the
  // user document.
  EXPECT_EQ(dumpJson(writes[2]["updateTransforms"]),
            R"([{"fieldPath":"updatedAt","setToServerValue":"REQUEST_TIME"}])");
  for (const char* path :
       {"/companies/acc-demo/directoryAvatars/u-ada", "/companies/acc-demo/contacts/int_u-ada"}) {
    EXPECT_EQ(fieldsOf(path)["avatarPath"], text(kOwnPath)) << path;
    EXPECT_EQ(fieldsOf(path)["avatarUpdatedAt"], stamp("2026-04-01T10:00:00Z")) << path;
  }

  // Copies that agree: nothing is sent.
  env.platform.clearSeen();
  // The store now holds the repaired copies, so this also shows that one repair is enough and
  // loads do not keep writing.
  awaitTask(api->loadDirectory());
  EXPECT_TRUE(commits().empty());
}

TEST_F(FirebaseAvatarApiTest, ARepairIsNotAppliedWhenTheUserDocumentChangedMeanwhile) {
  put("/companies/acc-demo/users/u-ada",
      {{"avatarPath", text(kOwnPath)}, {"avatarUpdatedAt", stamp("2026-04-01T10:00:00Z")}},
      "2026-04-01T10:00:00.000001Z");
  const QByteArray listing = root + "/companies/acc-demo/directoryAvatars";
  // The directory listing is the moment for the change: ada's document has been read by then, but
  // the repair has not been sent.
  env.platform.script({.method = "GET", .path = listing, .respond = [this](const PlatformRequest&) {
                         // Another client of ada's saves a photo after this one read her document.
                         store()["/companies/acc-demo/users/u-ada"]["updateTime"] =
                             "2026-04-02T00:00:00.000000Z";
                         // An empty object is a last page without entries. Ada's directory copy
                         // thus seems to be missing, which is what sets off the repair.
                         return testing::json(200, Json::object());
                       }});
  const auto failed = failureAs<CloudContactsException>(api->loadDirectory());
  ASSERT_TRUE(failed);
  // The repair was sent once and refused. The load reports that failure instead of trying again
  // with the old version.
  ASSERT_EQ(commits().size(), 1u);
  EXPECT_FALSE(store().contains("/companies/acc-demo/directoryAvatars/u-ada"));
}

TEST_F(FirebaseAvatarApiTest, EndlessPageTokensFail) {
  const QByteArray listing = root + "/companies/acc-demo/directoryAvatars";
  int page = 0;
  // A new token each time means the check for repeated tokens cannot end the load, so the limit on
  // pages has to.
  env.platform.script(
      {.method = "GET", .path = listing, .times = 1000, .respond = [&page](const PlatformRequest&) {
         // Built by append: GCC 12's optimiser misreads "t" + text as an overlapping copy.
         std::string token("t");
         token.append(std::to_string(++page));
         return testing::json(200, {{"nextPageToken", token}});
       }});
  const auto failed = failureAs<AvatarException>(api->loadDirectory());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "Could not finish loading company photos.");
  EXPECT_EQ(page, FirebaseAvatarApi::kMaxDirectoryPages);

  // A token seen before ends it at once.
  env.platform.clearScripts();
  // Two answers suffice: the first introduces the token and the second repeats it.
  env.platform.script({.method = "GET",
                       .path = listing,
                       .times = 2,
                       .answer = testing::json(200, {{"nextPageToken", "again"}})});
  EXPECT_EQ(failureAs<AvatarException>(api->loadDirectory())->message(),
            "Could not finish loading company photos.");
  // A page that is not an object.
  env.platform.script(
      {.method = "GET", .path = listing, .answer = testing::json(200, Json::array())});
  // A malformed page gets a different text from a listing that does not end.
  EXPECT_EQ(failureAs<AvatarException>(api->loadDirectory())->message(),
            "Could not load company photos.");
}

TEST_F(FirebaseAvatarApiTest, ADownloadPastFiveMebibytesIsRefusedAndAMissingOneIsNone) {
  const QString grace = "avatars/acc-demo/u-grace/avatar.png";
  env.platform.putObject(grace, QByteArray(FirebaseAvatarApi::kMaxPhotoBytes, 'g'));
  // The limit is inclusive, as for uploads, so the largest photo that can be stored can also be
  // shown.
  EXPECT_EQ(awaitTask(api->loadImage(grace))->size(), FirebaseAvatarApi::kMaxPhotoBytes);
  env.platform.putObject(grace, QByteArray(FirebaseAvatarApi::kMaxPhotoBytes + 1, 'g'));
  const auto refused = failureAs<AvatarException>(api->loadImage(grace));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "This photo is too large to display.");
  // A missing object is an ordinary result, not an exception, because a path may outlive its file.
  EXPECT_EQ(awaitTask(api->loadImage("avatars/acc-demo/u-nobody/avatar.png")), std::nullopt);
}

TEST_F(FirebaseAvatarApiTest, SigningOutDuringADownloadFails) {
  const QString grace = "avatars/acc-demo/u-grace/avatar.png";
  env.platform.putObject(grace, QByteArray(1000, 'g'));
  // With a token in hand, so that the download itself is under way.
  ASSERT_TRUE(awaitTask(api->loadImage(grace)));
  auto loading = api->loadImage(grace);
  // The event loop does not run between these two calls, so the session ends before the answer to
  // the download can be handled.
  api->setSession(std::nullopt);
  const auto failed = failureAs<CloudContactsException>(std::move(loading));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "The signed-in account has changed.");
  // Work already under way reports a changed account, whereas a call begun without a session is
  // told to sign in.
  EXPECT_EQ(failureAs<CloudContactsException>(api->loadDirectory())->message(),
            "Sign in to access cloud contacts.");
}

// Checks the platform's own rules rather than the api. remove() takes no path, so deleting a
// colleague's photo has to be tried through the client directly.
TEST_F(FirebaseAvatarApiTest, TheStorageDoubleRefusesForeignWritesAndUnknownTokens) {
  // Requests by hand, as another client would send them.
  env.platform.putObject("avatars/acc-demo/u-grace/avatar.png", "g");
  FirebaseRequestOptions options;
  options.method = "DELETE";
  options.authScheme = "Firebase";
  options.responseType = HttpResponseType::bytes;
  const QString base =
      testing::localCloudConfig(env.platform).storageOrigin + QString::fromLatin1(storage);
  auto scope = signedIn.client->current();
  EXPECT_EQ(failureAs<CloudContactsException>(
                signedIn.client->request(scope, base + "/avatars%2Facc-demo%2Fu-grace%2Favatar.png",
                                         options))
                ->message(),
            "This account cannot access the requested cloud data.");
  // The refusal must also have left the object in place; the error text alone would not show that.
  EXPECT_TRUE(env.platform.storedObject("avatars/acc-demo/u-grace/avatar.png"));
  // The document scheme is not the storage's: 401, retried once, then a failure.
  options.method = "GET";
  // Ada may read this photo with the Firebase scheme, as the download tests do, so the scheme is
  // the only reason left for the failure.
  options.authScheme = "Bearer";
  EXPECT_TRUE(failureAs<CloudContactsException>(signedIn.client->request(
      scope, base + "/avatars%2Facc-demo%2Fu-grace%2Favatar.png", options)));
}

}  // namespace
}  // namespace quillmarsh
