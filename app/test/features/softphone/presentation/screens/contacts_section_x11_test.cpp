// The contacts section in a real window under Xvfb with openbox, over the real cloud contacts
// controller and contacts client against the local platform's document database (seeded with
// eight groups, one hidden, and 300 contacts, some without a number or with several, one named in
// HTML), a fake clock and a lifecycle the test drives. Driven by objectName with QTest clicks and
// keys on the shown window; the Part's sizes measured; light and dark screenshots in
// screenshots/ beside this test (or $QUILLMARSH_SCREENSHOT_DIR).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "../../../../core/network/network_test_support.h"
#include "core/platform/app_lifecycle_source.h"
#include "core/theme/sp_theme.h"
#include "features/contacts/data/firebase_contacts_api.h"
#include "features/softphone/presentation/screens/contacts_screen_model.h"
#include "openbox_session.h"
#include "qml_fixture.h"
#include "screen_host.h"
#include "x11_window_test_support.h"

namespace quillmarsh {
namespace {

using testing::awaitTask;

// The database's REST format wraps each value in an object that names its type. These helpers
// build such values, so that a seeded document reads back like one the service would send.
Json text(const QString& value) {
  return {{"stringValue", value}};
}
Json texts(const QStringList& values) {
  Json list = Json::array();
  for (const QString& value : values) list.push_back(text(value));
  return {{"arrayValue", {{"values", list}}}};
}
// The first number is the primary one and each is stored the same way as value and as normalized.
// An empty list gives an empty array and not a missing field, which is how the contacts without a
// number are seeded.
Json phones(const QStringList& numbers) {
  Json list = Json::array();
  for (qsizetype i = 0; i < numbers.size(); ++i) {
    list.push_back({{"mapValue",
                     {{"fields",
                       {{"value", text(numbers[i])},
                        {"normalized", text(numbers[i])},
                        {"primary", {{"booleanValue", i == 0}}}}}}}});
  }
  return {{"arrayValue", {{"values", list}}}};
}
Json flags(const char* first, bool a, const char* second, bool b) {
  return {{"fields",
           {{first, {{"booleanValue", a}}},
            {second, {{"booleanValue", b}}},
            {"updatedAt", {{"timestampValue", "2026-01-01T00:00:00.000Z"}}}}}};
}

// Shown as rich text, this name would turn bold and have the image fetched. Shown as plain text,
// the tags stay readable and nothing is loaded.
const char* kHtmlName = "<b>Bold</b> <img src=\"http://127.0.0.1:9/tracker.png\"> Tracker";

// The initials come from contactInitials, the function under the screen too, so the call test can
// expect "AS" for Anna Smith. The flags stay false, since the toggles given to the model in show()
// do nothing.
Contact companyContact(const QString& id, const QString& name, const QString& extension,
                       Presence presence) {
  return {.id = id,
          .name = name,
          .extension = extension,
          .initials = contactInitials(name),
          .email = {},
          .presence = presence,
          .isFavorite = false,
          .isHidden = false};
}

class ContactsSectionX11Test : public ::testing::Test {
 protected:
  ContactsSectionX11Test() : env(testing::LocalPlatformOptions{.seedDirectory = true}) {}

  void SetUp() override {
    // A failed check here skips the test body, but TearDown still runs with whatever was built so
    // far. The window manager comes first because every later step needs a managed window.
    ASSERT_TRUE(openbox.running()) << "openbox did not start (Debian package openbox)";
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    ASSERT_TRUE(env.platform.isReady());
    // Without transitions, sizes, positions and visibility are final once the events have been
    // handled, so a measurement cannot catch an item halfway.
    SpTheme::of(qml.engine())->setTransitionDuration(0);
    // The documents are in place before the controller exists, so its first read already sees the
    // seeded groups and contacts.
    seed();
    signedIn = testing::signInToCloud(env);
    api = std::make_shared<FirebaseContactsApi>(signedIn.client, &env.clock);
    controller = std::make_unique<CloudContactsController>(api, &env.clock, &env.log);
    controller->setSession(signedIn.session);
    lifecycle.apply(Qt::ApplicationActive);
  }
  void TearDown() override {
    // Items go before the model they are bound to, and the model before the controller it points
    // to. The controller can be null here when SetUp stopped early, hence the check before
    // dispose.
    screen.reset();
    model.reset();
    settle();
    if (controller) controller->dispose();
    settle();
  }

