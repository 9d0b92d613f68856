/*
 * Shared pieces of the routes: replies (a JSON body, an empty 204, an error object led by "error",
 * a 429 with Retry-After, a 500 logged with its cause) and readers of a call's JSON body, query
 * string and client address. Every store read here goes through checked, so a store failure
 * becomes a 500 before any other answer. target, require_password and code_matches each return
 * either their value or the Reply the route should send at once, for the caller to return as it
 * is.
 */
#include "call.h"

#include "routes.h"
#include "zopiru/server/json_input.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/log.h"
#include "zopiru/server/rules.h"
#include "zopiru/server/totp.h"
#include "zopiru/base/utf8.h"

namespace zopiru::server::app {
namespace call_detail {

// One hexadecimal digit's value, in either case; -1 tells form_decode to keep the '%' as text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A form's component: "+" is a space, %XX a byte (a bad sequence stays as it is).
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      // Reached only when both digits exist, so a trailing "%4" is copied unchanged; decoding is
      // one pass, so "%2B" gives 2 * 16 + 11 = 43, a '+' that is not then turned into a space.
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace call_detail

// Walks the text one code point at a time, copying each one's original bytes and dropping those
// is_blank accepts: "123 456" gives "123456".
std::string clean_code(const nlohmann::json* code) {
  if (code == nullptr || !code->is_string()) return {};
  const auto& text = code->get_ref<const std::string&>();
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    auto c = base::next_code_point(text, i);
    // A byte that starts no valid code point is stepped over alone and still copied, so bad bytes
    // pass through one at a time.
    if (!c) i = start + 1;
    if (c && is_blank(*c)) continue;
    out.append(text, start, i - start);
  }
  return out;
}

Reply json_reply(int status, nlohmann::ordered_json body) {
  Reply reply;
  reply.status = status;
  reply.json = std::move(body);
  return reply;
}

Reply no_content() {
  return Reply{};
}

Reply error_reply(int status, const std::string& text, const nlohmann::ordered_json& extra) {
  nlohmann::ordered_json body;
  body["error"] = text;
  // ordered_json keeps "error" first; an extra key named "error" replaces the text in place.
  for (const auto& [key, value] : extra.items()) body[key] = value;
  return json_reply(status, std::move(body));
}

base::Unexpected<Reply> too_many(std::chrono::milliseconds wait, const std::string& what) {
  log_line("rate limit: " + what);
  Reply reply = error_reply(429, "Trop de tentatives : réessaie dans quelques minutes.");
  // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 1000 ms gives 1.
  const auto seconds = (wait.count() + 999) / 1000;
  // A wait of zero or less still advertises 1 second, never 0.
  reply.headers.push_back({"Retry-After", std::to_string(seconds > 0 ? seconds : 1)});
  return base::unexpected(std::move(reply));
}

Reply internal(const std::string& what, const std::string& message) {
  // The message reaches only the log; the client sees the generic text.
  log_line("internal error: " + what + ": " + message);
  return error_reply(500, "Erreur interne du serveur.");
}

base::Expected<nlohmann::json, Reply> Call::json() const {
  JsonProblem problem{};
  auto value = read_json_object(request.body, true, &problem);
  if (value) return std::move(*value);
  // Two texts: a body that parsed but is not an object, and one that did not parse at all.
  if (problem == JsonProblem::not_object) {
    return base::unexpected(error_reply(400, "Requête invalide : objet JSON attendu."));
  }
  return base::unexpected(error_reply(400, "Requête invalide : JSON attendu."));
}

// Scans the '&'-separated pairs in order and returns the first whose decoded key matches: in
// "a=1&&b=x+y", "a" is skipped, the empty pair ignored, and "b" gives "x y".
std::optional<std::string> Call::query_value(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const auto key = call_detail::form_decode(pair.substr(0, equals));
    // Keys are compared after decoding, so "%62=1" answers a lookup of "b".
    if (key != name) continue;
    // A key with no '=' is present with an empty value, unlike an absent key, which gives nullopt.
    return equals == std::string_view::npos ? std::string{}
                                            : call_detail::form_decode(pair.substr(equals + 1));
  }
  return std::nullopt;
}

std::string Call::address() const {
  return address_key(request.head.peer);
}

std::string descriptor(const Avatar& avatar) {
  switch (avatar.kind) {
    case Avatar::Kind::preset:
      return "preset:" + avatar.id;
    case Avatar::Kind::image:
      return "img:" + avatar.id;
    case Avatar::Kind::none:
      break;
  }
  // Reached for Kind::none, and for any value outside the three cases.
  return "";
}

nlohmann::ordered_json profile_record(const Profile& profile) {
  nlohmann::ordered_json record;
  record["username"] = profile.username;
  record["display_name"] = profile.display_name;
  record["personal_message"] = profile.personal_message;
  record["avatar"] = descriptor(profile.avatar);
  return record;
}

std::string text_or_empty(const nlohmann::json& body, const char* name) {
  const std::string* value = string_field(body, name);
  return value == nullptr ? std::string{} : *value;
}

base::Expected<User, Reply> target(Call& c, const std::optional<std::string>& name) {
  // A name that is absent or fails is_username never reaches the store, and gets the same 404 as
  // an unknown account.
  if (name && is_username(*name)) {
    ZOPIRU_TRY_ASSIGN(auto user, checked(c.app.store.user(*name), "reading an account"));
    if (user) return std::move(*user);
  }
  return base::unexpected(error_reply(404, "Identifiant inconnu."));
}

base::Expected<void, Reply> require_password(Call& c, const nlohmann::json& body) {
  const std::string* password = string_field(body, "password");
  ZOPIRU_TRY_ASSIGN(auto user, checked(c.app.store.user(c.user), "reading an account"));
  bool ok = false;
  // When string_field finds no password, no hash is computed and the answer is 403.
  if (password != nullptr) {
    // With no account for the session, verify_nothing is given the configured cost in place of a
    // stored hash.
    ok = user ? verify_secret(*password, user->password_hash)
              : verify_nothing(*password, c.app.cost);
  }
  if (ok) {
    // The account may have gone while the hash was computed.
    ZOPIRU_TRY_ASSIGN(auto still, checked(c.app.store.user(c.user), "reading an account"));
    ok = still.has_value();
  }
  if (!ok) return fail(403, "Mot de passe incorrect.");
  return {};
}

base::Expected<bool, Reply> code_matches(Call& c, const std::string& name, const Totp& totp,
                                         const nlohmann::json* code) {
  const int64_t now = c.app.clock();
  // Checked before any matching: while paused_until is ahead of now, even a right code gets 429.
  if (totp.paused_until > now) {
    log_line("rate limit: two-factor codes for " + name + " from " + c.request.head.peer);
    return fail(429, "Trop de codes faux : réessaie dans quelques minutes.");
  }
  const auto step = totp::match_step(totp.key, clean_code(code), now, totp.used_step);
  // record_code takes the pause as a plain millisecond count.
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(limits::kCodePause);
  // The store records the step found, with the try limit and the pause, and its boolean is the
  // answer; a store failure answers 500.
  return checked(c.app.store.record_code(name, step, now, limits::kCodeTries, pause.count()),
                 "recording a code");
}

}  // namespace zopiru::server::app
