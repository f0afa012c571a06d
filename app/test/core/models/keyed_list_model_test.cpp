// The keyed list model: a new list reaches a view as the row changes it makes (removals,
// insertions, moves, the roles that changed in a row), checked by Qt's own model tester, and as a
// reset only when the list cannot be matched by key or is given whole.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>

#include "core/models/keyed_list_model.h"

namespace quillmarsh {
namespace {

// Builds one row as the map the model takes. unread defaults to 0, so two rows made with the same
// id and name compare equal and a merge has nothing to announce for them.
QVariantMap row(const QString& id, const QString& name, int unread = 0) {
  return {{QStringLiteral("id"), id}, {QStringLiteral("name"), name},
          {QStringLiteral("unread"), unread}};
}

// One row for each character, with the name derived from the id. A key therefore carries the same
// values in every list built here, and the merges in the case table can only remove, insert or
// move rows, not change data.
QList<QVariantMap> rows(const QString& ids) {
  QList<QVariantMap> list;
  for (const QChar id : ids) list.append(row(id, QStringLiteral("name ") + id));
  return list;
}

// Reads the order back through the model's own count and get, so a case checks the final rows as
// well as the signals that led to them.
QString ids(const KeyedListModel& model) {
  QString shown;
  for (int i = 0; i < model.count(); ++i) shown += model.get(i).value(QStringLiteral("id")).toString();
  return shown;
}

// Every signal a view acts on, in order, as text: "-1..2" removed, "+0..0" inserted, "m3>0"
// moved, "d1[name]" data changed, "reset".
struct Recorder {
  // The lambdas capture this and the connections name no receiver, so the recorder must stay at
  // one address and the model must not signal once it is gone. The tests declare it after the
  // model, which makes it the first of the two to be destroyed.
  explicit Recorder(KeyedListModel& model) : model(model) {
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                     [this](const QModelIndex&, int first, int last) {
                       seen << QStringLiteral("-%1..%2").arg(first).arg(last);
                     });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [this](const QModelIndex&, int first, int last) {
                       seen << QStringLiteral("+%1..%2").arg(first).arg(last);
                     });
    // Qt gives the destination as the row before which the moved row is placed, in the numbering
    // from before the move. "m2>0" means that the third row went to the front.
    QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                     [this](const QModelIndex&, int first, int, const QModelIndex&, int to) {
                       seen << QStringLiteral("m%1>%2").arg(first).arg(to);
                     });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [this](const QModelIndex& from, const QModelIndex& to,
                            const QList<int>& roles) {
                       QStringList names;
                       // this-> is needed because plain model would name the constructor's
                       // parameter, which the lambda does not capture. The role numbers become
                       // names, so the expected texts do not depend on how the model numbers its
                       // roles.
                       for (int role : roles)
                         names << QString::fromUtf8(this->model.roleNames().value(role));
                       seen << QStringLiteral("d%1%2[%3]")
                                   .arg(from.row())
                                   .arg(to.row() == from.row() ? QString()
                                                               : QStringLiteral("..%1").arg(to.row()))
                                   .arg(names.join(u','));
                     });
    QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { seen << "reset"; });
  }
  KeyedListModel& model;
  QStringList seen;
};

struct Case {
  const char* before;
  const char* after;
  QStringList signals;
};

