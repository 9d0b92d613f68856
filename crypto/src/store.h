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
#include "mls/sqlite.h"
#include "mls/storage.h"
#include "zopiru/e2e.h"

namespace zopiru::e2e {

// SQLite lets one connection at a time write to a file, so whatever must change together with
// the MLS state (the session rows, the contacts' keys, the identity row at a rotation) is
// written through the storage's connection, in the same transaction as the group states.
// `conn` serves the rest: the notes, and the identity as `open` reads or makes it.
struct E2eStore {
  mls::SqliteStorage storage;      // the MLS storage, over the first connection
  mls::sqlite::Db conn;            // the engine's own tables outside the sessions
  mls::SignatureKeyPair signer;    // private bytes wiped when dropped
  Credential credential;
  std::string username;
  bool fresh = false;              // this open created the identity
};

// The connection of the sessions' rows: the storage's own (see above).
inline mls::sqlite::Db& sessions_db(E2eStore& store) { return store.storage.db(); }

// Takes the file's write lock (BEGIN IMMEDIATE on the sessions' connection) before an
// operation reads what it then changes, so that another process on the same file cannot
// change it in between, nor see half of it. Rolls back when dropped uncommitted; the MLS
// layer's own transactions inside it become savepoints of it.
inline mls::sqlite::Result<mls::sqlite::Transaction> begin_write(E2eStore& store) {
  return mls::sqlite::Transaction::begin(sessions_db(store));
}

// A new Ed25519 identity key pair, kept in the MLS storage under its public key. Fails with
// the composites "génération de l'identité" and "enregistrement de l'identité".
Result<mls::SignatureKeyPair> new_identity_pair(mls::SqliteStorage& storage);

// 3 to 20 bytes of a–z, 0–9, "_" and ".", without "..": always a plain file name.
// Fails with "identifiant invalide".
Result<void> check_username(std::string_view username);

// Removes stale "-wal" and "-shm" files beside `path`, then opens it read-write (created when
// missing) with a rollback journal deleted after each transaction, a 5-second busy timeout and
// deleted content overwritten. A failure closes what was opened.
mls::sqlite::Result<mls::sqlite::Db> open_db(const std::filesystem::path& path);

// Opens (creating on first use) the store of `username` in `data_dir`: the MLS storage's
// tables brought up to date, the engine's tables created, the identity read or made.
// Leaves nothing open on failure; touches no `E2eState`.
Result<std::unique_ptr<E2eStore>> open(const std::filesystem::path& data_dir,
                                       std::string_view username);

// Drops the open store, if any.
void close(E2eState& state);

// Drops the open store if it belongs to `username`, then deletes the user's database and its
// "-wal", "-shm" and "-journal" files; deletions that fail are ignored.
Result<void> wipe(E2eState& state, std::string_view username);

}  // namespace zopiru::e2e
