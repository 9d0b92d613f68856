// The program's entry: start-up, then the event loop until the program ends.
#pragma once

#include <functional>
#include <string>

#include "zopiru/config/assets.h"
#include "zopiru/shell/gtk_shell.h"

namespace zopiru::shell {

// What a test or a measurement adds to a run of the real program.
struct RunHooks {
  // Changes the built configuration before anything uses it (a test program that stands for
  // another version of the program).
  std::function<void(config::AppContext&)> configure;
  // Tried before the page's commands; answers true when it took (and answered) the call.
  std::function<bool(App&, GtkShell&, CommandCall&)> command;
  // A window's page has finished loading.
  std::function<void(App&, GtkShell&, const std::string& label)> page_loaded;
};

// Runs the program on `assets` and ends the process: with the code given when `main` closes
// (0), or 101 with a line on standard error when start-up fails. Never returns.
[[noreturn]] void run_application(const config::AssetTable& assets, const RunHooks& hooks = {});

// The program itself, on its embedded pages (defined with the program's main).
[[noreturn]] void run();

}  // namespace zopiru::shell
