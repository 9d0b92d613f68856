// The tree's shape, its extension form, resolutions and paths, and the changes proposals
// make. Hashes are in tree_hash.cpp, the checks of a received tree in tree_validation.cpp.
#include "mls/ratchet_tree.h"

#include <algorithm>
#include <cassert>
#include <string>

#include "leaf_list.h"

namespace mls {
namespace tm = tree_math;

namespace {

// Leaf positions must hold a LeafNode and parent positions a ParentNode. A node of the other kind
// at an index fails this check.
bool holds_type_of(NodeIndex n, const Node& node) {
  return tm::is_leaf(n) == std::holds_alternative<LeafNode>(node.value);
}

}  // namespace

// ---- The extension's form ---------------------------------------------------------------

Result<RatchetTree> RatchetTree::from_nodes(RatchetTreeNodes nodes) {
  if (nodes.empty()) return fail(ErrorKind::InvalidTree, "no nodes");
  // The extension form ends at the last non-blank node, so only lists without a trailing blank
  // re-encode to the same bytes.
  if (!nodes.back()) return fail(ErrorKind::InvalidTree, "the last node is blank");
  if (nodes.size() > kMaxTreeNodes) return fail(ErrorKind::InvalidTree, "too many nodes");
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i] && !holds_type_of(static_cast<NodeIndex>(i), *nodes[i])) {
      return fail(ErrorKind::InvalidTree, "node " + std::to_string(i) + " is of the wrong type");
    }
  }
  RatchetTree tree;
  // The smallest full tree with at least as many nodes.
  uint32_t leaves = tm::leaves_for(static_cast<uint32_t>((nodes.size() + 2) / 2));
  tree.nodes_ = std::move(nodes);
  tree.resize(leaves);
  return tree;
}

Result<RatchetTree> RatchetTree::decode(ByteView extension_data) {
  ZOPIRU_TRY_ASSIGN(auto nodes, tls::decode<RatchetTreeNodes>(extension_data));
  return from_nodes(std::move(nodes));
}

// The extension's list ends at the last non-blank node.
size_t RatchetTree::extension_size() const {
  size_t end = nodes_.size();
  while (end > 0 && !nodes_[end - 1]) --end;
  return end;
}

RatchetTreeNodes RatchetTree::nodes() const {
  return RatchetTreeNodes(nodes_.begin(),
                          nodes_.begin() + static_cast<ptrdiff_t>(extension_size()));
}

// Written in place rather than through `nodes()`, which would copy every node.
Result<Bytes> RatchetTree::encode() const {
  size_t end = extension_size();
  Bytes out;
  tls::Writer w(out);
  // The vector's length prefix is filled in through the mark once the contents have been written.
  size_t mark = w.begin_vector();
  for (size_t i = 0; i < end; ++i) tls::write(w, nodes_[i]);
  w.end_vector(mark);
  if (!w.ok()) return fail(ErrorKind::InvalidValue, w.error());
  return out;
}

// ---- Reading ------------------------------------------------------------------------------

const std::optional<Node>& RatchetTree::node(NodeIndex n) const {
  // Out-of-range indexes read as a static blank, so callers get a reference that stays valid
  // without a range check.
  static const std::optional<Node> blank;
  return n < nodes_.size() ? nodes_[n] : blank;
}

const LeafNode* RatchetTree::leaf(LeafIndex l) const {
  if (l >= leaf_count_) return nullptr;
  const auto& n = nodes_[tm::leaf_to_node(l)];
  return n ? std::get_if<LeafNode>(&n->value) : nullptr;
}

const ParentNode* RatchetTree::parent(NodeIndex p) const {
  const auto& n = node(p);
  return n ? std::get_if<ParentNode>(&n->value) : nullptr;
}

const HPKEPublicKey* RatchetTree::encryption_key(NodeIndex n) const {
  const auto& value = node(n);
  if (!value) return nullptr;
  // Leaf and parent nodes both carry an encryption key, so one lambda serves both alternatives.
  return std::visit([](const auto& v) { return &v.encryption_key; }, value->value);
}

std::vector<Member> RatchetTree::members() const {
  std::vector<Member> out;
  for (LeafIndex l = 0; l < leaf_count_; ++l) {
    if (const LeafNode* m = leaf(l)) out.push_back({l, m});
  }
  return out;
}

std::optional<LeafIndex> RatchetTree::find_leaf(ByteView signature_key) const {
  for (LeafIndex l = 0; l < leaf_count_; ++l) {
    const LeafNode* m = leaf(l);
    // Scans from leaf 0, so the lowest index with this key is returned.
    if (m && std::ranges::equal(m->signature_key, signature_key)) return l;
  }
  return std::nullopt;
}

std::optional<LeafIndex> RatchetTree::find_leaf(const LeafNode& wanted) const {
  for (LeafIndex l = 0; l < leaf_count_; ++l) {
    const LeafNode* m = leaf(l);
    if (m && *m == wanted) return l;
  }
  return std::nullopt;
}

// ---- Resolutions and paths ------------------------------------------------------------------

