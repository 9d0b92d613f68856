// The end-to-end encryption engine's one door.
//
// The caller owns an `E2eState` for the program's life and gives `handle` exclusive use of it
// for the whole of each call (the shell holds one mutex around every call). `handle` runs one
// sub-command — its name and its JSON arguments in — and answers either the sub-command's JSON
// result or a finished French error text. It never throws for bad input; the engine starts no
// thread and keeps no state outside `E2eState`. An exception out of `handle` (memory
// exhausted) is an unexpected fault, never an answer.
//
// Texts in results are the bytes stored or received; write them out with
// `error_handler_t::replace` so that bytes a caller once stored outside UTF-8 cannot throw.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zopiru/base/expected.h"

namespace zopiru::e2e {

struct E2eStore;  // one signed-in user's open database and identity

struct E2eState {
  explicit E2eState(std::filesystem::path data_dir);
  ~E2eState();
  E2eState(const E2eState&) = delete;
  E2eState& operator=(const E2eState&) = delete;

  std::filesystem::path data_dir;  // the folder of the per-user databases
  std::unique_ptr<E2eStore> store;  // absent until a successful `open`
};

using Json = nlohmann::json;

// Runs sub-command `cmd` with `args`; answers its JSON result or the error as text.
base::Expected<Json, std::string> handle(E2eState& state, std::string_view cmd, const Json& args);

}  // namespace zopiru::e2e
