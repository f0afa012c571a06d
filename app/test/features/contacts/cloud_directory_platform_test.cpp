// The directory controllers through the real contacts client against the local platform's
// document database (over HTTPS, with the seeded demo account).
#include "../../core/network/network_test_support.h"
#include "fake_cloud_contacts_client.h"
#include "features/contacts/application/caller_identity_resolver.h"
#include "features/contacts/application/cloud_contacts_controller.h"
#include "features/contacts/data/firebase_contacts_api.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;
using testing::spinUntil;

// Wraps a string in the typed form Firestore's REST interface uses for field values.
Json text(const QString& value) {
  return {{"stringValue", value}};
}

Json texts(const QStringList& values) {
  // Starting from an explicit array matters for an empty list, which would otherwise be sent as
  // null.
  Json list = Json::array();
  for (const QString& value : values) list.push_back(text(value));
  return {{"arrayValue", {{"values", list}}}};
}

// Runs the real client and controller against a local platform that each test gets afresh. SetUp
// signs in and then builds the API client, the controller and its session in that order, as each
// needs the one before. Tests change stored documents directly through store() and judge network
// use by the requests the platform has seen.
class CloudDirectoryPlatformTest : public ::testing::Test {
 protected:
  CloudDirectoryPlatformTest() : env(testing::LocalPlatformOptions{.seedDirectory = true}) {}

  void SetUp() override {
    ASSERT_TRUE(env.platform.isReady());
    signedIn = testing::signInToCloud(env);
    api = std::make_shared<FirebaseContactsApi>(signedIn.client, &env.clock);
    controller = std::make_unique<CloudContactsController>(api, &env.clock, &env.log);
    controller->setSession(signedIn.session);
    root = "/v1/projects/" + env.platform.options().projectId.toUtf8() +
           "/databases/(default)/documents";
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp fails, and then there is no controller yet.
    if (controller) controller->dispose();
  }

  // Returns a reference into the platform's own data, so a write here is visible to the next
  // request without any upload.
  Json& store() { return env.platform.account()["documents"]; }
  // An active external contact with the search tokens the directory's indexer makes.
  void putContact(const QString& id, const QString& name, Json extra = Json::object()) {
    Json fields = {{"kind", text("external")},
                   {"status", text("active")},
                   {"displayName", text(name)},
                   {"normalizedSortName", text(name.toLower())},
                   {"searchTokens", testing::directorySearchTokens({name})}};
    // Extra fields replace the defaults of the same name, and writing an id that already exists
    // replaces the whole document.
    for (const auto& [key, value] : extra.items()) fields[key] = value;
    store()[("/companies/acc-demo/contacts/" + id).toStdString()] = {{"fields", fields}};
  }
  std::size_t contactQueries() const {
    // Counts requests since the last clearSeen(), so a test that checks the number must clear at
    // the right moment.
    return env.platform.seen(root + "/companies/acc-demo:runQuery", "POST").size();
  }

  // Declared first so that it is destroyed last: the API client and the controller hold pointers
  // to its clock and log.
  testing::NetworkFixture env;
  testing::CloudSignIn signedIn;
  std::shared_ptr<FirebaseContactsApi> api;
  std::unique_ptr<CloudContactsController> controller;
  QByteArray root;
};

TEST_F(CloudDirectoryPlatformTest, AGroupOf120ReadsAsFiftyFiftyAndTwentyAndStops) {
  for (int i = 0; i < 120; ++i) {
    // The zero padding makes text order equal number order. Without it "Member 99" would sort
    // after "Member 119" and the last contact would not be big-119.
    putContact(QStringLiteral("big-%1").arg(i, 3, 10, QChar(u'0')),
               QStringLiteral("Member %1").arg(i, 3, 10, QChar(u'0')),
               {{"directoryGroupIds", texts({"big"})}, {"groupIds", texts({"big"})}});
  }
  auto pager = controller->acquirePager({.groupId = "big", .searchText = {}});
  env.platform.clearSeen();
  awaitTask(pager->ensureFresh());
  EXPECT_EQ(pager->count(), 50);
  EXPECT_TRUE(pager->hasMore());
  awaitTask(pager->loadMore());
  EXPECT_EQ(pager->count(), 100);
  awaitTask(pager->loadMore());
  EXPECT_EQ(pager->count(), 120);
  EXPECT_FALSE(pager->hasMore());
  EXPECT_EQ(pager->error(), std::nullopt);
  EXPECT_EQ(pager->contacts().back().id, "big-119");
  // With hasMore() false this call must send nothing, so the query count stays at three for the
  // pages of 50, 50 and 20.
  awaitTask(pager->loadMore());
  EXPECT_EQ(contactQueries(), 3u) << "the end is the end";
  EXPECT_EQ(controller->diagnostics().pageFetches, 3);
}

