/*
 * Runs the contacts client against a test platform that records the HTTP requests it receives and
 * answers them from a JSON document store, or from an answer scripted for a path. A test fills
 * store() through the fixture's helpers, awaits a call on api, then checks both the returned value
 * and the request that was sent. Indexes into the recorded requests count from the last
 * clearSeen(), so a test with several phases clears between them. Scripted answers provide what
 * the store would not: refusals, malformed bodies, endless paging and silence. The last test
 * checks the store's own query rules, on which the other tests lean.
 */
#include "features/contacts/data/firebase_contacts_api.h"

#include "../../core/network/cloud_documents_fixture.h"
#include "../../core/network/network_test_support.h"
#include "quillmarsh/core/time_text.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;
using testing::failureAs;
using testing::PlatformAnswer;
using testing::PlatformRequest;

const QString kInvalidResponse = "Invalid cloud directory response.";

// Adds to the cloud documents fixture a contacts client for the signed-in user and helpers that
// write documents in Firestore's typed form, where true is {"booleanValue": true}.
class FirebaseContactsApiTest : public testing::CloudDocumentsFixture {
 protected:
  void SetUp() override {
    CloudDocumentsFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the lines below would go on with a fixture that is half built.
    if (HasFatalFailure()) return;
    // The client gets the fixture's clock, so a test moves time by hand: advancing env.clock
    // brings on a timeout, and updatedAt can be compared exactly.
    api = std::make_shared<FirebaseContactsApi>(signedIn.client, &env.clock);
    name = "projects/" + env.platform.options().projectId + "/databases/(default)/documents";
  }

  // Replaces the whole document, so a field the fixture had stored there and that is not given
  // again is gone. The path starts with a slash, as the store's keys do.
  void put(const QString& path, Json fields) { store()[path.toStdString()] = {{"fields", fields}}; }
  // An active external contact whose search tokens the directory's indexer made from its name.
  void putContact(const QString& id, const QString& displayName, Json extra = Json::object()) {
    Json fields = {{"kind", text("external")},
                   {"status", text("active")},
                   {"displayName", text(displayName)},
                   {"normalizedSortName", text(displayName.toLower())},
                   {"searchTokens", testing::directorySearchTokens({displayName})}};
    // Extra fields go in last, so one with the name of a default replaces it and a new one, such
    // as matchKeys, is added.
    for (const auto& [key, value] : extra.items()) fields[key] = value;
    put("/companies/acc-demo/contacts/" + id, fields);
  }
  // Copies what is to stay into a new object rather than erasing while iterating, which would
  // invalidate the iterator. Overlays, groups and the company document are kept; rfind with
  // position 0 is a starts-with test.
  void clearContacts() {
    Json kept = Json::object();
    for (const auto& [key, value] : store().items()) {
      if (key.rfind("/companies/acc-demo/contacts/", 0) != 0) kept[key] = value;
    }
    store() = kept;
  }
  // The parent tells the two kinds of query apart: contacts are queried under the company,
  // overlays under the company's user. It has no leading slash, because one is added here.
  std::vector<PlatformRequest> queries(const QByteArray& parent) const {
    return env.platform.seen(root + '/' + parent + ":runQuery", "POST");
  }
  static QStringList ids(const QList<CloudContact>& contacts) {
    QStringList list;
    for (const CloudContact& contact : contacts) list.append(contact.id);
    return list;
  }

  std::shared_ptr<FirebaseContactsApi> api;
  // Prefix of a document's full resource name, as it appears inside request and answer bodies. The
  // URL paths of requests are built from root instead.
  QString name;
};

