// Opening the store on PostgreSQL: its first connection, its schema, its pool.
#include <algorithm>
#include <thread>

#include "pg_store_impl.h"
#include "schema.h"
#include "zopiru/server/postgres_store.h"

namespace zopiru::server {

namespace postgres_backend {

namespace {

// The lock (one of the database's advisory locks) under which one instance at a time reads the
// schema's version and brings it forward. Taken before the migration's transaction begins, not
// inside it: a transaction's beginning is where a session learns of the tables that others
// made since its last one (its name lookups may remember that a table was missing).
constexpr char kMigrationLock[] = "SELECT pg_advisory_lock(7019883292571623425)";
constexpr char kMigrationUnlock[] = "SELECT pg_advisory_unlock(7019883292571623425)";
constexpr char kHasVersionTable[] = "SELECT to_regclass('store_schema') IS NOT NULL";
constexpr char kReadVersion[] = "SELECT version FROM store_schema WHERE id = 1";

Result<int64_t> schema_version(Connection& c) {
  ZOPIRU_TRY_ASSIGN(Rows exists, c.query(kHasVersionTable));
  ZOPIRU_TRY_ASSIGN(bool has_table, exists.boolean(0, 0));
  if (!has_table) return int64_t{0};
  ZOPIRU_TRY_ASSIGN(Rows version, c.query(kReadVersion));
  if (version.empty()) return int64_t{0};
  return version.integer(0, 0);
}

Error newer_schema(int64_t found, int64_t known) {
  return Error{"schema version " + std::to_string(found) + " is newer than this program's (" +
                   std::to_string(known) + ")",
               ""};
}

// Brings the schema to this program's version, in one transaction. Read once without the lock,
// so that the usual open (nothing to do) waits for no other instance.
Result<void> migrate(Connection& c) {
  static const std::vector<std::string> steps = store_schema::steps(store_schema::kPostgres);
  const auto target = static_cast<int64_t>(steps.size());
  ZOPIRU_TRY_ASSIGN(int64_t version, schema_version(c));
  if (version == target) return {};
  if (version > target) return base::unexpected(newer_schema(version, target));

  ZOPIRU_TRY(c.query(kMigrationLock));
  auto done = [&]() -> Result<void> {
    ZOPIRU_TRY(c.script("BEGIN"));
    // Another instance may have migrated between the first read and the lock.
    ZOPIRU_TRY_ASSIGN(version, schema_version(c));
    if (version > target) return base::unexpected(newer_schema(version, target));
    for (int64_t v = version; v < target; ++v) ZOPIRU_TRY(c.script(steps[v]));
    ZOPIRU_TRY(c.script(std::string("INSERT INTO ") + store_schema::kVersionTable +
                        " (id, version) VALUES (1, " + std::to_string(target) +
                        ") ON CONFLICT (id) DO UPDATE SET version = excluded.version"));
    return c.script("COMMIT");
  }();
  if (!done) (void)c.script("ROLLBACK");
  // Should the unlock fail, the lock goes with the connection (which is then not used).
  if (auto unlocked = c.query(kMigrationUnlock); !unlocked && done) {
    return base::unexpected(std::move(unlocked).error());
  }
  return done;
}

}  // namespace

PostgresStore::PostgresStore(const std::string& conninfo, int connections,
                             int connect_timeout_seconds, Connection first)
    : writers_(conninfo, Access::read_write, connections, connect_timeout_seconds,
               [&] {
                 std::vector<Connection> opened;
                 opened.push_back(std::move(first));
                 return opened;
               }()),
      readers_(conninfo, Access::read_only, connections, connect_timeout_seconds, {}) {}

StoreResult<void> PostgresStore::ping() {
  return read([](Connection& c) -> Result<void> {
    ZOPIRU_TRY_ASSIGN(Rows rows, c.run(kReadVersion));
    if (rows.empty()) return base::unexpected(Error{"the schema has no version", ""});
    return {};
  });
}

}  // namespace postgres_backend

base::Expected<std::unique_ptr<Store>, StoreError> open_postgres_store(
    const std::string& conninfo, const PostgresStoreOptions& options) {
  using namespace postgres_backend;
  if (options.connections < 0) {
    return base::unexpected(StoreError{"a negative count of connections"});
  }
  const int connections =
      options.connections > 0
          ? options.connections
          : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  const int timeout = static_cast<int>(std::max<int64_t>(1, options.connect_timeout.count()));
  auto fail = [](const Error& error) {
    return base::unexpected(StoreError{"postgresql: " + error.message});
  };
  auto first = Connection::open(conninfo, Access::read_write, timeout);
  if (!first) return fail(first.error());
  if (auto migrated = migrate(*first); !migrated) return fail(migrated.error());
  return std::unique_ptr<Store>(std::make_unique<PostgresStore>(conninfo, connections, timeout,
                                                                std::move(first).value()));
}

}  // namespace zopiru::server
