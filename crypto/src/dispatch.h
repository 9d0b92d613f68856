// Chooses a sub-command by its exact name, reads and checks its arguments in order (the first
// failing check answers), requires the open store where the sub-command needs one, runs the
// operation and shapes its result. The only code that changes `E2eState::store`.
#pragma once

#include <string_view>

#include "error.h"
#include "zopiru/e2e.h"

namespace zopiru::e2e {

Result<Json> dispatch(E2eState& state, std::string_view cmd, const Json& args);

}  // namespace zopiru::e2e