  // Returns the platform's own document map by reference, so a test can change a document before
  // show() and have the next query deliver it.
  Json& store() { return env.platform.account()["documents"]; }
  // Eight groups ("Group A" … "Group H"), every one expanded, "Group H" hidden; 300 contacts,
  // 40 in each of the first seven groups and 20 without a group.
  void seed() {
    Json& documents = store();
    // Erasing returns the next position, so only the other branch steps forward; stepping in both
    // would skip the entry after each erased one. Documents outside these four collections stay,
    // so the rest of the account is as the platform set it up.
    for (auto it = documents.begin(); it != documents.end();) {
      const std::string key = it.key();
      if (key.find("/contacts/") != std::string::npos ||
          key.find("/contactGroups/") != std::string::npos ||
          key.find("/contactGroupPreferences/") != std::string::npos ||
          key.find("/contactOverlays/") != std::string::npos) {
        it = documents.erase(it);
      } else {
        ++it;
      }
    }
    const QString company = QStringLiteral("/companies/acc-demo");
    const QString ada = company + "/users/u-ada";
    // Group 0 becomes "Group A" and group 7 "Group H". The last one is hidden through the user's
    // own preference document, not in the group itself, and is given a count of 0 because no
    // contact is put in it. Integers travel as strings in this format.
    for (int g = 0; g < 8; ++g) {
      const QString id = QStringLiteral("g%1").arg(g);
      documents[(company + "/contactGroups/" + id).toStdString()] = {
          {"fields",
           {{"name", text(QStringLiteral("Group %1").arg(QChar(u'A' + g)))},
            {"description", text(g == 0 ? QStringLiteral("The first group") : QString())},
            {"contactCount", {{"integerValue", g < 7 ? "40" : "0"}}},
            {"status", text("active")}}}};
      documents[(ada + "/contactGroupPreferences/" + id).toStdString()] =
          flags("hidden", g == 7, "collapsed", false);
    }
    for (int i = 0; i < 300; ++i) {
      const QString id = QStringLiteral("c-%1").arg(i, 3, 10, QChar(u'0'));
      // Integer division fills the groups in order: 0 to 39 fall in g0, 240 to 279 in g6. From 280
      // on the result is 7, which is taken as no group, and leaves twenty contacts.
      const int g = i / 40;
      QString name = QStringLiteral("Person %1").arg(i, 3, 10, QChar(u'0'));
      // Only the shown name changes. The sort name below stays "person 001", so this contact keeps
      // its place as the second card and is loaded with the first ones.
      if (i == 1) name = QString::fromUtf8(kHtmlName);
      QStringList numbers;
      // The last digit of the index decides: 3 means no number, 5 means two, anything else one.
      // Contact 5 gets "+44207000005" and then "+39060000005", which the call test expects in that
      // order. The tests pick c-003, c-004 and c-005 for this reason.
      if (i % 10 != 3) numbers.append(QStringLiteral("+4420700%1").arg(i, 4, 10, QChar(u'0')));
      if (i % 10 == 5) numbers.append(QStringLiteral("+3906000%1").arg(i, 4, 10, QChar(u'0')));
      const QStringList groups = g < 7 ? QStringList{QStringLiteral("g%1").arg(g)} : QStringList{};
      // A contact without groups carries the marker "__ungrouped__" in directoryGroupIds while
      // groupIds stays empty, so that a query for the Ungrouped section has a value to match.
      Json fields = {
          {"kind", text("external")},
          {"status", text("active")},
          {"displayName", text(name)},
          {"normalizedSortName", text(QStringLiteral("person %1").arg(i, 3, 10, QChar(u'0')))},
          {"phones", phones(numbers)},
          {"groupIds", texts(groups)},
          {"directoryGroupIds", texts(groups.isEmpty() ? QStringList{"__ungrouped__"} : groups)},
          {"searchTokens", testing::directorySearchTokens({name})}};
      documents[(company + "/contacts/" + id).toStdString()] = {{"fields", fields}};
    }
  }

  // Each round waits 20 ms of real time so that replies from the local platform can arrive; three
  // rounds take about 60 ms. The fake clock does not move, so no debounce or refresh tick can fire
  // from waiting here.
  void settle(int rounds = 3) {
    for (int i = 0; i < rounds; ++i) {
      QCoreApplication::processEvents();
      QTest::qWait(20);
    }
  }
  bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
    return QTest::qWaitFor(done, ms);
  }

  void show(QSizeF size = {1000, 720}, std::optional<QString> cloudQuery = std::nullopt) {
    // The old screen goes before the old model because its items read from it. The controller is
    // kept, so what it remembers about the view carries over to the new model.
    screen.reset();
    model.reset();
    model = std::make_unique<ContactsScreenModel>(
        ContactsScreenOptions{.clock = &env.clock, .lifecycle = &lifecycle, .log = &env.log});
    model->setInputs({.contacts = company,
                      .cloudContacts = controller.get(),
                      .initialCloudQuery = cloudQuery,
                      .onToggleFavorite = [](QString) -> QCoroTask { co_return; },
                      .onToggleHidden = [](QString) -> QCoroTask { co_return; }});
    // The model is started before the screen is built, so the items are created over a model that
    // already has its inputs.
    model->start();
    QString errors;
    screen = testing::buildScreen(qml, QStringLiteral("ContactsScreen.qml"),
                                  {{QStringLiteral("model"), QVariant::fromValue(model.get())}},
                                  size, &errors);
    ASSERT_TRUE(screen) << errors.toStdString();
    qml.window()->resize(size.toSize());
    qml.window()->show();
    // Clicks and measurements need a window that the server really shows. A failed check returns
    // from show() only and the test goes on, so its own checks have to notice that the screen is
    // missing.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(qml.window()));
    settle();
  }
  using QCoroTask = QCoro::Task<>;

