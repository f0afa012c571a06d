// The keyed list the screens' lists are made of: a new list merged in by row, checked by Qt's
// own model tester as it goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "core/models/keyed_list_model.h"
#include "row_spies.h"

namespace quillmarsh {
namespace {

// Rows "key:value" → maps {id, value}.
QList<QVariantMap> rowsOf(const QStringList& cells) {
  // The text before the first colon becomes the id and the part after it the value, both as
  // strings.
  QList<QVariantMap> rows;
  for (const QString& cell : cells) {
    rows.append({{QStringLiteral("id"), cell.section(u':', 0, 0)},
                 {QStringLiteral("value"), cell.section(u':', 1, 1)}});
  }
  return rows;
}

// The reverse of rowsOf, read through the model's get(), so the result can be compared directly
// with the cells a case expects.
QStringList cellsOf(const KeyedListModel& model) {
  QStringList cells;
  for (int row = 0; row < model.count(); ++row) {
    cells.append(model.get(row)["id"].toString() + u':' + model.get(row)["value"].toString());
  }
  return cells;
}

TEST(KeyedListModelMergeTest, ANewListIsMergedInByRow) {
  // The numbers are what the second replace() should signal. The entries of changedRows are
  // positions in the new list.
  struct Case {
    const char* what;
    QStringList before;
    QStringList after;
    int inserted;
    int removed;
    int moved;
    QList<int> changedRows;
    int resets;
  };
  // Swapped needs two moves: c goes to the front, giving c, a, b, and then b goes before a. In
  // moved and changed, b first moves to row 0, so its new value is reported there. A repeated key
  // cannot identify a single row, so that list is taken over by a reset.
  const Case cases[] = {
      {"same list", {"a:1", "b:2"}, {"a:1", "b:2"}, 0, 0, 0, {}, 0},
      {"one value", {"a:1", "b:2", "c:3"}, {"a:1", "b:9", "c:3"}, 0, 0, 0, {1}, 0},
      {"prepended", {"a:1", "b:2"}, {"z:0", "a:1", "b:2"}, 1, 0, 0, {}, 0},
      {"appended", {"a:1"}, {"a:1", "b:2", "c:3"}, 2, 0, 0, {}, 0},
      {"middle gone", {"a:1", "b:2", "c:3", "d:4"}, {"a:1", "d:4"}, 0, 2, 0, {}, 0},
      {"all new", {"a:1", "b:2"}, {"x:1", "y:2"}, 2, 2, 0, {}, 0},
      {"swapped", {"a:1", "b:2", "c:3"}, {"c:3", "b:2", "a:1"}, 0, 0, 2, {}, 0},
      {"moved and changed", {"a:1", "b:2"}, {"b:5", "a:1"}, 0, 0, 1, {0}, 0},
      {"emptied", {"a:1", "b:2"}, {}, 0, 2, 0, {}, 0},
      {"filled", {}, {"a:1", "b:2"}, 2, 0, 0, {}, 0},
      {"a key twice", {"a:1"}, {"a:1", "a:2"}, 0, 0, 0, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyedListModel model({"id", "value"}, "id");
    // Follows the model's signals during each change and aborts the test on the first
    // inconsistency.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.replace(rowsOf(c.before));
    // Attached after the first replace(), so filling the model is not counted.
    testing::RowSignalSpies rows(&model);
    QSignalSpy count(&model, &KeyedListModel::countChanged);
    model.replace(rowsOf(c.after));
    EXPECT_EQ(cellsOf(model), c.after);
    EXPECT_EQ(rows.inserted, c.inserted);
    EXPECT_EQ(rows.removed, c.removed);
    EXPECT_EQ(rows.moved, c.moved);
    EXPECT_EQ(rows.changedRows, c.changedRows);
    EXPECT_EQ(rows.resets, c.resets);
    // The count signal depends on the size alone: all new inserts two rows and removes two, yet
    // must not emit it.
    EXPECT_EQ(count.size(), c.before.size() == c.after.size() ? 0 : 1);
  }
}

TEST(KeyedListModelMergeTest, OneValueChangesOneRowAndOneRole) {
  KeyedListModel model({"id", "value", "other"}, "id");
  model.replace(rowsOf({"a:1", "b:2"}));
  testing::RowSignalSpies rows(&model);
  // Only this first call changes anything, so exactly one row and one role may be reported.
  model.setValue(1, "value", QStringLiteral("7"));
  model.setValue(1, "value", QStringLiteral("7"));  // unchanged: nothing
  model.setValue(5, "value", QStringLiteral("7"));  // outside: nothing
  EXPECT_EQ(rows.changedRows, QList<int>{1});
  EXPECT_EQ(rows.changedRoles, QList<QList<int>>{{model.role("value")}});
  EXPECT_EQ(model.data(model.index(1), model.role("value")).toString(), "7");
  // The role exists because the model was given its name, although no row holds a value for it.
  EXPECT_EQ(model.roleNames().value(model.role("other")), "other");
  // A row outside the list gives an empty map.
  EXPECT_TRUE(model.get(9).isEmpty());
}

}  // namespace
}  // namespace quillmarsh
