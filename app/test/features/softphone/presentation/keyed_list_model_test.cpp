// The keyed row list as a view sees it: what each new list announces (rows gone, rows come, rows
// changed, or a reset), and what the rows read afterwards.
#include "core/models/keyed_list_model.h"

#include <gtest/gtest.h>

#include <vector>

#include <QSet>
#include <QSignalSpy>

#include "features/softphone/presentation/contact_matches_model.h"

namespace quillmarsh {
namespace {

// Checks that a keyed model turns each replacement list into the smallest set of row signals,
// since views keep their delegates and scroll position only when rows are not reset. A recorder
// writes the model's signals down as short texts, and a helper reads the rows back through the
// roles, so both the announcements and the result are compared. The first test takes one model
// through a chain of lists; the last applies the same recorder to contact matching, where a query
// or rule change narrows the rows.
QVariantMap row(const QString& key, const QString& name) {
  return {{QStringLiteral("key"), key}, {QStringLiteral("name"), name}};
}

// The list's rows as "key=name".
QStringList shown(const QAbstractItemModel& model) {
  QStringList out;
  // Role numbers are looked up by name, so the helper does not depend on how the model assigns
  // them.
  const int key = model.roleNames().key("key");
  const int name = model.roleNames().key("name");
  for (int i = 0; i < model.rowCount(); ++i) {
    const QModelIndex at = model.index(i, 0);
    out.append(at.data(key).toString() + "=" + at.data(name).toString());
  }
  return out;
}

// Every announcement of the model, in order: "reset", "insert 1-1", "remove 0-0", "move 1>0",
// "change 2-2".
class Announcements {
 public:
  // Every connection uses context_ as its receiver, so the lambdas, which capture this, are
  // disconnected when the recorder is destroyed, even if the model lives on.
  explicit Announcements(QAbstractItemModel& model) {
    QObject::connect(&model, &QAbstractItemModel::modelReset, &context_,
                     [this] { told.append("reset"); });
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, &context_,
                     [this](const QModelIndex&, int first, int last) {
                       told.append(QStringLiteral("insert %1-%2").arg(first).arg(last));
                     });
    QObject::connect(&model, &QAbstractItemModel::rowsRemoved, &context_,
                     [this](const QModelIndex&, int first, int last) {
                       told.append(QStringLiteral("remove %1-%2").arg(first).arg(last));
                     });
    // The destination is the row before which the moved row is placed, so "move 1>0" puts the
    // second row first.
    QObject::connect(&model, &QAbstractItemModel::rowsMoved, &context_,
                     [this](const QModelIndex&, int first, int, const QModelIndex&, int to) {
                       told.append(QStringLiteral("move %1>%2").arg(first).arg(to));
                     });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, &context_,
                     [this](const QModelIndex& first, const QModelIndex& last) {
                       told.append(QStringLiteral("change %1-%2").arg(first.row()).arg(last.row()));
                     });
  }
  // Grows until a test clears it, which is done before each step whose signals matter.
  QStringList told;

 private:
  QObject context_;
};

