// The inside of the WebKitGTK platform, shared by its source files: gtk_shell.cpp (windows and
// the platform operations), app_origin_server.cpp (the web context and the application's
// origin), web_sandbox.cpp (the web processes' sandbox) and page_bridge.cpp (the page's calls).
// Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zopiru/shell/gtk_shell.h"
#include "zopiru/shell/sandbox_check.h"

namespace zopiru::shell {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct GtkShell::Impl {
  // One window and its web view. The record lives from build() until the window's destroy
  // signal; signal handlers get a pointer to it.
  struct Window {
    Impl* impl = nullptr;
    std::string label;
    GtkWindow* window = nullptr;  // owned by GTK's list of toplevels until destroyed
    WebKitWebView* view = nullptr;
    GRef<WebKitUserContentManager> content;
    // The window whose page opened this one, or opened its opener (itself for `main`): all
    // of them share its user content, bridge and message channel included.
    std::string root;
    // The root's: what every call of the family must carry to count as the page's own (empty
    // when no random token could be drawn, and then no call counts).
    std::string token;
    NewWindowHandler on_new_window;
    NavigationHandler on_navigation;
    TitleHandler on_title;
    // The application page that a window made for a request must show, whatever address the
    // request named for it; empty for an outside address.
    std::string app_page;
  };

  GtkShell& shell;
  const config::AppContext& context;
  SandboxCheck sandbox;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  GRef<WebKitWebContext> web_context;
  GRef<WebKitSettings> settings;
  std::function<void(CommandCall)> on_command;
  std::function<CloseDecision(const std::string&, WindowEvent)> on_event;
  std::function<void(const std::string&)> on_loaded;
  int exit_code = 0;
  bool icon_set = false;  // the program's icon, given to every window from the first one shown
  std::function<Status()> setup;
  std::optional<std::string> setup_error;

  Impl(GtkShell& s, const config::AppContext& c, SandboxCheck check);

  Window* find(std::string_view label) const;
  CloseDecision event(const std::string& label, WindowEvent e);
  Status build(WindowOptions options);
  static gboolean run_setup(gpointer data);

  // app_origin_server.cpp: the first window decides where the web views keep their data;
  // every window shares the one context, which serves the asset table.
  WebKitWebContext* ensure_web_context(const std::optional<std::filesystem::path>& data_dir);

  // web_sandbox.cpp: before the context's first web process starts, puts its web processes in
  // WebKit's sandbox; where the system cannot (as `sandbox` found), says so once on standard
  // error and leaves them out of it.
  void sandbox_web_processes(WebKitWebContext* context);

  // page_bridge.cpp: a new family's user content, with the bridge and its message channel.
  GRef<WebKitUserContentManager> bridge_content(Window& root);
};

}  // namespace zopiru::shell
