/*
 * Implements single-shot HPKE in base mode over X25519 with labeled HKDF. The sender generates or
 * takes an ephemeral key, runs a DH with the recipient's public key, turns the DH output into a
 * shared secret bound to both public keys, and runs the key schedule into a Context holding the
 * AEAD key, base nonce and exporter secret. The receiver rebuilds the same Context from `enc` and
 * its private key. A Context's seal and open share one sequence counter mixed into the nonce, so
 * both sides must process messages in the same order. seal_base and open_base use a fresh Context
 * for each message.
 */
#include "mls/hpke.h"

#include <string_view>

namespace mls::hpke {
namespace p = primitives;
namespace {

// These are the suite identifiers prepended to every label. The first is used by the KEM
// derivations (shared secret, key derivation), the second by the key schedule and the exporter.
constexpr uint8_t kKemSuite[] = {'K', 'E', 'M', 0x00, 0x20};
constexpr uint8_t kHpkeSuite[] = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
constexpr std::string_view kVersion = "HPKE-v1";

using Suite = ByteView;

void append(SecretBytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

// The inputs may hold secrets (the DH output, the KEM's IKM), so they are built in wiped
// storage.
SecretBytes labeled_extract(ByteView salt, Suite suite, std::string_view label, ByteView ikm) {
  // Layout: version, suite, label, then IKM. The salt is passed separately, and most callers leave
  // it empty.
  SecretBytes input;
  input.reserve(kVersion.size() + suite.size() + label.size() + ikm.size());
  append(input, view(kVersion));
  append(input, suite);
  append(input, view(label));
  append(input, ikm);
  return p::hkdf_extract(salt, input);
}

Result<SecretBytes> labeled_expand(ByteView prk, Suite suite, std::string_view label,
                                   ByteView info, uint16_t length) {
  // Layout: a two-byte big-endian length, then version, suite, label and info. For example, length
  // 32 gives 0x00 0x20. This input is held in plain Bytes, not wiped storage.
  Bytes input;
  input.reserve(2 + kVersion.size() + suite.size() + label.size() + info.size());
  input.push_back(uint8_t(length >> 8));
  input.push_back(uint8_t(length));
  input.insert(input.end(), kVersion.begin(), kVersion.end());
  input.insert(input.end(), suite.begin(), suite.end());
  input.insert(input.end(), label.begin(), label.end());
  input.insert(input.end(), info.begin(), info.end());
  return p::hkdf_expand(prk, input, length);
}

Result<SecretBytes> extract_and_expand(ByteView dh, ByteView kem_context) {
  // The DH output is extracted with an empty salt, then expanded with the KEM context into a
  // shared secret of kHashSize bytes.
  SecretBytes eae_prk = labeled_extract({}, kKemSuite, "eae_prk", dh);
  return labeled_expand(eae_prk, kKemSuite, "shared_secret", kem_context, p::kHashSize);
}

// The context is the mode byte, then the PSK id hash, then the info hash, so 1 + 2·Nh bytes. The
// key, base nonce and exporter secret are all expanded from a secret extracted with the shared
// secret as salt and an empty IKM.
Result<Context> key_schedule(ByteView shared_secret, ByteView info) {
  // Base mode: mode 0, empty PSK and PSK id.
  SecretBytes psk_id_hash = labeled_extract({}, kHpkeSuite, "psk_id_hash", {});
  SecretBytes info_hash = labeled_extract({}, kHpkeSuite, "info_hash", info);
  Bytes context;
  context.reserve(1 + 2 * p::kHashSize);
  context.push_back(0x00);
  context.insert(context.end(), psk_id_hash.begin(), psk_id_hash.end());
  context.insert(context.end(), info_hash.begin(), info_hash.end());
  SecretBytes secret = labeled_extract(shared_secret, kHpkeSuite, "secret", {});
  ZOPIRU_TRY_ASSIGN(SecretBytes key,
                    labeled_expand(secret, kHpkeSuite, "key", context, p::kAeadKeySize));
  ZOPIRU_TRY_ASSIGN(SecretBytes nonce,
                    labeled_expand(secret, kHpkeSuite, "base_nonce", context, p::kAeadNonceSize));
  ZOPIRU_TRY_ASSIGN(SecretBytes exporter,
                    labeled_expand(secret, kHpkeSuite, "exp", context, p::kHashSize));
  return Context(std::move(key), std::move(nonce), std::move(exporter));
}

// The ephemeral key is held as a key, not as bytes: its public half comes with it, so the
// encapsulation costs two scalar multiplications (the key's and the exchange).
Result<SenderSetup> encap_and_schedule(ByteView public_key, ByteView info,
                                       const p::X25519Key& ephemeral) {
  // The key size is checked before the DH, so a key of the wrong length fails with InvalidKey
  // rather than in the exchange.
  if (public_key.size() != p::kX25519KeySize) {
    return fail(ErrorKind::InvalidKey, "HPKE public key of wrong size");
  }
  ZOPIRU_TRY_ASSIGN(SecretBytes dh, ephemeral.shared(public_key));
  // The sender's KEM context is the ephemeral public key, then the recipient's key. setup_base_r
  // builds the same order (enc, then its own public key), so both sides derive the same shared
  // secret.
  Bytes kem_context;
  kem_context.reserve(2 * p::kX25519KeySize);
  kem_context.insert(kem_context.end(), ephemeral.public_key().begin(),
                     ephemeral.public_key().end());
  kem_context.insert(kem_context.end(), public_key.begin(), public_key.end());
  ZOPIRU_TRY_ASSIGN(SecretBytes shared, extract_and_expand(dh, kem_context));
  ZOPIRU_TRY_ASSIGN(Context ctx, key_schedule(shared, info));
  return SenderSetup{ephemeral.public_key(), std::move(ctx)};
}

}  // namespace

// The sequence number is XORed big-endian into the last 8 bytes of the base nonce. For example,
// seq 1 flips the lowest bit of the last byte, and seq 256 flips the lowest bit of the byte before
// it.
SecretBytes Context::nonce() const {
  SecretBytes nonce = base_nonce_;
  for (size_t i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= uint8_t(seq_ >> (8 * i));
  return nonce;
}

Result<Bytes> Context::seal(ByteView aad, ByteView plaintext) {
  // The counter stops one short of wrapping. It advances only after a successful seal, so a failed
  // seal reuses the same nonce on the next call.
  if (seq_ == UINT64_MAX) return fail(ErrorKind::CryptoError, "HPKE sequence number exhausted");
  ZOPIRU_TRY_ASSIGN(Bytes ct, p::aead_seal(key_, nonce(), aad, plaintext));
  ++seq_;
  return ct;
}

Result<SecretBytes> Context::open(ByteView aad, ByteView ciphertext) {
  if (seq_ == UINT64_MAX) return fail(ErrorKind::CryptoError, "HPKE sequence number exhausted");
  ZOPIRU_TRY_ASSIGN(Bytes plain, p::aead_open(key_, nonce(), aad, ciphertext));
  // Only a successful open moves the sequence on, so a forged ciphertext does not desynchronise
  // the two sides.
  ++seq_;
  SecretBytes out(plain.begin(), plain.end());
  secure_wipe(plain.data(), plain.size());
  return out;
}

Result<SecretBytes> Context::export_secret(ByteView exporter_context, size_t length) const {
  // The length is capped at 255·Nh, which is 8160 bytes when Nh is 32, before it is narrowed to
  // the two-byte length of labeled_expand.
  if (length > 255 * p::kHashSize) return fail(ErrorKind::CryptoError, "export too long");
  return labeled_expand(exporter_secret_, kHpkeSuite, "sec", exporter_context,
                        static_cast<uint16_t>(length));
}

Result<SenderSetup> setup_base_s(ByteView public_key, ByteView info) {
  ZOPIRU_TRY_ASSIGN(p::X25519Key ephemeral, p::X25519Key::generate());
  return encap_and_schedule(public_key, info, ephemeral);
}

// Same as setup_base_s with a caller-chosen ephemeral key, so the same inputs always give the same
// enc and Context.
Result<SenderSetup> setup_base_s_with_ephemeral(ByteView public_key, ByteView info,
                                                ByteView ephemeral_private) {
  ZOPIRU_TRY_ASSIGN(p::X25519Key ephemeral, p::X25519Key::from_private(ephemeral_private));
  return encap_and_schedule(public_key, info, ephemeral);
}

Result<Context> setup_base_r(ByteView enc, ByteView private_key, ByteView info) {
  // The enc size is checked before the private key is parsed or any DH is done.
  if (enc.size() != kEncSize) return fail(ErrorKind::InvalidKey, "HPKE enc of wrong size");
  // One key for both uses: taking the raw key gives its public half for the KEM context.
  ZOPIRU_TRY_ASSIGN(p::X25519Key own, p::X25519Key::from_private(private_key));
  ZOPIRU_TRY_ASSIGN(SecretBytes dh, own.shared(enc));
  Bytes kem_context;
  kem_context.reserve(2 * p::kX25519KeySize);
  kem_context.insert(kem_context.end(), enc.begin(), enc.end());
  kem_context.insert(kem_context.end(), own.public_key().begin(), own.public_key().end());
  ZOPIRU_TRY_ASSIGN(SecretBytes shared, extract_and_expand(dh, kem_context));
  return key_schedule(shared, info);
}

Result<Sealed> seal_base(ByteView public_key, ByteView info, ByteView aad, ByteView plaintext) {
  // Each call makes a fresh Context, so the message is sealed at sequence 0, and open_base opens
  // at sequence 0 to match.
  ZOPIRU_TRY_ASSIGN(SenderSetup s, setup_base_s(public_key, info));
  ZOPIRU_TRY_ASSIGN(Bytes ct, s.context.seal(aad, plaintext));
  return Sealed{std::move(s.enc), std::move(ct)};
}

Result<SecretBytes> open_base(ByteView enc, ByteView private_key, ByteView info, ByteView aad,
                              ByteView ciphertext) {
  ZOPIRU_TRY_ASSIGN(Context ctx, setup_base_r(enc, private_key, info));
  return ctx.open(aad, ciphertext);
}

// Deterministic: the same IKM always gives the same key pair. The private key is expanded to the
// X25519 key size, and the public half is computed from it.
Result<p::KeyPair> derive_key_pair(ByteView ikm) {
  SecretBytes prk = labeled_extract({}, kKemSuite, "dkp_prk", ikm);
  ZOPIRU_TRY_ASSIGN(SecretBytes sk, labeled_expand(prk, kKemSuite, "sk", {}, p::kX25519KeySize));
  ZOPIRU_TRY_ASSIGN(Bytes pk, p::x25519_public_from_private(sk));
  return p::KeyPair{std::move(sk), std::move(pk)};
}

}  // namespace mls::hpke
