// The MLS storage provider over SQLite: its codec, its migrations, and how it tells an absent
// record from a failure. Also the database layer's error texts.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"
#include "mls/primitives.h"
#include "mls/storage.h"

namespace zopiru::e2e::testing {
namespace {

using namespace std::string_literals;
using mls::JsonStorageCodec;
using mls::StorageJson;

// Exactly one JSON value, with only space, tab, CR or LF around it, decodes; each refusal, among
// them form feed, vertical tab, a NUL byte, a 0xff byte inside a string, a cut value and a
// comment, is a StorageError.
TEST(JsonStorageCodec, ReadsExactlyOneValueThenOnlyJsonWhiteSpace) {
  for (std::string text : {"{\"a\":1}"s, " [1,2] \t\r\n"s, "null"s, "\"\xc3\xa9\""s}) {
    EXPECT_TRUE(JsonStorageCodec::decode(mls::view(text))) << text;
  }
  for (std::string text : {""s, " "s, "{\"a\":1}x"s, "{} {}"s, "{}\f"s, "{}\v"s, "{}\0"s,
                           "\"\xff\""s, "{\"a\":1"s, "/*c*/1"s}) {
    auto r = JsonStorageCodec::decode(mls::view(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, mls::ErrorKind::StorageError);
  }
}

// Output has no spaces and keys sorted at every depth, so equal values give equal bytes; decoding
// it gives back the parsed value.
TEST(JsonStorageCodec, WritesCompactTextWithSortedKeys) {
  StorageJson value = StorageJson::parse(R"({ "b": [1, 2.5, -3], "a": {"y": null, "x": "é"} })");
  mls::SecretBytes bytes = JsonStorageCodec::encode(value);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            R"({"a":{"x":"é","y":null},"b":[1,2.5,-3]})");
  auto back = JsonStorageCodec::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
}

// Each test gets a new SQLite file, migrated before the storage takes it; storage is optional so
// SetUp can build it only once open and migrate succeed.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = mls::sqlite::Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(mls::SqliteStorage::migrate(*db));
    // The connection moves into the storage; tests reach it again through storage->db().
    storage.emplace(std::move(db).value());
  }

  mls::SignatureKeyPair new_pair() {
    auto made = mls::primitives::ed25519_generate();
    EXPECT_TRUE(made);
    return {std::move(made->private_key), std::move(made->public_key)};
  }

  TempDir tmp;
  fs::path path = tmp.path() / "store.sqlite";
  std::optional<mls::SqliteStorage> storage;
};

TEST_F(StorageTest, SignatureKeyPairsAreKeptUnderTheirPublicKey) {
  mls::SignatureKeyPair a = new_pair();
  mls::SignatureKeyPair b = new_pair();
  ASSERT_TRUE(storage->write_signature_key_pair(a));
  ASSERT_TRUE(storage->write_signature_key_pair(b));

  auto read = storage->signature_key_pair(a.public_key);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->private_key, a.private_key);
  EXPECT_EQ((*read)->public_key, a.public_key);
  // Pairs from ed25519_generate read back with scheme 0x0807, which is 2055 in the damaged rows
  // below.
  EXPECT_EQ((*read)->scheme, 0x0807);

  ASSERT_TRUE(storage->delete_signature_key_pair(a.public_key));
  // Deleting a record already gone still succeeds.
  ASSERT_TRUE(storage->delete_signature_key_pair(a.public_key));
  auto gone = storage->signature_key_pair(a.public_key);
  ASSERT_TRUE(gone);
  // An absent record is a success holding nothing, not an error.
  EXPECT_FALSE(*gone);
  auto kept = storage->signature_key_pair(b.public_key);
  ASSERT_TRUE(kept && *kept);
}

