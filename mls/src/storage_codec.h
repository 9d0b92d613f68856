// The JSON forms of the storage's records (internal to the storage). Byte strings are
// lower-case hex; RFC 9420 structures are the hex of their TLS encoding. Every buffer that
// may hold a secret is one that is wiped when released.
#pragma once

#include "mls/group_state.h"
#include "mls/key_package.h"
#include "mls/storage.h"

namespace mls::storage_codec {

// Byte strings as lower-case hex, and back (nullopt for anything but lower-case hex).
SecretString hex(ByteView bytes);
std::optional<SecretBytes> from_hex(const SecretString& text);

// Reading checks the sizes of an Ed25519 pair; other schemes are kept as they are.
StorageJson signature_key_pair(const SignatureKeyPair& pair);
Result<SignatureKeyPair> signature_key_pair(const StorageJson& value);

StorageJson key_package_bundle(const KeyPackageBundle& bundle);
Result<KeyPackageBundle> key_package_bundle(const StorageJson& value);

// A group is kept as two records: everything but the ratchets, which change with every
// message, and the ratchets (the secret trees of the current and past epochs).
StorageJson group_main(const GroupState& state);
StorageJson group_ratchets(const GroupState& state);
Result<GroupState> group_state(const StorageJson& main, const StorageJson& ratchets);

}  // namespace mls::storage_codec