TEST_F(FirebaseContactsApiTest, FiftyOneDocumentsGiveAPageOfFiftyAndACursorOnTheFiftieth) {
  clearContacts();
  // Numbers are padded to three digits because names and ids sort as text: "c-10" would come
  // before "c-2", while "c-002" comes before "c-010".
  for (int i = 0; i <= 50; ++i) {
    putContact(QStringLiteral("c-%1").arg(i, 3, 10, QChar(u'0')),
               QStringLiteral("Person %1").arg(i, 3, 10, QChar(u'0')));
  }
  const CloudContactPage first = awaitTask(api->fetchPage({}, std::nullopt));
  EXPECT_EQ(first.contacts.size(), 50);
  EXPECT_EQ(first.contacts.front().id, "c-000");
  EXPECT_TRUE(first.hasMore);
  // The cursor names the last contact handed out, index 49, and not the 51st document that was
  // read. Taken from the 51st, it would make the next page start after c-050 and lose that
  // contact.
  EXPECT_EQ(first.cursor, (CloudContactCursor{"person 049", "c-049"}));
  const auto sent = queries("companies/acc-demo");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, so a change in the order of keys or filters fails as well. The limit is 51
  // for a page of 50: the extra document only tells whether there is more. Ordering by __name__
  // after the sort name gives contacts with equal names a fixed order, which the cursor needs.
  EXPECT_EQ(
      dumpJson(sent[0].json()),
      R"({"structuredQuery":{"from":[{"collectionId":"contacts"}],"where":{"compositeFilter":)"
      R"({"op":"AND","filters":[{"fieldFilter":{"field":{"fieldPath":"kind"},"op":"EQUAL",)"
      R"("value":{"stringValue":"external"}}},{"fieldFilter":{"field":{"fieldPath":"status"},)"
      R"("op":"EQUAL","value":{"stringValue":"active"}}}]}},"orderBy":[{"field":{"fieldPath":)"
      R"("normalizedSortName"},"direction":"ASCENDING"},{"field":{"fieldPath":"__name__"},)"
      R"("direction":"ASCENDING"}],"limit":51}})");
  // The overlays of the page's 50 contacts, read by name in batches of 30.
  const auto overlays = queries("companies/acc-demo/users/u-ada");
  // 50 contacts make a batch of 30 and a batch of 20.
  ASSERT_EQ(overlays.size(), 2u);
  const Json overlayQuery = overlays[0].json();
  const Json& batch =
      overlayQuery["structuredQuery"]["where"]["fieldFilter"]["value"]["arrayValue"]["values"];
  EXPECT_EQ(batch.size(), 30u);
  EXPECT_EQ(
      batch[0]["referenceValue"],
      (name + "/companies/acc-demo/users/u-ada/contactOverlays/canonical:c-000").toStdString());

  env.platform.clearSeen();
  const CloudContactPage second = awaitTask(api->fetchPage({}, first.cursor));
  EXPECT_EQ(ids(second.contacts), QStringList({"c-050"}));
  EXPECT_FALSE(second.hasMore);
  EXPECT_EQ(second.cursor, (CloudContactCursor{"person 050", "c-050"}));
  // The startAt values follow the orderBy fields in order: sort name, then document reference.
  // With "before" false the page begins just after that position, so c-049 is not returned twice.
  EXPECT_EQ(dumpJson(queries("companies/acc-demo")[0].json()["structuredQuery"]["startAt"]),
            R"({"values":[{"stringValue":"person 049"},{"referenceValue":")" + name.toStdString() +
                R"(/companies/acc-demo/contacts/c-049"}],"before":false})");

  // With one document fewer there are exactly 50. The page is just as full as the first one, but
  // no 51st document arrives, so hasMore must be false.
  store().erase("/companies/acc-demo/contacts/c-050");
  const CloudContactPage exactly = awaitTask(api->fetchPage({}, std::nullopt));
  EXPECT_EQ(exactly.contacts.size(), 50);
  EXPECT_FALSE(exactly.hasMore);

  clearContacts();
  const CloudContactPage empty = awaitTask(api->fetchPage({}, std::nullopt));
  EXPECT_TRUE(empty.contacts.isEmpty());
  EXPECT_EQ(empty.cursor, std::nullopt);
}

