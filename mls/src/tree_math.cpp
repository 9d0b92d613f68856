/*
 * Indexes a left-balanced binary tree stored as an array: leaves sit at even indices and parents
 * at odd ones. A node's level is its count of trailing one bits. Parent, child and sibling indices
 * come from bit operations on that level, and paths and subtree tests are built on top of them.
 */
#include "mls/tree_math.h"

#include <bit>

namespace mls::tree_math {

// For example, 7 (0b111) is at level 3, and leaves have level 0.
uint32_t level(NodeIndex x) { return static_cast<uint32_t>(std::countr_one(x)); }

uint32_t node_width(uint32_t n_leaves) { return n_leaves == 0 ? 0 : 2 * (n_leaves - 1) + 1; }

uint32_t leaves_for(uint32_t n_leaves) { return n_leaves <= 1 ? 1 : std::bit_ceil(n_leaves); }

NodeIndex root(uint32_t n_leaves) {
  uint32_t w = node_width(n_leaves);
  return w == 0 ? 0 : std::bit_floor(w) - 1;
}

std::optional<NodeIndex> left(NodeIndex x) {
  uint32_t k = level(x);
  if (k == 0 || k >= 32) return std::nullopt;
  // For example, node 7 at level 3 has left child 7 ^ 4 = 3 and right child 7 ^ 12 = 11.
  return x ^ (1u << (k - 1));
}

std::optional<NodeIndex> right(NodeIndex x) {
  uint32_t k = level(x);
  if (k == 0 || k >= 32) return std::nullopt;
  return x ^ (3u << (k - 1));
}

std::optional<NodeIndex> parent(NodeIndex x, uint32_t n_leaves) {
  if (x == root(n_leaves) || x >= node_width(n_leaves)) return std::nullopt;
  uint32_t k = level(x);
  // Bit b tells whether x is its parent's right child. For node 3, b = 0 and the parent is (3 | 4)
  // = 7. For node 11, b = 1 and the parent is (11 | 4) ^ 8 = 7.
  uint32_t b = (x >> (k + 1)) & 1;
  return (x | (1u << k)) ^ (b << (k + 1));
}

std::optional<NodeIndex> sibling(NodeIndex x, uint32_t n_leaves) {
  auto p = parent(x, n_leaves);
  if (!p) return std::nullopt;
  return x < *p ? right(*p) : left(*p);
}

std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  for (auto p = parent(x, n_leaves); p; p = parent(*p, n_leaves)) out.push_back(*p);
  return out;
}

std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  for (auto s = sibling(x, n_leaves); s; x = *parent(x, n_leaves), s = sibling(x, n_leaves)) {
    out.push_back(*s);
  }
  return out;
}

bool in_subtree(NodeIndex x, NodeIndex ancestor) {
  // The subtree of a node at level k spans [a - (2^k - 1), a + (2^k - 1)].
  uint32_t k = level(ancestor);
  // The 64-bit arithmetic keeps the span test from wrapping near the top of the 32-bit range.
  uint64_t span = (uint64_t{1} << k) - 1;
  return uint64_t{x} + span >= ancestor && x <= uint64_t{ancestor} + span;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  if (in_subtree(y, x)) return x;
  if (in_subtree(x, y)) return y;
  // Strip low bits until both fall in the same subtree; the ancestor is that subtree's root.
  uint32_t k = 0;
  uint64_t xn = x, yn = y;
  while (xn != yn) {
    xn >>= 1;
    yn >>= 1;
    ++k;
  }
  // For example, for 2 and 4 the shifts meet at zero after k = 3, giving 0 + 4 - 1 = 3.
  return static_cast<NodeIndex>((xn << k) + (uint64_t{1} << (k - 1)) - 1);
}

}  // namespace mls::tree_math
