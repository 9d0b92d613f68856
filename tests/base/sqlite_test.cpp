// The SQLite wrapper: its error texts and codes, its transaction guard, its online backup, how
// each open mode treats the file, and `migrate` for both kinds of schema (numbered steps with a
// recorded version; idempotent steps without one).
#include "zopiru/base/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "schema.h"
#include "temp_dir.h"

namespace zopiru::base::sqlite {
namespace {

using zopiru::testing::schema_of;
using zopiru::testing::TempDir;

int64_t version_of(Db& db) {
  auto read = db.prepare("SELECT version FROM v WHERE id = 1");
  EXPECT_TRUE(read && read->step_row());
  return *read->column_int64(0);
}

TEST(SqliteError, RendersMessageCodeOrCondition) {
  Error with_message{5, 517, "database is locked", ""};
  Error without_message{5, 517, std::nullopt, ""};
  EXPECT_EQ(with_message.to_string(), "database is locked");
  EXPECT_EQ(without_message.to_string(), "Error code 517: database is locked");
  EXPECT_EQ(Error::own("Query returned no rows").to_string(),
            "Query returned no rows");
}

TEST(SqliteError, CarriesPrimaryAndExtendedCodes) {
  TempDir tmp;
  auto db = Db::open((tmp.path() / "x.sqlite").string(), OpenMode::create);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  auto dup = db->exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(dup.error().to_string(), "UNIQUE constraint failed: t.id");

  auto none = db->prepare("SELECT id FROM t WHERE id = 2");
  ASSERT_TRUE(none);
  auto row = none->step_row();
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().to_string(), "Query returned no rows");
}

TEST(SqliteTransaction, RollsBackWhenDroppedUncommitted) {
  TempDir tmp;
  auto db = Db::open((tmp.path() / "x.sqlite").string(), OpenMode::create);
  ASSERT_TRUE(db && db->exec("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx && db->exec("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx && db->exec("INSERT INTO t VALUES (2)") && tx->commit());
  }
  auto sum = db->prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(sum && sum->step_row());
  EXPECT_EQ(*sum->column_text(0), "2");
}

// What counts as a change: rows a statement that succeeded wrote, a cascade's included; not
// those of a statement that failed and was undone, nor a statement that matched nothing.
TEST(SqliteDb, TotalChangesCountWhatSucceededStatementsWrote) {
  auto db = Db::open(":memory:", OpenMode::create);
  ASSERT_TRUE(db && db->exec("PRAGMA foreign_keys = ON;"
                             "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                             "CREATE TABLE c (p INTEGER REFERENCES p (id) ON DELETE CASCADE);"
                             "INSERT INTO p VALUES (1), (2); INSERT INTO c VALUES (1), (1)"));
  struct Case {
    const char* sql;
    bool succeeds;
    int64_t changes;
  };
  const Case cases[] = {
      {"INSERT INTO p VALUES (3)", true, 1},
      {"DELETE FROM p WHERE id = 1", true, 3},  // the row and its two children
      {"DELETE FROM p WHERE id = 9", true, 0},
      {"INSERT INTO p VALUES (4), (2)", false, 0},  // the second row fails: the first is undone
      {"INSERT INTO c VALUES (9)", false, 0},        // no such parent
      {"INSERT INTO p VALUES (2) ON CONFLICT DO NOTHING", true, 0},
  };
  for (const Case& c : cases) {
    const int64_t before = db->total_changes();
    EXPECT_EQ(db->exec(c.sql).has_value(), c.succeeds) << c.sql;
    EXPECT_EQ(db->total_changes() - before, c.changes) << c.sql;
  }
}

// Inside a transaction, another one undoes or keeps only its own writes, and the outer one
// decides for everything.
TEST(SqliteTransaction, NestedOnesAreSavepointsOfTheOuterOne) {
  TempDir tmp;
  auto db = Db::open((tmp.path() / "x.sqlite").string(), OpenMode::create);
  ASSERT_TRUE(db && db->exec("CREATE TABLE t (v INTEGER)"));
  auto values = [&] {
    auto all = db->prepare("SELECT coalesce(group_concat(v), '') FROM t");
    EXPECT_TRUE(all && all->step_row());
    return std::string(*all->column_text(0));
  };
  for (bool outer_commits : {true, false}) {
    SCOPED_TRACE(outer_commits);
    ASSERT_TRUE(db->exec("DELETE FROM t"));
    {
      auto outer = Transaction::begin(*db);
      ASSERT_TRUE(outer && db->exec("INSERT INTO t VALUES (1)"));
      {
        auto dropped = Transaction::begin(*db);
        ASSERT_TRUE(dropped && db->exec("INSERT INTO t VALUES (2)"));
      }
      {
        auto kept = Transaction::begin(*db);
        ASSERT_TRUE(kept && db->exec("INSERT INTO t VALUES (3)") && kept->commit());
      }
      EXPECT_EQ(values(), "1,3");
      if (outer_commits) {
        ASSERT_TRUE(outer->commit());
      }
    }
    EXPECT_EQ(values(), outer_commits ? "1,3" : "");
  }
}

// Another connection commits again and again, holding the file for most of a second each time
// and letting it go for a couple of milliseconds in between (a process writing one note after
// another on a slow disk). A writer waiting for the lock gets it in one of those gaps, well before its timeout.
TEST(SqliteBusyTimeout, AWriterThatCommitsAgainAndAgainLetsAWaiterIn) {
  using std::chrono::milliseconds;
  TempDir tmp;
  const std::string path = (tmp.path() / "x.sqlite").string();
  auto open = [&] {
    auto db = Db::open(path, OpenMode::create_uri_nomutex);
    EXPECT_TRUE(db && db->busy_timeout(5000));
    return std::move(db).value();
  };
  auto busy = open();
  auto waiter = open();
  ASSERT_TRUE(busy.exec("CREATE TABLE t (v INTEGER)"));

  std::atomic<bool> holding{false}, stop{false};
  std::thread writer([&] {
    while (!stop) {
      ASSERT_TRUE(busy.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
      holding = true;
      std::this_thread::sleep_for(milliseconds(750));
      ASSERT_TRUE(busy.exec("COMMIT"));
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  while (!holding) std::this_thread::yield();
  auto tx = Transaction::begin(waiter);
  stop = true;
  EXPECT_TRUE(tx) << tx.error().to_string();
  if (tx) {
    EXPECT_TRUE(waiter.exec("INSERT INTO t VALUES (2)") && tx->commit());
  }
  writer.join();
}

// A copy taken while another connection holds a write open: the copy does not wait for it,
// and holds what was committed when it began, not the open write.
TEST(SqliteBackup, CopiesAWalDatabaseAsCommittedWhileAWriteIsOpen) {
  TempDir tmp;
  const std::string path = (tmp.path() / "x.sqlite").string();
  auto source = Db::open(path, OpenMode::create);
  auto writer = Db::open(path, OpenMode::existing);
  auto copy = Db::open((tmp.path() / "copy.sqlite").string(), OpenMode::create);
  ASSERT_TRUE(source && writer && copy);
  ASSERT_TRUE(source->exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER);"
                           "INSERT INTO t VALUES (1), (2), (3)"));
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (4)"));
  {
    auto backup = Backup::begin(*copy, *source);
    ASSERT_TRUE(backup) << backup.error().to_string();
    auto done = backup->step(-1);
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_TRUE(*done);
  }
  ASSERT_TRUE(writer->exec("COMMIT"));
  auto count = copy->prepare("SELECT count(*), sum(v) FROM t");
  ASSERT_TRUE(count && count->step_row());
  EXPECT_EQ(*count->column_int64(0), 3);
  EXPECT_EQ(*count->column_int64(1), 6);

  // A destination with a transaction open cannot take a copy: the destination's error.
  ASSERT_TRUE(copy->exec("BEGIN IMMEDIATE"));
  auto refused = Backup::begin(*copy, *source);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().code, 0);
}

TEST(SqliteOpen, EachModeTreatsAMissingFileAsItSays) {
  TempDir tmp;
  const std::string path = (tmp.path() / "x.sqlite").string();
  auto refused = Db::open(path, OpenMode::existing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(path));

  for (OpenMode mode : {OpenMode::create, OpenMode::create_uri_nomutex}) {
    std::filesystem::remove(path);
    auto made = Db::open(path, mode);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->exec("CREATE TABLE t (v INTEGER)"));
    EXPECT_TRUE(Db::open(path, OpenMode::existing));
  }
}

TEST(SqliteOpen, OnlyTheUriModeReadsFileNamesAsUris) {
  TempDir tmp;
  const std::string path = (tmp.path() / "x.sqlite").string();
  ASSERT_TRUE(Db::open(path, OpenMode::create));
  auto read_only = Db::open("file:" + path + "?mode=ro", OpenMode::create_uri_nomutex);
  ASSERT_TRUE(read_only);
  auto write = read_only->exec("CREATE TABLE t (v INTEGER)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code, SQLITE_READONLY);
}

// Steps that fail when run twice, so that a step run again shows.
constexpr const char* kSteps[] = {
    "CREATE TABLE v (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL);"
    "CREATE TABLE a (x INTEGER);",
    "CREATE TABLE b (y INTEGER);",
};

TEST(SqliteMigrate, RunsEachNumberedStepOnceAndRecordsTheVersion) {
  auto db = Db::open(":memory:", OpenMode::create);
  ASSERT_TRUE(db);
  ASSERT_TRUE(migrate(*db, {"v", std::span(kSteps).first(1)}));
  EXPECT_EQ(version_of(*db), 1);
  // Up to date: nothing runs again.
  ASSERT_TRUE(migrate(*db, {"v", std::span(kSteps).first(1)}));
  // A step appended later: only it runs.
  auto done = migrate(*db, {"v", kSteps});
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(version_of(*db), 2);
  EXPECT_EQ(schema_of(*db).size(), 3u);  // v, a and b
}

TEST(SqliteMigrate, RefusesANewerSchemaAndChangesNothing) {
  auto db = Db::open(":memory:", OpenMode::create);
  ASSERT_TRUE(db && migrate(*db, {"v", kSteps}));
  ASSERT_TRUE(db->exec("UPDATE v SET version = 7"));
  const auto before = schema_of(*db);
  auto r = migrate(*db, {"v", kSteps});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, 0);
  EXPECT_EQ(r.error().to_string(), "schema version 7 is newer than this program's (2)");
  EXPECT_EQ(schema_of(*db), before);
  EXPECT_EQ(version_of(*db), 7);
}

TEST(SqliteMigrate, AFailedStepLeavesNoneOfTheMigrationBehind) {
  auto db = Db::open(":memory:", OpenMode::create);
  ASSERT_TRUE(db);
  const char* steps[] = {kSteps[0], "CREATE TABLE a (z INTEGER)"};
  auto r = migrate(*db, {"v", steps});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "table a already exists");
  EXPECT_TRUE(schema_of(*db).empty());
}

TEST(SqliteMigrate, RunsStepsWithoutAVersionOnEveryCallAndRecordsNone) {
  auto db = Db::open(":memory:", OpenMode::create);
  ASSERT_TRUE(db);
  const char* steps[] = {"CREATE TABLE IF NOT EXISTS a (x INTEGER);",
                         "CREATE INDEX IF NOT EXISTS a_x ON a (x);"};
  ASSERT_TRUE(migrate(*db, {{}, steps}));
  const auto made = schema_of(*db);
  EXPECT_EQ(made, (std::vector<std::string>{"index a_x: CREATE INDEX a_x ON a (x)",
                                            "table a: CREATE TABLE a (x INTEGER)"}));
  ASSERT_TRUE(db->exec("DROP INDEX a_x"));
  ASSERT_TRUE(migrate(*db, {{}, steps}));
  EXPECT_EQ(schema_of(*db), made);
}

}  // namespace
}  // namespace zopiru::base::sqlite
