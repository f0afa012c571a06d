// The cloud contacts screen's QML over its model, the real directory controller and a contacts
// client whose calls complete when the test says, on the offscreen platform: the geometry the
// screen states reaches the model and its rows draw with the room the model gives them, and the
// cards and the hidden groups show every field of their rows.
#include <QCoreApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

#include "../fake_cloud_contacts_client.h"
#include "cloud_screen_geometry.h"
#include "core/platform/app_lifecycle_source.h"
#include "features/contacts/presentation/cloud_contacts_screen_model.h"
#include "qml_fixture.h"
#include "quillmarsh/testing/await_task.h"

namespace quillmarsh {
namespace {

void settleScreen() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
}

class CloudContactsScreenTest : public testing::CloudContactsFixture {
 protected:
  void beforeTearDown() override {
    screen.reset();
    model.reset();
    settleScreen();
  }

  // Three groups, the last hidden by the person, and the panel open.
  void withDirectory() {
    CloudDirectoryMetadata metadata{.available = true, .groups = {}, .groupPreferences = {}};
    for (int i = 0; i < 3; ++i) {
      const QString id = QStringLiteral("g%1").arg(i);
      metadata.groups.append({.id = id,
                              .name = QStringLiteral("Group %1").arg(i),
                              .description = {},
                              .contactCount = 10});
      metadata.groupPreferences.insert(id, {.hidden = i == 2, .collapsed = false});
    }
    client->answerMetadata = metadata;
    testing::awaitTask(controller->loadMetadata(true));
    controller->setViewState({.searchText = {},
                              .filter = CloudContactFilter::all,
                              .scrollOffset = 0,
                              .openGroups = {},
                              .showHiddenGroups = true});
  }
  void show(QSizeF size = {1476, 700}) {
    ASSERT_TRUE(qml.loaded()) << qml.errors().toStdString();
    lifecycle.apply(Qt::ApplicationActive);
    model = std::make_unique<CloudContactsScreenModel>(
        controller.get(), QString(),
        CloudContactsScreenOptions{.clock = &clock, .lifecycle = &lifecycle, .log = &log});
    QQmlComponent component(
        &qml.engine(),
        QUrl(QStringLiteral("qrc:/qt/qml/Quillmarsh/Contacts/CloudContactsScreen.qml")));
    ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
    QObject* created = component.createWithInitialProperties(
        {{QStringLiteral("model"), QVariant::fromValue(model.get())}});
    ASSERT_TRUE(created) << component.errorString().toStdString();
    screen.reset(qobject_cast<QQuickItem*>(created));
    ASSERT_TRUE(screen);
    qml.window()->resize(size.toSize());
    screen->setParentItem(qml.window()->contentItem());
    screen->setSize(size);
    settleScreen();
  }
  bool asked(const QString& groupId) const {
    for (const auto& call : client->pages)
      if (call.pending() && call.query.groupId == groupId) return true;
    return false;
  }
  void answerPages(const QString& groupId, QList<CloudContact> contacts, bool hasMore = false) {
    for (auto& call : client->pages)
      if (call.pending() && call.query.groupId == groupId)
        call.complete(testing::pageOf(contacts, hasMore));
    settleScreen();
  }
  bool waitUntil(const std::function<bool()>& done) { return QTest::qWaitFor(done, 5000); }
  QQuickItem* item(const QString& name, QQuickItem* under = nullptr) {
    return qml.item(name, under);
  }
  // The list's row items (its delegates), by the key of their row.
  QMap<QString, QQuickItem*> rowItems() {
    QMap<QString, QQuickItem*> rows;
    QQuickItem* list = item(QStringLiteral("cloud-contacts-list"));
    if (!list) return rows;
    auto* content = list->property("contentItem").value<QQuickItem*>();
    for (QQuickItem* child : content->childItems()) {
      const QVariant key = child->property("rowKey");
      if (key.isValid() && child->isVisible()) rows.insert(key.toString(), child);
    }
    return rows;
  }
  double modelRowHeight(const QString& key) {
    for (int row = 0; row < model->rowCount(); ++row) {
      const QModelIndex at = model->index(row);
      if (model->data(at, CloudContactsScreenModel::KeyRole).toString() == key)
        return model->data(at, CloudContactsScreenModel::RowHeightRole).toDouble();
    }
    return -1;
  }

