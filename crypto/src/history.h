// Conversations kept on this computer: the texts, Wizz and winks of each conversation, both
// ways, and each new key of a contact, in `zopiru_history` of the user's own database, so that
// a conversation shows again after a restart. Typing notices, messages that could not be read
// and anything else a payload may carry are never kept; nothing here ever leaves the computer.
//
// An entry is written by `keep`, inside the write step of the `encrypt` or `receive` that
// produced it and through that step's transaction (a savepoint when the step is itself nested):
// the MLS state and the entry are kept together or not at all, and keeping adds no durable
// transaction of its own.
//
// Entry ids only grow, across clears too: a page that noted the newest id (`HistoryState::last`)
// when it signed in tells the entries it showed live from those kept before.
//
// No kept text is longer than a text `encrypt` takes: `receive` refuses a longer one, and
// opening a store that an earlier build filled with such texts forgets them.
#pragma once

#include <cstddef>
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
// What the entries of one page hold at most, in bytes of their texts, wink ids, fonts and
// failure lines, unless its first entry alone is more: the answer crosses to the page while the
// engine's lock is held. The longest text makes a bit under 49 KiB, so a page holds at least
// five of them; everyday pages of 200 short lines are far below it. Escaping for JSON can make
// the answer up to six times as long (a text of control characters), still a few MiB at most.
inline constexpr size_t kHistoryPageMaxBytes = size_t{256} << 10;
// A font longer than this, as compact JSON, is kept as no font: a real one is under 100 bytes.
inline constexpr size_t kHistoryFontMaxBytes = 512;
// A wink is named by a short id; a longer name is no wink the page knows.
inline constexpr size_t kHistoryWinkMaxBytes = 64;
// The line that tells a sent entry never reached the contact: a short sentence of the page's.
inline constexpr size_t kHistoryUndeliveredMaxBytes = 512;

// Creates the history's tables when missing and brings those of an earlier build up to date
// (every open; cheap when nothing is to do).
base::sqlite::Result<void> create_history_tables(base::sqlite::Db& db);

enum class Direction { received, sent };

// Keeps what the payload `plaintext` (the page's JSON object) holds for the conversation with
// `peer`, when keeping is on for this user: a text (`text` a string, with its `font` object), a
// Wizz, or a wink (`wink` a short string). Anything else, a payload that is not such an object
// included, is silently not kept. `db` is the connection of the write step in progress.
// Answers the new entry's id, none when nothing was kept. Fails only on a database error,
// which must end that step.
Result<std::optional<int64_t>> keep(base::sqlite::Db& db, std::string_view peer,
                                    Direction direction, std::string_view plaintext);

// Keeps, in the write step in progress on `db`, that the contact `peer` came with a new key,
// where it falls among the conversation's entries; when keeping is on, as `keep`.
Result<void> keep_key_change(base::sqlite::Db& db, std::string_view peer);

// One conversation's entries with ids below `before` (all when absent), newest first, at most
// `limit` and, but for the first, at most `kHistoryPageMaxBytes` together (a page shorter than
// `limit` is therefore not the last one; an empty page is): objects {at (Unix milliseconds),
// id, kind ("text", "wizz", "wink" or "key"), mine (sent by this user)} with, for a text, `text`
// and `font` (the object kept, or null), for a wink, `wink`, and for a sent entry that never
// reached the contact, `undelivered` (the line that said so). A "key" entry is a new key of the
// contact. Any unreadable row fails the whole page.
Result<Json> history_list(E2eStore& store, std::string_view peer, std::optional<int64_t> before,
                          int64_t limit);

// Marks the entry `id`, when it is one this user sent to `peer`, as never having reached the
// contact, with `line` (at most kHistoryUndeliveredMaxBytes, not empty) the page showed for it.
// Any other id, an entry cleared meanwhile among them, changes nothing.
Result<void> history_undelivered(E2eStore& store, std::string_view peer, int64_t id,
                                 std::string_view line);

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
