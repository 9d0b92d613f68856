// Conversations kept on this computer: the texts, Wizz and winks of each conversation, both
// ways, in `zopiru_history` of the user's own database, so that a conversation shows again
// after a restart. Typing notices, messages that could not be read and anything else a payload
// may carry are never kept; nothing here ever leaves the computer.
//
// An entry is written by `keep`, inside the write step of the `encrypt` or `receive` that
// produced it and through that step's transaction (a savepoint when the step is itself nested):
// the MLS state and the entry are kept together or not at all, and keeping adds no durable
// transaction of its own.
//
// Entry ids only grow, across clears too: a page that noted the newest id (`HistoryState::last`)
// when it signed in tells the entries it showed live from those kept before.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "error.h"
#include "store.h"
#include "zopiru/base/sqlite.h"

namespace zopiru::e2e {

// The longest page `history_list` answers, and the one it answers when asked for none.
inline constexpr int64_t kHistoryPageMax = 1000;
inline constexpr int64_t kHistoryPageDefault = 200;
// A font longer than this, as compact JSON, is kept as no font: a real one is under 100 bytes.
inline constexpr size_t kHistoryFontMaxBytes = 512;
// A wink is named by a short id; a longer name is no wink the page knows.
inline constexpr size_t kHistoryWinkMaxBytes = 64;

// Creates the history's tables when missing (every open).
base::sqlite::Result<void> create_history_tables(base::sqlite::Db& db);

enum class Direction { received, sent };

// Keeps what the payload `plaintext` (the page's JSON object) holds for the conversation with
// `peer`, when keeping is on for this user: a text (`text` a string, with its `font` object), a
// Wizz, or a wink (`wink` a short string). Anything else, a payload that is not such an object
// included, is silently not kept. `db` is the connection of the write step in progress. Fails
// only on a database error, which must end that step.
Result<void> keep(base::sqlite::Db& db, std::string_view peer, Direction direction,
                  std::string_view plaintext);

// One conversation's entries with ids below `before` (all when absent), newest first, at most
// `limit`: objects {at (Unix milliseconds), id, kind ("text", "wizz" or "wink"), mine (sent by
// this user)} with, for a text, `text` and `font` (the object kept, or null), and for a wink,
// `wink`. Any unreadable row fails the whole page.
Result<Json> history_list(E2eStore& store, std::string_view peer, std::optional<int64_t> before,
                          int64_t limit);

// Forgets one conversation's entries, or every conversation's; deleted content is overwritten.
Result<void> history_clear(E2eStore& store, std::string_view peer);
Result<void> history_clear_all(E2eStore& store);

// Keeping on (the default) or off for this user; entries already kept stay until cleared.
Result<void> history_set_keep(E2eStore& store, bool keep);

struct HistoryState {
  bool keep;
  int64_t last;  // the newest id ever given, 0 before the first entry
};
Result<HistoryState> history_state(E2eStore& store);

}  // namespace zopiru::e2e
