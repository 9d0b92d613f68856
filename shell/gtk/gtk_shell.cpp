// The windows: building them, their signals, and the platform operations on them.
#include <cmath>
#include <cstdlib>
#include <utility>

#include "gtk_shell_impl.h"
#include "zopiru/shell/app_origin.h"
#include "zopiru/base/homes.h"
#include "zopiru/base/system.h"

namespace zopiru::shell {

namespace {

using Window = GtkShell::Impl::Window;

// Builds the error that every operation naming a window answers when no window has that label;
// is_focused and is_maximized take its error text into their own result type.
Status missing(std::string_view label) {
  return base::unexpected("fenêtre « " + std::string(label) + " » introuvable");
}

// Decodes each PNG of the application's icon and sets them as the default icon of every window. A
// loader that cannot be made stops the loop; an image that fails to decode is only skipped.
void set_default_icon(const config::AppContext& context) {
  GList* images = nullptr;
  for (const auto& image : context.icon) {
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) break;
    const bool read = gdk_pixbuf_loader_write(loader.get(), image.png.data(),
                                              image.png.size(), nullptr) &&
                      gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    // The pixbuf belongs to the loader, which is released at the end of this pass, so the list
    // takes its own reference to keep it.
    if (pixbuf) images = g_list_append(images, g_object_ref(pixbuf));
  }
  if (images) gtk_window_set_default_icon_list(images);
  // Releases the list and its references whether or not any image was set.
  g_list_free_full(images, g_object_unref);
}

// Returning TRUE stops the default handler, so the window stays open only when the event handler
// answers Cancel; any other answer lets the close go on to destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  return w->impl->event(w->label, WindowEvent::CloseRequested) == CloseDecision::Cancel;
}

// window.close() from a script reads as a close request, like the close button.
void on_view_close(WebKitWebView*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Unlike the close button, nothing here destroys the window by default, so only a Proceed answer
  // takes it down, through on_destroy.
  if (w->impl->event(w->label, WindowEvent::CloseRequested) == CloseDecision::Proceed) {
    gtk_widget_destroy(GTK_WIDGET(w->window));
  }
}

// Runs once per window as GTK tears it down, whether from the close button, a script's close,
// destroy() or the shell's destructor.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The view may still emit while it is torn down; nothing may reach the record after this.
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_signal_handlers_disconnect_by_data(w->view, w);
  g_signal_handlers_disconnect_by_data(w->content.get(), w);
  // impl and label are copied out first because erasing the entry frees the Window record that `w`
  // points to.
  GtkShell::Impl* impl = w->impl;
  const std::string label = w->label;
  impl->windows.erase(label);  // `w` is gone from here on
  // Destroyed is reported after the entry is gone, so a handler that asks for this label no longer
  // finds it.
  impl->event(label, WindowEvent::Destroyed);
}

gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
  // Attention is asked for until the user comes to the window.
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  auto* w = static_cast<Window*>(data);
  w->impl->event(w->label, WindowEvent::FocusChanged);
  // FALSE lets GTK's own focus handling run as well.
  return FALSE;
}

void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* title = webkit_web_view_get_title(view);
  // A page without a title is reported as the empty string.
  w->on_title(w->impl->shell, w->label, title ? title : "");
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_FINISHED && w->impl->on_loaded) w->impl->on_loaded(w->label);
}

// The returned view is the one WebKit shows the page's new window in; returning null refuses the
// request. The handler must have built the window under decision.label before it answers, since
// find looks it up right away.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* w = static_cast<Window*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NewWindowRequest request;
  // An empty window.open address shows a blank document.
  request.url = uri && *uri ? uri : "about:blank";
  // build() reads this view back as the opener and relates the new view to it.
  request.features.opener = view;
  const char* from = webkit_web_view_get_uri(view);
  request.from = from ? from : "";
  const auto decision = w->on_new_window(request);
  if (decision.kind != NewWindowDecision::Kind::Create) return nullptr;
  Window* made = w->impl->find(decision.label);
  return made ? GTK_WIDGET(made->view) : nullptr;
}

