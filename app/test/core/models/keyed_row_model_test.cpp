// The typed keyed rows a screen's list is made of: one role per field, a new list merged in by key
// and a row changed in place announcing only the roles whose values differ, checked by Qt's own
// model tester as it goes.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "core/models/keyed_row_model.h"
#include "row_spies.h"

namespace quillmarsh {
namespace {

struct KeyedItem {
  QString id{};
  QString title{};
  bool done = false;
  // Not a role: a change of it alone announces nothing.
  int hidden = 0;
  friend bool operator==(const KeyedItem&, const KeyedItem&) = default;
};

KeyedRowModel<KeyedItem> itemsModel() {
  return KeyedRowModel<KeyedItem>({{"id", [](const KeyedItem& item) { return QVariant(item.id); }},
                              {"title", [](const KeyedItem& item) { return QVariant(item.title); }},
                              {"done", [](const KeyedItem& item) { return QVariant(item.done); }}},
                             [](const KeyedItem& item) { return item.id; });
}

TEST(KeyedRowModelTest, EachFieldIsARoleAndANewListIsMergedInByKey) {
  auto model = itemsModel();
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.replace({{.id = "a", .title = "One"}, {.id = "b", .title = "Two"}});
  ASSERT_EQ(model.roleNames().value(model.role("title")), QByteArray("title"));
  EXPECT_EQ(model.data(model.index(1), model.role("title")).toString(), "Two");
  EXPECT_EQ(model.get(0), (QVariantMap{{"id", "a"}, {"title", "One"}, {"done", false}}));

  testing::RowSignalSpies rows(&model);
  QSignalSpy count(&model, &KeyedRowListModel::countChanged);
  model.replace({{.id = "b", .title = "Two", .done = true}, {.id = "c", .title = "Three"}});
  EXPECT_EQ(rows.resets, 0);
  EXPECT_EQ(rows.removed, 1);
  EXPECT_EQ(rows.inserted, 1);
  EXPECT_EQ(rows.changedRows, QList<int>{0});
  EXPECT_EQ(rows.changedRoles, QList<QList<int>>{{model.role("done")}});
  EXPECT_EQ(count.size(), 0);
  EXPECT_EQ(model.indexOf("c"), 1);
  EXPECT_EQ(model.indexOf("a"), -1);
}

TEST(KeyedRowModelTest, ARowChangedInPlaceAnnouncesOnlyItsChangedRoles) {
  auto model = itemsModel();
  model.replace({{.id = "a", .title = "One"}, {.id = "b", .title = "Two"}});
  testing::RowSignalSpies rows(&model);
  model.updateRow(1, [](KeyedItem& item) { item.title = "Deux"; });
  model.updateRow(1, [](KeyedItem& item) { item.title = "Deux"; });  // unchanged: nothing
  model.updateRow(0, [](KeyedItem& item) { item.hidden = 4; });      // no role changed: nothing
  model.updateRow(5, [](KeyedItem& item) { item.title = "gone"; });  // outside the list: nothing
  EXPECT_EQ(rows.changedRows, QList<int>{1});
  EXPECT_EQ(rows.changedRoles, QList<QList<int>>{{model.role("title")}});
  EXPECT_EQ(model.at(1).title, "Deux");
  EXPECT_EQ(model.at(0).hidden, 4);
  EXPECT_EQ(rows.resets + rows.inserted + rows.removed + rows.moved, 0);
}

}  // namespace
}  // namespace quillmarsh
