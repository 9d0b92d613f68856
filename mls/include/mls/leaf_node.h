// Leaf nodes on their own: the capabilities this layer announces and signing a leaf. The
// checks of a leaf are the ratchet tree's (`verify_leaf_node`, `RatchetTree::check_leaf`).
#pragma once

#include <cstdint>
#include <vector>

#include "mls/error.h"
#include "mls/messages.h"
#include "mls/primitives.h"

namespace mls {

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