  QQuickItem* item(const QString& name, QQuickItem* under = nullptr) {
    return qml.item(name, under);
  }
  void click(QQuickItem* target) {
    // Given null, this records the failure and returns instead of crashing in the click, but the
    // calling test carries on.
    ASSERT_TRUE(target);
    qml.click(target);
    settle();
  }
  void showCloud() {
    click(item("segment-1", item("contacts-source")));
    // The cloud model appears with the switch of source, its list only when the view has been
    // built, so both are awaited before a test looks for cards.
    ASSERT_TRUE(waitUntil([&] { return model->cloud() && item("cloud-contacts-list"); }));
  }
  // Valid only while the cloud source is shown, since the model's pointer is null for the company
  // directory; showCloud() has to come first.
  CloudContactsScreenModel& cloud() { return *model->cloud(); }
  // The page queries sent, by the group each names ("" for none).
  QStringList pageQueryGroups() const {
    QStringList groups;
    const QByteArray path = "/v1/projects/" + env.platform.options().projectId.toUtf8() +
                            "/databases/(default)/documents/companies/acc-demo:runQuery";
    // One entry is added per query, so the size of the result is the number of requests. The id is
    // searched for with its quotes, so that "g1" is found only as a complete value. A flat list
    // query names no group and adds an empty string.
    for (const auto& request : env.platform.seen(path, "POST")) {
      const std::string body = request.body.toStdString();
      QString group;
      for (int g = 0; g < 8; ++g) {
        const std::string id = "\"g" + std::to_string(g) + "\"";
        if (body.find(id) != std::string::npos) group = QStringLiteral("g%1").arg(g);
      }
      groups.append(group);
    }
    return groups;
  }
  int cardItems() const {
    int count = 0;
    for (QQuickItem* found : qml.items(QString())) (void)found;
    // Walks the whole tree of visual items, visible or not, because the point is how many cards
    // exist and not how many can be seen. The prefix ends in "c-", which leaves out the search
    // field, the filter and the entries of the number menu.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* at) {
      if (at->objectName().startsWith(u"cloud-contact-c-")) ++count;
      for (QQuickItem* child : at->childItems()) walk(child);
    };
    walk(qml.window()->contentItem());
    return count;
  }
  QQuickItem* list() { return item("cloud-contacts-list"); }
  // The one shown item of that name (popups keep the items of menus shown before).
  QQuickItem* shownItem(const QString& name) {
    for (QQuickItem* found : qml.items(name))
      if (found->isVisible()) return found;
    return nullptr;
  }
  // The calls the screen asked for, as (name, number, initials).
  static QStringList callOf(const QList<QVariant>& arguments) {
    QStringList out;
    for (const QVariant& argument : arguments) out.append(argument.toString());
    return out;
  }
  void scrollTo(double y) {
    QQuickItem* view = list();
    // A list view can shift its origin while it replaces estimated row heights with real ones, so
    // the top of the content is at originY and not at 0. Adding y to it gives a distance from the
    // true top.
    view->setProperty("contentY", view->property("originY").toDouble() + y);
    settle();
  }

  void screenshot(const QString& name) {
    testing::saveWindowInBothThemes(
        qml.window(), SpTheme::of(qml.engine()), 300,
        testing::screenshotFolder(QStringLiteral(QUILLMARSH_SCREENSHOT_DIR)), name);
  }

  // Members are destroyed in reverse order, so the window manager, started first, outlives the
  // window, and the controller outlives the model that points to it.
  testing::OpenboxSession openbox;
  testing::QmlFixture qml{QStringLiteral("color: SpTheme.colors.canvas")};
  testing::NetworkFixture env;
  testing::CloudSignIn signedIn;
  std::shared_ptr<FirebaseContactsApi> api;
  std::unique_ptr<CloudContactsController> controller;
  AppLifecycleSource lifecycle;
  // Chosen for three differences: Carla is offline and shows no presence dot, Bob's extension
  // begins with "+" and is shown without "EXT", and Anna has the plain case of both.
  QList<Contact> company{companyContact("u1", "Anna Smith", "1201", Presence::available),
                         companyContact("u2", "Bob Jones", "+15550100", Presence::busy),
                         companyContact("u3", "Carla Diaz", "1203", Presence::offline)};
  std::unique_ptr<ContactsScreenModel> model;
  std::unique_ptr<QQuickItem> screen;
};

