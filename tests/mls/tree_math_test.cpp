// Paths and common ancestors in the array representation (the vectors cover the rest).
#include "mls/tree_math.h"

#include <gtest/gtest.h>

namespace {

namespace tm = mls::tree_math;

// Node 0 of an 8-leaf tree climbs through 1, 3 and the root 7, and its copath is the sibling at
// each of those levels: 2, 5 and 11. The root and the only leaf of a one-leaf tree have empty
// paths.
TEST(TreeMath, PathsFromLeafToRoot) {
  struct Case {
    tm::NodeIndex node;
    uint32_t n_leaves;
    std::vector<tm::NodeIndex> direct_path;
    std::vector<tm::NodeIndex> copath;
  } cases[] = {
      {0, 8, {1, 3, 7}, {2, 5, 11}},
      {12, 8, {13, 11, 7}, {14, 9, 3}},
      {5, 8, {3, 7}, {1, 11}},
      {7, 8, {}, {}},
      {0, 1, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tm::direct_path(c.node, c.n_leaves), c.direct_path) << c.node;
    EXPECT_EQ(tm::copath(c.node, c.n_leaves), c.copath) << c.node;
  }
}

// Each pair is checked in both orders. The last pair is the first and last leaf of a tree of 2^31
// leaves, and their ancestor is its root, node 2^31 - 1.
TEST(TreeMath, CommonAncestor) {
  struct Case {
    tm::NodeIndex x, y, ancestor;
  } cases[] = {
      {0, 2, 1}, {0, 6, 3}, {2, 8, 7}, {14, 12, 13}, {4, 4, 4},
      {1, 2, 1},   // one holds the other
      {9, 11, 11},
      {0, 4294967294u, 2147483647u},  // the two ends of the widest tree
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tm::common_ancestor(c.x, c.y), c.ancestor) << c.x << "," << c.y;
    EXPECT_EQ(tm::common_ancestor(c.y, c.x), c.ancestor) << c.y << "," << c.x;
  }
}

// Zero leaves still gives a one-leaf tree, and 2^31 is already a power of two, so it is kept.
TEST(TreeMath, LeafCountsRoundUpToPowersOfTwo) {
  struct Case {
    uint32_t n, leaves;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {5, 8}, {1u << 31, 1u << 31}};
  for (const auto& c : cases) EXPECT_EQ(tm::leaves_for(c.n), c.leaves) << c.n;
}

}  // namespace
