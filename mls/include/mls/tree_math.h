// Index arithmetic of the array representation of a ratchet tree: leaf L sits at node 2L,
// parents at odd indices, and a tree of n leaves (n a power of two) has 2n - 1 nodes with
// its root at n - 1. Functions that take `n_leaves` expect a power of two.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace mls::tree_math {

using NodeIndex = uint32_t;
using LeafIndex = uint32_t;

constexpr NodeIndex leaf_to_node(LeafIndex leaf) { return 2 * leaf; }
constexpr LeafIndex node_to_leaf(NodeIndex node) { return node / 2; }
constexpr bool is_leaf(NodeIndex x) { return (x & 1) == 0; }

// Leaves are level 0, their parents level 1, and so on.
uint32_t level(NodeIndex x);
// Nodes of a tree with n leaves: 2n - 1 (0 for an empty tree).
uint32_t node_width(uint32_t n_leaves);
// The smallest power of two that holds `n_leaves` leaves.
uint32_t leaves_for(uint32_t n_leaves);
NodeIndex root(uint32_t n_leaves);

// Children of a parent node; none for a leaf.
std::optional<NodeIndex> left(NodeIndex x);
std::optional<NodeIndex> right(NodeIndex x);
// Parent and sibling within a tree of n leaves; none for the root or a node outside it.
std::optional<NodeIndex> parent(NodeIndex x, uint32_t n_leaves);
std::optional<NodeIndex> sibling(NodeIndex x, uint32_t n_leaves);

// From x's parent up to the root, in that order.
std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves);
// The siblings of x and of each node of its direct path but the root, leaf to root.
std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves);
// The lowest node whose subtree holds both x and y.
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);
// Whether `ancestor`'s subtree holds x (a node is its own ancestor here).
bool in_subtree(NodeIndex x, NodeIndex ancestor);

}  // namespace mls::tree_math
