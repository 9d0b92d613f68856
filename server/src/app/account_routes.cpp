// Accounts and sessions: sign-up with a recovery phrase, sign-in (with a two-factor code once
// it is on), recovery, two-factor set-up and removal, sign-out of one or of every session, and
// deletion of the account.
#include <algorithm>
#include <chrono>
#include <utility>

#include "routes.h"
#include "zopiru/server/json_input.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/log.h"
#include "zopiru/server/qr.h"
#include "zopiru/server/rules.h"
#include "zopiru/server/totp.h"

namespace zopiru::server::app {
namespace account_detail {

// Names the issuer in the otpauth URI that `two_factor_setup` draws as a QR code.
constexpr const char* kIssuer = "Zopiru";
// One message for an unknown name and a wrong password alike, so the answer does not tell which
// was wrong.
const std::string kBadLogin = "Identifiant ou mot de passe incorrect.";
const std::string kBadCode = "Code de double authentification incorrect.";
const std::string kBadRecovery = "Identifiant ou phrase de récupération incorrect.";
const std::string kAlreadyOn = "La double authentification est déjà activée.";

// The name as it may go in a log line: a typed identifier that is not one (a password typed in
// the wrong field, say) is not written.
std::string loggable(const std::string& name) {
  // `is_username` decides: anything that is not a valid identifier is replaced whole, so a
  // password typed into the name field never reaches the log.
  return is_username(name) ? name : "(an invalid identifier)";
}

// Whether the account's rule or the address's refuses: the longer wait of the two, and what
// the log says of it ("for NAME", "from ADDRESS", or both).
std::optional<std::pair<std::chrono::milliseconds, std::string>> refused(
    RateLimiter& per_account, const std::string& name, RateLimiter& per_address,
    const std::string& address) {
  const auto account_wait = per_account.refused(name);
  const auto address_wait = per_address.refused(address);
  if (!account_wait && !address_wait) return std::nullopt;
  std::string what;
  if (account_wait) what = "for " + loggable(name);
  if (address_wait) what += std::string(what.empty() ? "" : " ") + "from " + address;
  return std::make_pair(std::max(account_wait.value_or(std::chrono::milliseconds(0)),
                                 address_wait.value_or(std::chrono::milliseconds(0))),
                        what);
}

// A name that is not a valid identifier skips the store and reads as no account, so the callers
// treat it like an unknown name.
base::Expected<std::optional<User>, Reply> account(Call& c, const std::string& name) {
  if (!is_username(name)) return std::optional<User>{};
  return checked(c.app.store.user(name), "reading an account");
}


Outcome sign_up(Call& c) {
  // The checks run from cheapest to dearest: the fields first, then reserved and taken names, then
  // the per-address allowance, and only then the two hashes.
  ZOPIRU_TRY_ASSIGN(auto body, c.json());
  const std::string username = normalize_username(text_or_empty(body, "username"));
  const std::string phrase = normalize_phrase(text_or_empty(body, "recovery_phrase"));
  const std::string* password = string_field(body, "password");
  const nlohmann::json* shown = field(body, "display_name");
  static const std::string kNone;
  // An absent or null display name becomes the empty string; any other value goes through
  // `string_field` and is judged by `text_problem` below.
  const std::string* display_name =
      shown == nullptr || shown->is_null() ? &kNone : string_field(body, "display_name");
  auto problem = username_problem(username);
  if (!problem) problem = password_problem(password);
  if (!problem) problem = phrase_problem(phrase);
  if (!problem) problem = text_problem(display_name, "Pseudo");
  if (problem) return fail(400, *problem);
  if (is_reserved(username)) return fail(409, "Identifiant réservé, essaie autre chose.");
  const std::string taken = "Cet identifiant est déjà pris.";
  ZOPIRU_TRY_ASSIGN(auto existing, account_detail::account(c, username));
  if (existing) return fail(409, taken);
  // Each sign-up costs two hashes: counted whole, per address.
  if (auto wait = c.app.sign_ups_per_address.take(c.address())) {
    return too_many(*wait, "sign-ups from " + c.address());
  }
  auto password_hash = hash_secret(*password, c.app.cost);
  auto recovery_hash = hash_secret(phrase, c.app.cost);
  if (!password_hash || !recovery_hash) {
    // Both secrets are hashed before either is checked; when both fail, the password's error is
    // the one reported.
    return base::unexpected(internal("hashing a secret", !password_hash ? password_hash.error()
                                                                        : recovery_hash.error()));
  }
  User user;
  user.profile.username = username;
  user.profile.display_name = *display_name;
  user.password_hash = std::move(*password_hash);
  user.recovery_hash = std::move(*recovery_hash);
  user.created = c.app.clock();
  // Another sign-up may have taken the name while the secrets were hashed.
  ZOPIRU_TRY_ASSIGN(bool added, checked(c.app.store.add_user(user), "adding an account"));
  // `add_user` returning false is the race the comment above describes: same 409 as a name found
  // taken.
  if (!added) return fail(409, taken);
  nlohmann::ordered_json answer;
  answer["username"] = username;
  return json_reply(201, std::move(answer));
}

Outcome sign_in(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto body, c.json());
  const std::string username = normalize_username(text_or_empty(body, "username"));
  const std::string address = c.address();
  // The limiters are checked before the password is even read, so a refused caller costs no hash.
  if (auto refused = account_detail::refused(c.app.sign_in_failures_per_account, username,
                                              c.app.sign_in_failures_per_address, address)) {
    return too_many(refused->first, "sign-in failures " + refused->second);
  }
  const std::string* password = string_field(body, "password");
  ZOPIRU_TRY_ASSIGN(auto user, account_detail::account(c, username));
  bool ok = false;
  if (password != nullptr) {
    // An unknown or invalid name still costs a verification at the app's cost through
    // `verify_nothing`. A missing password fails without one; both end in the same 401 as a wrong
    // password.
    ok = user ? verify_secret(*password, user->password_hash)
              : verify_nothing(*password, c.app.cost);
  }
  if (ok) {
    // Read again: the account may have gone, or its two-factor state changed, meanwhile.
    ZOPIRU_TRY_ASSIGN(user, account_detail::account(c, username));
    // Only an account still present after the second read passes; one deleted in between fails
    // like a wrong password.
    ok = user.has_value();
  }
  if (!ok) {
    // Every failure counts against both the name and the address, whether or not the name exists.
    c.app.sign_in_failures_per_account.count(username);
    c.app.sign_in_failures_per_address.count(address);
    log_line("sign-in failed for " + account_detail::loggable(username) + " from " +
             c.request.head.peer);
    return fail(401, account_detail::kBadLogin);
  }
  if (user->totp && user->totp->enabled) {
    // A missing code is not a failure: the answer's `two_factor: true` tells the client to ask for
    // one, and the limiters are not counted.
    if (clean_code(field(body, "code")).empty()) {
      nlohmann::ordered_json extra;
      extra["two_factor"] = true;
      return fail(401, "Code de double authentification requis.", extra);
    }
    ZOPIRU_TRY_ASSIGN(bool good, code_matches(c, username, *user->totp, field(body, "code")));
    if (!good) {
      // The name goes to the log unfiltered here: the account was found, so it is a valid
      // identifier.
      log_line("sign-in failed for " + username + " from " + c.request.head.peer +
               ": wrong two-factor code");
      return fail(401, account_detail::kBadCode);
    }
  }
  auto token = new_token();
  if (!token) return base::unexpected(internal("making a token", token.error()));
  const auto lifetime =
      std::chrono::duration_cast<std::chrono::milliseconds>(limits::kSessionLifetime).count();
  // Only the token's digest is stored; the token itself leaves only in this answer. The expiry is
  // the clock's value plus the session lifetime in milliseconds.
  ZOPIRU_TRY(checked(
      c.app.store.open_session(token_digest(*token), username, c.app.clock() + lifetime),
      "opening a session"));
  auto answer = profile_record(user->profile);
  answer["token"] = *token;
  return json_reply(200, std::move(answer));
}

Outcome own_profile(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto user, account_detail::account(c, c.user));
  // A session whose account has since gone gets the same 401 as an expired session.
  if (!user) return fail(401, "Session expirée ou invalide : reconnecte-toi.");
  return json_reply(200, profile_record(user->profile));
}

