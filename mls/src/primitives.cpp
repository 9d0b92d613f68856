/*
 * Wraps OpenSSL for the suite's primitives: SHA-256, HMAC and HKDF built on it, AES-128-GCM
 * sealing and opening, X25519 key agreement and Ed25519 signing. Algorithm objects are fetched
 * once per process. Digest and cipher contexts come from a single per-thread slot of each kind and
 * are reset when the wrapper that borrowed them goes out of scope. Keys enter and leave as raw
 * bytes, checked for size before OpenSSL sees them. X25519Key and Ed25519Key keep the parsed key
 * in a handle, so repeated use skips the parse.
 */
#include "mls/primitives.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>

#include "zopiru/base/openssl_error.h"
#include "zopiru/base/openssl_handles.h"
#include "zopiru/base/random.h"

namespace mls::primitives {
namespace {

using zopiru::base::openssl::CipherCtx;
using zopiru::base::openssl::MdCtx;
using zopiru::base::openssl::Pkey;
using zopiru::base::openssl::PkeyCtx;

using zopiru::base::openssl_error;

// Algorithm objects are fetched once: fetching by name on every call costs more than the
// operation itself for short inputs.
const EVP_MD* sha256_md() {
  // Fetched on the first call and kept, never freed, for the life of the process.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_CIPHER* aes128gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return c;
}

// Each thread reuses one context of each kind, reset as every operation ends: a finished
// context still holds what it worked with (an AES key schedule; a hash state equal to the
// digest, which for a MAC or a derived key is a secret) for as long as the thread lives.
template <class Ctx, class Owned, Ctx* (*New)(), int (*Reset)(Ctx*)>
struct ThreadCtx {
  Ctx* ctx;
  // thread_local gives one context per thread for each instantiation. Two ThreadCtx of the same
  // kind alive at once on one thread share that context, so callers close one scope before opening
  // the next.
  ThreadCtx() {
    thread_local Owned owned(New());
    ctx = owned.get();
  }
  ~ThreadCtx() { Reset(ctx); }
  ThreadCtx(const ThreadCtx&) = delete;
  ThreadCtx& operator=(const ThreadCtx&) = delete;
};
using ThreadMdCtx = ThreadCtx<EVP_MD_CTX, MdCtx, EVP_MD_CTX_new, EVP_MD_CTX_reset>;
using ThreadCipherCtx =
    ThreadCtx<EVP_CIPHER_CTX, CipherCtx, EVP_CIPHER_CTX_new, EVP_CIPHER_CTX_reset>;

void digest_parts(std::initializer_list<ByteView> parts, uint8_t out[kHashSize]) {
  ThreadMdCtx md;
  EVP_DigestInit_ex(md.ctx, sha256_md(), nullptr);
  for (ByteView p : parts) EVP_DigestUpdate(md.ctx, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.ctx, out, &len);
}

constexpr size_t kBlock = 64;

// HMAC-SHA256 over a sequence of parts (RFC 2104), written on the digest directly so that one
// MAC costs two hash passes and nothing else.
void hmac_parts(ByteView key, std::initializer_list<ByteView> parts, uint8_t out[kHashSize]) {
  // k is the key padded with zeros to the block size. A key longer than the block is first hashed
  // to 32 bytes and then padded, and an empty key leaves k all zero.
  std::array<uint8_t, kBlock> k{};
  if (key.size() > kBlock) {
    digest_parts({key}, k.data());
  } else if (!key.empty()) {
    std::copy(key.begin(), key.end(), k.begin());
  }
  std::array<uint8_t, kBlock> pad{};
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
  uint8_t inner[kHashSize];
  {
    ThreadMdCtx md;
    EVP_DigestInit_ex(md.ctx, sha256_md(), nullptr);
    EVP_DigestUpdate(md.ctx, pad.data(), pad.size());
    for (ByteView p : parts) EVP_DigestUpdate(md.ctx, p.data(), p.size());
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.ctx, inner, &len);
  }
  for (size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
  digest_parts({ByteView(pad), ByteView(inner, kHashSize)}, out);
  // The padded key, the pads and the inner hash are all derived from the key, so each is wiped
  // before returning.
  secure_wipe(k.data(), k.size());
  secure_wipe(pad.data(), pad.size());
  secure_wipe(inner, sizeof inner);
}

Result<Pkey> raw_private(int type, ByteView key, size_t size) {
  if (key.size() != size) return fail(ErrorKind::InvalidKey, "private key of wrong size");
  Pkey pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
  if (!pkey) return fail(ErrorKind::InvalidKey, openssl_error("private key rejected"));
  return pkey;
}

Result<Pkey> raw_public(int type, ByteView key, size_t size) {
  if (key.size() != size) return fail(ErrorKind::InvalidKey, "public key of wrong size");
  Pkey pkey(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
  if (!pkey) return fail(ErrorKind::InvalidKey, openssl_error("public key rejected"));
  return pkey;
}

Result<Bytes> public_of(EVP_PKEY* pkey) {
  // X25519 and Ed25519 public keys are both 32 bytes, so any other length reported by OpenSSL is
  // treated as a failure.
  Bytes out(32);
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) != 1 || len != out.size()) {
    return fail(ErrorKind::CryptoError, openssl_error("public key export failed"));
  }
  return out;
}

Result<KeyPair> generate(int type) {
  // The private key is 32 random bytes; parsing it through OpenSSL yields the matching public key.
  ZOPIRU_TRY_ASSIGN(SecretBytes priv, random_secret(32));
  ZOPIRU_TRY_ASSIGN(Pkey pkey, raw_private(type, priv, 32));
  ZOPIRU_TRY_ASSIGN(Bytes pub, public_of(pkey.get()));
  return KeyPair{std::move(priv), std::move(pub)};
}

}  // namespace

