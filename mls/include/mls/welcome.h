// The two halves of a Welcome: the GroupSecrets sealed to each new member's init key, and
// the GroupInfo encrypted under the welcome secret and signed by the committer. The group
// layer puts them together when it adds members and takes them apart when it joins.
#pragma once

#include <cstdint>
#include <vector>

#include "mls/error.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/primitives.h"

namespace mls {

// The welcome secret of an epoch: DeriveSecret(Extract(joiner_secret, psk_secret),
// "welcome"); an empty psk_secret stands for the all-zero one.
Result<SecretBytes> make_welcome_secret(ByteView joiner_secret, ByteView psk_secret);

// ---- Sealing -----------------------------------------------------------------------------

// Signs `info` in place with the committer's key (its `signer` field already set).
Result<void> sign_group_info(GroupInfo& info, const primitives::Ed25519Key& signer);
// The encrypted_group_info of a Welcome.
Result<Bytes> seal_group_info(const GroupInfo& info, ByteView welcome_secret);
// One entry of a Welcome's `secrets`: `secrets` sealed to `init_key` with the encrypted
// GroupInfo as context.
Result<EncryptedGroupSecrets> seal_group_secrets(ByteView key_package_ref, ByteView init_key,
                                                 ByteView encrypted_group_info,
                                                 const GroupSecrets& secrets);

// ---- Opening -----------------------------------------------------------------------------

// The entry of `welcome.secrets` for a key package, or null.
const EncryptedGroupSecrets* find_group_secrets(const Welcome& welcome,
                                                ByteView key_package_ref);
// The GroupSecrets of an entry, opened with the key package's init private key. Fails with
// DecryptionFailed when they do not authenticate, codec errors when malformed, and
// InvalidWelcome for a joiner secret of the wrong size.
Result<GroupSecrets> open_group_secrets(const Welcome& welcome,
                                        const EncryptedGroupSecrets& entry,
                                        ByteView init_private);
// The GroupInfo, decrypted with the welcome secret and decoded (not yet verified).
Result<GroupInfo> open_group_info(const Welcome& welcome, ByteView welcome_secret);
// Fails with InvalidSignature unless `info` is signed by `signer_public_key`.
Result<void> verify_group_info(const GroupInfo& info, ByteView signer_public_key);

}  // namespace mls
