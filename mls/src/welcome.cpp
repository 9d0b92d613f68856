/*
 * Builds and opens Welcome messages. The sender signs a GroupInfo, seals it under a key and nonce
 * derived from the welcome secret, then HPKE-seals each new member's GroupSecrets to that member's
 * init key, with the encrypted GroupInfo as context. A joiner reverses this: it finds its entry by
 * key package reference, opens its GroupSecrets, derives the welcome secret from the joiner secret
 * and PSK secret, then opens the GroupInfo and verifies it separately.
 */
#include "mls/welcome.h"

#include "mls/crypto.h"
#include "mls/primitives.h"

namespace mls {

Result<SecretBytes> make_welcome_secret(ByteView joiner_secret, ByteView psk_secret) {
  static const SecretBytes zero(kHashLength, 0);
  // An empty `psk_secret` is replaced by `kHashLength` zero bytes before extraction. The result is
  // then labelled "welcome" through `derive_secret`.
  SecretBytes member = extract(joiner_secret, psk_secret.empty() ? ByteView(zero) : psk_secret);
  return derive_secret(member, "welcome");
}

Result<void> sign_group_info(GroupInfo& info, const primitives::Ed25519Key& signer) {
  // The old signature is dropped first, so if computing or signing the data fails, `info` carries
  // no signature.
  info.signature.clear();
  ZOPIRU_TRY_ASSIGN(Bytes tbs, group_info_tbs(info));
  ZOPIRU_TRY_ASSIGN(info.signature, sign_with_label(signer, "GroupInfoTBS", tbs));
  return {};
}

Result<Bytes> seal_group_info(const GroupInfo& info, ByteView welcome_secret) {
  ZOPIRU_TRY_ASSIGN(AeadKeyNonce kn, welcome_key_nonce(welcome_secret));
  ZOPIRU_TRY_ASSIGN(Bytes plain, tls::encode(info));
  // There is no associated data. Key and nonce depend only on the welcome secret, and
  // `open_group_info` derives the same pair.
  return primitives::aead_seal(kn.key, kn.nonce, {}, plain);
}

Result<EncryptedGroupSecrets> seal_group_secrets(ByteView key_package_ref, ByteView init_key,
                                                 ByteView encrypted_group_info,
                                                 const GroupSecrets& secrets) {
  ZOPIRU_TRY_ASSIGN(SecretBytes plain, tls::encode_secret(secrets));
  // Using the encrypted GroupInfo as HPKE context ties these secrets to that exact ciphertext.
  // `open_group_secrets` passes the same bytes.
  ZOPIRU_TRY_ASSIGN(HPKECiphertext sealed,
                    encrypt_with_label(init_key, "Welcome", encrypted_group_info, plain));
  return EncryptedGroupSecrets{to_public(key_package_ref), std::move(sealed)};
}

const EncryptedGroupSecrets* find_group_secrets(const Welcome& welcome,
                                                ByteView key_package_ref) {
  for (const auto& entry : welcome.secrets) {
    // The comparison is constant-time, and the first entry with a matching reference wins. Null
    // means this Welcome holds nothing for that key package.
    if (ct_equal(entry.new_member, key_package_ref)) return &entry;
  }
  return nullptr;
}

Result<GroupSecrets> open_group_secrets(const Welcome& welcome,
                                        const EncryptedGroupSecrets& entry,
                                        ByteView init_private) {
  ZOPIRU_TRY_ASSIGN(SecretBytes plain,
                    decrypt_with_label(init_private, "Welcome", welcome.encrypted_group_info,
                                       entry.encrypted_group_secrets.kem_output,
                                       entry.encrypted_group_secrets.ciphertext));
  ZOPIRU_TRY_ASSIGN(GroupSecrets secrets, tls::decode<GroupSecrets>(plain));
  // Lengths are set by the sender, so both secrets are checked against the hash length after
  // decoding. The path secret is checked only when present.
  if (secrets.joiner_secret.size() != kHashLength) {
    return fail(ErrorKind::InvalidWelcome, "joiner secret of the wrong size");
  }
  if (secrets.path_secret && secrets.path_secret->path_secret.size() != kHashLength) {
    return fail(ErrorKind::InvalidWelcome, "path secret of the wrong size");
  }
  return secrets;
}

Result<GroupInfo> open_group_info(const Welcome& welcome, ByteView welcome_secret) {
  ZOPIRU_TRY_ASSIGN(AeadKeyNonce kn, welcome_key_nonce(welcome_secret));
  ZOPIRU_TRY_ASSIGN(Bytes plain, primitives::aead_open(kn.key, kn.nonce, {},
                                                        welcome.encrypted_group_info));
  // Decoding only: the signature is checked by `verify_group_info`.
  return tls::decode<GroupInfo>(plain);
}

Result<void> verify_group_info(const GroupInfo& info, ByteView signer_public_key) {
  ZOPIRU_TRY_ASSIGN(Bytes tbs, group_info_tbs(info));
  if (!verify_with_label(signer_public_key, "GroupInfoTBS", tbs, info.signature)) {
    return fail(ErrorKind::InvalidSignature, "GroupInfo signature");
  }
  return {};
}

}  // namespace mls
