/*
 * Implements the labeled primitives of MLS on top of HKDF, HMAC, SHA-256, Ed25519 and HPKE.
 * Expansion, signing and HPKE labels get the "MLS 1.0 " prefix and are TLS-encoded together with
 * their inputs in small view-only structs before reaching the primitive. ExpandWithLabel underlies
 * derive_secret and derive_tree_secret. Signatures cover an encoded SignContent, and HPKE uses an
 * encoded EncryptContext as its info. Reference hashes encode their label exactly as given.
 */
#include "mls/crypto.h"

#include <string>

#include "mls/hpke.h"

namespace mls {
namespace p = primitives;
namespace {

constexpr std::string_view kPrefix = "MLS 1.0 ";

// "MLS 1.0 " + label.
std::string full_label(std::string_view label) {
  std::string out;
  out.reserve(kPrefix.size() + label.size());
  out.append(kPrefix);
  out.append(label);
  return out;
}

struct KDFLabel {
  uint16_t length;
  ByteView label;
  ByteView context;
  MLS_TLS_FIELDS(length, label, context)
};

struct RefHashInput {
  ByteView label;
  ByteView value;
  MLS_TLS_FIELDS(label, value)
};

struct SignContent {
  ByteView label;
  ByteView content;
  MLS_TLS_FIELDS(label, content)
};

struct EncryptContext {
  ByteView label;
  ByteView context;
  MLS_TLS_FIELDS(label, context)
};

}  // namespace

Result<SecretBytes> expand_with_label(ByteView secret, std::string_view label, ByteView context,
                                      uint16_t length) {
  std::string full = full_label(label);
  Bytes info;
  // This is only a capacity hint: a 2-byte length, one prefix byte for the label, and up to four
  // for the context.
  info.reserve(2 + 1 + full.size() + 4 + context.size());
  ZOPIRU_TRY(tls::encode_to(info, KDFLabel{length, view(full), context}));
  return p::hkdf_expand(secret, info, length);
}

Result<SecretBytes> derive_secret(ByteView secret, std::string_view label) {
  // Empty context and kHashLength bytes of output.
  return expand_with_label(secret, label, {}, kHashLength);
}

Result<SecretBytes> derive_tree_secret(ByteView secret, std::string_view label,
                                       uint32_t generation, uint16_t length) {
  // The generation is written big-endian as a 4-byte context, so generation 258 gives {0, 0, 1,
  // 2}.
  uint8_t context[4] = {uint8_t(generation >> 24), uint8_t(generation >> 16),
                        uint8_t(generation >> 8), uint8_t(generation)};
  return expand_with_label(secret, label, context, length);
}

SecretBytes extract(ByteView salt, ByteView ikm) { return p::hkdf_extract(salt, ikm); }

Bytes mac(ByteView key, ByteView data) {
  // The tag leaves SecretBytes as ordinary Bytes.
  SecretBytes tag = p::hmac_sha256(key, data);
  return Bytes(tag.begin(), tag.end());
}

Bytes hash(ByteView data) { return p::sha256(data); }

Result<Bytes> ref_hash(std::string_view label, ByteView value) {
  ZOPIRU_TRY_ASSIGN(Bytes input, tls::encode(RefHashInput{view(label), value}));
  return p::sha256(input);
}

Result<Bytes> make_key_package_ref(ByteView key_package) {
  // These labels are written out with the prefix because ref_hash, unlike the signing and
  // expansion paths, does not call full_label.
  return ref_hash("MLS 1.0 KeyPackage Reference", key_package);
}

Result<Bytes> make_proposal_ref(ByteView authenticated_content) {
  return ref_hash("MLS 1.0 Proposal Reference", authenticated_content);
}

Result<Bytes> sign_with_label(const p::Ed25519Key& signer, std::string_view label,
                              ByteView content) {
  std::string full = full_label(label);
  ZOPIRU_TRY_ASSIGN(Bytes input, tls::encode(SignContent{view(full), content}));
  return signer.sign(input);
}

Result<Bytes> sign_with_label(ByteView signature_private_key, std::string_view label,
                              ByteView content) {
  // The key is rebuilt from the raw private bytes on each call, so malformed key bytes fail here
  // before anything is signed.
  ZOPIRU_TRY_ASSIGN(p::Ed25519Key signer, p::Ed25519Key::from_private(signature_private_key));
  return sign_with_label(signer, label, content);
}

bool verify_with_label(ByteView signature_public_key, std::string_view label, ByteView content,
                       ByteView signature) {
  std::string full = full_label(label);
  // An encoding failure is reported as false, just like a bad signature, so callers cannot tell
  // the two apart.
  auto input = tls::encode(SignContent{view(full), content});
  return input && p::ed25519_verify(signature_public_key, *input, signature);
}

Result<HPKECiphertext> encrypt_with_label(ByteView public_key, std::string_view label,
                                          ByteView context, ByteView plaintext) {
  std::string full = full_label(label);
  ZOPIRU_TRY_ASSIGN(Bytes info, tls::encode(EncryptContext{view(full), context}));
  // This is HPKE base mode, with the encoded EncryptContext as info and empty AAD; enc and
  // ciphertext are moved into the wire struct.
  ZOPIRU_TRY_ASSIGN(hpke::Sealed sealed, hpke::seal_base(public_key, info, {}, plaintext));
  return HPKECiphertext{std::move(sealed.enc), std::move(sealed.ciphertext)};
}

Result<SecretBytes> decrypt_with_label(ByteView private_key, std::string_view label,
                                       ByteView context, ByteView kem_output,
                                       ByteView ciphertext) {
  std::string full = full_label(label);
  ZOPIRU_TRY_ASSIGN(Bytes info, tls::encode(EncryptContext{view(full), context}));
  return hpke::open_base(kem_output, private_key, info, {}, ciphertext);
}

}  // namespace mls
