// The application's own origin: the pages of the asset table are served under the custom
// scheme `zopiru` with the host `localhost` (zopiru://localhost/index.html). The plain-http form
// with the host `zopiru.localhost` is recognised as the same origin, so a page address written
// either way is treated alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zopiru::shell {

inline constexpr std::string_view kAppScheme = "zopiru";
inline constexpr std::string_view kAppSchemeHost = "localhost";
inline constexpr std::string_view kAppHttpHost = "zopiru.localhost";

// The address of an application page ("index.html" → "zopiru://localhost/index.html").
std::string app_page_url(std::string_view page);

struct UrlParts {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased, without user information, port or brackets
  std::string path;    // as written, without query and fragment
};

// Splits an absolute URL; nullopt when it has no scheme. A URL without an authority
// ("about:blank", "data:...") has an empty host.
std::optional<UrlParts> split_url(std::string_view url);

// The path of `url` when it belongs to the application's own origin (the port is not looked
// at), else nullopt.
std::optional<std::string> app_origin_path(std::string_view url);

// Whether `url` is one that the shell itself serves: the custom-scheme form only, since an
// http address goes to the network, whatever its host says.
bool is_served_app_url(std::string_view url);

// The type an asset at `path` is served with: a script file as a script, so that a view sent to
// it shows text and never renders it as a page of the application's origin; anything else as a
// page.
std::string_view app_content_type(std::string_view path);

}  // namespace zopiru::shell
