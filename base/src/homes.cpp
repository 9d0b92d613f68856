/*
 * Keeps the user's XDG data and cache homes and swaps the program's own into the process
 * environment. `replaced` records the user's values the first time use_own_homes runs. From then
 * on user_data_home, user_cache_home and UserEnvironment read those saved values instead of the
 * environment.
 */
#include "zopiru/base/homes.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

extern char** environ;

namespace zopiru::base {

namespace {

constexpr const char* kData = "XDG_DATA_HOME";
constexpr const char* kCache = "XDG_CACHE_HOME";

// The user's values (absent: not set), once use_own_homes has replaced them.
struct UserValues {
  std::optional<std::string> data, cache;
};
// This is empty until use_own_homes runs, and it is never reset.
std::optional<UserValues> replaced;

std::optional<std::string> current(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// A relative XDG value is invalid and must be ignored.
Expected<std::filesystem::path, std::string> home(const std::optional<std::string>& xdg,
                                                  const char* fallback) {
  // An absolute XDG value is used as it stands. An unset, empty or relative value falls back to
  // HOME: with HOME=/home/u, both give /home/u/.local/share for data.
  if (xdg && xdg->starts_with('/')) return std::filesystem::path(*xdg);
  const char* home = std::getenv("HOME");
  // HOME itself must be absolute, or no home can be derived.
  if (!home || home[0] != '/') return unexpected(std::string("dossier personnel introuvable (HOME)"));
  return std::filesystem::path(home) / fallback;
}

}  // namespace

Expected<std::filesystem::path, std::string> user_data_home() {
  return home(replaced ? replaced->data : current(kData), ".local/share");
}

Expected<std::filesystem::path, std::string> user_cache_home() {
  return home(replaced ? replaced->cache : current(kCache), ".cache");
}

void use_own_homes(const std::filesystem::path& data, const std::filesystem::path& cache) {
  // Only the first call saves the user's values. A second call would otherwise record the
  // program's own homes as the user's.
  if (!replaced) replaced = UserValues{current(kData), current(kCache)};
  for (const auto& folder : {data, cache}) {
    std::error_code ignored;
    // The error_code overloads keep a failure to create the folder, or to set its mode, from
    // throwing.
    std::filesystem::create_directories(folder, ignored);
    // Replacing the mode with owner_all gives 0700, which leaves the folder to the user alone.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
  }
  setenv(kData, data.c_str(), 1);
  setenv(kCache, cache.c_str(), 1);
}

UserEnvironment::UserEnvironment() {
  // Both the name and the "=" that follows it must match. This keeps a variable such as
  // XDG_DATA_HOMES from being mistaken for XDG_DATA_HOME.
  const auto is = [](std::string_view entry, std::string_view name) {
    return entry.starts_with(name) && entry.substr(name.size()).starts_with('=');
  };
  for (char** entry = environ; *entry; ++entry) {
    if (replaced && (is(*entry, kData) || is(*entry, kCache))) continue;
    strings_.emplace_back(*entry);
  }
  // A home the user never set stays absent, so the started program sees the variable unset, as the
  // user had it.
  if (replaced) {
    if (replaced->data) strings_.push_back(std::string(kData) + "=" + *replaced->data);
    if (replaced->cache) strings_.push_back(std::string(kCache) + "=" + *replaced->cache);
  }
  // The pointers are taken only after strings_ has stopped growing. Growing it could move the
  // strings and leave earlier pointers dangling.
  for (auto& s : strings_) pointers_.push_back(s.data());
  // The null entry ends the array, as exec-style functions expect.
  pointers_.push_back(nullptr);
}

}  // namespace zopiru::base