TEST_F(FirebaseContactsApiTest, ASearchWithAGroupSendsOnlyTheFirstLongestWord) {
  // "engines" and "charles" are equally long: the first one goes to the server.
  const CloudContactQuery query{.groupId = "suppliers", .searchText = "  Engines CHARLES bab"};
  const CloudContactPage page = awaitTask(api->fetchPage(query, std::nullopt));
  EXPECT_EQ(ids(page.contacts), QStringList({"c-babbage"}));
  EXPECT_EQ(page.contacts[0].preference, (ContactPreference{.favorite = true}));
  const Json where = queries("companies/acc-demo")[0].json()["structuredQuery"]["where"];
  ASSERT_EQ(where["compositeFilter"]["filters"].size(), 3u);
  EXPECT_EQ(dumpJson(where["compositeFilter"]["filters"][2]),
            R"({"fieldFilter":{"field":{"fieldPath":"searchTokens"},"op":"ARRAY_CONTAINS",)"
            R"("value":{"stringValue":"engines"}}})");

  // The group is then the client's check alone.
  EXPECT_TRUE(
      awaitTask(api->fetchPage({.groupId = "partners", .searchText = "babbage"}, std::nullopt))
          .contacts.isEmpty());
  // Without search text the one ARRAY_CONTAINS filter is free, so the group takes its place as the
  // third filter and the server does the selection.
  env.platform.clearSeen();
  const CloudContactPage grouped =
      awaitTask(api->fetchPage({.groupId = "suppliers"}, std::nullopt));
  EXPECT_EQ(ids(grouped.contacts), QStringList({"c-babbage", "c-menabrea"}));
  EXPECT_EQ(dumpJson(queries("companies/acc-demo")[0]
                         .json()["structuredQuery"]["where"]["compositeFilter"]["filters"][2]),
            R"({"fieldFilter":{"field":{"fieldPath":"directoryGroupIds"},"op":"ARRAY_CONTAINS",)"
            R"("value":{"stringValue":"suppliers"}}})");
}

TEST_F(FirebaseContactsApiTest, SixtyOneIdsAreReadInBatchesOfThirtyThirtyAndOne) {
  QStringList many;
  for (int i = 0; i < 61; ++i) many.append(QStringLiteral("c-%1").arg(i));
  // Of these 64 entries 61 count: the empty id and the one with a slash cannot name an overlay and
  // are dropped, and the second "c-0" is read once.
  many += {"", "a/b", "c-0"};
  const auto preferences = awaitTask(api->loadContactPreferences(many));
  EXPECT_EQ(preferences.size(), 61);
  // An id without a stored overlay is still in the result, with the neutral preference, so a
  // caller need not tell "not set" from "not asked".
  EXPECT_EQ(preferences.value("c-7"), kNoContactPreference);
  std::vector<std::size_t> sizes;
  for (const auto& request : queries("companies/acc-demo/users/u-ada")) {
    sizes.push_back(
        request.json()["structuredQuery"]["where"]["fieldFilter"]["value"]["arrayValue"]["values"]
            .size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{30, 30, 1}));

  // When no usable id is left the answer is an empty map and no request is sent.
  env.platform.clearSeen();
  EXPECT_TRUE(awaitTask(api->loadContactPreferences({"", "x/y"})).isEmpty());
  EXPECT_TRUE(env.platform.seen().empty());
}

TEST_F(FirebaseContactsApiTest, FavouritesOfDeletedContactsKeepTheCursorOnTheLastOverlay) {
  const QString overlays = "/companies/acc-demo/users/u-ada/contactOverlays/";
  const Json favourite = {{"favorite", {{"booleanValue", true}}}};
  put(overlays + "canonical:c-somerville", favourite);
  put(overlays + "canonical:c-zz-deleted", favourite);
  // This overlay has no favorite field, so it must be missing from the favourites and appear only
  // under the hidden filter below.
  put(overlays + "canonical:c-menabrea", {{"hidden", {{"booleanValue", true}}}});
  const CloudContactPage page =
      awaitTask(api->fetchPage({.filter = CloudContactFilter::favorites}, std::nullopt));
  EXPECT_EQ(ids(page.contacts), QStringList({"c-babbage", "c-somerville"}));
  EXPECT_FALSE(page.hasMore);
  // This listing walks overlays in the order of their document names, so the cursor has no sort
  // name and its id is an overlay id. It stands on the last overlay read, although that contact no
  // longer exists. Had it stayed on c-somerville, the deleted one would be read again, and a page
  // of nothing but deleted contacts would have no position to go on from.
  EXPECT_EQ(page.cursor, (CloudContactCursor{"", "canonical:c-zz-deleted"}));
  const Json query = queries("companies/acc-demo/users/u-ada")[0].json()["structuredQuery"];
  // The bounds form a prefix scan: from "canonical:" up to "canonical:" followed by U+F8FF, a code
  // point that sorts after ordinary letters. Overlays with another prefix, such as "kazoo:user:",
  // fall outside. The first page includes its start ("before" true); a page after a cursor
  // excludes it.
  const std::string range =
      (name + "/companies/acc-demo/users/u-ada/contactOverlays/").toStdString();
  EXPECT_EQ(dumpJson(query["startAt"]),
            R"({"values":[{"referenceValue":")" + range + R"(canonical:"}],"before":true})");
  EXPECT_EQ(query["endAt"]["values"][0]["referenceValue"], range + "canonical:\uF8FF");
  EXPECT_EQ(query["limit"], 51);

  env.platform.clearSeen();
  const CloudContactPage after =
      awaitTask(api->fetchPage({.filter = CloudContactFilter::favorites}, page.cursor));
  EXPECT_TRUE(after.contacts.isEmpty());
  EXPECT_EQ(after.cursor, std::nullopt);
  EXPECT_EQ(
      dumpJson(queries("companies/acc-demo/users/u-ada")[0].json()["structuredQuery"]["startAt"]),
      R"({"values":[{"referenceValue":")" + range + R"(canonical:c-zz-deleted"}],"before":false})");

  const CloudContactPage hidden =
      awaitTask(api->fetchPage({.filter = CloudContactFilter::hidden}, std::nullopt));
  EXPECT_EQ(ids(hidden.contacts), QStringList({"c-menabrea"}));
  EXPECT_EQ(hidden.contacts[0].preference, (ContactPreference{.hidden = true}));
}

