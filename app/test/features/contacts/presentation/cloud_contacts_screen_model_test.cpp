// The cloud contacts screen's model over the real directory controller and a contacts client
// whose calls complete when the test says: the two modes and what each holds, the list's
// geometry (activation, visibility, visible ids), the view state between two lives, the refresh
// timer and the lifecycle, and the preference saves. The model is given the geometry the
// screen's QML states (kScreenGeometry; cloud_contacts_screen_test.cpp checks that it is).
#include <QCoreApplication>
#include <QSignalSpy>

#include "../fake_cloud_contacts_client.h"
#include "cloud_screen_geometry.h"
#include "core/platform/app_lifecycle_source.h"
#include "features/contacts/presentation/cloud_contacts_screen_model.h"
#include "quillmarsh/testing/notify_spies.h"
#include "row_spies.h"
#include "quillmarsh/testing/await_task.h"
#include "quillmarsh/testing/test_application.h"

namespace quillmarsh {
namespace {

using testing::FakeCloudContactsClient;
using namespace cloud_screen;

void settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

CloudDirectoryMetadata directory(int groups) {
  CloudDirectoryMetadata metadata{.available = true, .groups = {}, .groupPreferences = {}};
  for (int i = 0; i < groups; ++i) {
    const QString id = QStringLiteral("g%1").arg(i);
    metadata.groups.append({.id = id,
                            .name = QStringLiteral("Group %1").arg(i),
                            .description = {},
                            .contactCount = 10});
    // Every group expanded.
    metadata.groupPreferences.insert(id, {.hidden = false, .collapsed = false});
  }
  return metadata;
}

class CloudContactsScreenModelTest : public testing::CloudContactsFixture {
 protected:
  void beforeTearDown() override {
    model.reset();
    settle();
  }

  // The controller with its metadata known (groups expanded) and the counts.
  void withDirectory(int groups, std::optional<QMap<QString, GroupPreference>> preferences = {}) {
    CloudDirectoryMetadata metadata = directory(groups);
    if (preferences) metadata.groupPreferences = *preferences;
    client->answerMetadata = metadata;
    testing::awaitTask(controller->loadMetadata(true));
  }
  CloudContactsScreenModel& make(const QString& initialQuery = {}) {
    lifecycle.apply(Qt::ApplicationActive);
    model = std::make_unique<CloudContactsScreenModel>(
        controller.get(), initialQuery,
        CloudContactsScreenOptions{.clock = &clock, .lifecycle = &lifecycle, .log = &log});
    // As the screen does once it is built.
    model->setGeometry(&geometry);
    settle();
    return *model;
  }
  // The page calls for one group still waiting.
  int pendingPagesFor(const QString& groupId) const {
    int count = 0;
    for (const auto& call : client->pages)
      if (call.pending() && call.query.groupId == groupId) ++count;
    return count;
  }
  int pageCallsFor(const std::optional<QString>& groupId, const QString& search = {}) const {
    int count = 0;
    for (const auto& call : client->pages)
      if (call.query.groupId == groupId && call.query.searchText == search) ++count;
    return count;
  }
  void answerPages(const QString& groupId, QList<CloudContact> contacts, bool hasMore = false) {
    for (auto& call : client->pages)
      if (call.pending() && call.query.groupId == groupId)
        call.complete(testing::pageOf(contacts, hasMore));
    settle();
  }

