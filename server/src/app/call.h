// One REST call as a route sees it, and what a route answers. A route is a plain function
// `Outcome(Call&)`, run on a worker (never on a network thread): it may wait on the store or on
// a password hash. It answers a `Reply`, or fails with one (an error text in French).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zopiru/base/expected.h"
#include "zopiru/server/clock.h"
#include "zopiru/server/hub.h"
#include "zopiru/server/rate_limit.h"
#include "zopiru/server/secrets.h"
#include "zopiru/server/store.h"
#include "zopiru/server/transport.h"

namespace zopiru::server::app {

struct Reply {
  int status = 204;
  std::optional<nlohmann::ordered_json> json;  // the body, when JSON
  std::string bytes;                           // the body otherwise (a picture)
  std::vector<Header> headers;                 // beyond those every answer has
};

using Outcome = base::Expected<Reply, Reply>;

Reply json_reply(int status, nlohmann::ordered_json body);
Reply no_content();
// {"error": text, ...extra}.
Reply error_reply(int status, const std::string& text,
                  const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
inline base::Unexpected<Reply> fail(int status, const std::string& text,
                                    const nlohmann::ordered_json& extra =
                                        nlohmann::ordered_json::object()) {
  return base::unexpected(error_reply(status, text, extra));
}
// 429 with Retry-After (whole seconds, rounded up), and a log line naming the rule and its key.
base::Unexpected<Reply> too_many(std::chrono::milliseconds wait, const std::string& what);

// A store's failure: logged, answered 500 without its details.
Reply internal(const std::string& what, const std::string& message);
template <class T>
base::Expected<T, Reply> checked(StoreResult<T>&& result, const char* what) {
  if (!result) return base::unexpected(internal(what, result.error().message));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// What every route may use. Rate limits are per instance; their keys are account names and
// client addresses (address_key).
struct Services {
  Store& store;
  Hub& hub;
  Clock clock;
  ScryptCost cost;
  RateLimiter sign_in_failures_per_account;
  RateLimiter sign_in_failures_per_address;
  RateLimiter sign_ups_per_address;
  RateLimiter recovery_failures_per_account;
  RateLimiter recovery_failures_per_address;
};

struct Call {
  Services& app;
  const Request& request;
  // Path parameters, decoded (nullopt for one that does not decode: no account has it).
  std::vector<std::optional<std::string>> params;
  std::string query;
  // The session's account and the digest of its token, for the routes that need a session.
  std::string user;
  std::string digest;

  // The body as a JSON object (an empty body as an empty one), or the 400 answer.
  base::Expected<nlohmann::json, Reply> json() const;
  // The first value of a query parameter, decoded as forms are.
  std::optional<std::string> query_value(std::string_view name) const;
  // The client's address as the rate limits count it.
  std::string address() const;
};

// ---- what several routes read and answer

// {username, display_name, personal_message, avatar} with the picture's descriptor.
nlohmann::ordered_json profile_record(const Profile& profile);
std::string descriptor(const Avatar& avatar);

// A text field as the page sends it: absent or not a text reads as "".
std::string text_or_empty(const nlohmann::json& body, const char* name);

// The account a path or a body names; 404 "Identifiant inconnu." when there is none.
base::Expected<User, Reply> target(Call& c, const std::optional<std::string>& name);

// Checks `password` against the session's account, costing the same time whatever happens;
// 403 "Mot de passe incorrect." when it does not match.
base::Expected<void, Reply> require_password(Call& c, const nlohmann::json& body);

// A typed code without its white space ("123 456"); "" when it is not a text.
std::string clean_code(const nlohmann::json* code);

// Checks a two-factor code and records its outcome: 429 while codes are paused, with a log line
// naming the account and the address. True when the code is accepted (it then is spent).
base::Expected<bool, Reply> code_matches(Call& c, const std::string& name, const Totp& totp,
                                         const nlohmann::json* code);

}  // namespace zopiru::server::app
