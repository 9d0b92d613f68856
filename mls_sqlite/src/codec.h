// The JSON forms of the storage's records (internal to the storage). Byte strings are
// lower-case hex; RFC 9420 structures are the hex of their TLS encoding. Every buffer that
// may hold a secret is one that is wiped when released.
#pragma once

#include <optional>

#include "mls/group_state.h"
#include "mls/key_package.h"
#include "zopiru/mls_sqlite/storage.h"

namespace zopiru::mls_sqlite::codec {

// Byte strings as lower-case hex, and back (nullopt for anything but lower-case hex).
base::SecretString hex(base::ByteView bytes);
std::optional<base::SecretBytes> from_hex(const base::SecretString& text);

// Reading checks the sizes of an Ed25519 pair; other schemes are kept as they are.
StorageJson signature_key_pair(const mls::SignatureKeyPair& pair);
Result<mls::SignatureKeyPair> signature_key_pair(const StorageJson& value);

StorageJson key_package_bundle(const mls::KeyPackageBundle& bundle);
Result<mls::KeyPackageBundle> key_package_bundle(const StorageJson& value);

// A group is kept as two records: everything but the ratchets, which change with every
// message, and the ratchets (the secret trees of the current and past epochs).
StorageJson group_main(const mls::GroupState& state);
StorageJson group_ratchets(const mls::GroupState& state);
Result<mls::GroupState> group_state(const StorageJson& main, const StorageJson& ratchets);

}  // namespace zopiru::mls_sqlite::codec
