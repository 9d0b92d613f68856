/*
 * Wraps SQLite's C API in owning types that report every failure as an Error. Db opens a
 * connection and prepares Statements, which bind, step and read typed columns. error_from builds
 * each error from a result code and the connection's message. Transaction picks BEGIN IMMEDIATE or
 * a savepoint from the connection's autocommit state. migrate reads the schema version, takes a
 * Transaction, reads the version again and runs the missing steps through apply_steps.
 */
#include "zopiru/base/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <thread>
#include <utility>

namespace zopiru::base::sqlite {

std::string Error::to_string() const {
  // A code of 0 marks one of the layer's own errors, whose text is the condition.
  if (code == 0) return condition;
  if (message) return *message;
  return "Error code " + std::to_string(extended_code) + ": " + sqlite3_errstr(extended_code);
}

// The code stays 0, which is how to_string tells these errors from SQLite's.
Error Error::own(std::string condition) {
  Error e;
  e.condition = std::move(condition);
  return e;
}

namespace {

// `rc` comes back extended from our connections; its low byte is the primary code.
Error error_from(sqlite3* db, int rc) {
  Error e;
  // For example, an extended code of 266 gives 266 & 0xff = 10 as the primary code.
  e.code = rc & 0xff;
  e.extended_code = rc;
  // The handle may be null, for instance when an open failed before SQLite allocated one.
  if (db != nullptr) {
    int ext = sqlite3_extended_errcode(db);
    // The connection's code replaces rc only when the two share a primary code. A code left over
    // from another call is not reported as this one's.
    if ((ext & 0xff) == e.code) e.extended_code = ext;
    e.message = sqlite3_errmsg(db);
  }
  return e;
}

// SQLite's own busy timeout backs off to one try every 100 ms. Against another process that
// commits again and again, each such try falls inside one of its transactions, and the wait
// runs out although the lock was free between them; a try every millisecond finds those gaps.
int retry_every_millisecond(void* limit_ms, int tries) {
  using Clock = std::chrono::steady_clock;
  // A wait runs on one thread, from its first try (0) to its last, with no other in between.
  thread_local Clock::time_point started;
  // `tries` is 0 on SQLite's first call for a new wait, which restarts the clock. The limit
  // travels as an integer cast into the pointer.
  const Clock::time_point now = Clock::now();
  if (tries == 0) started = now;
  // Returning 0 makes SQLite give up with SQLITE_BUSY, and returning 1 makes it try the lock
  // again. With a limit of 5000, it keeps trying about every millisecond until 5 s have passed on
  // the steady clock.
  if (now - started >= std::chrono::milliseconds(reinterpret_cast<intptr_t>(limit_ms))) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 1;
}

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    // The default also covers SQLITE_NULL. These names appear only in type_error's text.
    default: return "Null";
  }
}

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::existing: return SQLITE_OPEN_READWRITE;
    case OpenMode::create: return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::create_uri_nomutex:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  }
  // This is reached only for a value outside the enum.
  return SQLITE_OPEN_READWRITE;
}
static_assert((SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
               SQLITE_OPEN_NOMUTEX) == 0x8046);

}  // namespace

// ---- Db ----

Result<Db> Db::open(const std::string& path, OpenMode mode) {
  sqlite3* raw = nullptr;
  // The handle may be set even when the open fails.
  int rc = sqlite3_open_v2(path.c_str(), &raw, open_flags(mode), nullptr);
  if (rc != SQLITE_OK) {
    // The error is read before the close, since its message comes from the handle.
    Error e = error_from(raw, rc);
    sqlite3_close_v2(raw);
    return unexpected(std::move(e));
  }
  // Turning extended codes on makes later result codes carry their extended part, which error_from
  // splits into code and extended_code.
  sqlite3_extended_result_codes(raw, 1);
  return Db(raw);
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed before the other's is taken. The self check keeps a
    // move onto itself from closing the live connection.
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// A moved-from Db holds null, and closing null does nothing.
Db::~Db() { sqlite3_close_v2(db_); }

Error Db::error(int rc) const { return error_from(db_, rc); }

Result<void> Db::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return unexpected(error(rc));
  return {};
}

Result<Statement> Db::prepare(std::string_view sql) {
  // sqlite3_prepare_v2 takes the length as an int.
  if (sql.size() > INT_MAX) return unexpected(Error::own("SQL text too long"));
  sqlite3_stmt* stmt = nullptr;
  // The tail pointer is null, so only the first statement of `sql` is compiled and any text after
  // it is not looked at.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return unexpected(error(rc));
  }
  // Text holding only white space or comments compiles to no statement, yet sqlite3_prepare_v2
  // still reports SQLITE_OK.
  if (stmt == nullptr) return unexpected(Error::own("SQL text holds no statement"));
  return Statement(stmt, db_);
}

