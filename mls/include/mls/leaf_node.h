// Leaf nodes on their own: the capabilities this layer announces and signing a leaf. The
// checks of a leaf are the ratchet tree's (`verify_leaf_node`, `RatchetTree::check_leaf`).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/error.h"
#include "mls/messages.h"
#include "mls/primitives.h"

namespace mls {

// The leaves this layer makes for key packages are valid from an hour before they are made
// (clocks differ) to twelve weeks after.
inline constexpr uint64_t kLifetimeBefore = 3'600;
inline constexpr uint64_t kLifetimeAfter = 7'257'600;
// The longest lifetime (not_after - not_before) accepted on a leaf from a key package: this
// layer's own, and a day more for a client that starts its lifetimes further back for a
// clock running late. A key package valid for longer, or forever, could add its owner to
// groups for as long as its private keys last, undoing what replacing key packages protects.
inline constexpr uint64_t kMaxLeafLifetime = kLifetimeBefore + kLifetimeAfter + 86'400;

// What a leaf from a key package must meet about its lifetime (other leaves carry none).
struct LifetimeRule {
  uint64_t max_total = kMaxLeafLifetime;
  // When set, the Unix time the lifetime must contain.
  std::optional<uint64_t> now;
};

// What this layer announces: MLS 1.0, cipher suite 1, basic credentials, and no extension or
// proposal type beyond the default ones (which must not be listed).
Capabilities default_capabilities();

// Replaces `leaf.signature` with a signature over its LeafNodeTBS. `group_id` and
// `leaf_index` are signed for leaves made inside a group (update and commit sources) and
// ignored for key-package leaves.
Result<void> sign_leaf_node(LeafNode& leaf, const primitives::Ed25519Key& signer, ByteView group_id,
                            uint32_t leaf_index);

// Extension types every member implements, which capabilities never list.
bool is_default_extension(ExtensionType type);

// Whether `caps` supports every non-default extension type of `extensions` (the ones every
// member implements need no listing); Unsupported naming the first one otherwise.
Result<void> check_extensions_supported(const Capabilities& caps,
                                        const std::vector<Extension>& extensions);

// The identity of a basic credential; Unsupported, naming the type, for any other credential.
Result<Bytes> basic_identity(const Credential& credential);

// The extension of `type` in a list, or null.
const Extension* find_extension(const std::vector<Extension>& extensions, ExtensionType type);

// The first extension of a list whose type an earlier one already has, or null. No list of
// extensions may hold a type twice: readers would not agree on which one counts.
const Extension* repeated_extension(const std::vector<Extension>& extensions);

}  // namespace mls