TEST_F(ContactsSectionX11Test, OnlyGroupsWithinTheCacheAreaAskForPages) {
  show();
  // Requests made before the switch are forgotten, so the list of groups below comes from opening
  // the cloud source alone.
  env.platform.clearSeen();
  showCloud();
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-000") != nullptr; }));
  ASSERT_TRUE(waitUntil([&] {
    const auto first = cloud().pager(CloudContactsScreenModel::groupKey("g0"));
    return first && first->loaded() && !first->loading();
  }));
  // The checks that follow are about queries that must not come. The extra rounds give a group
  // further down the time to send one, so their absence means something.
  settle(10);
  const QStringList groups = pageQueryGroups();
  EXPECT_FALSE(groups.contains("g5"));
  EXPECT_FALSE(groups.contains("g6"));
  EXPECT_FALSE(groups.contains("g7")) << "the hidden group";
  EXPECT_TRUE(groups.contains("g0"));
  EXPECT_LE(cloud().openGroups().size(), 3);
  // The hidden group is not listed, Ungrouped is last.
  EXPECT_EQ(cloud().groups().size(), 8);
  EXPECT_EQ(cloud().groups().back().name, "Ungrouped");
  EXPECT_EQ(item("cloud-hidden-groups-toggle")->property("text").toString(), "Hidden groups (1)");
  screenshot("contacts-cloud-groups");
}

// The cards of a wider screen are never narrower than those of a narrower one: columns of at
// least 480 px, 12 px apart (the list is 984 px wide in a window of 1280 px, 1624 px in one of
// 1920 px).
TEST_F(ContactsSectionX11Test, CardsAre72PxHighWith12PxGapsInColumnsOfAtLeast480) {
  std::map<double, double> cardWidths;
  // The widths sit on both sides of the limits. Two columns need 2 × 480 + 12 = 972 px, so 971
  // keeps one and 984 gets two of 486 px. Three need 3 × 480 + 24 = 1464 px, which is met exactly.
  for (const auto& [width, columns] :
       {std::pair{492.0, 1}, {971.0, 1}, {984.0, 2}, {1464.0, 3}, {1624.0, 3}}) {
    show({width, 720});
    // A new model may open on the cloud source at once, as the controller outlives the round, so
    // the segment is clicked only when it is needed.
    if (!model->cloud()) showCloud();
    ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-001") != nullptr; }));
    EXPECT_EQ(list()->width(), width);
    EXPECT_EQ(cloud().columns(), columns) << width;
    QQuickItem* first = item("cloud-contact-c-000");
    QQuickItem* second = item("cloud-contact-c-001");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->height(), 72);
    const QPointF a = first->mapToScene({0, 0});
    const QPointF b = second->mapToScene({0, 0});
    if (columns == 1) {
      // 84 px from one top edge to the next is the card's 72 px plus the gap of 12. With more
      // columns the second card stands beside the first, so the gap is measured sideways instead.
      EXPECT_EQ(b.y() - a.y(), 84) << "12 px between rows";
    } else {
      EXPECT_EQ(b.y(), a.y());
      EXPECT_NEAR(b.x() - (a.x() + first->width()), 12, 0.01) << "12 px between columns";
      EXPECT_NEAR(first->width(), (width - (columns - 1) * 12) / columns, 0.01);
    }
    EXPECT_GE(first->width(), 480) << width;
    cardWidths[width] = first->width();
    screen.reset();
    model.reset();
    settle();
  }
  // At 1624 px each of three cards is (1624 - 24) / 3, about 533 px, against 486 px at 984. A
  // fourth column would need 1956 px, so the count stays at three.
  EXPECT_GE(cardWidths[1624], cardWidths[984]) << "the cards of a 1920 px window are narrower";
}

TEST_F(ContactsSectionX11Test, ATwoCharacterSearchSendsOneQuery250MsAfterTheLastKey) {
  show();
  showCloud();
  // The groups' first pages have all arrived.
  ASSERT_TRUE(waitUntil([&] {
    // Without pagers the loop below would find nothing loading and report success before the first
    // page had even been asked for.
    if (cloud().pagers().empty()) return false;
    for (const auto& [key, pager] : cloud().pagers())
      if (pager->loading()) return false;
    return true;
  }));
  settle(5);
  env.platform.clearSeen();
  QQuickItem* field = item("searchInput", item("cloud-contact-search"));
  ASSERT_TRUE(field);
  click(field);
  qml.type(QStringLiteral("pe"));
  settle();
  // "pe" is already long enough to search, but the third key arrives after 200 ms and starts the
  // wait again. At the check 449 ms have passed since "pe" and only 249 since "r", so a timer that
  // was not restarted would have fired by now.
  env.clock.advance(std::chrono::milliseconds(200));
  qml.type(QStringLiteral("r"));
  settle();
  env.clock.advance(std::chrono::milliseconds(249));
  settle();
  EXPECT_TRUE(pageQueryGroups().isEmpty()) << "still typing";
  env.clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitUntil([&] { return pageQueryGroups().size() == 1; }));
  // The wait above ends at the first query. These rounds leave time for a second one, which the
  // repeated count would then catch.
  settle(5);
  EXPECT_EQ(pageQueryGroups().size(), 1);
  EXPECT_FALSE(cloud().groupMode());
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-000") != nullptr; }));
  screenshot("contacts-cloud-list");
}

