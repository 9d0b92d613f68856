// The primitives of cipher suite 1 (MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519) over
// OpenSSL's libcrypto: SHA-256, HMAC, HKDF, AES-128-GCM, X25519, Ed25519 and the system's
// secure random source. Private keys and derived secrets come back as SecretBytes.
#pragma once

#include <cstddef>
#include <memory>

#include "mls/error.h"

// OpenSSL's EVP_PKEY, named without including OpenSSL.
struct evp_pkey_st;

namespace mls::primitives {

inline constexpr size_t kHashSize = 32;        // SHA-256
inline constexpr size_t kAeadKeySize = 16;     // AES-128-GCM
inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kEd25519PublicSize = 32;
inline constexpr size_t kEd25519PrivateSize = 32;  // the RFC 8032 seed
inline constexpr size_t kEd25519SignatureSize = 64;

// Fills the buffer from the operating system's secure random source (OpenSSL's DRBG).
Result<void> random_fill(std::span<uint8_t> out);
Result<SecretBytes> random_secret(size_t n);

Bytes sha256(ByteView data);
SecretBytes hmac_sha256(ByteView key, ByteView data);

SecretBytes hkdf_extract(ByteView salt, ByteView ikm);
// Fails when `length` exceeds 255 hash lengths.
Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, size_t length);

// AES-128-GCM. `seal` answers ciphertext || tag; `open` fails with DecryptionFailed when the
// tag does not verify.
Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

struct KeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

Result<KeyPair> x25519_generate();
Result<Bytes> x25519_public_from_private(ByteView private_key);
// Fails on an all-zero shared secret (a low-order public key).
Result<SecretBytes> x25519_shared(ByteView private_key, ByteView peer_public);

// A private key taken into OpenSSL once, with its public half. OpenSSL derives the public
// half whenever it takes a raw private key, which costs a scalar multiplication, as much as
// an exchange or a signature; a caller that holds one of these pays for that once.
class HeldKey {
 public:
  const Bytes& public_key() const { return public_key_; }

 protected:
  struct Free {
    void operator()(evp_pkey_st* key) const;
  };
  using Handle = std::unique_ptr<evp_pkey_st, Free>;
  HeldKey(Handle key, Bytes public_key)
      : key_(std::move(key)), public_key_(std::move(public_key)) {}

  Handle key_;
  Bytes public_key_;
};

// An X25519 key: a fresh key and an exchange, or its own public key and an exchange, cost two
// scalar multiplications instead of three.
class X25519Key : public HeldKey {
 public:
  // A fresh key from the secure random source.
  static Result<X25519Key> generate();
  // Fails with InvalidKey for a key of the wrong size.
  static Result<X25519Key> from_private(ByteView private_key);

  // Fails with InvalidKey for a peer key of the wrong size, CryptoError on an all-zero
  // result (a low-order peer key).
  Result<SecretBytes> shared(ByteView peer_public) const;

 private:
  using HeldKey::HeldKey;
};

// An Ed25519 signing key: each signature then costs one scalar multiplication, not two.
class Ed25519Key : public HeldKey {
 public:
  // Fails with InvalidKey for a key of the wrong size.
  static Result<Ed25519Key> from_private(ByteView private_key);

  Result<Bytes> sign(ByteView message) const;

 private:
  using HeldKey::HeldKey;
};

Result<KeyPair> ed25519_generate();
Result<Bytes> ed25519_public_from_private(ByteView private_key);
Result<Bytes> ed25519_sign(ByteView private_key, ByteView message);
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace mls::primitives