Outcome sign_out(Call& c) {
  // The store closes the session first, then the hub ends what is open under it, so no socket
  // outlives a session the store has already ended.
  ZOPIRU_TRY(checked(c.app.store.close_session(c.digest), "closing a session"));
  c.app.hub.end_session(c.user, c.digest);
  return no_content();
}

Outcome sign_out_everywhere(Call& c) {
  ZOPIRU_TRY(checked(c.app.store.close_sessions(c.user), "closing sessions"));
  c.app.hub.sign_out(c.user, &c.digest);
  return no_content();
}

// A recovery also turns two-factor authentication off: the phrase is the way back in for
// someone who lost the telephone as well as the password. Every session is closed.
Outcome recover_account(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto body, c.json());
  const std::string username = normalize_username(text_or_empty(body, "username"));
  const std::string* new_password = string_field(body, "new_password");
  // A malformed new password is refused before the limiters and the phrase are looked at, so it
  // costs no hash and counts as no failure.
  if (auto problem = password_problem(new_password)) return fail(400, *problem);
  const std::string address = c.address();
  if (auto refused = account_detail::refused(c.app.recovery_failures_per_account, username,
                                              c.app.recovery_failures_per_address, address)) {
    return too_many(refused->first, "recovery failures " + refused->second);
  }
  ZOPIRU_TRY_ASSIGN(auto user, account_detail::account(c, username));
  const std::string phrase = normalize_phrase(text_or_empty(body, "recovery_phrase"));
  // Same timing rule as sign-in: an unknown name spends `verify_nothing` on the phrase. A failure
  // answers 403, not 401.
  bool ok = user ? verify_secret(phrase, user->recovery_hash) : verify_nothing(phrase, c.app.cost);
  if (ok) {
    ZOPIRU_TRY_ASSIGN(auto still, account_detail::account(c, username));
    ok = still.has_value();
  }
  if (!ok) {
    c.app.recovery_failures_per_account.count(username);
    c.app.recovery_failures_per_address.count(address);
    log_line("recovery failed for " + account_detail::loggable(username) + " from " +
             c.request.head.peer);
    return fail(403, account_detail::kBadRecovery);
  }
  auto hash = hash_secret(*new_password, c.app.cost);
  if (!hash) return base::unexpected(internal("hashing a secret", hash.error()));
  ZOPIRU_TRY(checked(c.app.store.recover(username, *hash), "recovering an account"));
  // `nullptr`: no session of this user is spared, since the caller has none.
  c.app.hub.sign_out(username, nullptr);
  return no_content();
}

