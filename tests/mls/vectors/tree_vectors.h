// The ratchet tree's vector kinds: tree-operations, tree-validation and treekem.
#pragma once

#include "mls/error.h"
#include "vector_helpers.h"

namespace vectors {

mls::Result<void> tree_operations_case(const Json& c);
mls::Result<void> tree_validation_case(const Json& c);
mls::Result<void> treekem_case(const Json& c);

}  // namespace vectors
