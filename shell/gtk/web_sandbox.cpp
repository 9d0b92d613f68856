// The web processes in WebKit's bubblewrap sandbox: what they run (received pictures, texts and
// whatever a fault in the engine lets through) then sees neither the user's files, the engine's
// databases among them, nor the network, which the network process reaches for them. We add no
// path: they see only what WebKit binds for itself (the system's libraries and fonts, the
// display, the cache folder, the media-keys store); local storage stays with the network
// process, outside.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "gtk_shell_impl.h"

namespace zopiru::shell {

namespace {

// Where WebKit's launcher looks for bubblewrap (it takes no other).
constexpr const char* kBubblewrap = "/usr/bin/bwrap";

// Why the web processes cannot be sandboxed here, or nothing when they can. WebKit would
// otherwise try and fail on every web process, leaving the windows blank: bubblewrap is tried
// first with the namespaces WebKit asks for, running nothing but `true`.
std::optional<std::string> sandbox_refusal() {
  const char* off = g_getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
  if (off && std::string_view(off) != "0") {
    return "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS le demande";
  }
  const char* argv[] = {kBubblewrap,     "--ro-bind",     "/",           "/",
                        "--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts",
                        "--die-with-parent", "--",        "true",        nullptr};
  gchar* errors = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr,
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

void GtkShell::Impl::sandbox_web_processes(WebKitWebContext* context) {
  if (const auto refusal = sandbox_refusal()) {
    std::cerr << "processus web sans bac à sable : " << *refusal << std::endl;
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
}

}  // namespace zopiru::shell
