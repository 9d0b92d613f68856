/*
 * Maps a sub-command's name to its handler and runs it against the shared E2eState. `dispatch`
 * looks the name up in a fixed table. Each run_* handler reads its arguments through the args
 * helpers and requires the open store where it needs one. It then calls the engine operation and
 * shapes the answer as JSON, with null JSON when the operation answers nothing. `handle` wraps
 * `dispatch` and turns any E2eError into the text the caller shows. Inside each handler, the order
 * of its checks decides which failure answers when several things are wrong.
 */
#include "dispatch.h"

#include <array>

#include "args.h"
#include "history_commands.h"
#include "identity.h"
#include "key_packages.h"
#include "messaging.h"
#include "notes.h"
#include "peers.h"
#include "receive_commands.h"
#include "rotate.h"
#include "sessions.h"
#include "store.h"
#include "text.h"
#include "zopiru/base/base64.h"

namespace zopiru::e2e {
namespace {

// A JSON non-negative integer as it is; anything else means 30.
uint64_t count_arg(const Json& args) {
  // No upper bound is applied here. Zero passes as 0, while a negative number, a float, a string
  // or a missing key all give 30.
  const Json* v = arg_value(args, "count");
  if (v != nullptr && v->is_number_unsigned()) return v->get<uint64_t>();
  if (v != nullptr && v->is_number_integer() && v->get<int64_t>() >= 0) {
    return static_cast<uint64_t>(v->get<int64_t>());
  }
  return 30;
}

Json base64_list(const std::vector<base::Bytes>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(base::to_base64(item));
  return out;
}

// The new store is opened and its fingerprint computed before the current store is touched. A
// failing open therefore returns early and leaves any previously open store in place.
Result<Json> run_open(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(auto username, arg_str(args, "username"));
  ZOPIRU_TRY_ASSIGN(auto store, open(state.data_dir, username));
  Json result = Json::object();
  result["fingerprint"] = compute_fingerprint(store->signer.public_key);
  result["fresh"] = store->fresh;
  state.store.reset();  // the previous store goes before the new one takes its place
  state.store = std::move(store);
  return result;
}

// Answers null JSON whether or not a store was open.
Result<Json> run_close(E2eState& state, const Json&) {
  close(state);
  return Json();
}

Result<Json> run_wipe(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(auto username, arg_str(args, "username"));
  ZOPIRU_TRY(wipe(state, username));
  return Json();
}

Result<Json> run_key_packages(E2eState& state, const Json& args) {
  const uint64_t count = count_arg(args);
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  const Json* flag = arg_value(args, "last_resort");
  // Only the JSON literal true turns it on; "true", 1 or a missing key all count as false.
  const bool last_resort = flag != nullptr && flag->is_boolean() && flag->get<bool>();
  ZOPIRU_TRY_ASSIGN(KeyPackages made, key_packages(*store, count, last_resort));
  Json result = Json::object();
  result["key_packages"] = base64_list(made.key_packages);
  // Null when `key_packages` made no last-resort package.
  result["last_resort"] = made.last_resort ? Json(base::to_base64(*made.last_resort)) : Json();
  return result;
}

Result<Json> run_has_session(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY_ASSIGN(auto peer, arg_str(args, "peer"));
  ZOPIRU_TRY_ASSIGN(bool found, has_session(*store, peer));
  return Json(found);
}

Result<Json> run_start(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY_ASSIGN(auto peer, arg_str(args, "peer"));
  ZOPIRU_TRY_ASSIGN(auto key_package_text, arg_str(args, "key_package"));
  // A key package that is not canonical base64 fails here, before `start` is called.
  ZOPIRU_TRY_ASSIGN(base::Bytes key_package, arg_base64(key_package_text));
  ZOPIRU_TRY_ASSIGN(Started started, start(*store, peer, key_package));
  Json result = Json::object();
  result["key_changed"] = started.key_changed;
  result["welcome"] = base::to_base64(started.welcome);
  return result;
}

Result<Json> run_encrypt(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY_ASSIGN(auto peer, arg_str(args, "peer"));
  ZOPIRU_TRY_ASSIGN(auto plaintext, arg_str(args, "plaintext"));
  ZOPIRU_TRY_ASSIGN(Sealed sealed, encrypt(*store, peer, plaintext));
  Json result = Json::object();
  result["data"] = base::to_base64(sealed.data);
  result["kept"] = sealed.kept ? Json(*sealed.kept) : Json();
  return result;
}

Result<Json> run_reset(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY_ASSIGN(auto peer, arg_str(args, "peer"));
  ZOPIRU_TRY(reset(*store, peer));
  return Json();
}

Result<Json> run_reset_group(E2eState& state, const Json& args) {
  // The group is read and checked before the store is required. A malformed group such as "abc"
  // (odd digit count) answers "groupe invalide" even when no store is open, and the peer is read
  // only after the store.
  ZOPIRU_TRY_ASSIGN(auto group_text, arg_str(args, "group"));
  ZOPIRU_TRY_ASSIGN(base::Bytes group_id, arg_group_id(group_text));
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY_ASSIGN(auto peer, arg_str(args, "peer"));
  ZOPIRU_TRY(reset_group(*store, peer, group_id));
  return Json();
}

// The fingerprint is computed after `rotate` returns, so it comes from whatever signer the store
// holds once rotation is done.
Result<Json> run_rotate(E2eState& state, const Json&) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY_ASSIGN(std::vector<std::string> peers, rotate(*store));
  Json result = Json::object();
  result["fingerprint"] = compute_fingerprint(store->signer.public_key);
  result["peers"] = peers;
  return result;
}

// Unlike most handlers, "peer" is checked before the store, so a missing peer answers first even
// with no store open.
Result<Json> run_fingerprints(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(auto peer, arg_str(args, "peer"));
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  std::string mine = compute_fingerprint(store->signer.public_key);
  ZOPIRU_TRY_ASSIGN(std::optional<std::string> theirs, peer_fingerprint(*store, peer));
  Json result = Json::object();
  result["mine"] = std::move(mine);
  // Null when `peer_fingerprint` finds no fingerprint for that peer.
  result["peer"] = theirs ? Json(std::move(*theirs)) : Json();
  return result;
}

Result<Json> run_notes_add(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY_ASSIGN(auto text, arg_str(args, "text"));
  // The static null stands in when "font" is absent, so `notes_add` always gets a reference. A
  // present font is passed whatever its JSON type.
  static const Json kNoFont;
  const Json* font = arg_value(args, "font");
  ZOPIRU_TRY_ASSIGN(NoteAdded added, notes_add(*store, text, font ? *font : kNoFont));
  Json result = Json::object();
  result["at"] = added.at;
  result["id"] = added.id;
  return result;
}

// The notes' JSON from `notes_list` is answered as it is, with no reshaping.
Result<Json> run_notes_list(E2eState& state, const Json&) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  return notes_list(*store);
}

