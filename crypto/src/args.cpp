/*
 * Reads single arguments out of a sub-command's JSON and turns argument text into bytes. Each
 * helper keeps no state and either gives its value or fails with the French text the caller shows.
 */
#include "args.h"

#include "zopiru/base/base64.h"
#include "zopiru/base/hex.h"

namespace zopiru::e2e {

Result<E2eStore*> require_store(E2eState& state) {
  if (!state.store) return fail("chiffrement non initialisé");
  return state.store.get();
}

const Json* arg_value(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Result<std::string_view> arg_str(const Json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) {
      // A missing key and a value that is not a string both fall through to the same failure.
      return std::string_view(it->get_ref<const std::string&>());
    }
  }
  return fail("paramètre manquant : " + std::string(key));
}

Result<base::Bytes> arg_base64(std::string_view text) {
  auto bytes = base::from_base64(text);
  if (!bytes) return fail("base64 invalide");
  return std::move(*bytes);
}

Result<base::Bytes> arg_group_id(std::string_view text) {
  auto bytes = base::from_hex(text);
  if (!bytes) return fail("groupe invalide");
  return std::move(*bytes);
}

}  // namespace zopiru::e2e
