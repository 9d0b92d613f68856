// The web processes in WebKit's bubblewrap sandbox: what they run (received pictures, texts and
// whatever a fault in the engine lets through) then sees neither the user's files, the engine's
// databases among them, nor the network, which the network process reaches for them. They see
// what WebKit binds for itself (the system's libraries and fonts, the user's fonts, the display,
// the cache home, which is the program's own: see give_processes_own_homes, the media-keys
// store) and one file of ours, read only: the fonts' configuration (see font_aliases.h). Local
// storage stays with the network process, outside.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "gtk_shell_impl.h"
#include "zopiru/shell/font_aliases.h"
#include "zopiru/shell/sandbox_check.h"

namespace zopiru::shell {

namespace {

// Where WebKit's launcher looks for bubblewrap (it takes no other).
constexpr const char* kBubblewrap = "/usr/bin/bwrap";

using Environment = std::unique_ptr<gchar*, decltype(&g_strfreev)>;

// Why the web processes cannot be sandboxed here, or nothing when they can. WebKit would
// otherwise try and fail on every web process, leaving the windows blank: bubblewrap is tried
// first with the namespaces WebKit asks for, running nothing but `true`. It reads only `env`, a
// copy taken by the caller, as it may run on a thread of its own while GTK, starting, changes
// the process's environment.
std::optional<std::string> sandbox_refusal(const Environment& env) {
  const char* off = g_environ_getenv(env.get(), "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  if (off && std::string_view(off) != "0") {
    return "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS le demande";
  }
  const char* argv[] = {kBubblewrap,     "--ro-bind",     "/",           "/",
                        "--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts",
                        "--die-with-parent", "--",        "true",        nullptr};
  gchar* errors = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), env.get(),
                                G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &errors,
                                &status, &error);
  std::optional<std::string> refusal;
  if (!ran) {
    refusal = std::string(kBubblewrap) + " : " + error->message;
    g_error_free(error);
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    std::string said = errors ? errors : "";
    said = said.substr(0, said.find('\n'));
    refusal = std::string(kBubblewrap) + " : " + (said.empty() ? "échec" : said);
  }
  g_free(errors);
  return refusal;
}

}  // namespace

SandboxCheck::SandboxCheck() {
  try {
    running_ = std::async(std::launch::async,
                          [env = Environment(g_get_environ(), g_strfreev)] {
                            return sandbox_refusal(env);
                          });
  } catch (const std::system_error&) {
    // refusal() checks on the caller's thread instead.
  }
}

SandboxCheck::~SandboxCheck() = default;  // the future of std::async waits for its thread

const std::optional<std::string>& SandboxCheck::refusal() {
  if (!answer_) {
    answer_ = running_.valid() ? running_.get()
                               : sandbox_refusal(Environment(g_get_environ(), g_strfreev));
  }
  return *answer_;
}

void GtkShell::Impl::sandbox_web_processes(WebKitWebContext* context) {
  if (const auto& refusal = sandbox.refusal()) {
    std::cerr << "processus web sans bac à sable : " << *refusal << std::endl;
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // Without it, FONTCONFIG_FILE would name a file that the web processes cannot open.
  const char* fonts = std::getenv("FONTCONFIG_FILE");
  if (fonts && page_fonts_file() == fonts) {
    webkit_web_context_add_path_to_sandbox(context, fonts, TRUE);
  }
}

}  // namespace zopiru::shell