// Every navigation of every frame is the window's to allow, whatever started it. A new window
// is not a navigation of this one: its request goes to on_create.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  // Other decisions, such as responses, are left to WebKit's default by returning FALSE.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* w = static_cast<Window*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // With no navigation handler every navigation is ignored, including the window's first load.
  if (w->on_navigation && w->on_navigation(uri ? uri : "")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// A window made for a page's request appears with the geometry that the page asked for.
void on_ready_to_show(WebKitWebView* view, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GdkRectangle geometry{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
  // A width or height of zero means the page asked for no size, so the default size stays.
  if (geometry.width > 0 && geometry.height > 0) {
    gtk_window_set_default_size(w->window, geometry.width, geometry.height);
  }
  // The window is moved only when the page gave a position other than the origin.
  if (geometry.x > 0 || geometry.y > 0) gtk_window_move(w->window, geometry.x, geometry.y);
  // The page may name an application page in its plain-http form, which nothing serves.
  const char* uri = webkit_web_view_get_uri(view);
  // app_page is set only for windows opened by a page and built with options.app_page; their page
  // is reloaded when the address is not a served application URL.
  if (!w->app_page.empty() && !is_served_app_url(uri ? uri : "")) {
    webkit_web_view_load_uri(view, w->app_page.c_str());
  }
  gtk_widget_show_all(GTK_WIDGET(w->window));
  gtk_window_present(w->window);
}

}  // namespace

GtkShell::Impl::Impl(GtkShell& s, const config::AppContext& c, SandboxCheck check)
    : shell(s), context(c), sandbox(std::move(check)) {
  // One settings object is shared by every view that build makes.
  settings.reset(webkit_settings_new());
  // The main page opens the tutorial on a timer, not only from a click.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
}

Window* GtkShell::Impl::find(std::string_view label) const {
  const auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

// With no event handler, every close request proceeds.
CloseDecision GtkShell::Impl::event(const std::string& label, WindowEvent e) {
  return on_event ? on_event(label, e) : CloseDecision::Proceed;
}

Status GtkShell::Impl::build(WindowOptions options) {
  // Labels are the keys of `windows`, so a second window with the same label is refused.
  if (find(options.label)) return base::unexpected("fenêtre « " + options.label + " » déjà ouverte");
  auto rec = std::make_unique<Window>();
  Window* w = rec.get();
  w->impl = this;
  w->label = options.label;
  w->on_new_window = std::move(options.on_new_window);
  w->on_navigation = std::move(options.on_navigation);
  w->on_title = std::move(options.on_title);

  // features->opener carries the WebKitWebView that on_create put there, stored as a void pointer.
  auto* opener = options.features ? static_cast<WebKitWebView*>(const_cast<void*>(
                                     options.features->opener))
                               : nullptr;
  // A window that a page opened shares its opener's web process and user content, bridge
  // included; the engine refuses it any other.
  w->root = w->label;
  GtkWidget* view;
  if (opener) {
    // The new window takes the root of whichever window owns the opener; when none matches, it
    // keeps its own label as root.
    for (const auto& [label, other] : windows) {
      if (other->view == opener) w->root = other->root;
    }
    // The opener's manager is referenced, not copied, so both views share the same user content.
    w->content.reset(WEBKIT_USER_CONTENT_MANAGER(
        g_object_ref(webkit_web_view_get_user_content_manager(opener))));
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener,
                                   "user-content-manager", w->content.get(), "settings",
                                   settings.get(), nullptr));
  } else {
    w->content = bridge_content(*w);
    // ensure_web_context makes the web context on the first top-level window and hands back the
    // same one afterwards.
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                   ensure_web_context(options.data_dir), "user-content-manager",
                                   w->content.get(), "settings", settings.get(), nullptr));
  }
  w->view = WEBKIT_WEB_VIEW(view);
  // Drops are the shell's: a file dropped on the page must not replace it.
  gtk_drag_dest_unset(view);
  // Fractional sizes are rounded to the nearest pixel, so a minimum of 300.6 becomes 301.
  gtk_widget_set_size_request(view, static_cast<int>(std::lround(options.min_width)),
                              static_cast<int>(std::lround(options.min_height)));

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = GTK_WINDOW(window);
  gtk_window_set_title(w->window, options.title.c_str());
  gtk_container_add(GTK_CONTAINER(window), view);
  // The default size is set only when both width and height are given.
  if (options.width && options.height) {
    gtk_window_set_default_size(w->window, static_cast<int>(std::lround(*options.width)),
                                static_cast<int>(std::lround(*options.height)));
  }
  if (options.centered) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), w);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  // The create signal is left unconnected when no handler was given, so pages cannot open windows
  // through this shell then.
  if (w->on_new_window) g_signal_connect(view, "create", G_CALLBACK(on_create), w);
  if (w->on_title) g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), w);
  // The record goes into the map before any load starts, so the handlers fired by loading find it.
  windows.emplace(w->label, std::move(rec));

  // For a page-opened window the function returns before showing it; on_ready_to_show shows it
  // once WebKit is ready.
  if (opener) {
    // The engine loads the requested address itself; the window shows when it is ready.
    if (options.app_page) w->app_page = app_page_url(options.url);
    g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), w);
    return {};
  }
  webkit_web_view_load_uri(w->view,
                           options.app_page ? app_page_url(options.url).c_str() : options.url.c_str());
  // The icons are decoded while the page's process starts, and before any window shows.
  if (!icon_set) {
    set_default_icon(context);
    icon_set = true;
  }
  gtk_widget_show_all(window);
  gtk_window_present(w->window);
  return {};
}