Outcome two_factor_state(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto user, account_detail::account(c, c.user));
  nlohmann::ordered_json answer;
  // An account missing, never set up, or with a key still pending all read as false.
  answer["enabled"] = user && user->totp && user->totp->enabled;
  return json_reply(200, std::move(answer));
}

// The key waits, not yet in force, until a code made from it is confirmed.
Outcome two_factor_setup(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto body, c.json());
  ZOPIRU_TRY(require_password(c, body));
  ZOPIRU_TRY_ASSIGN(auto user, account_detail::account(c, c.user));
  // A pending, unconfirmed key is not a refusal: it is replaced by the new one, and a code from
  // the old key no longer confirms.
  if (user && user->totp && user->totp->enabled) return fail(409, account_detail::kAlreadyOn);
  auto key = totp::new_key();
  if (!key) return base::unexpected(internal("making a key", key.error()));
  auto svg = qr_svg(totp::otpauth_uri(account_detail::kIssuer, c.user, *key));
  // `qr_svg` gives nothing when the URI is too long for a code; the caller gets an internal error.
  if (!svg) return base::unexpected(internal("drawing a QR code", "too long"));
  Totp waiting;
  waiting.key = *key;
  // `waiting` is stored with `enabled` left as its default; only `two_factor_confirm` turns it on.
  ZOPIRU_TRY(checked(c.app.store.set_totp(c.user, waiting), "setting two-factor up"));
  nlohmann::ordered_json answer;
  answer["secret"] = *key;
  answer["qr_svg"] = *svg;
  return json_reply(200, std::move(answer));
}

