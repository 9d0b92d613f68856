/*
 * Turns the history sub-commands' JSON arguments into calls of the history operations and shapes
 * their answers. Every handler requires the open store first. With no store, each answers
 * "chiffrement non initialisé" before any argument is looked at.
 */
#include "history_commands.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "args.h"
#include "history.h"

namespace zopiru::e2e {
namespace {

// Accepts only a JSON integer above zero, and clamps unsigned values past the int64 range to its
// maximum (18446744073709551615 becomes 9223372036854775807). Zero, negatives, floats, other types
// and absence all give nullopt, which callers read as not given.
std::optional<int64_t> positive_arg(const Json& args, std::string_view key) {
  const Json* v = arg_value(args, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    if (n == 0) return std::nullopt;
    return static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max()));
  }
  if (v->is_number_integer() && v->get<int64_t>() > 0) return v->get<int64_t>();
  return std::nullopt;
}

}  // namespace

Result<Json> run_history_list(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY_ASSIGN(auto peer, arg_str(args, "peer"));
  // An absent or non-positive "before" means no bound, so the newest entries come first.
  const std::optional<int64_t> before = positive_arg(args, "before");
  // Examples: a limit of 0 or -5 falls back to 200, and 5000 is cut to 1000.
  const int64_t limit =
      std::min(positive_arg(args, "limit").value_or(kHistoryPageDefault), kHistoryPageMax);
  return history_list(*store, peer, before, limit);
}

Result<Json> run_history_clear(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY_ASSIGN(auto peer, arg_str(args, "peer"));
  ZOPIRU_TRY(history_clear(*store, peer));
  return Json();
}

Result<Json> run_history_clear_all(E2eState& state, const Json&) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY(history_clear_all(*store));
  return Json();
}

Result<Json> run_history_keep(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  const Json* keep = arg_value(args, "keep");
  // A missing key and a non-boolean value get the same missing-parameter text.
  if (keep == nullptr || !keep->is_boolean()) return fail("paramètre manquant : keep");
  ZOPIRU_TRY(history_set_keep(*store, keep->get<bool>()));
  return Json();
}

Result<Json> run_history_state(E2eState& state, const Json&) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY_ASSIGN(HistoryState kept, history_state(*store));
  Json result = Json::object();
  result["keep"] = kept.keep;
  // "last" is 0 before the first entry is ever kept.
  result["last"] = kept.last;
  return result;
}

Result<Json> run_history_undelivered(E2eState& state, const Json& args) {
  ZOPIRU_TRY_ASSIGN(E2eStore* store, require_store(state));
  ZOPIRU_TRY_ASSIGN(auto peer, arg_str(args, "peer"));
  const std::optional<int64_t> id = positive_arg(args, "id");
  // An id of zero, a negative or a non-integer reads as missing. Since the id is checked before
  // "text", a request lacking both answers about the id.
  if (!id) return fail("paramètre manquant : id");
  ZOPIRU_TRY_ASSIGN(auto text, arg_str(args, "text"));
  ZOPIRU_TRY(history_undelivered(*store, peer, *id, text));
  return Json();
}

}  // namespace zopiru::e2e