  AppLifecycleSource lifecycle;
  CloudContactsGeometry geometry{testing::kScreenGeometry};
  std::unique_ptr<CloudContactsScreenModel> model;
};

// As many columns as fit cards of 480 px or more with 12 px between them, and at least one.
TEST(CloudScreenGeometryTest, ColumnsAreAsManyAsFitCardsOfAtLeast480) {
  const Geometry& screen = testing::kScreenGeometry;
  for (const auto& [width, columns] : {std::pair{0.0, 1}, {300.0, 1}, {971.0, 1}, {972.0, 2},
                                       {1463.0, 2}, {1464.0, 3}, {1956.0, 4}}) {
    EXPECT_EQ(columnsFor(width, screen), columns) << width;
  }
}

TEST(CloudScreenGeometryTest, VisibleRangesFollowTheRowsInView) {
  struct Case {
    double gridTop;
    int count;
    int columns;
    double offset;
    double height;
    VisibleRange expected;
  };
  const Case cases[] = {
      // Below the viewport: not visible.
      {1000, 10, 1, 0, 500, {}},
      // The first six rows (84 px each) are in a 500 px viewport from the top.
      {0, 10, 1, 0, 500, {.visible = true, .first = 0, .last = 5}},
      // Two columns: twelve cards in six rows.
      {0, 40, 2, 0, 500, {.visible = true, .first = 0, .last = 11}},
      // Three columns, scrolled two rows down: from the third row on.
      {0, 90, 3, 168, 168, {.visible = true, .first = 6, .last = 11}},
      // As far as the list reaches.
      {100, 3, 1, 0, 800, {.visible = true, .first = 0, .last = 2}},
      // Scrolled past its whole height: no longer visible.
      {0, 2, 1, 2 * testing::kScreenGeometry.rowPitch() - testing::kScreenGeometry.gap, 500, {}},
      // An empty grid in view is visible (its first page is wanted).
      {200, 0, 1, 0, 500, {.visible = true, .first = 0, .last = -1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibleRange(c.gridTop, c.count, c.columns, c.offset, c.height,
                           testing::kScreenGeometry),
              c.expected)
        << "top " << c.gridTop << " count " << c.count << " columns " << c.columns << " offset "
        << c.offset;
  }
}

// The rows wait for the screen's geometry, follow every later change of it, and keep the last
// values once the screen's object is gone.
TEST_F(CloudContactsScreenModelTest, RowsWaitForTheScreensGeometryAndFollowItsChanges) {
  withDirectory(2);
  lifecycle.apply(Qt::ApplicationActive);
  model = std::make_unique<CloudContactsScreenModel>(
      controller.get(), QString(),
      CloudContactsScreenOptions{.clock = &clock, .lifecycle = &lifecycle, .log = &log});
  auto& screen = *model;
  screen.setViewport(0, 600, 984);
  settle();
  EXPECT_EQ(screen.rowCount(), 0);
  EXPECT_TRUE(screen.openGroups().isEmpty()) << "nothing is laid out, so nothing opens";

  auto given = std::make_unique<CloudContactsGeometry>(testing::kScreenGeometry);
  QSignalSpy columns(&screen, &CloudContactsScreenModel::columnsChanged);
  screen.setGeometry(given.get());
  settle();
  EXPECT_EQ(screen.geometry(), given.get());
  EXPECT_EQ(screen.openGroups(), QSet<QString>({"g0", "g1"})) << "Ungrouped starts collapsed";
  EXPECT_EQ(screen.columns(), 2);
  EXPECT_EQ(columns.count(), 1);
  ASSERT_EQ(screen.rowKinds().mid(0, 2), QStringList({"heading", "footer"}));
  EXPECT_EQ(screen.rowTop(1), 68) << "the first heading's height";

  struct Change {
    const char* property;
    double value;
    int row;
    double top;
  };
  // Each value moves what stands after it: the footer below a taller heading, the second heading
  // below a taller footer part.
  const Change changes[] = {{"headingHeight", 100, 1, 100}, {"footerPartHeight", 50, 2, 158}};
  for (const Change& change : changes) {
    given->setProperty(change.property, change.value);
    settle();
    EXPECT_EQ(screen.rowTop(change.row), change.top) << change.property;
  }
  given->setProperty("columnPitch", 200);
  settle();
  EXPECT_EQ(screen.columns(), 4);
  EXPECT_EQ(columns.count(), 2);

  const double contentHeight = screen.contentHeight();
  given.reset();
  settle();
  EXPECT_EQ(screen.geometry(), nullptr);
  EXPECT_EQ(screen.contentHeight(), contentHeight);
}

TEST_F(CloudContactsScreenModelTest, TheFilterShowsByPreferenceAndGroupVisibility) {
  withDirectory(2, QMap<QString, GroupPreference>{{"g1", {.hidden = true, .collapsed = false}}});
  const QList<CloudContact> contacts{
      testing::contactOf("plain", {"g0"}),
      testing::contactOf("fav", {"g0"}, {.favorite = true}),
      testing::contactOf("hid", {"g0"}, {.hidden = true}),
      testing::contactOf("both", {"g0"}, {.favorite = true, .hidden = true}),
      testing::contactOf("in-hidden-group", {"g1"}, {.favorite = true}),
  };
  auto ids = [&](CloudContactFilter filter) {
    return testing::idsOf(shownContacts(*controller, contacts, filter));
  };
  EXPECT_EQ(ids(CloudContactFilter::all), QStringList({"plain", "fav"}));
  EXPECT_EQ(ids(CloudContactFilter::favorites), QStringList({"fav"}));
  EXPECT_EQ(ids(CloudContactFilter::hidden), QStringList({"hid", "both"}));
}

TEST_F(CloudContactsScreenModelTest, GroupModeHoldsOpenGroupsAndListModeOneFlatList) {
  withDirectory(3);
  auto& screen = make();
  EXPECT_TRUE(screen.groupMode());
  EXPECT_EQ(screen.groups().size(), 4) << "three groups and Ungrouped";
  EXPECT_EQ(screen.groups().back().id, "__ungrouped__");
  EXPECT_TRUE(screen.pagers().empty()) << "nothing is held before a heading is laid out";

  screen.setViewport(0, 600, 984);
  settle();
  // Every heading within the viewport and its cache opens, and its first page is asked.
  EXPECT_EQ(screen.openGroups(), QSet<QString>({"g0", "g1", "g2"}))
      << "three first loads at most; Ungrouped waits";
  EXPECT_EQ(screen.pagers().size(), 3u);
  EXPECT_EQ(pendingPagesFor("g0"), 1);

  // One character: still group mode.
  screen.setSearchText("a");
  clock.advance(std::chrono::milliseconds(250));
  settle();
  EXPECT_TRUE(screen.groupMode());
  EXPECT_EQ(screen.pagers().size(), 3u);

  // Two characters: after 250 ms one flat list, its first page after the frame.
  screen.setSearchText("ad");
  clock.advance(std::chrono::milliseconds(249));
  settle();
  EXPECT_EQ(pageCallsFor(std::nullopt, "ad"), 0);
  clock.advance(std::chrono::milliseconds(1));
  settle();
  EXPECT_FALSE(screen.groupMode());
  ASSERT_EQ(screen.pagers().size(), 1u);
  EXPECT_EQ(screen.pagers().begin()->first, screen.listKey());
  EXPECT_EQ(pageCallsFor(std::nullopt, "ad"), 1);

  // Favorites with an empty search is a flat list too.
  screen.setSearchText("");
  clock.advance(std::chrono::milliseconds(250));
  screen.setFilter(int(CloudContactFilter::favorites));
  settle();
  EXPECT_FALSE(screen.groupMode());
  ASSERT_EQ(screen.pagers().size(), 1u);
  EXPECT_EQ(screen.pager(screen.listKey())->query().filter, CloudContactFilter::favorites);
}

TEST_F(CloudContactsScreenModelTest, AFourthGroupOpensOnlyOnceFewerThanThreeFirstLoadsRun) {
  withDirectory(5);
  auto& screen = make();
  screen.setViewport(0, 2000, 984);
  settle();
  EXPECT_EQ(screen.openGroups().size(), 3u);
  EXPECT_FALSE(screen.openGroups().contains("g3"));
  // One first load ends: the next layout (the pager's notification redraws) opens the fourth.
  answerPages("g0", {testing::contactOf("a", {"g0"})});
  EXPECT_TRUE(screen.openGroups().contains("g3"));
  EXPECT_FALSE(screen.openGroups().contains("g4"));
  EXPECT_EQ(pendingPagesFor("g3"), 1);
}

TEST_F(CloudContactsScreenModelTest, AHeadingScrolledMoreThan80PxPastIsNotActivated) {
  withDirectory(2);
  auto& screen = make();
  // The first heading starts at 0: 81 px past it, only the second activates.
  screen.setViewport(81, 400, 984);
  settle();
  EXPECT_FALSE(screen.openGroups().contains("g0"));
  EXPECT_TRUE(screen.openGroups().contains("g1"));
  screen.setViewport(79, 400, 984);
  settle();
  EXPECT_TRUE(screen.openGroups().contains("g0"));
}

TEST_F(CloudContactsScreenModelTest, AGroupFarBelowTheCacheAreaIsNotAsked) {
  withDirectory(1);
  auto& screen = make();
  // The heading at 0 is far above a viewport scrolled to 5000 px, and none other exists.
  screen.setViewport(5000, 400, 984);
  settle();
  EXPECT_TRUE(screen.openGroups().isEmpty());
  EXPECT_TRUE(client->pages.empty());
}

TEST_F(CloudContactsScreenModelTest, VisibleIdsAreThoseOfTheRowsInView) {
  withDirectory(1);
  auto& screen = make();
  screen.setViewport(0, 300, 984);  // two columns
  settle();
  answerPages("g0", testing::contactsOf("c", 20));
  const auto pager = screen.pager(CloudContactsScreenModel::groupKey("g0"));
  ASSERT_TRUE(pager);
  EXPECT_TRUE(pager->visible());
  // The grid starts below the heading (68 px): 232 px of it in view is three rows of two.
  EXPECT_EQ(pager->visibleIds(), QSet<QString>({"c0", "c1", "c2", "c3", "c4", "c5"}));
  const QStringList kinds = screen.rowKinds();
  EXPECT_EQ(kinds.count("cards"), 10);
  EXPECT_EQ(kinds.front(), "heading");
  EXPECT_EQ(kinds.back(), "end");
}

// A page, a scroll and a resize each reach the view by rows or by their own signal.
TEST_F(CloudContactsScreenModelTest, ChangesReachTheListByRowAndTheirOwnSignalOnly) {
  withDirectory(1);
  auto& screen = make();
  screen.setViewport(0, 300, 400);  // one column
  settle();
  testing::NotifySpies spies(&screen);
  testing::RowEvents rows(screen);
  answerPages("g0", testing::contactsOf("c", 3));
  EXPECT_EQ(screen.rowKinds().join(u' '), "heading cards cards cards heading end");
  QStringList events = rows.take();
  EXPECT_FALSE(events.contains("reset")) << events.join(", ").toStdString();
  EXPECT_TRUE(events.contains("insert 1-3")) << events.join(", ").toStdString();
  EXPECT_EQ(spies.take(), QStringList());

  screen.setScrollOffset(40);
  EXPECT_EQ(spies.take(), QStringList({"scrollOffsetChanged"}));
  EXPECT_EQ(rows.take(), QStringList());

  // Three columns: the first row of cards holds them all, the other two go.
  screen.setViewport(40, 300, 1476);
  settle();
  EXPECT_EQ(spies.take(), QStringList({"columnsChanged"}));
  EXPECT_EQ(rows.take(), QStringList({"remove 2-3", "change 1"}));
}

TEST_F(CloudContactsScreenModelTest, TheViewStateIsKeptOrResetByTheHandedOverQuery) {
  withDirectory(2);
  controller->setViewState({.searchText = "Smith",
                            .filter = CloudContactFilter::favorites,
                            .scrollOffset = 420,
                            .openGroups = {"g1"},
                            .showHiddenGroups = true});
  {
    auto& same = make();
    EXPECT_EQ(same.searchText(), "Smith");
    EXPECT_EQ(same.filter(), CloudContactFilter::favorites);
    EXPECT_EQ(same.scrollOffset(), 420);
    EXPECT_TRUE(same.showingHiddenGroups());
    model.reset();
  }
  {
    auto& matching = make("  SMITH ");
    EXPECT_EQ(matching.filter(), CloudContactFilter::favorites) << "the same search";
    EXPECT_EQ(matching.scrollOffset(), 420);
    model.reset();
  }
  auto& other = make("jones");
  EXPECT_EQ(other.searchText(), "jones");
  EXPECT_EQ(other.query(), "jones");
  EXPECT_EQ(other.filter(), CloudContactFilter::all);
  EXPECT_EQ(other.scrollOffset(), 0);
  EXPECT_EQ(other.openGroups(), QSet<QString>({"g1"})) << "the groups and the panel stay";
  EXPECT_TRUE(other.showingHiddenGroups());

  // Disposal stores the state under the same session.
  other.setScrollOffset(77);
  other.dispose();
  EXPECT_EQ(controller->viewState().searchText, "jones");
  EXPECT_EQ(controller->viewState().scrollOffset, 77);
}

TEST_F(CloudContactsScreenModelTest, AnotherUserClearsTheViewAndNothingIsStoredForThem) {
  withDirectory(2);
  auto& screen = make();
  screen.setViewport(0, 600, 984);
  screen.toggleHiddenGroups();
  screen.setSearchText("ad");
  clock.advance(std::chrono::milliseconds(250));
  settle();
  ASSERT_EQ(screen.pagers().size(), 1u);
  double scrolledTo = -1;
  QObject::connect(&screen, &CloudContactsScreenModel::scrollRequested,
                   [&](double offset) { scrolledTo = offset; });
  screen.setScrollOffset(300);

  controller->setSession(testing::sessionOf("acc", "grace"));
  settle();
  EXPECT_EQ(screen.searchText(), "");
  EXPECT_EQ(screen.filter(), CloudContactFilter::all);
  EXPECT_TRUE(screen.openGroups().isEmpty());
  EXPECT_TRUE(screen.pagers().empty()) << "metadata is not known for the new user yet";
  EXPECT_EQ(scrolledTo, 0);
  EXPECT_TRUE(screen.showingHiddenGroups()) << "the panel flag stays";
}

TEST_F(CloudContactsScreenModelTest, HiddenGroupsCountRealGroupsAndUngroupedHasNoHideButton) {
  withDirectory(3, QMap<QString, GroupPreference>{{"g0", {.hidden = true, .collapsed = true}},
                                                  {"g1", {.hidden = true, .collapsed = true}},
                                                  {"g2", {.hidden = true, .collapsed = true}}});
  auto& screen = make();
  EXPECT_EQ(screen.hiddenGroupsLabel(), "Hidden groups (3)");
  ASSERT_EQ(screen.groups().size(), 1);
  EXPECT_EQ(screen.groups().front().name, "Ungrouped") << "shown even when every group is hidden";
  const QModelIndex heading = screen.index(0);
  EXPECT_EQ(screen.data(heading, CloudContactsScreenModel::KindRole).toInt(),
            int(CloudContactsScreenModel::Heading));
  EXPECT_FALSE(screen.data(heading, CloudContactsScreenModel::HideableRole).toBool());
}

TEST_F(CloudContactsScreenModelTest, AFailedSaveShowsItsMessageAndIsLoggedUnderSave) {
  withDirectory(1);
  auto& screen = make();
  screen.setViewport(0, 600, 984);
  settle();
  answerPages("g0", {testing::contactOf("c1", {"g0"})});
  // The preferences of the page's contacts must have loaded before a save is allowed.
  for (auto& call : client->preferenceLoads)
    if (call.pending()) call.complete({});
  settle();
  screen.toggleFavorite("c1");
  settle();
  if (!client->contactSaves.empty()) {
    client->contactSaves.back().failOtherwise("disk on fire");
    settle();
  }
  ASSERT_TRUE(screen.saveMessage().has_value());
  EXPECT_EQ(logged("cloud_contacts_screen._save"), QStringList({"error: Operation failed"}));
  // The next save clears it.
  screen.toggleHidden("c1");
  EXPECT_FALSE(screen.saveMessage().has_value());
}

TEST_F(CloudContactsScreenModelTest, TicksAndResumesRefreshWhatIsVisibleOneAtATime) {
  withDirectory(1);
  auto& screen = make();
  screen.setViewport(0, 600, 984);
  settle();
  answerPages("g0", testing::contactsOf("c", 3));
  const std::size_t before = client->metadataLoads.size();
  lifecycle.apply(Qt::ApplicationInactive);
  clock.advance(std::chrono::seconds(120));
  settle();
  EXPECT_EQ(client->metadataLoads.size(), before) << "no ticks in the background";
  client->answerMetadata.reset();
  lifecycle.apply(Qt::ApplicationActive);
  settle();
  EXPECT_TRUE(screen.refreshing());
  EXPECT_EQ(client->metadataLoads.size(), before + 1) << "a resume refreshes at once";
  // A tick while it runs is skipped.
  clock.advance(std::chrono::seconds(60));
  settle();
  EXPECT_EQ(client->metadataLoads.size(), before + 1);
  client->metadataLoads.back().complete(directory(1));
  settle();
  // The counts, the visible list's page (older than 60 s on a resume) and the preferences.
  for (int round = 0; round < 3; ++round) {
    for (auto& call : client->countLoads)
      if (call.pending()) call.complete({.total = 3, .ungrouped = 0});
    for (auto& call : client->pages)
      if (call.pending()) call.complete(testing::pageOf(testing::contactsOf("c", 3)));
    for (auto& call : client->preferenceLoads)
      if (call.pending()) call.complete({});
    settle();
  }
  EXPECT_FALSE(screen.refreshing());
  EXPECT_EQ(screen.countText(), "3 total cloud contacts");
}

}  // namespace
}  // namespace quillmarsh
