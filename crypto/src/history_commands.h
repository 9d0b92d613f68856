// The history's sub-commands as the dispatcher runs them: arguments read and checked in order,
// the operation of history.h run, its result shaped.
//
//   history_list       store; `peer` string; `before` a positive JSON integer (an entry id),
//                      anything else meaning from the newest; `limit` a positive JSON integer,
//                      at most 1,000, anything else meaning 200 → array of entries, newest first
//   history_clear      store; `peer` string → null
//   history_clear_all  store → null
//   history_keep       store; `keep` JSON boolean ("paramètre manquant : keep") → null
//   history_state      store → object {keep (boolean), last (newest id given, 0 for none)}
//   history_undelivered  store; `peer` string; `id` a positive JSON integer ("paramètre
//                      manquant : id"); `text` string, 1 to 512 bytes ("texte vide ou trop
//                      long") → null
#pragma once

#include "error.h"
#include "zopiru/e2e.h"

namespace zopiru::e2e {

Result<Json> run_history_list(E2eState& state, const Json& args);
Result<Json> run_history_clear(E2eState& state, const Json& args);
Result<Json> run_history_clear_all(E2eState& state, const Json& args);
Result<Json> run_history_keep(E2eState& state, const Json& args);
Result<Json> run_history_state(E2eState& state, const Json& args);
Result<Json> run_history_undelivered(E2eState& state, const Json& args);

}  // namespace zopiru::e2e
