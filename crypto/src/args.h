// Reading a sub-command's arguments. Each helper fails with the text the caller shows.
#pragma once

#include <string_view>

#include "error.h"
#include "zopiru/base/bytes.h"
#include "zopiru/e2e.h"

namespace zopiru::e2e {

// The open store, or "chiffrement non initialisé".
Result<E2eStore*> require_store(E2eState& state);

// The value under `key`, of any type; null when `args` is no object or has no such key.
const Json* arg_value(const Json& args, std::string_view key);

// The text under `key`, taken unchanged; "paramètre manquant : <key>" unless `args` is an
// object holding a string there. The view lives as long as `args`.
Result<std::string_view> arg_str(const Json& args, std::string_view key);

// Canonical base64, or "base64 invalide".
Result<base::Bytes> arg_base64(std::string_view text);

// An MLS group id: hexadecimal in either case, an even number of digits; or "groupe invalide".
Result<base::Bytes> arg_group_id(std::string_view text);

}  // namespace zopiru::e2e