TEST_F(ContactsSectionX11Test, FavoritesHiddenAndASavedMarkMoveBetweenTheFilters) {
  show();
  showCloud();
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-002") != nullptr; }));
  // Favourite Person 002 from its card.
  QQuickItem* card = item("cloud-contact-c-002");
  click(item("contactCardFavorite", card));
  ASSERT_TRUE(waitUntil([&] {
    // A contact with nothing but its id is enough to look up the preference. Asking the
    // controller, and not the card, shows that the mark has reached the place the filters read
    // from.
    CloudContact shown;
    shown.id = QStringLiteral("c-002");
    return controller->preferenceFor(shown).favorite;
  })) << model->cloud()->saveMessage().value_or(QString()).toStdString();
  click(item("segment-1", item("cloud-contact-filter")));
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-002") != nullptr; }));
  EXPECT_EQ(item("cloud-contact-c-000"), nullptr) << "only favourites";
  // Hide it: it leaves Favorites and shows under Hidden, where it can be unhidden.
  click(item("contactCardHide", item("cloud-contact-c-002")));
  // The contact is still a favourite but is hidden now, and hidden wins over the Favorites filter,
  // as it does in the company directory.
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-002") == nullptr; }));
  click(item("segment-2", item("cloud-contact-filter")));
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-002") != nullptr; }));
  EXPECT_EQ(item("contactCardHide", item("cloud-contact-c-002"))->property("label").toString(),
            "Unhide Person 002");
}

TEST_F(ContactsSectionX11Test, HidingAGroupThenUnhidingItFromThePanel) {
  show();
  showCloud();
  ASSERT_TRUE(waitUntil([&] { return item("cloud-group-g1") != nullptr; }));
  QQuickItem* hide = item("roundIconButtonFace", item("cloud-group-hide-g1"));
  ASSERT_TRUE(hide);
  click(hide);

  ASSERT_TRUE(waitUntil([&] { return item("cloud-group-g1") == nullptr; }));
  // Group H is hidden from the seed, so hiding one more makes two, and unhiding it below brings
  // the count back to one.
  EXPECT_EQ(item("cloud-hidden-groups-toggle")->property("text").toString(), "Hidden groups (2)");
  click(item("cloud-hidden-groups-toggle"));
  ASSERT_TRUE(waitUntil([&] { return item("cloud-unhide-group-g1") != nullptr; }));
  screenshot("contacts-cloud-hidden-groups");
  click(item("cloud-unhide-group-g1"));
  // Its heading is back, below the first group's list (out of the view's cache for now).
  ASSERT_TRUE(waitUntil([&] { return !controller->groupPreference("g1").hidden; }));
  ASSERT_TRUE(waitUntil([&] { return item("cloud-unhide-group-g1") == nullptr; }));
  EXPECT_EQ(cloud().groups()[1].id, "g1");
  EXPECT_EQ(item("cloud-hidden-groups-toggle")->property("text").toString(), "Hidden groups (1)");
}

TEST_F(ContactsSectionX11Test, ASaveTheDoubleRefusesShowsItsMessageAndLeavesTheCard) {
  show();
  showCloud();
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-004") != nullptr; }));
  // This first save is allowed through to learn the address the client writes to. Exchanging the
  // contact's id in it gives the address for c-004, so the test does not have to spell out how
  // preferences are stored.
  click(item("contactCardFavorite", item("cloud-contact-c-000")));
  auto patched = [&] {
    for (const auto& request : env.platform.seen())
      if (request.method == "PATCH") return true;
    return false;
  };
  ASSERT_TRUE(waitUntil(patched));
  QByteArray refused;
  for (const auto& request : env.platform.seen())
    if (request.method == "PATCH") refused = request.path;
  refused.replace("c-000", "c-004");
  settle(5);
  // The refusal stays in place for five requests, so a client that tries again is still refused
  // and the failure reaches the screen.
  env.platform.script({.method = "PATCH",
                       .path = refused,
                       .times = 5,
                       .respond = {},
                       .answer = testing::PlatformAnswer::of(
                           403, {{"error", {{"code", 403}, {"status", "PERMISSION_DENIED"}}}})});
  click(item("contactCardFavorite", item("cloud-contact-c-004")));
  ASSERT_TRUE(waitUntil([&] { return cloud().saveMessage().has_value(); }));
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contacts-message-text") != nullptr; }));
  EXPECT_FALSE(item("cloud-contacts-message-text")->property("text").toString().isEmpty());
  // The card must not keep a mark the platform did not accept, even if it was shown while the save
  // was under way.
  EXPECT_FALSE(item("cloud-contact-c-004")->property("isFavorite").toBool());
}