Result<void> Db::busy_timeout(int milliseconds) {
  // A limit of 0 or less removes the handler, so a locked file fails at once.
  int rc = milliseconds > 0
               ? sqlite3_busy_handler(db_, retry_every_millisecond,
                                      reinterpret_cast<void*>(intptr_t{milliseconds}))
               : sqlite3_busy_handler(db_, nullptr, nullptr);
  if (rc != SQLITE_OK) return unexpected(error(rc));
  return {};
}

int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int64_t Db::total_changes() const { return sqlite3_total_changes64(db_); }

// Autocommit is off exactly while a transaction is open.
bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    // db_ is copied rather than cleared, because it does not own the connection.
    db_ = other.db_;
  }
  return *this;
}

// A moved-from Statement holds null, and finalizing null does nothing.
Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) return unexpected(error_from(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC,
                                        SQLITE_UTF8));
}

Result<void> Statement::bind(int index, ByteView blob) {
  // An empty span may carry a null pointer, which SQLite would store as NULL, not as x''.
  static const uint8_t kEmpty = 0;
  // The static byte outlives every binding, as SQLITE_STATIC requires, and gives a zero-length
  // blob a non-null address.
  const void* data = blob.empty() ? &kEmpty : blob.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_STATIC));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any code other than ROW or DONE, such as BUSY or a constraint failure, becomes an error built
  // from the connection.
  return unexpected(error_from(db_, rc));
}

// On success the statement stays on its row, so the caller can read columns next.
Result<void> Statement::step_row() {
  ZOPIRU_TRY_ASSIGN(bool row, step());
  if (!row) return unexpected(Error::own("Query returned no rows"));
  return {};
}

// Rows are stepped over until DONE. The first failing step ends the loop with its error.
Result<void> Statement::run() {
  for (;;) {
    ZOPIRU_TRY_ASSIGN(bool row, step());
    if (!row) return {};
  }
}

Result<void> Statement::reset() {
  // sqlite3_reset also returns the error of the last step when that step failed.
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return unexpected(error_from(db_, rc));
  return {};
}

Error Statement::type_error(int index, int found) const {
  // The error reads, for example, "Invalid column type Null at index 2 (name)". The column name is
  // added only when SQLite gives one.
  const char* name = sqlite3_column_name(stmt_, index);
  return Error::own(std::string("Invalid column type ") + type_name(found) + " at index " +
                    std::to_string(index) + (name ? std::string(" (") + name + ")" : ""));
}

Result<int64_t> Statement::column_int64(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  // The type is checked before the read, so a NULL or a text value never silently becomes 0.
  if (type != SQLITE_INTEGER) return unexpected(type_error(index, type));
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<std::string_view> Statement::column_text(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) return unexpected(type_error(index, type));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // A TEXT column that yields null points to an allocation failure, so the connection's current
  // code is reported.
  if (text == nullptr) return unexpected(error_from(db_, sqlite3_errcode(db_)));
  return std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

Result<ByteView> Statement::column_blob(int index) const {
  int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_BLOB) return unexpected(type_error(index, type));
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
  size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt_, index));
  // SQLite returns null for an empty blob. The size is then forced to 0, so the view is empty and
  // valid.
  return ByteView(data, data == nullptr ? 0 : size);
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Db& db) {
  const bool nested = sqlite3_get_autocommit(db.handle()) == 0;
  // BEGIN IMMEDIATE takes the write lock at once, so the busy handler waits here rather than at
  // the first write.
  ZOPIRU_TRY(db.exec(nested ? "SAVEPOINT nested" : "BEGIN IMMEDIATE"));
  return Transaction(db, nested);
}

Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), nested_(other.nested_) {}

Transaction::~Transaction() {
  // A committed or moved-from transaction has nothing to roll back.
  if (db_ == nullptr) return;
  // A failure SQLite has already rolled the whole transaction back for leaves nothing to undo.
  (void)db_->exec(nested_ ? "ROLLBACK TO nested; RELEASE nested" : "ROLLBACK");
}

Result<void> Transaction::commit() {
  // db_ is cleared before the attempt, so the destructor never rolls back after a commit, whatever
  // the commit returns.
  Db* db = std::exchange(db_, nullptr);
  // RELEASE folds the savepoint's writes into the outer transaction.
  if (nested_) return db->exec("RELEASE nested");
  auto done = db->exec("COMMIT");
  // A failed COMMIT may leave the transaction open (a busy database); end it rather than leave
  // the connection holding its locks.
  if (!done && sqlite3_get_autocommit(db->handle()) == 0) (void)db->exec("ROLLBACK");
  return done;
}