TEST_F(StorageTest, AFailureIsNotAnAbsence) {
  mls::SignatureKeyPair pair = new_pair();
  ASSERT_TRUE(storage->write_signature_key_pair(pair));
  // In order: a private key that is not hex and an empty public key, an array instead of an
  // object, a valid pair stored under another's public key, one-byte keys, and a scheme past
  // 65535, the largest 16-bit value; last, no table at all.
  const char* damages[] = {
      "UPDATE mls_records SET value ="
      " CAST('{\"private\":\"zz\",\"public\":\"\",\"scheme\":2055}' AS BLOB)",
      "UPDATE mls_records SET value = CAST('[]' AS BLOB)",
      // well formed, but not the pair of the key it is stored under
      "UPDATE mls_records SET value = CAST('{\"private\":"
      "\"0000000000000000000000000000000000000000000000000000000000000000\","
      "\"public\":\"0101010101010101010101010101010101010101010101010101010101010101\","
      "\"scheme\":2055}' AS BLOB)",
      "UPDATE mls_records SET value ="
      " CAST('{\"private\":\"00\",\"public\":\"00\",\"scheme\":2055}' AS BLOB)",
      "UPDATE mls_records SET value ="
      " CAST('{\"private\":\"00\",\"public\":\"00\",\"scheme\":65536}' AS BLOB)",
      "DROP TABLE mls_records",
  };
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    // Each update overwrites every record, so each damage replaces the one before it, and the
    // table drop must come last.
    ASSERT_TRUE(storage->db().exec(damage));
    auto r = storage->signature_key_pair(pair.public_key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, mls::ErrorKind::StorageError);
  }
}

TEST_F(StorageTest, MigrationsRunOnceAndRefuseANewerSchema) {
  mls::SignatureKeyPair pair = new_pair();
  ASSERT_TRUE(storage->write_signature_key_pair(pair));
  // Running migrate on a store already at its version keeps its records.
  ASSERT_TRUE(mls::SqliteStorage::migrate(storage->db()));
  auto kept = storage->signature_key_pair(pair.public_key);
  ASSERT_TRUE(kept && *kept);

  ASSERT_TRUE(storage->db().exec("UPDATE mls_schema_version SET version = 99"));
  auto r = mls::SqliteStorage::migrate(storage->db());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "StorageError: schema version 99 is newer than this program's (1)");
}

