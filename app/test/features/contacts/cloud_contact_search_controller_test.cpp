/*
 * Checks the cloud search from typed text to the contacts shown. A text is normalised, waits 250
 * ms, makes sure of the directory's metadata and then asks for the first page; a cached page can
 * show before that or replace the request. The fixture's clock drives the delay, and the fake
 * client keeps metadata loads, pages and group saves until a test answers them. Where
 * `answerMetadata` is set, the metadata answers itself and just the page is left to the test. Page
 * indexes include the requests made by cache().
 */
#include "features/contacts/application/cloud_contact_search_controller.h"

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

// The one sentence for a failed search, whatever the client reported.
const QString kUnavailable = "Cloud search unavailable. Please retry.";

// The same query the search itself sends: no group, all contacts. A page cached under it is
// therefore found by a search for that text.
CloudContactQuery searchQueryFor(const QString& text) {
  return {.groupId = {}, .searchText = text, .filter = CloudContactFilter::all};
}

class CloudContactSearchControllerTest : public testing::CloudContactsFixture {
 protected:
  void SetUp() override {
    CloudContactsFixture::SetUp();
    search = std::make_unique<CloudContactSearchController>(controller.get());
  }
  // The search holds a plain pointer to the controller, so it goes first.
  void beforeTearDown() override { search.reset(); }

  // Forced, so a request is sent even when the metadata is still fresh; back() is then the request
  // just made.
  void loadMetadata(CloudDirectoryMetadata metadata) {
    auto loading = start(controller->loadMetadata(true));
    client->metadataLoads.back().complete(std::move(metadata));
    ASSERT_TRUE(loading.done());
  }
  // Loads the first page, without a cursor, past the search itself, so that a later search finds
  // it in the controller's cache.
  void cache(const QString& text, QList<CloudContact> contacts) {
    auto fetched = start(controller->fetchPage(searchQueryFor(text), std::nullopt, true));
    client->pages.back().complete(pageOf(std::move(contacts)));
    ASSERT_TRUE(fetched.succeeded());
  }

  std::unique_ptr<CloudContactSearchController> search;
};

// A text of one character is below the minimum. One second is well past the delay, so a request
// merely held back would have shown.
TEST_F(CloudContactSearchControllerTest, OneCharacterShowsNothingAndSendsNothing) {
  search->search("a");
  EXPECT_FALSE(search->enabled());
  EXPECT_FALSE(search->loading());
  clock.advance(1s);
  EXPECT_TRUE(client->pages.empty());
  EXPECT_TRUE(client->metadataLoads.empty());
  EXPECT_TRUE(search->complete());
}

TEST_F(CloudContactSearchControllerTest,
       FastTypingSendsOneRequestForTheLastText250msAfterItsChange) {
  client->answerMetadata = metadataOf({});
  // The texts change at 0, 100 and 200 ms, and the loop ends at 300 ms. 149 ms more make 449,
  // which is 249 after the last change; the next millisecond completes the 250.
  for (const char* text : {"ad", "ada", "ada L"}) {
    search->search(text);
    EXPECT_TRUE(search->loading()) << text;
    clock.advance(100ms);
  }
  clock.advance(149ms);
  EXPECT_TRUE(client->pages.empty());
  EXPECT_TRUE(client->metadataLoads.empty());
  clock.advance(1ms);
  ASSERT_EQ(client->pages.size(), 1u);
  EXPECT_EQ(client->pages[0].query.searchText, "ada l");
  EXPECT_EQ(client->pages[0].query.filter, CloudContactFilter::all);
  EXPECT_EQ(client->pages[0].cursor, std::nullopt);
  EXPECT_EQ(client->metadataLoads.size(), 1u) << "awaited first: the metadata was missing";
  EXPECT_TRUE(search->loading());
  client->pages[0].complete(pageOf({contactOf("c-ada")}));
  EXPECT_FALSE(search->loading());
  EXPECT_EQ(idsOf(search->contacts()), QStringList({"c-ada"}));
  EXPECT_TRUE(search->complete());
}

