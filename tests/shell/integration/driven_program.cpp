// The real program (its embedded pages, shell, bridge and engine) with a way in for a test:
// each line read on standard input is a script evaluated in `main` once its page has loaded,
// and the page answers through the command `test`, whose arguments are written to standard
// output as one JSON line. A `test` call with an `action` asks for the windows' state, a
// screenshot, a window moved or closed as a window manager does (window_tools.h) instead. The
// end of standard input closes `main` as its close button does, so the program ends with its
// own exit code.
//
// Once `main` has loaded, the program says who it is on standard output:
//   {"started":{"pid":…,"version":"…","exe":"…"}}
// so that a test sees which program answers after an update has put a new one in its place
// (the new one inherits the same input and output).
//
// The update endpoint and key are those of the build unless ZOPIRU_TEST_UPDATE_ENDPOINT and
// ZOPIRU_TEST_UPDATE_PUBKEY name others (a test's own server and signing key). Built with
// ZOPIRU_DRIVEN_VERSION, the program says it is that version.
#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "window_tools.h"
#include "zopiru/config/assets.h"
#include "zopiru/config/update_build.h"
#include "zopiru/shell/run.h"
#include "zopiru/base/system.h"

namespace zopiru::config {

UpdateBuild update_build() {
  const char* endpoint = std::getenv("ZOPIRU_TEST_UPDATE_ENDPOINT");
  const char* pubkey = std::getenv("ZOPIRU_TEST_UPDATE_PUBKEY");
  return {endpoint ? endpoint : ZOPIRU_BUILD_UPDATE_ENDPOINT,
          pubkey ? pubkey : ZOPIRU_BUILD_UPDATE_PUBKEY};
}

}  // namespace zopiru::config

namespace {

using namespace zopiru::shell;

GtkShell* shell_seen = nullptr;

void say(const Json& line) {
  std::cout << line.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

bool test_command(App&, GtkShell& shell, CommandCall& call) {
  if (call.name != "test") return false;
  if (call.args.contains("action")) {
    if (auto answer = testing::window_action(shell, call.args)) {
      call.respond.resolve(std::move(*answer));
    } else {
      call.respond.reject("unknown action " + call.args.value("action", ""));
    }
    return true;
  }
  say(call.args);
  call.respond.resolve(nullptr);
  return true;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  if (status != G_IO_STATUS_NORMAL) {
    (void)shell_seen->request_close("main");
    return G_SOURCE_REMOVE;
  }
  const std::string script(line, length);
  g_free(line);
  (void)shell_seen->evaluate_script("main", script);
  return G_SOURCE_CONTINUE;
}

void on_loaded(App& app, GtkShell& shell, const std::string& label) {
  if (label != "main" || shell_seen) return;
  shell_seen = &shell;
  const auto exe = zopiru::base::current_executable_path();
  say({{"started",
        {{"pid", getpid()}, {"version", app.context.version}, {"exe", exe ? exe->native() : ""}}}});
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(input, nullptr, nullptr);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  g_io_channel_unref(input);
}

}  // namespace

int main() {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  RunHooks hooks;
#ifdef ZOPIRU_DRIVEN_VERSION
  hooks.configure = [](zopiru::config::AppContext& context) {
    context.version = ZOPIRU_DRIVEN_VERSION;
  };
#endif
  hooks.command = test_command;
  hooks.page_loaded = on_loaded;
  run_application(zopiru::config::embedded_assets(), hooks);
}
