// The memory of the groups this account has joined from a Welcome: their ids, in the user's
// store for as long as the store lasts. `reset`, `reset_group` and `rotate` forget sessions,
// not this; only `wipe`, which deletes the file, does.
//
// A last-resort key package keeps its private part, since several contacts may use it, so a
// Welcome made for it opens at any time. Whoever holds such a Welcome (the server relays them
// all) could otherwise have a forgotten session joined again, and its old messages read again.
// A group is joined once.
#pragma once

#include "error.h"
#include "store.h"
#include "zopiru/base/bytes.h"
#include "zopiru/mls_sqlite/storage.h"

namespace zopiru::e2e {

// Makes the memory in a store that has none yet, and fills it with the groups that its
// sessions joined: those are all a store made before the memory still knows of. Nothing when
// the memory is there already. Part of `open`, after the engine's tables are made.
Result<void> prepare_joined_groups(mls_sqlite::SqliteStorage& storage);

// Whether the group was joined before. Both run inside the caller's write step, the join's.
base::sqlite::Result<bool> joined_before(E2eStore& store, base::ByteView group_id);
base::sqlite::Result<void> remember_joined(E2eStore& store, base::ByteView group_id);

}  // namespace zopiru::e2e
