// The page's calls: the bridge `__SHELL_BRIDGE__` that a user script gives every document of
// a window family, the message channel behind it, and the way back to the page's promise.
#include <array>

#include "gtk_shell_impl.h"
#include "zopiru/base/bytes.h"
#include "zopiru/base/hex.h"
#include "zopiru/base/random.h"
#include "zopiru/shell/app_origin.h"

namespace zopiru::shell {

namespace {

using Window = GtkShell::Impl::Window;

// The page's bridge. Replies arrive as a JSON envelope, {"ok": value} or {"err": text}, so that
// the page's promise rejects with the plain text rather than with an Error object. Each call
// names the address of the document whose bridge made it, and whether its window was opened
// by another: the windows a page opens deliver their messages through the opener's channel,
// which alone cannot tell them apart, and a chat document that its opener wrote carries the
// opener's address.
//
// The message channel is open to every frame of the window, cross-origin frames included, so
// each call also carries the family's token, which only this script knows: a frame that cannot
// reach the script's closure cannot speak for the page. The channel's send is taken before the
// page's own scripts run, so that they cannot intercept a message and read the token either.
// A document gets the bridge only if it starts in the application's origin: a blank window that
// a foreign frame opens is a chat window to the shell, but its document is the frame's.
constexpr const char* kBridgeScript = R"js(((token, origin) => {
  if (self.origin !== origin) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.zopiruShell;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const opened = window.opener != null;
  const text = (e) => (e && typeof e.message === 'string' ? e.message : String(e));
  const invoke = (cmd, args = {}) => {
    let body;
    try {
      body = JSON.stringify({ cmd: String(cmd), args, href: location.href, opened });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return post(`{"token":"${token}",${body.slice(1)}`).then(
      (reply) => {
        const answer = JSON.parse(reply);
        if ('err' in answer) throw answer.err;
        return answer.ok;
      },
      (e) => { throw text(e); });
  };
  Object.defineProperty(window, '__SHELL_BRIDGE__', { value: Object.freeze({ invoke }) });
}))js";

constexpr const char* kMessageHandler = "zopiruShell";
constexpr const char* kMessageSignal = "script-message-with-reply-received::zopiruShell";

// One page call's way back, owned by its Responder until the answer hops to the main loop.
struct Reply {
  WebKitScriptMessageReply* reply;  // ref held
  JSCContext* js;                   // ref held
  base::Expected<std::string, std::string> result = std::string("null");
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

std::string_view uri_of(const Window& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  return uri ? uri : "";
}

bool own_content(const Window& w) {
  const auto uri = uri_of(w);
  return uri.empty() || uri == "about:blank" || is_served_app_url(uri);
}

// The window whose document has the address `href`, among the family of `root`, or nullptr:
// `root` itself when the document's window was not `opened` by another, else one of the
// windows it opened. Chat documents are alike, so any blank one stands for another.
const Window* caller(const GtkShell::Impl& impl, const Window& root, std::string_view href,
                     bool opened) {
  const auto page = [](std::string_view url) { return url.substr(0, url.find('#')); };
  if (!opened) return page(uri_of(root)) == page(href) ? &root : nullptr;
  std::vector<const Window*> family;
  for (const auto& [label, w] : impl.windows) {
    if (w->root == root.label && w.get() != &root) family.push_back(w.get());
  }
  for (const Window* w : family) {
    if (page(uri_of(*w)) == page(href)) return w;
  }
  for (const Window* w : family) {
    if (uri_of(*w).empty() || uri_of(*w) == "about:blank") return w;
  }
  return nullptr;
}

// A call counts as coming from the application only while the whole family shows the
// application's pages or blank documents: a foreign page there could claim any address.
bool family_is_own(const GtkShell::Impl& impl, const Window& root) {
  if (!is_served_app_url(uri_of(root))) return false;
  for (const auto& [label, w] : impl.windows) {
    if (w->root == root.label && !own_content(*w)) return false;
  }
  return true;
}

bool carries_token(const Json& message, const Window& root) {
  const auto token = message.find("token");
  return token != message.end() && token->is_string() && !root.token.empty() &&
         base::ct_equal(base::view(token->get_ref<const std::string&>()), base::view(root.token));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* root = static_cast<Window*>(data);
  GtkShell::Impl& impl = *root->impl;
  auto* reply_data = new Reply{webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  Responder respond([reply_data](base::Expected<std::string, std::string> result) {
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
  const auto opened = message.find("opened");
  const Window* from = caller(
      impl, *root, href != message.end() && href->is_string() ? href->get<std::string_view>() : "",
      opened != message.end() && opened->is_boolean() && opened->get<bool>());
  CommandCall call;
  call.name = cmd->get<std::string>();
  // Moved, not copied: a copy recurses as deep as the value nests.
  if (const auto args = message.find("args"); args != message.end()) call.args = std::move(*args);
  call.window = from ? from->label : root->label;
  call.app_page = from && carries_token(message, *root) && family_is_own(impl, *root);
  call.respond = std::move(respond);
  if (impl.on_command) {
    impl.on_command(std::move(call));
  } else {
    call.respond.reject("commande introuvable : " + call.name);
  }
  return TRUE;
}

}  // namespace

GRef<WebKitUserContentManager> GtkShell::Impl::bridge_content(Window& root) {
  std::array<uint8_t, 16> raw{};
  if (base::random_fill(raw)) root.token = base::to_hex(raw);
  const std::string source = kBridgeScript + ("(\"" + root.token + "\", \"" +
                                               std::string(kAppScheme) + "://" +
                                               std::string(kAppSchemeHost) + "\");");

  GRef<WebKitUserContentManager> content(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                         kMessageHandler, nullptr);
  g_signal_connect(content.get(), kMessageSignal, G_CALLBACK(on_message), &root);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);
  return content;
}

}  // namespace zopiru::shell
