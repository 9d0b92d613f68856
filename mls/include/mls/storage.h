// The MLS layer's storage provider: typed writes, reads and deletes of the layer's records,
// kept in its own tables (prefixed `mls_`) of one SQLite database, next to whatever else the
// application keeps in that file. Protocol code never writes SQL; it calls these methods.
//
// Every record is a row (label, key, value): the label names the kind of record, the key is
// its identifier within that kind (a public key, a group id, ...) and the value is the
// record's JSON text, written and read by `JsonStorageCodec`. Records hold private keys and
// secrets, so every buffer the codec fills is wiped when released.
//
// Schema changes are additive migrations, numbered from 1 and recorded in
// `mls_schema_version`; `open` applies the missing ones in one transaction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mls/error.h"
#include "mls/group_state.h"
#include "mls/key_package.h"
#include "mls/signature_key.h"
#include "zopiru/base/sqlite.h"

namespace mls {

namespace sqlite = zopiru::base::sqlite;

// A JSON value whose strings, arrays and objects live in wiped memory (the parser's own
// scratch text included), since stored records carry secrets.
using StorageJson = nlohmann::basic_json<std::map, std::vector, SecretString, bool, std::int64_t,
                                         std::uint64_t, double, ZeroizingAllocator>;

struct JsonStorageCodec {
  // The value's compact JSON text, as UTF-8 bytes.
  static SecretBytes encode(const StorageJson& value);
  // Exactly one JSON value, which only space, tab, line feed and carriage return may follow.
  // Anything else fails with StorageError (the message never quotes the input).
  static Result<StorageJson> decode(ByteView bytes);
};

class SqliteStorage {
 public:
  // Brings the storage's tables on `db` up to date, then takes the connection. Cheap when
  // they already are (one read, no write); fails with StorageError when the file's schema is
  // newer than this program's.
  static Result<SqliteStorage> open(sqlite::Db db);
  // The same on a connection of its own to `path` (":memory:" for a database of its own);
  // failing to open is a StorageError too.
  static Result<SqliteStorage> open(const std::string& path, sqlite::OpenMode mode);

  // Writes (or replaces) the pair under its public key.
  Result<void> write_signature_key_pair(const SignatureKeyPair& pair);
  // The pair stored under `public_key`; nullopt when none is; an error when the storage failed
  // or the stored value is not a well-formed pair.
  Result<std::optional<SignatureKeyPair>> signature_key_pair(ByteView public_key);
  // Removes the pair stored under `public_key`; removing an absent pair succeeds.
  Result<void> delete_signature_key_pair(ByteView public_key);

  // ---- Key-package private bundles, under their KeyPackageRef ----

  Result<void> write_key_package_bundle(const KeyPackageBundle& bundle);
  // nullopt when none is stored under `ref`.
  Result<std::optional<KeyPackageBundle>> key_package_bundle(ByteView ref);
  // Removing an absent bundle succeeds.
  Result<void> delete_key_package_bundle(ByteView ref);

  // ---- Group states, under their group id ----
  //
  // Each write below is one transaction: whatever happens to the process, the stored group
  // is the state of before or the state of after, never a mix.

  enum class GroupPart {
    whole,     // everything
    ratchets,  // only the secret trees: what reading or sending a message changes
  };
  // Writing the ratchets alone fails with NoSuchGroup when the group is not stored.
  Result<void> write_group(const GroupState& state, GroupPart part = GroupPart::whole);
  // A group joined from a Welcome, with the use of its key package: the bundle under
  // `key_package_ref` is deleted too when `delete_bundle` is set. Fails with InvalidWelcome
  // when the group is stored already, NoMatchingKeyPackage when a bundle to delete is gone.
  Result<void> write_joined_group(const GroupState& state, ByteView key_package_ref,
                                  bool delete_bundle);
  // Fails with NoSuchGroup when nothing is stored for `group_id`, StorageError when the
  // storage fails or what it holds is malformed.
  Result<GroupState> group(ByteView group_id);
  // Whether a group is stored under `group_id`, without reading it.
  Result<bool> has_group(ByteView group_id);
  // Removing an absent group succeeds.
  Result<void> delete_group(ByteView group_id);

  sqlite::Db& db() { return db_; }

 private:
  explicit SqliteStorage(sqlite::Db db) : db_(std::move(db)) {}

  // A statement of `sql` with ?1 bound to `label` and ?2 to `key`.
  Result<sqlite::Statement> keyed(std::string_view sql, std::string_view label, ByteView key);
  Result<void> write(std::string_view label, ByteView key, const StorageJson& value);
  Result<std::optional<StorageJson>> read(std::string_view label, ByteView key);
  Result<bool> exists(std::string_view label, ByteView key);
  Result<void> remove(std::string_view label, ByteView key);
  Result<void> write_group_records(const GroupState& state, GroupPart part);

  sqlite::Db db_;
};

}  // namespace mls