TEST_F(ContactsSectionX11Test, LeavingAndReopeningRestoresTheView) {
  show();
  showCloud();
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-010") != nullptr; }));
  click(item("cloud-hidden-groups-toggle"));
  scrollTo(400);
  // The offset is read back from the model, not assumed to be 400, and the same value is compared
  // after the return. The panel of hidden groups was opened before scrolling, so both parts of the
  // view differ from their defaults.
  const double offset = cloud().scrollOffset();
  EXPECT_GT(offset, 300);
  // To the company directory and back.
  click(item("segment-0", item("contacts-source")));
  // The cloud model is gone at this point, so the position can survive only in the controller's
  // view state, which is checked next.
  ASSERT_TRUE(waitUntil([&] { return model->cloud() == nullptr; }));
  EXPECT_EQ(controller->viewState().scrollOffset, offset);
  EXPECT_TRUE(controller->viewState().showHiddenGroups);
  showCloud();
  EXPECT_TRUE(cloud().showingHiddenGroups());

  // The position is awaited because the list can take it up only once it has enough rows again. It
  // is measured from originY, as in scrollTo(), with less than a pixel of tolerance.
  ASSERT_TRUE(waitUntil([&] {
    return std::abs(list()->property("contentY").toDouble() -
                    list()->property("originY").toDouble() - offset) < 1;
  }));
}

TEST_F(ContactsSectionX11Test, AResumeRefreshesWhatIsVisible) {
  show();
  showCloud();
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-000") != nullptr; }));
  settle(10);
  lifecycle.apply(Qt::ApplicationInactive);
  env.clock.advance(std::chrono::seconds(90));
  settle();
  // Cleared after the time in the background and before the resume, so each query seen from here
  // on was caused by the resume.
  env.platform.clearSeen();
  lifecycle.apply(Qt::ApplicationActive);
  ASSERT_TRUE(waitUntil([&] { return !pageQueryGroups().isEmpty(); }));
  settle(10);
  const QStringList groups = pageQueryGroups();
  EXPECT_TRUE(groups.contains("g0")) << "the visible group reloads its page";
  EXPECT_FALSE(groups.contains("g2")) << "groups out of view do not";
}

TEST_F(ContactsSectionX11Test, ScrollingThrough300ContactsKeepsTheCardItemsBounded) {
  show({1000, 720});
  showCloud();
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-000") != nullptr; }));
  int most = 0;
  // The steps reach 79 × 300 = 23700 px down. The highest number of cards seen at any stop is
  // kept, since the count at the end alone would not show a peak on the way.
  for (int step = 0; step < 80; ++step) {
    scrollTo(step * 300.0);
    env.clock.advance(std::chrono::milliseconds(10));
    most = std::max(most, cardItems());
  }
  EXPECT_GT(cloud().openGroups().size(), 3) << "later groups opened as they came into view";
  // A window of 720 px with 600 px of cache above and below spans 1920 px, about 23 rows of 84 px.
  // Two cards a row make some 46, so 80 leaves room for partial rows and still fails if cards pile
  // up.
  EXPECT_LT(most, 80) << "the view and its 600 px cache hold a bounded number of cards";
}

TEST_F(ContactsSectionX11Test, AnHtmlNameShowsLiterallyAndItsImageIsNeverAskedFor) {
  show();
  showCloud();
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-001") != nullptr; }));
  QQuickItem* name = item("contactCardName", item("cloud-contact-c-001"));
  ASSERT_TRUE(name);
  EXPECT_EQ(name->property("text").toString(), QString::fromUtf8(kHtmlName));
  // The text property would hold the same string in any format, so the format is checked as well:
  // it decides whether the tags are drawn as characters or obeyed.
  EXPECT_EQ(name->property("textFormat").toInt(), int(Qt::PlainText));
  settle(10);
  for (const auto& request : env.platform.seen())
    EXPECT_FALSE(request.path.contains("tracker")) << request.path.toStdString();
}