TEST(KeyedListModelTest, EachNewListAnnouncesOnlyWhatDiffers) {
  struct Case {
    const char* what;
    QList<QVariantMap> next;
    QStringList told;
    QStringList shown;
  };
  // The order of the cases matters: each list replaces the one before it. Row numbers count in the
  // list as it stands at that moment. From a=A, b=Bee to b=B, d=D, removing a makes b row 0, so
  // its change is 0-0 and d then arrives at 1. Shared keys cannot identify a row, so the model
  // resets both on entering and on leaving such a list.
  const std::vector<Case> table{
      {"the first rows", {row("a", "A"), row("b", "B")}, {"insert 0-1"}, {"a=A", "b=B"}},
      {"the same rows", {row("a", "A"), row("b", "B")}, {}, {"a=A", "b=B"}},
      {"one value", {row("a", "A"), row("b", "Bee")}, {"change 1-1"}, {"a=A", "b=Bee"}},
      {"one row more between",
       {row("a", "A"), row("c", "C"), row("b", "Bee")},
       {"insert 1-1"},
       {"a=A", "c=C", "b=Bee"}},
      {"one row gone", {row("a", "A"), row("b", "Bee")}, {"remove 1-1"}, {"a=A", "b=Bee"}},
      {"gone, come and changed at once",
       {row("b", "B"), row("d", "D")},
       {"remove 0-0", "change 0-0", "insert 1-1"},
       {"b=B", "d=D"}},
      {"two rows come together",
       {row("b", "B"), row("e", "E"), row("f", "F"), row("d", "D")},
       {"insert 1-2"},
       {"b=B", "e=E", "f=F", "d=D"}},
      {"two rows go together", {row("b", "B"), row("d", "D")}, {"remove 1-2"}, {"b=B", "d=D"}},
      {"a new order", {row("d", "D"), row("b", "B")}, {"move 1>0"}, {"d=D", "b=B"}},
      {"rows sharing a key", {row("x", "1"), row("x", "2")}, {"reset"}, {"x=1", "x=2"}},
      {"one of the rows that shared a key", {row("x", "1")}, {"reset"}, {"x=1"}},
      {"none", {}, {"remove 0-0"}, {}},
  };
  KeyedListModel model({"key", "name"}, "key");
  Announcements announced(model);
  QSignalSpy count(&model, &KeyedListModel::countChanged);
  for (const Case& step : table) {
    announced.told.clear();
    // Taken before the replacement, to tell below whether the count should have been announced.
    const int before = model.count();
    count.clear();
    model.replace(step.next);
    EXPECT_EQ(announced.told, step.told) << step.what;
    EXPECT_EQ(shown(model), step.shown) << step.what;
    EXPECT_EQ(model.count(), step.shown.size()) << step.what;
    // Only the net count matters: the step that drops a and adds d goes from two rows to two, so
    // countChanged stays silent although rows came and went.
    EXPECT_EQ(count.count(), before == model.count() ? 0 : 1) << step.what;
  }
  // The last step left the model empty, so row 5 is out of range and must read as an empty map.
  EXPECT_TRUE(model.get(5).isEmpty());
}

TEST(KeyedListModelTest, TheRolesAreTheRowsNamesAndAMissingOneReadsInvalid) {
  // Declares a role that the row below does not fill, to see how a gap reads.
  KeyedListModel model({"key", "name", "detail"}, "key");
  model.replace({row("a", "A")});
  const QHash<int, QByteArray> roles = model.roleNames();
  // Compared as sets, because a hash has no fixed order.
  EXPECT_EQ(QSet<QByteArray>(roles.begin(), roles.end()),
            (QSet<QByteArray>{"key", "name", "detail"}));
  EXPECT_FALSE(model.index(0, 0).data(roles.key("detail")).isValid());
  // The display role is not among the declared names, so it yields nothing even for a row that
  // exists.
  EXPECT_FALSE(model.index(0, 0).data(Qt::DisplayRole).isValid());
  // Row 1 lies just past the single row.
  EXPECT_FALSE(model.index(1, 0).data(roles.key("name")).isValid());
}

// Builds a contact in the map form the matches model takes; none is hidden, so only the query and
// the rule decide which rows remain.
QVariantMap contactRow(const QString& id, const QString& name, const QString& extension) {
  return {{QStringLiteral("id"), id},
          {QStringLiteral("name"), name},
          {QStringLiteral("extension"), extension},
          {QStringLiteral("initials"), name.left(1)},
          {QStringLiteral("isHidden"), false}};
}

TEST(ContactMatchesModelTest, TypingNarrowsTheRowsOneByOneByTheChosenRule) {
  ContactMatchesModel matches;
  Announcements announced(matches);
  matches.setContacts({contactRow("1", "Dana", "5201"), contactRow("2", "Lee Park", "5202"),
                       contactRow("3", "Robin", "5301")});
  EXPECT_EQ(matches.count(), 3);
  // Drops the signals from the first fill, so that only the narrowing is compared.
  announced.told.clear();
  // The transfer picker's rule reads the extension's digits in what is typed.
  matches.setQuery(QStringLiteral("(52) 0"));
  // The digits typed are 520, found in 5201 and 5202 but not in 5301, so only the third row goes.
  EXPECT_EQ(announced.told, QStringList{"remove 2-2"});
  EXPECT_EQ(matches.count(), 2);
  announced.told.clear();
  // The conference panel's rule reads the extension only as typed.
  matches.setRule(ContactMatchesModel::Rule::Conference);
  // The query is kept when the rule changes. Taken literally, "(52) 0" is in neither extension, so
  // both remaining rows go in one announcement.
  EXPECT_EQ(announced.told, QStringList{"remove 0-1"});
  matches.setQuery(QStringLiteral("park"));
  // Matching a name ignores case: "park" brings Lee Park back from the full contact list, although
  // no rows were left before.
  EXPECT_EQ(matches.count(), 1);
  EXPECT_EQ(matches.get(0).value(QStringLiteral("id")).toString(), QStringLiteral("2"));
}

}  // namespace
}  // namespace quillmarsh