Result<Json> run_notes_clear(E2eState& state, const Json&) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY(notes_clear(*store));
  return Json();
}

struct SubCommand {
  std::string_view name;
  Result<Json> (*run)(E2eState&, const Json&);
};

// Order matters only for lookup speed, since names are distinct. Adding a sub-command means
// raising the size too, because surplus initializers do not compile.
constexpr std::array<SubCommand, 22> kSubCommands{{
    {"open", run_open},
    {"close", run_close},
    {"wipe", run_wipe},
    {"key_packages", run_key_packages},
    {"has_session", run_has_session},
    {"start", run_start},
    {"encrypt", run_encrypt},
    {"receive", run_receive},
    {"receive_batch", run_receive_batch},
    {"reset", run_reset},
    {"reset_group", run_reset_group},
    {"rotate", run_rotate},
    {"fingerprints", run_fingerprints},
    {"notes_add", run_notes_add},
    {"notes_list", run_notes_list},
    {"notes_clear", run_notes_clear},
    {"history_list", run_history_list},
    {"history_clear", run_history_clear},
    {"history_clear_all", run_history_clear_all},
    {"history_keep", run_history_keep},
    {"history_state", run_history_state},
    {"history_undelivered", run_history_undelivered},
}};

// An unknown name is echoed so that a caller sees what it sent, but no more of it than any
// sub-command's name could need: the answer of a 50 MB name is not 50 MB. Cut where a
// character begins, so the text stays UTF-8 if the name was.
constexpr size_t kEchoedNameMaxBytes = 64;

std::string echoed_name(std::string_view name) {
  if (name.size() <= kEchoedNameMaxBytes) return std::string(name);
  // Backs off over UTF-8 continuation bytes (10xxxxxx) so the cut lands on a character's first
  // byte. Example: a 70-byte name whose two-byte character occupies bytes 63 and 64 has name[64]
  // as a continuation byte. End drops to 63, and the answer is the first 63 bytes plus "…".
  size_t end = kEchoedNameMaxBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end)) + "…";
}

// A Msg is already finished text. A Db failure is the only kind given a prefix, taken from the
// database error's own text.
std::string render(const E2eError& error) {
  if (const auto* msg = std::get_if<E2eError::Msg>(&error.value)) return msg->text;
  return "base de données locale : " + std::get<E2eError::Db>(error.value).error.to_string();
}

}  // namespace

// A linear scan with exact byte comparison: a different case or a trailing space makes the name
// unknown. The matching handler's result, success or failure, is returned unchanged.
Result<Json> dispatch(E2eState& state, std::string_view cmd, const Json& args) {
  for (const SubCommand& sub : kSubCommands) {
    if (sub.name == cmd) return sub.run(state, args);
  }
  return fail("commande inconnue : " + echoed_name(cmd));
}

// Only here does an E2eError become a string. A success value is moved out untouched.
base::Expected<Json, std::string> handle(E2eState& state, std::string_view cmd, const Json& args) {
  auto result = dispatch(state, cmd, args);
  if (!result) return base::unexpected(render(result.error()));
  return std::move(result).value();
}

}  // namespace zopiru::e2e