TEST_F(FirebaseContactsApiTest, CountsMetadataAndTheUngroupedPseudoGroup) {
  EXPECT_EQ(awaitTask(api->loadCounts()), (CloudContactCounts{4, 1}));
  // loadCounts sends two aggregation queries to the same path. The alias "total" is the key under
  // which each answer is read back.
  const auto counts = env.platform.seen(root + "/companies/acc-demo:runAggregationQuery");
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(dumpJson(counts[1].json()["structuredAggregationQuery"]["aggregations"]),
            R"([{"alias":"total","count":{}}])");

  // The document put here holds only hidden, yet partners is expected below as hidden and
  // collapsed: with no collapsed field stored, it reads back as true.
  put("/companies/acc-demo/users/u-ada/contactGroupPreferences/partners",
      {{"hidden", {{"booleanValue", true}}}});
  const CloudDirectoryMetadata metadata = awaitTask(api->loadMetadata());
  EXPECT_TRUE(metadata.available);
  // "partners" comes before "Suppliers", which a plain comparison of the names would reverse,
  // since capitals sort before small letters.
  EXPECT_EQ(metadata.groups,
            (QList<ContactGroup>{{"partners", "partners", "Research partners", 1},
                                 {"suppliers", "Suppliers", "Parts and engines", 2}}));
  EXPECT_EQ(metadata.groupPreferences,
            (QMap<QString, GroupPreference>{{"__ungrouped__", {false, false}},
                                            {"partners", {true, true}}}));
  EXPECT_EQ(env.platform.seen(root + "/companies/acc-demo/contactGroups")[0].queryValue("pageSize"),
            "200");

  // With this query version the metadata is reported as not available after a single request, so
  // the groups are not read. Firestore's JSON carries integers as strings, hence "2" in quotes.
  put("/companies/acc-demo", {{"contactsQueryVersion", {{"integerValue", "2"}}}});
  env.platform.clearSeen();
  EXPECT_FALSE(awaitTask(api->loadMetadata()).available);
  EXPECT_EQ(env.platform.seen().size(), 1u);
}

TEST_F(FirebaseContactsApiTest, LookupNumberNamesAtMostNineCarriers) {
  EXPECT_EQ(ids(awaitTask(api->lookupNumber("+442071234567"))), QStringList({"c-babbage"}));
  // Limit 10 is nine carriers plus one. The tenth is asked for only to learn that a number is
  // shared too widely to name anybody.
  EXPECT_EQ(
      dumpJson(queries("companies/acc-demo")[0].json()),
      R"({"structuredQuery":{"from":[{"collectionId":"contacts"}],"where":{"compositeFilter":)"
      R"({"op":"AND","filters":[{"fieldFilter":{"field":{"fieldPath":"matchKeys.e164"},)"
      R"("op":"ARRAY_CONTAINS","value":{"stringValue":"+442071234567"}}},{"fieldFilter":)"
      R"({"field":{"fieldPath":"status"},"op":"EQUAL","value":{"stringValue":"active"}}}]}},)"
      R"("limit":10}})");
  // A short number without a plus is looked up among the extensions instead of the E.164 numbers.
  EXPECT_EQ(ids(awaitTask(api->lookupNumber("2001"))), QStringList({"c-darwin"}));
  EXPECT_EQ(
      queries("companies/acc-demo")[1].json()["structuredQuery"]["where"]["compositeFilter"]
                                             ["filters"][0]["fieldFilter"]["field"]["fieldPath"],
      "matchKeys.extensions");

  const Json shared = {
      {"mapValue",
       {{"fields", {{"e164", {{"arrayValue", {{"values", {text("+15550009999")}}}}}}}}}}};
  for (int i = 0; i < 9; ++i)
    putContact(QStringLiteral("shared-%1").arg(i), "Shared line", {{"matchKeys", shared}});
  EXPECT_EQ(awaitTask(api->lookupNumber("+15550009999")).size(), 9);
  // The tenth carrier turns the answer from nine contacts to none; the list is not cut to the
  // first nine.
  putContact("shared-9", "Shared line", {{"matchKeys", shared}});
  EXPECT_TRUE(awaitTask(api->lookupNumber("+15550009999")).isEmpty());

  env.platform.clearSeen();
  // The number is not normalised here: with spaces in it, the lookup ends empty before a request
  // is made.
  EXPECT_TRUE(awaitTask(api->lookupNumber("+44 20 7123 4567")).isEmpty());
  EXPECT_TRUE(env.platform.seen().empty());
}

