// The MLS layer's storage (mls/storage.h) over SQLite: the layer's records kept in tables of
// their own (prefixed `mls_`) of one database, next to whatever else the application keeps in
// that file, which it may write in the same transactions.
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

#include "mls/storage.h"
#include "zopiru/base/sqlite.h"

namespace zopiru::mls_sqlite {

namespace sqlite = zopiru::base::sqlite;
using mls::Result;

// A JSON value whose strings, arrays and objects live in wiped memory (the parser's own
// scratch text included), since stored records carry secrets.
using StorageJson =
    nlohmann::basic_json<std::map, std::vector, base::SecretString, bool, std::int64_t,
                         std::uint64_t, double, base::ZeroizingAllocator>;

struct JsonStorageCodec {
  // The value's compact JSON text, as UTF-8 bytes.
  static base::SecretBytes encode(const StorageJson& value);
  // Exactly one JSON value, which only space, tab, line feed and carriage return may follow.
  // Anything else fails with StorageError (the message never quotes the input).
  static Result<StorageJson> decode(base::ByteView bytes);
};

class SqliteStorage final : public mls::Storage {
 public:
  // Brings the storage's tables on `db` up to date, then takes the connection. Cheap when
  // they already are (one read, no write); fails with StorageError when the file's schema is
  // newer than this program's.
  static Result<SqliteStorage> open(sqlite::Db db);
  // The same on a connection of its own to `path` (":memory:" for a database of its own);
  // failing to open is a StorageError too.
  static Result<SqliteStorage> open(const std::string& path, sqlite::OpenMode mode);

  Result<void> write_signature_key_pair(const mls::SignatureKeyPair& pair) override;
  Result<std::optional<mls::SignatureKeyPair>> signature_key_pair(
      base::ByteView public_key) override;
  Result<void> delete_signature_key_pair(base::ByteView public_key) override;

  Result<void> write_key_package_bundle(const mls::KeyPackageBundle& bundle) override;
  Result<std::optional<mls::KeyPackageBundle>> key_package_bundle(base::ByteView ref) override;
  Result<void> delete_key_package_bundle(base::ByteView ref) override;

  // Each of the group's writes is one transaction, or a savepoint of the caller's.
  Result<void> write_group(const mls::GroupState& state, GroupPart part) override;
  Result<void> write_joined_group(const mls::GroupState& state, base::ByteView key_package_ref,
                                  bool delete_bundle) override;
  Result<mls::GroupState> group(base::ByteView group_id) override;
  Result<bool> has_group(base::ByteView group_id) override;
  Result<void> delete_group(base::ByteView group_id) override;

  // The connection the records are written on, for the caller's own transactions around
  // them (in which the storage's nest as savepoints).
  sqlite::Db& db() { return db_; }

 private:
  explicit SqliteStorage(sqlite::Db db) : db_(std::move(db)) {}

  // A statement of `sql` with ?1 bound to `label` and ?2 to `key`.
  Result<sqlite::Statement> keyed(std::string_view sql, std::string_view label,
                                  base::ByteView key);
  Result<void> write(std::string_view label, base::ByteView key, const StorageJson& value);
  Result<std::optional<StorageJson>> read(std::string_view label, base::ByteView key);
  Result<bool> exists(std::string_view label, base::ByteView key);
  Result<void> remove(std::string_view label, base::ByteView key);
  Result<void> write_group_records(const mls::GroupState& state, GroupPart part);

  sqlite::Db db_;
};

}  // namespace zopiru::mls_sqlite
