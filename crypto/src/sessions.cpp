// Sessions with contacts are not available in this version: every operation answers the same
// error until they are.
#include "sessions.h"

namespace zopiru::e2e {
namespace {
base::Unexpected<E2eError> not_yet() { return fail("fonction pas encore disponible"); }
}  // namespace

Result<KeyPackages> key_packages(E2eStore&, uint64_t, bool) { return not_yet(); }
Result<bool> has_session(E2eStore&, std::string_view) { return not_yet(); }
Result<Started> start(E2eStore&, std::string_view, const base::Bytes&) { return not_yet(); }
Result<base::Bytes> encrypt(E2eStore&, std::string_view, std::string_view) { return not_yet(); }
Result<Received> receive(E2eStore&, std::string_view, std::string_view, const base::Bytes&) {
  return not_yet();
}
Result<void> reset(E2eStore&, std::string_view) { return not_yet(); }
Result<void> reset_group(E2eStore&, std::string_view, const base::Bytes&) { return not_yet(); }
Result<std::vector<std::string>> rotate(E2eStore&) { return not_yet(); }
Result<std::optional<std::string>> peer_fingerprint(E2eStore&, std::string_view) {
  return not_yet();
}

}  // namespace zopiru::e2e