// Runs the setup once from an idle source on the main loop. On failure the error is kept and the
// loop stopped, so run() answers that error instead of an exit code.
gboolean GtkShell::Impl::run_setup(gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (auto done = impl->setup(); !done) {
    impl->setup_error = std::move(done).error();
    gtk_main_quit();
  }
  return G_SOURCE_REMOVE;
}

GtkShell::GtkShell(const config::AppContext& context, SandboxCheck sandbox)
    : impl_(std::make_unique<Impl>(*this, context, std::move(sandbox))) {}

// Each destroy runs on_destroy, which erases that window from the map, so the loop always takes
// the new first entry and ends once the map is empty.
GtkShell::~GtkShell() {
  // Windows hold pointers into impl_; take them down first.
  while (!impl_->windows.empty()) {
    gtk_widget_destroy(GTK_WIDGET(impl_->windows.begin()->second->window));
  }
}

void GtkShell::set_command_handler(std::function<void(CommandCall)> handler) {
  impl_->on_command = std::move(handler);
}

void GtkShell::set_window_event_handler(
    std::function<CloseDecision(const std::string& label, WindowEvent)> handler) {
  impl_->on_event = std::move(handler);
}

void GtkShell::set_page_loaded_handler(std::function<void(const std::string& label)> handler) {
  impl_->on_loaded = std::move(handler);
}

base::Expected<int, std::string> GtkShell::run(std::function<Status()> setup) {
  impl_->setup = std::move(setup);
  // High priority lets setup run before other pending idle work once gtk_main starts the loop.
  g_idle_add_full(G_PRIORITY_HIGH, Impl::run_setup, impl_.get(), nullptr);
  gtk_main();
  if (impl_->setup_error) return base::unexpected(*impl_->setup_error);
  // exit_code is whatever exit() last stored, or its initial value when the loop ended otherwise.
  return impl_->exit_code;
}

std::optional<GtkShell::WindowState> GtkShell::window_state(std::string_view label) const {
  const auto* w = impl_->find(label);
  if (!w) return std::nullopt;
  WindowState s;
  // GTK returns null for a window without a title, which is reported as the empty string.
  s.title = gtk_window_get_title(w->window) ? gtk_window_get_title(w->window) : "";
  gtk_window_get_size(w->window, &s.width, &s.height);
  s.urgent = gtk_window_get_urgency_hint(w->window);
  s.focused = gtk_window_is_active(w->window);
  s.maximized = gtk_window_is_maximized(w->window);
  return s;
}

