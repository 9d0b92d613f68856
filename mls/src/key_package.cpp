/*
 * Builds, stores, references and validates key packages. build_key_package generates the init and
 * leaf encryption X25519 pairs, fills the leaf from the credential and options, signs the leaf and
 * then the package, and computes the ref from the signed encoding. create_key_package also
 * persists the bundle before returning it. validate_key_package checks version, suite, key sizes,
 * leaf source, the leaf's own signature and lifetime, that the two keys differ, duplicate package
 * extensions, and the package signature, in that order.
 */
#include "mls/key_package.h"

#include <string>

#include "mls/crypto.h"
#include "mls/primitives.h"
#include "mls/ratchet_tree.h"
#include "mls/storage.h"
#include "zopiru/base/clock.h"

namespace mls {
namespace {

// Only these two suite values are accepted, and validate_key_package reports any other as
// Unsupported.
bool ed25519_suite(CipherSuite suite) {
  auto v = static_cast<uint16_t>(suite);
  // MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 and ..._CHACHA20POLY1305_SHA256_Ed25519
  return v == 0x0001 || v == 0x0003;
}

Unexpected<Error> invalid(std::string why) {
  return fail(ErrorKind::InvalidKeyPackage, std::move(why));
}

}  // namespace

uint64_t unix_now() { return static_cast<uint64_t>(zopiru::base::now_seconds()); }

Lifetime default_lifetime(uint64_t now) {
  // not_before is clamped at 0 so the subtraction cannot wrap. For example, with now at 10 and
  // kLifetimeBefore above 10, not_before is 0.
  return Lifetime{now > kLifetimeBefore ? now - kLifetimeBefore : 0, now + kLifetimeAfter};
}

Result<KeyPackageBundle> build_key_package(const Credential& credential,
                                           const SignatureKeyPair& signer,
                                           const KeyPackageOptions& options) {
  ZOPIRU_TRY_ASSIGN(auto key, signer.key());
  ZOPIRU_TRY_ASSIGN(auto init, primitives::x25519_generate());
  ZOPIRU_TRY_ASSIGN(auto encryption, primitives::x25519_generate());

  KeyPackageBundle out;
  KeyPackage& kp = out.key_package;
  kp.version = ProtocolVersion::mls10;
  // The suite is fixed here whatever the options ask for.
  kp.cipher_suite = CipherSuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
  kp.init_key = std::move(init.public_key);
  kp.leaf_node.encryption_key = std::move(encryption.public_key);
  kp.leaf_node.signature_key = signer.public_key;
  kp.leaf_node.credential = credential;
  kp.leaf_node.capabilities = options.capabilities;
  kp.leaf_node.source =
      LeafNode::KeyPackageSource{options.lifetime.value_or(default_lifetime(unix_now()))};
  kp.leaf_node.extensions = options.leaf_extensions;
  // The leaf is signed with an empty group id and leaf index 0, because a key-package leaf belongs
  // to no group. It must be signed before the package, whose to-be-signed bytes include the signed
  // leaf.
  ZOPIRU_TRY(sign_leaf_node(kp.leaf_node, *key, {}, 0));

  kp.extensions = options.extensions;
  // The last-resort extension is appended only when the options' extensions lack it, so it is
  // never listed twice.
  if (options.last_resort && !is_last_resort(kp)) {
    kp.extensions.push_back(Extension{kLastResortExtension, {}});
  }
  ZOPIRU_TRY_ASSIGN(Bytes tbs, key_package_tbs(kp));
  ZOPIRU_TRY_ASSIGN(kp.signature, sign_with_label(*key, "KeyPackageTBS", tbs));

  // The ref is computed after the package signature because it covers the whole encoded package,
  // signature included.
  ZOPIRU_TRY_ASSIGN(out.ref, key_package_ref(kp));
  out.init_private = std::move(init.private_key);
  out.encryption_private = std::move(encryption.private_key);
  return out;
}

Result<KeyPackageBundle> create_key_package(Storage& storage, const Credential& credential,
                                            const SignatureKeyPair& signer,
                                            const KeyPackageOptions& options) {
  ZOPIRU_TRY_ASSIGN(KeyPackageBundle bundle, build_key_package(credential, signer, options));
  // The bundle is written before it is returned. A failed write returns the error, and the bundle
  // is dropped.
  ZOPIRU_TRY(storage.write_key_package_bundle(bundle));
  return bundle;
}

Result<Bytes> key_package_ref(const KeyPackage& key_package) {
  ZOPIRU_TRY_ASSIGN(Bytes encoded, tls::encode(key_package));
  return make_key_package_ref(encoded);
}

bool is_last_resort(const KeyPackage& key_package) {
  return find_extension(key_package.extensions, kLastResortExtension) != nullptr;
}

Result<void> validate_key_package(const KeyPackage& kp, const KeyPackageCheck& check) {
  if (kp.version != check.version) {
    return invalid("protocol version " + std::to_string(static_cast<uint16_t>(kp.version)));
  }
  // An unset cipher_suite in the check accepts any suite here, but the next check still limits it
  // to the two supported values.
  if (check.cipher_suite && kp.cipher_suite != *check.cipher_suite) {
    return invalid("cipher suite " + std::to_string(static_cast<uint16_t>(kp.cipher_suite)));
  }
  if (!ed25519_suite(kp.cipher_suite)) {
    return fail(ErrorKind::Unsupported,
                "cipher suite " + std::to_string(static_cast<uint16_t>(kp.cipher_suite)));
  }
  for (const Bytes* key : {&kp.init_key, &kp.leaf_node.encryption_key}) {
    if (key->size() != primitives::kX25519KeySize) {
      return invalid("HPKE key of " + std::to_string(key->size()) + " bytes");
    }
  }
  if (kp.leaf_node.leaf_node_source() != LeafNodeSource::key_package) {
    return fail(ErrorKind::InvalidLeafNode, "a key package's leaf comes from an update or commit");
  }
  // A key-package leaf is bound to no group: no group id is signed, no requirement applies.
  ZOPIRU_TRY(verify_leaf_node(kp.leaf_node, 0, GroupContext{}, {check.max_lifetime, check.now}));
  // An init key equal to the leaf's encryption key is refused.
  if (kp.init_key == kp.leaf_node.encryption_key) {
    return invalid("init key equals the leaf's encryption key");
  }
  // The leaf's own list was checked with the leaf. The package's list is only read for what
  // this layer knows: listing its types in the capabilities is the creator's duty, and a
  // receiver ignores the types it does not know (GREASE among them), announced or not.
  if (repeated_extension(kp.extensions) != nullptr) {
    return invalid("an extension type listed twice");
  }
  // The package signature is verified last, with the leaf's signature key.
  ZOPIRU_TRY_ASSIGN(Bytes tbs, key_package_tbs(kp));
  if (!verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", tbs, kp.signature)) {
    return invalid("signature does not verify");
  }
  return {};
}

}  // namespace mls
