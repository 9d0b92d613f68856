// What a windowed test asks of the real program's windows from inside it: their state as the
// shell sees it, a close request as a window manager sends it, a place on the screen, and a
// screenshot of the whole screen. A failure ends the run (`fail`).
#pragma once

#include <optional>
#include <string>

#include "zopiru/shell/gtk_shell.h"

namespace zopiru::shell::testing {

// { label: { title, width, height } } for every window the shell has.
Json window_states(GtkShell& shell);

// WM_DELETE_WINDOW to the window `label`, as a window manager sends it for the close button of
// its frame: the program sees a close request, not a destroyed window.
void wm_close(GtkShell& shell, const std::string& label);

// Without a window manager every window opens at the top left corner: `label` moves beside
// `main` so that a screenshot shows both.
void place_beside_main(GtkShell& shell, const std::string& label);

// The whole screen into $ZOPIRU_SCREENSHOTS/NAME.png; nothing when that variable is not set.
void screenshot(const std::string& name);

// The harness's window actions of a `test` call ({ action, label?, name? }): `state`, `wm_close`,
// `place`, `shot`. Answers the call's result, or nothing when the action is not one of them.
std::optional<Json> window_action(GtkShell& shell, const Json& args);

}  // namespace zopiru::shell::testing
