// Every REST route: its method and path, whether it needs a session, what body it reads, where
// it runs, and its handler. The table's order is the order of the methods a 405 lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call.h"

namespace zopiru::server::app {

enum class Access { open, session };
enum class Body {
  json,     // a JSON object, within limits::kJsonMax
  picture,  // raw bytes, within limits::kAvatarMax
};
// Routes that hash a password or a phrase run on the hashing pool, whose threads bound how many
// hashes (16 MiB each) run at once; the others on the store's.
enum class Runs { store, hashing };

struct Route {
  std::string_view method;
  std::string_view path;  // segments, ":user" for a parameter
  Access access;
  Body body;
  Runs runs;
  Outcome (*handler)(Call&);
};

std::vector<Route> account_routes();
std::vector<Route> profile_routes();
std::vector<Route> contact_routes();
std::vector<Route> key_package_routes();
std::vector<Route> health_routes();

// All of them, in order.
const std::vector<Route>& routes();

struct Match {
  const Route* route;
  std::vector<std::optional<std::string>> params;
};
// The routes whose path matches, in order.
std::vector<Match> matching(std::string_view path);

// ---- the request's target

struct Target {
  std::string path;   // dot segments resolved, "\" read as "/"
  std::string query;  // after "?", without the fragment
};
Target parse_target(std::string_view target);
// decodeURIComponent: %XX sequences (which must make UTF-8); nullopt otherwise.
std::optional<std::string> decode_component(std::string_view text);

}  // namespace zopiru::server::app
