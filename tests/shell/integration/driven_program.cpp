// The real program (its embedded pages, shell, bridge and engine) with a way in for a test:
// each line read on standard input is a script evaluated in `main` once its page has loaded,
// and the page answers through the command `test`, whose arguments are written to standard
// output as one JSON line. The end of standard input closes `main` as its close button does,
// so the program ends with its own exit code.
#include <glib.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "zopiru/config/assets.h"
#include "zopiru/shell/run.h"

namespace {

using namespace zopiru::shell;

GtkShell* shell_seen = nullptr;

bool test_command(App&, GtkShell&, CommandCall& call) {
  if (call.name != "test") return false;
  std::cout << call.args.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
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

void on_loaded(App&, GtkShell& shell, const std::string& label) {
  if (label != "main" || shell_seen) return;
  shell_seen = &shell;
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(input, nullptr, nullptr);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
  g_io_channel_unref(input);
}

}  // namespace

int main() {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  RunHooks hooks;
  hooks.command = test_command;
  hooks.page_loaded = on_loaded;
  run_application(zopiru::config::embedded_assets(), hooks);
}
