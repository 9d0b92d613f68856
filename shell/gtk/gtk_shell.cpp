#include "zopiru/shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <map>
#include <utility>

#include "zopiru/shell/app_origin.h"
#include "zopiru/shell/system.h"

namespace zopiru::shell {

namespace {

// The page's bridge. Replies arrive as a JSON envelope, {"ok": value} or {"err": text}, so that
// the page's promise rejects with the plain text rather than with an Error object. Each call
// names the address of the document whose bridge made it: the windows a page opens deliver
// their messages through the opener's channel, which alone cannot tell them apart.
constexpr const char* kBridgeScript = R"js((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.zopiruShell;
  if (!port) return;
  const text = (e) => (e && typeof e.message === 'string' ? e.message : String(e));
  const invoke = (cmd, args = {}) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args, href: location.href });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return port.postMessage(message).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if ('err' in answer) throw answer.err;
        return answer.ok;
      },
      (e) => { throw text(e); });
  };
  Object.defineProperty(window, '__SHELL_BRIDGE__', { value: Object.freeze({ invoke }) });
})();)js";

constexpr const char* kMessageHandler = "zopiruShell";
constexpr const char* kMessageSignal = "script-message-with-reply-received::zopiruShell";

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

Status missing(std::string_view label) {
  return mls::unexpected("fenêtre « " + std::string(label) + " » introuvable");
}

// One page call's way back, owned by its Responder until the answer hops to the main loop.
struct Reply {
  WebKitScriptMessageReply* reply;  // ref held
  JSCContext* js;                   // ref held
  mls::Expected<std::string, std::string> result = std::string("null");
};

gboolean send_reply(gpointer data) {
  auto* r = static_cast<Reply*>(data);
  const std::string envelope =
      r->result ? "{\"ok\":" + *r->result + "}"
                : Json{{"err", r->result.error()}}.dump(-1, ' ', false,
                                                        Json::error_handler_t::replace);
  GRef<JSCValue> value(jsc_value_new_string(r->js, envelope.c_str()));
  webkit_script_message_reply_return_value(r->reply, value.get());
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) {
  auto* r = static_cast<Reply*>(data);
  webkit_script_message_reply_unref(r->reply);
  g_object_unref(r->js);
  delete r;
}

}  // namespace

struct GtkShell::Impl {
  struct Window {
    Impl* impl = nullptr;
    std::string label;
    GtkWindow* window = nullptr;  // owned by GTK's list of toplevels until destroyed
    WebKitWebView* view = nullptr;
    GRef<WebKitUserContentManager> content;
    std::string root;  // label of the window at the origin of its family (itself for `main`)
    NewWindowHandler on_new_window;
    TitleHandler on_title;
  };

  GtkShell& shell;
  const config::AppContext& context;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  GRef<WebKitWebContext> web_context;
  GRef<WebKitSettings> settings;
  std::function<void(CommandCall)> on_command;
  std::function<CloseDecision(const std::string&, WindowEvent)> on_event;
  std::function<void(const std::string&)> on_loaded;
  int exit_code = 0;
  bool loop_running = false;
  std::function<Status()> setup;
  std::optional<std::string> setup_error;

  Impl(GtkShell& s, const config::AppContext& c) : shell(s), context(c) {
    settings.reset(webkit_settings_new());
    // The main page opens the tutorial on a timer, not only from a click.
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
    set_default_icon();
  }

