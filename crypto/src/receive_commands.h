// The receiving sub-commands as the dispatcher runs them: one envelope, or several in one call.
//
//   receive        store; `peer`, `t`, `data` strings; `data` as base64 → the object of
//                  messaging.h's outcome: {kind "joined", key_changed}, {kind "message",
//                  plaintext}, {kind "unknown_session", group (hex or null)}, {kind
//                  "unreadable"} or {kind "ignored"}; "texte illisible" for a message that is
//                  not UTF-8 and "message trop long" for one longer than `encrypt` takes,
//                  whose secrets are spent all the same
//   receive_batch  store; `envelopes` an array ("paramètre manquant : envelopes"), of at most
//                  `kBatchMaxEnvelopes` items ("trop d'enveloppes à la fois") whose `data`
//                  texts hold at most `kBatchMaxBytes` together ("enveloppes trop grandes");
//                  each item {peer, t, data} is read in turn, exactly as `receive` reads its
//                  arguments, and sees what the ones before it left → an array of as many
//                  items, each what `receive` would have answered: its object, or {error:
//                  text} for an envelope that `receive` refuses
//
// The batch is one durable transaction: a crash leaves the store as it was before the call or
// as it is after it. Each envelope runs in a savepoint of its own, so one that `receive` would
// roll back leaves nothing, and one whose refusal `receive` keeps (a spent secret) is kept the
// same. A fault of the store (a database error, or a transaction that SQLite itself ended)
// fails the whole call and keeps nothing of it: the caller may then hand the envelopes to
// `receive` one at a time.
#pragma once

#include <cstddef>

#include "error.h"
#include "zopiru/e2e.h"

namespace zopiru::e2e {

// What one call may carry. The engine's lock is held for the whole batch, so a text the user
// sends meanwhile waits behind it: 200 envelopes take some tens of milliseconds. The bytes bound
// the memory a call holds (the texts, their decoded bytes and the answers) and the journal of
// its transaction, and admit at least one envelope of the largest size `receive` decodes.
inline constexpr size_t kBatchMaxEnvelopes = 200;
inline constexpr size_t kBatchMaxBytes = size_t{4} << 20;

Result<Json> run_receive(E2eState& state, const Json& args);
Result<Json> run_receive_batch(E2eState& state, const Json& args);

}  // namespace zopiru::e2e
