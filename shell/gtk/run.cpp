#include "zopiru/shell/run.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>

#include "zopiru/shell/commands.h"
#include "zopiru/shell/data_dir.h"
#include "zopiru/shell/font_aliases.h"
#include "zopiru/shell/startup.h"
#include "zopiru/base/system.h"
#include "zopiru/shell/windows.h"

namespace zopiru::shell {

namespace {

[[noreturn]] void fail_start(const std::string& message) {
  std::cerr << message << std::endl;
  std::exit(kStartFailureExitCode);
}

}  // namespace

void run_application(const config::AssetTable& assets, const RunHooks& hooks) {
  // Everything the program and its web processes write (local storage, caches) is the user's
  // alone; files that must be otherwise, like an updated executable, set their mode themselves.
  ::umask(077);
  // First, while no other thread runs and before GLib reads them: the web processes' sandbox
  // binds the cache home, read and write, where every program keeps its thumbnails and more.
  give_processes_own_homes(config::kIdentifier);
  // GTK draws nothing of this program with OpenGL (the web views bring their own renderer), yet
  // starting GTK's GL support opens and probes a GL display: time before the first window and
  // memory that nothing uses. It must be set before GTK starts; a value the user set stays.
  setenv("GDK_GL", "disable", 0);
  // Both run while the configuration is built; the fonts' file is named to the web processes
  // before GTK starts its own threads.
  PageFontAliases fonts(page_fonts_file());
  SandboxCheck sandbox;
  if (const auto exe = base::current_executable_path()) remove_update_leftovers(*exe);

  auto built = build_context_on_own_thread(assets);
  if (!built) fail_start(built.error());
  if (hooks.configure) hooks.configure(*built);
  fonts.apply();
  const config::AppContext context = std::move(*built);

  if (!gtk_init_check(nullptr, nullptr)) {
    fail_start("erreur au lancement de Zopiru: aucun affichage disponible");
  }
  GtkShell shell(context, std::move(sandbox));
  Runtime runtime;
  App app{shell, context, runtime, real_engine, {}};
  if (auto registered = register_update_machinery(app.state, context); !registered) {
    fail_start("erreur au lancement de Zopiru: " + registered.error());
  }
  shell.set_window_event_handler([&app](const std::string& label, WindowEvent event) {
    return handle_window_event(app, label, event);
  });
  shell.set_command_handler([&app, &shell, &hooks](CommandCall call) {
    if (hooks.command && hooks.command(app, shell, call)) return;
    answer_page_call(app, std::move(call));
  });
  if (hooks.page_loaded) {
    shell.set_page_loaded_handler(
        [&app, &shell, &hooks](const std::string& label) { hooks.page_loaded(app, shell, label); });
  }

  const auto ended = shell.run([&app] { return setup_main_window(app); });
  if (!ended) fail_start("mise en place de Zopiru impossible : " + ended.error());
  std::unique_lock<std::mutex> engine_held;
  if (const auto bridge = app.state.get<E2eBridge>()) engine_held = bridge->hold_for_exit();
  std::exit(*ended);
}

}  // namespace zopiru::shell
