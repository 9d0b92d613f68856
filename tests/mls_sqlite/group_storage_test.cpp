// The storage over SQLite keeps the storage's contract, and a group whose records were damaged
// in the file is a failure to read, never a state.
#include "storage_contract.h"
#include "zopiru/mls_sqlite/storage.h"

namespace storage_testing {
namespace {

using zopiru::mls_sqlite::SqliteStorage;

std::unique_ptr<SqliteStorage> in_memory_database() {
  auto opened = SqliteStorage::open(":memory:", zopiru::base::sqlite::OpenMode::create);
  EXPECT_TRUE(opened) << opened.error().to_string();
  return std::make_unique<SqliteStorage>(std::move(opened).value());
}

struct InDatabase {
  static std::unique_ptr<mls::Storage> make() { return in_memory_database(); }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Sqlite, StorageContract, InDatabase);

TEST(SqliteGroupStorage, DamagedRecordsAreFailures) {
  auto storage = in_memory_database();
  struct Case {
    const char* name;
    const char* sql;
    uint8_t read = 0x42;
  };
  const Case cases[] = {
      {"main record not JSON",
       "UPDATE mls_records SET value = x'7b' WHERE label = 'group_state'"},
      {"a field missing",
       "UPDATE mls_records SET value = json_remove(value, '$.init_secret')"
       " WHERE label = 'group_state'"},
      {"ratchets missing", "DELETE FROM mls_records WHERE label = 'group_ratchets'"},
      {"secret tree of the wrong width",
       "UPDATE mls_records SET value = json_set(value, '$.secret_tree.n_leaves', 4)"
       " WHERE label = 'group_ratchets'"},
      {"ratchets for another past epoch",
       "UPDATE mls_records SET value = json_set(value, '$.past_epochs[0].epoch', 99)"
       " WHERE label = 'group_ratchets'"},
      {"ratchets without a past epoch",
       "UPDATE mls_records SET value = json_set(value, '$.past_epochs', json('[]'))"
       " WHERE label = 'group_ratchets'"},
      // A key kept for a late message of a generation the ratchet has not reached (it is at 5)
      // would serve a generation twice.
      {"kept ratchet key at the ratchet's next generation",
       "UPDATE mls_records SET value = json_set(value,"
       " '$.secret_tree.leaves[1].application.skipped[3].generation', 5)"
       " WHERE label = 'group_ratchets'"},
      {"ratchets for one past epoch more",
       "UPDATE mls_records SET value = json_set(value, '$.past_epochs[1]',"
       " json_extract(value, '$.past_epochs[0]')) WHERE label = 'group_ratchets'"},
      {"stored under another id", "UPDATE mls_records SET key = x'43' WHERE key = x'42'", 0x43},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(storage->delete_group(Bytes{0x42}));
    ASSERT_TRUE(storage->delete_group(Bytes{0x43}));
    ASSERT_TRUE(storage->write_group(full_state({0x42}), GroupPart::whole));
    ASSERT_TRUE(storage->db().exec(c.sql)) << c.name;
    // The JSON functions answer text, and a record read as text fails whatever it holds: the
    // records go back to blobs, so that what fails is the check of the damage itself.
    ASSERT_TRUE(storage->db().exec(
        "UPDATE mls_records SET value = CAST(value AS BLOB) WHERE typeof(value) = 'text'"));
    auto r = storage->group(Bytes{c.read});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::StorageError) << c.name;
  }
}

}  // namespace
}  // namespace storage_testing
