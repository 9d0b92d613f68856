// The real program on the WebKitGTK backend, with the fixture pages: the main page runs the
// scenario through the bridge and asks this harness (command `test`) about the windows. The
// run passes when the scenario ends by closing `main` and the program exits with code 0.
#include <filesystem>

#include "scenario_run.h"
#include "zopiru/shell/run.h"
#include "zopiru/shell/windows.h"

namespace zopiru::shell::testing {
const config::AssetTable& test_assets();
}

namespace {

using namespace zopiru::shell;
using namespace zopiru::shell::testing;
namespace fs = std::filesystem;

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
  } else if (action == "unguarded") {
    // Two windows on the tutorial's page, alike but for the navigation handler.
    for (const bool guarded : {true, false}) {
      WindowOptions options;
      options.label = guarded ? "guarded" : "unguarded";
      options.url = "tuto.html";
      options.title = "avant";
      if (guarded) options.on_navigation = [](std::string_view) { return true; };
      options.on_title = follow_document_title;
      if (const auto built = shell.build_window(std::move(options)); !built) fail(built.error());
    }
    call.respond.resolve(nullptr);
  } else if (action == "done") {
    const auto db = scenario_home / ".local/share/org.zopiru.client/e2e/alice.e2e.sqlite";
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
  prepare_scenario_run("window-test");

  RunHooks hooks;
  // The version the fixture page expects, whatever the project's is.
  hooks.configure = [](zopiru::config::AppContext& context) { context.version = "0.3.10"; };
  hooks.command = test_command;
  run_application(zopiru::shell::testing::test_assets(), hooks);
}
