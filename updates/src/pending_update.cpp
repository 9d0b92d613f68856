/*
 * Reads the updater settings from a JSON section and keeps at most one pending update offer.
 * read_updater_settings requires "endpoints" as an array of strings and "pubkey" as a string. It
 * also takes an optional "requireSignedVersion" boolean and an optional "windows.installMode"
 * string. Any wrong type rejects the whole section, with a French message naming the key.
 * update_offer gives an offer's JSON shape. replace and take both go through with_slot, which
 * hands its callback the stored optional.
 */
#include "zopiru/updates/pending_update.h"

#include <utility>

namespace zopiru::updates {

namespace {

std::string bad_key(const char* key) {
  return std::string("réglages de mise à jour : clé « ") + key + " » absente ou invalide";
}

}  // namespace

base::Expected<UpdaterSettings, std::string> read_updater_settings(const nlohmann::json& section) {
  if (!section.is_object()) return base::unexpected(std::string("réglages de mise à jour invalides"));
  UpdaterSettings s;
  const auto endpoints = section.find("endpoints");
  // An empty array is accepted; a single non-string element rejects the section.
  if (endpoints == section.end() || !endpoints->is_array()) return base::unexpected(bad_key("endpoints"));
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return base::unexpected(bad_key("endpoints"));
    s.endpoints.push_back(e.get<std::string>());
  }
  const auto pubkey = section.find("pubkey");
  if (pubkey == section.end() || !pubkey->is_string()) return base::unexpected(bad_key("pubkey"));
  s.pubkey = pubkey->get<std::string>();
  // When the key is absent, the field keeps whatever UpdaterSettings starts it with.
  if (const auto r = section.find("requireSignedVersion"); r != section.end()) {
    if (!r->is_boolean()) return base::unexpected(bad_key("requireSignedVersion"));
    s.require_signed_version = r->get<bool>();
  }
  // Set before the "windows" section is read, so a missing section or a missing installMode leaves
  // "passive".
  s.install_mode = "passive";
  if (const auto w = section.find("windows"); w != section.end()) {
    // find is only called on an object. For anything else, end() stands in, and the next test
    // rejects the non-object.
    const auto mode = w->is_object() ? w->find("installMode") : w->end();
    if (!w->is_object() || (mode != w->end() && !mode->is_string())) {
      return base::unexpected(bad_key("windows"));
    }
    if (mode != w->end()) s.install_mode = mode->get<std::string>();
  }
  return s;
}

nlohmann::json update_offer(const AvailableUpdate& update) {
  // "notes" is always present, as null when the offer has none.
  return {{"version", update.version},
          {"notes", update.notes ? nlohmann::json(*update.notes) : nlohmann::json(nullptr)}};
}

base::Expected<void, std::string> PendingUpdate::replace(std::optional<AvailableUpdate> update) {
  // The old offer leaves the lock inside `update` and is freed by this frame, after unlocking.
  return with_slot([&](std::optional<AvailableUpdate>& slot) { slot.swap(update); });
}

base::Expected<std::optional<AvailableUpdate>, std::string> PendingUpdate::take() {
  // The slot is emptied, so a second take returns nullopt until replace stores a new offer.
  return with_slot([](std::optional<AvailableUpdate>& slot) { return std::exchange(slot, std::nullopt); });
}

}  // namespace zopiru::updates