TEST_F(FirebaseContactsApiTest, SavesReplaceTheDocumentAndReadBack) {
  awaitTask(api->saveContactPreference("c-somerville", {.favorite = true}));
  const auto patches = env.platform.seen(
      root + "/companies/acc-demo/users/u-ada/contactOverlays/canonical:c-somerville", "PATCH");
  ASSERT_EQ(patches.size(), 1u);
  // A Firestore PATCH without an update mask overwrites the whole document. That is why both flags
  // are sent though only one was set, and why the query string must stay empty.
  EXPECT_EQ(dumpJson(patches[0].json()),
            R"({"fields":{"favorite":{"booleanValue":true},"hidden":{"booleanValue":false},)"
            R"("updatedAt":{"timestampValue":")" +
                formatUtcTime(env.clock.now()) + R"("}}})");
  EXPECT_TRUE(patches[0].query.isEmpty());
  EXPECT_EQ(awaitTask(api->loadContactPreferences({"c-somerville", "c-babbage", "c-darwin"})),
            (QMap<QString, ContactPreference>{{"c-somerville", {true, false}},
                                              {"c-babbage", {true, false}},
                                              {"c-darwin", {false, false}}}));

  awaitTask(api->saveCompanyPreference("u-grace", {.hidden = true}));
  awaitTask(api->saveCompanyPreference("u-babbage", {.favorite = true}));
  // This overlay id is the company prefix with no user id after it. It must be skipped and not
  // come back under an empty key.
  put("/companies/acc-demo/users/u-ada/contactOverlays/kazoo:user:",
      {{"favorite", {{"booleanValue", true}}}});
  EXPECT_EQ(
      awaitTask(api->loadCompanyPreferences()),
      (QMap<QString, ContactPreference>{{"u-grace", {false, true}}, {"u-babbage", {true, false}}}));

  // Firestore reserves document ids that begin and end with two underscores, so the pseudo group
  // is stored as "virtual:ungrouped" and turned back into "__ungrouped__" on reading.
  awaitTask(api->saveGroupPreference("__ungrouped__", {.hidden = true, .collapsed = true}));
  EXPECT_EQ(env.platform
                .seen(root + "/companies/acc-demo/users/u-ada/contactGroupPreferences/"
                             "virtual:ungrouped",
                      "PATCH")
                .size(),
            1u);
  EXPECT_EQ(awaitTask(api->loadMetadata()).groupPreferences.value("__ungrouped__"),
            (GroupPreference{true, true}));
}

