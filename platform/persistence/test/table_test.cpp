/*
 * Checks how one table description, notesSchema(), drives the rest of the table layer: the SQL
 * that creates the table, the conversion of records to columns and back, the integrity check
 * before a write, and aliases. StoredNote stands for a complete row and NotesCompanion for a
 * partial one, and both point to that same schema. Most tests work on values in memory; the upsert
 * test sends the generated SQL to a real database.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include "quillmarsh/persistence/sql_database.h"
#include "quillmarsh/persistence/table.h"
#include "quillmarsh/testing/await_task.h"

namespace quillmarsh {
namespace {

using ::testing::ElementsAre;

// The four columns cover different cases: a required text, a text with a default, a boolean stored
// as an integer, and a nullable time. The static local is built once, so the returned reference
// stays valid for the whole run.
const TableSchema& notesSchema() {
  static const TableSchema schema{
      .name = "notes",
      .columns = {{.name = "id", .field = "id", .required = true},
                  {.name = "body", .field = "body", .defaultLiteral = "''"},
                  {.name = "pinned",
                   .field = "pinned",
                   .type = SqlType::integer,
                   .defaultLiteral = "0",
                   .boolean = true},
                  {.name = "due_at", .field = "dueAt", .type = SqlType::integer, .nullable = true}},
      .primaryKey = {"id"}};
  return schema;
}

// A plain row type: each field always has a value, and only dueAt can be without one. The pointers
// in members() follow the order of the schema's columns.
struct StoredNote {
  QString id;
  QString body;
  bool pinned = false;
  std::optional<WallTime> dueAt;
  static const TableSchema& schema() { return notesSchema(); }
  static constexpr const char* recordName = "StoredNote";
  static constexpr auto members() {
    return std::make_tuple(&StoredNote::id, &StoredNote::body, &StoredNote::pinned,
                           &StoredNote::dueAt);
  }
};

// Each field can also be absent, which differs from null. For dueAt the outer Value tells whether
// the column is given at all, and the inner optional whether it is NULL.
struct NotesCompanion {
  Value<QString> id;
  Value<QString> body;
  Value<bool> pinned;
  Value<std::optional<WallTime>> dueAt;
  static const TableSchema& schema() { return notesSchema(); }
  static constexpr const char* recordName = "NotesCompanion";
  static constexpr auto members() {
    return std::make_tuple(&NotesCompanion::id, &NotesCompanion::body, &NotesCompanion::pinned,
                           &NotesCompanion::dueAt);
  }
};

TEST(TableSchema, CreateStatementListsColumnsThenThePrimaryKey) {
  EXPECT_EQ(notesSchema().createStatement(),
            "CREATE TABLE IF NOT EXISTS \"notes\" (\"id\" TEXT NOT NULL, \"body\" TEXT NOT NULL "
            "DEFAULT '', \"pinned\" INTEGER NOT NULL DEFAULT 0 CHECK (\"pinned\" IN (0, 1)), "
            "\"due_at\" INTEGER NULL, PRIMARY KEY (\"id\"));");
  EXPECT_EQ(notesSchema().addColumnStatement(u"due_at"),
            "ALTER TABLE \"notes\" ADD COLUMN \"due_at\" INTEGER NULL;");
  // A quote inside a name is doubled, so we"ird can't end the quoted identifier early.
  EXPECT_EQ(quoteIdentifier(u"we\"ird"), "\"we\"\"ird\"");
}

TEST(TableSchema, RecordsAndCompanionsPutTheirColumns) {
  const StoredNote note{"n1", "hello", true, std::nullopt};
  const auto columns = recordColumns(note);
  // Of the four fields, dueAt is empty and drops out, which leaves id, body and pinned. The
  // boolean true is stored as the integer 1.
  ASSERT_EQ(columns.entries().size(), 3u) << "a row record leaves out a NULL column without value";
  EXPECT_EQ(std::get<std::int64_t>(*columns.find(u"pinned")), 1);

  NotesCompanion companion;
  companion.id = QStringLiteral("n2");
  companion.dueAt = std::optional<WallTime>();  // present none
  const auto slots = recordColumns(companion);
  // Here the empty dueAt was assigned, so it counts as present and is kept as NULL beside id; body
  // and pinned were never set and are left out.
  ASSERT_EQ(slots.entries().size(), 2u);
  EXPECT_TRUE(isNull(*slots.find(u"due_at")));
  EXPECT_EQ(recordText(companion),
            "NotesCompanion(id: n2, body: <absent>, pinned: <absent>, dueAt: null)");
}

TEST(TableSchema, IntegrityCheckNamesEveryFailedField) {
  NotesCompanion missing;
  missing.body = QStringLiteral("b");
  // The last argument selects the rules for an insert. Only id fails: pinned is absent too but has
  // a default, and due_at may be NULL.
  auto result = validateIntegrity(notesSchema(), recordColumns(missing), true);
  ASSERT_FALSE(result.isValid());
  EXPECT_EQ(result.message(recordText(missing)),
            "Sorry, NotesCompanion(id: <absent>, body: b, pinned: <absent>, dueAt: <absent>) "
            "cannot be used for that because: \n"
            "\u2022 id: This value was required, but isn't present\n");
  // An update may leave any column out.
  EXPECT_TRUE(validateIntegrity(notesSchema(), recordColumns(missing), false).isValid());

  // The columns are put in by hand because the companion's body holds a QString and can't express
  // NULL. A default helps only when a column is left out: an explicit NULL for body fails although
  // its default is ''.
  ColumnValues nullBody;
  nullBody.put("id", QStringLiteral("x"));
  nullBody.put("body", SqlValue{});
  result = validateIntegrity(notesSchema(), nullBody, true);
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_EQ(result.failures[0].first, "body");
  EXPECT_EQ(result.failures[0].second,
            "This column is not nullable and doesn't have a default value. Null fields thus "
            "can't be inserted.");
}

TEST(TableSchema, DescriptorsCompareByAliasAndDatabase) {
  // The two integers serve only as distinct addresses that stand for two databases; their values
  // don't matter.
  int db1 = 0, db2 = 0;
  const TableDescriptor plain(notesSchema(), &db1);
  const TableDescriptor excluded = plain.createAlias("excluded");
  EXPECT_EQ(excluded.aliasedName(), "excluded");
  EXPECT_EQ(excluded.actualTableName(), "notes");
  EXPECT_EQ(excluded.columns()[0].qualifiedName(), "\"excluded\".\"id\"");
  EXPECT_FALSE(plain == excluded);
  EXPECT_TRUE(plain == TableDescriptor(notesSchema(), &db1));
  // Equal descriptors must have equal hashes, or lookups in hashed containers would miss them.
  EXPECT_EQ(plain.hash(), TableDescriptor(notesSchema(), &db1).hash());
  EXPECT_FALSE(plain == TableDescriptor(notesSchema(), &db2));
  ASSERT_EQ(plain.primaryKey().size(), 1u);
  EXPECT_EQ(plain.primaryKey()[0].name(), "id");
}

TEST(TableSchema, UpsertUpdatesInPlaceSoNoDeleteTriggerFires) {
  QTemporaryDir dir;
  SqlDatabase db({.path = dir.path() + "/t.sqlite", .setup = [](SqlSession& s) { s.setKey("k"); }});
  const std::int64_t deletions =
      quillmarsh::testing::awaitTask(db.transaction([](SqlSession& session) {
        session.execute(notesSchema().createStatement().toStdString());
        session.execute("CREATE TABLE \"deleted\" (\"id\" TEXT)");
        // The trigger logs each row it sees deleted, so an upsert carried out as a delete and an
        // insert could leave a trace in "deleted".
        session.execute(
            "CREATE TRIGGER \"on_delete\" AFTER DELETE ON \"notes\" BEGIN INSERT INTO \"deleted\" "
            "VALUES (old.\"id\"); END");
        upsertRow(session, notesSchema(), recordColumns(StoredNote{"n1", "first", false, {}}));
        // The same id "n1" conflicts with the row just written, so this call must take the update
        // path. Afterwards there is one row, with the second body, pinned set and the new time.
        upsertRow(
            session, notesSchema(),
            recordColumns(StoredNote{"n1", "second", true, WallTime(std::chrono::seconds(5))}));
        return std::int64_t(session.query("SELECT * FROM \"deleted\"").size());
      }));
  EXPECT_EQ(deletions, 0);
  const auto rows = quillmarsh::testing::awaitTask(db.select("SELECT * FROM \"notes\""));
  ASSERT_EQ(rows.size(), 1u);
  const auto note = recordFromRow<StoredNote>(rows[0]);
  EXPECT_TRUE(
      recordsEqual(note, StoredNote{"n1", "second", true, WallTime(std::chrono::seconds(5))}));
  // Writing 2 into a boolean column breaks its CHECK constraint.
  EXPECT_ANY_THROW(
      quillmarsh::testing::awaitTask(db.execute("UPDATE \"notes\" SET \"pinned\" = 2")));
}

TEST(TableSchema, TimesAreWholeSecondsAndRowsMayBeKeyedWithATablePrefix) {
  const auto at = WallTime(std::chrono::milliseconds(45296789));  // 12:34:56.789 UTC
  // 12 h, 34 min and 56 s make 43200 + 2040 + 56 = 45296 seconds; the 789 milliseconds are
  // dropped.
  EXPECT_EQ(std::get<std::int64_t>(SqlCodec<WallTime>::encode(at)), 45296);
  auto columns = std::make_shared<std::vector<QString>>(
      std::vector<QString>{"n.id", "n.body", "n.pinned", "n.due_at"});
  // The row is built by hand because the table's CHECK constraint would refuse a 7 in "pinned".
  const SqlRow row(columns, {QString("a"), QString("b"), std::int64_t(7), std::int64_t(45296)});
  // With the prefix "n", the field id is read from the column "n.id", as in a join where several
  // tables have an id.
  const auto note = recordFromRow<StoredNote>(row, "n");
  EXPECT_TRUE(note.pinned) << "any value but 0 reads as true";
  EXPECT_EQ(note.dueAt, WallTime(std::chrono::seconds(45296)));
}

}  // namespace
}  // namespace quillmarsh
