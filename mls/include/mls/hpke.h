// HPKE in base mode for the one suite MLS cipher suite 1 uses: DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256, AES-128-GCM (KEM 0x0020, KDF 0x0001, AEAD 0x0001).
//
// Keys are raw 32-byte X25519 strings, as they travel in MLS structures. Every call reports
// failure as a value: InvalidKey for a key of the wrong size, DecryptionFailed when a
// ciphertext does not authenticate, CryptoError when a primitive fails (a low-order public
// key among them).
#pragma once

#include <cstdint>

#include "mls/error.h"
#include "mls/primitives.h"

namespace mls::hpke {

inline constexpr size_t kEncSize = 32;  // Nenc: the serialised ephemeral public key

// An encryption context of either side. Each seal or open uses the next sequence number, so
// the two sides must process messages in the same order.
class Context {
 public:
  Context(SecretBytes key, SecretBytes base_nonce, SecretBytes exporter_secret)
      : key_(std::move(key)),
        base_nonce_(std::move(base_nonce)),
        exporter_secret_(std::move(exporter_secret)) {}

  Result<Bytes> seal(ByteView aad, ByteView plaintext);
  // The plaintext is returned as a secret: in MLS it always is one.
  Result<SecretBytes> open(ByteView aad, ByteView ciphertext);
  // The secret export interface; independent of the sequence number.
  Result<SecretBytes> export_secret(ByteView exporter_context, size_t length) const;

 private:
  SecretBytes nonce() const;

  SecretBytes key_;
  SecretBytes base_nonce_;
  SecretBytes exporter_secret_;
  uint64_t seq_ = 0;
};

struct SenderSetup {
  Bytes enc;
  Context context;
};

// Encapsulates to `public_key` with a fresh ephemeral key.
Result<SenderSetup> setup_base_s(ByteView public_key, ByteView info);
// The same with a given ephemeral private key; for known-answer tests only, since reusing an
// ephemeral key breaks the scheme.
Result<SenderSetup> setup_base_s_with_ephemeral(ByteView public_key, ByteView info,
                                                ByteView ephemeral_private);
Result<Context> setup_base_r(ByteView enc, ByteView private_key, ByteView info);

struct Sealed {
  Bytes enc;
  Bytes ciphertext;
};

// Single-shot encryption (sequence number 0).
Result<Sealed> seal_base(ByteView public_key, ByteView info, ByteView aad, ByteView plaintext);
Result<SecretBytes> open_base(ByteView enc, ByteView private_key, ByteView info, ByteView aad,
                              ByteView ciphertext);

// The KEM's DeriveKeyPair: a key pair determined by `ikm` (at least 32 bytes of entropy).
Result<primitives::KeyPair> derive_key_pair(ByteView ikm);

}  // namespace mls::hpke