TEST_F(FirebaseContactsApiTest, AnIdArrivesAsItselfAndIdsThatNameOtherDocumentsAreRefused) {
  const QString odd = "a?b#c%d e";
  // The id has to be percent-encoded as one path segment: an unescaped "?" would begin the query
  // string and "#" a fragment, and the write would go to the document "canonical:a".
  awaitTask(api->saveContactPreference(odd, {.favorite = true}));
  EXPECT_EQ(env.platform.seen().back().path,
            root + "/companies/acc-demo/users/u-ada/contactOverlays/canonical:a%3Fb%23c%25d%20e");
  EXPECT_TRUE(
      store().contains("/companies/acc-demo/users/u-ada/contactOverlays/canonical:a?b#c%d e"));
  EXPECT_EQ(awaitTask(api->loadContactPreferences({odd})).value(odd),
            (ContactPreference{true, false}));

  // From here to the end of the test nothing may reach the server. A slash would add path
  // segments, "." and ".." are resolved as path steps, and an empty id names no document.
  env.platform.clearSeen();
  EXPECT_EQ(failureAs<CloudContactsException>(api->saveContactPreference("a/b", {}))->message(),
            "Invalid contact preference.");
  for (const QString& id : {QString("."), QString(".."), QString("")}) {
    EXPECT_EQ(failureAs<CloudContactsException>(api->saveGroupPreference(id, {}))->message(),
              "Invalid contact preference.");
  }
  UserSession dots = signedIn.session;
  // The account id is a path segment too and is checked likewise. Reads and saves refuse it with
  // different sentences.
  dots.accountId = "..";
  api->setSession(dots);
  EXPECT_EQ(failureAs<CloudContactsException>(api->fetchPage({}, std::nullopt))->message(),
            kInvalidResponse);
  EXPECT_EQ(failureAs<CloudContactsException>(api->loadMetadata())->message(), kInvalidResponse);
  EXPECT_EQ(failureAs<CloudContactsException>(api->saveContactPreference("c", {}))->message(),
            "Invalid contact preference.");
  EXPECT_TRUE(env.platform.seen().empty());
}

TEST_F(FirebaseContactsApiTest, RepeatedAndEndlessPageTokensFailWithTheirSentences) {
  const QByteArray groups = root + "/companies/acc-demo/contactGroups";
  // The first answer gives the token "again", and the request made with it gets "again" once more.
  // That repeat ends the loading after two requests, so the third scripted answer stays unused.
  env.platform.script({.method = "GET",
                       .path = groups,
                       .times = 3,
                       .answer = PlatformAnswer::of(200, {{"nextPageToken", "again"}})});
  EXPECT_EQ(failureAs<CloudContactsException>(api->loadMetadata())->message(),
            "Could not finish loading the directory. Please retry.");
  EXPECT_EQ(env.platform.seen(groups).size(), 2u);

  env.platform.clearScripts();
  env.platform.clearSeen();
  int issued = 0;
  env.platform.script(
      {.method = "GET",
       .path = groups,
       .times = FirebaseContactsApi::kMaxDirectoryPages + 10,
       .respond = [&issued](const PlatformRequest&) {
         return PlatformAnswer::of(
             200, {{"documents", Json::array()}, {"nextPageToken", std::to_string(++issued)}});
       }});
  EXPECT_EQ(failureAs<CloudContactsException>(api->loadMetadata())->message(),
            "Could not finish loading the directory. Please retry.");
  EXPECT_EQ(env.platform.seen(groups).size(), std::size_t(FirebaseContactsApi::kMaxDirectoryPages));
  EXPECT_EQ(env.platform.seen(groups)[1].queryValue("pageToken"), "1");
  env.platform.clearScripts();

  // Company overlays: a full page whose last id is one already started from, then pages that
  // never end.
  const QByteArray overlays = root + "/companies/acc-demo/users/u-ada:runQuery";
  // Builds a full page, since a shorter one would end the listing. The page number is part of each
  // id, so pageOf(0) given twice ends on the same id, while rising numbers end on a new one each
  // time.
  const auto pageOf = [this](int page) {
    Json entries = Json::array();
    for (int i = 0; i < FirebaseContactsApi::kListPageSize; ++i) {
      entries.push_back(
          {{"document",
            {{"name", QStringLiteral("%1/companies/acc-demo/users/u-ada/contactOverlays/"
                                     "kazoo:user:p%2-%3")
                          .arg(name)
                          .arg(page)
                          .arg(i, 3, 10, QChar(u'0'))
                          .toStdString()},
             {"fields", {{"favorite", {{"booleanValue", true}}}}}}}});
    }
    return PlatformAnswer::of(200, entries);
  };
  env.platform.script(
      {.method = "POST", .path = overlays, .times = 3, .respond = [&](const PlatformRequest&) {
         return pageOf(0);
       }});
  env.platform.clearSeen();
  EXPECT_EQ(failureAs<CloudContactsException>(api->loadCompanyPreferences())->message(),
            "Could not finish loading contact preferences. Please retry.");
  EXPECT_EQ(env.platform.seen(overlays).size(), 2u);
  env.platform.clearScripts();

  int page = 0;
  env.platform.script({.method = "POST",
                       .path = overlays,
                       .times = FirebaseContactsApi::kMaxDirectoryPages + 10,
                       .respond = [&](const PlatformRequest&) { return pageOf(++page); }});
  env.platform.clearSeen();
  EXPECT_EQ(failureAs<CloudContactsException>(api->loadCompanyPreferences())->message(),
            "Could not finish loading contact preferences. Please retry.");
  EXPECT_EQ(env.platform.seen(overlays).size(),
            std::size_t(FirebaseContactsApi::kMaxDirectoryPages));
}