Outcome two_factor_confirm(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto body, c.json());
  ZOPIRU_TRY_ASSIGN(auto user, account_detail::account(c, c.user));
  if (!user || !user->totp) {
    return fail(409, "Aucune activation en cours : recommence depuis le début.");
  }
  if (user->totp->enabled) return fail(409, account_detail::kAlreadyOn);
  ZOPIRU_TRY_ASSIGN(bool good, code_matches(c, c.user, *user->totp, field(body, "code")));
  // A wrong code answers 400, where disabling and deletion answer 403: here no secret guards
  // anything yet.
  if (!good) return fail(400, account_detail::kBadCode);
  ZOPIRU_TRY(checked(c.app.store.enable_totp(c.user), "turning two-factor on"));
  return no_content();
}

Outcome two_factor_disable(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto body, c.json());
  ZOPIRU_TRY_ASSIGN(auto user, account_detail::account(c, c.user));
  // The state is checked before the password, so the common refusal costs no hash.
  if (!user || !user->totp || !user->totp->enabled) {
    return fail(409, "La double authentification n'est pas activée.");
  }
  ZOPIRU_TRY(require_password(c, body));
  ZOPIRU_TRY_ASSIGN(bool good, code_matches(c, c.user, *user->totp, field(body, "code")));
  if (!good) return fail(403, account_detail::kBadCode);
  // Storing nullopt drops the key entirely; a later set-up starts from a new key.
  ZOPIRU_TRY(checked(c.app.store.set_totp(c.user, std::nullopt), "turning two-factor off"));
  return no_content();
}

// Everything of the account goes; its name stays taken so nobody can pass for it later.
Outcome delete_account(Call& c) {
  ZOPIRU_TRY_ASSIGN(auto body, c.json());
  ZOPIRU_TRY(require_password(c, body));
  ZOPIRU_TRY_ASSIGN(auto user, account_detail::account(c, c.user));
  if (!user) return fail(401, "Session expirée ou invalide : reconnecte-toi.");
  if (user->totp && user->totp->enabled) {
    ZOPIRU_TRY_ASSIGN(bool good, code_matches(c, c.user, *user->totp, field(body, "code")));
    if (!good) return fail(403, account_detail::kBadCode);
  }
  // The hub signs the user out before the store deletes, so open sockets are closed before the
  // account's data goes.
  c.app.hub.sign_out(c.user, &c.digest);
  ZOPIRU_TRY_ASSIGN(auto linked, checked(c.app.store.delete_user(c.user), "deleting an account"));
  nlohmann::ordered_json removed;
  removed["type"] = "contact_removed";
  removed["user"] = c.user;
  const std::string frame = json_text(removed);
  // The frame is built once and pushed to each name the store reports as linked to the deleted
  // account.
  for (const auto& name : linked) c.app.hub.push(name, frame);
  return no_content();
}

}  // namespace account_detail

// Each row is the method, the path, who may call (`open` or a `session`), the body kind, the
// threads it runs on, and the handler. `hashing` marks the handlers that hash or verify a secret,
// directly or through `require_password`; the others only touch the store.
std::vector<Route> account_routes() {
  using namespace account_detail;
  constexpr auto open = Access::open;
  constexpr auto session = Access::session;
  constexpr auto json = Body::json;
  constexpr auto store = Runs::store;
  constexpr auto hashing = Runs::hashing;
  return {
      {"POST", "/api/register", open, json, hashing, sign_up},
      {"POST", "/api/login", open, json, hashing, sign_in},
      {"GET", "/api/me", session, json, store, own_profile},
      {"POST", "/api/logout", session, json, store, sign_out},
      {"POST", "/api/logout_all", session, json, store, sign_out_everywhere},
      {"POST", "/api/recover", open, json, hashing, recover_account},
      {"GET", "/api/2fa", session, json, store, two_factor_state},
      {"POST", "/api/2fa/setup", session, json, hashing, two_factor_setup},
      {"POST", "/api/2fa/confirm", session, json, store, two_factor_confirm},
      {"POST", "/api/2fa/disable", session, json, hashing, two_factor_disable},
      {"DELETE", "/api/me", session, json, hashing, delete_account},
  };
}

}  // namespace zopiru::server::app
