/*
 * Helpers around leaf nodes and their extensions: the capabilities advertised by default, signing
 * a leaf over its to-be-signed encoding, and checking that extensions are covered by capabilities.
 * It also reads the identity out of a basic credential and scans extension lists by type. Every
 * scan walks the list from the front.
 */
#include "mls/leaf_node.h"

#include <algorithm>
#include <string>

#include "mls/crypto.h"

namespace mls {

// One protocol version, one cipher suite, two empty lists and the basic credential type.
Capabilities default_capabilities() {
  return Capabilities{{ProtocolVersion::mls10},
                      {CipherSuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519},
                      {},
                      {},
                      {CredentialType::basic}};
}

Result<void> sign_leaf_node(LeafNode& leaf, const primitives::Ed25519Key& signer, ByteView group_id,
                            uint32_t leaf_index) {
  // Cleared first so that the encoding leaf_node_tbs trims ends in an empty signature. If signing
  // fails, the leaf is left unsigned rather than holding a stale signature.
  leaf.signature.clear();
  ZOPIRU_TRY_ASSIGN(Bytes tbs, leaf_node_tbs(leaf, group_id, leaf_index));
  ZOPIRU_TRY_ASSIGN(leaf.signature, sign_with_label(signer, "LeafNodeTBS", tbs));
  return {};
}

bool is_default_extension(ExtensionType type) {
  // Types 1 through 5 count as default and need not be listed in the capabilities.
  return static_cast<uint16_t>(type) >= 1 && static_cast<uint16_t>(type) <= 5;
}

Result<void> check_extensions_supported(const Capabilities& caps,
                                        const std::vector<Extension>& extensions) {
  for (const Extension& e : extensions) {
    // An extension passes if its type is default or appears in caps.extensions. The first
    // extension that does neither is named, by its number, in the error.
    if (!is_default_extension(e.extension_type) &&
        std::find(caps.extensions.begin(), caps.extensions.end(), e.extension_type) ==
            caps.extensions.end()) {
      return fail(ErrorKind::Unsupported,
                  "extension " + std::to_string(static_cast<uint16_t>(e.extension_type)));
    }
  }
  return {};
}

Result<Bytes> basic_identity(const Credential& credential) {
  // Only the basic variant has an identity to return. Every other credential type is reported as
  // unsupported, along with its numeric type.
  if (const auto* basic = std::get_if<Credential::Basic>(&credential.value)) return basic->identity;
  return fail(ErrorKind::Unsupported,
              "credential type " +
                  std::to_string(static_cast<uint16_t>(credential.credential_type())) +
                  " where a basic credential is expected");
}

const Extension* find_extension(const std::vector<Extension>& extensions, ExtensionType type) {
  auto it = std::find_if(extensions.begin(), extensions.end(),
                         [&](const Extension& e) { return e.extension_type == type; });
  return it == extensions.end() ? nullptr : &*it;
}

const Extension* repeated_extension(const std::vector<Extension>& extensions) {
  // Returns the second occurrence of the first type that is seen twice, or nullptr if all types
  // differ. Each element is compared with all elements before it, so the cost grows with the
  // square of the list's length.
  for (auto it = extensions.begin(); it != extensions.end(); ++it) {
    auto same = [&](const Extension& e) { return e.extension_type == it->extension_type; };
    if (std::any_of(extensions.begin(), it, same)) return &*it;
  }
  return nullptr;
}

}  // namespace mls
