#include "joined_groups.h"

namespace zopiru::e2e {
namespace {

base::sqlite::Result<bool> memory_exists(base::sqlite::Db& db) {
  ZOPIRU_TRY_ASSIGN(auto select, db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table'"
                                            " AND name = 'zopiru_joined_groups'"));
  return select.step();
}

}  // namespace

Result<void> prepare_joined_groups(mls_sqlite::SqliteStorage& storage) {
  ZOPIRU_TRY_ASSIGN(bool exists, memory_exists(storage.db()));
  if (exists) return {};
  // Made and filled in one step: a memory that exists is always a full one. A session row
  // whose creator is the contact is a group joined from the contact's Welcome.
  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(storage));
  ZOPIRU_TRY(tx.db().exec(
      "CREATE TABLE IF NOT EXISTS zopiru_joined_groups (group_id BLOB PRIMARY KEY) WITHOUT ROWID;"
      "INSERT OR IGNORE INTO zopiru_joined_groups (group_id)"
      " SELECT group_id FROM zopiru_sessions WHERE creator = peer;"));
  ZOPIRU_TRY(tx.commit());
  return {};
}

base::sqlite::Result<bool> joined_before(E2eStore& store, base::ByteView group_id) {
  ZOPIRU_TRY_ASSIGN(auto select, sessions_db(store).prepare(
                                     "SELECT 1 FROM zopiru_joined_groups WHERE group_id = ?1"));
  ZOPIRU_TRY(select.bind(1, group_id));
  return select.step();
}

base::sqlite::Result<void> remember_joined(E2eStore& store, base::ByteView group_id) {
  ZOPIRU_TRY_ASSIGN(auto insert, sessions_db(store).prepare(
                                     "INSERT INTO zopiru_joined_groups (group_id) VALUES (?1)"));
  ZOPIRU_TRY(insert.bind(1, group_id));
  return insert.run();
}

}  // namespace zopiru::e2e