Result<void> random_fill(std::span<uint8_t> out) {
  if (auto filled = zopiru::base::random_fill(out); !filled) {
    return fail(ErrorKind::CryptoError, std::move(filled).error());
  }
  return {};
}

Result<SecretBytes> random_secret(size_t n) {
  SecretBytes out(n);
  ZOPIRU_TRY(primitives::random_fill(out));
  return out;
}

Bytes sha256(ByteView data) {
  Bytes out(kHashSize);
  digest_parts({data}, out.data());
  return out;
}

SecretBytes hmac_sha256(ByteView key, ByteView data) {
  SecretBytes out(kHashSize);
  hmac_parts(key, {data}, out.data());
  return out;
}

SecretBytes hkdf_extract(ByteView salt, ByteView ikm) { return hmac_sha256(salt, ikm); }

Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, size_t length) {
  // The counter is one byte and starts at 1, so 255 blocks of hash size is the most this can
  // produce and the counter never wraps.
  if (length > 255 * kHashSize) return fail(ErrorKind::CryptoError, "HKDF output too long");
  SecretBytes out(length);
  uint8_t t[kHashSize];
  size_t t_len = 0;
  size_t done = 0;
  // Each block is HMAC(prk, previous block, info, counter), with no previous block the first time.
  // For a length of 40 the loop runs twice: it takes all 32 bytes of T(1), then the first 8 bytes
  // of T(2).
  for (uint8_t counter = 1; done < length; ++counter) {
    hmac_parts(prk, {ByteView(t, t_len), info, ByteView(&counter, 1)}, t);
    t_len = kHashSize;
    size_t take = std::min(kHashSize, length - done);
    std::copy(t, t + take, out.begin() + static_cast<ptrdiff_t>(done));
    done += take;
  }
  secure_wipe(t, sizeof t);
  return out;
}

Result<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  if (key.size() != kAeadKeySize || nonce.size() != kAeadNonceSize) {
    return fail(ErrorKind::InvalidKey, "AEAD key or nonce of wrong size");
  }
  ThreadCipherCtx cipher;
  EVP_CIPHER_CTX* ctx = cipher.ctx;
  // The output is the ciphertext followed by the tag. GCM adds no padding, so the ciphertext has
  // the plaintext's length and the final call writes nothing.
  Bytes out(plaintext.size() + kAeadTagSize);
  int len = 0;
  // An empty AAD or plaintext skips its update call, and the chain stops at the first step that
  // fails.
  bool ok = EVP_EncryptInit_ex2(ctx, aes128gcm(), key.data(), nonce.data(), nullptr) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(),
                                              static_cast<int>(aad.size())) == 1) &&
            (plaintext.empty() || EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                                                    static_cast<int>(plaintext.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kAeadTagSize,
                                out.data() + plaintext.size()) == 1;
  if (!ok) return fail(ErrorKind::CryptoError, openssl_error("AEAD seal failed"));
  return out;
}

Result<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) {
  if (key.size() != kAeadKeySize || nonce.size() != kAeadNonceSize) {
    return fail(ErrorKind::InvalidKey, "AEAD key or nonce of wrong size");
  }
  if (ciphertext.size() < kAeadTagSize) {
    return fail(ErrorKind::DecryptionFailed, "ciphertext shorter than its tag");
  }
  size_t body = ciphertext.size() - kAeadTagSize;
  ThreadCipherCtx cipher;
  EVP_CIPHER_CTX* ctx = cipher.ctx;
  Bytes out(body);
  int len = 0;
  uint8_t tag[kAeadTagSize];
  // The tag is the last bytes of the input. It is set on the context before the final call, which
  // is the step that checks it.
  std::copy(ciphertext.begin() + static_cast<ptrdiff_t>(body), ciphertext.end(), tag);
  bool ok = EVP_DecryptInit_ex2(ctx, aes128gcm(), key.data(), nonce.data(), nullptr) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(),
                                              static_cast<int>(aad.size())) == 1) &&
            (body == 0 || EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(),
                                            static_cast<int>(body)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kAeadTagSize, tag) == 1;
  if (!ok) return fail(ErrorKind::CryptoError, openssl_error("AEAD open failed"));
  // Plaintext is written before the tag is checked. On a mismatch it is wiped and OpenSSL's error
  // queue is cleared, and the failure is reported as DecryptionFailed, apart from other crypto
  // errors.
  if (EVP_DecryptFinal_ex(ctx, out.data() + body, &len) != 1) {
    ERR_clear_error();
    secure_wipe(out.data(), out.size());
    return fail(ErrorKind::DecryptionFailed, "AEAD tag mismatch");
  }
  return out;
}

