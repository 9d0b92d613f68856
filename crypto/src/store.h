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
#include "mls/storage.h"
#include "zopiru/base/sqlite.h"
#include "zopiru/e2e.h"

namespace zopiru::e2e {

struct E2eStore {
  mls::SqliteStorage storage;      // the MLS storage, over the first connection
  base::sqlite::Db conn;            // the engine's own tables
  mls::SignatureKeyPair signer;    // private bytes wiped when dropped
  Credential credential;
  std::string username;
  bool fresh = false;              // this open created the identity
};

// 3 to 20 bytes of a–z, 0–9, "_" and ".", without "..": always a plain file name.
// Fails with "identifiant invalide".
Result<void> check_username(std::string_view username);

// Removes stale "-wal" and "-shm" files beside `path`, then opens it read-write (created when
// missing) with a rollback journal deleted after each transaction, a 5-second busy timeout and
// deleted content overwritten. A failure closes what was opened.
base::sqlite::Result<base::sqlite::Db> open_db(const std::filesystem::path& path);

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