// ---- Backup ----

Result<Backup> Backup::begin(Db& destination, Db& source) {
  sqlite3_backup* backup = sqlite3_backup_init(destination.handle(), "main", source.handle(),
                                               "main");
  // On failure, sqlite3_backup_init records its error on the destination connection.
  if (backup == nullptr) {
    return unexpected(destination.error(sqlite3_errcode(destination.handle())));
  }
  return Backup(backup, destination.handle());
}

Backup::Backup(Backup&& other) noexcept
    : backup_(std::exchange(other.backup_, nullptr)), destination_(other.destination_) {}

Backup::~Backup() {
  // The result is ignored, and the pages copied so far stay in the destination.
  if (backup_ != nullptr) (void)sqlite3_backup_finish(backup_);
}

Result<bool> Backup::step(int pages) {
  const int rc = sqlite3_backup_step(backup_, pages);
  if (rc == SQLITE_DONE) return true;
  // SQLITE_OK means pages remain to be copied.
  if (rc == SQLITE_OK) return false;
  // The step's own code: the destination's message may be of an earlier call.
  Error e;
  e.code = rc & 0xff;
  e.extended_code = rc;
  e.message = sqlite3_errstr(rc);
  return unexpected(std::move(e));
}

// ---- migrate ----

namespace {

// A missing table and a missing row both read as version 0, so the first step runs and creates the
// table. The table name is pasted into the SQL because an identifier cannot be bound as a
// parameter.
Result<int64_t> schema_version(Db& db, std::string_view table) {
  ZOPIRU_TRY_ASSIGN(auto exists, db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table'"
                                            " AND name = ?1"));
  ZOPIRU_TRY(exists.bind(1, table));
  ZOPIRU_TRY_ASSIGN(bool has_table, exists.step());
  if (!has_table) return int64_t{0};
  ZOPIRU_TRY_ASSIGN(auto read, db.prepare("SELECT version FROM " + std::string(table) +
                                          " WHERE id = 1"));
  ZOPIRU_TRY_ASSIGN(bool has_row, read.step());
  if (!has_row) return int64_t{0};
  // A version stored as anything but an integer fails here with a type error.
  return read.column_int64(0);
}

Error newer_schema(int64_t found, int64_t known) {
  return Error::own("schema version " + std::to_string(found) + " is newer than this program's (" +
                    std::to_string(known) + ")");
}

Result<void> apply_steps(Db& db, const Migrations& migrations, int64_t from) {
  const auto target = static_cast<int64_t>(migrations.steps.size());
  // For example, with 3 steps and `from` = 1, steps[1] and steps[2] run and the version written is
  // 3.
  for (int64_t v = from; v < target; ++v) ZOPIRU_TRY(db.exec(migrations.steps[v]));
  ZOPIRU_TRY_ASSIGN(auto write,
                    db.prepare("INSERT INTO " + std::string(migrations.version_table) +
                               " (id, version) VALUES (1, ?1)"
                               " ON CONFLICT (id) DO UPDATE SET version = excluded.version"));
  ZOPIRU_TRY(write.bind(1, target));
  return write.run();
}

}  // namespace

Result<void> migrate(Db& db, const Migrations& migrations) {
  // Every step runs on every call, and none of them inside a transaction.
  if (migrations.version_table.empty()) {
    for (const char* step : migrations.steps) ZOPIRU_TRY(db.exec(step));
    return {};
  }
  const auto target = static_cast<int64_t>(migrations.steps.size());
  ZOPIRU_TRY_ASSIGN(int64_t version, schema_version(db, migrations.version_table));
  // An up-to-date schema costs this one read and no lock.
  if (version == target) return {};
  if (version > target) return unexpected(newer_schema(version, target));

  // The transaction holds the write lock from here. Any failure below returns early, which drops
  // tx and rolls back every step already run, leaving the old version.
  ZOPIRU_TRY_ASSIGN(auto tx, Transaction::begin(db));
  // Another process may have migrated between the first read and the lock.
  ZOPIRU_TRY_ASSIGN(version, schema_version(db, migrations.version_table));
  if (version > target) return unexpected(newer_schema(version, target));
  if (version < target) ZOPIRU_TRY(apply_steps(db, migrations, version));
  // A version that is now equal to target skips the steps, and the empty transaction is committed.
  return tx.commit();
}

}  // namespace zopiru::base::sqlite
