// Tree hashes (cached per node), parent hashes, and the parent-hash check of a whole tree.
#include <algorithm>
#include <string>

#include "mls/crypto.h"
#include "mls/ratchet_tree.h"

#include "leaf_list.h"

namespace mls {
namespace tm = tree_math;

namespace {

struct ParentHashInput {
  ByteView encryption_key;
  ByteView parent_hash;
  ByteView original_sibling_tree_hash;
  MLS_TLS_FIELDS(encryption_key, parent_hash, original_sibling_tree_hash)
};

Result<Bytes> hash_parent_input(const ParentNode& p, ByteView sibling_hash) {
  ZOPIRU_TRY_ASSIGN(Bytes input,
                    tls::encode(ParentHashInput{p.encryption_key, p.parent_hash, sibling_hash}));
  return hash(input);
}

bool excludes_any_below(std::span<const LeafIndex> excluded, NodeIndex n) {
  return std::ranges::any_of(excluded,
                             [n](LeafIndex l) { return tm::in_subtree(tm::leaf_to_node(l), n); });
}

Result<Bytes> finish(tls::Writer& w, const Bytes& input) {
  if (!w.ok()) return fail(ErrorKind::InvalidValue, w.error());
  return hash(input);
}

}  // namespace

Result<Bytes> RatchetTree::hash_node(NodeIndex n, std::span<const LeafIndex> excluded) const {
  bool cached = !excludes_any_below(excluded, n);
  if (cached && !hashes_[n].empty()) return hashes_[n];

  // TreeHashInput: the node type, then LeafNodeHashInput or ParentNodeHashInput.
  Bytes input;
  tls::Writer w(input);
  const auto& value = nodes_[n];
  if (tm::is_leaf(n)) {
    LeafIndex l = tm::node_to_leaf(n);
    w.u8(static_cast<uint8_t>(NodeType::leaf));
    w.u32(l);
    bool present = value && !contains(excluded, l);
    w.u8(present ? 1 : 0);
    if (present) tls::write(w, std::get<LeafNode>(value->value));
  } else {
    ZOPIRU_TRY_ASSIGN(Bytes left, hash_node(*tm::left(n), excluded));
    ZOPIRU_TRY_ASSIGN(Bytes right, hash_node(*tm::right(n), excluded));
    w.u8(static_cast<uint8_t>(NodeType::parent));
    w.u8(value ? 1 : 0);
    if (value) {
      const auto& p = std::get<ParentNode>(value->value);
      if (cached) {
        tls::write(w, p);
      } else {
        ParentNode kept{p.encryption_key, p.parent_hash, {}};
        std::ranges::copy_if(p.unmerged_leaves, std::back_inserter(kept.unmerged_leaves),
                             [&](LeafIndex l) { return !contains(excluded, l); });
        tls::write(w, kept);
      }
    }
    w.opaque(left);
    w.opaque(right);
  }
  ZOPIRU_TRY_ASSIGN(Bytes h, finish(w, input));
  if (cached) hashes_[n] = h;
  return h;
}

Result<Bytes> RatchetTree::tree_hash() const {
  if (leaf_count_ == 0) return fail(ErrorKind::InvalidTree, "the tree is empty");
  return hash_node(root(), {});
}

Result<Bytes> RatchetTree::tree_hash(NodeIndex n) const {
  if (n >= node_width()) return fail(ErrorKind::InvalidTree, "node outside the tree");
  return hash_node(n, {});
}

Result<Bytes> RatchetTree::parent_hash(NodeIndex p, NodeIndex sibling) const {
  const ParentNode* node = parent(p);
  if (!node) return fail(ErrorKind::InvalidTree, "parent hash of a blank node");
  ZOPIRU_TRY_ASSIGN(Bytes sibling_hash, tree_hash(sibling));
  return hash_parent_input(*node, sibling_hash);
}

namespace {

// The parent_hash field of a node, when it has one: parents always, leaves only when they
// were set by a commit.
const Bytes* parent_hash_field(const Node& node) {
  if (const auto* p = std::get_if<ParentNode>(&node.value)) return &p->parent_hash;
  const auto& source = std::get<LeafNode>(node.value).source;
  if (const auto* c = std::get_if<LeafNode::CommitSource>(&source)) return &c->parent_hash;
  return nullptr;
}

}  // namespace

// Top down: each non-blank parent P needs exactly one node D in the resolution of one of
// its children C whose parent_hash is P's parent hash (the sibling's tree hash taken as it
// was when P was set, that is with P's unmerged leaves struck out), and whose fellows in
// that resolution are exactly P's unmerged leaves below C. A chain of such links runs from
// every non-blank parent down to the leaf whose commit set it.
Result<void> RatchetTree::verify_parent_hashes() const {
  for (NodeIndex p = 1; p < node_width(); p += 2) {
    const ParentNode* node = parent(p);
    if (!node) continue;
    const auto& unmerged = node->unmerged_leaves;
    NodeIndex children[2] = {*tm::left(p), *tm::right(p)};
    int links = 0;
    for (int side = 0; side < 2; ++side) {
      NodeIndex c = children[side], s = children[1 - side];
      ZOPIRU_TRY_ASSIGN(Bytes sibling_hash, hash_node(s, unmerged));
      ZOPIRU_TRY_ASSIGN(Bytes expected, hash_parent_input(*node, sibling_hash));

      std::vector<NodeIndex> unmerged_below;
      for (LeafIndex l : unmerged) {
        if (tm::in_subtree(tm::leaf_to_node(l), c)) unmerged_below.push_back(tm::leaf_to_node(l));
      }
      std::ranges::sort(unmerged_below);

      std::vector<NodeIndex> res = resolution(c);
      for (NodeIndex d : res) {
        // Unmerged entries are not trusted here: `validate` checks them first.
        const auto& value = this->node(d);
        const Bytes* field = value ? parent_hash_field(*value) : nullptr;
        if (!field || *field != expected) continue;
        std::vector<NodeIndex> others;
        std::ranges::copy_if(res, std::back_inserter(others), [d](NodeIndex x) { return x != d; });
        std::ranges::sort(others);
        if (others == unmerged_below) ++links;
      }
    }
    if (links != 1) {
      return fail(ErrorKind::InvalidTree,
                  "parent node " + std::to_string(p) + " is not parent-hash valid");
    }
  }
  return {};
}

}  // namespace mls