  testing::QmlFixture qml{QString()};
  AppLifecycleSource lifecycle;
  std::unique_ptr<CloudContactsScreenModel> model;
  std::unique_ptr<QQuickItem> screen;
};

// The screen states the geometry the model's own tests are written against, and what each row
// draws takes the height the model placed the row with: the cards and the gaps between their rows,
// a footer's parts with its padding, the panel's titles and groups within its row.
TEST_F(CloudContactsScreenTest, EveryRowDrawsWithinTheHeightTheModelGaveIt) {
  withDirectory();
  show();
  ASSERT_NE(model->geometry(), nullptr) << "the screen hands its geometry to the model";
  EXPECT_EQ(model->geometry()->values(), testing::kScreenGeometry);
  EXPECT_EQ(model->columns(), 3) << "1476 px in columns of at least 480";

  // Seven contacts in three columns (three rows of cards), more to load; an empty second group.
  ASSERT_TRUE(waitUntil([&] { return asked("g0") && asked("g1"); }));
  answerPages("g0", testing::contactsOf("c", 7), true);
  answerPages("g1", {}, true);
  ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("cloud-contact-c6")) != nullptr; }));
  const QString emptyFooter = QStringLiteral("footer:") + CloudContactsScreenModel::groupKey("g1");
  ASSERT_TRUE(waitUntil([&] { return rowItems().contains(emptyFooter); }));
  settleScreen();

  const cloud_screen::Geometry& geometry = testing::kScreenGeometry;
  const QMap<QString, QQuickItem*> rows = rowItems();
  for (auto at = rows.begin(); at != rows.end(); ++at)
    EXPECT_EQ(at.value()->height(), modelRowHeight(at.key())) << at.key().toStdString();

  // Cards: their height, and a row's pitch between the first cards of two rows.
  QQuickItem* first = item(QStringLiteral("cloud-contact-c0"));
  QQuickItem* below = item(QStringLiteral("cloud-contact-c3"));
  ASSERT_TRUE(first && below);
  EXPECT_EQ(first->height(), geometry.cardHeight);
  EXPECT_EQ(below->mapToScene({0, 0}).y() - first->mapToScene({0, 0}).y(), geometry.rowPitch());

  // Footers: the visible parts and the padding fill the row (Load more alone; the empty text and
  // Load more).
  for (const QString& group : {QStringLiteral("g0"), QStringLiteral("g1")}) {
    const QString key = QStringLiteral("footer:") + CloudContactsScreenModel::groupKey(group);
    ASSERT_TRUE(rows.contains(key)) << key.toStdString();
    QQuickItem* row = rows.value(key);
    ASSERT_EQ(row->childItems().size(), 1);
    auto* loaded = row->childItems().front()->property("item").value<QQuickItem*>();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->implicitHeight() + geometry.footerPadding, row->height())
        << group.toStdString();
  }

  // The panel: its card stands within the row, a gap above the next row, and its content fits.
  ASSERT_TRUE(rows.contains(QStringLiteral("panel")));
  QQuickItem* panel = item(QStringLiteral("cloud-hidden-groups-panel"));
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->height() + geometry.gap, rows.value(QStringLiteral("panel"))->height());
  QQuickItem* unhideRow = item(QStringLiteral("cloud-hidden-group-g2"));
  ASSERT_TRUE(unhideRow);
  EXPECT_EQ(unhideRow->height(), geometry.panelRowHeight);
  EXPECT_LE(unhideRow->mapToItem(panel, {0, unhideRow->height()}).y(), panel->height());
}

