// The web context: where the web views keep their data, the sandbox of its web processes, and
// the application's origin, whose pages come from the asset table with their content policy.
#include "gtk_shell_impl.h"
#include "zopiru/base/homes.h"
#include "zopiru/shell/app_origin.h"
#include "zopiru/shell/data_dir.h"

namespace zopiru::shell {

namespace {

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& assets = static_cast<const config::AppContext*>(data)->assets;
  const auto parts = split_url(webkit_uri_scheme_request_get_uri(request));
  const config::Asset* asset =
      parts && parts->host == kAppSchemeHost ? assets.find(parts->path) : nullptr;
  auto page = asset ? config::decompress(*asset)
                    : base::Expected<std::string, std::string>(base::unexpected(std::string()));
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
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_content_type(response.get(),
                                            std::string(app_content_type(parts->path)).c_str());
  // The response takes the headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (!asset->policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(asset->policy).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

WebKitWebContext* GtkShell::Impl::ensure_web_context(
    const std::optional<std::filesystem::path>& data_dir) {
  if (web_context) return web_context.get();
  std::string data, cache;
  if (data_dir) {
    data = data_dir->native();
    cache = (*data_dir / "cache").native();
  } else if (auto local = shell.app_local_data_dir(); local) {
    data = local->native();
    // In the user's cache home, not the process's: that one is the web processes' (run.cpp).
    if (const auto user_cache = base::user_cache_home()) {
      const auto folder = *user_cache / context.identifier;
      // Outside the data folder, so not made private with it; one that an earlier copy of the
      // program made may still be open to others.
      make_private_folder(folder);
      cache = folder.native();
    }
  }
  GRef<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                   data.empty() ? nullptr : data.c_str(), "base-cache-directory",
                   cache.empty() ? nullptr : cache.c_str(), nullptr)));
  web_context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
  sandbox_web_processes(web_context.get());
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context.get(), scheme.c_str(), serve,
                                         const_cast<config::AppContext*>(&context), nullptr);
  auto* security = webkit_web_context_get_security_manager(web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return web_context.get();
}

}  // namespace zopiru::shell
