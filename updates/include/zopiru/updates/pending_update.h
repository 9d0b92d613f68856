// What start-up registers for updates: the signed-update component with its settings (from the
// configuration's `updater` section) and `PendingUpdate`, the slot where a found update waits
// until it is installed.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zopiru/base/expected.h"

namespace zopiru::updates {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  bool require_signed_version = false;
  std::string install_mode;  // "passive", "basicUi" or "quiet"
};

// Reads the `updater` section; an error text names the first key that is missing or of the
// wrong type. Unknown keys are ignored.
base::Expected<UpdaterSettings, std::string> read_updater_settings(const nlohmann::json& section);

// The signed-update component as registered at start.
struct SignedUpdater {
  UpdaterSettings settings;
};

// One offered update, from a successful check to its installation.
struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;
  UpdaterSettings settings;
};

// A lock around an optional offered update. Both operations only move values under the lock
// and cannot fail half-way, so the lock is never left broken.
class PendingUpdate {
 public:
  // Puts `update` in the slot (nothing clears it) and drops what the slot held.
  void replace(std::optional<AvailableUpdate> update);
  // Empties the slot and answers what it held.
  std::optional<AvailableUpdate> take();

 private:
  std::mutex mutex_;
  std::optional<AvailableUpdate> slot_;
};

}  // namespace zopiru::updates
