// The real program on the WebKitGTK backend, built with the update endpoint and key of a test
// server: its page checks for an update, tells this harness what was offered (command `test`),
// then installs it. A portable copy then replaces itself, starts the new file and exits with 0.
#include <glib.h>

#include <cstdlib>
#include <iostream>

#include "zopiru/config/update_build.h"
#include "zopiru/shell/run.h"

namespace zopiru::config {

UpdateBuild update_build() { return {ZOPIRU_TEST_UPDATE_ENDPOINT, ZOPIRU_TEST_UPDATE_PUBKEY}; }

const AssetTable& update_test_assets();

}  // namespace zopiru::config

namespace {

using namespace zopiru::shell;

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "FAIL: " << why << std::endl;
  std::_Exit(1);
}

bool test_command(App&, GtkShell&, CommandCall& call) {
  if (call.name != "test") return false;
  if (call.args.value("action", "") != "offer") fail(call.args.value("message", "unknown action"));
  std::cout << call.args.value("offer", Json()).dump() << std::endl;
  call.respond.resolve(nullptr);
  return true;
}

}  // namespace

int main() {
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  g_timeout_add_seconds(120, [](gpointer) -> gboolean { fail("the update did not finish"); }, nullptr);
  RunHooks hooks;
  // Below the 0.4.0 that the test's server offers, whatever the project's version is.
  hooks.configure = [](zopiru::config::AppContext& context) { context.version = "0.3.10"; };
  hooks.command = test_command;
  run_application(zopiru::config::update_test_assets(), hooks);
}
