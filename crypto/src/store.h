// One user's open store: the database file `<user name>.e2e.sqlite` in the state's data
// folder, reached through two connections (the MLS storage's and the engine's own tables),
// with the account's signature key pair and credential.
//
// The folder is created user-only (0700) and the database file user-only (0600), whatever the
// process's umask: they hold private keys. SQLite gives its journal the database's mode.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "identity.h"
#include "zopiru/base/sqlite.h"
#include "zopiru/e2e.h"
#include "zopiru/mls_sqlite/storage.h"

namespace zopiru::e2e {

struct E2eStore {
  mls_sqlite::SqliteStorage storage;  // the MLS storage, over the first connection
  base::sqlite::Db conn;              // the engine's own tables, outside write steps (below)
  mls::SignatureKeyPair signer;       // private bytes wiped when dropped
  Credential credential;
  std::string username;
  bool fresh = false;                 // this open created the identity
};

// ---- Writing: the rule ----
//
// Several processes may use one user's file at once (the program started twice for one account),
// and SQLite lets one connection at a time write to a file, whichever process it belongs to. A
// connection that asks for the write lock before it reads waits for it, up to the busy timeout;
// one that has read inside its transaction and then asks to write is refused at once, since
// waiting could deadlock it with the writer it waits for. Hence the rule:
//
//   Every step that reads and then writes, or writes with more than one statement, runs inside
//   one `WriteTransaction`, begun before its first read, and runs all of its SQL on `tx.db()`
//   or through the MLS storage's own methods, never on `conn`, until it commits.
//
// The transaction is always on the MLS storage's connection. Of the store's two connections only
// one can hold the file's write lock at a time: a step holding it on `conn` that then wrote an
// MLS record would wait on itself until the timeout. The storage writes through its own
// connection only, while the engine's SQL runs on either, so every write step uses the storage's
// and a single connection ever asks for the lock: no lock order to keep between the two. The
// storage's own transactions nest in it as savepoints. `conn` keeps what holds no lock from one
// statement to the next: the table batch of `open`, reads, and writes of a single statement. A
// read on `conn` must be finished (its statement reset or dropped) before a write step begins,
// or the step's commit waits on it.
class WriteTransaction {
 public:
  // Takes the file's write lock (BEGIN IMMEDIATE), waiting for other writers up to the busy
  // timeout; a database error ("database is locked" after the timeout) otherwise. Begun inside
  // another write step, it is a savepoint of that one, which keeps the lock.
  static Result<WriteTransaction> begin(mls_sqlite::SqliteStorage& storage);
  static Result<WriteTransaction> begin(E2eStore& store);

  // The connection every statement of the step runs on.
  base::sqlite::Db& db() { return *db_; }

  // Keeps the step's writes and lets the lock go. Dropped without a commit, the transaction
  // rolls every write of the step back, MLS records included.
  Result<void> commit();

 private:
  WriteTransaction(base::sqlite::Db& db, base::sqlite::Transaction tx)
      : db_(&db), tx_(std::move(tx)) {}
  base::sqlite::Db* db_;
  base::sqlite::Transaction tx_;
};

// The connection of every write step: the storage's, the one `WriteTransaction::db()` names.
inline base::sqlite::Db& sessions_db(E2eStore& store) { return store.storage.db(); }

// A new Ed25519 identity key pair, kept in the MLS storage under its public key. Fails with
// the composites "génération de l'identité" and "enregistrement de l'identité".
Result<mls::SignatureKeyPair> new_identity_pair(mls::Storage& storage);

// 3 to 20 bytes of a–z, 0–9, "_" and ".", without "..": always a plain file name.
// Fails with "identifiant invalide".
Result<void> check_username(std::string_view username);

// Removes stale "-wal" and "-shm" files beside `path`, then opens it read-write (created when
// missing) with a 5-second busy timeout, a rollback journal deleted after each transaction and
// deleted content overwritten. The timeout comes first, so that setting the journal waits for
// another process's commit too. A failure closes what was opened.
base::sqlite::Result<base::sqlite::Db> open_db(const std::filesystem::path& path);

// Opens (creating on first use) the store of `username` in `data_dir`: the MLS storage's
// tables brought up to date, the engine's tables created, the identity read or made in one
// write step, so that of several processes opening a new user at once one makes it and the
// others load it. Leaves nothing open, and no key pair stored, on failure; touches no
// `E2eState`.
Result<std::unique_ptr<E2eStore>> open(const std::filesystem::path& data_dir,
                                       std::string_view username);

// Drops the open store, if any.
void close(E2eState& state);

// Drops the open store if it belongs to `username`, then deletes the user's database and its
// "-wal", "-shm" and "-journal" files; deletions that fail are ignored.
Result<void> wipe(E2eState& state, std::string_view username);

}  // namespace zopiru::e2e
