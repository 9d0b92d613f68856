// The end-to-end encryption engine's one door.
//
// The caller owns an `E2eState` for the program's life and gives `handle` exclusive use of it
// for the whole of each call (the shell holds one mutex around every call). `handle` runs one
// sub-command — its name and its JSON arguments in — and answers either the sub-command's JSON
// result or a finished French error text. It never throws for bad input; the engine starts no
// thread and keeps no state outside `E2eState`. An exception out of `handle` (memory
// exhausted) is an unexpected fault, never an answer.
//
// Sending. `encrypt` of a text within its bounds fails with "pas de session", and changes
// nothing, exactly when no session with the contact exists; so a caller may try it first and
// open a session (`start`) on that answer only, rather than ask `has_session` before each text.
//
// Conversations kept on this computer. `encrypt` and `receive` keep, in the user's own
// database, what a payload (the page's JSON object) carries for a person to scroll back to: a
// text {"kind": "text", "text", "font"}, a Wizz {"kind": "wizz"}, a wink {"kind": "wink",
// "wink"}; typing notices, messages that cannot be read and anything else are never kept.
// `start` and `receive` keep a new key of the contact as an entry of kind "key". An entry is
// written in the transaction of the MLS step that produced it: both are kept, or neither, and
// keeping adds no durable transaction. `encrypt` answers the id of the entry it kept as `kept`
// (null when it kept none). `receive` refuses a text longer than `encrypt` takes with "message
// trop long", its secret spent, and keeps nothing of it. `close` leaves the history in the
// file; `wipe` deletes it with the file. Its sub-commands:
//   history_list {peer, before?, limit?}  one conversation's entries with ids below `before`,
//       newest first, at most `limit` (200 when absent, 1,000 at most) and at most 256 KiB of
//       texts (but always one entry when any is left), so that only an empty page is the last:
//       objects {at (Unix milliseconds), id, kind, mine} with `text` and `font` for a text,
//       `wink` for a wink, and `undelivered` (the line shown) for a sent one that never left
//   history_undelivered {peer, id, text}  the entry `id` sent to `peer` never reached the
//       contact: `text` (1 to 512 bytes) is kept with it and listed as its `undelivered` → null
//   history_clear {peer}, history_clear_all  forget one conversation, or all → null
//   history_keep {keep}  keeping on (the default) or off; what is kept stays → null
//   history_state  → {keep, last}: `last` is the newest id ever given, 0 before any; ids are
//       never given twice, so entries above a `last` noted earlier were made since
//
// Catching up. `receive_batch {envelopes}` reads several envelopes, of one contact or several,
// in one call: `envelopes` is an array of what `receive` takes ({peer, t, data}), at most 200
// of them whose `data` texts hold at most 4 MiB together. Each is read in turn exactly as
// `receive` would read it, and sees what the ones before it left (a session joined, a secret
// spent); the answer is an array of as many items, each what `receive` would have answered:
// its result object, or {"error": text} where `receive` fails. The whole batch, its history
// entries included, is one durable transaction: after a crash the store is as it was before
// the call or as it is after it, never in between. An envelope that `receive` would leave no
// trace of leaves none here either. A fault of the store (a database error) fails the whole
// call and keeps nothing of it, so that the caller may hand the envelopes to `receive` one by
// one. A call beyond the bounds fails whole: "trop d'enveloppes à la fois : au plus 200" or
// "enveloppes trop grandes : au plus 4194304 octets à la fois"; without an array,
// "paramètre manquant : envelopes".
//
// Texts in results are the bytes stored or received; write them out with
// `error_handler_t::replace` so that bytes a caller once stored outside UTF-8 cannot throw.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zopiru/base/expected.h"

namespace zopiru::e2e {

struct E2eStore;  // one signed-in user's open database and identity

struct E2eState {
  explicit E2eState(std::filesystem::path data_dir);
  ~E2eState();
  E2eState(const E2eState&) = delete;
  E2eState& operator=(const E2eState&) = delete;

  std::filesystem::path data_dir;  // the folder of the per-user databases
  std::unique_ptr<E2eStore> store;  // absent until a successful `open`
};

using Json = nlohmann::json;

// Runs sub-command `cmd` with `args`; answers its JSON result or the error as text.
base::Expected<Json, std::string> handle(E2eState& state, std::string_view cmd, const Json& args);

}  // namespace zopiru::e2e
