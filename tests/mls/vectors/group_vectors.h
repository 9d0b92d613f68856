// The group layer's vector kinds: welcome, passive-client-welcome and
// passive-client-handling-commit.
#pragma once

#include "mls/error.h"
#include "vector_helpers.h"

namespace vectors {

mls::Result<void> welcome_case(const Json& c);
// Both passive-client kinds.
mls::Result<void> passive_client_case(const Json& c);

}  // namespace vectors
