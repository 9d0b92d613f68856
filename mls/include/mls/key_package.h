// Key packages: building and signing one with fresh keys, validating one received, its
// reference, and the last-resort mark.
//
// A key package's private halves (init key and leaf encryption key) travel with it in a
// KeyPackageBundle until the storage keeps them under the package's reference; a Welcome
// that names the package finds them there (see mls/storage.h).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/error.h"
#include "mls/leaf_node.h"
#include "mls/messages.h"
#include "mls/signature_key.h"

namespace mls {

class Storage;

// Marks a key package that may be used by any number of Welcomes (empty data).
inline constexpr auto kLastResortExtension = static_cast<ExtensionType>(0x000A);

// Seconds since the Unix epoch by the system clock; 0 before 1970.
uint64_t unix_now();

// From kLifetimeBefore before `now` to kLifetimeAfter after it.
Lifetime default_lifetime(uint64_t now);

struct KeyPackageOptions {
  Capabilities capabilities = default_capabilities();
  std::optional<Lifetime> lifetime;  // default_lifetime(unix_now()) when unset
  std::vector<Extension> leaf_extensions;
  std::vector<Extension> extensions;  // besides the last-resort one
  bool last_resort = false;           // adds kLastResortExtension to `extensions`
};

struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes ref;  // KeyPackageRef of `key_package`
  SecretBytes init_private;
  SecretBytes encryption_private;
};

// A key package of cipher suite 1 for `credential`, signed (leaf and package) with `signer`,
// with a fresh init key and leaf encryption key. Fails with CryptoError when a key cannot be
// made and InvalidValue when the options cannot be encoded.
Result<KeyPackageBundle> build_key_package(const Credential& credential,
                                           const SignatureKeyPair& signer,
                                           const KeyPackageOptions& options = {});

// The same, with the private bundle written to `storage` under the package's reference, where
// a Welcome naming the package finds it. Fails as above, or with StorageError.
Result<KeyPackageBundle> create_key_package(Storage& storage, const Credential& credential,
                                            const SignatureKeyPair& signer,
                                            const KeyPackageOptions& options = {});

// RefHash("MLS 1.0 KeyPackage Reference", encoded key package).
Result<Bytes> key_package_ref(const KeyPackage& key_package);

bool is_last_resort(const KeyPackage& key_package);

struct KeyPackageCheck {
  ProtocolVersion version = ProtocolVersion::mls10;
  // When set, the package must be of this suite; otherwise any suite whose signatures this
  // layer can verify (Ed25519: suites 1 and 3) passes.
  std::optional<CipherSuite> cipher_suite;
  // When set, the package's leaf must be valid at this Unix time.
  std::optional<uint64_t> now;
  // The longest lifetime its leaf may have.
  uint64_t max_lifetime = kMaxLeafLifetime;
};

// The checks of a key package received: version and suite, its leaf as a key-package leaf
// (its lifetime among them), its signature with the leaf's signature key, an init key
// distinct from the leaf's encryption key, and no extension type listed twice. Extensions of
// the package that its leaf does not announce are ignored, as a receiver ignores unknown
// ones. Fails with InvalidKeyPackage (InvalidLeafNode for its leaf, Unsupported for a suite
// this layer cannot verify).
Result<void> validate_key_package(const KeyPackage& key_package, const KeyPackageCheck& check = {});

}  // namespace mls