TEST_F(CloudContactSearchControllerTest, TheSameTextInAnotherCaseOrSpacingChangesNothing) {
  client->answerMetadata = metadataOf({});
  search->search("Ada  Lo");
  clock.advance(250ms);
  client->pages[0].complete(pageOf({contactOf("c-ada")}));
  int notified = 0;
  // Connected after the first search, so just the signals of the second are counted. Both texts
  // normalise to "ada lo".
  QObject::connect(search.get(), &CloudContactSearchController::changed, [&] { ++notified; });
  search->search("  ada lo ");
  EXPECT_EQ(notified, 0);
  clock.advance(1s);
  EXPECT_EQ(client->pages.size(), 1u);
  EXPECT_EQ(search->query(), "ada lo");
}

TEST_F(CloudContactSearchControllerTest,
       AFreshCachedPageWithAvailableMetadataAnswersWithoutARequest) {
  loadMetadata(metadataOf({}));
  cache("ada", {contactOf("c-ada")});
  clock.advance(20s);
  // Filling the cache may have counted hits of its own, so the test looks at the increase.
  const auto hits = controller->diagnostics().pageCacheHits;
  search->search("Ada");
  EXPECT_FALSE(search->loading());
  EXPECT_EQ(idsOf(search->contacts()), QStringList({"c-ada"}));
  EXPECT_EQ(controller->diagnostics().pageCacheHits, hits + 1);
  EXPECT_EQ(controller->diagnostics().metadataCacheHits, 1) << "an unforced metadata load";
  // Lets the delay pass as well: the answer from the cache must not be followed by a late request.
  // The one page and the one metadata load are those of the preparation.
  clock.advance(1s);
  EXPECT_EQ(client->pages.size(), 1u);
  EXPECT_EQ(client->metadataLoads.size(), 1u);
}

TEST_F(CloudContactSearchControllerTest, AStaleCachedPageShowsAtOnceWhileTheLoadRuns) {
  loadMetadata(metadataOf({}));
  cache("ada", {contactOf("c-old")});
  // After two minutes both the page and the metadata are stale, so both are loaded again.
  clock.advance(2min);
  search->search("ada");
  EXPECT_TRUE(search->loading());
  EXPECT_EQ(idsOf(search->contacts()), QStringList({"c-old"}));
  clock.advance(250ms);
  // The metadata was available: its reload is started, not awaited.
  ASSERT_EQ(client->pages.size(), 2u);
  EXPECT_EQ(client->metadataLoads.size(), 2u);
  client->pages[1].complete(pageOf({contactOf("c-new")}));
  EXPECT_EQ(idsOf(search->contacts()), QStringList({"c-new"}));
}

TEST_F(CloudContactSearchControllerTest, AnyFailureShowsOneSentenceAndRetryRerunsForced) {
  // The load itself succeeds but reports the directory as unavailable, so the search fails before
  // it asks for a page.
  loadMetadata(CloudDirectoryMetadata::unavailable());
  search->search("ada");
  clock.advance(250ms);
  // The metadata is fresh: an unforced search does not reload it.
  EXPECT_EQ(client->metadataLoads.size(), 1u);
  EXPECT_EQ(search->error(), kUnavailable);
  EXPECT_FALSE(search->loading());
  EXPECT_FALSE(search->complete());
  EXPECT_TRUE(client->pages.empty());
  EXPECT_EQ(logged("cloud_contact_search_controller._load"),
            QStringList({"warning: Operation failed"}));

  // Retry clears the error at once and waits the 250 ms again. Being forced, it reloads the
  // metadata although that is still fresh, and back() is this new load.
  search->retry();
  EXPECT_EQ(search->error(), std::nullopt);
  clock.advance(250ms);
  client->metadataLoads.back().complete(metadataOf({}));
  ASSERT_EQ(client->pages.size(), 1u);
  // Now the metadata is good and the page fails; the message of the client is replaced by the same
  // sentence.
  client->pages[0].fail("This account cannot access the requested cloud data.");
  EXPECT_EQ(search->error(), kUnavailable) << "the dialer sees only the one sentence";

  search->retry();
  clock.advance(250ms);
  ASSERT_EQ(client->pages.size(), 2u);
  client->pages[1].complete(pageOf({contactOf("c-ada")}));
  EXPECT_EQ(search->error(), std::nullopt);
  EXPECT_EQ(idsOf(search->contacts()), QStringList({"c-ada"}));
}