namespace {

void resolve(const RatchetTree& tree, NodeIndex n, std::span<const LeafIndex> excluded,
             std::vector<NodeIndex>& out) {
  const auto& value = tree.node(n);
  if (tm::is_leaf(n)) {
    // An excluded leaf is left out whether it appears directly or as an unmerged leaf of a parent.
    // Parent nodes themselves are never excluded.
    if (value && !contains(excluded, tm::node_to_leaf(n))) out.push_back(n);
    return;
  }
  if (value) {
    out.push_back(n);
    for (LeafIndex l : std::get<ParentNode>(value->value).unmerged_leaves) {
      if (!contains(excluded, l)) out.push_back(tm::leaf_to_node(l));
    }
    return;
  }
  // Only a blank parent is descended into, and the left subtree's nodes come before the right's.
  resolve(tree, *tm::left(n), excluded, out);
  resolve(tree, *tm::right(n), excluded, out);
}

// Whether the resolution of `n` is non-empty, that is whether any node below is non-blank.
bool any_below(const RatchetTree& tree, NodeIndex n) {
  if (!tree.is_blank(n)) return true;
  return !tm::is_leaf(n) && (any_below(tree, *tm::left(n)) || any_below(tree, *tm::right(n)));
}

}  // namespace

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex n,
                                               std::span<const LeafIndex> excluded) const {
  std::vector<NodeIndex> out;
  // An index past the tree's width has an empty resolution.
  if (n < node_width()) resolve(*this, n, excluded, out);
  return out;
}

std::vector<PathStep> RatchetTree::filtered_direct_path(LeafIndex l) const {
  std::vector<PathStep> out;
  if (l >= leaf_count_) return out;
  NodeIndex child = tm::leaf_to_node(l);
  // A parent is kept only when the subtree under the child's sibling holds some non-blank node.
  // Each kept step records that sibling alongside the parent.
  for (NodeIndex p : tm::direct_path(child, leaf_count_)) {
    NodeIndex sibling = *tm::sibling(child, leaf_count_);
    if (any_below(*this, sibling)) out.push_back({p, sibling});
    child = p;
  }
  return out;
}

// ---- Changes --------------------------------------------------------------------------------

void RatchetTree::resize(uint32_t leaf_count) {
  leaf_count_ = leaf_count;
  nodes_.resize(tm::node_width(leaf_count));
  // hashes_ stays the same length as nodes_, with one cached hash per node that is empty until
  // computed.
  hashes_.resize(nodes_.size());
}

void RatchetTree::invalidate(NodeIndex n) {
  // A node's hash is computed only after its children's, so once a node is found without
  // a hash, every node above it is already without one.
  for (std::optional<NodeIndex> x = n; x && !hashes_[*x].empty(); x = tm::parent(*x, leaf_count_)) {
    hashes_[*x].clear();
  }
}

void RatchetTree::set_node(NodeIndex n, std::optional<Node> value) {
  // Checked only in builds where assert is active: the index must exist and the value's kind must
  // match the position.
  assert(n < nodes_.size() && (!value || holds_type_of(n, *value)));
  nodes_[n] = std::move(value);
  invalidate(n);
}

Result<LeafIndex> RatchetTree::add_leaf(LeafNode leaf) {
  LeafIndex l = 0;
  while (l < leaf_count_ && !is_blank(tm::leaf_to_node(l))) ++l;
  if (l == leaf_count_) {
    if (leaf_count_ >= kMaxLeaves) return fail(ErrorKind::InvalidTree, "the tree is full");
    resize(leaf_count_ == 0 ? 1 : 2 * leaf_count_);
  }
  NodeIndex n = tm::leaf_to_node(l);
  // Every non-blank parent above the new leaf records it as unmerged, kept sorted and without
  // duplicates. These parents are edited in place, and their cached hashes are cleared by the
  // set_node call on the leaf, which walks up the same path.
  for (NodeIndex p : tm::direct_path(n, leaf_count_)) {
    if (!nodes_[p]) continue;
    auto& unmerged = std::get<ParentNode>(nodes_[p]->value).unmerged_leaves;
    auto at = std::lower_bound(unmerged.begin(), unmerged.end(), l);
    if (at == unmerged.end() || *at != l) unmerged.insert(at, l);
  }
  set_node(n, Node{std::move(leaf)});
  return l;
}

void RatchetTree::blank_direct_path(LeafIndex l) {
  // Nodes are reset directly. The callers follow with set_node on the leaf, whose invalidation
  // clears the cached hashes along this path.
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(l), leaf_count_)) nodes_[p].reset();
}

void RatchetTree::update_leaf(LeafIndex l, LeafNode leaf) {
  // A blank or out-of-range leaf is left unchanged.
  if (!this->leaf(l)) return;
  blank_direct_path(l);
  set_node(tm::leaf_to_node(l), Node{std::move(leaf)});
}

void RatchetTree::blank_leaf(LeafIndex l) {
  if (!leaf(l)) return;
  blank_direct_path(l);
  set_node(tm::leaf_to_node(l), std::nullopt);
}

void RatchetTree::truncate() {
  // Halves the tree while the right half of its leaves is all blank, stopping at one leaf. For
  // example, 8 leaves with only leaves 0 and 2 in use shrink to 4 and stop there, since leaf 2
  // lies in the right half of those 4.
  while (leaf_count_ > 1) {
    uint32_t half = leaf_count_ / 2;
    for (LeafIndex l = half; l < leaf_count_; ++l) {
      if (!is_blank(tm::leaf_to_node(l))) return;
    }
    resize(half);
  }
}

}  // namespace mls