TEST_F(StorageTest, TheEngineReportsAFailedMigrationWithItsContext) {
  ASSERT_TRUE(storage->db().exec("UPDATE mls_schema_version SET version = 99"));
  // Open finds the store under this name in the data directory, so alice's open meets the schema
  // marked as newer.
  fs::rename(path, tmp.path() / "alice.e2e.sqlite");
  E2eState state(tmp.path());
  auto r = handle(state, "open", {{"username", "alice"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "préparation du stockage MLS : StorageError: schema version 99 is newer "
                       "than this program's (1)");
}

// With SQLite's message the text is that message; without it, the extended code and the text of
// the condition are shown; own() carries a message of the layer itself.
TEST(SqliteError, RendersMessageCodeOrCondition) {
  mls::sqlite::Error with_message{5, 517, "database is locked", ""};
  mls::sqlite::Error without_message{5, 517, std::nullopt, ""};
  EXPECT_EQ(with_message.to_string(), "database is locked");
  EXPECT_EQ(without_message.to_string(), "Error code 517: database is locked");
  EXPECT_EQ(mls::sqlite::Error::own("Query returned no rows").to_string(),
            "Query returned no rows");
}

TEST(SqliteError, CarriesPrimaryAndExtendedCodes) {
  TempDir tmp;
  auto db = mls::sqlite::Db::open((tmp.path() / "x.sqlite").string(),
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  // The second insert breaks the primary key, so exec fails with both codes and SQLite's own
  // message.
  auto dup = db->exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (1)");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().code, SQLITE_CONSTRAINT);
  EXPECT_EQ(dup.error().extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(dup.error().to_string(), "UNIQUE constraint failed: t.id");

  auto none = db->prepare("SELECT id FROM t WHERE id = 2");
  ASSERT_TRUE(none);
  auto row = none->step_row();
  // step_row with no row is an error, not an empty success.
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().to_string(), "Query returned no rows");
}

// A transaction dropped without commit undoes its insert, so only the committed 2 remains.
TEST(SqliteTransaction, RollsBackWhenDroppedUncommitted) {
  TempDir tmp;
  auto db = mls::sqlite::Db::open((tmp.path() / "x.sqlite").string(),
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db && db->exec("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = mls::sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx && db->exec("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = mls::sqlite::Transaction::begin(*db);
    ASSERT_TRUE(tx && db->exec("INSERT INTO t VALUES (2)") && tx->commit());
  }
  auto sum = db->prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(sum && sum->step_row());
  EXPECT_EQ(*sum->column_text(0), "2");
}

// Inside a transaction, another one undoes or keeps only its own writes, and the outer one
// decides for everything.
TEST(SqliteTransaction, NestedOnesAreSavepointsOfTheOuterOne) {
  TempDir tmp;
  auto db = mls::sqlite::Db::open((tmp.path() / "x.sqlite").string(),
                                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db && db->exec("CREATE TABLE t (v INTEGER)"));
  auto values = [&] {
    // coalesce turns the NULL of an empty table into "", which the last check expects.
    auto all = db->prepare("SELECT coalesce(group_concat(v), '') FROM t");
    EXPECT_TRUE(all && all->step_row());
    return std::string(*all->column_text(0));
  };
  for (bool outer_commits : {true, false}) {
    SCOPED_TRACE(outer_commits);
    ASSERT_TRUE(db->exec("DELETE FROM t"));
    {
      auto outer = mls::sqlite::Transaction::begin(*db);
      ASSERT_TRUE(outer && db->exec("INSERT INTO t VALUES (1)"));
      {
        // Dropped uncommitted inside the outer transaction: only its own insert is undone, and the
        // outer one goes on.
        auto dropped = mls::sqlite::Transaction::begin(*db);
        ASSERT_TRUE(dropped && db->exec("INSERT INTO t VALUES (2)"));
      }
      {
        auto kept = mls::sqlite::Transaction::begin(*db);
        ASSERT_TRUE(kept && db->exec("INSERT INTO t VALUES (3)") && kept->commit());
      }
      // 2 is undone and 3 stays until the outer transaction decides.
      EXPECT_EQ(values(), "1,3");
      if (outer_commits) {
        ASSERT_TRUE(outer->commit());
      }
    }
    // Without an outer commit even 3, committed by its inner transaction, is gone.
    EXPECT_EQ(values(), outer_commits ? "1,3" : "");
  }
}

// Another connection commits again and again, holding the file for most of a second each time
// and letting it go for a couple of milliseconds in between (a process writing one note after another on a
// slow disk). A writer waiting for the lock gets it in one of those gaps, well before its timeout.
TEST(SqliteBusyTimeout, AWriterThatCommitsAgainAndAgainLetsAWaiterIn) {
  using std::chrono::milliseconds;
  TempDir tmp;
  const std::string path = (tmp.path() / "x.sqlite").string();
  auto open = [&] {
    auto db = mls::sqlite::Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                              SQLITE_OPEN_NOMUTEX);
    // A 5000 ms wait before a busy lock is an error, far longer than one 750 ms hold.
    EXPECT_TRUE(db && db->busy_timeout(5000));
    return std::move(db).value();
  };
  auto busy = open();
  auto waiter = open();
  ASSERT_TRUE(busy.exec("CREATE TABLE t (v INTEGER)"));

  std::atomic<bool> holding{false}, stop{false};
  std::thread writer([&] {
    while (!stop) {
      // BEGIN IMMEDIATE takes the write lock at once and keeps it until COMMIT.
      ASSERT_TRUE(busy.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
      holding = true;
      std::this_thread::sleep_for(milliseconds(750));
      ASSERT_TRUE(busy.exec("COMMIT"));
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  while (!holding) std::this_thread::yield();
  auto tx = mls::sqlite::Transaction::begin(waiter);
  // Set only after begin returns, so the writer finishes its round and the join does not wait
  // long.
  stop = true;
  EXPECT_TRUE(tx) << tx.error().to_string();
  if (tx) {
    EXPECT_TRUE(waiter.exec("INSERT INTO t VALUES (2)") && tx->commit());
  }
  writer.join();
}

}  // namespace
}  // namespace zopiru::e2e::testing