// What QML reads of a card and of a hidden group, field by field, as a person would see it.
TEST_F(CloudContactsScreenTest, CardsAndHiddenGroupsShowEveryFieldOfTheirRow) {
  withDirectory();
  CloudContact ada = testing::contactOf("ada", {"g0"}, {.favorite = true, .hidden = false});
  ada.displayName = QStringLiteral("Ada Lovelace");
  ada.jobTitle = QStringLiteral("Engineer");
  ada.companyName = QStringLiteral("Analytical");
  ada.phones = {QStringLiteral("+442070000001"), QStringLiteral("+390600000001")};
  ada.emails = {QStringLiteral("ada@example.test")};
  ada.avatar = AvatarReference{.userId = std::nullopt,
                               .avatarPath = QStringLiteral("avatars/ada.jpg"),
                               .avatarUpdatedAt = QStringLiteral("2026-01-01T00:00:00.000Z")};
  CloudContact bob = testing::contactOf("bob", {"g0"});
  bob.displayName = QStringLiteral("Bob Jones");
  show();
  ASSERT_TRUE(waitUntil([&] { return asked("g0"); }));
  answerPages("g0", {ada, bob});
  ASSERT_TRUE(waitUntil([&] { return item(QStringLiteral("cloud-contact-bob")) != nullptr; }));

  QQuickItem* card = item(QStringLiteral("cloud-contact-ada"));
  ASSERT_TRUE(card);
  struct Field {
    const char* property;
    QVariant expected;
  };
  const Field fields[] = {
      {"name", QStringLiteral("Ada Lovelace")},
      {"initials", contactInitials(QStringLiteral("Ada Lovelace"))},
      {"tooltip",
       QStringLiteral(
           "Ada Lovelace\nEngineer at Analytical\n+442070000001\n+390600000001\nada@example.test")},
      {"isFavorite", true},
      {"isHidden", false},
      {"favoriteLabel", QStringLiteral("Remove Ada Lovelace from favorites")},
      {"hideLabel", QStringLiteral("Hide Ada Lovelace")},
      {"callLabel", QStringLiteral("Call Ada Lovelace")},
  };
  for (const Field& field : fields)
    EXPECT_EQ(card->property(field.property), field.expected) << field.property;
  EXPECT_EQ(item(QStringLiteral("cloud-contact-number"), card)->property("text").toString(),
            "+442070000001");
  EXPECT_EQ(item(QStringLiteral("cloud-contact-details"), card)->property("text").toString(),
            QStringLiteral(" · Engineer at Analytical · ada@example.test"));
  EXPECT_NE(item(QStringLiteral("cloud-contact-numbers"), card), nullptr) << "two numbers";
  EXPECT_EQ(card->property("avatarReference").value<AvatarReference>(), *ada.avatar);

  QQuickItem* plain = item(QStringLiteral("cloud-contact-bob"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->property("callLabel").toString(), "No phone number");
  EXPECT_EQ(plain->property("favoriteLabel").toString(), "Favorite Bob Jones");
  EXPECT_FALSE(plain->property("avatarReference").isValid()) << "no photo: undefined";
  EXPECT_EQ(item(QStringLiteral("cloud-contact-numbers"), plain), nullptr);

  QQuickItem* hidden = item(QStringLiteral("cloud-hidden-group-g2"));
  ASSERT_TRUE(hidden);
  bool named = false;
  for (QQuickItem* child : hidden->childItems())
    named = named || child->property("text").toString() == "Group 2";
  EXPECT_TRUE(named);
  QQuickItem* unhide = item(QStringLiteral("cloud-unhide-group-g2"));
  ASSERT_TRUE(unhide);
  EXPECT_TRUE(unhide->property("enabled").toBool());
}

}  // namespace
}  // namespace quillmarsh
