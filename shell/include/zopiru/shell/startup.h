// The steps of start-up that need no window system: building the application context on its
// own thread, registering the update machinery, and the setup step that creates `main`.
#pragma once

#include <cstddef>
#include <string>

#include "zopiru/config/context.h"
#include "zopiru/shell/app.h"

namespace zopiru::shell {

inline constexpr size_t kContextStackSize = 8 * 1024 * 1024;
inline constexpr int kStartFailureExitCode = 101;

// Builds the application context around `assets` on a thread with a kContextStackSize stack
// and waits for it. The error text says whether the thread could not be created or the
// building failed on it.
base::Expected<config::AppContext, std::string> build_context_on_own_thread(
    const config::AssetTable& assets);

// When the context's plug-in settings hold `updater`: registers the signed-update component
// with those settings, then an empty PendingUpdate. Without the section, registers neither.
// Fails with a text when the section cannot be read.
Status register_update_machinery(StateRegistry& state, const config::AppContext& context);

// The setup step, run once on the main thread before any window exists: chooses the data
// folder and makes it the user's alone (make_private), registers the E2E state (so the page's first `e2e` call finds it), then builds
// `main` on index.html with the new-window handler. In portable mode the web view's data goes
// to the portable folder itself. Answers the first error.
Status setup_main_window(App& app);

}  // namespace zopiru::shell
