// What start-up registers for updates: the signed-update component with its settings (from the
// configuration's `updater` section) and `PendingUpdate`, the slot where a found update waits
// until it is installed.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zopiru/base/expected.h"
#include "zopiru/updates/targets.h"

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
  // What an installed copy asks for and installs: the mark of this executable.
  InstallerKind installer = installer_kind();
};

// One offered update, from a successful check to its installation.
struct AvailableUpdate {
  std::string version;  // normalised: without leading "v" characters
  std::optional<std::string> notes;
  std::string download_url;
  std::string signature;  // base64 of a minisign signature file
  UpdaterSettings settings;
};

// What the page is told of an offer: {"version": text, "notes": text or null}.
nlohmann::json update_offer(const AvailableUpdate& update);

inline constexpr std::string_view kBrokenLock = "verrou";

// A lock around an optional offered update, held only to swap or take the slot, never across
// network or file work. A holder that ends by an exception breaks the lock for good: every
// later use is refused with kBrokenLock and the slot keeps what it held.
class PendingUpdate {
 public:
  // Puts `update` in the slot (nothing clears it); what the slot held is dropped after the
  // lock is let go.
  base::Expected<void, std::string> replace(std::optional<AvailableUpdate> update);
  // Empties the slot and answers what it held.
  base::Expected<std::optional<AvailableUpdate>, std::string> take();

  // Runs `f` on the slot under the lock and answers its result; an exception from `f` breaks
  // the lock and propagates.
  template <class F>
  auto with_slot(F&& f) -> base::Expected<decltype(f(std::declval<std::optional<AvailableUpdate>&>())),
                                         std::string> {
    std::lock_guard lock(mutex_);
    if (broken_) return base::unexpected(std::string(kBrokenLock));
    try {
      if constexpr (std::is_void_v<decltype(f(slot_))>) {
        f(slot_);
        return {};
      } else {
        return f(slot_);
      }
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_; never cleared
  std::optional<AvailableUpdate> slot_;
};

}  // namespace zopiru::updates