Status GtkShell::request_close(std::string_view label) {
  const auto* w = impl_->find(label);
  if (!w) return missing(label);
  // Goes through delete-event, so the event handler may still cancel the close; destroy() does not
  // ask.
  gtk_window_close(w->window);
  return {};
}

std::vector<std::string> GtkShell::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, w] : impl_->windows) labels.push_back(label);
  return labels;
}

bool GtkShell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

base::Expected<bool, std::string> GtkShell::is_focused(std::string_view label) const {
  const auto* w = impl_->find(label);
  if (!w) return base::unexpected(missing(label).error());
  return static_cast<bool>(gtk_window_is_active(w->window));
}

base::Expected<bool, std::string> GtkShell::is_maximized(std::string_view label) const {
  const auto* w = impl_->find(label);
  if (!w) return base::unexpected(missing(label).error());
  return static_cast<bool>(gtk_window_is_maximized(w->window));
}

Status GtkShell::request_attention(std::string_view label) {
  const auto* w = impl_->find(label);
  if (!w) return missing(label);
  gtk_window_set_urgency_hint(w->window, TRUE);
  return {};
}

Status GtkShell::set_size(std::string_view label, double width, double height) {
  const auto* w = impl_->find(label);
  if (!w) return missing(label);
  // Rounds the size as build does for the default size.
  gtk_window_resize(w->window, static_cast<int>(std::lround(width)),
                    static_cast<int>(std::lround(height)));
  return {};
}

Status GtkShell::focus(std::string_view label) {
  const auto* w = impl_->find(label);
  if (!w) return missing(label);
  gtk_window_present(w->window);
  return {};
}

Status GtkShell::set_title(std::string_view label, std::string_view title) {
  const auto* w = impl_->find(label);
  if (!w) return missing(label);
  gtk_window_set_title(w->window, std::string(title).c_str());
  return {};
}

Status GtkShell::destroy(std::string_view label) {
  const auto* w = impl_->find(label);
  if (!w) return missing(label);
  gtk_widget_destroy(GTK_WIDGET(w->window));
  return {};
}

Status GtkShell::evaluate_script(std::string_view label, std::string_view script) {
  const auto* w = impl_->find(label);
  if (!w) return missing(label);
  // The script's length is passed, so it need not end in a null byte; no callback is given, so its
  // result and errors are dropped.
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

Status GtkShell::build_window(WindowOptions options) { return impl_->build(std::move(options)); }

void GtkShell::exit(int code) {
  // An update asks from a task thread; the loop is stopped from the main thread (at once when
  // the caller is on it).
  struct Quit {
    Impl* impl;
    int code;
  };
  // A null context is the default main context: the callback runs at once when the caller owns it,
  // and is queued for the main thread otherwise.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* q = static_cast<Quit*>(data);
        q->impl->exit_code = q->code;
        // When no GTK loop is running, only the code is stored.
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      new Quit{impl_.get(), code}, [](gpointer data) { delete static_cast<Quit*>(data); });
}

// std::_Exit ends the process at once, with no destructors or atexit handlers.
void GtkShell::end_process(int code) { std::_Exit(code); }

void GtkShell::restart() {
  // A failure to find the executable or to start it is ignored; the current process exits with 0
  // either way.
  if (const auto exe = executable_path()) (void)start_process(*exe);
  exit(0);
}

base::Expected<std::filesystem::path, std::string> GtkShell::app_local_data_dir() const {
  auto home = base::user_data_home();
  // An error finding the user's data home is passed on as it is.
  if (!home) return home;
  return *home / impl_->context.identifier;
}

base::Expected<std::filesystem::path, std::string> GtkShell::executable_path() const {
  return base::current_executable_path();
}

Status GtkShell::start_process(const std::filesystem::path& program) {
  return base::start_detached(program);
}

// Windows installers (.exe, .msi): nothing here runs them.
Status GtkShell::launch_installer(const std::filesystem::path&, const std::string&) {
  return base::unexpected(std::string(base::kNoAssociation));
}

Status GtkShell::open_with_desktop(const std::filesystem::path& file) {
  return base::open_with_desktop(file);
}

}  // namespace zopiru::shell
