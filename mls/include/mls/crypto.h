// The operations MLS derives from cipher suite 1 (MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519):
// labelled key derivation, hash references, labelled signatures and labelled public-key
// encryption. Labels are given without the "MLS 1.0 " prefix, which these functions add
// (RefHash excepted: its label is used as given).
#pragma once

#include <cstdint>
#include <string_view>

#include "mls/error.h"
#include "mls/primitives.h"
#include "mls/tls_codec.h"

namespace mls {

// The one cipher suite this layer speaks, and its sizes.
inline constexpr uint16_t kCipherSuite = 0x0001;
inline constexpr size_t kHashLength = primitives::kHashSize;    // KDF.Nh, Hash output
inline constexpr size_t kAeadKeyLength = primitives::kAeadKeySize;      // AEAD.Nk
inline constexpr size_t kAeadNonceLength = primitives::kAeadNonceSize;  // AEAD.Nn

struct HPKECiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  MLS_TLS_FIELDS(kem_output, ciphertext)
  bool operator==(const HPKECiphertext&) const = default;
};

// KDF.Expand(secret, KDFLabel{length, "MLS 1.0 " + label, context}, length).
Result<SecretBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                      uint16_t length);
// ExpandWithLabel(secret, label, "", Nh).
Result<SecretBytes> derive_secret(ByteView secret, std::string_view label);
// ExpandWithLabel(secret, label, generation as a big-endian uint32, length).
Result<SecretBytes> derive_tree_secret(ByteView secret, std::string_view label,
                                       uint32_t generation, uint16_t length);

// KDF.Extract(salt, ikm) and MAC(key, data) of the suite (HMAC-SHA256).
SecretBytes extract(ByteView salt, ByteView ikm);
Bytes mac(ByteView key, ByteView data);
Bytes hash(ByteView data);

// Hash(RefHashInput{label, value}).
Result<Bytes> ref_hash(std::string_view label, ByteView value);
// References of an encoded KeyPackage and of an encoded AuthenticatedContent carrying a
// proposal.
Result<Bytes> make_key_package_ref(ByteView key_package);
Result<Bytes> make_proposal_ref(ByteView authenticated_content);

// Ed25519 over SignContent{"MLS 1.0 " + label, content}. A signer that keeps its key taken
// (primitives::Ed25519Key) is spared the derivation of the public half on every signature.
Result<Bytes> sign_with_label(const primitives::Ed25519Key& signer, std::string_view label,
                              ByteView content);
Result<Bytes> sign_with_label(ByteView signature_private_key, std::string_view label,
                              ByteView content);
// False for a bad signature as for a malformed key or signature.
bool verify_with_label(ByteView signature_public_key, std::string_view label, ByteView content,
                       ByteView signature);

// HPKE base mode with info EncryptContext{"MLS 1.0 " + label, context} and empty AAD.
Result<HPKECiphertext> encrypt_with_label(ByteView public_key, std::string_view label,
                                          ByteView context, ByteView plaintext);
// Fails with DecryptionFailed when the ciphertext does not authenticate.
Result<SecretBytes> decrypt_with_label(ByteView private_key, std::string_view label,
                                       ByteView context, ByteView kem_output,
                                       ByteView ciphertext);

}  // namespace mls