  Window* find(std::string_view label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  CloseDecision event(const std::string& label, WindowEvent e) {
    return on_event ? on_event(label, e) : CloseDecision::Proceed;
  }

  void set_default_icon() {
    GList* images = nullptr;
    for (const auto& image : context.icon) {
      GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
      if (!loader) break;
      const bool read = gdk_pixbuf_loader_write(loader.get(), image.png.data(),
                                                image.png.size(), nullptr) &&
                        gdk_pixbuf_loader_close(loader.get(), nullptr);
      GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
      if (pixbuf) images = g_list_append(images, g_object_ref(pixbuf));
    }
    if (images) gtk_window_set_default_icon_list(images);
    g_list_free_full(images, g_object_unref);
  }

  // --- the application origin

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto& assets = static_cast<Impl*>(data)->context.assets;
    const auto parts = split_url(webkit_uri_scheme_request_get_uri(request));
    const config::Asset* asset =
        parts && parts->host == kAppSchemeHost ? assets.find(parts->path) : nullptr;
    auto page = asset ? config::decompress(*asset)
                      : mls::Expected<std::string, std::string>(mls::unexpected(std::string()));
    if (!page) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "page introuvable");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* text = new std::string(std::move(*page));
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(text->size())));
    webkit_uri_scheme_response_set_content_type(response.get(), "text/html");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // The first window decides where the web views keep their data; all share one context.
  WebKitWebContext* ensure_web_context(const std::optional<std::filesystem::path>& data_dir) {
    if (web_context) return web_context.get();
    std::string data, cache;
    if (data_dir) {
      data = data_dir->native();
      cache = (*data_dir / "cache").native();
    } else if (auto local = shell.app_local_data_dir(); local) {
      data = local->native();
      cache = (std::filesystem::path(g_get_user_cache_dir()) / context.identifier).native();
    }
    GRef<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                     data.empty() ? nullptr : data.c_str(), "base-cache-directory",
                     cache.empty() ? nullptr : cache.c_str(), nullptr)));
    web_context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    const std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(web_context.get(), scheme.c_str(), serve, this,
                                           nullptr);
    auto* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return web_context.get();
  }

  // --- page calls

  static std::string_view uri_of(const Window& w) {
    const char* uri = webkit_web_view_get_uri(w.view);
    return uri ? uri : "";
  }

  static bool own_content(const Window& w) {
    const auto uri = uri_of(w);
    return uri.empty() || uri == "about:blank" || app_origin_path(uri);
  }

  // The window whose document has the address `href`, among the family of `root` (the windows
  // that share its message channel), or nullptr. Blank chat documents are alike, so any one of
  // them stands for another.
  Window* caller(const Window& root, std::string_view href) const {
    const auto page = [](std::string_view url) { return url.substr(0, url.find('#')); };
    std::vector<Window*> family{const_cast<Window*>(&root)};
    for (const auto& [label, w] : windows) {
      if (w->root == root.label && w.get() != &root) family.push_back(w.get());
    }
    for (Window* w : family) {
      if (page(uri_of(*w)) == page(href)) return w;
    }
    if (href.empty() || href == "about:blank") {
      for (Window* w : family) {
        if (uri_of(*w).empty()) return w;
      }
    }
    return nullptr;
  }

  // A call counts as coming from the application only while the whole family shows the
  // application's pages or blank documents: a foreign page there could claim any address.
  bool family_is_own(const Window& root) const {
    if (!app_origin_path(uri_of(root))) return false;
    for (const auto& [label, w] : windows) {
      if (w->root == root.label && !own_content(*w)) return false;
    }
    return true;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* root = static_cast<Window*>(data);
    auto* reply_data = new Reply{webkit_script_message_reply_ref(reply),
                                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    Responder respond([reply_data](mls::Expected<std::string, std::string> result) {
      reply_data->result = std::move(result);
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, send_reply, reply_data, free_reply);
    });

    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    Json message = text ? Json::parse(text, nullptr, false) : Json();
    g_free(text);
    const auto cmd = message.is_object() ? message.find("cmd") : message.end();
    if (cmd == message.end() || !cmd->is_string()) {
      respond.reject("appel de commande illisible");
      return TRUE;
    }
    const auto href = message.find("href");
    const Window* from = root->impl->caller(
        *root, href != message.end() && href->is_string() ? href->get<std::string_view>() : "");
    CommandCall call;
    call.name = cmd->get<std::string>();
    if (const auto args = message.find("args"); args != message.end()) call.args = *args;
    call.window = from ? from->label : root->label;
    call.app_page = from && root->impl->family_is_own(*root);
    call.respond = std::move(respond);
    if (root->impl->on_command) {
      root->impl->on_command(std::move(call));
    } else {
      call.respond.reject("commande introuvable : " + call.name);
    }
    return TRUE;
  }

  // --- window signals

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    return w->impl->event(w->label, WindowEvent::CloseRequested) == CloseDecision::Cancel;
  }

  // window.close() from a script reads as a close request, like the close button.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->impl->event(w->label, WindowEvent::CloseRequested) == CloseDecision::Proceed) {
      gtk_widget_destroy(GTK_WIDGET(w->window));
    }
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // The view may still emit while it is torn down; nothing may reach the record after this.
    g_signal_handlers_disconnect_by_data(w->window, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_signal_handlers_disconnect_by_data(w->content.get(), w);
    Impl* impl = w->impl;
    const std::string label = w->label;
    impl->windows.erase(label);  // `w` is gone from here on
    impl->event(label, WindowEvent::Destroyed);
  }

  static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer data) {
    // Attention is asked for until the user comes to the window.
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    auto* w = static_cast<Window*>(data);
    w->impl->event(w->label, WindowEvent::FocusChanged);
    return FALSE;
  }

  static void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* title = webkit_web_view_get_title(view);
    w->on_title(w->impl->shell, w->label, title ? title : "");
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_FINISHED && w->impl->on_loaded) w->impl->on_loaded(w->label);
  }

  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    NewWindowRequest request;
    // An empty window.open address shows a blank document.
    request.url = uri && *uri ? uri : "about:blank";
    request.features.opener = view;
    const auto decision = w->on_new_window(request);
    if (decision.kind != NewWindowDecision::Kind::Create) return nullptr;
    Window* made = w->impl->find(decision.label);
    return made ? GTK_WIDGET(made->view) : nullptr;
  }

  // A window made for a page's request appears with the geometry that the page asked for.
  static void on_ready_to_show(WebKitWebView* view, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    if (geometry.width > 0 && geometry.height > 0) {
      gtk_window_set_default_size(w->window, geometry.width, geometry.height);
    }
    if (geometry.x > 0 || geometry.y > 0) gtk_window_move(w->window, geometry.x, geometry.y);
    gtk_widget_show_all(GTK_WIDGET(w->window));
    gtk_window_present(w->window);
  }

  Status build(WindowSpec spec) {
    if (find(spec.label)) return mls::unexpected("fenêtre « " + spec.label + " » déjà ouverte");
    auto rec = std::make_unique<Window>();
    Window* w = rec.get();
    w->impl = this;
    w->label = spec.label;
    w->on_new_window = std::move(spec.on_new_window);
    w->on_title = std::move(spec.on_title);

    auto* opener = spec.features ? static_cast<WebKitWebView*>(const_cast<void*>(
                                       spec.features->opener))
                                 : nullptr;
    w->root = w->label;
    if (opener) {
      // The engine gives a window opened by a page its opener's user content, bridge included.
      for (const auto& [label, other] : windows) {
        if (other->view == opener) w->root = other->root;
      }
      w->content.reset(WEBKIT_USER_CONTENT_MANAGER(
          g_object_ref(webkit_web_view_get_user_content_manager(opener))));
    } else {
      w->content.reset(webkit_user_content_manager_new());
      webkit_user_content_manager_register_script_message_handler_with_reply(
          w->content.get(), kMessageHandler, nullptr);
      g_signal_connect(w->content.get(), kMessageSignal, G_CALLBACK(on_message), w);
      WebKitUserScript* script = webkit_user_script_new(
          kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(w->content.get(), script);
      webkit_user_script_unref(script);
    }

    GtkWidget* view;
    if (opener) {
      view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener,
                                     "user-content-manager", w->content.get(), "settings",
                                     settings.get(), nullptr));
    } else {
      view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                     ensure_web_context(spec.data_dir), "user-content-manager",
                                     w->content.get(), "settings", settings.get(), nullptr));
    }
    w->view = WEBKIT_WEB_VIEW(view);
    // Drops are the shell's: a file dropped on the page must not replace it.
    gtk_drag_dest_unset(view);
    gtk_widget_set_size_request(view, static_cast<int>(std::lround(spec.min_width)),
                                static_cast<int>(std::lround(spec.min_height)));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = GTK_WINDOW(window);
    gtk_window_set_title(w->window, spec.title.c_str());
    gtk_container_add(GTK_CONTAINER(window), view);
    if (spec.width && spec.height) {
      gtk_window_set_default_size(w->window, static_cast<int>(std::lround(*spec.width)),
                                  static_cast<int>(std::lround(*spec.height)));
    }
    if (spec.centered) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), w);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), w);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), w);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
    if (w->on_new_window) g_signal_connect(view, "create", G_CALLBACK(on_create), w);
    if (w->on_title) g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), w);
    windows.emplace(w->label, std::move(rec));

    if (opener) {
      // The engine loads the requested address itself; the window shows when it is ready.
      g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), w);
      return {};
    }
    webkit_web_view_load_uri(w->view,
                             spec.app_page ? app_page_url(spec.url).c_str() : spec.url.c_str());
    gtk_widget_show_all(window);
    gtk_window_present(w->window);
    return {};
  }

  static gboolean run_setup(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (auto done = impl->setup(); !done) {
      impl->setup_error = std::move(done).error();
      gtk_main_quit();
    }
    return G_SOURCE_REMOVE;
  }
};

