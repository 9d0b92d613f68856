// The native end of the page's `e2e` command: the E2E state behind the engine's one lock.
//
// The lock is held for each whole engine call, so calls run one at a time. An engine call that
// throws (an unexpected fault, not an error answer) poisons the lock for good: every later call
// answers "chiffrement indisponible" without reaching the engine.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zopiru/base/expected.h"

namespace zopiru::shell {

using Json = nlohmann::json;
using EngineResult = base::Expected<Json, std::string>;

// The engine's entry with its state bound to it: one sub-command, its name and arguments in,
// its JSON value or error text out. It may throw; that is the fault that poisons the lock.
using EngineCall = std::function<EngineResult(std::string_view cmd, const Json& args)>;

// Makes the engine's call over a fresh state whose databases live in `data_dir`.
using EngineFactory = std::function<EngineCall(const std::filesystem::path& data_dir)>;

inline constexpr std::string_view kE2eUnavailable = "chiffrement indisponible";

// The E2E state as registered at start and shared with every running job.
class E2eBridge {
 public:
  E2eBridge(std::filesystem::path data_dir, EngineCall engine)
      : data_dir_(std::move(data_dir)), engine_(std::move(engine)) {}

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // For the end of the program: waits for the engine call under way, if any, and answers the
  // lock, so that no engine call runs while the process tears down with it held.
  [[nodiscard]] std::unique_lock<std::mutex> hold_for_exit() {
    return std::unique_lock<std::mutex>(mutex_);
  }

 private:
  friend EngineResult run_e2e_command(std::shared_ptr<E2eBridge>, std::string, Json);

  const std::filesystem::path data_dir_;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_; never cleared
  EngineCall engine_;      // used only under mutex_
};

// The blocking job of one `e2e` call: waits for the lock, calls the engine unless the lock is
// poisoned, and answers the engine's result. An exception from the engine poisons the lock and
// propagates to the caller (the run time turns it into a failed task).
EngineResult run_e2e_command(std::shared_ptr<E2eBridge> state, std::string cmd, Json args);

// The engine of this build over a fresh state in `data_dir`.
EngineCall real_engine(const std::filesystem::path& data_dir);

}  // namespace zopiru::shell
