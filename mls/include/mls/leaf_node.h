// Leaf nodes on their own: the capabilities this layer announces, signing a leaf, and the
// checks a leaf must pass whatever group it sits in. Checks against the other members (key
// uniqueness, credential types in use) belong to the group, which knows them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/bytes.h"
#include "mls/error.h"
#include "mls/messages.h"

namespace mls {

// The extension types every member supports without listing them: application_id,
// ratchet_tree, required_capabilities, external_pub, external_senders.
bool is_default_extension(ExtensionType type);
// The proposal types every member supports without listing them: add through
// group_context_extensions.
bool is_default_proposal(ProposalType type);

// What this layer announces: MLS 1.0, cipher suite 1, basic credentials, and no extension or
// proposal type beyond the default ones (which must not be listed).
Capabilities default_capabilities();

// Replaces `leaf.signature` with a signature over its LeafNodeTBS. `group_id` and
// `leaf_index` are signed for leaves made inside a group (update and commit sources) and
// ignored for key-package leaves.
Result<void> sign_leaf_node(LeafNode& leaf, ByteView signature_private_key, ByteView group_id,
                            uint32_t leaf_index);
bool verify_leaf_node_signature(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index);

struct LeafNodeCheck {
  LeafNodeSource source;    // the source the leaf must have where it appears
  ByteView group_id;        // signed context of update and commit leaves
  uint32_t leaf_index = 0;  // the leaf's place, for update and commit leaves
  // When set, a key-package leaf must be valid at this Unix time. Leaves received from
  // others are not held to it: they may have expired in transit.
  std::optional<uint64_t> now;
};

// Everything a leaf can be checked for alone: key sizes, its source, that its credential type
// and the types of its non-default extensions are among its capabilities, its lifetime (see
// `now`) and its signature. Fails with InvalidLeafNode, naming the broken rule.
Result<void> validate_leaf_node(const LeafNode& leaf, const LeafNodeCheck& check);

// The required_capabilities extension among a group context's extensions, if any; fails with
// a codec error when its contents are malformed.
Result<std::optional<RequiredCapabilities>> required_capabilities(
    const std::vector<Extension>& group_context_extensions);

// Whether `caps` lists everything `required` asks for (default types count as listed, except
// credential types). Fails with Unsupported naming the first missing value.
Result<void> check_required(const Capabilities& caps, const RequiredCapabilities& required);

// Whether `caps` supports every non-default extension type of `extensions`; Unsupported
// otherwise.
Result<void> check_extensions_supported(const Capabilities& caps,
                                        const std::vector<Extension>& extensions);

// The extension of `type` in a list, or null.
const Extension* find_extension(const std::vector<Extension>& extensions, ExtensionType type);

}  // namespace mls
