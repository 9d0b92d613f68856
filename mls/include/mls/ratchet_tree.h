// The public ratchet tree of a group, in the array representation of tree_math: leaf L at
// node 2L, parents at odd indices, blank nodes as empty optionals. The tree is always full
// (2^d leaves); its extension form drops the trailing blanks.
//
// A tree is a value: copying it copies the nodes and the cached hashes. Tree hashes are
// cached per node and invalidated along the direct path of whatever changes, so hashing a
// tree after a commit costs the changed paths only. The cache makes const calls write to
// the tree: a tree is not shared between threads without a lock.
//
// Nothing here trusts a tree it did not build itself: `from_nodes` checks only the shape,
// and a tree received from outside (a Welcome's) goes through `validate` before use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mls/error.h"
#include "mls/leaf_node.h"
#include "mls/messages.h"
#include "mls/tree_math.h"

namespace mls {

using tree_math::LeafIndex;
using tree_math::NodeIndex;

// A node of a leaf's filtered direct path, with its child on the leaf's copath (the child
// whose resolution the path secret of `node` is encrypted to).
struct PathStep {
  NodeIndex node;
  NodeIndex copath_child;
  bool operator==(const PathStep&) const = default;
};

struct Member {
  LeafIndex index;
  const LeafNode* leaf;
};

class RatchetTree {
 public:
  // An empty tree (no leaves); `add_leaf` gives it its first member.
  RatchetTree() = default;

  // ---- The ratchet_tree extension's form --------------------------------------------------

  // A tree from the extension's node list: refuses an empty list, a blank last entry, more
  // nodes than kMaxLeaves leaves make and a node of the wrong type for its position (leaves
  // at even indices, parents at odd ones), then pads with blanks to a full tree. Fails with
  // InvalidTree.
  static Result<RatchetTree> from_nodes(RatchetTreeNodes nodes);
  // The same from the extension's encoded data.
  static Result<RatchetTree> decode(ByteView extension_data);
  // The node list, trailing blanks dropped.
  RatchetTreeNodes nodes() const;
  Result<Bytes> encode() const;

  // ---- Reading -----------------------------------------------------------------------------

  // Leaves of the full tree, blank ones included: a power of two, or 0 for an empty tree.
  uint32_t leaf_count() const { return leaf_count_; }
  uint32_t node_width() const { return tree_math::node_width(leaf_count_); }
  NodeIndex root() const { return tree_math::root(leaf_count_); }

  // A node, or nullopt when it is blank or outside the tree.
  const std::optional<Node>& node(NodeIndex n) const;
  bool is_blank(NodeIndex n) const { return !node(n).has_value(); }
  // The leaf or parent at a position; nullptr when blank or outside the tree.
  const LeafNode* leaf(LeafIndex l) const;
  const ParentNode* parent(NodeIndex n) const;
  // The HPKE public key of a non-blank node; nullptr when blank or outside the tree.
  const HPKEPublicKey* encryption_key(NodeIndex n) const;

  // The non-blank leaves, left to right.
  std::vector<Member> members() const;
  // The leaf whose signature key is `signature_key`, or the leaf equal to `leaf`.
  std::optional<LeafIndex> find_leaf(ByteView signature_key) const;
  std::optional<LeafIndex> find_leaf(const LeafNode& leaf) const;

  // The non-blank nodes that cover the subtree of `n`: a non-blank node then its unmerged
  // leaves, a blank parent the resolutions of its children. Leaves listed in `excluded`
  // are left out (the members added by the commit a path is encrypted for).
  std::vector<NodeIndex> resolution(NodeIndex n, std::span<const LeafIndex> excluded = {}) const;
  // The direct path of a leaf without the nodes whose copath child has an empty
  // resolution, leaf to root.
  std::vector<PathStep> filtered_direct_path(LeafIndex l) const;

  // ---- Hashes ------------------------------------------------------------------------------