TEST_F(CloudContactSearchControllerTest, AtMostFourShowAndAHiddenGroupsMatchIsLeftOut) {
  loadMetadata(
      metadataOf({{"hidden", "H", "", 1}, {"shown", "S", "", 1}}, {{"hidden", {true, true}}}));
  search->search("smith");
  clock.advance(250ms);
  // Five matches for four places: s4 is left out and hasMore() reports it.
  client->pages[0].complete(pageOf(contactsOf("s", 5)));
  EXPECT_EQ(idsOf(search->contacts()), QStringList({"s0", "s1", "s2", "s3"}));
  EXPECT_TRUE(search->hasMore());
  EXPECT_FALSE(search->complete());

  search->search("jones");
  clock.advance(250ms);
  // j1 is in the hidden group alone and is left out. j2 is in the hidden group too but stays
  // because of the shown one.
  client->pages[1].complete(pageOf({contactOf("j0", {"shown"}), contactOf("j1", {"hidden"}),
                                    contactOf("j2", {"hidden", "shown"})}));
  EXPECT_EQ(idsOf(search->contacts()), QStringList({"j0", "j2"}));
  EXPECT_FALSE(search->hasMore());
  EXPECT_TRUE(search->complete());

  // A group shown again changes what the list gives, without a request.
  auto saving = start(controller->saveGroupPreference("hidden", {false, true}));
  client->groupSaves[0].complete();
  EXPECT_EQ(idsOf(search->contacts()), QStringList({"j0", "j1", "j2"}));
}

TEST_F(CloudContactSearchControllerTest, AnOlderSearchsAnswerChangesNothing) {
  client->answerMetadata = metadataOf({});
  search->search("ab");
  clock.advance(250ms);
  search->search("abc");
  clock.advance(250ms);
  ASSERT_EQ(client->pages.size(), 2u);
  // The answers arrive in reverse order: the newer search is answered first, then the older one,
  // whose result must not replace it.
  client->pages[1].complete(pageOf({contactOf("c-abc")}));
  client->pages[0].complete(pageOf({contactOf("c-ab")}));
  EXPECT_EQ(idsOf(search->contacts()), QStringList({"c-abc"}));
  EXPECT_FALSE(search->loading());
}

TEST_F(CloudContactSearchControllerTest, SignOutClearsTheSearchAndARefreshRerunsItForced) {
  client->answerMetadata = metadataOf({});
  search->search("ada");
  clock.advance(250ms);
  client->pages[0].complete(pageOf({contactOf("c-ada")}));

  // Left running, as the search reacts to the start of the refresh.
  auto refreshing = start(controller->refresh());
  EXPECT_TRUE(search->loading());
  EXPECT_EQ(idsOf(search->contacts()), QStringList({"c-ada"})) << "the stale page meanwhile";
  clock.advance(250ms);
  ASSERT_EQ(client->pages.size(), 2u) << "forced although the page was 250 ms old";
  client->pages[1].complete(pageOf({contactOf("c-ada"), contactOf("c-adam")}));
  EXPECT_EQ(search->contacts().size(), 2);

  controller->setSession(std::nullopt);
  EXPECT_EQ(search->query(), "");
  EXPECT_TRUE(search->contacts().isEmpty());
  EXPECT_FALSE(search->enabled());
  // Another user of the same account: pages are not shared between users even there.
  controller->setSession(sessionOf("acc", "grace"));
  search->search("ada");
  EXPECT_TRUE(search->contacts().isEmpty()) << "the other user's pages are gone";
  EXPECT_TRUE(search->loading());

  // The search for "ada" is still waiting out its delay here, so disposing has to cancel a pending
  // request as well.
  search->dispose();
  clock.advance(1s);
  EXPECT_EQ(client->pages.size(), 2u) << "a disposed search sends nothing";
}

}  // namespace
}  // namespace quillmarsh
