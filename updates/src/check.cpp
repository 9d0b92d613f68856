/*
 * Decides whether a newer release is on offer. check_for_update asks each configured endpoint in
 * turn through http_get. read_release turns a status and body into an optional AvailableUpdate via
 * parse_manifest, and choose_download picks the manifest's download for the running target. An
 * endpoint's answer ends the search once it reads without error, and that includes an answer that
 * offers nothing.
 */
#include "zopiru/updates/check.h"

#include "zopiru/updates/http.h"

namespace zopiru::updates {

// Sent with each manifest request; for example, version 0.3.11 gives "zopiru-updater/0.3.11".
std::string user_agent(std::string_view current_version) {
  return "zopiru-updater/" + std::string(current_version);
}

base::Expected<Download, std::string> choose_download(const ReleaseManifest& manifest,
                                                     const Target& target) {
  // Without a platforms object, parse_manifest has filled `everywhere` as the one download for
  // every target.
  if (!manifest.platforms) return manifest.everywhere;
  const auto keys = target_keys(target);
  // Keys are tried in the order target_keys gives them, so an earlier key wins when several are
  // present.
  for (const auto& key : keys) {
    if (const auto it = manifest.platforms->find(key); it != manifest.platforms->end()) {
      return it->second;
    }
  }
  // A portable target's error names only the first key. Other targets list every key tried; for
  // example, keys a and b give `["a", "b"]`.
  if (target.portable) {
    return base::unexpected("the platform `" + keys.front() +
                           "` was not found in the response `platforms` object");
  }
  std::string tried = "[";
  for (size_t i = 0; i < keys.size(); ++i) tried += (i ? ", \"" : "\"") + keys[i] + "\"";
  return base::unexpected("None of the fallback platforms `" + tried +
                         "]` were found in the response `platforms` object");
}

base::Expected<std::optional<AvailableUpdate>, std::string> read_release(
    long status, std::string_view body, const Version& current, const Target& target,
    const UpdaterSettings& settings) {
  // 204 No Content means the endpoint has nothing to offer, and that is not an error.
  if (status == 204) return std::optional<AvailableUpdate>();
  if (status < 200 || status > 299) return base::unexpected(std::string(kBadStatus));
  auto manifest = parse_manifest(body);
  if (!manifest) return base::unexpected(std::move(manifest).error().text);
  // Downgrades are never offered, and an equal version is what runs already.
  if (!(manifest->version > current)) return std::optional<AvailableUpdate>();
  ZOPIRU_TRY_ASSIGN(auto download, choose_download(*manifest, target));
  return std::optional<AvailableUpdate>(AvailableUpdate{
      manifest->version.text(), std::move(manifest->notes), std::move(download.url),
      std::move(download.signature), settings});
}

base::Expected<std::optional<AvailableUpdate>, std::string> check_for_update(
    const UpdaterSettings& settings, const Version& current, const Target& target,
    long deadline_seconds) {
  if (settings.endpoints.empty()) {
    return base::unexpected(std::string("Updater does not have any endpoints set."));
  }
  base::Expected<std::optional<AvailableUpdate>, std::string> result = std::optional<AvailableUpdate>();
  for (const auto& endpoint : settings.endpoints) {
    const auto response = http_get(endpoint, "application/json", user_agent(current.text()),
                                   {.max_body = kMaxManifest, .deadline_seconds = deadline_seconds});
    result = response ? read_release(response->status, response->body, current, target, settings)
                      : base::unexpected(response.error());
    // When every endpoint fails, the error of the last one is what is returned.
    if (result) break;
  }
  return result;
}

}  // namespace zopiru::updates