TEST_F(FirebaseContactsApiTest, AnExpiredTokenCostsOneRefusalARefreshAndARetry) {
  // A call before the revocation shows the token working, so the refusal that follows comes from
  // the revocation alone.
  awaitTask(api->loadMetadata());
  env.platform.revokeIdTokens();
  env.platform.clearSeen();
  EXPECT_EQ(awaitTask(api->fetchPage({}, std::nullopt)).contacts.size(), 4);
  // One call of the client makes two contact queries: the refused one and its repeat with the
  // refreshed token. The differing Authorization headers show that the old token was not sent
  // again.
  EXPECT_EQ(queries("companies/acc-demo").size(), 2u);
  EXPECT_EQ(env.platform.seen("/v1/token").size(), 1u);
  const auto sent = queries("companies/acc-demo");
  EXPECT_NE(sent[0].header("Authorization"), sent[1].header("Authorization"));
}

TEST_F(FirebaseContactsApiTest, RefusalsGiveTheirSentences) {
  const QByteArray contacts = root + "/companies/acc-demo:runQuery";
  for (const auto& [status, sentence] : std::vector<std::pair<int, QString>>{
           {403, "This account cannot access the requested cloud data."},
           {400, "The cloud directory is not ready. Please contact your administrator."},
           {404, "Could not connect. Check your connection and retry."}}) {
    env.platform.script({.path = contacts, .answer = PlatformAnswer::of(status, {{"error", {}}})});
    EXPECT_EQ(failureAs<CloudContactsException>(api->fetchPage({}, std::nullopt))->message(),
              sentence);
  }
  env.platform.script({.path = contacts, .answer = PlatformAnswer::of(200, {{"not", "a list"}})});
  EXPECT_EQ(failureAs<CloudContactsException>(api->fetchPage({}, std::nullopt))->message(),
            kInvalidResponse);
  // Two answers are needed because loadCounts sends two queries.
  env.platform.script({.path = root + "/companies/acc-demo:runAggregationQuery",
                       .times = 2,
                       .answer = PlatformAnswer::of(200, Json::array())});
  EXPECT_EQ(failureAs<CloudContactsException>(api->loadCounts())->message(),
            "Could not count cloud contacts.");
  // Here the count is present but typed as a string instead of an integer. That is a decoding
  // error, not the "Could not count" sentence for an answer without a result.
  env.platform.script({.path = root + "/companies/acc-demo:runAggregationQuery",
                       .times = 2,
                       .answer = PlatformAnswer::of(
                           200, {{{"result", {{"aggregateFields", {{"total", text("4")}}}}}}})});
  EXPECT_THROW(awaitTask(api->loadCounts()), FirestoreDecodeError);

  api->setSession(std::nullopt);
  EXPECT_EQ(failureAs<CloudContactsException>(api->loadCounts())->message(),
            "Sign in to access cloud contacts.");
}

