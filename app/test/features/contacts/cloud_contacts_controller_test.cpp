/*
 * Drives the cloud contacts controller and its pagers through a fake client that records each
 * request and leaves it open until the test completes or fails it. A test can therefore save,
 * change the session or drop an object while a load is still running, then answer and look at what
 * was kept. Freshness is tested by moving a fixture clock by hand, so the limits are checked to
 * the second without waiting. The order of start, complete and advance is the substance of each
 * test, and moving one of these steps changes which case is covered. Requests are addressed by
 * their position in the fake's lists, so an extra request earlier in a test shifts the later
 * indexes.
 */
#include "features/contacts/application/cloud_contacts_controller.h"

#include "fake_cloud_contacts_client.h"

namespace quillmarsh {
namespace {

using namespace std::chrono_literals;
using testing::contactOf;
using testing::contactsOf;
using testing::idsOf;
using testing::metadataOf;
using testing::pageOf;
using testing::sessionOf;
using testing::start;

// The error of a page load whose answer no longer fits the current state: the session changed, the
// controller was disposed, or a preference save altered which contacts a filtered page holds.
const QString kChanged = "The directory has changed. Please retry.";
// Shown in place of errors the fake raises with failOtherwise. Errors raised with fail carry a
// sentence meant for the user, and page loads, contact saves and lookups pass that on unchanged.
const QString kGeneric = "Could not load cloud contacts. Please retry.";

// The default query means every contact: filter all, no group, empty search. searchFor("") has the
// same key, so it finds the same pager.
const CloudContactQuery kAll{};
const CloudContactQuery kFavourites{
    .groupId = {}, .searchText = {}, .filter = CloudContactFilter::favorites};
const CloudContactQuery kHidden{
    .groupId = {}, .searchText = {}, .filter = CloudContactFilter::hidden};

// Distinct texts give distinct query keys, which is how the tests get as many separate pages and
// pagers as they need.
CloudContactQuery searchFor(const QString& text) {
  return {.groupId = {}, .searchText = text, .filter = CloudContactFilter::all};
}

// Adds helpers that bring the controller to a loaded state in one call. They answer the most
// recent request in the fake's list, so they must be called when the request they cause is the
// last one sent.
class CloudContactsControllerTest : public testing::CloudContactsFixture {
 protected:
  // A cached first page of `query`, fetched now.
  void cache(const CloudContactQuery& query, QList<CloudContact> contacts, bool hasMore = false) {
    // Forced, because a page of this query that is still fresh would otherwise answer the call and
    // the given contacts would not be stored.
    auto fetched = start(controller->fetchPage(query, std::nullopt, true));
    // When a test has set answerPage the request is answered as it is sent and is no longer
    // pending, so `contacts` goes unused. Without this check the same call would be completed
    // twice.
    if (client->pages.back().pending()) {
      client->pages.back().complete(pageOf(std::move(contacts), hasMore));
    }
    // A fatal assertion returns from this helper alone, and the calling test carries on after it.
    // It also needs a void function, which is why loadedPager, returning a pager, uses EXPECT_TRUE
    // instead.
    ASSERT_TRUE(fetched.succeeded()) << fetched.error().toStdString();
  }
  // A pager of `query` loaded with one page of `contacts`.
  std::shared_ptr<CloudContactPager> loadedPager(const CloudContactQuery& query,
                                                 QList<CloudContact> contacts,
                                                 bool hasMore = false) {
    auto pager = controller->acquirePager(query);
    // Not forced, so a fresh cached first page of the same query would be shown without a request
    // and `contacts` would be ignored. Use a query that has not been cached when the contents
    // matter.
    auto loading = start(pager->ensureFresh());
    if (client->pages.back().pending()) {
      client->pages.back().complete(pageOf(std::move(contacts), hasMore));
    }
    EXPECT_TRUE(loading.done());
    return pager;
  }
  // The load is forced so that it sends a request even over fresh metadata. Counts need available
  // metadata, so tests that expect a count request straight away call this first; the map holds
  // group preferences by group id.
  void loadAvailableMetadata(QList<ContactGroup> groups = {},
                             QMap<QString, GroupPreference> preferences = {}) {
    auto loading = start(controller->loadMetadata(true));
    client->metadataLoads.back().complete(metadataOf(std::move(groups), std::move(preferences)));
    ASSERT_TRUE(loading.done());
  }
};

// ---- pages and the page cache ----------------------------------------------------------------

TEST_F(CloudContactsControllerTest,
       OverlappingFetchesShareOneRequestAndTheCacheServesSixtySeconds) {
  // Neither call is forced and nothing is cached. The first sends the request and counts as a
  // fetch, the second waits on it and counts as a join, and one answer finishes both.
  auto first = start(controller->fetchPage(kAll, std::nullopt));
  auto second = start(controller->fetchPage(kAll, std::nullopt));
  ASSERT_EQ(client->pages.size(), 1u);
  EXPECT_FALSE(first.done());
  client->pages[0].complete(pageOf({contactOf("a"), contactOf("b")}, true));
  ASSERT_TRUE(first.succeeded());
  ASSERT_TRUE(second.succeeded());
  EXPECT_EQ(idsOf(second.value().contacts), QStringList({"a", "b"}));
  EXPECT_TRUE(second.value().hasMore);
  EXPECT_EQ(controller->diagnostics().pageFetches, 1);
  EXPECT_EQ(controller->diagnostics().pageFetchJoins, 1);

  // A page is fresh while its age is below 60 s: at 59 s the call is a cache hit, and one second
  // later, at exactly 60 s, it is stale.
  clock.advance(59s);
  EXPECT_TRUE(controller->pageIsFresh(kAll));
  auto cached = start(controller->fetchPage(kAll, std::nullopt));
  ASSERT_TRUE(cached.succeeded());
  EXPECT_EQ(idsOf(cached.value().contacts), QStringList({"a", "b"}));
  EXPECT_EQ(client->pages.size(), 1u);
  EXPECT_EQ(controller->diagnostics().pageCacheHits, 1);

  clock.advance(1s);
  EXPECT_FALSE(controller->pageIsFresh(kAll));
  // cachedPage ignores age, so a stale page can still be shown while a new one loads. fetchPage
  // does not fall back on it: the call below stays open until its own request is answered.
  EXPECT_TRUE(controller->cachedPage(kAll).has_value());
  auto stale = start(controller->fetchPage(kAll, std::nullopt));
  EXPECT_EQ(client->pages.size(), 2u);
  EXPECT_FALSE(stale.done());
}

TEST_F(CloudContactsControllerTest, AForcedFetchJoinsARunningOneAndOtherwiseSends) {
  auto plain = start(controller->fetchPage(kAll, std::nullopt));
  // Forcing skips the cache but not a request already on its way, whose answer will be as new as a
  // second one would be. So this call joins and no second request is sent.
  auto forced = start(controller->fetchPage(kAll, std::nullopt, true));
  ASSERT_EQ(client->pages.size(), 1u);
  EXPECT_EQ(controller->diagnostics().pageFetchJoins, 1);
  client->pages[0].complete(pageOf({contactOf("a")}));
  EXPECT_TRUE(forced.succeeded());

  // The first page arrived a moment ago and is fresh, yet the forced call sends again and counts
  // no cache hit. Its answer then replaces the cached page.
  auto again = start(controller->fetchPage(kAll, std::nullopt, true));
  EXPECT_EQ(client->pages.size(), 2u);
  EXPECT_EQ(controller->diagnostics().pageCacheHits, 0);
  client->pages[1].complete(pageOf({contactOf("b")}));
  EXPECT_EQ(idsOf(controller->cachedPage(kAll)->contacts), QStringList({"b"}));
}

TEST_F(CloudContactsControllerTest, ASessionChangeWhileAPageLoadsFailsItAndCachesNothing) {
  auto loading = start(controller->fetchPage(kAll, std::nullopt));
  // The session changes between request and answer. The contacts belong to the previous user, so
  // the load has to fail and the cache has to stay empty, or the next user would be shown them.
  controller->setSession(sessionOf("acc", "grace"));
  client->pages[0].complete(pageOf({contactOf("a")}));
  EXPECT_EQ(loading.error(), kChanged);
  EXPECT_FALSE(controller->cachedPage(kAll).has_value());

  // Signed out, the fetch fails before it reaches the client, which is why the request count stays
  // at the one sent earlier.
  controller->setSession(std::nullopt);
  auto signedOut = start(controller->fetchPage(kAll, std::nullopt));
  EXPECT_EQ(signedOut.error(), "Cloud contacts are unavailable.");
  EXPECT_EQ(client->pages.size(), 1u);
}

TEST_F(CloudContactsControllerTest, ASessionChangeClearsTheStateAndKeepsTheRevisionCounters) {
  loadAvailableMetadata({{"g", "G", "", 1}}, {{"g", {true, false}}});
  // One contact save and one group save move their two revision counters from 0 to 1, so the end
  // of the test can tell a counter that was kept from one that was reset.
  auto saved = start(controller->saveContactPreference(contactOf("a"), {.favorite = true}));
  client->contactSaves[0].complete();
  auto group = start(controller->saveGroupPreference("g", {false, false}));
  client->groupSaves[0].complete();
  ASSERT_TRUE(saved.succeeded() && group.succeeded());
  controller->setViewState({.searchText = "ada",
                            .filter = CloudContactFilter::hidden,
                            .scrollOffset = 40,
                            .openGroups = {"g"},
                            .showHiddenGroups = true});
  auto pager = controller->acquirePager(kAll);
  // These values are noted before the change. The two generations and the cache revision must each
  // rise by one, while the preference stamp must stay as it is.
  const auto stamps = controller->preferenceStamp();
  const auto generation = controller->sessionGeneration();
  const auto directory = controller->directoryGeneration();
  const auto revision = controller->cacheRevision();

  // Setting the session already in use must change nothing. The client is not told either: its
  // list holds two sessions at the end, the one set up by the fixture and the new one.
  controller->setSession(sessionOf("acc", "ada"));
  EXPECT_EQ(controller->sessionGeneration(), generation) << "the same session changes nothing";

  controller->setSession(sessionOf("acc", "grace"));
  EXPECT_EQ(controller->sessionKey(), "acc:grace");
  ASSERT_EQ(client->sessions.size(), 2u);
  EXPECT_EQ(client->sessions.back()->userId, "grace");
  EXPECT_FALSE(controller->metadata().has_value());
  EXPECT_TRUE(controller->groupPreferences().isEmpty());
  EXPECT_EQ(controller->preferenceFor(contactOf("a")), kNoContactPreference);
  EXPECT_EQ(controller->viewState(), CloudContactsViewState{});
  EXPECT_TRUE(pager->disposed());
  EXPECT_TRUE(controller->pagers().isEmpty());
  EXPECT_EQ(controller->diagnostics(), ContactCacheDiagnostics{});
  EXPECT_EQ(controller->sessionGeneration(), generation + 1);
  EXPECT_EQ(controller->directoryGeneration(), directory + 1);
  EXPECT_EQ(controller->cacheRevision(), revision + 1);
  // The stored preferences are gone but their counters go on from where they were. If they started
  // again at zero, a value noted before the change could turn up again after it and compare as
  // equal.
  EXPECT_EQ(controller->preferenceStamp(), stamps);
  EXPECT_EQ(controller->overlayRevision(), 1);
  EXPECT_EQ(controller->groupPreferenceRevision(), 1);
}

// The key is a JSON array of the query key and the two parts of the cursor. The query key is
// itself JSON held as a string, hence the escaped quotes. Search text is trimmed and lowercased,
// so "  Ada " and "ada" share a page; a missing group or cursor is written as null, which keeps it
// apart from an empty text.
TEST_F(CloudContactsControllerTest, APageKeyIsCompactJsonOverTheQueryKey) {
  const CloudContactQuery query{
      .groupId = "g", .searchText = "  Ada ", .filter = CloudContactFilter::favorites};
  EXPECT_EQ(CloudContactsController::pageKey(query, CloudContactCursor{"ada", "c-1"}),
            R"(["[\"favorites\",\"g\",\"ada\"]","ada","c-1"])");
  EXPECT_EQ(CloudContactsController::pageKey(kAll, std::nullopt),
            R"(["[\"all\",null,\"\"]",null,null])");
}

TEST_F(CloudContactsControllerTest, TheCacheKeepsThirtyPagesAndEvictsTheLeastRecentlyUsed) {
  // Answers each request as it is sent, with one contact named after the search text. The empty
  // list passed to cache below is therefore not used.
  client->answerPage = [](const CloudContactQuery& query, const auto&) {
    return pageOf({contactOf(query.searchText)});
  };
  // Stores q0 to q29, exactly the limit of 30, with q0 the oldest. Reading q0 again moves it to
  // the recent end, so storing q30 pushes out q1 while q0 and q2 stay.
  for (int i = 0; i < 30; ++i) cache(searchFor(QStringLiteral("q%1").arg(i)), {});
  ASSERT_EQ(controller->cachedPageCount(), 30u);
  // A hit makes q0 the most recently used: q1 is now the oldest.
  auto hit = start(controller->fetchPage(searchFor("q0"), std::nullopt));
  EXPECT_TRUE(hit.succeeded());
  cache(searchFor("q30"), {});
  EXPECT_EQ(controller->cachedPageCount(), 30u);
  EXPECT_TRUE(controller->cachedPage(searchFor("q0")).has_value());
  EXPECT_FALSE(controller->cachedPage(searchFor("q1")).has_value());
  EXPECT_TRUE(controller->cachedPage(searchFor("q2")).has_value());
}

TEST_F(CloudContactsControllerTest, APageRemembersPreferencesExceptOfContactsChangedMeanwhile) {
  auto loading = start(controller->fetchPage(kAll, std::nullopt));
  // "a" is saved while the page loads, "b" is being saved when it arrives.
  auto savedA = start(controller->saveContactPreference(contactOf("a"), {.favorite = true}));
  client->contactSaves[0].complete();
  auto savingB = start(controller->saveContactPreference(contactOf("b"), {.hidden = true}));
  client->pages[0].complete(
      pageOf({contactOf("a"), contactOf("b"), contactOf("c", {}, {.favorite = true})}));
  ASSERT_TRUE(loading.succeeded());
  // Three cases in one answer. The save of "a" finished after the page was requested, so the saved
  // value beats the page's. The save of "b" is still running, so the page's own value shows for
  // now. Nothing touched "c", so its value from the page is taken and also remembered for
  // preferenceFor.
  const auto& shown = loading.value().contacts;
  EXPECT_EQ(shown[0].preference, (ContactPreference{.favorite = true})) << "the save wins";
  EXPECT_EQ(shown[1].preference, kNoContactPreference) << "the page's own while it saves";
  EXPECT_EQ(shown[2].preference, (ContactPreference{.favorite = true}));
  EXPECT_EQ(controller->preferenceFor(contactOf("c")), (ContactPreference{.favorite = true}));
  EXPECT_TRUE(controller->isSavingContact("b"));

  // When the save ends, the page already in the cache is patched in place, so "b" turns hidden
  // there without another request.
  client->contactSaves[1].complete();
  EXPECT_TRUE(savingB.succeeded());
  EXPECT_FALSE(controller->isSavingContact("b"));
  EXPECT_EQ(controller->cachedPage(kAll)->contacts[1].preference,
            (ContactPreference{.hidden = true}));
}

// Which contacts a favourites page holds depends on the preferences themselves. The answer below
// lacks "a", which became a favourite while it was loading, and patching flags on the listed
// contacts could not add it. The load fails instead, and the saved preference stays.
TEST_F(CloudContactsControllerTest, AFavouriteSavedWhileTheFavouritesPageLoadsFailsThatLoad) {
  auto loading = start(controller->fetchPage(kFavourites, std::nullopt));
  auto saved = start(controller->saveContactPreference(contactOf("a"), {.favorite = true}));
  client->contactSaves[0].complete();
  ASSERT_TRUE(saved.succeeded());
  client->pages[0].complete(pageOf({contactOf("b", {}, {.favorite = true})}));
  EXPECT_EQ(loading.error(), kChanged);
  EXPECT_FALSE(controller->cachedPage(kFavourites).has_value());
  EXPECT_EQ(controller->preferenceFor(contactOf("a")), (ContactPreference{.favorite = true}));
}

TEST_F(CloudContactsControllerTest,
       ASavedFavouritePatchesAllPagesDropsTheOthersAndReloadsShownOnes) {
  // Sets up a cached page plus three pagers: favourites, hidden, and an "all" list narrowed by a
  // search. The favourites pager alone is marked visible, and that decides which one reloads after
  // the save.
  cache(kAll, {contactOf("a"), contactOf("b")});
  auto favourites = loadedPager(kFavourites, {contactOf("b", {}, {.favorite = true})});
  auto hidden = loadedPager(kHidden, {});
  auto all = loadedPager(searchFor("x"), {contactOf("a")});
  favourites->setVisible(true);
  const auto sent = client->pages.size();

  auto saved = start(controller->saveContactPreference(contactOf("a"), {.favorite = true}));
  EXPECT_TRUE(controller->isSavingContact("a"));
  client->contactSaves[0].complete();
  ASSERT_TRUE(saved.succeeded());
  EXPECT_EQ(controller->overlayRevision(), 1);
  EXPECT_EQ(controller->cachedPage(kAll)->contacts[0].preference,
            (ContactPreference{.favorite = true}));
  // A preference change can add or remove entries in filtered lists, so their cached pages are
  // dropped, the hidden one too although just the favourite flag changed. Lists with the filter
  // all keep their entries and get the new flag written into them.
  EXPECT_FALSE(controller->cachedPage(kFavourites).has_value());
  EXPECT_FALSE(controller->cachedPage(kHidden).has_value());
  EXPECT_EQ(all->contacts()[0].preference, (ContactPreference{.favorite = true}));
  // The patched pager keeps its fetch time and stays fresh. The hidden pager is off screen, so it
  // loses its fetch time, which marks it stale without sending a request now.
  EXPECT_NE(all->fetchedAt(), std::nullopt);
  EXPECT_EQ(hidden->fetchedAt(), std::nullopt);
  // Only the favourites pager on screen reloads, forced.
  ASSERT_EQ(client->pages.size(), sent + 1);
  EXPECT_EQ(client->pages.back().query.filter, CloudContactFilter::favorites);
  client->pages.back().complete(
      pageOf({contactOf("a", {}, {.favorite = true}), contactOf("b", {}, {.favorite = true})}));
  EXPECT_EQ(idsOf(favourites->contacts()), QStringList({"a", "b"}));
}

TEST_F(CloudContactsControllerTest, AFailedSaveRaisesItsSentenceAndASecondSaveMeanwhileIsIgnored) {
  auto first = start(controller->saveContactPreference(contactOf("a"), {.favorite = true}));
  // One save per contact runs at a time. This second call asks for a different preference, yet it
  // succeeds at once without sending anything, so success here does not mean its value was stored.
  auto second = start(controller->saveContactPreference(contactOf("a"), {.hidden = true}));
  EXPECT_TRUE(second.succeeded());
  ASSERT_EQ(client->contactSaves.size(), 1u);
  client->contactSaves[0].failOtherwise("unexpected answer");
  EXPECT_EQ(first.error(), kGeneric);
  EXPECT_FALSE(controller->isSavingContact("a"));
  EXPECT_EQ(logged("cloud_contacts_controller.saveContactPreference"),
            QStringList({"error: Operation failed"}));

  auto third = start(controller->saveContactPreference(contactOf("a"), {.favorite = true}));
  client->contactSaves[1].fail("This account cannot access the requested cloud data.");
  EXPECT_EQ(third.error(), "This account cannot access the requested cloud data.");
  // Neither failed save touched the remembered preferences, so the revision is still 0. The saving
  // mark was cleared after the first failure, or the third call would have been ignored like the
  // second.
  EXPECT_EQ(controller->overlayRevision(), 0);
}

// ---- pagers --------------------------------------------------------------------------------

TEST_F(CloudContactsControllerTest, LoadMoreAppendsPagesWithoutRepeatedIdsAndStopsAtTheEnd) {
  auto pager = controller->acquirePager(kAll);
  EXPECT_TRUE(client->pages.empty()) << "acquiring loads nothing";
  auto first = start(pager->ensureFresh());
  EXPECT_TRUE(pager->loading());
  client->pages[0].complete(pageOf({contactOf("a"), contactOf("b"), contactOf("c")}, true));
  ASSERT_TRUE(first.done());
  EXPECT_TRUE(pager->loaded());
  EXPECT_FALSE(pager->loading());
  EXPECT_EQ(pager->fetchedAt(), clock.now());

  clock.advance(5s);
  auto second = start(pager->loadMore());
  ASSERT_EQ(client->pages.size(), 2u);
  // pageOf derives the cursor from the last contact, here "c" for both parts. The next request has
  // to carry the cursor of the page before it.
  EXPECT_EQ(client->pages[1].cursor, (CloudContactCursor{"c", "c"}));
  // "c" was already on the first page and "d" comes twice within this one. Both repeats are
  // dropped, so a, b, c followed by c, d, d, e gives a, b, c, d, e.
  client->pages[1].complete(
      pageOf({contactOf("c"), contactOf("d"), contactOf("d"), contactOf("e")}, false));
  EXPECT_EQ(idsOf(pager->contacts()), QStringList({"a", "b", "c", "d", "e"}));
  EXPECT_EQ(pager->pagesLoaded(), 2);
  EXPECT_FALSE(pager->hasMore());
  // A list is as old as its oldest page. If loading more renewed the time, scrolling on would keep
  // the top of the list from going stale.
  EXPECT_EQ(pager->fetchedAt(), clock.now() - 5s) << "kept from the first page";

  auto more = start(pager->loadMore());
  EXPECT_TRUE(more.done());
  EXPECT_EQ(client->pages.size(), 2u);
}

TEST_F(CloudContactsControllerTest, AnUnusableCursorFailsTheNextPageAndKeepsTheList) {
  struct Case {
    const char* name;
    CloudContactPage next;
  };
  // The first page ends with "b", so the request for the next page carries the cursor {b, b}. An
  // answer that claims more but hands back that same cursor would lead to the same request again
  // without end; one without a cursor leaves nowhere to go on from.
  CloudContactPage repeated = pageOf({contactOf("x")}, true);
  repeated.cursor = CloudContactCursor{"b", "b"};
  CloudContactPage without = pageOf({contactOf("x")}, true);
  without.cursor.reset();
  for (const Case& c : {Case{"repeats the cursor", repeated}, Case{"has none", without}}) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the search text, which gives each case its own pager and page key.
    // With a shared query the second case would start from the state left by the first.
    auto pager = loadedPager(searchFor(c.name), {contactOf("a"), contactOf("b")}, true);
    auto next = start(pager->loadMore());
    client->pages.back().complete(c.next);
    EXPECT_TRUE(next.done());
    EXPECT_EQ(pager->error(), "Could not load the next page. Please refresh.");
    // The contact "x" from the rejected page is not added: the page is refused as a whole and the
    // list stays at a and b. The failure is not marked as a failed refresh.
    EXPECT_EQ(idsOf(pager->contacts()), QStringList({"a", "b"}));
    EXPECT_FALSE(pager->loading());
    EXPECT_FALSE(pager->refreshFailed());
  }
  EXPECT_EQ(logged("cloud_contacts_controller._loadMore").size(), 2);
}

TEST_F(CloudContactsControllerTest, RefreshReloadsEveryLoadedPageAndRetryFollowsTheLastFailure) {
  auto pager = loadedPager(kAll, {contactOf("a"), contactOf("b")}, true);
  auto more = start(pager->loadMore());
  client->pages.back().complete(pageOf({contactOf("c")}, true));
  ASSERT_EQ(pager->pagesLoaded(), 2);
  clock.advance(10s);

  // Two pages were loaded, so the refresh fetches two, one after the other. The second request
  // uses the cursor of the newly fetched first page, {z, z}, and not the one from the old list.
  auto refreshing = start(pager->refresh());
  ASSERT_EQ(client->pages.size(), 3u);
  EXPECT_EQ(client->pages[2].cursor, std::nullopt);
  client->pages[2].complete(pageOf({contactOf("a"), contactOf("z")}, true));
  ASSERT_EQ(client->pages.size(), 4u);
  EXPECT_EQ(client->pages[3].cursor, (CloudContactCursor{"z", "z"}));
  // The old list stays until the last page is in, so a reader does not see it shrink during the
  // refresh. The new pages a, z and z, y then replace it as a, z, y, with the repeated "z"
  // dropped.
  EXPECT_EQ(idsOf(pager->contacts()), QStringList({"a", "b", "c"})) << "replaced at the end";
  client->pages[3].complete(pageOf({contactOf("z"), contactOf("y")}, false));
  EXPECT_TRUE(refreshing.done());
  EXPECT_EQ(idsOf(pager->contacts()), QStringList({"a", "z", "y"}));
  EXPECT_EQ(pager->pagesLoaded(), 2);
  EXPECT_FALSE(pager->hasMore());
  EXPECT_EQ(pager->fetchedAt(), clock.now());
  // Two fetches for the first loading and two for the refresh. The cached pages were just 10 s
  // old, so without forcing the refresh would have been served from the cache.
  EXPECT_EQ(controller->diagnostics().pageFetches, 4) << "refresh pages are forced";

  auto failing = start(pager->refresh());
  client->pages.back().fail("Could not connect. Check your connection and retry.");
  EXPECT_TRUE(failing.done());
  EXPECT_TRUE(pager->refreshFailed());
  EXPECT_EQ(pager->error(), "Could not connect. Check your connection and retry.");
  // A failed refresh leaves the previous list in place and sets both the error and refreshFailed.
  // Here retry repeats the refresh from the first page, and its success clears the two again.
  EXPECT_EQ(idsOf(pager->contacts()), QStringList({"a", "z", "y"}));
  EXPECT_EQ(logged("cloud_contacts_controller._refresh"), QStringList({"error: Operation failed"}));

  const auto sent = client->pages.size();
  auto retrying = start(pager->retry());
  ASSERT_EQ(client->pages.size(), sent + 1);
  EXPECT_EQ(client->pages.back().cursor, std::nullopt) << "a refresh starts from the top";
  client->pages.back().complete(pageOf({contactOf("a")}, false));
  EXPECT_FALSE(pager->refreshFailed());
  EXPECT_EQ(pager->error(), std::nullopt);
}

TEST_F(CloudContactsControllerTest, AForcedEnsureFreshWhileLoadingRunsOnceMoreAfterIt) {
  auto pager = controller->acquirePager(kAll);
  auto loading = start(pager->ensureFresh());
  // A forced call during a load cannot use that load's result, since it may be older than the
  // reason for forcing. It queues one refresh instead, and a second forced call finds it queued
  // already.
  auto forced = start(pager->ensureFresh(true));
  auto again = start(pager->ensureFresh(true));
  EXPECT_TRUE(pager->refreshQueued());
  ASSERT_EQ(client->pages.size(), 1u);
  client->pages[0].complete(pageOf({contactOf("a")}, true));
  // All three calls end with the first answer. The queued refresh starts then and runs on by
  // itself, so a finished ensureFresh(true) does not mean the forced data has arrived.
  EXPECT_TRUE(loading.done() && forced.done() && again.done());
  // One queued refresh, however often it was asked for.
  ASSERT_EQ(client->pages.size(), 2u);
  EXPECT_FALSE(pager->refreshQueued());
  EXPECT_EQ(client->pages[1].cursor, std::nullopt);
  client->pages[1].complete(pageOf({contactOf("b")}));
  EXPECT_EQ(client->pages.size(), 2u);
  EXPECT_EQ(idsOf(pager->contacts()), QStringList({"b"}));
}

TEST_F(CloudContactsControllerTest, ANewPagerShowsTheCachedFirstPageWhateverItsAge) {
  cache(kAll, {contactOf("a"), contactOf("b")}, true);
  // Four minutes is 240 s, past the 60 s limit of the page cache but under the 300 s that the
  // timed refresh allows. The same pager is thus fresh enough for the first call below and stale
  // for the second.
  clock.advance(4min);
  auto pager = controller->acquirePager(kAll);
  EXPECT_EQ(idsOf(pager->contacts()), QStringList({"a", "b"}));
  EXPECT_TRUE(pager->loaded());
  EXPECT_TRUE(pager->hasMore());
  EXPECT_EQ(pager->pagesLoaded(), 1);
  // The pager takes over the fetch time of the cached page, not the time it was acquired.
  // Otherwise an old page would count as new and would not be reloaded.
  EXPECT_EQ(pager->fetchedAt(), clock.now() - 4min);

  // The screen's timed refresh lets "all" lists stand for 300 s.
  auto lenient = start(controller->refreshVisible({pager}, false, false));
  // No metadata has been loaded yet, so refreshVisible asks for it first, and the count request
  // exists only once that is answered. Swapping these two lines would reach for a call that is not
  // there.
  client->metadataLoads.back().complete(metadataOf({}));
  client->countLoads.back().complete({2, 0});
  EXPECT_TRUE(lenient.done());
  EXPECT_EQ(client->pages.size(), 1u);
  // A resume, or ensureFresh itself, asks for 60 s.
  auto resumed = start(controller->refreshVisible({pager}, false, true));
  ASSERT_EQ(client->pages.size(), 2u);
  EXPECT_TRUE(pager->loading());
  client->pages[1].complete(pageOf({contactOf("c")}));
  EXPECT_TRUE(resumed.done());
  EXPECT_EQ(idsOf(pager->contacts()), QStringList({"c"}));
}

TEST_F(CloudContactsControllerTest, RefreshVisibleLoadsThePreferencesOfShownAndHiddenContacts) {
  loadAvailableMetadata();
  auto pager =
      loadedPager(kAll, {contactOf("a"), contactOf("b", {}, {.hidden = true}), contactOf("c")});
  // "b" is hidden and so not among the ids on screen, but its preference has to be refreshed as
  // well, or a change made elsewhere that shows it again would go unnoticed.
  pager->setVisibleIds({"c", "a"});
  auto refreshing = start(controller->refreshVisible({pager}, false, false));
  ASSERT_EQ(client->countLoads.size(), 1u);
  client->countLoads[0].complete({3, 0});
  // The page remembered all three a moment ago: nothing is stale yet.
  EXPECT_TRUE(client->preferenceLoads.empty());
  EXPECT_TRUE(refreshing.done());

  // After 61 s the metadata and the preferences are past their 60 s. Counts and the "all" list
  // stand for 300 s, so neither is requested here.
  clock.advance(61s);
  auto later = start(controller->refreshVisible({pager}, false, false));
  client->metadataLoads.back().complete(metadataOf({}));
  ASSERT_EQ(client->preferenceLoads.size(), 1u);
  QStringList asked = client->preferenceLoads[0].ids;
  EXPECT_EQ(asked.takeLast(), "b") << "the hidden ones after the shown ones";
  asked.sort();
  EXPECT_EQ(asked, QStringList({"a", "c"}));
  // The answer names "a" alone. An id that was asked for but is missing from the answer has no
  // preference, so "b" loses the hidden flag remembered from the page.
  client->preferenceLoads[0].complete({{"a", {.favorite = true}}});
  EXPECT_TRUE(later.done());
  EXPECT_EQ(controller->preferenceFor(contactOf("a")), (ContactPreference{.favorite = true}));
  EXPECT_EQ(controller->preferenceFor(contactOf("b")), kNoContactPreference)
      << "an id missing from the answer has no overlay";
}

TEST_F(CloudContactsControllerTest, AcquiringTwiceAndReleasingOnceKeepsThePagerForReuse) {
  auto pager = controller->acquirePager(kAll);
  EXPECT_EQ(controller->acquirePager(kAll), pager);
  EXPECT_EQ(controller->diagnostics().pagerReuses, 1);
  // Each acquire must be matched by one release. At zero the pager is kept, not disposed, so going
  // back to the same list finds its contacts and position in the pages again.
  EXPECT_EQ(controller->pagerRefs(kAll.key()), 2);
  controller->releasePager(pager);
  EXPECT_EQ(controller->pagerRefs(kAll.key()), 1);
  controller->releasePager(pager);
  EXPECT_EQ(controller->pagerRefs(kAll.key()), 0);
  EXPECT_FALSE(pager->disposed());
  EXPECT_EQ(controller->acquirePager(kAll), pager) << "a released pager is reused";

  // A pager the controller no longer holds is not counted down.
  controller->setSession(sessionOf("acc", "grace"));
  // The new pager has the same key as the old one, which the session change disposed. Releasing
  // the old one must compare the object and not just the key, or the count of the new one would
  // drop from 1 to 0 while it is in use.
  auto fresh = controller->acquirePager(kAll);
  controller->releasePager(pager);
  EXPECT_EQ(controller->pagerRefs(kAll.key()), 1);
  EXPECT_NE(fresh, pager);
}

TEST_F(CloudContactsControllerTest, TheNinthReleasedPagerDisposesTheLeastRecentlyAcquired) {
  auto held = controller->acquirePager(searchFor("held"));
  QList<std::shared_ptr<CloudContactPager>> released;
  // Eight released pagers is the limit, so p0 to p7 all survive this loop.
  for (int i = 0; i < 8; ++i) {
    auto pager = controller->acquirePager(searchFor(QStringLiteral("p%1").arg(i)));
    released.append(pager);
    controller->releasePager(pager);
  }
  for (const auto& pager : released) EXPECT_FALSE(pager->disposed());
  // Acquired again, p0 becomes the most recent: p1 is now the least recently acquired.
  controller->releasePager(controller->acquirePager(searchFor("p0")));
  auto ninth = controller->acquirePager(searchFor("p8"));
  controller->releasePager(ninth);
  EXPECT_TRUE(released[1]->disposed());
  EXPECT_FALSE(released[0]->disposed());
  EXPECT_FALSE(ninth->disposed());
  EXPECT_FALSE(held->disposed());
  EXPECT_EQ(controller->pagers().size(), 9) << "the held one and eight released";
}

TEST_F(CloudContactsControllerTest, ReleasedPagersHoldingMoreThanFifteenHundredLoseTheOldest) {
  // The search text carries a name and a number of contacts, so "first 800" loads a pager with 800
  // contacts in a single page.
  client->answerPage = [](const CloudContactQuery& query, const auto&) {
    const QStringList parts = query.searchText.split(u' ');
    return pageOf(contactsOf(parts[0], parts[1].toInt()));
  };
  auto loaded = [&](const QString& text) {
    auto pager = controller->acquirePager(searchFor(text));
    auto loading = start(pager->ensureFresh());
    EXPECT_TRUE(loading.done());
    return pager;
  };
  auto big = loaded("held 2000");
  auto first = loaded("first 800");
  auto second = loaded("second 701");
  controller->releasePager(first);
  EXPECT_FALSE(first->disposed());
  // 800 alone was within the limit of 1500; with 701 more the released pagers hold 1501. The least
  // recently acquired is disposed first, which leaves 701. The held 2000 are not counted.
  controller->releasePager(second);
  EXPECT_TRUE(first->disposed()) << "800 + 701 released contacts";
  EXPECT_FALSE(second->disposed());
  EXPECT_FALSE(big->disposed()) << "held pagers count towards nothing";

  auto alone = loaded("alone 1501");
  controller->releasePager(second);
  // The released pagers now hold 701 + 1501 = 2202. Dropping the older one leaves 1501, still one
  // above the limit, so the last one goes too although no other released pager remains.
  controller->releasePager(alone);
  EXPECT_TRUE(alone->disposed()) << "one released pager of more than 1500 goes as well";
  EXPECT_TRUE(second->disposed());
  EXPECT_EQ(controller->pagers(), QList<std::shared_ptr<CloudContactPager>>({big}));
}

TEST_F(CloudContactsControllerTest, RefreshMarksEverythingStaleAndReloadsMetadataThenCounts) {
  loadAvailableMetadata();
  cache(kAll, {contactOf("a")});
  auto pager = controller->acquirePager(kAll);
  const auto directory = controller->directoryGeneration();
  const auto revision = controller->cacheRevision();
  int notified = 0;
  QObject::connect(controller.get(), &CloudContactsController::changed, [&] { ++notified; });

  // Refreshing marks pages and pagers stale but does not empty them: the cached page is still
  // there and the pager is still the one handed out for the query, just without a fetch time.
  auto refreshing = start(controller->refresh());
  EXPECT_EQ(controller->directoryGeneration(), directory + 1);
  EXPECT_EQ(controller->cacheRevision(), revision + 1);
  EXPECT_GE(notified, 1);
  EXPECT_FALSE(controller->pageIsFresh(kAll));
  EXPECT_TRUE(controller->cachedPage(kAll).has_value());
  EXPECT_EQ(pager->fetchedAt(), std::nullopt);
  EXPECT_EQ(controller->acquirePager(searchFor("")), pager);
  // The metadata loaded at the start is still fresh, so a second request shows that the refresh is
  // forced. Counts wait for its answer, as they depend on available metadata.
  ASSERT_EQ(client->metadataLoads.size(), 2u) << "forced";
  EXPECT_TRUE(client->countLoads.empty());
  client->metadataLoads[1].complete(metadataOf({}));
  ASSERT_EQ(client->countLoads.size(), 1u) << "forced";
  client->countLoads[0].complete({7, 2});
  EXPECT_TRUE(refreshing.done());
  EXPECT_EQ(controller->counts(), (CloudContactCounts{7, 2}));

  controller->setSession(std::nullopt);
  auto signedOut = start(controller->refresh());
  EXPECT_TRUE(signedOut.done());
  EXPECT_EQ(client->metadataLoads.size(), 2u);
}

// ---- contact preferences ---------------------------------------------------------------------

TEST_F(CloudContactsControllerTest, AStalePreferenceLoadDoesNotOverwriteASave) {
  // The load is sent before the save and answered after it, so its value for "a" is older than the
  // saved one. Staleness is judged per contact: "a" keeps the save while "b" from the same answer
  // is accepted.
  auto loading = start(controller->loadContactPreferences({"a", "b"}));
  auto saved = start(controller->saveContactPreference(contactOf("a"), {.favorite = true}));
  client->contactSaves[0].complete();
  client->preferenceLoads[0].complete({{"a", {}}, {"b", {.hidden = true}}});
  EXPECT_TRUE(loading.done());
  EXPECT_EQ(controller->preferenceFor(contactOf("a")), (ContactPreference{.favorite = true}));
  EXPECT_EQ(controller->preferenceFor(contactOf("b")), (ContactPreference{.hidden = true}));
}

TEST_F(CloudContactsControllerTest, PreferenceLoadsAreSharedPerIdAndFreshForSixtySeconds) {
  // The repeated "a" is sent once. The second call finds "b" on its way in the first request, so
  // it asks for "c" alone and waits for both, which is why it is not done when just "c" has been
  // answered.
  auto first = start(controller->loadContactPreferences({"a", "b", "a"}));
  auto second = start(controller->loadContactPreferences({"b", "c"}));
  ASSERT_EQ(client->preferenceLoads.size(), 2u);
  EXPECT_EQ(client->preferenceLoads[0].ids, QStringList({"a", "b"}));
  EXPECT_EQ(client->preferenceLoads[1].ids, QStringList({"c"}));
  EXPECT_EQ(controller->diagnostics().preferenceLoads, 2);
  client->preferenceLoads[1].complete({});
  EXPECT_TRUE(first.done() == false && second.done() == false) << "b is still loading";
  client->preferenceLoads[0].complete({});
  EXPECT_TRUE(first.done() && second.done());

  // Both answers were empty, yet "a" and "c" count as known for 60 s. Without that, contacts that
  // have no preference would be asked for again on each call.
  clock.advance(59s);
  auto fresh = start(controller->loadContactPreferences({"a", "c"}));
  EXPECT_TRUE(fresh.done());
  EXPECT_EQ(client->preferenceLoads.size(), 2u);
  clock.advance(1s);
  auto stale = start(controller->loadContactPreferences({"a"}));
  EXPECT_EQ(client->preferenceLoads.size(), 3u);
}

TEST_F(CloudContactsControllerTest, AFailedPreferenceLoadKeepsWhatWasKnownAndSaysSo) {
  auto known = start(controller->loadContactPreferences({"a"}));
  client->preferenceLoads[0].complete({{"a", {.favorite = true}}});
  clock.advance(2min);
  auto failing = start(controller->loadContactPreferences({"a"}));
  client->preferenceLoads[1].fail("Could not connect. Check your connection and retry.");
  // A caller that awaits a load cannot tell from the result that it failed; it has to read the
  // error property. The preference known before stays in place.
  EXPECT_TRUE(failing.succeeded()) << "loads never raise";
  EXPECT_EQ(controller->contactPreferencesError(),
            "Could not sync contact preferences. Showing the last available settings.");
  EXPECT_EQ(controller->preferenceFor(contactOf("a")), (ContactPreference{.favorite = true}));
  EXPECT_EQ(logged("cloud_contacts_controller.loadContactPreferences"),
            QStringList({"warning: Operation failed"}));

  // The clock has not moved since the failure, but the request is sent again: a failed load does
  // not renew the load time. The next good answer clears the error.
  auto recovered = start(controller->loadContactPreferences({"a"}));
  client->preferenceLoads[2].complete({});
  EXPECT_EQ(controller->contactPreferencesError(), std::nullopt);
}

TEST_F(CloudContactsControllerTest,
       The1501stRememberedPreferenceEvictsTheOldestButASaveKeepsItsStamp) {
  // Order matters here. "saving" is remembered first and "saved" second, so they are evicted in
  // that order, and the save of "saving" is left open across both evictions.
  auto first = start(controller->loadContactPreferences({"saving"}));
  client->preferenceLoads[0].complete({});
  auto saved = start(controller->saveContactPreference(contactOf("saved"), {.favorite = true}));
  client->contactSaves[0].complete();
  auto saving = start(controller->saveContactPreference(contactOf("saving"), {.hidden = true}));
  ASSERT_TRUE(controller->hasPreferenceStamp("saved"));

  QStringList many;
  // 2 remembered entries and 1499 new ones make 1501, one over the limit, so "saving" as the
  // oldest is evicted. Its stamp remains because the running save still needs it.
  for (int i = 0; i < 1499; ++i) many.append(QStringLiteral("m%1").arg(i));
  auto filling = start(controller->loadContactPreferences(many));
  client->preferenceLoads[1].complete({});
  EXPECT_EQ(controller->rememberedPreferenceCount(), 1500u);
  EXPECT_TRUE(controller->hasPreferenceStamp("saving")) << "evicted, but its save still runs";

  // This is again one too many, and "saved" is now the oldest. No save of it is running, so its
  // stamp goes along with its value.
  auto one = start(controller->loadContactPreferences({"last"}));
  client->preferenceLoads[2].complete({});
  EXPECT_EQ(controller->rememberedPreferenceCount(), 1500u);
  EXPECT_FALSE(controller->hasPreferenceStamp("saved"));
  EXPECT_EQ(controller->preferenceFor(contactOf("saved")), kNoContactPreference);
  // The save finishes although its entry was evicted meanwhile, and the saved value is remembered
  // again.
  client->contactSaves[1].complete();
  EXPECT_EQ(controller->preferenceFor(contactOf("saving")), (ContactPreference{.hidden = true}));
}

// ---- company-directory preferences -----------------------------------------------------------

TEST_F(CloudContactsControllerTest, AToggleWithoutLoadedPreferencesIsRefused) {
  // A toggle flips one flag and sends both, so it needs the current values first. Nothing is
  // loaded yet, so it loads them. When that fails it must refuse, since guessing the other flag
  // could overwrite a stored one.
  auto toggle =
      start(controller->toggleCompanyPreference("u-grace", ContactPreferenceField::favorite));
  // This call names the other field of the same contact. The saving mark is held per contact and
  // not per field, so the call is ignored, and it succeeds without having an effect.
  auto again =
      start(controller->toggleCompanyPreference("u-grace", ContactPreferenceField::hidden));
  EXPECT_TRUE(again.succeeded()) << "ignored while the first runs";
  ASSERT_EQ(client->companyLoads.size(), 1u);
  EXPECT_TRUE(controller->companyPreferencesLoading());
  client->companyLoads[0].fail("Could not connect. Check your connection and retry.");
  EXPECT_EQ(toggle.error(),
            "Could not load your contact preferences. Please retry before changing them.");
  EXPECT_TRUE(client->companySaves.empty());
  EXPECT_TRUE(controller->companyPreferences().isEmpty());
  EXPECT_EQ(controller->companyPreferencesError(),
            "Could not sync contact preferences. Showing the last available settings.");
  // The mark has to be cleared on failure as well, or further toggles of this contact would be
  // ignored. The prefix keeps company entries apart from cloud contacts with the same id.
  EXPECT_FALSE(controller->saving().contains("company:u-grace"));
  EXPECT_EQ(logged("cloud_contacts_controller.toggleCompanyPreference"),
            QStringList({"error: Operation failed"}));
}

TEST_F(CloudContactsControllerTest, AToggleFlipsOneFieldAndSavesIt) {
  auto loading = start(controller->loadCompanyPreferences());
  client->companyLoads[0].complete({{"u-grace", {.favorite = true, .hidden = false}}});
  ASSERT_TRUE(loading.done());
  EXPECT_EQ(controller->diagnostics().companyPreferenceLoads, 1);

  auto toggle =
      start(controller->toggleCompanyPreference("u-grace", ContactPreferenceField::hidden));
  EXPECT_EQ(client->companyLoads.size(), 1u) << "fresh: no reload";
  ASSERT_EQ(client->companySaves.size(), 1u);
  // Starting from favourite true and hidden false, flipping hidden gives {true, true}. The
  // favourite flag is carried along unchanged.
  EXPECT_EQ(client->companySaves[0].preference, (ContactPreference{true, true}));
  client->companySaves[0].complete();
  EXPECT_TRUE(toggle.succeeded());
  EXPECT_EQ(controller->companyPreference("u-grace"), (ContactPreference{true, true}));
  EXPECT_EQ(controller->companyPreference("u-other"), kNoContactPreference);
  // The load raised the revision once and the finished save once more.
  EXPECT_EQ(controller->companyPreferenceRevision(), 2);

  auto failing =
      start(controller->toggleCompanyPreference("u-ada", ContactPreferenceField::favorite));
  // Toggles replace an unexpected error with their own sentence instead of the generic one used
  // for contact and group saves. The stored preference stays as it was.
  client->companySaves[1].failOtherwise("decoding");
  EXPECT_EQ(failing.error(), "Could not save your contact preference. Please retry.");
  EXPECT_EQ(controller->companyPreference("u-ada"), kNoContactPreference);
}

TEST_F(CloudContactsControllerTest, ACompanyLoadThatOverlapsAToggleIsDropped) {
  auto loading = start(controller->loadCompanyPreferences());
  client->companyLoads[0].complete({});
  clock.advance(10s);
  auto toggle =
      start(controller->toggleCompanyPreference("u-grace", ContactPreferenceField::favorite));
  // The reload is sent while the save is open, so its answer may not include the toggle. It
  // arrives last with no favourite set, and accepting it would undo the toggle on screen.
  auto reload = start(controller->loadCompanyPreferences(true));
  ASSERT_EQ(client->companyLoads.size(), 2u);
  client->companySaves[0].complete();
  client->companyLoads[1].complete({{"u-grace", {}}});
  EXPECT_TRUE(reload.done());
  EXPECT_EQ(controller->companyPreference("u-grace"), (ContactPreference{.favorite = true}));
  // The load time stayed: a call after 60 s from the first load reloads.
  clock.advance(50s);
  auto later = start(controller->loadCompanyPreferences());
  EXPECT_EQ(client->companyLoads.size(), 3u);

  // With an unconfigured client even a forced load ends without a request. The one still open is
  // answered first so that the next call cannot simply join it.
  client->isConfigured = false;
  client->companyLoads[2].complete({});
  auto unconfigured = start(controller->loadCompanyPreferences(true));
  EXPECT_TRUE(unconfigured.done());
  EXPECT_EQ(client->companyLoads.size(), 3u);
}

// ---- groups and metadata ---------------------------------------------------------------------

TEST_F(CloudContactsControllerTest,
       MetadataLoadsAreSharedFreshForSixtySecondsAndRetriedAfterFailure) {
  auto first = start(controller->loadMetadata());
  auto second = start(controller->loadMetadata());
  ASSERT_EQ(client->metadataLoads.size(), 1u);
  EXPECT_TRUE(controller->metadataLoading());
  client->metadataLoads[0].complete(metadataOf({{"g", "G", "", 1}}));
  EXPECT_TRUE(first.done() && second.done());
  EXPECT_FALSE(controller->metadataLoading());
  EXPECT_TRUE(controller->metadataAvailable());
  EXPECT_EQ(controller->diagnostics().metadataLoads, 1);

  clock.advance(30s);
  auto hit = start(controller->loadMetadata());
  EXPECT_TRUE(hit.done());
  EXPECT_EQ(client->metadataLoads.size(), 1u);
  EXPECT_EQ(controller->diagnostics().metadataCacheHits, 1);

  // Forced at an age of 30 s, while the metadata is still fresh. The failure sets the error but
  // leaves the earlier metadata usable.
  auto forced = start(controller->loadMetadata(true));
  client->metadataLoads[1].failOtherwise("values is not a list");
  EXPECT_TRUE(forced.succeeded()) << "loads never raise";
  EXPECT_EQ(controller->metadataError(), kGeneric);
  EXPECT_TRUE(controller->metadataAvailable()) << "the old metadata stays";
  EXPECT_EQ(logged("cloud_contacts_controller.loadMetadata"),
            QStringList({"error: Operation failed"}));
  // The kept metadata is 30 s old and would count as fresh, so the request shows that a standing
  // error overrides freshness.
  auto retried = start(controller->loadMetadata());
  EXPECT_EQ(client->metadataLoads.size(), 3u) << "a failure is retried at once";
  // An answer saying that the directory is unavailable is a successful load: it clears the error,
  // yet it also replaces the earlier metadata, so metadataAvailable turns false.
  client->metadataLoads[2].complete(CloudDirectoryMetadata::unavailable());
  EXPECT_EQ(controller->metadataError(), std::nullopt);
  EXPECT_FALSE(controller->metadataAvailable());

  controller->setSession(std::nullopt);
  auto signedOut = start(controller->loadMetadata());
  EXPECT_EQ(controller->metadataError(), "Sign in to access cloud contacts.");
  EXPECT_EQ(client->metadataLoads.size(), 3u);
}

TEST_F(CloudContactsControllerTest, AGroupSavedDuringAMetadataLoadKeepsTheLocalMap) {
  // A group without a stored preference is shown but collapsed, the same value as
  // GroupPreference{}.
  EXPECT_EQ(controller->groupPreference("g"),
            (GroupPreference{.hidden = false, .collapsed = true}));
  auto loading = start(controller->loadMetadata());
  auto saving = start(controller->saveGroupPreference("g", {.hidden = true, .collapsed = false}));
  EXPECT_TRUE(controller->isSavingGroup("g"));
  client->groupSaves[0].complete();
  EXPECT_TRUE(saving.succeeded());
  EXPECT_EQ(controller->groupPreferenceRevision(), 1);
  // This answer was requested before the save and lacks "g". The preference map is taken or
  // refused as a whole, unlike contact preferences, so "h" is not taken over either and keeps the
  // default.
  client->metadataLoads[0].complete(metadataOf({{"g", "G", "", 1}}, {{"h", {true, true}}}));
  EXPECT_EQ(controller->groupPreference("g"), (GroupPreference{true, false}));
  EXPECT_EQ(controller->groupPreference("h"), GroupPreference{});

  auto reload = start(controller->loadMetadata(true));
  // No save overlaps this load, so its map replaces the local one entirely. "g" is not in it and
  // falls back to the default.
  client->metadataLoads[1].complete(metadataOf({{"g", "G", "", 1}}, {{"h", {true, true}}}));
  EXPECT_EQ(controller->groupPreference("g"), GroupPreference{});
  EXPECT_EQ(controller->groupPreference("h"), (GroupPreference{true, true}));

  auto failing = start(controller->saveGroupPreference("g", {}));
  client->groupSaves[1].failOtherwise("broken");
  EXPECT_EQ(failing.error(), kGeneric);
  EXPECT_FALSE(controller->isSavingGroup("g"));
}

TEST_F(CloudContactsControllerTest, VisibleInGroupsFollowsTheKnownGroupsPreferences) {
  struct Case {
    const char* name;
    QStringList groups;
    bool visible;
  };
  // A contact is hidden when it has at least one known group and all its known groups are hidden.
  // Unknown groups are skipped, so hidden plus gone counts as hidden, while gone plus other leaves
  // no known group and the contact stays visible.
  const Case cases[] = {
      {"no group", {}, true},
      {"one shown group", {"shown"}, true},
      {"one hidden group", {"hidden"}, false},
      {"a hidden and a shown group", {"hidden", "shown"}, true},
      {"groups the metadata does not know", {"gone", "other"}, true},
      {"a hidden group and an unknown one", {"hidden", "gone"}, false},
      {"the ungrouped pseudo group takes no part", {"__ungrouped__", "hidden"}, false},
      {"the ungrouped pseudo group alone", {"__ungrouped__"}, true},
  };
  // Until metadata is loaded no group is known, so every case is visible, those expected to be
  // hidden later included.
  for (const Case& c : cases) {
    EXPECT_TRUE(controller->visibleInGroups(contactOf("x", c.groups))) << "no metadata: " << c.name;
  }
  // The pseudo group is listed here and marked hidden on purpose. A contact that has just this
  // group must still be visible, which shows that it is skipped and not merely unknown.
  loadAvailableMetadata(
      {{"hidden", "H", "", 1}, {"shown", "S", "", 1}, {"__ungrouped__", "", "", 0}},
      {{"hidden", {true, true}}, {"__ungrouped__", {true, true}}});
  for (const Case& c : cases) {
    EXPECT_EQ(controller->visibleInGroups(contactOf("x", c.groups)), c.visible) << c.name;
  }
}

// ---- counts and lookups ------------------------------------------------------------------------

TEST_F(CloudContactsControllerTest, CountsNeedAvailableMetadataAndKeepForThreeHundredSeconds) {
  // Without metadata, or with metadata that says unavailable, loading counts ends quietly and
  // sends nothing, even when forced.
  auto early = start(controller->loadCounts());
  EXPECT_TRUE(early.done());
  auto unavailable = start(controller->loadMetadata());
  client->metadataLoads[0].complete(CloudDirectoryMetadata::unavailable());
  auto stillNothing = start(controller->loadCounts(true));
  EXPECT_TRUE(client->countLoads.empty());

  loadAvailableMetadata();
  auto first = start(controller->loadCounts());
  auto joined = start(controller->loadCounts());
  ASSERT_EQ(client->countLoads.size(), 1u);
  client->countLoads[0].complete({12, 3});
  EXPECT_TRUE(first.done() && joined.done());
  EXPECT_EQ(controller->counts(), (CloudContactCounts{12, 3}));

  // Counts are fresh while younger than 300 s: a hit at 299 s and a new request at exactly 300 s.
  clock.advance(299s);
  auto hit = start(controller->loadCounts());
  EXPECT_EQ(client->countLoads.size(), 1u);
  EXPECT_EQ(controller->diagnostics().countCacheHits, 1);
  clock.advance(1s);
  auto stale = start(controller->loadCounts());
  ASSERT_EQ(client->countLoads.size(), 2u);
  // The client's sentence is replaced by the controller's own, and the failure goes to countsError
  // rather than to the caller. The counts from before stay on show.
  client->countLoads[1].fail("Could not count cloud contacts.");
  EXPECT_TRUE(stale.succeeded());
  EXPECT_EQ(controller->countsError(), "Could not refresh contact counts.");
  EXPECT_EQ(controller->counts(), (CloudContactCounts{12, 3}));
  EXPECT_EQ(logged("cloud_contacts_controller.loadCounts"),
            QStringList({"warning: Operation failed"}));
}

TEST_F(CloudContactsControllerTest, ALookupIsEmptySignedOutOrAfterASessionChange) {
  auto found = start(controller->lookupNumber("+442071234567"));
  ASSERT_EQ(client->lookups.size(), 1u);
  EXPECT_EQ(client->lookups[0].number, "+442071234567");
  client->lookups[0].complete({contactOf("c-babbage")});
  EXPECT_EQ(idsOf(found.value()), QStringList({"c-babbage"}));
  EXPECT_EQ(controller->diagnostics().numberLookups, 1);

  // A session change turns the answer into an empty list and not into an error, unlike a page
  // load, which fails. The contact found belongs to the previous session and must not be returned.
  auto changed = start(controller->lookupNumber("2001"));
  controller->setSession(sessionOf("acc", "grace"));
  client->lookups[1].complete({contactOf("c-darwin")});
  EXPECT_TRUE(changed.value().isEmpty());

  // A real failure is passed to the caller, so an empty result and a failed lookup can be told
  // apart. Signed out, the result is empty again and no request is sent.
  auto failing = start(controller->lookupNumber("2001"));
  client->lookups[2].fail("Could not connect. Check your connection and retry.");
  EXPECT_EQ(failing.error(), "Could not connect. Check your connection and retry.");

  controller->setSession(std::nullopt);
  auto signedOut = start(controller->lookupNumber("2001"));
  EXPECT_TRUE(signedOut.value().isEmpty());
  EXPECT_EQ(client->lookups.size(), 3u);
}

// ---- lifetimes (also run under AddressSanitizer) ---------------------------------------------

TEST_F(CloudContactsControllerTest, APagerReleasedTrimmedAndDestroyedWhileItsFetchRunsEndsQuietly) {
  auto pager = controller->acquirePager(kAll);
  auto loading = start(pager->ensureFresh());
  // Called while the first page is loading, so it does not send a request of its own. It has to
  // finish as well when the pager is gone.
  auto waiting = start(pager->loadMore());
  controller->releasePager(pager);
  // The pager is released first and eight more follow, which makes nine. It is the least recently
  // acquired, so it is disposed while its fetch is still running.
  for (int i = 0; i < 8; ++i) {
    controller->releasePager(controller->acquirePager(searchFor(QStringLiteral("p%1").arg(i))));
  }
  EXPECT_TRUE(pager->disposed());
  std::weak_ptr<CloudContactPager> gone = pager;
  // This was the last owner: the expired weak pointer shows that neither the controller nor the
  // running load keeps the pager alive. The answer below arrives after its destruction and must
  // not touch it.
  pager.reset();
  EXPECT_TRUE(gone.expired());
  client->pages[0].complete(pageOf({contactOf("a")}, true));
  EXPECT_TRUE(loading.done() && waiting.done());
  // The controller and the session are unchanged, so the page is cached for the next pager
  // although the one that asked for it no longer exists.
  EXPECT_TRUE(controller->cachedPage(kAll).has_value()) << "the page itself is still good";
}

TEST_F(CloudContactsControllerTest, AControllerDisposedAndDestroyedWithLoadsInFlightEndsQuietly) {
  loadAvailableMetadata();
  auto loadedCompany = start(controller->loadCompanyPreferences());
  client->companyLoads[0].complete({});
  // Moves past the 60 s limits so that metadata and company preferences are stale. The calls below
  // then have work to do and are open when the controller goes away.
  clock.advance(2min);
  auto pager = controller->acquirePager(kFavourites);
  auto paging = start(pager->ensureFresh());
  auto fetching = start(controller->fetchPage(kAll, std::nullopt));
  auto metadata = start(controller->loadMetadata(true));
  auto counts = start(controller->loadCounts(true));
  auto company = start(controller->loadCompanyPreferences(true));
  auto preferences = start(controller->loadContactPreferences({"a"}));
  auto saving = start(controller->saveContactPreference(contactOf("a"), {.favorite = true}));
  auto group = start(controller->saveGroupPreference("g", {}));
  auto toggle = start(controller->toggleCompanyPreference("u", ContactPreferenceField::favorite));
  auto lookup = start(controller->lookupNumber("2001"));
  auto refreshing = start(controller->refreshVisible({pager}, false, false));

  // Disposing and destroying are separate steps, and the answers come after both. Each operation
  // resumed by an answer must notice that the controller is gone before it uses any of its state.
  controller->dispose();
  EXPECT_EQ(client->disposals, 1);
  EXPECT_TRUE(pager->disposed());
  controller.reset();

  // Loops are used where a list may hold several calls or none, as a toggle may still be waiting
  // for the company load. Metadata and company preferences also have calls answered earlier, so
  // there just the last one is completed.
  for (auto& call : client->pages) call.complete(pageOf({contactOf("a")}));
  client->metadataLoads.back().complete(metadataOf({}));
  for (auto& call : client->countLoads) call.complete({1, 1});
  client->companyLoads.back().complete({});
  for (auto& call : client->preferenceLoads) call.complete({});
  for (auto& call : client->contactSaves) call.complete();
  for (auto& call : client->groupSaves) call.complete();
  for (auto& call : client->companySaves) call.complete();
  for (auto& call : client->lookups) call.complete({contactOf("c")});
  // After disposal a page load reports the same error as after a session change, and a lookup
  // gives an empty list. The others are checked for having ended at all, since a caller left
  // waiting would hang.
  EXPECT_EQ(fetching.error(), kChanged);
  EXPECT_TRUE(lookup.value().isEmpty());
  for (bool done :
       {paging.done(), metadata.done(), counts.done(), company.done(), preferences.done(),
        saving.done(), group.done(), toggle.done(), refreshing.done()}) {
    EXPECT_TRUE(done);
  }
}

}  // namespace
}  // namespace quillmarsh