// A cloud card's tooltip holds the whole contact, one line each: the name, the title and
// company, every number and every e-mail address, none cut however many there are.
TEST_F(ContactsSectionX11Test, ACardsTooltipShowsEveryNumberAndAddress) {
  const QStringList numbers{"+442070000000", "+442070000100", "+442070000200", "+442070000300",
                            "+442070000400"};
  const QStringList addresses{"person.000@example.com", "p000@sales.example.com",
                              "reception@example.org"};
  Json emails = Json::array();
  for (const QString& address : addresses) {
    emails.push_back({{"mapValue", {{"fields", {{"value", text(address)}}}}}});
  }
  // Changed before show(), so the first page already delivers the fuller contact. The reference
  // points into the platform's map, and each assignment below replaces a whole field of the seeded
  // document.
  Json& fields = store()["/companies/acc-demo/contacts/c-000"]["fields"];
  fields["phones"] = phones(numbers);
  fields["emails"] = {{"arrayValue", {{"values", emails}}}};
  fields["jobTitle"] = text("Buyer");
  fields["companyName"] = text("Northwind Traders");
  const QStringList lines =
      QStringList{"Person 000", "Buyer at Northwind Traders"} + numbers + addresses;

  show();
  showCloud();
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-000") != nullptr; }));
  QQuickItem* card = item("cloud-contact-c-000");
  QQuickItem* name = item("contactCardName", card);
  ASSERT_TRUE(name);
  // A tooltip is a popup and not an item in the visual tree, so it is looked up as a child object
  // of the card.
  QObject* tip = card->findChild<QObject*>(QStringLiteral("contactCardTooltip"));
  ASSERT_TRUE(tip);
  QTest::mouseMove(qml.window(),
                   name->mapToScene(QPointF(name->width() / 4, name->height() / 2)).toPoint());
  // The tooltip may open after a delay in real time, which the fake clock cannot shorten, so up to
  // three seconds are allowed.
  ASSERT_TRUE(waitUntil([&] { return tip->property("visible").toBool(); }, 3000));
  settle();
  EXPECT_EQ(tip->property("text").toString(), lines.join(u'\n'));
  auto* shown = qobject_cast<QQuickItem*>(tip->property("contentItem").value<QObject*>());
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->property("truncated").toBool());
  // The text has 2 + 5 + 3 = 10 lines. An equal line count means that none was wrapped, and
  // truncated being false that none was cut.
  EXPECT_EQ(shown->property("lineCount").toInt(), lines.size());
  // As wide as its longest line (the e-mail address), not the window.
  EXPECT_NEAR(tip->property("width").toDouble(),
              shown->property("contentWidth").toDouble() + 16, 1.0);
  EXPECT_LT(tip->property("width").toDouble(), 300);
  // The popup holds all of it, inside the window.
  const double height = tip->property("height").toDouble();
  EXPECT_GE(height, shown->property("implicitHeight").toDouble());
  // The text's own corner is taken in window coordinates and its full height added, so a popup
  // that opened partly above or below the window fails even when its size is right.
  const QPointF at = shown->mapToScene(QPointF(0, 0));
  EXPECT_GE(at.y(), 0);
  EXPECT_LE(at.y() + shown->property("implicitHeight").toDouble(), qml.window()->height());
  screenshot("contacts-cloud-tooltip");
}

TEST_F(ContactsSectionX11Test, TheCompanySourceShowsPresenceExtensionsAndCounts) {
  show();
  // No waiting is needed: these contacts were handed to the model as inputs and do not come from
  // the platform.
  ASSERT_TRUE(item("contact-u1"));
  EXPECT_EQ(item("contact-extension", item("contact-u1"))->property("text").toString(), "EXT 1201");
  EXPECT_EQ(item("contact-extension", item("contact-u2"))->property("text").toString(),
            "+15550100");
  EXPECT_TRUE(item("contact-presence-dot", item("contact-u1"))->isVisible());
  EXPECT_FALSE(item("contact-presence-dot", item("contact-u3"))->isVisible());
  EXPECT_EQ(item("contact-u1")->height(), 72);
  QQuickItem* field = item("searchInput", item("contact-search"));
  click(field);
  qml.type(QStringLiteral("zz"));
  settle();
  EXPECT_TRUE(item("contacts-empty")->isVisible());
  // The empty list is the result of the search alone; the count beside the filter still says
  // three.
  EXPECT_EQ(model->countFor(ContactFilter::all), 3);
  // Two presses remove the two letters typed, so the screenshot shows the full list again.
  QTest::keyClick(qml.window(), Qt::Key_Backspace);
  QTest::keyClick(qml.window(), Qt::Key_Backspace);
  settle();
  screenshot("contacts-company");
}

TEST_F(ContactsSectionX11Test, CallActionsStartTheCallWithTheChosenNumberInBothDirectories) {
  show();
  // The signal is declared in QML and has no C++ function to point to, so it is named as text. A
  // wrong name would give a spy that never counts, which the check for validity catches.
  QSignalSpy calls(screen.get(), SIGNAL(callRequested(QString, QString, QString)));
  ASSERT_TRUE(calls.isValid());

  // The company directory calls the extension.
  click(item("contactCardCall", item("contact-u1")));
  ASSERT_EQ(calls.size(), 1);
  // takeFirst() empties the spy, so each later check for a size of 1 means one new call and not a
  // running total.
  EXPECT_EQ(callOf(calls.takeFirst()), (QStringList{"Anna Smith", "1201", "AS"}));
  click(item("contactCardCall", item("contact-u2")));
  ASSERT_EQ(calls.size(), 1);
  EXPECT_EQ(callOf(calls.takeFirst()), (QStringList{"Bob Jones", "+15550100", "BJ"}));

  // A cloud card calls its first number; its menu offers every number.
  showCloud();
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-005") != nullptr; }));
  const QString initials = contactInitials(QStringLiteral("Person 005"));
  QQuickItem* card = item("cloud-contact-c-005");
  EXPECT_EQ(card->property("callLabel").toString(), "Call Person 005");
  click(item("contactCardCall", card));
  ASSERT_EQ(calls.size(), 1);
  EXPECT_EQ(callOf(calls.takeFirst()), (QStringList{"Person 005", "+44207000005", initials}));
  QQuickItem* menuButton = item("cloud-contact-numbers", card);
  ASSERT_TRUE(menuButton) << "two numbers: a menu";
  EXPECT_EQ(menuButton->property("label").toString(), "Call another number for Person 005");
  click(item("roundIconButtonFace", menuButton));
  // Found through shownItem(), because entries of a menu opened earlier can still exist under the
  // same name without being visible.
  ASSERT_TRUE(waitUntil([&] { return shownItem("cloud-contact-number-1") != nullptr; }));
  EXPECT_EQ(shownItem("cloud-contact-number-0")->property("text").toString(), "+44207000005");
  EXPECT_EQ(shownItem("cloud-contact-number-1")->property("text").toString(), "+39060000005");
  click(shownItem("cloud-contact-number-1"));
  ASSERT_EQ(calls.size(), 1);
  EXPECT_EQ(callOf(calls.takeFirst()), (QStringList{"Person 005", "+39060000005", initials}));

  // One number: no menu; no number: nothing to call.
  EXPECT_EQ(item("cloud-contact-numbers", item("cloud-contact-c-004")), nullptr);
  QQuickItem* noNumber = item("cloud-contact-c-003");
  ASSERT_TRUE(noNumber);
  EXPECT_EQ(noNumber->property("callLabel").toString(), "No phone number");
  QQuickItem* noCall = item("contactCardCall", noNumber);
  // The button may be missing on a card without a number, or be there and do nothing. Both are
  // accepted, as long as no call is requested.
  if (noCall) {
    click(noCall);
    EXPECT_TRUE(calls.isEmpty());
  }
}