  // The tree hash of the root (of node `n`). Fails only on a node too large to encode.
  Result<Bytes> tree_hash() const;
  Result<Bytes> tree_hash(NodeIndex n) const;
  // The parent hash of parent `p` (whose `parent_hash` field is taken as it stands) with
  // copath child `sibling`, from the sibling's tree hash as it is now.
  Result<Bytes> parent_hash(NodeIndex p, NodeIndex sibling) const;

  // ---- Changes ------------------------------------------------------------------------------

  // Places a new member in the leftmost blank leaf, extending the tree when none is blank,
  // and lists it as unmerged in every non-blank parent above it. Answers its leaf index;
  // fails with InvalidTree when the tree cannot grow further.
  Result<LeafIndex> add_leaf(LeafNode leaf);
  // Replaces member `l`'s leaf and blanks its direct path (an Update).
  void update_leaf(LeafIndex l, LeafNode leaf);
  // Blanks member `l`'s leaf and its direct path (a Remove); `truncate` then drops the
  // trailing empty halves. Both change nothing when leaf `l` is blank or outside the tree:
  // callers check a proposal's target (`leaf(l)`) before applying it.
  void blank_leaf(LeafIndex l);
  // Halves the tree while its right half holds no member.
  void truncate();
  // Sets a node outright (merging an UpdatePath); `n` must be inside the tree and `value`
  // of the type its position holds.
  void set_node(NodeIndex n, std::optional<Node> value);

  // ---- Validation of a received tree --------------------------------------------------------

  // Every check a member joining a group makes on the group's tree, against the group's
  // context: the root tree hash equals `context.tree_hash`; every non-blank parent is
  // parent-hash valid (exactly one descendant chains to it); unmerged leaves are sorted,
  // non-blank, below their parent and listed by every non-blank node between; encryption
  // keys are unique among all nodes and signature keys among leaves; and each leaf passes
  // `verify_leaf_node` (bound to its own index, its lifetime held to `lifetime`) and supports
  // the credential types of all the others. Fails with InvalidTree, InvalidLeafNode or
  // InvalidSignature.
  Result<void> validate(const GroupContext& context, const LifetimeRule& lifetime) const;

  // The checks of a leaf about to occupy leaf `l` (a new member's, an Update's, a commit
  // path's): it comes from `source`; it passes `verify_leaf_node`; an update or commit leaf
  // brings an encryption key other than the occupant's; its credential type is supported
  // by every other member and it supports theirs; and its encryption and signature keys
  // appear in no other node (the current occupant of `l` excepted). A new member's leaf is
  // checked once `add_leaf` has placed it, at the index it answered. Fails with
  // InvalidLeafNode or InvalidSignature.
  Result<void> check_leaf(const LeafNode& leaf, LeafIndex l, LeafNodeSource source,
                          const GroupContext& context, const LifetimeRule& lifetime) const;

  // Whether every non-blank parent is parent-hash valid (part of `validate`).
  Result<void> verify_parent_hashes() const;

  bool operator==(const RatchetTree& other) const { return nodes_ == other.nodes_; }

 private:
  size_t extension_size() const;
  void resize(uint32_t leaf_count);
  void invalidate(NodeIndex n);
  void blank_direct_path(LeafIndex l);
  // The tree hash of `n` with the leaves in `excluded` blanked and struck from every
  // unmerged list; cached only when nothing is excluded.
  Result<Bytes> hash_node(NodeIndex n, std::span<const LeafIndex> excluded) const;

  std::vector<std::optional<Node>> nodes_;
  uint32_t leaf_count_ = 0;
  // Tree hash of each node; empty when not computed since the node's subtree last changed.
  mutable std::vector<Bytes> hashes_;
};

// The checks of a leaf that need no other leaf: its signature (over LeafNodeTBS, bound to
// `group_id` and `l` unless it comes from a key package), its credential type and its
// non-default extension types listed in its own capabilities, the group's required
// capabilities (a `required_capabilities` extension among `context.extensions`), and, for a
// leaf from a key package, a lifetime that begins before it ends, lasts no longer than
// `lifetime.max_total` and contains `lifetime.now` when given.
Result<void> verify_leaf_node(const LeafNode& leaf, LeafIndex l, const GroupContext& context,
                              const LifetimeRule& lifetime);

}  // namespace mls
