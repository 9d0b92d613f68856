/*
 * Runs engine commands one at a time under the bridge's mutex; once a command throws, the bridge
 * is poisoned and later commands get kE2eUnavailable.
 */
#include "zopiru/shell/e2e_bridge.h"

namespace zopiru::shell {

EngineResult run_e2e_command(std::shared_ptr<E2eBridge> state, std::string cmd, Json args) {
  std::lock_guard lock(state->mutex_);
  if (state->poisoned_) return base::unexpected(std::string(kE2eUnavailable));
  try {
    return state->engine_(cmd, args);
  } catch (...) {
    state->poisoned_ = true;
    throw;
  }
}

}  // namespace zopiru::shell