TEST_F(ContactsSectionX11Test, TheListFooterSaysWhyNothingShowsAndRetriesAFailedPage) {
  show();
  showCloud();
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-000") != nullptr; }));
  // The failure is scripted for one request on the address that group pages use as well. The
  // settle above lets those finish first, otherwise one of them could use it up and the search
  // would succeed.
  settle(10);
  // The flat list's first page fails: its error under the list, with Retry.
  const QByteArray pages = "/v1/projects/" + env.platform.options().projectId.toUtf8() +
                           "/databases/(default)/documents/companies/acc-demo:runQuery";
  env.platform.script({.method = "POST",
                       .path = pages,
                       .times = 1,
                       .respond = {},
                       .answer = testing::PlatformAnswer::of(
                           503, {{"error", {{"code", 503}, {"status", "UNAVAILABLE"}}}})});
  click(item("searchInput", item("cloud-contact-search")));
  qml.type(QStringLiteral("person"));
  settle();
  env.clock.advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(waitUntil([&] { return shownItem("cloud-list-error") != nullptr; }));
  EXPECT_FALSE(shownItem("cloud-list-error")->property("text").toString().isEmpty());
  EXPECT_EQ(item("cloud-contact-c-000"), nullptr);
  EXPECT_EQ(shownItem("cloud-list-load-more"), nullptr) << "no Load more beside an error";
  ASSERT_TRUE(shownItem("cloud-list-retry"));
  EXPECT_EQ(shownItem("cloud-list-retry")->property("text").toString(), "Retry");
  // The single scripted failure is spent, so the same query now gets its real answer, and the
  // error has to disappear with it.
  click(shownItem("cloud-list-retry"));
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-000") != nullptr; }));
  EXPECT_EQ(shownItem("cloud-list-error"), nullptr);

  // Nothing is hidden, and the whole Hidden list is read: nothing to show, for good.
  click(item("segment-2", item("cloud-contact-filter")));
  ASSERT_TRUE(waitUntil([&] { return shownItem("cloud-list-empty") != nullptr; }));
  EXPECT_EQ(shownItem("cloud-list-empty")->property("text").toString(),
            "No contacts match this view.");
  EXPECT_EQ(shownItem("cloud-list-load-more"), nullptr);
}

TEST_F(ContactsSectionX11Test, APageWithNothingToShowOffersTheNextPage) {
  show();
  showCloud();
  ASSERT_TRUE(waitUntil([&] { return item("cloud-contact-c-000") != nullptr; }));
  settle(10);
  // "person" finds every contact in name order; the first page holds none of "29…".
  click(item("searchInput", item("cloud-contact-search")));
  qml.type(QStringLiteral("person 29"));
  settle();
  env.clock.advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(waitUntil([&] { return shownItem("cloud-list-empty") != nullptr; }));
  EXPECT_EQ(shownItem("cloud-list-empty")->property("text").toString(),
            "No matches in this page. Load more to continue.");
  QQuickItem* more = shownItem("cloud-list-load-more");
  ASSERT_TRUE(more);
  EXPECT_EQ(more->property("text").toString(), "Load more contacts");
  // Forgets the query of the first page, so that the one awaited below can only come from the
  // click.
  env.platform.clearSeen();
  click(more);
  ASSERT_TRUE(waitUntil([&] { return !pageQueryGroups().isEmpty(); })) << "the next page";
}

}  // namespace
}  // namespace quillmarsh
