// Binds the bridge to the encryption engine.
#include <memory>

#include "zopiru/e2e.h"
#include "zopiru/shell/e2e_bridge.h"

namespace zopiru::shell {

EngineCall real_engine(const std::filesystem::path& data_dir) {
  auto state = std::make_shared<e2e::E2eState>(data_dir);
  return [state](std::string_view cmd, const Json& args) { return e2e::handle(*state, cmd, args); };
}

}  // namespace zopiru::shell