TEST_F(CloudDirectoryPlatformTest, AFavouriteSavedWhileTheFavouritesListIsShownAppearsInIt) {
  auto favourites = controller->acquirePager({.filter = CloudContactFilter::favorites});
  // Marks the list as on screen, which is what lets it reload by itself after the save below.
  favourites->setVisible(true);
  awaitTask(favourites->ensureFresh());
  EXPECT_EQ(testing::idsOf(favourites->contacts()), QStringList({"c-babbage"}));

  // Loads the unfiltered first page, both to find a contact to save and to fill the cache entry
  // checked after the save.
  const CloudContactPage all = awaitTask(controller->fetchPage({}, std::nullopt));
  const auto somerville =
      std::find_if(all.contacts.cbegin(), all.contacts.cend(),
                   [](const CloudContact& c) { return c.id == "c-somerville"; });
  ASSERT_NE(somerville, all.contacts.cend());
  awaitTask(controller->saveContactPreference(*somerville, {.favorite = true}));
  // Saving a preference must leave the unfiltered page cached with all its contacts.
  EXPECT_EQ(controller->cachedPage({})->contacts.size(), all.contacts.size());
  // The list on screen reloads by itself, forced.
  ASSERT_TRUE(spinUntil([&] { return favourites->count() == 2 && !favourites->loading(); }));
  EXPECT_EQ(testing::idsOf(favourites->contacts()), QStringList({"c-babbage", "c-somerville"}));
  EXPECT_EQ(favourites->contacts()[1].preference, (ContactPreference{.favorite = true}));
}

TEST_F(CloudDirectoryPlatformTest, ADirectoryThatRepeatsItselfOrAnswersNonsenseFailsThePagerOnly) {
  // A server that answers every page with the same 51 documents: the next page repeats the cursor.
  const QString documents =
      "projects/" + env.platform.options().projectId + "/databases/(default)/documents";
  Json same = Json::array();
  // 51 is one more than a page shows: fifty contacts are listed and the extra one tells the pager
  // that more follow, so loadMore() really asks again.
  for (int i = 0; i < 51; ++i) {
    const QString id = QStringLiteral("loop-%1").arg(i, 2, 10, QChar(u'0'));
    same.push_back({{"document",
                     {{"name", (documents + "/companies/acc-demo/contacts/" + id).toStdString()},
                      {"fields",
                       {{"kind", text("external")},
                        {"status", text("active")},
                        {"displayName", text("Loop " + id)},
                        {"normalizedSortName", text("loop " + id)},
                        {"searchTokens", testing::directorySearchTokens({"loop"})}}}}}});
  }
  const QByteArray queries = root + "/companies/acc-demo:runQuery";
  // Two uses cover the first load and the loadMore() that receives the same documents again.
  env.platform.script({.method = "POST",
                       .path = queries,
                       .times = 2,
                       .respond = {},
                       .answer = testing::PlatformAnswer::of(200, same)});
  auto pager = controller->acquirePager({.searchText = "loop"});
  awaitTask(pager->ensureFresh());
  ASSERT_EQ(pager->count(), 50);
  EXPECT_TRUE(pager->hasMore());
  awaitTask(pager->loadMore());
  EXPECT_EQ(pager->error(), "Could not load the next page. Please refresh.");
  EXPECT_EQ(pager->count(), 50);

  env.platform.clearScripts();
  // The same documents, now wrapped in an object. A query's answer has to be an array, so decoding
  // fails although the HTTP status is 200.
  env.platform.script({.method = "POST",
                       .path = queries,
                       .times = 1,
                       .respond = {},
                       .answer = testing::PlatformAnswer::of(200, {{"documents", same}})});
  awaitTask(pager->refresh());
  EXPECT_TRUE(pager->refreshFailed());
  EXPECT_EQ(pager->error(), "Invalid cloud directory response.");
  EXPECT_EQ(pager->count(), 50) << "the list stays";
  EXPECT_FALSE(pager->loading());
}

TEST_F(CloudDirectoryPlatformTest, NumbersResolveToTheirOneCarrierAndColleaguesSendNothing) {
  // The resolver holds a plain pointer to the controller. Being local to the test, it is gone
  // before TearDown disposes the controller.
  CallerIdentityResolver resolver(controller.get());
  // Resolved with blanks but looked up without them, which shows that both spellings lead to the
  // same entry.
  awaitTask(resolver.resolve("+44 20 7123 4567"));
  ASSERT_TRUE(resolver.match("+442071234567").has_value());
  EXPECT_EQ(resolver.match("+442071234567")->name, "Charles Babbage");
  EXPECT_EQ(resolver.match("+442071234567")->context(), "Engineer at Difference Engines Ltd");
  EXPECT_EQ(resolver.match("+442071234567")->email, "Charles@Engines.example");

  // Two contacts carry this number, so neither may be picked: match() stays empty and display()
  // falls back to the number itself.
  const Json shared = {{"mapValue", {{"fields", {{"e164", texts({"+15550009999"})}}}}}};
  putContact("c-shared-1", "Shared One", {{"matchKeys", shared}});
  putContact("c-shared-2", "Shared Two", {{"matchKeys", shared}});
  awaitTask(resolver.resolve("+15550009999"));
  EXPECT_EQ(resolver.match("+15550009999"), std::nullopt);
  EXPECT_EQ(resolver.display("+15550009999", "").name, "+15550009999");

  Contact grace;
  grace.id = "u-grace";
  grace.name = "Grace Hopper";
  grace.extension = "2001";
  resolver.setLocalContacts({grace});
  // Clears the earlier lookups, so the check below proves that resolving a colleague's extension
  // sends no request of any kind.
  env.platform.clearSeen();
  awaitTask(resolver.resolve("2001"));
  EXPECT_TRUE(env.platform.seen().empty());
  EXPECT_EQ(resolver.match("2001")->name, "Grace Hopper");
  EXPECT_EQ(resolver.match("2001")->source, CallerIdentitySource::local);
}

}  // namespace
}  // namespace quillmarsh