TEST(KeyedListModelTest, ANewListReachesTheViewAsTheRowChangesItMakes) {
  // Removals come first and run from the last row to the first, so the numbers of the rows still
  // to be removed stay valid. From "abcd" to "dxb", c goes at 2 and a at 0, leaving "bd"; d moves
  // from 1 to 0, giving "db"; x is then inserted at 1.
  const Case cases[] = {
      {"abc", "abc", {}},
      {"abc", "abcd", {"+3..3"}},
      {"abc", "xyabc", {"+0..1"}},
      {"abc", "axbc", {"+1..1"}},
      {"abcd", "ad", {"-1..2"}},
      {"abcde", "bd", {"-4..4", "-2..2", "-0..0"}},
      {"abc", "cab", {"m2>0"}},
      {"abc", "", {"-0..2"}},
      {"", "ab", {"+0..1"}},
      {"abcd", "dxb", {"-2..2", "-0..0", "m1>0", "+1..1"}},
  };
  for (const Case& c : cases) {
    KeyedListModel model({"id", "name", "unread"}, "id");
    // With Fatal reporting the tester aborts the whole run at the first broken model rule, so a
    // wrong begin or end call shows up even when the recorded texts would match.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The starting list is loaded before the recorder connects, so its reset does not appear among
    // the signals of the merge.
    model.reset(rows(QString::fromLatin1(c.before)));
    Recorder recorder(model);
    model.replace(rows(QString::fromLatin1(c.after)));
    EXPECT_EQ(recorder.seen, c.signals) << c.before << " -> " << c.after;
    EXPECT_EQ(ids(model), QString::fromLatin1(c.after));
  }
}

TEST(KeyedListModelTest, AChangedRowAnnouncesOnlyItsChangedRoles) {
  KeyedListModel model({"id", "name", "unread"}, "id");
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.reset({row("a", "Ada"), row("b", "Grace"), row("c", "Alan")});
  Recorder recorder(model);
  QSignalSpy counts(&model, &KeyedListModel::countChanged);
  // Row a is equal to its old self and stays silent. Row b differs in unread only, row c in name
  // and unread, and since three rows remain three, countChanged must not fire.
  model.replace({row("a", "Ada"), row("b", "Grace", 2), row("c", "Alan Turing", 1)});
  EXPECT_EQ(recorder.seen, (QStringList{"d1[unread]", "d2[name,unread]"}));
  EXPECT_EQ(counts.count(), 0);
  EXPECT_EQ(model.data(model.index(2), model.role("name")).toString(), "Alan Turing");
  EXPECT_EQ(model.roleNames().value(model.role("unread")), "unread");
  EXPECT_EQ(model.indexOf(QStringLiteral("c")), 2);
  EXPECT_EQ(model.indexOf(QStringLiteral("z")), -1);

  // A moved row that also changed: moved, then its roles.
  recorder.seen.clear();
  // c goes from row 2 to row 0 and returns to "Alan" with unread 0, so both roles are announced at
  // its new row. b keeps unread 2 and only shifts down, which needs no signal of its own.
  model.replace({row("c", "Alan"), row("a", "Ada"), row("b", "Grace", 2)});
  EXPECT_EQ(recorder.seen, (QStringList{"m2>0", "d0[name,unread]"}));
}

TEST(KeyedListModelTest, AListThatCannotBeMatchedByKeyIsTakenWhole) {
  KeyedListModel model({"id", "name", "unread"}, "id");
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.reset(rows(QStringLiteral("abc")));
  Recorder recorder(model);
  QSignalSpy counts(&model, &KeyedListModel::countChanged);
  // A key twice.
  model.replace({row("a", "one"), row("a", "two")});
  // The repeated key a leaves no single old row to match each new row with. The reset takes three
  // rows to two, and countChanged fires once for it.
  EXPECT_EQ(recorder.seen, QStringList{"reset"});
  EXPECT_EQ(model.count(), 2);
  EXPECT_EQ(counts.count(), 1);
  // From a list with a key twice, and to a row without a key: whole again.
  recorder.seen.clear();
  // The id is removed from the map altogether rather than left empty, so the row has no key to be
  // looked up by.
  QVariantMap keyless = row("x", "no key");
  keyless.remove(QStringLiteral("id"));
  model.replace({row("b", "b"), keyless});
  EXPECT_EQ(recorder.seen, QStringList{"reset"});
  // Past the end and unknown roles: nothing.
  EXPECT_TRUE(model.get(5).isEmpty());
  EXPECT_FALSE(model.data(model.index(0), Qt::DisplayRole).isValid());
  EXPECT_EQ(model.role("missing"), -1);
}

}  // namespace
}  // namespace quillmarsh

// GoogleTest takes its own flags out of argc and argv first, so Qt sees only what is left. The
// application object exists before the first test runs and lives until the last has finished.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
