#include "mls/leaf_node.h"

#include <algorithm>
#include <string>

#include "mls/crypto.h"

namespace mls {
namespace {

template <class T>
bool listed(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

template <class E>
std::string number(E value) {
  return std::to_string(static_cast<uint64_t>(value));
}

Unexpected<Error> invalid(std::string why) {
  return fail(ErrorKind::InvalidLeafNode, std::move(why));
}

const char* source_name(LeafNodeSource source) {
  switch (source) {
    case LeafNodeSource::key_package: return "key_package";
    case LeafNodeSource::update: return "update";
    case LeafNodeSource::commit: return "commit";
    default: return "reserved";
  }
}

}  // namespace

bool is_default_extension(ExtensionType type) {
  auto v = static_cast<uint16_t>(type);
  return v >= 1 && v <= 5;
}

bool is_default_proposal(ProposalType type) {
  auto v = static_cast<uint16_t>(type);
  return v >= 1 && v <= 7;
}

Capabilities default_capabilities() {
  return Capabilities{{ProtocolVersion::mls10},
                      {CipherSuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519},
                      {},
                      {},
                      {CredentialType::basic}};
}

Result<void> sign_leaf_node(LeafNode& leaf, ByteView signature_private_key, ByteView group_id,
                            uint32_t leaf_index) {
  leaf.signature.clear();
  MLS_TRY_ASSIGN(Bytes tbs, leaf_node_tbs(leaf, group_id, leaf_index));
  MLS_TRY_ASSIGN(leaf.signature, sign_with_label(signature_private_key, "LeafNodeTBS", tbs));
  return {};
}

bool verify_leaf_node_signature(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index) {
  auto tbs = leaf_node_tbs(leaf, group_id, leaf_index);
  return tbs && verify_with_label(leaf.signature_key, "LeafNodeTBS", *tbs, leaf.signature);
}

Result<void> validate_leaf_node(const LeafNode& leaf, const LeafNodeCheck& check) {
  if (leaf.encryption_key.size() != primitives::kX25519KeySize) {
    return invalid("encryption key of " + std::to_string(leaf.encryption_key.size()) + " bytes");
  }
  if (leaf.signature_key.size() != primitives::kEd25519PublicSize) {
    return invalid("signature key of " + std::to_string(leaf.signature_key.size()) + " bytes");
  }
  if (leaf.leaf_node_source() != check.source) {
    return invalid(std::string("source ") + source_name(leaf.leaf_node_source()) +
                   " where " + source_name(check.source) + " is required");
  }
  if (!listed(leaf.capabilities.credentials, leaf.credential.credential_type())) {
    return invalid("credential type " + number(leaf.credential.credential_type()) +
                   " missing from its own capabilities");
  }
  for (const Extension& e : leaf.extensions) {
    if (!is_default_extension(e.extension_type) &&
        !listed(leaf.capabilities.extensions, e.extension_type)) {
      return invalid("extension " + number(e.extension_type) +
                     " missing from its own capabilities");
    }
  }
  if (check.now) {
    if (const auto* kp = std::get_if<LeafNode::KeyPackageSource>(&leaf.source)) {
      if (*check.now < kp->lifetime.not_before || *check.now > kp->lifetime.not_after) {
        return invalid("outside its lifetime");
      }
    }
  }
  if (!verify_leaf_node_signature(leaf, check.group_id, check.leaf_index)) {
    return invalid("signature does not verify");
  }
  return {};
}

Result<std::optional<RequiredCapabilities>> required_capabilities(
    const std::vector<Extension>& group_context_extensions) {
  const Extension* e =
      find_extension(group_context_extensions, ExtensionType::required_capabilities);
  if (e == nullptr) return std::optional<RequiredCapabilities>();
  MLS_TRY_ASSIGN(auto required, tls::decode<RequiredCapabilities>(e->extension_data));
  return std::optional<RequiredCapabilities>(std::move(required));
}

Result<void> check_required(const Capabilities& caps, const RequiredCapabilities& required) {
  for (ExtensionType t : required.extension_types) {
    if (!is_default_extension(t) && !listed(caps.extensions, t)) {
      return fail(ErrorKind::Unsupported, "required extension " + number(t));
    }
  }
  for (ProposalType t : required.proposal_types) {
    if (!is_default_proposal(t) && !listed(caps.proposals, t)) {
      return fail(ErrorKind::Unsupported, "required proposal type " + number(t));
    }
  }
  for (CredentialType t : required.credential_types) {
    if (!listed(caps.credentials, t)) {
      return fail(ErrorKind::Unsupported, "required credential type " + number(t));
    }
  }
  return {};
}

Result<void> check_extensions_supported(const Capabilities& caps,
                                        const std::vector<Extension>& extensions) {
  for (const Extension& e : extensions) {
    if (!is_default_extension(e.extension_type) && !listed(caps.extensions, e.extension_type)) {
      return fail(ErrorKind::Unsupported, "extension " + number(e.extension_type));
    }
  }
  return {};
}

const Extension* find_extension(const std::vector<Extension>& extensions, ExtensionType type) {
  auto it = std::find_if(extensions.begin(), extensions.end(),
                         [&](const Extension& e) { return e.extension_type == type; });
  return it == extensions.end() ? nullptr : &*it;
}

}  // namespace mls