Result<KeyPair> x25519_generate() { return generate(EVP_PKEY_X25519); }

Result<Bytes> x25519_public_from_private(ByteView private_key) {
  ZOPIRU_TRY_ASSIGN(Pkey pkey, raw_private(EVP_PKEY_X25519, private_key, kX25519KeySize));
  return public_of(pkey.get());
}

Result<SecretBytes> x25519_shared(ByteView private_key, ByteView peer_public) {
  // Parses the private key on every call; holding an X25519Key and calling shared on it avoids
  // that parse.
  ZOPIRU_TRY_ASSIGN(X25519Key key, X25519Key::from_private(private_key));
  return key.shared(peer_public);
}

void HeldKey::Free::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

Result<X25519Key> X25519Key::generate() {
  ZOPIRU_TRY_ASSIGN(SecretBytes private_key, random_secret(kX25519KeySize));
  return from_private(private_key);
}

Result<X25519Key> X25519Key::from_private(ByteView private_key) {
  ZOPIRU_TRY_ASSIGN(Pkey pkey, raw_private(EVP_PKEY_X25519, private_key, kX25519KeySize));
  ZOPIRU_TRY_ASSIGN(Bytes public_key, public_of(pkey.get()));
  // Ownership of the parsed key moves from the Pkey into the key's handle, which frees it with
  // EVP_PKEY_free.
  return X25519Key(Handle(pkey.release()), std::move(public_key));
}

Result<SecretBytes> X25519Key::shared(ByteView peer_public) const {
  ZOPIRU_TRY_ASSIGN(Pkey peer, raw_public(EVP_PKEY_X25519, peer_public, kX25519KeySize));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  SecretBytes out(kX25519KeySize);
  size_t len = out.size();
  // OpenSSL refuses an all-zero result (a low-order peer key) in EVP_PKEY_derive.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return fail(ErrorKind::CryptoError, openssl_error("X25519 derivation failed"));
  }
  return out;
}

Result<KeyPair> ed25519_generate() { return generate(EVP_PKEY_ED25519); }

Result<Bytes> ed25519_public_from_private(ByteView private_key) {
  ZOPIRU_TRY_ASSIGN(Pkey pkey, raw_private(EVP_PKEY_ED25519, private_key, kEd25519PrivateSize));
  return public_of(pkey.get());
}

Result<Ed25519Key> Ed25519Key::from_private(ByteView private_key) {
  ZOPIRU_TRY_ASSIGN(Pkey pkey, raw_private(EVP_PKEY_ED25519, private_key, kEd25519PrivateSize));
  ZOPIRU_TRY_ASSIGN(Bytes public_key, public_of(pkey.get()));
  return Ed25519Key(Handle(pkey.release()), std::move(public_key));
}

Result<Bytes> ed25519_sign(ByteView private_key, ByteView message) {
  ZOPIRU_TRY_ASSIGN(Ed25519Key key, Ed25519Key::from_private(private_key));
  return key.sign(message);
}

Result<Bytes> Ed25519Key::sign(ByteView message) const {
  ThreadMdCtx md;
  Bytes sig(kEd25519SignatureSize);
  size_t len = sig.size();
  // Ed25519 signs the message itself, so no digest is named in the init call. A signature of any
  // other length counts as a failure.
  if (EVP_DigestSignInit_ex(md.ctx, nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr) != 1 ||
      EVP_DigestSign(md.ctx, sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    return fail(ErrorKind::CryptoError, openssl_error("Ed25519 signing failed"));
  }
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  // Wrong sizes, an unparsable key or a failed check all yield false rather than an error.
  if (signature.size() != kEd25519SignatureSize) return false;
  auto pkey = raw_public(EVP_PKEY_ED25519, public_key, kEd25519PublicSize);
  if (!pkey) return false;
  ThreadMdCtx md;
  bool ok = EVP_DigestVerifyInit_ex(md.ctx, nullptr, nullptr, nullptr, nullptr, pkey->get(),
                                    nullptr) == 1 &&
            EVP_DigestVerify(md.ctx, signature.data(), signature.size(), message.data(),
                             message.size()) == 1;
  // Cleared so that a rejected signature leaves no entries in this thread's OpenSSL error queue
  // for later calls to find.
  ERR_clear_error();
  return ok;
}

}  // namespace mls::primitives