TEST_F(FirebaseContactsApiTest, ASilentServerTimesOutAndAChangeOfAccountEndsAPage) {
  using namespace std::chrono_literals;
  awaitTask(api->loadCounts());
  std::optional<CloudContactsException> failure;
  // Records the failure so the test can go on and move the clock while the call is pending. A
  // coroutine lambda keeps its captures in the lambda object and not in the coroutine frame, so
  // run has to outlive the tasks it starts.
  auto run = [&]() -> QCoro::Task<> {
    try {
      auto page = api->fetchPage({}, std::nullopt);
      co_await page;
    } catch (const CloudContactsException& error) {
      failure = error;
    }
  };
  env.platform.script({.path = root + "/companies/acc-demo:runQuery", .answer = {.hang = true}});
  auto silent = run();
  // The clock may move only once the platform holds the request. Advanced earlier, the time could
  // pass before the call had begun to wait.
  ASSERT_TRUE(testing::spinUntil([&] { return env.platform.heldCount() == 1; }));
  env.clock.advance(15s);
  ASSERT_TRUE(testing::spinUntil([&] { return failure.has_value(); }));
  EXPECT_EQ(failure->message(), "Could not connect. Check your connection and retry.");

  // The contacts came; their overlays are on the way when another user signs in.
  failure.reset();
  env.platform.script(
      {.path = root + "/companies/acc-demo/users/u-ada:runQuery", .answer = {.hang = true}});
  auto changed = run();
  // The count is 2 because the request from the first half is still held. The clock stays still
  // from here on, so the failure can come only from the change of session.
  ASSERT_TRUE(testing::spinUntil([&] { return env.platform.heldCount() == 2; }));
  UserSession grace = signedIn.session;
  // Only the user changes and the account stays the same, which is already enough to end the page.
  grace.userId = "u-grace";
  api->setSession(grace);
  ASSERT_TRUE(testing::spinUntil([&] { return failure.has_value(); }));
  EXPECT_EQ(failure->message(), "The signed-in account has changed.");
}

// The document database double itself: what the service's rules and query engine do.
TEST_F(FirebaseContactsApiTest, TheDocumentDatabaseKeepsTheServicesRules) {
  const auto scope = signedIn.client->current();
  const auto run = [&](const QString& path, FirestoreRequestOptions options) {
    return signedIn.client->firestoreRequest(scope, path, std::move(options));
  };
  const auto forbidden = "This account cannot access the requested cloud data.";
  EXPECT_EQ(failureAs<CloudContactsException>(run("companies/acc-other", {}))->message(),
            forbidden);
  EXPECT_EQ(failureAs<CloudContactsException>(
                run("companies/acc-demo/users/u-grace/contactOverlays/x",
                    {.method = "PATCH", .data = Json{{"fields", Json::object()}}}))
                ->message(),
            forbidden);
  EXPECT_EQ(failureAs<CloudContactsException>(
                run("companies/acc-demo/contacts/c-new",
                    {.method = "PATCH", .data = Json{{"fields", Json::object()}}}))
                ->message(),
            forbidden);
  EXPECT_EQ(awaitTask(run("companies/acc-demo/contacts/none", {.allowNotFound = true})),
            std::nullopt);

  // 31 references are one more than the service takes in a single filter, which is why the client
  // reads overlays in batches of 30.
  QStringList names;
  for (int i = 0; i < 31; ++i)
    names.append(name + "/companies/acc-demo/contacts/c-" + QString::number(i));
  EXPECT_EQ(failureAs<CloudContactsException>(
                run("companies/acc-demo:runQuery",
                    {.method = "POST",
                     .data = Json{{"structuredQuery",
                                   firestoreQuery("contacts", {referenceFilter(names)})}}}))
                ->message(),
            "The cloud directory is not ready. Please contact your administrator.");

  // A document without the ordered field is left out; nothing found is one entry without one.
  putContact("c-unsorted", "Unsorted");
  store()["/companies/acc-demo/contacts/c-unsorted"]["fields"].erase("normalizedSortName");
  const Json ordered = *awaitTask(
      run("companies/acc-demo:runQuery",
          {.method = "POST",
           .data = Json{{"structuredQuery", firestoreQuery("contacts", {},
                                                           {.orderBy = Json::array({firestoreOrder(
                                                                "normalizedSortName")})})}}}));
  QStringList found;
  for (const Json& entry : ordered)
    found.append(firestoreDocumentId(QString::fromStdString(entry["document"]["name"])));
  // The order follows the sort names and not the ids, and c-unsorted is absent. Without filters on
  // kind and status the list also holds contacts that fetchPage leaves out.
  EXPECT_EQ(found, QStringList({"c-babbage", "c-grace", "c-menabrea", "c-somerville", "c-faraday",
                                "c-darwin"}));
  const Json nothing = *awaitTask(run(
      "companies/acc-demo:runQuery",
      {.method = "POST",
       .data = Json{{"structuredQuery",
                     firestoreQuery("contacts", {firestoreFilter("kind", "EQUAL", "robot")})}}}));
  // The length of an answer is therefore not the number of documents found; a reader has to check
  // each entry for "document".
  ASSERT_EQ(nothing.size(), 1u);
  EXPECT_FALSE(nothing[0].contains("document"));
  EXPECT_TRUE(nothing[0].contains("readTime"));
}

}  // namespace
}  // namespace quillmarsh