GtkShell::GtkShell(const config::AppContext& context)
    : impl_(std::make_unique<Impl>(*this, context)) {}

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

mls::Expected<int, std::string> GtkShell::run(std::function<Status()> setup) {
  impl_->setup = std::move(setup);
  g_idle_add_full(G_PRIORITY_HIGH, Impl::run_setup, impl_.get(), nullptr);
  impl_->loop_running = true;
  gtk_main();
  impl_->loop_running = false;
  if (impl_->setup_error) return mls::unexpected(*impl_->setup_error);
  return impl_->exit_code;
}

std::optional<GtkShell::WindowState> GtkShell::window_state(std::string_view label) const {
  const auto* w = impl_->find(label);
  if (!w) return std::nullopt;
  WindowState s;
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
  gtk_window_close(w->window);
  return {};
}

std::vector<std::string> GtkShell::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, w] : impl_->windows) labels.push_back(label);
  return labels;
}

bool GtkShell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

mls::Expected<bool, std::string> GtkShell::is_focused(std::string_view label) const {
  const auto* w = impl_->find(label);
  if (!w) return mls::unexpected(missing(label).error());
  return static_cast<bool>(gtk_window_is_active(w->window));
}

mls::Expected<bool, std::string> GtkShell::is_maximized(std::string_view label) const {
  const auto* w = impl_->find(label);
  if (!w) return mls::unexpected(missing(label).error());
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
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
  return {};
}

Status GtkShell::build_window(WindowSpec spec) { return impl_->build(std::move(spec)); }

void GtkShell::exit(int code) {
  impl_->exit_code = code;
  if (impl_->loop_running) gtk_main_quit();
}

mls::Expected<std::filesystem::path, std::string> GtkShell::app_local_data_dir() const {
  auto home = user_data_home();
  if (!home) return home;
  return *home / impl_->context.identifier;
}

mls::Expected<std::filesystem::path, std::string> GtkShell::executable_path() const {
  return current_executable_path();
}

Status GtkShell::start_process(const std::filesystem::path& program) {
  return start_detached(program);
}

}  // namespace zopiru::shell
