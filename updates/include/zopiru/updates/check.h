// Asking the update endpoint whether a release newer than the running one exists for this
// copy, and where to download it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "zopiru/base/expected.h"
#include "zopiru/updates/manifest.h"
#include "zopiru/updates/pending_update.h"
#include "zopiru/updates/targets.h"
#include "zopiru/updates/version.h"

namespace zopiru::updates {

inline constexpr std::string_view kBadStatus = "Could not fetch a valid release JSON from the remote";

// A manifest is a few hundred bytes for each platform plus its notes: a thousand times that
// still fits, and a server that sends more is not sending a manifest.
inline constexpr size_t kMaxManifest = size_t{1} << 20;

// The whole exchange with one endpoint, connection included: a reachable server sends a few
// kilobytes within seconds, and even kMaxManifest on a line of 10 kB/s comes within it. A
// server trickling just fast enough to escape the stall rule ends here.
inline constexpr long kManifestDeadlineSeconds = 120;

// The updater's user agent, naming the running version.
std::string user_agent(std::string_view current_version);

// The download of `manifest` for `target`, or the text that says none fits.
base::Expected<Download, std::string> choose_download(const ReleaseManifest& manifest,
                                                     const Target& target);

// What the endpoint's answer means: an offer, or none when the release is not strictly newer
// than `current`. `settings` travel with the offer to its installation.
base::Expected<std::optional<AvailableUpdate>, std::string> read_release(
    long status, std::string_view body, const Version& current, const Target& target,
    const UpdaterSettings& settings);

// GETs each endpoint of `settings` in turn until one answers, and reads its answer. Fails with
// "Updater does not have any endpoints set." when there is none; otherwise with the last
// endpoint's text: the HTTP client's (one for a body over kMaxManifest, read no further, or
// for an exchange past its deadline), kBadStatus for a status outside 2xx, or the manifest's.
// `deadline_seconds` is for tests.
base::Expected<std::optional<AvailableUpdate>, std::string> check_for_update(
    const UpdaterSettings& settings, const Version& current, const Target& target,
    long deadline_seconds = kManifestDeadlineSeconds);

}  // namespace zopiru::updates
