// A thin RAII layer over SQLite's C API: a connection (`Db`), prepared statements with
// numbered parameters (`Statement`), a write-transaction guard (`Transaction`), the one way a
// schema is brought up to date (`migrate`), and one error type for every failure, so that
// callers never see a raw result code.
//
// Ownership: a `Db` owns its connection and closes it when destroyed; a `Statement` owns its
// prepared statement and must not outlive the `Db` that made it. Neither is copyable; both
// move. Nothing here takes a lock: a connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zopiru/base/bytes.h"
#include "zopiru/base/expected.h"

struct sqlite3;
struct sqlite3_backup;
struct sqlite3_stmt;

namespace zopiru::base::sqlite {

// A failure of the database layer: either a failed SQLite call (its primary and extended
// result codes, and its message when SQLite gave one), or one of this layer's own conditions
// (`code` 0), such as a query that returned no row where one was required.
struct Error {
  int code = 0;
  int extended_code = 0;
  std::optional<std::string> message;
  std::string condition;

  // One line: SQLite's message as it wrote it; "Error code N: description" when SQLite gave
  // none; the condition for the layer's own failures.
  std::string to_string() const;

  static Error own(std::string condition);
};

template <class T>
using Result = Expected<T, Error>;

class Statement;

// How a connection opens its file. Every mode reads and writes.
enum class OpenMode {
  existing,  // the file must exist
  create,    // the file is made when missing
  // Made when missing, "file:" names read as URIs, and without SQLite's connection mutex: for
  // a connection whose owner already serialises every use of it.
  create_uri_nomutex,
};

class Db {
 public:
  // Opens the database at `path` (":memory:" for one of the connection's own) with
  // sqlite3_open_v2, and turns extended result codes on. A failed open closes whatever SQLite
  // allocated.
  static Result<Db> open(const std::string& path, OpenMode mode);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs a batch of statements separated by semicolons; rows they yield are dropped.
  Result<void> exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // A statement that finds the file locked by another connection tries again every millisecond
  // until `milliseconds` have passed, then fails with "database is locked"; 0 fails at once.
  Result<void> busy_timeout(int milliseconds);

  // The row id of the last successful INSERT on this connection.
  int64_t last_insert_rowid() const;

  // Rows inserted, changed or deleted on this connection since it opened, by statements that
  // succeeded (a foreign key's cascade included; a failed statement's undone rows not): a
  // caller compares two readings to learn whether what ran between them wrote anything.
  int64_t total_changes() const;

  // Whether a transaction is open on this connection. SQLite ends one by itself after some
  // failures (a full disk, an I/O error, a trigger's RAISE(ROLLBACK)), whatever its caller did.
  bool in_transaction() const;

  sqlite3* handle() const { return db_; }

  // The error of a call on this connection that answered `rc`.
  Error error(int rc) const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (1-based, as ?1, ?2, ... number them). Text and blobs are not
  // copied: the bytes must stay alive and unchanged until the statement is destroyed or the
  // parameter bound again, since a reset (or a step after the last row) keeps the binding and
  // the next step reads it. That keeps secrets out of SQLite's own unwiped buffers.
  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, ByteView blob);

  // Advances: true when a row is ready, false when the statement has finished.
  Result<bool> step();
  // Steps a statement that must yield a row ("Query returned no rows" otherwise).
  Result<void> step_row();
  // Steps a statement to its end, dropping any rows.
  Result<void> run();
  Result<void> reset();

  // Typed columns of the current row (0-based). A value stored with another type than asked
  // is an error, never a silent conversion. Text and blob views stay valid until the next
  // step, reset or destruction.
  Result<int64_t> column_int64(int index) const;
  Result<std::string_view> column_text(int index) const;
  Result<ByteView> column_blob(int index) const;

 private:
  friend class Db;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Result<void> check_bind(int rc) const;
  Error type_error(int index, int found) const;

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A write transaction (BEGIN IMMEDIATE) that rolls back when dropped uncommitted, so an early
// return on error never leaves half of a group of writes behind.
//
// Begun on a connection that is inside a transaction already, it is a savepoint of that one:
// dropping it undoes only its own writes, committing it keeps them for the outer transaction to
// commit or roll back. So a caller can hold the write lock over several calls that each group
// their own writes.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  Transaction(Db& db, bool nested) : db_(&db), nested_(nested) {}
  Db* db_;  // null once committed, rolled back or moved from
  bool nested_;
};

// SQLite's online backup: a copy of one connection's database over another's, page by page,
// consistent as of one moment even while other connections (of other processes too) write to
// the source. Copying every page in one step reads the source in one read transaction: in WAL
// mode its writers go on meanwhile, and what they commit after the step began is not copied.
// (Copied in several steps, a write to the source between two of them starts the copy over.)
//
// Ownership: the backup must not outlive either connection; dropping it finishes it, and what
// was copied so far stays in the destination. Neither connection may run anything else while
// a step runs.
class Backup {
 public:
  // Prepares to copy `source`'s main database over `destination`'s, which must have no
  // transaction open. The error is the destination's.
  static Result<Backup> begin(Db& destination, Db& source);

  Backup(Backup&& other) noexcept;
  Backup& operator=(Backup&&) = delete;
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;
  ~Backup();

  // Copies up to `pages` more pages (negative: all that remain). True once every page is
  // copied. A source held busy by another process past its busy timeout fails with SQLITE_BUSY;
  // the copy may be tried again with another step.
  Result<bool> step(int pages);

 private:
  Backup(sqlite3_backup* backup, sqlite3* destination)
      : backup_(backup), destination_(destination) {}
  sqlite3_backup* backup_ = nullptr;
  sqlite3* destination_ = nullptr;
};

// A schema: the SQL that brings a database from each of its versions to the next.
struct Migrations {
  // The one-row table (id = 1, version) where the schema records its version; step i takes
  // version i to i + 1, and the first step creates that table. Empty for a schema that keeps no
  // version: its steps must then be harmless to repeat (CREATE ... IF NOT EXISTS), and they all
  // run on every call.
  std::string_view version_table;
  std::span<const char* const> steps;
};

// Brings the schema on `db` up to date. With a version table: cheap when it already is (one
// read, no write); otherwise the missing steps and the new version are written in one
// transaction, in which the version is read again, since another process may have migrated
// in between; fails with the condition "schema version N is newer than this program's (M)"
// when the file is ahead of `migrations`. Without one: runs every step, outside any
// transaction.
Result<void> migrate(Db& db, const Migrations& migrations);

}  // namespace zopiru::base::sqlite
