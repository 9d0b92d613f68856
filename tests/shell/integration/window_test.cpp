// The real program on the WebKitGTK backend, with the fixture pages: the main page runs the
// scenario through the bridge and asks this harness (command `test`) about the windows. The
// run passes when the scenario ends by closing `main` and the program exits with code 0.
#include <glib.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "zopiru/shell/run.h"

namespace zopiru::shell::testing {
const config::AssetTable& test_assets();
}

namespace {

using namespace zopiru::shell;
namespace fs = std::filesystem;

fs::path home;
bool scenario_done = false;

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "FAIL: " << why << std::endl;
  std::_Exit(1);
}

Json window_states(GtkShell& shell) {
  Json windows = Json::object();
  for (const auto& label : shell.window_labels()) {
    const auto s = shell.window_state(label);
    if (!s) continue;
    windows[label] = {{"title", s->title},   {"width", s->width},     {"height", s->height},
                      {"urgent", s->urgent}, {"focused", s->focused}, {"maximized", s->maximized}};
  }
  return windows;
}

bool test_command(App&, GtkShell& shell, CommandCall& call) {
  if (call.name != "test") return false;
  const std::string action = call.args.value("action", "");
  if (action == "state") {
    call.respond.resolve({{"windows", window_states(shell)}});
  } else if (action == "request_close") {
    const auto closed = shell.request_close(call.args.value("label", ""));
    if (!closed) fail(closed.error());
    call.respond.resolve(nullptr);
  } else if (action == "done") {
    const auto db = home / ".local/share/org.zopiru.client/e2e/alice.e2e.sqlite";
    if (!fs::exists(db)) fail("no database at " + db.native());
    scenario_done = true;
    call.respond.resolve(nullptr);
    // As the close button of `main` does: the program must end with code 0.
    if (!shell.request_close("main")) fail("no main window");
  } else {
    fail(call.args.value("message", "unknown action " + action));
  }
  return true;
}

}  // namespace

int main() {
  std::string dir = (fs::temp_directory_path() / "zopiru-window-test-XXXXXX").native();
  if (!mkdtemp(dir.data())) fail("no temporary folder");
  home = dir;
  std::atexit([] {
    // Exit code 0 counts only once the whole scenario has run.
    if (!scenario_done) fail("the program ended before the scenario did");
    std::error_code ignored;
    fs::remove_all(home, ignored);
  });
  setenv("HOME", dir.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_CACHE_HOME");
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  g_timeout_add_seconds(120, [](gpointer) -> gboolean { fail("the scenario did not finish"); }, nullptr);

  RunHooks hooks;
  hooks.command = test_command;
  run_application(zopiru::shell::testing::test_assets(), hooks);
}
