// The page's `update_check` and `update_install`: the shell's side of the updater. Both answer
// from the run time; the network and file work runs as a blocking job, so the window never
// waits for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zopiru/shell/commands.h"

namespace zopiru::shell {

inline constexpr std::string_view kUpdatesUnavailable = "mises à jour indisponibles";
inline constexpr std::string_view kNothingPending = "aucune mise à jour en attente";
inline constexpr std::string_view kReplaceFailed = "remplacement de l'exe : ";

// Without the update machinery: null. Otherwise asks the endpoint for this copy's target
// (portable, or installed with the executable's installer mark), stores the result in
// PendingUpdate (no update clears an older offer) and answers {"version", "notes"} or null.
// A failed check leaves PendingUpdate as it was.
void update_check_command(App& app, CommandCall& call);

// Takes the pending offer, downloads and verifies it, then: a portable copy replaces its
// executable, starts it and asks the shell to exit with 0, answering null; an installed copy
// opens the installer in the configured mode (a Debian copy hands its package to the desktop's
// opener) and ends the process with 0. Every failure leaves the offer consumed.
void update_install_command(App& app, CommandCall& call);

}  // namespace zopiru::shell
