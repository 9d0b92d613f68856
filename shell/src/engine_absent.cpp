// Stands in for the encryption engine in a build that does not have it yet: every call
// answers that the engine is missing, and the rest of the program works.
#include "zopiru/shell/e2e_bridge.h"

namespace zopiru::shell {

EngineCall real_engine(const std::filesystem::path&) {
  return [](std::string_view, const Json&) -> EngineResult {
    return mls::unexpected(std::string("moteur de chiffrement absent de cette version"));
  };
}

}  // namespace zopiru::shell
