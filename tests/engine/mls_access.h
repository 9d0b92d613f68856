// What tests need beside the engine's answers: the MLS structures inside its base64 texts,
// the group states in a store, and counts of rows in a store's file.
#pragma once

#include <string>

#include "fixture.h"
#include "mls/group.h"
#include "mls/key_package.h"
#include "profile.h"
#include "sessions.h"
#include "zopiru/base/base64.h"

namespace zopiru::e2e::testing {

inline base::Bytes bytes_of(const std::string& base64) {
  auto bytes = base::from_base64(base64);
  EXPECT_TRUE(bytes) << base64;
  return bytes.value_or(base::Bytes{});
}

template <class T>
T decoded(const std::string& base64) {
  auto value = mls::tls::decode<T>(bytes_of(base64));
  EXPECT_TRUE(value) << value.error().to_string();
  return value ? std::move(*value) : T{};
}

template <class T>
std::string encoded(const T& value) {
  auto bytes = mls::tls::encode(value);
  EXPECT_TRUE(bytes);
  return bytes ? base::to_base64(*bytes) : std::string();
}

// The group of the session `of` would use with `peer`, loaded from its storage.
inline std::optional<mls::Group> session_group(Engine& of, const std::string& peer) {
  auto id = find_session(of.store(), peer);
  if (!id || !*id) return std::nullopt;
  auto group = mls::Group::load(of.store().storage, **id);
  if (!group) return std::nullopt;
  return std::move(*group);
}

// The one integer a query on the store's file answers.
inline int64_t count_rows(const fs::path& db_path, const std::string& sql) {
  auto db = raw_db(db_path);
  auto stmt = db.prepare(sql);
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return -1;
  auto row = stmt->step();
  if (!row || !*row) return -1;
  auto value = stmt->column_int64(0);
  return value ? *value : -1;
}

// Makes the `n`-th write of a record of kind `label` into the MLS tables fail (1 = the next
// one), to reach what a failing storage does at that step.
inline void fail_mls_write(const fs::path& db_path, const std::string& label, int n = 1) {
  raw_exec(db_path, ("CREATE TABLE IF NOT EXISTS test_writes (label TEXT, n INTEGER);"
                     "INSERT INTO test_writes VALUES ('" + label + "', 0);"
                     "CREATE TRIGGER IF NOT EXISTS test_refuse BEFORE INSERT ON mls_records"
                     " WHEN NEW.label IN (SELECT label FROM test_writes) BEGIN"
                     " UPDATE test_writes SET n = n + 1 WHERE label = NEW.label;"
                     " SELECT RAISE(ABORT, 'write refused by the test')"
                     " WHERE (SELECT n FROM test_writes WHERE label = NEW.label) = " +
                     std::to_string(n) + "; END;")
                        .c_str());
}

inline void allow_mls_writes(const fs::path& db_path) {
  raw_exec(db_path, "DROP TRIGGER IF EXISTS test_refuse; DROP TABLE IF EXISTS test_writes;");
}

}  // namespace zopiru::e2e::testing
