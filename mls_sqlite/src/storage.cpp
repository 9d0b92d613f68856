/*
 * Keeps MLS signature key pairs, key-package bundles and group states as JSON records in one
 * SQLite table, keyed by a kind label and a byte key, and migrates the schema before any use.
 * Every typed method turns its value into JSON through the codec and goes through write, read,
 * exists or remove, which all prepare their statement with keyed. Serialized values go into wiped
 * buffers and are parsed back on read. Each read checks that the decoded record names the key it
 * was stored under. A group is two records, written and deleted together inside transactions.
 */
#include "zopiru/mls_sqlite/storage.h"

#include <algorithm>
#include <ostream>
#include <streambuf>

#include "codec.h"

namespace zopiru::mls_sqlite {

using namespace mls;

namespace {

// Each entry moves the schema one version up; entry i takes version i to i + 1. Later
// versions only ever append entries here.
constexpr const char* kMigrations[] = {
    // 1: the version record and the records of every kind.
    "CREATE TABLE mls_schema_version (id INTEGER PRIMARY KEY CHECK (id = 1),"
    " version INTEGER NOT NULL);"
    "CREATE TABLE mls_records (label TEXT NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY (label, key)) WITHOUT ROWID;",
};
constexpr sqlite::Migrations kSchema{"mls_schema_version", kMigrations};

// These texts fill the label column, so changing one leaves the records already stored under the
// old text unreachable.
constexpr std::string_view kSignatureKeyPair = "signature_key_pair";
constexpr std::string_view kKeyPackageBundle = "key_package_bundle";
constexpr std::string_view kGroupState = "group_state";
constexpr std::string_view kGroupRatchets = "group_ratchets";

// Every SQLite failure becomes a StorageError carrying the SQLite error's text.
Error storage_error(const sqlite::Error& e) {
  return Error{ErrorKind::StorageError, e.to_string()};
}

// Adapts an SQLite result to the storage's Result: the value is moved through, a void success
// stays empty, and an error goes through storage_error.
template <class T>
Result<T> lift(sqlite::Result<T> r) {
  if (!r) return unexpected(storage_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

// Appends to SecretBytes, so that the serializer's output never sits in an unwiped buffer.
class SecretSink : public std::streambuf {
 public:
  explicit SecretSink(SecretBytes& out) : out_(out) {}

 protected:
  // No put area is ever set, so each single character the stream writes arrives here; eof is not
  // appended, and not_eof reports success.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) out_.push_back(static_cast<uint8_t>(c));
    return traits_type::not_eof(c);
  }
  // Bulk writes append all n bytes and report n, so the stream never sees a short write.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    out_.insert(out_.end(), s, s + n);
    return n;
  }

 private:
  SecretBytes& out_;
};

}  // namespace

// ---- JsonStorageCodec ----

SecretBytes JsonStorageCodec::encode(const StorageJson& value) {
  SecretBytes out;
  SecretSink sink(out);
  std::ostream os(&sink);
  // An object {"a":1} comes out as the bytes {"a":1}, with no spaces or newline.
  os << value;  // width 0: compact text
  return out;
}

Result<StorageJson> JsonStorageCodec::decode(ByteView bytes) {
  // The parser takes a NUL byte for the end of the input; no JSON text holds one.
  bool has_nul = std::find(bytes.begin(), bytes.end(), uint8_t{0}) != bytes.end();
  StorageJson value;
  // Parsing with no callback and exceptions off turns malformed text, or text with trailing
  // content such as "{}x", into a discarded value instead of a throw.
  if (!has_nul) value = StorageJson::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (has_nul || value.is_discarded()) {
    return fail(ErrorKind::StorageError, "stored value is not exactly one JSON value");
  }
  return value;
}

// ---- SqliteStorage ----

Result<SqliteStorage> SqliteStorage::open(sqlite::Db db) {
  // The migration runs before the object exists, so every SqliteStorage works on the current
  // schema.
  ZOPIRU_TRY(lift(sqlite::migrate(db, kSchema)));
  return SqliteStorage(std::move(db));
}

Result<SqliteStorage> SqliteStorage::open(const std::string& path, sqlite::OpenMode mode) {
  ZOPIRU_TRY_ASSIGN(auto db, lift(sqlite::Db::open(path, mode)));
  return open(std::move(db));
}

// Binds label to ?1 and key to ?2, so every statement passed here must use those numbers; write
// adds the value as ?3.
Result<sqlite::Statement> SqliteStorage::keyed(std::string_view sql, std::string_view label,
                                                ByteView key) {
  ZOPIRU_TRY_ASSIGN(auto stmt, lift(db_.prepare(sql)));
  ZOPIRU_TRY(lift(stmt.bind(1, label)));
  ZOPIRU_TRY(lift(stmt.bind(2, key)));
  return stmt;
}

Result<void> SqliteStorage::write(std::string_view label, ByteView key, const StorageJson& value) {
  SecretBytes bytes = JsonStorageCodec::encode(value);
  // INSERT OR REPLACE lets a second write under the same (label, key) overwrite the first, never
  // fail as a duplicate.
  ZOPIRU_TRY_ASSIGN(auto stmt, keyed("INSERT OR REPLACE INTO mls_records (label, key, value)"
                                     " VALUES (?1, ?2, ?3)",
                                     label, key));
  ZOPIRU_TRY(lift(stmt.bind(3, ByteView(bytes))));
  return lift(stmt.run());
}

Result<std::optional<StorageJson>> SqliteStorage::read(std::string_view label, ByteView key) {
  ZOPIRU_TRY_ASSIGN(
      auto stmt, keyed("SELECT value FROM mls_records WHERE label = ?1 AND key = ?2", label, key));
  // step gives false when no row matches, which here means the record is absent rather than an
  // error.
  ZOPIRU_TRY_ASSIGN(bool found, lift(stmt.step()));
  if (!found) return std::optional<StorageJson>();
  ZOPIRU_TRY_ASSIGN(ByteView bytes, lift(stmt.column_blob(0)));
  ZOPIRU_TRY_ASSIGN(StorageJson value, JsonStorageCodec::decode(bytes));
  return std::optional<StorageJson>(std::move(value));
}

Result<bool> SqliteStorage::exists(std::string_view label, ByteView key) {
  ZOPIRU_TRY_ASSIGN(auto stmt,
                    keyed("SELECT 1 FROM mls_records WHERE label = ?1 AND key = ?2", label, key));
  return lift(stmt.step());
}

Result<void> SqliteStorage::remove(std::string_view label, ByteView key) {
  ZOPIRU_TRY_ASSIGN(auto stmt,
                    keyed("DELETE FROM mls_records WHERE label = ?1 AND key = ?2", label, key));
  return lift(stmt.run());
}

Result<void> SqliteStorage::write_signature_key_pair(const SignatureKeyPair& pair) {
  return write(kSignatureKeyPair, pair.public_key, codec::signature_key_pair(pair));
}

Result<std::optional<SignatureKeyPair>> SqliteStorage::signature_key_pair(ByteView public_key) {
  ZOPIRU_TRY_ASSIGN(auto value, read(kSignatureKeyPair, public_key));
  if (!value) return std::optional<SignatureKeyPair>();
  ZOPIRU_TRY_ASSIGN(SignatureKeyPair pair, codec::signature_key_pair(*value));
  // A record found under one public key must name that same key; a mismatch is reported as
  // corruption instead of being returned.
  if (!ct_equal(pair.public_key, public_key)) {
    return fail(ErrorKind::StorageError, "malformed stored signature key pair (stored under "
                                         "another key)");
  }
  return std::optional<SignatureKeyPair>(std::move(pair));
}

Result<void> SqliteStorage::delete_signature_key_pair(ByteView public_key) {
  return remove(kSignatureKeyPair, public_key);
}

// ---- Key-package bundles ----

Result<void> SqliteStorage::write_key_package_bundle(const KeyPackageBundle& bundle) {
  return write(kKeyPackageBundle, bundle.ref, codec::key_package_bundle(bundle));
}

Result<std::optional<KeyPackageBundle>> SqliteStorage::key_package_bundle(ByteView ref) {
  ZOPIRU_TRY_ASSIGN(auto value, read(kKeyPackageBundle, ref));
  if (!value) return std::optional<KeyPackageBundle>();
  ZOPIRU_TRY_ASSIGN(KeyPackageBundle bundle, codec::key_package_bundle(*value));
  // The same guard as for key pairs: a bundle moved under another reference is refused.
  if (!ct_equal(bundle.ref, ref)) {
    return fail(ErrorKind::StorageError, "key package bundle stored under another reference");
  }
  return std::optional<KeyPackageBundle>(std::move(bundle));
}

Result<void> SqliteStorage::delete_key_package_bundle(ByteView ref) {
  return remove(kKeyPackageBundle, ref);
}

// ---- Group states ----

Result<void> SqliteStorage::write_group_records(const GroupState& state, GroupPart part) {
  // This writes without its own transaction; both callers open one first, so the main and ratchets
  // records change together.
  const Bytes& id = state.context.group_id;
  // Only a whole write touches the main record; the ratchets record is rewritten in both cases.
  if (part == GroupPart::whole) ZOPIRU_TRY(write(kGroupState, id, codec::group_main(state)));
  return write(kGroupRatchets, id, codec::group_ratchets(state));
}

Result<void> SqliteStorage::write_group(const GroupState& state, GroupPart part) {
  ZOPIRU_TRY_ASSIGN(auto tx, lift(sqlite::Transaction::begin(db_)));
  if (part == GroupPart::ratchets) {
    // Ratchets alone would bring back half of a group deleted since it was loaded.
    ZOPIRU_TRY_ASSIGN(bool stored, exists(kGroupState, state.context.group_id));
    if (!stored) return fail(ErrorKind::NoSuchGroup, "group " + to_hex(state.context.group_id));
  }
  ZOPIRU_TRY(write_group_records(state, part));
  // Commit is reached only when every check and write above succeeded.
  return lift(tx.commit());
}

Result<bool> SqliteStorage::has_group(ByteView group_id) { return exists(kGroupState, group_id); }

Result<void> SqliteStorage::write_joined_group(const GroupState& state, ByteView key_package_ref,
                                               bool delete_bundle) {
  ZOPIRU_TRY_ASSIGN(auto tx, lift(sqlite::Transaction::begin(db_)));
  // Checked again under the write lock: a Welcome is read long before it is joined, and
  // another one may have used the key package or joined the group in between.
  ZOPIRU_TRY_ASSIGN(bool joined, exists(kGroupState, state.context.group_id));
  if (joined) return fail(ErrorKind::InvalidWelcome, "a group this member belongs to already");
  if (delete_bundle) {
    // The bundle must still exist at this point; if it is gone, its key package has already been
    // consumed by another join.
    ZOPIRU_TRY_ASSIGN(bool unused, exists(kKeyPackageBundle, key_package_ref));
    if (!unused) {
      return fail(ErrorKind::NoMatchingKeyPackage, "the key package served another Welcome");
    }
  }
  // The group records are written before the bundle is removed, and both happen inside one commit.
  ZOPIRU_TRY(write_group_records(state, GroupPart::whole));
  if (delete_bundle) ZOPIRU_TRY(remove(kKeyPackageBundle, key_package_ref));
  return lift(tx.commit());
}

Result<GroupState> SqliteStorage::group(ByteView group_id) {
  ZOPIRU_TRY_ASSIGN(auto main, read(kGroupState, group_id));
  ZOPIRU_TRY_ASSIGN(auto ratchets, read(kGroupRatchets, group_id));
  // Both records missing means no such group, while only one present means a partial write and is
  // reported as a storage error.
  if (!main && !ratchets) return fail(ErrorKind::NoSuchGroup, "group " + to_hex(group_id));
  if (!main || !ratchets) return fail(ErrorKind::StorageError, "group state stored in part");
  ZOPIRU_TRY_ASSIGN(GroupState state, codec::group_state(*main, *ratchets));
  // The decoded group id must equal the key it was read under, byte for byte.
  if (state.context.group_id != Bytes(group_id.begin(), group_id.end())) {
    return fail(ErrorKind::StorageError, "group state stored under another group id");
  }
  return state;
}

Result<void> SqliteStorage::delete_group(ByteView group_id) {
  ZOPIRU_TRY_ASSIGN(auto tx, lift(sqlite::Transaction::begin(db_)));
  // Removing a record that does not exist runs the DELETE without error, so deleting an absent
  // group succeeds.
  ZOPIRU_TRY(remove(kGroupState, group_id));
  ZOPIRU_TRY(remove(kGroupRatchets, group_id));
  return lift(tx.commit());
}

}  // namespace zopiru::mls_sqlite
