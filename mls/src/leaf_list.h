// Lists of leaves that the tree's walks leave out (the new members of a commit, for one).
#pragma once

#include <algorithm>
#include <span>

#include "mls/tree_math.h"

namespace mls {

inline bool contains(std::span<const tree_math::LeafIndex> list, tree_math::LeafIndex l) {
  return std::find(list.begin(), list.end(), l) != list.end();
}

}  // namespace mls
