/*
 * Opens, closes and deletes one user's store, and defines its write transaction. `open` checks the
 * user name and makes the folder and database file private. It then opens the file twice: one
 * connection becomes the MLS storage, the other receives the engine and history tables. Finally it
 * reads or creates the identity in one write step and builds the credential from the user name and
 * public key. `WriteTransaction` begins on the storage's connection, so the storage's writes and
 * the engine's SQL share one lock.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "joined_groups.h"
#include "history.h"
#include "mls/primitives.h"

namespace zopiru::e2e {
namespace fs = std::filesystem;

E2eState::E2eState(fs::path dir) : data_dir(std::move(dir)) {}
E2eState::~E2eState() = default;

namespace {

// The engine's tables keep no schema version: every open creates whichever are missing.
constexpr const char* kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS zopiru_identity (id INTEGER PRIMARY KEY CHECK (id = 1),"
    " username TEXT NOT NULL, sig_public BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS zopiru_peers (username TEXT PRIMARY KEY,"
    " sig_public BLOB NOT NULL, first_seen INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS zopiru_sessions (group_id BLOB PRIMARY KEY, peer TEXT NOT NULL,"
    " creator TEXT NOT NULL, created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS zopiru_sessions_peer ON zopiru_sessions (peer);"
    "CREATE TABLE IF NOT EXISTS zopiru_notes (id INTEGER PRIMARY KEY, at INTEGER NOT NULL,"
    " text TEXT NOT NULL, font TEXT NOT NULL DEFAULT '{}');",
};
constexpr base::sqlite::Migrations kEngineSchema{{}, kCreateTables};

std::string os_error(int err, const fs::path& path) {
  return std::error_code(err, std::generic_category()).message() + ": " + path.string();
}

// Creates the missing folders of `dir`, each user-only. Folders that exist keep their mode.
Result<void> make_private_dirs(const fs::path& dir) {
  struct stat st;
  // An existing folder returns at once. For "data/alice" with "data" present, mkdir("data") fails
  // with EEXIST, stat finds a folder and the loop goes on; mkdir("data/alice") then succeeds and
  // is set to 0700.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      ::chmod(prefix.c_str(), 0700);  // the umask may have taken bits away
      continue;
    }
    int err = errno;
    // EEXIST on something that is not a folder is reported as ENOTDIR. Any other error ends the
    // walk and leaves the folders already made in place.
    if (err == EEXIST) {
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return fail("dossier de données", os_error(err, prefix));
  }
  return {};
}

// Creates the file user-only before SQLite does (SQLite would use 0644 less the umask), and
// takes group and other access away from an existing one. SQLite reports any file it cannot
// open itself, so failures here are left to it.
void make_private_file(const fs::path& path) {
  // O_RDONLY with O_CREAT creates an empty file without a write handle; mode 0600 can only lose
  // bits to the umask.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st;
  // Only the user bits stay, so 0644 and 0660 both become 0600. A file with no group or other
  // bits, or anything that is not a regular file, is left alone.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    ::fchmod(fd, st.st_mode & 0700);
  }
  ::close(fd);
}

// SQLite reads a name that begins with "file:" as a URI; anchoring a relative path keeps a
// folder of that name a folder.
std::string sqlite_name(const fs::path& path) {
  // For example "file:x" becomes "./file:x", while an absolute path is passed through as it is.
  return path.is_relative() ? "./" + path.string() : path.string();
}

base::sqlite::Result<void> run_pragma(base::sqlite::Db& db, const char* sql) {
  ZOPIRU_TRY_ASSIGN(auto stmt, db.prepare(sql));
  return stmt.run();
}

struct IdentityRow {
  std::string username;
  base::Bytes sig_public;
};

base::sqlite::Result<std::optional<IdentityRow>> read_identity(base::sqlite::Db& db) {
  ZOPIRU_TRY_ASSIGN(auto stmt,
                 db.prepare("SELECT username, sig_public FROM zopiru_identity WHERE id = 1"));
  ZOPIRU_TRY_ASSIGN(bool found, stmt.step());
  if (!found) return std::optional<IdentityRow>();
  ZOPIRU_TRY_ASSIGN(std::string_view name, stmt.column_text(0));
  ZOPIRU_TRY_ASSIGN(base::ByteView key, stmt.column_blob(1));
  return std::optional<IdentityRow>(IdentityRow{std::string(name), base::to_public(key)});
}

Result<mls::SignatureKeyPair> load_identity(mls::Storage& storage, const IdentityRow& row,
                                            std::string_view username) {
  if (row.username != username) return fail("base de chiffrement d'un autre compte");
  auto pair = storage.signature_key_pair(row.sig_public);
  // An error, an absent pair and a pair of another scheme all end in this one failure.
  if (!pair || !*pair || (*pair)->scheme != mls::SignatureKeyPair::kEd25519) {
    return fail("clé d'identité introuvable");
  }
  return std::move(**pair);
}

Result<mls::SignatureKeyPair> make_identity(mls::Storage& storage, base::sqlite::Db& db,
                                            std::string_view username) {
  // The key pair is stored before its row. Both writes belong to the caller's write step, so one
  // cannot be kept without the other.
  ZOPIRU_TRY_ASSIGN(mls::SignatureKeyPair pair, new_identity_pair(storage));
  ZOPIRU_TRY_ASSIGN(auto insert, db.prepare("INSERT INTO zopiru_identity (id, username,"
                                         " sig_public) VALUES (1, ?1, ?2)"));
  ZOPIRU_TRY(insert.bind(1, username));
  ZOPIRU_TRY(insert.bind(2, base::ByteView(pair.public_key)));
  ZOPIRU_TRY(insert.run());
  return pair;
}

struct Identity {
  mls::SignatureKeyPair signer;
  bool fresh;
};

// The identity row and the key pair it names are read, or made, under one write lock: a key
// pair is never left without its row, nor a row without its key pair.
Result<Identity> read_or_make_identity(mls_sqlite::SqliteStorage& storage,
                                      std::string_view username) {
  // The write lock is taken before the read. Two processes opening a new user wait on each other
  // here, and the second one reads the row the first committed instead of making another identity.
  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(storage));
  ZOPIRU_TRY_ASSIGN(auto row, read_identity(tx.db()));
  const bool fresh = !row.has_value();
  auto signer = fresh ? make_identity(storage, tx.db(), username)
                      : load_identity(storage, *row, username);
  // Returning here drops `tx` uncommitted, which undoes a key pair that make_identity may already
  // have stored.
  if (!signer) return base::unexpected(std::move(signer).error());
  ZOPIRU_TRY(tx.commit());
  return Identity{std::move(*signer), fresh};
}

}  // namespace

Result<mls::SignatureKeyPair> new_identity_pair(mls::Storage& storage) {
  // This function only generates and stores the pair; recording the public key in zopiru_identity
  // is left to the callers, make_identity and rotate.
  auto generated = mls::primitives::ed25519_generate();
  if (!generated) return fail("génération de l'identité", generated.error().to_string());
  mls::SignatureKeyPair pair{std::move(generated->private_key),
                             std::move(generated->public_key)};
  if (auto stored = storage.write_signature_key_pair(pair); !stored) {
    return fail("enregistrement de l'identité", stored.error().to_string());
  }
  return pair;
}

Result<WriteTransaction> WriteTransaction::begin(mls_sqlite::SqliteStorage& storage) {
  ZOPIRU_TRY_ASSIGN(auto tx, base::sqlite::Transaction::begin(storage.db()));
  return WriteTransaction(storage.db(), std::move(tx));
}

Result<WriteTransaction> WriteTransaction::begin(E2eStore& store) { return begin(store.storage); }

Result<void> WriteTransaction::commit() {
  ZOPIRU_TRY(tx_.commit());
  return {};
}

Result<void> check_username(std::string_view username) {
  // "bob_1" passes; "bo" is too short, "Bob" has an upper-case letter, "a..b" holds "..", and
  // "a/b" holds a slash.
  bool ok = username.size() >= 3 && username.size() <= 20 &&
            username.find("..") == std::string_view::npos;
  for (char c : username) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.');
  }
  if (!ok) return fail("identifiant invalide");
  return {};
}

base::sqlite::Result<base::sqlite::Db> open_db(const fs::path& path) {
  ::unlink((path.string() + "-wal").c_str());
  ::unlink((path.string() + "-shm").c_str());
  make_private_file(path);
  ZOPIRU_TRY_ASSIGN(auto db, base::sqlite::Db::open(sqlite_name(path),
                                                    base::sqlite::OpenMode::create_uri_nomutex));
  ZOPIRU_TRY(db.busy_timeout(5000));
  ZOPIRU_TRY(run_pragma(db, "PRAGMA journal_mode = DELETE"));
  ZOPIRU_TRY(run_pragma(db, "PRAGMA secure_delete = ON"));
  return db;
}

Result<std::unique_ptr<E2eStore>> open(const fs::path& data_dir, std::string_view username) {
  ZOPIRU_TRY(check_username(username));
  ZOPIRU_TRY(make_private_dirs(data_dir));
  const fs::path path = data_dir / (std::string(username) + ".e2e.sqlite");

  // The same file is opened twice. The first connection is handed to the MLS storage, which
  // prepares its own tables on it, and the second becomes `conn`.
  ZOPIRU_TRY_ASSIGN(auto first, open_db(path));
  auto storage = mls_sqlite::SqliteStorage::open(std::move(first));
  if (!storage) return fail("préparation du stockage MLS", storage.error().to_string());

  ZOPIRU_TRY_ASSIGN(auto conn, open_db(path));
  ZOPIRU_TRY(base::sqlite::migrate(conn, kEngineSchema));
  ZOPIRU_TRY(prepare_joined_groups(*storage));
  ZOPIRU_TRY(create_history_tables(conn));
  ZOPIRU_TRY_ASSIGN(auto identity, read_or_make_identity(*storage, username));

  Credential credential{base::to_public(base::view(username)), identity.signer.public_key};
  return std::make_unique<E2eStore>(E2eStore{std::move(*storage), std::move(conn),
                                             std::move(identity.signer), std::move(credential),
                                             std::string(username), identity.fresh});
}

void close(E2eState& state) { state.store.reset(); }

Result<void> wipe(E2eState& state, std::string_view username) {
  ZOPIRU_TRY(check_username(username));
  // Only this user's open store is dropped, so its connections release the file before it is
  // unlinked; another user's open store stays open.
  if (state.store && state.store->username == username) state.store.reset();
  const std::string base = (state.data_dir / (std::string(username) + ".e2e.sqlite")).string();
  // The empty suffix names the database itself. Unlink results are ignored, so once the name
  // passes the check, the call succeeds even when the files are missing.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ::unlink((base + suffix).c_str());
  }
  return {};
}

}  // namespace zopiru::e2e
