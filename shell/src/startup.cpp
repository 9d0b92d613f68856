/*
 * Startup steps for the shell: building the configuration context on a dedicated thread with a
 * chosen stack size, registering the updater state when the configuration names an updater plugin,
 * and creating the main window. build_context_on_own_thread runs config::build_context on a
 * pthread whose stack is kContextStackSize and turns any exception into error text.
 * setup_main_window picks the portable folder or the platform's local data folder, strips its
 * permissions, registers an E2eBridge over its e2e subfolder and builds the window with
 * handle_new_window as its new-window handler.
 */
#include "zopiru/shell/startup.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "zopiru/shell/data_dir.h"
#include "zopiru/shell/windows.h"
#include "zopiru/updates/pending_update.h"

namespace zopiru::shell {

namespace {

// Lives on the caller's stack and is shared with the thread; it is read only after pthread_join,
// so no lock is needed.
struct ContextJob {
  const config::AssetTable* assets;
  std::optional<config::AppContext> context;
  std::string failure;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context.emplace(config::build_context(*job->assets));
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "faute inconnue";
  }
  return nullptr;
}

}  // namespace

base::Expected<config::AppContext, std::string> build_context_on_own_thread(
    const config::AssetTable& assets) {
  ContextJob job{&assets, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int err = pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  // The thread is created only if the stack size was accepted; either failure leaves a nonzero
  // err.
  if (err == 0) err = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    return base::unexpected("impossible de créer le fil de la configuration (pile de 8 Mio) : " +
                           std::string(std::strerror(err)));
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    return base::unexpected("la configuration a échoué pendant sa création : " + job.failure);
  }
  return std::move(*job.context);
}

Status register_update_machinery(StateRegistry& state, const config::AppContext& context) {
  // No updater entry is not an error: nothing is registered, and update_check_command then answers
  // the page with null.
  if (!context.plugins.is_object() || !context.plugins.contains("updater")) return {};
  auto settings = updates::read_updater_settings(context.plugins.at("updater"));
  if (!settings) return base::unexpected(std::move(settings).error());
  state.put(std::make_shared<updates::SignedUpdater>(updates::SignedUpdater{std::move(*settings)}));
  state.put(std::make_shared<updates::PendingUpdate>());
  return {};
}

Status setup_main_window(App& app) {
  const config::WindowConfig* entry = app.context.window("main");
  if (!entry) {
    return base::unexpected("fenêtre « main » absente de " + std::string(config::kConfigName));
  }
  const config::WindowConfig main = *entry;
  auto& p = app.platform;

  const auto portable = portable_data_dir(p);
  std::filesystem::path data_dir;
  if (portable) {
    data_dir = *portable;
  } else {
    auto data = p.app_local_data_dir();
    if (!data) return base::unexpected(std::move(data).error());
    data_dir = std::move(*data);
  }
  // The web view keeps the session token there; the engine's store is private already.
  make_private(data_dir);
  const auto e2e_dir = data_dir / "e2e";
  app.state.put(std::make_shared<E2eBridge>(e2e_dir, app.engine(e2e_dir)));

  WindowOptions options = page_window_options(main);
  // Only a portable folder is passed to the window; otherwise data_dir in the options stays empty.
  options.data_dir = portable;
  // The callback holds app by reference, so the App must outlive the main window.
  options.on_new_window = [&app](const NewWindowRequest& r) { return handle_new_window(app, r); };
  return p.build_window(std::move(options));
}

}  // namespace zopiru::shell
